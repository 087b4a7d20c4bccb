#include "devices/Update.h"

#include "app/JsonRead.h"
#include "app/LogQuote.h"
#include "app/PropertySetter.h"
#include "transport/MqttClient.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

namespace manager {

namespace {
const QString Tag_ = QStringLiteral("[Update] ");
const int CheckMs = 10000;
const QString ServiceNotRunning = QStringLiteral("Service not running");
const QString Downloading = QStringLiteral("Downloading");
const QString Installing = QStringLiteral("Installing");
const int SuccessCode = 204;

void logInfo(const QString &text)
{
    qInfo().noquote() << Tag_ + text;
}
} // namespace

Update::Update(MqttClient &mqtt, const QString &topic, QObject *parent)
    : MqttDevice(mqtt, topic, Tag_, parent)
{
    // An empty payload is no document (nor one that a zero byte ends at once): logged, nothing
    // changes; except on the status topic, where it clears a retained status: the service is gone.
    setParsing({false, true});
    emptyMeansCleared(QStringLiteral("/status"), [this] { onServiceGone(); });
    statusTopic(QStringLiteral("/status"));
    m_checkTimer.setSingleShot(true);
    m_checkTimer.setInterval(CheckMs);
    // At once: what is known as the session begins judges the copies the broker hands out.
    connect(&mqtt, &MqttClient::connected, this, &Update::onSessionStarted);
    // Queued: the session renews its subscriptions after telling its listeners,
    // and an answer to a request sent before would find no subscription yet.
    connect(&mqtt, &MqttClient::connected, this, &Update::refresh, Qt::QueuedConnection);
    connect(&mqtt, &MqttClient::disconnected, this, &Update::onMqttDisconnected);
    connect(&m_checkTimer, &QTimer::timeout, this, &Update::checkTimerExpired);

    route(QStringLiteral("/status"), [this](const QJsonObject &doc) { onStatusReceived(doc); });
    // A progress report tells what happens now. An end the broker kept is news only when it ends
    // what nobody listened to: what ran as the terminal went away, or an install that moved the
    // installed version meanwhile.
    route(QStringLiteral("/progress"), [this](const QJsonObject &doc) { onProgressReceived(doc); });
    subscribeTo(QStringLiteral("/status"));
    subscribeTo(QStringLiteral("/progress"));
}

Update::~Update() = default;

void Update::setInstalls(const Installs &installs)
{
    m_installs = installs;
    m_atSession = installs;
    m_newSinceEnd = underWay();
}

void Update::refresh()
{
    publishTo(QStringLiteral("/status/get"), QByteArray());
}

void Update::onSessionStarted()
{
    m_atSession = m_installs;
    m_reported.reset();
    m_heldEnd = QJsonObject();
}

void Update::onMqttDisconnected()
{
    // A check cut off by the loss has no answer to wait for.
    m_checkTimer.stop();
    // What it says next may be a copy the broker kept: the version is asked again.
    m_reported.reset();
    m_heldEnd = QJsonObject();
    setStatus(QStringLiteral("Disconnected"));
}

void Update::check()
{
    if (serviceDown()) {
        qWarning().noquote() << Tag_ + QStringLiteral("WARN: Cannot check for updates. Service not running");
        // It may run after all (a will that came late): its answer lets the next check pass.
        refresh();
        return;
    }
    logInfo(QStringLiteral("Checking for updates"));
    // Unsent, the check would have nobody to answer it.
    if (!publishOrWarn(QStringLiteral("/check"), QByteArray()))
        return;
    m_checkAnswered = false;
    setStatus(QStringLiteral("Checking for updates"));
    m_checkTimer.start();
}

void Update::checkTimerExpired()
{
    // Only a service that answered has said what is pending; without it the versions
    // are an earlier session's word, and a result would be made up.
    if (!m_checkAnswered) {
        qWarning().noquote() << Tag_ + QStringLiteral("WARN: No answer to the check for updates");
        setStatus(QStringLiteral("No answer"));
        return;
    }
    logInfo(QStringLiteral("No pedning updates"));
    setStatus(m_pending.isEmpty() ? QStringLiteral("No pending updates") : QStringLiteral("Ready to install"));
}

void Update::install()
{
    if (serviceDown()) {
        qWarning().noquote() << Tag_ + QStringLiteral("WARN: Cannot install. Service not running");
        refresh();
        return;
    }
    if (m_pending.isEmpty()) {
        qWarning().noquote() << Tag_ + QStringLiteral("WARN: Cannot install. There are no pending versions");
        return;
    }
    logInfo(QStringLiteral("Installing pending update : ") + LogQuote::quote(m_pending));
    // Its end is a new attempt's, even with the last one's code (refused at once, alike). Nothing
    // is under way by it: only the service says what it runs.
    if (publishOrWarn(QStringLiteral("/install"), QByteArray()))
        m_newSinceEnd = true;
}

void Update::trigger(const QString &version, const QString &uri, const QString &checksum)
{
    const QJsonObject document{
        {QStringLiteral("at"), 0},
        {QStringLiteral("md5"), checksum},
        {QStringLiteral("uri"), uri},
        {QStringLiteral("v"), version},
    };
    logInfo(QStringLiteral("Triggerring download : v=%1, uri=%2, checksum=%3")
                .arg(LogQuote::quote(version), LogQuote::quote(uri), LogQuote::quote(checksum)));
    // A trigger the service never takes up leaves nothing under way: only its word does.
    publishOrWarn(QStringLiteral("/trigger"), QJsonDocument(document).toJson(QJsonDocument::Indented));
}

void Update::logParseError(const QString &topic, const QByteArray &payload, const QString &error) const
{
    Q_UNUSED(topic)
    Q_UNUSED(payload)
    qCritical().noquote() << Tag_ + QStringLiteral("Failed to parse JSON message: ") + error;
}

void Update::onServiceGone()
{
    setService(Service::Down);
    // A running check ends here: its time-out would claim a result from a service that is down.
    m_checkTimer.stop();
    // The versions stay what it last said: the heartbeat keeps reporting the installed one.
    setStatus(ServiceNotRunning);
}

void Update::onStatusReceived(const QJsonObject &document)
{
    // Either part of the service may report itself down; absent keys say nothing.
    for (const QString &key : {QStringLiteral("updateman"), QStringLiteral("service")}) {
        if (document.contains(key) && !readFlag(document, key, key)) {
            onServiceGone();
            return;
        }
    }
    setService(Service::Running);
    if (m_checkTimer.isActive())
        m_checkAnswered = true;
    setCurrent(readText(document, QStringLiteral("version"), QStringLiteral("version")));
    setPending(readText(document, QStringLiteral("pending"), QStringLiteral("pending")));
    const QString state = readText(document, QStringLiteral("state"), QStringLiteral("state"));
    // A copy the broker kept may be an earlier run's word: what the service runs and has
    // installed is taken from what it says now.
    if (!handlingKept()) {
        m_reported = m_current;
        judgeHeldEnd(m_current, state);
        Installs now = m_installs;
        const bool said = now.state != state || now.version != m_current || now.pending != m_pending;
        if (state != Downloading && state != Installing) {
            now.running = Installs::Running::None;
        } else if (said) {
            now.running = state == Installing ? Installs::Running::Install : Installs::Running::Download;
            m_newSinceEnd = true;
        }
        now.state = state;
        now.version = m_current;
        now.pending = m_pending;
        changeInstalls(now);
    }
    // All three changed before any is told: a listener reading them together sees a new download
    // start from nothing, never from the last end's 100, nor the old state with the new percentage.
    const bool message = m_progressMessage != QLatin1String("Idle");
    const bool percent = m_progressPercent != 0;
    const bool status = m_status != state;
    m_progressMessage = QStringLiteral("Idle");
    m_progressPercent = 0;
    m_status = state;
    if (message)
        emit progressMessageChanged();
    if (percent)
        emit progressPercentChanged();
    if (status)
        emit statusChanged();
}

void Update::onProgressReceived(const QJsonObject &document)
{
    // Looked at quietly: a copy that is no news is dropped before its values are read.
    const int code = JsonRead::integer(document.value(QStringLiteral("progress")));
    const bool ends = !codeStatus(code).isEmpty();
    if (handlingKept()) {
        if (runs(code)) {
            // Shown as the service's last word; what runs now its status says.
            takeProgress(document);
        } else if (!ends) {
            ignoreKept();
        } else if (m_atSession.running != Installs::Running::None && code != m_atSession.lastEnd
                   && (m_atSession.lastEnd != 0 || m_atSession.running == Installs::Running::Install)) {
            // Not the last end heard: what ran as the terminal went away ended meanwhile.
            takeEnd(document, true);
        } else if (m_atSession.running != Installs::Running::Install && m_atSession.version.isEmpty()) {
            ignoreKept();
        } else {
            // The last end's copy, or this one's end said alike: the service's status tells
            // whether it still runs and whether the installed version moved meanwhile.
            m_heldEnd = document;
            if (m_reported)
                judgeHeldEnd(*m_reported, m_installs.state);
        }
        return;
    }
    if (ends && !m_heldEnd.isEmpty()) {
        // A later end came first: the kept one is older than anything it could still tell.
        m_heldEnd = QJsonObject();
        ignoreKept();
    }
    takeProgress(document);
}

void Update::judgeHeldEnd(const QString &version, const QString &state)
{
    if (m_heldEnd.isEmpty())
        return;
    const QJsonObject held = m_heldEnd;
    const bool install = m_atSession.running == Installs::Running::Install;
    const int code = JsonRead::integer(held.value(QStringLiteral("progress")));
    // The copy of a success heard last, with no install known under way since: the version it
    // installed may be the move itself (heard by its codes alone, no status after it), and it
    // was told already.
    const bool toldAlready = !install && code == m_atSession.lastEnd && code == SuccessCode;
    const bool moved = !toldAlready && !version.isEmpty() && version != m_atSession.version;
    // An install under way as the terminal went away, over now: it ended alike.
    const bool endedAlike = install && state != Downloading && state != Installing;
    // One that still says it installs may say so late (its status not caught up yet): the kept
    // end waits for its next status, or for a live end that makes it the older one.
    if (!moved && install && state == Installing)
        return;
    m_heldEnd = QJsonObject();
    if (moved || endedAlike)
        takeEnd(held, true);
    else
        ignoreKept();
}

void Update::ignoreKept() const
{
    qWarning().noquote() << Tag_ + QStringLiteral("WARN: Ignoring retained message on ")
            + LogQuote::quote(base() + QStringLiteral("/progress"));
}

void Update::takeProgress(const QJsonObject &document)
{
    const int ending = JsonRead::integer(document.value(QStringLiteral("progress")));
    if (!codeStatus(ending).isEmpty()) {
        // The last end said again, with nothing since (the service came back, or was asked),
        // is the same end; any other is a new one.
        takeEnd(document, ending != m_installs.lastEnd || m_newSinceEnd);
        return;
    }
    m_checkTimer.stop();
    const QString message = readText(document, QStringLiteral("description"), QStringLiteral("description"));
    const int percent = readInt(document, QStringLiteral("percent"), QStringLiteral("percent"));
    const int code = readInt(document, QStringLiteral("progress"), QStringLiteral("progress"));
    if (runs(code) && !handlingKept()) {
        Installs now = m_installs;
        // What the status said runs stands; with nothing said, the running code says which by
        // the status it came under, or by its words.
        if (now.running == Installs::Running::None) {
            const bool installing = m_status == Installing
                                    || message.startsWith(QLatin1String("Install"), Qt::CaseInsensitive);
            now.running = installing ? Installs::Running::Install : Installs::Running::Download;
        }
        m_newSinceEnd = true;
        changeInstalls(now);
    }
    setProgressMessage(message);
    setProgressPercent(percent);
}

void Update::takeEnd(const QJsonObject &document, bool news)
{
    m_checkTimer.stop();
    const QString message = readText(document, QStringLiteral("description"), QStringLiteral("description"));
    const int percent = readInt(document, QStringLiteral("percent"), QStringLiteral("percent"));
    const int code = readInt(document, QStringLiteral("progress"), QStringLiteral("progress"));
    // An end's state comes first: a listener never sees the running state at the end's percentage.
    setStatus(codeStatus(code));
    setProgressMessage(message);
    setProgressPercent(percent);
    Installs now = m_installs;
    now.running = Installs::Running::None;
    now.lastEnd = code;
    m_newSinceEnd = false;
    const bool changed = now != m_installs;
    // Held as the last end before it is announced: its owner keeps the two in one go.
    m_installs = now;
    if (news)
        emit installEnded(code);
    if (changed)
        emit installsChanged();
}

void Update::changeInstalls(const Installs &installs)
{
    if (installs == m_installs)
        return;
    m_installs = installs;
    emit installsChanged();
}

bool Update::runs(int code)
{
    return code >= 100 && code <= 199 && codeStatus(code).isEmpty();
}

QString Update::codeStatus(int code)
{
    if (code >= 102 && code <= 104)
        return QStringLiteral("Installation failed");
    if (code == 204)
        return QStringLiteral("Installation success");
    return QString();
}

bool Update::serviceDown() const
{
    return service() == Service::Down;
}

void Update::setStatus(const QString &status)
{
    PropertySetter::set(this, m_status, status, &Update::statusChanged);
}

void Update::setCurrent(const QString &current)
{
    PropertySetter::set(this, m_current, current == QLatin1String("0") ? QString() : current, &Update::currentChanged);
}

void Update::setPending(const QString &pending)
{
    PropertySetter::set(this, m_pending, pending, &Update::pendingChanged);
}

void Update::setProgressMessage(const QString &message)
{
    PropertySetter::set(this, m_progressMessage, message, &Update::progressMessageChanged);
}

void Update::setProgressPercent(int percent)
{
    PropertySetter::set(this, m_progressPercent, percent, &Update::progressPercentChanged);
}

} // namespace manager

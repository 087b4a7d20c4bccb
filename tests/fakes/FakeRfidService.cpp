/*
 * Simulates an RFID reader on top of the shared fake-service request handling. A card enters the
 * field by hand or through a dispenser's rfidCardChanged signal, and while the state is Searching
 * a single-shot timer turns it into the found card, publishing "/card/found" and a CardFound
 * status. handle() serves enable and disable, plus card commands that work on the found card once
 * refuseWithoutCard lets them through. setState and the scripted update hooks move the reader into
 * Updating. m_field is what lies on the antenna and m_found is what the reader has reported; they
 * differ between placement and detection.
 */
#include "fakes/FakeRfidService.h"

#include "fakes/FakeDispenserService.h"

#include <QJsonArray>
#include <QTimer>

FakeRfidService::FakeRfidService(const QString &base, QObject *parent)
    : FakeService(base, QStringLiteral("fake-rfid"), parent)
    , m_detectTimer(new QTimer(this))
{
    // Single-shot, so each detectSoon schedules one detection, and starting it again while it runs
    // moves the deadline instead of adding a second one.
    m_detectTimer->setSingleShot(true);
    connect(m_detectTimer, &QTimer::timeout, this, &FakeRfidService::detect);
    // requestHandled comes from the base after the reply, or its scripted absence, went out. So an
    // updateAfterNext command is answered first and only then does the status switch to Updating;
    // the hook clears itself and fires once.
    connect(this, &FakeService::requestHandled, this, [this](const QString &command) {
        if (m_updateAfter.isEmpty() || command != m_updateAfter)
            return;
        m_updateAfter.clear();
        setState(Updating);
    });
}

void FakeRfidService::started()
{
    publishInfo();
    publishStatus();
}

void FakeRfidService::attach(FakeDispenserService *dispenser)
{
    // UniqueConnection keeps a repeated attach to the same dispenser from delivering each change
    // twice; the field is then synced at once with the card the dispenser already holds.
    connect(dispenser, &FakeDispenserService::rfidCardChanged, this, &FakeRfidService::setCardInField,
            Qt::UniqueConnection);
    setCardInField(dispenser->cardInRfid());
}

void FakeRfidService::setCardInField(const FakeCard::Ptr &card)
{
    // The same card, null to null included, changes nothing, so no spurious removal or new
    // detection is published.
    if (card == m_field)
        return;
    m_field = card;
    // A reported card that is no longer the one in the field is announced removed. A reader in
    // CardFound falls back to Searching so the next card can be detected.
    if (m_found && m_found != m_field) {
        publish(QStringLiteral("/card/removed"), QJsonObject{{QStringLiteral("uid"), m_found->uid}});
        m_found.clear();
        if (m_state == CardFound) {
            m_state = Searching;
            publishStatus();
        }
    }
    // Only a searching reader schedules detection; otherwise the card waits in m_field until an
    // enable.
    if (m_state == Searching)
        detectSoon();
}

void FakeRfidService::setState(State state, const QString &error)
{
    m_state = state;
    m_error = error;
    // Only Searching and CardFound keep the timer and the found card; any other state drops both,
    // so the card must be detected again. setState itself schedules no detection, even for
    // Searching.
    if (state != Searching && state != CardFound) {
        m_detectTimer->stop();
        m_found.clear();
    }
    publishStatus();
}

void FakeRfidService::setServiceOnline(bool online)
{
    m_online = online;
    publishStatus();
}

void FakeRfidService::publishInfo()
{
    publish(QStringLiteral("/info"), QJsonObject{
                                         {QStringLiteral("device"), QJsonObject{
                                                                        {QStringLiteral("uid"), QStringLiteral("RDR-0001")},
                                                                        {QStringLiteral("manufacturer"), QStringLiteral("Fake Readers")},
                                                                        {QStringLiteral("model"), QStringLiteral("FR-100")},
                                                                        {QStringLiteral("firmware"), QStringLiteral("2.1")},
                                                                    }},
                                         {QStringLiteral("service"), QJsonObject{{QStringLiteral("version"), QStringLiteral("3.0.0")}}},
                                     }, true);
}

void FakeRfidService::publishStatus()
{
    // Offline, the status carries only "service": false, with no device part.
    if (!m_online) {
        publish(QStringLiteral("/status"), QJsonObject{{QStringLiteral("service"), false}}, true);
        return;
    }
    // The state goes out as its enum number (CardFound as 3), and an empty error as JSON null.
    publish(QStringLiteral("/status"), QJsonObject{
                                           {QStringLiteral("service"), true},
                                           {QStringLiteral("device"), QJsonObject{
                                                                          {QStringLiteral("state"), int(m_state)},
                                                                          {QStringLiteral("error"), m_error.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(m_error)},
                                                                      }},
                                       }, true);
}

void FakeRfidService::detectSoon()
{
    // Needs a detectable card and nothing found yet; an undetectable card leaves the reader
    // Searching with no timer running.
    if (m_field && m_field->detectable && !m_found)
        m_detectTimer->start(m_detectDelay);
}

void FakeRfidService::detect()
{
    // Checked again at timeout, because the state or the field may have changed during the delay
    // (50 ms unless set).
    if (m_state != Searching || !m_field || !m_field->detectable)
        return;
    m_found = m_field;
    publish(QStringLiteral("/card/found"), QJsonObject{{QStringLiteral("uid"), m_found->uid},
                                                       {QStringLiteral("type"), m_found->type}});
    m_state = CardFound;
    publishStatus();
    // Autoread comes from the enable body: the card's envelope follows at once, or an error object
    // if the card is unreadable or has no template name.
    if (m_autoread) {
        if (m_found->readable && !m_found->templateName.isEmpty())
            publish(QStringLiteral("/card/autoread"), m_found->envelope());
        else
            publish(QStringLiteral("/card/autoread"),
                    QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("what"), QStringLiteral("Card read failed")}}}});
    }
}

bool FakeRfidService::refuseWithoutCard(const Request &request)
{
    // Order of checks: no found card gives code 2; a card that is not answered gets no reply at
    // all, though the base still emits requestHandled; an unreadable card gives code 3 and counts
    // a refusal. Returning true tells the caller to stop.
    if (m_state != CardFound || !m_found) {
        replyRefused(request, 2, QStringLiteral("No card in field"));
        return true;
    }
    if (!m_found->answered)
        return true; // the reader hangs on this card: no answer at all
    if (!m_found->readable) {
        ++m_found->refusals;
        replyRefused(request, 3, QStringLiteral("Card read failed"));
        return true;
    }
    return false;
}

void FakeRfidService::handle(const Request &request)
{
    // An updateOnNext command switches to Updating before anything else. With late announcement,
    // refusals and the service online, refusal 6 is published before the Updating status.
    // Otherwise the request falls into the Updating branch below.
    if (!m_updateOn.isEmpty() && request.command == m_updateOn) {
        m_updateOn.clear();
        if (m_updateAnnouncedLate && m_refusesWhileUpdating && m_online) {
            replyRefused(request, 6, QStringLiteral("Firmware update in progress"));
            setState(Updating);
            return;
        }
        setState(Updating);
    }
    // Offline, the base has logged the request but nothing is published in reply.
    if (!m_online)
        return; // nobody answers
    if (m_state == Updating) {
        if (m_refusesWhileUpdating)
            replyRefused(request, 6, QStringLiteral("Firmware update in progress"));
        return;
    }
    const QString &command = request.command;
    const QJsonObject &body = request.body;

    // enable takes autoread from the body (false when missing), drops the found card and the
    // error, and starts Searching; disable stops the timer and goes Idle.
    if (command == QLatin1String("enable") || command == QLatin1String("disable")) {
        if (command == QLatin1String("enable")) {
            m_autoread = body.value(QStringLiteral("autoread")).toBool();
            m_found.clear();
            m_state = Searching;
            m_error.clear();
        } else {
            m_detectTimer->stop();
            m_found.clear();
            m_state = Idle;
        }
        // Normally the state before the reply, so the client waits for the card.
        const bool late = m_statusLateFor.contains(command);
        // The order comes from setStatusAfterReply and is reported through statusOrder as "before"
        // or "after".
        if (!late)
            publishStatus();
        replyCompleted(request);
        if (late)
            publishStatus();
        emit statusOrder(command, late ? QStringLiteral("after") : QStringLiteral("before"));
        // Detection is scheduled after both reply and status, so "/card/found" comes after them.
        if (command == QLatin1String("enable"))
            detectSoon();
    } else if (command == QLatin1String("card/create")) {
        if (refuseWithoutCard(request))
            return;
        // Creation replaces all card data with fresh zeroed info and an empty usage log, whatever
        // the card held before.
        m_found->templateName = body.value(QStringLiteral("template")).toString();
        m_found->data = QJsonObject{
            {QStringLiteral("info"), QJsonObject{{QStringLiteral("version"), 0},
                                                 {QStringLiteral("customsId"), 0},
                                                 {QStringLiteral("status"), QStringLiteral("available")}}},
            {QStringLiteral("usageCounter"), 0},
            {QStringLiteral("usageLog"), QJsonArray()},
        };
        replyCompleted(request, m_found->envelope());
    } else if (command == QLatin1String("card/read")) {
        if (refuseWithoutCard(request))
            return;
        const QString wanted = body.value(QStringLiteral("template")).toString();
        // "auto" accepts any template; any other name must equal the card's, else code 4.
        if (wanted != QLatin1String("auto") && wanted != m_found->templateName)
            return replyRefused(request, 4, QStringLiteral("Template mismatch"));
        // Only the last "usageLogs" entries travel.
        QJsonObject envelope = m_found->envelope();
        QJsonObject data = m_found->data;
        const QJsonArray log = m_found->usageLog();
        // Example: a log of 5 entries with usageLogs 2 starts at index 3 and sends entries 3 and
        // 4. A missing or negative value keeps none. Only the reply is trimmed; the card's data is
        // untouched.
        const int keep = qMax(0, body.value(QStringLiteral("usageLogs")).toInt());
        QJsonArray tail;
        for (int i = qMax(0, log.size() - keep); i < log.size(); ++i)
            tail.append(log[i]);
        if (data.contains(QStringLiteral("usageLog")))
            data.insert(QStringLiteral("usageLog"), tail);
        envelope.insert(QStringLiteral("data"), data);
        replyCompleted(request, envelope);
    } else if (command == QLatin1String("card/write")) {
        if (refuseWithoutCard(request))
            return;
        const QString uid = body.value(QStringLiteral("uid")).toString();
        // An empty uid skips the check; a different uid is refused with code 5.
        if (!uid.isEmpty() && uid != m_found->uid)
            return replyRefused(request, 5, QStringLiteral("Card mismatch"));
        // An unwritable card is refused with code 3, counts a refusal, and keeps its data.
        if (!m_found->writable) {
            ++m_found->refusals;
            return replyRefused(request, 3, QStringLiteral("Card write failed"));
        }
        // The written entries join those already on the card.
        const QJsonObject written = body.value(QStringLiteral("data")).toObject();
        // Written entries are appended to the card's log (3 on the card plus 1 written gives 4).
        // Every other key replaces the card's data, and the template is taken from the body even
        // when empty.
        QJsonArray log = m_found->usageLog();
        for (const QJsonValue &entry : written.value(QStringLiteral("usageLog")).toArray())
            log.append(entry);
        QJsonObject data = written;
        data.insert(QStringLiteral("usageLog"), log);
        m_found->templateName = body.value(QStringLiteral("template")).toString();
        m_found->data = data;
        ++m_found->writes;
        replyCompleted(request, m_found->envelope());
    } else {
        // Any other command is refused with code 1.
        replyRefused(request, 1, QStringLiteral("Unknown command"));
    }
}

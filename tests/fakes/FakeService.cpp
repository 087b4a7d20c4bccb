/*
 * Base of the fake hardware services. Each one owns an MqttPeer whose client id joins the given id
 * and the base with slashes turned to dashes: "fake-rfid" and "vesk/rfid" give
 * "fake-rfid-vesk-rfid". Served requests and plain messages named by takeCommand both become a
 * Request and pass through dispatch, which logs them, releases held ones, then holds, delays or
 * processes. process applies a scripted failure or calls the subclass's handle(). Replies go
 * through reply, which may postpone them, and sendReply publishes on
 * "<base>/<command>/response/<id>". Per-command counts below 1 mean unlimited.
 */
#include "fakes/FakeService.h"

#include "fakes/TestBroker.h"

#include <QJsonDocument>
#include <QTimer>

FakeService::FakeService(const QString &base, const QString &clientId, QObject *parent)
    : QObject(parent)
    , m_base(base)
    , m_peer(clientId + QLatin1Char('-') + QString(base).replace(QLatin1Char('/'), QLatin1Char('-')))
{
    connect(&m_peer, &MqttPeer::messageReceived, this, &FakeService::onMessage);
}

FakeService::~FakeService()
{
    stop();
}

bool FakeService::start(const TestBroker &broker)
{
    return start(broker.port(), broker.host());
}

bool FakeService::start(quint16 port, const QString &host)
{
    if (!m_peer.connectTo(host, port))
        return false;
    // The callback hands no payload back, leaving the answer to onRequest through reply(), so
    // replies can be delayed, refused or left out; started() runs only once serving succeeded.
    const bool serving = m_peer.serve(m_base, [this](const MqttPeer::Request &request) -> std::optional<QByteArray> {
        onRequest(request);
        return std::nullopt; // answered (or not) by onRequest, in its own order
    });
    if (serving)
        started();
    return serving;
}

void FakeService::stop()
{
    if (m_peer.isConnected())
        m_peer.disconnectFrom();
}

bool FakeService::isRunning() const
{
    return m_peer.isConnected();
}

void FakeService::refuse(const QString &command, int code, const QString &description, int times)
{
    // refuse and silence replace any queue for the command with one failure; thenRefuse and
    // thenSilence append to it.
    m_failures.insert(command, {Failure{false, code, description, times}});
}

void FakeService::silence(const QString &command, int times)
{
    m_failures.insert(command, {Failure{true, 0, QString(), times}});
}

void FakeService::thenRefuse(const QString &command, int code, const QString &description, int times)
{
    m_failures[command].append(Failure{false, code, description, times});
}

void FakeService::thenSilence(const QString &command, int times)
{
    m_failures[command].append(Failure{true, 0, QString(), times});
}

void FakeService::delay(const QString &command, int msec, int times)
{
    m_delays.insert(command, qMakePair(msec, times));
}

void FakeService::holdUntilNext(const QString &command, int times)
{
    m_holds.insert(command, times);
}

void FakeService::releaseHeld()
{
    // Taken and cleared before processing, so held requests are processed in arrival order and the
    // list is empty afterwards.
    const QList<Request> held = m_held;
    m_held.clear();
    for (const Request &request : held)
        process(request);
}

void FakeService::delayReply(const QString &command, int msec, int times)
{
    m_replyDelays.insert(command, qMakePair(msec, times));
}

void FakeService::clearFailures()
{
    m_failures.clear();
    m_delays.clear();
    m_holds.clear();
    m_replyDelays.clear();
}

QList<FakeService::Request> FakeService::requests(const QString &command) const
{
    QList<Request> matching;
    for (const Request &request : m_requests)
        if (request.command == command)
            matching.append(request);
    return matching;
}

bool FakeService::publish(const QString &suffix, const QJsonObject &doc, bool retain)
{
    return publishRaw(suffix, QJsonDocument(doc).toJson(QJsonDocument::Compact), retain);
}

bool FakeService::publishRaw(const QString &suffix, const QByteArray &payload, bool retain)
{
    if (!m_peer.isConnected() || !m_peer.publish(m_base + suffix, payload, 1, retain))
        return false;
    emit published(suffix, payload);
    return true;
}

void FakeService::reply(const Request &request, const QJsonObject &doc)
{
    auto delayed = m_replyDelays.find(request.command);
    if (delayed != m_replyDelays.end()) {
        const int msec = delayed->first;
        // A positive count goes down and the entry goes at zero. With times 2, two replies are
        // delayed and the third goes out at once; with times 0 every reply is delayed.
        if (delayed->second > 0 && --delayed->second == 0)
            m_replyDelays.erase(delayed);
        QTimer::singleShot(msec, this, [this, request, doc] { sendReply(request, doc); });
        return;
    }
    sendReply(request, doc);
}

void FakeService::sendReply(const Request &request, const QJsonObject &doc)
{
    // aboutToReply precedes the publish. replied reads "completed" (false when missing) and the
    // error code and text, which are 0 and empty for a completed reply.
    emit aboutToReply(request.command, request.id);
    publish(QStringLiteral("/%1/response/%2").arg(request.command, request.id), doc);
    const QJsonObject error = doc.value(QStringLiteral("error")).toObject();
    emit replied(request.command, request.id, doc.value(QStringLiteral("completed")).toBool(),
                 error.value(QStringLiteral("code")).toInt(), error.value(QStringLiteral("description")).toString());
}

void FakeService::replyCompleted(const Request &request, const QJsonObject &data)
{
    QJsonObject doc{{QStringLiteral("completed"), true}};
    // Empty data is left out, so the reply is just {"completed": true}.
    if (!data.isEmpty())
        doc.insert(QStringLiteral("data"), data);
    reply(request, doc);
}

void FakeService::replyRefused(const Request &request, int code, const QString &description)
{
    // Both spellings of a refusal: the reader names it "what", the dispenser
    // gives a code and a "description".
    reply(request, QJsonObject{
                       {QStringLiteral("completed"), false},
                       {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code},
                                                             {QStringLiteral("description"), description},
                                                             {QStringLiteral("what"), description}}},
                   });
}

void FakeService::takeCommand(const QString &command)
{
    m_commands.append(command);
}

void FakeService::refused(const Request &, int, const QString &)
{
}

void FakeService::onRequest(const MqttPeer::Request &incoming)
{
    const QString prefix = m_base + QLatin1Char('/');
    // Topics outside the base are ignored.
    if (!incoming.topic.startsWith(prefix))
        return;
    Request request;
    request.command = incoming.topic.mid(prefix.size());
    request.id = incoming.id;
    request.payload = incoming.payload;
    // A payload that is not a JSON object leaves the body empty.
    request.body = QJsonDocument::fromJson(incoming.payload).object();
    dispatch(request);
}

void FakeService::onMessage(const QString &topic, const QByteArray &payload)
{
    const QString prefix = m_base + QLatin1Char('/');
    // Plain messages count only for commands registered with takeCommand; their id stays empty.
    if (!topic.startsWith(prefix) || !m_commands.contains(topic.mid(prefix.size())))
        return;
    Request request;
    request.command = topic.mid(prefix.size());
    request.payload = payload;
    request.body = QJsonDocument::fromJson(payload).object();
    dispatch(request);
}

void FakeService::dispatch(const Request &request)
{
    // Logged first, even when the service is hung or the command is held, delayed or scripted to
    // fail.
    m_requests.append(request);
    emit requestReceived(request.command, request.id, request.body);
    // A held answer comes as the next request arrives.
    releaseHeld();

    // Earlier holds were released just above, so a request held here waits for the service's next
    // request or for releaseHeld; counts work as for delays.
    auto held = m_holds.find(request.command);
    if (held != m_holds.end()) {
        if (held.value() > 0 && --held.value() == 0)
            m_holds.erase(held);
        m_held.append(request);
        return;
    }

    auto delayed = m_delays.find(request.command);
    if (delayed != m_delays.end()) {
        const int msec = delayed->first;
        if (delayed->second > 0 && --delayed->second == 0)
            m_delays.erase(delayed);
        QTimer::singleShot(msec, this, [this, request] { process(request); });
        return;
    }
    process(request);
}

void FakeService::process(const Request &request)
{
    // Hung: no failure is used up and nothing is answered, but requestHandled still goes out.
    if (m_hung) {
        emit requestHandled(request.command, request.id);
        return;
    }
    auto failure = m_failures.find(request.command);
    if (failure != m_failures.end()) {
        QList<Failure> &queue = failure.value();
        // Copied before the count goes down. With refuse(times 1) then thenSilence, the first
        // request is refused, its entry removed, and later ones get silence until cleared.
        const Failure f = queue.first();
        if (queue.first().times > 0 && --queue.first().times == 0)
            queue.removeFirst();
        if (queue.isEmpty())
            m_failures.erase(failure);
        // A silent failure publishes nothing. A plain command (empty id) goes to refused(); a
        // request with an id gets replyRefused.
        if (!f.silent && request.id.isEmpty())
            refused(request, f.code, f.description);
        else if (!f.silent)
            replyRefused(request, f.code, f.description);
    } else {
        handle(request);
    }
    emit requestHandled(request.command, request.id);
}

/*
 * Plays the back office for tests over a TLS FakeHttpServer whose handler is answer(). Each
 * incoming request becomes a recorded Request and is answered from the path's queue of one-off
 * responses, else its standing response, else modelAnswer(), which checks the API key and serves
 * the configured device data. Answers marked held are kept back by the server, and their request
 * indexes are noted in m_held until releaseHeld() delivers or drops them. Transactions answered
 * 200 or 201 have their transactionUid appended to m_delivered, either at once or on delivery.
 */
#include "fakes/FakeBackOffice.h"

#include "app/Config.h"
#include "fakes/TestCertificates.h"

#include <QJsonDocument>
#include <QSslCertificate>

#include <utility>

// Request paths are matched against these constants and used as hash keys by exact, case-sensitive
// string comparison.
const QString FakeBackOffice::Register = QStringLiteral("/api/v1/device/register");
const QString FakeBackOffice::UpdateData = QStringLiteral("/api/v1/device/updateData");
const QString FakeBackOffice::Heartbeat = QStringLiteral("/api/v1/device/heartbeat");
const QString FakeBackOffice::Blacklist = QStringLiteral("/api/v1/device/blacklist");
const QString FakeBackOffice::OperationStatus = QStringLiteral("/api/v1/device/operation/status");
const QString FakeBackOffice::Transaction = QStringLiteral("/api/v1/device/transaction");

// Header names are compared case-insensitively and the first match wins; an absent header gives an
// empty array, which modelAnswer() then compares against the API key.
QByteArray FakeBackOffice::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

// Only a reference to the certificates is kept. The handler lambda captures this, which stays
// valid because m_server is a member and goes with the fake.
FakeBackOffice::FakeBackOffice(const TestCertificates &certificates, QObject *parent)
    : QObject(parent)
    , m_certificates(certificates)
{
    m_server.setTls(m_certificates.serverCertificate(), m_certificates.serverKey(),
                    {m_certificates.caCertificate()}, true);
    // Every request the server takes goes through answer(), which records it before returning the
    // response.
    m_server.setHandler([this](const FakeHttpRequest &request) { return answer(request); });
}

FakeBackOffice::~FakeBackOffice() = default;

bool FakeBackOffice::start()
{
    if (!m_server.start())
        return false;
    // The port is stored only on success; setRefusing(false) later reopens on it, and before a
    // successful start it is 0.
    m_port = m_server.serverPort();
    return true;
}

// The server's flags are paired by position with m_held, which std::exchange empties first, and
// only the shorter of the two lists is walked. A held request whose answer was dropped, or whose
// connection was gone (flag false), gets status 0 as never answered. A delivered transaction with
// 200 or 201 adds its transactionUid now, because answer() skipped that while it was held.
void FakeBackOffice::releaseHeld(bool deliver)
{
    const QList<bool> reached = m_server.endHeld(deliver);
    const QList<int> held = std::exchange(m_held, {});
    for (int i = 0; i < held.size() && i < reached.size(); ++i) {
        Request &request = m_requests[held.at(i)];
        request.held = false;
        if (!deliver || !reached.at(i)) {
            request.status = 0;
            continue;
        }
        if (request.path == Transaction && (request.status == 200 || request.status == 201))
            m_delivered << request.json.value(QStringLiteral("transactionUid")).toString();
    }
}

// Asking for the current state does nothing and reports success. Going to refusing closes the
// listener, hangs up held answers (their requests get status 0), drops the server's connections
// and returns true. Going back returns whatever listening on the loopback address at the stored
// port gives; m_refusing changes even when that fails.
bool FakeBackOffice::setRefusing(bool refusing)
{
    if (refusing == m_refusing)
        return true;
    m_refusing = refusing;
    if (refusing) {
        m_server.close();
        releaseHeld(false);
        m_server.dropConnections();
        return true;
    }
    return m_server.start(QHostAddress(QHostAddress::LocalHost), m_port);
}

QUrl FakeBackOffice::url() const
{
    return m_server.url(QStringLiteral("/"));
}

void FakeBackOffice::configure(Config &config) const
{
    // The server's "/" URL has its path emptied, so the stored base carries no path at all.
    QUrl base = url();
    base.setPath(QString());
    config.set(QStringLiteral("card-bo/url"), base.toString());
    config.set(QStringLiteral("card-bo/rootCA"), m_certificates.caCertPath());
    config.set(QStringLiteral("card-bo/pubCert"), m_certificates.clientCertPath());
    config.set(QStringLiteral("card-bo/privKey"), m_certificates.clientKeyPath());
}

void FakeBackOffice::setBlacklist(const QString &version, const QStringList &added, const QStringList &removed)
{
    // A second call for the same version replaces the earlier answer; modelAnswer() serves this
    // object when a blacklist request's decoded "after" equals version.
    m_blacklists.insert(version, QJsonObject{{QStringLiteral("added"), QJsonArray::fromStringList(added)},
                                             {QStringLiteral("removed"), QJsonArray::fromStringList(removed)}});
}

void FakeBackOffice::queueResponse(const QString &path, const FakeHttpResponse &response)
{
    // One-off responses for a path are served first in, first out, one per request, before any
    // standing response.
    m_queued[path].enqueue(response);
}

void FakeBackOffice::setResponse(const QString &path, const FakeHttpResponse &response)
{
    // A standing response is reused for every request to the path once its queue is empty; setting
    // it again replaces it.
    m_standing.insert(path, response);
}

void FakeBackOffice::clearResponses()
{
    // Drops every script for all paths so modelAnswer() answers everything; recordings, held
    // indexes and delivered UIDs are kept.
    m_queued.clear();
    m_standing.clear();
}

QList<FakeBackOffice::Request> FakeBackOffice::requests(const QString &path) const
{
    QList<Request> matching;
    // Keeps arrival order; a path with no requests gives an empty list.
    for (const Request &request : m_requests) {
        if (request.path == path)
            matching << request;
    }
    return matching;
}

FakeBackOffice::Request FakeBackOffice::last(const QString &path) const
{
    const QList<Request> matching = requests(path);
    // With no match this returns a default Request: empty path and status 0.
    return matching.isEmpty() ? Request() : matching.last();
}

FakeHttpResponse FakeBackOffice::answer(const FakeHttpRequest &incoming)
{
    Request request;
    request.method = incoming.method;
    request.path = incoming.path;
    // Read as the web servers of the back office read a query: "+" is a space, every
    // percent escape is decoded.
    QString query = incoming.target.section(QLatin1Char('?'), 1);
    // QUrlQuery leaves "+" as it is, so turning it into "%20" first makes it decode to a space;
    // for example "a=b+c%2B" reads as "b c+".
    query.replace(QLatin1Char('+'), QLatin1String("%20"));
    request.query = QUrlQuery(query);
    request.headers = incoming.headers;
    request.body = incoming.body;
    // A body that is not a JSON object (empty, an array, invalid) gives an empty object, so later
    // lookups such as transactionUid return empty values.
    request.json = QJsonDocument::fromJson(incoming.body).object();
    if (!incoming.peerCertificate.isNull())
        request.clientSubject = incoming.peerCertificate.subjectInfo(QSslCertificate::CommonName).join(QLatin1Char(','));

    FakeHttpResponse response;
    // value() on a missing path yields an empty queue without adding an entry; only the dequeue
    // branch indexes m_queued.
    if (!m_queued.value(request.path).isEmpty())
        response = m_queued[request.path].dequeue();
    else if (m_standing.contains(request.path))
        response = m_standing.value(request.path);
    else
        response = modelAnswer(request);
    // No answer of its own: the model's answer, as slow as the test wants, its body as written.
    if (response.kind == FakeHttpResponse::Kind::Answer && response.status == 0) {
        // how keeps only the script's held flag and leading-blanks choice, while status and body
        // come from the model; for example, a held script with status 0 on a transaction becomes
        // the model's 201 answer, kept back.
        const FakeHttpResponse how = response;
        response = modelAnswer(request);
        response.held = how.held;
        if (how.leadingBlanks)
            response.withLeadingBlanks();
    }

    // Any kind other than Answer is recorded with status 0, which also keeps it out of
    // m_delivered.
    request.status = response.kind == FakeHttpResponse::Kind::Answer ? response.status : 0;
    request.held = response.held;
    if (response.held)
        m_held << m_requests.size();
    else if (request.path == Transaction && (request.status == 200 || request.status == 201))
        m_delivered << request.json.value(QStringLiteral("transactionUid")).toString();
    m_requests << request;
    // Emitted after recording, so a slot that reads last(path) sees this request.
    emit requestReceived(request.path);
    return response;
}

FakeHttpResponse FakeBackOffice::modelAnswer(const Request &request)
{
    // Every path except Register needs X-API-Key to equal m_apiKey's UTF-8 bytes, else 401. This
    // holds even for unknown paths, so those give 401 rather than 404 without the key.
    if (request.path != Register && request.header("X-API-Key") != m_apiKey.toUtf8())
        return FakeHttpResponse::json(401, QJsonObject{{QStringLiteral("error"), QStringLiteral("Unauthorized")}});

    if (request.path == Register && request.method == QLatin1String("POST"))
        return FakeHttpResponse::json(200, QJsonObject{{QStringLiteral("id"), m_deviceId},
                                                       {QStringLiteral("apiKey"), m_apiKey}});
    if (request.path == UpdateData && request.method == QLatin1String("GET"))
        return FakeHttpResponse::json(200, QJsonObject{{QStringLiteral("customs"), m_customs},
                                                       {QStringLiteral("locations"), m_locations}});
    if (request.path == Heartbeat && request.method == QLatin1String("POST"))
        return FakeHttpResponse::json(200, m_heartbeatAnswer);
    if (request.path == Blacklist && request.method == QLatin1String("GET")) {
        // The fully decoded "after" value is looked up exactly; a version never set gives empty
        // added and removed arrays.
        const QString after = request.query.queryItemValue(QStringLiteral("after"), QUrl::FullyDecoded);
        return FakeHttpResponse::json(200, m_blacklists.value(after, QJsonObject{{QStringLiteral("added"), QJsonArray()},
                                                                                 {QStringLiteral("removed"), QJsonArray()}}));
    }
    if (request.path == OperationStatus && (request.method == QLatin1String("PUT") || request.method == QLatin1String("DELETE")))
        return FakeHttpResponse::json(200, QJsonObject());
    if (request.path == Transaction && request.method == QLatin1String("POST")) {
        // A missing, non-string or empty transactionUid gets 400. Otherwise m_transactionStatus is
        // both the HTTP status and the body's "status"; for example, setTransactionStatus(409)
        // gives 409, which answer() keeps out of m_delivered.
        if (request.json.value(QStringLiteral("transactionUid")).toString().isEmpty())
            return FakeHttpResponse::json(400, QJsonObject{{QStringLiteral("error"), QStringLiteral("No transactionUid")}});
        return FakeHttpResponse::json(m_transactionStatus, QJsonObject{{QStringLiteral("status"), m_transactionStatus}});
    }
    // Also reached when a known path is called with a method it does not answer.
    return FakeHttpResponse::json(404, QJsonObject{{QStringLiteral("error"), QStringLiteral("Not found")}});
}

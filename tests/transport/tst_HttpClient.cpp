/*
 * Drives HttpClient end to end against a local FakeHttpServer: each slot sets up canned responses,
 * sends a request through get, post, put or del, and waits for the returned Result to settle. It
 * then checks the status, payload and progress, what the server received, and what LogCapture
 * recorded. Outcome wraps DeferredProbe so that a settled exchange exposes its status, payload and
 * progress reports, and await() gives the exchange a bounded time to settle. initTestCase builds
 * two independent certificate sets, m_own and m_other, which every TLS slot shares. Data-driven
 * slots pair an _data function, whose rows are read back with QFETCH.
 */
#include "transport/HttpClient.h"

#include "fakes/CoarseTimer.h"
#include "fakes/DeferredProbe.h"
#include "fakes/EventLoopWait.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/LogCapture.h"
#include "fakes/TestCertificates.h"
#include "fakes/WaitingPipe.h"

#include <QAuthenticator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

namespace {

// An exchange as the shared probe records it, with its values named.
class Outcome : public DeferredProbe<int, QJsonValue>
{
public:
    using DeferredProbe::DeferredProbe;

    // -1 until the exchange settles.
    int status() const { return settled() ? value<0>() : -1; }
    // The second recorded value, the JSON the exchange settled with; unlike status(), it is not
    // guarded by settled().
    QJsonValue const &payload() const { return value<1>(); }
    // The progress reports as percentage and text.
    QList<QPair<int, QString>> progress() const
    {
        // Each notification is a percent and a QJsonValue; a text that is not a JSON string turns
        // into an empty QString through toString().
        QList<QPair<int, QString>> steps;
        for (auto const &[percent, text] : notifications())
            steps.append({percent, text.toString()});
        return steps;
    }
};

// Waits until the exchange settles.
Outcome await(HttpClient::Result result, int msec = 15000)
{
    // The probe is bound to the Result before waiting, so it records whatever settles during the
    // wait.
    Outcome const outcome(result);
    // A time-out only warns: the unsettled Outcome is still returned, and the caller's settled()
    // or resolved() check reports the failure.
    if (!waitUntil([&outcome] { return outcome.settled(); }, msec))
        qWarning("exchange did not settle in %d msec", msec);
    return outcome;
}

// Builds expected payloads from JSON text: an array document gives an array value, anything else
// gives doc.object(), which is an empty object when the text does not parse.
QJsonValue json(QByteArray const &text)
{
    QJsonDocument const doc = QJsonDocument::fromJson(text);
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// The client's operation for an HTTP method name.
HttpClient::Result send(HttpClient &client, QString const &verb, QUrl const &url, QJsonValue const &data)
{
    // Any verb other than GET, DELETE and PUT falls through to post(); GET and DELETE drop the
    // data argument.
    if (verb == QLatin1String("GET"))
        return client.get(url);
    if (verb == QLatin1String("DELETE"))
        return client.del(url);
    if (verb == QLatin1String("PUT"))
        return client.put(url, data);
    return client.post(url, data);
}

// Own and Other pick files of m_own or m_other, Missing a path that does not exist in m_own's
// directory, and None leaves the setting unset (see pick in tls()).
enum class Identity { Own, Other, None, Missing };

// What changes in the client's TLS set-up between two requests.
enum class SetUpChange { None, Certificate, RenewedFiles, RootCA, IgnoreErrorsOn, IgnoreErrorsOff };

// QFile::copy does not overwrite, so the target is removed first; this lets a file be renewed in
// place at the same path.
bool copyOver(QString const &from, QString const &to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

} // namespace

// Registered so that both enums can be QTest columns and be read back with QFETCH.
Q_DECLARE_METATYPE(Identity)
Q_DECLARE_METATYPE(SetUpChange)

class TestHttpClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void verbsAndBodies_data();
    void verbsAndBodies();
    void callableByName();
    void responsePayload_data();
    void responsePayload();
    void headersSentInNameOrder();
    void invalidUrl_data();
    void invalidUrl();
    void noHttpAnswer_data();
    void noHttpAnswer();
    void timeouts_data();
    void timeouts();
    void progress_data();
    void progress();
    void bytesToStr_data();
    void bytesToStr();

    void redirectFollowedWithSameVerb_data();
    void redirectFollowedWithSameVerb();
    void redirectChainLimit_data();
    void redirectChainLimit();
    void redirectLeavingTlsRefused();
    void redirectToOtherSchemeRefused_data();
    void redirectToOtherSchemeRefused();

    void redirectToOtherServer_data();
    void redirectToOtherServer();

    void replySizeBound_data();
    void replySizeBound();
    void replyValueBound_data();
    void replyValueBound();
    void jsonDocumentExpected_data();
    void jsonDocumentExpected();
    void packedAnswerRefused_data();
    void packedAnswerRefused();

    void tls_data();
    void tls();
    void tlsSetUpChangeDropsConnections_data();
    void tlsSetUpChangeDropsConnections();
    void tlsSetUpChangeSparesRepliesUnderWay();
    void tlsErrorsLoggedAndIgnored_data();
    void tlsErrorsLoggedAndIgnored();
    void tlsFileRefused_data();
    void tlsFileRefused();
    void credentials();
    void clientGoneWhileWaiting();
    void otherThreadGetsItsOwnManager();
    void clientDeletedInItsOwnCallback_data();
    void clientDeletedInItsOwnCallback();
    void newClientOnThreadAfterOldOneGone();

private:
    // The certificate authority, server and client certificates the client is normally given;
    // m_other is a second, unrelated set whose authority vouches for none of m_own's certificates.
    std::unique_ptr<TestCertificates> m_own;
    std::unique_ptr<TestCertificates> m_other;
};

void TestHttpClient::initTestCase()
{
    // QVERIFY2 in initTestCase stops the whole run when the certificates cannot be generated,
    // since nearly every TLS slot needs them.
    m_own = std::make_unique<TestCertificates>(QStringLiteral("Back Office"));
    QVERIFY2(m_own->isValid(), qPrintable(m_own->errorString()));
    m_other = std::make_unique<TestCertificates>(QStringLiteral("Stranger"));
    QVERIFY2(m_other->isValid(), qPrintable(m_other->errorString()));
    // An extra server certificate under m_other named for elsewhere.example;
    // tlsErrorsLoggedAndIgnored reads it back from m_other->dir().
    QVERIFY(m_other->issue(QStringLiteral("elsewhere"), QStringLiteral("elsewhere.example"),
                           QStringLiteral("DNS:elsewhere.example")));
}

// The sent column holds the exact request body bytes the server must see for each verb and data
// value.
void TestHttpClient::verbsAndBodies_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QJsonValue>("data");
    QTest::addColumn<QByteArray>("sent");

    QJsonObject const object{{"plate", "ABC1234"}, {"lane", 2}};
    QTest::newRow("GET") << "GET" << QJsonValue() << QByteArray();
    QTest::newRow("DELETE") << "DELETE" << QJsonValue() << QByteArray();
    // QJsonObject keeps its keys sorted, so the compact body lists lane before plate whatever
    // order the initializer used.
    QTest::newRow("PUT object") << "PUT" << QJsonValue(object) << QByteArray(R"({"lane":2,"plate":"ABC1234"})");
    QTest::newRow("POST array") << "POST" << QJsonValue(QJsonArray{1, "two", true}) << QByteArray(R"([1,"two",true])");
    // A JSON string goes out as its raw UTF-8 text, without the quotes JSON would add.
    QTest::newRow("PUT string, UTF-8 without quotes") << "PUT" << QJsonValue(QStringLiteral("Καλημέρα ok")) << QStringLiteral("Καλημέρα ok").toUtf8();
    // Numbers, booleans and null produce an empty body, even for POST and PUT.
    QTest::newRow("POST number sends nothing") << "POST" << QJsonValue(42) << QByteArray();
    QTest::newRow("PUT bool sends nothing") << "PUT" << QJsonValue(true) << QByteArray();
    QTest::newRow("POST null sends nothing") << "POST" << QJsonValue() << QByteArray();
}

void TestHttpClient::verbsAndBodies()
{
    QFETCH(QString, verb);
    QFETCH(QJsonValue, data);
    QFETCH(QByteArray, sent);

    FakeHttpServer server;
    QVERIFY(server.start());
    // The response is registered for the path alone while the request carries ?id=7, so the query
    // must reach the server as part of the target.
    server.setResponse(verb, QStringLiteral("/api/v1/device/x"), FakeHttpResponse::json(200, QJsonObject{{"verb", verb}}));
    QUrl const url = server.url(QStringLiteral("/api/v1/device/x?id=7"));

    LogCapture log;
    HttpClient client;
    HttpClient::Result result = send(client, verb, url, data);
    Outcome const outcome = await(result);
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.status(), 200);
    QCOMPARE(outcome.payload(), QJsonValue(QJsonObject{{"verb", verb}}));

    QCOMPARE(server.requestCount(), 1);
    FakeHttpRequest const request = server.lastRequest();
    QCOMPARE(request.method, verb);
    QCOMPARE(request.target, QStringLiteral("/api/v1/device/x?id=7"));
    // For GET and DELETE the expected body is empty, so a stray body would fail here.
    QCOMPARE(request.body, sent);

    QStringList const info = log.texts(QtInfoMsg);
    QVERIFY(info.contains(QStringLiteral("[HttpClient] Performing %1 request : %2").arg(verb, url.toString())));
    // Only PUT and POST log a Data line; GET and DELETE must log none.
    bool const withBody = verb == "PUT" || verb == "POST";
    QCOMPARE(log.count(QtInfoMsg, QStringLiteral("[HttpClient] Data : ")), withBody ? 1 : 0);
    QVERIFY(log.texts(QtDebugMsg).contains(QStringLiteral("[HttpClient] Received response for : ") + url.toString()));
}

// get and post must stay callable by name through the meta-object system with these argument
// types, and HttpClient::Result must be usable as a return type there.
void TestHttpClient::callableByName()
{
    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/a", FakeHttpResponse::text(200, "a"));
    server.setResponse("POST", "/b", FakeHttpResponse::noAnswer());

    HttpClient client;
    HttpClient::Result first;
    QVERIFY(QMetaObject::invokeMethod(&client, "get", Q_RETURN_ARG(HttpClient::Result, first), Q_ARG(QUrl, server.url("/a"))));
    Outcome const a = await(first);
    QVERIFY(a.resolved());
    QCOMPARE(a.payload(), QJsonValue("a"));

    HttpClient::Result second;
    // The int goes where get() takes its time-out; against the /b response that never answers, the
    // exchange is rejected with status 0 rather than left pending.
    QVERIFY(QMetaObject::invokeMethod(&client, "post", Q_RETURN_ARG(HttpClient::Result, second), Q_ARG(QUrl, server.url("/b")),
                                      Q_ARG(QJsonValue, QJsonValue("x")), Q_ARG(int, 100)));
    Outcome const b = await(second);
    QVERIFY(b.settled() && !b.resolved());
    QCOMPARE(b.status(), 0);
}

// Rules the rows pin down for a plain request: 2xx resolves, and the first byte decides parsing. A
// body starting with a brace or bracket is parsed as JSON, and broken JSON becomes an empty
// object. Anything else is text cut at the first NUL. A failing status keeps only an
// object-looking body and otherwise hands on the network layer's error text.
void TestHttpClient::responsePayload_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<QJsonValue>("payload"); // undefined: the reply's error text

    QJsonValue const errorText(QJsonValue::Undefined);
    QTest::newRow("200 object") << 200 << QByteArray(R"({"apiKey":"k1","n":3})") << true << json(R"({"apiKey":"k1","n":3})");
    QTest::newRow("200 array") << 200 << QByteArray(R"([{"id":1},{"id":2}])") << true << json(R"([{"id":1},{"id":2}])");
    QTest::newRow("200 OK text") << 200 << QByteArray("OK") << true << QJsonValue("OK");
    QTest::newRow("200 empty") << 200 << QByteArray() << true << QJsonValue("");
    QTest::newRow("201 object") << 201 << QByteArray(R"({"id":9})") << true << json(R"({"id":9})");
    QTest::newRow("brace but broken JSON") << 200 << QByteArray("{not json") << true << QJsonValue(QJsonObject());
    // A leading blank stops JSON detection, so the body is returned verbatim as text.
    QTest::newRow("object after a blank is text") << 200 << QByteArray(R"( {"a":1})") << true << QJsonValue(R"( {"a":1})");
    // The explicit length keeps the NUL and the bytes after it in the body; the payload stops at
    // the NUL.
    QTest::newRow("text up to NUL") << 200 << QByteArray("abc\0def", 7) << true << QJsonValue("abc");
    QTest::newRow("UTF-8 text") << 200 << QStringLiteral("Τελωνείο").toUtf8() << true << QJsonValue(QStringLiteral("Τελωνείο"));
    QTest::newRow("404 object") << 404 << QByteArray(R"({"error":"unknown device"})") << false << json(R"({"error":"unknown device"})");
    // On a failing status an array is not kept, unlike an object: the payload is the error text.
    QTest::newRow("404 array") << 404 << QByteArray("[1,2]") << false << errorText;
    QTest::newRow("404 text") << 404 << QByteArray("no such thing") << false << errorText;
    QTest::newRow("500 broken JSON is an empty object") << 500 << QByteArray("{oops") << false << QJsonValue(QJsonObject());
    QTest::newRow("403 empty") << 403 << QByteArray() << false << errorText;
}

// The status is compared in every row, so a rejected exchange still carries the HTTP status the
// server sent.
void TestHttpClient::responsePayload()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, resolved);
    QFETCH(QJsonValue, payload);

    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/r", FakeHttpResponse::text(status, body));
    HttpClient client;
    Outcome const outcome = await(client.get(server.url("/r")));
    QVERIFY(outcome.settled());
    QCOMPARE(outcome.resolved(), resolved);
    QCOMPARE(outcome.status(), status);
    if (payload.isUndefined()) {
        // The network layer's text, which quotes the server's reason phrase.
        QVERIFY(outcome.payload().isString());
        QVERIFY2(outcome.payload().toString().contains(QStringLiteral("server replied")), qPrintable(outcome.payload().toString()));
        // Guards against the body being passed on as the error text; the two must differ.
        QVERIFY(outcome.payload().toString() != QString::fromUtf8(body));
    } else {
        QCOMPARE(outcome.payload(), payload);
    }
}

// setHeader replaces the value of a name already set, and headers() returns its keys sorted by
// name.
void TestHttpClient::headersSentInNameOrder()
{
    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/h", FakeHttpResponse::text(200, "OK"));

    HttpClient client;
    client.setHeader(QStringLiteral("User-Agent"), QStringLiteral("first"));
    client.setHeader(QStringLiteral("X-API-Key"), QStringLiteral("secret-1"));
    client.setHeader(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    client.setHeader(QStringLiteral("User-Agent"), QStringLiteral("vorn-terminal"));
    // Three keys, not four: the second User-Agent replaced the first.
    QCOMPARE(client.headers().keys(), (QStringList{"Content-Type", "User-Agent", "X-API-Key"}));
    QVERIFY(await(client.get(server.url("/h"))).resolved());

    // The header map is read for every request: a changed key reaches the next one.
    client.setHeader(QStringLiteral("X-API-Key"), QStringLiteral("secret-2"));
    QVERIFY(await(client.get(server.url("/h"))).resolved());

    QCOMPARE(server.requestCount(), 2);
    FakeHttpRequest const first = server.requests().at(0);
    QCOMPARE(first.header("User-Agent"), QByteArray("vorn-terminal"));
    QCOMPARE(first.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(first.header("X-API-Key"), QByteArray("secret-1"));
    // The >= 0 check matters: a missing name gives -1, which would pass both less-than comparisons
    // below.
    QStringList const names = first.headerNames();
    QVERIFY(names.indexOf("Content-Type") >= 0);
    QVERIFY(names.indexOf("Content-Type") < names.indexOf("User-Agent"));
    QVERIFY(names.indexOf("User-Agent") < names.indexOf("X-API-Key"));
    QCOMPARE(server.requests().at(1).header("X-API-Key"), QByteArray("secret-2"));
}

void TestHttpClient::invalidUrl_data()
{
    // An empty QUrl and an unclosed IPv6 bracket, both of which QUrl reports as invalid.
    QTest::addColumn<QUrl>("url");
    QTest::newRow("empty") << QUrl();
    QTest::newRow("malformed") << QUrl(QStringLiteral("http://[::1"));
}

void TestHttpClient::invalidUrl()
{
    QFETCH(QUrl, url);
    LogCapture log;
    HttpClient client;

    // Rejection happens synchronously, so the Result is already Rejected when get() returns.
    HttpClient::Result result = client.get(url);
    QCOMPARE(result.state(), DeferredDataBase::Rejected);
    int status = -1;
    QJsonValue payload;
    result.fail([&](int s, QJsonValue p) {
        status = s;
        payload = p;
    });
    QCOMPARE(status, 0); // ran at once, inside fail()
    QCOMPARE(payload, QJsonValue("Invalid URL"));
    // The Performing line is logged before the URL is checked, then exactly one critical line
    // names the URL.
    QCOMPARE(log.count(QtInfoMsg, QStringLiteral("[HttpClient] Performing GET request : ")), 1);
    QCOMPARE(log.texts(QtCriticalMsg), QStringList{QStringLiteral("[HttpClient] ERROR: Invalid URL : ") + url.toString()});
    // No network access manager is created for a request refused before sending.
    QCOMPARE(log.count(QtDebugMsg, QStringLiteral("Creating new Network Access Manager")), 0);

    // The manager comes with the first request sent, once per thread.
    FakeHttpServer server;
    QVERIFY(server.start());
    await(client.get(server.url()));
    await(client.del(server.url()));
    // A GET and a DELETE on the same thread share one manager, so creation is logged once.
    QCOMPARE(log.texts(QtDebugMsg).count(QStringLiteral("[HttpClient] Creating new Network Access Manager for thread ")), 1);
}

// Four ways for an exchange to end with no HTTP status; each must reject with status 0 and a
// non-empty error text.
void TestHttpClient::noHttpAnswer_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("server hangs up") << "hangup";
    QTest::newRow("answer is not HTTP") << "garbage";
    QTest::newRow("connection refused") << "refused";
    QTest::newRow("unknown scheme") << "scheme";
}

void TestHttpClient::noHttpAnswer()
{
    QFETCH(QString, kind);
    FakeHttpServer server;
    QVERIFY(server.start());
    // Registered under * so it answers the POST sent below.
    server.setResponse("*", "/x", kind == "hangup" ? FakeHttpResponse::hangUp()
                                                   : FakeHttpResponse::raw("SSH-2.0-OpenSSH_9.2\r\nnot http at all\r\n\r\n"));
    QUrl url = server.url("/x");
    if (kind == "refused") {
        // Closing after start frees the port, so the URL points at a port where nothing listens.
        server.close(); // the port is free again, nobody listens
    } else if (kind == "scheme") {
        // The URL stays valid but carries a scheme the network layer cannot serve.
        url.setScheme(QStringLiteral("gopherx"));
    }
    HttpClient client;
    Outcome const outcome = await(client.post(url, QJsonObject{{"a", 1}}));
    QVERIFY(outcome.settled());
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.status(), 0);
    QVERIFY(outcome.payload().isString());
    QVERIFY(!outcome.payload().toString().isEmpty());
}

// A stalled body keeps the status line already received (200) yet still rejects; a time-out of 0
// or below disables the timer, so a reply delayed by 400 msec still resolves.
void TestHttpClient::timeouts_data()
{
    QTest::addColumn<FakeHttpResponse>("response");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<int>("status");

    QTest::newRow("no answer: aborted, status 0") << FakeHttpResponse::noAnswer() << 300 << false << 0;
    QTest::newRow("status line came, body stalls")
        << FakeHttpResponse::partial("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":") << 300 << false << 200;
    QTest::newRow("slow answer inside the time-out") << FakeHttpResponse::text(200, "late").withDelay(100) << 10000 << true << 200;
    QTest::newRow("time-out 0 waits") << FakeHttpResponse::text(200, "late").withDelay(400) << 0 << true << 200;
    QTest::newRow("negative time-out waits") << FakeHttpResponse::text(200, "late").withDelay(400) << -5 << true << 200;
}

void TestHttpClient::timeouts()
{
    QFETCH(FakeHttpResponse, response);
    QFETCH(int, timeout);
    QFETCH(bool, resolved);
    QFETCH(int, status);

    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/slow", response);
    LogCapture log;
    HttpClient client;
    QElapsedTimer clock;
    clock.start();
    // The second argument of get() is the time-out in msec.
    Outcome const outcome = await(client.get(server.url("/slow"), timeout));
    QVERIFY(outcome.settled());
    QCOMPARE(outcome.resolved(), resolved);
    QCOMPARE(outcome.status(), status);
    // The expected critical line embeds the time-out, e.g. timeout=300 msec for the first two
    // rows.
    QString const line = QStringLiteral("[HttpClient] ERROR: Request timed-out (timeout=%1 msec). Aborting.").arg(timeout);
    if (resolved) {
        QCOMPARE(outcome.payload(), QJsonValue("late"));
        QVERIFY(log.texts(QtCriticalMsg).isEmpty());
    } else {
        // The lower bound comes from coarseTimerEarliest rather than the raw time-out, allowing
        // for the tolerance of a coarse timer.
        QVERIFY2(clock.elapsed() >= coarseTimerEarliest(timeout), qPrintable(QString::number(clock.elapsed())));
        // Exactly one critical line: the time-out text and nothing else.
        QCOMPARE(log.texts(QtCriticalMsg), QStringList{line});
        // The aborted reply keeps nothing of its body: the failure is the error text.
        QVERIFY(outcome.payload().isString() && !outcome.payload().toString().isEmpty());
        // Aborting closes the connection: the server sees it go.
        QTRY_COMPARE(server.openConnections(), 0);
    }
}

// Rows give one progress step that must appear: percent of a known length, and the texts built by
// bytesToStr; without a Content-Length the percent is 0 and the total reads -- KB.
void TestHttpClient::progress_data()
{
    QTest::addColumn<FakeHttpResponse>("response");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("text");

    // No Content-Length here, so each row adds its own or leaves the total unknown.
    QByteArray const head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    // Pieces well apart, so that every one of them is reported.
    QTest::newRow("whole body, length known") << FakeHttpResponse::text(200, QByteArray(1000, 'z')) << 100
                                              << "Downloaded 1.0 KB / 1.0 KB";
    QTest::newRow("500 of 1000 bytes")
        << FakeHttpResponse::partial(head + "Content-Length: 1000\r\n\r\n" + QByteArray(500, 'z')) << 50
        << "Downloaded 0.5 KB / 1.0 KB";
    // Qt reports download progress at most every 100 ms: the last 10 bytes come a second after
    // the rest, so their report is never swallowed, however the bulk was read.
    QByteArray const unsized = head + "\r\n" + QByteArray(2500000, 'z');
    // 2 500 000 bytes plus the header, sent as one piece of all but the last 10 bytes and then
    // those 10 bytes a second later.
    QTest::newRow("2.5 MB of a total not reported")
        << FakeHttpResponse::partial(unsized).inPieces(unsized.size() - 10, 1000) << 0
        << "Downloaded 2.5 MB / -- KB";
}

void TestHttpClient::progress()
{
    QFETCH(FakeHttpResponse, response);
    QFETCH(int, percent);
    QFETCH(QString, text);

    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/download", response);
    HttpClient client;
    // Partial answers end with the time-out.
    Outcome const outcome = await(client.get(server.url("/download"), 3000));
    QVERIFY(outcome.settled());
    QString seen;
    // The whole progress list is printed into a string so that a failed check shows every step.
    QDebug(&seen) << outcome.progress();
    QVERIFY2(outcome.progress().contains(qMakePair(percent, text)), qPrintable(seen));
    // Every reported percent must lie within 0 to 100, including the unsized download where no
    // total is known.
    for (auto const &step : outcome.progress())
        QVERIFY(step.first >= 0 && step.first <= 100);
}

// Units are decimal (1000, not 1024) and a value moves up a unit only when strictly above 10^6 or
// 10^9; one decimal is kept with rounding, so 1260 bytes gives 1.26, shown as 1.3 KB.
void TestHttpClient::bytesToStr_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    // A negative size reads as unknown.
    QTest::newRow("unknown") << qint64(-1) << "-- KB";
    QTest::newRow("zero") << qint64(0) << "0.0 KB";
    QTest::newRow("500") << qint64(500) << "0.5 KB";
    QTest::newRow("10^6 stays KB") << qint64(1000000) << "1000.0 KB";
    QTest::newRow("10^6 + 1") << qint64(1000001) << "1.0 MB";
    QTest::newRow("2.5 MB") << qint64(2500000) << "2.5 MB";
    QTest::newRow("10^9 stays MB") << qint64(1000000000) << "1000.0 MB";
    QTest::newRow("10^9 + 1") << qint64(1000000001) << "1.0 GB";
    QTest::newRow("rounded") << qint64(1260) << "1.3 KB";
}

void TestHttpClient::bytesToStr()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(HttpClient::bytesToStr(bytes), text);
}

// Every redirect status, 303 included, is followed with the original method and body.
void TestHttpClient::redirectFollowedWithSameVerb_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("status");
    // A relative location resolves against /api/first, so next?x=1 ends at /api/next?x=1.
    QTest::addColumn<QString>("location"); // relative to the first URL, or absolute with %1 for the port
    QTest::newRow("POST 303 relative") << "POST" << 303 << "next?x=1";
    QTest::newRow("GET 301 absolute path") << "GET" << 301 << "/api/next?x=1";
    QTest::newRow("PUT 302 absolute URL") << "PUT" << 302 << "http://127.0.0.1:%1/api/next?x=1";
    QTest::newRow("DELETE 307") << "DELETE" << 307 << "next?x=1";
    QTest::newRow("POST 308") << "POST" << 308 << "next?x=1";
}

void TestHttpClient::redirectFollowedWithSameVerb()
{
    QFETCH(QString, verb);
    QFETCH(int, status);
    QFETCH(QString, location);

    FakeHttpServer server;
    QVERIFY(server.start());
    // Fills in the server's own port for the absolute-URL row.
    if (location.contains("%1"))
        location = location.arg(server.serverPort());
    server.setResponse(verb, "/api/first", FakeHttpResponse::redirect(status, location));
    // A body of about 1500 bytes, so that the second hop reports download progress.
    server.setResponse(verb, "/api/next", FakeHttpResponse::json(200, QJsonObject{{"filler", QString(1500, 'f')}}));

    LogCapture log;
    HttpClient client;
    QJsonObject const data{{"id", 5}};
    QUrl const first = server.url("/api/first");
    HttpClient::Result result = send(client, verb, first, data);
    Outcome const outcome = await(result);
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.status(), 200);
    QCOMPARE(outcome.payload().toObject().value("filler").toString().size(), 1500);
    // Progress of the second hop reaches the caller.
    QVERIFY(!outcome.progress().isEmpty());
    // The last step is 100 percent, which means the final hop's progress, not the redirect's, ends
    // the list.
    QCOMPARE(outcome.progress().last().first, 100);

    QCOMPARE(server.requestCount(), 2);
    FakeHttpRequest const second = server.requests().at(1);
    QCOMPARE(second.method, verb);
    QCOMPARE(second.target, QStringLiteral("/api/next?x=1"));
    // The body of the second request repeats the first byte for byte; for GET and DELETE both are
    // empty.
    QCOMPARE(second.body, server.requests().at(0).body);
    if (verb == "PUT" || verb == "POST")
        QCOMPARE(second.body, QByteArray(R"({"id":5})"));
    QString const target = server.url("/api/next?x=1").toString();
    // Only warnings tagged [HttpClient] are compared; exactly one names the resolved absolute
    // target.
    QStringList const warnings = log.texts(QtWarningMsg).filter(QStringLiteral("[HttpClient]"));
    QCOMPARE(warnings, QStringList{QStringLiteral("[HttpClient] WARN: Request was redirected to : ") + target});
    // Performing is logged once per hop, so twice here.
    QCOMPARE(log.count(QtInfoMsg, QStringLiteral("[HttpClient] Performing %1 request : ").arg(verb)), 2);
}

// Up to five redirects are followed; the sixth, and a location that points back to itself, are
// refused.
void TestHttpClient::redirectChainLimit_data()
{
    QTest::addColumn<int>("hops");
    QTest::addColumn<bool>("resolved");
    QTest::newRow("one hop") << 1 << true;
    QTest::newRow("five hops") << 5 << true;
    QTest::newRow("six hops refused") << 6 << false;
    QTest::newRow("endless loop refused") << -1 << false;
}

void TestHttpClient::redirectChainLimit()
{
    QFETCH(int, hops);
    QFETCH(bool, resolved);

    FakeHttpServer server;
    QVERIFY(server.start());
    if (hops < 0) {
        server.setResponse("GET", "/r0", FakeHttpResponse::redirect(302, "/r0"));
    } else {
        // Builds the chain /r0 to /r1 and so on up to /r{hops}, which answers with the text
        // arrived.
        for (int i = 0; i < hops; ++i)
            server.setResponse("GET", QStringLiteral("/r%1").arg(i), FakeHttpResponse::redirect(302, QStringLiteral("/r%1").arg(i + 1)));
        server.setResponse("GET", QStringLiteral("/r%1").arg(hops), FakeHttpResponse::text(200, "arrived"));
    }

    LogCapture log;
    HttpClient client;
    Outcome const outcome = await(client.get(server.url("/r0")));
    QVERIFY(outcome.settled());
    QCOMPARE(outcome.resolved(), resolved);
    if (resolved) {
        QCOMPARE(outcome.payload(), QJsonValue("arrived"));
        QCOMPARE(server.requestCount(), hops + 1);
    } else {
        // A refused redirect keeps the status of the redirect response.
        QCOMPARE(outcome.status(), 302);
        QVERIFY2(outcome.payload().toString().startsWith(QStringLiteral("Redirect refused (more than 5 redirects) : ")),
                 qPrintable(outcome.payload().toString()));
        // With a limit of 5 the server sees 6 requests: the first one plus five followed
        // redirects, after which the sixth redirect answer is refused unfollowed.
        QCOMPARE(server.requestCount(), HttpClient::MaxRedirects + 1);
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[HttpClient] ERROR: Redirect refused (more than 5 redirects) : ")), 1);
    }
}

// A redirect from https to plain http is refused before any connection is made, so neither the API
// key nor the body reaches the plain server; a redirect that stays on the TLS server is followed.
void TestHttpClient::redirectLeavingTlsRefused()
{
    FakeHttpServer plain;
    QVERIFY(plain.start());
    plain.setDefaultResponse(FakeHttpResponse::text(200, "should not be reached"));

    FakeHttpServer tls;
    // The last argument demands a client certificate; the TLS server trusts m_own's authority for
    // it.
    tls.setTls(m_own->serverCertificate(), m_own->serverKey(), {m_own->caCertificate()}, true);
    QVERIFY(tls.start());
    tls.setResponse("POST", "/api/v1/device/heartbeat", FakeHttpResponse::redirect(301, plain.url("/steal").toString()));
    tls.setResponse("POST", "/api/v1/device/moved", FakeHttpResponse::redirect(307, "/api/v1/device/heartbeat2"));
    tls.setResponse("POST", "/api/v1/device/heartbeat2", FakeHttpResponse::json(200, QJsonObject{{"ok", true}}));

    HttpClient client;
    client.setHeader("X-API-Key", "secret");
    client.setTLSCert(m_own->clientCertPath());
    client.setTLSKey(m_own->clientKeyPath());
    client.setTLSRootCA(m_own->caCertPath());

    LogCapture log;
    Outcome const refused = await(client.post(tls.url("/api/v1/device/heartbeat"), QJsonObject{{"status", "Ready"}}));
    QVERIFY(refused.settled() && !refused.resolved());
    QCOMPARE(refused.status(), 301);
    QCOMPARE(refused.payload(), QJsonValue(QStringLiteral("Redirect refused (https to http) : ") + plain.url("/steal").toString()));
    QCOMPARE(plain.requestCount(), 0);
    // Refusal comes before any connection: the plain server accepted none.
    QCOMPARE(plain.acceptedConnections(), 0);
    // A refused redirect logs no redirected warning.
    QCOMPARE(log.count(QtWarningMsg, QStringLiteral("redirected")), 0);

    // Staying on TLS is fine.
    Outcome const followed = await(client.post(tls.url("/api/v1/device/moved"), QJsonObject{{"status", "Ready"}}));
    QVERIFY(followed.resolved());
    QCOMPARE(followed.payload(), QJsonValue(QJsonObject{{"ok", true}}));
    // The followed redirect on the same TLS server still carries the API key.
    QCOMPARE(tls.lastRequest().header("X-API-Key"), QByteArray("secret"));
}

// Locations with a scheme other than http or https are refused, with the status of the redirect
// and the scheme named in the text.
void TestHttpClient::redirectToOtherSchemeRefused_data()
{
    QTest::addColumn<QString>("location");
    QTest::newRow("local file") << "file:///etc/passwd";
    QTest::newRow("ftp") << "ftp://127.0.0.1/x";
    QTest::newRow("data") << "data:text/plain,hello";
}

void TestHttpClient::redirectToOtherSchemeRefused()
{
    QFETCH(QString, location);
    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/r", FakeHttpResponse::redirect(302, location));
    HttpClient client;
    Outcome const outcome = await(client.get(server.url("/r")));
    QVERIFY(outcome.settled() && !outcome.resolved());
    QCOMPARE(outcome.status(), 302);
    QVERIFY2(outcome.payload().toString().startsWith(QStringLiteral("Redirect refused (unsupported scheme '")),
             qPrintable(outcome.payload().toString()));
}

// Rows pin down the origin rule: same scheme, host and port is the same server and keeps
// credentials. Elsewhere, GET and DELETE are followed without the API key or client certificate.
// Any request with a body is refused whatever the redirect status. Plain to TLS counts as another
// server, and so does another host name on the same port.
void TestHttpClient::redirectToOtherServer_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("firstTls");
    QTest::addColumn<QString>("change"); // where the redirect leads
    QTest::addColumn<bool>("followed");
    QTest::addColumn<bool>("credentials");

    QTest::newRow("POST, same server, other path") << "POST" << 307 << true << "path" << true << true;
    QTest::newRow("PUT, same server, other path") << "PUT" << 308 << true << "path" << true << true;
    QTest::newRow("GET, other port") << "GET" << 307 << true << "port" << true << false;
    QTest::newRow("GET, other host name, same port") << "GET" << 302 << true << "host" << true << false;
    QTest::newRow("GET, plain to TLS") << "GET" << 301 << false << "scheme" << true << false;
    QTest::newRow("DELETE, other port") << "DELETE" << 307 << true << "port" << true << false;
    QTest::newRow("POST, other port") << "POST" << 307 << true << "port" << false << false;
    QTest::newRow("POST 308, other host name, same port") << "POST" << 308 << true << "host" << false << false;
    QTest::newRow("POST 303, other port") << "POST" << 303 << true << "port" << false << false;
    QTest::newRow("POST 301, other port") << "POST" << 301 << true << "port" << false << false;
    QTest::newRow("PUT 302, plain to TLS") << "PUT" << 302 << false << "scheme" << false << false;
    // The first hop stays on the same server, the second leaves it; the chain is still refused
    // when it leaves.
    QTest::newRow("POST, same server first, then another") << "POST" << 307 << true << "chain" << false << false;
}

// A redirect may lead anywhere: the API key and the client certificate stay with the server
// they were set up for, and so does a request's body, which holds what devices and peers sent.
void TestHttpClient::redirectToOtherServer()
{
    QFETCH(QString, verb);
    QFETCH(int, status);
    QFETCH(bool, firstTls);
    QFETCH(QString, change);
    QFETCH(bool, followed);
    QFETCH(bool, credentials);

    // Both take a client certificate when one is offered, but demand none.
    FakeHttpServer first;
    // The first server is plain only for the plain-to-TLS rows; the other server always speaks
    // TLS.
    if (firstTls)
        first.setTls(m_own->serverCertificate(), m_own->serverKey(), {m_own->caCertificate()}, false);
    QVERIFY(first.start());
    FakeHttpServer other;
    other.setTls(m_own->serverCertificate(), m_own->serverKey(), {m_own->caCertificate()}, false);
    QVERIFY(other.start());

    QString location;
    FakeHttpServer *target = &other;
    if (change == "path") {
        location = "/api/v1/device/next";
        target = &first;
    } else if (change == "host") {
        // The same socket under another host name: the client must treat it as another server
        // although it reaches the first server.
        QUrl url = first.url("/api/v1/device/next");
        url.setHost("localhost");
        location = url.toString();
        target = &first;
    } else {
        location = other.url("/api/v1/device/next").toString();
    }
    if (change == "chain") {
        first.setResponse("*", "/api/v1/device/heartbeat", FakeHttpResponse::redirect(status, "/api/v1/device/hop"));
        first.setResponse("*", "/api/v1/device/hop", FakeHttpResponse::redirect(status, location));
    } else {
        first.setResponse("*", "/api/v1/device/heartbeat", FakeHttpResponse::redirect(status, location));
    }
    // Only the target serves the final path, so a refused row that reached it would show there.
    target->setResponse("*", "/api/v1/device/next", FakeHttpResponse::json(200, QJsonObject{{"ok", true}}));

    HttpClient client;
    client.setHeader("X-API-Key", "secret");
    client.setHeader("User-Agent", "vorn/terminal");
    client.setTLSCert(m_own->clientCertPath());
    client.setTLSKey(m_own->clientKeyPath());
    client.setTLSRootCA(m_own->caCertPath());

    LogCapture log;
    bool const withBody = verb == "PUT" || verb == "POST";
    Outcome const outcome = await(send(client, verb, first.url("/api/v1/device/heartbeat"), QJsonObject{{"status", "Ready"}}));
    QVERIFY(outcome.settled());
    // The first request always carries the API key, and over TLS the client certificate, so their
    // absence later is due to the redirect.
    QCOMPARE(first.requests().first().header("X-API-Key"), QByteArray("secret"));
    if (firstTls)
        QCOMPARE(first.requests().first().peerCertificate, m_own->clientCertificate());
    QString const withoutCredentials = QStringLiteral("[HttpClient] WARN: Redirected to another server : sent without credentials");

    if (!followed) {
        QVERIFY(!outcome.resolved());
        QCOMPARE(outcome.status(), status);
        QString const refusal = QStringLiteral("Redirect refused (another server, request with a body) : ") + location;
        QCOMPARE(outcome.payload(), QJsonValue(refusal));
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[HttpClient] ERROR: ") + refusal), 1);
        QCOMPARE(log.count(QtWarningMsg, withoutCredentials), 0);
        for (FakeHttpRequest const &request : target->requests())
            QVERIFY2(request.path != QLatin1String("/api/v1/device/next"), qPrintable(request.target));
        // For another server, refusal precedes the connection: it accepted none.
        if (target == &other)
            QCOMPARE(other.acceptedConnections(), 0);
        return;
    }

    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.payload(), QJsonValue(QJsonObject{{"ok", true}}));
    FakeHttpRequest const arrived = target->lastRequest();
    QCOMPARE(arrived.method, verb);
    QCOMPARE(arrived.path, QStringLiteral("/api/v1/device/next"));
    // Headers other than credentials, such as User-Agent, survive the hop.
    QCOMPARE(arrived.header("User-Agent"), QByteArray("vorn/terminal"));
    QCOMPARE(arrived.body, withBody ? QByteArray(R"({"status":"Ready"})") : QByteArray());
    QCOMPARE(arrived.hasHeader("X-API-Key"), credentials);
    // The client certificate is offered on the new connection only when credentials are kept.
    QCOMPARE(arrived.peerCertificate.isNull(), !credentials);
    // Stripping credentials is logged once; keeping them logs nothing.
    QCOMPARE(log.count(QtWarningMsg, withoutCredentials), credentials ? 0 : 1);
}

// The bound is inclusive: 1000 bytes under a bound of 1000 pass, 1001 are refused. Error answers
// are bounded too.
void TestHttpClient::replySizeBound_data()
{
    QTest::addColumn<FakeHttpResponse>("response");
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<bool>("refused");

    QByteArray const head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    QTest::newRow("within the bound") << FakeHttpResponse::text(200, QByteArray(1000, 'z')) << qint64(1000) << false;
    QTest::newRow("announced above the bound")
        << FakeHttpResponse::text(200, QByteArray(1001, 'z')) << qint64(1000) << true;
    QTest::newRow("error answer above the bound")
        << FakeHttpResponse::json(500, QJsonObject{{"filler", QString(2000, 'f')}}) << qint64(1000) << true;
    // 8 MB in pieces, without a length: it would take many seconds to arrive.
    QByteArray const stream = head + "\r\n" + QByteArray(8 * 1024 * 1024, 'z');
    // 8 MiB in 64 KiB pieces, the second inPieces argument being the delay between them; only the
    // running byte count can catch a body without Content-Length.
    QTest::newRow("received beyond the bound, no length announced")
        << FakeHttpResponse::partial(stream).inPieces(64 * 1024, 50) << qint64(256 * 1024) << true;
    // A bound of -1 selects the overload without a bound, so this row needs the default bound to
    // lie below 8 MiB.
    QTest::newRow("default bound") << FakeHttpResponse::partial(stream).inPieces(1024 * 1024, 50)
                                   << qint64(-1) << true;
}

// An answer larger than its request's bound is aborted as soon as it shows, with the status
// and a failure of its own; what had arrived is not handed on.
void TestHttpClient::replySizeBound()
{
    QFETCH(FakeHttpResponse, response);
    QFETCH(qint64, bound);
    QFETCH(bool, refused);

    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/big", response);

    LogCapture log;
    HttpClient client;
    // A time-out far beyond the wait: only the bound can end the slow answers in time.
    HttpClient::Result const result = bound < 0 ? client.get(server.url("/big"), 120000)
                                                : client.get(server.url("/big"), 120000, bound);
    Outcome const outcome = await(result, 30000);
    QVERIFY(outcome.settled());
    qint64 const limit = bound < 0 ? HttpClient::DefaultMaxReplySize : bound;
    QString const tooLarge = QStringLiteral("Reply larger than %1 bytes").arg(limit);
    QCOMPARE(outcome.resolved(), !refused);
    if (!refused) {
        QCOMPARE(outcome.payload(), QJsonValue(QString(1000, 'z')));
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[HttpClient] ERROR: Reply larger than")), 0);
        return;
    }
    // The status of the answer (500 or 200) is kept on the rejected outcome.
    QCOMPARE(outcome.status(), response.status == 500 ? 500 : 200);
    QCOMPARE(outcome.payload(), QJsonValue(tooLarge));
    QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[HttpClient] ERROR: Reply larger than %1 bytes. Aborting.").arg(limit)), 1);
    // The abort must be due to the bound, not the time-out.
    QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("timed-out")), 0);
    // A body without end: the connection is dropped, not drained, and the stream stops.
    if (response.kind == FakeHttpResponse::Kind::Partial)
        QTRY_COMPARE_WITH_TIMEOUT(server.openConnections(), 0, 15000);
}

// Counted with a bound of 4: [0,1,2] is three numbers plus the list, 4, and passes, while
// [0,1,2,3] makes 5. [[0],[0]] is one outer list, two inner lists and two zeros, 5.
void TestHttpClient::replyValueBound_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("refused"); // with a bound of 4 values

    // Every value counts, the lists and objects that hold them too.
    QTest::newRow("list of three") << QByteArray("[0,1,2]") << false;
    QTest::newRow("list of four") << QByteArray("[0,1,2,3]") << true;
    // A member counts as one value: its name is not one.
    QTest::newRow("object of three members") << QByteArray(R"({"a":1,"b":2,"c":3})") << false;
    QTest::newRow("object of four members") << QByteArray(R"({"a":1,"b":2,"c":3,"d":4})") << true;
    // Each container costs the parser an allocation of its own.
    QTest::newRow("nested lists") << QByteArray("[[0],[0]]") << true;
    QTest::newRow("empty objects") << QByteArray("[{},{},{}]") << false;
    QTest::newRow("more empty objects") << QByteArray("[{},{},{},{}]") << true;
    QTest::newRow("blanks between values") << QByteArray("[ 0 ,\n1 ,\t2 ] ") << false;
    // What a text holds is no structure.
    QTest::newRow("commas and brackets in texts") << QByteArray(R"(["a,b,c,d,e","[{[{[",","])") << false;
    // The escaped quote does not end the text, so the list holds two strings: 3 values.
    QTest::newRow("escaped quote in a text") << QByteArray(R"(["a\",b,c,d,e,f","x"])") << false;
    QTest::newRow("escaped backslash ends a text") << QByteArray(R"(["a\\",0,1,2])") << true;
    // A body that is not JSON is not counted and is passed on as text.
    QTest::newRow("text answer") << QByteArray("a,b,c,d,e,f") << false;
}

// An answer of more JSON values than its request's bound is refused before it is parsed: the
// parser's memory grows with the values, far beyond the bytes (a few bytes each).
void TestHttpClient::replyValueBound()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, refused);

    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/values", FakeHttpResponse::text(200, body, "application/json"));

    LogCapture log;
    HttpClient client;
    // Time-out 30000 msec, byte bound 1024, value bound 4.
    Outcome const outcome = await(client.get(server.url("/values"), 30000, 1024, 4));
    QVERIFY(outcome.settled());
    QCOMPARE(outcome.resolved(), !refused);
    QCOMPARE(outcome.status(), 200);
    if (!refused) {
        // An accepted body must equal what the static parsePayload gives for it, so counting
        // changes nothing for answers within the bound.
        QCOMPARE(outcome.payload(), HttpClient::parsePayload(body));
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[HttpClient] ERROR: ")), 0);
        return;
    }
    // The refusal text comes from tooManyValues(4), so the test does not repeat its wording.
    QCOMPARE(outcome.payload(), QJsonValue(HttpClient::tooManyValues(4)));
    QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[HttpClient] ERROR: Reply holds more than 4 JSON values")), 1);
}

// The why column holds the parser's reason, which the client wraps in its refusal text; the
// too-many-values rows use that text unwrapped.
void TestHttpClient::jsonDocumentExpected_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("redirected");
    QTest::addColumn<QString>("why");       // empty: taken
    QTest::addColumn<QJsonValue>("payload"); // undefined: the reply's error text

    QJsonValue const refused(QJsonValue::Undefined);
    QTest::newRow("object") << 200 << QByteArray(R"({"a":1})") << false << QString() << json(R"({"a":1})");
    QTest::newRow("list") << 200 << QByteArray(R"(["A","B"])") << false << QString() << json(R"(["A","B"])");
    // Blanks, carriage returns and tabs around the document are accepted.
    QTest::newRow("blanks around the document") << 200 << QByteArray(" \r\n\t{\"a\":1}\n ") << false << QString() << json(R"({"a":1})");
    // The requirement holds for the final answer behind a redirect too.
    QTest::newRow("behind a redirect") << 200 << QByteArray(R"({"a":1})") << true << QString() << json(R"({"a":1})");
    QTest::newRow("empty") << 200 << QByteArray() << false << "empty" << refused;
    QTest::newRow("blanks only") << 200 << QByteArray(" \n") << false << "empty" << refused;
    // A 204 with no body fails as empty like any other empty answer.
    QTest::newRow("no content") << 204 << QByteArray() << false << "empty" << refused;
    QTest::newRow("a page") << 200 << QByteArray("<html>Down for maintenance, back at 6,7 or 8</html>") << false
                            << "illegal value at offset 1" << refused;
    QTest::newRow("a page behind a redirect") << 200 << QByteArray("OK") << true << "illegal value at offset 1" << refused;
    // A lone number is not accepted as a document: only an object or a list is.
    QTest::newRow("a number") << 200 << QByteArray("42") << false << "illegal value at offset 1" << refused;
    QTest::newRow("cut off") << 200 << QByteArray(R"({"added":["A","B)") << false << "unterminated string at offset 17" << refused;
    QTest::newRow("broken") << 200 << QByteArray("{not json}") << false << "unterminated object at offset 2" << refused;
    QTest::newRow("more after the document") << 200 << QByteArray(R"({"a":1} {"b":2})") << false
                                             << "garbage at the end of the document at offset 8" << refused;
    // Behind blanks the values are counted as ever (bound of 4 here).
    QTest::newRow("too many values behind blanks") << 200 << QByteArray("  [0,1,2,3,4]") << false
                                                   << HttpClient::tooManyValues(4) << refused;
    // A byte-order mark is no value: the parser skips it, and so does the count.
    QTest::newRow("byte-order mark before the document") << 200 << QByteArray("\xef\xbb\xbf{\"a\":1}") << false << QString()
                                                         << json(R"({"a":1})");
    QTest::newRow("too many values behind a byte-order mark") << 200 << QByteArray("\xef\xbb\xbf[0,1,2,3,4]") << false
                                                              << HttpClient::tooManyValues(4) << refused;
    QTest::newRow("too many values behind a byte-order mark and blanks")
        << 200 << QByteArray("\xef\xbb\xbf \n[0,1,2,3,4]") << false << HttpClient::tooManyValues(4) << refused;
    // An answer that fails anyway is taken as ever.
    QTest::newRow("404 object") << 404 << QByteArray(R"({"error":"gone"})") << false << QString() << json(R"({"error":"gone"})");
    // A failing status with a non-JSON body fails with the network layer's error text, not a
    // refusal reason.
    QTest::newRow("503 page") << 503 << QByteArray("<html>busy</html>") << false << QString() << QJsonValue(QJsonValue::Undefined);
}

// Asked for a JSON document, the client takes an object or list with blanks around it; any
// other body fails the exchange, saying why, where the plain rules would hand it over as text
// or an empty object.
void TestHttpClient::jsonDocumentExpected()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, redirected);
    QFETCH(QString, why);
    QFETCH(QJsonValue, payload);

    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/doc", FakeHttpResponse::text(status, body, "application/json"));
    server.setResponse("GET", "/moved", FakeHttpResponse::redirect(302, QStringLiteral("/doc")));

    LogCapture log;
    HttpClient client;
    Outcome const outcome = await(client.get(server.url(redirected ? "/moved" : "/doc"), 30000, 1024, 4,
                                             HttpClient::Expect::JsonDocument));
    QVERIFY(outcome.settled());
    QCOMPARE(outcome.status(), status);
    // Any status of 400 or above fails the exchange even when its body is a fine document.
    bool const failing = status >= 400;
    QCOMPARE(outcome.resolved(), why.isEmpty() && !failing);
    if (!why.isEmpty()) {
        // Only the too-many-values text stands alone; every parse reason is wrapped as Reply is
        // not a JSON document (reason).
        QString const text = why == HttpClient::tooManyValues(4) ? why : QStringLiteral("Reply is not a JSON document (%1)").arg(why);
        QCOMPARE(outcome.payload(), QJsonValue(text));
        // Exactly one error line is logged, and it is the refusal.
        QCOMPARE(log.startingWith(QStringLiteral("[HttpClient] ERROR: "), QtCriticalMsg),
                 QStringList{QStringLiteral("[HttpClient] ERROR: ") + text});
    } else if (payload.isUndefined()) {
        QVERIFY2(outcome.payload().toString().contains(QStringLiteral("server replied")), qPrintable(outcome.payload().toString()));
    } else {
        QCOMPARE(outcome.payload(), payload);
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[HttpClient] ERROR: ")), 0);
    }
}

// The encoding column is the header value as it appears in the refusal: case kept, and two headers
// joined as identity, gzip.
void TestHttpClient::packedAnswerRefused_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<FakeHttpResponse>("response");
    QTest::addColumn<QString>("encoding"); // as refused; empty when the answer is taken

    // Four body bytes under a br header; whatever they hold, the header alone must cause the
    // refusal.
    FakeHttpResponse brotli = FakeHttpResponse::text(200, QByteArray("\x1b\x03\x00\xf8", 4));
    brotli.withHeader("Content-Encoding", "br");
    FakeHttpResponse errorAnswer = FakeHttpResponse::packed("gzip", 4096);
    errorAnswer.status = 500;
    FakeHttpResponse twice = FakeHttpResponse::text(200, FakeHttpResponse::pack("gzip", 4096));
    // A second Content-Encoding header follows identity; since one of them packs, the answer is
    // refused.
    twice.withHeader("Content-Encoding", "identity").withHeader("Content-Encoding", "gzip");

    QTest::newRow("GET, plain") << "GET" << FakeHttpResponse::text(200, "plain") << "";
    QTest::newRow("GET, identity") << "GET" << FakeHttpResponse::text(200, "plain").withHeader("Content-Encoding", "identity")
                                   << "";
    QTest::newRow("GET, gzip") << "GET" << FakeHttpResponse::packed("gzip", 4096) << "gzip";
    QTest::newRow("POST, deflate") << "POST" << FakeHttpResponse::packed("deflate", 4096) << "deflate";
    QTest::newRow("PUT, gzip in capitals") << "PUT" << FakeHttpResponse::packed("GZIP", 4096) << "GZIP";
    QTest::newRow("DELETE, br") << "DELETE" << brotli << "br";
    QTest::newRow("GET, gzip error answer") << "GET" << errorAnswer << "gzip";
    QTest::newRow("GET, identity and gzip") << "GET" << twice << "identity, gzip";
}

// Every request asks for the answer as it is; one packed all the same is refused before its
// body is read, so that every bound counts the bytes that arrive.
void TestHttpClient::packedAnswerRefused()
{
    QFETCH(QString, verb);
    QFETCH(FakeHttpResponse, response);
    QFETCH(QString, encoding);

    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse(verb, "/packed", response);

    LogCapture log;
    HttpClient client;
    Outcome const outcome = await(send(client, verb, server.url("/packed"), QJsonObject{{"lane", 2}}));
    QVERIFY(outcome.settled());
    QCOMPARE(server.requestCount(), 1);
    // The request asks for an unpacked answer.
    QCOMPARE(server.lastRequest().header("Accept-Encoding"), QByteArray("identity"));
    if (encoding.isEmpty()) {
        QVERIFY(outcome.resolved());
        QCOMPARE(outcome.payload(), QJsonValue("plain"));
        return;
    }
    QVERIFY(!outcome.resolved());
    // The refusal keeps the answer's status, 500 in the error row.
    QCOMPARE(outcome.status(), response.status);
    QString const refusal = QStringLiteral("Reply refused (Content-Encoding '%1')").arg(encoding);
    QCOMPARE(outcome.payload(), QJsonValue(refusal));
    QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[HttpClient] ERROR: %1. Aborting.").arg(refusal)), 1);
}

// sslErrorHeadings counts the heading warnings logged for certificate errors of the server;
// client-side refusals by the server log none.
void TestHttpClient::tls_data()
{
    QTest::addColumn<bool>("demandClientCert");
    QTest::addColumn<Identity>("clientCert");
    QTest::addColumn<Identity>("rootCA");
    QTest::addColumn<bool>("ignoreErrors");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("sslErrorHeadings");

    QTest::newRow("client certificate accepted") << true << Identity::Own << Identity::Own << false << 200 << 0;
    QTest::newRow("no client certificate demanded, none given") << false << Identity::None << Identity::Own << false << 200 << 0;
    QTest::newRow("no client certificate") << true << Identity::None << Identity::Own << false << 0 << 0;
    QTest::newRow("client certificate of another CA") << true << Identity::Other << Identity::Own << false << 0 << 0;
    QTest::newRow("server of another CA") << true << Identity::Own << Identity::Other << false << 0 << 1;
    QTest::newRow("server of another CA, errors ignored") << true << Identity::Own << Identity::Other << true << 200 << 1;
    // The server ends the handshake for want of a client certificate before any check of its own.
    QTest::newRow("certificate files missing") << true << Identity::Missing << Identity::Missing << false << 0 << 0;
}

void TestHttpClient::tls()
{
    QFETCH(bool, demandClientCert);
    QFETCH(Identity, clientCert);
    QFETCH(Identity, rootCA);
    QFETCH(bool, ignoreErrors);
    QFETCH(int, status);
    QFETCH(int, sslErrorHeadings);

    FakeHttpServer server;
    server.setTls(m_own->serverCertificate(), m_own->serverKey(), {m_own->caCertificate()}, demandClientCert);
    QVERIFY(server.start());
    server.setResponse("GET", "/api/v1/device/info", FakeHttpResponse::json(200, QJsonObject{{"customs", "Evzoni"}}));

    // Maps an identity and a TestCertificates path getter to a path: the member pointer selects
    // which file, the identity which set, and None gives an empty string.
    auto pick = [&](Identity id, QString (TestCertificates::*file)() const) -> QString {
        switch (id) {
        case Identity::Own: return (m_own.get()->*file)();
        case Identity::Other: return (m_other.get()->*file)();
        case Identity::Missing: return m_own->dir() + QStringLiteral("/missing.pem");
        case Identity::None: break;
        }
        return QString();
    };
    HttpClient client;
    // With Identity::None neither certificate nor key is set; the root CA is set in every row.
    if (clientCert != Identity::None) {
        client.setTLSCert(pick(clientCert, &TestCertificates::clientCertPath));
        client.setTLSKey(pick(clientCert, &TestCertificates::clientKeyPath));
    }
    client.setTLSRootCA(pick(rootCA, &TestCertificates::caCertPath));
    client.setIgnoreSslErrors(ignoreErrors);

    LogCapture log;
    Outcome const outcome = await(client.get(server.url("/api/v1/device/info")));
    QVERIFY(outcome.settled());
    QCOMPARE(outcome.status(), status);
    QCOMPARE(outcome.resolved(), status == 200);
    QCOMPARE(log.count(QtWarningMsg, QStringLiteral("[HttpClient] SSL Error(s) occured : ")), sslErrorHeadings);
    QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Ignoring SSL Errors")), ignoreErrors ? 1 : 0);
    // Missing logs three open failures, one each for certificate, key and root CA, all under
    // m_own's directory.
    if (clientCert == Identity::Missing)
        QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[HttpClient] ERROR: Could not open file : ") + m_own->dir()), 3);
    // No certificate: the key and certificate entries are looked up empty, and logged as such.
    if (clientCert == Identity::None)
        QCOMPARE(log.texts(QtCriticalMsg).count(QStringLiteral("[HttpClient] ERROR: Could not open file : ")), 2);

    if (status == 200) {
        QCOMPARE(outcome.payload(), QJsonValue(QJsonObject{{"customs", "Evzoni"}}));
        FakeHttpRequest const request = server.lastRequest();
        QVERIFY(request.encrypted);
        // The server must see TLS 1.2 exactly.
        QCOMPARE(request.protocol, QSsl::TlsV1_2);
        if (clientCert == Identity::Own)
            QCOMPARE(request.peerCertificate, m_own->clientCertificate());
    } else {
        QVERIFY(outcome.payload().isString() && !outcome.payload().toString().isEmpty());
        // A failed handshake means no request reached the server.
        QCOMPARE(server.requestCount(), 0);
    }
}

// before and after are the statuses of the request before and after the change: 200 passes, 0
// fails at the TLS stage.
void TestHttpClient::tlsSetUpChangeDropsConnections_data()
{
    QTest::addColumn<SetUpChange>("change");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");

    QTest::newRow("unchanged set-up keeps its connection") << SetUpChange::None << 200 << 200;
    QTest::newRow("client certificate mended") << SetUpChange::Certificate << 0 << 200;
    QTest::newRow("certificate files renewed in place") << SetUpChange::RenewedFiles << 0 << 200;
    QTest::newRow("root CA mended") << SetUpChange::RootCA << 0 << 200;
    QTest::newRow("certificate errors ignored from now on") << SetUpChange::IgnoreErrorsOn << 0 << 200;
    QTest::newRow("certificate errors no longer ignored") << SetUpChange::IgnoreErrorsOff << 200 << 0;
}

// Connections are kept between requests; one opened with another TLS set-up must not carry
// the next request, whether it had failed or was let through.
void TestHttpClient::tlsSetUpChangeDropsConnections()
{
    QFETCH(SetUpChange, change);
    QFETCH(int, before);
    QFETCH(int, after);

    // For the ignore-errors rows the server presents m_other's certificate, which the client's
    // m_own authority does not vouch for, so only ignoring errors lets a request through.
    bool const strangeServer = change == SetUpChange::IgnoreErrorsOn || change == SetUpChange::IgnoreErrorsOff;
    TestCertificates const &serverSide = strangeServer ? *m_other : *m_own;
    FakeHttpServer server;
    // The server demands a client certificate and trusts only m_own's authority for it.
    server.setTls(serverSide.serverCertificate(), serverSide.serverKey(), {m_own->caCertificate()}, true);
    QVERIFY(server.start());
    server.setResponse("GET", "/api/v1/device/info", FakeHttpResponse::json(200, QJsonObject{{"customs", "Evzoni"}}));

    // The client's files, at paths of its own so that they can be renewed in place.
    QTemporaryDir files;
    QVERIFY(files.isValid());
    QString const cert = files.filePath("client.crt");
    QString const key = files.filePath("client.key");
    QString const rootCA = files.filePath("ca.crt");
    // These rows start with m_other's client files, which the server rejects; the RootCA row
    // starts with m_other's authority, which cannot verify the server.
    bool const wrongClient = change == SetUpChange::Certificate || change == SetUpChange::RenewedFiles;
    TestCertificates const &clientSide = wrongClient ? *m_other : *m_own;
    QVERIFY(copyOver(clientSide.clientCertPath(), cert));
    QVERIFY(copyOver(clientSide.clientKeyPath(), key));
    QVERIFY(copyOver(change == SetUpChange::RootCA ? m_other->caCertPath() : m_own->caCertPath(), rootCA));

    HttpClient client;
    client.setTLSCert(cert);
    client.setTLSKey(key);
    client.setTLSRootCA(rootCA);
    // Ignoring is on from the start only in the row that later turns it off.
    client.setIgnoreSslErrors(change == SetUpChange::IgnoreErrorsOff);

    Outcome const first = await(client.get(server.url("/api/v1/device/info")));
    QVERIFY(first.settled());
    QCOMPARE(first.status(), before);

    switch (change) {
    case SetUpChange::None:
        break;
    case SetUpChange::Certificate:
        client.setTLSCert(m_own->clientCertPath());
        client.setTLSKey(m_own->clientKeyPath());
        break;
    case SetUpChange::RenewedFiles:
        // Same paths, new contents: the client must notice that the files changed, not only the
        // paths it was given.
        QVERIFY(copyOver(m_own->clientCertPath(), cert));
        QVERIFY(copyOver(m_own->clientKeyPath(), key));
        break;
    case SetUpChange::RootCA:
        client.setTLSRootCA(m_own->caCertPath());
        break;
    case SetUpChange::IgnoreErrorsOn:
        client.setIgnoreSslErrors(true);
        break;
    case SetUpChange::IgnoreErrorsOff:
        client.setIgnoreSslErrors(false);
        break;
    }
    // The server's count before the second request; it must grow by one only when that request
    // passes.
    int const served = server.requestCount();
    Outcome const second = await(client.get(server.url("/api/v1/device/info")));
    QVERIFY(second.settled());
    QCOMPARE(second.status(), after);
    QCOMPARE(server.requestCount(), served + (after == 200 ? 1 : 0));
    if (after == 200)
        QCOMPARE(server.lastRequest().peerCertificate, m_own->clientCertificate());
    // With nothing changed, both requests share one connection.
    if (change == SetUpChange::None)
        QCOMPARE(server.acceptedConnections(), 1);
}

// A request still under way when the set-up changes ends as it would have.
void TestHttpClient::tlsSetUpChangeSparesRepliesUnderWay()
{
    FakeHttpServer server;
    server.setTls(m_own->serverCertificate(), m_own->serverKey(), {m_own->caCertificate()}, true);
    QVERIFY(server.start());
    server.setResponse("GET", "/slow", FakeHttpResponse::json(200, QJsonObject{{"slow", true}}).withDelay(1500));
    server.setResponse("GET", "/fast", FakeHttpResponse::json(200, QJsonObject{{"fast", true}}));
    // Issues a second client certificate under m_own's authority, written to renewed.crt and
    // renewed.key in m_own's directory.
    QVERIFY(m_own->issue(QStringLiteral("renewed"), QStringLiteral("Renewed Client")));

    HttpClient client;
    client.setTLSCert(m_own->clientCertPath());
    client.setTLSKey(m_own->clientKeyPath());
    client.setTLSRootCA(m_own->caCertPath());
    QSignalSpy arrived(&server, &FakeHttpServer::requestReceived);
    // Built without await(), so it keeps recording while the test goes on.
    Outcome const slow(client.get(server.url("/slow")));
    // Waits until the slow request reached the server, so it is under way when the set-up changes.
    QVERIFY(arrived.wait(10000));

    client.setTLSCert(m_own->dir() + "/renewed.crt");
    client.setTLSKey(m_own->dir() + "/renewed.key");
    Outcome const fast = await(client.get(server.url("/fast")));
    QVERIFY(fast.resolved());
    // The fast request carries the renewed certificate, which means it went over a new connection.
    QCOMPARE(server.lastRequest().peerCertificate.subjectInfo(QSslCertificate::CommonName),
             QStringList{"Renewed Client"});
    QVERIFY(waitUntil([&slow] { return slow.settled(); }, 15000));
    QVERIFY(slow.resolved());
    QCOMPARE(slow.payload(), QJsonValue(QJsonObject{{"slow", true}}));
}

void TestHttpClient::tlsErrorsLoggedAndIgnored_data()
{
    QTest::addColumn<bool>("ignoreErrors");
    QTest::newRow("flag clear") << false;
    QTest::newRow("flag set") << true;
}

// A server of another authority that also names another host: two errors.
void TestHttpClient::tlsErrorsLoggedAndIgnored()
{
    QFETCH(bool, ignoreErrors);
    FakeHttpServer server;
    // The certificate names elsewhere.example and comes from m_other's authority, while the client
    // trusts only m_own's and connects to the local address.
    server.setTls(TestCertificates::certificate(m_other->dir() + "/elsewhere.crt"),
                  TestCertificates::key(m_other->dir() + "/elsewhere.key"));
    QVERIFY(server.start());
    server.setResponse("GET", "/x", FakeHttpResponse::text(200, "OK"));

    HttpClient client;
    client.setTLSRootCA(m_own->caCertPath());
    client.setIgnoreSslErrors(ignoreErrors);
    // The getter returns what the setter stored.
    QCOMPARE(client.ignoreSslErrors(), ignoreErrors);
    Outcome outcome;
    QStringList warnings;
    {
        LogCapture log;
        outcome = await(client.get(server.url("/x")));
        warnings = log.texts(QtWarningMsg);
    }
    QVERIFY(outcome.settled());
    QCOMPARE(outcome.resolved(), ignoreErrors);
    QCOMPARE(outcome.status(), ignoreErrors ? 200 : 0);

    // Expected order: the heading, one  -  line per error, then the Ignoring line only when the
    // flag is set.
    QVERIFY2(warnings.size() >= 3, qPrintable(warnings.join('\n')));
    QCOMPARE(warnings.at(0), QStringLiteral("[HttpClient] SSL Error(s) occured : "));
    // The errors between heading and optional Ignoring line: with two errors and the flag set, 4
    // warnings give 4 - 1 - 1 = 2. This holds only if no other warning is captured.
    int const errors = warnings.size() - 1 - (ignoreErrors ? 1 : 0);
    QVERIFY(errors >= 2);
    for (int i = 1; i <= errors; ++i)
        QVERIFY2(warnings.at(i).startsWith(QStringLiteral("[HttpClient]  - ")), qPrintable(warnings.at(i)));
    QVERIFY(warnings.join('\n').contains(QStringLiteral("host name did not match")));
    if (ignoreErrors)
        QCOMPARE(warnings.last(), QStringLiteral("[HttpClient] Ignoring SSL Errors ('ignoreSslErrors' is set to 'true' in configuration)"));
}

// The size limit is inclusive: a file of exactly 65536 bytes is taken, one of 65537 refused.
void TestHttpClient::tlsFileRefused_data()
{
    QTest::addColumn<QString>("file"); // which of the three
    QTest::addColumn<QString>("kind"); // what stands in its place
    QTest::addColumn<QString>("why");  // empty when taken

    QTest::newRow("client certificate, a pipe") << "cert" << "pipe" << "not a regular file";
    QTest::newRow("client key, a pipe") << "key" << "pipe" << "not a regular file";
    QTest::newRow("root CA, a pipe") << "rootCA" << "pipe" << "not a regular file";
    QTest::newRow("client certificate, /dev/zero") << "cert" << "/dev/zero" << "not a regular file";
    QTest::newRow("client key, a folder") << "key" << "folder" << "not a regular file";
    QTest::newRow("root CA, larger than 64 KiB") << "rootCA" << "65537" << "larger than 65536 bytes";
    QTest::newRow("client certificate of 64 KiB") << "cert" << "65536" << "";
}

// A certificate, key or authority file is read only when it is a regular file of a size such a
// file has: a pipe would hold the thread in open(), a device would be read without end. Such a
// request fails at once and names the file.
void TestHttpClient::tlsFileRefused()
{
    QFETCH(QString, file);
    QFETCH(QString, kind);
    QFETCH(QString, why);

    FakeHttpServer server;
    server.setTls(m_own->serverCertificate(), m_own->serverKey(), {m_own->caCertificate()}, true);
    QVERIFY(server.start());
    server.setResponse("GET", "/api/v1/device/info", FakeHttpResponse::json(200, QJsonObject{{"ok", true}}));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // All three paths start at the genuine files; one of them is replaced below.
    QMap<QString, QString> paths{{"cert", m_own->clientCertPath()}, {"key", m_own->clientKeyPath()},
                                 {"rootCA", m_own->caCertPath()}};
    // Held for the whole slot so the pipe at the path exists while the client looks at it.
    std::unique_ptr<WaitingPipe> pipe;
    QString path = dir.filePath(file + ".pem");
    if (kind == "pipe") {
        pipe = std::make_unique<WaitingPipe>(path);
        QVERIFY(pipe->isValid());
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind.startsWith('/')) {
        path = kind;
    } else {
        // The genuine file, padded with text outside its PEM block to the size of the row.
        QFile original(paths.value(file));
        QVERIFY(original.open(QIODevice::ReadOnly));
        QByteArray bytes = original.readAll();
        // Pads to exactly the row's size: bytes, a newline, size - bytes - 2 hash signs and a
        // newline; a 1200-byte PEM and a row of 65536 get 64334 hash signs.
        bytes += "\n" + QByteArray(kind.toInt() - bytes.size() - 2, '#') + "\n";
        QFile padded(path);
        QVERIFY(padded.open(QIODevice::WriteOnly) && padded.write(bytes) == bytes.size());
    }
    paths.insert(file, path);

    HttpClient client;
    client.setTLSCert(paths.value("cert"));
    client.setTLSKey(paths.value("key"));
    client.setTLSRootCA(paths.value("rootCA"));

    LogCapture log;
    Outcome const outcome = await(client.get(server.url("/api/v1/device/info")));
    QVERIFY(outcome.settled());
    if (why.isEmpty()) {
        QVERIFY(outcome.resolved());
        QCOMPARE(server.lastRequest().peerCertificate, m_own->clientCertificate());
        return;
    }
    QVERIFY(!outcome.resolved());
    QCOMPARE(outcome.status(), 0);
    // The refusal text names the path that was refused and the reason.
    QString const refusal = QStringLiteral("TLS file %1 refused : %2").arg(path, why);
    QCOMPARE(outcome.payload(), QJsonValue(refusal));
    QCOMPARE(log.count(QtCriticalMsg, QStringLiteral("[HttpClient] ERROR: ") + refusal), 1);
    // The request fails before any connection is made.
    QCOMPARE(server.acceptedConnections(), 0);
}

void TestHttpClient::credentials()
{
    FakeHttpServer server;
    QVERIFY(server.start());
    // The handler accepts only a Basic Authorization header carrying gate:pass in base64; anything
    // else gets a 401 with a Basic challenge.
    server.setHandler([](FakeHttpRequest const &request) {
        if (request.header("Authorization") == "Basic " + QByteArray("gate:pass").toBase64())
            return FakeHttpResponse::text(200, "welcome");
        return FakeHttpResponse::text(401, "who are you").withHeader("WWW-Authenticate", "Basic realm=\"gate\"");
    });

    // Without an authRequired handler the 401 is handed on as a rejection with its status.
    HttpClient anonymous;
    Outcome const refused = await(anonymous.get(server.url("/esb")));
    QVERIFY(refused.settled() && !refused.resolved());
    QCOMPARE(refused.status(), 401);

    HttpClient client;
    int asked = 0;
    // authRequired passes the reply and the authenticator, which the handler fills in; the client
    // then retries with those credentials.
    connect(&client, &HttpClient::authRequired, this, [&](QNetworkReply *, QAuthenticator *authenticator) {
        ++asked;
        authenticator->setUser("gate");
        authenticator->setPassword("pass");
    });
    Outcome const accepted = await(client.get(server.url("/esb")));
    QVERIFY(accepted.resolved());
    QCOMPARE(accepted.payload(), QJsonValue("welcome"));
    // The challenge is answered once, so the handler runs exactly once.
    QCOMPARE(asked, 1);
}

// The owner may go away mid-request: the exchange is dropped, its connection closed, nothing runs.
void TestHttpClient::clientGoneWhileWaiting()
{
    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/wait", FakeHttpResponse::noAnswer());
    QSignalSpy arrived(&server, &FakeHttpServer::requestReceived);

    auto client = std::make_unique<HttpClient>();
    HttpClient::Result result = client->get(server.url("/wait"));
    bool called = false;
    // Both callbacks are attached so that either running would show.
    result.done([&](int, QJsonValue) { called = true; });
    result.fail([&](int, QJsonValue) { called = true; });
    QVERIFY(arrived.wait(5000));
    // The request is held by a server that never answers, on one open connection.
    QCOMPARE(server.openConnections(), 1);

    client.reset();
    // Destroying the client closes its connection, and the Result outlives it, left Pending with
    // neither callback run.
    QTRY_COMPARE(server.openConnections(), 0);
    QCOMPARE(result.state(), DeferredDataBase::Pending);
    QVERIFY(!called);
}

void TestHttpClient::otherThreadGetsItsOwnManager()
{
    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/t", FakeHttpResponse::json(200, QJsonObject{{"n", 1}}));

    LogCapture log;
    HttpClient client;
    // A first request from the main thread creates that thread's manager.
    QVERIFY(await(client.get(server.url("/t"))).resolved());

    QThread worker;
    worker.start();
    QObject context;
    // The context object lives on the worker, so the lambda below runs there;
    // BlockingQueuedConnection waits until it has run, so fromWorker is set before await().
    context.moveToThread(&worker);
    HttpClient::Result fromWorker;
    QVERIFY(QMetaObject::invokeMethod(&context, [&]() { fromWorker = client.get(server.url("/t")); },
                                      Qt::BlockingQueuedConnection));
    Outcome const outcome = await(fromWorker);
    QVERIFY(outcome.resolved());
    QCOMPARE(outcome.payload(), QJsonValue(QJsonObject{{"n", 1}}));
    // Two creation lines: one manager for the main thread and one for the worker, although both
    // requests go through the same client.
    QCOMPARE(log.texts(QtDebugMsg).count(QStringLiteral("[HttpClient] Creating new Network Access Manager for thread ")), 2);
    QCOMPARE(server.requestCount(), 2);
    // The worker is stopped and joined before the stack objects it uses go away.
    worker.quit();
    QVERIFY(worker.wait(5000));
}

// One row for each path that calls back: done, fail on a 404, progress, fail on a time-out, and
// done after a redirect to /end.
void TestHttpClient::clientDeletedInItsOwnCallback_data()
{
    QTest::addColumn<FakeHttpResponse>("response");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QString>("callback");

    QTest::newRow("done") << FakeHttpResponse::json(200, QJsonObject{{"ok", true}}) << 10000 << "done";
    QTest::newRow("fail") << FakeHttpResponse::json(404, QJsonObject{{"ok", false}}) << 10000 << "fail";
    QTest::newRow("progress") << FakeHttpResponse::text(200, QByteArray(1000, 'z')) << 10000 << "progress";
    QTest::newRow("time-out") << FakeHttpResponse::noAnswer() << 300 << "fail";
    QTest::newRow("done after a redirect") << FakeHttpResponse::redirect(302, "/end") << 10000 << "done";
}

// An owner may drop the client as soon as it has its answer, inside the callback.
void TestHttpClient::clientDeletedInItsOwnCallback()
{
    QFETCH(FakeHttpResponse, response);
    QFETCH(int, timeout);
    QFETCH(QString, callback);

    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/ask", response);
    server.setResponse("GET", "/end", FakeHttpResponse::json(200, QJsonObject{{"ok", true}}));

    auto client = std::make_unique<HttpClient>();
    HttpClient::Result result = client->get(server.url("/ask"), timeout);
    int calls = 0;
    // The callback counts itself and destroys the client from inside its own callback.
    auto const drop = [&](int, QJsonValue) {
        ++calls;
        client.reset();
    };
    if (callback == "done")
        result.done(drop);
    else if (callback == "fail")
        result.fail(drop);
    else
        result.progress(drop);

    QVERIFY(waitUntil([&] { return calls > 0; }, 10000));
    // The callback did run and the client is gone.
    QVERIFY(!client);
    // Whatever the client released later is released now, without harm.
    QTRY_COMPARE(server.openConnections(), 0);
    // Runs pending deferred deletions now, so anything the client scheduled for deleteLater is
    // destroyed within the slot.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Still one call: after the client is gone no further callback runs, e.g. no done after a
    // progress that deleted the client.
    QCOMPARE(calls, 1);
}

// A client on a thread that outlives it leaves nothing behind for the next client there.
void TestHttpClient::newClientOnThreadAfterOldOneGone()
{
    FakeHttpServer server;
    QVERIFY(server.start());
    server.setResponse("GET", "/t", FakeHttpResponse::json(200, QJsonObject{{"n", 1}}));

    QThread worker;
    worker.start();
    QObject context;
    context.moveToThread(&worker);
    // Runs a callable on the worker and waits for it; returns whether the call could be queued.
    auto const onWorker = [&context](auto const &work) {
        return QMetaObject::invokeMethod(&context, work, Qt::BlockingQueuedConnection);
    };

    LogCapture log;
    for (int round = 0; round < 3; ++round) {
        // Each round builds a fresh client, sends from the worker, then destroys it on the main
        // thread.
        auto client = std::make_unique<HttpClient>();
        HttpClient::Result result;
        QVERIFY(onWorker([&]() { result = client->get(server.url("/t")); }));
        Outcome const outcome = await(result);
        QVERIFY(outcome.resolved());
        QCOMPARE(outcome.payload(), QJsonValue(QJsonObject{{"n", 1}}));
        client.reset();
        // The worker's event loop gets to the released manager.
        QVERIFY(onWorker([]() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }));
    }
    // Three creation lines: each new client on the worker gets a new manager instead of one
    // released with the client before.
    QCOMPARE(log.texts(QtDebugMsg).count(QStringLiteral("[HttpClient] Creating new Network Access Manager for thread ")), 3);
    QCOMPARE(server.requestCount(), 3);
    worker.quit();
    QVERIFY(worker.wait(5000));
}

// Runs the tests under a QCoreApplication with no GUI; the moc include is needed because the
// Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_HttpClient.moc"

#include "LinkRig.h"

#include "app/Logger.h"

#include "fakes/AwkwardPasswords.h"
#include "fakes/DeferredProbe.h"
#include "fakes/FakeDispenserService.h"
#include "fakes/FakeNetworkService.h"
#include "fakes/FakeRfidService.h"
#include "fakes/FakeUpdateService.h"
#include "fakes/TestBroker.h"
#include "fakes/TestCertificates.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <memory>

using Backend::CardBO;
using Backend::Transaction;

namespace {

const QString &Heartbeat = FakeBackOffice::Heartbeat;
const QString &Blacklist = FakeBackOffice::Blacklist;

QStringList names(const QJsonArray &array)
{
    QStringList out;
    for (const QJsonValue &v : array)
        out << v.toObject().value(QStringLiteral("name")).toString();
    return out;
}

QJsonObject entry(const QJsonArray &array, const QString &name)
{
    for (const QJsonValue &v : array)
        if (v.toObject().value(QStringLiteral("name")).toString() == name)
            return v.toObject();
    return {};
}

} // namespace

class tst_CardBO_heartbeat : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestCertificates> m_certs;
    TestBroker m_broker;
    std::unique_ptr<LinkRig> m_rig;
    int m_serial = 0;

    // One heartbeat and whatever its answer set off.
    bool beat()
    {
        DeferredProbe<> done(m_rig->bo->heartbeat());
        return done.waitSettled(40000) && m_rig->settle() && done.resolved();
    }

    QStringList blacklist()
    {
        QStringList uids;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
            db.setDatabaseName(m_rig->dir.filePath(QStringLiteral("terminal.db")));
            QSqlQuery q(db);
            if (db.open() && q.exec(QStringLiteral("SELECT uid FROM Blacklist ORDER BY uid")))
                while (q.next())
                    uids << q.value(0).toString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("peek"));
        return uids;
    }

    // Runs a statement on a connection of the test's own to the store.
    bool peek(const QString &statement)
    {
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
            db.setDatabaseName(m_rig->dir.filePath(QStringLiteral("terminal.db")));
            QSqlQuery q(db);
            ok = db.open() && q.exec(statement);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("peek"));
        return ok;
    }

    // The configuration file's time, moved to `when`.
    void ageConfigFile(const QDateTime &when)
    {
        QFile file(m_rig->config->filename());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
    }

private slots:
    void initTestCase()
    {
        m_certs = std::make_unique<TestCertificates>(QStringLiteral("Back Office"));
        QVERIFY2(m_certs->isValid(), qPrintable(m_certs->errorString()));
        m_broker.addConfig(QStringLiteral("set_tcp_nodelay true"));
        QVERIFY2(m_broker.start(), qPrintable(m_broker.errorString()));
    }

    void init()
    {
        m_rig = std::make_unique<LinkRig>(*m_certs, QStringLiteral("hb%1").arg(++m_serial));
        QVERIFY(m_rig->setUp());
        m_rig->storeKey();
    }

    void cleanup() { m_rig.reset(); }

    void document()
    {
        LinkRig &rig = *m_rig;
        // The card devices as their services report them.
        FakeRfidService fakeRfid(rig.rfid.base());
        FakeDispenserService fakeDispenser(rig.dispenser.base());
        FakeNetworkService fakeNetwork(rig.network.base());
        FakeUpdateService fakeUpdate(rig.update.base());
        fakeDispenser.loadCartridge(50);
        fakeUpdate.setVersion(QStringLiteral("1.4.2"));
        QVERIFY(fakeRfid.start(m_broker) && fakeDispenser.start(m_broker) && fakeNetwork.start(m_broker)
                && fakeUpdate.start(m_broker));
        fakeNetwork.setLease({{"address", "192.168.10.23"}, {"netmask", "255.255.255.0"}, {"gateway", "192.168.10.1"},
                              {"dns0", "192.168.10.1"}, {"dns1", "8.8.8.8"}});
        rig.barrier->setState(manager::Barrier::Ready, QString());
        rig.stubs.setSynced(true);
        rig.clock->refresh();
        // The clock's commands run beside the event loop: the flag is in once they are done.
        QVERIFY(waitUntil([&] { return !rig.clock->busy(); }, 10000));
        QVERIFY(rig.clock->ntpSynced());
        rig.mqtt.setHostname(m_broker.host());
        rig.mqtt.setPort(m_broker.port());
        rig.mqtt.connect();
        QVERIFY(waitUntil([&] {
            return rig.rfid.active() && rig.dispenser.active() && rig.update.current() == QLatin1String("1.4.2")
                && rig.network.ethernet()->ipv4()->address() == QLatin1String("192.168.10.23");
        }));

        for (const char *id : {"p-1", "p-2", "f-1"}) {
            auto t = Transaction::create(Transaction::Issuance, QStringLiteral("SN-0042"), QStringLiteral("C1"), QString());
            t->setUuid(QString::fromLatin1(id));
            QVERIFY(rig.db->transAdd(t));
            if (id[0] == 'f') {
                t->sendDetails().sendStatus = QStringLiteral("FAILED");
                QVERIFY(rig.db->transUpdate(t));
            }
        }
        rig.config->set(QStringLiteral("card-bo/hbIntervalSec"), 45);
        rig.config->set(QStringLiteral("cameras/alpr1"), QUrl(QStringLiteral("http://10.0.0.5:8000")));
        rig.config->set(QStringLiteral("cameras/extra"), QStringList{"a", "b"});
        rig.config->set(QStringLiteral("barrier/open"), true);
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        QVERIFY(beat());
        const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);

        const FakeBackOffice::Request request = rig.backOffice.last(Heartbeat);
        QCOMPARE(request.method, QStringLiteral("POST"));
        QCOMPARE(request.header("X-API-Key"), rig.backOffice.apiKey().toUtf8());
        const QJsonObject doc = request.json;
        QCOMPARE(doc.keys(), (QStringList{"blacklistVersion", "cardLevel", "config", "configUpdatedAt", "deviceSerial",
                                          "network", "pendingTransactions", "reportTime", "softwareVersion", "status",
                                          "uptimeSec"}));
        const QDateTime reported = QDateTime::fromString(doc.value("reportTime").toString(), Qt::ISODate);
        QVERIFY(doc.value("reportTime").toString().endsWith(QLatin1Char('Z')));
        QVERIFY(reported >= before && reported <= after);
        QCOMPARE(doc.value("deviceSerial").toString(), QStringLiteral("SN-0042"));
        QCOMPARE(doc.value("blacklistVersion"), QJsonValue(QString()));
        QCOMPARE(doc.value("pendingTransactions"), QJsonValue(2));
        QCOMPARE(doc.value("uptimeSec"), QJsonValue(4321));
        QCOMPARE(doc.value("configUpdatedAt").toString(),
                 rig.config->lastModified().toUTC().toString(Qt::ISODate));
        QVERIFY(doc.value("configUpdatedAt").toString().endsWith(QLatin1Char('Z')));

        QCOMPARE(doc.value("softwareVersion"), QJsonValue("1.4.2"));
        QCOMPARE(doc.value("network").toObject(),
                 (QJsonObject{{"ipv4", "192.168.10.23"}, {"gway", "192.168.10.1"},
                              {"dns", QJsonArray{"192.168.10.1", "8.8.8.8"}}}));
        const QJsonArray status = doc.value("status").toArray();
        QCOMPARE(names(status), (QStringList{"RFID", "Dispenser", "Barrier", "NTP"}));
        for (const QJsonValue &device : status)
            QCOMPARE(device.toObject(), (QJsonObject{{"name", device.toObject().value("name")},
                                                     {"status", "OK"},
                                                     {"statusText", "OK"}}));

        // The reported settings, in key order, typed by their current values.
        const QJsonArray config = doc.value("config").toArray();
        QStringList expected;
        for (const QString &key : rig.config->keys())
            if (key.startsWith(QLatin1String("barrier/")) || key.startsWith(QLatin1String("cameras/")))
                expected << key;
        expected << "card-bo/hbIntervalSec" << "card-bo/hbPolicy" << "terminal/collectTimeoutSec";
        expected.sort();
        QCOMPARE(names(config), expected);
        QVERIFY(expected.contains(QStringLiteral("barrier/unitId")));
        QCOMPARE(entry(config, "card-bo/hbIntervalSec"),
                 (QJsonObject{{"name", "card-bo/hbIntervalSec"}, {"type", "NUM"}, {"value", 45}}));
        QCOMPARE(entry(config, "card-bo/hbPolicy").value("type").toString(), QStringLiteral("STR"));
        QCOMPARE(entry(config, "card-bo/hbPolicy").value("value").toString(), QStringLiteral("on-change"));
        QCOMPARE(entry(config, "cameras/alpr1"),
                 (QJsonObject{{"name", "cameras/alpr1"}, {"type", "URL"}, {"value", "http://10.0.0.5:8000"}}));
        QCOMPARE(entry(config, "cameras/extra"),
                 (QJsonObject{{"name", "cameras/extra"}, {"type", "CSV"}, {"value", QJsonArray{"a", "b"}}}));
        QCOMPARE(entry(config, "barrier/open"),
                 (QJsonObject{{"name", "barrier/open"}, {"type", "STR"}, {"value", true}}));
    }

    // Texts the devices publish are kept and reported only up to a bound: a device (or whoever
    // publishes in its place) cannot make every heartbeat megabytes long.
    void hugeDeviceTextsAreCut()
    {
        LinkRig &rig = *m_rig;
        FakeRfidService fakeRfid(rig.rfid.base());
        FakeDispenserService fakeDispenser(rig.dispenser.base());
        FakeNetworkService fakeNetwork(rig.network.base());
        FakeUpdateService fakeUpdate(rig.update.base());
        const QString huge = QStringLiteral("9") + QString(1024 * 1024, QLatin1Char('x'));
        const QString cut = huge.left(manager::MqttDevice::MaxTextLength);
        fakeDispenser.loadCartridge(50);
        fakeUpdate.setVersion(huge);
        QVERIFY(fakeRfid.start(m_broker) && fakeDispenser.start(m_broker) && fakeNetwork.start(m_broker)
                && fakeUpdate.start(m_broker));
        fakeNetwork.setLease({{"address", huge}, {"netmask", "255.255.255.0"}, {"gateway", huge}, {"dns0", huge}});
        fakeRfid.setState(FakeRfidService::Error, huge);
        rig.mqtt.setHostname(m_broker.host());
        rig.mqtt.setPort(m_broker.port());
        rig.mqtt.connect();
        QVERIFY(waitUntil([&] {
            return !rig.update.current().isEmpty() && !rig.rfid.error().isEmpty()
                && !rig.network.ethernet()->ipv4()->address().isEmpty();
        }));
        QCOMPARE(rig.update.current(), cut);
        QCOMPARE(rig.rfid.error(), cut);
        QCOMPARE(rig.network.ethernet()->ipv4()->address(), cut);
        QVERIFY(rig.log.contains(QtWarningMsg, QStringLiteral("too long")));

        QVERIFY(beat());
        const FakeBackOffice::Request request = rig.backOffice.last(Heartbeat);
        QVERIFY2(request.body.size() < 64 * 1024, qPrintable(QString::number(request.body.size())));
        const QJsonObject doc = request.json;
        QCOMPARE(doc.value("softwareVersion"), QJsonValue(cut));
        QCOMPARE(doc.value("network").toObject().value("ipv4"), QJsonValue(cut));
        QCOMPARE(doc.value("network").toObject().value("gway"), QJsonValue(cut));
        QCOMPARE(entry(doc.value("status").toArray(), "RFID").value("statusText"), QJsonValue(cut));
    }

    void excludedKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("excluded");
        QTest::newRow("barrier/address") << "barrier/address" << false;
        QTest::newRow("cameras/ccr2") << "cameras/ccr2" << false;
        QTest::newRow("card-bo/hbIntervalSec") << "card-bo/hbIntervalSec" << false;
        QTest::newRow("card-bo/hbPolicy") << "card-bo/hbPolicy" << false;
        QTest::newRow("terminal/collectTimeoutSec") << "terminal/collectTimeoutSec" << false;
        QTest::newRow("card-bo/url") << "card-bo/url" << true;
        QTest::newRow("mqtt/password") << "mqtt/password" << true;
        QTest::newRow("barrier/ alone") << "barrier/" << true;
        QTest::newRow("log/level") << "log/level" << true;
        QTest::newRow("anywhere in the key") << "old/barrier/x" << false;
    }
    void excludedKeys()
    {
        QFETCH(QString, key);
        QFETCH(bool, excluded);
        QCOMPARE(CardBO::shouldExclude(key), excluded);
    }

    void cardLevelAndStatus_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("cartridge");
        QTest::addColumn<QString>("level");
        QTest::newRow("no model") << "" << "" << "EMPTY";
        QTest::newRow("other model") << "KTW4163" << "normal" << "EMPTY";
        QTest::newRow("empty text") << "KTV52817" << "" << "EMPTY";
        QTest::newRow("missing") << "KTV52817" << "missing" << "EMPTY";
        QTest::newRow("empty") << "KTV52817" << "empty" << "EMPTY";
        QTest::newRow("reserve") << "KTV52817" << "reserve" << "LOW";
        QTest::newRow("normal") << "KTV52817" << "normal" << "OK";
        QTest::newRow("full") << "KTV52817" << "full" << "FULL";
        QTest::newRow("unknown text") << "KTV52817" << "brimming" << "";
    }
    void cardLevelAndStatus()
    {
        QFETCH(QString, model);
        QFETCH(QString, cartridge);
        QFETCH(QString, level);
        LinkRig &rig = *m_rig;
        rig.dispenser.setModel(model);
        rig.dispenser.setCartridge(cartridge);
        rig.rfid.setError(QStringLiteral("Reader offline"));
        rig.stubs.setSynced(false);
        rig.clock->refresh();
        QVERIFY(waitUntil([&] { return !rig.clock->busy(); }, 10000));
        QVERIFY(beat());
        const QJsonObject doc = rig.backOffice.last(Heartbeat).json;
        QCOMPARE(doc.value("cardLevel"), QJsonValue(level));
        // Devices that are not there: no service, a barrier without its controller, a clock
        // without time synchronisation (a warning, not an error).
        QCOMPARE(doc.value("status").toArray(),
                 (QJsonArray{QJsonObject{{"name", "RFID"}, {"status", "ERROR"}, {"statusText", "Reader offline"}},
                             QJsonObject{{"name", "Dispenser"}, {"status", "ERROR"}, {"statusText", "Dispenser is inactive"}},
                             QJsonObject{{"name", "Barrier"}, {"status", "ERROR"}, {"statusText", "Disconnected"}},
                             QJsonObject{{"name", "NTP"}, {"status", "WARNING"}, {"statusText", "Clock not synchronized"}}}));
        QCOMPARE(doc.value("softwareVersion"), QJsonValue(""));
        QCOMPARE(doc.value("network").toObject(),
                 (QJsonObject{{"ipv4", ""}, {"gway", ""}, {"dns", QJsonArray{"", ""}}}));
    }

    void softwareVersionAnnounced_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        // The update service "answers" the status request of the session; "silent": it has not
        // yet; "kept only": the broker hands out the status it kept from before, no more.
        QTest::addColumn<QString>("service");
        QTest::addColumn<int>("triggers"); // after two heartbeats
        const QJsonObject newer{{"softwareVersion", "2.0.0"},
                                {"softwareUrl", "https://updates.example.org/terminal-2.0.0.swu"},
                                {"softwareMd5", "9e107d9d372bb6826bd81d3542a419d6"}};
        QTest::newRow("none") << QJsonObject{} << "answers" << 0;
        QTest::newRow("empty") << QJsonObject{{"softwareVersion", ""}} << "answers" << 0;
        QTest::newRow("the current one") << QJsonObject{{"softwareVersion", "1.4.2"}} << "answers" << 0;
        QTest::newRow("not a text") << QJsonObject{{"softwareVersion", 2}} << "answers" << 0;
        QTest::newRow("another one") << newer << "answers" << 2;
        QTest::newRow("another one, no checksum")
            << QJsonObject{{"softwareVersion", "1.4.1"}, {"softwareUrl", "https://u/1.4.1"}} << "answers" << 2;
        // Not against a version nobody told in this run: it may be the one announced.
        QTest::newRow("the current one, the service silent") << QJsonObject{{"softwareVersion", "1.4.2"}} << "silent" << 0;
        QTest::newRow("another one, the service silent") << newer << "silent" << 0;
        QTest::newRow("the current one, its status kept from before")
            << QJsonObject{{"softwareVersion", "1.4.2"}} << "kept only" << 0;
    }
    void softwareVersionAnnounced()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, service);
        QFETCH(int, triggers);
        LinkRig &rig = *m_rig;
        FakeUpdateService fakeUpdate(rig.update.base());
        QVERIFY(fakeUpdate.start(m_broker));
        if (service == QLatin1String("kept only")) {
            // What the service said in an earlier run, kept: an older version than it runs now.
            fakeUpdate.setVersion(QStringLiteral("1.3.0"));
            fakeUpdate.setStatusRetained(true);
            fakeUpdate.publishStatus();
        }
        fakeUpdate.setVersion(QStringLiteral("1.4.2"));
        if (service != QLatin1String("answers"))
            fakeUpdate.silence(QStringLiteral("status/get"));
        rig.mqtt.setHostname(m_broker.host());
        rig.mqtt.setPort(m_broker.port());
        rig.mqtt.connect();
        if (service == QLatin1String("answers"))
            QVERIFY(waitUntil([&] { return rig.update.current() == QLatin1String("1.4.2"); }));
        else
            QVERIFY(waitUntil([&] { return fakeUpdate.count(QStringLiteral("status/get")) > 0; }));
        if (service == QLatin1String("kept only")) {
            QVERIFY(waitUntil([&] { return rig.update.current() == QLatin1String("1.3.0"); }));
            // Kept no longer: the broker serves later tests.
            QVERIFY(fakeUpdate.publishRaw(QStringLiteral("/status"), QByteArray(), true));
        }

        rig.backOffice.setHeartbeatAnswer(answer);
        QVERIFY(beat());
        QVERIFY(beat());
        // A trigger of the test's own behind the link's: once it is in, theirs are too.
        rig.update.trigger(QStringLiteral("marker"), QStringLiteral("m"));
        QVERIFY(waitUntil([&] {
            const auto all = fakeUpdate.requests(QStringLiteral("trigger"));
            return !all.isEmpty() && all.last().body.value("v").toString() == QLatin1String("marker");
        }));
        auto sent = fakeUpdate.requests(QStringLiteral("trigger"));
        sent.removeLast();
        QCOMPARE(sent.size(), triggers);
        if (triggers > 0) {
            QCOMPARE(sent.first().body.value("v").toString(), answer.value("softwareVersion").toString());
            QCOMPARE(sent.first().body.value("uri").toString(), answer.value("softwareUrl").toString());
            QCOMPARE(sent.first().body.value("md5").toString(), answer.value("softwareMd5").toString());
            QCOMPARE(rig.log.count(QtWarningMsg, QStringLiteral("[Backend::CardBO] WARN: New software version available : ")
                                                     + answer.value("softwareVersion").toString()),
                     2);
        }
        if (service != QLatin1String("answers"))
            QCOMPARE(rig.log.count(QtInfoMsg, QStringLiteral("[Backend::CardBO] Software version announced : %1 (waiting for "
                                                             "the update service's installed version)")
                                                  .arg(answer.value("softwareVersion").toString())),
                     2);
    }

    void blacklistFetchedOnceAndStoredAfterSuccess()
    {
        LinkRig &rig = *m_rig;
        rig.db->setParam(QStringLiteral("blacklistVer"), QStringLiteral("v1"));
        rig.db->blacklistAdd(QStringLiteral("OLD1"));
        rig.db->blacklistAdd(QStringLiteral("OLD2"));
        rig.backOffice.setBlacklist(QStringLiteral("v2"), {"NEW1", "NEW2", "OLD1"}, {"OLD1", "OLD2", "GONE"});

        // The same version: nothing to fetch.
        rig.backOffice.setHeartbeatAnswer(QJsonObject{{"blacklistVersion", "v1"}});
        QVERIFY(beat());
        QCOMPARE(rig.backOffice.count(Blacklist), 0);

        // A failed fetch stores nothing; the next answer fetches again.
        rig.backOffice.setHeartbeatAnswer(QJsonObject{{"blacklistVersion", "v2"}});
        rig.backOffice.queueResponse(Blacklist, FakeHttpResponse::json(500, QJsonObject{{"error", "later"}}));
        QVERIFY(beat());
        QCOMPARE(rig.backOffice.count(Blacklist), 1);
        QCOMPARE(rig.bo->blacklisVer(), QStringLiteral("v1"));
        QCOMPARE(blacklist(), (QStringList{"OLD1", "OLD2"}));
        QVERIFY(rig.log.contains(QtWarningMsg, QStringLiteral("[Backend::CardBO] WARN: New blacklist version available : v2 ")));

        // Heartbeats while the fetch is on its way do not fetch it again.
        rig.backOffice.queueResponse(Blacklist, FakeHttpResponse::json(200, QJsonObject{{"added", QJsonArray{"NEW1", "NEW2", "OLD1"}},
                                                                                        {"removed", QJsonArray{"OLD1", "OLD2", "GONE"}}})
                                                    .withDelay(600));
        QSignalSpy changed(rig.db.get(), &Backend::Database::paramChanged);
        DeferredProbe<> first(rig.bo->heartbeat());
        QVERIFY(waitUntil([&] { return rig.backOffice.count(Blacklist) == 2; }));
        QVERIFY(beat());
        QVERIFY(rig.settle());
        QCOMPARE(rig.backOffice.count(Blacklist), 2);
        QCOMPARE(rig.backOffice.last(Blacklist).query.queryItemValue("after"), QStringLiteral("v2"));
        QCOMPARE(rig.bo->blacklisVer(), QStringLiteral("v2"));
        QCOMPARE(changed.count(), 1);
        // Additions first, then removals: a uid in both lists ends up out.
        QCOMPARE(blacklist(), (QStringList{"NEW1", "NEW2"}));
        QVERIFY(rig.log.contains(QtInfoMsg, QStringLiteral("[Backend::CardBO] New blacklist avaliable : v2")));

        QVERIFY(beat());
        QCOMPARE(rig.backOffice.count(Blacklist), 2);
    }

    // Texts from the back office and the update service go back in a query: the server must
    // read them as they were, whatever characters they hold.
    void queryTextsArriveAsSent_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << "v2";
        QTest::newRow("date with an offset") << "2024-05-06T10:00:00+03:00";
        QTest::newRow("escape and delimiters") << "v%41 b&after=x#y";
        QTest::newRow("not ASCII") << QStringLiteral("λίστα 2");
    }
    void queryTextsArriveAsSent()
    {
        QFETCH(QString, text);
        LinkRig &rig = *m_rig;
        rig.db->setParam(QStringLiteral("blacklistVer"), QStringLiteral("v1"));
        rig.backOffice.setBlacklist(text, {"NEW1"});
        rig.backOffice.setHeartbeatAnswer(QJsonObject{{"blacklistVersion", text}});
        QVERIFY(beat());
        QCOMPARE(rig.backOffice.count(Blacklist), 1);
        const QUrlQuery query = rig.backOffice.last(Blacklist).query;
        QCOMPARE(query.queryItems(QUrl::FullyDecoded).size(), 1);
        QCOMPARE(query.queryItemValue(QStringLiteral("after"), QUrl::FullyDecoded), text);
        QCOMPARE(blacklist(), QStringList{"NEW1"});
        QCOMPARE(rig.bo->blacklisVer(), text);

        DeferredProbe<> put(rig.bo->sendProgress(text, 40));
        QVERIFY(put.waitSettled(15000));
        QVERIFY(put.resolved());
        const QUrlQuery progress = rig.backOffice.last(FakeBackOffice::OperationStatus).query;
        QCOMPARE(progress.queryItems(QUrl::FullyDecoded).size(), 2);
        QCOMPARE(progress.queryItemValue(QStringLiteral("operation"), QUrl::FullyDecoded), text);
        QCOMPARE(progress.queryItemValue(QStringLiteral("progress"), QUrl::FullyDecoded), QStringLiteral("40"));
    }

    void blacklistAnswersThatAreNoLists_data()
    {
        QTest::addColumn<FakeHttpResponse>("answer");
        QTest::addColumn<QString>("error");
        const QString notLists = QStringLiteral("[Backend::CardBO] ERROR: Blacklist answer is not lists of card uids");
        // No JSON at all is a fetch that failed, not a list refused.
        QTest::newRow("not JSON") << FakeHttpResponse::text(200, "<html>maintenance</html>", "text/html")
                                  << "[Backend::CardBO] ERROR: Operation failed : (200) Reply is not a JSON document";
        QTest::newRow("array") << FakeHttpResponse::json(200, QJsonArray{"NEW1"}) << notLists;
        QTest::newRow("added not a list") << FakeHttpResponse::json(200, QJsonObject{{"added", "NEW1"}}) << notLists;
        QTest::newRow("neither list") << FakeHttpResponse::json(200, QJsonObject{{"version", "v2"}}) << notLists;
        QTest::newRow("removed null")
            << FakeHttpResponse::json(200, QJsonObject{{"added", QJsonArray{}}, {"removed", QJsonValue::Null}}) << notLists;
    }
    void blacklistAnswersThatAreNoLists()
    {
        QFETCH(FakeHttpResponse, answer);
        QFETCH(QString, error);
        LinkRig &rig = *m_rig;
        rig.db->setParam(QStringLiteral("blacklistVer"), QStringLiteral("v1"));
        rig.db->blacklistAdd(QStringLiteral("OLD1"));
        rig.backOffice.setHeartbeatAnswer(QJsonObject{{"blacklistVersion", "v2"}});
        rig.backOffice.setResponse(Blacklist, answer);
        QVERIFY(beat());
        QCOMPARE(rig.backOffice.count(Blacklist), 1);
        QCOMPARE(rig.bo->blacklisVer(), QStringLiteral("v1"));
        QCOMPARE(blacklist(), QStringList{"OLD1"});
        QVERIFY(rig.log.contains(QtCriticalMsg, error));
    }

    // Entries that are no uid are left out and said so in one line; the genuine ones apply and
    // the version counts as applied.
    void blacklistEntriesThatAreNoUids_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("warning");
        QTest::newRow("number among uids") << QJsonObject{{"added", QJsonArray{"NEW1", 7, "NEW2"}}}
                                           << QStringList{"NEW1", "NEW2", "OLD1"}
                                           << "Skipping 1 blacklist entries that are no card uid, the first : [7]";
        QTest::newRow("empty uid to remove") << QJsonObject{{"removed", QJsonArray{"", "OLD1"}}} << QStringList{}
                                             << "Skipping 1 blacklist entries that are no card uid, the first : [\"\"]";
        QTest::newRow("null, object and list")
            << QJsonObject{{"added", QJsonArray{QJsonValue::Null, QJsonObject{{"uid", "X"}}, "NEW1"}},
                           {"removed", QJsonArray{QJsonArray{"OLD1"}}}}
            << QStringList{"NEW1", "OLD1"} << "Skipping 3 blacklist entries that are no card uid, the first : [null]";
        // No card's uid comes near (10 bytes are 20 hex digits, 29 with separators).
        QTest::newRow("text longer than any uid")
            << QJsonObject{{"added", QJsonArray{"NEW1", QString(65, QLatin1Char('A'))}}} << QStringList{"NEW1", "OLD1"}
            << QStringLiteral("Skipping 1 blacklist entries that are no card uid, the first : [\"%1\"]").arg(QString(65, QLatin1Char('A')));
    }
    void blacklistEntriesThatAreNoUids()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QStringList, listed);
        QFETCH(QString, warning);
        LinkRig &rig = *m_rig;
        rig.db->setParam(QStringLiteral("blacklistVer"), QStringLiteral("v1"));
        rig.db->blacklistAdd(QStringLiteral("OLD1"));
        rig.backOffice.setHeartbeatAnswer(QJsonObject{{"blacklistVersion", "v2"}});
        rig.backOffice.setResponse(Blacklist, FakeHttpResponse::json(200, answer));
        QVERIFY(beat());
        QCOMPARE(blacklist(), listed);
        QCOMPARE(rig.bo->blacklisVer(), QStringLiteral("v2"));
        QCOMPARE(rig.log.startingWith(QStringLiteral("[Backend::CardBO] WARN: Skipping "), QtWarningMsg),
                 QStringList{QStringLiteral("[Backend::CardBO] WARN: ") + warning});
        QVERIFY(beat());
        QCOMPARE(rig.backOffice.count(Blacklist), 1);
    }

    // A blacklist lands whole or not at all: one uid the file refuses (here a trigger) leaves the
    // table as it was and the version unapplied, so the next heartbeat fetches it again.
    void blacklistAppliedWholeOrNotAtAll()
    {
        LinkRig &rig = *m_rig;
        rig.db->setParam(QStringLiteral("blacklistVer"), QStringLiteral("v1"));
        rig.db->blacklistAdd(QStringLiteral("OLD1"));
        QVERIFY(peek(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Blacklist WHEN NEW.uid = 'BAD' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        rig.backOffice.setHeartbeatAnswer(QJsonObject{{"blacklistVersion", "v2"}});
        rig.backOffice.setBlacklist(QStringLiteral("v2"), {"NEW1", "BAD", "NEW2"}, {"OLD1"});
        QVERIFY(beat());
        QCOMPARE(blacklist(), QStringList{"OLD1"});
        QCOMPARE(rig.bo->blacklisVer(), QStringLiteral("v1"));
        QVERIFY(rig.log.contains(QtCriticalMsg, QStringLiteral("refused")));

        QVERIFY(peek(QStringLiteral("DROP TRIGGER refuse")));
        QVERIFY(beat());
        QCOMPARE(rig.backOffice.count(Blacklist), 2);
        QCOMPARE(blacklist(), (QStringList{"BAD", "NEW1", "NEW2"}));
        QCOMPARE(rig.bo->blacklisVer(), QStringLiteral("v2"));
    }

    // Uids listed twice, or listed already, are no error: one summary line, not two a uid.
    void duplicateUidsMakeOneLine()
    {
        LinkRig &rig = *m_rig;
        rig.db->setParam(QStringLiteral("blacklistVer"), QStringLiteral("v1"));
        rig.db->blacklistAdd(QStringLiteral("OLD1"));
        rig.backOffice.setHeartbeatAnswer(QJsonObject{{"blacklistVersion", "v2"}});
        QStringList added;
        for (int i = 0; i < 200; ++i)
            added << QStringLiteral("NEW%1").arg(i % 100, 3, 10, QLatin1Char('0'));
        added << QStringLiteral("OLD1");
        rig.backOffice.setBlacklist(QStringLiteral("v2"), added, {"GONE"});
        rig.log.clear();
        QVERIFY(beat());
        QCOMPARE(blacklist().size(), 101);
        QCOMPARE(rig.bo->blacklisVer(), QStringLiteral("v2"));
        QCOMPARE(rig.log.count(QtCriticalMsg, QStringLiteral("[SqlDatabase] ")), 0);
        QCOMPARE(rig.log.startingWith(QStringLiteral("[Backend::Database] Blacklist updated : ")),
                 QStringList{"[Backend::Database] Blacklist updated : 100 uid(s) added, 101 listed already, 0 removed"});
    }

    void newerConfigurationIsApplied()
    {
        LinkRig &rig = *m_rig;
        // The file was written an hour ago; the back office's settings are half an hour old.
        const QDateTime written = QDateTime::currentDateTime().addSecs(-3600);
        ageConfigFile(written);
        const QDateTime local = rig.config->lastModified();
        const QJsonArray settings{QJsonObject{{"name", "card-bo/hbIntervalSec"}, {"value", 12}},
                                  QJsonObject{{"name", "log/level"}, {"value", 3}},
                                  QJsonObject{{"name", "cameras/alpr2"}, {"value", "http://10.0.0.6"}},
                                  QJsonObject{{"name", "site/lane"}, {"value", "L4"}},
                                  QJsonObject{{"value", 1}},
                                  QJsonObject{{"name", "terminal/collectTimeoutSec"}, {"value", QJsonValue::Null}},
                                  QJsonValue("not an object")};

        // Equal to the file's time: nothing.
        rig.backOffice.setHeartbeatAnswer(QJsonObject{{"configUpdatedAt", local.toUTC().toString(Qt::ISODate)},
                                                      {"config", settings}});
        QSignalSpy changed(rig.config.get(), &Config::configChanged);
        QVERIFY(beat());
        QCOMPARE(changed.count(), 0);

        const QDateTime backend = local.addSecs(1800);
        rig.backOffice.setHeartbeatAnswer(QJsonObject{{"configUpdatedAt", backend.toUTC().toString(Qt::ISODate)},
                                                      {"config", settings}});
        QVERIFY(beat());
        QCOMPARE(rig.config->get(QStringLiteral("card-bo/hbIntervalSec")).toInt(), 12);
        QCOMPARE(rig.config->get(QStringLiteral("log/level")).toInt(), 3);
        QCOMPARE(rig.config->get(QStringLiteral("cameras/alpr2")).toString(), QStringLiteral("http://10.0.0.6"));
        QVERIFY(!rig.config->keys().contains(QStringLiteral("site/lane"))); // unknown keys are ignored
        QCOMPARE(rig.config->get(QStringLiteral("terminal/collectTimeoutSec")).toInt(), 60);
        QVERIFY(!rig.config->keys().contains(QString()));
        QCOMPARE(rig.log.count(QtWarningMsg, QStringLiteral("[Backend::CardBO] WARN: Skipping configuration entry without name or value")), 3);
        QVERIFY(rig.log.contains(QtWarningMsg, QStringLiteral("[Backend::CardBO] WARN: New configuration received (backend=%1, local=%2)")
                                                   .arg(backend.toString(Qt::ISODate), local.toString(Qt::ISODate))));
        // The settings file is newer now: the same answer again changes nothing.
        QVERIFY(rig.config->lastModified() > backend);
        const int applied = changed.count();
        QVERIFY(beat());
        QCOMPARE(changed.count(), applied);
        QCOMPARE(rig.log.count(QtWarningMsg, QStringLiteral("WARN: New configuration received")), 1);
    }

    void answerSettingsChecked_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QVariant>("stored"); // afterwards; invalid: as before
        QTest::addColumn<QString>("warning");  // the refusal's reason; empty when taken

        const QVariant before;
        const QString never = QStringLiteral("never set by the back office");
        // The link's trust, identity, local paths and secrets stay the terminal's own.
        QTest::newRow("back office URL") << "card-bo/url" << QJsonValue("https://bo.evil.example") << before << never;
        QTest::newRow("ignore TLS errors") << "card-bo/ignoreSslErrors" << QJsonValue(true) << before << never;
        QTest::newRow("root CA") << "card-bo/rootCA" << QJsonValue("/tmp/evil-ca.crt") << before << never;
        QTest::newRow("client certificate") << "card-bo/pubCert" << QJsonValue("/tmp/c.crt") << before << never;
        QTest::newRow("client key") << "card-bo/privKey" << QJsonValue("/tmp/c.key") << before << never;
        QTest::newRow("device id as a path") << "terminal/deviceId" << QJsonValue("/opt/vesk/gui.conf") << before << never;
        QTest::newRow("literal customs id") << "terminal/customsId" << QJsonValue("99") << before << never;
        QTest::newRow("location id") << "terminal/locationId" << QJsonValue("8") << before << never;
        QTest::newRow("MQTT password") << "mqtt/password" << QJsonValue("Pushed-Pw") << before << never;
        QTest::newRow("MQTT host") << "mqtt/host" << QJsonValue("evil.example") << before << never;
        QTest::newRow("MQTT base") << "mqtt/base" << QJsonValue("#") << before << never;
        QTest::newRow("PIN") << "gui/settingsPin" << QJsonValue("0000") << before << never;
        // The rest as a supervisor's change is checked.
        QTest::newRow("heartbeat of 24 days") << "card-bo/hbIntervalSec" << QJsonValue(86400000) << before
                                              << "expected a number of seconds from 1 to 3600";
        QTest::newRow("no heartbeat") << "card-bo/hbIntervalSec" << QJsonValue(0) << before
                                      << "expected a number of seconds from 1 to 3600";
        QTest::newRow("retries as a word") << "cameras/numberOfRetries" << QJsonValue("many") << before
                                           << "expected an integer";
        QTest::newRow("camera as a number") << "cameras/alpr1" << QJsonValue(42) << before << "expected a text";
        const QString topic = "expected a non-empty topic without wildcards, control characters or a leading \"$\"";
        QTest::newRow("dispenser under a wildcard") << "topics/dispenser" << QJsonValue("lane9/#") << before << topic;
        QTest::newRow("system reader topic") << "topics/rfid" << QJsonValue("$SYS/rfid") << before << topic;
        QTest::newRow("no reader topic") << "topics/rfid" << QJsonValue("") << before << topic;
        QTest::newRow("reader topic no broker takes") << "topics/rfid" << QJsonValue(QStringLiteral("vesk/\ufdd0rfid")) << before
                                                      << "expected a topic without characters MQTT refuses (a noncharacter or a lone surrogate)";
        QTest::newRow("another lane's dispenser") << "topics/dispenser" << QJsonValue("lane9/dispenser")
                                                  << QVariant("lane9/dispenser") << "";
        QTest::newRow("camera as a list") << "cameras/alpr1" << QJsonValue(QJsonArray{"a", "b"}) << before
                                          << "expected a text";
        QTest::newRow("retries as text") << "cameras/numberOfRetries" << QJsonValue("5") << QVariant(5) << "";
        QTest::newRow("heartbeat of an hour") << "card-bo/hbIntervalSec" << QJsonValue(3600) << QVariant(3600) << "";
        QTest::newRow("policy") << "card-bo/hbPolicy" << QJsonValue("always") << QVariant("always") << "";
        QTest::newRow("camera") << "cameras/alpr2" << QJsonValue("http://10.0.0.6") << QVariant("http://10.0.0.6") << "";
    }

    // An answer's settings: never the link's trust, identity or secrets, each value checked
    // against its key; what passes applies with the rest, what is refused is logged.
    void answerSettingsChecked()
    {
        QFETCH(QString, name);
        QFETCH(QJsonValue, value);
        QFETCH(QVariant, stored);
        QFETCH(QString, warning);
        LinkRig &rig = *m_rig;
        ageConfigFile(QDateTime::currentDateTime().addSecs(-3600));
        const QVariant before = rig.config->get(name);
        const QJsonArray settings{QJsonObject{{"name", name}, {"value", value}},
                                  QJsonObject{{"name", "log/level"}, {"value", 3}}};
        rig.backOffice.setHeartbeatAnswer(QJsonObject{
            {"configUpdatedAt", QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate)},
            {"config", settings}});
        QVERIFY(beat());
        QCOMPARE(rig.config->get(QStringLiteral("log/level")).toInt(), 3);
        QCOMPARE(rig.config->get(name), stored.isValid() ? stored : before);
        const QString line = QStringLiteral("[Backend::CardBO] WARN: Configuration entry refused : %1").arg(name);
        if (warning.isEmpty())
            QVERIFY(!rig.log.contains(QtWarningMsg, line));
        else
            QVERIFY2(rig.log.contains(QtWarningMsg, line + (warning.startsWith("is ") ? " " : " (") + warning),
                     qPrintable(rig.log.texts(QtWarningMsg).join('\n')));
    }

    // A whole answer is one change and one write, however many settings it carries; a flood
    // of refusals is counted, not logged one by one.
    void answerAppliedAtOnce()
    {
        LinkRig &rig = *m_rig;
        ageConfigFile(QDateTime::currentDateTime().addSecs(-3600));
        QJsonArray settings{QJsonObject{{"name", "log/level"}, {"value", 3}},
                            QJsonObject{{"name", "cameras/numberOfRetries"}, {"value", 4}},
                            QJsonObject{{"name", "card-bo/hbPolicy"}, {"value", "always"}}};
        for (int i = 0; i < 500; ++i)
            settings.append(QJsonObject{{"name", "mqtt/password"}, {"value", QStringLiteral("p%1").arg(i)}});
        rig.backOffice.setHeartbeatAnswer(QJsonObject{
            {"configUpdatedAt", QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate)},
            {"config", settings}});
        QSignalSpy changed(rig.config.get(), &Config::configChanged);
        QVERIFY(beat());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().first().toMap().keys(),
                 (QStringList{"cameras/numberOfRetries", "card-bo/hbPolicy", "log/level"}));
        QCOMPARE(rig.log.count(QtWarningMsg, QStringLiteral("[Backend::CardBO] WARN: Configuration entry refused")), 20);
        QVERIFY(rig.log.contains(QtWarningMsg, QStringLiteral("[Backend::CardBO] WARN: 480 more configuration entries refused")));
    }

    void awkwardUrlPasswordsNeverLogged_data()
    {
        QTest::addColumn<QString>("userInfo");
        QTest::addColumn<QString>("head");
        QTest::addColumn<QString>("tail");
        for (const AwkwardPassword &pw : awkwardPasswords())
            QTest::newRow(qPrintable(pw.name)) << pw.userInfo() << pw.head << pw.tail;
    }

    // A URL password holding a blank, a quote, a backslash or an "@" shows in no line of a
    // heartbeat exchange as the logger writes it: the body sent ("Data :"), the answer that
    // pushes it and the settings it changes. The back office itself still gets the settings.
    void awkwardUrlPasswordsNeverLogged()
    {
        QFETCH(QString, userInfo);
        QFETCH(QString, head);
        QFETCH(QString, tail);
        LinkRig &rig = *m_rig;
        ageConfigFile(QDateTime::currentDateTime().addSecs(-3600));
        const QString camera = QStringLiteral("https://%1@10.0.0.5:8000").arg(userInfo);
        QVERIFY(rig.config->set(QStringLiteral("cameras/alpr1"), camera));
        ageConfigFile(QDateTime::currentDateTime().addSecs(-3600));
        const QJsonArray settings{
            QJsonObject{{"name", "cameras/ccr2"}, {"value", QStringLiteral("https://%1@10.0.0.6:8000").arg(userInfo)}},
            QJsonObject{{"name", "card-bo/hbPolicy"}, {"value", QStringLiteral("https://%1@10.0.0.7").arg(userInfo)}}};
        rig.backOffice.setHeartbeatAnswer(QJsonObject{
            {"configUpdatedAt", QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate)}, {"config", settings}});
        QVERIFY(beat());
        QVERIFY(beat());
        QCOMPARE(entry(rig.backOffice.last(Heartbeat).json.value("config").toArray(), "cameras/alpr1")["value"],
                 QJsonValue(camera));
        QCOMPARE(rig.config->get(QStringLiteral("card-bo/hbPolicy")), QVariant(QStringLiteral("https://%1@10.0.0.7").arg(userInfo)));

        int urls = 0;
        for (const QString &line : rig.log.texts()) {
            const QString written = manager::Logger::mask(line);
            urls += written.count(QLatin1String("https://****@10.0.0."));
            QVERIFY2(!written.contains(head) && !written.contains(tail), qPrintable(written));
        }
        // Two bodies, the answer and the change of the policy.
        QVERIFY2(urls >= 6, qPrintable(rig.log.texts().join('\n')));
    }

    // The logged answer shows no secret it pushes, nor the credentials of a URL.
    void answerLogHidesSecrets()
    {
        LinkRig &rig = *m_rig;
        const QJsonArray settings{QJsonObject{{"name", "mqtt/password"}, {"value", "Pushed-Pw-1"}},
                                  QJsonObject{{"name", "gui/settingsPin"}, {"value", "93817264"}},
                                  QJsonObject{{"name", "cameras/alpr1"}, {"value", "http://cam:Cam-Pw-2@10.0.0.9"}}};
        rig.backOffice.setHeartbeatAnswer(QJsonObject{{"configUpdatedAt", "2001-01-01T00:00:00Z"}, {"config", settings}});
        QVERIFY(beat());
        const QString logged = rig.log.startingWith(QStringLiteral("[Backend::CardBO] ")).join('\n');
        QVERIFY(logged.contains(QStringLiteral("http://****@10.0.0.9")));
        for (const char *secret : {"Pushed-Pw-1", "93817264", "Cam-Pw-2"})
            QVERIFY2(!logged.contains(QLatin1String(secret)), secret);
    }

    void answersWithoutUsableMembers_data()
    {
        QTest::addColumn<FakeHttpResponse>("answer");
        QTest::newRow("not JSON") << FakeHttpResponse::text(200, "OK");
        QTest::newRow("text behind a byte-order mark") << FakeHttpResponse::text(200, "\xef\xbb\xbfOK");
        QTest::newRow("empty") << FakeHttpResponse::text(200, QByteArray());
        QTest::newRow("array") << FakeHttpResponse::json(200, QJsonArray{1, 2});
        QTest::newRow("wrong types")
            << FakeHttpResponse::json(200, QJsonObject{{"blacklistVersion", 3}, {"softwareVersion", QJsonArray{}},
                                                       {"configUpdatedAt", 1700000000}, {"config", "log/level=4"}});
        QTest::newRow("not a date")
            << FakeHttpResponse::json(200, QJsonObject{{"configUpdatedAt", "tomorrow"},
                                                       {"config", QJsonArray{QJsonObject{{"name", "log/level"}, {"value", 4}}}}});
    }
    void answersWithoutUsableMembers()
    {
        QFETCH(FakeHttpResponse, answer);
        LinkRig &rig = *m_rig;
        ageConfigFile(QDateTime::currentDateTime().addSecs(-3600));
        rig.backOffice.setResponse(Heartbeat, answer);
        QSignalSpy changed(rig.config.get(), &Config::configChanged);
        QSignalSpy comms(rig.bo.get(), &CardBO::lastCommsChanged);
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        QVERIFY(beat());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(rig.backOffice.count(Blacklist), 0);
        QCOMPARE(comms.count(), 1);
        QVERIFY(rig.bo->lastComms() >= before);
    }

    // However its bytes begin, the document an answer holds is what the back office said.
    void answerReadWhateverItsHead_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf");
        QTest::newRow("byte-order mark and blanks") << QByteArray("\xef\xbb\xbf \r\n");
        QTest::newRow("blanks") << QByteArray("\n ");
    }
    void answerReadWhateverItsHead()
    {
        QFETCH(QByteArray, head);
        LinkRig &rig = *m_rig;
        ageConfigFile(QDateTime::currentDateTime().addSecs(-3600));
        rig.db->setParam(QStringLiteral("blacklistVer"), QStringLiteral("v1"));
        rig.backOffice.setBlacklist(QStringLiteral("v2"), {"NEW1"});
        const QJsonObject answer{
            {"blacklistVersion", "v2"},
            {"configUpdatedAt", QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate)},
            {"config", QJsonArray{QJsonObject{{"name", "log/level"}, {"value", 4}}}}};
        rig.backOffice.setResponse(Heartbeat, FakeHttpResponse::text(200, head + QJsonDocument(answer).toJson(QJsonDocument::Compact),
                                                                     "application/json"));
        QSignalSpy comms(rig.bo.get(), &CardBO::lastCommsChanged);
        QVERIFY(beat());
        QCOMPARE(rig.backOffice.count(Blacklist), 1);
        QCOMPARE(rig.bo->blacklisVer(), QStringLiteral("v2"));
        QCOMPARE(blacklist(), QStringList{"NEW1"});
        QCOMPARE(rig.config->get(QStringLiteral("log/level")).toInt(), 4);
        QCOMPARE(comms.count(), 1);
    }

    // An answer that opens a document but holds none was not understood: nothing of it is
    // applied, and it is not counted as heard.
    void unreadableAnswerNotHeard_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("why");
        const QByteArray whole = R"({"blacklistVersion":"v2","configUpdatedAt":"2999-01-01T00:00:00Z","config":[]})";
        QTest::newRow("cut off") << whole.left(40) << "unterminated string at offset 41";
        QTest::newRow("cut off behind a byte-order mark") << "\xef\xbb\xbf" + whole.left(40) << "unterminated string at offset 44";
        QTest::newRow("broken") << QByteArray("{blacklistVersion: v2}") << "unterminated object at offset 2";
        QTest::newRow("more after the document") << whole + " {}" << "garbage at the end of the document at offset 79";
    }
    void unreadableAnswerNotHeard()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, why);
        LinkRig &rig = *m_rig;
        QVERIFY(beat());
        const QDateTime last = rig.bo->lastComms();
        QVERIFY(last.isValid());
        rig.db->setParam(QStringLiteral("blacklistVer"), QStringLiteral("v1"));
        rig.backOffice.setResponse(Heartbeat, FakeHttpResponse::text(200, body, "application/json"));
        QSignalSpy comms(rig.bo.get(), &CardBO::lastCommsChanged);
        QSignalSpy changed(rig.config.get(), &Config::configChanged);
        DeferredProbe<> done(rig.bo->heartbeat());
        QVERIFY(done.waitSettled(40000));
        QVERIFY(rig.settle());
        QCOMPARE(comms.count(), 0);
        QCOMPARE(rig.bo->lastComms(), last);
        QVERIFY(done.rejected());
        QCOMPARE(rig.backOffice.count(Blacklist), 0);
        QCOMPARE(changed.count(), 0);
        QVERIFY2(rig.log.contains(QtCriticalMsg, QStringLiteral("[Backend::CardBO] ERROR: Operation failed : (200) Reply is not a JSON document (%1)").arg(why)),
                 qPrintable(rig.log.texts().join('\n')));
    }

    void failedHeartbeatKeepsLastComms()
    {
        LinkRig &rig = *m_rig;
        QVERIFY(beat());
        const QDateTime last = rig.bo->lastComms();
        QVERIFY(last.isValid());
        rig.backOffice.setResponse(Heartbeat, FakeHttpResponse::json(500, QJsonObject{{"blacklistVersion", "v5"}}));
        QSignalSpy comms(rig.bo.get(), &CardBO::lastCommsChanged);
        DeferredProbe<> done(rig.bo->heartbeat());
        QVERIFY(done.waitSettled(40000));
        QVERIFY(done.rejected());
        QCOMPARE(comms.count(), 0);
        QCOMPARE(rig.bo->lastComms(), last);
        QCOMPARE(rig.backOffice.count(Blacklist), 0);
    }
};

QTEST_GUILESS_MAIN(tst_CardBO_heartbeat)
#include "tst_CardBO_heartbeat.moc"

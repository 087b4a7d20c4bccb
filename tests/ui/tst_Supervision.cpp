#include "ControllerRig.h"

#include "app/Logger.h"
#include "backend/CardBO.h"

#include "fakes/AwkwardPasswords.h"
#include "fakes/CoarseTimer.h"
#include "fakes/LogCapture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>

// The supervision topics over the real broker, as a supervisor sees them with a plain MQTT client.
class tst_Supervision : public ControllerTestCase
{
    Q_OBJECT

public:
    tst_Supervision() { QCoreApplication::setApplicationVersion(QStringLiteral("0.0.2")); }

private slots:
    void documentsOnRequest();
    void statusRetainedForLateSubscribers();
    void statusAfterTheControllerIsGone();
    void configSetAppliesEveryGroup();
    void configSetRefusesWrongTypes_data();
    void configSetRefusesWrongTypes();
    void configSetNotAnObject_data();
    void configSetNotAnObject();
    void configSetAnsweredBeforeTheSessionMoves();
    void configNeverCarriesSecrets();
    void configSetReadsCleanText_data();
    void configSetReadsCleanText();
    void configDocumentRoundTrips();
    void configHidesAwkwardUrlPasswords_data();
    void configHidesAwkwardUrlPasswords();
    void configSetKeepsCertificateChecks();
    void configSetPastTheFileLimit();
    void configSetRefusalsBounded();
    void baseChangeDropsOldRequests();
    void requestIdInUtf8();
    void testRunFollowed();
    void testRunCancelled();
    void testRequestRefused_data();
    void testRequestRefused();
    void refusalDuringRunRestartsNothing();
    void runAcceptedBeforeRestartIsNotDisturbed();

private:
    // The number of documents on a topic below the base so far.
    int count(const QString &suffix) const { return m_rig->documents(suffix).size(); }
    bool testRequest(const QString &id, const QJsonObject &request)
    {
        return m_rig->request("/test/request/" + id, QJsonDocument(request).toJson(QJsonDocument::Compact));
    }
};

void tst_Supervision::documentsOnRequest()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    GUIManager &manager = *r.manager;
    // Documents on connecting: info, status, configuration.
    QCOMPARE(r.document("/info").size(), 2);
    QCOMPARE(r.document("/config").size(), 9);
    QVERIFY(waitUntil([&] { return manager.terminal().reason() == QLatin1String("Missing Terminal type"); }));

    QVERIFY(r.request("/info/get"));
    const QJsonObject info = r.document("/info", 2);
    QCOMPARE(info, (QJsonObject{{"terminal", QJsonObject{{"type", ""},
                                                         {"serialNum", QStringLiteral("SN-%1").arg(r.id)},
                                                         {"customsId", "12"},
                                                         {"customsName", ""},
                                                         {"locationId", "7"},
                                                         {"locationName", ""}}},
                                {"version", "0.0.2"}}));

    QVERIFY(r.request("/status/get"));
    const QJsonObject status = r.document("/status", 2);
    QCOMPARE(status.keys(), (QStringList{"barrier", "button", "cardBo", "error", "loop", "occupied", "service",
                                         "state", "technician", "uptime"}));
    QCOMPARE(status["barrier"].toObject(),
             (QJsonObject{{"state", int(manager.terminal().barrier()->state())}, {"isOpen", false}, {"lastChange", QJsonValue()}}));
    QCOMPARE(status["button"].toObject(), (QJsonObject{{"isPressed", false}, {"lastChange", QJsonValue()}}));
    QCOMPARE(status["loop"].toObject(), (QJsonObject{{"isOccupied", false}, {"lastChange", QJsonValue()}}));
    const QJsonObject cardBo = status["cardBo"].toObject();
    QCOMPARE(cardBo.keys(), (QStringList{"blacklist", "failed", "lastComms", "pending", "reason", "state"}));
    QCOMPARE(cardBo["pending"], QJsonValue(0));
    QCOMPARE(cardBo["failed"], QJsonValue(0));
    QCOMPARE(cardBo["lastComms"], QJsonValue()); // the back office never answered
    QCOMPARE(cardBo["state"], QJsonValue(int(manager.terminal().cardBO()->state())));
    QCOMPARE(cardBo["reason"], QJsonValue(manager.terminal().cardBO()->reason()));
    QCOMPARE(status["state"], QJsonValue(int(Terminal::Error)));
    QCOMPARE(status["error"], QJsonValue("Missing Terminal type"));
    QCOMPARE(status["occupied"], QJsonValue(true)); // no session runs: the session is Stopped
    QCOMPARE(status["technician"], QJsonValue(false));
    QCOMPARE(status["service"], QJsonValue(true));
    QVERIFY(status["uptime"].isDouble());
    // Indented, as the documents of the system are.
    QVERIFY(r.supervisor.messages(r.base() + "/status").last().payload.contains("\n    \"service\": true"));

    QVERIFY(r.request("/config/get"));
    QCOMPARE(r.document("/config", 2), manager.configDocument());

}

// The status is retained: a supervisor that subscribes after the controller connected, or after
// it was gone, sees the live status; a clean move to another base leaves "service" false behind.
void tst_Supervision::statusRetainedForLateSubscribers()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    const QString oldBase = r.base();

    MqttPeer late(QStringLiteral("late-%1").arg(r.id));
    QVERIFY(late.connectTo(m_broker));
    QVERIFY(late.subscribe(oldBase + "/status"));
    QVERIFY(late.waitForMessages(oldBase + "/status"));
    QVERIFY(late.messages().first().retained);
    QCOMPARE(QJsonDocument::fromJson(late.messages().first().payload).object().value("service"), QJsonValue(true));

    // The base moves: the old one says the terminal is gone, the new one has it.
    const QString newBase = oldBase + "-moved";
    QVERIFY(r.supervisor.subscribe(newBase + "/#"));
    r.config->set("mqtt/base", newBase);
    QVERIFY(late.waitForMessages(oldBase + "/status", 2));
    QCOMPARE(late.messages(oldBase + "/status").last().payload, QByteArray(R"({"service": false})"));
    QVERIFY(r.supervisor.waitForMessages(newBase + "/status"));

    MqttPeer later(QStringLiteral("later-%1").arg(r.id));
    QVERIFY(later.connectTo(m_broker));
    QVERIFY(later.subscribe(oldBase + "/status"));
    QVERIFY(later.subscribe(newBase + "/status"));
    QVERIFY(later.waitForMessages(oldBase + "/status"));
    QVERIFY(later.waitForMessages(newBase + "/status"));
    QCOMPARE(later.messages(oldBase + "/status").first().payload, QByteArray(R"({"service": false})"));
    QCOMPARE(QJsonDocument::fromJson(later.messages(newBase + "/status").first().payload).object().value("service"),
             QJsonValue(true));
    // The requests follow the base.
    QVERIFY(m_broker.waitForLog("\t" + newBase + "/test/cancel/request/+ (QoS 0)"));
    QVERIFY(r.supervisor.publish(newBase + "/info/get", QByteArray(), 1));
    QVERIFY(r.supervisor.waitForMessages(newBase + "/info", 2));
}

// The controller destroyed as start-up destroys it after an exit: its retained live status is
// replaced by the will, not left claiming a running terminal.
void tst_Supervision::statusAfterTheControllerIsGone()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    r.manager.reset();
    MqttPeer late(QStringLiteral("late-%1").arg(r.id));
    QVERIFY(late.connectTo(m_broker));
    QVERIFY(late.subscribe(r.base() + "/status"));
    QVERIFY(waitUntil([&] {
        const QList<MqttPeer::Message> seen = late.messages(r.base() + "/status");
        return !seen.isEmpty() && seen.last().payload == QByteArray(R"({"service": false})");
    }, 10000));
}

// One document touching several groups applies every group, the session's included.
void tst_Supervision::configSetAppliesEveryGroup()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    GUIManager &manager = *r.manager;
    QSignalSpy cursor(&manager, &GUIManager::showCursorChanged);
    QSignalSpy displayOff(&manager, &GUIManager::displayOffMinChanged);
    QSignalSpy connected(&manager.mqtt(), &manager::MqttClient::connected);
    const QString newBase = r.base() + "-2";
    QVERIFY(r.supervisor.subscribe(newBase + "/#"));

    const QJsonObject change{{"gui", QJsonObject{{"showCursor", false}, {"displayOffMin", 5}}},
                             {"log", QJsonObject{{"stderr", true}}},
                             {"mqtt", QJsonObject{{"base", newBase}}},
                             {"unknown", QJsonObject{{"key", 1}}}};
    QVERIFY(r.request("/config/set", QJsonDocument(change).toJson()));
    QVERIFY(waitUntil([&] { return connected.count() == 1; }, 10000));

    QCOMPARE(cursor.count(), 1);
    QCOMPARE(displayOff.count(), 1);
    QCOMPARE(manager.showCursor(), false);
    QCOMPARE(manager.displayOffMin(), 5);
    QVERIFY(manager::Logger::instance()->getStderr()); // applied from the log group
    QCOMPARE(r.config->get("mqtt/base").toString(), newBase);
    QVERIFY(!r.config->toJson().contains("unknown"));
    // The configuration as applied (under the base it now names), and again on the new connection.
    QVERIFY(r.supervisor.waitForMessages(newBase + "/config", 2));
    for (const MqttPeer::Message &message : r.supervisor.messages(newBase + "/config"))
        QCOMPARE(QJsonDocument::fromJson(message.payload).object()["gui"].toObject()["displayOffMin"], QJsonValue(5));
    QCOMPARE(r.supervisor.messages(r.base() + "/status").last().payload, QByteArray(R"({"service": false})"));
    QVERIFY(m_broker.waitForLog("\t" + newBase + "/test/cancel/request/+ (QoS 0)"));
    QVERIFY(r.supervisor.publish(newBase + "/status/get", QByteArray(), 1));
    QVERIFY(r.supervisor.waitForMessages(newBase + "/status", 2));
    manager::Logger::instance()->setStderr(false);
}

void tst_Supervision::configSetRefusesWrongTypes_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("why");

    QTest::newRow("text for an integer") << "gui" << "displayOffMin" << QJsonValue("ten") << "expected an integer";
    QTest::newRow("fraction for an integer") << "gui" << "displayOffMin" << QJsonValue(2.5) << "expected an integer";
    QTest::newRow("beyond any integer") << "gui" << "displayOffMin" << QJsonValue(1e300) << "expected an integer";
    QTest::newRow("number and more for an integer") << "card-bo" << "hbIntervalSec" << QJsonValue("30s")
                                                    << "expected an integer";
    QTest::newRow("number for a flag") << "gui" << "showCursor" << QJsonValue(0) << "expected true or false";
    QTest::newRow("word for a flag") << "log" << "stderr" << QJsonValue("yes") << "expected true or false";
    QTest::newRow("number for a text") << "mqtt" << "host" << QJsonValue(5) << "expected a text";
    QTest::newRow("object for a text") << "gui" << "locale" << QJsonValue(QJsonObject{{"a", 1}}) << "expected a text";
    QTest::newRow("null for a text") << "topics" << "rfid" << QJsonValue() << "expected a text";
    // The base names the will's topic: with a wildcard no broker takes the session again, and
    // one no broker routes to a client leaves the terminal out of reach.
    const QString base = "expected a non-empty topic without wildcards, control characters or a leading \"$\"";
    QTest::newRow("wildcard in the base") << "mqtt" << "base" << QJsonValue("vesk/#") << base;
    QTest::newRow("level wildcard in the base") << "mqtt" << "base" << QJsonValue("vesk/+/ui") << base;
    QTest::newRow("empty base") << "mqtt" << "base" << QJsonValue("") << base;
    QTest::newRow("system base") << "mqtt" << "base" << QJsonValue("$SYS/ui") << base;
    QTest::newRow("control character in the base") << "mqtt" << "base" << QJsonValue("vesk/\x01ui") << base;
    QTest::newRow("overlong base") << "mqtt" << "base" << QJsonValue(QString(70000, 'b'))
                                   << "expected a text of at most 4096 characters";
    QTest::newRow("port out of range") << "mqtt" << "port" << QJsonValue(70000)
                                       << "expected a port number from 1 to 65535";
    QTest::newRow("empty host") << "mqtt" << "host" << QJsonValue("") << "expected a host name";
    // What the session itself refuses, found before it is stored.
    QTest::newRow("user name with a line break") << "mqtt" << "username" << QJsonValue("ops\nroot")
        << "MQTT user name with a control character, which the protocol does not allow";
    QTest::newRow("user name no broker takes") << "mqtt" << "username" << QJsonValue(QStringLiteral("ops\ufdd0"))
        << "MQTT user name with a noncharacter or a lone surrogate, which the protocol does not allow";
    QTest::newRow("password with a zero") << "mqtt" << "password" << QJsonValue(QString::fromLatin1("pa\0ss", 5))
        << "MQTT password with a zero character, which would cut it short";
    QTest::newRow("back office in clear") << "card-bo" << "url" << QJsonValue("http://127.0.0.1:9876")
                                          << "expected an https URL";
    QTest::newRow("heartbeat of a day") << "card-bo" << "hbIntervalSec" << QJsonValue(86400000)
                                        << "expected a number of seconds from 1 to 3600";
    QTest::newRow("empty PIN") << "gui" << "settingsPin" << QJsonValue("") << "expected 4 to 8 digits";
    QTest::newRow("PIN of letters") << "gui" << "settingsPin" << QJsonValue("abcd") << "expected 4 to 8 digits";
    QTest::newRow("device id from a file") << "terminal" << "deviceId" << QJsonValue("/etc/passwd")
                                           << "expected an id, not a file path";
    QTest::newRow("customs id from a file") << "terminal" << "customsId" << QJsonValue("gui.conf")
                                            << "expected an id, not a file path";
    // A literal id is published, sent to the back office, logged and written on cards as it is.
    const QString token = "expected an id of at most 64 printable characters without blanks";
    QTest::newRow("device id with a line break") << "terminal" << "deviceId" << QJsonValue("SN-1\nState: Ready")
                                                 << token;
    QTest::newRow("location id with a blank") << "terminal" << "locationId" << QJsonValue("7 8") << token;
    QTest::newRow("customs id of 65 characters") << "terminal" << "customsId" << QJsonValue(QString(65, '1')) << token;
    QTest::newRow("device id with an escape") << "terminal" << "deviceId" << QJsonValue("SN\x1b[2J1") << token;
    // The link's trust stays the site's: with checks off or another root, whoever answers at
    // the back office's address would get the API key with the next heartbeat.
    QTest::newRow("certificate checks off") << "card-bo" << "ignoreSslErrors" << QJsonValue(true)
                                            << "certificate checks can be switched off on site only";
    QTest::newRow("certificate checks off, as text") << "card-bo" << "ignoreSslErrors" << QJsonValue("true")
                                                     << "certificate checks can be switched off on site only";
    QTest::newRow("another root certificate") << "card-bo" << "rootCA" << QJsonValue("/tmp/other-ca.crt")
                                              << "the root certificate is changed on site only";
    // A device client's topic: a service must be able to answer on it after the next start.
    QTest::newRow("dispenser under a wildcard") << "topics" << "dispenser" << QJsonValue("lane9/#") << base;
    QTest::newRow("system reader topic") << "topics" << "rfid" << QJsonValue("$SYS/rfid") << base;
    QTest::newRow("no reader topic") << "topics" << "rfid" << QJsonValue("") << base;
    // A noncharacter in the base reaches the will's topic: the broker refuses the session at once.
    const QString unencodable = "expected a topic without characters MQTT refuses (a noncharacter or a lone surrogate)";
    QTest::newRow("base no broker takes") << "mqtt" << "base" << QJsonValue(QStringLiteral("vesk/ui\uffff")) << unencodable;
    QTest::newRow("dispenser topic no broker takes") << "topics" << "dispenser"
                                                     << QJsonValue(QStringLiteral("vesk/\ufdd0dispenser")) << unencodable;
}

// A value of the wrong type is refused with a log line and an error answer; the rest applies.
void tst_Supervision::configSetRefusesWrongTypes()
{
    QFETCH(QString, group);
    QFETCH(QString, name);
    QFETCH(QJsonValue, value);
    QFETCH(QString, why);
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    const QString key = group + "/" + name;
    const QVariant before = r.config->get(key);

    LogCapture log;
    QJsonObject change{{"gui", QJsonObject{{"animSwitchSec", 7}}}};
    QJsonObject members = change.value(group).toObject();
    members.insert(name, value);
    change.insert(group, members);
    QVERIFY(r.request("/config/set", QJsonDocument(change).toJson()));

    const QJsonObject answer = r.document("/config/set/response");
    QCOMPARE(answer, (QJsonObject{{"result", false}, {"error", QStringLiteral("Refused : %1 (%2)").arg(key, why)}}));
    QVERIFY(log.contains(QtWarningMsg, QStringLiteral("[GUIManager] WARN: Configuration value refused : %1 (%2)").arg(key, why)));
    QCOMPARE(r.config->get(key), before);
    QCOMPARE(r.manager->animSwitchSec(), 7);
    QCOMPARE(r.document("/config", 2)["gui"].toObject()["animSwitchSec"], QJsonValue(7));
}

void tst_Supervision::configSetNotAnObject_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");
    QTest::newRow("broken JSON") << QByteArray("{\"gui\": {") << "Refused : invalid configuration document (";
    QTest::newRow("an array") << QByteArray("[1, 2]") << "Refused : invalid configuration document (not an object)";
    QTest::newRow("empty") << QByteArray() << "Refused : invalid configuration document (";
    QTest::newRow("a group that is no object") << QByteArray(R"({"gui": 5})") << "Refused : gui (expected an object)";
}

// Bad input changes nothing and is answered with what was wrong.
void tst_Supervision::configSetNotAnObject()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    QSignalSpy changed(r.config.get(), &Config::configChanged);
    QVERIFY(r.request("/config/set", payload));
    const QJsonObject answer = r.document("/config/set/response");
    QCOMPARE(answer["result"], QJsonValue(false));
    QVERIFY2(answer["error"].toString().startsWith(error), qPrintable(answer["error"].toString()));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(count("/config"), 1);
}

// A refusal in a document that also moves the session is answered where it was asked, before
// the session moves: afterwards the requester would never hear of it.
void tst_Supervision::configSetAnsweredBeforeTheSessionMoves()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    QSignalSpy connected(&r.manager->mqtt(), &manager::MqttClient::connected);
    const QString newBase = r.base() + "-3";
    const QJsonObject change{{"gui", QJsonObject{{"displayOffMin", "ten"}}}, {"mqtt", QJsonObject{{"base", newBase}}}};
    QVERIFY(r.request("/config/set", QJsonDocument(change).toJson()));

    QCOMPARE(r.document("/config/set/response"),
             (QJsonObject{{"result", false}, {"error", "Refused : gui/displayOffMin (expected an integer)"}}));
    QCOMPARE(r.config->get("mqtt/base").toString(), newBase);
    QVERIFY(waitUntil([&] { return connected.count() == 1; }, 10000));
}

// The secrets show masked; a document sent back as it was published keeps them.
void tst_Supervision::configNeverCarriesSecrets()
{
    ControllerSetup setup;
    // A key the file alone names keeps the list an unquoted comma makes of its text; the
    // password of a URL in it may hold that comma.
    setup.extraConfig = QStringLiteral("[gui]\nsettingsPin=5730\n[site]\nfeed=https://ops:Kq5,Wx5@127.0.0.1:8000/v\n");
    QVERIFY(rig(setup).start());
    ControllerRig &r = *m_rig;
    GUIManager &manager = *r.manager;

    QVERIFY(r.request("/config/get"));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/config", 2));
    const QByteArray published = r.supervisor.messages(r.base() + "/config").last().payload;
    QVERIFY(!published.contains("5730"));
    QVERIFY2(!published.contains("Kq5") && !published.contains("Wx5"), published.constData());
    const QJsonObject document = QJsonDocument::fromJson(published).object();
    QCOMPARE(document["gui"].toObject()["settingsPin"], QJsonValue("****"));
    QCOMPARE(document["site"].toObject()["feed"], QJsonValue("https://****@127.0.0.1:8000/v"));
    QCOMPARE(document["mqtt"].toObject()["password"], QJsonValue("")); // none set: nothing to hide

    // Sent back whole, with the masks: nothing changes, so nothing is published.
    QSignalSpy changed(r.config.get(), &Config::configChanged);
    QVERIFY(r.request("/config/set", published));
    QVERIFY(r.request("/info/get"));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/info", 2));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(count("/config/set/response"), 0);
    QCOMPARE(r.config->get("gui/settingsPin"), QVariant("5730"));
    QCOMPARE(r.config->get("site/feed"), QVariant(QStringList{"https://ops:Kq5", "Wx5@127.0.0.1:8000/v"}));

    // A new secret is taken, and shown masked.
    QVERIFY(r.request("/config/set", R"({"gui": {"settingsPin": "4242"}})"));
    const QByteArray after = [&] {
        r.supervisor.waitForMessages(r.base() + "/config", 3);
        return r.supervisor.messages(r.base() + "/config").last().payload;
    }();
    QVERIFY(!after.contains("4242"));
    QCOMPARE(r.config->get("gui/settingsPin"), QVariant("4242"));
    manager.settingsLoginRequest("4242");
    QVERIFY(manager.sessionManager().sessionActive());
}

void tst_Supervision::configSetReadsCleanText_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QVariant>("stored");

    QTest::newRow("integer as text") << "card-bo/hbIntervalSec" << QJsonValue("45") << QVariant(45);
    QTest::newRow("flag as text") << "gui/showCursor" << QJsonValue("false") << QVariant(false);
    QTest::newRow("literal id") << "terminal/deviceId" << QJsonValue("SN-LIT-1") << QVariant("SN-LIT-1");
    QTest::newRow("PIN of 8") << "gui/settingsPin" << QJsonValue("12345678") << QVariant("12345678");
}

// Text that reads cleanly as the key's type is taken as that type.
void tst_Supervision::configSetReadsCleanText()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QVariant, stored);
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    const QJsonObject change{{key.section('/', 0, 0), QJsonObject{{key.section('/', 1), value}}}};
    QVERIFY(r.request("/config/set", QJsonDocument(change).toJson()));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/config", 2));
    QCOMPARE(r.config->get(key), stored);
    QCOMPARE(count("/config/set/response"), 0);
}

// The document as published, sent back with one edit, changes that edit and nothing else: values
// the file gave as text, the masked secret and the camera URL's masked credentials included.
void tst_Supervision::configDocumentRoundTrips()
{
    ControllerSetup setup;
    setup.extraConfig = QStringLiteral("[gui]\nsettingsPin=5730\ndisplayOffMin=4\nshowCursor=false\n"
                                       "[mqtt]\npassword=Mq-Pass-1\n"
                                       "[site]\nlane=L4\n");
    QVERIFY(rig(setup).start());
    ControllerRig &r = *m_rig;
    r.config->set("cameras/alpr1", "https://vesk:Cam-Pw-9@127.0.0.1:8000");
    QVERIFY(r.request("/config/get"));
    const QByteArray published = [&] {
        r.supervisor.waitForMessages(r.base() + "/config", 3);
        return r.supervisor.messages(r.base() + "/config").last().payload;
    }();
    for (const char *secret : {"5730", "Mq-Pass-1", "Cam-Pw-9", "vesk:"})
        QVERIFY2(!published.contains(secret), secret);
    QJsonObject document = QJsonDocument::fromJson(published).object();
    QCOMPARE(document["cameras"].toObject()["alpr1"], QJsonValue("https://****@127.0.0.1:8000"));
    QCOMPARE(document["gui"].toObject()["displayOffMin"], QJsonValue("4")); // as the file holds it

    QJsonObject gui = document["gui"].toObject();
    gui.insert("animSwitchSec", 9);
    document.insert("gui", gui);
    QSignalSpy changed(r.config.get(), &Config::configChanged);
    QVERIFY(r.request("/config/set", QJsonDocument(document).toJson()));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/config", 4));
    QCOMPARE(count("/config/set/response"), 0);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toMap().keys(), QStringList{"gui/animSwitchSec"});
    QCOMPARE(r.config->get("cameras/alpr1"), QVariant("https://vesk:Cam-Pw-9@127.0.0.1:8000"));
    QCOMPARE(r.config->get("mqtt/password"), QVariant("Mq-Pass-1"));
    QCOMPARE(r.config->get("gui/settingsPin"), QVariant("5730"));
}

void tst_Supervision::configHidesAwkwardUrlPasswords_data()
{
    QTest::addColumn<QString>("userInfo");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("tail");
    for (const AwkwardPassword &pw : awkwardPasswords())
        QTest::newRow(qPrintable(pw.name)) << pw.userInfo() << pw.head << pw.tail;
}

// A camera password that holds a blank, a quote, a backslash or an "@" is no more published
// than any other: not in the document, whether set on the terminal or by a supervisor, nor in
// a log line; the document sent back whole keeps it.
void tst_Supervision::configHidesAwkwardUrlPasswords()
{
    QFETCH(QString, userInfo);
    QFETCH(QString, head);
    QFETCH(QString, tail);
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    LogCapture log;
    const QString url = QStringLiteral("https://%1@127.0.0.1:8000").arg(userInfo);
    r.config->set("cameras/alpr1", url);
    const QByteArray published = [&] {
        r.supervisor.waitForMessages(r.base() + "/config", 2);
        return r.supervisor.messages(r.base() + "/config").last().payload;
    }();
    QVERIFY2(!published.contains(head.toUtf8()) && !published.contains(tail.toUtf8()), published.constData());
    QJsonObject document = QJsonDocument::fromJson(published).object();
    QCOMPARE(document["cameras"].toObject()["alpr1"], QJsonValue("https://****@127.0.0.1:8000"));

    // Sent back with one edit: only that edit applies.
    QJsonObject gui = document["gui"].toObject();
    gui.insert("animSwitchSec", 9);
    document.insert("gui", gui);
    QSignalSpy changed(r.config.get(), &Config::configChanged);
    QVERIFY(r.request("/config/set", QJsonDocument(document).toJson()));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/config", 3));
    QCOMPARE(count("/config/set/response"), 0);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toMap().keys(), QStringList{"gui/animSwitchSec"});
    QCOMPARE(r.config->get("cameras/alpr1"), QVariant(url));

    // The same password from a supervisor, for another camera.
    const QJsonObject change{{"cameras", QJsonObject{{"alpr2", QStringLiteral("https://%1@127.0.0.2:8000").arg(userInfo)}}}};
    QVERIFY(r.request("/config/set", QJsonDocument(change).toJson()));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/config", 4));
    const QByteArray after = r.supervisor.messages(r.base() + "/config").last().payload;
    QCOMPARE(QJsonDocument::fromJson(after).object()["cameras"].toObject()["alpr2"], QJsonValue("https://****@127.0.0.2:8000"));
    QVERIFY2(!after.contains(head.toUtf8()) && !after.contains(tail.toUtf8()), after.constData());

    // Every line as the logger writes it.
    for (const QString &line : log.texts()) {
        const QString written = manager::Logger::mask(line);
        QVERIFY2(!written.contains(head) && !written.contains(tail), qPrintable(written));
    }
}

// A supervisor may move the back office but not switch its certificate checks off; switching
// them back on is taken, and so is the document sent back as published after a change on site.
void tst_Supervision::configSetKeepsCertificateChecks()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    const QJsonObject change{{"card-bo", QJsonObject{{"url", "https://127.0.0.9:9443"}, {"ignoreSslErrors", true}}}};
    QVERIFY(r.request("/config/set", QJsonDocument(change).toJson()));
    QCOMPARE(r.document("/config/set/response"),
             (QJsonObject{{"result", false},
                          {"error", "Refused : card-bo/ignoreSslErrors (certificate checks can be switched off on site only)"}}));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/config", 2));
    QCOMPARE(r.config->get("card-bo/url"), QVariant("https://127.0.0.9:9443"));
    QCOMPARE(r.config->get("card-bo/ignoreSslErrors").toBool(), false);

    // Switched off on site (the settings file, the settings pages).
    QVERIFY(r.config->set("card-bo/ignoreSslErrors", true));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/config", 3));
    const QByteArray published = r.supervisor.messages(r.base() + "/config").last().payload;
    QSignalSpy changed(r.config.get(), &Config::configChanged);
    QVERIFY(r.request("/config/set", published));
    QVERIFY(r.request("/info/get"));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/info", 2));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(count("/config/set/response"), 1);

    QVERIFY(r.request("/config/set", R"({"card-bo": {"ignoreSslErrors": false}})"));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/config", 4));
    QCOMPARE(r.config->get("card-bo/ignoreSslErrors"), QVariant(false));
    QCOMPARE(count("/config/set/response"), 1);
}

// A change whose file would pass the size the store reads back is refused; the file stays.
void tst_Supervision::configSetPastTheFileLimit()
{
    ControllerSetup setup;
    setup.extraConfig = QStringLiteral("[site]\nnote=%1\n").arg(QString(int(Config::MaxFileSize) - 2000, 'n'));
    QVERIFY(rig(setup).start());
    ControllerRig &r = *m_rig;
    const QString locale(4000, QChar(0x3b1));
    QVERIFY(r.request("/config/set", QJsonDocument(QJsonObject{{"gui", QJsonObject{{"locale", locale}}}}).toJson()));
    const QJsonObject answer = r.document("/config/set/response");
    QCOMPARE(answer["error"].toString(),
             QStringLiteral("Refused : gui/locale (the configuration file would pass %1 bytes)").arg(Config::MaxFileSize));
    QCOMPARE(r.config->get("gui/locale"), QVariant("el_GR"));
    QVERIFY(QFileInfo(r.config->filename()).size() <= Config::MaxFileSize);
}

// A document of thousands of bad groups gives a bounded reply and a bounded log.
void tst_Supervision::configSetRefusalsBounded()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    QJsonObject flood;
    for (int i = 0; i < 5000; ++i)
        flood.insert(QStringLiteral("g%1").arg(i), i);
    LogCapture log;
    QVERIFY(r.request("/config/set", QJsonDocument(flood).toJson(QJsonDocument::Compact)));
    const QJsonObject answer = r.document("/config/set/response");
    const QString error = answer["error"].toString();
    QVERIFY2(error.endsWith(", 4980 more"), qPrintable(error.right(80)));
    QCOMPARE(error.count("(expected an object)"), 20);
    QCOMPARE(log.count(QtWarningMsg, "[GUIManager] WARN: Configuration group"), 20);
    QVERIFY(log.contains(QtWarningMsg, "[GUIManager] WARN: 4980 more configuration values refused"));
}

// A new base replaces the old one's requests: no later connection renews them.
void tst_Supervision::baseChangeDropsOldRequests()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    QSignalSpy connected(&r.manager->mqtt(), &manager::MqttClient::connected);
    const auto filtersUnder = [&r](const QString &base) {
        int n = 0;
        for (const manager::MqttClient::Subscription &entry : r.manager->mqtt().subscriptions())
            n += entry.first.filter().startsWith(base + "/") ? 1 : 0;
        return n;
    };
    QCOMPARE(filtersUnder(r.base()), 6);
    for (int i = 1; i <= 3; ++i) {
        const QString base = r.base() + QStringLiteral("-b%1").arg(i);
        QVERIFY(r.request(i == 1 ? "/config/set" : QString("-b%1/config/set").arg(i - 1),
                          QJsonDocument(QJsonObject{{"mqtt", QJsonObject{{"base", base}}}}).toJson()));
        QVERIFY(waitUntil([&] { return connected.count() == i; }, 10000));
        QVERIFY(m_broker.waitForLog("\t" + base + "/test/cancel/request/+ (QoS 0)"));
    }
    QCOMPARE(filtersUnder(r.base()), 0);
    QCOMPARE(filtersUnder(r.base() + "-b1"), 0);
    QCOMPARE(filtersUnder(r.base() + "-b2"), 0);
    QCOMPARE(filtersUnder(r.base() + "-b3"), 6);
}

// An id in UTF-8 is answered under the same id.
void tst_Supervision::requestIdInUtf8()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    const QString id = QString::fromUtf8("αίτημα-7");
    QVERIFY(r.request("/test/cancel/request/" + id));
    const QJsonObject answer = r.document("/test/cancel/response/" + id);
    QCOMPARE(answer, (QJsonObject{{"result", false}, {"error", "No test in progress"}}));
}

// A dispense run of two cards requested under the id 17, followed to its end.
void tst_Supervision::testRunFollowed()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    GUIManager &manager = *r.manager;
    QVERIFY(waitUntil([&] { return manager.terminal().cardIssuer()->state() == manager::CardIssuer::Ready; }));
    QStringList screens;
    QStringList messages;
    connect(&manager, &GUIManager::screenChanged, this, [&] { screens << manager.screen(); });
    connect(&manager, &GUIManager::messageChanged, this, [&] { messages << manager.message(); });
    QList<Terminal::State> terminalStates;
    connect(&manager.terminal(), &Terminal::stateChanged, this,
            [&] { terminalStates << manager.terminal().state(); });

    QVERIFY(testRequest("17", {{"mode", "dispense"}, {"numberOfCards", 2}}));
    const QJsonObject result = r.document("/test/response/17", 1, 20000);
    QElapsedTimer sinceEnd;
    sinceEnd.start();
    QCOMPARE(result, (QJsonObject{{"mode", "dispense"}, {"result", true}, {"numberOfCards", 2}, {"error", QJsonValue()}}));

    const QList<QJsonObject> progress = r.documents("/test/progress");
    QCOMPARE(progress.size(), 2);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(progress.at(i), (QJsonObject{{"id", "17"},
                                              {"mode", "dispense"},
                                              {"currCardIndex", i + 1},
                                              {"numberOfCards", 2},
                                              {"percent", (i + 1) * 50},
                                              {"cardId", "<none>"},
                                              {"error", QJsonValue()}}));
    QCOMPARE(r.cards.dispenser.bin().size(), 2);
    QCOMPARE(screens, (QStringList{"Busy", "Success"}));
    QCOMPARE(messages, (QStringList{"Dispensing card", "Test 1 of 2 (50%)", "Test 2 of 2 (100%)", "Success 2 of 2 (100%)"}));
    QVERIFY(waitUntil([&] { return r.system.played() == QStringList{GUIManager::ValidSound}; }));

    // Stopped for the run, started again a second after it.
    QCOMPARE(terminalStates.value(0), Terminal::Stopped);
    QVERIFY(waitUntil([&] { return manager.terminal().state() != Terminal::Stopped; }, 5000));
    QVERIFY(sinceEnd.elapsed() >= coarseTimerEarliest(1000) - 100);
    QCOMPARE(manager.screen(), QString("OutOfOrder")); // the terminal's own state: no type
}

// A cancel ends the run at the end of its card, answered at once; one more finds nothing to cancel.
void tst_Supervision::testRunCancelled()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    GUIManager &manager = *r.manager;
    QVERIFY(waitUntil([&] { return manager.terminal().cardIssuer()->state() == manager::CardIssuer::Ready; }));

    QVERIFY(testRequest("5", {{"mode", "dispense"}, {"numberOfCards", 5}}));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/test/progress", 1, 20000));
    QVERIFY(r.request("/test/cancel/request/9"));
    QCOMPARE(r.document("/test/cancel/response/9"), (QJsonObject{{"result", true}, {"error", QJsonValue()}}));

    const QJsonObject result = r.document("/test/response/5", 1, 20000);
    QCOMPARE(result["result"], QJsonValue(false));
    QCOMPARE(result["error"], QJsonValue("Cancelled"));
    const int done = result["numberOfCards"].toInt();
    QVERIFY2(done >= 1 && done < 5, qPrintable(QString::number(done)));
    QCOMPARE(manager.screen(), QString("ErrorScreen"));
    QCOMPARE(manager.message(), QStringLiteral("Failed %1 of 5 (%2%)\nCancelled").arg(done).arg(done * 20));
    QVERIFY(waitUntil([&] { return r.system.played() == QStringList{GUIManager::InvalidSound}; }));
    QVERIFY(waitUntil([&] { return manager.terminal().state() != Terminal::Stopped; }, 5000));

    // Nothing left to cancel; a request without an id is answered without one.
    QVERIFY(r.request("/test/cancel/request/"));
    QCOMPARE(r.document("/test/cancel/response"), (QJsonObject{{"result", false}, {"error", "No test in progress"}}));
}

void tst_Supervision::testRequestRefused_data()
{
    QTest::addColumn<QString>("topicId");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("sessionRuns");
    QTest::addColumn<QString>("error");

    QTest::newRow("unknown mode") << "3" << QByteArray(R"({"mode": "Dispense", "numberOfCards": 1})") << false
                                  << "Unknown test mode : Dispense";
    QTest::newRow("no mode") << "3" << QByteArray(R"({"numberOfCards": 1})") << false << "Unknown test mode : ";
    QTest::newRow("no cards") << "3" << QByteArray(R"({"mode": "dispense", "numberOfCards": 0})") << false
                              << "Invalid number of cards : 0";
    QTest::newRow("cards missing") << "3" << QByteArray(R"({"mode": "acceptEject"})") << false
                                   << "Invalid number of cards : 0";
    QTest::newRow("negative cards") << "3" << QByteArray(R"({"mode": "acceptDispose", "numberOfCards": -2})")
                                    << false << "Invalid number of cards : -2";
    QTest::newRow("cards beyond an integer") << "3" << QByteArray(R"({"mode": "dispense", "numberOfCards": 1e10})")
                                             << false << "Invalid number of cards : 0";
    QTest::newRow("not JSON") << "3" << QByteArray("dispense 2") << false << "Unknown test mode : ";
    QTest::newRow("a session in progress") << "3" << QByteArray(R"({"mode": "dispense", "numberOfCards": 1})")
                                           << true << "A session is in progress";
    QTest::newRow("no id") << "" << QByteArray(R"({"mode": "x", "numberOfCards": 1})") << false
                           << "Unknown test mode : x";
}

// A refused request is answered and changes nothing else: no record in progress, the terminal
// running on, the driver's screen left alone, no sound, no restart.
void tst_Supervision::testRequestRefused()
{
    QFETCH(QString, topicId);
    QFETCH(QByteArray, request);
    QFETCH(bool, sessionRuns);
    QFETCH(QString, error);
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    GUIManager &manager = *r.manager;
    Terminal &terminal = manager.terminal();
    if (sessionRuns)
        terminal.session()->setState(Session::DataCollect);
    const QString screen = manager.screen();
    LogCapture log;

    QVERIFY(r.request("/test/request/" + topicId, request));
    const QJsonObject result = r.document(topicId.isEmpty() ? "/test/response" : "/test/response/" + topicId);
    QCOMPARE(result["result"], QJsonValue(false));
    QCOMPARE(result["numberOfCards"], QJsonValue(0));
    QCOMPARE(result["error"], QJsonValue(error));
    QVERIFY(!manager.diagnostics()->testRunning());
    QVERIFY(!manager.diagnostics()->currentTest().inProgress());
    QCOMPARE(count("/test/progress"), 0);
    QCOMPARE(manager.screen(), screen);

    QVERIFY(!log.contains(QtInfoMsg, "[Terminal] Stopping Terminal engine"));
    QVERIFY(terminal.state() != Terminal::Stopped);
    // No sound: the next one the service hears is a marker played after the answer.
    manager.inspector().audioPlay("marker.wav");
    QVERIFY(waitUntil([&] { return !r.system.played().isEmpty(); }));
    QCOMPARE(r.system.played(), QStringList{"marker.wav"});
}

// A request refused while a run goes on must not start the terminal beside that run.
void tst_Supervision::refusalDuringRunRestartsNothing()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    GUIManager &manager = *r.manager;
    QVERIFY(waitUntil([&] { return manager.terminal().cardIssuer()->state() == manager::CardIssuer::Ready; }));
    // The run waits for a disposal report that never comes, until its time-out.
    manager.diagnostics()->setDisposalTimeout(4000);
    r.cards.dispenser.setDisposalReported(false);

    QVERIFY(testRequest("1", {{"mode", "dispense"}, {"numberOfCards", 1}}));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/test/progress", 1, 20000));
    QVERIFY(testRequest("2", {{"mode", "dispense"}, {"numberOfCards", 1}}));
    QCOMPARE(r.document("/test/response/2")["error"], QJsonValue("Another test is already in progress"));
    QElapsedTimer sinceRefusal;
    sinceRefusal.start();

    // The first run ends on its own; until then the terminal stays stopped.
    const QJsonObject first = r.document("/test/response/1", 1, 20000);
    QVERIFY(sinceRefusal.elapsed() > 1500);
    QCOMPARE(first["error"], QJsonValue("Card disposal not reported"));
    QCOMPARE(manager.terminal().state(), Terminal::Stopped);
    QVERIFY(waitUntil([&] { return manager.terminal().state() != Terminal::Stopped; }, 5000));
}

// A run accepted within the second after the previous one ended keeps the terminal stopped:
// the previous run's restart does not reach it.
void tst_Supervision::runAcceptedBeforeRestartIsNotDisturbed()
{
    QVERIFY(rig().start());
    ControllerRig &r = *m_rig;
    GUIManager &manager = *r.manager;
    QVERIFY(waitUntil([&] { return manager.terminal().cardIssuer()->state() == manager::CardIssuer::Ready; }));
    manager.diagnostics()->setDisposalTimeout(4000);

    QVERIFY(testRequest("1", {{"mode", "dispense"}, {"numberOfCards", 1}}));
    QCOMPARE(r.document("/test/response/1", 1, 20000)["result"], QJsonValue(true));
    r.cards.dispenser.setDisposalReported(false);
    QVERIFY(testRequest("2", {{"mode", "dispense"}, {"numberOfCards", 1}}));
    QVERIFY(r.supervisor.waitForMessages(r.base() + "/test/progress", 2, 20000));
    QVERIFY(manager.diagnostics()->testRunning());

    QSignalSpy terminalChanged(&manager.terminal(), &Terminal::stateChanged);
    QCOMPARE(r.document("/test/response/2", 1, 20000)["error"], QJsonValue("Card disposal not reported"));
    QCOMPARE(terminalChanged.count(), 0); // stopped all along the second run
    QVERIFY(waitUntil([&] { return manager.terminal().state() != Terminal::Stopped; }, 5000));
}

QTEST_MAIN(tst_Supervision)
#include "tst_Supervision.moc"

#include "ProgramLane.h"

#include "app/IniFile.h"

#include "fakes/AwkwardPasswords.h"
#include "fakes/MqttPeer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The real program's secrets, swept for: the MQTT password, the settings PIN, the API key and
// the cameras' URL passwords never appear in anything it publishes on the broker, nor anywhere
// in its log, through start-up, a supervisor's change, a hostile heartbeat answer and an info
// request; nor do URL passwords that hold a blank, a quote, a backslash or an "@", whichever of
// these doors they came through.
class tst_ProgramSecrets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void secretsNeverLeave();

private:
    std::unique_ptr<TestCertificates> m_certificates;
};

void tst_ProgramSecrets::initTestCase()
{
    m_certificates = std::make_unique<TestCertificates>();
    QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->errorString()));
}

void tst_ProgramSecrets::secretsNeverLeave()
{
    ProgramLane::Setup setup;
    setup.heartbeatSec = 2;
    setup.mqttUsername = QStringLiteral("lane");
    setup.mqttPassword = QStringLiteral("Mq-Pass-8134");
    setup.cameraUserInfo = QStringLiteral("vesk:Cam-Pw-2291");
    const QList<AwkwardPassword> awkward = awkwardPasswords();
    const auto awkwardUrl = [&awkward](int i, const char *scheme, const char *hostPort) {
        return QStringLiteral("%1://%2@%3").arg(QLatin1String(scheme), awkward.at(i).userInfo(), QLatin1String(hostPort));
    };
    setup.extraConfig = QStringLiteral("[gui]\nsettingsPin=90417253\n")
        + QString::fromUtf8(IniFile::format({{QStringLiteral("barrier/address"), awkwardUrl(0, "tcp", "127.0.0.1:502")},
                                             {QStringLiteral("esb/url"), awkwardUrl(5, "https", "127.0.0.1:9")}}));
    ProgramLane lane(*m_certificates, setup);
    lane.backOffice.setApiKey(QStringLiteral("Api-Key-6620"));
    QVERIFY(lane.startFakes());
    MqttPeer everything(QStringLiteral("sweep"));
    QVERIFY(everything.connectTo(lane.broker));
    QVERIFY(everything.subscribe(QStringLiteral("#")));
    const QString base = QStringLiteral("vesk/ui");

    QVERIFY(lane.startProgram());
    QVERIFY(lane.waitLog(QStringLiteral("[GUIManager] Connected to MQTT broker")));
    QVERIFY(lane.broker.waitForLog(QStringLiteral("\t%1/test/cancel/request/+ (QoS 0)").arg(base)));
    QVERIFY(everything.waitForMessages(base + QStringLiteral("/config")));

    // A supervisor's change: a new PIN and a camera with credentials of its own.
    const QJsonObject change{
        {QStringLiteral("gui"), QJsonObject{{QStringLiteral("settingsPin"), QStringLiteral("36925814")},
                                            {QStringLiteral("animSwitchSec"), 2}}},
        {QStringLiteral("cameras"), QJsonObject{{QStringLiteral("ccr1"), QStringLiteral("http://ops:Ccr-Pw-4417@127.0.0.1:9")},
                                                {QStringLiteral("ccr2"), awkwardUrl(4, "http", "127.0.0.1:9")}}},
        {QStringLiteral("barrier"), QJsonObject{{QStringLiteral("address"), awkwardUrl(2, "tcp", "127.0.0.1:502")}}},
        {QStringLiteral("esb"), QJsonObject{{QStringLiteral("url"), awkwardUrl(1, "https", "127.0.0.1:9")}}}};
    QVERIFY(everything.publish(base + QStringLiteral("/config/set"), QJsonDocument(change).toJson(), 1));
    QVERIFY(everything.waitForMessages(base + QStringLiteral("/config"), 2));

    // A back office (or whoever answers in its place) pushing secrets, a camera with credentials
    // and a link in clear.
    const QJsonArray pushed{
        QJsonObject{{QStringLiteral("name"), QStringLiteral("mqtt/password")}, {QStringLiteral("value"), QStringLiteral("Hb-Pw-5521")}},
        QJsonObject{{QStringLiteral("name"), QStringLiteral("gui/settingsPin")}, {QStringLiteral("value"), QStringLiteral("11223344")}},
        QJsonObject{{QStringLiteral("name"), QStringLiteral("card-bo/url")}, {QStringLiteral("value"), QStringLiteral("http://127.0.0.1:9")}},
        QJsonObject{{QStringLiteral("name"), QStringLiteral("cameras/ccr2")},
                    {QStringLiteral("value"), QStringLiteral("http://x:Hb-Cam-7731@127.0.0.1:9")}},
        QJsonObject{{QStringLiteral("name"), QStringLiteral("barrier/address")}, {QStringLiteral("value"), awkwardUrl(3, "tcp", "127.0.0.1:502")}},
        QJsonObject{{QStringLiteral("name"), QStringLiteral("card-bo/hbPolicy")}, {QStringLiteral("value"), awkwardUrl(6, "https", "127.0.0.1:9")}},
        QJsonObject{{QStringLiteral("name"), QStringLiteral("cameras/ccr1")}, {QStringLiteral("value"), awkwardUrl(7, "http", "127.0.0.1:9")}},
        QJsonObject{{QStringLiteral("name"), QStringLiteral("esb/url")}, {QStringLiteral("value"), awkwardUrl(8, "https", "127.0.0.1:9")}},
    };
    const int beats = lane.backOffice.count(FakeBackOffice::Heartbeat);
    lane.backOffice.setHeartbeatAnswer(QJsonObject{
        {QStringLiteral("configUpdatedAt"), QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate)},
        {QStringLiteral("config"), pushed}});
    // The first heartbeats come 30 s apart, whatever the interval.
    QVERIFY(lane.waitLog(QStringLiteral("[Backend::CardBO] WARN: New configuration received"), 1, 60000));
    // One more heartbeat, whose body carries the pushed camera URL.
    QVERIFY2(waitUntil([&] { return lane.backOffice.count(FakeBackOffice::Heartbeat) >= beats + 2; }, 60000),
             qPrintable(lane.tail(40)));
    QVERIFY(lane.backOffice.last(FakeBackOffice::Heartbeat).body.contains("Hb-Cam-7731"));
    QCOMPARE(lane.backOffice.last(FakeBackOffice::Heartbeat).json.value(QStringLiteral("config")).toArray().contains(
                 QJsonObject{{QStringLiteral("name"), QStringLiteral("barrier/address")},
                             {QStringLiteral("type"), QStringLiteral("STR")},
                             {QStringLiteral("value"), awkwardUrl(3, "tcp", "127.0.0.1:502")}}),
             true);

    QVERIFY(everything.publish(base + QStringLiteral("/info/get"), QByteArray(), 1));
    QVERIFY(everything.waitForMessages(base + QStringLiteral("/info"), 2));
    QVERIFY(lane.stopProgram());
    // What the sweep rests on: the hostile answer was read, and the URLs were there, masked.
    QVERIFY(lane.count(QStringLiteral("[Backend::CardBO] WARN: Configuration entry refused : mqtt/password")) > 0);
    QVERIFY(lane.count(QStringLiteral("http://****@127.0.0.1:9")) > 0);
    QVERIFY(lane.count(QStringLiteral("tcp://****@127.0.0.1:502")) > 0);

    const QStringList secrets{setup.mqttPassword, QStringLiteral("90417253"), QStringLiteral("36925814"),
                              lane.backOffice.apiKey(), QStringLiteral("Cam-Pw-2291"), QStringLiteral("Ccr-Pw-4417"),
                              QStringLiteral("Hb-Pw-5521"), QStringLiteral("11223344"), QStringLiteral("Hb-Cam-7731")};
    QStringList halves;
    for (const AwkwardPassword &pw : awkward)
        halves << pw.head << pw.tail;
    QStringList found;
    for (const MqttPeer::Message &message : everything.messages()) {
        if (message.topic == base + QStringLiteral("/config/set"))
            continue; // the supervisor's own request
        for (const QString &secret : secrets + halves) {
            if (message.payload.contains(secret.toUtf8()) || message.topic.contains(secret))
                found << QStringLiteral("%1 on %2").arg(secret, message.topic);
        }
    }
    const QStringList lines = lane.lines();
    QVERIFY(lines.size() > 100);
    for (const QString &line : lines) {
        for (const QString &secret : secrets + halves) {
            if (line.contains(secret))
                found << QStringLiteral("%1 in the log: %2").arg(secret, line.left(300));
        }
    }
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
}

QTEST_MAIN(tst_ProgramSecrets)
#include "tst_ProgramSecrets.moc"

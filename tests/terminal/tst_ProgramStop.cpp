#include "ProgramLane.h"

#include "backend/OtherConnection.h"
#include "fakes/FakeUpdateService.h"
#include "fakes/MqttPeer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <signal.h>

// The real program asked to stop by the system (a shutdown, its service manager) or from a
// terminal (Ctrl-C): it ends as the operator's Exit ends it.
class tst_ProgramStop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void signalRunsTheTeardown_data();
    void signalRunsTheTeardown();
    void signalDuringACardOperation_data();
    void signalDuringACardOperation();

private:
    std::unique_ptr<TestCertificates> m_certificates;
    std::unique_ptr<ProgramLane> m_lane;
};

void tst_ProgramStop::initTestCase()
{
    m_certificates = std::make_unique<TestCertificates>();
    QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->errorString()));
}

void tst_ProgramStop::cleanup()
{
    if (m_lane && QTest::currentTestFailed())
        qWarning().noquote() << "The program's log:\n" << m_lane->tail(400);
    m_lane.reset();
}

void tst_ProgramStop::signalRunsTheTeardown_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("name");

    QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
    QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
}

// What only the teardown stores (the store refused it while the program ran, and no heartbeat
// came since to store it again) is stored when the program is asked to stop, and the program
// exits 0: what the back office must still hear, the card owed to its driver.
void tst_ProgramStop::signalRunsTheTeardown()
{
    QFETCH(int, signal);
    QFETCH(QString, name);

    ProgramLane::Setup setup;
    setup.model = "KTW4163";
    // One heartbeat at the start, none after it: nothing but the teardown stores again.
    setup.heartbeatSec = 3600;
    setup.collectTimeoutSec = 600;
    setup.extraConfig = "[topics]\nupdate=vesk/update\n";
    m_lane = std::make_unique<ProgramLane>(*m_certificates, setup);
    ProgramLane &lane = *m_lane;
    FakeUpdateService updates(QStringLiteral("vesk/update"));
    QVERIFY(lane.startFakes());
    QVERIFY(updates.start(lane.broker));
    QVERIFY(lane.startProgram());
    QVERIFY(lane.waitLog("[CollectEngine] Enabled card auto-accept", 1, 30000));
    QVERIFY(lane.waitLog("[Backend::CardBO] State changed : (2) Online", 1, 30000));
    MqttPeer supervisor(QStringLiteral("supervisor"));
    QVERIFY(supervisor.connectTo(lane.broker));
    QVERIFY(supervisor.subscribe(QStringLiteral("vesk/ui/status")));

    // The disk fills up.
    OtherConnection store(QDir(lane.dir()).filePath(QStringLiteral("terminal.db")));
    QVERIFY(store.exec("CREATE TRIGGER diskFull BEFORE INSERT ON Parameters BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    // An install ends; the back office does not take its report.
    lane.backOffice.setResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(503, QJsonObject()));
    updates.setState("Installing");
    updates.publishStatus();
    QVERIFY(lane.waitLog("[Backend::CardBO] Sending progress : [0%%] Installing"));
    updates.publishProgress(204, 100, "Installed");
    QVERIFY(lane.waitLog("[Backend::CardBO] Sending progress : [100%%] Updated"));
    QVERIFY(lane.waitLog("[Backend::CardBO] ERROR: Operation failed : (503)", 2));
    // A driver's card of another customs office, handed back into the mouth and not taken yet.
    QVERIFY(lane.insertCard(FakeCard::rudi("F0001", 99)));
    QVERIFY(lane.waitLog("[CollectEngine] WARN: Wrong customs id. Returning card : F0001"));
    QVERIFY(lane.waitLog("[Terminal] WARN: Card owed to its driver not stored : mouth"));
    // Room again on the disk; nothing has stored them since.
    QVERIFY(store.exec("DROP TRIGGER diskFull"));
    const auto param = [&store](const QString &key) {
        return store.column(QStringLiteral("SELECT value FROM Parameters WHERE key = '%1'").arg(key)).value(0);
    };
    QVERIFY(param("cardReturnOwed") != QLatin1String("mouth"));
    QVERIFY(!param("updateInstalls").contains("204"));

    supervisor.clear();
    QVERIFY(lane.signalProgram(signal));
    QCOMPARE(lane.exitStatus(), QProcess::NormalExit);
    QCOMPARE(lane.exitCode(), 0);
    QCOMPARE(lane.count("Stopping on signal " + name), 1);
    QCOMPARE(param("cardReturnOwed"), QString("mouth"));
    const QJsonObject record = QJsonDocument::fromJson(param("updateInstalls").toUtf8()).object();
    QCOMPARE(record.value("ends").toArray(), (QJsonArray{"1:204"}));
    // The supervision link hears the terminal gone.
    QVERIFY(waitUntil([&] {
        const QList<MqttPeer::Message> said = supervisor.messages(QStringLiteral("vesk/ui/status"));
        return !said.isEmpty() && QJsonDocument::fromJson(said.last().payload).object() == QJsonObject{{"service", false}};
    }));
}

void tst_ProgramStop::signalDuringACardOperation_data()
{
    // The command the driver's card waits on as the stop comes, unanswered: the reader's or the
    // dispenser's.
    QTest::addColumn<bool>("reader");
    QTest::addColumn<QString>("command");

    QTest::newRow("card written") << true << "card/write";
    QTest::newRow("card presented") << false << "eject";
}

// The system stops the program while a driver's card is being written at the reader and the
// reader does not answer: the teardown runs with the command still unanswered, and the program
// ends as it should, exit code 0.
void tst_ProgramStop::signalDuringACardOperation()
{
    QFETCH(bool, reader);
    QFETCH(QString, command);

    m_lane = std::make_unique<ProgramLane>(*m_certificates);
    ProgramLane &lane = *m_lane;
    QVERIFY(lane.startFakes());
    QVERIFY(lane.startProgram());
    QVERIFY(lane.waitLog("[IssueEngine] Card prepared : C0001", 1, 30000));
    QVERIFY(lane.waitLog("[Terminal] State changed : (2) Ready "));
    QVERIFY(lane.vehicleArrives());
    QVERIFY(lane.waitLog("[IssueEngine] State changed : (2)DataCollect -> (3)WaitUser"));
    FakeService &service = reader ? static_cast<FakeService &>(lane.cards.rfid) : lane.cards.dispenser;
    const int asked = service.count(command);
    service.silence(command);
    QVERIFY(lane.pressButton());
    QVERIFY(waitUntil([&] { return service.count(command) > asked; }, 15000));

    QVERIFY(lane.signalProgram(SIGTERM));
    QCOMPARE(lane.exitStatus(), QProcess::NormalExit);
    QCOMPARE(lane.exitCode(), 0);
    QCOMPARE(lane.count("Stopping on signal SIGTERM"), 1);
}

QTEST_MAIN(tst_ProgramStop)
#include "tst_ProgramStop.moc"

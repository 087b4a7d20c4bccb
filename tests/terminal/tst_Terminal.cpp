#include "TerminalRig.h"

#include "backend/OtherConnection.h"

#include "fakes/LogCapture.h"
#include "fakes/MqttPeer.h"
#include "terminal/CollectEngine.h"
#include "terminal/IssueEngine.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {

// The operations of the progress reports the back office received, in order.
QStringList reportedOperations(TerminalRig &lane)
{
    QStringList names;
    for (const FakeBackOffice::Request &request : lane.backOffice.requests(FakeBackOffice::OperationStatus))
        names << request.query.queryItemValue(QStringLiteral("operation"));
    return names;
}

// The same with their percentages, "operation:percent".
QStringList reportedSteps(TerminalRig &lane)
{
    QStringList steps;
    for (const FakeBackOffice::Request &request : lane.backOffice.requests(FakeBackOffice::OperationStatus))
        steps << request.query.queryItemValue(QStringLiteral("operation")) + QLatin1Char(':')
                     + request.query.queryItemValue(QStringLiteral("progress"));
    return steps;
}

// The record of installs as the store holds it.
QJsonObject installRecord(TerminalRig &lane)
{
    const QString text = lane.terminal->database()->param(QStringLiteral("updateInstalls")).toString();
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// The ends the back office has still to hear, "number:code" oldest first, comma-separated.
QString endsListed(TerminalRig &lane)
{
    QStringList ends;
    for (const QJsonValue &end : installRecord(lane).value(QStringLiteral("ends")).toArray())
        ends << end.toString();
    return ends.join(QLatin1Char(','));
}

// The last end's code as the store holds it.
int lastEndStored(TerminalRig &lane)
{
    return installRecord(lane).value(QStringLiteral("lastEnd")).toInt();
}

// Heartbeats close together, so that a test sees the link answered (or not) within seconds.
bool beatFast(TerminalRig &lane)
{
    lane.config->set(QStringLiteral("card-bo/hbIntervalSec"), 1);
    lane.terminal->cardBO()->setDefaultTickInterval(200);
    lane.terminal->stop();
    lane.terminal->start();
    return waitUntil([&] { return lane.terminal->cardBO()->state() == Backend::CardBO::Online; }, 10000);
}

// Waits for `beats` more heartbeats the back office answered.
bool heartbeatsAnswered(TerminalRig &lane, int beats)
{
    const int before = lane.backOffice.count(FakeBackOffice::Heartbeat);
    return waitUntil([&] { return lane.backOffice.count(FakeBackOffice::Heartbeat) >= before + beats; }, 10000 + 2000 * beats);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Replaces a file the way editors and installers do: a new file renamed over the old one.
bool replaceFile(const QString &path, const QByteArray &bytes)
{
    const QString temporary = path + QStringLiteral(".new");
    return writeFile(temporary, bytes) && QFile::remove(path) && QFile::rename(temporary, path);
}

} // namespace

// The terminal: its ids, its state with its reasons, the choice of the engine,
// start and stop, the update progress and the simulation topics.
class tst_Terminal : public TerminalTestCase
{
    Q_OBJECT

private slots:
    void stateAndReason_data();
    void stateAndReason();
    void readyOnlyOnceTheIssuerServes_data();
    void readyOnlyOnceTheIssuerServes();
    void stateLinesAndBlock();
    void idSources_data();
    void idSources();
    void idFileFollowed();
    void idFileCreatedLater_data();
    void idFileCreatedLater();
    void idsReloadedAtStart();
    void idsReloadedOnTerminalKeys();
    void engineFollowsTheDispenserModel();
    void releasedEngineLeavesNothingBehind();
    void stopAndStartAgain();
    void stopMakesNoEngine();
    void modelChangedWhileStopped_data();
    void modelChangedWhileStopped();
    void emptyModelWhileACardWaits();
    void updateProgress_data();
    void updateProgress();
    void updateProgressKeptWhileAway_data();
    void updateProgressKeptWhileAway();
    void updateProgressRefusedIsNotTakenAsReported();
    void updateInstallRefusedTwice();
    void updateEndReportedOnce_data();
    void updateEndReportedOnce();
    void untakenEndsFromTheStore_data();
    void untakenEndsFromTheStore();
    void secondUpdateEndingWhileAway();
    void failedInstallToldOnceAsTheNextOneRuns();
    void sameEndAfterIdleToldOnce();
    void endReportAnswered_data();
    void endReportAnswered();
    void lastWordIsTheNewest_data();
    void lastWordIsTheNewest();
    void identicalEndsStayTwo();
    void installStateKeptThroughStoreRefusals_data();
    void installStateKeptThroughStoreRefusals();
    void oldEndKeptAtRenewalIsNoNews_data();
    void oldEndKeptAtRenewalIsNoNews();
    void downloadThatNeverInstalls_data();
    void downloadThatNeverInstalls();
    void updateServiceSlowerThanTheHeartbeat();
    void installEndedWhileAwayToldAsTheServiceAnswersLate_data();
    void installEndedWhileAwayToldAsTheServiceAnswersLate();
    void installEndingOffTheBroker();
    void keptEndAsTheNextUpdateRuns_data();
    void keptEndAsTheNextUpdateRuns();
    void heartbeatVersionBeforeTheServiceSpeaks_data();
    void heartbeatVersionBeforeTheServiceSpeaks();
    void endHeardByItsCodesAloneToldOnce_data();
    void endHeardByItsCodesAloneToldOnce();
    void keptEndToldOnceTheStatusCatchesUp_data();
    void keptEndToldOnceTheStatusCatchesUp();
    void simulationTopics_data();
    void simulationTopics();
    void simulationWithoutEngine();
    void simulationWhileStopped();
    void simulationAfterReconnection();
    void retainedSimulationIgnored_data();
    void retainedSimulationIgnored();
    void simulatedTriggerFlood();

private:
    bool publish(const QString &topic);
    std::unique_ptr<MqttPeer> m_peer;
};

bool tst_Terminal::publish(const QString &topic)
{
    if (!m_peer) {
        m_peer = std::make_unique<MqttPeer>(QStringLiteral("simulation"));
        if (!m_peer->connectTo(m_broker))
            return false;
    }
    return m_peer->publish(topic, QByteArray("{}"), 1);
}

void tst_Terminal::stateAndReason_data()
{
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("customsId");
    QTest::addColumn<QString>("locationId");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<bool>("jammed");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("engine");

    const int ready = Terminal::Ready;
    const int error = Terminal::Error;
    QTest::newRow("vending, all known") << "SN-1" << "12" << "7" << "KTV52817" << true << false << ready << "" << true;
    QTest::newRow("collection, all known") << "SN-1" << "12" << "7" << "KTW4163" << true << false << ready << "" << true;
    QTest::newRow("no device id") << "" << "12" << "7" << "KTV52817" << true << false << error << "Missing Device id" << false;
    QTest::newRow("no customs id") << "SN-1" << "" << "" << "KTV52817" << true << false << error << "Missing Customs id" << false;
    QTest::newRow("customs id no number") << "SN-1" << "ATH" << "7" << "KTV52817" << true << false << error
                                          << "Invalid Customs id" << false;
    QTest::newRow("no location id") << "SN-1" << "12" << "" << "KTV52817" << true << false << error
                                    << "Missing Location id" << false;
    QTest::newRow("unknown model") << "SN-1" << "12" << "7" << "KTV5281" << true << false << error
                                   << "Missing Terminal type" << false;
    QTest::newRow("model in other case") << "SN-1" << "12" << "7" << "ktw4163" << true << false << error
                                         << "Missing Terminal type" << false;
    QTest::newRow("not registered") << "SN-1" << "12" << "7" << "KTV52817" << false << false << error
                                    << "Terminal not registered" << true;
    QTest::newRow("hardware before data") << "" << "12" << "7" << "KTV52817" << true << true << error
                                          << "Dispenser jammed" << false;
    QTest::newRow("data before the back office") << "SN-1" << "12" << "" << "KTV52817" << false << false << error
                                                 << "Missing Location id" << false;
}

void tst_Terminal::stateAndReason()
{
    QFETCH(QString, deviceId);
    QFETCH(QString, customsId);
    QFETCH(QString, locationId);
    QFETCH(QString, model);
    QFETCH(bool, registered);
    QFETCH(bool, jammed);
    QFETCH(int, state);
    QFETCH(QString, reason);
    QFETCH(bool, engine);

    LaneSetup setup;
    setup.deviceId = deviceId;
    setup.customsId = customsId;
    setup.locationId = locationId;
    setup.model = model;
    setup.registered = registered;
    TerminalRig &lane = rig(setup);
    lane.dispenser().setJammed(jammed);
    if (!registered) // registration refused: the link stays unregistered
        lane.backOffice.setResponse(FakeBackOffice::Register, FakeHttpResponse::json(500, QJsonObject()));
    QVERIFY(lane.start(false));

    QVERIFY2(waitUntil([&] { return int(lane.terminal->state()) == state && lane.terminal->reason() == reason; }, 10000),
             qPrintable(QString("%1 %2").arg(int(lane.terminal->state())).arg(lane.terminal->reason())));
    // Made the first time everything else passed, then kept whatever the state.
    QCOMPARE(!lane.terminal->engine().isNull(), engine);
}

void tst_Terminal::readyOnlyOnceTheIssuerServes_data()
{
    QTest::addColumn<bool>("dispenserStatus"); // the dispenser reports its status (its info always)
    QTest::addColumn<bool>("late");            // the reader is heard only after the time allowed
    QTest::addColumn<QString>("waiting");      // the terminal's reason in Init meanwhile

    QTest::newRow("reader heard in time") << true << false << "RFID not heard";
    QTest::newRow("reader heard late") << true << true << "RFID not heard";
    QTest::newRow("no card device heard") << false << true << "Card devices not heard";
}

// The dispenser's first report names the lane's type before the card issuer has taken it in, and
// a reader never heard cannot write a card: a Ready then would show the back office and the
// driver a lane that cannot move a card. The terminal waits in Init saying why, out of order
// naming the reader once the time allowed to hear it has passed, and Ready once the reader is
// heard, never before the card issuer.
void tst_Terminal::readyOnlyOnceTheIssuerServes()
{
    QFETCH(bool, dispenserStatus);
    QFETCH(bool, late);
    QFETCH(QString, waiting);

    LogCapture log;
    LaneSetup setup;
    setup.readerService = false;
    TerminalRig &lane = rig(setup);
    lane.dispenser().setStatusFrozen(!dispenserStatus);
    QVERIFY(lane.start(false));
    manager::CardIssuer *issuer = lane.terminal->cardIssuer();
    issuer->setHearingLimit(late ? 1000 : 60000);
    WAIT_COMPARE(lane.terminal->reason(), waiting);
    QCOMPARE(lane.terminal->state(), Terminal::Init);
    QVERIFY(lane.terminal->engine()); // made, and waiting for the issuer
    QCOMPARE(lane.session()->state(), Session::Idle);
    if (late) {
        WAIT_COMPARE(lane.terminal->state(), Terminal::Error);
        QCOMPARE(lane.terminal->reason(), QString("RFID not heard"));
        QCOMPARE(issuer->selfTestRefusal(), QString("Card issuer cannot serve : RFID not heard"));
    } else {
        QTest::qWait(500);
        QCOMPARE(lane.terminal->state(), Terminal::Init);
    }
    QCOMPARE(lane.dispenser().count("issue"), 0);

    lane.dispenser().setStatusFrozen(false);
    QVERIFY(lane.rfid().start(m_broker));
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    QVERIFY(lane.cardPrepared("C0001"));
    const QStringList lines = log.texts();
    const auto first = [&](const QString &text) {
        return int(std::find_if(lines.cbegin(), lines.cend(), [&](const QString &line) { return line.startsWith(text); })
                   - lines.cbegin());
    };
    const int issuerReady = first("[CardIssuer] State changed : (2) Ready");
    QVERIFY(issuerReady < lines.size());
    QCOMPARE(std::min(first("[Terminal] State changed : (2) Ready"), issuerReady), issuerReady);
}

void tst_Terminal::stateLinesAndBlock()
{
    LaneSetup setup;
    setup.model = "";
    TerminalRig &lane = rig(setup);
    LogCapture log;
    QVERIFY(lane.start(false));
    WAIT_COMPARE(lane.terminal->reason(), QString("Missing Terminal type"));

    QVERIFY(log.contains(QtInfoMsg, "[Terminal] State changed : (3) Error (reason=Missing Terminal type)"));
    QVERIFY(log.contains(QtInfoMsg, "[Terminal]  Reason     : Missing Terminal type"));
    log.clear();
    lane.terminal->updateState();
    lane.terminal->updateState();
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] Check state"), 2);
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] State changed"), 0);
    QCOMPARE(log.count(QtInfoMsg, "TERMINAL STATE"), 0);

    log.clear();
    lane.dispenser().setModel("KTV52817");
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    const QStringList lines = log.texts(QtInfoMsg);
    const int at = lines.indexOf("[Terminal] State changed : (2) Ready ");
    QVERIFY2(at >= 0, qPrintable(lines.join('\n')));
    const QString rule = "[Terminal] " + QString(49, '-');
    const QStringList block = lines.mid(at + 1, 18);
    QCOMPARE(block.size(), 18);
    QCOMPARE(block.at(0), rule);
    QCOMPARE(block.at(1), QString("[Terminal]  TERMINAL STATE"));
    QCOMPARE(block.at(2), rule);
    QCOMPARE(block.at(3), QString("[Terminal]  Serial Num : SN-1"));
    QCOMPARE(block.at(4), QString("[Terminal]  Type       : CARD_VENDING_MACHINE"));
    QCOMPARE(block.at(5), QString("[Terminal]  State      : Ready"));
    QCOMPARE(block.at(6), QString("[Terminal]  Reason     : "));
    QVERIFY(block.at(7).startsWith("[Terminal]  Customs    : (12) "));
    QVERIFY(block.at(8).startsWith("[Terminal]  Location   : (7) "));
    QVERIFY(QRegularExpression("^\\[Terminal\\]  Uptime     : \\d+$").match(block.at(9)).hasMatch());
    QCOMPARE(block.at(10), rule);
    QCOMPARE(block.at(11), QString("[Terminal]  RFID       : active"));
    QCOMPARE(block.at(12), QString("[Terminal]  Dispenser  : active"));
    QVERIFY(block.at(13) == "[Terminal]  Barrier    : inactive" || block.at(13) == "[Terminal]  Barrier    : active");
    QCOMPARE(block.at(14), QString("[Terminal]  Loop       : free"));
    QCOMPARE(block.at(15), rule);
    QVERIFY(QRegularExpression("^\\[Terminal\\]  Card BO    : [0-4]$").match(block.at(16)).hasMatch());
    QCOMPARE(block.at(17), rule);

    // The uptime is the machine's, in whole seconds.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    QVERIFY(qAbs(lane.terminal->uptime() - int(now.tv_sec)) <= 1);
}

void tst_Terminal::idSources_data()
{
    QTest::addColumn<QString>("value");     // configured; "FILE" stands for the test's file
    QTest::addColumn<QByteArray>("content"); // of the file; absent when null
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("line");      // logged

    QTest::newRow("literal") << "SN-77" << QByteArray() << "SN-77" << "[Terminal] Device ID changed : SN-77";
    QTest::newRow("file, line feed") << "FILE" << QByteArray("SN-0042\n") << "SN-0042"
                                     << "[Terminal] Device ID changed : SN-0042";
    QTest::newRow("file, NUL and more") << "FILE" << QByteArray("SN-9\0junk", 9) << "SN-9"
                                        << "[Terminal] Device ID changed : SN-9";
    QTest::newRow("file of blanks") << "FILE" << QByteArray(" \t\r\n ") << "" << "";
    QTest::newRow("UTF-8, trimmed") << "FILE" << QByteArray("  ΤΕΡΜ-1 \n") << QString::fromUtf8("ΤΕΡΜ-1")
                                    << QString::fromUtf8("[Terminal] Device ID changed : ΤΕΡΜ-1");
    QTest::newRow("missing file") << "/nonexistent-vorn/serial" << QByteArray() << ""
                                  << "[Terminal] ERROR: File does not exist : /nonexistent-vorn/serial";
    QTest::newRow("a dot makes a path") << "serial.txt" << QByteArray() << ""
                                        << "[Terminal] ERROR: File does not exist : serial.txt";
    QTest::newRow("a folder") << "/tmp" << QByteArray() << "" << "[Terminal] ERROR: Could not open file : /tmp";
    // Only one short token is an id: another file named here must not come out as one.
    const QString noId = "[Terminal] ERROR: File FILE holds no id (one line of at most 64 printable characters without blanks)";
    QTest::newRow("64 characters") << "FILE" << QByteArray(64, 'S') << QString(64, 'S')
                                   << "[Terminal] Device ID changed : " + QString(64, 'S');
    QTest::newRow("65 characters") << "FILE" << QByteArray(65, 'S') << "" << noId;
    QTest::newRow("a settings file") << "FILE" << QByteArray("[mqtt]\npassword=Mq-Pass-1\n[gui]\nsettingsPin=5730\n")
                                     << "" << noId;
    QTest::newRow("a key file") << "FILE"
                                << QByteArray("-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n") << ""
                                << noId;
    QTest::newRow("two words") << "FILE" << QByteArray("SN 1\n") << "" << noId;
    QTest::newRow("escape character") << "FILE" << QByteArray("SN\x1b[2J1") << "" << noId;
    // A memory chip's image: the id, then padding well past what is read.
    QTest::newRow("id before 8 KiB of padding") << "FILE" << QByteArray("SN-5").append(QByteArray(8192, '\0')) << "SN-5"
                                                << "[Terminal] Device ID changed : SN-5";
    // A pipe with no writer: opened, it would hold the start for good.
    QTest::newRow("a pipe") << "FIFO" << QByteArray() << "" << "[Terminal] ERROR: Could not open file : FILE";
    // The same rule for an id given as it stands: the settings file too must not put a line
    // break into topics, requests, log lines and cards.
    const QString literal = "[Terminal] ERROR: terminal/deviceId holds no id (at most 64 printable characters "
                            "without blanks) : ";
    QTest::newRow("literal of 64 characters") << QString(64, 'S') << QByteArray() << QString(64, 'S')
                                              << "[Terminal] Device ID changed : " + QString(64, 'S');
    QTest::newRow("literal of 65 characters") << QString(65, 'S') << QByteArray() << "" << literal + QString(65, 'S');
    QTest::newRow("literal of two words") << "SN 1" << QByteArray() << "" << literal + "SN 1";
    // As the settings file writes a line break and an escape character.
    QTest::newRow("literal of two lines") << "SN-1\\nState: Ready" << QByteArray() << ""
                                          << literal + "SN-1\\nState: Ready";
    QTest::newRow("literal with an escape character") << "SN\\x1b[2J1" << QByteArray() << "" << literal + "SN\\x1b[2J1";
}

void tst_Terminal::idSources()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, content);
    QFETCH(QString, id);
    QFETCH(QString, line);

    QTemporaryDir files;
    if (value == "FILE") {
        value = files.filePath("serialnumber");
        QVERIFY(writeFile(value, content));
        line.replace("FILE", value);
    } else if (value == "FIFO") {
        value = files.filePath("serialnumber");
        QCOMPARE(::mkfifo(QFile::encodeName(value).constData(), 0600), 0);
        line.replace("FILE", value);
    }
    LaneSetup setup;
    setup.deviceId = value;
    LogCapture log;
    TerminalRig &lane = rig(setup);
    QVERIFY(lane.start(false));
    QCOMPARE(lane.terminal->serialNum(), id);
    if (!line.isEmpty())
        QVERIFY2(log.texts().contains(line), qPrintable(log.texts().filter("[Terminal]").join('\n')));
    if (value == "serial.txt") // the working folder is watched for it, as an absolute path
        QVERIFY(log.contains(QtInfoMsg, "[Terminal] Watching path for file creation : " + QDir::currentPath()));
    if (id.isEmpty())
        WAIT_COMPARE(lane.terminal->reason(), QString("Missing Device id"));
}

// A watched id file: changed in place, replaced, written with the same id, removed and back.
void tst_Terminal::idFileFollowed()
{
    QTemporaryDir files;
    const QString path = files.filePath("customsId");
    QVERIFY(writeFile(path, "12\n"));
    LaneSetup setup;
    setup.customsId = path;
    TerminalRig &lane = rig(setup);
    QVERIFY(lane.start());
    QCOMPARE(lane.terminal->customsId(), QString("12"));
    QSignalSpy changed(lane.terminal.get(), &Terminal::customsIdChanged);
    LogCapture log;

    QVERIFY(writeFile(path, "13\n"));
    WAIT_COMPARE(lane.terminal->customsId(), QString("13"));
    QVERIFY(log.contains(QtInfoMsg, "[Terminal] File changed : " + path));
    QVERIFY(log.contains(QtInfoMsg, "[Terminal] Customs ID changed : 13"));

    QVERIFY(replaceFile(path, "14"));
    WAIT_COMPARE(lane.terminal->customsId(), QString("14"));
    // Still watched after the rename.
    QVERIFY(writeFile(path, "15"));
    WAIT_COMPARE(lane.terminal->customsId(), QString("15"));
    QCOMPARE(changed.count(), 3);

    log.clear();
    QVERIFY(writeFile(path, "15\n"));
    QVERIFY(waitUntil([&] { return log.contains(QtInfoMsg, "[Terminal] File changed : " + path); }));
    QCOMPARE(changed.count(), 3);

    QVERIFY(QFile::remove(path));
    WAIT_COMPARE(lane.terminal->customsId(), QString());
    WAIT_COMPARE(lane.terminal->reason(), QString("Missing Customs id"));
    QVERIFY(writeFile(path, "16"));
    WAIT_COMPARE(lane.terminal->customsId(), QString("16"));
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
}

void tst_Terminal::idFileCreatedLater_data()
{
    QTest::addColumn<QString>("folders"); // missing at start too, made before the file
    QTest::newRow("folder there") << "";
    QTest::newRow("folders missing too") << "a/b";
}

void tst_Terminal::idFileCreatedLater()
{
    QFETCH(QString, folders);

    QTemporaryDir files;
    const QString dir = folders.isEmpty() ? files.path() : files.filePath(folders);
    const QString path = dir + "/locationId";
    LaneSetup setup;
    setup.locationId = path;
    LogCapture log;
    TerminalRig &lane = rig(setup);
    QVERIFY(lane.start(false));
    WAIT_COMPARE(lane.terminal->reason(), QString("Missing Location id"));
    // The nearest folder that exists.
    QVERIFY2(log.contains(QtInfoMsg, "[Terminal] Watching path for file creation : " + files.path()),
             qPrintable(log.texts().filter("[Terminal]").join('\n')));

    if (!folders.isEmpty()) {
        QVERIFY(QDir().mkpath(dir));
        // The watch follows the folders down before the file comes.
        QVERIFY(waitUntil([&] { return log.contains(QtInfoMsg, "[Terminal] Watching path for file creation : " + dir); }));
        QCOMPARE(lane.terminal->locationId(), QString());
    }
    QVERIFY(writeFile(path, "7\n"));
    WAIT_COMPARE(lane.terminal->locationId(), QString("7"));
    QVERIFY(log.contains(QtInfoMsg, "[Terminal] File created : " + path));
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
}

// A file replaced while the terminal was stopped is read again when it starts.
void tst_Terminal::idsReloadedAtStart()
{
    QTemporaryDir files;
    const QString path = files.filePath("serialnumber");
    QVERIFY(writeFile(path, "SN-1"));
    LaneSetup setup;
    setup.deviceId = path;
    TerminalRig &lane = rig(setup);
    QVERIFY(lane.start());
    lane.terminal->stop();

    QVERIFY(replaceFile(path, "SN-2"));
    QTest::qWait(300); // a stopped terminal does not follow the file
    QCOMPARE(lane.terminal->serialNum(), QString("SN-1"));

    lane.terminal->start();
    QCOMPARE(lane.terminal->serialNum(), QString("SN-2"));
    QCOMPARE(lane.session()->deviceId(), QString("SN-2"));
    QCOMPARE(lane.terminal->state(), Terminal::Ready);
}

void tst_Terminal::idsReloadedOnTerminalKeys()
{
    QTemporaryDir files;
    const QString path = files.filePath("serialnumber");
    QVERIFY(writeFile(path, "SN-FILE"));
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    LogCapture log;

    lane.config->set("terminal/deviceId", path);
    QCOMPARE(lane.terminal->serialNum(), QString("SN-FILE"));
    QCOMPARE(log.count(QtWarningMsg, "[Terminal] WARN: Configuration changed. Applying."), 1);

    // Several keys at once: one warning, every id read again.
    lane.config->fromJson(QJsonObject{{"terminal", QJsonObject{{"customsId", "21"}, {"locationId", "8"}}}});
    QCOMPARE(lane.terminal->customsId(), QString("21"));
    QCOMPARE(lane.terminal->locationId(), QString("8"));
    QCOMPARE(log.count(QtWarningMsg, "[Terminal] WARN: Configuration changed. Applying."), 2);

    // The old source is no longer followed.
    lane.config->set("terminal/deviceId", "SN-LITERAL");
    QCOMPARE(lane.terminal->serialNum(), QString("SN-LITERAL"));
    QVERIFY(writeFile(path, "SN-OTHER"));
    QTest::qWait(300);
    QCOMPARE(lane.terminal->serialNum(), QString("SN-LITERAL"));

    log.clear();
    lane.config->set("gui/locale", "en_US");
    QCOMPARE(log.count(QtWarningMsg, "[Terminal]"), 0);
}

void tst_Terminal::engineFollowsTheDispenserModel()
{
    TerminalRig &lane = rig();
    QSignalSpy *sessionChanged = nullptr;
    QVERIFY(lane.start());
    sessionChanged = new QSignalSpy(lane.terminal.get(), &Terminal::sessionChanged);
    std::unique_ptr<QSignalSpy> owner(sessionChanged);
    QCOMPARE(lane.terminal->type(), QString("CARD_VENDING_MACHINE"));
    QPointer<Engine> issue = lane.terminal->engine().data();
    QVERIFY(qobject_cast<IssueEngine *>(issue));
    LogCapture log;

    // The same model again changes nothing.
    lane.dispenser().setModel("KTV52817");
    lane.dispenser().publishStatus();
    QTest::qWait(300);
    QCOMPARE(lane.terminal->engine().data(), issue.data());
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] Creating terminal engine"), 0);

    lane.dispenser().setModel("KTW4163");
    WAIT_COMPARE(lane.terminal->type(), QString("CARD_COLLECTION_MACHINE"));
    QVERIFY(!issue); // released at once, without a stop
    QVERIFY(!log.contains(QtInfoMsg, "[IssueEngine] State changed"));
    QVERIFY(qobject_cast<CollectEngine *>(lane.terminal->engine().data()));
    QCOMPARE(sessionChanged->count(), 1);
    QVERIFY(log.contains(QtWarningMsg, "[Terminal] WARN: Dispenser model changed : KTW4163"));
    QVERIFY(log.contains(QtWarningMsg, "[Terminal] WARN: Terminal type changed : CARD_COLLECTION_MACHINE"));
    // The new engine starts over from Stopped.
    QCOMPARE(lane.trail->since(lane.trail->size() - 2), QString("Stopped Idle"));
    QVERIFY(log.contains(QtInfoMsg, "[CollectEngine] State changed : (0)Stopped -> (1)Idle"));
    QCOMPARE(lane.terminal->state(), Terminal::Ready);

    lane.dispenser().setModel("XYZ");
    WAIT_COMPARE(lane.terminal->reason(), QString("Missing Terminal type"));
    QVERIFY(lane.terminal->engine().isNull());
    QCOMPARE(lane.terminal->type(), QString());
}

// An engine released mid-session takes its pending steps with it.
void tst_Terminal::releasedEngineLeavesNothingBehind()
{
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    QVERIFY(lane.cardPrepared());
    const int from = lane.trail->size();
    QVERIFY(lane.pressButton());
    QVERIFY(lane.trail->waitFor(Session::Permission, from) >= 0);
    lane.dispenser().setModel("KTW4163"); // within the 500 ms of Permission
    QVERIFY(lane.trail->waitFor(Session::Stopped, from) >= 0);
    const int after = lane.trail->size();
    QTest::qWait(Engine::PermissionDelayMs + 700);
    QCOMPARE(lane.trail->since(after - 1), QString("Idle"));
    QCOMPARE(lane.rfid().count("card/write"), 0);
}

void tst_Terminal::stopAndStartAgain()
{
    TerminalRig &lane = rig();
    LogCapture log;
    QVERIFY(lane.start());
    QCOMPARE(lane.terminal->state(), Terminal::Ready);
    QCOMPARE(lane.terminal->reason(), QString());

    lane.terminal->stop();
    QCOMPARE(lane.terminal->state(), Terminal::Stopped);
    QCOMPARE(lane.terminal->reason(), QString("User request"));
    QCOMPARE(lane.terminal->cardBO()->state(), Backend::CardBO::Stopped);
    QVERIFY(log.contains(QtInfoMsg, "[Terminal] Stopping Terminal engine"));
    QVERIFY(log.contains(QtInfoMsg, "[Terminal] State changed : (4) Stopped (reason=User request)"));

    // A stopped terminal hears none of its sources.
    log.clear();
    lane.terminal->stop();
    emit lane.terminal->cardBO()->stateChanged();
    lane.dispenser().setJammed(true);
    QVERIFY(waitUntil([&] { return lane.terminal->cardIssuer()->reason() == "Dispenser jammed"; }));
    QCOMPARE(lane.terminal->state(), Terminal::Stopped);
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] Check state"), 0);
    lane.dispenser().setJammed(false);
    QVERIFY(waitUntil([&] { return lane.terminal->cardIssuer()->state() != manager::CardIssuer::Error; }));

    lane.terminal->start();
    QVERIFY(log.contains(QtInfoMsg, "[Terminal] Starting Terminal engine"));
    QCOMPARE(lane.session()->state(), Session::Idle);
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    // Connected once again: one change, one evaluation.
    lane.terminal->start();
    log.clear();
    emit lane.terminal->cardBO()->stateChanged();
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] Check state"), 1);
    log.clear();
    lane.dispenser().setModel("KTW4163");
    WAIT_COMPARE(lane.terminal->type(), QString("CARD_COLLECTION_MACHINE"));
    QCOMPARE(log.count(QtWarningMsg, "[Terminal] WARN: Dispenser model changed : "), 1);
}

// Stopping the back-office link re-evaluates the state while the terminal stops: on an
// unregistered terminal that has no engine yet, that evaluation must not make one and have it
// move a card (a card self-test is about to use the dispenser).
void tst_Terminal::stopMakesNoEngine()
{
    LaneSetup setup;
    setup.model = "";
    setup.registered = false;
    TerminalRig &lane = rig(setup);
    lane.backOffice.setResponse(FakeBackOffice::Register, FakeHttpResponse::json(500, QJsonObject()));
    QVERIFY(lane.start(false));
    QVERIFY(waitUntil([&] { return lane.terminal->cardBO()->state() == Backend::CardBO::NotRegistered; }, 10000));
    lane.dispenser().setModel("KTV52817");
    WAIT_COMPARE(lane.terminal->reason(), QString("Terminal not registered"));
    QVERIFY(lane.terminal->engine().isNull());

    LogCapture log;
    QList<Terminal::State> states;
    QObject context; // stop() drops the terminal's own connections to itself
    QObject::connect(lane.terminal.get(), &Terminal::stateChanged, &context,
                     [&] { states << lane.terminal->state(); });
    lane.terminal->stop();
    QCOMPARE(lane.terminal->state(), Terminal::Stopped);
    // Stopped only: no Ready on the way, whose state block and idle screen would say it serves.
    QCOMPARE(states, QList<Terminal::State>{Terminal::Stopped});
    QVERIFY(!log.contains(QtInfoMsg, "[Terminal]  TERMINAL STATE"));
    QVERIFY(lane.terminal->engine().isNull());
    QCOMPARE(lane.trail->since(0), QString());
    QVERIFY(!log.contains(QtInfoMsg, "[Terminal] Creating terminal engine"));
    QTest::qWait(500);
    QCOMPARE(lane.dispenser().count("issue"), 0);

    // Started again, the engine comes once the checks pass, and is started once.
    log.clear();
    lane.terminal->start();
    QVERIFY(!lane.terminal->engine().isNull());
    QCOMPARE(log.count(QtInfoMsg, "[IssueEngine] Starting engine"), 1);
    QCOMPARE(lane.trail->since(0), QString("Idle"));
    QVERIFY(lane.cardPrepared("C0001"));
    QCOMPARE(lane.dispenser().count("issue"), 1);
}

void tst_Terminal::modelChangedWhileStopped_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("reason"); // empty: Ready
    QTest::newRow("collection model") << "KTW4163" << "CARD_COLLECTION_MACHINE" << "";
    QTest::newRow("no model") << "" << "" << "Missing Terminal type";
    QTest::newRow("the same model") << "KTV52817" << "CARD_VENDING_MACHINE" << "";
}

// The dispenser announces only changes: one made while the terminal was stopped is taken at the
// next start, or a collection dispenser would keep the issue engine.
void tst_Terminal::modelChangedWhileStopped()
{
    QFETCH(QString, model);
    QFETCH(QString, type);
    QFETCH(QString, reason);

    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    QPointer<Engine> before = lane.terminal->engine().data();
    lane.terminal->stop();
    lane.dispenser().setModel(model);
    lane.dispenser().publishStatus();
    WAIT_COMPARE(lane.terminal->dispenser()->model(), model);
    QCOMPARE(lane.terminal->type(), QString("CARD_VENDING_MACHINE"));

    LogCapture log;
    lane.terminal->start();
    QCOMPARE(lane.terminal->type(), type);
    QCOMPARE(lane.terminal->reason(), reason);
    QCOMPARE(lane.terminal->state(), reason.isEmpty() ? Terminal::Ready : Terminal::Error);
    if (type.isEmpty()) {
        QVERIFY(lane.terminal->engine().isNull());
        QVERIFY(!before);
        QCOMPARE(lane.session()->state(), Session::Stopped);
    } else if (type == "CARD_COLLECTION_MACHINE") {
        QVERIFY(qobject_cast<CollectEngine *>(lane.terminal->engine().data()));
        QVERIFY(!before);
        QCOMPARE(log.count(QtInfoMsg, "[CollectEngine] Starting engine"), 1);
        QCOMPARE(lane.session()->state(), Session::Idle);
    } else {
        QCOMPARE(lane.terminal->engine().data(), before.data());
        QCOMPARE(log.count(QtInfoMsg, "[IssueEngine] Starting engine"), 1);
        QCOMPARE(lane.session()->state(), Session::Idle);
    }
}

// A dispenser that reports no model while the driver's card waits in the mouth: the engine is
// stopped before it goes, so no session stays open without an engine to end it.
void tst_Terminal::emptyModelWhileACardWaits()
{
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    QVERIFY(lane.cardPrepared("C0001"));
    const int from = lane.trail->size();
    QVERIFY(lane.pressButton());
    QVERIFY(lane.trail->waitFor(Session::WaitCollect, from) >= 0);
    QVERIFY(waitUntil([&] { return !lane.dispenser().cardInMouth().isNull(); }));
    QPointer<Engine> issue = lane.terminal->engine().data();
    LogCapture log;

    lane.dispenser().setModel("");
    WAIT_COMPARE(lane.terminal->reason(), QString("Missing Terminal type"));
    QVERIFY(!issue);
    QCOMPARE(lane.session()->state(), Session::Stopped);
    QVERIFY(log.contains(QtInfoMsg, "[IssueEngine] State changed : (6)WaitCollect -> (0)Stopped"));

    // The model back: a new engine, and the lane serves again.
    lane.dispenser().driverTakeCard();
    const int back = lane.trail->size();
    lane.dispenser().setModel("KTV52817");
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    QVERIFY(lane.trail->waitFor(Session::Idle, back) >= 0);
    QVERIFY(lane.cardPrepared("C0002"));
}

void tst_Terminal::updateProgress_data()
{
    QTest::addColumn<QString>("state"); // of the update service's status; empty: no status
    QTest::addColumn<int>("code");      // of a progress document after it; 0: none
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("status");    // the update client's then
    QTest::addColumn<QString>("operation"); // of the last updateProgress; empty: none at all
    QTest::addColumn<int>("progress");

    QTest::newRow("downloading") << "Downloading" << 0 << 0 << "Downloading" << "Downloading" << 0;
    QTest::newRow("download percentage") << "Downloading" << 101 << 40 << "Downloading" << "Downloading" << 40;
    QTest::newRow("installing") << "Installing" << 101 << 70 << "Installing" << "Installing" << 0;
    QTest::newRow("installation failed") << "Installing" << 103 << 0 << "Installation failed" << "Installation failed" << 100;
    QTest::newRow("installation success") << "Installing" << 204 << 100 << "Installation success" << "Updated" << 100;
    // No word of an install before it: the service says its end as the terminal listens, news
    // all the same (an install refused at once says nothing before its end).
    QTest::newRow("an end out of nowhere") << "" << 204 << 100 << "Installation success" << "Updated" << 100;
    QTest::newRow("idle") << "Idle" << 0 << 0 << "Idle" << "" << 0;
    QTest::newRow("Failed in capitals") << "Download Failed" << 0 << 0 << "Download Failed" << "" << 0;
}

// The update service's progress as the back office hears of it.
void tst_Terminal::updateProgress()
{
    QFETCH(QString, state);
    QFETCH(int, code);
    QFETCH(int, percent);
    QFETCH(QString, status);
    QFETCH(QString, operation);
    QFETCH(int, progress);

    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    QSignalSpy emitted(lane.terminal.get(), &Terminal::updateProgress);
    if (!state.isEmpty()) {
        lane.updates.setState(state);
        lane.updates.publishStatus();
    }
    if (!state.isEmpty())
        WAIT_COMPARE(update->status(), state);
    if (code != 0)
        lane.updates.publishProgress(code, percent, "step");
    WAIT_COMPARE(update->status(), status);
    WAIT_COMPARE(update->progressPercent(), percent);
    if (operation.isEmpty()) {
        QCOMPARE(emitted.count(), 0);
        return;
    }
    QVERIFY(emitted.count() > 0);
    QCOMPARE(emitted.last().at(0).toString(), operation);
    QCOMPARE(emitted.last().at(1).toInt(), progress);
}

void tst_Terminal::updateProgressKeptWhileAway_data()
{
    QTest::addColumn<QVariant>("stored"); // the code the store remembers as reported; invalid: none
    // The ends the store lists as not taken (an earlier run's); invalid: none, as earlier versions left it.
    QTest::addColumn<QVariant>("untaken");
    QTest::addColumn<QStringList>("reported"); // before the live report
    // How the code comes: "kept" before the start, "stopped" while the terminal is stopped (as a
    // self-test stops it), "kept late" kept while the terminal's session is down, once what the
    // store listed was told.
    QTest::addColumn<QString>("comes");

    // Nothing known of an install under way: the kept end is an old one.
    QTest::newRow("nothing reported yet") << QVariant() << QVariant() << QStringList{} << "kept";
    QTest::newRow("the install's start reported") << QVariant(101) << QVariant() << QStringList{"Updated"} << "kept";
    QTest::newRow("reported before the restart") << QVariant(204) << QVariant() << QStringList{} << "kept";
    QTest::newRow("ended while the terminal was stopped") << QVariant(101) << QVariant() << QStringList{"Updated"}
                                                          << "stopped";
    QTest::newRow("an earlier failure not taken") << QVariant(101) << QVariant("103")
                                                  << QStringList{"Installation failed", "Updated"} << "kept";
    QTest::newRow("the kept end listed already, among stray text")
        << QVariant(204) << QVariant("x,7,3:204") << QStringList{"Updated"} << "kept";
    QTest::newRow("the listed end told before its kept copy comes")
        << QVariant(204) << QVariant("1:204") << QStringList{"Updated"} << "kept late";
    // As an earlier version left them: told, and the kept end, under way by the stored code, too.
    // A number no run could have given (the store edited by hand) is numbered afresh.
    QTest::newRow("the largest number listed")
        << QVariant(101) << QVariant("2147483647:103") << QStringList{"Installation failed", "Updated"} << "kept";
    QTest::newRow("bare codes of an earlier version")
        << QVariant(101) << QVariant("103") << QStringList{"Installation failed", "Updated"} << "kept";
}

// An install that restarts the program ends while the terminal is away: the service's last
// progress code reaches it only as the broker kept it. The back office hears of the end once,
// and the store remembers it, so the next restart does not tell it again.
void tst_Terminal::updateProgressKeptWhileAway()
{
    QFETCH(QVariant, stored);
    QFETCH(QVariant, untaken);
    QFETCH(QStringList, reported);
    QFETCH(QString, comes);

    LaneSetup setup;
    if (stored.isValid())
        setup.storeParams.insert(QStringLiteral("updateProgress"), stored);
    if (untaken.isValid())
        setup.storeParams.insert(QStringLiteral("updateEndsUntaken"), untaken);
    TerminalRig &lane = rig(setup);
    if (comes == QLatin1String("stopped")) {
        QVERIFY(lane.start());
        lane.terminal->stop();
        lane.updates.publishProgress(204, 100, "Installed");
        QVERIFY(waitUntil([&] { return lane.terminal->update()->installCode() == 204; }, 10000));
        lane.terminal->start();
    } else if (comes == QLatin1String("kept late")) {
        QVERIFY(lane.start());
        QVERIFY(waitUntil([&] { return endsListed(lane).isEmpty(); }));
        QSignalSpy gone(&lane.mqtt, &manager::MqttClient::disconnected);
        lane.mqtt.disconnect();
        QVERIFY(gone.count() > 0 || gone.wait(5000));
        lane.updates.publishProgress(204, 100, "Installed", true);
        LogCapture log;
        lane.mqtt.connect();
        QVERIFY(waitUntil([&] { return log.contains(QtWarningMsg, "[Update] WARN: Ignoring retained message on " + lane.updates.base() + "/progress")
                                       || lane.terminal->update()->status() == QLatin1String("Installation success"); }, 10000));
    } else {
        {
            FakeUpdateService before(lane.updates.base());
            QVERIFY(before.start(m_broker));
            before.publishProgress(204, 100, "Installed", true);
            before.stop();
        }
        QVERIFY(lane.start());
    }
    // Then one live report: the link sends its reports one at a time, in order, so any report
    // of the kept code has arrived before this one.
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    const auto operations = [&lane] { return reportedOperations(lane); };
    QVERIFY2(waitUntil([&] { return operations().contains("Downloading"); }, 10000), qPrintable(operations().join(", ")));
    QCOMPARE(operations(), reported + QStringList{"Downloading"});
    QVERIFY(waitUntil([&] { return endsListed(lane).isEmpty(); }));
    // What an earlier version's parameters said is in the record now; they are gone.
    for (const QString &older : {QStringLiteral("updateEndsUntaken"), QStringLiteral("updateProgress")})
        QVERIFY2(!lane.terminal->database()->paramKeys().contains(older), qPrintable(older));
}

// The back office refuses the report of an install's end (not reachable yet after the restart
// the install made): the end stays recorded, and the next start tells it.
void tst_Terminal::updateProgressRefusedIsNotTakenAsReported()
{
    LaneSetup setup;
    setup.storeParams.insert(QStringLiteral("updateProgress"), 101);
    TerminalRig &lane = rig(setup);
    {
        FakeUpdateService before(lane.updates.base());
        QVERIFY(before.start(m_broker));
        before.publishProgress(204, 100, "Installed", true);
        before.stop();
    }
    lane.backOffice.queueResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(503, QJsonObject()));
    LogCapture log;
    QVERIFY(lane.start());
    QVERIFY2(waitUntil([&] { return log.contains(QtCriticalMsg, "[Backend::CardBO] ERROR: Operation failed : (503)"); }, 10000),
             qPrintable(log.texts().join('\n')));
    const auto listed = [&lane] { return endsListed(lane); };
    QCOMPARE(listed(), QString("1:204"));
    QCOMPARE(lastEndStored(lane), 204);

    lane.terminal->stop();
    lane.terminal->start();
    QVERIFY(waitUntil([&] { return listed().isEmpty(); }, 10000));
    QStringList operations;
    for (const FakeBackOffice::Request &request : lane.backOffice.requests(FakeBackOffice::OperationStatus))
        operations << request.query.queryItemValue(QStringLiteral("operation"));
    QCOMPARE(operations, (QStringList{"Updated", "Updated"}));
}

// Two attempts refused alike (a checksum mismatch) are two failures for the back office.
void tst_Terminal::updateInstallRefusedTwice()
{
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    lane.updates.setPending("1.1.0");
    lane.updates.publishStatus();
    WAIT_COMPARE(update->pending(), QString("1.1.0"));
    lane.updates.refuse("install", 103, "Checksum mismatch");
    QSignalSpy emitted(lane.terminal.get(), &Terminal::updateProgress);
    update->install();
    WAIT_COMPARE(emitted.count(), 1);
    update->install();
    WAIT_COMPARE(emitted.count(), 2);
    QCOMPARE(emitted.last().at(0).toString(), QString("Installation failed"));
    QVERIFY(waitUntil([&] { return lane.backOffice.requests(FakeBackOffice::OperationStatus).size() == 2; }, 10000));
}

void tst_Terminal::updateEndReportedOnce_data()
{
    QTest::addColumn<QString>("before"); // the status whose report is on its way as the install ends; empty: the end's own is
    QTest::addColumn<int>("code");       // the progress code that ends the install
    QTest::addColumn<int>("answer");     // the back office's answer to the end's report
    // While that report is on its way: "self-test" (the terminal stopped and started), "program"
    // (the program restarts: the answer is never read); empty: neither.
    QTest::addColumn<QString>("restart");
    QTest::addColumn<QString>("after");  // the service's next status, while the end's report waits; empty: none
    QTest::addColumn<int>("next");       // the progress code that comes with it (a new download); 0: none
    QTest::addColumn<QStringList>("heard");
    QTest::addColumn<bool>("taken"); // the end's report is taken before the next start
    // What befalls the link after the end's report: "drops" (a heartbeat refused, the link back
    // Online), "refusing" (the back office down while the end is on its way, then back), "stays"
    // (heartbeats answered, the link Online throughout); empty: nothing.
    QTest::addColumn<QString>("link");

    QTest::newRow("accepted after a restart")
        << "" << 204 << 200 << "self-test" << "" << 0 << QStringList{"Updated"} << true << "";
    // Told again at the next heartbeat the back office answers (or start, as here).
    QTest::newRow("refused after a restart")
        << "" << 204 << 503 << "self-test" << "" << 0 << QStringList{"Updated"} << false << "";
    QTest::newRow("a later status while the end waits")
        << "Installing" << 204 << 200 << "" << "Downloading" << 0 << QStringList{"Installing", "Updated", "Downloading"}
        << true << "";
    // The status it said before its end, said again: no new install, nothing to tell.
    QTest::newRow("a stale Installing while the end waits")
        << "Installing" << 204 << 200 << "" << "Installing" << 0 << QStringList{"Installing", "Updated"} << true << "";
    QTest::newRow("a failure, then a later status")
        << "Installing" << 103 << 200 << "" << "Downloading" << 0
        << QStringList{"Installing", "Installation failed", "Downloading"} << true << "";
    QTest::newRow("the end refused, a later status accepted")
        << "Installing" << 204 << 503 << "" << "Downloading" << 0 << QStringList{"Installing", "Updated", "Downloading"}
        << false << "";
    QTest::newRow("the end answered 500, the link back Online")
        << "" << 204 << 500 << "" << "" << 0 << QStringList{"Updated", "Updated"} << true << "drops";
    QTest::newRow("the end sent while the back office refuses connections")
        << "" << 103 << 500 << "" << "" << 0 << QStringList{"Installation failed", "Installation failed"} << true
        << "refusing";
    QTest::newRow("the end answered 500, the link Online throughout")
        << "" << 103 << 500 << "" << "" << 0 << QStringList{"Installation failed", "Installation failed"} << true
        << "stays";
    QTest::newRow("the end on its way, a new download at once")
        << "" << 204 << 200 << "" << "Downloading" << 101 << QStringList{"Updated", "Downloading"} << true << "";
    QTest::newRow("the end refused, a new download accepted")
        << "" << 204 << 503 << "" << "Downloading" << 101 << QStringList{"Updated", "Downloading"} << false << "";
    QTest::newRow("a failure on its way, a new download, the program restarts")
        << "" << 103 << 200 << "program" << "Downloading" << 101
        << QStringList{"Installation failed", "Installation failed"} << true << "";
}

// The end of an install reaches the back office, and counts as reported once the back office
// has taken its own report, whenever that answer comes: a restart meanwhile does not tell it
// again, a later status does not take its place, and an accepted later report does not stand
// in for a refused end.
void tst_Terminal::updateEndReportedOnce()
{
    QFETCH(QString, before);
    QFETCH(int, code);
    QFETCH(int, answer);
    QFETCH(QString, restart);
    QFETCH(QString, after);
    QFETCH(int, next);
    QFETCH(QStringList, heard);
    QFETCH(bool, taken);
    QFETCH(QString, link);

    // The first install under way, as the service said.
    LaneSetup setup;
    setup.storeParams.insert(QStringLiteral("updateProgress"), 101);
    TerminalRig &lane = rig(setup);
    QVERIFY(lane.start());
    Backend::CardBO *bo = lane.terminal->cardBO();
    if (!link.isEmpty()) {
        // Heartbeats close together, so that the link notices the back office is gone.
        lane.config->set(QStringLiteral("card-bo/hbIntervalSec"), 1);
        bo->setDefaultTickInterval(200);
        lane.terminal->stop();
        lane.terminal->start();
        QVERIFY(waitUntil([&] { return bo->state() == Backend::CardBO::Online; }, 10000));
    }
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    const QString end = code == 204 ? QStringLiteral("Updated") : QStringLiteral("Installation failed");
    const auto operations = [&lane] { return reportedOperations(lane); };
    const auto listed = [&lane] { return endsListed(lane); };
    FakeHttpServer &server = lane.backOffice.server();
    LogCapture log;
    const auto answered = [&log] {
        return log.startingWith(QStringLiteral("[HttpClient] Received response for : ")).filter("/operation/status").size();
    };
    // The answer to the end's first report, when the program that asked is gone before it comes.
    const int unread = restart == QLatin1String("program") ? 1 : 0;

    // The first report is held back until the end has come (and the terminal has restarted).
    lane.backOffice.queueResponse(FakeBackOffice::OperationStatus,
                                  FakeHttpResponse::json(before.isEmpty() ? answer : 200, QJsonObject()).heldBack());
    if (!before.isEmpty()) {
        lane.backOffice.queueResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(answer, QJsonObject()));
        lane.updates.setState(before);
        lane.updates.publishStatus();
        QVERIFY(waitUntil([&] { return server.heldCount() == 1; }));
    }
    lane.updates.publishProgress(code, 100, "Done");
    QVERIFY(waitUntil([&] { return update->installCode() == code; }));
    if (before.isEmpty())
        QVERIFY(waitUntil([&] { return server.heldCount() == 1; }));
    if (!after.isEmpty()) {
        lane.updates.setState(after);
        lane.updates.publishStatus();
        QVERIFY(waitUntil([&] { return update->status() == after; }));
        if (next != 0) {
            lane.updates.publishProgress(next, 50, after);
            QVERIFY(waitUntil([&] { return update->installCode() == next && update->progressPercent() == 50; }));
        }
    }
    if (restart == QLatin1String("self-test")) {
        lane.terminal->stop();
        lane.terminal->start();
    }
    if (unread) {
        lane.terminal.reset();
        QCOMPARE(server.releaseHeld(), 1);
        lane.terminal = std::make_unique<Terminal>(*lane.config, lane.mqtt);
        bo = lane.terminal->cardBO();
        update = lane.terminal->update();
        lane.terminal->start();
    } else if (link == QLatin1String("refusing")) {
        QVERIFY(lane.backOffice.setRefusing(true));
    } else {
        QCOMPARE(server.releaseHeld(), 1);
    }
    if (link.isEmpty()) {
        QVERIFY2(waitUntil([&] { return operations() == heard; }, 10000), qPrintable(operations().join(", ")));
        // Every answer taken in: nothing is on its way at the next start.
        QVERIFY(waitUntil([&] { return answered() == heard.size() - unread; }, 10000));
    } else {
        // The end is not taken; once the back office answers a heartbeat again (the link back
        // Online, or Online throughout) the end is told again (once), with no restart.
        if (link == QLatin1String("drops")) {
            QVERIFY(waitUntil([&] { return answered() == 1; }, 10000));
            lane.backOffice.queueResponse(FakeBackOffice::Heartbeat, FakeHttpResponse::json(500, QJsonObject()));
        }
        if (link != QLatin1String("stays")) {
            QVERIFY(waitUntil([&] { return bo->state() != Backend::CardBO::Online; }, 10000));
            QCOMPARE(operations(), heard.mid(0, 1));
            QVERIFY(!listed().isEmpty());
        }
        if (link == QLatin1String("refusing"))
            QVERIFY(lane.backOffice.setRefusing(false));
        QVERIFY(waitUntil([&] { return bo->state() == Backend::CardBO::Online; }, 20000));
        QVERIFY2(waitUntil([&] { return operations() == heard; }, 10000), qPrintable(operations().join(", ")));
        QVERIFY(waitUntil([&] { return listed().isEmpty(); }, 10000));
        // Later returns to Online tell nothing more.
        lane.backOffice.queueResponse(FakeBackOffice::Heartbeat, FakeHttpResponse::json(500, QJsonObject()));
        QVERIFY(waitUntil([&] { return bo->state() != Backend::CardBO::Online; }, 10000));
        QVERIFY(waitUntil([&] { return bo->state() == Backend::CardBO::Online; }, 20000));
        QCOMPARE(operations(), heard);
    }
    QVERIFY(waitUntil([&] { return listed().isEmpty() == taken; }));

    // Then a restart, and one live report behind anything it tells: the end is told again only
    // when it was not taken.
    lane.terminal->stop();
    lane.terminal->start();
    const QString marker = update->status() == QLatin1String("Downloading") ? QStringLiteral("Installing")
                                                                            : QStringLiteral("Downloading");
    QStringList expected = heard;
    if (!taken) {
        expected << end;
        // Then the state the update is in, when that is newer.
        if (update->status() == QLatin1String("Downloading"))
            expected << "Downloading";
        QVERIFY2(waitUntil([&] { return operations() == expected; }, 10000), qPrintable(operations().join(", ")));
    }
    lane.updates.setState(marker);
    lane.updates.publishStatus();
    expected << marker;
    QVERIFY2(waitUntil([&] { return operations() == expected; }, 10000), qPrintable(operations().join(", ")));
    QVERIFY(waitUntil([&] { return listed().isEmpty(); }, 10000));
    // Accepted once as far as the terminal knows; an acceptance it never read does not count.
    int accepted = 0;
    for (const FakeBackOffice::Request &request : lane.backOffice.requests(FakeBackOffice::OperationStatus))
        accepted += request.query.queryItemValue(QStringLiteral("operation")) == end && request.status == 200;
    QCOMPARE(accepted, 1 + (answer == 200 ? unread : 0));
}

void tst_Terminal::untakenEndsFromTheStore_data()
{
    QTest::addColumn<QString>("untaken");   // the ends the store lists, oldest first
    QTest::addColumn<int>("kept");          // the service's last code, as the broker kept it (told already)
    QTest::addColumn<int>("refused");       // the ends whose first report the back office refuses
    QTest::addColumn<QStringList>("heard"); // before the live report

    QStringList many;
    QStringList newest;
    for (int i = 0; i < 40; ++i) {
        many << (i % 2 ? "204" : "103");
        if (i >= 40 - 16)
            newest << (i % 2 ? "Updated" : "Installation failed");
    }
    QTest::newRow("more than are kept") << many.join(',') << 204 << 0 << newest;
    // Told again, the older one is followed by the newest: the back office's last word.
    QTest::newRow("the older one refused once")
        << "204,103" << 103 << 1 << QStringList{"Updated", "Installation failed", "Updated", "Installation failed"};
}

// The ends an earlier run listed are told at the start, each until it is taken, and the last of
// them (the service's kept code) is remembered as reported, whatever order the back office took
// them in: the next restart tells nothing again. Only as many are told as a run would have kept,
// and none crowds out what the update does now.
void tst_Terminal::untakenEndsFromTheStore()
{
    QFETCH(QString, untaken);
    QFETCH(int, kept);
    QFETCH(int, refused);
    QFETCH(QStringList, heard);

    LaneSetup setup;
    setup.storeParams.insert(QStringLiteral("updateProgress"), kept);
    setup.storeParams.insert(QStringLiteral("updateEndsUntaken"), untaken);
    TerminalRig &lane = rig(setup);
    {
        FakeUpdateService before(lane.updates.base());
        QVERIFY(before.start(m_broker));
        before.publishProgress(kept, 100, "Done", true);
        before.stop();
    }
    for (int i = 0; i < refused; ++i)
        lane.backOffice.queueResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(503, QJsonObject()));
    const auto operations = [&lane] { return reportedOperations(lane); };
    const auto listed = [&lane] { return endsListed(lane); };
    QVERIFY(lane.start());
    if (refused > 0) {
        // Told again at the next start, whatever came since.
        QVERIFY(waitUntil([&] { return operations().size() == heard.size() - 2 * refused; }, 10000));
        QVERIFY(waitUntil([&] { return listed().split(',').size() == refused; }, 10000));
        lane.terminal->stop();
        lane.terminal->start();
    }
    QVERIFY2(waitUntil([&] { return listed().isEmpty(); }, 10000), qPrintable(listed()));
    QCOMPARE(lastEndStored(lane), kept);
    // The current state told after the older end is no end of the record, so an empty record
    // does not say it was heard; the program's teardown drops a report still on its way.
    QVERIFY2(waitUntil([&] { return operations() == heard; }, 10000), qPrintable(operations().join(", ")));

    // The program restarts: the kept code is a replay now. Then one live report.
    lane.terminal.reset();
    lane.terminal = std::make_unique<Terminal>(*lane.config, lane.mqtt);
    lane.terminal->start();
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return operations().contains("Downloading"); }, 10000), qPrintable(operations().join(", ")));
    QCOMPARE(operations(), heard + QStringList{"Downloading"});
}

// A site's second update: the first ended with 204 long ago. The download's reports come faster
// than the back office answers, the install restarts the program and ends with 204 again while
// it is away. The back office's last word is "Updated".
void tst_Terminal::secondUpdateEndingWhileAway()
{
    LaneSetup setup;
    setup.storeParams.insert(QStringLiteral("updateProgress"), 204);
    TerminalRig &lane = rig(setup);
    QVERIFY(lane.start());
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    FakeHttpServer &server = lane.backOffice.server();
    lane.backOffice.queueResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(200, QJsonObject()).heldBack());
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    QVERIFY(waitUntil([&] { return server.heldCount() == 1; }));
    lane.updates.publishProgress(101, 40, "Downloading", true);
    QVERIFY(waitUntil([&] { return update->progressPercent() == 40; }));
    lane.updates.publishProgress(101, 80, "Downloading", true);
    QVERIFY(waitUntil([&] { return update->progressPercent() == 80; }));
    lane.updates.setState("Installing");
    lane.updates.publishStatus();
    QVERIFY(waitUntil([&] { return update->status() == QLatin1String("Installing"); }));

    // The install restarts the program and ends while it is away.
    QCOMPARE(server.releaseHeld(), 1);
    QVERIFY(waitUntil([&] { return lane.backOffice.count(FakeBackOffice::OperationStatus) == 2; }, 10000));
    const auto restart = [&] {
        lane.terminal.reset();
        QSignalSpy gone(&lane.mqtt, &manager::MqttClient::disconnected);
        lane.mqtt.disconnect();
        return gone.count() > 0 || gone.wait(5000);
    };
    const auto back = [&] {
        lane.terminal = std::make_unique<Terminal>(*lane.config, lane.mqtt);
        lane.terminal->start();
        QSignalSpy connected(&lane.mqtt, &manager::MqttClient::connected);
        lane.mqtt.connect();
        return connected.wait(5000);
    };
    QVERIFY(restart());
    lane.updates.publishProgress(204, 100, "Installed", true);
    lane.updates.setState("Idle");
    lane.updates.publishStatus();
    QVERIFY(back());
    const auto steps = [&lane] { return reportedSteps(lane); };
    QVERIFY2(waitUntil([&] { return steps().contains("Updated:100"); }, 10000), qPrintable(steps().join(", ")));
    QVERIFY(waitUntil([&] { return endsListed(lane).isEmpty(); }));
    QCOMPARE(steps().last(), QString("Updated:100"));
    QCOMPARE(steps().count("Updated:100"), 1);

    // Restarted once more: the kept end is told already.
    QVERIFY(restart());
    QVERIFY(back());
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return steps().last() == QLatin1String("Downloading:0"); }, 10000), qPrintable(steps().join(", ")));
    QCOMPARE(steps().count("Updated:100"), 1);
}

// An install refused, then the heartbeat's download and an install that goes well: while the
// update's status still says the first failed, the next attempt's progress tells nothing of it.
void tst_Terminal::failedInstallToldOnceAsTheNextOneRuns()
{
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    lane.updates.setPending("1.1.0");
    lane.updates.publishStatus();
    WAIT_COMPARE(update->pending(), QString("1.1.0"));
    lane.updates.refuse("install", 103, "Checksum mismatch", 1);
    update->install();
    WAIT_COMPARE(update->status(), QString("Installation failed"));
    update->trigger("1.2.0", "https://127.0.0.1/sw.bin", "abc");
    WAIT_COMPARE(update->pending(), QString("1.2.0"));
    update->install();
    WAIT_COMPARE(update->current(), QString("1.2.0"));
    const auto operations = [&lane] { return reportedOperations(lane); };
    QVERIFY2(waitUntil([&] { return operations().contains("Updated"); }, 10000), qPrintable(operations().join(", ")));
    QCOMPARE(operations().join(", "), QStringList({"Installation failed", "Updated"}).join(", "));
}

// The service says its last end again after it went idle (it came back, it was asked): no
// install ran since, so the back office hears of none.
void tst_Terminal::sameEndAfterIdleToldOnce()
{
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    lane.updates.setState("Installing");
    lane.updates.publishStatus();
    WAIT_COMPARE(update->status(), QString("Installing"));
    lane.updates.publishProgress(204, 100, "Installed");
    const auto operations = [&lane] { return reportedOperations(lane); };
    QVERIFY2(waitUntil([&] { return operations().endsWith("Updated"); }, 10000), qPrintable(operations().join(", ")));
    lane.updates.setState("Idle");
    lane.updates.publishStatus();
    WAIT_COMPARE(update->status(), QString("Idle"));
    lane.updates.publishProgress(204, 100, "Installed");
    WAIT_COMPARE(update->status(), QString("Installation success"));
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return operations().endsWith("Downloading"); }, 10000), qPrintable(operations().join(", ")));
    QCOMPARE(operations().join(", "), QStringList({"Installing", "Updated", "Downloading"}).join(", "));
}

void tst_Terminal::endReportAnswered_data()
{
    QTest::addColumn<int>("answer");  // to the end's first report; every later one is answered 200
    QTest::addColumn<bool>("again"); // told again at the next answered heartbeat

    QTest::newRow("404") << 404 << false;
    QTest::newRow("400") << 400 << false;
    QTest::newRow("422") << 422 << false;
    QTest::newRow("503") << 503 << true;
    QTest::newRow("500") << 500 << true;
    QTest::newRow("408") << 408 << true;
    QTest::newRow("429") << 429 << true;
    QTest::newRow("425") << 425 << true;
    // The key or the certificate not taken (yet): the back office has not judged the report.
    QTest::newRow("401") << 401 << true;
    QTest::newRow("403") << 403 << true;
    // A redirect to another server is never followed: the report reached nobody who judged it.
    QTest::newRow("302 elsewhere") << 302 << true;
    QTest::newRow("307 elsewhere") << 307 << true;
}

// The back office's answer to an end's report decides whether it is told again: a refusal that
// will not change is dropped with a warning naming it, once; one that asks to try again is told
// again at the next heartbeat it answers, until taken. Nothing more at later heartbeats or starts.
void tst_Terminal::endReportAnswered()
{
    QFETCH(int, answer);
    QFETCH(bool, again);

    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    QVERIFY(beatFast(lane));
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    const QJsonObject body{{QStringLiteral("error"), QStringLiteral("no such operation")}};
    lane.backOffice.queueResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(200, QJsonObject()));
    lane.backOffice.queueResponse(FakeBackOffice::OperationStatus,
                                  answer >= 300 && answer < 400
                                      ? FakeHttpResponse::redirect(answer, QStringLiteral("https://127.0.0.1:1/elsewhere"))
                                      : FakeHttpResponse::json(answer, body));
    LogCapture log;
    lane.updates.setState("Installing");
    lane.updates.publishStatus();
    lane.updates.publishProgress(103, 0, "Checksum mismatch");
    const auto operations = [&lane] { return reportedOperations(lane); };
    const QStringList heard = again ? QStringList{"Installing", "Installation failed", "Installation failed"}
                                    : QStringList{"Installing", "Installation failed"};
    QVERIFY2(waitUntil([&] { return operations() == heard; }, 15000), qPrintable(operations().join(", ")));
    const auto listed = [&lane] { return endsListed(lane); };
    QVERIFY2(waitUntil([&] { return listed().isEmpty(); }), qPrintable(listed()));
    QVERIFY(heartbeatsAnswered(lane, 3));
    QCOMPARE(operations().join(", "), heard.join(", "));
    const QString dropped = QStringLiteral("[Backend::CardBO] WARN: Progress report refused, not sent again : ");
    QCOMPARE(log.startingWith(dropped).size(), again ? 0 : 1);
    if (!again)
        QVERIFY2(log.contains(QtWarningMsg, dropped + QStringLiteral("[100] Installation failed : (%1) {\"error\":\"no such operation\"}").arg(answer)),
                 qPrintable(log.texts().join('\n')));

    lane.terminal->stop();
    lane.terminal->start();
    QVERIFY(heartbeatsAnswered(lane, 2));
    QCOMPARE(operations().join(", "), heard.join(", "));
}

void tst_Terminal::lastWordIsTheNewest_data()
{
    QTest::addColumn<int>("stateAnswer"); // to the current state told after the old end
    QTest::addColumn<QStringList>("after"); // what follows the old end told again

    QTest::newRow("taken") << 200 << QStringList{"Downloading:40"};
    // Not taken: told again at the next heartbeat answered.
    QTest::newRow("refused") << 503 << QStringList{"Downloading:40", "Downloading:40"};
}

// An end refused while the back office was away is told again once it answers; by then a new
// download runs: the back office hears that download's state after the old end, so its last
// word is the newest. A new download starts from 0.
void tst_Terminal::lastWordIsTheNewest()
{
    QFETCH(int, stateAnswer);
    QFETCH(QStringList, after);

    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    QVERIFY(beatFast(lane));
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    lane.backOffice.queueResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(200, QJsonObject()));
    lane.backOffice.queueResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(503, QJsonObject()));
    lane.updates.setState("Installing");
    lane.updates.publishStatus();
    lane.updates.publishProgress(204, 100, "Installed");
    WAIT_COMPARE(update->status(), QString("Installation success"));
    // Answered only once the download below has begun.
    lane.backOffice.setResponse(FakeBackOffice::Heartbeat, FakeHttpResponse::json(500, QJsonObject()));
    const auto steps = [&lane] { return reportedSteps(lane); };
    QVERIFY2(waitUntil([&] { return steps().size() == 2; }, 10000), qPrintable(steps().join(", ")));
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    WAIT_COMPARE(update->status(), QString("Downloading"));
    lane.updates.publishProgress(101, 40, "Downloading");
    QVERIFY2(waitUntil([&] { return steps().endsWith("Downloading:40"); }, 10000), qPrintable(steps().join(", ")));
    lane.backOffice.clearResponses();
    lane.backOffice.queueResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(200, QJsonObject()));
    lane.backOffice.queueResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(stateAnswer, QJsonObject()));
    const QStringList heard = QStringList{"Installing:0", "Updated:100", "Downloading:0", "Downloading:40", "Updated:100"} + after;
    QVERIFY2(waitUntil([&] { return steps().size() >= heard.size(); }, 15000), qPrintable(steps().join(", ")));
    QVERIFY(heartbeatsAnswered(lane, 3));
    QCOMPARE(steps().join(", "), heard.join(", "));
}

// Two installs refused alike while an earlier report is on its way: two ends, two reports.
void tst_Terminal::identicalEndsStayTwo()
{
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    lane.updates.setPending("1.1.0");
    lane.updates.publishStatus();
    WAIT_COMPARE(update->pending(), QString("1.1.0"));
    FakeHttpServer &server = lane.backOffice.server();
    lane.backOffice.queueResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(200, QJsonObject()).heldBack());
    lane.updates.setState("Installing");
    lane.updates.publishStatus();
    QVERIFY(waitUntil([&] { return server.heldCount() == 1; }));
    lane.updates.refuse("install", 103, "Checksum mismatch");
    QSignalSpy statuses(update, &manager::Update::statusChanged);
    update->install();
    QVERIFY(waitUntil([&] { return update->status() == QLatin1String("Installation failed"); }));
    const int seen = lane.updates.count("install");
    update->install();
    QVERIFY(waitUntil([&] { return lane.updates.count("install") == seen + 1; }));
    // The refusal's progress report follows its request at once.
    QVERIFY(waitUntil([&] { return endsListed(lane).count(',') == 1; }));
    QCOMPARE(server.releaseHeld(), 1);
    const auto operations = [&lane] { return reportedOperations(lane); };
    QVERIFY(waitUntil([&] { return endsListed(lane).isEmpty(); }, 10000));
    QCOMPARE(operations().join(", "), QStringList({"Installing", "Installation failed", "Installation failed"}).join(", "));
}

void tst_Terminal::simulationTopics_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("line");   // logged by the terminal; empty: nothing
    QTest::addColumn<QString>("states"); // the session's moves

    QTest::newRow("button") << "vesk/ui/button" << "[Terminal] On button pressed from MQTT" << "DataCollect Permission";
    QTest::newRow("loop present") << "vesk/ui/loop/present" << "[Terminal] On Vehicle Present from MQTT"
                                  << "DataCollect WaitUser";
    QTest::newRow("loop free") << "vesk/ui/loop/free" << "" << "";
    QTest::newRow("camera trigger") << "vesk/ui/camera/trigger" << "[Terminal] On Camera trigger from MQTT" << "";
    QTest::newRow("letter case") << "vesk/ui/Button" << "" << "";
    QTest::newRow("further level") << "vesk/ui/button/x" << "" << "";
}

void tst_Terminal::simulationTopics()
{
    QFETCH(QString, topic);
    QFETCH(QString, line);
    QFETCH(QString, states);

    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    QVERIFY(lane.cardPrepared());
    const int from = lane.trail->size();
    LogCapture log;
    QVERIFY(publish(topic));
    // A marker published after it has arrived once the marker is heard.
    QVERIFY(publish("vesk/ui/camera/trigger"));
    QVERIFY(waitUntil([&] { return log.count(QtInfoMsg, "[Terminal] On Camera trigger from MQTT") >= (topic.endsWith("trigger") ? 2 : 1); }));
    if (!states.isEmpty())
        QVERIFY(lane.trail->waitFor(states.endsWith("WaitUser") ? Session::WaitUser : Session::Permission, from) >= 0);
    QCOMPARE(lane.trail->since(from).left(states.size()), states);

    QStringList terminalLines = log.texts().filter("[Terminal]");
    terminalLines.removeAll("[Terminal] On Camera trigger from MQTT");
    QCOMPARE(terminalLines, line.isEmpty() || line.contains("Camera") ? QStringList() : QStringList{line});
    QCOMPARE(log.count(QtInfoMsg, "[CameraManager] cameraProcess"),
             (topic.endsWith("trigger") ? 2 : 1) + (states.isEmpty() ? 0 : 1));
    if (topic == "vesk/ui/button")
        QVERIFY(lane.session()->buttonPressed());
}

void tst_Terminal::simulationWithoutEngine()
{
    LaneSetup setup;
    setup.model = "";
    TerminalRig &lane = rig(setup);
    QVERIFY(lane.start(false));
    WAIT_COMPARE(lane.terminal->reason(), QString("Missing Terminal type"));
    LogCapture log;
    QVERIFY(publish("vesk/ui/button"));
    QVERIFY(waitUntil([&] { return log.contains(QtInfoMsg, "[Terminal] On button pressed from MQTT"); }));
    QCOMPARE(lane.session()->state(), Session::Stopped);
    QVERIFY(!lane.session()->buttonPressed());
}

// The topics work while the terminal is stopped: the cameras are triggered, the stopped engine
// refuses the rest.
void tst_Terminal::simulationWhileStopped()
{
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    lane.terminal->stop();
    LogCapture log;
    QVERIFY(publish("vesk/ui/loop/present"));
    QVERIFY(publish("vesk/ui/camera/trigger"));
    QVERIFY(waitUntil([&] { return log.contains(QtInfoMsg, "[CameraManager] cameraProcess"); }));
    QVERIFY(log.contains(QtInfoMsg, "[Terminal] On Vehicle Present from MQTT"));
    QVERIFY(log.contains(QtWarningMsg, "[IssueEngine] WARN: Ignoring in current state : Session::Stopped"));
    QCOMPARE(lane.session()->state(), Session::Stopped);
}

void tst_Terminal::simulationAfterReconnection()
{
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    QVERIFY(lane.cardPrepared());
    QSignalSpy connected(&lane.mqtt, &manager::MqttClient::connected);
    m_peer.reset();
    lane.mqtt.disconnect();
    lane.mqtt.connect();
    QVERIFY(connected.wait(5000));
    const int from = lane.trail->size();
    LogCapture log;
    // The topics are subscribed again by the session itself; wait until the broker has them.
    for (int attempt = 0; attempt < 50 && !log.contains(QtInfoMsg, "[Terminal] On Vehicle Present from MQTT"); ++attempt) {
        QVERIFY(publish("vesk/ui/loop/present"));
        waitUntil([&] { return log.contains(QtInfoMsg, "[Terminal] On Vehicle Present from MQTT"); }, 200);
    }
    QVERIFY(lane.trail->waitFor(Session::DataCollect, from) >= 0);
}

void tst_Terminal::retainedSimulationIgnored_data()
{
    QTest::addColumn<QString>("topic");
    QTest::newRow("button") << "vesk/ui/button";
    QTest::newRow("loop present") << "vesk/ui/loop/present";
    QTest::newRow("camera trigger") << "vesk/ui/camera/trigger";
}

// A message kept by the broker is delivered again on every subscription (after each reconnection
// or broker restart): it must not stand in for a driver or a vehicle that is not there.
void tst_Terminal::retainedSimulationIgnored()
{
    QFETCH(QString, topic);
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    QVERIFY(lane.cardPrepared());
    QSignalSpy connected(&lane.mqtt, &manager::MqttClient::connected);
    lane.mqtt.disconnect();
    QVERIFY(publish("vesk/ui/loop/free")); // no effect; the peer is connected
    QVERIFY(m_peer->publish(topic, QByteArray("{}"), 1, true));
    // Later programs of this broker must not meet it.
    struct Forget
    {
        MqttPeer *peer;
        QString topic;
        ~Forget() { peer->publish(topic, QByteArray(), 1, true); }
    } forget{m_peer.get(), topic};

    const int from = lane.trail->size();
    const int subscribed = m_broker.count(QStringLiteral("vesk/ui/camera/trigger (QoS 0)"));
    LogCapture log;
    lane.mqtt.connect();
    QVERIFY(connected.wait(5000));
    QVERIFY(m_broker.waitForLog(QStringLiteral("vesk/ui/camera/trigger (QoS 0)"), subscribed + 1));
    QVERIFY(waitUntil([&] { return log.contains(QtWarningMsg, "[Terminal] WARN: Ignoring retained message on " + topic); }));
    // A live trigger after it: once it is heard, the retained delivery has long been handled.
    QVERIFY(publish("vesk/ui/camera/trigger"));
    QVERIFY(waitUntil([&] { return log.contains(QtInfoMsg, "[CameraManager] cameraProcess"); }));
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] On Camera trigger from MQTT"), 1);
    QCOMPARE(log.count(QtInfoMsg, "[CameraManager] cameraProcess"), 1);
    QVERIFY(!log.contains(QtInfoMsg, "[Terminal] On button pressed from MQTT"));
    QVERIFY(!log.contains(QtInfoMsg, "[Terminal] On Vehicle Present from MQTT"));
    QCOMPARE(lane.trail->since(from), QString());
    QCOMPARE(lane.session()->state(), Session::Idle);
    QVERIFY(!lane.session()->buttonPressed());
}

// Triggers while a simulated cycle runs are dropped, not queued as cycles of their own: a flood
// triggers the cameras once. The next trigger after the cycle runs again.
void tst_Terminal::simulatedTriggerFlood()
{
    LaneSetup setup;
    setup.cameras = {{"alpr1", QByteArray()}}; // accepts the trigger, pushes when told
    TerminalRig &lane = rig(setup);
    QVERIFY(lane.start());
    QVERIFY(lane.cardPrepared());
    FakeCamera &camera = *lane.cameras.first();
    LogCapture log;
    const int flood = 200;
    for (int i = 0; i < flood; ++i)
        QVERIFY(publish("vesk/ui/camera/trigger"));
    const QString ignored = "[Terminal] WARN: Ignoring camera trigger from MQTT: a simulated cycle is running";
    QVERIFY(waitUntil([&] { return log.count(QtWarningMsg, ignored) == flood - 1; }, 20000));
    QCOMPARE(log.count(QtInfoMsg, "[Terminal] On Camera trigger from MQTT"), 1);
    QCOMPARE(log.count(QtInfoMsg, "[CameraManager] cameraProcess"), 1);

    QVERIFY(waitUntil([&] { return log.contains(QtInfoMsg, "[CameraManager] Successful trigger, wait data message : "
                                                         + lane.cameraHost(0)); }));
    QCOMPARE(camera.requests().size(), 1);
    camera.push("/result", FakeCamera::plateResult("ABC1234"));
    QVERIFY(waitUntil([&] { return log.contains(QtInfoMsg, "[CameraManager] Camera data received, check plates"); }));
    QVERIFY(publish("vesk/ui/camera/trigger"));
    QVERIFY(waitUntil([&] { return log.count(QtInfoMsg, "[CameraManager] cameraProcess") == 2; }));
    QCOMPARE(log.count(QtWarningMsg, ignored), flood - 1);
    QCOMPARE(lane.session()->state(), Session::Idle); // the readings reach no session
}


void tst_Terminal::installStateKeptThroughStoreRefusals_data()
{
    // When the store refuses its writes for a while (the download fills the disk, the installer
    // frees it): as the download starts, or as the end comes and its report is taken.
    QTest::addColumn<QString>("refusing");
    // Heartbeats answered between the store taking writes again and the restart.
    QTest::addColumn<int>("beats");
    QTest::newRow("as the download starts") << "download" << 2;
    QTest::newRow("as the end is told") << "end" << 2;
    // The program ends before any heartbeat: its teardown is the last chance to store it.
    QTest::newRow("as the end is told, restarted at once") << "end" << 0;
}

// What the terminal knows of an install reaches the store once it takes writes again: an install
// that restarts the program and ends meanwhile is told once, not lost, and one told is not told
// again after the next restart.
void tst_Terminal::installStateKeptThroughStoreRefusals()
{
    QFETCH(QString, refusing);
    QFETCH(int, beats);
    LaneSetup setup;
    // An earlier install's end, told long ago.
    setup.storeParams.insert(QStringLiteral("updateProgress"), 204);
    TerminalRig &lane = rig(setup);
    QVERIFY(lane.start());
    QVERIFY(beatFast(lane));
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    OtherConnection store(QDir::current().absoluteFilePath(QStringLiteral("terminal.db")));
    const auto refuse = [&store](bool refused) {
        return store.exec(refused ? QStringLiteral("CREATE TRIGGER diskFull BEFORE INSERT ON Parameters "
                                                   "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                                  : QStringLiteral("DROP TRIGGER diskFull"));
    };
    const auto steps = [&lane] { return reportedSteps(lane); };
    const auto told = [&](const QString &step) { return waitUntil([&] { return steps().contains(step); }, 10000); };

    if (refusing == QLatin1String("download"))
        QVERIFY(refuse(true));
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    QVERIFY2(told("Downloading:0"), qPrintable(steps().join(", ")));
    if (refusing == QLatin1String("download"))
        QVERIFY(refuse(false));
    lane.updates.setState("Installing");
    lane.updates.publishStatus();
    QVERIFY2(told("Installing:0"), qPrintable(steps().join(", ")));
    if (refusing == QLatin1String("end")) {
        QVERIFY(refuse(true));
        lane.updates.publishProgress(204, 100, "Installed", true);
        QVERIFY2(told("Updated:100"), qPrintable(steps().join(", ")));
        QVERIFY(waitUntil([&] { return lane.backOffice.count(FakeBackOffice::OperationStatus) == 3; }));
        // Its answer read (the end's removal refused), not only the report sent.
        QVERIFY(heartbeatsAnswered(lane, 1));
        QVERIFY(refuse(false));
    }
    if (beats > 0)
        QVERIFY(heartbeatsAnswered(lane, beats));

    lane.terminal.reset();
    QSignalSpy gone(&lane.mqtt, &manager::MqttClient::disconnected);
    lane.mqtt.disconnect();
    QVERIFY(gone.count() > 0 || gone.wait(5000));
    if (refusing == QLatin1String("download"))
        lane.updates.publishProgress(204, 100, "Installed", true);
    lane.updates.setState("Idle");
    lane.updates.publishStatus();
    LogCapture log;
    lane.terminal = std::make_unique<Terminal>(*lane.config, lane.mqtt);
    lane.terminal->start();
    lane.mqtt.connect();
    const int toldBefore = steps().count("Updated:100");
    QVERIFY(waitUntil([&] { return log.contains(QtWarningMsg, "[Update] WARN: Ignoring retained message on " + lane.updates.base() + "/progress")
                                   || steps().count("Updated:100") > toldBefore; }, 10000));
    // Then one live report: the link sends its reports in order, so any report of the kept end
    // has arrived before it.
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return steps().size() > 2 && steps().last() == QLatin1String("Downloading:0"); }, 10000),
             qPrintable(steps().join(", ")));
    QCOMPARE(steps().join(", "), QStringList({"Downloading:0", "Installing:0", "Updated:100", "Downloading:0"}).join(", "));
}

// The next update downloads when the session is renewed: the broker hands out again the end of
// the install before it (the service keeps its ends, not its percentages). That is no news: the
// back office hears no "Updated" while the download runs, only the download.
void tst_Terminal::oldEndKeptAtRenewalIsNoNews_data()
{
    QTest::addColumn<bool>("restart"); // the program restarts, rather than only its MQTT session

    QTest::newRow("new session") << false;
    QTest::newRow("program restart") << true;
}

// The broker keeps the last install's end; the download under way since keeps none of its codes.
// At a new session it hands out that end while the service still says it downloads.
void tst_Terminal::oldEndKeptAtRenewalIsNoNews()
{
    QFETCH(bool, restart);
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    const auto steps = [&lane] { return reportedSteps(lane); };
    lane.updates.setState("Installing");
    lane.updates.publishStatus();
    lane.updates.publishProgress(204, 100, "Installed", true);
    QVERIFY2(waitUntil([&] { return steps().contains("Updated:100"); }, 10000), qPrintable(steps().join(", ")));
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    lane.updates.publishProgress(101, 40, "Downloading");
    QVERIFY2(waitUntil([&] { return steps().endsWith("Downloading:40"); }, 10000), qPrintable(steps().join(", ")));

    if (restart)
        lane.terminal.reset();
    QSignalSpy gone(&lane.mqtt, &manager::MqttClient::disconnected);
    lane.mqtt.disconnect();
    QVERIFY(gone.count() > 0 || gone.wait(5000));
    LogCapture log;
    if (restart) {
        lane.terminal = std::make_unique<Terminal>(*lane.config, lane.mqtt);
        lane.terminal->start();
        update = lane.terminal->update();
    }
    lane.mqtt.connect();
    QVERIFY(waitUntil([&] { return log.contains(QtWarningMsg, "[Update] WARN: Ignoring retained message on " + lane.updates.base() + "/progress")
                                   || steps().count("Updated:100") > 1; }, 10000));
    lane.updates.publishProgress(101, 60, "Downloading");
    QVERIFY2(waitUntil([&] { return steps().endsWith("Downloading:60"); }, 10000), qPrintable(steps().join(", ")));
    QCOMPARE(steps().count("Updated:100"), 1);
    QCOMPARE(update->status(), QString("Downloading"));
}

namespace {

// The session with the broker ends and a new one begins, as after a network fault.
bool renewSession(TerminalRig &lane)
{
    QSignalSpy gone(&lane.mqtt, &manager::MqttClient::disconnected);
    lane.mqtt.disconnect();
    if (gone.count() == 0 && !gone.wait(5000))
        return false;
    QSignalSpy connected(&lane.mqtt, &manager::MqttClient::connected);
    lane.mqtt.connect();
    return connected.wait(5000);
}

// An install of 1.1.0 over 1.0.0 that ends while the terminal listens, its end kept by the broker.
bool installWhileListening(TerminalRig &lane)
{
    manager::Update *update = lane.terminal->update();
    lane.updates.setPending("1.1.0");
    lane.updates.setState("Installing");
    lane.updates.publishStatus();
    if (!waitUntil([&] { return update->status() == QLatin1String("Installing"); }))
        return false;
    lane.updates.setVersion("1.1.0");
    lane.updates.setPending(QString());
    lane.updates.publishProgress(204, 100, "Installed", true);
    lane.updates.setState("Idle");
    lane.updates.publishStatus();
    return waitUntil([&] { return reportedOperations(lane).endsWith("Updated"); }, 10000)
        && waitUntil([&] { return update->status() == QLatin1String("Idle"); });
}

// A lane whose link ticks fast after every start of the program too (heartbeats as beatFast says).
LaneSetup ticksFast()
{
    LaneSetup setup;
    setup.beforeStart = [](Terminal &terminal) { terminal.cardBO()->setDefaultTickInterval(200); };
    return setup;
}

// The back office announces software with every heartbeat answer.
QJsonObject softwareAnnounced(const QString &version)
{
    return QJsonObject{{"softwareVersion", version}, {"softwareUrl", "https://127.0.0.1/sw-" + version + ".bin"}};
}

} // namespace

void tst_Terminal::downloadThatNeverInstalls_data()
{
    QTest::addColumn<bool>("downloads"); // the service downloads the version; else it ignores the trigger
    QTest::addColumn<bool>("restart");   // the program restarts; else only its MQTT session is renewed

    QTest::newRow("downloaded, program restarted") << true << true;
    QTest::newRow("downloaded, session renewed") << true << false;
    QTest::newRow("trigger ignored, program restarted") << false << true;
    QTest::newRow("trigger ignored, session renewed") << false << false;
}

// The heartbeat asks for 1.2.0; the service downloads it and goes idle with it pending (or
// ignores the request), and installs nothing. The broker's kept end is the install of 1.1.0
// the back office heard of already: no news after a restart or a renewed session.
void tst_Terminal::downloadThatNeverInstalls()
{
    QFETCH(bool, downloads);
    QFETCH(bool, restart);

    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    QVERIFY(installWhileListening(lane));

    if (!downloads)
        lane.updates.silence("trigger");
    lane.backOffice.setHeartbeatAnswer(softwareAnnounced("1.2.0"));
    QVERIFY(beatFast(lane));
    QVERIFY(waitUntil([&] { return lane.updates.count("trigger") > 0; }, 10000));
    if (downloads)
        QVERIFY(waitUntil([&] { return update->pending() == QLatin1String("1.2.0"); }, 10000));
    lane.backOffice.setHeartbeatAnswer(QJsonObject());
    QVERIFY(heartbeatsAnswered(lane, 1));
    const QStringList before = reportedOperations(lane);

    LogCapture log;
    QVERIFY(restart ? lane.restartProgram() : renewSession(lane));
    QVERIFY(waitUntil([&] { return log.contains(QtWarningMsg, "[Update] WARN: Ignoring retained message on " + lane.updates.base() + "/progress")
                                   || reportedOperations(lane).count("Updated") > 1; }, 10000));
    // Then one live report: the link sends its reports in order, so any report of the kept end
    // has arrived before it.
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return reportedOperations(lane).endsWith("Downloading"); }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));
    QCOMPARE(reportedOperations(lane).join(", "), (before + QStringList{"Downloading"}).join(", "));
    QCOMPARE(reportedOperations(lane).count("Updated"), 1);
}

// The program starts while the update service is slow to answer: the heartbeat answers name the
// installed 1.0.0 all along, and the terminal asks for no download until the service has told
// its installed version. Nothing is under way, so a restart after it tells nothing either.
void tst_Terminal::updateServiceSlowerThanTheHeartbeat()
{
    TerminalRig &lane = rig(ticksFast());
    QVERIFY(lane.start());
    WAIT_COMPARE(lane.terminal->update()->status(), QString("Idle"));
    QVERIFY(installWhileListening(lane));
    lane.backOffice.setHeartbeatAnswer(softwareAnnounced("1.1.0"));
    QVERIFY(beatFast(lane));
    QVERIFY(heartbeatsAnswered(lane, 2));
    QCOMPARE(lane.updates.count("trigger"), 0);

    LogCapture log;
    lane.updates.delay("status/get", 4000, 1);
    const int asked = lane.updates.count("status/get");
    QVERIFY(lane.restartProgram());
    QVERIFY(waitUntil([&] { return lane.updates.count("status/get") > asked; }));
    QVERIFY(heartbeatsAnswered(lane, 2));
    QVERIFY(waitUntil([&] { return lane.terminal->update()->current() == QLatin1String("1.1.0"); }, 10000));
    QVERIFY(heartbeatsAnswered(lane, 2));
    QCOMPARE(lane.updates.count("trigger"), 0);
    QCOMPARE(log.startingWith("[Update] Triggerring download").size(), 0);

    QVERIFY(lane.restartProgram());
    QVERIFY(heartbeatsAnswered(lane, 2));
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return reportedOperations(lane).endsWith("Downloading"); }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));
    QCOMPARE(reportedOperations(lane).join(", "), QString("Installing, Updated, Downloading"));
}

void tst_Terminal::installEndedWhileAwayToldAsTheServiceAnswersLate_data()
{
    // The terminal heard the install start before it went away; else it heard nothing of it, and
    // only the installed version the service tells differs from the one it knew.
    QTest::addColumn<bool>("heard");

    QTest::newRow("the install heard before") << true;
    QTest::newRow("the install unheard, the version moved") << false;
}

// 1.2.0 installs and ends while the program is away; the broker keeps its end. The restarted
// program meets the heartbeat's answer naming 1.2.0 before the service answers its status
// request: it asks for no download, and the back office hears "Updated" once.
void tst_Terminal::installEndedWhileAwayToldAsTheServiceAnswersLate()
{
    QFETCH(bool, heard);

    TerminalRig &lane = rig(ticksFast());
    lane.updates.setVersion("1.1.0");
    QVERIFY(lane.start());
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    QCOMPARE(update->current(), QString("1.1.0"));
    QVERIFY(beatFast(lane));
    lane.updates.setPending("1.2.0");
    lane.updates.setState(heard ? "Installing" : "Idle");
    lane.updates.publishStatus();
    QVERIFY(waitUntil([&] { return update->pending() == QLatin1String("1.2.0"); }));
    if (heard)
        QVERIFY(waitUntil([&] { return reportedOperations(lane) == QStringList{"Installing"}; }, 10000));
    QVERIFY(heartbeatsAnswered(lane, 1));

    lane.terminal.reset();
    QSignalSpy gone(&lane.mqtt, &manager::MqttClient::disconnected);
    lane.mqtt.disconnect();
    QVERIFY(gone.count() > 0 || gone.wait(5000));
    lane.updates.setVersion("1.2.0");
    lane.updates.setPending(QString());
    lane.updates.setState("Idle");
    lane.updates.publishProgress(204, 100, "Installed", true);
    lane.backOffice.setHeartbeatAnswer(softwareAnnounced("1.2.0"));
    lane.updates.delay("status/get", 4000, 1);
    LogCapture log;
    lane.terminal = std::make_unique<Terminal>(*lane.config, lane.mqtt);
    lane.setup.beforeStart(*lane.terminal);
    lane.terminal->start();
    lane.mqtt.connect();
    update = lane.terminal->update();
    QVERIFY(waitUntil([&] { return update->current() == QLatin1String("1.2.0"); }, 15000));
    QVERIFY(heartbeatsAnswered(lane, 2));
    QCOMPARE(lane.updates.count("trigger"), 0);
    const QStringList heardBefore = heard ? QStringList{"Installing"} : QStringList{};
    QVERIFY2(waitUntil([&] { return reportedOperations(lane) == heardBefore + QStringList{"Updated"}; }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));

    // Told once: another restart hears the kept end as the one told.
    QVERIFY(lane.restartProgram());
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return reportedOperations(lane).endsWith("Downloading"); }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));
    QCOMPARE(reportedOperations(lane), (heardBefore + QStringList{"Updated", "Downloading"}));
}

// The terminal hears "Installing"; its MQTT session goes down; the service publishes the end
// (kept) while its status still says "Installing". Back on the broker the end is told, once:
// not again after another renewed session, nor after a restart.
void tst_Terminal::installEndingOffTheBroker()
{
    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    lane.updates.setStatusRetained(true);
    lane.updates.setPending("1.1.0");
    lane.updates.setState("Installing");
    lane.updates.publishStatus();
    QVERIFY(waitUntil([&] { return reportedOperations(lane) == QStringList{"Installing"}; }, 10000));

    QSignalSpy gone(&lane.mqtt, &manager::MqttClient::disconnected);
    lane.mqtt.disconnect();
    QVERIFY(gone.count() > 0 || gone.wait(5000));
    lane.updates.publishProgress(204, 100, "Installed", true);
    QSignalSpy connected(&lane.mqtt, &manager::MqttClient::connected);
    lane.mqtt.connect();
    QVERIFY(connected.wait(5000));
    QVERIFY2(waitUntil([&] { return reportedOperations(lane).contains("Updated"); }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));

    LogCapture log;
    QVERIFY(renewSession(lane));
    QVERIFY(waitUntil([&] { return log.contains(QtWarningMsg, "[Update] WARN: Ignoring retained message on " + lane.updates.base() + "/progress"); }, 10000));
    log.clear();
    QVERIFY(lane.restartProgram());
    QVERIFY(waitUntil([&] { return log.contains(QtWarningMsg, "[Update] WARN: Ignoring retained message on " + lane.updates.base() + "/progress"); }, 10000));
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return reportedOperations(lane).endsWith("Downloading"); }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));
    const QStringList operations = reportedOperations(lane);
    QCOMPARE(operations.count("Updated"), 1);
    QCOMPARE(operations.mid(operations.size() - 2), (QStringList{"Updated", "Downloading"}));
}

namespace {

// The ends among the reports the back office heard, in order.
QStringList reportedEnds(TerminalRig &lane)
{
    QStringList ends;
    for (const QString &operation : reportedOperations(lane)) {
        if (operation == QLatin1String("Updated") || operation == QLatin1String("Installation failed"))
            ends << operation;
    }
    return ends;
}

} // namespace

void tst_Terminal::keptEndAsTheNextUpdateRuns_data()
{
    QTest::addColumn<bool>("restart");       // the program restarts; else only its MQTT session is renewed
    QTest::addColumn<int>("firstEnd");       // how the install of 1.1.0 ended, heard and kept by the broker
    QTest::addColumn<QString>("running");    // what the service says it runs of 1.2.0 as the terminal goes away
    QTest::addColumn<QString>("words");      // the words of a running code it sends then; empty: none
    QTest::addColumn<int>("awayEnd");        // the end it publishes (kept) meanwhile; 0: none
    QTest::addColumn<QString>("awayState");  // its state as the terminal is back
    QTest::addColumn<QStringList>("told");   // the ends the back office hears of that

    const QStringList none;
    const QStringList updated{"Updated"};
    const QStringList failed{"Installation failed"};
    // The install runs on: the broker hands out the end of the one before it.
    QTest::newRow("install runs on, session renewed") << false << 204 << "Installing" << "" << 0 << "Installing" << none;
    QTest::newRow("install runs on, restarted") << true << 204 << "Installing" << "" << 0 << "Installing" << none;
    QTest::newRow("install after a failure runs on") << false << 103 << "Installing" << "" << 0 << "Installing" << none;
    // It ended meanwhile.
    QTest::newRow("installed meanwhile, restarted") << true << 204 << "Installing" << "" << 204 << "Idle" << updated;
    QTest::newRow("installed meanwhile, still saying Installing") << false << 204 << "Installing" << "" << 204 << "Installing" << updated;
    QTest::newRow("failed alike meanwhile") << false << 103 << "Installing" << "" << 103 << "Idle" << failed;
    QTest::newRow("failed meanwhile, restarted") << true << 204 << "Installing" << "" << 103 << "Idle" << failed;
    // A download.
    QTest::newRow("download runs on") << false << 204 << "Downloading" << "" << 0 << "Downloading" << none;
    QTest::newRow("downloaded meanwhile, restarted") << true << 204 << "Downloading" << "" << 0 << "Idle" << none;
    QTest::newRow("download failed meanwhile, session renewed") << false << 204 << "Downloading" << "" << 103 << "Idle" << failed;
    // A running code in words that sound like an install, while the status says it downloads.
    QTest::newRow("download in an installer's words, restarted")
        << true << 204 << "Downloading" << "Installer package" << 0 << "Idle" << none;
    QTest::newRow("download failed meanwhile, restarted") << true << 204 << "Downloading" << "" << 103 << "Idle" << failed;
}

// 1.1.0 installed (or failed) while the terminal listened; the broker keeps that end. The service
// then downloads or installs 1.2.0, and keeps none of its running codes. The terminal goes away
// (its session renewed, or the program restarted) and comes back: the kept end is the old one,
// unless the service ended 1.2.0 meanwhile. The back office hears each end once, never the old
// one as the new update's.
void tst_Terminal::keptEndAsTheNextUpdateRuns()
{
    QFETCH(bool, restart);
    QFETCH(int, firstEnd);
    QFETCH(QString, running);
    QFETCH(QString, words);
    QFETCH(int, awayEnd);
    QFETCH(QString, awayState);
    QFETCH(QStringList, told);

    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    // The judgement waits for a heartbeat: at the 30 s default a renewed session may meet none.
    QVERIFY(beatFast(lane));
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->status(), QString("Idle"));
    const QString firstTold = InstallEnds::endReport(firstEnd).operation;
    lane.updates.setPending("1.1.0");
    lane.updates.setState("Installing");
    lane.updates.publishStatus();
    QVERIFY(waitUntil([&] { return update->status() == QLatin1String("Installing"); }));
    if (firstEnd == 204) {
        lane.updates.setVersion("1.1.0");
        lane.updates.setPending(QString());
    }
    lane.updates.publishProgress(firstEnd, 100, "Done", true);
    lane.updates.setState("Idle");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return reportedEnds(lane) == QStringList{firstTold}; }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));
    QVERIFY(waitUntil([&] { return update->status() == QLatin1String("Idle"); }));

    lane.updates.setPending("1.2.0");
    lane.updates.setState(running);
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return reportedOperations(lane).endsWith(running); }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));
    if (!words.isEmpty()) {
        lane.updates.publishProgress(101, 30, words);
        QVERIFY(waitUntil([&] { return update->progressMessage() == words; }));
    }

    if (restart)
        lane.terminal.reset();
    QSignalSpy gone(&lane.mqtt, &manager::MqttClient::disconnected);
    lane.mqtt.disconnect();
    QVERIFY(gone.count() > 0 || gone.wait(5000));
    if (awayEnd != 0) {
        if (awayEnd == 204) {
            lane.updates.setVersion("1.2.0");
            lane.updates.setPending(QString());
        }
        lane.updates.publishProgress(awayEnd, 100, "Done", true);
    }
    lane.updates.setState(awayState);
    const int asked = lane.updates.count("status/get");
    if (restart) {
        lane.terminal = std::make_unique<Terminal>(*lane.config, lane.mqtt);
        lane.terminal->start();
        update = lane.terminal->update();
    }
    lane.mqtt.connect();
    // The service has answered the new session's request for its status.
    QVERIFY(waitUntil([&] { return lane.updates.count("status/get") > asked; }));
    QVERIFY(waitUntil([&] { return update->status() == awayState; }));

    // Then a live end: the link tells its reports in order, so any report of the kept end came
    // before it.
    lane.updates.publishProgress(102, 0, "Cancelled");
    const QStringList heard = QStringList{firstTold} + told + QStringList{"Installation failed"};
    QVERIFY2(waitUntil([&] { return reportedEnds(lane).size() >= heard.size(); }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));
    QVERIFY(heartbeatsAnswered(lane, 1));
    QCOMPARE(reportedEnds(lane).join(", "), heard.join(", "));
}

void tst_Terminal::heartbeatVersionBeforeTheServiceSpeaks_data()
{
    // How the update service meets the restarted program: it does not answer yet, or says it is down.
    QTest::addColumn<bool>("down");

    QTest::newRow("silent") << false;
    QTest::newRow("down") << true;
}

// The program restarts while the update service does not tell its installed version: the
// heartbeat tells the back office the version the service told last, not none; once the service
// speaks, what it says now.
void tst_Terminal::heartbeatVersionBeforeTheServiceSpeaks()
{
    QFETCH(bool, down);

    TerminalRig &lane = rig(ticksFast());
    lane.updates.setVersion("1.1.0");
    QVERIFY(lane.start());
    QVERIFY(waitUntil([&] { return lane.terminal->update()->current() == QLatin1String("1.1.0"); }));
    QVERIFY(beatFast(lane));
    QVERIFY(heartbeatsAnswered(lane, 1));
    const auto told = [&lane] {
        return lane.backOffice.last(FakeBackOffice::Heartbeat).json.value(QStringLiteral("softwareVersion")).toString();
    };
    QCOMPARE(told(), QString("1.1.0"));

    if (down)
        lane.updates.setServiceOnline(false);
    else
        lane.updates.silence("status/get");
    QVERIFY(lane.restartProgram());
    QVERIFY(heartbeatsAnswered(lane, 2));
    QCOMPARE(told(), QString("1.1.0"));

    // It speaks, of a version installed meanwhile.
    lane.updates.clearFailures();
    lane.updates.setVersion("1.2.0");
    lane.updates.setServiceOnline(true);
    QVERIFY(waitUntil([&] { return lane.terminal->update()->current() == QLatin1String("1.2.0"); }));
    QVERIFY(heartbeatsAnswered(lane, 1));
    QCOMPARE(told(), QString("1.2.0"));
}

void tst_Terminal::endHeardByItsCodesAloneToldOnce_data()
{
    QTest::addColumn<bool>("restart");     // the program restarts; else only its MQTT session is renewed
    QTest::addColumn<bool>("downloading"); // a download runs by its codes alone as the terminal goes away

    QTest::newRow("session renewed") << false << false;
    QTest::newRow("program restarted") << true << false;
    QTest::newRow("session renewed, a download under way") << false << true;
}

// The service installs 1.1.0 by its codes alone (no status while it runs, none after): the
// terminal hears the end and tells it, still knowing 1.0.0 as installed. The broker's kept copy
// of that end at the next session, with the service's status naming 1.1.0, is the same end.
void tst_Terminal::endHeardByItsCodesAloneToldOnce()
{
    QFETCH(bool, restart);
    QFETCH(bool, downloading);

    TerminalRig &lane = rig();
    lane.updates.setVersion("1.0.0");
    QVERIFY(lane.start());
    manager::Update *update = lane.terminal->update();
    WAIT_COMPARE(update->current(), QString("1.0.0"));
    lane.updates.publishProgress(101, 40, "Downloading");
    QVERIFY(waitUntil([&] { return update->progressPercent() == 40; }));
    lane.updates.setVersion("1.1.0");
    lane.updates.publishProgress(204, 100, "Installed", true);
    QVERIFY2(waitUntil([&] { return reportedOperations(lane).contains("Updated"); }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));
    // Its answer read: a program gone before it may rightly tell it again.
    QVERIFY(waitUntil([&] { return endsListed(lane).isEmpty(); }));
    if (downloading) {
        lane.updates.publishProgress(101, 10, "Downloading");
        QVERIFY(waitUntil([&] { return update->progressPercent() == 10; }));
    }

    LogCapture log;
    QVERIFY(restart ? lane.restartProgram() : renewSession(lane));
    QVERIFY(waitUntil([&] { return lane.terminal->update()->current() == QLatin1String("1.1.0"); }, 10000));
    QVERIFY(waitUntil([&] { return log.contains(QtWarningMsg, "[Update] WARN: Ignoring retained message on " + lane.updates.base() + "/progress")
                                   || reportedOperations(lane).count("Updated") > 1; }, 10000));
    // Then one live report: any report of the kept end has arrived before it.
    lane.updates.setState("Downloading");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return reportedOperations(lane).endsWith("Downloading"); }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));
    QCOMPARE(reportedOperations(lane).count("Updated"), 1);
}

void tst_Terminal::keptEndToldOnceTheStatusCatchesUp_data()
{
    QTest::addColumn<bool>("restart"); // the program restarts (by the install); else only its MQTT session is renewed

    QTest::newRow("session renewed") << false;
    QTest::newRow("program restarted") << true;
}

// After an install of 1.1.0 told, the terminal hears 1.2.0 install and goes away; the install
// ends meanwhile (its end kept, alike the one before) while the service's status still says
// "Installing" for a while. The kept end is judged once the status has caught up: told, once.
void tst_Terminal::keptEndToldOnceTheStatusCatchesUp()
{
    QFETCH(bool, restart);

    TerminalRig &lane = rig();
    QVERIFY(lane.start());
    WAIT_COMPARE(lane.terminal->update()->status(), QString("Idle"));
    QVERIFY(installWhileListening(lane));
    lane.updates.setStatusRetained(true);
    lane.updates.setPending("1.2.0");
    lane.updates.setState("Installing");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return reportedOperations(lane).endsWith("Installing"); }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));

    if (restart)
        lane.terminal.reset();
    QSignalSpy gone(&lane.mqtt, &manager::MqttClient::disconnected);
    lane.mqtt.disconnect();
    QVERIFY(gone.count() > 0 || gone.wait(5000));
    lane.updates.publishProgress(204, 100, "Installed", true);
    LogCapture log;
    if (restart) {
        lane.terminal = std::make_unique<Terminal>(*lane.config, lane.mqtt);
        lane.terminal->start();
    }
    const int asked = lane.updates.count("status/get");
    QSignalSpy connected(&lane.mqtt, &manager::MqttClient::connected);
    lane.mqtt.connect();
    QVERIFY(connected.wait(5000));
    QVERIFY(waitUntil([&] { return lane.updates.count("status/get") > asked; }));
    QVERIFY(waitUntil([&] { return lane.terminal->update()->status() == QLatin1String("Installing"); }));

    // The status catches up.
    lane.updates.setVersion("1.2.0");
    lane.updates.setPending(QString());
    lane.updates.setState("Idle");
    lane.updates.publishStatus();
    QVERIFY2(waitUntil([&] { return reportedOperations(lane).count("Updated") == 2; }, 10000),
             qPrintable(reportedOperations(lane).join(", ")));
    QVERIFY(waitUntil([&] { return endsListed(lane).isEmpty(); }));

    // Told once: another restart hears the kept end as the one told.
    log.clear();
    QVERIFY(lane.restartProgram());
    QVERIFY(waitUntil([&] { return log.contains(QtWarningMsg, "[Update] WARN: Ignoring retained message on " + lane.updates.base() + "/progress")
                                   || reportedOperations(lane).count("Updated") > 2; }, 10000));
    QCOMPARE(reportedOperations(lane).count("Updated"), 2);
}

QTEST_MAIN(tst_Terminal)
#include "tst_Terminal.moc"

#include "IssuerRig.h"

#include "fakes/LogCapture.h"

#include <QJsonArray>

using manager::CardIssuer;
using Result = CardIssuer::Result;

class TestCardIssuerIssue : public IssuerTestCase
{
    Q_OBJECT

private slots:
    void prepareCard_data();
    void prepareCard();
    void prepareWithTheReaderHoldingTheCard();
    void driversCardInTheMouth_data();
    void driversCardInTheMouth();
    void cardInTheMouthAtARestart_data();
    void cardInTheMouthAtARestart();
    void dispenseRefusals_data();
    void dispenseRefusals();
    void failedUidReadDisposes_data();
    void failedUidReadDisposes();
    void issueCreatesAndWrites();
    void issuePreparesWhenNoCardIsHeld();
    void preparedCardWhileTheIssuerIsInError_data();
    void preparedCardWhileTheIssuerIsInError();
    void lastCardBinnedBeforeAStatus_data();
    void lastCardBinnedBeforeAStatus();
    void emptyStackAnsweredBeforeAStatus();
    void failedIssueDisposesOnce_data();
    void failedIssueDisposesOnce();
    void failedPreparationInIssue_data();
    void failedPreparationInIssue();
    void disableAfterWriteOnlyWarns_data();
    void disableAfterWriteOnlyWarns();
    void oneCardOperationAtATime_data();
    void oneCardOperationAtATime();
};

void TestCardIssuerIssue::prepareCard_data()
{
    QTest::addColumn<QString>("place"); // where the card is before
    QTest::addColumn<QString>("uid");
    QTest::addColumn<int>("dispensed");
    QTest::addColumn<int>("pulledIn");

    QTest::newRow("from the stack") << "" << "C0001" << 1 << 0;
    QTest::newRow("in the mouth") << "mouth" << "M1" << 0 << 1;
    QTest::newRow("already on the reader") << "reader" << "R1" << 0 << 0;
    // The accept-and-eject self-test's card is nobody's: taken back in, not left in the way.
    QTest::newRow("left by the eject test") << "left by the eject test" << "T1" << 0 << 1;
}

void TestCardIssuerIssue::prepareCard()
{
    QFETCH(QString, place);
    QFETCH(QString, uid);
    QFETCH(int, dispensed);
    QFETCH(int, pulledIn);

    FakeDispenserService &fake = m_rig->fakeDispenser();
    if (place == "mouth") {
        fake.placeInMouth(FakeCard::blank("M1"));
        WAIT_VERIFY(m_rig->dispenser.cardInMouth());
    } else if (place == "reader") {
        fake.placeInRfid(FakeCard::blank("R1"));
        WAIT_VERIFY(m_rig->dispenser.cardInRfid());
    } else if (place == "left by the eject test") {
        fake.placeInRfid(FakeCard::blank("T1"));
        WAIT_VERIFY(m_rig->dispenser.cardInRfid());
        DeferredProbe<Result> ejected(m_rig->issuer.testAcceptEject());
        QVERIFY(ejected.waitSettled());
        QVERIFY(ejected.resolved());
        WAIT_VERIFY(!m_rig->issuer.busy() && m_rig->dispenser.cardInMouth());
    }

    LogCapture log;
    QStringList order;
    QSignalSpy preparedSignal(&m_rig->issuer, &CardIssuer::cardPrepared);
    connect(&m_rig->issuer, &CardIssuer::cardPrepared, this, [&order] { order << "signal"; });
    QSignalSpy settled(&m_rig->issuer, &CardIssuer::settled);
    Deferred<Result> deferred = m_rig->issuer.prepareCard();
    deferred.done([&order](Result) { order << "done"; });
    QVERIFY(m_rig->issuer.busy()); // until the card is read
    DeferredProbe<Result> prepared(deferred);
    QVERIFY(prepared.waitSettled());
    QVERIFY2(prepared.resolved(), qPrintable(prepared.value().error));
    QVERIFY(!m_rig->issuer.busy());
    WAIT_COMPARE(settled.count(), 1);

    const Tag::Ptr card = prepared.value().card;
    QVERIFY(card);
    QCOMPARE(card->uid(), uid);
    QCOMPARE(prepared.value().error, QString());
    QCOMPARE(m_rig->issuer.currCard(), card);
    QCOMPARE(order, QStringList({"done", "signal"}));
    QCOMPARE(preparedSignal.count(), 1);
    QCOMPARE(preparedSignal.at(0).at(0).value<Tag::Ptr>(), card);

    // The card rests on the reader, which is off again.
    QCOMPARE(fake.count("issue"), dispensed);
    QCOMPARE(fake.count("accept"), pulledIn);
    QCOMPARE(fake.cardInRfid()->uid, uid);
    QVERIFY(!fake.cardInMouth());
    QCOMPARE(m_rig->fakeRfid().count("enable"), 1);
    QCOMPARE(m_rig->fakeRfid().requests("enable").at(0).body, QJsonObject({{"autoread", false}}));
    QCOMPARE(m_rig->fakeRfid().count("disable"), 1);
    WAIT_COMPARE(m_rig->rfid.state(), manager::RFID::Idle);
    QCOMPARE(m_rig->issuer.reason(), QString("Card on RFID"));
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Card found : " + uid), 1);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] RFID disabled"), 1);
    QCOMPARE(log.count(QtCriticalMsg, "[CardIssuer] "), 0);
}

// A card the reader already reports is taken as it is: only the field is switched off.
void TestCardIssuerIssue::prepareWithTheReaderHoldingTheCard()
{
    m_rig->fakeDispenser().placeInRfid(FakeCard::blank("R1"));
    WAIT_VERIFY(m_rig->dispenser.cardInRfid());
    DeferredProbe<manager::RFID::Result> searching(m_rig->rfid.enable(false));
    WAIT_COMPARE(m_rig->rfid.state(), manager::RFID::CardFound);
    WAIT_VERIFY(m_rig->rfid.activeCard());
    m_rig->fakeRfid().clearRequests();

    LogCapture log;
    const Tag::Ptr card = prepare();
    QVERIFY(card);
    QCOMPARE(card->uid(), QString("R1"));
    QCOMPARE(m_rig->fakeRfid().count("enable"), 0);
    QCOMPARE(m_rig->fakeRfid().count("disable"), 1);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Card already present : R1"), 1);
}

void TestCardIssuerIssue::driversCardInTheMouth_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("cardOnReader"); // a card prepared before the driver's came to the mouth
    // The driver takes the card while no status comes (late or frozen): the removal report says so.
    QTest::addColumn<bool>("takenUnseen");
    QTest::newRow("preparation") << "prepare" << false << false;
    QTest::newRow("preparation, a card on the reader") << "prepare" << true << false;
    QTest::newRow("issue, a card on the reader") << "issue" << true << false;
    QTest::newRow("preparation, taken before a status shows it") << "prepare" << false << true;
}

// A card ejected for a driver is theirs until taken. Nothing is dispensed or written behind it, as
// it could not be presented: the issuer cannot serve and says why until the driver has taken it.
void TestCardIssuerIssue::driversCardInTheMouth()
{
    QFETCH(QString, operation);
    QFETCH(bool, cardOnReader);
    QFETCH(bool, takenUnseen);

    FakeDispenserService &fake = m_rig->fakeDispenser();
    fake.placeInRfid(FakeCard::blank("G1"));
    WAIT_VERIFY(m_rig->dispenser.cardInRfid());
    DeferredProbe<Result> ejected(m_rig->issuer.eject());
    QVERIFY(ejected.waitSettled());
    QVERIFY(ejected.resolved());
    WAIT_VERIFY(!m_rig->issuer.busy() && m_rig->dispenser.cardInMouth());
    if (cardOnReader) {
        fake.placeInRfid(FakeCard::blank("R1"));
        QVERIFY(m_rig->documentsSeen());
    }
    fake.clearRequests();
    m_rig->fakeRfid().clearRequests();

    const QString waits = "Card in mouth waits to be taken";
    DeferredProbe<Result> refused(operation == "prepare" ? m_rig->issuer.prepareCard()
                                                         : m_rig->issuer.issueCard(IssuerRig::vehicleCard()));
    QVERIFY(refused.waitSettled());
    QVERIFY(refused.rejected());
    QCOMPARE(refused.value().error, waits);
    QCOMPARE(m_rig->issuer.state(), CardIssuer::Error);
    QCOMPARE(m_rig->issuer.reason(), waits);
    QVERIFY(!m_rig->issuer.canServe());
    QVERIFY(m_rig->requestsHandled(fake));
    for (const char *command : {"issue", "accept", "eject", "dispose"})
        QCOMPARE(fake.count(command), 0);
    QCOMPARE(readerCommands(), QStringList());
    QCOMPARE(fake.cardInMouth()->uid, QString("G1"));
    QVERIFY(fake.bin().isEmpty());
    QCOMPARE(m_rig->issuer.failCount(), 0);

    // Taken: the issuer serves again, with the card on the reader or the next from the stack.
    fake.setStatusFrozen(takenUnseen);
    QVERIFY(fake.driverTakeCard());
    WAIT_VERIFY(m_rig->issuer.canServe());
    fake.setStatusFrozen(false);
    const Tag::Ptr card = prepare();
    QVERIFY(card);
    QCOMPARE(card->uid(), QString(cardOnReader ? "R1" : "C0001"));
}

namespace {

// The terminal's card side made anew over the same services, as after a program restart.
struct RestartedIssuer
{
    explicit RestartedIssuer(const CardRig &fakes, quint16 port)
        : rfid(mqtt, fakes.rfidBase)
        , dispenser(mqtt, fakes.dispenserBase)
        , issuer(rfid, dispenser)
    {
        mqtt.setHostname(QStringLiteral("127.0.0.1"));
        mqtt.setPort(port);
        mqtt.setClientId(QStringLiteral("terminal-restarted-%1").arg(++CardRig::s_serial));
    }

    bool connect()
    {
        QSignalSpy up(&mqtt, &manager::MqttClient::connected);
        if (!mqtt.isConnected())
            mqtt.connect();
        // Both services heard: their retained statuses are in.
        return (mqtt.isConnected() || up.wait(5000))
               && waitUntil([this] { return dispenser.active() && rfid.state() != manager::RFID::Init; }, 5000);
    }

    manager::MqttClient mqtt;
    manager::RFID rfid;
    manager::Dispenser dispenser;
    CardIssuer issuer;
};

} // namespace

void TestCardIssuerIssue::cardInTheMouthAtARestart_data()
{
    QTest::addColumn<bool>("taken"); // by its driver; else the collection time-out passes
    // The dispenser's service restarted with the program: the broker hands out its kept
    // offline status first, and the first online status shows the card.
    QTest::addColumn<bool>("serviceRestarted");
    QTest::newRow("taken by its driver") << true << false;
    QTest::newRow("not taken within the collection time-out") << false << false;
    QTest::newRow("service restarted too, taken by its driver") << true << true;
}

// A card the program gave a driver still waits in the mouth when the program starts again. It is
// held as the driver's, as the program before held it: neither taken in by a preparation nor
// binned by a self-test, until the driver takes it or the time given to take a card has passed.
void TestCardIssuerIssue::cardInTheMouthAtARestart()
{
    QFETCH(bool, taken);
    QFETCH(bool, serviceRestarted);

    FakeDispenserService &fake = m_rig->fakeDispenser();
    fake.placeInRfid(FakeCard::blank("G1"));
    WAIT_VERIFY(m_rig->dispenser.cardInRfid());
    QVERIFY(DeferredProbe<Result>(m_rig->issuer.eject()).waitSettled());
    QCOMPARE(fake.cardInMouth()->uid, QString("G1"));
    m_rig->fakes.mqtt.disconnect(); // the program before is gone
    if (serviceRestarted)
        fake.setServiceOnline(false);

    RestartedIssuer restarted(m_rig->fakes, m_broker.port());
    CardIssuer &issuer = restarted.issuer;
    issuer.setCollectTimeout(taken ? 60 : 1);
    if (serviceRestarted) {
        QSignalSpy up(&restarted.mqtt, &manager::MqttClient::connected);
        restarted.mqtt.connect();
        QVERIFY(up.wait(5000));
        WAIT_VERIFY(restarted.dispenser.service() == manager::MqttDevice::Service::Down);
        fake.setServiceOnline(true);
    }
    QVERIFY(restarted.connect());
    fake.clearRequests();

    const QString waits = "Card in mouth waits to be taken";
    QCOMPARE(issuer.selfTestRefusal(), waits);
    DeferredProbe<Result> prepared(issuer.prepareCard());
    QVERIFY(prepared.waitSettled());
    QCOMPARE(prepared.value().error, waits);
    QCOMPARE(issuer.reason(), waits);
    DeferredProbe<Result> test(issuer.testAcceptDispose());
    QVERIFY(test.waitSettled());
    QCOMPARE(test.value().error, waits);
    QCOMPARE(fake.count("accept") + fake.count("issue") + fake.count("dispose"), 0);
    QCOMPARE(fake.cardInMouth()->uid, QString("G1"));

    if (taken)
        QVERIFY(fake.driverTakeCard());
    WAIT_VERIFY_WITH_TIMEOUT(issuer.canServe(), 5000);
    QCOMPARE(issuer.selfTestRefusal(), QString());
    DeferredProbe<Result> again(issuer.prepareCard());
    QVERIFY(again.waitSettled());
    QVERIFY2(again.resolved(), qPrintable(again.value().error));
    // Not taken in time, it is nobody's: taken back in as the next card.
    QCOMPARE(again.value().card->uid(), QString(taken ? "C0001" : "G1"));
    QCOMPARE(fake.count("accept"), taken ? 0 : 1);
    QVERIFY(fake.bin().isEmpty());
}

void TestCardIssuerIssue::dispenseRefusals_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("error"); // empty: prepared

    QTest::newRow("14 counts as dispensed") << 14 << "Card already in RFID position" << "";
    QTest::newRow("cartridge empty") << 3 << "Cartridge empty" << "Issue failed : Cartridge empty";
    QTest::newRow("jam") << 5 << "Card jam" << "Issue failed : Card jam";
}

void TestCardIssuerIssue::dispenseRefusals()
{
    QFETCH(int, code);
    QFETCH(QString, description);
    QFETCH(QString, error);

    m_rig->fakeDispenser().refuse("issue", code, description, 1);
    m_rig->fakeRfid().setCardInField(FakeCard::blank("F1")); // found if it comes to reading
    QSignalSpy settled(&m_rig->issuer, &CardIssuer::settled);
    DeferredProbe<Result> prepared(m_rig->issuer.prepareCard());
    QVERIFY(m_rig->issuer.busy());
    QVERIFY(prepared.waitSettled());
    QCOMPARE(prepared.value().error, error);
    // Ended, however it went.
    QVERIFY(!m_rig->issuer.busy());
    WAIT_COMPARE(settled.count(), 1);
    if (error.isEmpty()) {
        QVERIFY(prepared.resolved());
        QCOMPARE(prepared.value().card->uid(), QString("F1"));
    } else {
        QVERIFY(prepared.rejected());
        QVERIFY(prepared.value().card.isNull());
    }
    // A card that never came is neither read nor disposed.
    QVERIFY(m_rig->requestsHandled(m_rig->fakeDispenser()));
    QVERIFY(m_rig->requestsHandled(m_rig->fakeRfid()));
    QCOMPARE(m_rig->fakeDispenser().count("dispose"), 0);
    QCOMPARE(m_rig->fakeRfid().count("enable"), error.isEmpty() ? 1 : 0);
    QCOMPARE(m_rig->issuer.failCount(), 0);
}

void TestCardIssuerIssue::failedUidReadDisposes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");

    QTest::newRow("card not found") << "undetectable" << "Failed to find card : Timeout";
    QTest::newRow("reader refuses to search") << "enable" << "RFID enable failed : Field fault";
    QTest::newRow("reader refuses to stop") << "disable" << "RFID disable failed : Reader busy";
}

void TestCardIssuerIssue::failedUidReadDisposes()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);

    if (fault == "undetectable") {
        auto card = FakeCard::blank("U1");
        card->detectable = false;
        m_rig->fakeDispenser().loadCartridge({card, FakeCard::blank("C0002")});
    } else if (fault == "enable") {
        m_rig->fakeRfid().refuse("enable", 7, "Field fault", 1);
    } else {
        m_rig->fakeRfid().refuse("disable", 8, "Reader busy", 1);
    }

    LogCapture log;
    QSignalSpy disposed(&m_rig->issuer, &CardIssuer::cardDisposed);
    int disposalsWhenRejected = -1;
    Deferred<Result> deferred = m_rig->issuer.prepareCard();
    deferred.fail([&](Result) { disposalsWhenRejected = m_rig->fakeDispenser().count("dispose"); });
    DeferredProbe<Result> prepared(deferred);
    QVERIFY(prepared.waitSettled());
    QVERIFY(prepared.rejected());
    QCOMPARE(prepared.value().error, error);
    QVERIFY(prepared.value().card.isNull());

    // The rejection waits for the disposal's answer.
    QCOMPARE(disposalsWhenRejected, 1);
    QCOMPARE(m_rig->issuer.failCount(), 1);
    WAIT_COMPARE(disposed.count(), 1);
    QCOMPARE(m_rig->fakeDispenser().bin().size(), 1);
    QVERIFY(m_rig->issuer.currCard().isNull());
    QCOMPARE(log.texts(QtCriticalMsg), QStringList({"[CardIssuer] ERROR: " + error}));
}

void TestCardIssuerIssue::issueCreatesAndWrites()
{
    const Tag::Ptr prepared = prepare();
    QVERIFY(prepared);
    QCOMPARE(prepared->uid(), QString("C0001"));
    m_rig->fakeDispenser().clearRequests();
    m_rig->fakeRfid().clearRequests();

    LogCapture log;
    DeferredProbe<Result> issued(m_rig->issuer.issueCard(IssuerRig::vehicleCard(12)));
    QVERIFY(issued.waitSettled());
    QVERIFY2(issued.resolved(), qPrintable(issued.value().error));

    const auto written = issued.value().card.dynamicCast<RUDIv1Card>();
    QVERIFY(written);
    QCOMPARE(written->uid(), QString("C0001"));
    QCOMPARE(written->customsId(), 12);
    QCOMPARE(written->status(), QString("active"));
    QCOMPARE(m_rig->issuer.currCard(), issued.value().card);

    // The card itself now carries the template and the data.
    const FakeCard::Ptr onReader = m_rig->fakeDispenser().cardInRfid();
    QCOMPARE(onReader->uid, QString("C0001"));
    QCOMPARE(onReader->templateName, QString("RUDIv1"));
    QCOMPARE(onReader->data["info"].toObject()["customsId"].toInt(), 12);
    QCOMPARE(onReader->data["usageCounter"].toInt(), 1);
    QCOMPARE(onReader->usageLog().size(), 1);
    QCOMPARE(onReader->usageLog().at(0).toObject()["type"].toString(), QString("entry"));
    QCOMPARE(onReader->usageLog().at(0).toObject()["deviceId"].toString(), QString("SN-1"));

    QStringList commands;
    for (const FakeService::Request &request : m_rig->fakeRfid().requests())
        commands << request.command;
    QCOMPARE(commands, QStringList({"enable", "card/create", "card/write", "disable"}));
    QCOMPARE(m_rig->fakeRfid().requests("card/create").at(0).body, QJsonObject({{"template", "RUDIv1"}}));
    QCOMPARE(m_rig->fakeDispenser().requests().size(), 0); // nothing dispensed, nothing disposed
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Card present. Creating."), 1);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Creating card : RUDIv1"), 1);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Card written successfully : C0001"), 1);
    WAIT_COMPARE(m_rig->rfid.state(), manager::RFID::Idle);
}

void TestCardIssuerIssue::issuePreparesWhenNoCardIsHeld()
{
    LogCapture log;
    QSignalSpy prepared(&m_rig->issuer, &CardIssuer::cardPrepared);
    DeferredProbe<Result> issued(m_rig->issuer.issueCard(IssuerRig::vehicleCard()));
    QVERIFY(issued.waitSettled());
    QVERIFY2(issued.resolved(), qPrintable(issued.value().error));
    QCOMPARE(issued.value().card->uid(), QString("C0001"));
    QCOMPARE(prepared.count(), 1);
    QCOMPARE(m_rig->fakeDispenser().count("issue"), 1);
    QCOMPARE(m_rig->fakeDispenser().cardInRfid()->templateName, QString("RUDIv1"));
    QCOMPARE(log.count(QtWarningMsg, "[CardIssuer] WARN: Card not present. Preparing."), 1);
}

void TestCardIssuerIssue::preparedCardWhileTheIssuerIsInError_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason"); // the issuer's
    QTest::addColumn<bool>("issued");

    // Not out of cards while one waits at the reader: the issuer serves it.
    QTest::newRow("stack empty") << "empty" << "Card on RFID" << true;
    QTest::newRow("dispenser jammed") << "jam" << "Dispenser jammed" << false;
    QTest::newRow("cartridge door open") << "door" << "Cartridge door open" << false;
    QTest::newRow("reader updating") << "updating" << "RFID updating" << false;
}

// The card prepared on the reader is issued when all the issuer lacks is cards in the stack;
// a fault of either device puts the issuer in Error, refuses it and leaves it where it is.
void TestCardIssuerIssue::preparedCardWhileTheIssuerIsInError()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    QFETCH(bool, issued);

    QVERIFY(prepare());
    if (fault == "empty")
        m_rig->fakeDispenser().loadCartridge(0);
    else if (fault == "jam")
        m_rig->fakeDispenser().setJammed(true);
    else if (fault == "door")
        m_rig->fakeDispenser().setDoorOpen(true);
    else
        m_rig->fakeRfid().setState(FakeRfidService::Updating);
    WAIT_COMPARE(m_rig->issuer.reason(), reason);
    m_rig->fakeRfid().clearRequests();

    DeferredProbe<Result> issue(m_rig->issuer.issueCard(IssuerRig::vehicleCard()));
    QVERIFY(issue.waitSettled());
    QCOMPARE(issue.resolved(), issued);
    QCOMPARE(issue.value().error, issued ? QString() : reason);
    QCOMPARE(m_rig->fakeRfid().count("card/write"), issued ? 1 : 0);
    QCOMPARE(m_rig->fakeDispenser().cardInRfid()->templateName, QString(issued ? "RUDIv1" : ""));
    QVERIFY(m_rig->requestsHandled(m_rig->fakeDispenser()));
    QVERIFY(m_rig->fakeDispenser().bin().isEmpty());
    QCOMPARE(m_rig->issuer.failCount(), 0);
    QCOMPARE(m_rig->issuer.reason(), reason);
}

void TestCardIssuerIssue::lastCardBinnedBeforeAStatus_data()
{
    QTest::addColumn<QString>("fault"); // the reader's refusal that sends the last card to the bin

    QTest::newRow("its read refused") << "enable";
    QTest::newRow("its write refused") << "card/write";
}

// The last card at the reader, the stack empty, goes to the bin while the dispenser's status is
// late (here: frozen). The disposal report says the reader is empty: the lane is out of cards at
// once, and a preparation asks the empty stack for nothing.
void TestCardIssuerIssue::lastCardBinnedBeforeAStatus()
{
    QFETCH(QString, fault);

    QVERIFY(prepare());
    m_rig->fakeDispenser().loadCartridge(0);
    WAIT_COMPARE(m_rig->dispenser.cartridge(), QString("empty"));
    QCOMPARE(m_rig->issuer.reason(), QString("Card on RFID"));
    m_rig->fakeDispenser().setStatusFrozen(true);
    m_rig->fakeRfid().refuse(fault, 7, "Field fault", 1);

    QSignalSpy disposed(&m_rig->issuer, &CardIssuer::cardDisposed);
    DeferredProbe<Result> failed(fault == "enable" ? m_rig->issuer.prepareCard()
                                                   : m_rig->issuer.issueCard(IssuerRig::vehicleCard()));
    QVERIFY(failed.waitSettled());
    QVERIFY(failed.rejected());
    WAIT_COMPARE(disposed.count(), 1);
    QVERIFY(m_rig->requestsHandled(m_rig->fakeDispenser()));
    QCOMPARE(m_rig->fakeDispenser().bin().size(), 1);
    QVERIFY(m_rig->dispenser.cardInRfid()); // the status that clears it never came
    WAIT_COMPARE(m_rig->issuer.reason(), QString("No more cards"));
    QVERIFY(!m_rig->issuer.canServe());

    const int dispensed = m_rig->fakeDispenser().count("issue");
    DeferredProbe<Result> prepared(m_rig->issuer.prepareCard());
    QVERIFY(prepared.waitSettled());
    QVERIFY(prepared.rejected());
    QCOMPARE(prepared.value().error, QString("No more cards"));
    QVERIFY(m_rig->requestsHandled(m_rig->fakeDispenser()));
    QCOMPARE(m_rig->fakeDispenser().count("issue"), dispensed);
}

// The stack runs empty while the dispenser's status is late (here: frozen, still showing cards).
// The dispenser's own answer to the dispense says the cartridge is empty: the lane is out of
// cards at once rather than asking the empty stack again for each driver, and a status that
// shows cards again (a refill) lets it serve.
void TestCardIssuerIssue::emptyStackAnsweredBeforeAStatus()
{
    FakeDispenserService &fake = m_rig->fakeDispenser();
    fake.setStatusFrozen(true);
    fake.loadCartridge(0);

    DeferredProbe<Result> first(m_rig->issuer.prepareCard());
    QVERIFY(first.waitSettled());
    QVERIFY(first.rejected());
    QCOMPARE(first.value().error, QString("Issue failed : Cartridge empty"));
    QVERIFY(m_rig->dispenser.cartridge() != QLatin1String("empty")); // the status never said so
    WAIT_COMPARE(m_rig->issuer.reason(), QString("No more cards"));
    QCOMPARE(m_rig->issuer.state(), CardIssuer::Error);
    QVERIFY(!m_rig->issuer.canServe());

    DeferredProbe<Result> again(m_rig->issuer.prepareCard());
    QVERIFY(again.waitSettled());
    QCOMPARE(again.value().error, QString("No more cards"));
    QVERIFY(m_rig->requestsHandled(fake));
    QCOMPARE(fake.count("issue"), 1);
    QCOMPARE(m_rig->issuer.failCount(), 0);

    fake.refill({FakeCard::blank("R1")});
    fake.setStatusFrozen(false);
    WAIT_COMPARE(m_rig->issuer.state(), CardIssuer::Ready);
    const Tag::Ptr card = prepare();
    QVERIFY(card);
    QCOMPARE(card->uid(), QString("R1"));
}

void TestCardIssuerIssue::failedIssueDisposesOnce_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");

    QTest::newRow("reader refuses to search") << "enable" << "RFID enable failed : Field fault";
    QTest::newRow("card not found") << "undetectable" << "Card search failed : Timeout";
    QTest::newRow("template not created") << "card/create" << "Create card failed : Create failed";
    QTest::newRow("data not written") << "card/write" << "Write card failed : Write failed";
}

void TestCardIssuerIssue::failedIssueDisposesOnce()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);

    const Tag::Ptr card = prepare();
    QVERIFY(card);
    if (fault == "enable")
        m_rig->fakeRfid().refuse("enable", 7, "Field fault", 1);
    else if (fault == "undetectable")
        m_rig->fakeDispenser().cardInRfid()->detectable = false;
    else
        m_rig->fakeRfid().refuse(fault, 4, fault == "card/create" ? "Create failed" : "Write failed", 1);

    QSignalSpy disposed(&m_rig->issuer, &CardIssuer::cardDisposed);
    DeferredProbe<Result> issued(m_rig->issuer.issueCard(IssuerRig::vehicleCard()));
    QVERIFY(issued.waitSettled());
    QVERIFY(issued.rejected());
    QCOMPARE(issued.value().error, error);
    QVERIFY(issued.value().card.isNull());

    WAIT_COMPARE(disposed.count(), 1);
    QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>()->uid(), card->uid());
    QVERIFY(m_rig->requestsHandled(m_rig->fakeDispenser()));
    QCOMPARE(m_rig->fakeDispenser().count("dispose"), 1);
    QCOMPARE(m_rig->fakeDispenser().bin().size(), 1);
    QCOMPARE(m_rig->issuer.failCount(), 1);
    // The reader is left as the failure found it: no second disable.
    QCOMPARE(m_rig->fakeRfid().count("disable"), 1);
}

// Without a held card the issue prepares one; whatever the preparation did
// with a card is all that happens to it.
void TestCardIssuerIssue::failedPreparationInIssue_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("disposals");

    QTest::newRow("issuer in error") << "empty" << "No more cards" << 0;
    QTest::newRow("dispense refused") << "dispense" << "Issue failed : Card jam" << 0;
    QTest::newRow("uid not read") << "undetectable" << "Failed to find card : Timeout" << 1;
}

void TestCardIssuerIssue::failedPreparationInIssue()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(int, disposals);

    if (fault == "empty") {
        m_rig->fakeDispenser().loadCartridge(0);
        WAIT_COMPARE(m_rig->issuer.state(), CardIssuer::Error);
    } else if (fault == "dispense") {
        m_rig->fakeDispenser().refuse("issue", 5, "Card jam", 1);
    } else {
        auto card = FakeCard::blank("U1");
        card->detectable = false;
        m_rig->fakeDispenser().loadCartridge({card, FakeCard::blank("C0002")});
    }

    DeferredProbe<Result> issued(m_rig->issuer.issueCard(IssuerRig::vehicleCard()));
    QVERIFY(issued.waitSettled());
    QVERIFY(issued.rejected());
    QCOMPARE(issued.value().error, error);

    QVERIFY(m_rig->requestsHandled(m_rig->fakeDispenser()));
    QCOMPARE(m_rig->fakeDispenser().count("dispose"), disposals);
    QCOMPARE(m_rig->fakeDispenser().bin().size(), disposals);
    QCOMPARE(m_rig->issuer.failCount(), disposals);
    QCOMPARE(m_rig->fakeRfid().count("card/create"), 0);
}

void TestCardIssuerIssue::disableAfterWriteOnlyWarns_data()
{
    QTest::addColumn<bool>("issue"); // else a plain write
    QTest::newRow("issue") << true;
    QTest::newRow("write") << false;
}

// Once the card carries its data the operation has done its work.
void TestCardIssuerIssue::disableAfterWriteOnlyWarns()
{
    QFETCH(bool, issue);

    Deferred<Result> deferred;
    if (issue) {
        QVERIFY(prepare());
        m_rig->fakeRfid().refuse("disable", 8, "Reader busy", 1);
        deferred = m_rig->issuer.issueCard(IssuerRig::vehicleCard());
    } else {
        m_rig->fakeDispenser().placeInRfid(FakeCard::rudi("R5", 3));
        WAIT_VERIFY(m_rig->dispenser.cardInRfid());
        DeferredProbe<manager::RFID::Result> searching(m_rig->rfid.enable(false));
        WAIT_COMPARE(m_rig->rfid.state(), manager::RFID::CardFound);
        m_rig->fakeRfid().refuse("disable", 8, "Reader busy", 1);
        deferred = m_rig->issuer.writeCard(IssuerRig::vehicleCard(3));
    }

    LogCapture log;
    DeferredProbe<Result> written(deferred);
    QVERIFY(written.waitSettled());
    QVERIFY2(written.resolved(), qPrintable(written.value().error));
    QVERIFY(written.value().card);
    QCOMPARE(m_rig->issuer.currCard(), written.value().card);
    QCOMPARE(log.count(QtWarningMsg, "[CardIssuer] WARN: RFID disable failed : Reader busy"), 1);
    QCOMPARE(log.count(QtCriticalMsg, "[CardIssuer] "), 0);
    QCOMPARE(m_rig->fakeDispenser().count("dispose"), 0);
}

void TestCardIssuerIssue::oneCardOperationAtATime_data()
{
    QTest::addColumn<QString>("first");  // under way
    QTest::addColumn<QString>("second"); // asked meanwhile
    QTest::addColumn<QStringList>("reader"); // the reader's requests, in order

    QTest::newRow("issue asked while a preparation reads")
        << "prepare" << "issue" << QStringList{"enable", "disable", "enable", "card/create", "card/write", "disable"};
    QTest::newRow("preparation asked while an issue writes")
        << "issue" << "prepare" << QStringList{"enable", "card/create", "card/write", "disable", "enable", "disable"};
    QTest::newRow("preparation asked while a card is presented") << "present" << "prepare"
                                                                  << QStringList{"enable", "disable"};
}

// Card operations never run beside each other: the field is not switched off under a write, a
// presented card is not pulled back from the driver. The second starts once the first has ended.
void TestCardIssuerIssue::oneCardOperationAtATime()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QStringList, reader);

    QVERIFY(prepare());
    CardIssuer &issuer = m_rig->issuer;
    FakeRfidService &fakeRfid = m_rig->fakeRfid();
    FakeDispenserService &fakeDispenser = m_rig->fakeDispenser();
    if (first == "present") {
        DeferredProbe<Result> issued(issuer.issueCard(IssuerRig::vehicleCard()));
        QVERIFY(issued.waitSettled());
        QVERIFY(issued.resolved());
    }
    fakeRfid.clearRequests();
    fakeDispenser.clearRequests();
    QSignalSpy settled(&issuer, &CardIssuer::settled);

    // Each slow step is answered well within its time limit.
    std::unique_ptr<DeferredProbe<Result>> firstDone;
    if (first == "prepare") {
        fakeRfid.delay("disable", 1000, 1);
        fakeRfid.delay("card/write", 1500, 1);
        firstDone = std::make_unique<DeferredProbe<Result>>(issuer.prepareCard());
        QVERIFY(waitUntil([&] { return fakeRfid.count("disable") == 1; }));
    } else if (first == "issue") {
        fakeRfid.delay("card/write", 1500, 1);
        firstDone = std::make_unique<DeferredProbe<Result>>(issuer.issueCard(IssuerRig::vehicleCard()));
        QVERIFY(waitUntil([&] { return fakeRfid.count("card/write") == 1; }));
    } else {
        firstDone = std::make_unique<DeferredProbe<Result>>(issuer.presentCard(30));
        QVERIFY(waitUntil([&] { return !fakeDispenser.cardInMouth().isNull(); }));
        QVERIFY(waitUntil([&] { return issuer.state() == CardIssuer::Busy && issuer.reason() == "Card in Mouth"; }));
    }
    QVERIFY(issuer.busy());
    DeferredProbe<Result> secondDone(second == "issue" ? issuer.issueCard(IssuerRig::vehicleCard())
                                                       : issuer.prepareCard());
    if (first == "present") {
        // The driver takes the card a moment later; nothing reached for it before.
        QTest::qWait(300);
        QCOMPARE(fakeDispenser.count("accept"), 0);
        QVERIFY(fakeDispenser.driverTakeCard());
    }

    QVERIFY(firstDone->waitSettled(10000));
    QVERIFY2(firstDone->resolved(), qPrintable(firstDone->value().error));
    QVERIFY(secondDone.waitSettled(10000));
    QVERIFY2(secondDone.resolved(), qPrintable(secondDone.value().error));
    QVERIFY(!issuer.busy());
    WAIT_COMPARE(settled.count(), 1);
    QCOMPARE(readerCommands(), reader);
    QCOMPARE(fakeDispenser.count("dispose"), 0);
    QCOMPARE(fakeDispenser.count("accept"), 0);
    QCOMPARE(issuer.failCount(), 0);
    if (second == "issue") {
        QCOMPARE(secondDone.value().card->uid(), QString("C0001"));
        QCOMPARE(fakeDispenser.cardInRfid()->templateName, QString("RUDIv1"));
    } else {
        // The card at the reader when the preparation came to it.
        QCOMPARE(secondDone.value().card->uid(), QString(first == "present" ? "C0002" : "C0001"));
    }
}

QTEST_MAIN(TestCardIssuerIssue)
#include "tst_cardissuer_issue.moc"

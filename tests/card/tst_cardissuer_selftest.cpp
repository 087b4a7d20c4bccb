#include "IssuerRig.h"

#include "fakes/LogCapture.h"

using manager::CardIssuer;
using Result = CardIssuer::Result;

class TestCardIssuerSelfTest : public IssuerTestCase
{
    Q_OBJECT

private slots:
    void dispenseTestPasses_data();
    void dispenseTestPasses();
    void dispenseTestFailures_data();
    void dispenseTestFailures();
    void acceptEjectTest_data();
    void acceptEjectTest();
    void acceptDisposeTest_data();
    void acceptDisposeTest();
    void testCardStuckInTheMouth();
    void cardAfterAWithdrawnWaitIsTheDrivers_data();
    void cardAfterAWithdrawnWaitIsTheDrivers();
    void driversCardInsertedAsTheDispenseTestBegins();
    void driversCardAfterTheAcceptDisposeTest_data();
    void driversCardAfterTheAcceptDisposeTest();
    void driversCardAsTheAcceptTestBegins_data();
    void driversCardAsTheAcceptTestBegins();
    void cardTakenUnderAFrozenStatus_data();
    void cardTakenUnderAFrozenStatus();

private:
    QStringList dispenserCommands(const QStringList &of);
    bool placeCards(const QString &place);
};

// The dispenser commands the terminal sent, in order, among the given ones.
QStringList TestCardIssuerSelfTest::dispenserCommands(const QStringList &of)
{
    QStringList commands;
    for (const FakeService::Request &request : m_rig->fakeDispenser().requests())
        if (of.contains(request.command))
            commands << request.command;
    return commands;
}

// Puts cards where a row wants them: "mouth", "reader" or "both" by hand; a driver's card in the
// mouth the ways a lane gives one back ("written back", "returned unread", "given back"); a driver's
// card taken and another card left there ("taken, another left"); the accept-and-eject test's own
// card ("left by the eject test").
bool TestCardIssuerSelfTest::placeCards(const QString &place)
{
    FakeDispenserService &fake = m_rig->fakeDispenser();
    CardIssuer &issuer = m_rig->issuer;
    auto settled = [](Deferred<Result> operation) {
        DeferredProbe<Result> probe(operation);
        return probe.waitSettled() && probe.resolved();
    };
    if (place == "mouth" || place == "both")
        fake.placeInMouth(FakeCard::blank("M1"));
    if (place == "reader" || place == "both")
        fake.placeInRfid(FakeCard::blank("R1"));
    if (place == "written back") {
        QSignalSpy inserted(&issuer, &CardIssuer::cardInserted);
        if (!settled(issuer.enableAccept()) || !fake.driverInsertCard(FakeCard::rudi("D1", 12)))
            return false;
        if (!waitUntil([&] { return inserted.count() == 1; }, 5000))
            return false;
        if (!settled(issuer.returnCard(inserted.at(0).at(0).value<Card::Ptr>())))
            return false;
    } else if (place == "returned unread") {
        auto card = FakeCard::rudi("D1", 12);
        card->readable = false;
        if (!settled(issuer.enableAccept()) || !fake.driverInsertCard(card))
            return false;
        if (!waitUntil([&] { return fake.cardInMouth() == card; }, 5000))
            return false;
    } else if (place == "given back" || place == "taken, another left") {
        fake.placeInRfid(FakeCard::rudi("D1", 99));
        if (!m_rig->documentsSeen() || !settled(issuer.eject()))
            return false;
        if (place == "taken, another left") {
            QSignalSpy removed(&issuer, &CardIssuer::cardRemoved);
            if (!fake.driverTakeCard() || !waitUntil([&] { return removed.count() == 1; }, 5000))
                return false;
            fake.placeInMouth(FakeCard::blank("M1"));
        }
    } else if (place == "left by the eject test") {
        fake.placeInRfid(FakeCard::blank("T1"));
        if (!m_rig->documentsSeen() || !settled(issuer.testAcceptEject()))
            return false;
    }
    return waitUntil([&] { return !issuer.busy(); }, 5000) && m_rig->documentsSeen();
}

void TestCardIssuerSelfTest::dispenseTestPasses_data()
{
    QTest::addColumn<QString>("statusFirst"); // commands whose status overtakes their reply

    QTest::newRow("status after every reply") << "";
    QTest::newRow("status before every reply") << "*";
    // The eject is confirmed half-way through its status; the card back on the reader is
    // reported before the accept is answered.
    QTest::newRow("status before the accept reply") << "accept";
}

void TestCardIssuerSelfTest::dispenseTestPasses()
{
    QFETCH(QString, statusFirst);
    if (statusFirst == "*")
        m_rig->fakeDispenser().setStatusBeforeReply(true);
    else if (!statusFirst.isEmpty())
        m_rig->fakeDispenser().setStatusBeforeReply(statusFirst);

    // Failures counted before stay as they were: test cards never count.
    QVERIFY(DeferredProbe<Result>(m_rig->issuer.dispose(false)).waitSettled());
    QVERIFY(DeferredProbe<Result>(m_rig->issuer.dispose(false)).waitSettled());
    m_rig->fakeDispenser().clearRequests();

    QSignalSpy ejected(&m_rig->issuer, &CardIssuer::cardEjected);
    QSignalSpy disposed(&m_rig->issuer, &CardIssuer::cardDisposed);
    DeferredProbe<Result> test(m_rig->issuer.testDispense());
    QVERIFY(test.waitSettled());
    QVERIFY2(test.resolved(), qPrintable(test.value().error));
    QVERIFY(test.value().card.isNull());

    QCOMPARE(ejected.count(), 1);
    QCOMPARE(ejected.at(0).at(0).value<Tag::Ptr>()->uid(), QString("C0001"));
    WAIT_COMPARE(disposed.count(), 1);
    QCOMPARE(m_rig->issuer.failCount(), 2);
    QCOMPARE(m_rig->fakeDispenser().bin().size(), 1);
    QCOMPARE(m_rig->fakeDispenser().bin().at(0)->uid, QString("C0001"));
    QCOMPARE(dispenserCommands({"issue", "eject", "accept", "dispose"}),
             QStringList({"issue", "eject", "accept", "dispose"}));
}

void TestCardIssuerSelfTest::dispenseTestFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("binned");

    QTest::newRow("dispense refused") << "issue" << "Issue failed : Cartridge empty" << 0;
    QTest::newRow("uid not read") << "undetectable" << "Failed to find card : Timeout" << 1;
    QTest::newRow("eject refused") << "eject" << "Failed to eject card : Refused" << 0;
    QTest::newRow("retract refused") << "accept" << "Accept failed : Refused" << 0;
    QTest::newRow("last disposal refused") << "dispose" << "Dispose failed : Refused" << 0;
    // The reader's own failure says nothing against the card: it stays on the reader.
    QTest::newRow("no answer to the search") << "reader silent" << "RFID enable failed : Timeout" << 0;
    QTest::newRow("the update reported after the refused search")
        << "reader updates after refusing" << "RFID enable failed : Reader busy" << 0;
}

void TestCardIssuerSelfTest::dispenseTestFailures()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(int, binned);

    if (fault == "issue") {
        m_rig->fakeDispenser().refuse("issue", 3, "Cartridge empty");
    } else if (fault == "undetectable") {
        auto card = FakeCard::blank("U1");
        card->detectable = false;
        m_rig->fakeDispenser().loadCartridge({card, FakeCard::blank("C0002")});
    } else if (fault == "reader silent") {
        m_rig->fakeRfid().silence("enable", 1);
    } else if (fault == "reader updates after refusing") {
        m_rig->fakeRfid().refuse("enable", 9, "Reader busy", 1);
        m_rig->fakeRfid().updateAfterNext("enable");
    } else {
        m_rig->fakeDispenser().refuse(fault, 8, "Refused");
    }

    int disposalsWhenRejected = -1;
    Deferred<Result> deferred = m_rig->issuer.testDispense();
    deferred.fail([&](Result) { disposalsWhenRejected = m_rig->fakeDispenser().count("dispose"); });
    DeferredProbe<Result> test(deferred);
    QVERIFY(test.waitSettled(10000));
    QVERIFY(test.rejected());
    QCOMPARE(test.value().error, error);
    QVERIFY(test.value().card.isNull());
    QVERIFY(m_rig->requestsHandled(m_rig->fakeDispenser()));
    QCOMPARE(m_rig->fakeDispenser().bin().size(), binned);
    if (fault.startsWith("reader"))
        QVERIFY(m_rig->fakeDispenser().cardInRfid());
    // An unread card is in the bin before the test reports.
    QCOMPARE(disposalsWhenRejected, fault == "undetectable" || fault == "dispose" ? 1 : 0);
    QCOMPARE(m_rig->issuer.failCount(), 0);
}

// The ways a driver's card comes to wait in the mouth; either accept test refuses it alike, only
// switching acceptance off, and leaves it there.
static void addDriversCardRows()
{
    QTest::newRow("driver's card written back") << "written back" << "" << "Card in mouth waits to be taken"
                                                << QStringList({"accept/disable"}) << "D1";
    QTest::newRow("driver's card returned unread") << "returned unread" << "" << "Card in mouth waits to be taken"
                                                   << QStringList({"accept/disable"}) << "D1";
    QTest::newRow("driver's card given back") << "given back" << "" << "Card in mouth waits to be taken"
                                              << QStringList({"accept/disable"}) << "D1";
}

void TestCardIssuerSelfTest::acceptEjectTest_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("mouthAfter"); // the card in the mouth once the test has ended

    QTest::newRow("card in the mouth") << "mouth" << "" << "" << QStringList({"accept", "eject", "accept/disable"})
                                       << "M1";
    QTest::newRow("card on the reader") << "reader" << "" << "" << QStringList({"eject", "accept/disable"}) << "R1";
    QTest::newRow("both: the mouth first") << "both" << "" << "Accept failed : Card already in RFID position"
                                           << QStringList({"accept", "accept/disable"}) << "M1";
    QTest::newRow("no card") << "" << "" << "No card found" << QStringList({"accept/disable"}) << "";
    QTest::newRow("eject refused") << "reader" << "eject" << "Failed to eject card : Refused"
                                   << QStringList({"eject", "accept/disable"}) << "";
    QTest::newRow("switching off refused") << "reader" << "accept/disable" << "Refused"
                                           << QStringList({"eject", "accept/disable"}) << "R1";
    // A driver's card is no test card: taken in, it would leave the driver's reach, and come
    // back as the test's own, for the next disposal test to bin.
    addDriversCardRows();
    QTest::newRow("driver's card taken, another left") << "taken, another left" << "" << ""
                                                       << QStringList({"accept", "eject", "accept/disable"}) << "M1";
}

// Whatever the test gives, the mouth stops taking cards in at its end: a card pushed in
// afterwards would be drawn in and kept.
void TestCardIssuerSelfTest::acceptEjectTest()
{
    QFETCH(QString, place);
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(QStringList, commands);
    QFETCH(QString, mouthAfter);

    FakeDispenserService &fake = m_rig->fakeDispenser();
    QVERIFY(placeCards(place));
    if (!fault.isEmpty())
        fake.refuse(fault, 8, "Refused");
    QVERIFY(DeferredProbe<Result>(m_rig->issuer.enableAccept()).waitSettled()); // the run's wait left it on
    fake.clearRequests();

    LogCapture log;
    DeferredProbe<Result> test(m_rig->issuer.testAcceptEject());
    QVERIFY(test.waitSettled());
    QCOMPARE(test.rejected(), !error.isEmpty());
    QCOMPARE(test.value().error, error);
    if (error.isEmpty()) {
        QCOMPARE(test.value().card, m_rig->issuer.currCard());
        QVERIFY(fake.cardInMouth());
    }
    QVERIFY(!fake.acceptEnabled() || fault == "accept/disable");
    QVERIFY(m_rig->requestsHandled(fake));
    QCOMPARE(dispenserCommands({"accept", "eject", "dispose", "issue", "accept/enable", "accept/disable"}), commands);
    QCOMPARE(fake.cardInMouth() ? fake.cardInMouth()->uid : QString(), mouthAfter);
    if (place == "mouth")
        QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Card in mouth. Retracting."), 1);
    if (place.isEmpty())
        QCOMPARE(log.texts(QtCriticalMsg), QStringList({"[CardIssuer] ERROR: No card found"}));
}

void TestCardIssuerSelfTest::acceptDisposeTest_data()
{
    QTest::addColumn<QString>("place");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("mouthAfter"); // the card in the mouth once the test has ended

    QTest::newRow("card in the mouth") << "mouth" << "" << ""
                                       << QStringList({"accept", "dispose", "accept/disable"}) << "";
    QTest::newRow("card on the reader") << "reader" << "" << "" << QStringList({"dispose", "accept/disable"}) << "";
    QTest::newRow("card inserted") << "" << "" << ""
                                   << QStringList({"accept/enable", "dispose", "accept/disable"}) << "";
    QTest::newRow("both: the mouth first") << "both" << "" << "Accept failed : Card already in RFID position"
                                           << QStringList({"accept", "accept/disable"}) << "M1";
    QTest::newRow("disposal refused") << "reader" << "dispose" << "Dispose failed : Refused"
                                      << QStringList({"dispose", "accept/disable"}) << "";
    QTest::newRow("switching off refused") << "reader" << "accept/disable" << "Refused"
                                           << QStringList({"dispose", "accept/disable"}) << "";
    // A card given back to a driver waits in the mouth as theirs: the test neither takes it in
    // nor bins it.
    addDriversCardRows();
    // Once the driver has taken theirs, a card left in the mouth is nobody's, as is the card
    // the accept-and-eject test gave out.
    QTest::newRow("driver's card taken, another left") << "taken, another left" << "" << ""
                                                       << QStringList({"accept", "dispose", "accept/disable"}) << "";
    QTest::newRow("left by the eject test") << "left by the eject test" << "" << ""
                                            << QStringList({"accept", "dispose", "accept/disable"}) << "";
}

// Whatever the test gives, the mouth stops taking cards in at its end.
void TestCardIssuerSelfTest::acceptDisposeTest()
{
    QFETCH(QString, place);
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(QStringList, commands);
    QFETCH(QString, mouthAfter);

    FakeDispenserService &fake = m_rig->fakeDispenser();
    QVERIFY(placeCards(place));
    if (!fault.isEmpty())
        fake.refuse(fault, 8, "Refused");
    fake.setAcceptEnabled(true); // left on by an earlier run
    fake.clearRequests();

    QSignalSpy disposed(&m_rig->issuer, &CardIssuer::cardDisposed);
    DeferredProbe<Result> test(m_rig->issuer.testAcceptDispose());
    if (place.isEmpty()) {
        WAIT_COMPARE(fake.count("accept/enable"), 1);
        QVERIFY(fake.driverInsertCard(FakeCard::rudi("D1", 12)));
    }
    QVERIFY(test.waitSettled());
    QCOMPARE(test.rejected(), !error.isEmpty());
    QCOMPARE(test.value().error, error);
    QVERIFY(test.value().card.isNull());

    QVERIFY(!fake.acceptEnabled() || fault == "accept/disable");
    QCOMPARE(dispenserCommands({"accept", "dispose", "accept/enable", "accept/disable", "eject"}), commands);
    QCOMPARE(fake.cardInMouth() ? fake.cardInMouth()->uid : QString(), mouthAfter);
    const bool binned = error.isEmpty() || fault == "accept/disable";
    QCOMPARE(fake.bin().size(), binned ? 1 : 0);
    if (binned)
        WAIT_COMPARE(disposed.count(), 1);
    QCOMPARE(m_rig->issuer.failCount(), 0);
}

// The accept-and-eject test's card left in the mouth, and the dispenser will not pull it back in:
// no card can be served behind it, so the issuer cannot serve and says why until the mouth is empty.
void TestCardIssuerSelfTest::testCardStuckInTheMouth()
{
    FakeDispenserService &fake = m_rig->fakeDispenser();
    QVERIFY(placeCards("left by the eject test"));
    QCOMPARE(fake.cardInMouth()->uid, QString("T1"));
    fake.refuse("accept", 12, "Mouth sensor fault");

    DeferredProbe<Result> prepared(m_rig->issuer.prepareCard());
    QVERIFY(prepared.waitSettled());
    QVERIFY(prepared.rejected());
    WAIT_COMPARE(m_rig->issuer.state(), CardIssuer::Error);
    QCOMPARE(m_rig->issuer.reason(), QString("Card in mouth cannot be taken in"));
    QVERIFY(!m_rig->issuer.canServe());
    QCOMPARE(fake.cardInMouth()->uid, QString("T1"));

    // Taken out of the mouth: the lane serves again, from the stack.
    fake.clearFailures();
    QVERIFY(fake.driverTakeCard());
    WAIT_VERIFY(m_rig->issuer.canServe());
    const Tag::Ptr card = prepare();
    QVERIFY(card);
    QCOMPARE(card->uid(), QString("C0001"));
}

void TestCardIssuerSelfTest::cardAfterAWithdrawnWaitIsTheDrivers_data()
{
    QTest::addColumn<bool>("readable");
    QTest::newRow("read and announced") << true;
    QTest::newRow("unreadable") << false;
}

// A test's wait for a card is given up (the run cancelled) and acceptance switched off; the lane
// opens the mouth again and a driver puts a card in: it is the driver's, not the test's.
void TestCardIssuerSelfTest::cardAfterAWithdrawnWaitIsTheDrivers()
{
    QFETCH(bool, readable);

    CardIssuer &issuer = m_rig->issuer;
    DeferredProbe<Result> waiting(issuer.acceptCard(60));
    WAIT_VERIFY(m_rig->fakeDispenser().acceptEnabled());
    QVERIFY(DeferredProbe<Result>(issuer.disableAccept()).waitSettled());
    QVERIFY(DeferredProbe<Result>(issuer.enableAccept()).waitSettled());

    QSignalSpy inserted(&issuer, &CardIssuer::cardInserted);
    auto card = FakeCard::rudi("D1", 12);
    card->readable = readable;
    QVERIFY(m_rig->fakeDispenser().driverInsertCard(card));
    if (readable) {
        WAIT_VERIFY(inserted.count() == 1);
        QCOMPARE(issuer.selfTestRefusal(), QString("Driver's card waits at the reader"));
        DeferredProbe<Result> test(issuer.testAcceptDispose());
        QVERIFY(test.waitSettled());
        QCOMPARE(test.value().error, QString("Driver's card waits at the reader"));
        QCOMPARE(m_rig->fakeDispenser().bin().size(), 0);
    } else {
        // Given back to its driver, as any unread card.
        WAIT_VERIFY(m_rig->fakeDispenser().cardInMouth());
        QCOMPARE(m_rig->fakeDispenser().cardInMouth()->uid, QString("D1"));
    }
}

// A driver puts a card in as the dispense test asks for one of the cartridge's: the dispenser
// answers that a card is at the reader already, and that card is the driver's. The test does not
// take it for its own (read, pulled in, binned): it fails, and the card goes back to its driver.
void TestCardIssuerSelfTest::driversCardInsertedAsTheDispenseTestBegins()
{
    FakeDispenserService &fake = m_rig->fakeDispenser();
    CardIssuer &issuer = m_rig->issuer;
    issuer.setReturnRetry(200);
    QVERIFY(DeferredProbe<Result>(issuer.enableAccept()).waitSettled());
    fake.delay("issue", 300, 1);
    DeferredProbe<Result> test(issuer.testDispense());
    WAIT_VERIFY(fake.count("issue") == 1);
    const FakeCard::Ptr card = FakeCard::rudi("D1", 12);
    QVERIFY(fake.driverInsertCard(card));
    QVERIFY(test.waitSettled());
    QVERIFY(test.rejected());
    QCOMPARE(test.value().error, QString("Driver's card waits at the reader"));
    QVERIFY2(waitUntil([&] { return fake.cardInMouth() == card; }, 10000), qPrintable(issuer.reason()));
    QCOMPARE(fake.bin().size(), 0);
    QCOMPARE(dispenserCommands({"accept", "dispose", "collect"}), QStringList());
}

void TestCardIssuerSelfTest::driversCardAfterTheAcceptDisposeTest_data()
{
    QTest::addColumn<bool>("readable");
    QTest::newRow("read and announced") << true;
    QTest::newRow("unreadable, given back") << false;
}

// The accept-and-bin test bins its card as soon as the status shows it at the reader, before the
// insertion report has come: the read that report starts is for a card already in the bin. A
// driver who puts a card in while that read still waits for a card in the field has it read once,
// announced once, and, unread, given back once.
void TestCardIssuerSelfTest::driversCardAfterTheAcceptDisposeTest()
{
    QFETCH(bool, readable);

    FakeDispenserService &fake = m_rig->fakeDispenser();
    CardIssuer &issuer = m_rig->issuer;
    DeferredProbe<Result> test(issuer.testAcceptDispose());
    WAIT_COMPARE(fake.count("accept/enable"), 1);
    QVERIFY(fake.driverInsertCard(FakeCard::rudi("T1", 12)));
    QVERIFY(test.waitSettled());
    QVERIFY(test.resolved());
    QCOMPARE(fake.bin().size(), 1);
    // The read for the binned card has switched the field on and waits for a card in it.
    WAIT_COMPARE(m_rig->fakeRfid().count("enable"), 1);
    QVERIFY(m_rig->requestsHandled(m_rig->fakeRfid()));

    QSignalSpy inserted(&issuer, &CardIssuer::cardInserted);
    LogCapture log;
    m_rig->fakeRfid().clearRequests();
    fake.clearRequests();
    QVERIFY(DeferredProbe<Result>(issuer.enableAccept()).waitSettled());
    const FakeCard::Ptr card = FakeCard::rudi("D1", 12);
    card->readable = readable;
    QVERIFY(fake.driverInsertCard(card));
    if (readable)
        WAIT_COMPARE(inserted.count(), 1);
    else
        WAIT_VERIFY(fake.cardInMouth() == card);
    WAIT_VERIFY(!issuer.busy());
    QVERIFY(m_rig->requestsHandled(m_rig->fakeRfid()));
    QVERIFY(m_rig->requestsHandled(fake));

    QCOMPARE(m_rig->fakeRfid().count("card/read"), 1);
    QCOMPARE(inserted.count(), readable ? 1 : 0);
    QCOMPARE(fake.count("eject"), readable ? 0 : 1);
    QCOMPARE(log.count(QtCriticalMsg, "Failed to eject card"), 0);
    QCOMPARE(fake.bin().size(), 1);
}

void TestCardIssuerSelfTest::driversCardAsTheAcceptTestBegins_data()
{
    // Which answer has not come when the card is taken in: the lane's accept-off (the lane stopping
    // for the test), or the test's own accept-on.
    QTest::addColumn<QString>("unanswered");
    QTest::addColumn<QString>("test");
    QTest::newRow("lane's accept-off, accept and dispose") << "accept/disable" << "dispose";
    QTest::newRow("lane's accept-off, accept and eject") << "accept/disable" << "eject";
    QTest::newRow("test's accept-on, accept and dispose") << "accept/enable" << "dispose";
    QTest::newRow("test's accept-on, accept and eject") << "accept/enable" << "eject";
}

// A collection lane stops for an accept test as a driver pushes a card in: the dispenser takes it in
// before it has answered that the lane's acceptance is off, or that the test's is on. The card is
// the driver's: the test neither bins it nor gives it out as its own.
void TestCardIssuerSelfTest::driversCardAsTheAcceptTestBegins()
{
    QFETCH(QString, unanswered);
    QFETCH(QString, test);

    FakeDispenserService &fake = m_rig->fakeDispenser();
    CardIssuer &issuer = m_rig->issuer;
    QVERIFY(DeferredProbe<Result>(issuer.enableAccept()).waitSettled()); // the lane takes cards
    fake.delayReply(unanswered, 1500, 1);
    DeferredProbe<Result> off(issuer.disableAccept());
    if (unanswered != "accept/disable")
        QVERIFY(off.waitSettled());

    const FakeCard::Ptr card = FakeCard::rudi("D1", 12);
    bool inserted = false;
    QObject context;
    connect(&fake, &FakeService::requestHandled, &context, [&](const QString &command) {
        if (command == "accept/enable" && !inserted)
            inserted = fake.driverInsertCard(card);
    });
    QSignalSpy announced(&issuer, &CardIssuer::cardInserted);
    DeferredProbe<Result> run;
    if (test == "dispose") {
        run = DeferredProbe<Result>(issuer.testAcceptDispose());
    } else {
        // As the diagnostics run it: the wait for the card, then the test.
        Deferred<Result> outcome;
        issuer.acceptCard(60)
            .done([&issuer, outcome](Result) {
                issuer.testAcceptEject().done([outcome](Result r) { outcome.resolve(r); }).fail([outcome](Result r) {
                    outcome.reject(r);
                });
            })
            .fail([outcome](Result r) { outcome.reject(r); });
        run = DeferredProbe<Result>(outcome);
    }
    QVERIFY(run.waitSettled(10000));
    QVERIFY(inserted);
    QVERIFY(m_rig->requestsHandled(fake));
    QCOMPARE(fake.bin().size(), 0);
    QCOMPARE(fake.count("eject"), 0);
    QCOMPARE(fake.cardInRfid(), card);
    QVERIFY(run.rejected());
    QCOMPARE(run.value().error, QString("Driver's card waits at the reader"));
    WAIT_COMPARE(announced.count(), 1);
    QCOMPARE(issuer.selfTestRefusal(), QString("Driver's card waits at the reader"));
}

void TestCardIssuerSelfTest::cardTakenUnderAFrozenStatus_data()
{
    QTest::addColumn<QString>("test");
    QTest::newRow("wait for a card") << "wait";
    QTest::newRow("accept and dispose") << "dispose";
}

// A card left in the mouth is taken out while the dispenser's status is frozen: its removal report
// says the mouth is empty, the frozen flags still show the card. The self-tests go by the record: the
// wait for a card waits for one, and the accept-and-bin test bins the card then put in.
void TestCardIssuerSelfTest::cardTakenUnderAFrozenStatus()
{
    QFETCH(QString, test);

    FakeDispenserService &fake = m_rig->fakeDispenser();
    CardIssuer &issuer = m_rig->issuer;
    fake.placeInMouth(FakeCard::blank("M1"));
    WAIT_COMPARE(issuer.reason(), QString("Card in Mouth"));
    fake.setStatusFrozen(true);
    QSignalSpy removed(&issuer, &CardIssuer::cardRemoved);
    QVERIFY(fake.driverTakeCard());
    WAIT_COMPARE(removed.count(), 1);
    QVERIFY(m_rig->dispenser.cardInMouth());

    if (test == "wait") {
        DeferredProbe<Result> waiting(issuer.acceptCard(1));
        QVERIFY(waiting.waitSettled());
        QCOMPARE(waiting.value().error, QString("Timeout"));
    } else {
        DeferredProbe<Result> run(issuer.testAcceptDispose());
        WAIT_COMPARE(fake.count("accept/enable"), 1);
        const FakeCard::Ptr card = FakeCard::rudi("T1", 12);
        QVERIFY(fake.driverInsertCard(card));
        QVERIFY(run.waitSettled());
        QVERIFY2(run.resolved(), qPrintable(run.value().error));
        QCOMPARE(fake.bin(), QList<FakeCard::Ptr>{card});
    }
    QCOMPARE(fake.count("accept"), 0);
}

QTEST_MAIN(TestCardIssuerSelfTest)
#include "tst_cardissuer_selftest.moc"

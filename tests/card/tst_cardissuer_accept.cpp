/*
 * Tests how the card issuer takes in, reads, hands back, returns and collects cards, each test
 * function on a fresh IssuerRig that IssuerTestCase builds and starts in init(). Each test calls
 * the issuer through its deferred methods, wraps the result in a DeferredProbe and waits for it to
 * settle. It plays the driver through the fake dispenser (insert, take card) and scripts faults
 * with refusals, delayed replies or a frozen status. It then checks the fakes' recorded requests,
 * where the fake holds the card, the issuer's custody and reason, and the log lines a LogCapture
 * caught. Data-driven tests pair each function with a _data function whose rows QFETCH reads back.
 */
#include "IssuerRig.h"

#include "fakes/LogCapture.h"

#include <QJsonArray>

using manager::CardCustody;
using manager::CardIssuer;
using Result = CardIssuer::Result;

// Uses IssuerTestCase's default constructor, so every rig is started with a cartridge of 20 cards
// and the reader's default command time-out.
class TestCardIssuerAccept : public IssuerTestCase
{
    Q_OBJECT

private slots:
    void switchAcceptance_data();
    void switchAcceptance();
    void acceptCard_data();
    void acceptCard();
    void insertedCardIsRead();
    void unreadInsertedCardGoesBack_data();
    void unreadInsertedCardGoesBack();
    void unreadCardLeftBeforeTheStatus_data();
    void unreadCardLeftBeforeTheStatus();
    void unreadCardHandedBackUnderAFrozenStatus();
    void preparedBlankHandedOutIsNobodys();
    void handBackAnsweredAfterTheStatus_data();
    void handBackAnsweredAfterTheStatus();
    void returnCard();
    void returnCardFailures_data();
    void returnCardFailures();
    void collectCard_data();
    void collectCard();
    void waitInserted();
};

// Four rows crossing the switch's direction with whether the fake dispenser refuses that very
// command.
void TestCardIssuerAccept::switchAcceptance_data()
{
    QTest::addColumn<bool>("enable");
    QTest::addColumn<bool>("refused");
    QTest::newRow("enable") << true << false;
    QTest::newRow("enable refused") << true << true;
    QTest::newRow("disable") << false << false;
    QTest::newRow("disable refused") << false << true;
}

// On a refusal the probe is rejected and its error carries only the service's message text, not
// the refusal code.
void TestCardIssuerAccept::switchAcceptance()
{
    QFETCH(bool, enable);
    QFETCH(bool, refused);

    const QString command = enable ? "accept/enable" : "accept/disable";
    // Only the command under test is refused, so in the "disable refused" row the preparatory
    // enable below still succeeds.
    if (refused)
        m_rig->fakeDispenser().refuse(command, 7, "Dispenser not active");
    // A disable is checked from an enabled state, so acceptance is switched on first and awaited.
    if (!enable)
        QVERIFY(DeferredProbe<Result>(m_rig->issuer.enableAccept()).waitSettled());

    // The capture starts after the preparatory enable, so the count of one below sees only the
    // switch under test.
    LogCapture log;
    DeferredProbe<Result> switched(enable ? m_rig->issuer.enableAccept() : m_rig->issuer.disableAccept());
    QVERIFY(switched.waitSettled());
    QCOMPARE(switched.rejected(), refused);
    // A successful switch leaves the error empty, and no row carries a card.
    QCOMPARE(switched.value().error, refused ? QString("Dispenser not active") : QString());
    QVERIFY(switched.value().card.isNull());
    // A refused switch changes nothing; in the "disable refused" row the fake stays enabled from
    // the preparation, so the flag is compared only on success.
    if (!refused)
        QCOMPARE(m_rig->fakeDispenser().acceptEnabled(), enable);
    QCOMPARE(log.count(QtInfoMsg, enable ? "[CardIssuer] Enabling automatic card acceptance"
                                         : "[CardIssuer] Disabling automatic card acceptance"), 1);
}

// `situation` picks how a card arrives; `error` is the expected rejection text, empty when the
// accept must resolve.
void TestCardIssuerAccept::acceptCard_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("error");

    QTest::newRow("card inserted") << "insert" << "";
    QTest::newRow("card already in the mouth") << "mouth" << "";
    // No card ever comes, so the wait ends with "Timeout".
    QTest::newRow("nothing inserted") << "" << "Timeout";
    QTest::newRow("acceptance refused") << "refused" << "Cartridge door open";
}

void TestCardIssuerAccept::acceptCard()
{
    QFETCH(QString, situation);
    QFETCH(QString, error);

    // The card is placed in the mouth and awaited in the client before acceptCard is called, so
    // the issuer starts with it already there.
    if (situation == "mouth") {
        m_rig->fakeDispenser().placeInMouth(FakeCard::blank("M1"));
        WAIT_VERIFY(m_rig->dispenser.cardInMouth());
    } else if (situation == "refused") {
        m_rig->fakeDispenser().refuse("accept/enable", 6, "Cartridge door open");
    }

    // acceptCard returns a pending result; in the "insert" row the driver inserts only once the
    // fake shows acceptance on, so the insertion lands after the issuer has switched it.
    DeferredProbe<Result> accepted(m_rig->issuer.acceptCard(1));
    if (situation == "insert") {
        WAIT_VERIFY(m_rig->fakeDispenser().acceptEnabled());
        QVERIFY(m_rig->fakeDispenser().driverInsertCard(FakeCard::rudi("D1", 12)));
    }
    QVERIFY(accepted.waitSettled());
    QCOMPARE(accepted.rejected(), !error.isEmpty());
    QCOMPARE(accepted.value().error, error);
    // Every row, even the one with a card already in the mouth and the refused one, sends exactly
    // one accept/enable.
    QCOMPARE(m_rig->fakeDispenser().count("accept/enable"), 1);
}

// insert() enables acceptance, has the fake driver insert, and returns the card carried by the
// issuer's cardInserted signal.
void TestCardIssuerAccept::insertedCardIsRead()
{
    LogCapture log;
    const Card::Ptr card = insert(FakeCard::rudi("D1", 12, "active", 3));
    QVERIFY(card);
    const auto rudi = card.dynamicCast<RUDIv1Card>();
    QVERIFY(rudi);
    QCOMPARE(rudi->uid(), QString("D1"));
    QCOMPARE(rudi->customsId(), 12);
    QCOMPARE(rudi->usageCounter(), 3);
    QCOMPARE(m_rig->issuer.currCard(), Tag::Ptr(card));

    // The read asks the reader for the automatic template with one usage log and no top-up logs.
    QCOMPARE(m_rig->fakeRfid().requests("card/read").at(0).body,
             QJsonObject({{"template", "auto"}, {"usageLogs", 1}, {"topupLogs", 0}}));
    // The reader stays on for the write that follows.
    QCOMPARE(m_rig->fakeRfid().count("disable"), 0);
    QVERIFY(m_rig->rfid.active());
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Card inserted"), 1);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Card read successfully : uid=D1 name=RUDIv1"), 1);
    QCOMPARE(m_rig->issuer.reason(), QString("Card on RFID"));
}

// `fault` picks the step that fails and `logged` is the critical line expected after the
// "[CardIssuer] " prefix.
void TestCardIssuerAccept::unreadInsertedCardGoesBack_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("logged");
    // "frozen": the dispenser's status stays frozen from the insertion until the read has failed,
    // its flags never said the card reached the reader. "renewed": meanwhile the terminal's
    // session with the broker is renewed, after the read failed or during it, and the broker hands
    // out its kept status again, the one from before the insertion.
    QTest::addColumn<QString>("status");

    const QString unreadable = "ERROR: Read card failed : Failed to read card : Card read failed";
    const QString notFound = "ERROR: Read card failed : Failed to find card : Timeout";
    const QString invalid = "ERROR: Invalid card : uid=<none>";
    // The first four rows run on a live status; the rest repeat faults under a frozen status, with
    // or without a session renewal.
    QTest::newRow("card unreadable") << "unreadable" << unreadable << "";
    QTest::newRow("card not found") << "undetectable" << notFound << "";
    // The reader refuses its enable, so the read fails before the card is touched.
    QTest::newRow("reader refuses") << "enable" << "ERROR: Read card failed : RFID enable failed : Field fault" << "";
    // A blank card has no template the issuer knows, so it is logged as invalid with no uid.
    QTest::newRow("unknown template") << "blank" << invalid << "";
    QTest::newRow("card unreadable, status frozen") << "unreadable" << unreadable << "frozen";
    QTest::newRow("card not found, status frozen") << "undetectable" << notFound << "frozen";
    QTest::newRow("unknown template, status frozen") << "blank" << invalid << "frozen";
    QTest::newRow("card unreadable, status frozen, session renewed")
        << "unreadable" << unreadable << "frozen, renewed after";
    QTest::newRow("card not found, status frozen, session renewed during the read")
        << "undetectable" << notFound << "frozen, renewed during";
}

// A card the terminal cannot use is handed back, never kept unnoticed.
void TestCardIssuerAccept::unreadInsertedCardGoesBack()
{
    QFETCH(QString, fault);
    QFETCH(QString, logged);
    QFETCH(QString, status);

    // A blank card serves the template fault; for the other faults a RUDI card is made unreadable
    // or undetectable.
    auto card = fault == "blank" ? FakeCard::blank("B1") : FakeCard::rudi("D1", 12);
    card->readable = fault != "unreadable";
    card->detectable = fault != "undetectable";
    if (fault == "enable")
        m_rig->fakeRfid().refuse("enable", 7, "Field fault", 1);

    // The broker's kept status, handed out again at a new session.
    auto renewSession = [&] {
        QSignalSpy statusRead(&m_rig->dispenser, &manager::Dispenser::statusRead);
        m_rig->fakes.mqtt.disconnect();
        return waitUntil([&] { return !m_rig->fakes.mqtt.isConnected(); }) && m_rig->fakes.connectClient()
               && waitUntil([&] { return statusRead.count() > 0; }) && !m_rig->dispenser.cardInRfid();
    };
    LogCapture log;
    QSignalSpy inserted(&m_rig->issuer, &CardIssuer::cardInserted);
    // Acceptance is on before the freeze, so the issuer starts from a live status and only the
    // insertion goes unreported.
    QVERIFY(DeferredProbe<Result>(m_rig->issuer.enableAccept()).waitSettled());
    const bool frozen = status.startsWith("frozen");
    if (frozen)
        m_rig->fakeDispenser().setStatusFrozen(true);
    QVERIFY(m_rig->fakeDispenser().driverInsertCard(card));
    // The session is renewed once the reader got its enable, so during the read; no read failure
    // may be logged by then.
    if (status.endsWith("during")) {
        WAIT_VERIFY(m_rig->fakeRfid().count("enable") == 1);
        QVERIFY(renewSession());
        QVERIFY(!log.contains(QtCriticalMsg, "[CardIssuer] " + logged));
    }
    if (frozen) {
        // Under a frozen status the read still fails and the issuer goes idle while its client
        // never saw the card at the reader.
        WAIT_VERIFY(log.contains(QtCriticalMsg, "[CardIssuer] " + logged) && !m_rig->issuer.busy());
        QVERIFY(!m_rig->dispenser.cardInRfid());
        if (status.endsWith("after"))
            QVERIFY(renewSession());
        // Unfreezing lets the dispenser publish the card's true place, which the hand-back waits
        // for.
        m_rig->fakeDispenser().setStatusFrozen(false);
    }

    // Names where the fake holds this very card, so the comparison fails visibly when it ends up
    // anywhere but the mouth.
    auto place = [&] {
        FakeDispenserService &dispenser = m_rig->fakeDispenser();
        return QString(dispenser.cardInMouth() == card ? "mouth" : dispenser.cardInRfid() == card ? "reader" : "elsewhere");
    };
    WAIT_COMPARE(place(), QString("mouth"));
    WAIT_COMPARE(m_rig->issuer.reason(), QString("Card in Mouth"));
    // An unread card is never announced, is ejected exactly once and is warned about once.
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(m_rig->fakeDispenser().count("eject"), 1);
    QVERIFY(log.contains(QtCriticalMsg, "[CardIssuer] " + logged));
    QCOMPARE(log.count(QtWarningMsg, "[CardIssuer] WARN: Returning unread card to the mouth"), 1);
}

// Each row changes something while the status is frozen and the unread card waits for its
// hand-back.
void TestCardIssuerAccept::unreadCardLeftBeforeTheStatus_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::newRow("taken from the reader") << "gone";
    // The two "binned" rows differ only in whether the fake reports the disposal.
    QTest::newRow("asked to bin it, a blank asked for") << "binned";
    QTest::newRow("asked to bin it unreported, a blank asked for") << "binned unreported";
}

// A hand-back that waited for the dispenser's status ejects nothing but the driver's card: one that
// left the reader meanwhile is not chased. The driver's card is never binned nor served over
// while it waits: it goes back once the status shows it.
void TestCardIssuerAccept::unreadCardLeftBeforeTheStatus()
{
    QFETCH(QString, meanwhile);

    FakeDispenserService &dispenser = m_rig->fakeDispenser();
    auto card = FakeCard::rudi("D1", 12);
    card->readable = false;
    LogCapture log;
    QVERIFY(DeferredProbe<Result>(m_rig->issuer.enableAccept()).waitSettled());
    // The freeze comes before the insertion, so no status shows the card at the reader when the
    // read fails.
    dispenser.setStatusFrozen(true);
    QVERIFY(dispenser.driverInsertCard(card));
    WAIT_VERIFY(log.contains(QtCriticalMsg, "[CardIssuer] ERROR: Read card failed") && !m_rig->issuer.busy());

    if (meanwhile == "gone") {
        // The fake empties the reader behind the issuer's back; no status reports it until the
        // unfreeze.
        dispenser.placeInRfid({});
    } else {
        dispenser.setDisposalReported(meanwhile == "binned");
        // Disposal is refused while the driver's card waits; the move at the reader only has to
        // settle, and neither bins anything nor counts as a failure.
        DeferredProbe<Result> disposed(m_rig->issuer.dispose(false));
        QVERIFY(disposed.waitSettled());
        QCOMPARE(disposed.value().error, QString("Driver's card waits at the reader"));
        QVERIFY(DeferredProbe<Result>(m_rig->issuer.moveCardOnRfid()).waitSettled());
        QVERIFY(dispenser.bin().isEmpty());
        QCOMPARE(m_rig->issuer.failCount(), 0);
    }
    // The spy is made before the unfreeze so the first fresh status is caught; requestsHandled
    // then waits until every command the issuer sent in answer has been handled before counts are
    // read.
    QSignalSpy statusRead(&m_rig->dispenser, &manager::Dispenser::statusRead);
    dispenser.setStatusFrozen(false);
    WAIT_VERIFY(statusRead.count() > 0);
    QVERIFY(m_rig->requestsHandled(dispenser));

    if (meanwhile == "gone") {
        // The card that left is not chased: no eject, nothing in the mouth or at the reader, no
        // warning.
        QCOMPARE(dispenser.count("eject"), 0);
        QVERIFY(!dispenser.cardInMouth());
        QVERIFY(!dispenser.cardInRfid());
        QCOMPARE(log.count(QtWarningMsg, "[CardIssuer] WARN: Returning unread card to the mouth"), 0);
    } else {
        // The driver's card goes back to the mouth with one eject, and no blank is issued in its
        // place.
        WAIT_COMPARE(dispenser.cardInMouth(), card);
        QCOMPARE(dispenser.count("eject"), 1);
        QCOMPARE(dispenser.count("issue"), 0);
        QCOMPARE(log.count(QtWarningMsg, "[CardIssuer] WARN: Returning unread card to the mouth"), 1);
    }
}

// The hand-back is answered as done while no status shows the card reach the mouth: it is the
// driver's there all the same, and nothing is put at the reader behind it until it is taken.
void TestCardIssuerAccept::unreadCardHandedBackUnderAFrozenStatus()
{
    FakeDispenserService &dispenser = m_rig->fakeDispenser();
    auto card = FakeCard::rudi("D1", 12);
    // An undetectable card fails its read, so the issuer hands it back.
    card->detectable = false;
    QVERIFY(DeferredProbe<Result>(m_rig->issuer.enableAccept()).waitSettled());
    QVERIFY(dispenser.driverInsertCard(card));
    WAIT_VERIFY(m_rig->dispenser.cardInRfid());
    // The freeze comes after the client saw the card at the reader, so the eject to the mouth is
    // never shown by any status.
    dispenser.setStatusFrozen(true);
    WAIT_VERIFY(dispenser.cardInMouth() == card);
    WAIT_VERIFY(!m_rig->issuer.busy());
    // The card is owed to the driver in the mouth even though no status shows it there.
    QCOMPARE(m_rig->issuer.owedToDriver(), CardCustody::Owed::InMouth);

    // The stack count shows whether a preparation took a card from the cartridge.
    const int stack = dispenser.stackCount();
    DeferredProbe<Result> refused(m_rig->issuer.prepareCard());
    QVERIFY(refused.waitSettled());
    QVERIFY(refused.rejected());
    QCOMPARE(refused.value().error, QString("Card in mouth waits to be taken"));
    QCOMPARE(dispenser.stackCount(), stack);

    // Once the driver takes the card nothing is owed, and a preparation goes ahead and takes one
    // card off the stack.
    QVERIFY(dispenser.driverTakeCard());
    WAIT_COMPARE(m_rig->issuer.owedToDriver(), CardCustody::Owed::Nothing);
    DeferredProbe<Result> prepared(m_rig->issuer.prepareCard());
    QVERIFY(prepared.waitSettled(8000));
    QVERIFY2(prepared.resolved(), qPrintable(prepared.value().error));
    QCOMPARE(dispenser.stackCount(), stack - 1);
}

// A lane that became a collection lane hands out the blank a vending preparation left at the
// reader: it is the cartridge's, not a driver's to wait for, and a vending lane takes it back in.
void TestCardIssuerAccept::preparedBlankHandedOutIsNobodys()
{
    FakeDispenserService &dispenser = m_rig->fakeDispenser();
    // prepare() puts a blank from the cartridge at the reader; returnToDriver then moves it to the
    // mouth.
    const Tag::Ptr blank = prepare();
    QVERIFY(blank);
    QVERIFY(DeferredProbe<Result>(m_rig->issuer.returnToDriver()).waitSettled());
    WAIT_VERIFY(dispenser.cardInMouth() && dispenser.cardInMouth()->uid == blank->uid());
    WAIT_VERIFY(m_rig->dispenser.cardInMouth());
    // Nothing is owed, since the blank came from the cartridge and not from a driver.
    QCOMPARE(m_rig->issuer.owedToDriver(), CardCustody::Owed::Nothing);

    const int stack = dispenser.stackCount();
    // The next preparation takes that same blank back from the mouth instead of drawing from the
    // stack.
    DeferredProbe<Result> prepared(m_rig->issuer.prepareCard());
    QVERIFY(prepared.waitSettled(8000));
    QVERIFY2(prepared.resolved(), qPrintable(prepared.value().error));
    QCOMPARE(prepared.value().card->uid(), blank->uid());
    QCOMPARE(dispenser.stackCount(), stack);
    QVERIFY(!dispenser.cardInMouth());
}

void TestCardIssuerAccept::handBackAnsweredAfterTheStatus_data()
{
    // Picks between a status published ahead of the eject's answer and an answer that arrives past
    // the issuer's time-out.
    QTest::addColumn<bool>("late"); // the answer comes after our time-out
    // The service publishes the status that shows the card moved before it answers the eject.
    QTest::newRow("status before the answer") << false;
    // The eject is carried out at once; its answer comes after our time-out, and is dropped.
    QTest::newRow("answered after the time-out") << true;
}

// A driver's card at the reader is handed back, and a status shows it in the mouth before the
// eject's answer is heard, or the answer never is: whose the card is must not go with the reader's
// place. It is the driver's own card, kept for them (across a restart too) and never a self-test's.
void TestCardIssuerAccept::handBackAnsweredAfterTheStatus()
{
    QFETCH(bool, late);
    FakeDispenserService &dispenser = m_rig->fakeDispenser();
    const auto card = FakeCard::rudi("D1", 12);
    QVERIFY(insert(card));
    WAIT_VERIFY(!m_rig->issuer.busy());
    if (late) {
        // With a 300 ms client time-out and the eject's reply held back 1000 ms, the hand-back is
        // rejected although the fake has moved the card.
        m_rig->dispenser.setCommandTimeout(300);
        dispenser.delayReply("eject", 1000, 1);
    } else {
        dispenser.setStatusBeforeReply("eject");
    }

    DeferredProbe<Result> handedBack(m_rig->issuer.returnToDriver());
    QVERIFY(handedBack.waitSettled());
    QCOMPARE(handedBack.rejected(), late);
    // Waits until the fake has answered every request, the delayed eject included, before the
    // card's place is checked.
    QVERIFY(m_rig->requestsHandled(dispenser));
    WAIT_VERIFY(m_rig->dispenser.cardInMouth() && !m_rig->dispenser.cardInRfid());
    WAIT_VERIFY(!m_rig->issuer.busy());

    // In both rows the card stays owed to the driver in the mouth, and the self-test is refused
    // before any accept is sent or anything is binned.
    QCOMPARE(m_rig->issuer.owedToDriver(), CardCustody::Owed::InMouth);
    QCOMPARE(m_rig->issuer.selfTestRefusal(), QString("Card in mouth waits to be taken"));
    DeferredProbe<Result> test(m_rig->issuer.testAcceptDispose());
    QVERIFY(test.waitSettled());
    QVERIFY(test.rejected());
    QVERIFY(m_rig->requestsHandled(dispenser));
    QCOMPARE(dispenser.count("accept"), 0);
    QVERIFY(dispenser.bin().isEmpty());
    QCOMPARE(dispenser.cardInMouth(), card);

    QVERIFY(dispenser.driverTakeCard());
    WAIT_COMPARE(m_rig->issuer.owedToDriver(), CardCustody::Owed::Nothing);
}

void TestCardIssuerAccept::returnCard()
{
    // The card is inserted with a usage counter of 1; the test adds an exit log and a count to the
    // issuer's copy, so 1 + 1 = 2 must reach the card.
    const Card::Ptr card = insert(FakeCard::rudi("D1", 12, "active", 1));
    QVERIFY(card);
    const auto rudi = card.dynamicCast<RUDIv1Card>();
    rudi->addUsageLog("exit", "SN-2", "LOC-3");
    rudi->incrUsageCounter(1);

    QSignalSpy ejected(&m_rig->issuer, &CardIssuer::cardEjected);
    // returnCard writes the card, then ejects it; the result carries the issuer's current card and
    // one cardEjected signal is emitted.
    DeferredProbe<Result> returned(m_rig->issuer.returnCard(card));
    QVERIFY(returned.waitSettled());
    QVERIFY2(returned.resolved(), qPrintable(returned.value().error));
    QVERIFY(returned.value().card);
    QCOMPARE(returned.value().card->uid(), QString("D1"));
    QCOMPARE(returned.value().card, m_rig->issuer.currCard());
    QCOMPARE(ejected.count(), 1);

    // Written, switched off, and in the driver's reach; nobody waits for the driver.
    const FakeCard::Ptr inMouth = m_rig->fakeDispenser().cardInMouth();
    QVERIFY(inMouth);
    QCOMPARE(inMouth->uid, QString("D1"));
    QCOMPARE(inMouth->data["usageCounter"].toInt(), 2);
    QCOMPARE(inMouth->usageLog().last().toObject()["type"].toString(), QString("exit"));
    // The reader is disabled once after the write, so it is no longer on for the card.
    QCOMPARE(m_rig->fakeRfid().count("disable"), 1);

    QSignalSpy removed(&m_rig->issuer, &CardIssuer::cardRemoved);
    // Taking the card from the mouth emits cardRemoved once and clears the issuer's current card.
    QVERIFY(m_rig->fakeDispenser().driverTakeCard());
    WAIT_COMPARE(removed.count(), 1);
    QVERIFY(m_rig->issuer.currCard().isNull());
}

void TestCardIssuerAccept::returnCardFailures_data()
{
    // `command` is the step a service refuses; `error` is the rejection text, prefixed by the step
    // that failed.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("error");
    QTest::newRow("write refused") << "card/write" << "Write card failed : Refused";
    QTest::newRow("eject refused") << "eject" << "Failed to eject card : Refused";
}

void TestCardIssuerAccept::returnCardFailures()
{
    QFETCH(QString, command);
    QFETCH(QString, error);

    const Card::Ptr card = insert(FakeCard::rudi("D1", 12));
    QVERIFY(card);
    // Both fakes are addressed as FakeService so one refusal call serves either command.
    FakeService &service = command == "eject" ? static_cast<FakeService &>(m_rig->fakeDispenser())
                                              : static_cast<FakeService &>(m_rig->fakeRfid());
    service.refuse(command, 5, "Refused");

    DeferredProbe<Result> returned(m_rig->issuer.returnCard(card));
    QVERIFY(returned.waitSettled());
    QVERIFY(returned.rejected());
    QCOMPARE(returned.value().error, error);
    // Waits out every dispenser request before counting ejects: a refused write sends none, a
    // refused eject exactly one.
    QVERIFY(m_rig->requestsHandled(m_rig->fakeDispenser()));
    QCOMPARE(m_rig->fakeDispenser().count("eject"), command == "eject" ? 1 : 0);
    // In either failure the card stays at the reader.
    QCOMPARE(m_rig->fakeDispenser().cardInRfid()->uid, QString("D1"));
}

void TestCardIssuerAccept::collectCard_data()
{
    // `card` is whose card sits at the reader, `refusedService` which service refuses its step,
    // `error` the expected rejection text.
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("refusedService");
    QTest::addColumn<QString>("error");
    // A card put at the reader by hand is nobody's: it may be binned. A driver's card never is.
    QTest::newRow("collected") << "nobody" << "" << "";
    QTest::newRow("dispose refused") << "nobody" << "dispenser" << "Bin full";
    // The reader's refusal comes after the disposal went through, so the card is binned even
    // though the call is rejected.
    QTest::newRow("reader refuses to stop") << "nobody" << "reader" << "RFID disable failed : Bin full";
    QTest::newRow("driver's inserted card") << "driver" << "" << "Driver's card waits at the reader";
    QTest::newRow("driver's card owed back") << "owed" << "" << "Driver's card waits at the reader";
}

void TestCardIssuerAccept::collectCard()
{
    QFETCH(QString, card);
    QFETCH(QString, refusedService);
    QFETCH(QString, error);

    if (card == "nobody") {
        // A card placed straight at the reader by the fake was never inserted by a driver;
        // documentsSeen makes sure the client has taken in the status showing it.
        m_rig->fakeDispenser().placeInRfid(FakeCard::rudi("D1", 12));
        WAIT_VERIFY(m_rig->dispenser.cardInRfid());
        QVERIFY(m_rig->documentsSeen());
    } else {
        QVERIFY(insert(FakeCard::rudi("D1", 12)));
    }
    if (card == "owed") {
        // The eject is refused, so the hand-back fails and the return stays owed.
        m_rig->fakeDispenser().refuse("eject", 5, "Mouth occupied");
        QVERIFY(DeferredProbe<Result>(m_rig->issuer.returnToDriver()).waitSettled());
        QVERIFY(m_rig->issuer.returnOwed());
    }
    if (refusedService == "dispenser")
        m_rig->fakeDispenser().refuse("dispose", 9, "Bin full");
    else if (refusedService == "reader")
        m_rig->fakeRfid().refuse("disable", 9, "Bin full");

    LogCapture log;
    DeferredProbe<Result> collected(m_rig->issuer.collectCard());
    QVERIFY(collected.waitSettled());
    QCOMPARE(collected.value().error, error);
    QCOMPARE(collected.rejected(), !error.isEmpty());
    QVERIFY(m_rig->requestsHandled(m_rig->fakeDispenser()));
    // Only a nobody's card is binned, and only when the dispenser does not refuse the disposal;
    // otherwise the card stays at the reader.
    const bool binned = card == "nobody" && refusedService != "dispenser";
    QCOMPARE(m_rig->fakeDispenser().bin().size(), binned ? 1 : 0);
    if (!binned)
        QCOMPARE(m_rig->fakeDispenser().cardInRfid()->uid, QString("D1"));
    // The card put in by hand was never read by the issuer, so its log line is checked only up to
    // "uid=".
    QCOMPARE(log.count(QtInfoMsg, card == "nobody" ? "[CardIssuer] Collecting card : uid="
                                                   : "[CardIssuer] Collecting card : uid=D1"), 1);
    // No row, refusals included, adds to the issuer's fail count.
    QCOMPARE(m_rig->issuer.failCount(), 0);
}

void TestCardIssuerAccept::waitInserted()
{
    QVERIFY(DeferredProbe<Result>(m_rig->issuer.enableAccept()).waitSettled());
    // The wait begins before the driver inserts, and resolves with the inserted card.
    DeferredProbe<Result> waiting(m_rig->issuer.waitInserted(5));
    QVERIFY(m_rig->fakeDispenser().driverInsertCard(FakeCard::rudi("D1", 12)));
    QVERIFY(waiting.waitSettled());
    QVERIFY(waiting.resolved());
    QCOMPARE(waiting.value().card->uid(), QString("D1"));

    // With no further insertion, the second wait is rejected with "Timeout".
    DeferredProbe<Result> timedOut(m_rig->issuer.waitInserted(1));
    QVERIFY(timedOut.waitSettled());
    QVERIFY(timedOut.rejected());
    QCOMPARE(timedOut.value().error, QString("Timeout"));
}

// The class is declared in this source file, so its moc output is included here.
QTEST_MAIN(TestCardIssuerAccept)
#include "tst_cardissuer_accept.moc"

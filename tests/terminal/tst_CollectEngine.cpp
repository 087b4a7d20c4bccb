#include "TerminalRig.h"

#include "backend/OtherConnection.h"

#include "fakes/DeferredProbe.h"
#include "fakes/LogCapture.h"
#include "terminal/CollectEngine.h"

#include <QJsonArray>

// The sessions of a card-collection lane, against the fake card services and cameras.
class tst_CollectEngine : public TerminalTestCase
{
    Q_OBJECT

private slots:
    void acceptEnabledBetweenVehicles();
    void passage_data();
    void passage();
    void wrongCustomsId();
    void writeBackFails_data();
    void writeBackFails();
    void failedWriteBacksInARow_data();
    void failedWriteBacksInARow();
    void readerSilentOnWritesStaysOut();
    void vehicleLeavesWithTheCardInside();
    void cardInsertedWhileTheCardIsProcessed();
    void cardInsertedAfterTheSessionEnded_data();
    void cardInsertedAfterTheSessionEnded();
    void acceptRefusedIsOnlyLogged();
    void stopSwitchesAcceptanceOff_data();
    void stopSwitchesAcceptanceOff();
    void noCardTakenWhileTheReaderUpdates_data();
    void noCardTakenWhileTheReaderUpdates();
    void strayCardGivenBack_data();
    void strayCardGivenBack();
    void retryDroppedWhenTheCardWasTakenOut();
    void owedReturnWhileOutOfService();
    void unreadCardWhoseReturnIsRefused();
    void laneBecomesVendingWhileAReturnIsOwed();
    void owedReturnAcrossARestart_data();
    void owedReturnAcrossARestart();
    void ownCardInTheMouthAcrossARestart();
    void owedKeptUntilTheDispenserIsHeard();
    void programEndsDuringTheOwedReturn_data();
    void programEndsDuringTheOwedReturn();
    void keptStatusFromBeforeTheReturn();
    void frozenStatusAcrossARestart_data();
    void frozenStatusAcrossARestart();
    void noReadyWhileAReturnIsOwed();
    void writtenBackUnderAFrozenStatus();
    void buttonTakesNoPart();
    void customsIdThatIsNoNumber();

private:
    TerminalRig &collectionLane(LaneSetup setup = LaneSetup());
    bool insert(const FakeCard::Ptr &card);
    // Within a test, only what the lane hears brings a refused return back, not the time passing.
    static bool noTimedReturnRetry(TerminalRig &lane);
    // For tests of many drivers in a row: a failed session is reset, and a refusal of the serving
    // reader judged, sooner than on a real lane. The fake reader never reports an update after a
    // refusal here, so the shorter wait judges alike.
    static void quickDrivers(TerminalRig &lane);
    static bool returnRetryAfter(TerminalRig &lane, int msec);
};

TerminalRig &tst_CollectEngine::collectionLane(LaneSetup setup)
{
    setup.model = "KTW4163";
    return rig(setup);
}

bool tst_CollectEngine::insert(const FakeCard::Ptr &card)
{
    if (!waitUntil([this] { return m_rig->dispenser().acceptEnabled(); }))
        return false;
    return m_rig->dispenser().driverInsertCard(card);
}

bool tst_CollectEngine::noTimedReturnRetry(TerminalRig &lane)
{
    return returnRetryAfter(lane, 60 * 1000);
}

bool tst_CollectEngine::returnRetryAfter(TerminalRig &lane, int msec)
{
    auto engine = qobject_cast<CollectEngine *>(lane.terminal->engine().data());
    if (!engine)
        return false;
    Engine::Timing timing = engine->timing();
    timing.returnRetryMs = msec;
    lane.terminal->setEngineTiming(timing);
    return true;
}

void tst_CollectEngine::quickDrivers(TerminalRig &lane)
{
    Engine::Timing timing = lane.terminal->engine()->timing();
    timing.resetMs = 300;
    lane.terminal->setEngineTiming(timing);
    lane.terminal->cardIssuer()->setReaderTiming(manager::CardIssuer::ReaderRecheckMs, 200);
}

void tst_CollectEngine::acceptEnabledBetweenVehicles()
{
    LogCapture log;
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(qobject_cast<CollectEngine *>(lane.terminal->engine().data()));
    QVERIFY(waitUntil([&] { return log.contains(QtInfoMsg, "[CollectEngine] Enabled card auto-accept"); }));
    QVERIFY(lane.dispenser().acceptEnabled());
    QCOMPARE(lane.session()->type(), QString("CARD_COLLECTION_MACHINE"));
    QCOMPARE(lane.dispenser().count("issue"), 0);
    QCOMPARE(lane.terminal->state(), Terminal::Ready);
}

void tst_CollectEngine::passage_data()
{
    QTest::addColumn<QString>("order");
    QTest::addColumn<QString>("states");

    QTest::newRow("vehicle, then card") << "vehicle card" << "DataCollect WaitUser Permission CardProcess Exit PostExit Idle";
    QTest::newRow("card before the vehicle") << "card" << "DataCollect Permission CardProcess Exit PostExit Idle";
    QTest::newRow("card while the cameras work") << "vehicle card-in-DataCollect"
                                                 << "DataCollect Permission CardProcess Exit PostExit Idle";
}

void tst_CollectEngine::passage()
{
    QFETCH(QString, order);
    QFETCH(QString, states);

    LaneSetup setup;
    setup.cameras = {{"alpr2", FakeCamera::plateResult("XYZ9876")}};
    setup.triggerDelayMsec = order.contains("in-DataCollect") ? 2000 : 0;
    TerminalRig &lane = collectionLane(setup);
    QVERIFY(lane.start());
    LogCapture log;
    const int from = lane.trail->size();
    const FakeCard::Ptr card = FakeCard::rudi("D0001", 12, "active", 3);

    for (const QString &move : order.split(' ')) {
        if (move == "vehicle") {
            lane.vehicleArrives();
            QVERIFY(lane.trail->waitFor(Session::DataCollect, from) >= 0);
            if (!order.contains("in-DataCollect"))
                QVERIFY(lane.trail->waitFor(Session::WaitUser, from) >= 0);
        } else {
            QVERIFY(insert(card));
            if (move == "card-in-DataCollect") {
                QVERIFY(waitUntil([&] { return log.contains(QtInfoMsg, "[CollectEngine] Card inserted"); }));
                QCOMPARE(lane.session()->state(), Session::DataCollect);
                QCOMPARE(lane.session()->card()->uid(), QString("D0001"));
            }
        }
    }
    QVERIFY(lane.trail->waitFor(Session::Exit, from) >= 0);
    QVERIFY(lane.session()->buttonPressed());
    QCOMPARE(lane.session()->readings(), (QVariantMap{{"Rear", "XYZ9876"}}));
    QCOMPARE(lane.session()->cardId(), QString());
    // Written back as read, and handed back without waiting for the driver.
    QCOMPARE(lane.rfid().count("card/write"), 1);
    QCOMPARE(lane.rfid().requests("card/write").first().body.value("uid").toString(), QString("D0001"));
    QCOMPARE(card->data.value("info").toObject().value("customsId").toInt(), 12);
    QCOMPARE(card->data.value("usageCounter").toInt(), 3);
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }));
    QVERIFY(log.contains(QtInfoMsg, "[CollectEngine] Card read successfully : D0001"));
    QVERIFY(log.contains(QtInfoMsg, "[CollectEngine] Ejecting card for collection (collectTimeout=60 sec)"));

    QVERIFY(lane.trail->waitFor(Session::PostExit, from) >= 0);
    QVERIFY(lane.session()->result());
    QVERIFY(lane.trail->waitFor(Session::Idle, from + 1) >= 0);
    QCOMPARE(lane.trail->since(from), states);
    QVERIFY(lane.session()->card().isNull());
    QVERIFY(!lane.session()->buttonPressed());
    QCOMPARE(lane.backOffice.count(FakeBackOffice::Transaction), 0);

    // The driver takes the card; the next one is taken in.
    lane.dispenser().driverTakeCard();
    QVERIFY(waitUntil([&] { return lane.dispenser().count("accept/enable") == 2; }));
}

// A card of another customs office is not written; it goes back to the driver, so that the
// mouth is free for the next one.
void tst_CollectEngine::wrongCustomsId()
{
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    LogCapture log;
    const int from = lane.trail->size();
    const FakeCard::Ptr foreign = FakeCard::rudi("F0001", 99);
    QVERIFY(insert(foreign));

    QVERIFY(lane.trail->waitFor(Session::Error, from) >= 0);
    QCOMPARE(lane.session()->error(), QString("Invalid card: wrong customsId"));
    QCOMPARE(lane.rfid().count("card/write"), 0);
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == foreign; }));
    QVERIFY(log.contains(QtWarningMsg, "[CollectEngine] WARN: Wrong customs id. Returning card : F0001"));
    QCOMPARE(foreign->data.value("info").toObject().value("customsId").toInt(), 99);

    lane.dispenser().driverTakeCard();
    QVERIFY(lane.trail->waitFor(Session::Idle, from) >= 0);
    const int next = lane.trail->size();
    QVERIFY(insert(FakeCard::rudi("D0002", 12)));
    QVERIFY(lane.trail->waitFor(Session::Exit, next) >= 0);
}

void tst_CollectEngine::writeBackFails_data()
{
    QTest::addColumn<bool>("answered");
    // Frozen from before the insertion: no status ever shows the card at the reader, though the
    // reader has read it there.
    QTest::addColumn<bool>("frozen");
    QTest::addColumn<QString>("error");

    const QString refused = "Write card failed : Card write failed";
    const QString unanswered = "Write card failed : Timeout";
    QTest::newRow("refused") << true << false << refused;
    QTest::newRow("unanswered") << false << false << unanswered;
    QTest::newRow("refused, dispenser status frozen") << true << true << refused;
    QTest::newRow("unanswered, dispenser status frozen") << false << true << unanswered;
}

// The driver gets the card back, and the mouth is free for the next one.
void tst_CollectEngine::writeBackFails()
{
    QFETCH(bool, answered);
    QFETCH(bool, frozen);
    QFETCH(QString, error);

    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    // A retry of the return still pending when the next driver comes would meet that driver's card.
    QVERIFY(noTimedReturnRetry(lane));
    LogCapture log;
    const int from = lane.trail->size();
    if (answered)
        lane.rfid().refuse("card/write", 9, "Card write failed", 1);
    else
        lane.rfid().silence("card/write", 1);
    const FakeCard::Ptr card = FakeCard::rudi("D0001", 12);
    QVERIFY(waitUntil([&] { return lane.dispenser().acceptEnabled(); }));
    lane.dispenser().setStatusFrozen(frozen);
    QVERIFY(lane.dispenser().driverInsertCard(card));

    QVERIFY(lane.trail->waitFor(Session::Error, from) >= 0);
    QCOMPARE(lane.session()->error(), error);
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }));
    lane.dispenser().driverTakeCard();
    lane.dispenser().setStatusFrozen(false);
    QVERIFY(lane.trail->waitFor(Session::Idle, from) >= 0);
    QVERIFY(waitUntil([&] { return lane.dispenser().count("accept/enable") == 2; }));
    const int next = lane.trail->size();
    QVERIFY(insert(FakeCard::rudi("D0002", 12)));
    QVERIFY(lane.trail->waitFor(Session::Exit, next) >= 0);
    QCOMPARE(lane.session()->card()->uid(), QString("D0002"));
    QCOMPARE(log.count(QtWarningMsg, "[CollectEngine] WARN: Card at the reader belongs to no session"), 0);
}

void tst_CollectEngine::failedWriteBacksInARow_data()
{
    // Per driver: 'r' the reader refuses to write the card back, 'l' it answers the write only after
    // the time-out, 'w' it writes it; 'R' and 'L' the driver before tries the same card again, and
    // it fails the same way again.
    QTest::addColumn<QString>("drivers");
    QTest::addColumn<QString>("out"); // the lane's reason once out; empty: it serves throughout
    // Out, the lane comes back by the technician's visit, or by itself after a back-off.
    QTest::addColumn<bool>("technician");

    const QString failures = "Too many failures";
    const QString silent = "RFID not answering";
    QTest::newRow("four refused") << "rrrr" << failures << true;
    QTest::newRow("four refused, no technician") << "rrrr" << failures << false;
    QTest::newRow("three refused") << "rrr" << "" << false;
    QTest::newRow("a card written between") << "rrrwrrr" << "" << false;
    // A faulty card is one failure however often its driver tries it.
    QTest::newRow("one card refused four times") << "rRRR" << "" << false;
    QTest::newRow("three cards, each tried again") << "rRrRrR" << "" << false;
    QTest::newRow("four cards, some tried again") << "rRrrRr" << failures << true;
    // So is one card the reader is slow on, against the reader.
    QTest::newRow("one card answered late four times") << "lLLL" << "" << false;
    QTest::newRow("four cards answered late") << "llll" << silent << false;
}

// A driver's card is never binned, so a reader that refuses every write-back while it reports
// serving would fail each driver at a lane that says Ready: counted as a vending lane counts the
// cards it bins, four different cards in a row take the lane out, until the technician's visit or
// a back-off after which the next driver's card is the trial. One driver's faulty card, tried again
// and again, does not; nor does one the reader answers only after the time-out, which counts against
// the reader once, and a reader slow on four cards is out only until its back-off has passed.
void tst_CollectEngine::failedWriteBacksInARow()
{
    QFETCH(QString, drivers);
    QFETCH(QString, out);
    QFETCH(bool, technician);

    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    quickDrivers(lane);
    manager::CardIssuer *issuer = lane.terminal->cardIssuer();
    // Each late write is waited for: a short wait.
    constexpr int readerCommandMs = 800;
    issuer->rfid().setCommandTimeout(readerCommandMs);
    // Only the rows that wait for it see the back-off end.
    if (!technician)
        issuer->setTrialTiming(500, 1000);
    int n = 0;
    FakeCard::Ptr card;
    for (const QChar outcome : drivers) {
        const int from = lane.trail->size();
        const bool failed = outcome != 'w';
        if (outcome.toLower() == 'r')
            lane.rfid().refuse("card/write", 9, "Card write failed", 1);
        else if (outcome.toLower() == 'l')
            lane.rfid().delay("card/write", readerCommandMs + 400, 1);
        if (outcome.isLower())
            card = FakeCard::rudi(QStringLiteral("D%1").arg(++n), 12);
        QVERIFY2(insert(card), qPrintable(card->uid));
        QVERIFY(lane.trail->waitFor(failed ? Session::Error : Session::Exit, from) >= 0);
        QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }));
        lane.dispenser().driverTakeCard();
        QVERIFY(lane.trail->waitFor(Session::Idle, from) >= 0);
        // A late write is carried out late: on the card, if its driver has put it back meanwhile.
        if (outcome.toLower() != 'l')
            QCOMPARE(card->writes, failed ? 0 : 1);
    }
    if (!out.isEmpty()) {
        WAIT_COMPARE(lane.terminal->reason(), out);
        QCOMPARE(lane.terminal->state(), Terminal::Error);
        QVERIFY(waitUntil([&] { return !lane.dispenser().acceptEnabled(); }));
        if (technician) {
            // The technician's visit clears the count.
            lane.dispenser().setDoorOpen(true);
            WAIT_COMPARE(lane.terminal->reason(), QString("Cartridge door open"));
            lane.dispenser().setDoorOpen(false);
        }
    }
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    const int next = lane.trail->size();
    QVERIFY(insert(FakeCard::rudi("D0099", 12)));
    QVERIFY(lane.trail->waitFor(Session::Exit, next) >= 0);
}

// A reader that finds and reads the drivers' cards but never answers a write fails four drivers
// and is out. A re-check that can only switch its field on and off proves nothing of writes and
// does not let it back: no further driver meets a lane that says Ready and fails for that fault,
// until its back-off has passed (the program's, a minute: longer than this test).
// Heard going out of and back into service (its service restarted), the reader is on trial: one
// more silent write and it is out again; once it writes again, drivers are served.
void tst_CollectEngine::readerSilentOnWritesStaysOut()
{
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    quickDrivers(lane);
    manager::CardIssuer *issuer = lane.terminal->cardIssuer();
    // Each driver sits through the silent write: a short wait for it.
    issuer->rfid().setCommandTimeout(800);
    lane.rfid().silence("card/write");
    int n = 0;
    auto driverFails = [&] {
        const int from = lane.trail->size();
        const FakeCard::Ptr card = FakeCard::rudi(QStringLiteral("D%1").arg(++n), 12);
        if (!insert(card) || lane.trail->waitFor(Session::Error, from) < 0)
            return false;
        if (lane.session()->error() != "Write card failed : Timeout")
            return false;
        // Handed back unwritten, and taken.
        if (!waitUntil([&] { return lane.dispenser().cardInMouth() == card; }) || card->writes != 0)
            return false;
        lane.dispenser().driverTakeCard();
        return lane.trail->waitFor(Session::Idle, from) >= 0;
    };
    for (int i = 0; i < manager::CardIssuer::ReaderFaultLimit; ++i)
        QVERIFY2(driverFails(), qPrintable(QString("driver %1").arg(n)));
    WAIT_COMPARE(lane.terminal->reason(), QString("RFID not answering"));
    QVERIFY(waitUntil([&] { return !lane.dispenser().acceptEnabled(); }));

    // From here on the issuer never says it serves while the reader is silent on writes.
    QStringList served;
    auto watch = connect(issuer, &manager::CardIssuer::stateChanged, this, [&] {
        if (issuer->canServe())
            served << manager::CardIssuer::stateToStr(issuer->state()) + " " + issuer->reason();
    });
    // Re-checks come round often, and each gets its answers.
    issuer->setReaderTiming(100, 200);
    const int searches = lane.rfid().count("enable");
    waitUntil([&] { return !served.isEmpty() || (lane.rfid().count("enable") >= searches + 3 && !issuer->busy()); });
    QVERIFY2(served.isEmpty(), qPrintable(served.join(" | ")));
    QVERIFY(lane.rfid().count("enable") >= searches + 3);
    QCOMPARE(lane.terminal->reason(), QString("RFID not answering"));
    QCOMPARE(lane.terminal->state(), Terminal::Error);
    QVERIFY(!lane.dispenser().acceptEnabled());
    QVERIFY(!lane.dispenser().driverInsertCard(FakeCard::rudi("D0098", 12)));

    // Its service restarted: on trial, and out again at the next silent write.
    lane.rfid().setServiceOnline(false);
    WAIT_COMPARE(lane.terminal->reason(), QString("RFID error"));
    lane.rfid().setServiceOnline(true);
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    disconnect(watch);
    QVERIFY(driverFails());
    WAIT_COMPARE(lane.terminal->reason(), QString("RFID not answering"));
    served.clear();
    watch = connect(issuer, &manager::CardIssuer::stateChanged, this, [&] {
        if (issuer->canServe())
            served << manager::CardIssuer::stateToStr(issuer->state()) + " " + issuer->reason();
    });
    const int again = lane.rfid().count("enable");
    waitUntil([&] { return !served.isEmpty() || (lane.rfid().count("enable") >= again + 3 && !issuer->busy()); });
    QVERIFY2(served.isEmpty(), qPrintable(served.join(" | ")));
    QVERIFY(lane.rfid().count("enable") >= again + 3);
    disconnect(watch);

    // It writes again once restarted: the next driver is served.
    lane.rfid().clearFailures();
    lane.rfid().setServiceOnline(false);
    WAIT_COMPARE(lane.terminal->reason(), QString("RFID error"));
    lane.rfid().setServiceOnline(true);
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    const int next = lane.trail->size();
    const FakeCard::Ptr card = FakeCard::rudi("D0099", 12);
    QVERIFY(insert(card));
    QVERIFY(lane.trail->waitFor(Session::Exit, next) >= 0);
    QCOMPARE(card->writes, 1);
    QCOMPARE(issuer->readerFaults(), 0);
}

// A driver who drives off before the card was checked gets it back.
void tst_CollectEngine::vehicleLeavesWithTheCardInside()
{
    LaneSetup setup;
    setup.cameras = {{"alpr2", FakeCamera::plateResult("XYZ9876")}};
    setup.triggerDelayMsec = 2500;
    TerminalRig &lane = collectionLane(setup);
    QVERIFY(lane.start());
    LogCapture log;
    const int from = lane.trail->size();
    lane.vehicleArrives();
    QVERIFY(lane.trail->waitFor(Session::DataCollect, from) >= 0);
    const FakeCard::Ptr card = FakeCard::rudi("D0001", 12);
    QVERIFY(insert(card));
    QVERIFY(waitUntil([&] { return !lane.session()->card().isNull(); }));
    QCOMPARE(lane.session()->state(), Session::DataCollect);

    lane.vehicleLeaves();
    QVERIFY(lane.trail->waitFor(Session::Idle, from) >= 0);
    QVERIFY(log.contains(QtWarningMsg, "[CollectEngine] WARN: Vehicle left with its card inside. Returning card : D0001"));
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }));
    // Returned once: the Idle that follows finds the return on its way.
    QCOMPARE(log.count(QtWarningMsg, "[CollectEngine] WARN: Card at the reader belongs to no session"), 0);
    QVERIFY(!log.contains(QtCriticalMsg, "[CollectEngine] ERROR: Failed to return card"));
    QVERIFY(lane.session()->card().isNull());
    QCOMPARE(lane.rfid().count("card/write"), 0);
    // The late readings reach no session.
    QTest::qWait(setup.triggerDelayMsec);
    QCOMPARE(lane.session()->readings(), (QVariantMap{{"Front", QString()}, {"Rear", QString()}}));
    QCOMPARE(lane.session()->state(), Session::Idle);
}

// The card of the session stays the session's card while it is checked and written.
void tst_CollectEngine::cardInsertedWhileTheCardIsProcessed()
{
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    LogCapture log;
    const int from = lane.trail->size();
    lane.vehicleArrives();
    QVERIFY(lane.trail->waitFor(Session::WaitUser, from) >= 0);
    lane.rfid().delay("card/write", 1500, 1);
    QVERIFY(insert(FakeCard::rudi("D0001", 12)));
    QVERIFY(lane.trail->waitFor(Session::CardProcess, from) >= 0);

    auto other = QSharedPointer<RUDIv1Card>::create();
    other->setUid("X0001");
    other->setCustomsId(12);
    emit lane.terminal->cardIssuer()->cardInserted(other);
    QCOMPARE(lane.session()->card()->uid(), QString("D0001"));
    QVERIFY(log.contains(QtWarningMsg, "[CollectEngine] WARN: Card inserted while the session's card is processed : X0001"));
    QVERIFY(log.contains(QtWarningMsg, "[CollectEngine] WARN: Ignoring in current state : Session::CardProcess"));
    QVERIFY(lane.trail->waitFor(Session::Exit, from) >= 0);
    QCOMPARE(lane.rfid().requests("card/write").first().body.value("uid").toString(), QString("D0001"));
}

void tst_CollectEngine::cardInsertedAfterTheSessionEnded_data()
{
    QTest::addColumn<int>("customsId"); // of the session's card
    QTest::addColumn<Session::State>("insertIn");
    QTest::newRow("Exit") << 12 << Session::Exit;
    QTest::newRow("PostExit") << 12 << Session::PostExit;
    QTest::newRow("Error") << 99 << Session::Error;
}

// A card taken in after the session's card went back out belongs to no session: it is handed
// back, or it would stay inside where no later driver could insert one.
void tst_CollectEngine::cardInsertedAfterTheSessionEnded()
{
    QFETCH(int, customsId);
    QFETCH(Session::State, insertIn);

    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    LogCapture log;
    const int from = lane.trail->size();
    QVERIFY(insert(FakeCard::rudi("D0001", customsId)));
    QVERIFY(waitUntil([&] { return !lane.dispenser().cardInMouth().isNull(); }));
    lane.dispenser().driverTakeCard();
    QVERIFY(lane.trail->waitFor(insertIn, from) >= 0);

    const FakeCard::Ptr late = FakeCard::rudi("D0002", 12);
    QVERIFY(insert(late));
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == late; }));
    QVERIFY(log.contains(QtWarningMsg, "[CollectEngine] WARN: Card inserted after the session ended. Returning card : D0002"));
    QCOMPARE(lane.rfid().requests("card/write").size(), customsId == 12 ? 1 : 0);

    // The driver inserts it again once the lane is ready, and it is served.
    const int reset = lane.trail->waitFor(Session::Idle, from + 1);
    QVERIFY(reset >= 0);
    QVERIFY(lane.session()->card().isNull());
    lane.dispenser().driverTakeCard();
    QVERIFY(insert(late));
    QVERIFY(lane.trail->waitFor(Session::Exit, reset) >= 0);
    QCOMPARE(lane.rfid().requests("card/write").last().body.value("uid").toString(), QString("D0002"));
}

void tst_CollectEngine::acceptRefusedIsOnlyLogged()
{
    TerminalRig &lane = collectionLane();
    lane.dispenser().refuse("accept/enable", 7, "Dispenser not active", 1);
    LogCapture log;
    QVERIFY(lane.start());
    QVERIFY(waitUntil([&] { return log.contains(QtCriticalMsg, "[CollectEngine] Failed to enable card auto-accept"); }));
    QCOMPARE(lane.session()->state(), Session::Idle);
    QCOMPARE(lane.session()->error(), QString());
    const int from = lane.trail->size();
    lane.vehicleArrives();
    QVERIFY(lane.trail->waitFor(Session::WaitUser, from) >= 0);
}

void tst_CollectEngine::stopSwitchesAcceptanceOff_data()
{
    QTest::addColumn<QString>("way"); // how the collection engine ends
    QTest::newRow("terminal stopped") << "stopped";
    QTest::newRow("lane becomes vending") << "vending";
}

// A stopped lane (a card self-test is about to run) takes no card in: no engine would read it or
// give it back, and left at the reader it would keep every later card out. The same once the
// lane has become a vending lane, whose engine takes no card at all.
void tst_CollectEngine::stopSwitchesAcceptanceOff()
{
    QFETCH(QString, way);

    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(waitUntil([&] { return lane.dispenser().acceptEnabled(); }));
    LogCapture log;
    if (way == "stopped") {
        lane.terminal->stop();
    } else {
        lane.dispenser().setModel("KTV52817");
        WAIT_COMPARE(lane.terminal->type(), Terminal::VendingType);
    }
    QVERIFY(waitUntil([&] { return !lane.dispenser().acceptEnabled(); }));
    QVERIFY(!lane.dispenser().driverInsertCard(FakeCard::rudi("D0001", 12)));
    if (way == "vending") {
        QVERIFY(lane.cardPrepared("C0001"));
        return;
    }

    QVERIFY(waitUntil([&] { return log.contains(QtInfoMsg, "[CollectEngine] Disabled card auto-accept"); }));
    lane.terminal->start();
    const int from = lane.trail->size();
    QVERIFY(insert(FakeCard::rudi("D0001", 12)));
    QVERIFY(lane.trail->waitFor(Session::Exit, from) >= 0);
}

void tst_CollectEngine::noCardTakenWhileTheReaderUpdates_data()
{
    QTest::addColumn<bool>("truck"); // a truck arrives while the reader updates
    QTest::newRow("no truck") << false;
    QTest::newRow("a truck arrives meanwhile") << true;
}

// While the reader updates its firmware the lane is out of order: a card taken in could not be
// read, only given back after the reader's time-outs, and no session opens for a truck, which
// waits. The mouth takes cards again once it is done, and the waiting truck's session opens.
void tst_CollectEngine::noCardTakenWhileTheReaderUpdates()
{
    QFETCH(bool, truck);

    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(waitUntil([&] { return lane.dispenser().acceptEnabled(); }));
    lane.rfid().setState(FakeRfidService::Updating);
    WAIT_COMPARE(lane.terminal->reason(), QString("RFID updating"));
    QVERIFY(waitUntil([&] { return !lane.dispenser().acceptEnabled(); }));
    QVERIFY(!lane.dispenser().driverInsertCard(FakeCard::rudi("D0001", 12)));
    const int from = lane.trail->size();
    LogCapture log;
    if (truck) {
        lane.vehicleArrives();
        QTest::qWait(1500); // a session would open at once
        QCOMPARE(lane.trail->since(from), QString());
        QCOMPARE(log.count(QtInfoMsg, "[CameraManager] cameraProcess"), 0);
        QCOMPARE(lane.terminal->state(), Terminal::Error);
    }

    lane.rfid().setState(FakeRfidService::Idle);
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    if (truck) {
        QVERIFY(lane.trail->waitFor(Session::WaitUser, from) >= 0);
        QCOMPARE(lane.trail->since(from), QString("DataCollect WaitUser"));
    }
    QVERIFY(insert(FakeCard::rudi("D0001", 12)));
    QVERIFY(lane.trail->waitFor(Session::Exit, from) >= 0);
    QCOMPARE(lane.dispenser().cardInMouth()->uid, QString("D0001"));
}

void tst_CollectEngine::strayCardGivenBack_data()
{
    QTest::addColumn<QString>("way"); // how a card came to stay at the reader without a session
    QTest::newRow("stopped before its check") << "stopped";
    QTest::newRow("eject jammed, then cleared") << "jammed";
    // The dispenser refuses the returns and then takes them again with no word in between.
    QTest::newRow("eject refused, then taken") << "refused";
    // Its status frozen, the door opened and shut unseen: the returns are refused meanwhile.
    QTest::newRow("door opened under a frozen status") << "door";
}

// A card at the reader that no session holds goes back to the mouth once the lane can serve
// again, or the lane would report Ready while no driver can insert a card.
void tst_CollectEngine::strayCardGivenBack()
{
    QFETCH(QString, way);

    LaneSetup setup;
    if (way == "stopped") {
        setup.cameras = {{"alpr2", FakeCamera::plateResult("XYZ9876")}};
        setup.triggerDelayMsec = 2500;
    }
    TerminalRig &lane = collectionLane(setup);
    QVERIFY(lane.start());
    LogCapture log;
    const int from = lane.trail->size();
    FakeCard::Ptr card;
    if (way == "stopped") {
        card = FakeCard::rudi("D0001", 12);
        lane.vehicleArrives();
        QVERIFY(lane.trail->waitFor(Session::DataCollect, from) >= 0);
        QVERIFY(insert(card));
        QVERIFY(waitUntil([&] { return !lane.session()->card().isNull(); }));
        lane.terminal->stop();
        QCOMPARE(lane.dispenser().cardInRfid(), card);
        lane.terminal->start();
    } else if (way == "refused" || way == "door") {
        card = FakeCard::rudi("F0001", 99);
        QVERIFY(waitUntil([&] { return lane.dispenser().acceptEnabled(); }));
        if (way == "door") {
            // The thawed status brings the card back, not the time that passed.
            QVERIFY(noTimedReturnRetry(lane));
            lane.dispenser().setStatusFrozen(true);
            lane.dispenser().setDoorOpen(true);
        } else {
            lane.dispenser().refuse("eject", 6, "Eject failed");
        }
        QVERIFY(lane.dispenser().driverInsertCard(card));
        const int error = lane.trail->waitFor(Session::Error, from);
        QVERIFY(error >= 0);
        QVERIFY(lane.trail->waitFor(Session::Idle, error) >= 0);
        // Refused when the card goes back with the session's end: owed, it is the issuer's to try
        // again, not asked for a second time as the session is reset.
        QVERIFY(waitUntil([&] { return lane.terminal->cardIssuer()->returnOwed(); }));
        QCOMPARE(log.count(QtCriticalMsg, "[CollectEngine] ERROR: Failed to return card"), 1);
        QVERIFY(!lane.dispenser().acceptEnabled());
        QCOMPARE(lane.dispenser().cardInRfid(), card);
        if (way == "door") {
            lane.dispenser().setDoorOpen(false);
            lane.dispenser().setStatusFrozen(false);
        } else {
            lane.dispenser().clearFailures();
        }
    } else {
        card = FakeCard::rudi("F0001", 99);
        lane.dispenser().jamOnNext("eject");
        QVERIFY(insert(card));
        const int error = lane.trail->waitFor(Session::Error, from);
        QVERIFY(error >= 0);
        WAIT_COMPARE(lane.terminal->reason(), QString("Dispenser jammed"));
        QVERIFY(lane.trail->waitFor(Session::Idle, error) >= 0);
        // Nothing is tried while the dispenser is jammed.
        QCOMPARE(lane.dispenser().cardInRfid(), card);
        lane.dispenser().setJammed(false);
    }
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }, 10000));
    // Once: after a fault the dispenser reported; tried again after refusals it did not explain.
    const int returns = log.count(QtWarningMsg, "[CollectEngine] WARN: Card at the reader belongs to no session. Returning card : ");
    if (way == "stopped")
        QCOMPARE(returns, 1);
    else if (way == "jammed")
        QCOMPARE(lane.dispenser().count("eject"), 2); // jammed, then once the jam was cleared
    else
        QVERIFY(lane.dispenser().count("eject") >= 2);
    QCOMPARE(lane.rfid().count("card/write"), 0);

    // The mouth is free again for the next driver.
    lane.dispenser().driverTakeCard();
    const int next = lane.trail->size();
    QVERIFY(insert(FakeCard::rudi("D0002", 12)));
    QVERIFY(lane.trail->waitFor(Session::Exit, next) >= 0);
}

// A return refused under a frozen status, and the card then taken out by hand through the open
// door: the thawed status shows the reader empty, and the next driver's card is read, not
// taken for the one the return was for.
void tst_CollectEngine::retryDroppedWhenTheCardWasTakenOut()
{
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(noTimedReturnRetry(lane));
    LogCapture log;
    const int from = lane.trail->size();
    QVERIFY(waitUntil([&] { return lane.dispenser().acceptEnabled(); }));
    lane.dispenser().setStatusFrozen(true);
    lane.dispenser().setDoorOpen(true);
    const FakeCard::Ptr card = FakeCard::rudi("F0001", 99);
    QVERIFY(lane.dispenser().driverInsertCard(card));
    const int error = lane.trail->waitFor(Session::Error, from);
    QVERIFY(error >= 0);
    QVERIFY(lane.trail->waitFor(Session::Idle, error) >= 0);
    QVERIFY(waitUntil([&] { return lane.terminal->cardIssuer()->returnOwed(); }));
    QCOMPARE(log.count(QtCriticalMsg, "[CollectEngine] ERROR: Failed to return card"), 1);

    lane.dispenser().placeInRfid(FakeCard::Ptr());
    lane.dispenser().setDoorOpen(false);
    lane.dispenser().setStatusFrozen(false);
    const int strays = log.count(QtWarningMsg, "[CollectEngine] WARN: Card at the reader belongs to no session");

    const int next = lane.trail->size();
    QVERIFY(insert(FakeCard::rudi("D0002", 12)));
    QVERIFY(lane.trail->waitFor(Session::Exit, next) >= 0);
    QCOMPARE(lane.session()->card()->uid(), QString("D0002"));
    QCOMPARE(log.count(QtWarningMsg, "[CollectEngine] WARN: Card at the reader belongs to no session"), strays);
}

// The fourth refused write-back takes the lane out of service; that driver's return, refused once,
// is tried again all the same: the dispenser can move the card, and no technician is needed for
// the driver to get it back.
void tst_CollectEngine::owedReturnWhileOutOfService()
{
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(returnRetryAfter(lane, 300));
    for (int n = 1; n <= 4; ++n) {
        const int from = lane.trail->size();
        lane.rfid().refuse("card/write", 9, "Card write failed", 1);
        if (n == 4)
            lane.dispenser().refuse("eject", 12, "Mouth occupied", 1);
        const FakeCard::Ptr card = FakeCard::rudi(QStringLiteral("D%1").arg(n), 12);
        QVERIFY2(insert(card), qPrintable(card->uid));
        QVERIFY(lane.trail->waitFor(Session::Error, from) >= 0);
        QVERIFY2(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }), qPrintable(card->uid));
        QCOMPARE(card->writes, 0);
        lane.dispenser().driverTakeCard();
        QVERIFY(lane.trail->waitFor(Session::Idle, from) >= 0);
    }
    WAIT_COMPARE(lane.terminal->reason(), QString("Too many failures"));
    QVERIFY(lane.dispenser().bin().isEmpty());
}

// A card that cannot be read goes back to its driver like any other: a refused hand-back leaves
// it owed, the mouth shut meanwhile (no driver is let in to a lane that cannot take a card), and
// it is tried again.
void tst_CollectEngine::unreadCardWhoseReturnIsRefused()
{
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(returnRetryAfter(lane, 1500));
    const FakeCard::Ptr card = FakeCard::rudi("U1", 12);
    card->readable = false;
    lane.dispenser().refuse("eject", 12, "Mouth occupied", 1);
    QVERIFY(insert(card));
    QVERIFY(waitUntil([&] { return lane.dispenser().count("eject") == 1; }));
    QVERIFY(waitUntil([&] { return !lane.dispenser().acceptEnabled(); }));
    QCOMPARE(lane.dispenser().cardInRfid(), card);
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }));
    QVERIFY(lane.dispenser().bin().isEmpty());

    // Taken, the mouth is open for the next driver.
    lane.dispenser().driverTakeCard();
    const int next = lane.trail->size();
    QVERIFY(insert(FakeCard::rudi("D0002", 12)));
    QVERIFY(lane.trail->waitFor(Session::Exit, next) >= 0);
}

// A lane that becomes a vending lane while a driver's card waits at the reader for its return
// gives that card back; its preparation never takes the driver's card for the next driver.
void tst_CollectEngine::laneBecomesVendingWhileAReturnIsOwed()
{
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(noTimedReturnRetry(lane));
    const int from = lane.trail->size();
    const FakeCard::Ptr card = FakeCard::rudi("F0001", 99);
    lane.dispenser().refuse("eject", 12, "Mouth occupied", 1);
    QVERIFY(insert(card));
    const int error = lane.trail->waitFor(Session::Error, from);
    QVERIFY(error >= 0);
    QVERIFY(lane.trail->waitFor(Session::Idle, error) >= 0);
    QVERIFY(waitUntil([&] { return lane.dispenser().count("eject") == 1 && !lane.terminal->cardIssuer()->busy(); }));
    QCOMPARE(lane.dispenser().cardInRfid(), card);

    lane.dispenser().setModel("KTV52817");
    WAIT_COMPARE(lane.terminal->type(), Terminal::VendingType);
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }));
    QCOMPARE(card->writes, 0);
    QVERIFY(lane.dispenser().bin().isEmpty());
    QVERIFY(lane.session()->cardId() != QString("F0001"));

    // Taken, the lane serves its own cards.
    lane.dispenser().driverTakeCard();
    QVERIFY(lane.cardPrepared("C0001"));
}

void tst_CollectEngine::owedReturnAcrossARestart_data()
{
    QTest::addColumn<bool>("vending"); // the lane is a vending one when the program is back
    // Before the return is refused: the terminal stopped and started again (as for a self-test),
    // or the store refuses its writes until the card is owed (a full disk freed later).
    QTest::addColumn<QString>("before");
    QTest::newRow("reader not heard after the restart") << false << QString();
    QTest::newRow("a vending lane after the restart") << true << QString();
    QTest::newRow("stopped and started before") << true << "stopped";
    QTest::newRow("store refusing as it became owed") << true << "store";
}

// A driver's card owed back when the program ends is still theirs when it starts again: handed
// back as soon as the dispenser can move it, whatever the reader says, and never served to the
// next driver of a lane that is now a vending one.
void tst_CollectEngine::owedReturnAcrossARestart()
{
    QFETCH(bool, vending);
    QFETCH(QString, before);

    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(noTimedReturnRetry(lane));
    if (before == QLatin1String("stopped")) {
        const int stopped = lane.trail->size();
        lane.terminal->stop();
        lane.terminal->start();
        QVERIFY(lane.trail->waitFor(Session::Idle, stopped) >= 0);
        WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    }
    OtherConnection store(QDir::current().absoluteFilePath(QStringLiteral("terminal.db")));
    const auto refuse = [&store](bool refused) {
        return store.exec(refused ? QStringLiteral("CREATE TRIGGER diskFull BEFORE INSERT ON Parameters "
                                                   "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                                  : QStringLiteral("DROP TRIGGER diskFull"));
    };
    if (before == QLatin1String("store"))
        QVERIFY(refuse(true));
    const int from = lane.trail->size();
    const FakeCard::Ptr card = FakeCard::rudi("F0001", 99);
    lane.dispenser().refuse("eject", 12, "Mouth occupied", 1);
    QVERIFY(insert(card));
    QVERIFY(lane.trail->waitFor(Session::Idle, from + 1) >= 0);
    QVERIFY(waitUntil([&] { return lane.terminal->cardIssuer()->returnOwed(); }));
    QCOMPARE(lane.dispenser().cardInRfid(), card);
    if (before == QLatin1String("store"))
        QVERIFY(refuse(false));

    // While the program is away the dispenser could move the card again; the lane comes back as
    // a vending one, or with its reader unheard.
    if (vending)
        lane.dispenser().setModel("KTV52817");
    else
        lane.rfid().setServiceOnline(false);
    QVERIFY(lane.restartProgram());
    QVERIFY2(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }),
             qPrintable(lane.terminal->cardIssuer()->reason()));
    QCOMPARE(card->writes, 0);
    QVERIFY(lane.dispenser().bin().isEmpty());
    QVERIFY(lane.session()->cardId() != QString("F0001"));
    // Given back: a card at the reader after the next restart is no longer this driver's; the one
    // in the mouth is, until taken.
    QVERIFY(waitUntil([&] { return lane.terminal->database()->param("cardReturnOwed").toString() == "mouth"; }));

    lane.dispenser().driverTakeCard();
    if (vending)
        QVERIFY(lane.cardPrepared("C0001"));
    QVERIFY(waitUntil([&] { return !lane.terminal->database()->param("cardReturnOwed").toBool(); }));
}

// A driver's own card handed back and left in the mouth is theirs for good, also once the program
// has restarted: no collect time gives it up, and a lane that is now a vending one never pulls it
// in for the next driver.
void tst_CollectEngine::ownCardInTheMouthAcrossARestart()
{
    LaneSetup setup;
    setup.collectTimeoutSec = 1;
    TerminalRig &lane = collectionLane(setup);
    QVERIFY(lane.start());
    const int from = lane.trail->size();
    const FakeCard::Ptr card = FakeCard::rudi("F0001", 99);
    QVERIFY(insert(card));
    QVERIFY(lane.trail->waitFor(Session::Error, from) >= 0);
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card && !lane.terminal->cardIssuer()->busy(); }));

    // Its driver drove off without it; the lane comes back as a vending one.
    lane.dispenser().setModel("KTV52817");
    QVERIFY(lane.restartProgram());
    WAIT_COMPARE(lane.terminal->reason(), QString("Card in mouth waits to be taken"));
    const int accepts = lane.dispenser().count("accept");
    // Well past the collect time.
    QVERIFY(!waitUntil([&] { return lane.dispenser().count("accept") > accepts || lane.dispenser().cardInMouth() != card; }, 3000));
    QCOMPARE(lane.terminal->reason(), QString("Card in mouth waits to be taken"));
    QCOMPARE(card->writes, 0);

    // Taken, nothing is owed any more and the lane serves its own cards.
    lane.dispenser().driverTakeCard();
    QVERIFY(lane.cardPrepared("C0001"));
    QVERIFY(waitUntil([&] { return !lane.terminal->database()->param("cardReturnOwed").toBool(); }));
}

// What the store says is owed to a driver stays there until the dispenser's service is heard: a
// program that starts and ends again while the service is down knows no more of the card than the
// store does, and the card is the driver's when the service comes back.
void tst_CollectEngine::owedKeptUntilTheDispenserIsHeard()
{
    LaneSetup setup;
    setup.storeParams.insert("cardReturnOwed", true);
    TerminalRig &lane = collectionLane(setup);
    lane.dispenser().setServiceOnline(false);
    QVERIFY(lane.start(false));
    const FakeCard::Ptr card = FakeCard::rudi("F0001", 12);
    lane.dispenser().placeInRfid(card);
    auto stored = [&] { return lane.terminal->database()->param("cardReturnOwed"); };
    for (int run = 0; run < 2; ++run) {
        if (run == 1)
            QVERIFY(lane.restartProgram());
        // The reader is heard, the dispenser is not.
        WAIT_COMPARE(lane.terminal->cardIssuer()->reason(), QString("Dispenser error"));
        QVERIFY2(stored().toBool() && stored().toString() != "mouth", qPrintable(stored().toString()));
    }

    lane.dispenser().setServiceOnline(true);
    QVERIFY2(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }),
             qPrintable(lane.terminal->cardIssuer()->reason()));
    QCOMPARE(card->writes, 0);
    QVERIFY(waitUntil([&] { return stored().toString() == "mouth"; }));
}

void tst_CollectEngine::programEndsDuringTheOwedReturn_data()
{
    QTest::addColumn<bool>("frozen");
    // The first status after the restart shows the card in the mouth.
    QTest::newRow("status on time") << false;
    // The status froze before the eject: the first one after the restart is the broker's kept copy
    // with the card at the reader, and only the thaw shows it in the mouth.
    QTest::newRow("status frozen across the restart") << true;
}

// The program ends while the dispenser carries out the eject of a card owed back: the store says
// the card is owed at the reader, the dispenser's status shows it in the mouth. It is the driver's
// own card handed back, theirs until they take it, not a card found there and given up after the
// collect time.
void tst_CollectEngine::programEndsDuringTheOwedReturn()
{
    QFETCH(bool, frozen);
    LaneSetup setup;
    setup.collectTimeoutSec = 1;
    TerminalRig &lane = collectionLane(setup);
    QVERIFY(lane.start());
    QVERIFY(noTimedReturnRetry(lane));
    const int from = lane.trail->size();
    const FakeCard::Ptr card = FakeCard::rudi("F0001", 99);
    lane.dispenser().refuse("eject", 12, "Mouth occupied", 1);
    QVERIFY(insert(card));
    QVERIFY(lane.trail->waitFor(Session::Idle, from + 1) >= 0);
    QVERIFY(waitUntil([&] { return lane.terminal->cardIssuer()->returnOwed() && !lane.terminal->cardIssuer()->busy(); }));
    auto stored = [&] { return lane.terminal->database()->param("cardReturnOwed"); };
    QVERIFY(stored().toBool());

    // The return is tried again; the dispenser carries it out, and the program ends before the answer.
    lane.dispenser().delayReply("eject", 10000, 1);
    if (frozen)
        lane.dispenser().setStatusFrozen(true);
    QVERIFY(returnRetryAfter(lane, 100));
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }));
    QVERIFY(lane.restartProgram());
    if (frozen) {
        QVERIFY(waitUntil([&] { return lane.terminal->cardIssuer()->returnOwed(); }));
        lane.dispenser().setStatusFrozen(false);
    }
    QVERIFY(waitUntil([&] { return stored().toString() == "mouth"; }));
    manager::CardIssuer *issuer = lane.terminal->cardIssuer();
    QCOMPARE(issuer->selfTestRefusal(), QString("Card in mouth waits to be taken"));
    // Well past the collect time, still theirs.
    QVERIFY(!waitUntil([&] { return issuer->selfTestRefusal().isEmpty() || stored().toString() != "mouth"; }, 2500));

    lane.dispenser().driverTakeCard();
    QVERIFY(waitUntil([&] { return !stored().toBool(); }));
    QVERIFY(lane.dispenser().bin().isEmpty());
}

// The dispenser's status freezes with the driver's card at the reader; the card is handed back and
// taken, which only the eject's answer and the removal report tell. The terminal's session with the
// broker is renewed, and the broker hands out its kept status again, from before the eject: it is
// older than both, and no card is taken to be at the reader for it.
void tst_CollectEngine::keptStatusFromBeforeTheReturn()
{
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(waitUntil([&] { return lane.dispenser().acceptEnabled(); }));
    const int from = lane.trail->size();
    const FakeCard::Ptr card = FakeCard::rudi("F0001", 99);
    QVERIFY(lane.dispenser().driverInsertCard(card));
    lane.dispenser().setStatusFrozen(true);
    QVERIFY(lane.trail->waitFor(Session::Error, from) >= 0);
    manager::CardIssuer *issuer = lane.terminal->cardIssuer();
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card && !issuer->busy(); }));
    QSignalSpy removed(issuer, &manager::CardIssuer::cardRemoved);
    QVERIFY(lane.dispenser().driverTakeCard());
    QVERIFY(waitUntil([&] { return removed.count() == 1; }));
    QVERIFY(lane.trail->waitFor(Session::Idle, from + 1) >= 0);
    const int ejects = lane.dispenser().count("eject");

    QSignalSpy statusRead(lane.terminal->dispenser(), &manager::Dispenser::statusRead);
    lane.mqtt.disconnect();
    QVERIFY(waitUntil([&] { return !lane.mqtt.isConnected(); }));
    QSignalSpy connected(&lane.mqtt, &manager::MqttClient::connected);
    lane.mqtt.connect();
    QVERIFY(connected.wait(5000));
    QVERIFY(waitUntil([&] { return statusRead.count() > 0; }));
    QVERIFY(lane.terminal->dispenser()->statusKept() && lane.terminal->dispenser()->cardInRfid());
    QCOMPARE(issuer->selfTestRefusal(), QString());
    // The lane looks at its reader again (stopped and started, as for a self-test).
    const int restarted = lane.trail->size();
    lane.terminal->stop();
    lane.terminal->start();
    QVERIFY(lane.trail->waitFor(Session::Idle, restarted) >= 0);

    QVERIFY(!waitUntil([&] {
        return issuer->reason() == "Driver's card waits at the reader" || lane.dispenser().count("eject") > ejects;
    }, 2000));
    QVERIFY2(waitUntil([&] { return lane.terminal->state() == Terminal::Ready && lane.dispenser().acceptEnabled(); }),
             qPrintable(lane.terminal->reason()));
    const int next = lane.trail->size();
    QVERIFY(lane.dispenser().driverInsertCard(FakeCard::rudi("D0002", 12)));
    QVERIFY(lane.trail->waitFor(Session::Exit, next) >= 0);
}

void tst_CollectEngine::frozenStatusAcrossARestart_data()
{
    // When the dispenser's status comes back: before the accept-and-bin test is run, or while it
    // waits for its card.
    QTest::addColumn<bool>("thawFirst");
    QTest::newRow("status back, then the test") << true;
    QTest::newRow("status back as the test waits") << false;
}

// A driver's card is at the reader, read for its session, when the program restarts under a frozen
// dispenser status: the broker's kept copy, from before the insertion, shows the reader empty, and
// nothing is owed in the store. When the status comes back showing the card, it may have been there
// all along: it is taken for a driver's, never for an accept test's card to bin.
void tst_CollectEngine::frozenStatusAcrossARestart()
{
    QFETCH(bool, thawFirst);

    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(waitUntil([&] { return lane.dispenser().acceptEnabled(); }));
    const int from = lane.trail->size();
    lane.dispenser().setStatusFrozen(true);
    const FakeCard::Ptr card = FakeCard::rudi("F0001", 12);
    QVERIFY(lane.dispenser().driverInsertCard(card));
    QVERIFY(lane.trail->waitFor(Session::DataCollect, from) >= 0);
    QVERIFY(lane.restartProgram());
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    QVERIFY(!lane.terminal->dispenser()->cardInRfid());
    manager::CardIssuer *issuer = lane.terminal->cardIssuer();

    auto thaw = [&] {
        QSignalSpy statusRead(lane.terminal->dispenser(), &manager::Dispenser::statusRead);
        lane.dispenser().setStatusFrozen(false);
        return waitUntil([&] { return statusRead.count() > 0; });
    };
    if (thawFirst)
        QVERIFY(thaw() && waitUntil([&] { return !issuer->busy(); }));
    // The lane stops for the test, as the diagnostics stop it.
    lane.terminal->stop();
    const int enables = lane.dispenser().count("accept/enable");
    DeferredProbe<manager::CardIssuer::Result> test(issuer->testAcceptDispose());
    if (!thawFirst) {
        QVERIFY(waitUntil([&] { return lane.dispenser().count("accept/enable") > enables && lane.dispenser().acceptEnabled(); }));
        QVERIFY(thaw());
    }
    QVERIFY(test.waitSettled(10000));
    QCOMPARE(lane.dispenser().bin().size(), 0);
    QCOMPARE(test.value().error, QString("Driver's card waits at the reader"));

    // Started again, the lane gives the card back.
    lane.terminal->start();
    QVERIFY2(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }), qPrintable(issuer->reason()));
    QCOMPARE(card->writes, 0);
}

// While a driver's card waits at the reader to be handed back, the mouth takes no card: the lane
// says why it cannot serve instead of Ready, and serves again once the card is given back.
void tst_CollectEngine::noReadyWhileAReturnIsOwed()
{
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(noTimedReturnRetry(lane));
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    const int from = lane.trail->size();
    const FakeCard::Ptr card = FakeCard::rudi("F0001", 99);
    lane.dispenser().refuse("eject", 12, "Mouth occupied", 1);
    QVERIFY(insert(card));
    QVERIFY(lane.trail->waitFor(Session::Error, from) >= 0);
    QVERIFY(waitUntil([&] { return lane.terminal->cardIssuer()->returnOwed() && !lane.terminal->cardIssuer()->busy(); }));
    QCOMPARE(lane.dispenser().cardInRfid(), card);
    QVERIFY(waitUntil([&] { return !lane.dispenser().acceptEnabled(); }));
    WAIT_COMPARE(lane.terminal->reason(), QString("Driver's card waits at the reader"));
    QVERIFY(lane.terminal->state() != Terminal::Ready);
    QVERIFY(!lane.terminal->cardIssuer()->canServe());

    // Given back on the next try, the lane serves again.
    QVERIFY(returnRetryAfter(lane, 100));
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }));
    QVERIFY(waitUntil([&] { return !lane.terminal->cardIssuer()->returnOwed(); }));
    lane.dispenser().driverTakeCard();
    WAIT_COMPARE(lane.terminal->state(), Terminal::Ready);
    const int next = lane.trail->size();
    QVERIFY(insert(FakeCard::rudi("D0002", 12)));
    QVERIFY(lane.trail->waitFor(Session::Exit, next) >= 0);
}


// The card is written back and the dispenser answers its eject as done, but no status comes to
// show it in the mouth (the sensors frozen): the driver has the card, and the session ends as
// served, not in an error that would tell the driver it failed.
void tst_CollectEngine::writtenBackUnderAFrozenStatus()
{
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    QVERIFY(waitUntil([&] { return lane.dispenser().acceptEnabled(); }));
    const int from = lane.trail->size();
    lane.dispenser().setStatusFrozen(true);
    const FakeCard::Ptr card = FakeCard::rudi("D0001", 12);
    QVERIFY(lane.dispenser().driverInsertCard(card));
    QVERIFY(lane.trail->waitFor(Session::Exit, from) >= 0);
    QCOMPARE(lane.session()->error(), QString());
    QCOMPARE(card->writes, 1);
    QCOMPARE(lane.dispenser().cardInMouth(), card);
    QVERIFY(!lane.terminal->cardIssuer()->returnOwed());

    lane.dispenser().driverTakeCard();
    lane.dispenser().setStatusFrozen(false);
    QVERIFY(lane.trail->waitFor(Session::Idle, from) >= 0);
    const int next = lane.trail->size();
    QVERIFY(insert(FakeCard::rudi("D0002", 12)));
    QVERIFY(lane.trail->waitFor(Session::Exit, next) >= 0);
}

void tst_CollectEngine::buttonTakesNoPart()
{
    TerminalRig &lane = collectionLane();
    LogCapture log;
    QVERIFY(lane.start());
    // The engine's own start-up lines come first; after them the button must add none.
    QVERIFY(waitUntil([&] { return log.contains(QtInfoMsg, "[CollectEngine] Enabled card auto-accept"); }));
    log.clear();
    const int from = lane.trail->size();
    lane.terminal->engine()->simButtonPressed();
    QVERIFY(lane.pressButton());
    QCOMPARE(lane.trail->since(from), QString());
    QVERIFY(!lane.session()->buttonPressed());
    QCOMPARE(log.texts().filter("[CollectEngine]"), QStringList());
}

void tst_CollectEngine::customsIdThatIsNoNumber()
{
    TerminalRig &lane = collectionLane();
    QVERIFY(lane.start());
    lane.config->set("terminal/customsId", "12a");
    QCOMPARE(lane.terminal->reason(), QString("Invalid Customs id"));
    const int from = lane.trail->size();
    // A card of office 0 must not pass as a match for an unreadable id.
    const FakeCard::Ptr card = FakeCard::rudi("D0001", 0);
    QVERIFY(insert(card));
    QVERIFY(lane.trail->waitFor(Session::Error, from) >= 0);
    QCOMPARE(lane.session()->error(), QString("Invalid Customs id : 12a"));
    QCOMPARE(lane.rfid().count("card/write"), 0);
    QVERIFY(waitUntil([&] { return lane.dispenser().cardInMouth() == card; }));
}

QTEST_MAIN(tst_CollectEngine)
#include "tst_CollectEngine.moc"

#include "IssuerRig.h"

#include "fakes/LogCapture.h"

using manager::CardIssuer;
using Result = CardIssuer::Result;

class TestCardIssuerPresent : public IssuerTestCase
{
    Q_OBJECT

private slots:
    void presentedCardTaken();
    void presentedCardNotTaken_data();
    void presentedCardNotTaken();
    void ejectFailures_data();
    void ejectFailures();
    void ejectAnsweredUnderAFrozenStatus_data();
    void ejectAnsweredUnderAFrozenStatus();
    void ejectedCardAcrossASessionRenewal_data();
    void ejectedCardAcrossASessionRenewal();
    void refusedEjectsInARow_data();
    void refusedEjectsInARow();
    void ejectsRefusedForACardInTheMouth_data();
    void ejectsRefusedForACardInTheMouth();
    void sensorOvertakingTheReply_data();
    void sensorOvertakingTheReply();
    void takenBeforeTheEjectIsAnswered();
    void retractFailures_data();
    void retractFailures();
    void stuckMouthTriedAgain_data();
    void stuckMouthTriedAgain();
    void dispose_data();
    void dispose();
    void disposalReportedBeforeTheReply();
    void waitCardInRfid();
};

void TestCardIssuerPresent::presentedCardTaken()
{
    const Tag::Ptr card = prepare();
    QVERIFY(card);

    LogCapture log;
    QSignalSpy ejected(&m_rig->issuer, &CardIssuer::cardEjected);
    QSignalSpy removed(&m_rig->issuer, &CardIssuer::cardRemoved);
    DeferredProbe<Result> presented(m_rig->issuer.presentCard(10));
    WAIT_COMPARE(ejected.count(), 1);
    QCOMPARE(ejected.at(0).at(0).value<Tag::Ptr>(), card);
    WAIT_COMPARE(m_rig->issuer.reason(), QString("Card in Mouth"));
    QVERIFY(!presented.settled());

    QVERIFY(m_rig->fakeDispenser().driverTakeCard());
    QVERIFY(presented.waitSettled());
    QVERIFY2(presented.resolved(), qPrintable(presented.value().error));
    QCOMPARE(presented.value().card, card);
    WAIT_COMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).value<Tag::Ptr>(), card);
    QVERIFY(m_rig->issuer.currCard().isNull());
    WAIT_COMPARE(m_rig->issuer.state(), CardIssuer::Ready);

    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Waiting for card to be collected (timeout=10 sec)"), 2);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Card ejected successfully"), 1);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Card collected successfully"), 1);
    QCOMPARE(m_rig->fakeDispenser().count("accept"), 0);
}

void TestCardIssuerPresent::presentedCardNotTaken_data()
{
    QTest::addColumn<bool>("retractRefused");
    QTest::addColumn<QString>("place"); // where the card ends
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("pulled back") << false << "reader"
                                 << QStringList({"[CardIssuer] ERROR: Card not collected",
                                                 "[CardIssuer] ERROR: Card not collected"});
    QTest::newRow("pulling back fails") << true << "mouth"
                                        << QStringList({"[CardIssuer] ERROR: Accept failed : Mouth blocked",
                                                        "[CardIssuer] ERROR: Card not collected and card retract failed",
                                                        "[CardIssuer] ERROR: Card not collected"});
}

void TestCardIssuerPresent::presentedCardNotTaken()
{
    QFETCH(bool, retractRefused);
    QFETCH(QString, place);
    QFETCH(QStringList, errors);

    const Tag::Ptr card = prepare();
    QVERIFY(card);
    if (retractRefused)
        m_rig->fakeDispenser().refuse("accept", 13, "Mouth blocked");

    LogCapture log;
    QSignalSpy removed(&m_rig->issuer, &CardIssuer::cardRemoved);
    DeferredProbe<Result> presented(m_rig->issuer.presentCard(1));
    QVERIFY(presented.waitSettled(8000));
    QVERIFY(presented.rejected());
    QCOMPARE(presented.value().error, QString("Card not collected"));
    QVERIFY(presented.value().card.isNull());

    // The card stays the issuer's: the next preparation finds it in place.
    QCOMPARE(m_rig->issuer.currCard(), card);
    QCOMPARE(removed.count(), 0);
    const FakeCard::Ptr where = place == "reader" ? m_rig->fakeDispenser().cardInRfid() : m_rig->fakeDispenser().cardInMouth();
    QVERIFY(where);
    QCOMPARE(where->uid, card->uid());
    QCOMPARE(log.texts(QtCriticalMsg).filter("[CardIssuer]"), errors);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Retracted card : " + card->uid()), retractRefused ? 0 : 1);
}

void TestCardIssuerPresent::ejectFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("errors"); // logged, in order; the last is the presentation's
    QTest::addColumn<int>("ejects");

    // The dispenser refuses the eject (its mouth sensor stuck, say).
    QTest::newRow("eject refused") << "refused"
                                   << QStringList({"Failed to eject card : Mouth occupied",
                                                   "Eject failed: Failed to eject card : Mouth occupied"})
                                   << 1;
    // A status shows a card in the mouth (pushed in there): no eject is asked for.
    QTest::newRow("card in the mouth") << "mouth" << QStringList({"Card in mouth waits to be taken"}) << 0;
}

void TestCardIssuerPresent::ejectFailures()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, errors);
    QFETCH(int, ejects);

    QVERIFY(prepare());
    if (fault == "refused")
        m_rig->fakeDispenser().refuse("eject", 12, "Mouth occupied");
    else
        m_rig->fakeDispenser().placeInMouth(FakeCard::blank("M1"));
    QVERIFY(m_rig->documentsSeen());

    LogCapture log;
    QSignalSpy ejected(&m_rig->issuer, &CardIssuer::cardEjected);
    DeferredProbe<Result> presented(m_rig->issuer.presentCard(10));
    QVERIFY(presented.waitSettled());
    QVERIFY(presented.rejected());
    QCOMPARE(presented.value().error, errors.last());
    QCOMPARE(ejected.count(), 0);
    QStringList logged;
    for (const QString &error : errors)
        logged << "[CardIssuer] ERROR: " + error;
    QCOMPARE(log.texts(QtCriticalMsg).filter("[CardIssuer]"), logged);
    QCOMPARE(log.count(QtInfoMsg, "Waiting for card to be collected (timeout=10 sec)"), 1);
    QVERIFY(m_rig->requestsHandled(m_rig->fakeDispenser()));
    QCOMPARE(m_rig->fakeDispenser().count("eject"), ejects);
}

void TestCardIssuerPresent::ejectAnsweredUnderAFrozenStatus_data()
{
    // The driver "takes" the card once the eject is given up on the sensor, "takes at once" before
    // that while the status comes back, or "leaves" it.
    QTest::addColumn<QString>("driver");
    QTest::addColumn<bool>("pullInRefused");
    QTest::addColumn<QString>("error");   // of the presentation; empty: collected
    QTest::addColumn<QString>("reason");  // of the issuer afterwards

    QTest::newRow("taken") << "takes" << false << "" << "Card on RFID";
    QTest::newRow("taken at once, then the status is back") << "takes at once" << false << "" << "Card on RFID";
    QTest::newRow("not taken, pulled back in") << "leaves" << false << "Card not collected" << "Card on RFID";
    QTest::newRow("not taken, pull-in refused") << "leaves" << true << "Card not collected"
                                                << "Card in mouth cannot be taken in";
}

// The dispenser answered the eject as done: the card is in the driver's reach although no status
// shows it (one frozen or late). It is presented as any other, and no card is put behind it.
void TestCardIssuerPresent::ejectAnsweredUnderAFrozenStatus()
{
    QFETCH(QString, driver);
    QFETCH(bool, pullInRefused);
    QFETCH(QString, error);
    QFETCH(QString, reason);

    const Tag::Ptr card = prepare();
    QVERIFY(card);
    m_rig->fakeDispenser().setStatusFrozen(true);
    if (pullInRefused)
        m_rig->fakeDispenser().refuse("accept", 13, "Mouth blocked");
    const int stack = m_rig->fakeDispenser().stackCount();

    LogCapture log;
    const bool takes = driver.startsWith("takes");
    DeferredProbe<Result> presented(m_rig->issuer.presentCard(takes ? 10 : 1));
    QVERIFY(waitUntil([this] { return m_rig->fakeDispenser().cardInMouth(); }, 5000));
    if (driver == "takes at once") {
        QVERIFY(m_rig->fakeDispenser().driverTakeCard());
        m_rig->fakeDispenser().setStatusFrozen(false);
    }
    QVERIFY(waitUntil([&log] { return log.contains(QtWarningMsg, "[CardIssuer] WARN: Card ejected, not yet shown in the mouth"); }, 5000));
    if (driver == "takes")
        QVERIFY(m_rig->fakeDispenser().driverTakeCard());
    QVERIFY(presented.waitSettled(8000));
    if (error.isEmpty()) {
        QVERIFY2(presented.resolved(), qPrintable(presented.value().error));
        QCOMPARE(presented.value().card, card);
    } else {
        QVERIFY(presented.rejected());
        QCOMPARE(presented.value().error, error);
    }

    // The next preparation takes a card from the stack only when both places are free, and never
    // one behind a card in the mouth.
    DeferredProbe<Result> next(m_rig->issuer.prepareCard());
    QVERIFY(next.waitSettled(8000));
    QCOMPARE(m_rig->issuer.reason(), reason);
    if (reason == "Card on RFID") {
        QVERIFY2(next.resolved(), qPrintable(next.value().error));
        QCOMPARE(m_rig->fakeDispenser().stackCount(), takes ? stack - 1 : stack);
        QVERIFY(m_rig->fakeDispenser().cardInRfid());
    } else {
        QVERIFY(next.rejected());
        QCOMPARE(m_rig->fakeDispenser().stackCount(), stack);
        QVERIFY(!m_rig->fakeDispenser().cardInRfid());
    }
    if (takes)
        QCOMPARE(m_rig->fakeDispenser().count("accept"), 0);
    if (driver == "leaves") {
        const FakeCard::Ptr where = pullInRefused ? m_rig->fakeDispenser().cardInMouth() : m_rig->fakeDispenser().cardInRfid();
        QVERIFY(where);
        QCOMPARE(where->uid, card->uid());
    } else {
        QVERIFY(!m_rig->fakeDispenser().cardInMouth());
    }
}

void TestCardIssuerPresent::ejectedCardAcrossASessionRenewal_data()
{
    // "own": the driver's own card handed back; "given": a card given out to a driver.
    QTest::addColumn<QString>("card");
    QTest::newRow("own card handed back") << "own";
    QTest::newRow("card given out") << "given";
}

// An eject answered as done under a frozen status puts a driver's card in the mouth that no status
// shows. A renewed session hands out the broker's kept status from before the eject: it says
// nothing of that card, which stays the driver's and is never pulled in for the next driver.
void TestCardIssuerPresent::ejectedCardAcrossASessionRenewal()
{
    QFETCH(QString, card);
    CardIssuer &issuer = m_rig->issuer;
    FakeDispenserService &fake = m_rig->fakeDispenser();
    const bool own = card == "own";
    QString uid;
    if (own) {
        QVERIFY(insert(FakeCard::rudi("D1", 12)));
        WAIT_VERIFY(!issuer.busy());
        uid = "D1";
    } else {
        const Tag::Ptr prepared = prepare();
        QVERIFY(prepared);
        uid = prepared->uid();
    }
    fake.setStatusFrozen(true);
    DeferredProbe<Result> ejected(own ? issuer.returnToDriver() : issuer.eject());
    QVERIFY(ejected.waitSettled(8000));
    QCOMPARE(ejected.value().error, QString("Timeout waiting for mouth sensor"));
    QVERIFY(fake.cardInMouth() && fake.cardInMouth()->uid == uid);
    const auto owed = own ? manager::CardCustody::Owed::InMouth : manager::CardCustody::Owed::Nothing;
    QCOMPARE(issuer.owedToDriver(), owed);

    QSignalSpy statusRead(&m_rig->dispenser, &manager::Dispenser::statusRead);
    m_rig->fakes.mqtt.disconnect();
    WAIT_VERIFY(!m_rig->fakes.mqtt.isConnected());
    QVERIFY(m_rig->fakes.connectClient());
    WAIT_VERIFY(statusRead.count() > 0);
    QVERIFY(m_rig->dispenser.statusKept() && !m_rig->dispenser.cardInMouth());

    auto nextPreparation = [&] {
        DeferredProbe<Result> next(issuer.prepareCard());
        return next.waitSettled(8000) ? next.value().error : QString("not settled");
    };
    QCOMPARE(issuer.owedToDriver(), owed);
    QCOMPARE(nextPreparation(), QString("Card in mouth waits to be taken"));
    fake.setStatusFrozen(false);
    WAIT_VERIFY(m_rig->dispenser.cardInMouth());
    QCOMPARE(issuer.owedToDriver(), owed);
    QCOMPARE(nextPreparation(), QString("Card in mouth waits to be taken"));
    QVERIFY(m_rig->requestsHandled(fake));
    QVERIFY(fake.cardInMouth() && fake.cardInMouth()->uid == uid);
    QCOMPARE(fake.count("accept"), 0);
}

void TestCardIssuerPresent::refusedEjectsInARow_data()
{
    QTest::addColumn<QString>("course");
    // Three refusals take the issuer out; what comes after them.
    QTest::newRow("out until a trial") << "limit";
    QTest::newRow("broken by a completed eject") << "completed";
    QTest::newRow("trial passes") << "trial passes";
    QTest::newRow("trial refused again") << "trial refused";
    QTest::newRow("technician opens and shuts the door") << "door";
    QTest::newRow("dispenser stopped and started") << "inactive";
    QTest::newRow("unanswered ejects are no refusals") << "unanswered";
}

// A dispenser that refuses every eject (its mouth sensor stuck on "occupied") would fail each
// driver while the lane says Ready: a row of refusals takes the issuer out with its reason. It comes
// back on trial after a back-off, with no eject of its own: the next driver's eject decides.
void TestCardIssuerPresent::refusedEjectsInARow()
{
    QFETCH(QString, course);
    const QString refuses = "Dispenser refuses to eject";
    CardIssuer &issuer = m_rig->issuer;
    FakeDispenserService &fake = m_rig->fakeDispenser();
    // Trials come soon where the row wants them, else not within the test.
    if (course.startsWith("trial"))
        issuer.setTrialTiming(300, 600);

    // One eject for a driver: the error, empty when the card went out (and the driver took it).
    auto eject = [&]() -> QString {
        DeferredProbe<Result> ejected(issuer.eject());
        if (!ejected.waitSettled(8000))
            return "not settled";
        if (ejected.rejected())
            return ejected.value().error;
        if (!fake.driverTakeCard() || !waitUntil([&] { return issuer.state() == CardIssuer::Ready; }, 5000)
            || !prepare())
            return "taken card not followed by a preparation";
        return QString();
    };
    const QString refused = "Failed to eject card : Mouth occupied";
    auto serving = [&] { return issuer.state() == CardIssuer::Busy && issuer.reason() == "Card on RFID"; };

    QVERIFY(prepare());
    LogCapture log;
    if (course == "unanswered") {
        m_rig->dispenser.setCommandTimeout(200);
        fake.silence("eject");
        for (int i = 0; i < 3; ++i)
            QVERIFY(eject().startsWith("Failed to eject card : "));
        // A dispenser that does not answer is out for that, not for refusing.
        QCOMPARE(issuer.reason(), QString("Dispenser not answering"));
        QCOMPARE(log.texts(QtInfoMsg).filter("Ejects refused in a row"), QStringList());
        return;
    }
    fake.refuse("eject", 12, "Mouth occupied", course == "completed" ? 2 : 0);
    QCOMPARE(eject(), refused);
    QCOMPARE(eject(), refused);
    QVERIFY(serving());
    if (course == "completed") {
        QCOMPARE(eject(), QString());
        fake.refuse("eject", 12, "Mouth occupied", 2);
        QCOMPARE(eject(), refused);
        QCOMPARE(eject(), refused);
        QVERIFY(serving());
        return;
    }
    QCOMPARE(eject(), refused);
    QCOMPARE(CardIssuer::stateToStr(issuer.state()) + " " + issuer.reason(), "Error " + refuses);
    QCOMPARE(issuer.selfTestRefusal(), "Card issuer cannot serve : " + refuses);
    DeferredProbe<Result> preparation(issuer.prepareCard());
    QVERIFY(preparation.waitSettled());
    QCOMPARE(preparation.value().error, refuses);
    QCOMPARE(log.texts(QtInfoMsg).filter("Ejects refused in a row"),
             QStringList({"[CardIssuer] Ejects refused in a row : 1", "[CardIssuer] Ejects refused in a row : 2",
                          "[CardIssuer] Ejects refused in a row : 3"}));
    if (course == "limit") {
        QVERIFY(m_rig->requestsHandled(fake));
        QCOMPARE(issuer.reason(), refuses);
        QCOMPARE(fake.count("eject"), 3);
        return;
    }

    if (course == "door" || course == "inactive") {
        if (course == "door")
            fake.setDoorOpen(true);
        else
            fake.setActive(false);
        WAIT_VERIFY(issuer.reason() != refuses);
        QCOMPARE(issuer.state(), CardIssuer::Error);
        course == "door" ? fake.setDoorOpen(false) : fake.setActive(true);
        // At once, not after the back-off: seen to, the dispenser starts afresh.
        WAIT_VERIFY(serving());
        QCOMPARE(eject(), refused);
        QVERIFY(serving());
        return;
    }
    if (course == "trial passes")
        fake.clearFailures();
    // Back on trial after the back-off, having ejected nothing by itself: no card is put in the
    // mouth with no driver there to take it.
    WAIT_VERIFY(serving());
    QVERIFY(m_rig->requestsHandled(fake));
    QCOMPARE(fake.count("eject"), 3);
    if (course == "trial refused") {
        // Refused again: out again at once, and the next trial waits longer.
        QCOMPARE(eject(), refused);
        QCOMPARE(issuer.reason(), refuses);
        QCOMPARE(log.texts(QtInfoMsg).filter("Ejects tried again in"),
                 QStringList({"[CardIssuer] Ejects tried again in 300 ms", "[CardIssuer] Ejects tried again in 600 ms"}));
        fake.clearFailures();
        WAIT_VERIFY(serving());
    }
    QCOMPARE(eject(), QString());
    // Ejecting again, it starts afresh: two refusals do not take it out.
    fake.refuse("eject", 12, "Mouth occupied", 2);
    QCOMPARE(eject(), refused);
    QCOMPARE(eject(), refused);
    QVERIFY(serving());
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Dispenser ejects again"), 1);
}

void TestCardIssuerPresent::ejectsRefusedForACardInTheMouth_data()
{
    // Whether the dispenser's status showed the card pushed into the mouth when the ejects were
    // refused, and whether it comes back before the card is taken.
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("thawed");
    QTest::newRow("mouth shown occupied") << true << true;
    QTest::newRow("status frozen, then the mouth shown emptied") << false << true;
    QTest::newRow("status frozen, the card's removal reported") << false << false;
}

// A driver pushes a card into the mouth while the lane's card waits at the reader: the dispenser
// refuses to eject onto it, "Mouth occupied". While a status shows the mouth occupied that is no
// fault of the dispenser's, and does not count. Refusals counted while no status showed the card
// (one frozen) end once the mouth is empty again, shown by a status or told by the card's removal
// report: the lane does not wait out the back-off of a dispenser that refused for good.
void TestCardIssuerPresent::ejectsRefusedForACardInTheMouth()
{
    QFETCH(bool, shown);
    QFETCH(bool, thawed);
    const QString refuses = "Dispenser refuses to eject";
    CardIssuer &issuer = m_rig->issuer;
    FakeDispenserService &fake = m_rig->fakeDispenser();
    LogCapture log;

    QVERIFY(prepare());
    fake.setStatusFrozen(!shown);
    fake.placeInMouth(FakeCard::rudi("P1", 12));
    QVERIFY(m_rig->documentsSeen());
    QCOMPARE(m_rig->dispenser.cardInMouth(), shown);
    for (int i = 0; i < 3; ++i) {
        DeferredProbe<Result> ejected(issuer.eject());
        QVERIFY(ejected.waitSettled());
        QVERIFY(ejected.rejected());
    }
    QVERIFY(m_rig->requestsHandled(fake));
    // The card in the mouth is what the lane waits for, once a status shows it.
    const QString waits = "Card in mouth waits to be taken";
    if (shown) {
        QCOMPARE(log.texts(QtInfoMsg).filter("Ejects refused in a row"), QStringList());
        QCOMPARE(issuer.reason(), waits);
        QVERIFY(fake.driverTakeCard());
        WAIT_COMPARE(issuer.reason(), QString("Card on RFID"));
    } else {
        QCOMPARE(issuer.reason(), refuses);
        if (thawed) {
            fake.setStatusFrozen(false);
            WAIT_VERIFY(m_rig->dispenser.cardInMouth());
            QCOMPARE(issuer.reason(), waits);
        }
        QVERIFY(fake.driverTakeCard());
        // At once, not after the back-off (the program's, a minute).
        WAIT_COMPARE(issuer.reason(), QString("Card on RFID"));
        fake.setStatusFrozen(false);
    }
    // The next driver's eject goes out.
    DeferredProbe<Result> ejected(issuer.eject());
    QVERIFY(ejected.waitSettled());
    QVERIFY2(ejected.resolved(), qPrintable(ejected.value().error));
    QCOMPARE(fake.cardInMouth()->uid, QString("C0001"));
}

void TestCardIssuerPresent::sensorOvertakingTheReply_data()
{
    QTest::addColumn<bool>("statusFirst");
    QTest::newRow("status after the reply") << false;
    QTest::newRow("status before the reply") << true;
}

// A dispenser may publish the moved sensor before it answers the move; the
// flag already in place confirms the move.
void TestCardIssuerPresent::sensorOvertakingTheReply()
{
    QFETCH(bool, statusFirst);

    const Tag::Ptr card = prepare();
    QVERIFY(card);
    m_rig->fakeDispenser().setStatusBeforeReply(statusFirst);

    QStringList order;
    connect(&m_rig->issuer, &CardIssuer::cardEjected, this, [&order] { order << "signal"; });
    Deferred<Result> ejecting = m_rig->issuer.eject();
    ejecting.done([&order](Result) { order << "done"; });
    DeferredProbe<Result> ejected(ejecting);
    QVERIFY(ejected.waitSettled());
    QVERIFY2(ejected.resolved(), qPrintable(ejected.value().error));
    QCOMPARE(ejected.value().card, card);
    QCOMPARE(order, QStringList({"done", "signal"}));

    DeferredProbe<Result> retracted(m_rig->issuer.retract());
    QVERIFY(retracted.waitSettled());
    QVERIFY2(retracted.resolved(), qPrintable(retracted.value().error));
    QVERIFY(retracted.value().card.isNull());
    QVERIFY(m_rig->dispenser.cardInRfid());
}

// The status shows the card in the mouth before the eject is answered, and the driver takes it at
// once: the removal is reported before the answer. The answer, coming last, says nothing of a card
// in the mouth any more: the presentation ends as taken and the lane serves the next driver.
void TestCardIssuerPresent::takenBeforeTheEjectIsAnswered()
{
    FakeDispenserService &dispenser = m_rig->fakeDispenser();
    const Tag::Ptr card = prepare();
    QVERIFY(card);
    dispenser.delayReply("eject", 1500, 1);

    DeferredProbe<Result> presented(m_rig->issuer.presentCard(2));
    WAIT_VERIFY(m_rig->dispenser.cardInMouth());
    QSignalSpy removed(&m_rig->issuer, &CardIssuer::cardRemoved);
    QVERIFY(dispenser.driverTakeCard());
    WAIT_COMPARE(removed.count(), 1);
    QVERIFY(!presented.settled());
    QVERIFY(presented.waitSettled(8000));
    QVERIFY2(presented.resolved(), qPrintable(presented.value().error));
    QCOMPARE(presented.value().card, card);

    WAIT_VERIFY(!m_rig->issuer.busy());
    QCOMPARE(m_rig->issuer.state(), CardIssuer::Ready);
    QCOMPARE(dispenser.count("accept"), 0);
    QVERIFY(prepare());
    DeferredProbe<Result> next(m_rig->issuer.presentCard(2));
    WAIT_VERIFY(dispenser.cardInMouth());
    QVERIFY(dispenser.driverTakeCard());
    QVERIFY(next.waitSettled(8000));
    QVERIFY2(next.resolved(), qPrintable(next.value().error));
}

void TestCardIssuerPresent::retractFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");

    QTest::newRow("accept refused") << "refused" << "Accept failed : No card in mouth";
    QTest::newRow("reader sensor never moves") << "frozen" << "Retract timeout";
}

void TestCardIssuerPresent::retractFailures()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);

    if (fault == "frozen") {
        m_rig->fakeDispenser().placeInMouth(FakeCard::blank("M1"));
        WAIT_VERIFY(m_rig->dispenser.cardInMouth());
        m_rig->fakeDispenser().setStatusFrozen(true);
    }
    DeferredProbe<Result> retracted(m_rig->issuer.retract());
    QVERIFY(retracted.waitSettled());
    QVERIFY(retracted.rejected());
    QCOMPARE(retracted.value().error, error);
}

void TestCardIssuerPresent::stuckMouthTriedAgain_data()
{
    // What the dispenser does with the pull-ins tried again, after it refused the first: 'u' no
    // answer, 'r' refused; the next one it carries out.
    QTest::addColumn<QString>("retries");
    QTest::addColumn<QList<int>>("backOffs");
    QTest::newRow("unanswered") << "u" << QList<int>({300, 600});
    QTest::newRow("refused again") << "r" << QList<int>({300, 600});
    // The back-off grows no longer than the longest.
    QTest::newRow("unanswered, then refused") << "ur" << QList<int>({300, 600, 600});
}

// A card not collected that the dispenser refuses to pull in keeps the lane out ("Card in mouth
// cannot be taken in"). It is tried again after a back-off, and again when a try gets no answer
// or is refused, each time waiting twice as long, with no status news needed: once the dispenser
// takes it in, the lane serves.
void TestCardIssuerPresent::stuckMouthTriedAgain()
{
    QFETCH(QString, retries);
    QFETCH(QList<int>, backOffs);
    CardIssuer &issuer = m_rig->issuer;
    FakeDispenserService &fake = m_rig->fakeDispenser();
    m_rig->dispenser.setCommandTimeout(300);
    issuer.setTrialTiming(300, 600);
    LogCapture log;

    const Tag::Ptr card = prepare();
    QVERIFY(card);
    fake.refuse("accept", 13, "Mouth blocked", 1);
    for (const QChar retry : retries) {
        if (retry == 'u')
            fake.thenSilence("accept", 1);
        else
            fake.thenRefuse("accept", 13, "Mouth blocked", 1);
    }
    DeferredProbe<Result> presented(issuer.presentCard(1));
    QVERIFY(presented.waitSettled(8000));
    QCOMPARE(presented.value().error, QString("Card not collected"));
    QCOMPARE(issuer.reason(), QString("Card in mouth cannot be taken in"));

    WAIT_VERIFY_WITH_TIMEOUT(issuer.reason() == "Card on RFID", 8000);
    QCOMPARE(fake.count("accept"), retries.size() + 2);
    QCOMPARE(fake.cardInRfid()->uid, card->uid());
    QStringList waits;
    for (int ms : backOffs)
        waits << QString("[CardIssuer] Pull-in tried again in %1 ms").arg(ms);
    QCOMPARE(log.texts(QtInfoMsg).filter("Pull-in tried again in"), waits);
}

void TestCardIssuerPresent::dispose_data()
{
    QTest::addColumn<bool>("test");
    QTest::addColumn<int>("failCount");
    QTest::newRow("failed card") << false << 1;
    QTest::newRow("test card") << true << 0;
}

void TestCardIssuerPresent::dispose()
{
    QFETCH(bool, test);
    QFETCH(int, failCount);

    const Tag::Ptr card = prepare();
    QVERIFY(card);
    LogCapture log;
    QSignalSpy disposed(&m_rig->issuer, &CardIssuer::cardDisposed);
    DeferredProbe<Result> disposal(m_rig->issuer.dispose(test));
    QVERIFY(disposal.waitSettled());
    QVERIFY(disposal.resolved());
    QVERIFY(disposal.value().card.isNull());
    QCOMPARE(m_rig->issuer.failCount(), failCount);
    QCOMPARE(m_rig->fakeDispenser().bin().size(), 1);
    WAIT_COMPARE(disposed.count(), 1);
    QCOMPARE(disposed.at(0).at(0).value<Tag::Ptr>(), card);
    QVERIFY(m_rig->issuer.currCard().isNull());
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Disposing card : C0001"), 1);
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Card disposed : C0001"), 1);

    // Nothing left to dispose: the refusal is the result.
    DeferredProbe<Result> refused(m_rig->issuer.dispose(test));
    QVERIFY(refused.waitSettled());
    QVERIFY(refused.rejected());
    QCOMPARE(refused.value().error, QString("Dispose failed : No card in RFID position"));
    QCOMPARE(m_rig->issuer.failCount(), failCount * 2);
}

void TestCardIssuerPresent::disposalReportedBeforeTheReply()
{
    QVERIFY(prepare());
    m_rig->fakeDispenser().setDisposedBeforeReply(true);
    LogCapture log;
    DeferredProbe<Result> disposal(m_rig->issuer.dispose(true));
    QVERIFY(disposal.waitSettled());
    QVERIFY(disposal.resolved());
    QCOMPARE(log.count(QtInfoMsg, "[CardIssuer] Card disposed : <none>"), 1);
}

void TestCardIssuerPresent::waitCardInRfid()
{
    // No card anywhere: a card shown at the reader ends the wait.
    DeferredProbe<Result> waiting(m_rig->issuer.waitCardInRfid(5));
    QVERIFY(!waiting.settled());
    m_rig->fakeDispenser().placeInRfid(FakeCard::blank("R1"));
    QVERIFY(waiting.waitSettled());
    QVERIFY(waiting.resolved());
    // The card is there: the wait for one ends at once.
    QVERIFY(DeferredProbe<Result>(m_rig->issuer.waitCardInRfid(60)).resolved());

    m_rig->fakeDispenser().placeInRfid({});
    WAIT_VERIFY(!m_rig->dispenser.cardInRfid());
    DeferredProbe<Result> timedOut(m_rig->issuer.waitCardInRfid(1));
    QVERIFY(timedOut.waitSettled());
    QVERIFY(timedOut.rejected());
    QCOMPARE(timedOut.value().error, QString("Timeout"));

    // A card in the mouth ends it at once.
    m_rig->fakeDispenser().placeInMouth(FakeCard::blank("M1"));
    WAIT_VERIFY(m_rig->dispenser.cardInMouth());
    DeferredProbe<Result> atOnce(m_rig->issuer.waitCardInRfid(60));
    QVERIFY(atOnce.resolved());
}

QTEST_MAIN(TestCardIssuerPresent)
#include "tst_cardissuer_present.moc"

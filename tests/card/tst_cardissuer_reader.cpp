#include "IssuerRig.h"

#include "fakes/LogCapture.h"

#include <QJsonArray>

using manager::CardIssuer;
using Result = CardIssuer::Result;

// A reader that refuses, falls silent or updates under the card operations: nothing is binned for
// its sake, and one that keeps failing takes the issuer out of service until it is heard again.
class TestCardIssuerReader : public IssuerTestCase
{
    Q_OBJECT

public:
    // The rows wait out a silent reader's time-outs, four faults at a time: short ones here.
    TestCardIssuerReader()
        : IssuerTestCase(true, QuickCommandMs)
    {
    }

private slots:
    void silentReaderBinsNothing_data();
    void silentReaderBinsNothing();
    void silentReaderTakesTheIssuerOutOfService_data();
    void silentReaderTakesTheIssuerOutOfService();
    void recheckOnThePreparedCard_data();
    void recheckOnThePreparedCard();
    void readerFaultsCountOnlyInARow_data();
    void readerFaultsCountOnlyInARow();
    void slowReaderTriedAgainAfterABackOff_data();
    void slowReaderTriedAgainAfterABackOff();
    void blankTheReaderIsSilentOn_data();
    void blankTheReaderIsSilentOn();

private:
    static constexpr int QuickCommandMs = 800;
    static constexpr int QuickRecheckMs = 100;
    // Bounds the wait for a re-check: it comes after the interval, once the issuer is free.
    static constexpr int RecheckWaitMs = 10000;
    // The issuer's re-check comes round once, soon; then its interval is the usual one again, so
    // that it does not run between the steps a row takes one after the other.
    void recheckOnce();
};

void TestCardIssuerReader::recheckOnce()
{
    CardIssuer &issuer = m_rig->issuer;
    FakeRfidService &fakeRfid = m_rig->fakeRfid();
    // Each re-check begins by switching the field on.
    const int before = fakeRfid.count("enable");
    auto restore = std::make_shared<QMetaObject::Connection>();
    // In the turn the re-check ends in, before its timer can come round again.
    *restore = connect(&issuer, &CardIssuer::settled, this, [&issuer, &fakeRfid, before, restore] {
        if (fakeRfid.count("enable") == before)
            return; // an operation before it
        issuer.setReaderTiming(CardIssuer::ReaderRecheckMs, CardIssuer::ReaderSettleMs);
        disconnect(*restore);
    });
    issuer.setReaderTiming(QuickRecheckMs, CardIssuer::ReaderSettleMs);
}

void TestCardIssuerReader::silentReaderBinsNothing_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("onReader"); // the card at the reader after it, "" for none
    QTest::addColumn<bool>("asked");       // whether the reader was asked anything

    QTest::newRow("preparation, no answer to the search")
        << "prepare" << "enable" << "RFID enable failed : Timeout" << "C0001" << true;
    // An issuer that cannot serve moves no card and asks the reader nothing.
    QTest::newRow("preparation, reader updating") << "prepare" << "updating" << "RFID updating" << "" << false;
    QTest::newRow("preparation, reader refusing while it updates")
        << "prepare" << "updating, refusing" << "RFID updating" << "" << false;
    // A refusal from a reader that has just started updating says nothing against the card.
    QTest::newRow("preparation, the update starts at the search")
        << "prepare" << "update on enable" << "RFID enable failed : Firmware update in progress" << "C0001" << true;
    QTest::newRow("preparation, no answer to the switch-off")
        << "prepare" << "disable" << "RFID disable failed : Timeout" << "C0001" << true;
    // A search of a position the dispenser reports empty says nothing against any card.
    QTest::newRow("preparation, the card leaves the reader during the search")
        << "prepare" << "card leaves" << "Failed to find card : Timeout" << "" << true;
    QTest::newRow("issue, no answer to the search") << "issue" << "enable" << "RFID enable failed : Timeout" << "C0001"
                                                    << true;
    QTest::newRow("issue, reader updating") << "issue" << "updating, refusing" << "RFID updating" << "C0001" << false;
    QTest::newRow("issue, the update starts at the write")
        << "issue" << "update on card/write" << "Write card failed : Firmware update in progress" << "C0001" << true;
    QTest::newRow("issue, no answer to the write") << "issue" << "card/write" << "Write card failed : Timeout"
                                                   << "C0001" << true;
    // The reader refuses while it still reports serving, and says it updates just after.
    QTest::newRow("issue, the update reported after the refused write")
        << "issue" << "update after card/write" << "Write card failed : Reader busy" << "C0001" << true;
    QTest::newRow("preparation, the update reported after the refused search")
        << "prepare" << "update after enable" << "RFID enable failed : Reader busy" << "C0001" << true;
}

// A reader that does not answer, or refuses because it updates, is a reader fault, not a bad
// card: the card stays where it is and counts as no failure, where a card the reader searched and
// did not see, or refused, is binned. An issuer that already knows it cannot serve moves nothing.
void TestCardIssuerReader::silentReaderBinsNothing()
{
    QFETCH(QString, operation);
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(QString, onReader);
    QFETCH(bool, asked);

    if (operation == "issue")
        QVERIFY(prepare());
    FakeRfidService &fakeRfid = m_rig->fakeRfid();
    fakeRfid.setRefusesWhileUpdating(fault.contains("refusing") || fault.startsWith("update on "));
    if (fault.startsWith("updating")) {
        fakeRfid.setState(FakeRfidService::Updating);
        WAIT_COMPARE(m_rig->issuer.reason(), QString("RFID updating"));
    } else if (fault.startsWith("update on ")) {
        fakeRfid.updateOnNext(fault.mid(10));
    } else if (fault == "card leaves") {
        auto unseen = FakeCard::blank("U1");
        unseen->detectable = false;
        m_rig->fakeDispenser().loadCartridge({unseen, FakeCard::blank("C0002")});
        connect(&fakeRfid, &FakeService::requestReceived, this, [this](const QString &command) {
            if (command == "enable")
                m_rig->fakeDispenser().placeInRfid({});
        });
    } else if (fault.startsWith("update after ")) {
        fakeRfid.refuse(fault.mid(13), 9, "Reader busy", 1);
        fakeRfid.updateAfterNext(fault.mid(13));
    } else {
        fakeRfid.silence(fault, 1);
    }
    fakeRfid.clearRequests();
    const int dispensed = m_rig->fakeDispenser().count("issue");

    QSignalSpy disposed(&m_rig->issuer, &CardIssuer::cardDisposed);
    DeferredProbe<Result> result(operation == "issue" ? m_rig->issuer.issueCard(IssuerRig::vehicleCard())
                                                      : m_rig->issuer.prepareCard());
    QVERIFY(result.waitSettled(10000));
    QVERIFY(result.rejected());
    QCOMPARE(result.value().error, error);

    QVERIFY(m_rig->requestsHandled(m_rig->fakeDispenser()));
    QCOMPARE(m_rig->fakeDispenser().count("dispose"), 0);
    QVERIFY(m_rig->fakeDispenser().bin().isEmpty());
    QCOMPARE(disposed.count(), 0);
    QCOMPARE(m_rig->issuer.failCount(), 0);
    const FakeCard::Ptr atReader = m_rig->fakeDispenser().cardInRfid();
    QCOMPARE(atReader ? atReader->uid : QString(), onReader);
    QCOMPARE(!readerCommands().isEmpty(), asked);
    if (!asked)
        QCOMPARE(m_rig->fakeDispenser().count("issue"), dispensed);
}

void TestCardIssuerReader::silentReaderTakesTheIssuerOutOfService_data()
{
    QTest::addColumn<QString>("fault"); // what the reader leaves unanswered, and on which lane
    QTest::addColumn<QString>("heard"); // how the reader is heard again

    QTest::newRow("its service back online") << "search" << "online";
    QTest::newRow("its update ended") << "search" << "update";
    QTest::newRow("the periodic re-check") << "search" << "re-check";
    // The card is found each time, only the write that completes the operation gets no answer.
    QTest::newRow("vending lane, card found, write unanswered") << "write" << "online";
    QTest::newRow("collection lane, card read, write back unanswered") << "write back" << "update";
    QTest::newRow("collection lane, card found, read unanswered") << "read" << "online";
    // The re-check proves on the card the lane prepared what the drivers' issues failed on: a
    // search alone would let the reader back to fail the next driver.
    QTest::newRow("vending lane, write unanswered, the periodic re-check") << "write" << "re-check";
}

// A reader whose service stays up but answers nothing bins no card, yet after a few faults in a
// row the issuer cannot serve: "RFID not answering" until the reader is heard again. Heard once,
// it is on trial: the next fault takes it out again at once. A step that succeeds inside an
// operation the reader then fails (the card found or read before the write) does not break the row.
void TestCardIssuerReader::silentReaderTakesTheIssuerOutOfService()
{
    QFETCH(QString, fault);
    QFETCH(QString, heard);

    CardIssuer &issuer = m_rig->issuer;
    FakeRfidService &fakeRfid = m_rig->fakeRfid();
    FakeDispenserService &fakeDispenser = m_rig->fakeDispenser();
    // A re-check gets no answer to a search either.
    fakeRfid.silence(fault == "search" ? "enable" : fault == "read" ? "card/read" : "card/write");
    for (int i = 0; i < CardIssuer::ReaderFaultLimit; ++i) {
        QVERIFY(issuer.canServe()); // Busy from the second on when the card stays at the reader
        if (fault == "search") {
            DeferredProbe<Result> prepared(issuer.prepareCard());
            QVERIFY(prepared.waitSettled(10000));
            QCOMPARE(prepared.value().error, QString("RFID enable failed : Timeout"));
        } else if (fault == "write") {
            QVERIFY(prepare());
            DeferredProbe<Result> issued(issuer.issueCard(IssuerRig::vehicleCard()));
            QVERIFY(issued.waitSettled(10000));
            QCOMPARE(issued.value().error, QString("Write card failed : Timeout"));
        } else if (fault == "read") {
            DeferredProbe<Result> accepting(issuer.enableAccept());
            QVERIFY(accepting.waitSettled());
            QVERIFY(fakeDispenser.driverInsertCard(FakeCard::rudi(QString("D%1").arg(i), 12)));
            // Handed back unread, and taken.
            WAIT_VERIFY_WITH_TIMEOUT(!fakeDispenser.cardInMouth().isNull(), 10000);
            WAIT_VERIFY(!issuer.busy());
            QVERIFY(fakeDispenser.driverTakeCard());
        } else {
            const Card::Ptr card = insert(FakeCard::rudi(QString("D%1").arg(i), 12));
            QVERIFY(card);
            DeferredProbe<Result> returned(issuer.returnCard(card));
            QVERIFY(returned.waitSettled(10000));
            QCOMPARE(returned.value().error, QString("Write card failed : Timeout"));
            // Handed back unwritten, as the engine does, and taken.
            DeferredProbe<Result> handedBack(issuer.eject());
            QVERIFY(handedBack.waitSettled());
            QVERIFY(handedBack.resolved());
            QVERIFY(fakeDispenser.driverTakeCard());
        }
        QCOMPARE(issuer.readerFaults(), i + 1);
    }
    QCOMPARE(issuer.state(), CardIssuer::Error);
    QCOMPARE(issuer.reason(), QString("RFID not answering"));
    QCOMPARE(issuer.failCount(), 0);
    QVERIFY(fakeDispenser.bin().isEmpty());
    QCOMPARE(fakeDispenser.count("dispose"), 0);
    const bool collection = fault == "write back" || fault == "read";
    QCOMPARE(fakeDispenser.count("issue"), collection ? 0 : 1);

    // Refused at once, the reader not asked.
    fakeRfid.clearRequests();
    DeferredProbe<Result> refused(issuer.prepareCard());
    QVERIFY(refused.waitSettled(1000));
    QCOMPARE(refused.value().error, QString("RFID not answering"));
    QCOMPARE(readerCommands().count("enable"), 0);

    // The card left at the reader, if any.
    const QString atReader = collection ? QString() : QString("Card on RFID");
    // What the issuer announces as the reader comes back: its way to serving, with no flash of
    // the fault it is leaving.
    QStringList announced;
    QMetaObject::Connection recording;
    auto record = [&] {
        recording = connect(&issuer, &CardIssuer::stateChanged, this,
                            [&] { announced << CardIssuer::stateToStr(issuer.state()) + " " + issuer.reason(); });
    };
    if (heard == "online") {
        fakeRfid.setServiceOnline(false);
        WAIT_COMPARE(issuer.reason(), QString("RFID error"));
        record();
        fakeRfid.setServiceOnline(true);
    } else if (heard == "update") {
        fakeRfid.setState(FakeRfidService::Updating);
        WAIT_COMPARE(issuer.reason(), QString("RFID updating"));
        record();
        fakeRfid.setState(FakeRfidService::Idle);
    } else {
        // A re-check that gets no answer changes nothing.
        const QString unanswered = fault == "search" ? "enable" : "card/write";
        recheckOnce();
        WAIT_VERIFY_WITH_TIMEOUT(readerCommands().contains(unanswered), RecheckWaitMs);
        WAIT_VERIFY_WITH_TIMEOUT(!issuer.busy(), 5000);
        QCOMPARE(issuer.reason(), QString("RFID not answering"));
        fakeRfid.clearFailures();
        recheckOnce();
    }
    WAIT_VERIFY_WITH_TIMEOUT(issuer.canServe(), RecheckWaitMs);
    QCOMPARE(issuer.reason(), atReader);
    disconnect(recording);
    const QStringList serving{CardIssuer::stateToStr(issuer.state()) + " " + atReader};
    if (heard != "re-check")
        QVERIFY2(announced == serving, qPrintable(announced.join(" | ")));
    fakeRfid.clearFailures();

    // An issue searches whatever the reader holds.
    fakeRfid.silence("enable", 1);
    DeferredProbe<Result> again(issuer.issueCard(IssuerRig::vehicleCard()));
    QVERIFY(again.waitSettled(10000));
    QCOMPARE(again.value().error, QString("RFID enable failed : Timeout"));
    QCOMPARE(issuer.reason(), QString("RFID not answering"));

    // A reader that works again serves again.
    recheckOnce();
    WAIT_VERIFY_WITH_TIMEOUT(issuer.reason() == "Card on RFID", RecheckWaitMs);
    QVERIFY(prepare());
    // The re-check that hung on the prepared blank binned it, uncounted, and wrote the next one.
    QCOMPARE(fakeDispenser.bin().size(), fault == "write" && heard == "re-check" ? 1 : 0);
    QCOMPARE(issuer.failCount(), 0);
}

void TestCardIssuerReader::recheckOnThePreparedCard_data()
{
    QTest::addColumn<QString>("then");   // what changes once the reader is out
    QTest::addColumn<bool>("frozen");    // the dispenser's status frozen since before the preparation
    QTest::addColumn<bool>("writes");    // the re-check writes the prepared card
    QTest::addColumn<bool>("letBack");   // and lets the reader back on trial

    QTest::newRow("the reader writes again") << "healed" << false << true << true;
    QTest::newRow("writes still unanswered") << "" << false << false << false;
    // The serving reader does its part: the card is at fault, and the issue that meets it bins it.
    QTest::newRow("the card no longer found") << "undetectable" << false << false << true;
    QTest::newRow("the card refused") << "unreadable" << false << false << true;
    // Nothing of the lane's is left to write on: a search is all that can be asked, and it proves
    // nothing of the writes that failed. The reader waits to be heard again.
    QTest::newRow("the card gone from the reader") << "disposed" << false << false << false;
    // The dispenser never said the card reached the reader: the issuer moved it there itself.
    QTest::newRow("writes still unanswered, dispenser status frozen") << "" << true << false << false;
    QTest::newRow("the reader writes again, dispenser status frozen") << "healed" << true << true << true;
    // Not the card the lane prepared (one put there by hand, say): nobody's to write, and the
    // reader that found it has only searched.
    QTest::newRow("another card at the reader") << "swapped" << false << false << false;
}

// A reader that finds cards but writes none is let back only by a re-check that writes: on the card
// a preparation left on the reader, nobody's yet. The card's own faults do not keep it out; a mere
// search, with no card of the lane's to write, does not let it back. Whatever
// the re-check found, it switches the field off again, as every operation that switched it on does;
// a blank it hangs on (found, then no answer) is binned and another brought, the first of a row only.
void TestCardIssuerReader::recheckOnThePreparedCard()
{
    QFETCH(QString, then);
    QFETCH(bool, frozen);
    QFETCH(bool, writes);
    QFETCH(bool, letBack);

    CardIssuer &issuer = m_rig->issuer;
    FakeRfidService &fakeRfid = m_rig->fakeRfid();
    FakeDispenserService &fakeDispenser = m_rig->fakeDispenser();
    fakeDispenser.setStatusFrozen(frozen);
    QVERIFY(prepare());
    const FakeCard::Ptr card = fakeDispenser.cardInRfid();
    QVERIFY(card);
    QCOMPARE(m_rig->dispenser.cardInRfid(), !frozen);
    fakeRfid.silence("card/write");
    for (int i = 0; i < CardIssuer::ReaderFaultLimit; ++i) {
        DeferredProbe<Result> issued(issuer.issueCard(IssuerRig::vehicleCard()));
        QVERIFY(issued.waitSettled(10000));
        QCOMPARE(issued.value().error, QString("Write card failed : Timeout"));
    }
    QCOMPARE(issuer.reason(), QString("RFID not answering"));
    const int writesBefore = card->writes;

    if (then == "healed" || then == "undetectable" || then == "unreadable" || then == "swapped")
        fakeRfid.clearFailures();
    card->detectable = then != "undetectable";
    card->readable = then != "unreadable";
    if (then == "disposed") {
        DeferredProbe<Result> cleared(issuer.dispose(true));
        QVERIFY(cleared.waitSettled());
        WAIT_VERIFY(!m_rig->dispenser.cardInRfid());
    }
    const FakeCard::Ptr other = FakeCard::rudi("D1", 12);
    const QJsonObject otherData = other->data;
    if (then == "swapped") {
        fakeDispenser.placeInRfid(other);
        QVERIFY(m_rig->documentsSeen());
    }
    fakeRfid.clearRequests();
    recheckOnce();
    WAIT_VERIFY_WITH_TIMEOUT(readerCommands().contains("enable"), RecheckWaitMs);
    WAIT_VERIFY_WITH_TIMEOUT(!issuer.busy(), 6000);

    QCOMPARE(issuer.canServe(), letBack);
    QCOMPARE(issuer.readerFaults(), CardIssuer::ReaderFaultLimit - (letBack ? 1 : 0));
    QCOMPARE(card->writes, writesBefore + (writes ? 1 : 0));
    QCOMPARE(other->writes, 0);
    QCOMPARE(other->data, otherData);
    QCOMPARE(readerCommands().contains("card/create"), then == "" || then == "healed" || then == "unreadable");
    // The first blank of the row that a re-check hangs on is binned, and another brought in its place.
    QCOMPARE(fakeDispenser.count("dispose"), then == "disposed" || then.isEmpty() ? 1 : 0);
    if (then.isEmpty()) {
        QCOMPARE(fakeDispenser.bin().value(0), card);
        QVERIFY(fakeDispenser.cardInRfid() && fakeDispenser.cardInRfid() != card);
    }
    // The field off: the reader's state as its service last reported it (1 Idle, 2 Searching, 3 CardFound).
    QVERIFY(m_rig->requestsHandled(fakeRfid));
    QCOMPARE(int(fakeRfid.state()), int(FakeRfidService::Idle));
    if (writes) {
        // As blank as it came: the next driver's issue writes it afresh.
        const QJsonObject info = card->data.value("info").toObject();
        QCOMPARE(info.value("status").toString(), QString("available"));
        QCOMPARE(info.value("customsId").toInt(), 0);
        QCOMPARE(card->usageLog(), QJsonArray());
    }
}

void TestCardIssuerReader::readerFaultsCountOnlyInARow_data()
{
    QTest::addColumn<QString>("between"); // what the reader does after three faults
    QTest::addColumn<bool>("clears");      // whether the faults before are no longer in a row

    // Steps of an operation that has not ended as asked: the card's write is still to come, or
    // the card was binned.
    QTest::newRow("card prepared") << "prepare" << false;
    QTest::newRow("reader searched, card not found") << "not found" << false;
    // Operations that ended as asked.
    QTest::newRow("card issued and written") << "issue" << true;
    QTest::newRow("driver's card read and written back") << "write back" << true;
    QTest::newRow("driver's card read and handed back") << "hand back" << true;
}

// Only an operation the reader carried through as asked breaks a row of faults: one more fault
// after it leaves the issuer serving, where after a mere search or read it is the fourth in a row.
void TestCardIssuerReader::readerFaultsCountOnlyInARow()
{
    QFETCH(QString, between);
    QFETCH(bool, clears);

    CardIssuer &issuer = m_rig->issuer;
    FakeDispenserService &fakeDispenser = m_rig->fakeDispenser();
    auto second = FakeCard::blank("U2");
    second->detectable = between != "not found";
    fakeDispenser.loadCartridge({FakeCard::blank("C0001"), second, FakeCard::blank("C0003"), FakeCard::blank("C0004")});
    m_rig->fakeRfid().silence("enable", CardIssuer::ReaderFaultLimit - 1);
    for (int i = 1; i < CardIssuer::ReaderFaultLimit; ++i) {
        DeferredProbe<Result> prepared(issuer.prepareCard());
        QVERIFY(prepared.waitSettled(10000));
        QCOMPARE(prepared.value().error, QString("RFID enable failed : Timeout"));
    }
    QCOMPARE(issuer.readerFaults(), CardIssuer::ReaderFaultLimit - 1);
    // The card those left at the reader goes, uncounted.
    DeferredProbe<Result> cleared(issuer.dispose(true));
    QVERIFY(cleared.waitSettled());
    QVERIFY(cleared.resolved());
    WAIT_VERIFY(!m_rig->dispenser.cardInRfid());

    if (between == "prepare") {
        QVERIFY(prepare());
    } else if (between == "not found") {
        DeferredProbe<Result> prepared(issuer.prepareCard());
        QVERIFY(prepared.waitSettled(10000));
        QCOMPARE(prepared.value().error, QString("Failed to find card : Timeout"));
    } else if (between == "issue") {
        QVERIFY(prepare());
        DeferredProbe<Result> issued(issuer.issueCard(IssuerRig::vehicleCard()));
        QVERIFY(issued.waitSettled());
        QVERIFY2(issued.resolved(), qPrintable(issued.value().error));
    } else {
        const Card::Ptr card = insert(FakeCard::rudi("D1", 12));
        QVERIFY(card);
        DeferredProbe<Result> back(between == "write back" ? issuer.returnCard(card) : issuer.eject());
        QVERIFY(back.waitSettled());
        QVERIFY2(back.resolved(), qPrintable(back.value().error));
        QVERIFY(fakeDispenser.driverTakeCard());
        // Until the issuer hears it taken, the driver's card still waits there and nothing is served.
        WAIT_VERIFY(!m_rig->dispenser.cardInMouth());
    }
    QCOMPARE(issuer.readerFaults(), clears ? 0 : CardIssuer::ReaderFaultLimit - 1);

    m_rig->fakeRfid().silence("enable", 1);
    DeferredProbe<Result> silent(issuer.prepareCard());
    QVERIFY(silent.waitSettled(10000));
    QCOMPARE(silent.value().error, QString("RFID enable failed : Timeout"));
    QCOMPARE(issuer.canServe(), clears);
    QCOMPARE(fakeDispenser.bin().size(), between == "not found" ? 2 : 1);
    QCOMPARE(issuer.failCount(), between == "not found" ? 1 : 0);
}

void TestCardIssuerReader::slowReaderTriedAgainAfterABackOff_data()
{
    // Per try, the driver's card: the same letter is the same card tried again.
    QTest::addColumn<QString>("tries");
    QTest::addColumn<bool>("out");
    // What the reader does at its trial after the back-off: "writes", or "late" again.
    QTest::addColumn<QString>("trial");

    QTest::newRow("one driver tries the same card four times") << "AAAA" << false << "";
    QTest::newRow("two drivers, each tries again") << "AABB" << false << "";
    QTest::newRow("four drivers, the reader writes again") << "ABCD" << true << "writes";
    QTest::newRow("four drivers, the trial is late again") << "ABCD" << true << "late";
}

// A collection lane's reader answers the writes back only after the client's time-out. One
// driver's card tried again and again counts once: the lane stays open for the next driver. Four
// drivers' cards take it out; once the reader writes in time again it is back after a back-off,
// with no restart of its service and no re-check that could prove writes, the next driver's write
// back being its trial. A trial that fails takes it out again at once, for twice as long.
void TestCardIssuerReader::slowReaderTriedAgainAfterABackOff()
{
    QFETCH(QString, tries);
    QFETCH(bool, out);
    QFETCH(QString, trial);

    CardIssuer &issuer = m_rig->issuer;
    FakeRfidService &fakeRfid = m_rig->fakeRfid();
    FakeDispenserService &fakeDispenser = m_rig->fakeDispenser();
    issuer.setTrialTiming(300, 600);
    LogCapture log;
    QHash<QChar, FakeCard::Ptr> cards;
    // One insertion: the card read, its write back answered or not in time, and the card back in
    // the driver's hand either way. The write-back's error, empty when written.
    auto driverTries = [&](const FakeCard::Ptr &card) -> QString {
        const Card::Ptr read = insert(card);
        if (!read)
            return "not read";
        DeferredProbe<Result> returned(issuer.returnCard(read));
        if (!returned.waitSettled(10000))
            return "not settled";
        if (returned.rejected()) {
            DeferredProbe<Result> handedBack(issuer.eject());
            if (!handedBack.waitSettled() || !handedBack.resolved())
                return "not handed back";
        }
        if (!fakeDispenser.driverTakeCard() || !waitUntil([&] { return !m_rig->dispenser.cardInMouth(); }))
            return "not taken";
        return returned.value().error;
    };
    const QString late = "Write card failed : Timeout";
    for (const QChar c : tries) {
        if (!cards.contains(c))
            cards.insert(c, FakeCard::rudi(QString("D") + c, 12));
        // Answered, and carried out, after the client has given up on it.
        fakeRfid.delay("card/write", QuickCommandMs + 400, 1);
        QCOMPARE(driverTries(cards.value(c)), late);
    }
    QCOMPARE(fakeDispenser.bin().size(), 0);
    QCOMPARE(CardIssuer::stateToStr(issuer.state()) + " " + issuer.reason(),
             out ? QString("Error RFID not answering") : QString("Ready "));
    QCOMPARE(issuer.readerFaults(), out ? CardIssuer::ReaderFaultLimit : QSet<QChar>(tries.begin(), tries.end()).size());

    if (out) {
        // Its service never restarted, and a search proves nothing of writes: back after the back-off.
        WAIT_VERIFY_WITH_TIMEOUT(issuer.canServe(), RecheckWaitMs);
        QCOMPARE(issuer.readerFaults(), CardIssuer::ReaderFaultLimit - 1);
        if (trial == "late") {
            fakeRfid.delay("card/write", QuickCommandMs + 400, 1);
            QCOMPARE(driverTries(FakeCard::rudi("DT", 12)), late);
            QCOMPARE(issuer.reason(), QString("RFID not answering"));
            QCOMPARE(log.texts(QtInfoMsg).filter("Reader tried again in"),
                     QStringList({"[CardIssuer] Reader tried again in 300 ms", "[CardIssuer] Reader tried again in 600 ms"}));
            WAIT_VERIFY_WITH_TIMEOUT(issuer.canServe(), RecheckWaitMs);
        }
    }
    // The next driver with a sound card is served, and the row is broken.
    const FakeCard::Ptr next = FakeCard::rudi("DN", 12);
    QCOMPARE(driverTries(next), QString());
    QCOMPARE(next->writes, 1);
    QCOMPARE(issuer.readerFaults(), 0);
    QCOMPARE(fakeRfid.count("card/read"), tries.size() + (trial == "late" ? 2 : 1));
}

void TestCardIssuerReader::blankTheReaderIsSilentOn_data()
{
    QTest::addColumn<bool>("everyCard"); // the reader answers no write on any card, not just the one
    QTest::newRow("one blank") << false;
    QTest::newRow("every card") << true;
}

// The reader hangs on one blank of the cartridge: each driver's issue gets no answer on it, and
// after four the reader is out. The re-check that writes the prepared blank fails on it too: that
// blank is binned and another brought for the re-check, which the reader writes, and the lane
// serves again. A reader silent on every card is not cured by binning: one blank goes, the next
// stays for the re-checks, and the cartridge is not emptied into the bin.
void TestCardIssuerReader::blankTheReaderIsSilentOn()
{
    QFETCH(bool, everyCard);

    CardIssuer &issuer = m_rig->issuer;
    FakeRfidService &fakeRfid = m_rig->fakeRfid();
    FakeDispenserService &fakeDispenser = m_rig->fakeDispenser();
    const FakeCard::Ptr silent = FakeCard::blank("C0001");
    silent->answered = false;
    fakeDispenser.loadCartridge({silent, FakeCard::blank("C0002"), FakeCard::blank("C0003"), FakeCard::blank("C0004")});
    if (everyCard)
        fakeRfid.silence("card/create");
    QVERIFY(prepare());
    for (int i = 0; i < CardIssuer::ReaderFaultLimit; ++i) {
        DeferredProbe<Result> issued(issuer.issueCard(IssuerRig::vehicleCard()));
        QVERIFY(issued.waitSettled(10000));
        QCOMPARE(issued.value().error, QString("Create card failed : Timeout"));
    }
    QCOMPARE(issuer.reason(), QString("RFID not answering"));
    QVERIFY(fakeDispenser.bin().isEmpty());

    // Re-checks come round often from here; the back-off (not shortened) plays no part.
    issuer.setReaderTiming(QuickRecheckMs, CardIssuer::ReaderSettleMs);
    auto binned = [&] {
        QStringList uids;
        for (const FakeCard::Ptr &card : fakeDispenser.bin())
            uids << card->uid;
        return uids;
    };
    if (everyCard) {
        // Re-checks on the second blank fail as well: it stays.
        WAIT_VERIFY_WITH_TIMEOUT(fakeRfid.count("card/create") >= CardIssuer::ReaderFaultLimit + 4, RecheckWaitMs);
        // Re-checks coming round this often leave the issuer hardly ever idle on a loaded machine.
        issuer.setReaderTiming(CardIssuer::ReaderRecheckMs, CardIssuer::ReaderSettleMs);
        WAIT_VERIFY(!issuer.busy());
        QCOMPARE(binned(), QStringList({"C0001"}));
        QVERIFY(fakeDispenser.cardInRfid() && fakeDispenser.cardInRfid()->uid == "C0002");
        QCOMPARE(issuer.reason(), QString("RFID not answering"));
        QCOMPARE(issuer.failCount(), 0);
        return;
    }
    WAIT_VERIFY_WITH_TIMEOUT(issuer.canServe(), RecheckWaitMs);
    QCOMPARE(binned(), QStringList({"C0001"}));
    QCOMPARE(issuer.failCount(), 0);
    issuer.setReaderTiming(CardIssuer::ReaderRecheckMs, CardIssuer::ReaderSettleMs);
    WAIT_VERIFY(!issuer.busy());
    // The next driver gets the blank the re-check wrote.
    DeferredProbe<Result> issued(issuer.issueCard(IssuerRig::vehicleCard()));
    QVERIFY(issued.waitSettled(10000));
    QVERIFY2(issued.resolved(), qPrintable(issued.value().error));
    QCOMPARE(issued.value().card->uid(), QString("C0002"));
    QCOMPARE(issuer.readerFaults(), 0);
}

QTEST_MAIN(TestCardIssuerReader)
#include "tst_cardissuer_reader.moc"

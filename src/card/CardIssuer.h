#pragma once

#include "async/Deferred.h"
#include "card/Card.h"
#include "card/CardCustody.h"
#include "card/Dispenser.h"
#include "card/FaultRow.h"
#include "card/ReaderHealth.h"
#include "card/Tag.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QTimer;

namespace manager {

class RFID;

// Sequences the RFID reader and the dispenser into card operations and
// derives one supervised state from both devices.
class CardIssuer : public QObject
{
    Q_OBJECT

public:
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3 };

    // The reader's fault limit, re-check interval and settle time: see ReaderHealth.
    static constexpr int ReaderFaultLimit = ReaderHealth::FaultLimit;
    static constexpr int ReaderRecheckMs = ReaderHealth::RecheckMs;
    static constexpr int ReaderSettleMs = ReaderHealth::SettleMs;

    // The time allowed, from construction, for the reader's service to be heard: until then a
    // reader not heard is awaited (Init), after it the issuer is out of order naming it.
    static constexpr int HearingLimitMs = 30000;

    struct Result
    {
        Result() = default;
        Result(Tag::Ptr c, QString e) : card(std::move(c)), error(std::move(e)) {}
        Tag::Ptr card;  // null on failure and for operations that report none
        QString error;  // empty on success
        // The failure is the reader's (no answer, or it stopped searching): nothing is known
        // against the card, which is therefore not binned.
        bool readerFault = false;
        // The reader refused while it reported serving: a fault of the card, unless the reader
        // reports just after that it stopped serving.
        bool readerRefused = false;
    };

    CardIssuer(RFID &rfid, Dispenser &dispenser, QObject *parent = nullptr);
    ~CardIssuer() override;

    static QString stateToStr(int state);

    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    Tag::Ptr currCard() const { return m_currCard; }
    int failCount() const { return m_health->failures(); }
    // The one answer to "can a card be served?": Ready or Busy, which also means the reader
    // answers (one that stopped answering puts the issuer in Error). While it cannot, no
    // preparation or issue moves a card, no session opens, the mouth takes no card and the
    // terminal is not Ready. It changes only with stateChanged.
    bool canServe() const { return m_state == Ready || m_state == Busy; }
    // Nothing is wrong yet, but the devices have not all been heard: the issuer has not been
    // evaluated, or the reader is awaited within the time allowed to hear it.
    bool awaitingDevices() const;
    // The time allowed to hear the devices, counted from now (tests shorten it).
    void setHearingLimit(int msec);
    // The reader's re-check interval and the wait on a refusal (tests shorten them).
    void setReaderTiming(int recheckMs, int settleMs);
    // The first and the longest back-off before a device that a counted fault took out is tried
    // again (see FaultRow; tests shorten them).
    static constexpr int TrialMs = BackOff::FirstMs;
    static constexpr int TrialMaxMs = BackOff::LongestMs;
    void setTrialTiming(int trialMs, int trialMaxMs);
    // The time a driver is given to take a card: a card found in the mouth at start is held as a
    // driver's that long.
    void setCollectTimeout(int seconds);
    int readerFaults() const { return m_health->faults(); }
    // A card operation is under way (a preparation, an issue, a read, a write, a presentation,
    // a move or a self-test), or asked for and waiting to start. It goes on when the engine
    // that asked for it stops.
    bool busy() const { return m_operations > 0 || !m_waiting.isEmpty(); }
    // A card is at the reader: the dispenser says so, or the reader read the driver's card there
    // since its insertion and no status has come since (one late or frozen) to say where it is.
    bool insertedCardAtReader() const;
    QString cardLevel() const;
    // A driver's card is at the reader that no session reads or writes, and the return to its
    // driver was refused or could not be tried yet. It is tried again whenever the dispenser can
    // move a card (active, not jammed, door shut), whatever the reader or the fail count says: on
    // each status that shows a change, once the operation under way has ended, and on a timer.
    // Meanwhile the mouth is to take no card. Announced by returnOwedChanged.
    bool returnOwed() const { return m_custody.returnOwed(); }
    // What is owed to a driver: their card at the reader (see returnOwed), or their own card
    // handed back and waiting in the mouth. Kept across a restart by the caller; announced by
    // owedToDriverChanged.
    CardCustody::Owed owedToDriver() const { return m_custody.owed(); }
    // What the store says was owed when the program last ended: still owed if the first status
    // of the dispenser shows the card where it was.
    void restoreOwed(CardCustody::Owed owed);
    // The interval of the timed retry of an owed return (tests shorten it).
    static constexpr int ReturnRetryMs = 5000;
    // How long the insertion report of a card a status shows at the reader is waited for by a
    // self-test's wait for its card: the service sends it with the status.
    static constexpr int InsertionReportMs = 1000;
    void setReturnRetry(int msec);

    RFID &rfid() const { return m_rfid; }
    Dispenser &dispenser() const { return m_dispenser; }

    // Preparation and issue. These two, presentCard and returnCard are the operations the
    // engines ask for: each waits for a card operation under way to end before it starts.
    // `wanted`, when given, is asked as the preparation's turn comes: false, it is withdrawn (its
    // engine is gone), and a card that came to the reader meanwhile is not touched for it.
    Deferred<Result> prepareCard(std::function<bool()> wanted = {});
    // `wanted`, when given, is asked when an issue that waited comes to start: a caller gone
    // meanwhile (a stopped engine) withdraws it, and no card is written for nobody.
    Deferred<Result> issueCard(Card::Ptr card, std::function<bool()> wanted = {});
    Deferred<Result> moveCardOnRfid();
    Deferred<Result> readCardUid();
    Deferred<Result> createCard(Card::Ptr card);
    Deferred<Result> writeCard(Card::Ptr card);

    // Presentation, retraction and disposal
    Deferred<Result> presentCard(int seconds);
    // Gives the card at the reader out to the driver: it waits in the mouth as theirs until taken.
    Deferred<Result> eject();
    Deferred<Result> waitRemoved(int seconds);
    Deferred<Result> retract();
    Deferred<Result> dispose(bool test);
    Deferred<Result> waitCardInRfid(int seconds);

    // Acceptance and return
    Deferred<Result> enableAccept();
    Deferred<Result> disableAccept();
    Deferred<Result> acceptCard(int seconds);
    Deferred<Result> collectCard();
    Deferred<Result> waitInserted(int seconds);
    // `insertion`, when given, is the custody record's insertion the read is for: once its card
    // has left the reader, a card found there is not read for it.
    Deferred<Result> readCard(int insertion = 0);
    Deferred<Result> returnCard(Card::Ptr card);
    // Gives the card at the reader back to the mouth for its driver. Refused, the card is owed
    // (see returnOwed) and the issuer tries again by itself.
    Deferred<Result> returnToDriver();

    // Self-tests
    // Why a card self-test cannot run now, empty when it can: asked before the lane is stopped
    // for it, and again once the operation under way has ended.
    QString selfTestRefusal() const;
    Deferred<Result> testDispense();
    Deferred<Result> testAcceptEject();
    Deferred<Result> testAcceptDispose();

signals:
    void stateChanged();
    void cardInserted(Card::Ptr card);
    void cardPrepared(Tag::Ptr card);
    void cardDisposed(Tag::Ptr card);
    void cardEjected(Tag::Ptr card);
    void cardRemoved(Tag::Ptr card);
    void returnOwedChanged();
    void owedToDriverChanged();
    // The issuer is no longer busy: the last card operation has ended, however it went.
    // Announced on the next turn of the event loop, once the callers of that operation have
    // acted on its result, and only when no other operation has started meanwhile.
    void settled();

private:
    void connectSignals();
    void setState(State state, const QString &reason);
    void checkState();
    // `card`: the uid of a driver's card that failed, counted once in a row of failures.
    void incrFailCount(const QString &card = QString());
    void resetFailCount();
    void setCurrCard(const Tag::Ptr &card);
    // The reader's side of the supervision is kept by ReaderHealth; these pass the issuer's
    // view of it on.
    bool readerServes() const { return m_health->serves(); }
    void noteReaderFault(const QString &card = QString()) { m_health->noteFault(card); }
    void readerWorked() { m_health->worked(); }
    void onReaderStateChanged();
    void recheckReader();
    // Bins the prepared blank a re-check hung on and brings another to the reader; then settles
    // the re-check.
    void replaceHungBlank(Deferred<Result> recheck);

    void onDispenserChanged();
    void onFaultsChanged();
    // What the custody record holds there: a status's flag, less what a disposal or a removal
    // has emptied since, more what the issuer's own moves put there. A preparation never reaches
    // for a card that is gone.
    bool cardAtReader() const { return m_custody.atReader(); }
    // A card left the reader (binned) before a status says so, `by` a report or an answer.
    void readerEmptied(CardCustody::Word by);
    bool cardAtMouth() const { return m_custody.atMouth(); }
    void onDispenserStatusRead();
    void onCardFound(Tag::Ptr card);
    void onCardDisposed();
    void onCardRemoved();
    // The card the record held in the mouth has gone (taken, or shown gone by a status of the
    // running service): the back-off of refused ejects ends.
    void mouthEmptied();
    void onCardInserted();
    // The dispenser can move a card: an owed return is tried.
    bool dispenserCanMove() const;
    void oweReturn();
    void retryOwedReturn();
    void mouthRefused(const Dispenser::Result &refusal);
    // Tries again to pull in the card the dispenser would not take from the mouth.
    void retryStuckMouth();
    void announceOwedReturn();
    // Rejects `deferred` with the reason when the rules forbid `operation` on a card at the
    // reader or in the mouth.
    bool refusedByCustody(Deferred<Result> deferred, CardCustody::Operation operation);

    void resolve(Deferred<Result> deferred, const Tag::Ptr &card);
    void reject(Deferred<Result> deferred, const QString &text, bool readerFault = false);
    // A reader command's failure: `answered` tells a refusal from no answer. `card`, when given,
    // is the uid of the driver's card the command was for.
    void rejectReader(Deferred<Result> deferred, const QString &text, bool answered, const QString &card = QString());
    // Calls `judged` with the failure once a refusal has been weighed against the reader's state
    // heard after it (at most ReaderSettleMs later); other failures at once.
    void judgeRefusal(const Result &failure, std::function<void(Result)> judged);

    // Closing reader disable of a chain; see the source for the two policies.
    void disableReader(Deferred<Result> deferred, const Tag::Ptr &card, bool afterWrite);
    void disposeAfterFailedIssue();
    Deferred<Result> withdrawn(const QString &what);
    void searchCard(Deferred<Result> deferred, const QString &notFound, std::function<void(Tag::Ptr)> found);
    void dispenserRequest(Deferred<Dispenser::Result> request, Deferred<Result> deferred, const QString &failed);
    void disposeUnread(Deferred<Result> deferred, const Result &failedRead, bool test);
    void returnUnreadCard();
    // Ejects the unread card when the dispenser reports it at the reader.
    void handBackUnread();
    Deferred<Result> ejectFor(CardCustody::Owner taker);
    // A card given out to a driver waits in the mouth: no self-test's to take in, bin or hand
    // out again as its own.
    bool driversCardInMouth() const { return m_custody.driversCardInMouth(); }
    // A card in the mouth before the dispenser was heard: held as a driver's (see the source).
    void holdFoundCard();
    void announceOwed();
    // Rejects `deferred` while a driver's card waits in the mouth: a card dispensed or written
    // now could not be presented. The issuer then cannot serve until the mouth is free.
    bool refusedForDriversCard(Deferred<Result> deferred);
    Deferred<Result> switchAccept(bool on, bool selfTest);
    // Settles d with outcome once automatic acceptance has been switched off.
    void acceptOffAfter(Deferred<Result> outcome, Deferred<Result> d);

    // A new result of a card operation: the issuer is busy until it settles.
    Deferred<Result> operation();
    void operationEnded();
    // Starts an operation at once when the issuer is not busy, else once the operations before
    // it have ended: card operations never run beside each other.
    Deferred<Result> whenFree(std::function<Deferred<Result>()> start);

    // Rejects `deferred` with the reason when the issuer cannot serve.
    bool refusedUnableToServe(Deferred<Result> deferred);
    Deferred<Result> prepareNow();
    Deferred<Result> issueNow(Card::Ptr card);
    Deferred<Result> presentNow(int seconds);
    Deferred<Result> returnNow(Card::Ptr card);

    // Wraps a callback so it does nothing once the issuer is gone.
    template <typename F>
    auto guarded(F f);

    RFID &m_rfid;
    Dispenser &m_dispenser;
    State m_state = Init;
    QString m_reason;
    Tag::Ptr m_currCard;
    ReaderHealth *m_health;
    // The dispenser's ejects refused in a row: one that refuses every eject (its mouth sensor stuck
    // on "occupied", say) would fail each driver at a lane that says it serves. Nothing but a
    // driver's eject can show that it ejects again (a blank put in the mouth with nobody there
    // would be anybody's): its trial is the next eject asked for.
    FaultRow *m_ejects;
    // The dispenser's commands unanswered in a row: one whose status says it is active but that
    // answers nothing would keep each driver waiting for its time-outs. Any answer breaks the row.
    FaultRow *m_unanswered;
    // Where each card is and whose it is.
    CardCustody m_custody;
    // A flag changed in the status document being read: the state is derived at its end.
    bool m_dispenserChanged = false;
    QTimer *m_hearingLimit;
    bool m_hearingLimitPassed = false;
    // Runs while a card found in the mouth at start is held for its driver.
    QTimer *m_foundCardHold;
    QTimer *m_returnRetry;
    // Tries again to pull in the card stuck in the mouth.
    BackOff *m_mouthRetry;
    // A flag of the dispenser changed since the owed return was last refused.
    bool m_dispenserNews = false;
    bool m_returnOwedAnnounced = false;
    CardCustody::Owed m_owedAnnounced = CardCustody::Owed::Nothing;
    // The first status of a running service has been read: it decides whose a card found is.
    bool m_statusHeard = false;
    int m_operations = 0;
    // Operations asked for while another was under way, in order.
    QList<std::function<void()>> m_waiting;
    bool m_endCheckPending = false;
};

} // namespace manager

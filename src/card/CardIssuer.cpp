#include "card/CardIssuer.h"

#include "app/LogQuote.h"
#include "async/Utils.h"
#include "card/Dispenser.h"
#include "card/RFID.h"
#include "card/RUDIv1Card.h"

#include <QDebug>
#include <QMap>
#include <QPointer>
#include <QTimer>

namespace manager {

namespace {

void logDebug(const QString &text) { qDebug().noquote() << QStringLiteral("[CardIssuer] ") + text; }
void logInfo(const QString &text) { qInfo().noquote() << QStringLiteral("[CardIssuer] ") + text; }
void logWarn(const QString &text) { qWarning().noquote() << QStringLiteral("[CardIssuer] ") + text; }
void logError(const QString &text) { qCritical().noquote() << QStringLiteral("[CardIssuer] ") + text; }

using Result = CardIssuer::Result;

// Uids, names and error texts come from the reader and dispenser services.
QString uidOf(const Tag::Ptr &card) { return LogQuote::quote(RFID::uidOf(card)); }

// Settles `to` with whatever `from` settles with.
void passOn(const Deferred<Result> &from, const Deferred<Result> &to)
{
    from.done([to](Result r) { to.resolve(r); }).fail([to](Result r) { to.reject(r); });
}

// A self-test's answer while a driver's card waits in the mouth.
const QString DriversCardWaits = QStringLiteral("Card in mouth waits to be taken");
// The answer of an operation the rules refuse while a driver's card is at the reader.
const QString DriversCardAtReader = QStringLiteral("Driver's card waits at the reader");
// An eject the dispenser answered as done whose card no status has shown in the mouth.
const QString MouthSensorTimeout = QStringLiteral("Timeout waiting for mouth sensor");
// The issuer's reason while the card in the mouth cannot be pulled in.
const QString MouthStuck = QStringLiteral("Card in mouth cannot be taken in");
// The reasons of an issuer whose devices are sound but that has no card to serve with.
const QString NoMoreCards = QStringLiteral("No more cards");
const QString TooManyFailures = QStringLiteral("Too many failures");
const QString ReaderNotHeard = QStringLiteral("RFID not heard");
const QString EjectsRefused = QStringLiteral("Dispenser refuses to eject");
const QString DispenserSilent = QStringLiteral("Dispenser not answering");

// Refusals in a row that take the issuer out. One less than the reader's fault limit: the driver
// who meets the trial is then the fourth to fail, not the fifth.
constexpr int EjectRefusalLimit = 3;
// Commands unanswered in a row that take the issuer out: each has kept a driver waiting its time-out.
constexpr int UnansweredLimit = 3;

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// The confirmation of a dispenser move. The service may publish the moved
// sensor before it answers the request; a flag that was clear when the move
// was sent and is set when the answer arrives has already confirmed it, so
// waiting for a further change would only run into the time-out.
template <typename Signal>
Deferred<> sensorConfirmation(Dispenser *dispenser, bool wasSet, bool isSet, Signal changed)
{
    if (!wasSet && isSet) {
        Deferred<> confirmed;
        confirmed.resolve();
        return confirmed;
    }
    return Utils::waitSignal(dispenser, changed, 1000);
}

} // namespace

CardIssuer::CardIssuer(RFID &rfid, Dispenser &dispenser, QObject *parent)
    : QObject(parent)
    , m_rfid(rfid)
    , m_dispenser(dispenser)
    , m_health(new ReaderHealth(rfid, this))
    , m_ejects(new FaultRow(EjectRefusalLimit,
                            {QStringLiteral("Ejects refused in a row : "), QString(),
                             QStringLiteral("WARN: Dispenser refuses to eject"), QStringLiteral("Ejects tried again in %1 ms"),
                             QStringLiteral("Dispenser on trial : the next eject decides"),
                             QStringLiteral("Dispenser ejects again"), QStringLiteral("Reset eject refusals")},
                            this))
    , m_unanswered(new FaultRow(UnansweredLimit,
                                {QStringLiteral("Dispenser commands unanswered in a row : "), QString(),
                                 QStringLiteral("WARN: Dispenser not answering"),
                                 QStringLiteral("Dispenser commands tried again in %1 ms"),
                                 QStringLiteral("Dispenser on trial : the next command decides"),
                                 QStringLiteral("Dispenser answers again"),
                                 QStringLiteral("Reset unanswered dispenser commands")},
                                this))
    , m_custody(dispenser)
    , m_hearingLimit(new QTimer(this))
    , m_foundCardHold(new QTimer(this))
    , m_returnRetry(new QTimer(this))
    , m_mouthRetry(new BackOff(this))
{
    connect(m_mouthRetry, &BackOff::over, this, &CardIssuer::retryStuckMouth);
    m_returnRetry->setSingleShot(true);
    m_returnRetry->setInterval(ReturnRetryMs);
    connect(m_returnRetry, &QTimer::timeout, this, &CardIssuer::retryOwedReturn);
    connect(m_health, &ReaderHealth::changed, this, &CardIssuer::onFaultsChanged);
    connect(m_health, &ReaderHealth::recheckDue, this, &CardIssuer::recheckReader);
    connect(m_ejects, &FaultRow::changed, this, &CardIssuer::onFaultsChanged);
    connect(m_unanswered, &FaultRow::changed, this, &CardIssuer::onFaultsChanged);
    m_hearingLimit->setSingleShot(true);
    connect(m_hearingLimit, &QTimer::timeout, this, [this] {
        m_hearingLimitPassed = true;
        if (m_rfid.state() == RFID::Init)
            logWarn(QStringLiteral("WARN: RFID not heard within %1 ms").arg(m_hearingLimit->interval()));
        checkState();
    });
    m_hearingLimit->start(HearingLimitMs);
    m_foundCardHold->setSingleShot(true);
    m_foundCardHold->setInterval(60 * 1000); // the default time a driver is given, until set
    connect(m_foundCardHold, &QTimer::timeout, this, [this] {
        if (!driversCardInMouth())
            return;
        // Not taken in time: nobody's, as a presented card is once its driver's time is up.
        logWarn(QStringLiteral("WARN: Card found in the mouth not taken in time. No longer held"));
        m_custody.releaseMouth();
        checkState();
    });
    connectSignals();
}

CardIssuer::~CardIssuer() = default;

template <typename F>
auto CardIssuer::guarded(F f)
{
    QPointer<CardIssuer> self(this);
    return [self, f](auto &&...args) {
        if (self)
            f(std::forward<decltype(args)>(args)...);
    };
}

QString CardIssuer::stateToStr(int state)
{
    static const QMap<int, QString> names{
        {Init, QStringLiteral("Init")},
        {Busy, QStringLiteral("Busy")},
        {Ready, QStringLiteral("Ready")},
        {Error, QStringLiteral("Error")},
    };
    return names.value(state, QStringLiteral("Unknown"));
}

QString CardIssuer::cardLevel() const
{
    const QString model = m_dispenser.model();
    if (model == QLatin1String("KTV52817"))
        return m_dispenser.cartridge();
    if (model == QLatin1String("KTW4163"))
        return QStringLiteral("empty");
    return QStringLiteral("missing");
}

void CardIssuer::connectSignals()
{
    connect(&m_rfid, &RFID::stateChanged, this, &CardIssuer::onReaderStateChanged);
    connect(&m_rfid, &RFID::cardFound, this, &CardIssuer::onCardFound);
    connect(&m_dispenser, &Dispenser::activeChanged, this, &CardIssuer::onDispenserChanged);
    connect(&m_dispenser, &Dispenser::isJammedChanged, this, &CardIssuer::onDispenserChanged);
    connect(&m_dispenser, &Dispenser::isDoorOpenChanged, this, &CardIssuer::onDispenserChanged);
    connect(&m_dispenser, &Dispenser::cardInMouthChanged, this, &CardIssuer::onDispenserChanged);
    connect(&m_dispenser, &Dispenser::cardInRfidChanged, this, &CardIssuer::onDispenserChanged);
    // The cartridge text decides "No more cards": a refilled or just emptied
    // cartridge must be seen even when no other flag moves with it.
    connect(&m_dispenser, &Dispenser::cartridgeChanged, this, &CardIssuer::onDispenserChanged);
    connect(&m_dispenser, &Dispenser::statusRead, this, &CardIssuer::onDispenserStatusRead);
    // Another dispenser model makes another lane, whose engine waits for the issuer to serve: the
    // card owed at the reader is tried again now, not on the next timed retry.
    connect(&m_dispenser, &Dispenser::modelChanged, this, [this] {
        if (returnOwed())
            retryOwedReturn();
    });
    connect(&m_dispenser, &Dispenser::cardRemoved, this, &CardIssuer::onCardRemoved);
    connect(&m_dispenser, &Dispenser::cardDisposed, this, &CardIssuer::onCardDisposed);
    connect(&m_dispenser, &Dispenser::cardInserted, this, &CardIssuer::onCardInserted);
    connect(&m_dispenser, &Dispenser::commandAnswered, this, [this](bool answered) {
        answered ? m_unanswered->worked() : m_unanswered->fault();
    });
}

// Within a status document the state waits for the whole of it: weighed on its first flag
// ("active"), a dispenser jammed or holding a card would pass for Ready for an instant, and a
// preparation could start on it.
void CardIssuer::onDispenserChanged()
{
    m_dispenserNews = true;
    if (m_dispenser.readingStatus()) {
        m_dispenserChanged = true;
        return;
    }
    checkState();
}

// A count may change inside a status document (the mouth shown empty ends a back-off): the state
// waits for the whole document, as for its flags.
void CardIssuer::onFaultsChanged()
{
    if (m_dispenser.readingStatus()) {
        m_dispenserChanged = true;
        return;
    }
    checkState();
}

void CardIssuer::onDispenserStatusRead()
{
    const bool unreadOwed = m_custody.returnOwed() && m_custody.readerUid().isEmpty();
    const bool first = !m_statusHeard;
    m_statusHeard = true;
    const bool stackEmpty = m_custody.stackEmpty();
    const bool mouthOccupied = m_custody.mouthOccupied();
    m_custody.statusRead(m_dispenser.statusKept(), first);
    // The broker's kept copy may be from before the card came: it says nothing of the mouth now.
    if (mouthOccupied && !m_custody.mouthOccupied() && !m_dispenser.statusKept())
        mouthEmptied();
    // Shows cards again where only an answer said the stack was empty (a refill).
    if (stackEmpty != m_custody.stackEmpty())
        m_dispenserChanged = true;
    // Before the state is derived from it: whose the card is decides whether the lane serves.
    if (first)
        holdFoundCard();
    // The broker's kept copy, handed out again at a new session, may be from before the
    // insertion: only one that shows a card at the reader says anything of it. Before the state
    // is derived: an engine that returns a stray card on the state change then finds this
    // return under way instead of asking for a second.
    const bool news = m_dispenserNews;
    if (unreadOwed && !m_custody.readerReported()) {
        m_custody.oweReturn(false);
        handBackUnread();
    }
    if (m_dispenserChanged) {
        m_dispenserChanged = false;
        checkState();
    }
    // Taken out by hand, say: nothing is owed any more. A change may have cleared what refused.
    announceOwedReturn();
    if (news && returnOwed())
        retryOwedReturn();
    if (news && m_custody.mouthStuck())
        retryStuckMouth();
}

void CardIssuer::setState(State state, const QString &reason)
{
    if (state == m_state && reason == m_reason)
        return;
    const QString suffix = reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QLatin1Char(')');
    logInfo(QStringLiteral("State changed : (%1) %2 %3").arg(int(state)).arg(stateToStr(state), suffix));
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void CardIssuer::checkState()
{
    const RFID::State rfidState = m_rfid.state();
    logDebug(QStringLiteral("checkState() :") + QStringLiteral(" Dispenser(") + boolText(m_dispenser.active())
             + QStringLiteral(")") + QStringLiteral(" RFID(") + RFID::stateToStr(rfidState) + QStringLiteral(")")
             + QStringLiteral(" cardInRfid(") + boolText(m_dispenser.cardInRfid()) + QStringLiteral(")")
             + QStringLiteral(" cardInMouth(") + boolText(m_dispenser.cardInMouth()) + QStringLiteral(")"));

    if (rfidState == RFID::Error) {
        setState(Error, QStringLiteral("RFID error"));
    } else if (rfidState == RFID::Updating) {
        setState(Init, QStringLiteral("RFID updating"));
    } else if (m_health->outOfService()) {
        setState(Error, QStringLiteral("RFID not answering"));
    } else if (rfidState == RFID::Init) {
        // Never heard, it has not shown that it serves: no card is moved for it.
        setState(m_hearingLimitPassed ? Error : Init, ReaderNotHeard);
    } else if (m_dispenser.isDoorOpen()) {
        setState(Error, QStringLiteral("Cartridge door open"));
        resetFailCount();
        m_ejects->reset();
        m_unanswered->reset();
    } else if (!m_dispenser.active()) {
        setState(Error, QStringLiteral("Dispenser error"));
        resetFailCount();
        m_ejects->reset();
        m_unanswered->reset();
    } else if (m_dispenser.isJammed()) {
        setState(Error, QStringLiteral("Dispenser jammed"));
    } else if (m_unanswered->outOfService()) {
        setState(Error, DispenserSilent);
    } else if (m_custody.stackEmpty() && !cardAtReader()) {
        // The card already at the reader is still one to serve, also when nobody knows any more
        // for whom it was prepared (the program restarted): the lane is out of cards after it.
        setState(Error, NoMoreCards);
    } else if (m_health->tooManyFailures()) {
        setState(Error, TooManyFailures);
    } else if (returnOwed()) {
        // The mouth takes no card until the driver's card at the reader is given back.
        setState(Error, DriversCardAtReader);
    } else if (m_custody.mouthBlocks()) {
        setState(Error, DriversCardWaits);
    } else if (m_custody.mouthStuck()) {
        setState(Error, MouthStuck);
    } else if (m_ejects->outOfService()) {
        // After the reasons that name a card: a driver's card owed back, or one in the mouth, is
        // what the lane waits for first.
        setState(Error, EjectsRefused);
    } else if (rfidState == RFID::CardFound || m_dispenser.cardInRfid()) {
        setState(Busy, QStringLiteral("Card on RFID"));
    } else if (m_custody.atMouth()) {
        setState(Busy, QStringLiteral("Card in Mouth"));
    } else {
        setState(Ready, QString());
    }

    if (m_rfid.state() == RFID::CardFound && !m_currCard)
        setCurrCard(m_rfid.activeCard());
    if (!m_custody.atMouth()) {
        m_custody.releaseMouth();
        m_foundCardHold->stop();
    }
    // Taken in or taken out: a card stuck there later starts from the first back-off.
    if (!m_custody.mouthStuck())
        m_mouthRetry->reset();
    announceOwed();
}

void CardIssuer::restoreOwed(CardCustody::Owed owed)
{
    m_custody.owedAtStart(owed);
    // Announced as kept: a card no longer there clears the store.
    m_owedAnnounced = owed;
}

void CardIssuer::announceOwed()
{
    const CardCustody::Owed owed = m_custody.owed();
    if (owed == m_owedAnnounced)
        return;
    m_owedAnnounced = owed;
    emit owedToDriverChanged();
}

bool CardIssuer::awaitingDevices() const
{
    return m_state == Init && (m_reason.isEmpty() || m_reason == ReaderNotHeard);
}

void CardIssuer::setHearingLimit(int msec)
{
    if (m_hearingLimitPassed)
        return;
    m_hearingLimit->start(msec);
}

void CardIssuer::setReaderTiming(int recheckMs, int settleMs)
{
    m_health->setTiming(recheckMs, settleMs);
}

void CardIssuer::setTrialTiming(int trialMs, int trialMaxMs)
{
    m_ejects->setTiming(trialMs, trialMaxMs);
    m_unanswered->setTiming(trialMs, trialMaxMs);
    m_mouthRetry->setTiming(trialMs, trialMaxMs);
    m_health->setTrialTiming(trialMs, trialMaxMs);
}

void CardIssuer::setReturnRetry(int msec)
{
    m_returnRetry->setInterval(msec);
}

void CardIssuer::setCollectTimeout(int seconds)
{
    m_foundCardHold->setInterval(qMax(1, seconds) * 1000);
}

void CardIssuer::incrFailCount(const QString &card)
{
    m_health->noteFailure(card);
}

void CardIssuer::resetFailCount()
{
    m_health->resetFailures();
}

void CardIssuer::onReaderStateChanged()
{
    m_health->readerStateChanged();
    checkState();
}

// Asks the silent reader, while no card operation needs it, what the lane's operations ask of it.
// An answer alone is not enough: a reader that answers but never searches would be let back to
// fail the next driver. Where the card a preparation left on the reader is nobody's yet, the check
// goes as far as an issue does and writes it (as blank as it came), or a reader that finds cards
// but writes none would be let back by each search. Without such a card (a collection lane) a
// search is all it can ask, and that lets back only a reader whose faults were in its search: one
// that failed after finding the card waits to be heard again (see ReaderHealth). A card the serving
// reader cannot find or refuses is the card's fault, not the reader's: the issue that meets it bins it.
// A blank the reader finds and then hangs on may be one it cannot handle: rechecked on it for ever,
// the lane would stay out with a sound reader. It is binned and another brought for the next check.
void CardIssuer::recheckReader()
{
    if (!m_health->outOfService() || busy())
        return;
    // An operation of its own: a preparation asked once the reader is heard waits for the
    // switch-off, which would otherwise cut its search short.
    const Deferred<Result> d = operation();
    using Recheck = ReaderHealth::Recheck;
    auto ended = [d](RFID::Result) { d.resolve(Result()); };
    auto passed = guarded([this, d](Recheck how) {
        if (how == Recheck::Hung && m_health->binHungBlank()) {
            replaceHungBlank(d);
            return;
        }
        if (m_health->recheckPassed(how))
            checkState();
        d.resolve(Result());
    });
    // Whatever the field met, it goes off again, as after every operation that switched it on;
    // the reader has done its part only if it switches off too.
    auto switchOff = guarded([this, ended, passed](Recheck how) {
        m_rfid.disable()
            .done([how, ended, passed](RFID::Result r) { how != Recheck::Failed ? passed(how) : ended(r); })
            .fail(ended);
    });
    // Judged at the refusal, before the switch-off changes the reader's state.
    auto judged = guarded([this, switchOff](RFID::Result r) {
        if (!readerServes())
            switchOff(Recheck::Failed);
        else
            switchOff(r.answered ? Recheck::Handled : Recheck::Hung);
    });
    auto searched = [this] {
        const bool searching = m_rfid.state() == RFID::Searching || m_rfid.state() == RFID::CardFound;
        return searching ? Recheck::Searched : Recheck::Failed;
    };

    if (!m_custody.preparedAtReader()) {
        m_rfid.enable(false)
            .done(guarded([switchOff, searched](RFID::Result) { switchOff(searched()); }))
            .fail(ended);
        return;
    }
    logInfo(QStringLiteral("Checking the reader on the card prepared : ")
            + (m_custody.readerUid().isEmpty() ? QStringLiteral("<not read>") : LogQuote::quote(m_custody.readerUid())));
    const auto blank = QSharedPointer<RUDIv1Card>::create();
    auto write = guarded([this, blank, switchOff, judged](RFID::Result found) {
        // Any other card (one put there by hand, a driver's whose report is still on its way) is
        // not the lane's to write: the reader has searched, and that is all it is asked.
        const QString uid = found.card ? found.card->uid() : QString();
        const QString prepared = m_custody.readerUid();
        if (!prepared.isEmpty() && uid != prepared) {
            logWarn(QStringLiteral("WARN: Card at the reader is not the one prepared. Not written : ") + LogQuote::quote(uid));
            switchOff(Recheck::Searched);
            return;
        }
        m_rfid.createCard(blank->name())
            .done(guarded([this, blank, switchOff, judged](RFID::Result) {
                m_rfid.writeCard(blank).done([switchOff](RFID::Result) { switchOff(Recheck::Handled); }).fail(judged);
            }))
            .fail(judged);
    });
    m_rfid.enable(false)
        .done(guarded([this, write, switchOff](RFID::Result) {
            m_rfid.waitCardFound(1000)
                .done(write)
                .fail(guarded([this, switchOff](RFID::Result) {
                    // Searching and not finding the lane's card: the card is at fault.
                    switchOff(m_rfid.state() == RFID::Searching ? Recheck::Handled : Recheck::Failed);
                }));
        }))
        .fail(ended);
}

void CardIssuer::replaceHungBlank(Deferred<Result> recheck)
{
    logWarn(QStringLiteral("WARN: Reader hangs on the card prepared. Binned, another tried : ") + uidOf(m_currCard));
    auto done = [recheck](Result) { recheck.resolve(Result()); };
    dispose(true)
        .done(guarded([this, done](Result) {
            moveCardOnRfid()
                .done(guarded([this, done](Result r) {
                    m_custody.movedToReader(CardCustody::Owner::Blank);
                    done(r);
                }))
                .fail(done);
        }))
        .fail(done);
}

void CardIssuer::setCurrCard(const Tag::Ptr &card)
{
    if (card == m_currCard)
        return;
    m_currCard = card;
}

void CardIssuer::onCardFound(Tag::Ptr card)
{
    setCurrCard(card);
}

// Of the state rules only the empty stack weighs the card at the reader beyond the dispenser's
// flag: with the last card binned the lane is out of cards now, not once a late status says so,
// or a preparation would ask the empty stack for a card (and a driver be let in for it).
void CardIssuer::readerEmptied(CardCustody::Word by)
{
    m_custody.disposed(by);
    if (m_custody.stackEmpty() && m_state != Error)
        checkState();
}

bool CardIssuer::insertedCardAtReader() const
{
    return m_custody.insertedAtReader();
}

void CardIssuer::onCardDisposed()
{
    readerEmptied(CardCustody::Word::Report);
    const Tag::Ptr card = m_currCard;
    emit cardDisposed(card);
    setCurrCard(Tag::Ptr());
    announceOwedReturn();
}

void CardIssuer::onCardRemoved()
{
    m_custody.removed();
    mouthEmptied();
    const Tag::Ptr card = m_currCard;
    emit cardRemoved(card);
    setCurrCard(Tag::Ptr());
    // The mouth is free now, not once a late status says so.
    checkState();
}

// Refusals counted while the record did not know of the card that kept the mouth occupied (a
// status late or frozen) say nothing once it has gone: the next eject is the trial, not one a
// back-off later.
void CardIssuer::mouthEmptied()
{
    m_ejects->trial(QStringLiteral("Mouth shown empty : the next eject decides"));
}

void CardIssuer::resolve(Deferred<Result> deferred, const Tag::Ptr &card)
{
    deferred.resolve(Result(card, QString()));
}

void CardIssuer::reject(Deferred<Result> deferred, const QString &text, bool readerFault)
{
    logError(QStringLiteral("ERROR: ") + LogQuote::quote(text));
    Result result(Tag::Ptr(), text);
    result.readerFault = readerFault;
    if (readerFault)
        noteReaderFault();
    deferred.reject(result);
}

void CardIssuer::rejectReader(Deferred<Result> deferred, const QString &text, bool answered, const QString &card)
{
    logError(QStringLiteral("ERROR: ") + LogQuote::quote(text));
    Result result(Tag::Ptr(), text);
    result.readerFault = m_health->failed(answered);
    result.readerRefused = answered && !result.readerFault;
    if (result.readerFault)
        noteReaderFault(card);
    deferred.reject(result);
}

// A reader may refuse a command as its update begins and only report Updating just after: the
// card it refused is judged once the reader has had a moment to say so. Found no longer serving,
// the reader refused for its own sake and the card is not to blame.
void CardIssuer::judgeRefusal(const Result &failure, std::function<void(Result)> judged)
{
    auto judge = [this, failure, judged] {
        Result result = failure;
        if (result.readerRefused && !readerServes()) {
            logWarn(QStringLiteral("WARN: Reader stopped serving after refusing : ")
                    + RFID::stateToStr(m_rfid.state()));
            result.readerFault = true;
            result.readerRefused = false;
            noteReaderFault();
        }
        judged(result);
    };
    if (!failure.readerRefused) {
        judge();
        return;
    }
    m_health->afterRefusal(judge);
}

Deferred<CardIssuer::Result> CardIssuer::operation()
{
    Deferred<Result> d;
    ++m_operations;
    auto ended = guarded([this](Result) { operationEnded(); });
    d.done(ended).fail(ended);
    return d;
}

void CardIssuer::operationEnded()
{
    if (--m_operations > 0 || m_endCheckPending)
        return;
    m_endCheckPending = true;
    // On the next turn: whoever waited for the operation acts on its result first.
    QTimer::singleShot(0, this, [this] {
        m_endCheckPending = false;
        if (m_operations > 0)
            return;
        if (!m_waiting.isEmpty()) {
            m_waiting.takeFirst()();
            return;
        }
        emit settled();
    });
}

Deferred<CardIssuer::Result> CardIssuer::whenFree(std::function<Deferred<Result>()> start)
{
    if (!busy())
        return start();
    logInfo(QStringLiteral("Waiting for the card operation under way"));
    Deferred<Result> d;
    m_waiting.append([d, start] { passOn(start(), d); });
    return d;
}

// Every chain that found or wrote a card ends by switching the reader off.
// Without a card written the operation has not done its work until the
// reader is off, so a failing disable fails it. After a completed write the
// card is done: the failing disable is only worth a warning.
void CardIssuer::disableReader(Deferred<Result> deferred, const Tag::Ptr &card, bool afterWrite)
{
    m_rfid.disable()
        .done(guarded([this, deferred, card](RFID::Result) {
            logInfo(QStringLiteral("RFID disabled"));
            resolve(deferred, card);
        }))
        .fail(guarded([this, deferred, card, afterWrite](RFID::Result r) {
            const QString text = QStringLiteral("RFID disable failed : ") + r.error;
            if (afterWrite) {
                logWarn(QStringLiteral("WARN: ") + LogQuote::quote(text));
                resolve(deferred, card);
            } else {
                rejectReader(deferred, text, r.answered);
            }
        }));
}

// Switches the field on and waits for the card in it. A refused switch
// rejects with "RFID enable failed : ", no card with `notFound`, each
// followed by the reader's text; the reader is then left on.
void CardIssuer::searchCard(Deferred<Result> deferred, const QString &notFound, std::function<void(Tag::Ptr)> found)
{
    m_health->searching();
    m_rfid.enable(false)
        .done(guarded([this, deferred, notFound, found](RFID::Result) {
            logInfo(QStringLiteral("RFID enabled."));
            m_rfid.waitCardFound(1000)
                .done(guarded([this, found](RFID::Result result) {
                    logInfo(QStringLiteral("Card found : ") + uidOf(result.card));
                    m_health->found();
                    found(result.card);
                }))
                .fail(guarded([this, deferred, notFound](RFID::Result r) {
                    // Only a reader still searching has looked at the card and not seen it.
                    const bool searched = m_rfid.state() == RFID::Searching;
                    reject(deferred, notFound + r.error, !searched);
                }));
        }))
        .fail(guarded([this, deferred](RFID::Result r) {
            rejectReader(deferred, QStringLiteral("RFID enable failed : ") + r.error, r.answered);
        }));
}

// A dispenser request that makes the whole operation: its success resolves
// with no card, its refusal rejects with `failed` and the description.
void CardIssuer::dispenserRequest(Deferred<Dispenser::Result> request, Deferred<Result> deferred, const QString &failed)
{
    request.done(guarded([this, deferred](Dispenser::Result) { resolve(deferred, Tag::Ptr()); }))
        .fail(guarded([this, deferred, failed](Dispenser::Result r) { reject(deferred, failed + r.description); }));
}

// A card whose uid could not be read is binned; the read's failure is
// reported once the dispenser has answered, whatever it answered.
void CardIssuer::disposeUnread(Deferred<Result> deferred, const Result &failedRead, bool test)
{
    auto report = [deferred, failedRead] { deferred.reject(failedRead); };
    dispose(test).done([report](Result) { report(); }).fail([report](Result) { report(); });
}

// ---------------------------------------------------------------------------
// Preparation and issue

Deferred<CardIssuer::Result> CardIssuer::moveCardOnRfid()
{
    Deferred<Result> d = operation();
    logInfo(QStringLiteral("Moving card on RFID"));
    // However it came there, a card is at the reader now.
    d.done(guarded([this](Result) { m_custody.placedAtReader(); }));
    // Never behind or in place of a driver's card.
    if (refusedByCustody(d, CardCustody::Operation::Prepare))
        return d;

    if (cardAtReader()) {
        logWarn(QStringLiteral("WARN: Card already present. Skipping."));
        resolve(d, Tag::Ptr());
        return d;
    }

    // Any card in the mouth that is nobody's (a self-test's too) is taken in; a driver's never is
    // (the preparation and the issue refuse while one waits there).
    if (cardAtMouth()
        && CardCustody::rule(m_custody.mouthOwner(), CardCustody::Operation::RetractAsBlank) == CardCustody::Rule::Allowed) {
        logWarn(QStringLiteral("WARN: Card in mouth. Retracting."));
        m_dispenser.accept()
            .done(guarded([this, d](Dispenser::Result) {
                m_custody.retractAnswered();
                resolve(d, Tag::Ptr());
            }))
            .fail(guarded([this, d](Dispenser::Result r) {
                mouthRefused(r);
                reject(d, QStringLiteral("Accept failed : ") + r.description);
            }));
        return d;
    }

    m_dispenser.issue()
        .done(guarded([this, d](Dispenser::Result) {
            m_custody.dispensed();
            resolve(d, Tag::Ptr());
        }))
        .fail(guarded([this, d](Dispenser::Result r) {
            // The dispenser service answers 14 for a dispense that still put a card in place.
            if (r.code == 14) {
                resolve(d, Tag::Ptr());
                return;
            }
            // 3: the stack is empty, whatever a late status still shows; asked again for each
            // driver, it would let every one in for no card.
            if (r.code == 3) {
                m_custody.stackEmptyAnswered();
                checkState();
            }
            reject(d, QStringLiteral("Issue failed : ") + r.description);
        }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::readCardUid()
{
    Deferred<Result> d = operation();
    logInfo(QStringLiteral("Reading card UID"));

    const Tag::Ptr known = m_rfid.activeCard();
    if (m_rfid.state() == RFID::CardFound && known) {
        logInfo(QStringLiteral("Card already present : ") + uidOf(known));
        disableReader(d, known, false);
        return d;
    }

    searchCard(d, QStringLiteral("Failed to find card : "), [this, d](Tag::Ptr found) {
        setCurrCard(found);
        disableReader(d, found, false);
    });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::prepareCard(std::function<bool()> wanted)
{
    return whenFree([this, wanted] {
        if (!wanted || wanted())
            return prepareNow();
        return withdrawn(QStringLiteral("Card preparation withdrawn"));
    });
}

// An operation that waited its turn for one who is gone (an engine stopped or replaced meanwhile):
// settled as an operation of its own, so the next one waiting starts after it.
Deferred<CardIssuer::Result> CardIssuer::withdrawn(const QString &what)
{
    Deferred<Result> d = operation();
    logWarn(QStringLiteral("WARN: %1 : nobody waits for it any more").arg(what));
    d.reject(Result(Tag::Ptr(), what));
    return d;
}

// A card moved or written now would be binned by the reader's refusals, or be left half done.
bool CardIssuer::refusedUnableToServe(Deferred<Result> deferred)
{
    if (canServe())
        return false;
    const QString reason = m_reason.isEmpty() ? QStringLiteral("Card issuer not ready") : m_reason;
    logWarn(QStringLiteral("WARN: Card issuer cannot serve : ") + reason);
    deferred.reject(Result(Tag::Ptr(), reason));
    return true;
}

Deferred<CardIssuer::Result> CardIssuer::prepareNow()
{
    Deferred<Result> d = operation();
    logInfo(QStringLiteral("Preparing card"));

    // Owed to its driver, the card at the reader is handed back whatever else the lane can do.
    const bool onlyOwed = m_state == Error && m_reason == DriversCardAtReader;
    if ((!onlyOwed && refusedUnableToServe(d)) || refusedForDriversCard(d))
        return d;
    // A driver's card at the reader goes back to its driver first: the preparation then meets it
    // in the mouth, and nothing is served until it is taken.
    if (CardCustody::rule(m_custody.readerOwner(), CardCustody::Operation::Prepare) == CardCustody::Rule::HandBackFirst) {
        logWarn(QStringLiteral("WARN: Driver's card at the reader. Returned to its driver first"));
        returnToDriver()
            .done(guarded([this, d](Result) {
                if (!refusedForDriversCard(d))
                    reject(d, DriversCardAtReader);
            }))
            .fail(guarded([this, d](Result) { reject(d, DriversCardAtReader); }));
        return d;
    }

    moveCardOnRfid()
        .done(guarded([this, d](Result) {
            // Brought there for the next driver: the re-check of a silent reader may write it.
            m_custody.movedToReader(CardCustody::Owner::Blank);
            readCardUid()
                .done(guarded([this, d](Result read) {
                    m_custody.readerRead(read.card ? read.card->uid() : QString());
                    d.resolve(read);
                    emit cardPrepared(read.card);
                }))
                .fail(guarded([this, d](Result failedRead) {
                    judgeRefusal(failedRead, guarded([this, d](Result failed) {
                        // The card left meanwhile: the field was empty, which says nothing of any card.
                        if (!cardAtReader()) {
                            logWarn(QStringLiteral("WARN: No card on RFID. Nothing to dispose."));
                            d.reject(failed);
                            return;
                        }
                        if (!failed.readerFault) {
                            disposeUnread(d, failed, false);
                            return;
                        }
                        logWarn(QStringLiteral("WARN: Reader fault. Card left on RFID : ") + uidOf(m_currCard));
                        d.reject(failed);
                    }));
                }));
        }))
        .fail([d](Result r) { d.reject(r); });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::createCard(Card::Ptr card)
{
    Deferred<Result> d = operation();
    logInfo(QStringLiteral("Creating card : %1").arg(card ? LogQuote::quote(card->name()) : QString()));
    if (!card) {
        reject(d, QStringLiteral("Create card failed : no card data"));
        return d;
    }

    searchCard(d, QStringLiteral("Card search failed : "), [this, d, card](Tag::Ptr) {
        m_rfid.createCard(card->name())
            .done(guarded([this, d, card](RFID::Result created) {
                logInfo(QStringLiteral("Writing card : ") + uidOf(created.card));
                m_rfid.writeCard(card)
                    .done(guarded([this, d](RFID::Result written) {
                        logInfo(QStringLiteral("Card written successfully : ") + uidOf(written.card));
                        readerWorked();
                        m_custody.forgetReaderCard(); // a driver's now
                        setCurrCard(written.card);
                        resetFailCount();
                        disableReader(d, written.card, true);
                    }))
                    .fail(guarded([this, d](RFID::Result r) {
                        rejectReader(d, QStringLiteral("Write card failed : ") + r.error, r.answered);
                    }));
            }))
            .fail(guarded([this, d](RFID::Result r) {
                rejectReader(d, QStringLiteral("Create card failed : ") + r.error, r.answered);
            }));
    });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::writeCard(Card::Ptr card)
{
    Deferred<Result> d = operation();
    if (!card) {
        reject(d, QStringLiteral("Write card failed : no card data"));
        return d;
    }
    logInfo(QStringLiteral("Writing card : uid=%1 name=%2").arg(LogQuote::quote(card->uid()), LogQuote::quote(card->name())));
    // Now the write decides whether the reader did what was asked.
    m_custody.writing();

    m_rfid.writeCard(card)
        .done(guarded([this, d](RFID::Result written) {
            logInfo(QStringLiteral("Card written successfully : ") + uidOf(written.card));
            readerWorked();
            m_custody.written();
            setCurrCard(written.card);
            disableReader(d, written.card, true);
        }))
        .fail(guarded([this, d, uid = card->uid()](RFID::Result r) {
            // A driver's card written back: its driver trying it again counts once.
            rejectReader(d, QStringLiteral("Write card failed : ") + r.error, r.answered, uid);
        }));
    return d;
}

// A card that failed while being created sits on the reader and is binned
// (and counted). Only the sensor knows whether it is still there: a card the
// driver took or that was disposed meanwhile is not disposed again.
void CardIssuer::disposeAfterFailedIssue()
{
    if (!cardAtReader()) {
        logWarn(QStringLiteral("WARN: No card on RFID. Nothing to dispose."));
        return;
    }
    dispose(false);
}

Deferred<CardIssuer::Result> CardIssuer::issueCard(Card::Ptr card, std::function<bool()> wanted)
{
    return whenFree([this, card, wanted] {
        if (!wanted || wanted())
            return issueNow(card);
        return withdrawn(QStringLiteral("Card issue withdrawn"));
    });
}

Deferred<CardIssuer::Result> CardIssuer::issueNow(Card::Ptr card)
{
    Deferred<Result> d = operation();
    // The card on the reader needs nothing from the stack: an empty cartridge refuses only the
    // cards still to come, not the one its driver was let in for.
    const bool onlyStackEmpty = m_state == Error && m_reason == NoMoreCards;
    if ((!(m_currCard && onlyStackEmpty) && refusedUnableToServe(d)) || refusedForDriversCard(d)
        || refusedByCustody(d, CardCustody::Operation::WriteFor))
        return d;

    // Only a failure of the creation leaves a card to dispose: a refused
    // preparation moved nothing, and one that failed reading has already
    // disposed (and counted) its card. A reader that failed says nothing
    // against the card.
    auto create = guarded([this, d, card]() {
        createCard(card)
            .done([d](Result r) { d.resolve(r); })
            .fail(guarded([this, d](Result failedCreate) {
                judgeRefusal(failedCreate, guarded([this, d](Result r) {
                    if (r.readerFault)
                        logWarn(QStringLiteral("WARN: Reader fault. Card left on RFID : ") + uidOf(m_currCard));
                    else
                        disposeAfterFailedIssue();
                    d.reject(r);
                }));
            }));
    });

    if (m_currCard) {
        logInfo(QStringLiteral("Card present. Creating."));
        create();
    } else {
        logWarn(QStringLiteral("WARN: Card not present. Preparing."));
        prepareNow().done([create](Result) { create(); }).fail([d](Result r) { d.reject(r); });
    }
    return d;
}

// ---------------------------------------------------------------------------
// Presentation, retraction and disposal

Deferred<CardIssuer::Result> CardIssuer::eject()
{
    return ejectFor(CardCustody::Owner::Driver);
}

Deferred<CardIssuer::Result> CardIssuer::ejectFor(CardCustody::Owner taker)
{
    Deferred<Result> d = operation();
    logInfo(QStringLiteral("Ejecting card"));

    const bool wasInMouth = m_dispenser.cardInMouth();
    m_dispenser.eject()
        .done(guarded([this, d, wasInMouth, taker](Dispenser::Result) {
            m_ejects->worked();
            // Gone from the reader, whatever a late status still shows there.
            const bool readAsIs = m_custody.readAsIs();
            m_custody.ejectAnswered();
            sensorConfirmation(&m_dispenser, wasInMouth, m_dispenser.cardInMouth(), &Dispenser::cardInMouthChanged)
                .done(guarded([this, d, taker, readAsIs]() {
                    logInfo(QStringLiteral("Card ejected successfully"));
                    if (taker == CardCustody::Owner::Driver && readAsIs)
                        readerWorked();
                    m_custody.ejected(taker, m_custody.atMouth());
                    announceOwed();
                    const Tag::Ptr card = m_currCard;
                    resolve(d, card);
                    emit cardEjected(card);
                }))
                .fail(guarded([this, d, taker]() {
                    // Answered as done, the card is in the mouth: only no status has shown it.
                    m_custody.ejected(taker, m_custody.atMouth());
                    announceOwed();
                    reject(d, MouthSensorTimeout);
                }));
        }))
        .fail(guarded([this, d](Dispenser::Result r) {
            // Every refusal counts, a driver's card owed back too: each is the dispenser keeping a
            // card from its taker. Not our time-out (the eject may have been carried out), nor
            // "no card at the reader" (10), which says nothing of the mouth, nor one while the mouth
            // is occupied: the card there (one a driver pushed in, say) is what refuses.
            if (r.code != -1 && r.code != 10 && !m_custody.mouthOccupied())
                m_ejects->fault();
            reject(d, QStringLiteral("Failed to eject card : ") + r.description);
        }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::retract()
{
    Deferred<Result> d = operation();
    logInfo(QStringLiteral("Retracting card : ") + uidOf(m_currCard));
    m_custody.retracted();
    announceOwed();

    const bool wasInRfid = m_dispenser.cardInRfid();
    m_dispenser.accept()
        .done(guarded([this, d, wasInRfid](Dispenser::Result) {
            m_custody.retractAnswered();
            sensorConfirmation(&m_dispenser, wasInRfid, m_dispenser.cardInRfid(), &Dispenser::cardInRfidChanged)
                .done(guarded([this, d]() {
                    logInfo(QStringLiteral("Retracted card : ") + uidOf(m_currCard));
                    resolve(d, Tag::Ptr());
                }))
                .fail(guarded([this, d]() { reject(d, QStringLiteral("Retract timeout")); }));
        }))
        .fail(guarded([this, d](Dispenser::Result r) {
            mouthRefused(r);
            reject(d, QStringLiteral("Accept failed : ") + r.description);
        }));
    return d;
}

// A card the dispenser refuses to pull in stays in the mouth: nothing can be served behind it. It
// is tried again after a back-off, longer each time the try is refused or gets no answer.
void CardIssuer::mouthRefused(const Dispenser::Result &refusal)
{
    if (!m_custody.atMouth())
        return;
    const bool stuck = m_custody.mouthStuck();
    // Not answered, a first pull-in says nothing of the card (it may have been carried out); one
    // of a card stuck there is a try that failed.
    if (refusal.code == -1 && !stuck)
        return;
    if (stuck) {
        m_mouthRetry->longer();
    } else {
        logWarn(QStringLiteral("WARN: Card in mouth cannot be taken in : ") + LogQuote::quote(refusal.description));
        m_custody.retractRefused();
        checkState();
    }
    logInfo(QStringLiteral("Pull-in tried again in %1 ms").arg(m_mouthRetry->wait()));
}

void CardIssuer::retryStuckMouth()
{
    if (!m_custody.mouthStuck())
        return;
    if (busy() || !dispenserCanMove()) {
        m_mouthRetry->wait();
        return;
    }
    logWarn(QStringLiteral("WARN: Taking in the card left in the mouth"));
    retract();
}

Deferred<CardIssuer::Result> CardIssuer::dispose(bool test)
{
    Deferred<Result> d = operation();
    logInfo(QStringLiteral("Disposing card : ") + uidOf(m_currCard));
    if (refusedByCustody(d, CardCustody::Operation::Dispose))
        return d;
    if (!test)
        incrFailCount();

    m_dispenser.dispose()
        .done(guarded([this, d](Dispenser::Result) {
            logInfo(QStringLiteral("Card disposed : ") + uidOf(m_currCard));
            // In the bin: the status that clears the reader's flag may still be on its way.
            readerEmptied(CardCustody::Word::Answer);
            resolve(d, Tag::Ptr());
        }))
        .fail(guarded([this, d](Dispenser::Result r) {
            reject(d, QStringLiteral("Dispose failed : ") + r.description);
        }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::waitRemoved(int seconds)
{
    Deferred<Result> d = operation();
    logInfo(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(seconds));

    m_dispenser.waitCollect(seconds)
        .done(guarded([this, d](Dispenser::Result) {
            auto collected = guarded([this, d]() {
                logInfo(QStringLiteral("Card collected successfully"));
                resolve(d, Tag::Ptr());
            });
            // The removal report comes before the status that clears the mouth: until then the
            // flags still show the card there, and the next operation would reach for it.
            if (!m_dispenser.cardInMouth()) {
                collected();
                return;
            }
            Utils::waitSignal(&m_dispenser, &Dispenser::cardInMouthChanged, 1000).done(collected).fail(collected);
        }))
        .fail(guarded([this, d](Dispenser::Result) {
            retract()
                .done(guarded([this, d](Result) { reject(d, QStringLiteral("Card not collected")); }))
                .fail(guarded([this, d](Result) {
                    reject(d, QStringLiteral("Card not collected and card retract failed"));
                }));
        }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::presentCard(int seconds)
{
    return whenFree([this, seconds] { return presentNow(seconds); });
}

Deferred<CardIssuer::Result> CardIssuer::presentNow(int seconds)
{
    Deferred<Result> d = operation();
    logInfo(QStringLiteral("Waiting for card to be collected (timeout=%1 sec)").arg(seconds));

    // The caller learns which card the driver took.
    auto collect = guarded([this, d, seconds](const Tag::Ptr &card) {
        waitRemoved(seconds)
            .done(guarded([this, d, card](Result) { resolve(d, card); }))
            .fail(guarded([this, d](Result) { reject(d, QStringLiteral("Card not collected")); }));
    });
    // No card is ejected into a mouth that holds one: the dispenser would refuse it, and the card
    // there waits to be taken.
    if (m_custody.mouthOccupied()) {
        reject(d, DriversCardWaits);
        return d;
    }
    eject()
        .done([collect](Result ejected) { collect(ejected.card); })
        .fail(guarded([this, d, collect, presented = m_currCard](Result r) {
            // Answered as done, the eject has put the card in the driver's reach: only the sensor
            // has not said so (a status late or frozen). It is waited for as any presented card.
            if (r.error == MouthSensorTimeout) {
                logWarn(QStringLiteral("WARN: Card ejected, not yet shown in the mouth"));
                // Its removal already reported, or a status already showing the mouth empty: taken.
                if (!m_custody.atMouth()) {
                    logInfo(QStringLiteral("Card collected successfully"));
                    resolve(d, presented);
                    return;
                }
                collect(presented);
                return;
            }
            reject(d, QStringLiteral("Eject failed: ") + r.error);
        }));
    return d;
}

// Asks the custody record, not the dispenser's flags: a status late or frozen neither shows a card
// that was taken nor hides one a report brought, and a card is weighed only once the whole status
// (or the insertion report) is read, whose it is included.
Deferred<CardIssuer::Result> CardIssuer::waitCardInRfid(int seconds)
{
    Deferred<Result> d;
    logInfo(QStringLiteral("Waiting for card to be placed on Rfid : timeout=") + QString::number(seconds)
            + QStringLiteral(" sec"));

    // A card only a status shows, taken for a driver's on that alone, may still be the test's own:
    // its insertion report, which follows the status, says whose it is. With no report soon it was
    // there before (a driver's), and the wait ends on it all the same.
    auto byStatusAlone = [this] {
        const CardCustody::Place &reader = m_custody.reader();
        return reader.held() && reader.word == CardCustody::Word::Status && reader.owner == CardCustody::Owner::Driver;
    };
    auto arrived = [this, byStatusAlone] {
        return m_custody.atMouth() || (m_custody.reader().held() && !byStatusAlone());
    };
    if (arrived()) {
        resolve(d, m_currCard);
        return d;
    }
    auto *watch = new QObject(this);
    auto end = [this, watch] {
        QObject::disconnect(&m_dispenser, nullptr, watch, nullptr);
        watch->deleteLater();
    };
    auto found = [this, d, end] {
        if (d.state() != DeferredDataBase::Pending)
            return;
        end();
        resolve(d, m_currCard);
    };
    auto check = [watch, arrived, byStatusAlone, found] {
        if (arrived())
            found();
        else if (byStatusAlone())
            QTimer::singleShot(InsertionReportMs, watch, found);
    };
    check();
    // After the issuer's own handlers, which take the status or the report into the record.
    connect(&m_dispenser, &Dispenser::statusRead, watch, check);
    connect(&m_dispenser, &Dispenser::cardInserted, watch, check);
    if (seconds > 0) {
        QTimer::singleShot(seconds * 1000, watch, [this, d, end] {
            if (d.state() != DeferredDataBase::Pending)
                return;
            end();
            reject(d, QStringLiteral("Timeout"));
        });
    }
    return d;
}

// ---------------------------------------------------------------------------
// Acceptance and return

Deferred<CardIssuer::Result> CardIssuer::enableAccept()
{
    return switchAccept(true, false);
}

Deferred<CardIssuer::Result> CardIssuer::disableAccept()
{
    // Once asked, a self-test's wait for a card is over: whatever comes in is a driver's.
    return switchAccept(false, false);
}

// Whose a card taken in is follows what the dispenser answered: the custody record keeps the
// requests and their answers.
Deferred<CardIssuer::Result> CardIssuer::switchAccept(bool on, bool selfTest)
{
    Deferred<Result> d;
    logInfo(on ? QStringLiteral("Enabling automatic card acceptance") : QStringLiteral("Disabling automatic card acceptance"));
    const int asked = m_custody.acceptAsked(on, selfTest);
    const Deferred<Dispenser::Result> request = on ? m_dispenser.enableAccept() : m_dispenser.disableAccept();
    request.done(guarded([this, asked, on, selfTest](Dispenser::Result) { m_custody.acceptAnswered(asked, on, selfTest); }));
    dispenserRequest(request, d, QString());
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::acceptCard(int seconds)
{
    Deferred<Result> d;
    // Only a self-test waits for a card this way: the card that comes once the dispenser has
    // answered is the test's, unless the lane may still take cards in.
    d.fail(guarded([this](Result) { m_custody.selfTestWaitEnded(); }));
    switchAccept(true, true)
        .done(guarded([this, d, seconds](Result) { passOn(waitCardInRfid(seconds), d); }))
        .fail([d](Result r) { d.reject(r); });
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::collectCard()
{
    Deferred<Result> d = operation();
    logInfo(QStringLiteral("Collecting card : uid=") + uidOf(m_currCard));
    // A driver's card at the reader goes back to its driver, never into the bin.
    if (refusedByCustody(d, CardCustody::Operation::Dispose))
        return d;
    m_dispenser.dispose()
        .done(guarded([this, d](Dispenser::Result) {
            // In the bin: the status that clears the reader's flag may still be on its way.
            readerEmptied(CardCustody::Word::Answer);
            m_rfid.disable()
                .done(guarded([this, d](RFID::Result) { resolve(d, Tag::Ptr()); }))
                .fail(guarded([this, d](RFID::Result r) {
                    reject(d, QStringLiteral("RFID disable failed : ") + r.error);
                }));
        }))
        .fail(guarded([this, d](Dispenser::Result r) { reject(d, r.description); }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::waitInserted(int seconds)
{
    Deferred<Result> d;
    logInfo(QStringLiteral("Waiting for card to be inserted : timeout=") + QString::number(seconds)
            + QStringLiteral(" sec"));
    Utils::waitSignal(this, &CardIssuer::cardInserted, seconds > 0 ? seconds * 1000 : 0)
        .done(guarded([this, d]() { resolve(d, m_currCard); }))
        .fail(guarded([this, d]() { reject(d, QStringLiteral("Timeout")); }));
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::readCard(int insertion)
{
    Deferred<Result> d = operation();
    logInfo(QStringLiteral("Reading card"));

    searchCard(d, QStringLiteral("Failed to find card : "), [this, d, insertion](Tag::Ptr found) {
        if (insertion && m_custody.readerInsertion() != insertion) {
            d.reject(Result(Tag::Ptr(), QStringLiteral("Inserted card left the reader")));
            return;
        }
        m_rfid.readCard(QStringLiteral("auto"), 1)
            .done(guarded([this, d](RFID::Result read) {
                logInfo(QStringLiteral("Card read successfully"));
                setCurrCard(read.card);
                resolve(d, read.card);
            }))
            .fail(guarded([this, d, uid = found ? found->uid() : QString()](RFID::Result r) {
                // A driver's card: its driver trying it again counts once.
                rejectReader(d, QStringLiteral("Failed to read card : ") + r.error, r.answered, uid);
            }));
    });
    return d;
}

void CardIssuer::onCardInserted()
{
    logInfo(QStringLiteral("Card inserted"));
    // A driver's card is on its way to the reader: nothing there is the lane's to write. The
    // report may overtake the status that shows the card at the reader.
    m_custody.inserted();
    const int insertion = m_custody.readerInsertion();
    // The card may leave before its read ends (a self-test bins it on the status that shows it):
    // the read is then over, and whatever it met is another insertion's to announce or give back.
    auto left = [this, insertion] {
        if (m_custody.readerInsertion() == insertion)
            return false;
        logWarn(QStringLiteral("WARN: Inserted card left the reader before it was read"));
        return true;
    };
    // Busy until the card has been announced (or given back): until then it is nobody's stray.
    ++m_operations;
    readCard(insertion)
        .done(guarded([this, left](Result r) {
            const Card::Ptr card = Card::fromTag(r.card);
            if (left()) {
                operationEnded();
                return;
            }
            if (card) {
                logInfo(QStringLiteral("Card read successfully : uid=%1 name=%2")
                            .arg(LogQuote::quote(card->uid()), LogQuote::quote(card->name())));
                setCurrCard(card);
                // Read as asked: written back, or handed back as it is, the reader has done its part.
                m_custody.insertedRead(card->uid());
                emit cardInserted(card);
            } else {
                logError(QStringLiteral("ERROR: Invalid card : uid=%1").arg(uidOf(r.card)));
                returnUnreadCard();
            }
            operationEnded();
        }))
        .fail(guarded([this, left](Result r) {
            if (!left()) {
                logError(QStringLiteral("ERROR: Read card failed : ") + LogQuote::quote(r.error));
                returnUnreadCard();
            }
            operationEnded();
        }));
}

// A driver's card we cannot use goes back to the mouth rather than staying
// inside unnoticed; one that has already left the reader is not chased. While
// no status has come since the insertion report (a status late or frozen), the
// flags cannot tell: the next status read does.
void CardIssuer::returnUnreadCard()
{
    if (m_custody.readerReported()) {
        logWarn(QStringLiteral("WARN: Unread card not reported on RFID yet. Returned once the dispenser reports it"));
        m_custody.oweReturn(true);
        checkState();
        return;
    }
    handBackUnread();
}

void CardIssuer::handBackUnread()
{
    if (!m_custody.atReader()) {
        logWarn(QStringLiteral("WARN: Unread card no longer on RFID"));
        return;
    }
    if (m_custody.readerOwner() == CardCustody::Owner::SelfTest)
        return; // the self-test that waited for it deals with it
    logWarn(QStringLiteral("WARN: Returning unread card to the mouth"));
    returnToDriver();
}

Deferred<CardIssuer::Result> CardIssuer::returnToDriver()
{
    using Owner = CardCustody::Owner;
    // A self-test's card left at the reader was never a driver's: one the test brought from the
    // stack is binned as the test's, one put in for the test is given out as nobody's.
    if (m_custody.readerOwner() == Owner::SelfTest && m_custody.readerInsertion() == 0) {
        logWarn(QStringLiteral("WARN: Card at the reader is a self-test's. Disposed of as the test's"));
        return dispose(true);
    }
    m_custody.handBackAsked();
    const Owner owner = m_custody.readerOwner();
    const bool nobodys = owner == Owner::Blank || owner == Owner::SelfTest;
    const Deferred<Result> d = ejectFor(nobodys ? Owner::Nobody : Owner::Driver);
    d.done(guarded([this](Result) { announceOwedReturn(); }))
        .fail(guarded([this](Result) {
            // Left at the reader: still its driver's, and given back as soon as it can be.
            if (m_custody.driversCardAtReader())
                oweReturn();
        }));
    return d;
}

bool CardIssuer::dispenserCanMove() const
{
    return m_dispenser.active() && !m_dispenser.isJammed() && !m_dispenser.isDoorOpen();
}

void CardIssuer::oweReturn()
{
    m_custody.oweReturn(true);
    m_dispenserNews = false;
    m_returnRetry->start();
    announceOwedReturn();
}

void CardIssuer::retryOwedReturn()
{
    if (!returnOwed()) {
        announceOwedReturn();
        return;
    }
    // An unread card only its insertion report puts at the reader waits for a status to show it:
    // one that left meanwhile is not chased.
    if (!m_custody.atReader() && m_custody.readerUid().isEmpty())
        return;
    // Whatever the reader or the fail count says: only the dispenser moves the card. The status
    // that clears its fault, or the end of the operation under way, tries again.
    if (busy() || !dispenserCanMove()) {
        m_returnRetry->start();
        return;
    }
    logWarn(QStringLiteral("WARN: Returning the card owed to its driver : ")
            + LogQuote::quote(m_custody.readerUid().isEmpty() ? QStringLiteral("<not read>") : m_custody.readerUid()));
    returnToDriver();
}

void CardIssuer::announceOwedReturn()
{
    const bool owed = returnOwed();
    if (!owed)
        m_returnRetry->stop();
    if (owed == m_returnOwedAnnounced)
        return;
    m_returnOwedAnnounced = owed;
    // While it is owed the issuer cannot serve.
    checkState();
    emit returnOwedChanged();
    announceOwed();
}

bool CardIssuer::refusedByCustody(Deferred<Result> deferred, CardCustody::Operation operation)
{
    using Rule = CardCustody::Rule;
    if (CardCustody::rule(m_custody.readerOwner(), operation) != Rule::Allowed) {
        reject(deferred, DriversCardAtReader);
        return true;
    }
    if (operation != CardCustody::Operation::Dispose
        && CardCustody::rule(m_custody.mouthOwner(), operation) != Rule::Allowed) {
        reject(deferred, DriversCardWaits);
        return true;
    }
    return false;
}

Deferred<CardIssuer::Result> CardIssuer::returnCard(Card::Ptr card)
{
    return whenFree([this, card] { return returnNow(card); });
}

Deferred<CardIssuer::Result> CardIssuer::returnNow(Card::Ptr card)
{
    Deferred<Result> d = operation();
    writeCard(card)
        .done(guarded([this, d](Result) {
            resetFailCount();
            eject()
                .done([d](Result ejected) { d.resolve(ejected); })
                .fail(guarded([this, d](Result failed) {
                    // Answered as done, the eject has put the card in its driver's reach: only
                    // the sensor has not said so (a status late or frozen). The card is theirs.
                    if (failed.error != MouthSensorTimeout) {
                        d.reject(failed);
                        return;
                    }
                    logWarn(QStringLiteral("WARN: Card written back and ejected, not yet shown in the mouth"));
                    resolve(d, m_currCard);
                }));
        }))
        .fail(guarded([this, d, card](Result failed) {
            // A driver's card is never binned: a serving reader's refusals are counted as the
            // cards a vending lane bins, or a reader refusing every write-back would fail each
            // driver while the lane says Ready. One that stopped serving as it refused counts
            // against itself instead. A binned card cannot come back; a driver's can, and its
            // driver trying it again says nothing new of the lane.
            const QString uid = card->uid();
            judgeRefusal(failed, guarded([this, d, uid](Result judged) {
                if (judged.readerRefused)
                    incrFailCount(uid);
                d.reject(judged);
            }));
        }));
    return d;
}

// ---------------------------------------------------------------------------
// Self-tests

// A run at a reader that does not serve bins the cards it cannot read, and one at a dispenser that
// reports a fault forces it. An empty stack or a record of bad cards does neither: the tests count
// no failures, and a dispense from an empty stack gets the dispenser's own answer.
QString CardIssuer::selfTestRefusal() const
{
    if (driversCardInMouth())
        return DriversCardWaits;
    if (m_custody.driversCardAtReader())
        return DriversCardAtReader;
    const bool noCardsOnly = m_state == Error && (m_reason == NoMoreCards || m_reason == TooManyFailures);
    if (!canServe() && !noCardsOnly)
        return QStringLiteral("Card issuer cannot serve : ")
               + (m_reason.isEmpty() ? QStringLiteral("not ready") : m_reason);
    return QString();
}

Deferred<CardIssuer::Result> CardIssuer::testDispense()
{
    Deferred<Result> d = operation();
    auto pass = [d](Result r) { d.reject(r); };
    if (refusedByCustody(d, CardCustody::Operation::SelfTest))
        return d;

    moveCardOnRfid()
        .done(guarded([this, d, pass](Result) {
            m_custody.movedToReader(CardCustody::Owner::SelfTest);
            // A driver put a card in as the test began: it is theirs, not the test's.
            if (refusedByCustody(d, CardCustody::Operation::SelfTest)) {
                oweReturn();
                return;
            }
            readCardUid()
                .done(guarded([this, d, pass](Result) {
                    ejectFor(CardCustody::Owner::SelfTest)
                        .done(guarded([this, d, pass](Result) {
                            // The eject is confirmed by the mouth flag of a status document
                            // whose reader flag is not applied yet: the retract must see the
                            // whole document, or it waits for a change that already came.
                            QTimer::singleShot(0, this, [this, d, pass] {
                                if (refusedByCustody(d, CardCustody::Operation::SelfTest))
                                    return;
                                retract()
                                    .done(guarded([this, d](Result) { passOn(dispose(true), d); }))
                                    .fail(pass);
                            });
                        }))
                        .fail(pass);
                }))
                .fail(guarded([this, d](Result failedRead) {
                    // As for a preparation: a reader that failed, or refused as it stopped
                    // serving, says nothing against the card, which stays on the reader.
                    judgeRefusal(failedRead, guarded([this, d](Result failed) {
                        if (!cardAtReader()) {
                            logWarn(QStringLiteral("WARN: No card on RFID. Nothing to dispose."));
                            d.reject(failed);
                        } else if (failed.readerFault) {
                            logWarn(QStringLiteral("WARN: Reader fault. Card left on RFID : ") + uidOf(m_currCard));
                            d.reject(failed);
                        } else {
                            disposeUnread(d, failed, true);
                        }
                    }));
                }));
        }))
        .fail(pass);
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::testAcceptEject()
{
    Deferred<Result> d = operation();
    Deferred<Result> outcome;
    // The run's wait for a card switched acceptance on: left on, a card pushed into the
    // mouth of the restarted lane would be drawn in and kept.
    acceptOffAfter(outcome, d);
    auto ended = guarded([this](Result) { m_custody.selfTestWaitEnded(); });
    d.done(ended).fail(ended);

    // Where the cards are as the record has them: a status late or frozen may still show one taken.
    if (refusedByCustody(outcome, CardCustody::Operation::SelfTest)) {
    } else if (m_custody.atMouth()) {
        logInfo(QStringLiteral("Card in mouth. Retracting."));
        retract()
            .done(guarded([this, outcome](Result) { passOn(ejectFor(CardCustody::Owner::SelfTest), outcome); }))
            .fail([outcome](Result r) { outcome.reject(r); });
    } else if (m_custody.reader().held()) {
        logInfo(QStringLiteral("Card in RFID. Ejecting."));
        passOn(ejectFor(CardCustody::Owner::SelfTest), outcome);
    } else {
        reject(outcome, QStringLiteral("No card found"));
    }
    return d;
}

Deferred<CardIssuer::Result> CardIssuer::testAcceptDispose()
{
    Deferred<Result> d = operation();
    Deferred<Result> outcome;
    acceptOffAfter(outcome, d);
    auto ended = guarded([this](Result) { m_custody.selfTestWaitEnded(); });
    d.done(ended).fail(ended);

    auto pass = [outcome](Result r) { outcome.reject(r); };
    auto disposeCard = guarded([this, outcome](Result) { passOn(dispose(true), outcome); });

    if (refusedByCustody(outcome, CardCustody::Operation::SelfTest)) {
    } else if (m_custody.atMouth()) {
        logInfo(QStringLiteral("Card in mouth. Retracting and disposing."));
        retract().done(disposeCard).fail(pass);
    } else if (m_custody.reader().held()) {
        logInfo(QStringLiteral("Card in RFID. Disposing."));
        disposeCard(Result());
    } else {
        logInfo(QStringLiteral("No card found. Waiting insert."));
        acceptCard(60).done(disposeCard).fail(pass);
    }
    return d;
}

// A card in the mouth that the first status of a running service shows was put there before we
// listened: after a restart, most likely the card the program before gave a driver. It is held as
// theirs, as that program held it, until taken or until the time given to take a card has passed.
// The kept status of a service that was down says nothing of the mouth: the first online one does.
void CardIssuer::holdFoundCard()
{
    if (!m_dispenser.cardInMouth() || m_custody.mouthOwner() != CardCustody::Owner::Nobody || busy())
        return;
    logWarn(QStringLiteral("WARN: Card found in the mouth. Held for its driver : timeout=%1 sec")
                .arg(m_foundCardHold->interval() / 1000));
    m_custody.holdMouthForDriver();
    m_foundCardHold->start();
}

bool CardIssuer::refusedForDriversCard(Deferred<Result> deferred)
{
    if (!driversCardInMouth())
        return false;
    if (!m_custody.mouthBlocks()) {
        m_custody.blockMouth();
        checkState();
    }
    reject(deferred, DriversCardWaits);
    return true;
}

// Whatever the test gave, the mouth stops taking cards in. A failure of the test is reported as
// it was; a failing switch-off fails a test that had passed, since the dispenser is left accepting.
void CardIssuer::acceptOffAfter(Deferred<Result> outcome, Deferred<Result> d)
{
    outcome
        .done(guarded([this, d](Result passed) {
            disableAccept()
                .done([d, passed](Result) { d.resolve(passed); })
                .fail([d](Result r) { d.reject(r); });
        }))
        .fail(guarded([this, d](Result failed) {
            disableAccept()
                .done([d, failed](Result) { d.reject(failed); })
                .fail([d, failed](Result) { d.reject(failed); });
        }));
}

} // namespace manager

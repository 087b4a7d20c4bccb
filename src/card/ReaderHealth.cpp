#include "card/ReaderHealth.h"

#include "card/RFID.h"

#include <QDebug>
#include <QTimer>

namespace manager {

namespace {

// Part of the issuer's log: its lines read as the issuer's.
void logWarn(const QString &text) { qWarning().noquote() << QStringLiteral("[CardIssuer] ") + text; }

} // namespace

ReaderHealth::ReaderHealth(RFID &rfid, QObject *parent)
    : QObject(parent)
    , m_rfid(rfid)
    , m_faults(new FaultRow(FaultLimit,
                            {QStringLiteral("Reader faults in a row : "),
                             QStringLiteral("Reader fault on the same card, not counted again : "), QString(),
                             QStringLiteral("Reader tried again in %1 ms"),
                             QStringLiteral("Reader on trial : the next operation decides"),
                             QStringLiteral("Reader answers again"), QStringLiteral("Reader answers again")},
                            this))
    , m_failures(new FaultRow(FailureLimit,
                              {QStringLiteral("Incremented fail counter : "),
                               QStringLiteral("Card failed again, not counted again : "), QString(),
                               QStringLiteral("Cards tried again in %1 ms"),
                               QStringLiteral("Cards on trial : the next card decides"),
                               QStringLiteral("Reset fail counter : 0"), QStringLiteral("Reset fail counter : 0")},
                              this))
    , m_recheck(new QTimer(this))
{
    connect(m_faults, &FaultRow::changed, this, &ReaderHealth::changed);
    connect(m_failures, &FaultRow::changed, this, &ReaderHealth::changed);
    m_recheck->setInterval(RecheckMs);
    connect(m_recheck, &QTimer::timeout, this, [this] {
        if (!outOfService()) {
            m_recheck->stop();
            return;
        }
        emit recheckDue();
    });
}

void ReaderHealth::setTiming(int recheckMs, int settleMs)
{
    m_recheck->setInterval(recheckMs);
    m_settleMs = settleMs;
}

void ReaderHealth::setTrialTiming(int trialMs, int trialMaxMs)
{
    m_faults->setTiming(trialMs, trialMaxMs);
    m_failures->setTiming(trialMs, trialMaxMs);
}

bool ReaderHealth::serves() const
{
    const RFID::State state = m_rfid.state();
    return state == RFID::Idle || state == RFID::Searching || state == RFID::CardFound;
}

// Silence costs no card, but a reader that keeps failing takes the lane out of service, or every
// driver would meet its time-outs at a terminal that says it is Ready. Out, it is re-checked and,
// whatever the re-check can prove, tried again after a back-off: the next operation is its trial.
void ReaderHealth::noteFault(const QString &card)
{
    m_faultPastSearch = m_faultPastSearch || m_found;
    m_found = false;
    if (outOfService())
        return;
    m_faults->fault(card);
    if (outOfService()) {
        m_toldUnproven = false;
        m_recheck->start();
    }
}

void ReaderHealth::worked()
{
    m_hungBlankBinned = false;
    m_faultPastSearch = false;
    m_found = false;
    m_recheck->stop();
    m_faults->worked();
}

bool ReaderHealth::heard()
{
    if (!m_faults->trial(QStringLiteral("Reader heard again")))
        return false;
    m_recheck->stop();
    return true;
}

// Moving between serving states (its field following a card) is no news of the reader; coming
// back to one (its service back, an update ended) is. The count is lowered before the caller
// derives its state, or it would announce "RFID not answering" for an instant on its way to serving.
void ReaderHealth::readerStateChanged()
{
    const bool nowServes = serves();
    const bool back = nowServes && !m_served;
    m_served = nowServes;
    if (back) {
        // Back into service, it starts afresh: what it failed at before says nothing of it now.
        m_faultPastSearch = false;
        heard();
    }
}

// A reader that finds the card and then fails (a collection lane's writes unanswered) would be let
// back by each search, and fail every next driver at a lane that said it was Ready.
bool ReaderHealth::recheckPassed(Recheck how)
{
    if (how == Recheck::Failed || how == Recheck::Hung)
        return false;
    if (how == Recheck::Searched && m_faultPastSearch) {
        if (!m_toldUnproven) {
            m_toldUnproven = true;
            logWarn(QStringLiteral("WARN: Reader re-check proves nothing of what failed. Waiting to hear the reader again"));
        }
        return false;
    }
    return heard();
}

bool ReaderHealth::binHungBlank()
{
    if (m_hungBlankBinned)
        return false;
    m_hungBlankBinned = true;
    return true;
}

// A reader may refuse a command as its update begins and only report Updating just after.
void ReaderHealth::afterRefusal(std::function<void()> judge)
{
    if (!serves()) {
        judge();
        return;
    }
    auto *window = new QTimer(this);
    window->setSingleShot(true);
    auto finish = [window, judge] {
        window->stop();
        window->deleteLater();
        judge();
    };
    connect(&m_rfid, &RFID::stateChanged, window, [this, window, finish] {
        if (window->isActive() && !serves())
            finish();
    });
    connect(window, &QTimer::timeout, window, finish);
    window->start(m_settleMs);
}

void ReaderHealth::noteFailure(const QString &card)
{
    m_failures->fault(card);
}

void ReaderHealth::resetFailures()
{
    m_failures->reset();
}

} // namespace manager

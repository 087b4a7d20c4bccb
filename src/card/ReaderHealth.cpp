#include "card/ReaderHealth.h"

#include "card/RFID.h"

#include <QDebug>
#include <QTimer>

namespace manager {

namespace {

// Part of the issuer's log: its lines read as the issuer's.
void logInfo(const QString &text) { qInfo().noquote() << QStringLiteral("[CardIssuer] ") + text; }

} // namespace

ReaderHealth::ReaderHealth(RFID &rfid, QObject *parent)
    : QObject(parent)
    , m_rfid(rfid)
    , m_recheck(new QTimer(this))
{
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

bool ReaderHealth::serves() const
{
    const RFID::State state = m_rfid.state();
    return state == RFID::Idle || state == RFID::Searching || state == RFID::CardFound;
}

// Silence costs no card, but a reader that keeps failing takes the lane out of service, or every
// driver would meet its time-outs at a terminal that says it is Ready.
void ReaderHealth::noteFault()
{
    if (outOfService())
        return;
    ++m_faults;
    logInfo(QStringLiteral("Reader faults in a row : ") + QString::number(m_faults));
    if (outOfService()) {
        m_recheck->start();
        emit changed();
    }
}

void ReaderHealth::worked()
{
    m_recheck->stop();
    if (m_faults == 0)
        return;
    m_faults = 0;
    logInfo(QStringLiteral("Reader answers again"));
    emit changed();
}

bool ReaderHealth::heard()
{
    if (!outOfService())
        return false;
    m_recheck->stop();
    m_faults = FaultLimit - 1;
    logInfo(QStringLiteral("Reader heard again"));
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
    if (back)
        heard();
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

void ReaderHealth::noteFailure()
{
    if (tooManyFailures())
        return;
    ++m_failures;
    logInfo(QStringLiteral("Incremented fail counter : ") + QString::number(m_failures));
    emit changed();
}

void ReaderHealth::resetFailures()
{
    if (m_failures == 0)
        return;
    m_failures = 0;
    logInfo(QStringLiteral("Reset fail counter : ") + QString::number(m_failures));
    emit changed();
}

} // namespace manager

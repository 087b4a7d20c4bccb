#include "card/EjectRefusals.h"

#include <QDebug>
#include <QTimer>

namespace manager {

namespace {

// Part of the issuer's log: its lines read as the issuer's.
void logInfo(const QString &text) { qInfo().noquote() << QStringLiteral("[CardIssuer] ") + text; }
void logWarn(const QString &text) { qWarning().noquote() << QStringLiteral("[CardIssuer] ") + text; }

} // namespace

EjectRefusals::EjectRefusals(QObject *parent)
    : QObject(parent)
    , m_trial(new QTimer(this))
{
    m_trial->setSingleShot(true);
    connect(m_trial, &QTimer::timeout, this, [this] {
        if (!outOfService())
            return;
        m_onTrial = true;
        m_count = Limit - 1;
        logInfo(QStringLiteral("Dispenser on trial : the next eject decides"));
        emit changed();
    });
}

void EjectRefusals::setTiming(int trialMs, int trialMaxMs)
{
    m_trialMs = qMax(1, trialMs);
    m_trialMaxMs = qMax(m_trialMs, trialMaxMs);
    if (!m_onTrial && !outOfService())
        m_backOffMs = m_trialMs;
}

void EjectRefusals::refused()
{
    // Out already (a driver's card owed back is retried meanwhile): the trial keeps its time.
    if (outOfService())
        return;
    ++m_count;
    logInfo(QStringLiteral("Ejects refused in a row : ") + QString::number(m_count));
    if (!outOfService())
        return;
    // Each trial refused again waits twice as long: a dispenser refusing for good is met by a
    // driver now and then, not by every one.
    m_backOffMs = m_onTrial ? qMin(2 * m_backOffMs, m_trialMaxMs) : m_trialMs;
    m_onTrial = false;
    logWarn(QStringLiteral("WARN: Dispenser refuses to eject"));
    logInfo(QStringLiteral("Ejects tried again in %1 ms").arg(m_backOffMs));
    m_trial->start(m_backOffMs);
    emit changed();
}

void EjectRefusals::completed()
{
    clear(QStringLiteral("Dispenser ejects again"));
}

void EjectRefusals::reset()
{
    clear(QStringLiteral("Reset eject refusals"));
}

void EjectRefusals::clear(const QString &why)
{
    m_trial->stop();
    m_onTrial = false;
    m_backOffMs = m_trialMs;
    if (m_count == 0)
        return;
    m_count = 0;
    logInfo(why);
    emit changed();
}

} // namespace manager

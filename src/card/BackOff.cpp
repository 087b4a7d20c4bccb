/*
 * Runs one single-shot timer whose wait() length doubles with each longer() up to the longest,
 * returns to the first on reset(), and emits over() when it expires.
 */
#include "card/BackOff.h"

#include <QTimer>

namespace manager {

BackOff::BackOff(QObject *parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &BackOff::over);
}

void BackOff::setTiming(int firstMs, int longestMs)
{
    // A back-off still at its first value follows the new first; otherwise it is clamped, so 8000
    // with bounds 1000 and 4000 becomes 4000.
    const bool atFirst = m_currentMs == m_firstMs;
    m_firstMs = qMax(1, firstMs);
    m_longestMs = qMax(m_firstMs, longestMs);
    m_currentMs = atFirst ? m_firstMs : qBound(m_firstMs, m_currentMs, m_longestMs);
}

int BackOff::wait()
{
    m_timer->start(m_currentMs);
    return m_currentMs;
}

void BackOff::longer()
{
    // Doubled in 64 bits, so a length near the int limit cannot overflow before the cap.
    m_currentMs = int(qMin<qint64>(2 * qint64(m_currentMs), m_longestMs));
}

void BackOff::cancel()
{
    m_timer->stop();
}

void BackOff::reset()
{
    m_timer->stop();
    m_currentMs = m_firstMs;
}

bool BackOff::waiting() const
{
    return m_timer->isActive();
}

} // namespace manager

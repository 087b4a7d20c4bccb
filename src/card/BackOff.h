#pragma once

#include <QObject>

class QTimer;

namespace manager {

// The wait before a device that failed is tried again: a first back-off, doubled by each trial
// that fails again, up to the longest. A device failing for good is then met now and then, not by
// every driver, and one that works again is back within the longest wait at most.
class BackOff : public QObject
{
    Q_OBJECT

public:
    static constexpr int FirstMs = 60 * 1000;
    static constexpr int LongestMs = 16 * 60 * 1000;

    explicit BackOff(QObject *parent = nullptr);

    // The first and the longest back-off (tests shorten them).
    void setTiming(int firstMs, int longestMs);
    // Starts the wait for the next trial; returns how long it is.
    int wait();
    // The trial failed: the next wait is twice as long, at most the longest.
    void longer();
    // Ends the wait early (a trial comes sooner); the back-off stays as long as it is.
    void cancel();
    // Ends the wait, and the next one starts from the first back-off.
    void reset();
    bool waiting() const;

signals:
    // Time for a trial.
    void over();

private:
    int m_firstMs = FirstMs;
    int m_longestMs = LongestMs;
    int m_currentMs = FirstMs;
    QTimer *m_timer;
};

} // namespace manager

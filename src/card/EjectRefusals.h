#pragma once

#include <QObject>

class QTimer;

namespace manager {

// The dispenser's ejects refused in a row, kept by the card issuer beside the reader's health. A
// dispenser that refuses every eject (its mouth sensor stuck on "occupied", say) would fail each
// driver at a lane that says it serves; after a few refusals in a row the issuer stops serving and
// tries again after a back-off. Nothing but a driver's eject can show that it ejects again (a blank
// put in the mouth with nobody there would be anybody's), so the trial is the next eject asked for:
// completed, the row is broken; refused, the issuer is out again at once and waits twice as long.
class EjectRefusals : public QObject
{
    Q_OBJECT

public:
    // Refusals in a row that take the issuer out. One less than the reader's fault limit: the
    // driver who meets the trial is then the fourth to fail, not the fifth.
    static constexpr int Limit = 3;
    // The first back-off before a trial, and the longest it grows to.
    static constexpr int TrialMs = 60 * 1000;
    static constexpr int TrialMaxMs = 16 * 60 * 1000;

    explicit EjectRefusals(QObject *parent = nullptr);

    // The first and the longest back-off (tests shorten them).
    void setTiming(int trialMs, int trialMaxMs);

    int count() const { return m_count; }
    bool outOfService() const { return m_count >= Limit; }
    // The dispenser answered an eject with a refusal (not our time-out: that says nothing of it).
    void refused();
    // The dispenser carried an eject out: the row is broken.
    void completed();
    // Seen to (the cartridge door opened, the dispenser stopped): it starts afresh.
    void reset();

signals:
    // The count changed in a way the issuer's state depends on.
    void changed();

private:
    void clear(const QString &why);

    int m_count = 0;
    // Let back on trial: one more refusal takes it out again, with a longer back-off.
    bool m_onTrial = false;
    int m_trialMs = TrialMs;
    int m_trialMaxMs = TrialMaxMs;
    int m_backOffMs = TrialMs;
    QTimer *m_trial;
};

} // namespace manager

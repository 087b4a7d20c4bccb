#pragma once

#include "card/BackOff.h"

#include <QObject>
#include <QSet>
#include <QString>

namespace manager {

// Faults of one kind in a row, counted against a device by the card issuer: at the limit the
// device is out, and after a back-off it is on trial, the next operation that needs it deciding:
// carried out, the row is broken; failed, it is out again at once and waits twice as long. A card
// named again in the same row is not counted again: one driver trying the same card once more
// says nothing new of the device.
class FaultRow : public QObject
{
    Q_OBJECT

public:
    // What the row logs, as the issuer's lines.
    struct Texts
    {
        QString counted; // followed by the count
        QString again;   // followed by the uid of a card named again
        QString out;     // a warning as the device goes out; empty: none
        QString backOff; // %1: the back-off in ms
        QString trial;   // the back-off is over
        QString worked;  // the row is broken
        QString reset;   // seen to: it starts afresh
    };

    FaultRow(int limit, const Texts &texts, QObject *parent = nullptr);

    // The first and the longest back-off (tests shorten them).
    void setTiming(int firstMs, int longestMs) { m_backOff->setTiming(firstMs, longestMs); }

    int count() const { return m_count; }
    bool outOfService() const { return m_count >= m_limit; }
    // One more fault, on `card` when it names one. Out already, nothing is counted: the trial
    // keeps its time.
    void fault(const QString &card = QString());
    // The device did what was asked: the row is broken.
    void worked();
    // Seen to (a technician at the device, the device restarted): it starts afresh.
    void reset();
    // Something says the device may work again (heard again, a check passed): the back-off ends
    // and the device is on trial at once. Returns whether it was out.
    bool trial(const QString &why);

signals:
    // The count changed.
    void changed();

private:
    void clear(const QString &why);

    const int m_limit;
    const Texts m_texts;
    int m_count = 0;
    // Let back on trial: one more fault takes it out again, with a longer back-off.
    bool m_onTrial = false;
    // The cards counted in the row.
    QSet<QString> m_cards;
    BackOff *m_backOff;
};

} // namespace manager

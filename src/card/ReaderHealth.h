#pragma once

#include "card/FaultRow.h"

#include <QObject>
#include <QString>

#include <functional>

class QTimer;

namespace manager {

class RFID;

// The health of the lane's card handling, kept by the card issuer beside what it knows of the
// cards: the reader's faults in a row, its trial once heard again or after a back-off, and the
// periodic re-check of a reader that stopped answering; and the cards that failed in a row ("Too
// many failures"). It decides nothing of where a card is or whose; the issuer derives its state
// from both.
class ReaderHealth : public QObject
{
    Q_OBJECT

public:
    // Reader faults in a row (no answer, a refusal while it does not serve) after which the
    // reader counts as not answering, and the interval of the check whether it answers again.
    // Only an operation the reader carried through as asked (a card written, a driver's card
    // read and handed back) breaks the row; a card found or read on the way does not.
    static constexpr int FaultLimit = 4;
    static constexpr int RecheckMs = 5000;
    // How long a card the reader refused waits before it is judged, for the reader to report
    // that it stopped serving (an update beginning) rather than the card being at fault.
    static constexpr int SettleMs = 1000;
    // Cards failed in a row after which the lane stops serving until a technician's visit.
    static constexpr int FailureLimit = 4;

    // How far a re-check of the reader got.
    enum class Recheck {
        Failed,   // no answer, or it does not serve
        Searched, // it switched its field on and off, searching: all that can be asked without a card
        Handled,  // it took the lane's own card as far as an issue does, or met that card's own fault
        Hung,     // it found the lane's own card and then answered nothing on it
    };

    explicit ReaderHealth(RFID &rfid, QObject *parent = nullptr);

    // The re-check interval and the wait on a refusal (tests shorten them).
    void setTiming(int recheckMs, int settleMs);
    // The first and the longest back-off before a trial (see FaultRow; tests shorten them).
    void setTrialTiming(int trialMs, int trialMaxMs);

    int faults() const { return m_faults->count(); }
    // Too many faults in a row: the reader is taken for one that does not answer.
    bool outOfService() const { return m_faults->outOfService(); }
    // The reader reports a state in which it serves (idle, searching, a card in its field).
    bool serves() const;
    // A reader command failed through the reader: no answer, or a refusal while it does not serve.
    bool failed(bool answered) const { return !answered || !serves(); }
    // `card`, when given, is the uid of the driver's card the fault came on: its driver trying it
    // again is not the reader failing once more.
    void noteFault(const QString &card = QString());
    // An operation the reader carried through as asked: the row of faults is broken.
    void worked();
    // To be called on each state the reader reports, before the caller derives its own state:
    // a reader that reports a serving state again is heard.
    void readerStateChanged();
    // An operation's search begins, and finds the card: a fault after it is past the search.
    void searching() { m_found = false; }
    void found() { m_found = true; }
    // Weighs a re-check of the reader out of service; returns whether it is let back on trial.
    // A search proves nothing of a reader whose faults came after it had found the card (writes,
    // reads): such a reader waits for a re-check on the lane's card, or to be heard again.
    bool recheckPassed(Recheck how);
    // A re-check hung on the lane's own blank: the card may be one the reader cannot handle, to be
    // binned and another tried. Yes for the first such blank of a row of faults only: after that
    // the reader is at fault, and the cartridge is not emptied into the bin for it.
    bool binHungBlank();
    // Calls `judge` once a refusal of a serving reader has had its moment to be followed by the
    // reader reporting that it stopped serving (at most the settle time); at once when it does
    // not serve already.
    void afterRefusal(std::function<void()> judge);

    int failures() const { return m_failures->count(); }
    bool tooManyFailures() const { return m_failures->outOfService(); }
    // One more card failed: binned, or a driver's card the serving reader refused to write,
    // named by `card`'s uid. A card named again in the same row is not counted again: its
    // driver trying it once more says nothing new of the lane.
    void noteFailure(const QString &card = QString());
    void resetFailures();

signals:
    // A count changed that the issuer's state depends on.
    void changed();
    // Time to ask the reader that does not answer whether it does again.
    void recheckDue();

private:
    // Heard again, the reader is given one more chance rather than a clean record: one that still
    // fails is taken out again by its next fault. Returns whether that changed the count.
    bool heard();

    RFID &m_rfid;
    FaultRow *m_faults;
    FaultRow *m_failures;
    // The reader was last heard in a serving state.
    bool m_served = false;
    // The search under way found the card; and a fault of the row came after such a search.
    bool m_found = false;
    bool m_faultPastSearch = false;
    // Said once per time out of service that a re-check by search does not let it back.
    bool m_toldUnproven = false;
    // A blank was binned in this row of faults for a re-check hung on it.
    bool m_hungBlankBinned = false;
    int m_settleMs = SettleMs;
    QTimer *m_recheck;
};

} // namespace manager

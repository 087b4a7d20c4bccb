#pragma once

#include "fakes/FakeCard.h"
#include "fakes/FakeService.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>

// A card dispenser service on the broker: a cartridge of blank cards, the
// RFID reading position, the mouth and the bin. Commands move the cards and
// the status document follows every move after the reply, as the real
// dispenser does; a driver can take the card from the mouth or insert one.
//
// Refusal codes: 3 cartridge empty, 5 jam, 6 door open, 7 not active,
// 10 no card at the RFID position, 11 no card in the mouth, 12 mouth
// occupied, 14 a card is already at the RFID position (a dispense then
// counts as done for the terminal).
class FakeDispenserService : public FakeService
{
    Q_OBJECT

public:
    explicit FakeDispenserService(const QString &base = QStringLiteral("vesk/dispenser"), QObject *parent = nullptr);

    // Identity; the model decides the terminal's role.
    void setModel(const QString &model);
    QString model() const { return m_model; }
    void publishInfo();
    void publishStatus();

    // The cartridge: count blank cards (uids "C0001"...), out of capacity.
    void loadCartridge(int count, int capacity = 100);
    void loadCartridge(const QList<FakeCard::Ptr> &cards, int capacity = 100);
    int stackCount() const { return m_stack.size(); }
    QList<FakeCard::Ptr> stack() const { return m_stack; }
    // The operator at the cartridge: cards put on top of those left, or all of them taken out.
    void refill(const QList<FakeCard::Ptr> &cards);
    QList<FakeCard::Ptr> unloadCartridge();
    // "empty", "reserve" (10 % or less), "normal" or "full", the levels the
    // back office maps.
    QString cartridgeText() const;

    // Where the cards are; setting a place publishes the status.
    FakeCard::Ptr cardInRfid() const { return m_rfid; }
    FakeCard::Ptr cardInMouth() const { return m_mouth; }
    QList<FakeCard::Ptr> bin() const { return m_bin; }
    void placeInRfid(const FakeCard::Ptr &card);
    void placeInMouth(const FakeCard::Ptr &card);

    // The driver. Taking publishes "/card/removed" and the status; inserting
    // needs automatic acceptance on and both places free: the card is drawn
    // to the RFID position, then the status and "/card/inserted" follow.
    // `who`, when given, tags the card: the one taken becomes the taker's, the one inserted the
    // inserter's.
    bool driverTakeCard(const QString &who = QString());
    bool driverInsertCard(const FakeCard::Ptr &card, const QString &who = QString());
    // A card pushed into an empty mouth while acceptance is off: the mouth sensor shows it (the
    // status), nothing draws it in and no report comes.
    bool driverPushCard(const FakeCard::Ptr &card, const QString &who = QString());
    // Whom a card ejected into the mouth is handed out to (empty: nobody): a card nobody owns
    // becomes theirs; a card with an owner keeps it.
    void setHandOutTo(const QString &who) { m_handOutTo = who; }
    QString handOutTo() const { return m_handOutTo; }
    bool acceptEnabled() const { return m_acceptEnabled; }
    // Automatic acceptance as an earlier program left it, asked by nobody the terminal knows.
    void setAcceptEnabled(bool enabled) { m_acceptEnabled = enabled; }

    // Faults; each publishes the status.
    void setJammed(bool jammed);
    bool isJammed() const { return m_jammed; }
    bool isDoorOpen() const { return m_doorOpen; }
    bool isActive() const { return m_active; }
    bool isOnline() const { return m_online; }
    // The next such command jams the dispenser: refused with code 5 and the
    // status reports the jam; the card stays where it was.
    void jamOnNext(const QString &command) { m_jamOn = command; }
    void setDoorOpen(bool open);
    void setActive(bool active);
    // Offline: the status says "service": false and requests get no reply.
    void setServiceOnline(bool online);

    // Timing: the status normally follows the reply; with this set it
    // overtakes it (published before the reply).
    void setStatusBeforeReply(bool before) { m_statusFirst = before; }
    // The same for one command only ("accept", "eject", ...).
    void setStatusBeforeReply(const QString &command) { m_statusFirstFor.insert(command); }
    // The status comes `msec` after the reply (of every command, or of one named), not with it.
    void setStatusAfterReply(int msec) { m_statusLateMs = msec; }
    void setStatusAfterReply(const QString &command, int msec) { m_statusLateFor.insert(command, msec); }
    // The status with every reply again.
    void clearStatusTiming()
    {
        m_statusFirst = false;
        m_statusFirstFor.clear();
        m_statusLateMs = 0;
        m_statusLateFor.clear();
    }
    // Stuck sensors: while frozen no status document goes out, so the
    // terminal never sees the flags move; thawing publishes the current one.
    void setStatusFrozen(bool frozen);
    bool statusFrozen() const { return m_statusFrozen; }
    // The service sends its status again as it reconnects: the last one it published, which is
    // all its stuck sensors say while frozen.
    void republishStatus();
    // Commands that moved a card answered since the last status went out: the broker's kept copy is
    // from before them (none when the kept copy is current).
    QStringList statusBehind() const { return m_statusBehind; }
    // An insertion reported before the status that shows the card at the reader, which follows
    // `statusDelayMs` later.
    void setInsertedReportFirst(bool first, int statusDelayMs = 0)
    {
        m_insertedFirst = first;
        m_insertedStatusDelayMs = statusDelayMs;
    }
    // A card taken: the status that shows the mouth empty comes before its removal report.
    void setRemovedReportLate(bool late) { m_removedLate = late; }

    // Disposal order: reply, "/card/disposed", status (default), or the
    // report before the reply.
    void setDisposedBeforeReply(bool before) { m_disposedFirst = before; }
    // A lost report: the card is binned but "/card/disposed" never comes.
    void setDisposalReported(bool reported) { m_disposalReported = reported; }

signals:
    // The card at the RFID position changed (null: none); the fake reader follows it.
    void rfidCardChanged(FakeCard::Ptr card);
    // Where the status went beside a completed command that moves a card: "before" the reply,
    // "with" it, "after" it (later) or nowhere ("frozen").
    void statusOrder(const QString &command, const QString &order);
    // Where a card report went beside the status (or, for a disposal, the reply): "before",
    // "after", or "never" (a disposal report lost).
    void reportOrder(const QString &report, const QString &order);

protected:
    void handle(const Request &request) override;
    // Publishes the info and status documents (both retained).
    void started() override;

private:
    bool refuseIfFaulty(const Request &request);
    void setRfid(const FakeCard::Ptr &card);
    void completeAndReport(const Request &request);
    // The status after a reply, as scripted; returns where it went.
    QString statusAfter(const Request &request);

    QString m_manufacturer = QStringLiteral("Fake Dispensers");
    QString m_model = QStringLiteral("KTV52817");
    QString m_firmware = QStringLiteral("1.0.0");
    QString m_version = QStringLiteral("1.0.0");
    bool m_online = true;
    bool m_active = true;
    bool m_jammed = false;
    bool m_doorOpen = false;
    bool m_acceptEnabled = false;
    bool m_statusFirst = false;
    QSet<QString> m_statusFirstFor;
    bool m_statusFrozen = false;
    int m_statusLateMs = 0;
    QHash<QString, int> m_statusLateFor;
    QJsonObject m_lastStatus;
    QStringList m_statusBehind;
    bool m_insertedFirst = false;
    int m_insertedStatusDelayMs = 0;
    bool m_removedLate = false;
    bool m_disposedFirst = false;
    bool m_disposalReported = true;
    QString m_jamOn;
    QString m_handOutTo;
    int m_capacity = 100;
    QList<FakeCard::Ptr> m_stack;
    FakeCard::Ptr m_rfid;
    FakeCard::Ptr m_mouth;
    QList<FakeCard::Ptr> m_bin;
};

/*
 * Simulates a card dispenser service on top of FakeService. A cartridge stack, an RFID position, a
 * mouth and a bin hold shared FakeCard pointers, and handle() moves cards between them on
 * commands, replying completed or refused with a code. State changes republish "/status" through
 * publishStatus(), which builds it from the current fields unless status is frozen. Scripting
 * flags choose the order of reply, status and "/card/…" reports, and the statusOrder and
 * reportOrder signals tell tests which order was used. The driver* methods and setters play the
 * physical world around the device.
 */
#include "fakes/FakeDispenserService.h"

#include <QTimer>

FakeDispenserService::FakeDispenserService(const QString &base, QObject *parent)
    : FakeService(base, QStringLiteral("fake-dispenser"), parent)
{
}

// Both topics go out from whatever fields were set before starting, so a cartridge loaded earlier
// shows at once.
void FakeDispenserService::started()
{
    publishInfo();
    publishStatus();
}

// The whole info object is published again, so manufacturer, firmware and version go out
// unchanged.
void FakeDispenserService::setModel(const QString &model)
{
    m_model = model;
    publishInfo();
}

void FakeDispenserService::publishInfo()
{
    publish(QStringLiteral("/info"), QJsonObject{
                                         {QStringLiteral("device"), QJsonObject{
                                                                        {QStringLiteral("manufacturer"), m_manufacturer},
                                                                        {QStringLiteral("model"), m_model},
                                                                        {QStringLiteral("firmware"), m_firmware},
                                                                    }},
                                         {QStringLiteral("service"), QJsonObject{{QStringLiteral("version"), m_version}}},
                                     }, true);
}

void FakeDispenserService::setStatusFrozen(bool frozen)
{
    // Freezing still calls publishStatus(), which then returns at once, so the last status stays
    // as sent; unfreezing publishes the current state and clears m_statusBehind.
    m_statusFrozen = frozen;
    publishStatus();
}

void FakeDispenserService::republishStatus()
{
    // While frozen the stored status is sent again unchanged; frozen with nothing built yet,
    // publishStatus() returns without sending.
    if (!m_statusFrozen || m_lastStatus.isEmpty())
        publishStatus();
    else
        publish(QStringLiteral("/status"), m_lastStatus, true);
}

void FakeDispenserService::publishStatus()
{
    if (m_statusFrozen)
        return;
    // The status sent now covers every late or frozen move, so the list of commands whose status
    // was behind is emptied.
    m_statusBehind.clear();
    if (!m_online) {
        m_lastStatus = QJsonObject{{QStringLiteral("service"), false}};
        publish(QStringLiteral("/status"), m_lastStatus, true);
        return;
    }
    // Integer division: 7 cards with capacity 20 give 35. Capacity 0 or less gives 0 instead of
    // dividing, and refill() can push the figure above 100.
    const int percent = m_capacity > 0 ? m_stack.size() * 100 / m_capacity : 0;
    m_lastStatus = QJsonObject{
                                           {QStringLiteral("service"), true},
                                           {QStringLiteral("device"), QJsonObject{
                                                                          {QStringLiteral("active"), m_active},
                                                                          {QStringLiteral("isJammed"), m_jammed},
                                                                          {QStringLiteral("isCartridgeDoorOpen"), m_doorOpen},
                                                                          {QStringLiteral("cardInMouth"), !m_mouth.isNull()},
                                                                          {QStringLiteral("cardInRfid"), !m_rfid.isNull()},
                                                                          {QStringLiteral("cartridge"), cartridgeText()},
                                                                          {QStringLiteral("cartridgePercent"), percent},
                                                                      }},
                                       };
    publish(QStringLiteral("/status"), m_lastStatus, true);
}

void FakeDispenserService::loadCartridge(int count, int capacity)
{
    QList<FakeCard::Ptr> cards;
    // UIDs are numbered from 1 and zero-padded to four digits, so count 3 gives C0001, C0002,
    // C0003.
    for (int i = 1; i <= count; ++i)
        cards.append(FakeCard::blank(QStringLiteral("C%1").arg(i, 4, 10, QLatin1Char('0'))));
    loadCartridge(cards, capacity);
}

void FakeDispenserService::loadCartridge(const QList<FakeCard::Ptr> &cards, int capacity)
{
    // Replaces the stack entirely, dropping cards still in it; the count may exceed the capacity.
    m_stack = cards;
    m_capacity = capacity;
    publishStatus();
}

void FakeDispenserService::refill(const QList<FakeCard::Ptr> &cards)
{
    // New cards go behind the existing ones, so issue takes the old ones first; the capacity stays
    // as loaded.
    m_stack.append(cards);
    publishStatus();
}

QList<FakeCard::Ptr> FakeDispenserService::unloadCartridge()
{
    // Hands every stacked card back to the test and leaves the cartridge empty with its capacity
    // unchanged.
    const QList<FakeCard::Ptr> taken = m_stack;
    m_stack.clear();
    publishStatus();
    return taken;
}

QString FakeDispenserService::cartridgeText() const
{
    // Empty is tested first, then reserve, then full; with capacity 20, one or two cards read as
    // reserve and 20 or more as full.
    if (m_stack.isEmpty())
        return QStringLiteral("empty");
    if (m_stack.size() * 10 <= m_capacity)
        return QStringLiteral("reserve");
    if (m_stack.size() >= m_capacity)
        return QStringLiteral("full");
    return QStringLiteral("normal");
}

void FakeDispenserService::placeInRfid(const FakeCard::Ptr &card)
{
    // Goes through setRfid() so rfidCardChanged fires, whereas placeInMouth() sets the mouth
    // directly without that signal.
    setRfid(card);
    publishStatus();
}

void FakeDispenserService::placeInMouth(const FakeCard::Ptr &card)
{
    m_mouth = card;
    publishStatus();
}

bool FakeDispenserService::driverTakeCard(const QString &who)
{
    // Fails only with an empty mouth. A non-empty who becomes the owner, while an empty one leaves
    // the owner as it was.
    if (!m_mouth)
        return false;
    if (!who.isEmpty())
        m_mouth->owner = who;
    m_mouth.clear();
    // With m_removedLate the status without the card goes out before the removal report, and
    // reportOrder names the report's place relative to that status.
    if (m_removedLate) {
        publishStatus();
        publish(QStringLiteral("/card/removed"), QJsonObject{});
    } else {
        publish(QStringLiteral("/card/removed"), QJsonObject{});
        publishStatus();
    }
    emit reportOrder(QStringLiteral("/card/removed"), m_removedLate ? QStringLiteral("after") : QStringLiteral("before"));
    return true;
}

bool FakeDispenserService::driverInsertCard(const FakeCard::Ptr &card, const QString &who)
{
    // The door is not checked here, unlike refuseIfFaulty().
    if (!card || !m_acceptEnabled || m_mouth || m_rfid || !m_active || m_jammed || !m_online)
        return false;
    if (!who.isEmpty())
        card->owner = who;
    setRfid(card);
    // With m_insertedFirst the report precedes the status. The status may be delayed by a timer
    // tied to this object, so it is not sent if the fake is destroyed first, and it shows the
    // state at firing.
    if (m_insertedFirst) {
        publish(QStringLiteral("/card/inserted"), QJsonObject{});
        if (m_insertedStatusDelayMs > 0)
            QTimer::singleShot(m_insertedStatusDelayMs, this, &FakeDispenserService::publishStatus);
        else
            publishStatus();
    } else {
        publishStatus();
        publish(QStringLiteral("/card/inserted"), QJsonObject{});
    }
    emit reportOrder(QStringLiteral("/card/inserted"), m_insertedFirst ? QStringLiteral("before") : QStringLiteral("after"));
    return true;
}

bool FakeDispenserService::driverPushCard(const FakeCard::Ptr &card, const QString &who)
{
    // Puts a card straight into the mouth whatever the device state; only a null card or an
    // occupied mouth stops it, and no report is published.
    if (!card || m_mouth)
        return false;
    if (!who.isEmpty())
        card->owner = who;
    m_mouth = card;
    publishStatus();
    return true;
}

void FakeDispenserService::setJammed(bool jammed)
{
    m_jammed = jammed;
    publishStatus();
}

void FakeDispenserService::setDoorOpen(bool open)
{
    m_doorOpen = open;
    publishStatus();
}

void FakeDispenserService::setActive(bool active)
{
    m_active = active;
    publishStatus();
}

void FakeDispenserService::setServiceOnline(bool online)
{
    m_online = online;
    publishStatus();
}

void FakeDispenserService::setRfid(const FakeCard::Ptr &card)
{
    // Emits rfidCardChanged only on an actual change, so setting the same card again or clearing
    // an empty position stays silent.
    if (card == m_rfid)
        return;
    m_rfid = card;
    emit rfidCardChanged(m_rfid);
}

bool FakeDispenserService::refuseIfFaulty(const Request &request)
{
    // Faults are checked in this order: inactive (7), jammed (5), door open (6), and only the
    // first is reported. The true result tells handle() a refusal was sent.
    if (!m_active) {
        replyRefused(request, 7, QStringLiteral("Dispenser not active"));
    } else if (m_jammed) {
        replyRefused(request, 5, QStringLiteral("Card jam"));
    } else if (m_doorOpen) {
        replyRefused(request, 6, QStringLiteral("Cartridge door open"));
    } else {
        return false;
    }
    return true;
}

// Reply, then the status that shows the move (or the other way round when
// scripted so).
void FakeDispenserService::completeAndReport(const Request &request)
{
    // Status first applies globally or for listed commands, but never while frozen; otherwise
    // statusAfter() decides how the status follows the reply.
    if ((m_statusFirst || m_statusFirstFor.contains(request.command)) && !m_statusFrozen) {
        publishStatus();
        replyCompleted(request);
        emit statusOrder(request.command, QStringLiteral("before"));
        return;
    }
    replyCompleted(request);
    emit statusOrder(request.command, statusAfter(request));
}

QString FakeDispenserService::statusAfter(const Request &request)
{
    // Each command is noted in m_statusBehind once, and nothing is sent.
    if (m_statusFrozen) {
        if (!m_statusBehind.contains(request.command))
            m_statusBehind << request.command;
        return QStringLiteral("frozen");
    }
    // A per-command delay overrides m_statusLateMs. Zero or less publishes now ("with"); a
    // positive delay publishes by timer ("after"), showing the state at firing, and sends nothing
    // if frozen by then.
    const int lateMs = m_statusLateFor.value(request.command, m_statusLateMs);
    if (lateMs <= 0) {
        publishStatus();
        return QStringLiteral("with");
    }
    if (!m_statusBehind.contains(request.command))
        m_statusBehind << request.command;
    QTimer::singleShot(lateMs, this, &FakeDispenserService::publishStatus);
    return QStringLiteral("after");
}

void FakeDispenserService::handle(const Request &request)
{
    if (!m_online)
        return; // a service that is down answers nothing
    const QString &command = request.command;

    // The accept switches come before the jam trigger and refuseIfFaulty(), so they are answered
    // even on a faulty device.
    if (command == QLatin1String("accept/enable")) {
        m_acceptEnabled = true;
        replyCompleted(request);
        return;
    }
    if (command == QLatin1String("accept/disable")) {
        m_acceptEnabled = false;
        replyCompleted(request);
        return;
    }
    // The trigger fires once: it is cleared, the command is refused with 5, then the status shows
    // the jam.
    if (command == m_jamOn) {
        m_jamOn.clear();
        m_jammed = true;
        replyRefused(request, 5, QStringLiteral("Card jam"));
        publishStatus();
        return;
    }
    if (refuseIfFaulty(request))
        return;

    if (command == QLatin1String("issue")) {
        // Checked in this order, so an empty cartridge with a card already in position reports 14.
        if (m_rfid)
            return replyRefused(request, 14, QStringLiteral("Card already in RFID position"));
        if (m_stack.isEmpty())
            return replyRefused(request, 3, QStringLiteral("Cartridge empty"));
        setRfid(m_stack.takeFirst());
        completeAndReport(request);
    } else if (command == QLatin1String("eject")) {
        if (!m_rfid)
            return replyRefused(request, 10, QStringLiteral("No card in RFID position"));
        if (m_mouth)
            return replyRefused(request, 12, QStringLiteral("Mouth occupied"));
        m_mouth = m_rfid;
        // A card without an owner takes m_handOutTo once it reaches the mouth; an owned card keeps
        // its owner.
        if (m_mouth->owner.isEmpty())
            m_mouth->owner = m_handOutTo;
        setRfid({});
        completeAndReport(request);
    } else if (command == QLatin1String("accept")) {
        // Accept pulls the mouth card back into the RFID position, refused with 11 when the mouth
        // is empty and 14 when the position is taken.
        if (!m_mouth)
            return replyRefused(request, 11, QStringLiteral("No card in mouth"));
        if (m_rfid)
            return replyRefused(request, 14, QStringLiteral("Card already in RFID position"));
        setRfid(m_mouth);
        m_mouth.clear();
        completeAndReport(request);
    } else if (command == QLatin1String("dispose") || command == QLatin1String("collect")) {
        // dispose bins the card at the RFID position; collect the one in the mouth.
        const bool fromMouth = command == QLatin1String("collect");
        FakeCard::Ptr card = fromMouth ? m_mouth : m_rfid;
        if (!card)
            return replyRefused(request, fromMouth ? 11 : 10,
                                fromMouth ? QStringLiteral("No card in mouth") : QStringLiteral("No card in RFID position"));
        if (fromMouth)
            m_mouth.clear();
        else
            setRfid({});
        // Either way the card leaves its place and ends in m_bin.
        m_bin.append(card);
        const QJsonObject report{{QStringLiteral("uid"), card->uid}};
        // There are three orders. With m_disposedFirst, the report comes before
        // completeAndReport(); with status first, the order is status, reply, report; otherwise it
        // is reply, report, then statusAfter(). m_disposalReported false suppresses the report in
        // every order, and reportOrder then says "never".
        if (m_disposedFirst) {
            if (m_disposalReported)
                publish(QStringLiteral("/card/disposed"), report);
            completeAndReport(request);
        } else if ((m_statusFirst || m_statusFirstFor.contains(request.command)) && !m_statusFrozen) {
            publishStatus();
            replyCompleted(request);
            if (m_disposalReported)
                publish(QStringLiteral("/card/disposed"), report);
            emit statusOrder(request.command, QStringLiteral("before"));
        } else {
            replyCompleted(request);
            if (m_disposalReported)
                publish(QStringLiteral("/card/disposed"), report);
            emit statusOrder(request.command, statusAfter(request));
        }
        emit reportOrder(QStringLiteral("/card/disposed"), !m_disposalReported ? QStringLiteral("never")
                                                           : m_disposedFirst   ? QStringLiteral("before")
                                                                               : QStringLiteral("after"));
    } else {
        // Any other command, even a valid one for a real device, is refused with 1.
        replyRefused(request, 1, QStringLiteral("Unknown command"));
    }
}

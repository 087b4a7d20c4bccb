#include "terminal/TerminalRig.h"

#include "card/CardIssuer.h"
#include "ui/Diagnostics.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <functional>
#include <set>

// The lane's promises against random device behaviour: schedules drawn from a seed drive the
// real terminal (its engine, the card issuer, the device clients) over the fake card services
// and a real broker. Every promise is judged from what the world knows (where each card is,
// which faults are switched on), never from what the terminal thinks of itself; what the
// terminal says (Ready, its reason, its session results) is only ever the claim under test.
//
// SIM_SEED=<seed> replays one schedule (the seed's lowest bit picks the lane: even vending,
// odd collection); SIM_SCHEDULES=N runs N random schedules, SIM_MINUTES=M runs for M minutes;
// SIM_TRAIL prints the trail of schedules that kept every promise too, SIM_LOG the program's log.

namespace {

const QString VendingModel = QStringLiteral("KTV52817");
const QString CollectionModel = QStringLiteral("KTW4163");
// Shortened: the driver's time to take a card, and the self-test's wait for a disposal report.
constexpr int CollectTimeoutSec = 4;
constexpr int DisposalTimeoutMs = 4000;
// Longest a step's aftermath may take: the dispenser's command time-out is 30 s.
constexpr int SettleLimitMs = 45000;
// The lane counts as quiet once nothing moved for this long (messages on their way); after a
// disposal, longer than the engine's retry of a preparation.
constexpr int QuietMs = 400;
constexpr int QuietAfterDisposalMs = 1300;
// Promise 5's bound: once every fault has ended, the lane is Ready within it (the silent
// reader's re-check interval twice over, and a command time-out).
constexpr int RecoveryBoundMs = 15000;

// One thing the world does.
struct WorldEvent
{
    enum Kind {
        Visit,
        Queue,
        HeldVisit,
        ReaderSilentWrite,
        ReaderSilentCreate,
        ReaderSilentAll,
        ReaderRefusesWrite,
        ReaderUpdating,
        ReaderUpdatingRefusing,
        ReaderUpdateOnNext,
        ReaderDown,
        ReaderError,
        DispenserJam,
        DispenserJamOnNext,
        DoorOpen,
        CartridgeOut,
        DispenserInactive,
        StatusFrozen,
        StatusBeforeReply,
        DisposalLost,
        DispenserDown,
        SelfTest,
        TerminalStopped,
        ProgramRestart,
        BrokerRestart,
        EndFault, // ends the fault started by event `a`
        Heal,
    };
    Kind kind = Visit;
    // Visit: press (0 at once, 1 late, 2 never), take (0 at once, 1 late, 2 never), how the
    // truck leaves (0 after, 1 the next truck already on the loop), the collection driver's card
    // (0 own, 1 another office's, 2 unreadable, 3 none). Self-test: mode, leave its card.
    int a = 0, b = 0, c = 0, d = 0;
    QString command; // for the "on next" faults
};

bool isFault(WorldEvent::Kind kind)
{
    return kind >= WorldEvent::ReaderSilentWrite && kind <= WorldEvent::DispenserDown;
}

QString kindName(WorldEvent::Kind kind)
{
    static const QStringList names{
        "visit", "a queue of trucks", "held visit", "reader silent on write", "reader silent on create", "reader silent",
        "reader refuses writes", "reader updating (silent)", "reader updating (refusing)",
        "reader starts an update at", "reader service down", "reader error", "dispenser jam",
        "dispenser jams at", "cartridge door open", "cartridge taken out", "dispenser inactive",
        "dispenser status frozen", "dispenser status before reply", "disposal reports lost",
        "dispenser service down", "self-test", "terminal stopped", "program restart",
        "broker restart", "end of", "every fault ends"};
    return names.value(int(kind));
}

struct Schedule
{
    quint32 seed = 0;
    bool collection = false;
    QList<FakeCard::Ptr> cartridge;
    QList<WorldEvent> events;
};

// Draws a schedule from the seed; nothing else decides it.
Schedule drawSchedule(quint32 seed)
{
    QRandomGenerator rng(seed);
    Schedule s;
    s.seed = seed;
    s.collection = seed & 1;
    const int cards = s.collection ? 10 : rng.bounded(3, 9);
    for (int i = 1; i <= cards; ++i) {
        auto card = FakeCard::blank(QStringLiteral("C%1").arg(i, 3, 10, QLatin1Char('0')));
        const int roll = rng.bounded(12);
        if (roll == 0)
            card->readable = false;
        else if (roll == 1)
            card->detectable = false;
        s.cartridge << card;
    }

    // Often a vending cartridge near its end: the last card meets a queue (a stream of its own,
    // so the events stay those the seed drew before).
    QRandomGenerator nearEnd(seed ^ 0x5a5a5a5au);
    if (!s.collection && nearEnd.bounded(3) == 0)
        s.cartridge = s.cartridge.mid(0, 2);

    QList<WorldEvent::Kind> faults{WorldEvent::ReaderSilentWrite, WorldEvent::ReaderSilentCreate, WorldEvent::ReaderSilentAll,
                              WorldEvent::ReaderRefusesWrite, WorldEvent::ReaderUpdating, WorldEvent::ReaderUpdatingRefusing,
                              WorldEvent::ReaderUpdateOnNext, WorldEvent::ReaderDown, WorldEvent::ReaderError,
                              WorldEvent::DispenserJam, WorldEvent::DispenserJamOnNext, WorldEvent::DoorOpen,
                              WorldEvent::DispenserInactive, WorldEvent::StatusFrozen, WorldEvent::StatusBeforeReply,
                              WorldEvent::DisposalLost, WorldEvent::TerminalStopped};
    if (!s.collection)
        faults << WorldEvent::CartridgeOut;
    // Rare: a silent dispenser costs its 30 s time-out per command.
    const int steps = rng.bounded(8, 13);
    QList<QPair<int, int>> open; // fault event index, step it ends at
    for (int step = 0; step < steps; ++step) {
        for (int i = open.size() - 1; i >= 0; --i) {
            if (open.at(i).second <= step) {
                WorldEvent end;
                end.kind = WorldEvent::EndFault;
                end.a = open.at(i).first;
                s.events << end;
                open.removeAt(i);
            }
        }
        WorldEvent e;
        const int roll = rng.bounded(100);
        if (roll >= 40 && roll < 47) {
            e.kind = WorldEvent::Queue;
            e.a = rng.bounded(3, 6);
            // Often the queue meets a reader that has stopped answering some of its commands.
            if (rng.bounded(2) == 0) {
                static const QList<WorldEvent::Kind> silent{WorldEvent::ReaderSilentWrite, WorldEvent::ReaderSilentCreate,
                                                            WorldEvent::ReaderSilentAll};
                WorldEvent fault;
                fault.kind = silent.at(rng.bounded(silent.size()));
                open << qMakePair(s.events.size(), step + 1);
                s.events << fault;
            }
        } else if (roll < 47) {
            e.kind = WorldEvent::Visit;
            e.a = rng.bounded(10) < 7 ? 0 : rng.bounded(1, 3);
            e.b = rng.bounded(10) < 7 ? 0 : rng.bounded(1, 3);
            e.c = rng.bounded(5) == 0 ? 1 : 0;
            e.d = rng.bounded(10) < 7 ? 0 : rng.bounded(1, 4);
        } else if (roll < 51) {
            e.kind = WorldEvent::HeldVisit;
            e.a = rng.bounded(3); // the blocking fault: jam, door open, reader updating
        } else if (roll < 78) {
            e.kind = faults.at(rng.bounded(faults.size()));
            if (e.kind == WorldEvent::ReaderUpdateOnNext) {
                static const QStringList commands{"enable", "card/create", "card/write", "card/read", "disable"};
                e.command = commands.at(rng.bounded(commands.size()));
                e.a = rng.bounded(3); // silent, refusing, refusing with the news after the refusal
            } else if (e.kind == WorldEvent::DispenserJamOnNext) {
                static const QStringList commands{"issue", "eject", "dispose", "accept"};
                e.command = commands.at(rng.bounded(commands.size()));
            }
            open << qMakePair(s.events.size(), step + rng.bounded(1, 4));
        } else if (roll < 88) {
            e.kind = WorldEvent::SelfTest;
            e.a = rng.bounded(3);
            e.b = rng.bounded(2);
        } else if (roll < 92) {
            e.kind = WorldEvent::ProgramRestart;
        } else if (roll < 94) {
            e.kind = WorldEvent::BrokerRestart;
        } else if (roll < 97) {
            e.kind = WorldEvent::DispenserDown;
            open << qMakePair(s.events.size(), step + 1);
        } else {
            e.kind = WorldEvent::Heal;
            open.clear();
        }
        s.events << e;
    }
    return s;
}

} // namespace

// The totals of a run, printed as its last line.
struct SimTotals
{
    int schedules = 0;
    int events = 0;
    qint64 checked = 0;
    int broken = 0;
};

class LaneWorld : public QObject
{
    Q_OBJECT

public:
    LaneWorld(TestBroker &broker, const TestCertificates &certificates, const Schedule &schedule, SimTotals &totals)
        : m_broker(broker), m_certificates(certificates), m_schedule(schedule), m_totals(totals)
    {
    }

    // Runs the schedule; false once a promise broke (the report is in failures()).
    bool run();
    QStringList failures() const { return m_failures; }
    QString trail() const { return m_trail.join(QLatin1Char('\n')); }

private:
    // --- the lane
    bool startLane();
    void watchTerminal();
    void restartProgram();
    Terminal &terminal() { return *m_rig->terminal; }
    manager::CardIssuer &issuer() { return *m_rig->terminal->cardIssuer(); }
    FakeDispenserService &dispenser() const { return m_rig->dispenser(); }
    FakeRfidService &reader() { return m_rig->rfid(); }
    Session::State sessionState() { return m_rig->session()->state(); }

    // --- waiting
    void touch() { m_quiet.restart(); }
    bool resting();
    bool settle(int limit = SettleLimitMs);

    // --- the world's events
    void play(int index);
    void startFault(int index);
    void applyFault(const WorldEvent &e);
    void endFault(int index);
    void healAll();
    void visit(const WorldEvent &e, bool held = false);
    void selfTest(const WorldEvent &e);

    // --- the world's knowledge
    bool faultActive() const { return !m_active.isEmpty(); }
    // A fault of a device that fails drivers (not a mere order of messages, nor a command the lane
    // never sends: a collection lane creates no card). A vending lane bins a card the reader
    // refuses, a refusal against the card; a collection lane hands the driver's card back, so
    // refusals there fail driver after driver.
    bool deviceFaultActive() const
    {
        const bool collection = m_schedule.collection;
        return std::any_of(m_active.cbegin(), m_active.cend(), [collection](const WorldEvent &a) {
            return (a.kind != WorldEvent::ReaderRefusesWrite || collection) && a.kind != WorldEvent::StatusBeforeReply
                   && a.kind != WorldEvent::DisposalLost && a.kind != WorldEvent::StatusFrozen
                   && a.kind != WorldEvent::TerminalStopped
                   && !(collection && a.kind == WorldEvent::ReaderSilentCreate);
        });
    }
    bool serviceBlocked() const;
    bool refusalActive() const;
    QString where(const FakeCard::Ptr &card) const;
    bool isDriversCard(const FakeCard::Ptr &card) const { return m_driverCards.contains(card.data()); }
    bool goodCard(const FakeCard::Ptr &card) const { return card->readable && card->detectable; }
    int badCardsBinned() const
    {
        const QList<FakeCard::Ptr> bin = m_rig->dispenser().bin();
        return int(std::count_if(bin.cbegin(), bin.cend(), [this](const FakeCard::Ptr &c) { return !goodCard(c); }));
    }
    bool writtenForDriver(const FakeCard::Ptr &card, int writesBefore) const;
    // A vending lane's own card waits at the reader, and the dispenser says so.
    bool laneCardAtReader() const
    {
        const FakeCard::Ptr card = m_rig->dispenser().cardInRfid();
        const bool frozen = std::any_of(m_active.cbegin(), m_active.cend(),
                                        [](const WorldEvent &a) { return a.kind == WorldEvent::StatusFrozen; });
        return !m_schedule.collection && card && !isDriversCard(card) && !frozen;
    }

    // --- promises
    void checkAfterStep();
    void checkBin();
    void checkNothingLost();
    void checkRecovery(const QString &promise, const QString &after);
    void broke(const QString &promise, const QString &what);
    void note(const QString &line);
    void count() { ++m_totals.checked; }

    TestBroker &m_broker;
    const TestCertificates &m_certificates;
    Schedule m_schedule;
    SimTotals &m_totals;
    std::unique_ptr<TerminalRig> m_rig;
    std::unique_ptr<Diagnostics> m_diagnostics;
    QElapsedTimer m_quiet;
    QElapsedTimer m_sinceDisposal;
    int m_step = -1;

    QList<FakeCard::Ptr> m_all;
    QList<FakeCard::Ptr> m_hand;     // drivers' hands, and the operator's
    QSet<FakeCard *> m_driverCards;  // cards drivers brought
    QSet<FakeCard *> m_testCards;    // the operator's cards for self-tests
    int m_binSeen = 0;
    QHash<int, WorldEvent> m_active;      // started faults by event index
    bool m_testRunning = false;
    bool m_readyAtHandover = false;
    bool m_stackEmptyAtHandover = false;
    int m_badAtHandover = 0;
    bool m_testCardWanted = false;
    int m_deviceFailsInARow = 0;
    // The world's reader went silent on what follows a search (writes, reads) and has not gone out
    // of and back into service since: a collection lane has no card of its own on which to see it
    // answer again, and may say "RFID not answering" until it hears it restarted.
    bool m_readerUnheardSinceSilence = false;
    bool m_saidNotReady = false;     // the terminal left Ready since the last driver it failed
    bool m_wasReady = false;         // the terminal's last state was Ready
    int m_served = 0;                // drivers served, as the world saw it
    int m_reportedServed = 0;        // sessions the terminal closed as successful
    bool m_blockedSince = false;     // a blocking fault was known before the step began
    QStringList m_failures;
    QStringList m_trail;
    QSet<QString> m_brokenOnce;
};

// ---------------------------------------------------------------------------

void LaneWorld::note(const QString &line)
{
    m_trail << line;
}

void LaneWorld::broke(const QString &promise, const QString &what)
{
    // One report per promise and schedule: the first is the one to replay.
    if (m_brokenOnce.contains(promise))
        return;
    m_brokenOnce.insert(promise);
    ++m_totals.broken;
    const QString line = QStringLiteral("BROKEN promise %1 (seed %2, %3 lane, step %4): %5")
                             .arg(promise)
                             .arg(m_schedule.seed)
                             .arg(m_schedule.collection ? "collection" : "vending")
                             .arg(m_step)
                             .arg(what);
    note(QStringLiteral("!! ") + line);
    m_failures << line;
}

bool LaneWorld::startLane()
{
    LaneSetup setup;
    setup.model = m_schedule.collection ? CollectionModel : VendingModel;
    setup.cartridge = m_schedule.cartridge;
    setup.collectTimeoutSec = CollectTimeoutSec;
    m_rig = std::make_unique<TerminalRig>(m_broker, m_certificates, setup);
    m_all = m_schedule.cartridge;
    for (FakeService *service : {static_cast<FakeService *>(&m_rig->rfid()), static_cast<FakeService *>(&m_rig->dispenser())}) {
        const bool isReader = service == &m_rig->rfid();
        connect(service, &FakeService::requestReceived, this, [this, isReader](const QString &command) {
            touch();
            note(QStringLiteral("    %1 %2").arg(isReader ? "reader <-" : "dispenser <-", command));
            // A self-test never moves a driver's card.
            if (!isReader && m_testRunning) {
                const FakeCard::Ptr mouth = dispenser().cardInMouth();
                const FakeCard::Ptr rfid = dispenser().cardInRfid();
                count();
                if ((command == QLatin1String("accept") || command == QLatin1String("collect")) && mouth && isDriversCard(mouth))
                    broke("6", QStringLiteral("a self-test reached for the driver's card %1 in the mouth (%2)").arg(mouth->uid, command));
                if (command == QLatin1String("dispose") && rfid && isDriversCard(rfid))
                    broke("6", QStringLiteral("a self-test binned the driver's card %1").arg(rfid->uid));
            }
        });
        connect(service, &FakeService::requestHandled, this, [this, isReader](const QString &command) {
            touch();
            if (!isReader && (command == QLatin1String("dispose") || command == QLatin1String("collect")))
                m_sinceDisposal.start();
            checkBin();
        });
    }
    if (!m_rig->start(false))
        return false;
    m_rig->trail.reset();
    watchTerminal();
    return true;
}

void LaneWorld::watchTerminal()
{
    Terminal &t = terminal();
    connect(t.session(), &Session::stateChanged, this, [this](Session::State, Session::State curr) {
        touch();
        note(QStringLiteral("  session %1").arg(Session::stateToStr(curr)));
        if (curr == Session::DataCollect) {
            // No session opens while the issuer cannot serve.
            count();
            if (m_blockedSince && serviceBlocked())
                broke("4", QStringLiteral("a session opened while the issuer cannot serve"));
        }
        if (curr == Session::PostExit)
            ++m_reportedServed;
    });
    connect(&t, &Terminal::stateChanged, this, [this] {
        touch();
        const bool ready = terminal().state() == Terminal::Ready;
        if (m_wasReady && !ready)
            m_saidNotReady = true;
        m_wasReady = ready;
        note(QStringLiteral("  terminal %1 \"%2\"").arg(Terminal::stateToStr(terminal().state()), terminal().reason()));
    });
    connect(t.cardIssuer(), &manager::CardIssuer::stateChanged, this, [this] {
        touch();
        note(QStringLiteral("  issuer %1 \"%2\"").arg(manager::CardIssuer::stateToStr(issuer().state()), issuer().reason()));
    });
    connect(t.cardIssuer(), &manager::CardIssuer::settled, this, [this] { touch(); });

    m_diagnostics = std::make_unique<Diagnostics>(t);
    m_diagnostics->setDisposalTimeout(DisposalTimeoutMs);
    connect(m_diagnostics.get(), &Diagnostics::testFinished, this, [this](Test test) {
        touch();
        m_testRunning = false;
        note(QStringLiteral("  self-test ended: %1 %2").arg(test.result() ? "passed" : "failed", test.error()));
    });
}

void LaneWorld::restartProgram()
{
    note(QStringLiteral("  program restarts"));
    m_diagnostics.reset();
    m_testRunning = false;
    m_rig->terminal.reset();
    // A new process has a session of its own: the kept documents come again.
    m_rig->mqtt.disconnect();
    m_rig->terminal = std::make_unique<Terminal>(*m_rig->config, m_rig->mqtt);
    watchTerminal();
    m_rig->terminal->start();
    QSignalSpy connected(&m_rig->mqtt, &manager::MqttClient::connected);
    m_rig->mqtt.connect();
    connected.wait(5000);
}

// Nothing is under way that the world did not ask for: the session rests where it waits for
// someone, the issuer has no operation (beyond waiting for the driver or the operator), and
// nothing has moved for a while.
bool LaneWorld::resting()
{
    if (!m_rig->terminal)
        return true;
    const Session::State s = sessionState();
    const bool restingState = s == Session::Idle || s == Session::WaitUser || s == Session::WaitCollect
                              || s == Session::Stopped;
    if (!restingState)
        return false;
    const bool waitingForSomeone = s == Session::WaitCollect || m_testCardWanted
                                   || (m_testRunning && dispenser().acceptEnabled());
    if (issuer().busy() && !waitingForSomeone)
        return false;
    // After a disposal the engine prepares again a moment later.
    return m_quiet.elapsed() >= (m_sinceDisposal.isValid() && m_sinceDisposal.elapsed() < QuietAfterDisposalMs ? QuietAfterDisposalMs : QuietMs);
}

bool LaneWorld::settle(int limit)
{
    touch();
    return waitUntil([this] { return resting(); }, limit);
}

bool LaneWorld::serviceBlocked() const
{
    // Stuck sensors: the terminal cannot know what the dispenser's document does not say.
    const bool frozen = std::any_of(m_active.cbegin(), m_active.cend(), [](const WorldEvent &a) {
        return a.kind == WorldEvent::StatusFrozen;
    });
    for (const WorldEvent &e : m_active) {
        if (frozen && e.kind >= WorldEvent::DispenserJam && e.kind <= WorldEvent::DispenserDown)
            continue;
        switch (e.kind) {
        case WorldEvent::DispenserJam:
        case WorldEvent::DoorOpen:
        case WorldEvent::DispenserInactive:
        case WorldEvent::TerminalStopped:
            return true;
        default:
            break;
        }
    }
    // The reader's own word, whichever fault brought it there (an update may start at a command).
    const FakeRfidService::State readerState = m_rig->rfid().state();
    if (readerState == FakeRfidService::Updating || readerState == FakeRfidService::Error)
        return true;
    // The last card at the reader may still be issued.
    return !frozen && !m_schedule.collection && m_rig->dispenser().stackCount() == 0 && !m_rig->dispenser().cardInRfid();
}

bool LaneWorld::refusalActive() const
{
    for (const WorldEvent &e : m_active)
        if (e.kind == WorldEvent::ReaderRefusesWrite)
            return true;
    return false;
}

QString LaneWorld::where(const FakeCard::Ptr &card) const
{
    QStringList places;
    if (m_rig->dispenser().stack().contains(card))
        places << "stack";
    if (m_rig->dispenser().cardInRfid() == card)
        places << "reader";
    if (m_rig->dispenser().cardInMouth() == card)
        places << "mouth";
    if (m_rig->dispenser().bin().contains(card))
        places << "bin";
    if (m_hand.contains(card))
        places << "hand";
    return places.join('+');
}

bool LaneWorld::writtenForDriver(const FakeCard::Ptr &card, int writesBefore) const
{
    if (!card || card->writes == writesBefore || card->templateName != QLatin1String("RUDIv1"))
        return false;
    const QJsonObject info = card->data.value(QStringLiteral("info")).toObject();
    return info.value(QStringLiteral("customsId")).toInt() == 12;
}

// ---------------------------------------------------------------------------
// Promises 1 and 2, judged from where the cards are.

void LaneWorld::checkBin()
{
    const QList<FakeCard::Ptr> bin = m_rig->dispenser().bin();
    for (int i = m_binSeen; i < bin.size(); ++i) {
        const FakeCard::Ptr card = bin.at(i);
        note(QStringLiteral("    binned %1").arg(card->uid));
        count();
        if (isDriversCard(card))
            broke("1", QStringLiteral("the driver's card %1 was binned").arg(card->uid));
        else if (goodCard(card) && !m_testRunning && !m_testCards.contains(card.data()) && !refusalActive())
            broke("1", QStringLiteral("the good card %1 was binned though no serving reader refused it").arg(card->uid));
    }
    m_binSeen = bin.size();
}

void LaneWorld::checkNothingLost()
{
    for (const FakeCard::Ptr &card : qAsConst(m_all)) {
        count();
        const QString place = where(card);
        if (place.isEmpty() || place.contains('+'))
            broke("2", QStringLiteral("card %1 is %2").arg(card->uid, place.isEmpty() ? "nowhere" : place));
    }
    // Every session the terminal closed as served gave a driver a card.
    count();
    if (m_reportedServed > m_served)
        broke("2", QStringLiteral("the terminal reported %1 drivers served, the world saw %2")
                       .arg(m_reportedServed)
                       .arg(m_served));
}

void LaneWorld::checkAfterStep()
{
    checkBin();
    checkNothingLost();
}

// Promise 5 (and 6 after a self-test): with every fault ended the lane is Ready within the
// bound, or gives a true reason.
void LaneWorld::checkRecovery(const QString &promise, const QString &after)
{
    count();
    bool ready = waitUntil([this] { return terminal().state() == Terminal::Ready; }, RecoveryBoundMs);
    if (!ready && m_schedule.collection && m_readerUnheardSinceSilence
        && terminal().reason() == QLatin1String("RFID not answering")) {
        // A true reason while the lane cannot know; it serves once the reader's service restarts.
        note(QStringLiteral("  the lane waits to hear the reader: its service restarts"));
        reader().setServiceOnline(false);
        waitUntil([this] { return terminal().reason() == QLatin1String("RFID error"); });
        reader().setServiceOnline(true);
        m_readerUnheardSinceSilence = false;
        count();
        ready = waitUntil([this] { return terminal().state() == Terminal::Ready; }, RecoveryBoundMs);
    }
    if (ready)
        return;
    const QString reason = terminal().reason();
    // Healed, the world has its door shut; only an empty cartridge is still a true reason.
    const bool trueReason = reason == QLatin1String("No more cards") && dispenser().stackCount() == 0
                            && !dispenser().cardInRfid();
    if (!trueReason)
        broke(promise, QStringLiteral("%1 the lane is %2 \"%3\" after %4 s")
                           .arg(after, Terminal::stateToStr(terminal().state()), reason)
                           .arg(RecoveryBoundMs / 1000));
}

// ---------------------------------------------------------------------------
// The world's events.

void LaneWorld::startFault(int index)
{
    const WorldEvent e = m_schedule.events.at(index);
    m_active.insert(index, e);
    applyFault(e);
}

void LaneWorld::applyFault(const WorldEvent &e)
{
    FakeRfidService &r = reader();
    FakeDispenserService &d = dispenser();
    switch (e.kind) {
    case WorldEvent::ReaderSilentWrite:
        r.silence("card/write");
        m_readerUnheardSinceSilence = true;
        break;
    case WorldEvent::ReaderSilentCreate:
        r.silence("card/create");
        break;
    case WorldEvent::ReaderSilentAll:
        for (const char *c : {"enable", "disable", "card/read", "card/create", "card/write"})
            r.silence(c);
        m_readerUnheardSinceSilence = true;
        break;
    case WorldEvent::ReaderRefusesWrite:
        r.refuse("card/write", 3, "Card write failed");
        break;
    case WorldEvent::ReaderUpdating:
        m_readerUnheardSinceSilence = false;
        r.setRefusesWhileUpdating(false);
        r.setState(FakeRfidService::Updating);
        waitUntil([this] { return terminal().rfid()->state() == manager::RFID::Updating; });
        break;
    case WorldEvent::ReaderUpdatingRefusing:
        m_readerUnheardSinceSilence = false;
        r.setRefusesWhileUpdating(true);
        r.setState(FakeRfidService::Updating);
        waitUntil([this] { return terminal().rfid()->state() == manager::RFID::Updating; });
        break;
    case WorldEvent::ReaderUpdateOnNext:
        r.setRefusesWhileUpdating(e.a > 0);
        r.setUpdateAnnouncedLate(e.a == 2);
        r.updateOnNext(e.command);
        break;
    case WorldEvent::ReaderDown:
        m_readerUnheardSinceSilence = false;
        r.setServiceOnline(false);
        break;
    case WorldEvent::ReaderError:
        m_readerUnheardSinceSilence = false;
        r.setState(FakeRfidService::Error, "Reader fault");
        waitUntil([this] { return terminal().rfid()->state() == manager::RFID::Error; });
        break;
    case WorldEvent::DispenserJam:
        d.setJammed(true);
        waitUntil([this] { return terminal().dispenser()->isJammed(); });
        break;
    case WorldEvent::DispenserJamOnNext:
        d.jamOnNext(e.command);
        break;
    case WorldEvent::DoorOpen:
        d.setDoorOpen(true);
        waitUntil([this] { return terminal().dispenser()->isDoorOpen(); });
        break;
    case WorldEvent::CartridgeOut:
        m_hand << d.unloadCartridge();
        break;
    case WorldEvent::DispenserInactive:
        d.setActive(false);
        waitUntil([this] { return !terminal().dispenser()->active(); });
        break;
    case WorldEvent::StatusFrozen:
        d.setStatusFrozen(true);
        break;
    case WorldEvent::StatusBeforeReply:
        d.setStatusBeforeReply(true);
        break;
    case WorldEvent::DisposalLost:
        d.setDisposalReported(false);
        break;
    case WorldEvent::DispenserDown:
        d.setServiceOnline(false);
        break;
    case WorldEvent::TerminalStopped:
        terminal().stop();
        break;
    default:
        break;
    }
}

void LaneWorld::endFault(int index)
{
    if (!m_active.contains(index))
        return;
    const WorldEvent e = m_active.take(index);
    note(QStringLiteral("[%1] end of %2").arg(m_step).arg(kindName(e.kind)));
    // The drivers failed so far failed through faults that are over: a later fault starts a row
    // of its own.
    if (!deviceFaultActive())
        m_deviceFailsInARow = 0;
    FakeRfidService &r = reader();
    FakeDispenserService &d = dispenser();
    // The same fault started twice ends with the later of its ends.
    if (std::any_of(m_active.cbegin(), m_active.cend(), [&e](const WorldEvent &a) { return a.kind == e.kind; }))
        return;
    const bool readerFault = e.kind >= WorldEvent::ReaderSilentWrite && e.kind <= WorldEvent::ReaderError;
    if (readerFault) {
        // Back to a reader that works, then the reader's faults still on again. One that still
        // keeps it from serving (an update, an error) does so without a moment of serving between.
        const bool stillHeld = std::any_of(m_active.cbegin(), m_active.cend(), [](const WorldEvent &a) {
            return a.kind == WorldEvent::ReaderUpdating || a.kind == WorldEvent::ReaderUpdatingRefusing
                   || a.kind == WorldEvent::ReaderError || a.kind == WorldEvent::ReaderUpdateOnNext;
        });
        r.clearFailures();
        r.updateOnNext(QString());
        r.setUpdateAnnouncedLate(false);
        if (!stillHeld && (r.state() == FakeRfidService::Updating || r.state() == FakeRfidService::Error))
            r.setState(FakeRfidService::Idle);
        r.setServiceOnline(true);
        for (auto it = m_active.cbegin(); it != m_active.cend(); ++it)
            if (it->kind >= WorldEvent::ReaderSilentWrite && it->kind <= WorldEvent::ReaderError)
                applyFault(*it);
        return;
    }
    switch (e.kind) {
    case WorldEvent::ReaderDown:
        r.setServiceOnline(true);
        break;
    case WorldEvent::DispenserJam:
    case WorldEvent::DispenserJamOnNext:
        // Unjammed by the technician, unless another jam is still on.
        if (std::none_of(m_active.cbegin(), m_active.cend(), [](const WorldEvent &a) {
                return a.kind == WorldEvent::DispenserJam || a.kind == WorldEvent::DispenserJamOnNext;
            })) {
            d.jamOnNext(QString());
            d.setJammed(false);
        }
        break;
    case WorldEvent::DoorOpen:
        d.setDoorOpen(false);
        break;
    case WorldEvent::CartridgeOut: {
        // The operator puts the cards back, with a few new ones.
        QList<FakeCard::Ptr> cards;
        for (const FakeCard::Ptr &card : qAsConst(m_hand))
            if (!isDriversCard(card) && !m_testCards.contains(card.data()) && card->templateName.isEmpty())
                cards << card;
        for (const FakeCard::Ptr &card : qAsConst(cards))
            m_hand.removeOne(card);
        for (int i = 0; i < 3; ++i) {
            cards << FakeCard::blank(QStringLiteral("R%1-%2").arg(m_step).arg(i));
            m_all << cards.last();
        }
        d.refill(cards);
        break;
    }
    case WorldEvent::DispenserInactive:
        d.setActive(true);
        break;
    case WorldEvent::StatusFrozen:
        d.setStatusFrozen(false);
        break;
    case WorldEvent::StatusBeforeReply:
        d.setStatusBeforeReply(false);
        break;
    case WorldEvent::DisposalLost:
        d.setDisposalReported(true);
        break;
    case WorldEvent::DispenserDown:
        d.setServiceOnline(true);
        break;
    case WorldEvent::TerminalStopped:
        terminal().start();
        break;
    default:
        break;
    }
}

void LaneWorld::healAll()
{
    const QList<int> open = m_active.keys();
    for (int index : open)
        endFault(index);
    // The technician's visit: the cartridge door opened and closed clears the count of bad cards.
    dispenser().setDoorOpen(true);
    settle();
    dispenser().setDoorOpen(false);
    if (!m_schedule.collection && dispenser().stackCount() < 2) {
        QList<FakeCard::Ptr> cards;
        for (int i = 0; i < 3; ++i) {
            cards << FakeCard::blank(QStringLiteral("H%1-%2").arg(m_step).arg(i));
            m_all << cards.last();
        }
        dispenser().refill(cards);
    }
}

// A truck at the lane, its driver and (on a collection lane) the driver's card.
void LaneWorld::visit(const WorldEvent &e, bool held)
{
    const bool collection = m_schedule.collection;
    const bool alreadyOnLoop = SimulatedBoard::level(1) == 1;
    int press = e.a, take = e.b;
    if (held) {
        press = 0;
        take = 0;
    }
    // A truck already on the loop arrived as the one before left: what the lane said then counts.
    const bool readyAtArrival = alreadyOnLoop ? m_readyAtHandover : terminal().state() == Terminal::Ready;
    // A bad card binned since the truck rolled on cost it the card meant for it, as one binned
    // during its visit does.
    const int badBefore = alreadyOnLoop ? m_badAtHandover : badCardsBinned();
    // The last card may be waiting at the reader: whether the lane then opens a session is its own call.
    const bool stackEmptyAtArrival =
        !collection && (alreadyOnLoop ? m_stackEmptyAtHandover : dispenser().stackCount() == 0);
    const bool faultsAtArrival = faultActive() || stackEmptyAtArrival;
    const bool deviceFaultAtArrival = deviceFaultActive();

    // What the cards held before, to see which one was written for this driver.
    QHash<FakeCard *, int> before;
    for (const FakeCard::Ptr &card : qAsConst(m_all))
        before.insert(card.data(), card->writes);
    // A card left in the mouth before this driver is not theirs while it stays there.
    FakeCard::Ptr leftover = dispenser().cardInMouth();
    if (collection && leftover) {
        // The next collection driver pulls out what the one before left, to put their own in.
        if (dispenser().driverTakeCard()) {
            m_hand << leftover;
            note(QStringLiteral("  the next driver pulls %1 out of the mouth").arg(leftover->uid));
            leftover.clear();
            settle();
        }
    }

    FakeCard::Ptr ownCard;
    const int cardKind = collection ? (held ? 0 : e.d) : -1;
    if (collection && cardKind != 3) {
        static int serial = 0;
        const QString uid = QStringLiteral("D%1").arg(++serial);
        ownCard = FakeCard::rudi(uid, cardKind == 1 ? 99 : 12);
        if (cardKind == 2)
            ownCard->readable = false;
        m_driverCards.insert(ownCard.data());
        m_hand << ownCard;
        m_all << ownCard;
        before.insert(ownCard.data(), ownCard->writes);
    }

    note(QStringLiteral("  truck %1 (terminal %2 \"%3\")")
             .arg(alreadyOnLoop ? "already on the loop" : "arrives", Terminal::stateToStr(terminal().state()),
                  terminal().reason()));
    if (!alreadyOnLoop)
        m_rig->vehicleArrives();

    // The driver calls: a press, or the card pushed into the mouth.
    auto call = [&] {
        if (!collection) {
            note("  driver presses");
            m_rig->pressButton();
            return;
        }
        if (!ownCard)
            return;
        // The driver tries while the mouth takes cards, for a while.
        const bool in = waitUntil([&] { return dispenser().driverInsertCard(ownCard); }, 4000);
        if (in)
            m_hand.removeOne(ownCard);
        note(in ? QStringLiteral("  driver inserts %1").arg(ownCard->uid) : QStringLiteral("  the mouth takes no card"));
    };
    if (press == 0) {
        call();
    } else {
        settle();
        if (press == 1)
            call();
    }
    touch();

    // Whatever comes out of the mouth for this driver.
    auto forDriver = [&] {
        const FakeCard::Ptr mouth = dispenser().cardInMouth();
        if (leftover && mouth != leftover)
            leftover.clear();
        if (!mouth || mouth == leftover || m_testCards.contains(mouth.data()))
            return FakeCard::Ptr();
        if (collection && mouth != ownCard)
            return FakeCard::Ptr();
        return mouth;
    };
    // The driver waits while the lane works (a card presented to the driver before still
    // waits its time-out): until a card comes, or the lane rests waiting for someone.
    auto waitForLane = [&] {
        waitUntil([&] { return forDriver() || (resting() && sessionState() != Session::WaitCollect); },
                  SettleLimitMs);
    };
    if (held) {
        waitForLane();
        // The blocking fault ends while the truck waits.
        for (auto it = m_active.cbegin(); it != m_active.cend(); ++it) {
            if (it->kind == WorldEvent::DispenserJam || it->kind == WorldEvent::DoorOpen
                || it->kind == WorldEvent::ReaderUpdating) {
                endFault(it.key());
                touch();
                break;
            }
        }
    }

    int taken = 0;
    FakeCard::Ptr got;
    const bool nextOnLoop = e.c == 1 && !held;
    // The next truck rolls on as this one drives off with its card: what the lane says then is
    // what its driver finds.
    bool handedOver = false;
    auto handOver = [&] {
        if (!nextOnLoop || handedOver)
            return;
        handedOver = true;
        m_readyAtHandover = terminal().state() == Terminal::Ready;
        m_stackEmptyAtHandover = dispenser().stackCount() == 0;
        m_badAtHandover = badCardsBinned();
    };
    if (press != 2) {
        // A press the lane did not take (out of order, or busy with the driver before) is
        // made again when the screen asks for it, twice at most.
        for (int attempt = 0; attempt < 3; ++attempt) {
            waitForLane();
            if (forDriver())
                break;
            // On a collection lane the driver tries again only with the card still in hand.
            const bool asked = collection ? ownCard && m_hand.contains(ownCard)
                                          : sessionState() == Session::WaitUser || sessionState() == Session::Idle;
            if (!asked || attempt == 2)
                break;
            call();
            touch();
        }
        if (take == 1 && forDriver())
            settle();
        if (take != 2 && forDriver()) {
            got = forDriver();
            if (dispenser().driverTakeCard()) {
                m_hand << got;
                ++taken;
                note(QStringLiteral("  driver takes %1").arg(got->uid));
            }
        }
        handOver();
        settle();
    }

    if (!nextOnLoop) {
        note("  truck leaves");
        m_rig->vehicleLeaves();
    } else {
        note("  truck leaves, the next one already on the loop");
        handOver();
    }
    settle();

    // Was the driver served?
    bool served = false;
    if (collection)
        served = ownCard && (where(ownCard) == QLatin1String("hand") || where(ownCard) == QLatin1String("mouth"))
                 && writtenForDriver(ownCard, before.value(ownCard.data()));
    else
        served = got && writtenForDriver(got, before.value(got.data()));
    if (served)
        ++m_served;
    const bool engaged = press != 2 && take != 2 && (!collection || cardKind == 0);
    int written = 0;
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        written += it.key()->writes > it.value() && !m_driverCards.contains(it.key()) ? 1 : 0;
    note(QStringLiteral("  driver %1").arg(served ? "served" : (engaged ? "NOT served" : "not served (did not try)")));
    if (!served && engaged && (got || ownCard)) {
        const FakeCard::Ptr card = collection ? ownCard : got;
        note(QStringLiteral("    card %1 in %2 holds %3").arg(card->uid, where(card), QString::fromUtf8(QJsonDocument(card->data).toJson(QJsonDocument::Compact))));
    }

    // A bad card binned on this driver's way costs the session: the reader said so.
    const bool excused = badCardsBinned() > badBefore;

    // Promise 3: Ready means served.
    if (engaged && readyAtArrival && !faultsAtArrival && !faultActive() && !held) {
        count();
        if (!served && !excused)
            broke("3", QStringLiteral("the driver arrived at a Ready lane with every device behaving and was not served"));
    }
    // Promise 3: after four drivers in a row failed through a device, the lane says it is out.
    if (engaged && !served && deviceFaultAtArrival)
        ++m_deviceFailsInARow;
    else if (served || !deviceFaultAtArrival)
        m_deviceFailsInARow = 0;
    if (m_deviceFailsInARow >= 4 && deviceFaultActive()) {
        count();
        // With a card of its own at the reader the lane can try the whole of an issue on it before
        // it says Ready again. Without one (a collection lane) it can only search, and so may put
        // the reader on trial: then each driver it fails must take the lane out again.
        const bool outSinceLastFailure = m_saidNotReady;
        const bool mayTry = !laneCardAtReader() && outSinceLastFailure;
        const bool ready = terminal().state() == Terminal::Ready;
        if ((ready && !mayTry) || (!ready && terminal().reason().isEmpty()))
            broke("3", QStringLiteral("%1 drivers in a row failed through a device and the lane says %2 \"%3\"%4")
                           .arg(m_deviceFailsInARow)
                           .arg(Terminal::stateToStr(terminal().state()), terminal().reason(),
                                outSinceLastFailure ? QString() : QStringLiteral(", not out since the driver before")));
    }
    // Only a step out of Ready after this driver counts for the next: a lane already out when
    // this one failed may let the next one in on trial, and must then take itself out again.
    if (engaged && !served)
        m_saidNotReady = false;
    // Promise 4: a truck held while the issuer could not serve is served once it can, once.
    if (held) {
        count();
        if (!serviceBlocked() && !faultActive() && !stackEmptyAtArrival && dispenser().stackCount() > 0
            && (!served || written > 1))
            broke("4", QStringLiteral("a truck held while the issuer could not serve was %1 (cards written %2)")
                           .arg(served ? "served more than once" : "not served")
                           .arg(written));
    }
    // Promise 2: the driver's card comes back to the driver (or waits for them in the mouth).
    if (ownCard) {
        count();
        const QString place = where(ownCard);
        const bool back = place == QLatin1String("hand") || place == QLatin1String("mouth");
        if (!back && !faultActive() && !(place == QLatin1String("reader") && cardKind == 2))
            broke("2", QStringLiteral("the driver's card %1 is left in the %2").arg(ownCard->uid, place));
        if (place == QLatin1String("mouth") && take != 2) {
            // The driver came back for it.
            if (dispenser().driverTakeCard())
                m_hand << ownCard;
            settle();
        }
    }
}

void LaneWorld::selfTest(const WorldEvent &e)
{
    static const QStringList modes{"dispense", "acceptEject", "acceptDispose"};
    const QString mode = modes.at(e.a);
    note(QStringLiteral("  operator asks for a %1 self-test").arg(mode));
    m_testRunning = true;
    const bool readyBefore = terminal().state() == Terminal::Ready && !faultActive();
    bool started = false;
    const QMetaObject::Connection startedConnection =
        connect(m_diagnostics.get(), &Diagnostics::testStarted, this, [&started] { started = true; });
    const Deferred<Test> run = m_diagnostics->performTest(mode, 1);
    disconnect(startedConnection);
    bool answered = false;
    run.done([&](Test) { answered = true; }).fail([&](Test) { answered = true; });
    // The operator pushes a card in when the mouth wants one.
    static int serial = 0;
    waitUntil([&] {
        if (!m_testRunning)
            return true;
        if (mode != QLatin1String("dispense") && dispenser().acceptEnabled() && !dispenser().cardInMouth()
            && !dispenser().cardInRfid() && issuer().state() == manager::CardIssuer::Ready && m_quiet.elapsed() > 300) {
            auto card = FakeCard::blank(QStringLiteral("T%1").arg(++serial));
            m_testCards.insert(card.data());
            m_all << card;
            if (dispenser().driverInsertCard(card))
                note(QStringLiteral("  operator inserts %1").arg(card->uid));
            else
                m_hand << card;
        }
        return false;
    }, SettleLimitMs + 60000);
    m_testRunning = false;
    settle();
    // The lane stopped for the run; the operator starts it again.
    const bool stoppedByOperator = std::any_of(m_active.cbegin(), m_active.cend(), [](const WorldEvent &a) {
        return a.kind == WorldEvent::TerminalStopped;
    });
    if (terminal().state() == Terminal::Stopped && !stoppedByOperator) {
        note("  operator starts the terminal");
        terminal().start();
        settle();
    }
    // The operator takes the test's card from the mouth, or leaves it there.
    const FakeCard::Ptr mouth = dispenser().cardInMouth();
    if (started && mouth && !isDriversCard(mouth) && sessionState() != Session::WaitCollect && e.b == 0
        && dispenser().driverTakeCard()) {
        m_hand << mouth;
        m_testCards.insert(mouth.data());
        note(QStringLiteral("  operator takes %1").arg(mouth->uid));
        settle();
    }
    if (readyBefore && !faultActive() && !(dispenser().stackCount() == 0 && !m_schedule.collection))
        checkRecovery("6", QStringLiteral("after the self-test"));
}

void LaneWorld::play(int index)
{
    const WorldEvent &e = m_schedule.events.at(index);
    QString text = QStringLiteral("[%1] %2").arg(m_step).arg(kindName(e.kind));
    if (e.kind == WorldEvent::Visit)
        text += QStringLiteral(" press=%1 take=%2 leave=%3 card=%4").arg(e.a).arg(e.b).arg(e.c).arg(e.d);
    if (e.kind == WorldEvent::Queue)
        text += QStringLiteral(" of %1").arg(e.a);
    if (e.kind == WorldEvent::SelfTest)
        text += QStringLiteral(" mode=%1 leave-card=%2").arg(e.a).arg(e.b);
    if (!e.command.isEmpty())
        text += QLatin1Char(' ') + e.command;
    if (e.kind == WorldEvent::ReaderUpdateOnNext)
        text += QLatin1String(e.a == 0 ? " (silent)" : e.a == 1 ? " (refusing)" : " (refusing, news after the refusal)");
    if (e.kind == WorldEvent::EndFault)
        text = QStringLiteral("[%1] end of %2").arg(m_step).arg(kindName(m_schedule.events.at(e.a).kind));
    if (e.kind != WorldEvent::EndFault)
        note(text);
    ++m_totals.events;
    m_blockedSince = serviceBlocked();

    if (isFault(e.kind) || e.kind == WorldEvent::TerminalStopped) {
        startFault(index);
    } else if (e.kind == WorldEvent::EndFault) {
        endFault(e.a);
    } else if (e.kind == WorldEvent::Heal) {
        healAll();
    } else if (e.kind == WorldEvent::Visit) {
        visit(e);
    } else if (e.kind == WorldEvent::Queue) {
        // Prompt drivers, each next truck already on the loop as the session before resets.
        for (int i = 0; i < e.a; ++i) {
            WorldEvent driver;
            driver.c = i < e.a - 1 ? 1 : 0;
            visit(driver);
        }
    } else if (e.kind == WorldEvent::HeldVisit) {
        // A fault the issuer knows of, then the truck.
        WorldEvent fault;
        fault.kind = e.a == 0 ? WorldEvent::DispenserJam : (e.a == 1 ? WorldEvent::DoorOpen : WorldEvent::ReaderUpdating);
        m_schedule.events[index] = fault;
        startFault(index);
        m_schedule.events[index] = e;
        settle();
        m_blockedSince = serviceBlocked();
        WorldEvent driver;
        visit(driver, true);
    } else if (e.kind == WorldEvent::SelfTest) {
        selfTest(e);
    } else if (e.kind == WorldEvent::ProgramRestart) {
        // The new program runs its lane: an operator's stop ends with it.
        for (auto it = m_active.begin(); it != m_active.end();)
            it = it->kind == WorldEvent::TerminalStopped ? m_active.erase(it) : std::next(it);
        restartProgram();
    } else if (e.kind == WorldEvent::BrokerRestart) {
        m_broker.restart();
        // The services announce themselves again once back.
        waitUntil([this] { return reader().isRunning() && dispenser().isRunning() && m_rig->mqtt.isConnected(); },
                  15000);
        reader().publishInfo();
        reader().publishStatus();
        dispenser().publishInfo();
        dispenser().publishStatus();
    }
    settle();
    checkAfterStep();
}

bool LaneWorld::run()
{
    ++m_totals.schedules;
    note(QStringLiteral("seed %1, %2 lane, cartridge %3")
             .arg(m_schedule.seed)
             .arg(m_schedule.collection ? "collection" : "vending")
             .arg([this] {
                 QStringList cards;
                 for (const auto &c : m_schedule.cartridge)
                     cards << c->uid + (c->readable ? "" : "(unreadable)") + (c->detectable ? "" : "(undetectable)");
                 return cards.join(' ');
             }()));
    if (!startLane()) {
        m_failures << QStringLiteral("seed %1: the lane did not start").arg(m_schedule.seed);
        return false;
    }
    settle();
    for (int i = 0; i < m_schedule.events.size(); ++i) {
        m_step = i;
        play(i);
    }
    // Promise 5: every fault ends; the lane is Ready within the bound and serves the next driver.
    m_step = m_schedule.events.size();
    note(QStringLiteral("[%1] every fault ends").arg(m_step));
    healAll();
    if (SimulatedBoard::level(1) == 1) {
        m_rig->vehicleLeaves();
        note("  truck leaves");
    }
    settle();
    checkRecovery("5", QStringLiteral("with every fault ended"));
    WorldEvent last;
    const int servedBefore = m_served;
    note(QStringLiteral("[%1] the next driver").arg(m_step));
    if (terminal().state() == Terminal::Ready) {
        visit(last);
        count();
        if (m_served == servedBefore)
            broke("5", QStringLiteral("the next driver after every fault ended was not served"));
    }
    checkAfterStep();
    m_diagnostics.reset();
    m_rig.reset();
    return m_failures.isEmpty();
}

// ---------------------------------------------------------------------------

class tst_LaneSimulation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void vendingLane_data();
    void vendingLane();
    void collectionLane_data();
    void collectionLane();
    void randomSchedules();

private:
    void seedTable(const QList<uint> &seeds);
    void runFixedSeed();
    bool runSeed(quint32 seed);

    TestBroker m_broker;
    std::unique_ptr<TestCertificates> m_certificates;
    SimTotals m_totals;
};

namespace {

QtMessageHandler s_previousHandler = nullptr;

// The program's own log would bury the trail: kept only with SIM_LOG set.
void quietHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    static const bool keep = qEnvironmentVariableIsSet("SIM_LOG");
    if ((keep || type == QtFatalMsg) && s_previousHandler)
        s_previousHandler(type, context, text);
}

} // namespace

void tst_LaneSimulation::initTestCase()
{
    s_previousHandler = qInstallMessageHandler(quietHandler);
    m_broker.addConfig(QStringLiteral("set_tcp_nodelay true"));
    QVERIFY2(m_broker.start(), qPrintable(m_broker.errorString()));
    m_certificates = std::make_unique<TestCertificates>();
    QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->errorString()));
}

void tst_LaneSimulation::cleanupTestCase()
{
    // The run's one line.
    printf("lane simulation: %d schedules, %d events, %lld promises checked, %d promises broken\n",
           m_totals.schedules, m_totals.events, m_totals.checked, m_totals.broken);
    fflush(stdout);
}

bool tst_LaneSimulation::runSeed(quint32 seed)
{
    const Schedule schedule = drawSchedule(seed);
    LaneWorld world(m_broker, *m_certificates, schedule, m_totals);
    const bool kept = world.run();
    if (kept && !qEnvironmentVariableIsSet("SIM_TRAIL"))
        return true;
    QString report = QStringLiteral("Trail of events and lane states:\n") + world.trail() + QLatin1Char('\n');
    for (const QString &line : world.failures())
        report += line + QLatin1Char('\n');
    report += QStringLiteral("Replay with SIM_SEED=%1\n").arg(seed);
    fputs(qPrintable(report), stderr);
    fflush(stderr);
    return kept;
}

// The suite's fixed schedules: even seeds draw a vending lane, odd ones a collection lane.
void tst_LaneSimulation::seedTable(const QList<uint> &seeds)
{
    QTest::addColumn<uint>("seed");
    for (uint seed : seeds)
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed;
}

void tst_LaneSimulation::runFixedSeed()
{
    if (qEnvironmentVariableIsSet("SIM_SEED") || qEnvironmentVariableIsSet("SIM_SCHEDULES")
        || qEnvironmentVariableIsSet("SIM_MINUTES"))
        QSKIP("random schedules asked for");
    QFETCH(uint, seed);
    QVERIFY2(runSeed(seed), qPrintable(QStringLiteral("a promise broke; replay with SIM_SEED=%1").arg(seed)));
}

// Seeds that each met a fault once: a reader that finds cards but writes none (10, 3), the last
// card of a cartridge with a queue (170), a self-test's card left in the mouth (22).
void tst_LaneSimulation::vendingLane_data()
{
    seedTable({10, 22, 170});
}

void tst_LaneSimulation::vendingLane()
{
    runFixedSeed();
}

void tst_LaneSimulation::collectionLane_data()
{
    seedTable({3, 21, 27, 37});
}

void tst_LaneSimulation::collectionLane()
{
    runFixedSeed();
}

void tst_LaneSimulation::randomSchedules()
{
    bool ok = false;
    const quint32 one = qEnvironmentVariable("SIM_SEED").toUInt(&ok);
    if (ok) {
        QVERIFY2(runSeed(one), qPrintable(QStringLiteral("a promise broke; replay with SIM_SEED=%1").arg(one)));
        return;
    }
    const int schedules = qEnvironmentVariableIntValue("SIM_SCHEDULES");
    const int minutes = qEnvironmentVariableIntValue("SIM_MINUTES");
    if (schedules <= 0 && minutes <= 0)
        QSKIP("no random schedules asked for (SIM_SEED, SIM_SCHEDULES, SIM_MINUTES)");
    QElapsedTimer clock;
    clock.start();
    QStringList failed;
    for (int i = 0; (schedules > 0 && i < schedules) || (minutes > 0 && clock.elapsed() < minutes * 60000LL); ++i) {
        const quint32 seed = QRandomGenerator::global()->generate();
        if (!runSeed(seed))
            failed << QString::number(seed);
    }
    QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("promises broke; seeds: ") + failed.join(' ')));
}

QTEST_MAIN(tst_LaneSimulation)
#include "tst_LaneSimulation.moc"

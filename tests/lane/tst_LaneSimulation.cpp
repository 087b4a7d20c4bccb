#include "terminal/TerminalRig.h"

#include "card/CardIssuer.h"
#include "card/Dispenser.h"
#include "card/RFID.h"
#include "ui/Diagnostics.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <functional>
#include <set>

// The lane's promises against random device behaviour: schedules drawn from a seed drive the
// real terminal (its engine, the card issuer, the device clients) over the fake card services
// and a real broker. Every promise is judged from what the world knows (where each card is and
// whose it is, which faults are switched on, which requests went unanswered), never from what
// the terminal thinks of itself; what the terminal says (Ready, its reason, its session results,
// a self-test's verdict) is only ever the claim under test.
//
// The lane runs on shortened time-outs (LaneTimes); every bound of the judge is derived from them.
//
// SIM_SEED=<seed> replays one schedule (the seed's lowest bit picks the lane it starts as: even
// vending, odd collection); SIM_SCHEDULES=N runs N random schedules, SIM_MINUTES=M runs for M
// minutes; SIM_TRAIL prints the trail of schedules that kept every promise too, SIM_LOG the
// program's log, SIM_PROFILE where the run's time went.

namespace {

const QString VendingModel = QStringLiteral("KTV52817");
const QString CollectionModel = QStringLiteral("KTW4163");
const QString TooManyFailures = QStringLiteral("Too many failures");
const QString NoMoreCards = QStringLiteral("No more cards");
const QString DriversCardWaits = QStringLiteral("Card in mouth waits to be taken");
const QString TestOwner = QStringLiteral("test");

// The lane's own time-outs, shortened (the program's defaults in comments).
struct LaneTimes
{
    int readerCommandMs = 500;      // 3000
    int dispenserCommandMs = 1000;  // 30000
    int recheckMs = 1000;           // 5000
    int readerSettleMs = 150;       // 1000
    int hearingMs = 3000;           // 30000
    int collectSec = 2;             // 60 (the configuration's)
    int disposalTimeoutMs = 1000;   // 15000 (the self-test's wait for a disposal report)
    int mqttRetryMs = 500;          // 3000 (the broker's connection tried again)
    int ejectTrialMs = 1000;        // 60000 (a dispenser refusing ejects tried again)
    int ejectTrialMaxMs = 4000;     // 960000
    Engine::Timing engine() const
    {
        Engine::Timing t;
        t.permissionMs = 50;    // 500
        t.barrierCycleMs = 150; // 3000
        t.resetMs = 200;        // 3000
        t.prepareRetryMs = 80;  // 1000
        t.returnRetryMs = 400;  // 5000
        return t;
    }
};
LaneTimes Times;

// The judge's bounds, from the lane's time-outs. Each allows the lane the waits it may take in a
// row, and as much again for a machine under load.
// A step's aftermath: a few dispenser commands unanswered, a few reader commands, the retries.
const int RestBoundMs = 2 * (4 * Times.dispenserCommandMs + 4 * Times.readerCommandMs + 2 * Times.recheckMs) + 4000;
// Once every fault has ended, the lane is Ready within it (the reader's re-check twice, a
// reader's row of time-outs, two dispenser commands, the longest wait to try ejects again).
const int RecoveryBoundMs = 2 * Times.recheckMs + 4 * Times.readerCommandMs + 2 * Times.dispenserCommandMs
                            + Times.ejectTrialMaxMs + 3000;
// A driver's card inside while the dispenser can move it is given back within it (a refused
// return's retry, a read, an eject).
const int CustodyBoundMs = 2 * Times.engine().returnRetryMs + 2 * Times.readerCommandMs + 2 * Times.dispenserCommandMs
                           + Times.recheckMs + 3000;
// The lane counts as quiet once nothing moved for this long (messages on their way over
// loopback); the engine's own steps (permission, barrier, reset) run in session states that are
// no rest. After a disposal, longer than the engine's retry of a preparation. (A refused return
// is retried for as long as the dispenser refuses: the lane rests between the tries.)
constexpr int QuietMs = 60;
const int QuietAfterRetryMs = Times.engine().prepareRetryMs + 200;
// A driver waiting for a card gives up only after a longer quiet: one that leaves while the card
// is on its way would count as not served.
constexpr int DriverQuietMs = 150;
// The operator serving a self-test's open mouth waits this long for the lane to clear it.
constexpr int OperatorPatienceMs = 1500;
// How long an unanswered request keeps the lane busy: its time-out, and a little.
const int ReaderPendingMs = Times.readerCommandMs + 200;
const int DispenserPendingMs = Times.dispenserCommandMs + 200;

void applyTimes(Terminal &terminal)
{
    terminal.setEngineTiming(Times.engine());
    terminal.rfid()->setCommandTimeout(Times.readerCommandMs);
    terminal.dispenser()->setCommandTimeout(Times.dispenserCommandMs);
    terminal.cardIssuer()->setReaderTiming(Times.recheckMs, Times.readerSettleMs);
    terminal.cardIssuer()->setHearingLimit(Times.hearingMs);
    terminal.cardIssuer()->setTrialTiming(Times.ejectTrialMs, Times.ejectTrialMaxMs);
}

// One thing the world does.
struct WorldEvent
{
    enum Kind {
        Visit,
        Queue,
        HeldVisit,
        // Faults: from here to DispenserDown
        ReaderSilentWrite,
        ReaderSilentCreate,
        ReaderSilentAll,
        ReaderRefusesWrite,
        ReaderUpdating,
        ReaderUpdatingRefusing,
        ReaderUpdateOnNext,
        ReaderDown,
        ReaderError,
        ReaderLateReply,
        DispenserJam,
        DispenserJamOnNext,
        DoorOpen,
        CartridgeOut,
        DispenserInactive,
        EjectRefused,
        RetractRefused,
        DispenserLateReply,
        StatusFrozen,
        StatusBeforeReply,
        DisposalLost,
        KillDuring,
        DispenserDown,
        // Events
        SelfTest,
        TerminalStopped,
        ProgramRestart,
        Reboot,
        BrokerRestart,
        LaneTypeChange,
        EndFault, // ends the fault started by event `a`
        Heal,
    };
    Kind kind = Visit;
    // Visit: press (0 at once, 1 late, 2 never), take (0 at once, 1 late, 2 never), how the
    // truck leaves (0 after, 1 the next truck already on the loop), the collection driver's card
    // (0 own, 1 another office's, 2 unreadable, 3 none, 4 one that reads but takes no write,
    // tried again and again), a self-test asked for meanwhile (0 none, 1 as the driver calls,
    // 2 while the session runs) and its mode.
    // Self-test: mode, leave its card. Refusals: 0 once, 1 for a while.
    int a = 0, b = 0, c = 0, d = 0, t = 0, m = 0;
    QString command; // for the "on next" faults
};

bool isFault(WorldEvent::Kind kind)
{
    return kind >= WorldEvent::ReaderSilentWrite && kind <= WorldEvent::DispenserDown;
}

bool isReaderFault(WorldEvent::Kind kind)
{
    return kind >= WorldEvent::ReaderSilentWrite && kind <= WorldEvent::ReaderLateReply;
}

// Faults of the order or timing of messages: the devices do their work.
bool isOrderFault(WorldEvent::Kind kind)
{
    return kind == WorldEvent::StatusFrozen || kind == WorldEvent::StatusBeforeReply || kind == WorldEvent::DisposalLost
           || kind == WorldEvent::ReaderLateReply || kind == WorldEvent::DispenserLateReply
           || kind == WorldEvent::KillDuring || kind == WorldEvent::TerminalStopped;
}

QString kindName(WorldEvent::Kind kind)
{
    static const QStringList names{
        "visit", "a queue of trucks", "held visit", "reader silent on write", "reader silent on create", "reader silent",
        "reader refuses writes", "reader updating (silent)", "reader updating (refusing)",
        "reader starts an update at", "reader service down", "reader error", "reader answers late to",
        "dispenser jam", "dispenser jams at", "cartridge door open", "cartridge taken out", "dispenser inactive",
        "ejects refused (mouth occupied)", "retracts refused", "dispenser answers late to",
        "dispenser status frozen", "dispenser status before reply", "disposal reports lost",
        "program killed during", "dispenser service down", "self-test", "terminal stopped", "program restart",
        "program and dispenser service restart together", "broker restart", "lane type change", "end of",
        "every fault ends"};
    return names.value(int(kind));
}

QString modeName(int mode)
{
    static const QStringList modes{"dispense", "acceptEject", "acceptDispose", "acceptDiscard"};
    return modes.value(mode);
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

    const QList<WorldEvent::Kind> faults{
        WorldEvent::ReaderSilentWrite, WorldEvent::ReaderSilentCreate, WorldEvent::ReaderSilentAll,
        WorldEvent::ReaderRefusesWrite, WorldEvent::ReaderUpdating, WorldEvent::ReaderUpdatingRefusing,
        WorldEvent::ReaderUpdateOnNext, WorldEvent::ReaderDown, WorldEvent::ReaderError, WorldEvent::ReaderLateReply,
        WorldEvent::DispenserJam, WorldEvent::DispenserJamOnNext, WorldEvent::DoorOpen, WorldEvent::CartridgeOut,
        WorldEvent::DispenserInactive, WorldEvent::EjectRefused, WorldEvent::EjectRefused, WorldEvent::RetractRefused,
        WorldEvent::DispenserLateReply, WorldEvent::StatusFrozen, WorldEvent::StatusBeforeReply,
        WorldEvent::DisposalLost, WorldEvent::KillDuring, WorldEvent::TerminalStopped};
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
        if (roll < 40) {
            e.kind = WorldEvent::Visit;
            e.a = rng.bounded(10) < 7 ? 0 : rng.bounded(1, 3);
            e.b = rng.bounded(10) < 7 ? 0 : rng.bounded(1, 3);
            e.c = rng.bounded(5) == 0 ? 1 : 0;
            e.d = rng.bounded(10) < 6 ? 0 : rng.bounded(1, 5);
            if (rng.bounded(6) == 0) {
                e.t = rng.bounded(1, 3);
                e.m = rng.bounded(4);
            }
        } else if (roll < 46) {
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
        } else if (roll < 49) {
            e.kind = WorldEvent::HeldVisit;
            e.a = rng.bounded(3); // the blocking fault: jam, door open, reader updating
        } else if (roll < 74) {
            e.kind = faults.at(rng.bounded(faults.size()));
            e.a = rng.bounded(2);
            if (e.kind == WorldEvent::ReaderUpdateOnNext) {
                static const QStringList commands{"enable", "card/create", "card/write", "card/read", "disable"};
                e.command = commands.at(rng.bounded(commands.size()));
                e.a = rng.bounded(3); // silent, refusing, refusing with the news after the refusal
            } else if (e.kind == WorldEvent::DispenserJamOnNext) {
                static const QStringList commands{"issue", "eject", "dispose", "accept"};
                e.command = commands.at(rng.bounded(commands.size()));
            } else if (e.kind == WorldEvent::ReaderLateReply) {
                static const QStringList commands{"enable", "card/read", "card/create", "card/write"};
                e.command = commands.at(rng.bounded(commands.size()));
            } else if (e.kind == WorldEvent::DispenserLateReply) {
                static const QStringList commands{"issue", "eject", "dispose", "accept", "accept/enable"};
                e.command = commands.at(rng.bounded(commands.size()));
            } else if (e.kind == WorldEvent::KillDuring) {
                static const QStringList commands{"card/write", "eject", "dispose"};
                e.command = commands.at(rng.bounded(commands.size()));
                e.a = e.command == QLatin1String("eject") ? rng.bounded(2) : 0; // 1: the machine, after it
            }
            open << qMakePair(s.events.size(), step + rng.bounded(1, 4));
        } else if (roll < 84) {
            e.kind = WorldEvent::SelfTest;
            e.a = rng.bounded(4);
            e.b = rng.bounded(2);
        } else if (roll < 88) {
            e.kind = WorldEvent::ProgramRestart;
        } else if (roll < 90) {
            e.kind = WorldEvent::Reboot;
        } else if (roll < 92) {
            e.kind = WorldEvent::BrokerRestart;
        } else if (roll < 94) {
            e.kind = WorldEvent::LaneTypeChange;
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

// Where a run's wall time went (SIM_PROFILE): by the world's event, and by the waits within them
// (waits nest in events, so the second part does not add up with the first).
class SimProfile
{
public:
    static bool enabled()
    {
        static const bool on = qEnvironmentVariableIsSet("SIM_PROFILE");
        return on;
    }
    static void add(const QString &what, qint64 ms)
    {
        auto &spent = table()[what];
        spent.first += ms;
        ++spent.second;
    }
    static void print(qint64 totalMs)
    {
        if (!enabled())
            return;
        printf("where the time went (ms, times, ms each, share of %lld ms):\n", totalMs);
        for (auto it = table().cbegin(); it != table().cend(); ++it)
            printf("  %-44s %8lld %5d %7.0f %5.1f%%\n", qPrintable(it.key()), it->first, it->second,
                   double(it->first) / qMax(1, it->second), 100.0 * double(it->first) / double(qMax<qint64>(1, totalMs)));
    }

private:
    static QMap<QString, QPair<qint64, int>> &table()
    {
        static QMap<QString, QPair<qint64, int>> t;
        return t;
    }
};

// Adds the time of its scope to the profile.
class Spend
{
public:
    explicit Spend(QString what) : m_what(std::move(what)) { m_clock.start(); }
    ~Spend()
    {
        if (SimProfile::enabled())
            SimProfile::add(m_what, m_clock.elapsed());
    }

private:
    QString m_what;
    QElapsedTimer m_clock;
};

class LaneWorld : public QObject
{
    Q_OBJECT

public:
    LaneWorld(TestBroker &broker, const TestCertificates &certificates, const Schedule &schedule, SimTotals &totals)
        : m_broker(broker), m_certificates(certificates), m_schedule(schedule), m_totals(totals)
        , m_collection(schedule.collection)
    {
    }

    // Runs the schedule; false once a promise broke (the report is in failures()).
    bool run();
    QStringList failures() const { return m_failures; }
    QString trail() const { return m_trail.join(QLatin1Char('\n')); }

private:
    // --- the lane
    bool startLane();
    void watchServices();
    void watchTerminal();
    void restartProgram(const std::function<void()> &whileDown = {});
    Terminal &terminal() { return *m_rig->terminal; }
    manager::CardIssuer &issuer() { return *m_rig->terminal->cardIssuer(); }
    FakeDispenserService &dispenser() const { return m_rig->dispenser(); }
    FakeRfidService &reader() { return m_rig->rfid(); }
    Session::State sessionState() { return m_rig->session()->state(); }

    // --- waiting
    void touch() { m_quiet.restart(); }
    bool resting(int quietMs = QuietMs);
    // Waits until the lane rests; one that does not within the bound breaks promise 7.
    bool settle();

    // --- the world's events
    void play(int index);
    void startFault(int index);
    void applyFault(const WorldEvent &e);
    void endFault(int index);
    void healAll();
    void visit(const WorldEvent &e, bool held = false);
    void startSelfTest(int mode);
    void finishSelfTest(int mode, bool leaveCard);
    void changeLaneType();
    void reboot();

    // --- the world's knowledge
    bool faultActive() const { return !m_active.isEmpty(); }
    bool active(WorldEvent::Kind kind) const
    {
        return std::any_of(m_active.cbegin(), m_active.cend(), [kind](const WorldEvent &a) { return a.kind == kind; });
    }
    // A fault of a device that fails drivers (not a mere order of messages, nor a command the lane
    // never sends: a collection lane creates no card). A vending lane bins a card the reader
    // refuses, a refusal against the card; a collection lane hands the driver's card back, so
    // refusals there fail driver after driver.
    bool isDeviceFault(const WorldEvent &a) const
    {
        return (a.kind != WorldEvent::ReaderRefusesWrite || m_collection) && !isOrderFault(a.kind)
               && !(m_collection && a.kind == WorldEvent::ReaderSilentCreate);
    }
    QSet<int> deviceFaults() const
    {
        QSet<int> faults;
        for (auto it = m_active.cbegin(); it != m_active.cend(); ++it)
            if (isDeviceFault(*it))
                faults.insert(it.key());
        return faults;
    }
    bool deviceFaultActive() const { return !deviceFaults().isEmpty(); }
    // A fault of the order of messages is on, or ended within the recovery bound.
    bool orderFaultLately() const
    {
        return std::any_of(m_active.cbegin(), m_active.cend(), [](const WorldEvent &a) { return isOrderFault(a.kind); })
               || (m_sinceOrderFault.isValid() && m_sinceOrderFault.elapsed() < RecoveryBoundMs);
    }
    // The dispenser cannot move a card, or the lane cannot know where one is: the lane may keep a
    // driver's card meanwhile.
    bool movesBlocked() const;
    bool serviceBlocked() const;
    // A driver's own card nobody took waits in the mouth: never the lane's to pull in.
    bool ownCardInMouth() const
    {
        const FakeCard::Ptr mouth = m_rig->dispenser().cardInMouth();
        return mouth && m_ownCards.contains(mouth.data());
    }
    QString where(const FakeCard::Ptr &card) const;
    bool goodCard(const FakeCard::Ptr &card) const { return card->readable && card->detectable && card->writable; }
    // Cards binned as the lane's failures: bad ones, and those a serving reader refused.
    int badCardsBinned() const
    {
        const QList<FakeCard::Ptr> bin = m_rig->dispenser().bin();
        return int(std::count_if(bin.cbegin(), bin.cend(), [this](const FakeCard::Ptr &c) {
            return c->owner != TestOwner && (!goodCard(c) || c->refusals > 0);
        }));
    }
    bool writtenForDriver(const FakeCard::Ptr &card, int writesBefore) const;
    // A vending lane's own card waits at the reader, and the dispenser says so.
    bool laneCardAtReader() const
    {
        const FakeCard::Ptr card = m_rig->dispenser().cardInRfid();
        return !m_collection && card && !card->isDrivers() && !active(WorldEvent::StatusFrozen);
    }
    QString newDriver() { return QStringLiteral("D%1").arg(++m_drivers); }

    // --- promises
    void checkAfterStep();
    void checkBin();
    void checkNothingLost();
    void checkCustody();
    void checkFailureRow();
    void checkRecovery(const QString &promise, const QString &after);
    void onDispenserRequest(const QString &command);
    void onReaderRequest(const QString &command);
    void onTestFinished(bool passed);
    void broke(const QString &promise, const QString &what);
    void note(const QString &line);
    void count() { ++m_totals.checked; }

    TestBroker &m_broker;
    const TestCertificates &m_certificates;
    Schedule m_schedule;
    SimTotals &m_totals;
    bool m_collection;
    std::unique_ptr<TerminalRig> m_rig;
    std::unique_ptr<Diagnostics> m_diagnostics;
    QElapsedTimer m_quiet;
    QElapsedTimer m_sinceRetryCause; // a disposal: the engine prepares again
    QElapsedTimer m_sinceOrderFault;
    QElapsedTimer m_clock; // since the schedule began, for the trail
    int m_step = -1;

    QList<FakeCard::Ptr> m_all;
    QList<FakeCard::Ptr> m_hand;     // drivers' hands, and the operator's
    QSet<FakeCard *> m_ownCards;     // cards drivers brought
    int m_drivers = 0;
    QString m_driver;                // the driver at the lane now
    // Unanswered requests: when each came, by service and id.
    QHash<QString, QElapsedTimer> m_pendingReader, m_pendingDispenser;
    // Drivers' cards inside the lane after their drivers left it, with the time the lane has had
    // to give each back while the dispenser could move it.
    QHash<FakeCard *, QElapsedTimer> m_owed;
    // Cards handed out to a driver in the mouth, since when.
    QHash<FakeCard *, QElapsedTimer> m_handedOut;
    int m_binSeen = 0;
    QHash<int, WorldEvent> m_active; // started faults by event index
    QString m_killOn;                 // the next such command's request restarts the program
    bool m_killTogether = false;      // with the dispenser's service, once the command is done
    bool m_killPending = false;
    bool m_testRunning = false;
    bool m_testStarted = false;
    int m_testMode = 0;
    QList<FakeCard::Ptr> m_testUsed; // cards the self-test under way used
    bool m_testTouchedDriver = false; // it moved a driver's card (judged on its own)
    int m_testSerial = 0;
    bool m_readyAtHandover = false;
    bool m_faultsAtHandover = false;
    bool m_stackEmptyAtHandover = false;
    int m_badAtHandover = 0;
    // The row of drivers who met a Ready lane and were failed through device faults, and the
    // faults that were on through all of them.
    int m_deviceFailsInARow = 0;
    int m_restarts = 0;
    // The world's reader went silent on what follows a search (writes, reads) and has not gone out
    // of and back into service since: a collection lane has no card of its own on which to see it
    // answer again, and may say "RFID not answering" until it hears it restarted.
    bool m_readerUnheardSinceSilence = false;
    QSet<int> m_rowFaults;
    // Cards refused or binned as faulty since the last card written or the technician's visit:
    // the lane's count of failures in a row may rise once for each.
    QSet<QString> m_failedCards;
    int m_faultFailures = 0; // failures during device faults, each its own
    int m_served = 0;          // drivers served, as the world saw it
    int m_reportedServed = 0;  // sessions the terminal closed as successful
    bool m_blockedSince = false; // a blocking fault was known before the step began
    QStringList m_failures;
    QStringList m_trail;
    QSet<QString> m_brokenOnce;
};

// ---------------------------------------------------------------------------

void LaneWorld::note(const QString &line)
{
    if (!m_clock.isValid())
        m_clock.start();
    m_trail << QStringLiteral("%1 %2").arg(m_clock.elapsed() / 1000.0, 6, 'f', 1).arg(line);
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
                             .arg(m_collection ? "collection" : "vending")
                             .arg(m_step)
                             .arg(what);
    note(QStringLiteral("!! ") + line);
    m_failures << line;
}

bool LaneWorld::startLane()
{
    Spend spend("lane start");
    LaneSetup setup;
    setup.model = m_collection ? CollectionModel : VendingModel;
    setup.cartridge = m_schedule.cartridge;
    setup.collectTimeoutSec = Times.collectSec;
    setup.beforeStart = applyTimes;
    m_rig = std::make_unique<TerminalRig>(m_broker, m_certificates, setup);
    m_rig->mqtt.setRetryMillis(unsigned(Times.mqttRetryMs));
    m_all = m_schedule.cartridge;
    watchServices();
    if (!m_rig->start(false))
        return false;
    m_rig->trail.reset();
    watchTerminal();
    return true;
}

void LaneWorld::watchServices()
{
    for (FakeService *service : {static_cast<FakeService *>(&m_rig->rfid()), static_cast<FakeService *>(&m_rig->dispenser())}) {
        const bool isReader = service == &m_rig->rfid();
        auto &pending = isReader ? m_pendingReader : m_pendingDispenser;
        connect(service, &FakeService::requestReceived, this, [this, isReader, &pending](const QString &command, const QString &id) {
            touch();
            note(QStringLiteral("    %1 %2").arg(isReader ? "reader <-" : "dispenser <-", command));
            if (!id.isEmpty())
                pending[id].start();
            if (isReader)
                onReaderRequest(command);
            else
                onDispenserRequest(command);
            if (!m_killOn.isEmpty() && command == m_killOn && !m_killTogether) {
                // The service carries the command out while the program is gone.
                m_killOn.clear();
                (isReader ? static_cast<FakeService &>(reader()) : static_cast<FakeService &>(dispenser()))
                    .delay(command, 100, 1);
                m_killPending = true;
                QTimer::singleShot(0, this, [this] {
                    note("  the program is killed");
                    restartProgram();
                });
            }
        });
        connect(service, &FakeService::replied, this, [this, isReader, &pending](const QString &command, const QString &id, bool completed) {
            touch();
            pending.remove(id);
            if (isReader && (command == QLatin1String("card/write") || command == QLatin1String("card/create")
                             || command == QLatin1String("card/read"))) {
                const FakeCard::Ptr card = reader().cardInField();
                if (!completed && card && reader().state() != FakeRfidService::Updating) {
                    // A refusal of a serving reader: the lane takes it against the card.
                    if (active(WorldEvent::ReaderRefusesWrite) && command == QLatin1String("card/write"))
                        ++card->refusals;
                    if (!deviceFaultActive())
                        m_failedCards.insert(card->uid);
                    else
                        ++m_faultFailures;
                }
                if (completed && command == QLatin1String("card/write")) {
                    m_failedCards.clear();
                    m_faultFailures = 0;
                }
            }
        });
        connect(service, &FakeService::requestHandled, this, [this, isReader](const QString &command) {
            touch();
            if (!m_killOn.isEmpty() && command == m_killOn && m_killTogether) {
                // The machine goes down just after the command: the program and the service with it.
                m_killOn.clear();
                m_killPending = true;
                QTimer::singleShot(0, this, [this] {
                    note("  the machine restarts");
                    reboot();
                });
            }
            if (!isReader && (command == QLatin1String("dispose") || command == QLatin1String("collect")))
                m_sinceRetryCause.start();
            if (!isReader && command == QLatin1String("eject")) {
                const FakeCard::Ptr mouth = dispenser().cardInMouth();
                if (mouth && mouth->isDrivers() && !m_handedOut.contains(mouth.data()))
                    m_handedOut[mouth.data()].start();
            }
            checkBin();
        });
    }
}

// What a request to the dispenser is about to do to whose card.
void LaneWorld::onDispenserRequest(const QString &command)
{
    const FakeCard::Ptr mouth = dispenser().cardInMouth();
    const FakeCard::Ptr rfid = dispenser().cardInRfid();
    // A self-test's card: the one it moves that is nobody's.
    if (m_testRunning) {
        FakeCard::Ptr used;
        if (command == QLatin1String("accept") || command == QLatin1String("collect"))
            used = mouth;
        else if (command == QLatin1String("dispose") || command == QLatin1String("eject"))
            used = rfid;
        else if (command == QLatin1String("issue") && !rfid && !dispenser().stack().isEmpty())
            used = dispenser().stack().first();
        // Nobody's, or a self-test's left behind.
        if (used && !used->isDrivers() && !m_testUsed.contains(used)) {
            used->owner = TestOwner;
            m_testUsed << used;
        }
        if (used && used->isDrivers())
            m_testTouchedDriver = true;
    }
    // A self-test's card left in the mouth and taken in by the lane is nobody's again.
    if ((command == QLatin1String("accept") || command == QLatin1String("collect")) && mouth && !m_testRunning
        && mouth->owner == TestOwner)
        mouth->owner.clear();
    if ((command == QLatin1String("accept") || command == QLatin1String("collect")) && mouth && mouth->isDrivers()) {
        count();
        const auto handed = m_handedOut.constFind(mouth.data());
        if (m_ownCards.contains(mouth.data())) {
            broke("2", QStringLiteral("the driver's own card %1 was pulled back in from the mouth (%2)").arg(mouth->uid, command));
        } else if (handed != m_handedOut.cend() && handed->elapsed() < Times.collectSec * 1000 - 200) {
            broke("2", QStringLiteral("the card %1 handed out to %2 was pulled back in after %3 ms, before the driver's "
                                      "%4 s to take it (%5)")
                           .arg(mouth->uid, mouth->owner)
                           .arg(handed->elapsed())
                           .arg(Times.collectSec)
                           .arg(command));
        } else {
            // Not taken in its time: nobody's again.
            mouth->owner.clear();
            m_handedOut.remove(mouth.data());
        }
    }
}

// Whom a write is for.
void LaneWorld::onReaderRequest(const QString &command)
{
    if (command != QLatin1String("card/write") && command != QLatin1String("card/create"))
        return;
    const FakeCard::Ptr card = reader().cardInField();
    if (!card || !card->isDrivers())
        return;
    count();
    if (card->owner != m_driver)
        broke("2", QStringLiteral("the card %1 of driver %2 was written (%3) %4")
                       .arg(card->uid, card->owner, command,
                            m_driver.isEmpty() ? QStringLiteral("with no driver at the lane")
                                               : QStringLiteral("for driver %1").arg(m_driver)));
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
        note(QStringLiteral("  terminal %1 \"%2\"").arg(Terminal::stateToStr(terminal().state()), terminal().reason()));
    });
    connect(t.cardIssuer(), &manager::CardIssuer::stateChanged, this, [this] {
        touch();
        note(QStringLiteral("  issuer %1 \"%2\"").arg(manager::CardIssuer::stateToStr(issuer().state()), issuer().reason()));
    });

    m_diagnostics = std::make_unique<Diagnostics>(t);
    m_diagnostics->setDisposalTimeout(Times.disposalTimeoutMs);
    connect(m_diagnostics.get(), &Diagnostics::testStarted, this, [this] { m_testStarted = true; });
    connect(m_diagnostics.get(), &Diagnostics::testFinished, this, [this](Test test) {
        touch();
        note(QStringLiteral("  self-test ended: %1 %2").arg(test.result() ? "passed" : "failed", test.error()));
        onTestFinished(test.result());
    });
}

void LaneWorld::restartProgram(const std::function<void()> &whileDown)
{
    note(QStringLiteral("  program restarts"));
    Spend spend("  program restart");
    // The new program knows nothing of the failures before it (the reader's count is not kept):
    // its own row is the one it can be held to.
    m_deviceFailsInARow = 0;
    m_rowFaults.clear();
    ++m_restarts;
    m_diagnostics.reset();
    if (m_testRunning)
        onTestFinished(false);
    m_rig->terminal.reset();
    // A new process has a session of its own: the kept documents come again.
    m_rig->mqtt.disconnect();
    m_rig->terminal = std::make_unique<Terminal>(*m_rig->config, m_rig->mqtt);
    applyTimes(*m_rig->terminal);
    watchTerminal();
    m_rig->terminal->start();
    QSignalSpy connected(&m_rig->mqtt, &manager::MqttClient::connected);
    m_rig->mqtt.connect();
    connected.wait(5000);
    m_killPending = false;
    if (whileDown)
        whileDown();
}

// The world rests: the session waits for someone (or is stopped), no request is unanswered
// within its time-out, and nothing has moved for a while. The issuer's own word is not asked.
bool LaneWorld::resting(int quietMs)
{
    if (!m_rig->terminal || m_killPending)
        return false;
    const Session::State s = sessionState();
    const bool restingState = s == Session::Idle || s == Session::WaitUser || s == Session::WaitCollect
                              || s == Session::Stopped;
    if (!restingState)
        return false;
    for (const QElapsedTimer &since : qAsConst(m_pendingReader))
        if (since.elapsed() < ReaderPendingMs)
            return false;
    for (const QElapsedTimer &since : qAsConst(m_pendingDispenser))
        if (since.elapsed() < DispenserPendingMs)
            return false;
    // After a disposal the engine prepares again a moment later.
    const bool retrySoon = m_sinceRetryCause.isValid() && m_sinceRetryCause.elapsed() < QuietAfterRetryMs;
    return m_quiet.elapsed() >= (retrySoon ? qMax(QuietAfterRetryMs, quietMs) : quietMs);
}

bool LaneWorld::settle()
{
    touch();
    count();
    Spend spend("  wait: settle");
    if (waitUntil([this] { return resting(); }, RestBoundMs))
        return true;
    broke("7", QStringLiteral("the lane did not come to rest within %1 s (session %2, terminal %3 \"%4\")")
                   .arg(RestBoundMs / 1000)
                   .arg(Session::stateToStr(sessionState()), Terminal::stateToStr(terminal().state()),
                        terminal().reason()));
    return false;
}

bool LaneWorld::movesBlocked() const
{
    for (const WorldEvent &e : m_active) {
        switch (e.kind) {
        case WorldEvent::DispenserJam:
        case WorldEvent::DoorOpen:
        case WorldEvent::DispenserInactive:
        case WorldEvent::DispenserDown:
        case WorldEvent::StatusFrozen:
        case WorldEvent::TerminalStopped:
            return true;
        case WorldEvent::EjectRefused:
            if (e.a == 1)
                return true;
            break;
        default:
            break;
        }
    }
    const FakeDispenserService &d = m_rig->dispenser();
    // The dispenser as it is (a jam a command ran into, say), a test under way, the mouth already
    // holding a card.
    return d.isJammed() || d.isDoorOpen() || !d.isActive() || !d.isOnline() || m_testRunning || d.cardInMouth();
}

bool LaneWorld::serviceBlocked() const
{
    // Stuck sensors: the terminal cannot know what the dispenser's document does not say.
    const bool frozen = active(WorldEvent::StatusFrozen);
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
    return !frozen && !m_collection && m_rig->dispenser().stackCount() == 0 && !m_rig->dispenser().cardInRfid();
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
// Promises 1 and 2, judged from where the cards are and whose they are.

void LaneWorld::checkBin()
{
    const QList<FakeCard::Ptr> bin = m_rig->dispenser().bin();
    for (int i = m_binSeen; i < bin.size(); ++i) {
        const FakeCard::Ptr card = bin.at(i);
        note(QStringLiteral("    binned %1").arg(card->uid));
        count();
        if (card->isDrivers())
            broke("1", QStringLiteral("the card %1 of driver %2 was binned").arg(card->uid, card->owner));
        else if (goodCard(card) && card->owner != TestOwner && card->refusals == 0)
            broke("1", QStringLiteral("the good card %1 was binned though no serving reader refused it").arg(card->uid));
        if (card->owner != TestOwner) {
            if (!goodCard(card) && !deviceFaultActive())
                m_failedCards.insert(card->uid);
            else if (!goodCard(card) || card->refusals > 0)
                ++m_faultFailures;
        }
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

// A driver's card inside the lane after its driver left is given back within the bound of the
// time the dispenser could move it, whatever fault of the reader or count of failures is on.
void LaneWorld::checkCustody()
{
    for (const FakeCard::Ptr &card : qAsConst(m_all)) {
        if (!m_ownCards.contains(card.data()))
            continue;
        const bool inside = dispenser().cardInRfid() == card;
        if (!inside || card->owner == m_driver) {
            m_owed.remove(card.data());
            continue;
        }
        if (movesBlocked()) {
            m_owed.remove(card.data());
            continue;
        }
        QElapsedTimer &since = m_owed[card.data()];
        if (!since.isValid())
            since.start();
        count();
        const qint64 left = CustodyBoundMs - since.elapsed();
        Spend spend("  wait: custody");
        if (left > 0 && waitUntil([&] { return dispenser().cardInRfid() != card || movesBlocked(); }, int(left)))
            continue;
        if (movesBlocked() || dispenser().cardInRfid() != card)
            continue;
        broke("2", QStringLiteral("the card %1 of driver %2 is kept at the reader %3 s after its driver left, the "
                                  "dispenser able to move it (terminal %4 \"%5\", issuer %6 \"%7\")")
                       .arg(card->uid, card->owner)
                       .arg(since.elapsed() / 1000)
                       .arg(Terminal::stateToStr(terminal().state()), terminal().reason(),
                            manager::CardIssuer::stateToStr(issuer().state()), issuer().reason()));
    }
}

// "Too many failures" is the lane's word for four cards in a row that failed: the same card
// failing again counts once, unless a device fault was on.
void LaneWorld::checkFailureRow()
{
    if (!m_rig->terminal || terminal().reason() != TooManyFailures)
        return;
    count();
    const int row = m_failedCards.size() + m_faultFailures;
    if (row < 4)
        broke("3c", QStringLiteral("the lane says \"%1\" after %2 cards failed in a row (%3)")
                        .arg(TooManyFailures)
                        .arg(row)
                        .arg(QStringList(m_failedCards.values()).join(' ')));
}

void LaneWorld::checkAfterStep()
{
    checkBin();
    checkNothingLost();
    checkCustody();
    checkFailureRow();
}

// Promise 5 (and 6 after a self-test): with every fault ended the lane is Ready within the
// bound, or gives a true reason.
void LaneWorld::checkRecovery(const QString &promise, const QString &after)
{
    count();
    auto trueReason = [this] {
        const QString reason = terminal().reason();
        // A collection lane's empty cartridge reads the same.
        if (reason == NoMoreCards)
            return dispenser().stackCount() == 0 && !dispenser().cardInRfid();
        if (reason == TooManyFailures)
            return m_failedCards.size() + m_faultFailures >= 4;
        // A driver's own card nobody took: never the lane's to pull in, so it says why it waits.
        if (reason == DriversCardWaits)
            return ownCardInMouth();
        return false;
    };
    auto readyOrTrue = [&] { return terminal().state() == Terminal::Ready || trueReason(); };
    Spend spend("  wait: recovery");
    bool ready = waitUntil(readyOrTrue, RecoveryBoundMs);
    if (!ready && m_collection && m_readerUnheardSinceSilence
        && terminal().reason() == QLatin1String("RFID not answering")) {
        // A true reason while the lane cannot know; it serves once the reader's service restarts.
        note(QStringLiteral("  the lane waits to hear the reader: its service restarts"));
        reader().setServiceOnline(false);
        waitUntil([this] { return terminal().reason() == QLatin1String("RFID error"); });
        reader().setServiceOnline(true);
        m_readerUnheardSinceSilence = false;
        count();
        ready = waitUntil(readyOrTrue, RecoveryBoundMs);
    }
    if (ready && terminal().reason() == DriversCardWaits) {
        // Held for a driver for good, not only for the driver's time to take it: watched past that
        // time, so a lane that then takes the card in as its own is seen doing it.
        waitUntil([&] { return !readyOrTrue(); }, 2 * Times.collectSec * 1000 + 1000);
        ready = waitUntil(readyOrTrue, RecoveryBoundMs);
    }
    if (ready)
        return;
    broke(promise, QStringLiteral("%1 the lane is %2 \"%3\" after %4 s")
                       .arg(after, Terminal::stateToStr(terminal().state()), terminal().reason())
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
    case WorldEvent::ReaderLateReply:
        // The answer comes after the lane gave up on it, during its next command.
        r.delay(e.command, Times.readerCommandMs + 150, 1);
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
    case WorldEvent::EjectRefused:
        d.refuse("eject", 12, "Mouth occupied", e.a == 0 ? 1 : 0);
        break;
    case WorldEvent::RetractRefused:
        d.refuse("accept", 13, "Retract failed", e.a == 0 ? 1 : 0);
        break;
    case WorldEvent::DispenserLateReply:
        d.delay(e.command, Times.dispenserCommandMs + 200, 1);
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
    case WorldEvent::KillDuring:
        m_killOn = e.command;
        m_killTogether = e.a == 1;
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
    if (isOrderFault(e.kind))
        m_sinceOrderFault.start();
    // A row of failures through device faults ends with the last fault that was on through all
    // of it, whatever fault began meanwhile.
    m_rowFaults.remove(index);
    if (m_rowFaults.isEmpty())
        m_deviceFailsInARow = 0;
    FakeRfidService &r = reader();
    FakeDispenserService &d = dispenser();
    // The same fault started twice ends with the later of its ends. Refusals are the exception:
    // one "for a while" ended leaves only the other's (perhaps "once"), as the judge counts them.
    const bool refusal = e.kind == WorldEvent::EjectRefused || e.kind == WorldEvent::RetractRefused;
    if (active(e.kind) && !refusal)
        return;
    if (isReaderFault(e.kind)) {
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
            if (isReaderFault(it->kind))
                applyFault(*it);
        return;
    }
    switch (e.kind) {
    case WorldEvent::DispenserJam:
    case WorldEvent::DispenserJamOnNext:
        // Unjammed by the technician, unless another jam is still on.
        if (!active(WorldEvent::DispenserJam) && !active(WorldEvent::DispenserJamOnNext)) {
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
            if (card->owner.isEmpty() && card->templateName.isEmpty())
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
    case WorldEvent::EjectRefused:
    case WorldEvent::RetractRefused:
    case WorldEvent::DispenserLateReply: {
        // The dispenser's scripted failures end together; those still on start again.
        d.clearFailures();
        for (auto it = m_active.cbegin(); it != m_active.cend(); ++it)
            if (it->kind == WorldEvent::EjectRefused || it->kind == WorldEvent::RetractRefused)
                applyFault(*it);
        break;
    }
    case WorldEvent::StatusFrozen:
        d.setStatusFrozen(false);
        break;
    case WorldEvent::StatusBeforeReply:
        d.setStatusBeforeReply(false);
        break;
    case WorldEvent::DisposalLost:
        d.setDisposalReported(true);
        break;
    case WorldEvent::KillDuring:
        m_killOn.clear();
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
    m_failedCards.clear();
    m_faultFailures = 0;
    if (dispenser().stackCount() < 2) {
        QList<FakeCard::Ptr> cards;
        for (int i = 0; i < 3; ++i) {
            cards << FakeCard::blank(QStringLiteral("H%1-%2").arg(m_step).arg(i));
            m_all << cards.last();
        }
        dispenser().refill(cards);
    }
}

// The program and the dispenser's service restart together. The service's kept status says it
// is down, and the new program hears that first.
void LaneWorld::reboot()
{
    const bool wasOnline = !active(WorldEvent::DispenserDown);
    dispenser().setServiceOnline(false);
    restartProgram([this, wasOnline] {
        waitUntil([this] { return terminal().dispenser()->service() == manager::MqttDevice::Service::Down; }, 3000);
        if (wasOnline) {
            dispenser().publishInfo();
            dispenser().setServiceOnline(true);
        }
    });
}

void LaneWorld::changeLaneType()
{
    m_collection = !m_collection;
    const QString model = m_collection ? CollectionModel : VendingModel;
    note(QStringLiteral("  the dispenser is now a %1 (%2 lane)").arg(model, m_collection ? "collection" : "vending"));
    dispenser().setModel(model);
    waitUntil([&] { return terminal().dispenser()->model() == model; });
    // The row of failures was the other lane's.
    m_deviceFailsInARow = 0;
    m_rowFaults.clear();
    // A truck already on the loop meets the new lane, not the Ready the old one said as it rolled
    // on: the new one may not serve what the old one could (a driver's card left in the mouth
    // fills a vending lane's mouth), and it says so once it comes to rest.
    if (SimulatedBoard::level(1) == 1) {
        settle();
        m_readyAtHandover = m_readyAtHandover && terminal().state() == Terminal::Ready;
    }
}

// A truck at the lane, its driver and (on a collection lane) the driver's card.
void LaneWorld::visit(const WorldEvent &e, bool held)
{
    const bool collection = m_collection;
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
    // As for the Ready it met: a fault on as the truck rolled on is one it met, ended since or not.
    const bool faultsAtArrival = deviceFaultActive() || orderFaultLately() || stackEmptyAtArrival
                                 || (alreadyOnLoop && m_faultsAtHandover);
    const QSet<int> faultsOnArrival = deviceFaults();
    const int rowBefore = m_deviceFailsInARow;
    const int restartsBefore = m_restarts;

    // What the cards held before, to see which one was written for this driver.
    QHash<FakeCard *, int> before;
    for (const FakeCard::Ptr &card : qAsConst(m_all))
        before.insert(card.data(), card->writes);
    const QString name = newDriver();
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
    m_driver = name;
    dispenser().setHandOutTo(m_testRunning ? TestOwner : name);

    FakeCard::Ptr ownCard;
    const int cardKind = collection ? (held ? 0 : e.d) : -1;
    if (collection && cardKind != 3) {
        ownCard = FakeCard::rudi(name, cardKind == 1 ? 99 : 12);
        ownCard->owner = name;
        if (cardKind == 2)
            ownCard->readable = false;
        if (cardKind == 4)
            ownCard->writable = false;
        m_ownCards.insert(ownCard.data());
        m_hand << ownCard;
        m_all << ownCard;
        before.insert(ownCard.data(), ownCard->writes);
    }

    note(QStringLiteral("  truck %1 of %2 (terminal %3 \"%4\")")
             .arg(alreadyOnLoop ? "already on the loop" : "arrives", name, Terminal::stateToStr(terminal().state()),
                  terminal().reason()));
    if (!alreadyOnLoop)
        m_rig->vehicleArrives();

    // A self-test the operator asks for as the driver calls, or while the session runs.
    bool testAsked = false;
    auto askTest = [&] {
        if (testAsked || e.t == 0 || held)
            return;
        testAsked = true;
        startSelfTest(e.m);
    };

    // The driver calls: a press, or the card pushed into the mouth.
    auto call = [&] {
        if (!collection) {
            note("  driver presses");
            if (e.t == 1)
                askTest();
            m_rig->pressButton();
            return;
        }
        if (!ownCard)
            return;
        // The driver tries while the mouth takes cards, for a moment (the lane opens it within its
        // reset and one command).
        Spend spendInsert("  wait: driver inserts");
        const bool in = waitUntil([&] { return dispenser().driverInsertCard(ownCard, name); }, 800);
        if (in) {
            m_hand.removeOne(ownCard);
            if (e.t == 1)
                askTest();
        }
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
    if (e.t == 2) {
        Spend spendTest("  wait: session for a self-test");
        waitUntil([&] {
            const Session::State s = sessionState();
            return s == Session::Permission || s == Session::CardProcess || s == Session::WaitCollect;
        }, 2000);
        askTest();
    }

    // Whatever comes out of the mouth for this driver.
    auto forDriver = [&] {
        const FakeCard::Ptr mouth = dispenser().cardInMouth();
        if (leftover && mouth != leftover)
            leftover.clear();
        if (!mouth || mouth == leftover || mouth->owner == TestOwner)
            return FakeCard::Ptr();
        if (collection && mouth != ownCard)
            return FakeCard::Ptr();
        return mouth;
    };
    // The driver waits while the lane works (a card presented to the driver before still
    // waits its time-out): until a card comes, or the lane rests waiting for someone.
    auto waitForLane = [&] {
        Spend spendLane("  wait: driver waits for the lane");
        waitUntil([&] { return forDriver() || (resting(DriverQuietMs) && sessionState() != Session::WaitCollect); },
                  RestBoundMs);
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
        m_faultsAtHandover = deviceFaultActive() || orderFaultLately();
        m_stackEmptyAtHandover = dispenser().stackCount() == 0;
        m_badAtHandover = badCardsBinned();
    };
    if (press != 2) {
        // A press the lane did not take (out of order, or busy with the driver before) is
        // made again when the screen asks for it, twice at most. A driver whose card will not
        // be written tries it again and again, taking it back each time.
        const int attempts = cardKind == 4 ? 5 : 3;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            waitForLane();
            if (cardKind == 4 && forDriver() && attempt < attempts - 1 && dispenser().driverTakeCard(name)) {
                m_hand << ownCard;
                note(QStringLiteral("  driver takes %1 back to try again").arg(ownCard->uid));
                settle();
            }
            if (forDriver())
                break;
            // On a collection lane the driver tries again only with the card still in hand, and
            // only while the screen invites them.
            const bool asked = collection ? ownCard && m_hand.contains(ownCard) && terminal().state() == Terminal::Ready
                                          : sessionState() == Session::WaitUser || sessionState() == Session::Idle;
            if (!asked || attempt == attempts - 1)
                break;
            call();
            touch();
        }
        if (take == 1 && forDriver())
            settle();
        if (take != 2 && forDriver()) {
            got = forDriver();
            if (dispenser().driverTakeCard(name)) {
                m_hand << got;
                m_handedOut.remove(got.data());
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
    // The driver is gone.
    m_driver.clear();
    dispenser().setHandOutTo(m_testRunning ? TestOwner : QString());
    if (testAsked)
        finishSelfTest(e.m, false);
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
    const bool engaged = press != 2 && take != 2 && (!collection || cardKind == 0) && !testAsked;
    int written = 0;
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        written += it.key()->writes > it.value() && !m_ownCards.contains(it.key()) ? 1 : 0;
    note(QStringLiteral("  driver %1").arg(served ? "served" : (engaged ? "NOT served" : "not served (did not try)")));
    if (!served && engaged && (got || ownCard)) {
        const FakeCard::Ptr card = collection ? ownCard : got;
        note(QStringLiteral("    card %1 in %2 holds %3").arg(card->uid, where(card), QString::fromUtf8(QJsonDocument(card->data).toJson(QJsonDocument::Compact))));
    }

    // A bad card (or one the serving reader refused) binned on this driver's way costs the
    // session: the reader said so.
    const bool excused = badCardsBinned() > badBefore;
    const QSet<int> faultsNow = deviceFaults();

    // Promise 3: Ready means served, once every fault of the order of messages is over for a while.
    if (engaged && readyAtArrival && !faultsAtArrival && !deviceFaultActive() && !orderFaultLately() && !held) {
        count();
        if (!served && !excused)
            broke("3", QStringLiteral("the driver arrived at a Ready lane with every device behaving and was not served"));
    }
    // Promise 3b: after four drivers in a row met a Ready lane and failed through a device fault,
    // no further one meets Ready and fails for that fault.
    if (engaged && !served && readyAtArrival && !faultsOnArrival.isEmpty()) {
        const QSet<int> through = faultsOnArrival & faultsNow;
        count();
        if (rowBefore >= 4 && !(through & m_rowFaults).isEmpty())
            broke("3b", QStringLiteral("driver %1 met a Ready lane and failed after %2 drivers in a row failed through the "
                                       "same device fault")
                            .arg(name)
                            .arg(rowBefore));
        const QSet<int> common = through & m_rowFaults;
        if (m_restarts != restartsBefore) {
            // Failed by the program before the restart: not in the new one's row.
        } else if (m_deviceFailsInARow > 0 && !common.isEmpty()) {
            ++m_deviceFailsInARow;
            m_rowFaults = common;
        } else if (!through.isEmpty()) {
            m_deviceFailsInARow = 1;
            m_rowFaults = through;
        }
    } else if (served) {
        m_deviceFailsInARow = 0;
        m_rowFaults.clear();
    }
    // A lane that is out says why.
    count();
    if (terminal().state() != Terminal::Ready && terminal().state() != Terminal::Stopped && terminal().reason().isEmpty())
        broke("3b", QStringLiteral("the lane is %1 and gives no reason").arg(Terminal::stateToStr(terminal().state())));
    // Promise 4: a truck held while the issuer could not serve is served once it can, once.
    if (held) {
        count();
        // A driver's card left in the mouth (their own, or one given out to them and held for its
        // collect time) holds the lane as truly as a fault.
        const FakeCard::Ptr mouth = dispenser().cardInMouth();
        const bool driversCard = mouth && (ownCardInMouth() || (!mouth->owner.isEmpty() && mouth->owner != TestOwner));
        const bool ownCardHolds = !served && driversCard && terminal().reason() == DriversCardWaits;
        if (!serviceBlocked() && !faultActive() && !stackEmptyAtArrival && dispenser().stackCount() > 0
            && !ownCardHolds && (!served || written > 1))
            broke("4", QStringLiteral("a truck held while the issuer could not serve was %1 (cards written %2)")
                           .arg(served ? "served more than once" : "not served")
                           .arg(written));
    }
    // The driver's card in the mouth: the driver comes back for it, or leaves it.
    if (ownCard && where(ownCard) == QLatin1String("mouth") && take != 2) {
        if (dispenser().driverTakeCard(name))
            m_hand << ownCard;
        settle();
    }
}

void LaneWorld::startSelfTest(int mode)
{
    const QString name = modeName(mode);
    note(QStringLiteral("  operator asks for a %1 self-test").arg(name));
    m_testRunning = true;
    m_testStarted = false;
    m_testMode = mode;
    m_testUsed.clear();
    m_testTouchedDriver = false;
    dispenser().setHandOutTo(TestOwner);
    m_diagnostics->performTest(name, 1);
}

void LaneWorld::onTestFinished(bool passed)
{
    if (!m_testRunning)
        return;
    m_testRunning = false;
    dispenser().setHandOutTo(m_driver);
    // Promise 6: a self-test that passed put its card where its mode says.
    if (passed) {
        count();
        if (m_testUsed.isEmpty() && !m_testTouchedDriver)
            broke("6", QStringLiteral("a %1 self-test passed and used no card").arg(modeName(m_testMode)));
        for (const FakeCard::Ptr &card : qAsConst(m_testUsed)) {
            const QString place = where(card);
            const bool eject = m_testMode == 1;
            const bool right = eject ? (place == QLatin1String("mouth") || place == QLatin1String("hand"))
                                     : place == QLatin1String("bin");
            // An eject test's card may be pulled in again on its way out, and ejected once more.
            if (!right && !(eject && place == QLatin1String("reader")))
                broke("6", QStringLiteral("a %1 self-test passed while its card %2 is in the %3")
                               .arg(modeName(m_testMode), card->uid, place));
        }
    }
}

void LaneWorld::finishSelfTest(int mode, bool leaveCard)
{
    // The operator pushes a card in when the mouth wants one, and cancels a run whose open mouth
    // they could not serve for a while.
    QElapsedTimer open;
    bool cancelled = false;
    Spend spendTest("  wait: self-test runs");
    waitUntil([&] {
        if (!m_testRunning)
            return true;
        if (!dispenser().acceptEnabled())
            open.invalidate();
        else if (!open.isValid())
            open.start();
        if (!cancelled && open.isValid() && open.elapsed() > OperatorPatienceMs && m_diagnostics) {
            cancelled = true;
            note("  operator cancels the self-test");
            m_diagnostics->cancelTest();
        }
        if (mode != 0 && dispenser().acceptEnabled() && !dispenser().cardInMouth() && !dispenser().cardInRfid()
            && m_quiet.elapsed() > 2 * QuietMs && m_driver.isEmpty()) {
            auto card = FakeCard::blank(QStringLiteral("T%1").arg(++m_testSerial));
            m_all << card;
            if (dispenser().driverInsertCard(card, TestOwner)) {
                m_testUsed << card;
                note(QStringLiteral("  operator inserts %1").arg(card->uid));
            } else {
                m_hand << card;
            }
        }
        return false;
    }, RestBoundMs + 60000);
    if (m_testRunning)
        broke("7", QStringLiteral("a %1 self-test did not end").arg(modeName(mode)));
    settle();
    // The lane stopped for the run; the operator starts it again.
    if (m_rig->terminal && terminal().state() == Terminal::Stopped && !active(WorldEvent::TerminalStopped)) {
        note("  operator starts the terminal");
        terminal().start();
        settle();
    }
    // The operator takes the test's card from the mouth, or leaves it there.
    const FakeCard::Ptr mouth = dispenser().cardInMouth();
    if (m_testStarted && mouth && mouth->owner == TestOwner && !leaveCard && dispenser().driverTakeCard()) {
        m_hand << mouth;
        note(QStringLiteral("  operator takes %1").arg(mouth->uid));
        settle();
    }
}

void LaneWorld::play(int index)
{
    const WorldEvent &e = m_schedule.events.at(index);
    QString text = QStringLiteral("[%1] %2").arg(m_step).arg(kindName(e.kind));
    if (e.kind == WorldEvent::Visit) {
        text += QStringLiteral(" press=%1 take=%2 leave=%3 card=%4").arg(e.a).arg(e.b).arg(e.c).arg(e.d);
        if (e.t > 0)
            text += QStringLiteral(" self-test=%1 %2").arg(e.t == 1 ? "as-called" : "in-session", modeName(e.m));
    }
    if (e.kind == WorldEvent::Queue)
        text += QStringLiteral(" of %1").arg(e.a);
    if (e.kind == WorldEvent::SelfTest)
        text += QStringLiteral(" %1 leave-card=%2").arg(modeName(e.a)).arg(e.b);
    if (e.kind == WorldEvent::KillDuring && e.a == 1)
        text += QLatin1String(" (the machine, once done)");
    if (e.kind == WorldEvent::EjectRefused || e.kind == WorldEvent::RetractRefused)
        text += QLatin1String(e.a == 0 ? " once" : " for a while");
    if (!e.command.isEmpty())
        text += QLatin1Char(' ') + e.command;
    if (e.kind == WorldEvent::ReaderUpdateOnNext)
        text += QLatin1String(e.a == 0 ? " (silent)" : e.a == 1 ? " (refusing)" : " (refusing, news after the refusal)");
    if (e.kind != WorldEvent::EndFault)
        note(text);
    ++m_totals.events;
    m_blockedSince = serviceBlocked();
    Spend spend(QStringLiteral("event: %1").arg(e.kind == WorldEvent::EndFault ? QStringLiteral("end of a fault") : kindName(e.kind)));

    if (isFault(e.kind) || e.kind == WorldEvent::TerminalStopped) {
        startFault(index);
    } else if (e.kind == WorldEvent::EndFault) {
        endFault(e.a);
        settle();
        // Promise 5 on the way: once every fault is over, the lane serves or says why.
        if (!faultActive())
            checkRecovery("5", QStringLiteral("with every fault ended"));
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
        const bool readyBefore = terminal().state() == Terminal::Ready && !faultActive();
        startSelfTest(e.a);
        finishSelfTest(e.a, e.b == 1);
        if (readyBefore && !faultActive() && !(dispenser().stackCount() == 0 && !m_collection))
            checkRecovery("6", QStringLiteral("after the self-test"));
    } else if (e.kind == WorldEvent::ProgramRestart) {
        // The new program runs its lane: an operator's stop ends with it.
        for (auto it = m_active.begin(); it != m_active.end();)
            it = it->kind == WorldEvent::TerminalStopped ? m_active.erase(it) : std::next(it);
        restartProgram();
    } else if (e.kind == WorldEvent::Reboot) {
        for (auto it = m_active.begin(); it != m_active.end();)
            it = it->kind == WorldEvent::TerminalStopped ? m_active.erase(it) : std::next(it);
        reboot();
    } else if (e.kind == WorldEvent::BrokerRestart) {
        Spend spendBroker("  broker restart");
        m_broker.restart();
        // The services announce themselves again once back.
        waitUntil([this] { return reader().isRunning() && dispenser().isRunning() && m_rig->mqtt.isConnected(); },
                  15000);
        reader().publishInfo();
        reader().publishStatus();
        dispenser().publishInfo();
        dispenser().publishStatus();
    } else if (e.kind == WorldEvent::LaneTypeChange) {
        changeLaneType();
    }
    // A visit ends at rest: the world did nothing since.
    const bool visited = e.kind == WorldEvent::Visit || e.kind == WorldEvent::Queue || e.kind == WorldEvent::HeldVisit;
    if (!visited)
        settle();
    checkAfterStep();
}

bool LaneWorld::run()
{
    Spend spendAll("schedule (whole)");
    ++m_totals.schedules;
    note(QStringLiteral("seed %1, %2 lane, cartridge %3")
             .arg(m_schedule.seed)
             .arg(m_collection ? "collection" : "vending")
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
    Spend spendEnd("the end: technician, recovery, next driver");
    healAll();
    if (SimulatedBoard::level(1) == 1) {
        m_rig->vehicleLeaves();
        note("  truck leaves");
    }
    settle();
    checkRecovery("5", QStringLiteral("with every fault ended and the technician gone"));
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
    Spend spendStop("lane stop");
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
    QElapsedTimer m_run;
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
    m_run.start();
    s_previousHandler = qInstallMessageHandler(quietHandler);
    m_broker.addConfig(QStringLiteral("set_tcp_nodelay true"));
    QVERIFY2(m_broker.start(), qPrintable(m_broker.errorString()));
    m_certificates = std::make_unique<TestCertificates>();
    QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->errorString()));
}

void tst_LaneSimulation::cleanupTestCase()
{
    // The run's one line.
    SimProfile::print(m_run.elapsed());
    if (SimProfile::enabled())
        printf("  the broker's log: %d bytes\n", int(m_broker.log().size()));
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

// A spread of schedules of both lanes, each kept on every promise by the present code; a seed a
// long run breaks is replayed with SIM_SEED.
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

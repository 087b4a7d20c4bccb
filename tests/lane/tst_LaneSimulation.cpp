#include "terminal/TerminalRig.h"

#include "card/CardIssuer.h"
#include "card/Dispenser.h"
#include "card/RFID.h"
#include "devices/Button.h"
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
    // A device a counted fault took out is tried again after a back-off: the first, the longest.
    int trialMs = 1000;             // 60000
    int trialMaxMs = 4000;          // 960000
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
                            + Times.trialMaxMs + 3000;
// A self-test the operator cancelled while it waited for a card ends within it: the command under
// way, the mouth shut again, and as much again.
const int CancelBoundMs = 2 * (2 * Times.dispenserCommandMs + Times.readerCommandMs) + 2000;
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
    terminal.cardIssuer()->setTrialTiming(Times.trialMs, Times.trialMaxMs);
}

// ---------------------------------------------------------------------------
// The devices' contract, written once: what the dispenser and the reader may send (every answer of
// every command, when each answer comes, where the status goes beside it, every report and every
// status field), and what the people and the machine around them may do. The world draws its
// events from these rows and counts every row the fakes or the world meet; the long mode prints
// the counts. A row of weight 0 is met on the way (every lane meets it) and is not drawn.

enum class Part { Answer, Timing, Status, Report, Field, World };

struct ContractRow
{
    Part part;
    QString who;  // "dispenser", "reader", "driver", "operator", "machine"
    QString what; // a command, a report's topic, a status field, an act
    QString how;  // the answer, its timing, the status's place, a value, the moment
    int weight;
    QString name() const { return who + QLatin1Char(' ') + what + QStringLiteral(": ") + how; }
};

// The commands each device takes, as the card issuer sends them.
const QStringList DispenserCommands{"issue", "eject", "accept", "dispose", "accept/enable", "accept/disable"};
const QStringList ReaderCommands{"enable", "disable", "card/create", "card/read", "card/write"};

const QVector<ContractRow> &contract()
{
    static const QVector<ContractRow> rows = [] {
        QVector<ContractRow> t;
        auto add = [&t](Part part, const QString &who, const QString &what, const QString &how, int weight) {
            t.append(ContractRow{part, who, what, how, weight});
        };
        // Every answer of every command: carried out, or refused with the device's code and text.
        const QString jam = "5 Card jam", door = "6 Cartridge door open", inactive = "7 Dispenser not active";
        const QMap<QString, QStringList> refusals{
            {"issue", {"3 Cartridge empty", jam, door, inactive, "14 Card already in RFID position"}},
            {"eject", {jam, door, inactive, "10 No card in RFID position", "12 Mouth occupied"}},
            {"accept", {jam, door, inactive, "11 No card in mouth", "13 Retract failed", "14 Card already in RFID position"}},
            {"dispose", {jam, door, inactive, "10 No card in RFID position"}},
            {"accept/enable", {jam, door, inactive}},
            {"accept/disable", {jam, door, inactive}},
        };
        // Rows of commands a lane sends seldom are drawn more often.
        auto rare = [](const QString &command) {
            return command == QLatin1String("accept") || command == QLatin1String("dispose")
                   || command == QLatin1String("accept/disable");
        };
        for (const QString &command : DispenserCommands) {
            add(Part::Answer, "dispenser", command, "completed", 0);
            for (const QString &refusal : refusals.value(command))
                add(Part::Answer, "dispenser", command, refusal, rare(command) ? 3 : 2);
        }
        const QString updating = "6 Firmware update in progress", noCard = "2 No card in field",
                      unread = "3 Card read failed";
        const QMap<QString, QStringList> readerRefusals{
            {"enable", {updating}},
            {"disable", {updating}},
            {"card/create", {noCard, unread, updating}},
            {"card/read", {noCard, unread, "4 Template mismatch", updating}},
            {"card/write", {noCard, unread, "3 Card write failed", "5 Card mismatch", updating}},
        };
        for (const QString &command : ReaderCommands) {
            add(Part::Answer, "reader", command, "completed", 0);
            for (const QString &refusal : readerRefusals.value(command))
                add(Part::Answer, "reader", command, refusal, 2);
        }
        // When each answer comes: while we wait, after our time-out, only as the next command
        // comes, or never; and a device that answers nothing at all while its status says it works.
        for (const QString &who : {QStringLiteral("dispenser"), QStringLiteral("reader")}) {
            for (const QString &command : who == QLatin1String("reader") ? ReaderCommands : DispenserCommands) {
                const int weight = rare(command) ? 3 : 2;
                add(Part::Timing, who, command, "on time", 0);
                add(Part::Timing, who, command, "after our time-out", weight);
                add(Part::Timing, who, command, "during the next command", weight);
                add(Part::Timing, who, command, "never", weight);
            }
            add(Part::Timing, who, "every command", "never", 2);
        }
        // The status beside each answer that moves a card, and beside the reader's field switched.
        for (const QString &command : QStringList{"issue", "eject", "accept", "dispose"}) {
            const int weight = rare(command) ? 3 : 2;
            add(Part::Status, "dispenser", command, "status with the answer", 0);
            add(Part::Status, "dispenser", command, "status before the answer", weight);
            add(Part::Status, "dispenser", command, "status after the answer", weight);
            add(Part::Status, "dispenser", command, "status frozen", weight);
            add(Part::Status, "dispenser", command, "kept copy from before it at a restart", weight + 1);
            add(Part::Status, "dispenser", command, "kept copy from before it at a renewed session", weight + 1);
        }
        for (const QString &command : QStringList{"enable", "disable"}) {
            add(Part::Status, "reader", command, "status before the answer", 0);
            add(Part::Status, "reader", command, "status after the answer", 2);
        }
        // Reports, and where each goes beside the status (a disposal's beside its answer).
        add(Part::Report, "dispenser", "/card/inserted", "after the status", 0);
        add(Part::Report, "dispenser", "/card/inserted", "before the status", 2);
        add(Part::Report, "dispenser", "/card/removed", "before the status", 0);
        add(Part::Report, "dispenser", "/card/removed", "after the status", 2);
        add(Part::Report, "dispenser", "/card/disposed", "after the answer", 0);
        add(Part::Report, "dispenser", "/card/disposed", "before the answer", 2);
        add(Part::Report, "dispenser", "/card/disposed", "never", 2);
        add(Part::Report, "dispenser", "/info", "model KTV52817", 0);
        add(Part::Report, "dispenser", "/info", "model KTW4163", 0);
        add(Part::Report, "reader", "/card/found", "a card in the field", 0);
        add(Part::Report, "reader", "/card/removed", "the card left the field", 0);
        // Every status field, at each value the lane must tell apart.
        add(Part::Field, "dispenser", "service", "false", 2);
        add(Part::Field, "dispenser", "active", "false", 2);
        add(Part::Field, "dispenser", "isJammed", "true", 2);
        add(Part::Field, "dispenser", "isCartridgeDoorOpen", "true", 2);
        add(Part::Field, "dispenser", "cardInMouth", "true", 0);
        add(Part::Field, "dispenser", "cardInRfid", "true", 0);
        for (const QString &level : QStringList{"reserve", "normal", "full"})
            add(Part::Field, "dispenser", "cartridge", level, 0);
        add(Part::Field, "dispenser", "cartridge", "empty", 2);
        add(Part::Field, "reader", "service", "false", 2);
        add(Part::Field, "reader", "state", "0 Init", 2);
        add(Part::Field, "reader", "state", "1 Idle", 0);
        add(Part::Field, "reader", "state", "2 Searching", 0);
        add(Part::Field, "reader", "state", "3 CardFound", 0);
        add(Part::Field, "reader", "state", "4 Updating", 2);
        add(Part::Field, "reader", "state", "5 Error with its text", 2);
        // The people and the machine around the devices.
        add(Part::World, "driver", "inserts a card", "at rest", 0);
        add(Part::World, "driver", "inserts a card", "as the truck arrives", 3);
        add(Part::World, "driver", "inserts a card", "as a self-test is asked for", 3);
        for (const QString &command : QStringList{"accept/enable", "accept/disable", "accept"})
            add(Part::World, "driver", "puts a card in", QStringLiteral("while %1 is in flight").arg(command), 3);
        add(Part::World, "driver", "pushes a card into the mouth", "while it is empty", 3);
        add(Part::World, "driver", "pushes a card into the mouth", "while a blank waits at the reader", 3);
        add(Part::World, "driver", "takes the card", "at once", 0);
        add(Part::World, "driver", "takes the card", "late", 2);
        add(Part::World, "driver", "takes the card", "never", 2);
        add(Part::World, "driver", "takes the card", "while the status is frozen", 2);
        add(Part::World, "driver", "takes the card", "as the lane pulls it in", 3);
        add(Part::World, "driver", "presses", "again", 3);
        add(Part::World, "driver", "retries", "the same card", 3);
        add(Part::World, "driver", "arrives", "as the truck before leaves", 2);
        add(Part::World, "driver", "arrives", "in a queue of trucks", 2);
        add(Part::World, "driver", "arrives", "while the lane is out", 2);
        for (const QString &mode : QStringList{"dispense", "acceptEject", "acceptDispose", "acceptDiscard"})
            add(Part::World, "operator", "self-test", mode, 2);
        add(Part::World, "operator", "stops the terminal", "for a while", 2);
        add(Part::World, "operator", "changes the lane type", "at the dispenser", 2);
        add(Part::World, "operator", "mends every fault", "a technician only where needed", 1);
        add(Part::World, "machine", "program restarts", "at rest", 2);
        add(Part::World, "machine", "program restarts", "during a command", 3);
        add(Part::World, "machine", "program restarts", "before the dispenser's first online status", 2);
        add(Part::World, "machine", "program restarts", "twice before the dispenser's first online status", 2);
        add(Part::World, "machine", "program restarts", "with the dispenser's service", 2);
        for (const QString &who : {QStringLiteral("dispenser"), QStringLiteral("reader")}) {
            add(Part::World, "machine", who + " service restarts", "at rest", 2);
            add(Part::World, "machine", who + " service restarts", "during a command", 2);
        }
        add(Part::World, "machine", "the program's session", "renewed", 2);
        add(Part::World, "machine", "the broker", "restarts", 1);
        return t;
    }();
    return rows;
}

// The row of a contract entry; -1 when the table has none (a slip of the world, reported).
int contractRow(const QString &who, const QString &what, const QString &how)
{
    static const QHash<QString, int> index = [] {
        QHash<QString, int> i;
        for (int r = 0; r < contract().size(); ++r)
            i.insert(contract().at(r).name(), r);
        return i;
    }();
    return index.value(who + QLatin1Char(' ') + what + QStringLiteral(": ") + how, -1);
}

// One thing the world does.
struct WorldEvent
{
    enum Kind {
        Visit,
        Queue,
        HeldVisit,
        // Faults: from here to DispenserDown
        Refuse,      // `command` of the dispenser or the reader refused with `code` and `text`
        Silent,      // `command` (empty: every command) never answered
        Late,        // `command` answered after our time-out
        HeldAnswer,  // `command` answered only as the device's next command comes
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
        StatusAfterReply,
        ReaderStatusAfterReply,
        DisposalLost,
        DisposedFirst,
        InsertedFirst,
        RemovedLate,
        KillDuring,
        ServiceRestartDuring,
        TerminalStopped,
        PushCard,
        DispenserDown,
        // Events
        PutInWhile, // a driver puts a card in (a: 0) or takes one (a: 1) as `command` is in flight
        SelfTest,
        ProgramRestart,
        Reboot,
        RestartsBeforeOnline,
        ServiceRestart,
        SessionRenewal,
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
    // 2 while the session runs) and its mode, and whether the driver tries again (e: presses
    // again, or takes the card back and inserts it again, up to five times).
    // Self-test: mode, leave its card. Answer faults: a 0 once, 1 for a while; b 1: then
    // unanswered once. KillDuring: a 1 the machine, after it; b such commands let pass first.
    // PushCard: a 1 only while a blank waits at the reader. RestartsBeforeOnline: a restarts.
    int a = 0, b = 0, c = 0, d = 0, t = 0, m = 0, e = 0;
    bool reader = false; // the device of an answer fault or a service restart
    QString command;
    int code = 0;
    QString text;
    // The rows of the contract this event is to make the lane meet (-1: none).
    int row = -1, row2 = -1, row3 = -1;
};

// Events that only script a device for a command still to come: the lane does nothing on them.
bool armsOnly(WorldEvent::Kind kind)
{
    switch (kind) {
    case WorldEvent::Refuse:
    case WorldEvent::Silent:
    case WorldEvent::Late:
    case WorldEvent::HeldAnswer:
    case WorldEvent::ReaderUpdateOnNext:
    case WorldEvent::DispenserJamOnNext:
    case WorldEvent::StatusBeforeReply:
    case WorldEvent::StatusAfterReply:
    case WorldEvent::ReaderStatusAfterReply:
    case WorldEvent::DisposalLost:
    case WorldEvent::DisposedFirst:
    case WorldEvent::InsertedFirst:
    case WorldEvent::RemovedLate:
    case WorldEvent::KillDuring:
    case WorldEvent::ServiceRestartDuring:
    case WorldEvent::PutInWhile:
        return true;
    default:
        return false;
    }
}

bool isFault(WorldEvent::Kind kind)
{
    return kind >= WorldEvent::Refuse && kind <= WorldEvent::DispenserDown;
}

// Faults of an answer to a command, scripted on the device's fake.
bool isAnswerFault(WorldEvent::Kind kind)
{
    return kind == WorldEvent::Refuse || kind == WorldEvent::Silent || kind == WorldEvent::Late
           || kind == WorldEvent::HeldAnswer;
}

bool isReaderFault(const WorldEvent &e)
{
    return (isAnswerFault(e.kind) && e.reader) || (e.kind >= WorldEvent::ReaderUpdating && e.kind <= WorldEvent::ReaderError)
           || e.kind == WorldEvent::ReaderStatusAfterReply || (e.kind == WorldEvent::ServiceRestartDuring && e.reader);
}

// Faults of the order or timing of messages: the devices do their work.
bool isOrderFault(WorldEvent::Kind kind)
{
    switch (kind) {
    case WorldEvent::Late:
    case WorldEvent::HeldAnswer:
    case WorldEvent::StatusFrozen:
    case WorldEvent::StatusBeforeReply:
    case WorldEvent::StatusAfterReply:
    case WorldEvent::ReaderStatusAfterReply:
    case WorldEvent::DisposalLost:
    case WorldEvent::DisposedFirst:
    case WorldEvent::InsertedFirst:
    case WorldEvent::RemovedLate:
    case WorldEvent::KillDuring:
    case WorldEvent::ServiceRestartDuring:
    case WorldEvent::TerminalStopped:
        return true;
    default:
        return false;
    }
}

// A reader command that works on the card in the field: a refusal of it is taken against the card.
bool isCardCommand(const QString &command)
{
    return command == QLatin1String("card/create") || command == QLatin1String("card/read")
           || command == QLatin1String("card/write");
}

// The commands a lane sends to serve a driver (the self-tests aside).
bool laneSends(bool collection, const QString &command)
{
    static const QStringList vending{"issue", "eject", "accept", "dispose", "enable", "disable", "card/create", "card/write"};
    static const QStringList collecting{"accept/enable", "accept/disable", "eject", "enable", "disable", "card/read", "card/write"};
    return command.isEmpty() || (collection ? collecting : vending).contains(command);
}

QString kindName(WorldEvent::Kind kind)
{
    static const QStringList names{
        "visit", "a queue of trucks", "held visit", "refused:", "never answered:", "answered after our time-out:",
        "answered during the next command:", "reader updating (silent)", "reader updating (refusing)",
        "reader starts an update at", "reader service down", "reader error", "dispenser jam", "dispenser jams at",
        "cartridge door open", "cartridge taken out", "dispenser inactive", "dispenser status frozen",
        "dispenser status before the answer", "dispenser status after the answer", "reader status after the answer",
        "disposal reports lost", "disposal reported before the answer", "insertion reported before the status",
        "removal reported after the status", "program killed during", "service restarts at", "terminal stopped",
        "a card pushed into the mouth", "dispenser service down", "a driver at the mouth as in flight:", "self-test",
        "program restart", "program and dispenser service restart together",
        "program restarts before the dispenser's first online status", "service restart", "session renewal",
        "broker restart", "lane type change", "end of", "every fault ends"};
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
    int capacity = 100;
    QList<WorldEvent> events;
};

// What makes a device take `command` on this lane: a driver, or a self-test that sends it.
WorldEvent provoke(bool reader, const QString &command, bool collection, QRandomGenerator &rng)
{
    WorldEvent e;
    auto test = [&e](int mode) {
        e.kind = WorldEvent::SelfTest;
        e.a = mode;
    };
    if (reader)
        return e; // every visit switches the field, and its lane's card commands
    if (command == QLatin1String("issue") || command == QLatin1String("accept"))
        collection ? test(0) : void(e.b = command == QLatin1String("accept") ? 2 : 0);
    else if (command == QLatin1String("dispose"))
        test(rng.bounded(2) == 0 ? 0 : 2 + rng.bounded(2));
    else if (command == QLatin1String("accept/enable") && (!collection || rng.bounded(2) == 0))
        test(1); // its wait for a card, and the lane's own acceptance as it starts again
    else if (command == QLatin1String("accept/disable"))
        test(2 + rng.bounded(2));
    return e;
}

// Which driver or self-test makes the lane meet a device's row: rows of the same one may share a
// step (a driver who leaves the card does all a driver does, and a pull-in besides).
QString provocation(const ContractRow &row, bool collection)
{
    if (row.who == QLatin1String("reader") || row.part == Part::Field || row.what == QLatin1String("every command")
        || row.what == QLatin1String("/card/removed") || row.what == QLatin1String("eject"))
        return QStringLiteral("visit");
    if (row.what == QLatin1String("issue"))
        return collection ? QStringLiteral("dispense") : QStringLiteral("visit");
    if (row.what == QLatin1String("accept"))
        return collection ? QStringLiteral("dispense") : QStringLiteral("leave");
    if (row.what == QLatin1String("accept/enable") || row.what == QLatin1String("/card/inserted"))
        return QStringLiteral("enable");
    if (row.what == QLatin1String("accept/disable"))
        return QStringLiteral("disable");
    return QStringLiteral("bin");
}

// A row the lane gets past within one driver's tries when it happens once: the order of messages,
// or one answer refused, late or missing (not a jam, an update, a device silent on everything).
bool passing(const ContractRow &row)
{
    if (row.part == Part::Status || row.part == Part::Report)
        return true;
    if (row.part == Part::Timing)
        return row.what != QLatin1String("every command");
    if (row.part != Part::Answer)
        return false;
    const int code = row.how.left(row.how.indexOf(QLatin1Char(' '))).toInt();
    if (row.who == QLatin1String("reader"))
        return code != 6;
    return code != 5 || row.what == QLatin1String("accept/enable") || row.what == QLatin1String("accept/disable");
}

// Rows one driver or self-test can meet together: the second only orders messages, or both are
// answers of different commands, each once, which the lane gets past in its tries.
bool sharesStep(const ContractRow &first, const ContractRow &second, bool collection)
{
    const QString a = provocation(first, collection), b = provocation(second, collection);
    if (a != b && !(a == QLatin1String("leave") && b == QLatin1String("visit")))
        return false;
    if (second.part == Part::Status || second.part == Part::Report)
        return true;
    return passing(first) && passing(second) && first.what != second.what;
}

// A device's row the world can set beside another's, leaving it to that row's driver or self-test
// to make the lane meet both (a kept copy needs its own restart).
bool armsAlone(const ContractRow &row)
{
    return row.part != Part::World && !row.how.startsWith(QLatin1String("kept copy"))
           && !(row.part == Part::Field && row.how == QLatin1String("0 Init"));
}

// The world's events for one row of the contract: what sets the devices to do it, and (unless
// only armed) what makes the lane meet it.
QList<WorldEvent> playRow(const ContractRow &row, bool collection, QRandomGenerator &rng, bool provoking = true,
                          bool once = false)
{
    QList<WorldEvent> events;
    auto provoked = [&](const WorldEvent &e) {
        if (provoking)
            events << e;
    };
    auto fault = [&](WorldEvent::Kind kind) {
        WorldEvent e;
        e.kind = kind;
        e.reader = row.who == QLatin1String("reader");
        e.command = row.what;
        events << e;
        return &events.last();
    };
    auto then = [&](const WorldEvent &e) { events << e; };
    const bool reader = row.who == QLatin1String("reader");
    switch (row.part) {
    case Part::Answer: {
        const int space = row.how.indexOf(QLatin1Char(' '));
        const int code = row.how.left(space).toInt();
        if (!reader && code == 5 && (row.what == QLatin1String("issue") || row.what == QLatin1String("eject")
                                     || row.what == QLatin1String("accept") || row.what == QLatin1String("dispose"))) {
            fault(WorldEvent::DispenserJamOnNext);
        } else if (reader && code == 6) {
            fault(WorldEvent::ReaderUpdateOnNext)->a = rng.bounded(1, 3);
        } else {
            WorldEvent *e = fault(WorldEvent::Refuse);
            e->code = code;
            e->text = row.how.mid(space + 1);
            const bool mayLast = row.how.startsWith(QLatin1String("12 ")) || row.how.startsWith(QLatin1String("13 "))
                                 || row.how == QLatin1String("3 Card write failed");
            e->a = mayLast && rng.bounded(3) == 0 ? 1 : 0;
            e->b = e->a == 0 && rng.bounded(4) == 0 ? 1 : 0;
            if (once)
                e->a = e->b = 0;
        }
        provoked(provoke(reader, row.what, collection, rng));
        break;
    }
    case Part::Timing: {
        const bool every = row.what == QLatin1String("every command");
        WorldEvent *e = fault(row.how == QLatin1String("after our time-out") ? WorldEvent::Late
                              : row.how == QLatin1String("during the next command") ? WorldEvent::HeldAnswer
                                                                                   : WorldEvent::Silent);
        if (every)
            e->command.clear();
        e->a = every || (!once && rng.bounded(3) == 0) ? 1 : 0;
        provoked(provoke(reader, every ? QString() : row.what, collection, rng));
        break;
    }
    case Part::Status: {
        if (reader) {
            fault(WorldEvent::ReaderStatusAfterReply);
        } else if (row.how == QLatin1String("status before the answer")) {
            fault(WorldEvent::StatusBeforeReply);
        } else if (row.how == QLatin1String("status after the answer")) {
            fault(WorldEvent::StatusAfterReply);
        } else {
            fault(WorldEvent::StatusFrozen)->command.clear();
        }
        provoked(provoke(reader, row.what, collection, rng));
        WorldEvent renewal;
        if (row.how.endsWith(QLatin1String("at a restart")))
            renewal.kind = WorldEvent::ProgramRestart;
        else if (row.how.endsWith(QLatin1String("renewed session")))
            renewal.kind = rng.bounded(4) == 0 ? WorldEvent::BrokerRestart : WorldEvent::SessionRenewal;
        if (renewal.kind != WorldEvent::Visit) {
            then(renewal);
            // What a card self-test or the next driver makes of the kept copy.
            if (rng.bounded(2) == 0) {
                WorldEvent test;
                test.kind = WorldEvent::SelfTest;
                test.a = rng.bounded(4);
                then(test);
            }
        }
        break;
    }
    case Part::Report: {
        if (row.what == QLatin1String("/card/inserted")) {
            fault(WorldEvent::InsertedFirst)->command.clear();
            provoked(provoke(false, "accept/enable", collection, rng));
        } else if (row.what == QLatin1String("/card/removed")) {
            fault(WorldEvent::RemovedLate)->command.clear();
            provoked(WorldEvent());
        } else {
            fault(row.how == QLatin1String("never") ? WorldEvent::DisposalLost : WorldEvent::DisposedFirst)->command.clear();
            provoked(provoke(false, "dispose", collection, rng));
        }
        break;
    }
    case Part::Field: {
        static const QMap<QString, WorldEvent::Kind> kinds{
            {"dispenser service", WorldEvent::DispenserDown}, {"dispenser active", WorldEvent::DispenserInactive},
            {"dispenser isJammed", WorldEvent::DispenserJam}, {"dispenser isCartridgeDoorOpen", WorldEvent::DoorOpen},
            {"dispenser cartridge", WorldEvent::CartridgeOut}, {"reader service", WorldEvent::ReaderDown},
            {"reader state 4", WorldEvent::ReaderUpdating}, {"reader state 5", WorldEvent::ReaderError}};
        if (row.how == QLatin1String("0 Init")) {
            WorldEvent e;
            e.kind = WorldEvent::ServiceRestart;
            e.reader = true;
            then(e);
            break;
        }
        QString key = row.who + QLatin1Char(' ') + row.what;
        if (row.what == QLatin1String("state"))
            key += QLatin1Char(' ') + row.how.left(1);
        WorldEvent::Kind kind = kinds.value(key);
        if (kind == WorldEvent::ReaderUpdating && rng.bounded(2) == 0)
            kind = WorldEvent::ReaderUpdatingRefusing;
        // A truck held by a blocking fault, or the fault on its own (drivers meet it later).
        const int held = kind == WorldEvent::DispenserJam ? 0 : kind == WorldEvent::DoorOpen ? 1
                         : kind == WorldEvent::ReaderUpdating ? 2 : -1;
        if (held >= 0 && provoking && rng.bounded(3) == 0) {
            WorldEvent e;
            e.kind = WorldEvent::HeldVisit;
            e.a = held;
            then(e);
        } else {
            fault(kind)->command.clear();
            provoked(WorldEvent());
        }
        break;
    }
    case Part::World: {
        WorldEvent e;
        if (row.who == QLatin1String("driver")) {
            if (row.what == QLatin1String("inserts a card") && row.how == QLatin1String("as a self-test is asked for")) {
                e.kind = WorldEvent::PutInWhile;
                e.command = "accept/disable";
                then(e);
                e = WorldEvent();
                e.kind = WorldEvent::SelfTest;
                e.a = 2 + rng.bounded(2);
            } else if (row.what == QLatin1String("puts a card in") || row.how == QLatin1String("as the lane pulls it in")) {
                e.kind = WorldEvent::PutInWhile;
                e.a = row.what == QLatin1String("takes the card") ? 1 : 0;
                e.command = e.a == 1 ? QStringLiteral("accept") : row.how.mid(6, row.how.indexOf(" is in") - 6);
                then(e);
                e = provoke(false, e.command, collection, rng);
            } else if (row.what == QLatin1String("pushes a card into the mouth")) {
                e.kind = WorldEvent::PushCard;
                e.a = row.how.startsWith(QLatin1String("while a blank")) ? 1 : 0;
                then(e);
                e = WorldEvent();
                e.b = rng.bounded(2); // the next driver takes what comes, at once or late
            } else if (row.how == QLatin1String("while the status is frozen")) {
                WorldEvent frozen;
                frozen.kind = WorldEvent::StatusFrozen;
                then(frozen);
            } else if (row.what == QLatin1String("takes the card")) {
                e.b = row.how == QLatin1String("late") ? 1 : 2;
            } else if (row.what == QLatin1String("presses") || row.what == QLatin1String("retries")) {
                e.e = 1;
                e.d = collection && rng.bounded(3) == 0 ? 4 : 0;
            } else if (row.how == QLatin1String("as the truck before leaves")) {
                e.c = 1;
                then(e);
                e = WorldEvent();
                e.d = rng.bounded(10) < 6 ? 0 : rng.bounded(1, 5);
            } else if (row.how == QLatin1String("in a queue of trucks")) {
                e.kind = WorldEvent::Queue;
                e.a = rng.bounded(3, 6);
            } else if (row.how == QLatin1String("while the lane is out")) {
                e.kind = WorldEvent::HeldVisit;
                e.a = rng.bounded(3);
            }
            // else: inserts as the truck arrives, a visit with a prompt driver
        } else if (row.who == QLatin1String("operator")) {
            if (row.what == QLatin1String("self-test")) {
                e.kind = WorldEvent::SelfTest;
                e.a = QStringList{"dispense", "acceptEject", "acceptDispose", "acceptDiscard"}.indexOf(row.how);
                e.b = rng.bounded(2);
            } else if (row.what == QLatin1String("stops the terminal")) {
                e.kind = WorldEvent::TerminalStopped;
            } else if (row.what == QLatin1String("changes the lane type")) {
                e.kind = WorldEvent::LaneTypeChange;
            } else {
                e.kind = WorldEvent::Heal;
            }
        } else {
            const bool dispenserService = row.what.startsWith(QLatin1String("dispenser"));
            if (row.what.endsWith(QLatin1String("service restarts"))) {
                e.kind = row.how == QLatin1String("at rest") ? WorldEvent::ServiceRestart : WorldEvent::ServiceRestartDuring;
                e.reader = !dispenserService;
                const QStringList commands = e.reader ? QStringList{"enable", collection ? "card/read" : "card/create", "card/write"}
                                                      : QStringList{"eject", collection ? "accept/enable" : "issue"};
                e.command = commands.at(rng.bounded(commands.size()));
                then(e);
                e = e.kind == WorldEvent::ServiceRestartDuring ? provoke(e.reader, e.command, collection, rng) : WorldEvent();
            } else if (row.how == QLatin1String("during a command")) {
                e.kind = WorldEvent::KillDuring;
                e.reader = rng.bounded(3) == 0;
                // A command each visit of this lane sends.
                const QStringList commands = e.reader ? QStringList{"enable", collection ? "card/read" : "card/create", "card/write"}
                                                      : QStringList{"eject", collection ? "accept/enable" : "issue"};
                e.command = commands.at(rng.bounded(commands.size()));
                e.a = !e.reader && rng.bounded(3) == 0 ? 1 : 0;
                e.b = rng.bounded(3) == 0 ? 1 : 0;
                if (collection && e.command == QLatin1String("eject") && rng.bounded(2) == 0) {
                    // The return refused first: the kill meets its retry.
                    WorldEvent refused;
                    refused.kind = WorldEvent::Refuse;
                    refused.command = e.command;
                    refused.code = 12;
                    refused.text = QStringLiteral("Mouth occupied");
                    then(refused);
                    e.b = 1;
                }
                then(e);
                e = provoke(e.reader, e.command, collection, rng);
            } else if (row.what == QLatin1String("program restarts")) {
                e.kind = row.how == QLatin1String("at rest") ? WorldEvent::ProgramRestart
                         : row.how.startsWith(QLatin1String("with")) ? WorldEvent::Reboot
                                                                      : WorldEvent::RestartsBeforeOnline;
                e.a = row.how.startsWith(QLatin1String("twice")) ? 2 : 1;
                if (e.kind == WorldEvent::RestartsBeforeOnline && collection && rng.bounded(2) == 0) {
                    // While a driver's card is owed at the reader: its return refused (the card of
                    // another office, handed back), then the restarts, then a self-test that bins.
                    WorldEvent refused;
                    refused.kind = WorldEvent::Refuse;
                    refused.command = QStringLiteral("eject");
                    refused.code = 12;
                    refused.text = QStringLiteral("Mouth occupied");
                    refused.a = 1;
                    then(refused);
                    WorldEvent driver;
                    driver.d = 1;
                    driver.b = 1;
                    then(driver);
                    then(e);
                    e = WorldEvent();
                    e.kind = WorldEvent::SelfTest;
                    e.a = 2;
                }
            } else if (row.what == QLatin1String("the broker")) {
                e.kind = WorldEvent::BrokerRestart;
            } else {
                e.kind = WorldEvent::SessionRenewal;
            }
        }
        then(e);
        break;
    }
    }
    return events;
}

// The lane a row needs (0 either, 1 vending, 2 collection): a collection lane creates no card and
// its mouth draws in what is pushed into it; a vending lane reads no card and takes none from a
// driver.
int laneOf(const ContractRow &row)
{
    if (row.what == QLatin1String("card/create") || row.what == QLatin1String("pushes a card into the mouth"))
        return 1;
    // A vending lane holds a blank at its reader: its mouth opens only where a self-test finds none.
    if (row.what == QLatin1String("card/read") || row.how == QLatin1String("as the truck arrives")
        || row.what == QLatin1String("retries") || row.how == QLatin1String("as a self-test is asked for")
        || row.what == QLatin1String("accept/enable") || row.what == QLatin1String("/card/inserted")
        || row.how == QLatin1String("while accept/enable is in flight"))
        return 2;
    return 0;
}

bool meets(const ContractRow &row, bool collection)
{
    return laneOf(row) == 0 || laneOf(row) == (collection ? 2 : 1);
}

// The table in slices, for the long mode to turn through: slice s runs on a vending lane when s is
// even, on a collection lane when odd, and holds every drawn row once across all slices.
constexpr int SliceCount = 16;
const QVector<QList<int>> &slices()
{
    static const QVector<QList<int>> all = [] {
        QVector<QList<int>> t(SliceCount);
        int next[3] = {0, 0, 1};
        for (int r = 0; r < contract().size(); ++r) {
            const ContractRow &row = contract().at(r);
            if (row.weight == 0)
                continue;
            const int lane = laneOf(row);
            int &slot = next[lane];
            t[slot % SliceCount] << r;
            slot += lane == 0 ? 1 : 2;
        }
        return t;
    }();
    return all;
}

// A seed of the long mode: the slice in bits 1 to 5 (16 to 31: none), the lane in bit 0.
quint32 seedForSlice(quint32 random, int slice)
{
    return (random << 6) | quint32(slice << 1) | quint32(slice % 2);
}

// Draws a schedule from the seed; nothing else decides it. A seed that names a slice of the table
// plays that slice's rows first, each on a step (two rows of the devices may share one); then, as
// every seed does, rows drawn by their weight. A fault a row sets lasts one to three steps.
Schedule drawSchedule(quint32 seed)
{
    QRandomGenerator rng(seed);
    Schedule s;
    s.seed = seed;
    s.collection = seed & 1;
    const int cards = s.collection ? 10 : rng.bounded(3, 9);
    for (int i = 1; i <= cards; ++i) {
        auto card = FakeCard::blank(QStringLiteral("C%1").arg(i, 3, 10, QLatin1Char('0')));
        const int roll = rng.bounded(24);
        if (roll < 2)
            card->readable = false;
        else if (roll < 4)
            card->detectable = false;
        else if (roll == 4)
            card->answered = false;
        s.cartridge << card;
    }
    // Often a vending cartridge near its end: the last card meets a queue (a stream of its own,
    // so the events stay those the seed drew before).
    QRandomGenerator nearEnd(seed ^ 0x5a5a5a5au);
    if (!s.collection && nearEnd.bounded(3) == 0)
        s.cartridge = s.cartridge.mid(0, 2);
    // The cartridge's level as the dispenser words it: full, normal or in reserve.
    const int level = nearEnd.bounded(4);
    s.capacity = level == 0 ? s.cartridge.size() : level == 1 ? s.cartridge.size() * 3 : 100;

    int total = 0;
    for (const ContractRow &row : contract())
        total += row.weight;
    auto drawRow = [&](bool collection) {
        while (true) {
            int pick = rng.bounded(total);
            int r = 0;
            while (pick >= contract().at(r).weight)
                pick -= contract().at(r++).weight;
            if (meets(contract().at(r), collection))
                return r;
        }
    };
    // The slice's rows in an order of the seed's, then rows drawn.
    const int slice = int(seed >> 1) & 31;
    QList<int> focus = slice < SliceCount ? slices().at(slice) : QList<int>();
    for (int i = focus.size() - 1; i > 0; --i)
        focus.swapItemsAt(i, rng.bounded(i + 1));
    const int drawn = focus.isEmpty() ? rng.bounded(6, 10) : rng.bounded(0, 2);

    bool collection = s.collection;
    int drawnLeft = drawn;
    QList<QPair<int, int>> open; // fault event index, step it ends at
    for (int step = 0; !focus.isEmpty() || drawnLeft > 0; ++step) {
        for (int i = open.size() - 1; i >= 0; --i) {
            if (open.at(i).second <= step) {
                WorldEvent end;
                end.kind = WorldEvent::EndFault;
                end.a = open.at(i).first;
                s.events << end;
                open.removeAt(i);
            }
        }
        // The next row of the slice this lane can meet (those it cannot wait for another lane),
        // else one drawn.
        int row = -1;
        for (int i = 0; i < focus.size() && row < 0; ++i) {
            if (meets(contract().at(focus.at(i)), collection))
                row = focus.takeAt(i);
        }
        if (row < 0)
            focus.clear(); // the rest needs the other lane: another schedule's
        if (row < 0) {
            if (drawnLeft-- <= 0)
                break;
            row = drawRow(collection);
        }
        // Up to two more rows of the devices beside it, met by the same driver or self-test (or by
        // the next while they last): the slice's next such rows, or now and then one drawn.
        QList<int> beside;
        if (armsAlone(contract().at(row))) {
            auto fits = [&](int candidate) {
                const ContractRow &c = contract().at(candidate);
                if (!armsAlone(c) || !meets(c, collection) || !sharesStep(contract().at(row), c, collection))
                    return false;
                return std::all_of(beside.cbegin(), beside.cend(), [&](int other) {
                    return sharesStep(contract().at(other), c, collection) || sharesStep(c, contract().at(other), collection);
                });
            };
            for (int i = 0; i < focus.size() && beside.size() < 2;) {
                if (fits(focus.at(i)))
                    beside << focus.takeAt(i);
                else
                    ++i;
            }
            if (beside.isEmpty() && focus.isEmpty() && rng.bounded(2) == 0) {
                const int drawnRow = drawRow(collection);
                if (fits(drawnRow))
                    beside << drawnRow;
            }
        }
        const bool once = !beside.isEmpty();
        QList<WorldEvent> played;
        for (int other : qAsConst(beside))
            played += playRow(contract().at(other), collection, rng, false, once);
        played += playRow(contract().at(row), collection, rng, true, once);
        if (!played.isEmpty() && !armsOnly(played.last().kind)
            && (armsAlone(contract().at(row)) || contract().at(row).part == Part::World)) {
            played.last().row = row;
            played.last().row2 = beside.value(0, -1);
            played.last().row3 = beside.value(1, -1);
        }
        for (const WorldEvent &e : played) {
            if (isFault(e.kind) && e.kind != WorldEvent::KillDuring)
                open << qMakePair(s.events.size(), step + rng.bounded(1, 4));
            else if (e.kind == WorldEvent::KillDuring)
                open << qMakePair(s.events.size(), step + 2);
            if (e.kind == WorldEvent::LaneTypeChange)
                collection = !collection;
            if (e.kind == WorldEvent::Heal)
                open.clear();
            // A visit drawn on the way: now and then a late or absent driver, or a card of
            // another office, as drivers are.
            WorldEvent v = e;
            if (v.kind == WorldEvent::Visit && v.a == 0 && v.b == 0 && v.d == 0 && v.e == 0 && v.c == 0) {
                v.a = rng.bounded(10) < 8 ? 0 : rng.bounded(1, 3);
                v.d = rng.bounded(10) < 7 ? 0 : rng.bounded(1, 5);
                if (rng.bounded(8) == 0) {
                    v.t = rng.bounded(1, 3);
                    v.m = rng.bounded(4);
                }
            }
            s.events << v;
        }
    }
    return s;
}

} // namespace

// The totals of a run, printed as its last line, and how often the run met each row of the
// devices' contract (times, and schedules that met it).
struct SimTotals
{
    int schedules = 0;
    // Schedules that kept every promise, and their time: a sound lane's pace.
    int kept = 0;
    qint64 keptMs = 0;
    int events = 0;
    qint64 checked = 0;
    int broken = 0;
    QVector<int> met = QVector<int>(contract().size());
    QVector<int> metIn = QVector<int>(contract().size());
    QSet<int> metThisSchedule;
    QStringList unknownRows;
    void meet(const QString &who, const QString &what, const QString &how)
    {
        const int row = contractRow(who, what, how);
        if (row < 0) {
            const QString name = who + QLatin1Char(' ') + what + QStringLiteral(": ") + how;
            if (!unknownRows.contains(name))
                unknownRows << name;
            return;
        }
        ++met[row];
        if (!metThisSchedule.contains(row)) {
            metThisSchedule.insert(row);
            ++metIn[row];
        }
    }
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

    // Runs the schedule from the event given; false once a promise broke (the report is in
    // failures(), the event it broke at in brokeAt()): the lane is left there.
    bool run(int from = 0);
    QStringList failures() const { return m_failures; }
    int brokeAt() const { return m_brokeAt; }
    QString trail() const { return m_trail.join(QLatin1Char('\n')); }

private:
    // --- the lane
    bool startLane();
    void watchServices();
    void watchTerminal();
    void restartProgram(const std::function<void()> &whileDown = {});
    void renewSession();
    Terminal &terminal() { return *m_rig->terminal; }
    manager::CardIssuer &issuer() { return *m_rig->terminal->cardIssuer(); }
    FakeDispenserService &dispenser() const { return m_rig->dispenser(); }
    FakeRfidService &reader() { return m_rig->rfid(); }
    FakeService &service(bool isReader)
    {
        return isReader ? static_cast<FakeService &>(reader()) : static_cast<FakeService &>(dispenser());
    }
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
    // Every fault a device recovers from by itself ends; those a technician mends stay.
    void healDevices();
    bool technicianNeeded();
    void technicianVisit();
    void visit(const WorldEvent &e, bool held = false);
    void startSelfTest(int mode);
    void finishSelfTest(int mode, bool leaveCard);
    void changeLaneType();
    void reboot();
    void restartService(bool isReader, const std::function<void()> &whileDown = {});
    // A driver at the mouth as a command is in flight: puts a card in, or takes the one there.
    void atTheMouth(const QString &command);
    // The driver who walked up to put a card in: waits for it (or what the lane gives), leaves.
    void walkUpLeaves();

    // --- the world's knowledge
    bool faultActive() const { return !m_active.isEmpty(); }
    bool active(WorldEvent::Kind kind) const
    {
        return std::any_of(m_active.cbegin(), m_active.cend(), [kind](const WorldEvent &a) { return a.kind == kind; });
    }
    // An answer fault of this device and command (or of every command) is on.
    bool answerFault(WorldEvent::Kind kind, bool isReader, const QString &command, bool lasting = false) const
    {
        return std::any_of(m_active.cbegin(), m_active.cend(), [&](const WorldEvent &a) {
            return a.kind == kind && a.reader == isReader && (a.command.isEmpty() || a.command == command)
                   && (!lasting || a.a == 1);
        });
    }
    // A fault of a device that fails drivers (not a mere order of messages, nor a command this
    // lane never sends to serve one). A vending lane bins a card the reader refuses, a refusal
    // against the card; a collection lane hands the driver's card back, so refusals there fail
    // driver after driver.
    bool isDeviceFault(const WorldEvent &a) const
    {
        if (isOrderFault(a.kind) || a.kind == WorldEvent::PushCard)
            return false;
        if (isAnswerFault(a.kind) && !laneSends(m_collection, a.command))
            return false;
        return !(a.kind == WorldEvent::Refuse && a.reader && isCardCommand(a.command) && !m_collection);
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
    bool goodCard(const FakeCard::Ptr &card) const
    {
        return card->readable && card->detectable && card->writable && card->answered;
    }
    // Cards binned as the lane's failures: bad ones, and those a serving reader refused.
    int badCardsBinned() const
    {
        const QList<FakeCard::Ptr> bin = m_rig->dispenser().bin();
        return int(std::count_if(bin.cbegin(), bin.cend(), [this](const FakeCard::Ptr &c) {
            return c->owner != TestOwner && (!goodCard(c) || c->refusals > 0);
        }));
    }
    bool writtenForDriver(const FakeCard::Ptr &card, int writesBefore) const;
    QString newDriver() { return QStringLiteral("D%1").arg(++m_drivers); }
    // A driver's own card of this customs office, brought to the lane.
    FakeCard::Ptr ownCardOf(const QString &name, int customs = 12);

    // --- the contract's rows, as met
    void meet(const QString &who, const QString &what, const QString &how) { m_totals.meet(who, what, how); }
    void onAnswered(bool isReader, const QString &command, const QString &id, bool completed, int code,
                    const QString &description);
    void onPublished(bool isReader, const QString &suffix, const QByteArray &payload);
    // Requests of a device unanswered long past our time-out: never answered.
    void sweepUnanswered();

    // --- promises
    void checkAfterStep();
    void checkBin();
    void checkNothingLost();
    void checkCustody();
    void checkFailureRow();
    bool trueReason();
    void checkRecovery(const QString &promise, const QString &after);
    // Promise 5 with every device working again and nobody touching the lane: Ready within the
    // bound (a driver's own card in the mouth excepted, which its driver takes); false if not.
    bool checkServesUntouched(const QString &after);
    void nextDriver(const QString &after);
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
    int m_brokeAt = -1;
    int m_again = 0; // an event played once more, twice at most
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
    // Requests on their way: when each came, and whether the device's next one came after it.
    struct Pending
    {
        QString command;
        QElapsedTimer since;
        bool nextCame = false;
    };
    QHash<QString, Pending> m_pendingReader, m_pendingDispenser;
    // Drivers' cards inside the lane after their drivers left it, with the time the lane has had
    // to give each back while the dispenser could move it.
    QHash<FakeCard *, QElapsedTimer> m_owed;
    // Cards handed out to a driver in the mouth, since when.
    QHash<FakeCard *, QElapsedTimer> m_handedOut;
    int m_binSeen = 0;
    int m_badCardsMet = 0; // card commands the lane sent on a bad card of the cartridge
    QHash<int, WorldEvent> m_active; // started faults by event index
    QString m_killOn;                 // the next such command's request restarts the program
    bool m_killOnReader = false;
    int m_killPass = 0;               // such requests let pass first
    bool m_killTogether = false;      // with the dispenser's service, once the command is done
    bool m_killPending = false;
    // The service that restarts as it takes the command.
    QString m_serviceRestartOn;
    bool m_serviceRestartReader = false;
    // A driver at the mouth as this dispenser command is in flight (until the step given).
    QString m_mouthOn;
    int m_mouthAct = 0;
    int m_mouthUntil = -1;
    // A collection driver at the lane whose card is still in hand: the one who puts it in then.
    FakeCard::Ptr m_cardInHand;
    bool m_cardWentIn = false;
    // The driver who walked up to the mouth (and the truck they came with).
    QString m_walkUp;
    bool m_walkUpTruck = false;
    FakeCard::Ptr m_walkUpCard;
    int m_walkUpWrites = 0;
    // A card pushed into the mouth, and whose.
    QHash<int, FakeCard::Ptr> m_pushed;
    bool m_testRunning = false;
    bool m_testStarted = false;
    int m_testMode = 0;
    QList<FakeCard::Ptr> m_testUsed; // cards the self-test under way used
    bool m_testTouchedDriver = false; // it moved a driver's card (judged on its own)
    int m_testSerial = 0;
    bool m_operatorInserted = false; // the operator's one card for the run under way
    bool m_readyAtHandover = false;
    bool m_faultsAtHandover = false;
    bool m_stackEmptyAtHandover = false;
    int m_badAtHandover = 0;
    // The row of drivers who met a Ready lane and were failed through device faults, and the
    // faults that were on through all of them.
    int m_deviceFailsInARow = 0;
    int m_restarts = 0;
    // Restarts since the dispenser's service last said it runs.
    int m_restartsWhileDown = 0;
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
    setup.capacity = m_schedule.capacity;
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
    for (const bool isReader : {true, false}) {
        FakeService *fake = &service(isReader);
        auto &pending = isReader ? m_pendingReader : m_pendingDispenser;
        connect(fake, &FakeService::requestReceived, this, [this, isReader, &pending](const QString &command, const QString &id) {
            touch();
            note(QStringLiteral("    %1 %2").arg(isReader ? "reader <-" : "dispenser <-", command));
            for (Pending &before : pending)
                before.nextCame = true;
            if (!id.isEmpty()) {
                Pending &p = pending[id];
                p.command = command;
                p.since.start();
                p.nextCame = false;
            }
            if (isReader)
                onReaderRequest(command);
            else
                onDispenserRequest(command);
            if (!m_killOn.isEmpty() && command == m_killOn && isReader == m_killOnReader && !m_killTogether
                && m_killPass-- <= 0) {
                // The service carries the command out while the program is gone.
                m_killOn.clear();
                service(isReader).delay(command, 100, 1);
                m_killPending = true;
                meet("machine", "program restarts", "during a command");
                QTimer::singleShot(0, this, [this] {
                    note("  the program is killed");
                    restartProgram();
                });
            }
            if (!m_serviceRestartOn.isEmpty() && command == m_serviceRestartOn && isReader == m_serviceRestartReader) {
                // The service goes down as it takes the command: it never answers it.
                m_serviceRestartOn.clear();
                meet("machine", QStringLiteral("%1 service restarts").arg(isReader ? "reader" : "dispenser"),
                     "during a command");
                service(isReader).silence(command, 1);
                QTimer::singleShot(0, this, [this, isReader] {
                    note(QStringLiteral("  the %1 service restarts").arg(isReader ? "reader" : "dispenser"));
                    restartService(isReader);
                });
            }
            // A driver at the mouth as the lane's accept-off comes: acceptance is still on.
            if (!isReader && command == m_mouthOn && command == QLatin1String("accept/disable"))
                atTheMouth(command);
            if (!isReader && command == m_mouthOn && m_mouthAct == 1)
                atTheMouth(command);
        });
        // The device has done its part of the command, and its answer is about to go.
        connect(fake, &FakeService::aboutToReply, this, [this, isReader](const QString &command) {
            if (!isReader && command == m_mouthOn && command != QLatin1String("accept/disable") && m_mouthAct == 0)
                atTheMouth(command);
        });
        connect(fake, &FakeService::replied, this,
                [this, isReader](const QString &command, const QString &id, bool completed, int code, const QString &text) {
                    onAnswered(isReader, command, id, completed, code, text);
                });
        connect(fake, &FakeService::published, this, [this, isReader](const QString &suffix, const QByteArray &payload) {
            onPublished(isReader, suffix, payload);
        });
        connect(fake, &FakeService::requestHandled, this, [this, isReader](const QString &command) {
            touch();
            if (!m_killOn.isEmpty() && command == m_killOn && isReader == m_killOnReader && m_killTogether
                && m_killPass-- <= 0) {
                // The machine goes down just after the command: the program and the service with it.
                m_killOn.clear();
                m_killPending = true;
                meet("machine", "program restarts", "during a command");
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
    connect(&dispenser(), &FakeDispenserService::statusOrder, this, [this](const QString &command, const QString &order) {
        meet("dispenser", command, QStringLiteral("status %1").arg(order == QLatin1String("frozen") ? QStringLiteral("frozen")
                                                                                                    : order + QStringLiteral(" the answer")));
    });
    connect(&dispenser(), &FakeDispenserService::reportOrder, this, [this](const QString &report, const QString &order) {
        meet("dispenser", report, report == QLatin1String("/card/disposed") && order != QLatin1String("never")
                                      ? order + QStringLiteral(" the answer")
                                      : order == QLatin1String("never") ? order : order + QStringLiteral(" the status"));
    });
    connect(&reader(), &FakeRfidService::statusOrder, this, [this](const QString &command, const QString &order) {
        meet("reader", command, QStringLiteral("status %1 the answer").arg(order));
    });
}

void LaneWorld::onAnswered(bool isReader, const QString &command, const QString &id, bool completed, int code,
                           const QString &description)
{
    touch();
    const QString who = isReader ? QStringLiteral("reader") : QStringLiteral("dispenser");
    meet(who, command, completed ? QStringLiteral("completed") : QStringLiteral("%1 %2").arg(code).arg(description));
    auto &pending = isReader ? m_pendingReader : m_pendingDispenser;
    const auto it = pending.constFind(id);
    if (it != pending.cend() && it->command == command) {
        const int timeoutMs = isReader ? Times.readerCommandMs : Times.dispenserCommandMs;
        const qint64 elapsed = it->since.elapsed();
        // An answer held for the next command came with it; a late one may cross the lane's next
        // command (the lane sends one as soon as it gives up), and is still only late.
        const bool held = it->nextCame && answerFault(WorldEvent::HeldAnswer, isReader, command);
        const QString timing = elapsed < timeoutMs ? QStringLiteral("on time")
                               : held             ? QStringLiteral("during the next command")
                                                  : QStringLiteral("after our time-out");
        meet(who, command, timing);
        if (elapsed >= timeoutMs)
            note(QStringLiteral("    %1 -> %2 answered %3 (%4 ms)").arg(who, command, timing).arg(elapsed));
        pending.remove(id);
    } else {
        note(QStringLiteral("    %1 -> %2 answered, asked before the program restarted").arg(who, command));
    }
    if (isReader && isCardCommand(command)) {
        const FakeCard::Ptr card = reader().cardInField();
        if (!completed && card && reader().state() != FakeRfidService::Updating) {
            // A refusal of a serving reader: the lane takes it against the card (the fake counts
            // the card's own).
            if (answerFault(WorldEvent::Refuse, true, command))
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
}

// Every status field, report and model the devices sent.
void LaneWorld::onPublished(bool isReader, const QString &suffix, const QByteArray &payload)
{
    const QJsonObject doc = QJsonDocument::fromJson(payload).object();
    const QString who = isReader ? QStringLiteral("reader") : QStringLiteral("dispenser");
    if (suffix == QLatin1String("/status")) {
        if (!doc.value(QStringLiteral("service")).toBool()) {
            meet(who, "service", "false");
            return;
        }
        if (!isReader)
            m_restartsWhileDown = 0;
        const QJsonObject device = doc.value(QStringLiteral("device")).toObject();
        if (isReader) {
            static const QStringList states{"0 Init", "1 Idle", "2 Searching", "3 CardFound", "4 Updating", "5 Error with its text"};
            const int state = device.value(QStringLiteral("state")).toInt();
            if (state != 5 || !device.value(QStringLiteral("error")).toString().isEmpty())
                meet(who, "state", states.value(state, QString::number(state)));
            return;
        }
        for (const char *flag : {"isJammed", "isCartridgeDoorOpen", "cardInMouth", "cardInRfid"})
            if (device.value(QLatin1String(flag)).toBool())
                meet(who, flag, "true");
        if (!device.value(QStringLiteral("active")).toBool())
            meet(who, "active", "false");
        meet(who, "cartridge", device.value(QStringLiteral("cartridge")).toString());
    } else if (isReader && suffix == QLatin1String("/card/found")) {
        meet(who, suffix, "a card in the field");
    } else if (isReader && suffix == QLatin1String("/card/removed")) {
        meet(who, suffix, "the card left the field");
    } else if (!isReader && suffix == QLatin1String("/info")) {
        meet(who, suffix, QStringLiteral("model ") + doc.value(QStringLiteral("device")).toObject().value(QStringLiteral("model")).toString());
    }
}

void LaneWorld::sweepUnanswered()
{
    for (const bool isReader : {true, false}) {
        auto &pending = isReader ? m_pendingReader : m_pendingDispenser;
        const int timeoutMs = isReader ? Times.readerCommandMs : Times.dispenserCommandMs;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->since.elapsed() > 3 * timeoutMs && !answerFault(WorldEvent::HeldAnswer, isReader, it->command)) {
                meet(isReader ? "reader" : "dispenser", it->command, "never");
                const bool everyCommand = std::any_of(m_active.cbegin(), m_active.cend(), [isReader](const WorldEvent &a) {
                    return a.kind == WorldEvent::Silent && a.reader == isReader && a.command.isEmpty();
                });
                if (everyCommand)
                    meet(isReader ? "reader" : "dispenser", "every command", "never");
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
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
    const FakeCard::Ptr card = reader().cardInField();
    // A bad card of the cartridge met on a driver's way costs that driver the session.
    if (isCardCommand(command) && card && !card->isDrivers() && !goodCard(card))
        ++m_badCardsMet;
    if (command != QLatin1String("card/write") && command != QLatin1String("card/create"))
        return;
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
    if (!dispenser().isOnline()) {
        meet("machine", "program restarts", "before the dispenser's first online status");
        if (++m_restartsWhileDown >= 2)
            meet("machine", "program restarts", "twice before the dispenser's first online status");
    }
    for (const QString &command : dispenser().statusBehind())
        meet("dispenser", command, "kept copy from before it at a restart");
    m_diagnostics.reset();
    if (m_testRunning)
        onTestFinished(false);
    m_rig->terminal.reset();
    // What the program before asked is no question of the new one's.
    m_pendingReader.clear();
    m_pendingDispenser.clear();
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

// The program's session ends and a new one begins (the network gone for a moment): the broker
// hands the kept documents out again, perhaps from before the last answers.
void LaneWorld::renewSession()
{
    note(QStringLiteral("  the program's session is renewed"));
    meet("machine", "the program's session", "renewed");
    for (const QString &command : dispenser().statusBehind())
        meet("dispenser", command, "kept copy from before it at a renewed session");
    m_rig->mqtt.disconnect();
    QSignalSpy connected(&m_rig->mqtt, &manager::MqttClient::connected);
    m_rig->mqtt.connect();
    connected.wait(5000);
}

// A device's service restarts: it says it is down, comes back (the reader first in Init, as it
// starts), and announces itself again.
void LaneWorld::restartService(bool isReader, const std::function<void()> &whileDown)
{
    if (isReader) {
        const FakeRfidService::State was = reader().state();
        reader().setServiceOnline(false);
        reader().setState(FakeRfidService::Init);
        if (whileDown)
            whileDown();
        if (!active(WorldEvent::ReaderDown)) {
            reader().setServiceOnline(true);
            waitUntil([this] { return terminal().rfid()->state() == manager::RFID::Init; }, 1000);
            reader().publishInfo();
            // Back to what it was doing, or idle.
            reader().setState(was == FakeRfidService::Updating || was == FakeRfidService::Error ? was : FakeRfidService::Idle);
        }
        return;
    }
    const bool wasOnline = dispenser().isOnline();
    dispenser().setServiceOnline(false);
    waitUntil([this] { return terminal().dispenser()->service() == manager::MqttDevice::Service::Down; }, 1000);
    if (whileDown)
        whileDown();
    if (wasOnline) {
        dispenser().publishInfo();
        dispenser().setServiceOnline(true);
        m_restartsWhileDown = 0;
    }
}

// A driver at the mouth as a dispenser command is in flight. Putting a card in: the driver at the
// lane with their card still in hand, or one who walks up with theirs; it is drawn in where the
// mouth takes cards, else it stays in the mouth. Taking: the driver whose card lies there.
void LaneWorld::atTheMouth(const QString &command)
{
    if (m_mouthUntil < m_step) {
        m_mouthOn.clear();
        return;
    }
    if (m_mouthAct == 1) {
        const FakeCard::Ptr mouth = dispenser().cardInMouth();
        if (!mouth)
            return;
        m_mouthOn.clear();
        const QString owner = mouth->isDrivers() ? mouth->owner : QString();
        if (dispenser().driverTakeCard(owner)) {
            m_hand << mouth;
            m_handedOut.remove(mouth.data());
            note(QStringLiteral("  %1 takes %2 as %3 is in flight").arg(owner.isEmpty() ? "someone" : owner, mouth->uid, command));
            meet("driver", "takes the card", "as the lane pulls it in");
        }
        return;
    }
    FakeCard::Ptr card = m_cardInHand;
    QString who = m_driver;
    if (!card && !m_driver.isEmpty())
        return; // the driver at the lane has no card to put in: wait for the next time
    m_mouthOn.clear();
    if (!card) {
        // Someone walks up with their card, their truck on the loop if none is.
        who = newDriver();
        card = ownCardOf(who);
        m_walkUp = who;
        m_walkUpCard = card;
        m_walkUpWrites = card->writes;
        m_driver = who;
        dispenser().setHandOutTo(m_testRunning ? TestOwner : who);
        m_walkUpTruck = SimulatedBoard::level(1) == 0;
        if (m_walkUpTruck)
            m_rig->vehicleArrives();
    }
    const bool in = dispenser().driverInsertCard(card, who) || dispenser().driverPushCard(card, who);
    if (!in)
        return;
    m_hand.removeOne(card);
    if (card == m_cardInHand)
        m_cardWentIn = true;
    note(QStringLiteral("  %1 puts %2 in as %3 is in flight (%4)")
             .arg(who, card->uid, command, dispenser().cardInMouth() == card ? "it stays in the mouth" : "drawn in"));
    meet("driver", "puts a card in", QStringLiteral("while %1 is in flight").arg(command));
    if (m_testRunning && command == QLatin1String("accept/disable"))
        meet("driver", "inserts a card", "as a self-test is asked for");
}

// The driver who walked up waits for their card (given back, or written and given out), takes
// it, and leaves.
void LaneWorld::walkUpLeaves()
{
    if (m_walkUp.isEmpty())
        return;
    const QString who = m_walkUp;
    Spend spend("  wait: a driver who walked up");
    settle();
    FakeCard::Ptr mouth = dispenser().cardInMouth();
    if (mouth && mouth->owner == who && dispenser().driverTakeCard(who)) {
        m_hand << mouth;
        m_handedOut.remove(mouth.data());
        note(QStringLiteral("  %1 takes %2").arg(who, mouth->uid));
    }
    // A collection lane may have served them: their own card written and back in their hand.
    const bool served = m_walkUpCard && m_hand.contains(m_walkUpCard) && writtenForDriver(m_walkUpCard, m_walkUpWrites);
    if (served)
        ++m_served;
    m_walkUpCard.clear();
    note(QStringLiteral("  %1 leaves%2").arg(who, served ? " served" : ""));
    if (m_walkUpTruck)
        m_rig->vehicleLeaves();
    m_walkUp.clear();
    m_walkUpTruck = false;
    if (m_driver == who) {
        m_driver.clear();
        dispenser().setHandOutTo(m_testRunning ? TestOwner : QString());
    }
    settle();
}

FakeCard::Ptr LaneWorld::ownCardOf(const QString &name, int customs)
{
    const FakeCard::Ptr card = FakeCard::rudi(name, customs);
    card->owner = name;
    m_ownCards.insert(card.data());
    m_hand << card;
    m_all << card;
    return card;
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
    for (const Pending &p : qAsConst(m_pendingReader))
        if (p.since.elapsed() < ReaderPendingMs)
            return false;
    for (const Pending &p : qAsConst(m_pendingDispenser))
        if (p.since.elapsed() < DispenserPendingMs)
            return false;
    // After a disposal the engine prepares again a moment later.
    const bool retrySoon = m_sinceRetryCause.isValid() && m_sinceRetryCause.elapsed() < QuietAfterRetryMs;
    return m_quiet.elapsed() >= (retrySoon ? qMax(QuietAfterRetryMs, quietMs) : quietMs);
}

bool LaneWorld::settle()
{
    touch();
    count();
    sweepUnanswered();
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
        default:
            break;
        }
    }
    // Ejects refused for a while, or not answered.
    if (answerFault(WorldEvent::Refuse, false, QStringLiteral("eject"), true)
        || answerFault(WorldEvent::Silent, false, QStringLiteral("eject"))
        || answerFault(WorldEvent::HeldAnswer, false, QStringLiteral("eject")))
        return true;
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
        switch (e.kind) {
        case WorldEvent::DispenserJam:
        case WorldEvent::DoorOpen:
        case WorldEvent::DispenserInactive:
            if (!frozen)
                return true;
            break;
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

// The lane's reason for not serving is true: its cartridge and reader are empty, four cards
// failed in a row (3c), or a driver's own card nobody took lies in the mouth.
bool LaneWorld::trueReason()
{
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
}

// Promise 5 (and 6 after a self-test): with every fault ended the lane is Ready within the
// bound, or gives a true reason.
void LaneWorld::checkRecovery(const QString &promise, const QString &after)
{
    count();
    auto readyOrTrue = [&] { return terminal().state() == Terminal::Ready || trueReason(); };
    Spend spend("  wait: recovery");
    bool ready = waitUntil(readyOrTrue, RecoveryBoundMs);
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

// With every device working and nobody at the lane, a lane that says why it cannot serve is not
// enough: it is Ready within its own bound (the longest back-off of a counted fault among it).
// A driver's own card in the mouth is the one thing it waits for: its driver takes it, and the
// lane is Ready within the bound after.
bool LaneWorld::checkServesUntouched(const QString &after)
{
    count();
    Spend spend("  wait: recovery untouched");
    auto ready = [this] { return terminal().state() == Terminal::Ready; };
    auto ownCard = [this] { return terminal().reason() == DriversCardWaits && ownCardInMouth(); };
    waitUntil([&] { return ready() || ownCard(); }, RecoveryBoundMs);
    if (ownCard()) {
        const FakeCard::Ptr mouth = dispenser().cardInMouth();
        if (dispenser().driverTakeCard(mouth->owner)) {
            m_hand << mouth;
            note(QStringLiteral("  %1 comes back for %2").arg(mouth->owner, mouth->uid));
        }
        settle();
        waitUntil(ready, RecoveryBoundMs);
    }
    if (ready())
        return true;
    broke("5", QStringLiteral("%1 the lane is %2 \"%3\" after %4 s")
                   .arg(after, Terminal::stateToStr(terminal().state()), terminal().reason())
                   .arg(RecoveryBoundMs / 1000));
    return false;
}

// The next driver at a Ready lane is served.
void LaneWorld::nextDriver(const QString &after)
{
    if (terminal().state() != Terminal::Ready)
        return;
    note(QStringLiteral("[%1] the next driver").arg(m_step));
    WorldEvent last;
    const int servedBefore = m_served;
    const int badMetBefore = m_badCardsMet;
    visit(last);
    if (m_served == servedBefore && m_badCardsMet > badMetBefore) {
        // A bad card of the cartridge cost that driver the session, as it would at any lane: the
        // lane, Ready again within its bound, serves the one after.
        waitUntil([this] { return terminal().state() == Terminal::Ready; }, RecoveryBoundMs);
        note(QStringLiteral("[%1] the driver after").arg(m_step));
        visit(last);
    }
    count();
    if (m_served == servedBefore)
        broke("5", QStringLiteral("the next driver %1 was not served").arg(after));
}

// ---------------------------------------------------------------------------
// The world's events.

void LaneWorld::startFault(int index)
{
    const WorldEvent e = m_schedule.events.at(index);
    if (e.kind == WorldEvent::PushCard && m_collection) {
        note("  (a mouth that draws cards in takes no pushed card)");
        return;
    }
    m_active.insert(index, e);
    if (e.kind != WorldEvent::PushCard) {
        applyFault(e);
        return;
    }
    // Someone pushes their card into the mouth, where it stays until they come back for it.
    if (e.a == 1)
        waitUntil([this] { return dispenser().cardInRfid() && !dispenser().cardInRfid()->isDrivers(); }, 2000);
    const bool blankWaits = dispenser().cardInRfid() && !dispenser().cardInRfid()->isDrivers();
    const QString who = newDriver();
    const FakeCard::Ptr card = ownCardOf(who);
    if (!dispenser().driverPushCard(card, who)) {
        note(QStringLiteral("  %1 finds the mouth full").arg(who));
        return;
    }
    m_hand.removeOne(card);
    m_pushed.insert(index, card);
    note(QStringLiteral("  %1 pushes %2 into the mouth%3").arg(who, card->uid, blankWaits ? " (a blank waits at the reader)" : ""));
    meet("driver", "pushes a card into the mouth", blankWaits ? "while a blank waits at the reader" : "while it is empty");
}

void LaneWorld::applyFault(const WorldEvent &e)
{
    FakeRfidService &r = reader();
    FakeDispenserService &d = dispenser();
    FakeService &device = service(e.reader);
    const QStringList every = e.reader ? ReaderCommands : DispenserCommands;
    const QStringList commands = e.command.isEmpty() ? every : QStringList{e.command};
    switch (e.kind) {
    case WorldEvent::Refuse:
        device.refuse(e.command, e.code, e.text, e.a == 0 ? 1 : 0);
        if (e.b == 1)
            device.thenSilence(e.command, 1);
        break;
    case WorldEvent::Silent:
        for (const QString &c : commands)
            device.silence(c, e.a == 0 ? 1 : 0);
        break;
    case WorldEvent::Late:
        // The answer comes just after the lane gave up on it, before the lane's next command.
        device.delay(e.command, (e.reader ? Times.readerCommandMs : Times.dispenserCommandMs) + 40, e.a == 0 ? 1 : 0);
        break;
    case WorldEvent::HeldAnswer:
        device.holdUntilNext(e.command, e.a == 0 ? 1 : 0);
        break;
    case WorldEvent::ReaderUpdating:
        r.setRefusesWhileUpdating(false);
        r.setState(FakeRfidService::Updating);
        waitUntil([this] { return terminal().rfid()->state() == manager::RFID::Updating; });
        break;
    case WorldEvent::ReaderUpdatingRefusing:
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
        r.setServiceOnline(false);
        break;
    case WorldEvent::ReaderError:
        r.setState(FakeRfidService::Error, "Reader fault");
        waitUntil([this] { return terminal().rfid()->state() == manager::RFID::Error; });
        break;
    case WorldEvent::ReaderStatusAfterReply:
        r.setStatusAfterReply(e.command);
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
        d.setStatusBeforeReply(e.command);
        break;
    case WorldEvent::StatusAfterReply:
        d.setStatusAfterReply(e.command, 300);
        break;
    case WorldEvent::DisposalLost:
        d.setDisposalReported(false);
        break;
    case WorldEvent::DisposedFirst:
        d.setDisposedBeforeReply(true);
        break;
    case WorldEvent::InsertedFirst:
        // The status that shows the card at the reader comes a while after its report.
        d.setInsertedReportFirst(true, 300);
        break;
    case WorldEvent::RemovedLate:
        d.setRemovedReportLate(true);
        break;
    case WorldEvent::KillDuring:
        m_killOn = e.command;
        m_killOnReader = e.reader;
        m_killTogether = e.a == 1;
        m_killPass = e.b;
        break;
    case WorldEvent::ServiceRestartDuring:
        m_serviceRestartOn = e.command;
        m_serviceRestartReader = e.reader;
        break;
    case WorldEvent::DispenserDown:
        d.setServiceOnline(false);
        break;
    case WorldEvent::TerminalStopped:
        meet("operator", "stops the terminal", "for a while");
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
    note(QStringLiteral("[%1] end of %2%3").arg(m_step).arg(kindName(e.kind), e.command.isEmpty() ? QString() : QLatin1Char(' ') + e.command));
    if (isOrderFault(e.kind))
        m_sinceOrderFault.start();
    // A row of failures through device faults ends with the last fault that was on through all
    // of it, whatever fault began meanwhile.
    m_rowFaults.remove(index);
    if (m_rowFaults.isEmpty())
        m_deviceFailsInARow = 0;
    FakeRfidService &r = reader();
    FakeDispenserService &d = dispenser();
    // The same fault started twice ends with the later of its ends. Answers are the exception:
    // the device's scripted answers end together, and those still on start again (those once and
    // used stay used), as the judge counts them.
    const bool perCommand = isAnswerFault(e.kind) || e.kind == WorldEvent::StatusBeforeReply
                            || e.kind == WorldEvent::StatusAfterReply || e.kind == WorldEvent::ReaderStatusAfterReply;
    if (!perCommand && e.kind != WorldEvent::PushCard && std::any_of(m_active.cbegin(), m_active.cend(), [&e](const WorldEvent &a) {
            return a.kind == e.kind && a.reader == e.reader;
        }))
        return;
    if (isReaderFault(e)) {
        // Back to a reader that works, then the reader's faults still on again. One that still
        // keeps it from serving (an update, an error) does so without a moment of serving between.
        const bool stillHeld = std::any_of(m_active.cbegin(), m_active.cend(), [](const WorldEvent &a) {
            return a.kind == WorldEvent::ReaderUpdating || a.kind == WorldEvent::ReaderUpdatingRefusing
                   || a.kind == WorldEvent::ReaderError || a.kind == WorldEvent::ReaderUpdateOnNext;
        });
        r.clearFailures();
        r.releaseHeld();
        r.updateOnNext(QString());
        r.setUpdateAnnouncedLate(false);
        r.setStatusAfterReply("enable", false);
        r.setStatusAfterReply("disable", false);
        if (m_serviceRestartReader)
            m_serviceRestartOn.clear();
        if (!stillHeld && (r.state() == FakeRfidService::Updating || r.state() == FakeRfidService::Error))
            r.setState(FakeRfidService::Idle);
        r.setServiceOnline(true);
        for (auto it = m_active.cbegin(); it != m_active.cend(); ++it)
            if (isReaderFault(*it) && (!isAnswerFault(it->kind) || it->a == 1))
                applyFault(*it);
        return;
    }
    switch (e.kind) {
    case WorldEvent::Refuse:
    case WorldEvent::Silent:
    case WorldEvent::Late:
    case WorldEvent::HeldAnswer:
        d.clearFailures();
        d.releaseHeld();
        for (auto it = m_active.cbegin(); it != m_active.cend(); ++it)
            if (isAnswerFault(it->kind) && !it->reader && it->a == 1)
                applyFault(*it);
        break;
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
    case WorldEvent::StatusFrozen:
        d.setStatusFrozen(false);
        break;
    case WorldEvent::StatusBeforeReply:
    case WorldEvent::StatusAfterReply:
        // Back to the status with the answer, then those still on again.
        d.clearStatusTiming();
        for (auto it = m_active.cbegin(); it != m_active.cend(); ++it)
            if (it->kind == WorldEvent::StatusBeforeReply || it->kind == WorldEvent::StatusAfterReply)
                applyFault(*it);
        break;
    case WorldEvent::DisposalLost:
        d.setDisposalReported(true);
        break;
    case WorldEvent::DisposedFirst:
        d.setDisposedBeforeReply(false);
        break;
    case WorldEvent::InsertedFirst:
        d.setInsertedReportFirst(false);
        break;
    case WorldEvent::RemovedLate:
        d.setRemovedReportLate(false);
        break;
    case WorldEvent::KillDuring:
        m_killOn.clear();
        break;
    case WorldEvent::ServiceRestartDuring:
        m_serviceRestartOn.clear();
        break;
    case WorldEvent::DispenserDown:
        d.publishInfo();
        d.setServiceOnline(true);
        break;
    case WorldEvent::TerminalStopped:
        terminal().start();
        break;
    case WorldEvent::PushCard: {
        // The one who pushed it comes back for it.
        const FakeCard::Ptr card = m_pushed.take(index);
        if (card && dispenser().cardInMouth() == card && dispenser().driverTakeCard(card->owner)) {
            m_hand << card;
            note(QStringLiteral("  %1 takes %2 out of the mouth").arg(card->owner, card->uid));
        }
        break;
    }
    default:
        break;
    }
}

// Every fault a device recovers from by itself ends; a jam, an open door and a cartridge taken out
// wait for the technician.
void LaneWorld::healDevices()
{
    const QList<int> open = m_active.keys();
    for (int index : open) {
        const WorldEvent::Kind kind = m_active.value(index).kind;
        const bool technicians = kind == WorldEvent::DispenserJam || kind == WorldEvent::DoorOpen
                                 || kind == WorldEvent::CartridgeOut
                                 || (kind == WorldEvent::DispenserJamOnNext && dispenser().isJammed());
        if (!technicians)
            endFault(index);
    }
}

// What only a technician mends: a jam, an open door, a cartridge out or empty. Four cards failed
// in a row are a counted fault like any other: the lane tries again after its back-off.
bool LaneWorld::technicianNeeded()
{
    return dispenser().isJammed() || dispenser().isDoorOpen() || active(WorldEvent::CartridgeOut)
           || active(WorldEvent::DispenserJam) || active(WorldEvent::DoorOpen)
           || (dispenser().stackCount() == 0 && !dispenser().cardInRfid());
}

// The technician: what is left of the faults ends, the cartridge door is opened and shut (which
// clears the count of bad cards), and a cartridge near its end is refilled.
void LaneWorld::technicianVisit()
{
    note(QStringLiteral("[%1] the technician comes").arg(m_step));
    const QList<int> open = m_active.keys();
    for (int index : open)
        endFault(index);
    dispenser().jamOnNext(QString());
    dispenser().setJammed(false);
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
    meet("machine", "program restarts", "with the dispenser's service");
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
    meet("operator", "changes the lane type", "at the dispenser");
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
    // One who walked up to the mouth is served (or given their card back) before the next truck.
    walkUpLeaves();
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
    const int badMetBefore = m_badCardsMet;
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
        ownCard = ownCardOf(name, cardKind == 1 ? 99 : 12);
        if (cardKind == 2)
            ownCard->readable = false;
        if (cardKind == 4)
            ownCard->writable = false;
        before.insert(ownCard.data(), ownCard->writes);
        // Until it goes in, the driver may put it in as a command of the lane is in flight.
        m_cardInHand = ownCard;
        m_cardWentIn = false;
    }
    if (alreadyOnLoop)
        meet("driver", "arrives", "as the truck before leaves");
    if (held)
        meet("driver", "arrives", "while the lane is out");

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
    int calls = 0;
    auto call = [&] {
        if (++calls == 2)
            meet("driver", collection ? "retries" : "presses", collection ? "the same card" : "again");
        if (!collection) {
            note("  driver presses");
            if (e.t == 1)
                askTest();
            m_rig->pressButton();
            // An impatient driver presses again while the lane works.
            if (e.e == 1 && calls == 1) {
                // The button seen released first, or the second press would pass unseen.
                waitUntil([&] { return sessionState() != Session::Idle && !terminal().button()->isPressed(); }, 500);
                note("  driver presses again");
                ++calls;
                meet("driver", "presses", "again");
                m_rig->pressButton();
            }
            return;
        }
        if (!ownCard)
            return;
        if (m_cardWentIn && !m_hand.contains(ownCard)) {
            note(QStringLiteral("  driver's card %1 went in already").arg(ownCard->uid));
            return;
        }
        // The driver tries while the mouth takes cards, for a moment (the lane opens it within its
        // reset and one command).
        Spend spendInsert("  wait: driver inserts");
        const bool arriving = !alreadyOnLoop && calls == 1;
        bool idle = false;
        const bool in = waitUntil([&] {
            idle = sessionState() == Session::Idle;
            return dispenser().driverInsertCard(ownCard, name);
        }, 800);
        m_cardInHand.clear();
        if (in) {
            m_hand.removeOne(ownCard);
            meet("driver", "inserts a card", arriving && idle ? "as the truck arrives" : "at rest");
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
        const bool retries = cardKind == 4 || e.e == 1;
        const int attempts = retries ? 5 : 3;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            waitForLane();
            const bool unserved = ownCard && !writtenForDriver(ownCard, before.value(ownCard.data()));
            if (collection && retries && unserved && forDriver() && attempt < attempts - 1 && dispenser().driverTakeCard(name)) {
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
        if (take == 2 && forDriver()) {
            meet("driver", "takes the card", "never");
            // Still at the lane while the card given out waits its time in the mouth, and the lane's
            // pull-in.
            const FakeCard::Ptr left = forDriver();
            Spend spendLeft("  wait: a card left in the mouth");
            if (!collection)
                waitUntil([&] { return dispenser().cardInMouth() != left; }, Times.collectSec * 1000 + DispenserPendingMs + 500);
        }
        if (take != 2 && forDriver()) {
            got = forDriver();
            if (dispenser().driverTakeCard(name)) {
                m_hand << got;
                m_handedOut.remove(got.data());
                ++taken;
                note(QStringLiteral("  driver takes %1").arg(got->uid));
                meet("driver", "takes the card", take == 1 ? "late" : "at once");
                if (dispenser().statusFrozen())
                    meet("driver", "takes the card", "while the status is frozen");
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
    m_cardInHand.clear();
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
    // session: the reader said so. So does a bad card of the cartridge met on the way, binned or not.
    const bool excused = badCardsBinned() > badBefore || m_badCardsMet > badMetBefore;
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
    meet("operator", "self-test", name);
    m_testRunning = true;
    m_testStarted = false;
    m_testMode = mode;
    m_testUsed.clear();
    m_testTouchedDriver = false;
    m_operatorInserted = false;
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
    // A run the operator cancelled ends within its bound, whatever it waited for.
    QElapsedTimer cancelled;
    Spend spendTest("  wait: self-test runs");
    waitUntil([&] {
        if (!m_testRunning || (cancelled.isValid() && cancelled.elapsed() > CancelBoundMs))
            return true;
        if (!dispenser().acceptEnabled())
            open.invalidate();
        else if (!open.isValid())
            open.start();
        if (!cancelled.isValid() && open.isValid() && open.elapsed() > OperatorPatienceMs && m_diagnostics) {
            cancelled.start();
            note("  operator cancels the self-test");
            m_diagnostics->cancelTest();
        }
        // One card for the run: a mouth still open after the run took it is the run's acceptance
        // not yet switched off, not a wish for another card.
        if (mode != 0 && !m_operatorInserted && dispenser().acceptEnabled() && !dispenser().cardInMouth()
            && !dispenser().cardInRfid() && m_quiet.elapsed() > 2 * QuietMs && m_driver.isEmpty()) {
            auto card = FakeCard::blank(QStringLiteral("T%1").arg(++m_testSerial));
            m_all << card;
            if (dispenser().driverInsertCard(card, TestOwner)) {
                m_operatorInserted = true;
                m_testUsed << card;
                note(QStringLiteral("  operator inserts %1").arg(card->uid));
            } else {
                m_hand << card;
            }
        }
        return false;
    }, RestBoundMs + 60000);
    if (m_testRunning && cancelled.isValid())
        broke("7", QStringLiteral("a %1 self-test did not end %2 s after the operator cancelled it")
                       .arg(modeName(mode))
                       .arg(CancelBoundMs / 1000));
    else if (m_testRunning)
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
    if (isAnswerFault(e.kind) || e.kind == WorldEvent::KillDuring || e.kind == WorldEvent::ServiceRestartDuring
        || e.kind == WorldEvent::ServiceRestart)
        text += QLatin1String(e.reader ? " reader" : " dispenser");
    if (e.kind == WorldEvent::Visit) {
        text += QStringLiteral(" press=%1 take=%2 leave=%3 card=%4").arg(e.a).arg(e.b).arg(e.c).arg(e.d);
        if (e.t > 0)
            text += QStringLiteral(" self-test=%1 %2").arg(e.t == 1 ? "as-called" : "in-session", modeName(e.m));
        if (e.e == 1)
            text += QLatin1String(" tries again");
    }
    if (e.kind == WorldEvent::Queue)
        text += QStringLiteral(" of %1").arg(e.a);
    if (e.kind == WorldEvent::SelfTest)
        text += QStringLiteral(" %1 leave-card=%2").arg(modeName(e.a)).arg(e.b);
    if (!e.command.isEmpty() || (isAnswerFault(e.kind) && e.command.isEmpty()))
        text += QLatin1Char(' ') + (e.command.isEmpty() ? QStringLiteral("every command") : e.command);
    if (e.kind == WorldEvent::Refuse)
        text += QStringLiteral(" with %1 \"%2\"").arg(e.code).arg(e.text) + (e.b == 1 ? " then unanswered" : "");
    if (isAnswerFault(e.kind))
        text += QLatin1String(e.a == 0 ? " once" : " for a while");
    if (e.kind == WorldEvent::KillDuring)
        text += QStringLiteral("%1%2").arg(e.a == 1 ? " (the machine, once done)" : "").arg(e.b > 0 ? " (the next one)" : "");
    if (e.kind == WorldEvent::PutInWhile)
        text += QLatin1String(e.a == 0 ? " (puts a card in)" : " (takes the card)");
    if (e.kind == WorldEvent::PushCard && e.a == 1)
        text += QLatin1String(" while a blank waits");
    if (e.kind == WorldEvent::RestartsBeforeOnline)
        text += QStringLiteral(" (%1 times)").arg(e.a);
    if (e.kind == WorldEvent::ReaderUpdateOnNext)
        text += QLatin1String(e.a == 0 ? " (silent)" : e.a == 1 ? " (refusing)" : " (refusing, news after the refusal)");
    if (e.kind != WorldEvent::EndFault)
        note(text);
    ++m_totals.events;
    m_blockedSince = serviceBlocked();
    Spend spend(QStringLiteral("event: %1").arg(e.kind == WorldEvent::EndFault ? QStringLiteral("end of a fault") : kindName(e.kind)));

    if (isFault(e.kind)) {
        startFault(index);
    } else if (e.kind == WorldEvent::EndFault) {
        endFault(e.a);
        // Promise 5 on the way: once every fault is over, the lane serves or says why.
        if (!faultActive()) {
            settle();
            checkRecovery("5", QStringLiteral("with every fault ended"));
        }
    } else if (e.kind == WorldEvent::Heal) {
        meet("operator", "mends every fault", "a technician only where needed");
        healDevices();
        settle();
        if (technicianNeeded())
            technicianVisit();
        settle();
        checkRecovery("5", QStringLiteral("with every fault mended"));
    } else if (e.kind == WorldEvent::Visit) {
        visit(e);
    } else if (e.kind == WorldEvent::Queue) {
        meet("driver", "arrives", "in a queue of trucks");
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
    } else if (e.kind == WorldEvent::PutInWhile) {
        // Armed for this step and the next two: the lane sends the command when it does.
        m_mouthOn = e.command;
        m_mouthAct = e.a;
        m_mouthUntil = m_step + 2;
    } else if (e.kind == WorldEvent::SelfTest) {
        const bool readyBefore = terminal().state() == Terminal::Ready && !faultActive();
        startSelfTest(e.a);
        finishSelfTest(e.a, e.b == 1);
        walkUpLeaves();
        if (readyBefore && !faultActive() && !(dispenser().stackCount() == 0 && !m_collection))
            checkRecovery("6", QStringLiteral("after the self-test"));
    } else if (e.kind == WorldEvent::ProgramRestart || e.kind == WorldEvent::Reboot
               || e.kind == WorldEvent::RestartsBeforeOnline) {
        // The new program runs its lane: an operator's stop ends with it.
        for (auto it = m_active.begin(); it != m_active.end();)
            it = it->kind == WorldEvent::TerminalStopped ? m_active.erase(it) : std::next(it);
        if (e.kind == WorldEvent::ProgramRestart) {
            meet("machine", "program restarts", "at rest");
            restartProgram();
        } else if (e.kind == WorldEvent::Reboot) {
            reboot();
        } else {
            // The dispenser's service is down, and stays so across the restarts.
            restartService(false, [this, &e] {
                for (int i = 0; i < e.a; ++i) {
                    restartProgram();
                    settle();
                }
            });
        }
    } else if (e.kind == WorldEvent::ServiceRestart) {
        meet("machine", QStringLiteral("%1 service restarts").arg(e.reader ? "reader" : "dispenser"), "at rest");
        restartService(e.reader);
    } else if (e.kind == WorldEvent::SessionRenewal) {
        renewSession();
    } else if (e.kind == WorldEvent::BrokerRestart) {
        Spend spendBroker("  broker restart");
        meet("machine", "the broker", "restarts");
        // The program's session is renewed with it; the kept documents are the services' again.
        for (const QString &command : dispenser().statusBehind())
            meet("dispenser", command, "kept copy from before it at a renewed session");
        m_broker.restart();
        // The services announce themselves again once back (stuck sensors say what they said).
        waitUntil([this] { return reader().isRunning() && dispenser().isRunning() && m_rig->mqtt.isConnected(); },
                  15000);
        reader().publishInfo();
        reader().publishStatus();
        dispenser().publishInfo();
        dispenser().republishStatus();
    } else if (e.kind == WorldEvent::LaneTypeChange) {
        changeLaneType();
    }
    // A visit ends at rest: the world did nothing since; nor does a device scripted for a command
    // still to come.
    const bool visited = e.kind == WorldEvent::Visit || e.kind == WorldEvent::Queue || e.kind == WorldEvent::HeldVisit;
    if (!visited && !armsOnly(e.kind) && e.kind != WorldEvent::EndFault)
        settle();
    walkUpLeaves();
    checkAfterStep();
    // The driver or self-test that was to make the lane meet a row of the contract comes once more
    // while the row is still unmet (the lane was out, or busy with something else).
    int unmet = -1;
    for (int r : {e.row, e.row2, e.row3})
        if (r >= 0 && !m_totals.metThisSchedule.contains(r) && unmet < 0)
            unmet = r;
    if (unmet >= 0 && m_again < 2 && m_failures.isEmpty()) {
        ++m_again;
        note(QStringLiteral("  once more, for %1").arg(contract().at(unmet).name()));
        play(index);
        --m_again;
    }
}

bool LaneWorld::run(int from)
{
    Spend spendAll("schedule (whole)");
    // The lane type the schedule has come to.
    for (int i = 0; i < from; ++i)
        if (m_schedule.events.at(i).kind == WorldEvent::LaneTypeChange)
            m_collection = !m_collection;
    note(QStringLiteral("seed %1%2, %3 lane, cartridge %4 of %5")
             .arg(m_schedule.seed)
             .arg(from > 0 ? QStringLiteral(" from step %1 at a fresh lane").arg(from) : QString())
             .arg(m_collection ? "collection" : "vending")
             .arg([this] {
                 QStringList cards;
                 for (const auto &c : m_schedule.cartridge)
                     cards << c->uid + (c->readable ? "" : "(unreadable)") + (c->detectable ? "" : "(undetectable)")
                                  + (c->answered ? "" : "(unanswered)");
                 return cards.join(' ');
             }())
             .arg(m_schedule.capacity));
    if (!startLane()) {
        m_failures << QStringLiteral("seed %1: the lane did not start").arg(m_schedule.seed);
        return false;
    }
    settle();
    for (int i = from; i < m_schedule.events.size(); ++i) {
        m_step = i;
        play(i);
        // A broken promise leaves this lane where it is (what it does next is no longer the
        // schedule's): the schedule goes on at a fresh lane, if it has steps left.
        if (!m_failures.isEmpty()) {
            m_brokeAt = i;
            m_diagnostics.reset();
            m_rig.reset();
            return false;
        }
    }
    // Promise 5: every device works again. Nobody touches the lane: it serves the next driver
    // within its own bound. Only what needs a technician (a jam, an open door, a cartridge out or
    // empty) brings one, and the lane is judged again after.
    m_step = m_schedule.events.size();
    note(QStringLiteral("[%1] every device works again").arg(m_step));
    Spend spendEnd("the end: recovery, technician, next driver");
    m_mouthOn.clear();
    healDevices();
    if (SimulatedBoard::level(1) == 1) {
        m_rig->vehicleLeaves();
        note("  truck leaves");
    }
    settle();
    const QString untouched = QStringLiteral("with every device working again and nobody touching the lane");
    if (!technicianNeeded() && checkServesUntouched(untouched))
        nextDriver(untouched);
    checkAfterStep();
    if (technicianNeeded()) {
        technicianVisit();
        if (SimulatedBoard::level(1) == 1)
            m_rig->vehicleLeaves();
        settle();
        const QString after = QStringLiteral("with every fault ended and the technician gone");
        checkRecovery("5", after);
        nextDriver(after);
        checkAfterStep();
    }
    sweepUnanswered();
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
    // The long mode: how often the run met each row of the devices' contract.
    if (qEnvironmentVariableIsSet("SIM_MINUTES") || qEnvironmentVariableIsSet("SIM_SCHEDULES")
        || qEnvironmentVariableIsSet("SIM_CONTRACT")) {
        static const QStringList parts{"answer", "timing", "status", "report", "field", "world"};
        printf("the devices' contract as met (times, schedules, the slice that plays it, row):\n");
        QStringList missed;
        for (int r = 0; r < contract().size(); ++r) {
            const ContractRow &row = contract().at(r);
            int slice = -1;
            for (int i = 0; i < SliceCount && slice < 0; ++i)
                slice = slices().at(i).contains(r) ? i : -1;
            printf("  %6d %4d %3s  %-7s %s\n", m_totals.met.at(r), m_totals.metIn.at(r),
                   slice < 0 ? "-" : qPrintable(QString::number(slice)), qPrintable(parts.at(int(row.part))),
                   qPrintable(row.name()));
            if (m_totals.met.at(r) == 0)
                missed << row.name();
        }
        printf("rows met: %d of %d\n", int(contract().size() - missed.size()), int(contract().size()));
        for (const QString &name : qAsConst(missed))
            printf("  NOT MET: %s\n", qPrintable(name));
        for (const QString &name : qAsConst(m_totals.unknownRows))
            printf("  NOT IN THE TABLE: %s\n", qPrintable(name));
    }
    printf("lane simulation: %d schedules, %d events, %lld promises checked, %d promises broken\n",
           m_totals.schedules, m_totals.events, m_totals.checked, m_totals.broken);
    if (m_totals.kept > 0)
        printf("  %d schedules kept every promise, in %.1f s each\n", m_totals.kept,
               double(m_totals.keptMs) / 1000.0 / m_totals.kept);
    fflush(stdout);
}

bool tst_LaneSimulation::runSeed(quint32 seed)
{
    ++m_totals.schedules;
    m_totals.metThisSchedule.clear();
    // A schedule that broke a promise goes on from the next step at a fresh lane (its cards drawn
    // afresh), so that the rest of it is played and judged too.
    bool kept = true;
    QElapsedTimer clock;
    clock.start();
    QString report = QStringLiteral("Trail of events and lane states:\n");
    QStringList failures;
    for (int from = 0; from >= 0;) {
        LaneWorld world(m_broker, *m_certificates, drawSchedule(seed), m_totals);
        const bool ok = world.run(from);
        kept = kept && ok;
        report += world.trail() + QLatin1Char('\n');
        failures += world.failures();
        from = !ok && world.brokeAt() >= 0 && world.brokeAt() + 1 < drawSchedule(seed).events.size() ? world.brokeAt() + 1 : -1;
    }
    if (kept) {
        ++m_totals.kept;
        m_totals.keptMs += clock.elapsed();
    }
    if (kept && !qEnvironmentVariableIsSet("SIM_TRAIL"))
        return true;
    for (const QString &line : qAsConst(failures))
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
// long run breaks is replayed with SIM_SEED. One seed for each slice of the devices' contract, so
// that the fixed schedules play every drawn row of it once.
void tst_LaneSimulation::vendingLane_data()
{
    seedTable({2946167872u, 414409924u, 919324168u, 334706316u, 1055578640u, 3326530708u, 3950670488u, 1029040540u});
}

void tst_LaneSimulation::vendingLane()
{
    runFixedSeed();
}

void tst_LaneSimulation::collectionLane_data()
{
    // And a schedule that once left the lane out with its devices working again: a reader silent on
    // every command for a while, "RFID not answering" for good (932000527).
    seedTable({2501914947u, 1338349447u, 429854603u, 3784639759u, 819209619u, 3172329175u, 1004000795u, 2495058911u,
               932000527u});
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
    // Each next schedule plays the next slice of the devices' contract (on its lane), so that a
    // run meets every row of it again and again.
    // The slices in turn, skipping those whose rows this run has all met: once every slice was
    // played, the rows a schedule missed (the lane out, a schedule left at a broken promise) come
    // again first.
    int slice = int(QRandomGenerator::global()->bounded(SliceCount));
    for (int i = 0; (schedules > 0 && i < schedules) || (minutes > 0 && clock.elapsed() < minutes * 60000LL); ++i) {
        const quint32 seed = seedForSlice(QRandomGenerator::global()->generate(), slice);
        if (!runSeed(seed))
            failed << QString::number(seed);
        int next = (slice + 1) % SliceCount;
        for (int step = 1; step <= SliceCount; ++step) {
            const int candidate = (slice + step) % SliceCount;
            const QList<int> &rows = slices().at(candidate);
            if (std::any_of(rows.cbegin(), rows.cend(), [this](int r) { return m_totals.met.at(r) == 0; })) {
                next = candidate;
                break;
            }
        }
        slice = next;
    }
    QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("promises broke; seeds: ") + failed.join(' ')));
}

QTEST_MAIN(tst_LaneSimulation)
#include "tst_LaneSimulation.moc"

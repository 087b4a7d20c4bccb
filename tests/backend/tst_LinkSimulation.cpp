// The back-office link through random schedules drawn from what its peers may do (LinkContract.h):
// the update service's words in any order it may send them, the back office's every class of
// answer to every request, a renewed MQTT session and a restart at any moment, beside the lane and
// other programs on the store. Each schedule comes from a seed; its promises are judged after
// every step and at the end from what the fake back office received and answered, what the update
// service really did and what another connection reads from the store. SIM_SEED=<seed>[,<seed>...]
// replays schedules; SIM_SCHEDULES=N or SIM_MINUTES=M run random ones and print how often each
// row of the contract was met; SIM_LOG=1 (with -maxwarnings 0) shows the program's log with the
// world's moves among it.
#include "../terminal/TerminalRig.h"
#include "LinkContract.h"
#include "OtherConnection.h"
#include "StoreHolder.h"

#include "backend/Transaction.h"
#include "devices/Update.h"
#include "fakes/WallClock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <array>
#include <functional>
#include <initializer_list>
#include <random>
#include <utility>

using namespace LinkContract;

namespace {

// Bounds, from the link's own figures with its Init tick shortened to InitTick: a start ticks at
// once (its first tick is 500 ms). The Init tick stays longer than that bound, so that a start
// that waits for the tick its last run armed shows.
constexpr int StartBound = 3000;
constexpr int InitTick = 4000;
// After the last fault: an error waits 5 s before Init, a failed Init tries again InitTick on,
// reference data, the heartbeat that announces a blacklist, its fetch and apply, and the
// heartbeat that reports it (1 s apart): some 13 s, twice over.
constexpr int RecoveryBound = 26000;
constexpr int LaneBound = 100;
constexpr int StallBound = 100;
constexpr int HbIntervalSec = 1;
// Longer than the store's busy time-out (5 s) by enough that whatever the link starts in its
// first seconds fails.
constexpr int LongHold = 9000;
// An event of the link the world waits for before its next move; missing, the move goes on and
// says so in the trail.
constexpr int EventBound = 10000;
// Reference data large enough that storing it takes the store for a while.
constexpr int LargeCustoms = 250000;
// The sender's timer and retry delays by attempts (120 s; 60 s, 15 min, 1 h, 6 h), shortened in
// proportion so that what it owes the back office goes within a schedule.
constexpr int SenderInterval = 2000;
constexpr std::array<int, 4> RetryDelays{1, 3, 5, 8};
// The sender's own timer, in the schedules that keep it: the world waits for it when it ticks soon.
constexpr int OwnSenderInterval = 120000;
constexpr int OwnClockWait = 5000;
// Beyond RecoveryBound while a fault lasts (the store refusing writes, reference data never
// whole): a few failed fetches, each an Init tick apart, before the link goes on to its heartbeats.
constexpr int LastingBound = 6 * InitTick;
// A few heartbeats: an answer read while the store could not take it is recorded by then.
constexpr int RecordBound = 3000;
// A request's time-out in the link: an answer kept back longer is one it gave up on.
constexpr int RequestTimeout = 30000;
// Reports on their way side by side: an end told this shortly after an older one's report was
// answered to be told again went beside it.
constexpr int SideBySide = 2000;
// An answer the back office wrote this shortly before the program ended may not have been read.
constexpr int UnreadBound = 500;
// Uids of a list applied by rebuilding the whole list rather than row by row.
constexpr int LongList = 12000;
// Values of a blacklist answer over the link's bound (a 64 MiB answer of 16-byte values).
constexpr int ValuesOverBound = 64 * 1024 * 1024 / 16 + 1000;
// A list of millions of values, parsed and applied, takes a while.
constexpr int ApplyBound = 60000;
// The update service's answer to a program's first status request, this much late at least: after
// the link's first heartbeat, which comes some 500 ms after the start.
constexpr int SlowStatus = 1500;
// A setting the heartbeat reports, which the back office may change.
const QString ConfigKey = QStringLiteral("terminal/collectTimeoutSec");

const QString &Reg = FakeBackOffice::Register;
const QString &HB = FakeBackOffice::Heartbeat;
const QString &Data = FakeBackOffice::UpdateData;
const QString &BL = FakeBackOffice::Blacklist;
const QString &Trans = FakeBackOffice::Transaction;
const QString &Progress = FakeBackOffice::OperationStatus;

const QString Downloading = QStringLiteral("Downloading");
const QString Installing = QStringLiteral("Installing");
const QString Idle = QStringLiteral("Idle");

// Rows of the contract a schedule makes sure to meet, one of each list per schedule: those a
// schedule of drawn moves meets too seldom for a 10-minute run to be sure of them. The long mode
// gives each schedule the next of each list; a seed carries its own (its bits 8 to 15 and 16 to
// 23). A kind names the request an answer must meet; KindCount: any.
const QList<QPair<Row, Kind>> AnswerFocus{
    {Ans5xx, KEndReport}, {Ans3xx, KEndReport}, {Ans401, KEndReport}, {Ans403, KEndReport},
    {Ans425, KEndReport}, {AnsSlow, KindCount},   {Ans408, KindCount},  {Ans422, KindCount},
    {Ans429, KindCount},  {Ans404, KindCount},    {Ans400, KindCount},  {AnsNone, KEndReport},
};
const QList<Row> WorldFocus{
    UpEndSessionDown, UpEndProgramAway, UpTriggerLate,  SeRenewedAfterTrigger, UpSlowAtStart,  UpDownAtStart,
    SeKeyLost,        UpDownloadOnly,   UpInstallingUnheard, UpUpdatemanDown,  UpStatusCleared, UpEndStatusLate,
};
int answerFocusOf(quint32 seed) { return int((seed >> 8) & 0xff) % AnswerFocus.size(); }
int worldFocusOf(quint32 seed) { return int((seed >> 16) & 0xff) % WorldFocus.size(); }
quint32 withFocus(quint32 seed, int answer, int world)
{
    return (seed & ~quint32(0xffff00)) | (quint32(answer) << 8) | (quint32(world) << 16);
}

struct Totals
{
    int schedules = 0;
    int answers = 0;
    int checked = 0;
    int broken = 0;
    std::array<int, RowCount> met{};
    std::array<std::array<int, KindCount>, RowCount> onKind{};
    // Where a run's time went: by move, milliseconds and count.
    QMap<QString, QPair<qint64, int>> profile;
};

// One schedule's world around a whole terminal. Its moves come from the seed in a fixed order,
// and each waits for the link's answer to it (a request, a state, an answer taken) rather than
// for time to pass: a scripted answer goes to the next request of its kind, which the move
// itself brings about and waits for.
class World
{
public:
    World(quint32 seed, const TestBroker &broker, const TestCertificates &certificates, Totals &totals)
        : m_broker(broker)
        , m_seed(seed)
        // Half the schedules keep the sender's own timer and retry delays: what it owes then
        // goes when its own retry comes (drawn from the seed, apart from the moves).
        , m_ownSender((seed >> 7) & 1)
        , m_answerFocus(answerFocusOf(seed))
        , m_worldFocus(worldFocusOf(seed))
        , m_random(seed)
        , m_serviceRandom(seed ^ 0x5eed5eedu)
        , m_totals(totals)
    {
        LaneSetup setup;
        rig = std::make_unique<TerminalRig>(broker, certificates, setup);
    }

    static inline const QString LanePromise = QStringLiteral("4 (the lane is never held)");

    // Runs the schedule; empty when every promise held, else each promise broken (the first
    // time), and the trail. A schedule goes on past a broken promise: one fault does not hide
    // the next.
    QString run()
    {
        if (!setUp()) {
            fail(QStringLiteral("setup"), QStringLiteral("the terminal did not start"));
            return report();
        }
        const int steps = 10 + pick(10);
        // A slow answer first: the schedule goes on past the link's time-out meanwhile.
        const QPair<Row, Kind> answer = AnswerFocus.at(m_answerFocus);
        const Row world = WorldFocus.at(m_worldFocus);
        const int answerAt = answer.first == AnsSlow ? 0 : pick(steps);
        const int worldAt = answer.first == AnsSlow ? steps - 1 : (answerAt + 1 + pick(steps - 1)) % steps;
        // A focus not met (what it needed did not come: the link kept from its requests a while)
        // is tried again at the next steps, a few times.
        const int answerBefore = metOn(answer.first, answer.second);
        const int worldBefore = m_totals.met[world];
        int answerTries = 0;
        int worldTries = 0;
        for (int i = 0; i < steps; ++i) {
            const bool answerMet = answer.first == AnsSlow ? m_slowSince > 0 : metOn(answer.first, answer.second) > answerBefore;
            if (i >= answerAt && !answerMet && answerTries < 3) {
                ++answerTries;
                profiled(QStringLiteral("focus on an answer"), [&] { focus(answer.first, answer.second); });
            } else if (i >= worldAt && m_totals.met[world] == worldBefore && worldTries < 3) {
                ++worldTries;
                profiled(QStringLiteral("focus on the update service or the session"), [&] {
                    // It may restart the program: the answer the back office sits on goes first.
                    releaseSlow(true);
                    focus(world, KindCount);
                });
            } else {
                step();
            }
            checkAlways();
        }
        profiled(QStringLiteral("finish"), [&] { finish(); });
        m_holder->wait();
        m_totals.schedules += 1;
        m_totals.answers += m_answers;
        return report();
    }

    std::unique_ptr<TerminalRig> rig;
    QString trail() const { return m_trail.join(QStringLiteral("\n  ")); }

private:
    using Update = manager::Update;

    int pick(int n) { return n <= 0 ? 0 : int((*m_dice)() % quint32(n)); }
    bool chance(int percent) { return pick(100) < percent; }
    // One of the rows by weight (rows of weight 0 are not drawn).
    Row draw(std::initializer_list<std::pair<Row, int>> rows)
    {
        int total = 0;
        for (const auto &row : rows)
            total += row.second;
        int x = pick(total);
        for (const auto &row : rows) {
            if (x < row.second)
                return row.first;
            x -= row.second;
        }
        return rows.begin()->first;
    }

    void met(Row row, Kind kind = KindCount)
    {
        m_totals.met[row] += 1;
        if (kind != KindCount)
            m_totals.onKind[row][kind] += 1;
    }

    // How often the run met a row; an answer class on the kind of request named (KindCount: any).
    int metOn(Row row, Kind kind) const { return kind == KindCount ? m_totals.met[row] : m_totals.onKind[row][kind]; }

    // Time spent in one of the world's waits, for the profile.
    struct Waited
    {
        Waited(World &world, const char *name)
            : world(world)
            , name(name)
        {
            took.start();
        }
        ~Waited()
        {
            auto &entry = world.m_totals.profile[QStringLiteral("wait: ") + QLatin1String(name)];
            entry.first += took.elapsed();
            entry.second += 1;
        }
        World &world;
        const char *name;
        QElapsedTimer took;
    };

    template <typename Move>
    void profiled(const QString &name, Move move)
    {
        QElapsedTimer took;
        took.start();
        move();
        auto &entry = m_totals.profile[name];
        entry.first += took.elapsed();
        entry.second += 1;
    }

    void note(const QString &line)
    {
        m_trail << QStringLiteral("%1 %2").arg(m_clock.elapsed(), 6).arg(line);
        // Among the program's own log lines (SIM_LOG=1), where it shows what ran meanwhile.
        qInfo().noquote() << QStringLiteral("[world] %1").arg(m_trail.last());
    }

    void fail(const QString &promise, const QString &why)
    {
        if (m_broken.contains(promise))
            return;
        m_totals.broken += 1;
        m_broken.insert(promise, why);
        note(QStringLiteral("BROKEN promise %1: %2").arg(promise, why));
    }
    QString report() const
    {
        if (m_broken.isEmpty())
            return QString();
        QStringList lines;
        for (auto i = m_broken.cbegin(); i != m_broken.cend(); ++i)
            lines << QStringLiteral("seed %1 broke promise %2: %3").arg(m_seed).arg(i.key(), i.value());
        return lines.join(QLatin1Char('\n')) + QStringLiteral("\ntrail:\n  ") + m_trail.join(QStringLiteral("\n  "));
    }
    void check(bool ok, const QString &promise, const QString &why)
    {
        m_totals.checked += 1;
        if (!ok)
            fail(promise, why);
    }

    Backend::CardBO *link() { return rig->terminal->cardBO(); }

    // The link's own waits, shortened alike: its Init tick, its sender's timer and retry delays.
    void timeLink()
    {
        link()->setDefaultTickInterval(InitTick);
        if (!m_ownSender)
            link()->setSenderTiming(SenderInterval, RetryDelays);
    }

    void accepted(const QString &uid)
    {
        m_accepted.insert(uid);
        m_acceptedAt.insert(uid, m_clock.elapsed());
        m_answeredAt.insert(uid, m_clock.elapsed());
    }

    bool setUp()
    {
        m_clock.start();
        FakeBackOffice &bo = rig->backOffice;
        connect(bo);
        watchUpdates();
        // A service keeps its words for a listener's restart, or never does; its status and its
        // progress apart.
        m_keepStatus = chance(55);
        m_keepEnds = chance(65);
        // The back office names the version it wants in every heartbeat answer, or only while it
        // announces one.
        m_namesVersion = chance(60);
        if (m_keepStatus)
            met(UpKeepsStatus);
        if (m_keepEnds)
            met(UpKeepsEnds);
        if (m_namesVersion)
            met(BoNamesVersion);
        m_wanted = rig->updates.version();
        m_versionsEver.insert(m_wanted);
        rig->updates.setStatusRetained(m_keepStatus);
        // What it does with a trigger is the world's to draw.
        rig->updates.silence(QStringLiteral("trigger"));
        announceCustoms();
        rig->backOffice.setHeartbeatAnswer(heartbeatAnswer());
        if (!rig->start())
            return false;
        rig->config->set(QStringLiteral("card-bo/hbIntervalSec"), HbIntervalSec);
        timeLink();
        // The tick armed before the interval was set (30 s on) comes now, and arms the next with
        // the heartbeat's interval.
        if (!waitUntil([&] { return link()->state() == Backend::CardBO::Online; }, EventBound))
            return false;
        link()->onTick();
        m_linkStartedAt = m_clock.elapsed();
        // The terminal's working folder, where its store is.
        m_store = QDir::current().filePath(QStringLiteral("terminal.db"));
        m_other = std::make_unique<OtherConnection>(m_store);
        m_holder = std::make_unique<StoreHolder>(m_store);
        watchLink();
        QObject::connect(&rig->mqtt, &manager::MqttClient::disconnected, &rig->mqtt, [this] {
            m_subscribed = false;
            m_subscribedAtDrop = m_broker.count(progressSubscription());
            moved();
        });
        m_stall.setInterval(10);
        QObject::connect(&m_stall, &QTimer::timeout, [this] { beat(); });
        m_stall.start();
        note(QStringLiteral("world: focus %1 and %2 (%3%4; %5); the service keeps %6; the back office names its version %7; %8 sender")
                 .arg(m_answerFocus)
                 .arg(m_worldFocus)
                 .arg(QString::fromLatin1(Contract[AnswerFocus.at(m_answerFocus).first].text))
                 .arg(AnswerFocus.at(m_answerFocus).second == KindCount ? QString()
                                                                         : QStringLiteral(", ") + KindNames[AnswerFocus.at(m_answerFocus).second])
                 .arg(QString::fromLatin1(Contract[WorldFocus.at(m_worldFocus)].text))
                 .arg(m_keepStatus && m_keepEnds ? "its status and progress" : m_keepStatus ? "its status" : m_keepEnds ? "its progress" : "nothing")
                 .arg(m_namesVersion ? "always" : "while it announces one")
                 .arg(m_ownSender ? "its own" : "a shortened"));
        return true;
    }

    // The GUI thread's pulse. A gap is the link's stall for the time the thread ran that was
    // neither the world's own move nor the fake back office's work on this thread. Time it
    // waited for a processor is a loaded machine's; time it slept is the disk's, or a lock's:
    // the store held by another program (set apart), or by the link, which the lane's own
    // write shows.
    void beat()
    {
        const qint64 now = m_clock.elapsed();
        const qint64 busy = rig->backOffice.server().busyMsec();
        const qint64 waiting = runQueueMsec();
        const qint64 gap = now - m_lastBeat;
        const qint64 fake = busy - m_lastBusy;
        const qint64 load = waiting - m_lastWaiting;
        const qint64 own = m_running - m_lastRunning - fake;
        if (m_lastBeat > 0 && m_lastBeat >= m_worldUntil && m_lastBeat > m_heldUntil && !m_holder->holding()
            && own > StallBound + 10) {
            m_stalls << QStringLiteral("the GUI thread stood %1 ms at %2 and ran %3 ms of it (%4 ms the fake back "
                                       "office's, %5 ms waiting for a processor)")
                            .arg(gap).arg(m_lastBeat).arg(m_running - m_lastRunning).arg(fake).arg(load);
        }
        if (m_lastBeat > 0 && gap > StallBound + 10)
            note(QStringLiteral("GUI thread stood %1 ms: the fake's %2, waiting for a processor %3, running %4")
                     .arg(gap).arg(fake).arg(load).arg(m_running - m_lastRunning));
        m_lastBeat = now;
        m_lastBusy = busy;
        m_lastWaiting = waiting;
        m_lastRunning = m_running;
    }
    // Time this thread was ready to run but had no processor (a loaded machine, not the link);
    // on the way, the time it ran.
    qint64 runQueueMsec()
    {
        QFile file(QStringLiteral("/proc/thread-self/schedstat"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = file.readAll().split(' ');
        m_running = fields.value(0).toLongLong() / 1000000;
        return fields.value(1).toLongLong() / 1000000;
    }
    // A move of the world on this thread: its time is not the link's.
    void moved() { m_worldUntil = m_clock.elapsed(); }

    static Kind kindOf(const FakeBackOffice::Request &request)
    {
        if (request.path == Reg)
            return KRegister;
        if (request.path == Data)
            return KData;
        if (request.path == HB)
            return KHeartbeat;
        if (request.path == BL)
            return KBlacklist;
        if (request.path == Trans)
            return KTransaction;
        if (request.path == Progress)
            return isEnd(request.query.queryItemValue(QStringLiteral("operation"), QUrl::FullyDecoded)) ? KEndReport
                                                                                                          : KStatusReport;
        return KindCount;
    }
    static QString pathOf(Kind kind)
    {
        static const std::array<QString, KindCount> paths{Reg, Data, HB, BL, Trans, Progress, Progress};
        return paths[kind];
    }
    // The class of an answer the back office gave of its own (the model's).
    static Row classOf(int status)
    {
        if (status >= 200 && status < 300)
            return Ans2xx;
        if (status == 401)
            return Ans401;
        if (status == 404)
            return Ans404;
        if (status == 400)
            return Ans400;
        return RowCount;
    }

    void connect(FakeBackOffice &bo)
    {
        QObject::connect(&bo, &FakeBackOffice::requestReceived, [this, &bo](const QString &path) {
            const int index = bo.requests().size() - 1;
            const FakeBackOffice::Request request = bo.requests().last();
            const bool scripted = !m_scripted[path].isEmpty();
            const QString kind = scripted ? m_scripted[path].dequeue() : QStringLiteral("good");
            m_answers += 1;
            QString what = path.section(QLatin1Char('/'), -1);
            if (path == Trans)
                what += QLatin1Char(' ') + request.json.value(QStringLiteral("transactionUid")).toString().left(8);
            if (path == Progress)
                what += QLatin1Char(' ') + request.method + QLatin1Char(' ')
                        + request.query.queryItemValue(QStringLiteral("operation"), QUrl::FullyDecoded) + QLatin1Char(' ')
                        + request.query.queryItemValue(QStringLiteral("progress"));
            if (path == BL)
                what += QStringLiteral(" after=") + request.query.queryItemValue(QStringLiteral("after"));
            if (path == HB)
                what += QStringLiteral(" reports=%1 software=%2")
                            .arg(request.json.value(QStringLiteral("blacklistVersion")).toString(),
                                 request.json.value(QStringLiteral("softwareVersion")).toString());
            note(QStringLiteral("BO <- %1 : %2 %3%4").arg(what, kind).arg(request.status)
                     .arg(m_programGone ? QStringLiteral(" (from the program gone)") : QString()));
            const Kind requestKind = kindOf(request);
            // A model answer scripted (kept back, or with blanks first) is what the model answered.
            const bool model = !scripted || kind == QLatin1String("good") || kind == QLatin1String("200 blanks first");
            const Row answerClass = model && !request.held ? classOf(request.status) : m_answerClass.value(kind, RowCount);
            if (requestKind != KindCount && answerClass != RowCount)
                met(answerClass, requestKind);
            if (kind == QLatin1String("slower than our time-out")) {
                m_slowIndex = index;
                m_slowSince = m_clock.elapsed();
                m_slowKind = requestKind;
            }
            if (path == Progress)
                m_lastReportAt = m_clock.elapsed();
            if (path == HB && !request.held)
                m_eventsAtBeat = m_linkEvents;
            onRequest(index, path, kind);
        });
    }

    void watchLink()
    {
        QObject::connect(link(), &Backend::CardBO::stateChanged, link(), [this] {
            m_linkEvents += 1;
            note(QStringLiteral("link %1 (%2)").arg(Backend::CardBO::stateToStr(link()->state()), link()->reason()));
        });
        QObject::connect(link(), &Backend::CardBO::lastCommsChanged, link(), [this] { m_linkEvents += 1; });
    }

    // The status the back office gave, as the link reads it: a body cut off still has its
    // status line.
    static int statusOf(const FakeBackOffice::Request &request, const QString &kind)
    {
        return kind == QLatin1String("200 cut") ? 200 : request.status;
    }
    static bool taken(int status) { return status >= 200 && status < 300; }

    // What an answer taken tells the world about what the link should hold.
    void onRequest(int index, const QString &path, const QString &kind)
    {
        const FakeBackOffice::Request request = rig->backOffice.requests().at(index);
        const bool good = kind == QLatin1String("good") || kind == QLatin1String("200 blanks first");
        const bool held = request.held;
        const int status = statusOf(request, kind);
        // What the back office said, whichever answer it was: its word on a transaction. One
        // that reaches it from a program gone is taken, but its answer is never read.
        const bool answered = !held && status != 0 && !m_programGone;
        if (path == Data && (good || held))
            m_dataAnswers.insert(index, m_customs);
        if (path == Data && good && !held && !m_programGone)
            m_expectedCustoms = m_customs;
        // A body read whole and parsed that is no list: the version is rightly refused for good.
        if (path == BL && (kind == QLatin1String("wrong shape") || kind == QLatin1String("over bound")))
            m_unusable.insert(m_announced);
        if (path == HB)
            heardVersion(request);
        if (path == Trans) {
            const QString uid = request.json.value(QStringLiteral("transactionUid")).toString();
            // Sent again after its acceptance was read: a second delivery of one card.
            check(!m_accepted.contains(uid) || m_resendExcused.contains(uid), QStringLiteral("1 (nothing lost, nothing sent twice)"),
                  QStringLiteral("transaction %1 sent again after the back office accepted it").arg(uid));
            // Taken, whatever its body: the back office has it, read or not.
            if (!held && taken(status))
                m_taken.insert(uid);
            if (answered && taken(status))
                accepted(uid);
            // A transaction it refused for good is no longer owed: sent again, it is a second word.
            check(!m_refused.contains(uid), QStringLiteral("1 (nothing lost, nothing sent twice)"),
                  QStringLiteral("transaction %1 sent again after the back office refused it for good").arg(uid));
            if (answered && refusedForGood(status)) {
                m_refused.insert(uid);
                m_refusedAt.insert(uid, m_clock.elapsed());
            }
            if (held)
                m_heldTrans.insert(index, uid);
        }
        if (path == Progress && request.method == QLatin1String("PUT")) {
            const QString op = request.query.queryItemValue(QStringLiteral("operation"), QUrl::FullyDecoded);
            const int percent = request.query.queryItemValue(QStringLiteral("progress")).toInt();
            heardReport(index, op, percent);
            // Taken on its status line, as the link takes it: it reads nothing else of a
            // report's answer, so one whose body is cut off is taken too. One over the answer's
            // bound is refused unread: told again, it is not a second report.
            if (held)
                m_heldReports.insert(index, qMakePair(op, status));
            else
                reportAnswered(index, op, status, !m_programGone && kind != QLatin1String("over bound"));
        }
    }

    // The back office's word on a transaction: taken (2xx), refused for good (a 4xx that is about
    // the transaction), or not heard at all (no answer, a redirect elsewhere, a server's failure,
    // a key or certificate it did not take, "try later"): owed, and the link's own sender must
    // bring it again.
    static bool refusedForGood(int status)
    {
        return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408 && status != 425
               && status != 429;
    }

    // The installed version a heartbeat reports: one the service has had, or none yet.
    void heardVersion(const FakeBackOffice::Request &request)
    {
        const QString version = request.json.value(QStringLiteral("softwareVersion")).toString();
        check(version.isEmpty() || m_versionsEver.contains(version), QStringLiteral("3 (reports are true: the installed version)"),
              QStringLiteral("a heartbeat reports software %1, which the update service never had (it had %2)")
                  .arg(version, QStringList(m_versionsEver.values()).join(QLatin1Char(' '))));
    }

    // --- update reports: what the back office heard against what the update service did

    static bool isEnd(const QString &op) { return op == QLatin1String("Updated") || op.contains(QLatin1String("failed")); }

    // The terminal hears the update service now: its session is up and the broker has its
    // subscription to the progress again since the session last dropped.
    bool hearing()
    {
        if (!rig->terminal || !rig->mqtt.isConnected())
            return false;
        // The broker's log of a long run is long: searched now and then, as the world's own work.
        if (!m_subscribed && m_clock.elapsed() - m_subscriptionLooked >= 20) {
            m_subscribed = m_broker.count(progressSubscription()) > m_subscribedAtDrop;
            m_subscriptionLooked = m_clock.elapsed();
            moved();
        }
        return m_subscribed;
    }

    // The update service spoke (the world's words and its own answers to commands alike). A run
    // (a download, an install) goes from the service's own word that it runs (a "Downloading" or
    // "Installing" status, a running code) to its end code, or to an Idle status with none (a
    // download that installs nothing). An end code said while the terminal listens is news the
    // back office must hear once, a refusal at once too; one said while it did not listen reaches
    // it only as the broker's kept copy, and is news it must hear only when it heard that an
    // install ran and kept that knowledge; the kept copy of an end already said is no news.
    void watchUpdates()
    {
        FakeUpdateService &up = rig->updates;
        QObject::connect(&up, &FakeUpdateService::progressPublished, &up,
                         [this](int code, int percent, const QString &description, bool retained) {
                             const bool live = hearing();
                             if (retained)
                                 m_keptCode = code;
                             const QString ended = manager::Update::codeStatus(code);
                             if (ended.isEmpty()) {
                                 if (manager::Update::runs(code))
                                     runStarts(description == Installing ? 2 : 1,
                                               QStringLiteral("progress %1 %2%").arg(code).arg(percent));
                                 m_percents[m_runNo] << percent;
                                 return;
                             }
                             met(code == 204 ? UpEnd204 : code == 102 ? UpEnd102 : code == 103 ? UpEnd103 : UpEnd104);
                             const QString op = code == 204 ? QStringLiteral("Updated") : ended;
                             if (!live)
                                 m_endSaidAway = true;
                             if (m_run == 0) {
                                 if (!live) {
                                     note(QStringLiteral("update: says %1 (%2) again while the terminal does not listen, no install ran%3")
                                              .arg(op, description, retained ? " (kept)" : ""));
                                     return;
                                 }
                                 // Refused at once: a run that ends as it starts.
                                 runStarts(2, QStringLiteral("an end code with no run before it"));
                             }
                             m_run = 0;
                             m_lastRunEndless = false;
                             m_ends << End{op, m_runNo, EndState::Owed, -1, m_holder->holding() || m_writesRefused};
                             note(QStringLiteral("update: run %1 ends \"%2\" (%3)%4%5")
                                      .arg(m_runNo).arg(op, description, retained ? " (kept)" : "",
                                                        live ? "" : " while the terminal does not listen"));
                             // Said while nobody listened: news only to a terminal that heard the
                             // install run and still knows it, and only if the broker keeps it.
                             if (!live && !(retained && m_runInstallHeard && !m_runKnowledgeLost)) {
                                 note(QStringLiteral("world: run %1's end, unheard, may or may not be told (%2)")
                                          .arg(m_runNo)
                                          .arg(!retained ? "not kept" : !m_runInstallHeard ? "no install heard" : "what was heard is lost"));
                                 m_ends.last().state = EndState::Dropped;
                                 unsure(m_ends.size() - 1);
                             }
                         });
        QObject::connect(&up, &FakeUpdateService::statusPublished, &up, [this](const QString &state) {
            m_versionsEver.insert(rig->updates.version());
            m_statusSays = state;
            const bool running = state == Downloading || state == Installing;
            // Its state told late after an end: no new run.
            if (m_staleStatus && running)
                return;
            if (running) {
                runStarts(state == Installing ? 2 : 1, QStringLiteral("status ") + state);
                if (state == Installing) {
                    m_run = 2;
                    if (hearing() && !m_runInstallHeard) {
                        m_runInstallHeard = true;
                        m_runInstallHeardAt = m_clock.elapsed();
                    }
                }
            } else if (m_run > 0) {
                note(QStringLiteral("update: run %1 stops with no end (status %2)").arg(m_runNo).arg(state));
                m_run = 0;
                m_lastRunEndless = true;
            }
        });
        QObject::connect(&up, &FakeService::requestReceived, &up, [this](const QString &command, const QString &, const QJsonObject &body) {
            if (command == QLatin1String("trigger")) {
                note(QStringLiteral("update: the terminal asks for %1").arg(body.value(QStringLiteral("v")).toString()));
                hearTrigger(body.value(QStringLiteral("v")).toString());
            }
        });
    }

    void runStarts(int kind, const QString &why)
    {
        if (m_run > 0) {
            m_run = qMax(m_run, kind);
            return;
        }
        m_run = kind;
        m_runNo += 1;
        m_runInstallHeard = false;
        m_runKnowledgeLost = false;
        m_lastRunEndless = false;
        m_toldCurrent = false;
        m_percents[m_runNo] << 0;
        note(QStringLiteral("update: run %1 starts (%2)").arg(m_runNo).arg(why));
    }

    // The oldest end the back office has still to hear; -1 when none.
    int nextOwed() const
    {
        for (int i = 0; i < m_ends.size(); ++i)
            if (m_ends.at(i).state == EndState::Owed || m_ends.at(i).state == EndState::OnItsWay)
                return i;
        return -1;
    }

    // A report reached the back office (its answer apart): an end must be the next the service
    // said and the back office has not heard, each once, in order; a status only of a run under
    // way, one whose end is still to hear, one that stopped with no end, or what the service's
    // status still says, at a percent the service said.
    void heardReport(int index, const QString &op, int percent)
    {
        const QString promise = QStringLiteral("3 (reports are true: each end once, in order)");
        if (!isEnd(op)) {
            const QString statuses = QStringLiteral("3 (reports are true: a status of an install under way, as said)");
            if (op != Downloading && op != Installing) {
                fail(statuses, QStringLiteral("report \"%1\" is no report of an update").arg(op));
                return;
            }
            // Runs whose reports may still be on their way: the oldest whose end is unheard, on.
            const int owed = nextOwed();
            const int from = owed >= 0 ? m_ends.at(owed).install : m_runNo;
            bool said = false;
            for (int i = from; i <= m_runNo && !said; ++i)
                said = m_percents.value(i).contains(percent);
            const bool statusRuns = m_statusSays == Downloading || m_statusSays == Installing;
            // A report of the newest run on its way as it ended, its end not heard (one that may
            // or may not be told) is no report of a run gone by either.
            const bool newestUnheard = !m_ends.isEmpty() && m_ends.last().install == m_runNo && m_ends.last().state != EndState::Taken;
            const bool runs = m_run > 0 || owed >= 0 || m_lastRunEndless || statusRuns || newestUnheard;
            check(said && runs, statuses,
                  QStringLiteral("\"%1 %2%\" reported while %3").arg(op).arg(percent)
                      .arg(runs ? QStringLiteral("the update service said no such percent")
                                : QStringLiteral("no run is under way, every end heard")));
            m_previousEnd = -1;
            return;
        }
        const int previous = std::exchange(m_previousEnd, -1);
        const int i = nextOwed();
        if (i >= 0 && m_ends.at(i).state == EndState::OnItsWay) {
            const bool timedOut = m_clock.elapsed() - m_ends.at(i).since > RequestTimeout;
            const bool same = m_ends.at(i).op == op;
            // Alike, the one taken for the next end may have been an older end told again.
            if (!timedOut && same && toldAgain(index, op))
                return;
            check(timedOut || !same, promise,
                  QStringLiteral("run %1's end \"%2\" told again while its report was on its way").arg(m_ends.at(i).install).arg(op));
            if (!timedOut && same)
                return;
        }
        if (i < 0 || m_ends.at(i).op != op) {
            // Those taken unread (an answer over the bound, hung up on, or to a program gone) may come
            // again: the link never learnt the back office took them. Each is the oldest told alike.
            if (toldAgain(index, op))
                return;
            // Right after an older end told again, the newest (heard already) follows it: the back
            // office's last word is the newest again.
            if (previous >= 0 && previous < m_ends.size() - 1 && m_ends.last().state == EndState::Taken
                && m_ends.last().op == op) {
                note(QStringLiteral("world: run %1's end told again after an older one: the last word is the newest again")
                         .arg(m_ends.last().install));
                m_endAt.insert(index, -1);
                return;
            }
            // Reports go side by side: one told while an older one was on its way reaches the back
            // office first when that older one is answered to be told again. The older stays owed,
            // and the newest must follow it again (judged at the end, as the last word).
            if (i >= 0 && m_clock.elapsed() - m_ends.at(i).againAt < SideBySide) {
                int j = i + 1;
                while (j < m_ends.size() && m_ends.at(j).state != EndState::Owed)
                    ++j;
                if (j < m_ends.size() && m_ends.at(j).op == op) {
                    note(QStringLiteral("world: run %1's end told beside run %2's, which is to be told again")
                             .arg(m_ends.at(j).install).arg(m_ends.at(i).install));
                    m_ends[j].state = EndState::OnItsWay;
                    m_ends[j].since = m_clock.elapsed();
                    m_endAt.insert(index, j);
                    m_previousEnd = j;
                    return;
                }
            }
            if (i < 0)
                fail(promise, QStringLiteral("install end \"%1\" told, but every end the update service said (%2) was heard already")
                                  .arg(op, endsText()));
            else
                fail(promise, QStringLiteral("install end \"%1\" told where the next end to tell is run %2's \"%3\" (ends: %4)")
                                  .arg(op).arg(m_ends.at(i).install).arg(m_ends.at(i).op, endsText()));
            m_endAt.insert(index, -1);
            return;
        }
        m_ends[i].state = EndState::OnItsWay;
        m_ends[i].since = m_clock.elapsed();
        m_endAt.insert(index, i);
        m_previousEnd = i;
    }

    // Report `index` tells an end taken unread again (the oldest told alike); false when none is.
    bool toldAgain(int index, const QString &op)
    {
        for (int k = 0; k < m_unsure.size(); ++k) {
            const int again = m_unsure.at(k);
            if (m_ends.at(again).op != op)
                continue;
            m_unsure.removeAt(k);
            note(QStringLiteral("world: run %1's end told again, or told though it need not be").arg(m_ends.at(again).install));
            m_endAt.insert(index, again);
            m_previousEnd = again;
            return true;
        }
        return false;
    }

    QString endsText() const
    {
        static const char *const names[] = {"owed", "on its way", "taken", "dropped"};
        QStringList parts;
        for (const End &end : m_ends)
            parts << QStringLiteral("%1 %2 %3").arg(end.install).arg(end.op, names[int(end.state)]);
        return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
    }

    // The back office's answer to report `index`: taken (2xx, its answer read by the link or
    // not), refused for good (a 4xx about the report), or to be told again (none, 3xx, 401, 403,
    // 408, 425, 429, 5xx: answers that may change).
    void reportAnswered(int index, const QString &op, int status, bool read)
    {
        const int at = m_endAt.value(index, -1);
        const bool took = taken(status);
        // Its word is the last it took, in the order they came.
        if (took && index > m_lastWordAt) {
            m_lastWord = op;
            m_lastWordAt = index;
            if (!isEnd(op) && m_run > 0)
                m_toldCurrent = true;
        }
        if (!isEnd(op) || at < 0)
            return;
        End &end = m_ends[at];
        if (end.state == EndState::Taken) {
            // Told again after it was taken: only an answer the link read settles it.
            if (!(took && read))
                unsure(at);
            return;
        }
        if (took) {
            end.state = EndState::Taken;
            end.since = m_clock.elapsed();
            if (!read)
                unsure(at);
        } else if (refusedForGood(status)) {
            end.state = EndState::Dropped;
        } else {
            note(QStringLiteral("world: run %1's end \"%2\" answered %3: to be told again").arg(end.install).arg(op).arg(status));
            end.state = EndState::Owed;
            end.againAt = m_clock.elapsed();
        }
    }

    // End `at` may be told once more; those that may be are told in their order.
    void unsure(int at)
    {
        if (m_unsure.contains(at))
            return;
        m_unsure << at;
        std::sort(m_unsure.begin(), m_unsure.end());
    }

    // The answers kept back go out now (or are hung up on); what they told is taken as told.
    // With `read` false nobody reads them (the program that asked is gone): the back office
    // took what it took, but the link never learnt it.
    void release(bool deliver, bool takenIn = true, bool read = true)
    {
        FakeBackOffice &bo = rig->backOffice;
        QList<int> indexes;
        for (int i = 0; i < bo.requests().size(); ++i)
            if (bo.requests().at(i).held)
                indexes << i;
        if (indexes.isEmpty())
            return;
        note(QStringLiteral("world: %1 the answers kept back").arg(deliver ? "sends" : "hangs up on"));
        const int events = m_linkEvents;
        bo.releaseHeld(deliver);
        moved();
        bool any = false;
        for (int i : indexes) {
            const FakeBackOffice::Request r = bo.requests().at(i);
            const bool delivered = r.status != 0;
            any = any || delivered;
            note(QStringLiteral("BO -> held %1 %2").arg(r.path.section(QLatin1Char('/'), -1)).arg(delivered ? r.status : 0));
            // Given up on by the link before its answer came: written or not, never read.
            const bool givenUp = i == m_slowIndex && m_clock.elapsed() - m_slowSince > RequestTimeout;
            if (i == m_slowIndex) {
                if (givenUp)
                    met(AnsSlow, m_slowKind);
                m_slowIndex = -1;
            }
            // Hung up on, it was taken all the same: the link never learnt it.
            if (m_heldReports.contains(i)) {
                const QPair<QString, int> report = m_heldReports.take(i);
                reportAnswered(i, report.first, report.second, delivered && read && !givenUp);
            }
            if (!delivered)
                continue;
            if (r.path == Trans && taken(r.status))
                m_taken.insert(m_heldTrans.value(i));
            if (!read || givenUp)
                continue;
            if (r.path == Data && m_dataAnswers.contains(i))
                m_expectedCustoms = m_dataAnswers.value(i);
            if (r.path == Trans && taken(r.status))
                accepted(m_heldTrans.value(i));
        }
        // Taken in by the link (an answer, or the end of its connection) before anything else
        // happens to it; an answer to a stopped link changes nothing it shows, and the next
        // pass of the loop has it read.
        if (takenIn && rig->terminal && link()->state() != Backend::CardBO::Stopped)
            waitUntil([&] { return m_linkEvents > events; }, 2000);
        else
            pass();
    }

    // The passes of the loop that carry a written answer to its reader: no time of its own.
    void pass()
    {
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    // Waits for the link's next move: its next heartbeat taken while it is Online, else its next
    // change of state (or a few of its heartbeat intervals); first for a hold on the store to end.
    void settle()
    {
        const Waited waited(*this, "settle");
        if (m_holder->holding())
            waitUntil([&] { return !m_holder->holding(); }, LongHold + 2000);
        if (link()->state() == Backend::CardBO::Stopped)
            return;
        const int events = m_linkEvents;
        // Not Online (an error waits 5 s before Init; a refused connection, a missing key, a
        // fetch kept back, a lasting fault hold it in Init): its next change of state, if it
        // comes soon; the world does not wait for the link to recover between its moves.
        if (link()->state() != Backend::CardBO::Online || rig->backOffice.refusing() || fetchKeptBack() || held()) {
            waitUntil([&] { return m_linkEvents > events; }, 800);
            return;
        }
        // Online: its next heartbeat (one a second), or a change of state meanwhile.
        m_eventsAtBeat = -1;
        if (!waitUntil([&] { return m_eventsAtBeat >= 0 || m_linkEvents > events; }, 2000))
            note(QStringLiteral("world: no heartbeat came"));
    }

    // A lasting fault keeps the link from going Online: its requests past reference data do not come.
    bool held() { return (m_writesRefused || m_trailing) && link()->state() != Backend::CardBO::Online; }

    // Waits for the link to make the request of `path` that meets the answer scripted for it.
    void awaitScripted(const QString &path)
    {
        const Waited waited(*this, "a scripted request");
        // An update's report goes when the update service speaks, or not at all; a transaction
        // when none is on its way; a heartbeat at the link's next tick, which an error puts off.
        const bool online = link()->state() == Backend::CardBO::Online;
        const int bound = path == Progress || held() ? 2000 : path == Trans ? 3000 : path == HB && !online ? EventBound : 5000;
        if (waitUntil([&] { return m_scripted[path].isEmpty(); }, bound))
            return;
        note(QStringLiteral("world: no %1 request came, its answer withdrawn").arg(path.section(QLatin1Char('/'), -1)));
        rig->backOffice.clearResponses();
        m_scripted.clear();
        if (m_trailing)
            rig->backOffice.setResponse(Data, trailingData());
    }

    // --- the back office's answers

    // Its classes of answer, each in a few variants; the name goes into the trail.
    struct Answer
    {
        const char *name;
        Row row;
        std::function<FakeHttpResponse(const QString &path)> make;
    };
    static const QList<Answer> &answers()
    {
        static const QString elsewhere = QStringLiteral("https://127.0.0.1:1/elsewhere");
        static const QList<Answer> table{
            {"hang up", AnsNone, [](const QString &) { return FakeHttpResponse::hangUp(); }},
            {"good", Ans2xx, [](const QString &) { return FakeHttpResponse::model(); }},
            {"200 blanks first", Ans2xx, [](const QString &) { return FakeHttpResponse::model().withLeadingBlanks(); }},
            {"200 empty", Ans2xxBroken, [](const QString &) { return FakeHttpResponse::text(200, "", "application/json"); }},
            {"200 html", Ans2xxBroken,
             [](const QString &) { return FakeHttpResponse::text(200, "<html><body>Maintenance</body></html>", "text/html"); }},
            {"200 cut", Ans2xxBroken,
             [](const QString &path) {
                 const QByteArray cut = path == BL ? QByteArray("{\"added\":[\"C0001\",\"C00") : QByteArray("{\"customs\":[{\"id\":1");
                 return FakeHttpResponse::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + cut);
             }},
            {"200 malformed", Ans2xxBroken,
             [](const QString &) { return FakeHttpResponse::text(200, "{\"added\": [,]}", "application/json"); }},
            {"wrong shape", Ans2xxBroken, [](const QString &) { return FakeHttpResponse::json(200, QJsonArray{1, 2, 3}); }},
            {"over bound", Ans2xxBroken,
             [](const QString &) { return FakeHttpResponse::text(200, QByteArray(5 * 1024 * 1024, ' ') + "{}", "application/json"); }},
            {"301", Ans3xx, [](const QString &) { return FakeHttpResponse::redirect(301, elsewhere); }},
            {"302", Ans3xx, [](const QString &) { return FakeHttpResponse::redirect(302, elsewhere); }},
            {"307", Ans3xx, [](const QString &) { return FakeHttpResponse::redirect(307, elsewhere); }},
            {"308", Ans3xx, [](const QString &) { return FakeHttpResponse::redirect(308, elsewhere); }},
            {"400", Ans400, [](const QString &) { return FakeHttpResponse::json(400, QJsonObject{{"error", "Bad request"}}); }},
            {"401", Ans401, [](const QString &) { return FakeHttpResponse::json(401, QJsonObject{{"error", "Unauthorized"}}); }},
            {"403", Ans403, [](const QString &) { return FakeHttpResponse::json(403, QJsonObject{{"error", "Forbidden"}}); }},
            {"404", Ans404, [](const QString &) { return FakeHttpResponse::json(404, QJsonObject{{"error", "Not found"}}); }},
            {"408", Ans408, [](const QString &) { return FakeHttpResponse::json(408, QJsonObject()); }},
            {"422", Ans422, [](const QString &) { return FakeHttpResponse::json(422, QJsonObject{{"error", "Unprocessable"}}); }},
            {"425", Ans425, [](const QString &) { return FakeHttpResponse::json(425, QJsonObject()); }},
            {"429", Ans429, [](const QString &) { return FakeHttpResponse::json(429, QJsonObject()); }},
            {"500", Ans5xx, [](const QString &) { return FakeHttpResponse::json(500, QJsonObject{{"error", "Internal"}}); }},
            {"502", Ans5xx, [](const QString &) { return FakeHttpResponse::text(502, "Bad gateway", "text/plain"); }},
            {"503", Ans5xx, [](const QString &) { return FakeHttpResponse::text(503, "<html>busy</html>", "text/html"); }},
            {"504", Ans5xx, [](const QString &) { return FakeHttpResponse::json(504, QJsonObject()); }},
            {"held", AnsKeptBack, [](const QString &) { return FakeHttpResponse::model().heldBack(); }},
        };
        return table;
    }

    Kind drawKind()
    {
        static const std::array<std::pair<Kind, int>, 6> kinds{
            {{KData, 12}, {KHeartbeat, 16}, {KBlacklist, 16}, {KTransaction, 18}, {KStatusReport, 12}, {KEndReport, 26}}};
        int total = 0;
        for (const auto &kind : kinds)
            total += kind.second;
        int x = pick(total);
        for (const auto &kind : kinds) {
            if (x < kind.second)
                return kind.first;
            x -= kind.second;
        }
        return KData;
    }

    // An end's report meets the answers that must not drop it more often: it is one request in dozens.
    Row drawClass(Kind kind)
    {
        const bool end = kind == KEndReport;
        return draw({{AnsNone, 6}, {Ans2xx, 5}, {Ans2xxBroken, 10}, {Ans3xx, end ? 14 : 6}, {Ans400, 5},
                     {Ans401, end ? 8 : 6}, {Ans403, end ? 8 : 6}, {Ans404, 5}, {Ans408, 5}, {Ans422, 5},
                     {Ans425, end ? 8 : 5}, {Ans429, 5}, {Ans5xx, end ? 14 : 10}, {AnsKeptBack, slowOn() ? 0 : 8}});
    }

    FakeHttpResponse answerFor(Kind kind, Row row, QString *name)
    {
        QList<int> variants;
        for (int i = 0; i < answers().size(); ++i)
            if (answers().at(i).row == row)
                variants << i;
        const Answer &answer = answers().at(variants.at(pick(variants.size())));
        *name = QString::fromLatin1(answer.name);
        return answer.make(pathOf(kind));
    }

    void script(const QString &path, const QString &kind, const FakeHttpResponse &response)
    {
        note(QStringLiteral("world: next %1 answer %2").arg(path.section(QLatin1Char('/'), -1), kind));
        m_scripted[path].enqueue(kind);
        rig->backOffice.queueResponse(path, response);
    }

    // An answer of a class for the next request of a kind, and what brings that request about.
    void scriptAnswer(Kind kind = KindCount, Row row = RowCount)
    {
        if (kind == KindCount)
            kind = drawKind();
        if (row == RowCount)
            row = drawClass(kind);
        const QString path = pathOf(kind);
        QString name;
        const FakeHttpResponse response = answerFor(kind, row, &name);
        // Making a long answer is the world's time.
        moved();
        // One transaction on its way at a time: the one kept back goes first.
        if (path == Trans && rig->backOffice.heldCount() > 0 && !slowOn())
            release(chance(70));
        if (path == Progress)
            awaitReportsQuiet();
        script(path, name, response);
        if (kind == KEndReport)
            makeEnd();
        else if (kind == KStatusReport)
            makeStatus();
        else
            provoke(path);
        awaitScripted(path);
        settle();
    }

    // No report on its way nor waiting: the next one the update service brings about meets the
    // answer scripted for it.
    void awaitReportsQuiet()
    {
        const Waited waited(*this, "reports quiet");
        awaitUpdatesHeard();
        bool heldReport = false;
        for (const FakeBackOffice::Request &request : rig->backOffice.requests(Progress))
            heldReport = heldReport || request.held;
        if (heldReport && !slowOn())
            release(chance(70));
        waitUntil([&] { return m_clock.elapsed() - m_lastReportAt > 400; }, 3000);
    }

    void provoke(const QString &path)
    {
        if (path == Data)
            restartLink(false);
        else if (path == BL)
            announceBlacklist();
        else if (path == Trans)
            laneWrite();
        else if (path == Progress)
            updateStep();
    }

    // The back office sits on an answer past the link's time-out, and the world goes on meanwhile
    // with moves that leave answers kept back alone (releaseSlow answers it, to nobody).
    void slowAnswer(Kind kind = KindCount)
    {
        release(chance(70));
        static const std::array<Kind, 6> kinds{KData, KHeartbeat, KBlacklist, KTransaction, KStatusReport, KEndReport};
        if (kind == KindCount)
            kind = kinds[pick(int(kinds.size()))];
        const QString path = pathOf(kind);
        if (path == Progress)
            awaitReportsQuiet();
        script(path, QStringLiteral("slower than our time-out"), FakeHttpResponse::model().heldBack());
        if (kind == KEndReport)
            makeEnd();
        else if (kind == KStatusReport)
            makeStatus();
        else
            provoke(path);
        awaitScripted(path);
        if (m_slowIndex < 0)
            note(QStringLiteral("world: no request met the slow answer"));
        else
            note(QStringLiteral("world: the back office sits on it past the link's time-out"));
        settle();
    }

    // The answer the back office sat on goes out once the link has given up on it (at the end,
    // after a wait for that).
    void releaseSlow(bool wait)
    {
        if (m_slowIndex < 0)
            return;
        const qint64 left = RequestTimeout + 1000 - (m_clock.elapsed() - m_slowSince);
        if (left > 0 && !wait)
            return;
        if (left > 0)
            waitUntil([] { return false; }, int(left));
        release(true);
    }

    // An answer the back office sits on, past the link's time-out, is on (or scripted).
    bool slowOn() const
    {
        if (m_slowIndex >= 0)
            return true;
        for (const QQueue<QString> &queue : m_scripted)
            if (queue.contains(QStringLiteral("slower than our time-out")))
                return true;
        return false;
    }

    // The back office goes down for a few moves: its port closed.
    void portClosed()
    {
        if (rig->backOffice.refusing() || slowOn())
            return;
        met(AnsPortClosed);
        note(QStringLiteral("world: the back office refuses connections"));
        rig->backOffice.setRefusing(true);
        collectHungUp();
        m_refusingFor = 1 + pick(3);
        moved();
    }

    // --- the update service

    void say(const QString &state)
    {
        rig->updates.setState(state);
        rig->updates.publishStatus();
    }

    // A few percents of the run, one right after the other.
    void downloadSteps(bool retain, const QString &description = Downloading)
    {
        const int steps = 1 + pick(4);
        int percent = pick(40);
        for (int i = 0; i < steps; ++i) {
            percent = qMin(99, percent + 1 + pick(30));
            rig->updates.publishProgress(Update::RunningCode, percent, description, retain);
        }
    }

    QString nextVersion() { return QStringLiteral("2.%1.0").arg(++m_softwareVersions); }

    // A download starts, its status saying so, or its running codes alone.
    void startDownload(const QString &version, bool withStatus)
    {
        // Of its own, what the back office wants when that is not what runs, else something new.
        const QString wanted = m_wanted != rig->updates.version() && m_wanted != rig->updates.pending() ? m_wanted : QString();
        m_downloadVersion = !version.isEmpty() ? version : !wanted.isEmpty() ? wanted : nextVersion();
        met(withStatus ? UpDownload : UpCodesAlone);
        note(QStringLiteral("update: downloads %1%2").arg(m_downloadVersion, withStatus ? "" : " (its codes alone)"));
        rig->updates.setState(Downloading);
        if (withStatus)
            rig->updates.publishStatus();
        downloadSteps(m_keepEnds);
    }

    // It installs: after its download, or what it had pending, with no download heard.
    void startInstalling()
    {
        FakeUpdateService &up = rig->updates;
        met(m_run == 1 ? UpInstallingAfterDownload : UpInstallingUnheard);
        if (!m_downloadVersion.isEmpty())
            up.setPending(m_downloadVersion);
        if (up.pending().isEmpty())
            up.setPending(nextVersion());
        note(QStringLiteral("update: installs %1").arg(up.pending()));
        say(Installing);
        downloadSteps(m_keepEnds, Installing);
    }

    int drawEndCode(int good) { return chance(good) ? 204 : 102 + pick(3); }

    // The run ends: installed (the version pending runs), or failed with one of the codes. With
    // `stale` its status says the run goes on a while longer (it catches up later).
    void endRun(int code, bool retain, bool stale = false)
    {
        FakeUpdateService &up = rig->updates;
        if (code == 204)
            m_versionDue = !up.pending().isEmpty() ? up.pending() : !m_downloadVersion.isEmpty() ? m_downloadVersion : nextVersion();
        m_downloadVersion.clear();
        if (stale) {
            met(UpEndStatusLate);
            m_staleStatus = true;
            if (up.state() != Downloading && up.state() != Installing)
                up.setState(Installing);
        } else {
            applyEnd();
        }
        up.publishProgress(code, code == 204 ? 100 : 0, code == 204 ? QStringLiteral("Installed") : QStringLiteral("Checksum mismatch"),
                           retain);
        // A service that keeps its words keeps its status current too (but for the row above).
        if (!stale && (chance(50) || m_keepStatus))
            up.publishStatus();
    }

    // What the service's state is after its last end.
    void applyEnd()
    {
        FakeUpdateService &up = rig->updates;
        if (!m_versionDue.isEmpty()) {
            up.setVersion(m_versionDue);
            up.setPending(QString());
        }
        m_versionDue.clear();
        up.setState(Idle);
    }

    // A status told late after an end catches up.
    void catchUp()
    {
        if (!m_staleStatus)
            return;
        m_staleStatus = false;
        applyEnd();
        note(QStringLiteral("update: its status catches up"));
        rig->updates.publishStatus();
    }

    // A download that installs nothing: Idle, the version pending, no end code.
    void downloadOnly()
    {
        FakeUpdateService &up = rig->updates;
        met(UpDownloadOnly);
        up.setPending(m_downloadVersion.isEmpty() ? nextVersion() : m_downloadVersion);
        m_downloadVersion.clear();
        note(QStringLiteral("update: the download ends, %1 pending, nothing installed").arg(up.pending()));
        say(Idle);
    }

    void serviceGoesDown(Row how)
    {
        FakeUpdateService &up = rig->updates;
        met(how);
        m_serviceDown = true;
        m_triggerLate.clear();
        note(QStringLiteral("update: %1").arg(QString::fromLatin1(Contract[how].text)));
        if (how == UpUpdatemanDown) {
            up.setUpdatemanRunning(false);
        } else {
            up.setServiceOnline(false);
            if (how == UpStatusCleared)
                up.publishRaw(QStringLiteral("/status"), QByteArray(), true);
        }
    }

    // Back up: whatever it ran is lost; Idle, its status said.
    void serviceBack()
    {
        FakeUpdateService &up = rig->updates;
        met(UpBackUp);
        m_serviceDown = false;
        if (m_staleStatus) {
            m_staleStatus = false;
            applyEnd();
        }
        m_downloadVersion.clear();
        up.setState(Idle);
        note(QStringLiteral("update: the service is back up"));
        up.setServiceOnline(true);
        up.setUpdatemanRunning(true);
    }

    // A trigger the terminal sent, as the service hears it: taken up at once, later, or not at
    // all. One that is down, busy, or already taking up another ignores it, and one asked for the
    // version it has pending; one asked for the version it runs mostly ignores it, or downloads it
    // again. Drawn with the service's own dice as the trigger comes.
    void hearTrigger(const QString &version)
    {
        FakeUpdateService &up = rig->updates;
        std::mt19937 *dice = std::exchange(m_dice, &m_serviceRandom);
        const bool busy = m_serviceDown || m_run > 0 || m_staleStatus || !m_triggerLate.isEmpty() || version == up.pending();
        Row reaction = UpTriggerIgnored;
        if (m_force == UpTriggerLate && !busy && version != up.version()) {
            reaction = UpTriggerLate;
            m_force = RowCount;
        } else if (!busy && version == up.version()) {
            reaction = draw({{UpTriggerAtOnce, 35}, {UpTriggerLate, 10}, {UpTriggerIgnored, 55}});
        } else if (!busy) {
            reaction = draw({{UpTriggerAtOnce, 45}, {UpTriggerLate, 30}, {UpTriggerIgnored, 25}});
        }
        if (reaction != UpTriggerLate)
            met(reaction);
        if (reaction == UpTriggerIgnored) {
            note(QStringLiteral("update: ignores the trigger for %1").arg(version));
        } else if (reaction == UpTriggerAtOnce) {
            note(QStringLiteral("update: takes up the trigger for %1 at once").arg(version));
            startDownload(version, chance(75));
        } else {
            note(QStringLiteral("update: takes up the trigger for %1 later").arg(version));
            m_triggerLate = version;
        }
        m_dice = dice;
    }

    void takeUpLateTrigger()
    {
        if (m_triggerLate.isEmpty() || m_serviceDown || m_run > 0 || m_staleStatus)
            return;
        awaitUpdatesHeard();
        met(UpTriggerLate);
        const QString version = m_triggerLate;
        m_triggerLate.clear();
        note(QStringLiteral("update: takes up the trigger for %1 now").arg(version));
        startDownload(version, chance(75));
    }

    // The terminal hears the update service: its session is up and the broker took its
    // subscription to the progress again since the session last dropped. A word published
    // while the session is down (a stall of the GUI thread longer than the keep-alive drops it)
    // is lost unless kept, and no report could follow it: the service's next word waits.
    void awaitUpdatesHeard()
    {
        const Waited waited(*this, "the session back");
        if (hearing())
            return;
        note(QStringLiteral("world: the terminal's MQTT session is down; the update service waits for it"));
        if (!waitUntil([&] { return hearing(); }, EventBound))
            note(QStringLiteral("world: the terminal's MQTT session did not come back"));
        moved();
    }

    QString progressSubscription() const { return rig->updates.base() + QStringLiteral("/progress (QoS 0)"); }

    // The update service's next word, as its state allows; a report of it reaches the back office
    // (unless one is on its way already).
    void updateStep()
    {
        awaitUpdatesHeard();
        const int reports = rig->backOffice.count(Progress);
        const int ends = m_ends.size();
        if (m_serviceDown) {
            serviceBack();
        } else if (m_staleStatus) {
            catchUp();
        } else if (m_run == 0) {
            const Row word = draw({{UpTriggerLate, m_triggerLate.isEmpty() ? 0 : 40}, {UpDownload, 25}, {UpCodesAlone, 20},
                                   {UpInstallingUnheard, 8}, {UpInstallTaken, 10}, {UpInstallRefused, 10},
                                   {BoAnnouncesSoftware, 20}, {UpServiceDown, 4}, {UpUpdatemanDown, 4}, {UpStatusCleared, 4}});
            switch (word) {
            case UpTriggerLate:
                takeUpLateTrigger();
                break;
            case UpDownload:
            case UpCodesAlone:
                startDownload(QString(), word == UpDownload);
                break;
            case UpInstallingUnheard:
                startInstalling();
                break;
            case UpInstallTaken:
            case UpInstallRefused:
                technicianInstalls(word == UpInstallRefused);
                break;
            case BoAnnouncesSoftware:
                announceSoftware();
                break;
            default:
                serviceGoesDown(word);
            }
        } else {
            const Row word = draw({{UpMoreCodes, 30}, {UpInstallingAfterDownload, m_run == 1 ? 15 : 0},
                                   {UpDownloadOnly, m_run == 1 ? 10 : 0}, {UpEnd204, 40}, {UpServiceDown, 3}});
            switch (word) {
            case UpMoreCodes:
                met(UpMoreCodes);
                downloadSteps(m_keepEnds, m_run == 2 ? Installing : Downloading);
                break;
            case UpInstallingAfterDownload:
                startInstalling();
                break;
            case UpDownloadOnly:
                downloadOnly();
                break;
            case UpEnd204: {
                const bool stale = chance(10);
                endRun(drawEndCode(70), m_keepEnds, stale);
                if (!stale && chance(50)) {
                    met(UpNextDownloadAtOnce);
                    startDownload(QString(), true);
                }
                break;
            }
            default:
                serviceGoesDown(word);
            }
        }
        moved();
        // Its report reaches the back office (unless one is on its way already), when it is news.
        const bool statusRuns = rig->updates.state() == Downloading || rig->updates.state() == Installing;
        if (m_ends.size() > ends || (m_run > 0 && statusRuns)) {
            const Waited waited(*this, "a report");
            waitUntil([&] { return rig->backOffice.count(Progress) > reports; }, 2000);
        }
    }

    // An end for a report to tell: the run under way ends, or a technician's install is taken or
    // refused.
    void makeEnd()
    {
        awaitUpdatesHeard();
        if (m_serviceDown)
            serviceBack();
        catchUp();
        if (m_run > 0) {
            const bool stale = chance(8);
            endRun(drawEndCode(60), m_keepEnds, stale);
            if (!stale && chance(50)) {
                met(UpNextDownloadAtOnce);
                startDownload(QString(), true);
            }
        } else {
            technicianInstalls(chance(50));
        }
        moved();
    }

    // A status for a report to tell: a download starts, or the run goes on.
    void makeStatus()
    {
        awaitUpdatesHeard();
        if (m_serviceDown)
            serviceBack();
        catchUp();
        if (m_run == 0) {
            startDownload(QString(), true);
        } else {
            met(UpMoreCodes);
            downloadSteps(m_keepEnds, m_run == 2 ? Installing : Downloading);
        }
        moved();
    }

    // A technician installs what is pending from the settings screen; the service may refuse it.
    void technicianInstalls(bool refused)
    {
        FakeUpdateService &up = rig->updates;
        manager::Update *client = rig->terminal->update();
        if (m_serviceDown || m_run > 0 || m_staleStatus)
            return;
        if (up.pending().isEmpty())
            up.setPending(nextVersion());
        up.setState(Idle);
        up.publishStatus();
        if (!waitUntil([&] { return client->pending() == up.pending(); }, EventBound)) {
            note(QStringLiteral("world: the terminal did not hear the version pending"));
            return;
        }
        if (refused)
            up.refuse(QStringLiteral("install"), 102 + pick(3), QStringLiteral("Signature invalid"), 1);
        met(refused ? UpInstallRefused : UpInstallTaken);
        note(QStringLiteral("world: a technician installs %1%2").arg(up.pending(), refused ? " (refused)" : ""));
        const int handled = up.count(QStringLiteral("install"));
        client->install();
        moved();
        if (!waitUntil([&] { return up.count(QStringLiteral("install")) > handled; }, EventBound)) {
            note(QStringLiteral("world: the install request did not reach the service"));
            up.clearFailures();
            up.silence(QStringLiteral("trigger"));
        }
    }

    // The back office announces a new software version with its heartbeat answers, until the
    // terminal asks the service for it (or for good, when it names its version in every answer).
    void announceSoftware()
    {
        FakeUpdateService &up = rig->updates;
        met(BoAnnouncesSoftware);
        m_wanted = nextVersion();
        m_announcing = true;
        rig->backOffice.setHeartbeatAnswer(heartbeatAnswer());
        note(QStringLiteral("world: the back office announces software %1").arg(m_wanted));
        const int triggers = up.count(QStringLiteral("trigger"));
        if (!waitUntil([&] { return up.count(QStringLiteral("trigger")) > triggers; }, held() ? 2000 : EventBound))
            note(QStringLiteral("world: no download was asked for"));
        if (!m_namesVersion) {
            m_announcing = false;
            rig->backOffice.setHeartbeatAnswer(heartbeatAnswer());
        }
        moved();
    }

    // Two installs end alike while the back office is away: two ends to tell, not one.
    void twoEndsAlike()
    {
        FakeBackOffice &bo = rig->backOffice;
        manager::Update *client = rig->terminal->update();
        met(UpTwoEndsAlike);
        note(QStringLiteral("world: two installs end alike while the back office is away"));
        if (!bo.refusing()) {
            met(AnsPortClosed);
            bo.setRefusing(true);
            collectHungUp();
            m_refusingFor = 1 + pick(2);
        }
        awaitUpdatesHeard();
        if (m_serviceDown)
            serviceBack();
        catchUp();
        const int code = drawEndCode(50);
        for (int i = 0; i < 2; ++i) {
            startDownload(QString(), true);
            if (!waitUntil([&] { return client->status() == Downloading; }, EventBound))
                note(QStringLiteral("world: the terminal did not hear the download"));
            endRun(code, m_keepEnds);
            if (!waitUntil([&] { return client->status() != Downloading; }, EventBound))
                note(QStringLiteral("world: the terminal did not hear the end"));
        }
        moved();
    }

    // What the service says while the terminal does not listen (its session down, or the
    // program away): a kept word reaches it when it comes back, an unkept one never.
    void serviceWhileAway(bool program)
    {
        if (m_serviceDown)
            return;
        const bool forced = (m_force == UpEndSessionDown || m_force == UpEndProgramAway) && m_run > 0;
        const Row word = forced ? UpEndSessionDown
                                : draw({{WoQuiet, 35}, {UpMoreCodes, m_run > 0 ? 20 : 0}, {UpEndSessionDown, m_run > 0 ? 40 : 0},
                                        {UpDownload, m_run == 0 ? 10 : 0}});
        if (forced)
            m_force = RowCount;
        if (word == UpMoreCodes) {
            met(UpMoreCodes);
            downloadSteps(m_keepEnds, m_run == 2 ? Installing : Downloading);
        } else if (word == UpEndSessionDown) {
            endAway(program);
        } else if (word == UpDownload) {
            startDownload(QString(), true);
        }
    }

    void endAway(bool program)
    {
        met(program ? UpEndProgramAway : UpEndSessionDown);
        note(QStringLiteral("world: the run ends while the terminal does not listen"));
        endRun(drawEndCode(70), m_keepEnds, m_run == 2 ? chance(50) : chance(15));
    }

    // A new session was handed the kept end of a run with no end said since.
    void keptEndHeardAgain()
    {
        if (m_keepEnds && !Update::codeStatus(m_keptCode).isEmpty() && !m_endSaidAway)
            met(UpEndKeptAgain);
    }

    // --- the terminal's session and process

    // Its MQTT session drops and comes back: what the service says meanwhile reaches it only as
    // the broker's kept copy.
    void renewSession()
    {
        awaitUpdatesHeard();
        met(m_triggerLate.isEmpty() ? SeRenewed : SeRenewedAfterTrigger);
        note(QStringLiteral("world: the terminal's MQTT session drops%1")
                 .arg(m_triggerLate.isEmpty() ? QString() : QStringLiteral(" before the service took up its trigger")));
        m_endSaidAway = false;
        rig->mqtt.disconnect();
        if (!waitUntil([&] { return rig->mqtt.state() == manager::MqttConnection::Disconnected; }, EventBound))
            note(QStringLiteral("world: the session did not drop"));
        moved();
        serviceWhileAway(false);
        const int asked = rig->updates.count(QStringLiteral("status/get"));
        rig->mqtt.connect();
        if (!waitUntil([&] { return hearing(); }, EventBound))
            note(QStringLiteral("world: the session did not come back"));
        keptEndHeardAgain();
        // Its status request answered, with what the service's status says now.
        waitUntil([&] { return rig->updates.count(QStringLiteral("status/get")) > asked; }, 3000);
        pass();
        moved();
        if (m_staleStatus && chance(50))
            catchUp();
        if (!m_triggerLate.isEmpty() && chance(50))
            takeUpLateTrigger();
    }

    // A self-test stops and starts the terminal; `underWay` first has a request on its way
    // whose answer comes while it is stopped, or once it runs again, or never.
    void restartLink(bool underWay)
    {
        const bool slow = slowOn();
        if (underWay && !slow && rig->backOffice.heldCount() == 0) {
            static const QStringList paths{HB, Progress, Trans, BL};
            // An install about to end: its end's report the one on its way, more often than not.
            const QString path = m_run == 2 && chance(60) ? Progress : paths.at(pick(paths.size()));
            script(path, QStringLiteral("held"), FakeHttpResponse::model().heldBack());
            // A heartbeat's is the next tick's.
            if (path != HB)
                provoke(path);
            awaitScripted(path);
        }
        const int when = pick(3);
        const bool deliver = chance(70);
        note(QStringLiteral("world: self-test stops the terminal"));
        rig->terminal->stop();
        moved();
        if (when == 0 && !slow)
            release(deliver);
        note(QStringLiteral("world: terminal started"));
        rig->terminal->start();
        m_linkStartedAt = m_clock.elapsed();
        moved();
        checkStart();
        if (when == 1 && !slow)
            release(deliver);
    }

    // The program ends and starts again. `installEnds`: the install under way restarts it (a
    // report of it on its way, more often than not) and ends while it is away; the broker keeps
    // its end for the next one. `keyLost`: the next one starts without its API key.
    void restartProgram(bool installEnds = false, bool keyLost = false)
    {
        installEnds = installEnds && m_keepEnds && m_run > 0;
        const bool afterTrigger = !m_triggerLate.isEmpty();
        met(installEnds ? SeRestartByInstall : keyLost ? SeKeyLost : SeRestart);
        if (afterTrigger)
            met(SeRestartAfterTrigger);
        if (installEnds) {
            // The install under way, as the service says, restarts it: a report of it on its way
            // more often than not.
            awaitUpdatesHeard();
            const bool hold = rig->backOffice.heldCount() == 0 && chance(60);
            if (hold)
                script(Progress, QStringLiteral("held"), FakeHttpResponse::model().heldBack());
            if (m_run == 1)
                startInstalling();
            else
                downloadSteps(true, Installing);
            if (hold)
                awaitScripted(Progress);
            downloadSteps(true, Installing);
        }
        note(QStringLiteral("world: program restarted%1%2%3")
                 .arg(installEnds ? " by the install" : "", keyLost ? " without its API key" : "",
                      afterTrigger ? " before the service took up its trigger" : ""));
        // Answers the back office wrote just now may not have reached the program before it went:
        // the transaction may go again, the end be told again.
        pass();
        const qint64 now = m_clock.elapsed();
        for (auto i = m_answeredAt.cbegin(); i != m_answeredAt.cend(); ++i)
            if (now - i.value() < UnreadBound)
                m_resendExcused.insert(i.key());
        for (int i = 0; i < m_ends.size(); ++i)
            if (m_ends.at(i).state == EndState::Taken && now - m_ends.at(i).since < UnreadBound)
                unsure(i);
        // The store still held or refusing: answers read but not recorded cannot be, and are sent again.
        const bool storeAway = m_holder->holding() || m_writesRefused;
        if (storeAway) {
            m_resendExcused.unite(m_accepted);
            // An end it could only keep in memory goes with it: told or not, either is sound.
            for (int i = 0; i < m_ends.size(); ++i) {
                End &end = m_ends[i];
                if (end.unstored && (end.state == EndState::Owed || end.state == EndState::OnItsWay)) {
                    note(QStringLiteral("world: run %1's end, never stored, may go with the program").arg(end.install));
                    end.state = EndState::Dropped;
                    unsure(i);
                }
            }
        }
        // Nor is what it heard of the run under way sure to be kept: a store that refused it
        // lately may not have taken it since.
        const qint64 writable = qMax(m_writesTakenAt, m_heldUntil);
        if (storeAway || (m_runInstallHeard && m_clock.elapsed() - writable < RecordBound && writable > m_runInstallHeardAt - RecordBound))
            m_runKnowledgeLost = true;
        // The program's end is the world's move: its teardown on this thread is no stall of the link.
        rig->terminal.reset();
        moved();
        // Its MQTT session ends with it: what is said meanwhile reaches the next one only if the
        // broker keeps it.
        rig->mqtt.disconnect();
        m_endSaidAway = false;
        if (installEnds)
            endAway(true);
        else
            serviceWhileAway(true);
        // What it had on its way may still reach the back office after it is gone (written,
        // or still being written by its network thread, while this thread was busy): the back
        // office takes it, but nobody reads the answer. Its connections end as a process's
        // do; once the back office has seen them end, all it sent is in, and what comes next
        // is the new program's.
        m_programGone = true;
        // Answers to a program gone are never read.
        release(chance(50), false, false);
        if (m_slowIndex >= 0) {
            // The one the back office sat on went with the program: no answer.
            m_slowIndex = -1;
        }
        // A process's connections end with it (those an object of the program gone keeps open
        // too, which a process would not).
        if (!waitUntil([&] { return rig->backOffice.server().openConnections() == 0; }, 1000)) {
            note(QStringLiteral("world: %1 connection(s) of the program gone still open: closed").arg(rig->backOffice.server().openConnections()));
            rig->backOffice.server().dropConnections();
            waitUntil([&] { return rig->backOffice.server().openConnections() == 0; }, 1000);
        }
        m_programGone = false;
        // The one client stands for each program's own: one that tried its broker again meanwhile
        // (its retry interval passed) would hand the new program a session already up, with the
        // kept documents delivered to nobody. A new process starts with none.
        if (rig->mqtt.state() != manager::MqttConnection::Disconnected) {
            rig->mqtt.disconnect();
            waitUntil([&] { return rig->mqtt.state() == manager::MqttConnection::Disconnected; }, EventBound);
        }
        startOfProgram(keyLost, installEnds);
        rig->terminal = std::make_unique<Terminal>(*rig->config, rig->mqtt);
        moved();
        timeLink();
        watchLink();
        rig->terminal->start();
        m_linkStartedAt = m_clock.elapsed();
        rig->mqtt.connect();
        if (!waitUntil([&] { return rig->mqtt.isConnected(); }, EventBound))
            note(QStringLiteral("world: the new program's MQTT session did not come up"));
        moved();
        checkStart();
        if (hearing())
            keptEndHeardAgain();
        if (!m_triggerLate.isEmpty() && chance(50))
            takeUpLateTrigger();
    }

    // As the next program starts: the update service down, or slower than the back office (more
    // often right after an install it made); the API key gone (a terminal set up anew), its
    // registration meeting an answer of any class.
    void startOfProgram(bool keyLost, bool afterInstall)
    {
        if (keyLost) {
            note(QStringLiteral("world: the API key is gone%1").arg(QFile::remove(keyPath()) ? "" : " (it was not there)"));
            QString name;
            const FakeHttpResponse response = answerFor(KRegister, drawClass(KRegister), &name);
            script(Reg, name, response);
        }
        const bool forced = m_force == UpDownAtStart || m_force == UpSlowAtStart;
        // Down already, it stays so; a start made sure of it comes up first.
        if (m_serviceDown && forced)
            serviceBack();
        if (m_serviceDown)
            return;
        Row start = draw({{WoQuiet, afterInstall ? 40 : 70}, {UpDownAtStart, 12}, {UpSlowAtStart, afterInstall ? 48 : 18}});
        if (forced) {
            start = m_force;
            m_force = RowCount;
        }
        if (start == UpDownAtStart) {
            met(UpDownAtStart);
            serviceGoesDown(forced ? UpServiceDown : draw({{UpServiceDown, 3}, {UpUpdatemanDown, 1}, {UpStatusCleared, 1}}));
        } else if (start == UpSlowAtStart) {
            met(UpSlowAtStart);
            const int late = SlowStatus + pick(2000);
            note(QStringLiteral("update: answers the next status request %1 ms late").arg(late));
            rig->updates.delay(QStringLiteral("status/get"), late, 1);
        }
    }

    // Where the terminal keeps its API key (the user's settings, in the rig's folder).
    static QString keyPath()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/vesk/vorn-card-bo.conf");
    }

    // A started link in a world without faults under way asks the back office at once.
    void checkStart()
    {
        const Waited waited(*this, "a start's first request");
        if (faultUnderWay() || fetchKeptBack())
            return;
        // Without a key its first tick finds none, and the next registers.
        const bool keyLost = !QFile::exists(keyPath());
        const int before = rig->backOffice.requests().size();
        const bool asked = waitUntil([&] {
            const QList<FakeBackOffice::Request> all = rig->backOffice.requests();
            for (int i = before; i < all.size(); ++i)
                if (all.at(i).path == HB || all.at(i).path == Data || all.at(i).path == Reg)
                    return true;
            return false;
        }, keyLost ? StartBound + InitTick : StartBound);
        check(asked, QStringLiteral("5 (never stuck)"),
              QStringLiteral("the link started with nothing in the way and asked nothing for %1 ms")
                  .arg(keyLost ? StartBound + InitTick : StartBound));
    }

    // What keeps a request from reaching the back office: its port closed, or the store the link
    // reads before it asks held by another program.
    bool faultUnderWay() const { return rig->backOffice.refusing() || m_holder->holding(); }

    // A fetch of reference data whose answer the back office keeps back, a stopped run's among
    // them: a started link rightly waits for its end (its answer or its time-out) and then
    // fetches its own.
    bool fetchKeptBack() const
    {
        for (const FakeBackOffice::Request &request : rig->backOffice.requests())
            if (request.held && request.path == Data)
                return true;
        return false;
    }
    QJsonObject heartbeatAnswer() const
    {
        QJsonObject answer;
        if (!m_announced.isEmpty())
            answer.insert(QStringLiteral("blacklistVersion"), m_announced);
        if (m_namesVersion || m_announcing) {
            answer.insert(QStringLiteral("softwareVersion"), m_wanted);
            answer.insert(QStringLiteral("softwareUrl"), QStringLiteral("https://127.0.0.1/sw/") + m_wanted);
            answer.insert(QStringLiteral("softwareMd5"), QStringLiteral("0123456789abcdef0123456789abcdef"));
        }
        if (m_configValue > 0) {
            answer.insert(QStringLiteral("config"),
                          QJsonArray{QJsonObject{{"name", ConfigKey}, {"type", "NUM"}, {"value", m_configValue}}});
            answer.insert(QStringLiteral("configUpdatedAt"), m_configAt.toString(Qt::ISODate));
        }
        return answer;
    }

    QStringList removedFrom(const QString &version) const
    {
        QStringList removed;
        for (const QString &uid : m_everListed)
            if (!m_lists.value(version).contains(uid))
                removed << uid;
        return removed;
    }

    void announceBlacklist()
    {
        met(BoBlacklist);
        const QString version = QStringLiteral("b%1").arg(++m_versions);
        QStringList uids;
        for (int i = 1; i <= 12; ++i)
            if (chance(50))
                uids << QStringLiteral("C%1").arg(i, 4, 10, QLatin1Char('0'));
        publishList(version, uids);
        note(QStringLiteral("world: blacklist %1 announced : %2").arg(version, uids.join(QLatin1Char(','))));
        moved();
    }

    void publishList(const QString &version, const QStringList &uids)
    {
        m_lists.insert(version, uids);
        m_everListed.unite(QSet<QString>(uids.begin(), uids.end()));
        m_announced = version;
        FakeBackOffice &bo = rig->backOffice;
        const QStringList removed = removedFrom(version);
        for (const QString &after : m_lists.keys() + QStringList{QString()})
            bo.setBlacklist(after, uids, removed);
        bo.setHeartbeatAnswer(heartbeatAnswer());
    }

    static QJsonArray customsJson(const QList<QPair<int, QString>> &records)
    {
        QJsonArray array;
        for (const auto &record : records)
            array.append(record.second.isEmpty() ? QJsonObject{{"id", record.first}}
                                                 : QJsonObject{{"id", record.first}, {"name", record.second}});
        return array;
    }

    void announceCustoms(bool large = false)
    {
        if (!large)
            met(BoReferenceData);
        m_customs.clear();
        const int count = large ? LargeCustoms : 1 + pick(5);
        // Apart from earlier answers', which the store keeps.
        const int base = 1 + pick(1000000);
        for (int i = 0; i < count; ++i)
            m_customs << qMakePair(base + i, large ? QString() : QStringLiteral("Office %1").arg(base + i));
        rig->backOffice.setCustoms(customsJson(m_customs));
        note(QStringLiteral("world: reference data now %1 record(s) from %2").arg(count).arg(base));
        moved();
    }

    // A card issued: the lane queues its transaction and must not wait behind the link.
    // Returns how long the lane's write took.
    qint64 laneWrite()
    {
        auto trans = Backend::Transaction::create(Backend::Transaction::Issuance, QStringLiteral("SN-1"),
                                                  QStringLiteral("04%1").arg(++m_cards, 6, 16, QLatin1Char('0')),
                                                  QString());
        const bool outsider = m_holder->holding() || m_clock.elapsed() < m_heldUntil || m_writesRefused;
        QElapsedTimer took;
        took.start();
        const qint64 before = runQueueMsec();
        // Handed to the link as the engines hand it: stored, then sent if nothing is on its way.
        link()->sendTransaction(trans);
        // Less the time a loaded machine gave it no processor.
        const qint64 waited = took.elapsed() - (runQueueMsec() - before);
        const bool stored = m_other->column(QStringLiteral("SELECT uuid FROM Transactions WHERE uuid = '%1'").arg(trans->uuid()))
                                .size() == 1;
        note(QStringLiteral("lane: transaction %1 queued in %2 ms%3").arg(trans->uuid().left(8)).arg(waited)
                 .arg(stored ? QString() : QStringLiteral(", not stored")));
        if (stored)
            m_queued << trans->uuid();
        if (!outsider && !m_holder->holding()) {
            check(waited <= LaneBound, LanePromise,
                  QStringLiteral("the lane's write waited %1 ms").arg(waited));
            check(stored, LanePromise, QStringLiteral("the lane's write failed"));
        }
        moved();
        return waited;
    }

    // Reference data too large to store in a blink, and the lane issuing cards meanwhile.
    void largeReferenceData()
    {
        met(BoLargeReferenceData);
        announceCustoms(true);
        script(Data, QStringLiteral("held"), FakeHttpResponse::model().heldBack());
        restartLink(false);
        awaitScripted(Data);
        // The lane goes on at once: the link reads and stores the answer meanwhile.
        release(true, false);
        qint64 longest = 0;
        QElapsedTimer storing;
        storing.start();
        while (storing.elapsed() < EventBound) {
            longest = qMax(longest, laneWrite());
            if (longest > LaneBound || storedCustomsMatch())
                break;
            waitUntil([] { return false; }, 25);
        }
        note(QStringLiteral("world: the lane's longest write while reference data was stored: %1 ms (%2 stored, %3)")
                 .arg(longest)
                 .arg(m_other->column(QStringLiteral("SELECT COUNT(*) FROM Customs")).value(0))
                 .arg(link()->dataUpdating() ? "storing" : "done"));
        // The model's answers small again, as the world's own work on this thread.
        announceCustoms();
        settle();
    }

    void holdStore()
    {
        met(WoStoreHeld);
        const bool long_ = chance(35);
        const int msec = long_ ? LongHold : 300 + pick(700);
        // New reference data, so that a store that could not take it shows.
        if (long_)
            announceCustoms();
        // Or it takes the store while the link fetches reference data, which it then stores.
        const bool duringFetch = long_ && chance(50) && !slowOn();
        if (duringFetch) {
            script(Data, QStringLiteral("held"), FakeHttpResponse::model().heldBack());
            restartLink(false);
            awaitScripted(Data);
        }
        note(QStringLiteral("world: another program holds the store %1 ms").arg(msec));
        m_holder->hold(msec);
        if (duringFetch)
            release(true, false);
        // The lane's own reads wait for it meanwhile: that stall is the other program's.
        m_heldUntil = m_clock.elapsed() + msec + 200;
        moved();
        if (long_ && !duringFetch && chance(60)) {
            const int asked = rig->backOffice.count(Data);
            restartLink(false);
            if (!waitUntil([&] { return rig->backOffice.count(Data) > asked; }, EventBound))
                note(QStringLiteral("world: no reference data asked"));
        }
        if (chance(40))
            laneWrite();
        settle();
    }


    // --- the schedule

    struct Move
    {
        const char *name;
        int weight;
        void (World::*run)();
        // It ends answers kept back (sent, hung up on, a program gone): not while the back
        // office sits on one past the link's time-out.
        bool endsHeld;
    };

    void moveAnswer() { scriptAnswer(); }
    void moveUpdateWord()
    {
        // Its report kept back now and then.
        if (chance(35) && rig->backOffice.heldCount() == 0)
            script(Progress, QStringLiteral("held"), FakeHttpResponse::model().heldBack());
        updateStep();
        if (!m_scripted[Progress].isEmpty())
            awaitScripted(Progress);
        settle();
    }
    void moveRenew()
    {
        renewSession();
        settle();
    }
    void moveSelfTest()
    {
        met(SeSelfTest);
        restartLink(chance(50));
        settle();
    }
    void moveRestart()
    {
        restartProgram();
        settle();
    }
    void moveRestartByInstall()
    {
        // An install restarts the program only while one is under way: now and then one starts first.
        if (m_run == 0 && chance(50))
            startRunFirst();
        restartProgram(true);
        settle();
    }
    // The update service up, its status heard, and a run under way.
    void startRunFirst()
    {
        awaitUpdatesHeard();
        if (m_serviceDown)
            serviceBack();
        catchUp();
        if (m_run == 0)
            startDownload(QString(), true);
        settle();
    }
    void moveKeyLost()
    {
        restartProgram(false, true);
        settle();
    }
    void moveRelease()
    {
        release(chance(75));
        settle();
    }
    void movePortClosed()
    {
        portClosed();
        settle();
    }
    void moveTwoEnds()
    {
        twoEndsAlike();
        settle();
    }
    void moveBlacklist()
    {
        announceBlacklist();
        settle();
    }
    void moveCustoms()
    {
        announceCustoms();
        settle();
    }
    void moveLongBlacklist()
    {
        announceLongBlacklist();
        settle();
    }
    void moveSetting()
    {
        announceConfig();
        settle();
    }
    void moveLasting()
    {
        lastingFault();
        settle();
    }
    void moveLane()
    {
        met(WoLaneCards);
        const int cards = chance(25) ? 8 : 1;
        for (int i = 0; i < cards; ++i)
            laneWrite();
        settle();
    }
    void moveKilledWriter()
    {
        killedStoreWriter();
        settle();
    }
    void moveAnswerWhileHeld()
    {
        answerWhileHeld();
        settle();
    }
    void moveSlow()
    {
        slowAnswer();
    }
    void moveQuiet()
    {
        met(WoQuiet);
        settle();
    }

    // The world's moves by weight; those that end answers kept back wait while the back office
    // sits on one past the link's time-out (only the slow answer's own move makes one).
    const std::array<Move, 22> &moves() const
    {
        static const std::array<Move, 22> table{{
            {"an answer of any class to the next request", 26, &World::moveAnswer, false},
            {"the update service's next word", 18, &World::moveUpdateWord, false},
            {"the MQTT session renewed", 7, &World::moveRenew, false},
            {"a self-test", 5, &World::moveSelfTest, false},
            {"a program restart", 3, &World::moveRestart, true},
            {"a restart by the install", 4, &World::moveRestartByInstall, true},
            {"a restart without the API key", 1, &World::moveKeyLost, true},
            {"answers kept back go out", 4, &World::moveRelease, true},
            {"the back office down", 4, &World::movePortClosed, true},
            {"an answer slower than the time-out", 1, &World::moveSlow, true},
            {"two ends alike", 4, &World::moveTwoEnds, true},
            {"a blacklist", 4, &World::moveBlacklist, false},
            {"reference data", 2, &World::moveCustoms, false},
            {"a long blacklist", 5, &World::moveLongBlacklist, false},
            {"a setting", 5, &World::moveSetting, false},
            {"large reference data", 2, &World::largeReferenceData, true},
            {"a lasting fault", 4, &World::moveLasting, false},
            {"the lane's cards", 6, &World::moveLane, false},
            {"another program holds the store", 5, &World::holdStore, false},
            {"a store writer killed", 2, &World::moveKilledWriter, true},
            {"an answer while the store is held", 2, &World::moveAnswerWhileHeld, true},
            {"quiet", 2, &World::moveQuiet, false},
        }};
        return table;
    }

    void step()
    {
        // A back office that was down comes back after a few moves.
        if (m_refusingFor > 0 && --m_refusingFor == 0) {
            note(QStringLiteral("world: the back office accepts again"));
            rig->backOffice.setRefusing(false);
            moved();
        }
        if (m_writesRefused && !m_writesForGood && --m_writesFor <= 0)
            refuseWrites(false);
        if (m_trailing && !m_trailingForGood && --m_trailingFor <= 0) {
            m_trailing = false;
            rig->backOffice.clearResponse(Data);
            note(QStringLiteral("world: reference data answered whole again"));
        }
        releaseSlow(false);
        const bool slow = slowOn();
        // A trigger the service means to take up later: a new session or a restart may come first.
        if (!m_triggerLate.isEmpty() && chance(40)) {
            if (chance(60) || slow)
                profiled(QStringLiteral("the MQTT session renewed"), [&] { moveRenew(); });
            else
                profiled(QStringLiteral("a program restart"), [&] { moveRestart(); });
            return;
        }
        int total = 0;
        for (const Move &move : moves())
            total += slow && move.endsHeld ? 0 : move.weight;
        int x = pick(total);
        for (const Move &move : moves()) {
            if (slow && move.endsHeld)
                continue;
            if (x < move.weight) {
                profiled(QString::fromLatin1(move.name), [&] { (this->*move.run)(); });
                return;
            }
            x -= move.weight;
        }
    }

    // A row of a focus list, made sure of: what it needs made first.
    void focus(Row row, Kind kind)
    {
        note(QStringLiteral("world: focus: %1%2").arg(QString::fromLatin1(Contract[row].text))
                 .arg(kind == KindCount ? QString() : QStringLiteral(", on an ") + KindNames[kind]));
        // An answer the back office gives: it is up.
        if (isAnswerClass(row) && rig->backOffice.refusing()) {
            note(QStringLiteral("world: the back office accepts again"));
            rig->backOffice.setRefusing(false);
            m_refusingFor = 0;
        }
        switch (row) {
        case AnsSlow:
            // On a request that surely comes; the world goes on past the link's time-out.
            for (int attempt = 0; attempt < 3 && m_slowIndex < 0; ++attempt)
                slowAnswer(attempt == 0 ? KindCount : KData);
            return;
        case SeKeyLost:
            restartProgram(false, true);
            break;
        case UpDownAtStart:
            m_force = row;
            restartProgram();
            break;
        case UpSlowAtStart:
            // Slow after an install that restarted the program, most telling: one under way first.
            startRunFirst();
            m_force = row;
            restartProgram(true);
            break;
        case UpEndSessionDown:
        case UpEndProgramAway:
            // An install under way, heard.
            awaitUpdatesHeard();
            if (m_serviceDown)
                serviceBack();
            catchUp();
            if (m_run == 0)
                startDownload(QString(), true);
            if (m_run == 1 && chance(70))
                startInstalling();
            settle();
            m_force = row;
            if (row == UpEndSessionDown)
                renewSession();
            else
                restartProgram(m_keepEnds);
            break;
        case UpTriggerLate:
        case SeRenewedAfterTrigger:
            awaitUpdatesHeard();
            if (m_serviceDown)
                serviceBack();
            catchUp();
            if (m_run > 0)
                endRun(drawEndCode(70), m_keepEnds);
            // The trigger comes with a heartbeat answer: the back office up, the link Online.
            if (rig->backOffice.refusing()) {
                note(QStringLiteral("world: the back office accepts again"));
                rig->backOffice.setRefusing(false);
                m_refusingFor = 0;
            }
            waitUntil([&] { return link()->state() == Backend::CardBO::Online; }, EventBound);
            m_force = UpTriggerLate;
            announceSoftware();
            m_force = RowCount;
            if (m_triggerLate.isEmpty())
                break;
            if (row == SeRenewedAfterTrigger)
                renewSession();
            else
                restartProgram();
            if (m_serviceDown)
                serviceBack();
            catchUp();
            if (m_run > 0)
                endRun(drawEndCode(70), m_keepEnds);
            takeUpLateTrigger();
            break;
        case UpDownloadOnly:
        case UpEndStatusLate:
            // A download under way, heard.
            awaitUpdatesHeard();
            if (m_serviceDown)
                serviceBack();
            catchUp();
            if (m_run == 2)
                endRun(drawEndCode(70), m_keepEnds);
            if (m_run == 0)
                startDownload(QString(), true);
            settle();
            if (row == UpDownloadOnly) {
                downloadOnly();
            } else {
                if (chance(50))
                    startInstalling();
                endRun(drawEndCode(70), m_keepEnds, true);
            }
            break;
        case UpInstallingUnheard:
            awaitUpdatesHeard();
            if (m_serviceDown)
                serviceBack();
            catchUp();
            if (m_run > 0)
                endRun(drawEndCode(70), m_keepEnds);
            startInstalling();
            break;
        case UpUpdatemanDown:
        case UpStatusCleared:
            if (m_serviceDown)
                serviceBack();
            catchUp();
            serviceGoesDown(row);
            break;
        default: {
            // A request that did not come (a transaction while one is on its way, a report with
            // none to tell): tried again.
            const int before = metOn(row, kind);
            for (int attempt = 0; attempt < 3 && metOn(row, kind) == before; ++attempt)
                scriptAnswer(kind, row);
            return;
        }
        }
        m_force = RowCount;
        settle();
    }

    // After every step: what may never happen, at any moment.
    void checkAlways()
    {
        check(m_stalls.isEmpty(), LanePromise, m_stalls.value(0));
        m_stalls.clear();
        // The store against the back office's word: a queued transaction is there, "OK" only
        // once the back office took it, "FAILED" only once it refused it for good, else waiting.
        for (const QString &uid : qAsConst(m_queued)) {
            const QStringList status = m_other->column(
                QStringLiteral("SELECT sendStatus FROM Transactions WHERE uuid = '%1'").arg(uid));
            if (status.isEmpty() && m_holder->holding())
                continue;
            const QString now = status.value(0, QStringLiteral("gone"));
            if (now == QLatin1String("OK"))
                check(m_taken.contains(uid), QStringLiteral("1 (nothing lost)"),
                      QStringLiteral("transaction %1 is OK in the store, but the back office never took it").arg(uid));
            else if (now == QLatin1String("FAILED"))
                check(m_refused.contains(uid), QStringLiteral("1 (nothing lost)"),
                      QStringLiteral("transaction %1 is FAILED in the store, but the back office never refused it for good").arg(uid));
            else
                check(now == QLatin1String("PENDING"), QStringLiteral("1 (nothing lost)"),
                      QStringLiteral("transaction %1 neither delivered nor waiting: %2").arg(uid, now));
        }
        // The back office's word is recorded within a few ticks of the store taking writes:
        // left unrecorded, the transaction goes again after a restart.
        const qint64 now = m_clock.elapsed();
        for (QHash<QString, qint64> *answered : {&m_acceptedAt, &m_refusedAt}) {
            QStringList recorded;
            for (auto i = answered->cbegin(); i != answered->cend(); ++i) {
                const qint64 writable = qMax(i.value(), qMax(m_heldUntil, m_writesTakenAt));
                if (m_holder->holding() || m_writesRefused || m_resendExcused.contains(i.key()) || now - writable < RecordBound)
                    continue;
                const QString status = m_other->column(
                    QStringLiteral("SELECT sendStatus FROM Transactions WHERE uuid = '%1'").arg(i.key())).value(0);
                check(status != QLatin1String("PENDING"), QStringLiteral("1 (nothing lost, nothing sent twice)"),
                      QStringLiteral("transaction %1 %2 at %3 still PENDING in the store %4 ms after it could be written")
                          .arg(i.key().left(8), answered == &m_acceptedAt ? "accepted" : "refused for good").arg(i.value())
                          .arg(now - writable));
                recorded << i.key();
            }
            for (const QString &uid : recorded)
                answered->remove(uid);
        }
        moved();
    }

    // The schedules that keep the sender's own timer and delays: what it owes goes when its own
    // retry comes. Its clock moves on (an NTP step) to the latest retry it has scheduled, then its
    // next run comes: its timer when it ticks soon, else the lane's next card.
    void awaitOwnRetries()
    {
        const Waited waited(*this, "the own sender's retries");
        if (!m_ownSender || m_writesRefused)
            return;
        QDateTime latest;
        for (const QString &uid : qAsConst(m_queued)) {
            if (m_accepted.contains(uid) || m_refused.contains(uid))
                continue;
            const QDateTime due = QDateTime::fromString(
                m_other->column(QStringLiteral("SELECT sendSchedDate FROM Transactions WHERE uuid = '%1' AND sendStatus = 'PENDING'")
                                    .arg(uid)).value(0),
                Qt::ISODate);
            if (due.isValid() && (!latest.isValid() || due > latest))
                latest = due;
        }
        if (!latest.isValid())
            return;
        const qint64 ahead = QDateTime::currentDateTime().msecsTo(latest) + 1000;
        if (ahead > 0) {
            note(QStringLiteral("world: the clock moves on %1 s: the sender's own retries are due").arg(ahead / 1000.0, 0, 'f', 1));
            WallClock::advance(ahead);
        }
        const qint64 toTick = OwnSenderInterval - (m_clock.elapsed() - m_linkStartedAt) % OwnSenderInterval;
        if (toTick < OwnClockWait) {
            note(QStringLiteral("world: waits %1 ms for the sender's clock").arg(toTick));
            const int sent = rig->backOffice.count(Trans);
            waitUntil([&] { return rig->backOffice.count(Trans) > sent; }, int(toTick) + 2000);
        } else {
            laneWrite();
        }
    }

    // The installed version the heartbeats report once every fault ended: the service's.
    QString lastReportedVersion(int since) const
    {
        QString version;
        const QList<FakeBackOffice::Request> beats = rig->backOffice.requests(HB);
        for (int i = since; i < beats.size(); ++i)
            if (beats.at(i).status == 200)
                version = beats.at(i).json.value(QStringLiteral("softwareVersion")).toString();
        return version;
    }

    // Every fault ends; the back office answers well again.
    void finish()
    {
        FakeBackOffice &bo = rig->backOffice;
        note(QStringLiteral("world: every fault ends"));
        waitUntil([&] { return !m_holder->holding(); }, LongHold + 2000);
        m_holder->wait();
        releaseSlow(true);
        bo.setRefusing(false);
        bo.clearResponses();
        m_scripted.clear();
        release(true);
        if (m_unusable.contains(m_announced))
            announceBlacklist();
        collectHungUp();
        if (m_announcing && !m_namesVersion) {
            m_announcing = false;
            bo.setHeartbeatAnswer(heartbeatAnswer());
        }
        // Lasting faults stay: the link must live with them.
        if (!m_trailingForGood && m_trailing) {
            m_trailing = false;
            note(QStringLiteral("world: reference data answered whole again"));
        }
        if (!m_writesForGood && m_writesRefused)
            refuseWrites(false);
        if (m_trailing)
            bo.setResponse(Data, trailingData());
        if (rig->terminal->state() == Terminal::Stopped)
            rig->terminal->start();
        // The update service is up, its status current; a trigger it meant to take up is
        // forgotten; the run under way ends, or goes on: the back office's last word must be its news.
        awaitUpdatesHeard();
        if (m_serviceDown)
            serviceBack();
        catchUp();
        m_triggerLate.clear();
        if (m_run > 0 && chance(50))
            endRun(drawEndCode(70), m_keepEnds);
        rig->updates.publishStatus();
        moved();
        // The link's own timers bring what is due: nothing in the world moves them. The own
        // sender's retries are judged once the link is back (registered, its reference data
        // asked for): answers it meets before then schedule retries of their own.
        QElapsedTimer recovering;
        recovering.start();
        laneWrite();
        if (m_ownSender && !m_writesRefused) {
            const Waited waited(*this, "the link back");
            waitUntil([&] { return link()->state() == Backend::CardBO::Online; }, RecoveryBound);
        }
        const qint64 toOnline = recovering.elapsed();
        awaitOwnRetries();

        m_hbSeen = bo.count(HB);
        const auto heartbeatsSince = [&](QString *reported) {
            int n = 0;
            const QList<FakeBackOffice::Request> all = bo.requests(HB);
            for (int i = m_hbSeen; i < all.size(); ++i)
                if (all.at(i).status == 200) {
                    ++n;
                    *reported = all.at(i).json.value(QStringLiteral("blacklistVersion")).toString();
                }
            return n;
        };
        const QString expectedVersion = m_announced;
        const QStringList expectedList = m_lists.value(expectedVersion);
        const bool lasting = m_writesRefused || m_trailing;
        const QString installed = rig->updates.version();
        // An end owed is told again at the next heartbeat the back office answers: a few of them
        // are enough to wait for.
        constexpr int EndsBeats = 8;
        const auto settled = [&] {
            QString last;
            const int n = heartbeatsSince(&last);
            return n >= 1 && (lasting || (last == expectedVersion && storedVersion() == expectedVersion && storedCustomsMatch()))
                   && (m_writesRefused || everyTransactionDone())
                   && ((nextOwed() < 0 && lastWordWrong().isEmpty()) || n >= EndsBeats)
                   && lastReportedVersion(m_hbSeen) == installed
                   && (m_configValue <= 0 || m_writesRefused || rig->config->get(ConfigKey).toInt() == m_configValue);
        };
        // A link that cannot store its reference data goes on to its heartbeats after a few tries.
        const int bound = RecoveryBound + (m_trailing || m_writesRefused ? LastingBound : 0) - int(toOnline);
        // Polled at each heartbeat, not at every pass: the store is read by another connection.
        int seen = -1;
        const Waited waited(*this, "every fault ended");
        waitUntil([&] {
            if (bo.count(HB) == seen)
                return false;
            seen = bo.count(HB);
            const bool done = settled();
            moved();
            return done;
        }, bound);
        collectHungUp();
        note(QStringLiteral("world: the link had %1 ms").arg(bound));
        QString last;
        const int beatsSeen = heartbeatsSince(&last);
        check(beatsSeen >= 1, QStringLiteral("5 (never stuck)"),
              QStringLiteral("%1 heartbeat(s) answered in the %2 ms after every fault ended%3").arg(beatsSeen).arg(bound)
                  .arg(lasting ? QStringLiteral(" but %1").arg(m_writesRefused ? "the store refusing writes" : "reference data with a trailing byte")
                               : QString()));
        if (!lasting) {
            check(storedVersion() == expectedVersion && storedList() == expectedList, QStringLiteral("2 (the last good word stands)"),
                  QStringLiteral("the store holds blacklist %1 [%2], the back office announced %3 [%4]")
                      .arg(storedVersion(), listText(storedList()), expectedVersion, listText(expectedList)));
            check(last == expectedVersion, QStringLiteral("2 (the last good word stands)"),
                  QStringLiteral("the heartbeat reports blacklist %1, the back office announced %2").arg(last, expectedVersion));
            check(storedCustomsMatch(), QStringLiteral("2 (the last good word stands)"),
                  QStringLiteral("the store lacks customs records of the back office's last answer, %1 from %2 (%3 stored)")
                      .arg(m_expectedCustoms.size())
                      .arg(m_expectedCustoms.value(0).first)
                      .arg(m_other->column(QStringLiteral("SELECT COUNT(*) FROM Customs")).value(0)));
        }
        if (!m_writesRefused)
            check(everyTransactionDone(), QStringLiteral("1 (nothing lost)"),
                  QStringLiteral("transactions not delivered in %1 ms by the link's %2 sender: %3").arg(bound)
                      .arg(m_ownSender ? "own" : "shortened").arg(undelivered().join(' ')));
        const int owed = nextOwed();
        check(owed < 0, QStringLiteral("3 (reports are true: each end once, in order)"),
              QStringLiteral("run %1's end \"%2\" never heard (ends: %3)").arg(owed < 0 ? 0 : m_ends.value(owed).install)
                  .arg(m_ends.value(owed).op, endsText()));
        const QString wrong = lastWordWrong();
        check(wrong.isEmpty(), QStringLiteral("3 (reports are true: the last word is the newest)"), wrong);
        if (beatsSeen >= 1)
            check(lastReportedVersion(m_hbSeen) == installed, QStringLiteral("3 (reports are true: the installed version)"),
                  QStringLiteral("the heartbeats report software %1 once every fault ended, the update service runs %2")
                      .arg(lastReportedVersion(m_hbSeen), installed));
        if (m_configValue > 0 && !m_writesRefused)
            check(rig->config->get(ConfigKey).toInt() == m_configValue, QStringLiteral("2 (the last good word stands)"),
                  QStringLiteral("setting %1 is %2, the back office's configuration says %3")
                      .arg(ConfigKey, rig->config->get(ConfigKey).toString()).arg(m_configValue));
        checkAlways();
    }

    // The back office's last word on the update against the service's: the newest end once no
    // run is under way (or the status of a run that stopped with no end after it), news of the
    // run under way once it heard of it.
    QString lastWordWrong() const
    {
        if (m_run == 0) {
            if (m_ends.isEmpty() || m_ends.last().state != EndState::Taken || m_lastWord == m_ends.last().op)
                return QString();
            if (m_lastRunEndless && !isEnd(m_lastWord))
                return QString();
            return QStringLiteral("the back office's last word on the update is \"%1\", the service's is run %2's end \"%3\"")
                .arg(m_lastWord).arg(m_ends.last().install).arg(m_ends.last().op);
        }
        if (m_toldCurrent && isEnd(m_lastWord))
            return QStringLiteral("the back office's last word on the update is the end \"%1\" while run %2, of which it "
                                  "heard, is under way").arg(m_lastWord).arg(m_runNo);
        return QString();
    }

    // Reports whose answers were kept back and that the back office hung up on meanwhile (its
    // port closed): never answered.
    void collectHungUp()
    {
        const QList<FakeBackOffice::Request> all = rig->backOffice.requests();
        for (const int i : m_heldReports.keys())
            if (!all.at(i).held) {
                const QPair<QString, int> report = m_heldReports.take(i);
                reportAnswered(i, report.first, report.second, false);
            }
    }
    // A full disk, a read-only remount: every row the terminal writes is refused, reads go on.
    void refuseWrites(bool refuse)
    {
        static const QStringList tables{"Customs", "Locations", "Parameters", "Blacklist", "Transactions"};
        static const QStringList kinds{"INSERT", "UPDATE", "DELETE"};
        bool ok = true;
        for (const QString &table : tables)
            for (const QString &kind : kinds) {
                const QString name = QStringLiteral("refuse_%1_%2").arg(table, kind);
                ok = m_other->exec(refuse ? QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1 BEFORE %2 ON %3 BEGIN "
                                                           "SELECT RAISE(ABORT, 'database or disk is full'); END")
                                                .arg(name, kind, table)
                                          : QStringLiteral("DROP TRIGGER IF EXISTS %1").arg(name))
                     && ok;
            }
        m_writesRefused = refuse;
        m_writesTakenAt = m_clock.elapsed();
        note(QStringLiteral("world: the store %1%2").arg(refuse ? "refuses every write" : "takes writes again")
                 .arg(ok ? QString() : QStringLiteral(" (not every trigger changed)")));
        moved();
    }

    // Reference data as a document and one byte more: no JSON document, fetched in vain.
    FakeHttpResponse trailingData() const
    {
        const QJsonObject data{{"customs", customsJson(m_customs)}, {"locations", QJsonArray()}};
        return FakeHttpResponse::text(200, QJsonDocument(data).toJson(QJsonDocument::Compact) + "x", "application/json");
    }

    // Faults that may last: the store refusing writes, reference data never whole. Either may
    // stay to the end ("for good"); the link must then still send its heartbeats.
    void lastingFault()
    {
        if (chance(45) && !m_writesRefused) {
            met(WoStoreRefusesWrites);
            refuseWrites(true);
            m_writesForGood = chance(50);
            m_writesFor = 1 + pick(4);
        } else if (!m_trailing) {
            met(BoTrailingByte);
            m_trailing = true;
            m_trailingForGood = chance(50);
            m_trailingFor = 1 + pick(4);
            rig->backOffice.setResponse(Data, trailingData());
            note(QStringLiteral("world: reference data answered with a trailing byte%1").arg(m_trailingForGood ? " for good" : ""));
            restartLink(false);
        }
    }

    // The back office changes a setting the terminal reports (newer than the terminal's own).
    void announceConfig()
    {
        met(BoSetting);
        m_configValue = 30 + pick(500);
        m_configAt = QDateTime::currentDateTimeUtc().addSecs(2);
        rig->backOffice.setHeartbeatAnswer(heartbeatAnswer());
        note(QStringLiteral("world: the back office sets %1 = %2").arg(ConfigKey).arg(m_configValue));
        moved();
    }

    // A list too long to apply in one go (the rebuild path), or over the answer's bound on
    // values behind a byte-order mark: refused, and not fetched again.
    void announceLongBlacklist()
    {
        if (chance(50)) {
            met(BoLongBlacklist);
            const QString version = QStringLiteral("b%1").arg(++m_versions);
            QStringList uids;
            const int count = LongList + pick(LongList / 2);
            for (int i = 0; i < count; ++i)
                uids << QStringLiteral("L%1").arg(i, 6, 10, QLatin1Char('0'));
            publishList(version, uids);
            note(QStringLiteral("world: blacklist %1 announced : %2 uids").arg(version).arg(uids.size()));
            moved();
            return;
        }
        met(BoValuesOverBound);
        const bool mark = chance(60);
        QByteArray body = mark ? QByteArray("\xEF\xBB\xBF") : QByteArray();
        body += "{\"added\":[";
        body.reserve(body.size() + ValuesOverBound * 4 + 8);
        for (int i = 0; i < ValuesOverBound; ++i)
            body += i == 0 ? "\"A\"" : ",\"A\"";
        body += "]}";
        script(BL, QStringLiteral("over the values bound%1").arg(mark ? " behind a byte-order mark" : ""),
               FakeHttpResponse::text(200, body, "application/json"));
        body.clear();
        moved();
        const QString version = QStringLiteral("b%1").arg(++m_versions);
        m_lists.insert(version, m_lists.value(m_announced));
        m_unusable.insert(version);
        m_overBound = version;
        m_announced = version;
        rig->backOffice.setHeartbeatAnswer(heartbeatAnswer());
        note(QStringLiteral("world: blacklist %1 announced").arg(version));
        awaitScripted(BL);
        // Taken in and looked at: never stored.
        waitUntil([&] { return !link()->blacklistUpdating(); }, ApplyBound);
        check(storedVersion() != version, QStringLiteral("2 (the last good word stands)"),
              QStringLiteral("blacklist %1, %2 values over the bound%3, was applied").arg(version).arg(ValuesOverBound)
                  .arg(mark ? QStringLiteral(" behind a byte-order mark") : QString()));
        if (storedVersion() == version)
            m_lists.insert(version, m_other->listed());
        moved();
    }

    // Another program writing the store (a long list) is killed on the way: what it left
    // half-written must not stand in the link's way.
    void killedStoreWriter()
    {
        met(WoKilledWriter);
        QProcess child;
        child.setProgram(QStringLiteral(STORE_CHILD));
        child.setArguments({QDir::currentPath(), QStringLiteral("--blacklist"), QString::number(LongList * 3)});
        child.setProcessChannelMode(QProcess::SeparateChannels);
        note(QStringLiteral("world: another program writes a long list to the store"));
        child.start();
        if (!child.waitForStarted(EventBound)) {
            note(QStringLiteral("world: the store writer did not start"));
            return;
        }
        m_heldUntil = m_clock.elapsed() + 60000;
        waitUntil([&] {
            return child.state() != QProcess::Running
                || m_other->column(QStringLiteral("SELECT COUNT(*) FROM BlacklistNext")).value(0).toInt() > pick(3000);
        }, 30000);
        child.kill();
        child.waitForFinished(EventBound);
        m_heldUntil = m_clock.elapsed() + 200;
        // The store says whether its list took the place of ours: killed between its swap and
        // its word, the writer would not.
        const bool applied = child.readAllStandardOutput().contains("applied")
                             || m_other->column(QStringLiteral("SELECT COUNT(*) FROM Blacklist WHERE uid LIKE 'K%'")).value(0).toInt() > 0;
        note(QStringLiteral("world: the store writer killed%1").arg(applied ? " after it applied its list" : " on the way"));
        // Its list is no back office's: taken out again by hand.
        if (applied)
            m_other->exec(QStringLiteral("DELETE FROM Blacklist WHERE uid LIKE 'K%'"));
        moved();
        if (chance(40) && !slowOn())
            restartProgram();
    }

    // An answer to a transaction comes while another program holds the store; the program is
    // restarted right after the hold ends: the link had a store it could write.
    void answerWhileHeld()
    {
        met(WoAnswerWhileHeld);
        if (rig->backOffice.heldCount() > 0)
            release(chance(70));
        script(Trans, QStringLiteral("held"), FakeHttpResponse::model().heldBack());
        laneWrite();
        awaitScripted(Trans);
        note(QStringLiteral("world: another program holds the store %1 ms").arg(LongHold));
        m_holder->hold(LongHold);
        m_heldUntil = m_clock.elapsed() + LongHold + 200;
        release(true, false);
        waitUntil([&] { return !m_holder->holding(); }, LongHold + 2000);
        m_holder->wait();
        restartProgram();
    }

    static QString listText(const QStringList &uids)
    {
        if (uids.size() <= 20)
            return uids.join(QLatin1Char(','));
        return QStringLiteral("%1,... %2 uids").arg(uids.mid(0, 20).join(QLatin1Char(','))).arg(uids.size());
    }

    QString storedVersion()
    {
        return m_other->column(QStringLiteral("SELECT value FROM Parameters WHERE key = 'blacklistVer'")).value(0);
    }
    QStringList storedList() { return m_other->listed(); }
    // The records of the back office's last answer, each as it answered (the store keeps
    // records of earlier answers beside them).
    bool storedCustomsMatch()
    {
        if (m_expectedCustoms.isEmpty())
            return true;
        // An answer's ids run on from its first.
        const int first = m_expectedCustoms.first().first;
        const int last = m_expectedCustoms.last().first;
        const bool named = !m_expectedCustoms.first().second.isEmpty();
        const QString same = named ? QStringLiteral("name = 'Office ' || id") : QStringLiteral("COALESCE(name, '') = ''");
        return m_other->column(QStringLiteral("SELECT COUNT(*) FROM Customs WHERE id BETWEEN %1 AND %2 AND %3")
                                   .arg(first).arg(last).arg(same))
                   .value(0)
                   .toInt()
               == m_expectedCustoms.size();
    }
    QStringList undelivered() const
    {
        QStringList left;
        for (const QString &uid : m_queued)
            if (!m_accepted.contains(uid) && !m_refused.contains(uid))
                left << uid.left(8);
        return left;
    }
    bool everyTransactionDone() const { return undelivered().isEmpty(); }


    const TestBroker &m_broker;
    // The broker's count of the terminal's progress subscriptions when its session last dropped,
    // and whether it has subscribed again since.
    int m_subscribedAtDrop = -1;
    bool m_subscribed = false;
    qint64 m_subscriptionLooked = -1000;
    quint32 m_seed;
    bool m_ownSender;
    int m_answerFocus;
    int m_worldFocus;
    std::mt19937 m_random;
    // The update service's own dice, for what it does when a trigger comes (whenever that is):
    // the world's moves stay what the seed makes them.
    std::mt19937 m_serviceRandom;
    std::mt19937 *m_dice = &m_random;
    Totals &m_totals;
    // A row a draw makes sure of (the focus of the schedule); RowCount: none.
    Row m_force = RowCount;
    QElapsedTimer m_clock;
    QStringList m_trail;
    // Promises broken, each with what broke it first.
    QMap<QString, QString> m_broken;
    QString m_store;
    std::unique_ptr<OtherConnection> m_other;
    std::unique_ptr<StoreHolder> m_holder;
    QTimer m_stall;
    qint64 m_lastBeat = 0;
    qint64 m_lastBusy = 0;
    qint64 m_lastWaiting = 0;
    qint64 m_running = 0;
    qint64 m_lastRunning = 0;
    qint64 m_worldUntil = 0;
    qint64 m_heldUntil = 0;
    QStringList m_stalls;
    int m_answers = 0;
    int m_hbSeen = 0;
    // Changes of the link's state and of its last contact; their count when a heartbeat came.
    int m_linkEvents = 0;
    int m_eventsAtBeat = -1;
    // When the link last started: its sender's clock runs from then.
    qint64 m_linkStartedAt = 0;
    // Between a program's end and the next one's start: what reaches the back office then is
    // the program gone's.
    bool m_programGone = false;

    QHash<QString, QQueue<QString>> m_scripted;
    // The class of each scripted answer by its name.
    const QHash<QString, Row> m_answerClass = [] {
        QHash<QString, Row> classes;
        for (const Answer &answer : answers())
            classes.insert(QString::fromLatin1(answer.name), answer.row);
        classes.insert(QStringLiteral("over the values bound"), Ans2xxBroken);
        classes.insert(QStringLiteral("over the values bound behind a byte-order mark"), Ans2xxBroken);
        return classes;
    }();
    // The request the back office sits on past the link's time-out: its index, since when, its kind.
    int m_slowIndex = -1;
    qint64 m_slowSince = 0;
    Kind m_slowKind = KindCount;
    qint64 m_lastReportAt = 0;
    // Blacklists by version, what was ever listed, the version announced, versions answered
    // with a parsed body that is no list (refused for good, rightly).
    QHash<QString, QStringList> m_lists;
    QSet<QString> m_everListed;
    QString m_announced;
    QSet<QString> m_unusable;
    int m_versions = 0;
    int m_refusingFor = 0;
    // Reference data: the model's now, by held request, and the last answer delivered well.
    QList<QPair<int, QString>> m_customs;
    QHash<int, QList<QPair<int, QString>>> m_dataAnswers;
    QList<QPair<int, QString>> m_expectedCustoms;
    // Transactions queued by the lane; taken by the back office (2xx, read or not); accepted (its
    // answer read); refused for good.
    QStringList m_queued;
    QSet<QString> m_taken;
    QSet<QString> m_accepted;
    QSet<QString> m_refused;
    QHash<QString, qint64> m_refusedAt;
    QHash<int, QString> m_heldTrans;
    int m_cards = 0;
    // The update service's ways: whether it keeps its status, its progress; whether the back
    // office names the version it wants in every heartbeat answer, and which.
    bool m_keepStatus = false;
    bool m_keepEnds = false;
    bool m_namesVersion = false;
    bool m_announcing = false;
    QString m_wanted;
    // What the service really did: the run under way (0: none, 1 downloading, 2 installing) and
    // its number, whether the terminal heard its "Installing" (and when) and may have lost that
    // with a restart, whether the last run stopped with no end; the percents said of each; what
    // its status says; an end said while its status still says the run goes on; the version a
    // download brings and the one an end installs; down; the trigger it takes up later; every
    // version it ever had installed.
    int m_run = 0;
    int m_runNo = 0;
    bool m_runInstallHeard = false;
    qint64 m_runInstallHeardAt = 0;
    bool m_runKnowledgeLost = false;
    bool m_lastRunEndless = false;
    QHash<int, QSet<int>> m_percents;
    QString m_statusSays;
    bool m_staleStatus = false;
    QString m_downloadVersion;
    QString m_versionDue;
    bool m_serviceDown = false;
    QString m_triggerLate;
    QSet<QString> m_versionsEver;
    enum class EndState { Owed, OnItsWay, Taken, Dropped };
    struct End
    {
        QString op;
        int install = 0;
        EndState state = EndState::Owed;
        qint64 since = -1;
        // When its report was answered to be told again.
        qint64 againAt = -SideBySide;
        // Said while the store refused writes or another program held it: the program may have
        // had it in memory only.
        bool unstored = false;
    };
    QList<End> m_ends;
    // The progress code the broker keeps; whether an end was said while the terminal was away.
    int m_keptCode = 0;
    bool m_endSaidAway = false;
    // What the back office heard: the end each report was taken for (-1: none), the reports whose
    // answers are kept back (with the status they got), the last report it took, ends it may
    // hear once more (taken unread, or said unheard), whether it heard of the run under way.
    QHash<int, int> m_endAt;
    QHash<int, QPair<QString, int>> m_heldReports;
    QString m_lastWord;
    int m_lastWordAt = -1;
    QList<int> m_unsure;
    // The end the last report the back office heard told (-1: a status, or none).
    int m_previousEnd = -1;
    bool m_toldCurrent = false;
    int m_softwareVersions = 0;
    // A setting the back office pushes (0: none), and its time.
    int m_configValue = 0;
    QDateTime m_configAt;
    // Lasting faults: the store refusing writes, reference data with a trailing byte; each to
    // the end or for a few more moves.
    bool m_writesRefused = false;
    bool m_writesForGood = false;
    int m_writesFor = 0;
    bool m_trailing = false;
    bool m_trailingForGood = false;
    int m_trailingFor = 0;
    // A blacklist version over the bound on values.
    QString m_overBound;
    // Transactions accepted while the store could not record it, the program restarted before
    // it could: sent again, rightly.
    QSet<QString> m_resendExcused;
    QHash<QString, qint64> m_acceptedAt;
    // When the back office accepted each transaction (its answer sent).
    QHash<QString, qint64> m_answeredAt;
    qint64 m_writesTakenAt = 0;
};

} // namespace

class tst_LinkSimulation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The program's log only when asked for (SIM_LOG=1): a schedule logs thousands of
        // lines, and a broken promise prints its own trail.
        if (qEnvironmentVariableIntValue("SIM_LOG") == 0)
            s_previousHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
                if (type == QtFatalMsg)
                    s_previousHandler(type, context, text);
            });
        // The store on a memory disk: the lane's bound is about the link's holds on it, not
        // about a busy disk's flushes.
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            qputenv("TMPDIR", "/dev/shm");
        m_broker.addConfig(QStringLiteral("set_tcp_nodelay true"));
        QVERIFY2(m_broker.start(), qPrintable(m_broker.errorString()));
        m_certificates = std::make_unique<TestCertificates>();
        QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->errorString()));
        m_run.start();
    }

    void cleanupTestCase()
    {
        std::printf("link simulation: %d schedule(s), %d answer(s), %d promise check(s), %d broken\n",
                    m_totals.schedules, m_totals.answers, m_totals.checked, m_totals.broken);
        if (m_long)
            printCounts();
        std::fflush(stdout);
    }

    void schedules()
    {
        QList<quint32> seeds;
        const QByteArray one = qgetenv("SIM_SEED");
        if (!one.isEmpty()) {
            for (const QByteArray &seed : one.split(','))
                seeds << seed.trimmed().toUInt();
        } else if (!longMode()) {
            seeds = FixedSeeds;
        } else {
            m_long = true;
        }
        runSchedules(seeds);
    }

    // Schedules that broke promises before the mends of install ends, as the long mode found
    // them: they keep every promise now.
    void schedulesThatFoundFaults()
    {
        if (!qEnvironmentVariableIsEmpty("SIM_SEED") || longMode())
            QSKIP("the fixed schedules only");
        runSchedules(FoundFaults);
    }

private:
    static bool longMode()
    {
        return qEnvironmentVariableIntValue("SIM_SCHEDULES") > 0 || qEnvironmentVariableIntValue("SIM_MINUTES") > 0;
    }

    // The seeds given, or random ones while the long mode lasts.
    void runSchedules(const QList<quint32> &seeds)
    {
        const int count = qEnvironmentVariableIntValue("SIM_SCHEDULES");
        const int minutes = qEnvironmentVariableIntValue("SIM_MINUTES");
        QElapsedTimer soak;
        soak.start();
        QStringList broken;
        // The long mode's schedules take the focus rows in turn, from random ones on.
        const int firstAnswer = int(QRandomGenerator::global()->bounded(AnswerFocus.size()));
        const int firstWorld = int(QRandomGenerator::global()->bounded(WorldFocus.size()));
        for (int i = 0;; ++i) {
            quint32 seed = 0;
            if (!seeds.isEmpty()) {
                if (i >= seeds.size())
                    break;
                seed = seeds.at(i);
            } else {
                if ((count > 0 && i >= count) || (minutes > 0 && soak.elapsed() > qint64(minutes) * 60000))
                    break;
                seed = withFocus(QRandomGenerator::global()->generate(), (firstAnswer + i) % AnswerFocus.size(),
                                 (firstWorld + i) % WorldFocus.size());
            }
            QElapsedTimer took;
            took.start();
            World world(seed, m_broker, *m_certificates, m_totals);
            const QString result = world.run();
            std::printf("seed %u: %s in %lld s\n", seed, result.isEmpty() ? "every promise kept" : "broken",
                        took.elapsed() / 1000);
            std::fflush(stdout);
            if (!result.isEmpty()) {
                std::printf("%s\n", qPrintable(result));
                std::fflush(stdout);
                broken << QString::number(seed);
            } else if (qEnvironmentVariableIntValue("SIM_TRAIL") != 0) {
                std::printf("trail:\n  %s\n", qPrintable(world.trail()));
                std::fflush(stdout);
            }
        }
        QVERIFY2(broken.isEmpty(), qPrintable(QStringLiteral("broken promises with seeds %1").arg(broken.join(' '))));
    }

    // How often the run met each row of the contract (and each class of answer on which kind of
    // request), how many schedules it ran per 10 minutes, and where its time went.
    void printCounts()
    {
        const double minutes = m_run.elapsed() / 60000.0;
        std::printf("link simulation: %d schedule(s) in %.1f minutes: %.1f per 10 minutes\n", m_totals.schedules, minutes,
                    minutes > 0 ? m_totals.schedules * 10.0 / minutes : 0.0);
        std::printf("rows of the contract met (the lane and the store beside it last):\n");
        int unmet = 0;
        for (const Clause &clause : Contract) {
            const int n = m_totals.met[clause.row];
            unmet += n == 0 && clause.peer != Peer::World ? 1 : 0;
            QStringList kinds;
            if (isAnswerClass(clause.row))
                for (int k = 0; k < KindCount; ++k)
                    if (m_totals.onKind[clause.row][k] > 0)
                        kinds << QStringLiteral("%1 %2").arg(QString::fromLatin1(KindNames[k])).arg(m_totals.onKind[clause.row][k]);
            std::printf("  %-14s %-92s %5d%s\n", peerName(clause.peer), clause.text, n,
                        kinds.isEmpty() ? "" : qPrintable(QStringLiteral("  (") + kinds.join(QStringLiteral(", ")) + QLatin1Char(')')));
        }
        std::printf("rows of the contract never met: %d\n", unmet);
        std::printf("time by move (s, count):\n");
        for (auto i = m_totals.profile.cbegin(); i != m_totals.profile.cend(); ++i)
            std::printf("  %-50s %7.1f %5d\n", qPrintable(i.key()), i.value().first / 1000.0, i.value().second);
    }

    static inline QtMessageHandler s_previousHandler = nullptr;
    // Short schedules that keep every promise on the code as it stands: an end's report answered
    // 5xx and a trigger taken up only after a restart, an end's report not answered and a session
    // renewed between a trigger and the service's first word (both with the sender's own timer),
    // a 408 and the update service down as the program starts (the shortened sender).
    const QList<quint32> FixedSeeds{3825336543, 1526926327, 822412825};
    // An end's report answered 403, then dropped for good; the kept end of an earlier install told
    // as news after a trigger the update service ignored and a renewed session.
    const QList<quint32> FoundFaults{1342505076, 3591045287};
    TestBroker m_broker;
    std::unique_ptr<TestCertificates> m_certificates;
    Totals m_totals;
    QElapsedTimer m_run;
    bool m_long = false;
};

QTEST_MAIN(tst_LinkSimulation)
#include "tst_LinkSimulation.moc"

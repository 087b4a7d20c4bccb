// The back-office link through random schedules of answers, store locks, restarts and update
// progress, each drawn from a seed, its promises judged after every step and at the end from
// what the fake back office received and answered and what another connection reads from the
// store. SIM_SEED=<seed>[,<seed>...] replays schedules; SIM_SCHEDULES=N or SIM_MINUTES=M run random
// ones; SIM_LOG=1 (with -maxwarnings 0) shows the program's log with the world's moves among it.
#include "../terminal/TerminalRig.h"
#include "OtherConnection.h"
#include "StoreHolder.h"

#include "backend/Transaction.h"
#include "devices/Update.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <array>
#include <functional>
#include <random>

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
// Beyond RecoveryBound while a fault lasts (the store refusing writes, reference data never
// whole): a few failed fetches, each an Init tick apart, before the link goes on to its heartbeats.
constexpr int LastingBound = 6 * InitTick;
// A few heartbeats: an answer read while the store could not take it is recorded by then.
constexpr int RecordBound = 3000;
// A request's time-out in the link: an answer kept back longer is one it gave up on.
constexpr int RequestTimeout = 30000;
// Uids of a list applied by rebuilding the whole list rather than row by row.
constexpr int LongList = 12000;
// Values of a blacklist answer over the link's bound (a 64 MiB answer of 16-byte values).
constexpr int ValuesOverBound = 64 * 1024 * 1024 / 16 + 1000;
// A list of millions of values, parsed and applied, takes a while.
constexpr int ApplyBound = 60000;
// A setting the heartbeat reports, which the back office may change.
const QString ConfigKey = QStringLiteral("terminal/collectTimeoutSec");

const QString &HB = FakeBackOffice::Heartbeat;
const QString &Data = FakeBackOffice::UpdateData;
const QString &BL = FakeBackOffice::Blacklist;
const QString &Trans = FakeBackOffice::Transaction;
const QString &Progress = FakeBackOffice::OperationStatus;

struct Totals
{
    int schedules = 0;
    int answers = 0;
    int checked = 0;
    int broken = 0;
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
        // waits in the store beyond a schedule (drawn from the seed, apart from the moves).
        , m_ownSender((seed >> 7) & 1)
        , m_random(seed)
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
        for (int i = 0; i < steps; ++i) {
            step();
            checkAlways();
        }
        finish();
        m_holder->wait();
        m_totals.schedules += 1;
        m_totals.answers += m_answers;
        return report();
    }

    std::unique_ptr<TerminalRig> rig;

private:
    int pick(int n) { return int(m_random() % quint32(n)); }
    bool chance(int percent) { return pick(100) < percent; }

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
    }

    bool setUp()
    {
        m_clock.start();
        FakeBackOffice &bo = rig->backOffice;
        connect(bo);
        watchUpdates();
        // A service keeps its words for a listener's restart, or never does.
        m_retain = chance(60);
        announceCustoms();
        if (!rig->start())
            return false;
        rig->config->set(QStringLiteral("card-bo/hbIntervalSec"), HbIntervalSec);
        timeLink();
        // The tick armed before the interval was set (30 s on) comes now, and arms the next with
        // the heartbeat's interval.
        if (!waitUntil([&] { return link()->state() == Backend::CardBO::Online; }, EventBound))
            return false;
        link()->onTick();
        // The terminal's working folder, where its store is.
        m_store = QDir::current().filePath(QStringLiteral("terminal.db"));
        m_other = std::make_unique<OtherConnection>(m_store);
        m_holder = std::make_unique<StoreHolder>(m_store);
        watchLink();
        QObject::connect(&rig->mqtt, &manager::MqttClient::disconnected, &rig->mqtt,
                         [this] { m_subscribedAtDrop = m_broker.count(progressSubscription()); });
        m_stall.setInterval(10);
        QObject::connect(&m_stall, &QTimer::timeout, [this] { beat(); });
        m_stall.start();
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

    void connect(FakeBackOffice &bo)
    {
        QObject::connect(&bo, &FakeBackOffice::requestReceived, [this, &bo](const QString &path) {
            const int index = bo.requests().size() - 1;
            const FakeBackOffice::Request request = bo.requests().last();
            const QString kind = m_scripted[path].isEmpty() ? QStringLiteral("good") : m_scripted[path].dequeue();
            m_answers += 1;
            QString what = path.section(QLatin1Char('/'), -1);
            if (path == Trans)
                what += QLatin1Char(' ') + request.json.value(QStringLiteral("transactionUid")).toString().left(8);
            if (path == Progress)
                what += QLatin1Char(' ') + request.method + QLatin1Char(' ')
                        + request.query.queryItemValue(QStringLiteral("operation"), QUrl::FullyDecoded);
            if (path == BL)
                what += QStringLiteral(" after=") + request.query.queryItemValue(QStringLiteral("after"));
            if (path == HB)
                what += QStringLiteral(" reports=") + request.json.value(QStringLiteral("blacklistVersion")).toString();
            note(QStringLiteral("BO <- %1 : %2 %3%4").arg(what, kind).arg(request.status)
                     .arg(m_programGone ? QStringLiteral(" (from the program gone)") : QString()));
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

    // What an answer taken tells the world about what the link should hold.
    void onRequest(int index, const QString &path, const QString &kind)
    {
        const FakeBackOffice::Request request = rig->backOffice.requests().at(index);
        const bool good = kind == QLatin1String("good") || kind == QLatin1String("200 blanks first");
        const bool held = kind == QLatin1String("held");
        // What the back office said, whichever answer it was: its word on a transaction. One
        // that reaches it from a program gone is taken, but its answer is never read.
        const bool answered = !held && request.status != 0 && !m_programGone;
        if (path == Data && (good || held))
            m_dataAnswers.insert(index, m_customs);
        if (path == Data && good && !m_programGone)
            m_expectedCustoms = m_customs;
        // A body read whole and parsed that is no list: the version is rightly refused for good.
        if (path == BL && (kind == QLatin1String("wrong shape") || kind == QLatin1String("over bound")))
            m_unusable.insert(m_announced);
        if (path == Trans) {
            const QString uid = request.json.value(QStringLiteral("transactionUid")).toString();
            // Sent again after its acceptance was read: a second delivery of one card.
            check(!m_accepted.contains(uid) || m_resendExcused.contains(uid), QStringLiteral("1 (nothing lost, nothing sent twice)"),
                  QStringLiteral("transaction %1 sent again after the back office accepted it").arg(uid));
            if (answered && (request.status == 200 || request.status == 201))
                accepted(uid);
            // A transaction it refused for good is no longer owed: sent again, it is a second word.
            check(!m_refused.contains(uid), QStringLiteral("1 (nothing lost, nothing sent twice)"),
                  QStringLiteral("transaction %1 sent again after the back office refused it for good").arg(uid));
            if (answered && refusedForGood(request.status))
                m_refused.insert(uid);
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
            const int status = kind == QLatin1String("200 cut") ? 200 : request.status;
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

    // --- update reports: what the back office heard against what the update service said

    static bool isEnd(const QString &op) { return op == QLatin1String("Updated") || op.contains(QLatin1String("failed")); }

    // The update service spoke (the world's words and its own answers to commands alike). An
    // install runs from a "Downloading"/"Installing" status, a progress code of one under way,
    // or an /install or /trigger the terminal sent, to its end code: each end of one that ran
    // is news the back office must hear once; an end said again without one is not.
    void watchUpdates()
    {
        FakeUpdateService &up = rig->updates;
        QObject::connect(&up, &FakeUpdateService::progressPublished, &up,
                         [this](int code, int percent, const QString &description, bool retained) {
                             const QString ended = manager::Update::codeStatus(code);
                             if (retained)
                                 m_keptCode = code;
                             if (ended.isEmpty()) {
                                 if (code != 0) {
                                     installRuns(QStringLiteral("progress %1 %2%").arg(code).arg(percent));
                                     m_installKnown = true;
                                 }
                                 m_percents[m_installNo] << percent;
                                 return;
                             }
                             const QString op = code == 204 ? QStringLiteral("Updated") : ended;
                             if (m_install == 0) {
                                 note(QStringLiteral("update: says %1 (%2) again, no install ran%3")
                                          .arg(op, description, retained ? " (kept)" : ""));
                                 return;
                             }
                             m_install = 0;
                             m_ends << End{op, m_installNo, EndState::Owed, -1, m_holder->holding() || m_writesRefused};
                             note(QStringLiteral("update: install %1 ends \"%2\" (%3)%4")
                                      .arg(m_installNo).arg(op, description, retained ? " (kept)" : ""));
                             // Only a program gone knew it ran, and the store kept nothing of it:
                             // its end is news nobody running can tell. Told or not, either is sound.
                             if (!m_installKnown) {
                                 note(QStringLiteral("world: install %1 ran unknown to this program").arg(m_installNo));
                                 m_ends.last().state = EndState::Dropped;
                                 unsure(m_ends.size() - 1);
                             }
                         });
        QObject::connect(&up, &FakeUpdateService::statusPublished, &up, [this](const QString &state) {
            if (state == QLatin1String("Downloading") || state == QLatin1String("Installing")) {
                installRuns(QStringLiteral("status ") + state);
                m_installKnown = true;
                m_install = state == QLatin1String("Downloading") ? 1 : 2;
                m_statusSaid = true;
            }
        });
        QObject::connect(&up, &FakeService::requestReceived, &up, [this](const QString &command) {
            if (command == QLatin1String("install") || command == QLatin1String("trigger")) {
                installRuns(QStringLiteral("the terminal sent /") + command);
                m_installKnown = true;
            }
            // The download it asks for runs until its end: the status says so meanwhile, as
            // the service's status does for every install under way.
            if (command == QLatin1String("trigger"))
                rig->updates.setState(QStringLiteral("Downloading"));
        });
    }

    void installRuns(const QString &why)
    {
        if (m_install > 0)
            return;
        m_install = 1;
        m_installNo += 1;
        m_statusSaid = false;
        m_toldCurrent = false;
        m_percents[m_installNo] << 0;
        note(QStringLiteral("update: install %1 runs (%2)").arg(m_installNo).arg(why));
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
    // said and the back office has not heard, each once, in order; a status only of an install
    // that runs or whose end is still to hear, at a percent the service said.
    void heardReport(int index, const QString &op, int percent)
    {
        const QString promise = QStringLiteral("3 (reports are true: each end once, in order)");
        if (!isEnd(op)) {
            const QString statuses = QStringLiteral("3 (reports are true: a status of an install under way, as said)");
            if (op != QLatin1String("Downloading") && op != QLatin1String("Installing")) {
                fail(statuses, QStringLiteral("report \"%1\" is no report of an update").arg(op));
                return;
            }
            // Installs whose reports may still be on their way: the oldest whose end is unheard, on.
            const int owed = nextOwed();
            const int from = owed >= 0 ? m_ends.at(owed).install : m_installNo;
            bool said = false;
            for (int i = from; i <= m_installNo && !said; ++i)
                said = m_percents.value(i).contains(percent);
            check(said && (m_install > 0 || owed >= 0), statuses,
                  QStringLiteral("\"%1 %2%\" reported while %3").arg(op).arg(percent)
                      .arg(m_install > 0 || owed >= 0 ? QStringLiteral("the update service said no such percent")
                                                      : QStringLiteral("no install runs, every end heard")));
            return;
        }
        const int i = nextOwed();
        if (i >= 0 && m_ends.at(i).state == EndState::OnItsWay) {
            const bool timedOut = m_clock.elapsed() - m_ends.at(i).since > RequestTimeout;
            const bool same = m_ends.at(i).op == op;
            // Alike, the one taken for the next end may have been an older end told again.
            if (!timedOut && same && toldAgain(index, op))
                return;
            check(timedOut || !same, promise,
                  QStringLiteral("install %1's end \"%2\" told again while its report was on its way").arg(m_ends.at(i).install).arg(op));
            if (!timedOut && same)
                return;
        }
        if (i < 0 || m_ends.at(i).op != op) {
            // Those taken unread (an answer over the bound, hung up on, or to a program gone) may come
            // again: the link never learnt the back office took them. Each is the oldest told alike.
            if (toldAgain(index, op))
                return;
            if (i < 0)
                fail(promise, QStringLiteral("install end \"%1\" told, but every end the update service said (%2) was heard already")
                                  .arg(op, endsText()));
            else
                fail(promise, QStringLiteral("install end \"%1\" told where the next end to tell is install %2's \"%3\" (ends: %4)")
                                  .arg(op).arg(m_ends.at(i).install).arg(m_ends.at(i).op, endsText()));
            m_endAt.insert(index, -1);
            return;
        }
        m_ends[i].state = EndState::OnItsWay;
        m_ends[i].since = m_clock.elapsed();
        m_endAt.insert(index, i);
    }

    // Report `index` tells an end taken unread again (the oldest told alike); false when none is.
    bool toldAgain(int index, const QString &op)
    {
        for (int k = 0; k < m_unsure.size(); ++k) {
            const int again = m_unsure.at(k);
            if (m_ends.at(again).op != op)
                continue;
            m_unsure.removeAt(k);
            note(QStringLiteral("world: install %1's end told again; its answer was never read").arg(m_ends.at(again).install));
            m_endAt.insert(index, again);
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
    // not), refused for good (another 4xx), or to be told again (none, 3xx, 5xx, 408, 429).
    void reportAnswered(int index, const QString &op, int status, bool read)
    {
        const int at = m_endAt.value(index, -1);
        const bool taken = status >= 200 && status < 300;
        // Its word is the last it took, in the order they came.
        if (taken && index > m_lastWordAt) {
            m_lastWord = op;
            m_lastWordAt = index;
            if (!isEnd(op) && m_install > 0)
                m_toldCurrent = true;
        }
        if (!isEnd(op) || at < 0)
            return;
        End &end = m_ends[at];
        if (end.state == EndState::Taken) {
            // Told again after it was taken: only an answer the link read settles it.
            if (!(taken && read))
                unsure(at);
            return;
        }
        if (taken) {
            end.state = EndState::Taken;
            if (!read)
                unsure(at);
        } else if (status >= 400 && status < 500 && status != 408 && status != 429) {
            end.state = EndState::Dropped;
            // "Too early" may be taken for "later": one more telling is no fault.
            if (status == 425)
                unsure(at);
        } else if (status >= 300 && status < 400) {
            // A redirect elsewhere: the back office never saw it; told again or not, either is sound.
            end.state = EndState::Dropped;
            unsure(at);
        } else {
            end.state = EndState::Owed;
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
    void release(bool deliver, bool taken = true, bool read = true)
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
            // Hung up on, it was taken all the same: the link never learnt it.
            if (m_heldReports.contains(i)) {
                const QPair<QString, int> report = m_heldReports.take(i);
                reportAnswered(i, report.first, report.second, delivered && read);
            }
            if (!delivered || !read)
                continue;
            if (r.path == Data && m_dataAnswers.contains(i))
                m_expectedCustoms = m_dataAnswers.value(i);
            if (r.path == Trans && (r.status == 200 || r.status == 201))
                accepted(m_heldTrans.value(i));
        }
        // Taken in by the link (an answer, or the end of its connection) before anything else
        // happens to it; an answer to a stopped link changes nothing it shows, and the next
        // pass of the loop has it read.
        if (taken && rig->terminal && link()->state() != Backend::CardBO::Stopped)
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

    // Waits for the link's next move: its next heartbeat taken, or, while nothing reaches the
    // back office, its next change of state; first for a hold on the store to end.
    void settle()
    {
        if (m_holder->holding())
            waitUntil([&] { return !m_holder->holding(); }, LongHold + 2000);
        if (link()->state() == Backend::CardBO::Stopped)
            return;
        const int events = m_linkEvents;
        // A refused connection leaves no trace the world can wait for: the link is given a few
        // of its ticks to try, or its next change of state.
        if (rig->backOffice.refusing()) {
            waitUntil([&] { return m_linkEvents > events; }, 2000);
            return;
        }
        // A link held in Init by a lasting fault: its next tick's try, no heartbeat.
        if (held()) {
            waitUntil([&] { return m_linkEvents > events; }, 2000);
            return;
        }
        m_eventsAtBeat = -1;
        if (!waitUntil([&] { return m_eventsAtBeat >= 0; }, EventBound)) {
            note(QStringLiteral("world: no heartbeat came"));
            return;
        }
        // Its answer taken: the time it was last in touch, or a state that its failure set.
        waitUntil([&] { return m_linkEvents > m_eventsAtBeat; }, 3000);
    }

    // A lasting fault keeps the link from going Online: its requests past reference data do not come.
    bool held() { return (m_writesRefused || m_trailing) && link()->state() != Backend::CardBO::Online; }

    // Waits for the link to make the request of `path` that meets the answer scripted for it.
    void awaitScripted(const QString &path)
    {
        // An update's report goes when the update service speaks, or not at all.
        if (waitUntil([&] { return m_scripted[path].isEmpty(); }, path == Progress || held() ? 2000 : EventBound))
            return;
        note(QStringLiteral("world: no %1 request came, its answer withdrawn").arg(path.section(QLatin1Char('/'), -1)));
        rig->backOffice.clearResponses();
        m_scripted.clear();
        if (m_trailing)
            rig->backOffice.setResponse(Data, trailingData());
    }

    // --- the world's moves

    FakeHttpResponse badAnswer(const QString &path, QString *kind)
    {
        struct Bad
        {
            const char *name;
            std::function<FakeHttpResponse()> make;
        };
        const QByteArray cut = path == BL ? QByteArray("{\"added\":[\"C0001\",\"C00") : QByteArray("{\"customs\":[{\"id\":1");
        static const QList<Bad> table{
            {"200 empty", [] { return FakeHttpResponse::text(200, "", "application/json"); }},
            {"200 html", [] { return FakeHttpResponse::text(200, "<html><body>Maintenance</body></html>", "text/html"); }},
            {"200 cut", [] { return FakeHttpResponse(); }},
            {"200 malformed", [] { return FakeHttpResponse::text(200, "{\"added\": [,]}", "application/json"); }},
            {"200 blanks first", [] { return FakeHttpResponse::model().withLeadingBlanks(); }},
            {"wrong shape", [] { return FakeHttpResponse::json(200, QJsonArray{1, 2, 3}); }},
            {"400", [] { return FakeHttpResponse::json(400, QJsonObject{{"error", "Bad request"}}); }},
            {"404", [] { return FakeHttpResponse::json(404, QJsonObject{{"error", "Not found"}}); }},
            {"500", [] { return FakeHttpResponse::json(500, QJsonObject{{"error", "Internal"}}); }},
            {"503", [] { return FakeHttpResponse::text(503, "<html>busy</html>", "text/html"); }},
            {"408", [] { return FakeHttpResponse::json(408, QJsonObject()); }},
            {"425", [] { return FakeHttpResponse::json(425, QJsonObject()); }},
            {"429", [] { return FakeHttpResponse::json(429, QJsonObject()); }},
            {"302", [] { return FakeHttpResponse::redirect(302, QStringLiteral("https://127.0.0.1:1/elsewhere")); }},
            {"over bound", [] { return FakeHttpResponse::text(200, QByteArray(5 * 1024 * 1024, ' ') + "{}", "application/json"); }},
            {"hang up", [] { return FakeHttpResponse::hangUp(); }},
            {"held", [] { return FakeHttpResponse::model().heldBack(); }},
        };
        // A transaction's answer is the back office's word on it: only answers it would give.
        int i = pick(table.size());
        if (path == Trans)
            while (QByteArray(table.at(i).name).startsWith("200") || QByteArray(table.at(i).name) == "wrong shape"
                   || QByteArray(table.at(i).name) == "over bound")
                i = pick(table.size());
        *kind = QString::fromLatin1(table.at(i).name);
        if (*kind == QLatin1String("200 cut"))
            return FakeHttpResponse::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + cut);
        return table.at(i).make();
    }

    void script(const QString &path, const QString &kind, const FakeHttpResponse &response)
    {
        note(QStringLiteral("world: next %1 answer %2").arg(path.section(QLatin1Char('/'), -1), kind));
        m_scripted[path].enqueue(kind);
        rig->backOffice.queueResponse(path, response);
    }

    // An answer for the next request of a kind, and what brings that request about.
    void scriptAnswer()
    {
        static const QStringList paths{HB, Data, BL, BL, Trans, Progress};
        const QString path = paths.at(pick(paths.size()));
        QString kind;
        const FakeHttpResponse response = badAnswer(path, &kind);
        // Making a long answer is the world's time.
        moved();
        // One transaction on its way at a time: the one kept back goes first.
        if (path == Trans && rig->backOffice.heldCount() > 0)
            release(chance(70));
        script(path, kind, response);
        // An install's end meets the answer more often than not.
        if (path == Progress && m_install > 0 && chance(60)) {
            awaitUpdatesHeard();
            endInstall(chance(50), m_retain);
        } else {
            provoke(path);
        }
        awaitScripted(path);
        settle();
    }

    // Two installs end alike while the back office is away: two ends to tell, not one.
    void twoEndsAlike()
    {
        FakeBackOffice &bo = rig->backOffice;
        FakeUpdateService &up = rig->updates;
        note(QStringLiteral("world: two installs end alike while the back office is away"));
        if (!bo.refusing()) {
            bo.setRefusing(true);
            collectHungUp();
            m_refusingFor = 1 + pick(2);
        }
        awaitUpdatesHeard();
        const bool good = chance(50);
        const int failure = 102 + pick(3);
        manager::Update *client = rig->terminal->update();
        for (int i = 0; i < 2; ++i) {
            up.setState(QStringLiteral("Downloading"));
            up.publishStatus();
            downloadSteps(m_retain);
            if (!waitUntil([&] { return client->status() == QLatin1String("Downloading"); }, EventBound))
                note(QStringLiteral("world: the terminal did not hear the download"));
            endInstall(good, m_retain, failure);
            if (!waitUntil([&] { return client->status() != QLatin1String("Downloading"); }, EventBound))
                note(QStringLiteral("world: the terminal did not hear the end"));
        }
        moved();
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

    QJsonObject heartbeatAnswer() const
    {
        QJsonObject answer;
        if (!m_announced.isEmpty())
            answer.insert(QStringLiteral("blacklistVersion"), m_announced);
        if (!m_software.isEmpty()) {
            answer.insert(QStringLiteral("softwareVersion"), m_software);
            answer.insert(QStringLiteral("softwareUrl"), QStringLiteral("https://127.0.0.1/sw/") + m_software);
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

    // A self-test stops and starts the terminal; `underWay` first has a request on its way
    // whose answer comes while it is stopped, or once it runs again, or never.
    void restartLink(bool underWay)
    {
        if (underWay && rig->backOffice.heldCount() == 0) {
            static const QStringList paths{HB, Progress, Trans, BL};
            // An install about to end: its end's report the one on its way, more often than not.
            const QString path = m_install == 2 && chance(60) ? Progress : paths.at(pick(paths.size()));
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
        if (when == 0)
            release(deliver);
        note(QStringLiteral("world: terminal started"));
        rig->terminal->start();
        moved();
        checkStart();
        if (when == 1)
            release(deliver);
    }

    // `installEnds`: the install under way restarts the program (a report of it on its way, more
    // often than not) and ends while it is away; the broker keeps its end for the next one.
    void restartProgram(bool installEnds = false)
    {
        installEnds = installEnds && m_retain && m_install > 0;
        if (installEnds && rig->backOffice.heldCount() == 0 && chance(60)) {
            awaitUpdatesHeard();
            script(Progress, QStringLiteral("held"), FakeHttpResponse::model().heldBack());
            downloadSteps(true);
            awaitScripted(Progress);
            downloadSteps(true);
        }
        note(QStringLiteral("world: program restarted%1").arg(installEnds ? " by the install" : ""));
        // The store still held or refusing: answers read but not recorded cannot be, and are sent again.
        if (m_holder->holding() || m_writesRefused) {
            m_resendExcused.unite(m_accepted);
            // Nor was the install under way kept: the next program knows of it only if the service
            // says so (its status, or a running code the broker keeps).
            const QString state = rig->updates.state();
            if (state != QLatin1String("Downloading") && state != QLatin1String("Installing")
                && !(manager::Update::runs(m_keptCode)))
                m_installKnown = false;
            // An end it could only keep in memory goes with it: told or not, either is sound.
            for (int i = 0; i < m_ends.size(); ++i) {
                End &end = m_ends[i];
                if (end.unstored && (end.state == EndState::Owed || end.state == EndState::OnItsWay)) {
                    note(QStringLiteral("world: install %1's end, never stored, may go with the program").arg(end.install));
                    end.state = EndState::Dropped;
                    unsure(i);
                }
            }
        }
        rig->terminal.reset();
        // Its MQTT session ends with it: what is said meanwhile reaches the next one only if the
        // broker keeps it.
        rig->mqtt.disconnect();
        if (installEnds)
            endInstall(chance(80), true);
        // What it had on its way may still reach the back office after it is gone (written,
        // or still being written by its network thread, while this thread was busy): the back
        // office takes it, but nobody reads the answer. Its connections end as a process's
        // do; once the back office has seen them end, all it sent is in, and what comes next
        // is the new program's.
        m_programGone = true;
        // Answers to a program gone are never read.
        release(chance(50), false, false);
        if (!waitUntil([&] { return rig->backOffice.server().openConnections() == 0; }, EventBound))
            note(QStringLiteral("world: %1 connection(s) of the program gone still open")
                     .arg(rig->backOffice.server().openConnections()));
        m_programGone = false;
        // The one client stands for each program's own: one that tried its broker again meanwhile
        // (its retry interval passed) would hand the new program a session already up, with the
        // kept documents delivered to nobody. A new process starts with none.
        if (rig->mqtt.state() != manager::MqttConnection::Disconnected) {
            rig->mqtt.disconnect();
            waitUntil([&] { return rig->mqtt.state() == manager::MqttConnection::Disconnected; }, EventBound);
        }
        rig->terminal = std::make_unique<Terminal>(*rig->config, rig->mqtt);
        timeLink();
        watchLink();
        rig->terminal->start();
        rig->mqtt.connect();
        if (!waitUntil([&] { return rig->mqtt.isConnected(); }, EventBound))
            note(QStringLiteral("world: the new program's MQTT session did not come up"));
        moved();
        checkStart();
    }

    // A started link in a world without faults under way asks the back office at once.
    void checkStart()
    {
        if (faultUnderWay() || fetchKeptBack())
            return;
        const int before = rig->backOffice.requests().size();
        const bool asked = waitUntil([&] {
            const QList<FakeBackOffice::Request> all = rig->backOffice.requests();
            for (int i = before; i < all.size(); ++i)
                if (all.at(i).path == HB || all.at(i).path == Data)
                    return true;
            return false;
        }, StartBound);
        check(asked, QStringLiteral("5 (never stuck)"),
              QStringLiteral("the link started with nothing in the way and asked nothing for %1 ms").arg(StartBound));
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

    // The terminal hears the update service: its session is up and the broker took its
    // subscription to the progress again since the session last dropped. A word published
    // while the session is down (a stall of the GUI thread longer than the keep-alive drops it)
    // is lost unless kept, and no report could follow it: the service's next word waits.
    void awaitUpdatesHeard()
    {
        const auto hearing = [&] {
            return rig->mqtt.isConnected() && m_broker.count(progressSubscription()) > m_subscribedAtDrop;
        };
        if (hearing())
            return;
        note(QStringLiteral("world: the terminal's MQTT session is down; the update service waits for it"));
        if (!waitUntil(hearing, EventBound))
            note(QStringLiteral("world: the terminal's MQTT session did not come back"));
        moved();
    }

    QString progressSubscription() const { return rig->updates.base() + QStringLiteral("/progress (QoS 0)"); }

    // The update service's next word; with a report on its way, its answer may be kept back.
    void updateStep()
    {
        awaitUpdatesHeard();
        FakeUpdateService &up = rig->updates;
        const bool retain = m_retain;
        up.setStatusRetained(retain);
        const int reports = rig->backOffice.count(Progress);
        const int roll = pick(100);
        if (m_install == 0) {
            if (roll < 35) {
                up.setState(QStringLiteral("Downloading"));
                up.publishStatus();
                downloadSteps(retain);
            } else if (roll < 45) {
                // Its progress alone says a download runs.
                downloadSteps(retain);
            } else if (roll < 65) {
                technicianInstalls();
            } else if (roll < 85) {
                announceSoftware();
            } else {
                // Idle, then its last end said again (a service restarted, a kept copy): no news.
                up.setState(QStringLiteral("Idle"));
                up.publishStatus();
                if (m_lastEndCode != 0)
                    up.publishProgress(m_lastEndCode, m_lastEndCode == 204 ? 100 : 0, QStringLiteral("Again"), retain);
            }
        } else if (roll < 35) {
            // Faster than the back office answers.
            downloadSteps(retain);
        } else if (roll < 50 && m_install == 1) {
            up.setState(QStringLiteral("Installing"));
            up.publishStatus();
        } else {
            endInstall(chance(70), retain);
            // The next download may follow at once.
            if (chance(40)) {
                up.setState(QStringLiteral("Downloading"));
                up.publishStatus();
                downloadSteps(retain);
            }
        }
        moved();
        // Its report reaches the back office (unless one is on its way already).
        waitUntil([&] { return rig->backOffice.count(Progress) > reports; }, 2000);
    }

    // A few percents of a download, one right after the other.
    void downloadSteps(bool retain)
    {
        const int steps = 1 + pick(4);
        int percent = pick(40);
        for (int i = 0; i < steps; ++i) {
            percent = qMin(99, percent + 1 + pick(30));
            rig->updates.publishProgress(101, percent, QStringLiteral("Downloading"), retain);
        }
    }

    // The install under way ends: installed (the version pending becomes the one running), or
    // refused with one of the failure codes.
    void endInstall(bool good, bool retain, int failure = 0)
    {
        FakeUpdateService &up = rig->updates;
        up.setState(QStringLiteral("Idle"));
        if (good) {
            up.setVersion(up.pending().isEmpty() ? nextVersion() : up.pending());
            up.setPending(QString());
            m_lastEndCode = 204;
            up.publishProgress(204, 100, QStringLiteral("Installed"), retain);
        } else {
            m_lastEndCode = failure != 0 ? failure : 102 + pick(3);
            up.publishProgress(m_lastEndCode, 0, QStringLiteral("Checksum mismatch"), retain);
        }
        // A service that keeps its words keeps its status current too: a kept "Downloading" after
        // the end would be its own stale word.
        const bool status = chance(50);
        if (status || m_retain)
            up.publishStatus();
    }

    QString nextVersion() { return QStringLiteral("2.%1.0").arg(++m_softwareVersions); }

    // A technician installs what is pending from the settings screen; the service may refuse it.
    void technicianInstalls()
    {
        FakeUpdateService &up = rig->updates;
        manager::Update *client = rig->terminal->update();
        if (up.pending().isEmpty())
            up.setPending(nextVersion());
        up.setState(QStringLiteral("Idle"));
        up.publishStatus();
        if (!waitUntil([&] { return client->pending() == up.pending(); }, EventBound)) {
            note(QStringLiteral("world: the terminal did not hear the version pending"));
            return;
        }
        const bool refused = chance(50);
        if (refused) {
            m_lastEndCode = 102 + pick(3);
            up.refuse(QStringLiteral("install"), m_lastEndCode, QStringLiteral("Signature invalid"), 1);
        } else {
            m_lastEndCode = 204;
        }
        note(QStringLiteral("world: a technician installs %1%2").arg(up.pending(), refused ? " (refused)" : ""));
        const int handled = up.count(QStringLiteral("install"));
        client->install();
        moved();
        if (!waitUntil([&] { return up.count(QStringLiteral("install")) > handled; }, EventBound)) {
            note(QStringLiteral("world: the install request did not reach the service"));
            up.clearFailures();
        }
    }

    // The back office announces a new software version with its heartbeat answers, until the
    // terminal asks the service for it.
    void announceSoftware()
    {
        FakeUpdateService &up = rig->updates;
        up.setState(QStringLiteral("Idle"));
        m_software = nextVersion();
        rig->backOffice.setHeartbeatAnswer(heartbeatAnswer());
        note(QStringLiteral("world: the back office announces software %1").arg(m_software));
        const int triggers = up.count(QStringLiteral("trigger"));
        if (!waitUntil([&] { return up.count(QStringLiteral("trigger")) > triggers; }, held() ? 2000 : EventBound))
            note(QStringLiteral("world: no download was asked for"));
        m_software.clear();
        rig->backOffice.setHeartbeatAnswer(heartbeatAnswer());
        moved();
    }

    // Reference data too large to store in a blink, and the lane issuing cards meanwhile.
    void largeReferenceData()
    {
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
        const bool long_ = chance(50);
        const int msec = long_ ? LongHold : 300 + pick(700);
        // New reference data, so that a store that could not take it shows.
        if (long_)
            announceCustoms();
        // Or it takes the store while the link fetches reference data, which it then stores.
        const bool duringFetch = long_ && chance(50);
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
        const int roll = pick(100);
        if (roll < 20) {
            scriptAnswer();
            return;
        } else if (roll < 25) {
            announceBlacklist();
        } else if (roll < 28) {
            announceCustoms();
        } else if (roll < 36) {
            const int cards = chance(25) ? 8 : 1;
            for (int i = 0; i < cards; ++i)
                laneWrite();
        } else if (roll < 43) {
            holdStore();
            return;
        } else if (roll < 50) {
            restartLink(chance(50));
        } else if (roll < 53) {
            restartProgram();
        } else if (roll < 57) {
            restartProgram(true);
        } else if (roll < 72) {
            if (chance(35) && rig->backOffice.heldCount() == 0)
                script(Progress, QStringLiteral("held"), FakeHttpResponse::model().heldBack());
            updateStep();
            if (!m_scripted[Progress].isEmpty())
                awaitScripted(Progress);
        } else if (roll < 77) {
            release(chance(75));
        } else if (roll < 81) {
            if (!rig->backOffice.refusing()) {
                note(QStringLiteral("world: the back office refuses connections"));
                rig->backOffice.setRefusing(true);
                collectHungUp();
                m_refusingFor = 1 + pick(3);
                moved();
            }
        } else if (roll < 84) {
            largeReferenceData();
            return;
        } else if (roll < 87) {
            lastingFault();
        } else if (roll < 89) {
            announceConfig();
        } else if (roll < 91) {
            announceLongBlacklist();
        } else if (roll < 93) {
            killedStoreWriter();
        } else if (roll < 95) {
            answerWhileHeld();
        } else if (roll < 98) {
            twoEndsAlike();
        } else {
            // Nothing happens for a while.
        }
        settle();
    }

    // After every step: what may never happen, at any moment.
    void checkAlways()
    {
        check(m_stalls.isEmpty(), LanePromise, m_stalls.value(0));
        m_stalls.clear();
        // A queued transaction is accepted, refused for good, or still in the store to go.
        for (const QString &uid : qAsConst(m_queued)) {
            if (m_accepted.contains(uid) || m_refused.contains(uid))
                continue;
            const QStringList status = m_other->column(
                QStringLiteral("SELECT sendStatus FROM Transactions WHERE uuid = '%1'").arg(uid));
            if (status.isEmpty() && m_holder->holding())
                continue;
            check(status.value(0) == QLatin1String("PENDING") || status.value(0) == QLatin1String("OK"),
                  QStringLiteral("1 (nothing lost)"),
                  QStringLiteral("transaction %1 neither delivered nor waiting: %2").arg(uid, status.value(0, "gone")));
        }
        // The back office's acceptance is recorded within a few ticks of the store taking writes:
        // left unrecorded, the transaction goes again after a restart.
        const qint64 now = m_clock.elapsed();
        QStringList recorded;
        for (auto i = m_acceptedAt.cbegin(); i != m_acceptedAt.cend(); ++i) {
            const qint64 writable = qMax(i.value(), qMax(m_heldUntil, m_writesTakenAt));
            if (m_holder->holding() || m_writesRefused || m_resendExcused.contains(i.key()) || now - writable < RecordBound)
                continue;
            const QString status = m_other->column(
                QStringLiteral("SELECT sendStatus FROM Transactions WHERE uuid = '%1'").arg(i.key())).value(0);
            check(status != QLatin1String("PENDING"), QStringLiteral("1 (nothing lost, nothing sent twice)"),
                  QStringLiteral("transaction %1 accepted at %2 still PENDING in the store %3 ms after it could be written")
                      .arg(i.key().left(8)).arg(i.value()).arg(now - writable));
            recorded << i.key();
        }
        for (const QString &uid : recorded)
            m_acceptedAt.remove(uid);
        moved();
    }

    // Every fault ends; the back office answers well again.
    void finish()
    {
        FakeBackOffice &bo = rig->backOffice;
        note(QStringLiteral("world: every fault ends"));
        waitUntil([&] { return !m_holder->holding(); }, LongHold + 2000);
        m_holder->wait();
        bo.setRefusing(false);
        bo.clearResponses();
        m_scripted.clear();
        release(true);
        if (m_unusable.contains(m_announced))
            announceBlacklist();
        collectHungUp();
        if (!m_software.isEmpty()) {
            m_software.clear();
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
        // The install under way ends, or goes on: the back office's last word must be its news.
        if (m_install > 0 && chance(50)) {
            awaitUpdatesHeard();
            endInstall(chance(70), m_retain);
        }
        if (rig->terminal->state() == Terminal::Stopped)
            rig->terminal->start();
        moved();
        // The link's own timers bring what is due: nothing in the world moves them.
        laneWrite();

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
        m_hbSeen = bo.count(HB);
        const QString expectedVersion = m_announced;
        const QStringList expectedList = m_lists.value(expectedVersion);
        const bool lasting = m_writesRefused || m_trailing;
        const auto settled = [&] {
            QString last;
            const int n = heartbeatsSince(&last);
            return n >= 1 && (lasting || (last == expectedVersion && storedVersion() == expectedVersion && storedCustomsMatch()))
                   && (m_writesRefused || m_ownSender || everyTransactionDone()) && nextOwed() < 0 && lastWordWrong().isEmpty();
        };
        // A link that cannot store its reference data goes on to its heartbeats after a few tries.
        const int bound = RecoveryBound + (m_trailing || m_writesRefused ? LastingBound : 0);
        // Polled at each heartbeat, not at every pass: the store is read by another connection.
        int seen = -1;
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
        if (!m_writesRefused && !m_ownSender)
            check(everyTransactionDone(), QStringLiteral("1 (nothing lost)"),
                  QStringLiteral("transactions not delivered in %1 ms by the link's own sender: %2").arg(bound).arg(undelivered().join(' ')));
        const int owed = nextOwed();
        check(owed < 0, QStringLiteral("3 (reports are true: each end once, in order)"),
              QStringLiteral("install %1's end \"%2\" never heard (ends: %3)").arg(owed < 0 ? 0 : m_ends.value(owed).install)
                  .arg(m_ends.value(owed).op, endsText()));
        const QString wrong = lastWordWrong();
        check(wrong.isEmpty(), QStringLiteral("3 (reports are true: the last word is the newest)"), wrong);
        if (m_configValue > 0 && !m_writesRefused)
            check(rig->config->get(ConfigKey).toInt() == m_configValue, QStringLiteral("2 (the last good word stands)"),
                  QStringLiteral("setting %1 is %2, the back office's configuration says %3")
                      .arg(ConfigKey, rig->config->get(ConfigKey).toString()).arg(m_configValue));
        checkAlways();
    }

    // The back office's last word on the update against the service's: the newest end once no
    // install runs, news of the install under way once it heard of it.
    QString lastWordWrong() const
    {
        if (m_install == 0) {
            if (m_ends.isEmpty() || m_ends.last().state != EndState::Taken || m_lastWord == m_ends.last().op)
                return QString();
            return QStringLiteral("the back office's last word on the update is \"%1\", the service's is install %2's end \"%3\"")
                .arg(m_lastWord).arg(m_ends.last().install).arg(m_ends.last().op);
        }
        if (m_toldCurrent && isEnd(m_lastWord))
            return QStringLiteral("the back office's last word on the update is the end \"%1\" while install %2, of which it "
                                  "heard, runs").arg(m_lastWord).arg(m_installNo);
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
        if (chance(50) && !m_writesRefused) {
            refuseWrites(true);
            m_writesForGood = chance(50);
            m_writesFor = 1 + pick(4);
        } else if (!m_trailing) {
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
        if (chance(70)) {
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
        if (chance(40))
            restartProgram();
    }

    // An answer to a transaction comes while another program holds the store; the program is
    // restarted right after the hold ends: the link had a store it could write.
    void answerWhileHeld()
    {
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
    // The broker's count of the terminal's progress subscriptions when its session last dropped.
    int m_subscribedAtDrop = -1;
    quint32 m_seed;
    bool m_ownSender;
    std::mt19937 m_random;
    Totals &m_totals;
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
    // Between a program's end and the next one's start: what reaches the back office then is
    // the program gone's.
    bool m_programGone = false;

    QHash<QString, QQueue<QString>> m_scripted;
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
    // Transactions queued by the lane, accepted (answer delivered), refused for good.
    QStringList m_queued;
    QSet<QString> m_accepted;
    QSet<QString> m_refused;
    QHash<int, QString> m_heldTrans;
    int m_cards = 0;
    // Update installs as the service said them: the one under way (0: none, 1 downloading, 2
    // installing) and its number, the percents said of each, whether a status named it, each
    // end and what became of its report, the code of the last.
    int m_install = 0;
    int m_installNo = 0;
    bool m_retain = false;
    QHash<int, QSet<int>> m_percents;
    bool m_statusSaid = false;
    enum class EndState { Owed, OnItsWay, Taken, Dropped };
    struct End
    {
        QString op;
        int install = 0;
        EndState state = EndState::Owed;
        qint64 since = -1;
        // Said while the store refused writes or another program held it: the program may have
        // had it in memory only.
        bool unstored = false;
    };
    QList<End> m_ends;
    int m_lastEndCode = 0;
    // The progress code the broker keeps; whether the running program could know the install
    // under way runs (it heard a sign of it, or the store kept what an earlier program heard).
    int m_keptCode = 0;
    bool m_installKnown = true;
    // What the back office heard: the end each report was taken for (-1: none), the reports whose
    // answers are kept back (with the status they got), the last report it took, an
    // ends taken unread that may come again, whether it heard of the install under way.
    QHash<int, int> m_endAt;
    QHash<int, QPair<QString, int>> m_heldReports;
    QString m_lastWord;
    int m_lastWordAt = -1;
    QList<int> m_unsure;
    bool m_toldCurrent = false;
    // Software the back office announces, and versions made up so far.
    QString m_software;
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
    }

    void cleanupTestCase()
    {
        std::printf("link simulation: %d schedule(s), %d answer(s), %d promise check(s), %d broken\n",
                    m_totals.schedules, m_totals.answers, m_totals.checked, m_totals.broken);
        std::fflush(stdout);
    }

    void schedules()
    {
        QList<quint32> seeds;
        const QByteArray one = qgetenv("SIM_SEED");
        const int count = qEnvironmentVariableIntValue("SIM_SCHEDULES");
        const int minutes = qEnvironmentVariableIntValue("SIM_MINUTES");
        if (!one.isEmpty()) {
            for (const QByteArray &seed : one.split(','))
                seeds << seed.trimmed().toUInt();
        } else if (count <= 0 && minutes <= 0) {
            seeds = FixedSeeds;
        }
        QElapsedTimer soak;
        soak.start();
        QStringList broken;
        for (int i = 0;; ++i) {
            quint32 seed = 0;
            if (!seeds.isEmpty()) {
                if (i >= seeds.size())
                    break;
                seed = seeds.at(i);
            } else {
                if ((count > 0 && i >= count) || (minutes > 0 && soak.elapsed() > qint64(minutes) * 60000))
                    break;
                seed = QRandomGenerator::global()->generate();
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
            }
        }
        QVERIFY2(broken.isEmpty(), qPrintable(QStringLiteral("broken promises with seeds %1").arg(broken.join(' '))));
    }

private:
    static inline QtMessageHandler s_previousHandler = nullptr;
    // Short schedules that keep every promise: a technician's install, a download the back
    // office announces, restarts with reports on their way, the sender's own timer and the
    // shortened one.
    const QList<quint32> FixedSeeds{1701590920, 1342204246, 1093533853};
    TestBroker m_broker;
    std::unique_ptr<TestCertificates> m_certificates;
    Totals m_totals;
};

QTEST_MAIN(tst_LinkSimulation)
#include "tst_LinkSimulation.moc"

// The back-office link through random schedules of answers, store locks, restarts and update
// progress, each drawn from a seed, its promises judged after every step and at the end from
// what the fake back office received and answered and what another connection reads from the
// store. SIM_SEED=<seed>[,<seed>...] replays schedules; SIM_SCHEDULES=N or SIM_MINUTES=M run random
// ones; SIM_LOG=1 (with -maxwarnings 0) shows the program's log with the world's moves among it.
#include "../terminal/TerminalRig.h"
#include "OtherConnection.h"
#include "StoreHolder.h"

#include "backend/Transaction.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>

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

    bool setUp()
    {
        m_clock.start();
        FakeBackOffice &bo = rig->backOffice;
        connect(bo);
        announceCustoms();
        if (!rig->start())
            return false;
        rig->config->set(QStringLiteral("card-bo/hbIntervalSec"), HbIntervalSec);
        link()->setDefaultTickInterval(InitTick);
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
            check(!m_accepted.contains(uid), QStringLiteral("1 (nothing lost, nothing sent twice)"),
                  QStringLiteral("transaction %1 sent again after the back office accepted it").arg(uid));
            if (answered && (request.status == 200 || request.status == 201))
                m_accepted.insert(uid);
            if (answered && request.status >= 400 && request.status < 500 && !retried(request.status))
                m_refused.insert(uid);
            if (held)
                m_heldTrans.insert(index, uid);
        }
        if (path == Progress && request.method == QLatin1String("PUT")) {
            const QString op = request.query.queryItemValue(QStringLiteral("operation"), QUrl::FullyDecoded);
            const bool end = op == QLatin1String("Updated") || op.contains(QLatin1String("failed"));
            if (end) {
                // A report of an end already reported and read.
                check(m_endsReported < m_endsDone, QStringLiteral("3 (reports are true)"),
                      QStringLiteral("install end \"%1\" reported again after the back office took it (%2 ends, %3 taken)")
                          .arg(op).arg(m_endsDone).arg(m_endsReported));
                // Taken on its status line, as the link takes it: it reads nothing else of a
                // report's answer, so one whose body is cut off is taken too. One over the
                // answer's bound is refused unread: told again, it is not a second report.
                const int status = kind == QLatin1String("200 cut") ? 200 : request.status;
                const bool unread = kind == QLatin1String("over bound");
                if (!held && !m_programGone && !unread && status >= 200 && status < 300)
                    m_endsReported += 1;
                if (held)
                    m_heldEnds.insert(index);
            }
        }
    }

    static bool retried(int status)
    {
        return status == 401 || status == 403 || status == 408 || status == 425 || status == 429;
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
            if (!delivered || !read)
                continue;
            if (r.path == Data && m_dataAnswers.contains(i))
                m_expectedCustoms = m_dataAnswers.value(i);
            if (r.path == Trans && (r.status == 200 || r.status == 201))
                m_accepted.insert(m_heldTrans.value(i));
            if (r.path == Progress && m_heldEnds.contains(i) && r.status == 200)
                m_endsReported += 1;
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
        m_eventsAtBeat = -1;
        if (!waitUntil([&] { return m_eventsAtBeat >= 0; }, EventBound)) {
            note(QStringLiteral("world: no heartbeat came"));
            return;
        }
        // Its answer taken: the time it was last in touch, or a state that its failure set.
        waitUntil([&] { return m_linkEvents > m_eventsAtBeat; }, 3000);
    }

    // Waits for the link to make the request of `path` that meets the answer scripted for it.
    void awaitScripted(const QString &path)
    {
        // An update's report goes when the update service speaks, or not at all.
        if (waitUntil([&] { return m_scripted[path].isEmpty(); }, path == Progress ? 2000 : EventBound))
            return;
        note(QStringLiteral("world: no %1 request came, its answer withdrawn").arg(path.section(QLatin1Char('/'), -1)));
        rig->backOffice.clearResponses();
        m_scripted.clear();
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
        // One transaction on its way at a time: the one kept back goes first.
        if (path == Trans && rig->backOffice.heldCount() > 0)
            release(chance(70));
        script(path, kind, response);
        provoke(path);
        awaitScripted(path);
        settle();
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
        return m_announced.isEmpty() ? QJsonObject() : QJsonObject{{"blacklistVersion", m_announced}};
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
        m_lists.insert(version, uids);
        m_everListed.unite(QSet<QString>(uids.begin(), uids.end()));
        m_announced = version;
        FakeBackOffice &bo = rig->backOffice;
        for (const QString &after : m_lists.keys() + QStringList{QString()})
            bo.setBlacklist(after, uids, removedFrom(version));
        bo.setHeartbeatAnswer(heartbeatAnswer());
        note(QStringLiteral("world: blacklist %1 announced : %2").arg(version, uids.join(QLatin1Char(','))));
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
        const bool outsider = m_holder->holding() || m_clock.elapsed() < m_heldUntil;
        QElapsedTimer took;
        took.start();
        const qint64 before = runQueueMsec();
        // The lane's write, then what queueing a transaction sets off (not timed: its request).
        rig->terminal->database()->transAdd(trans);
        // Less the time a loaded machine gave it no processor.
        const qint64 waited = took.elapsed() - (runQueueMsec() - before);
        link()->processPendingTransactions();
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

    void restartProgram()
    {
        note(QStringLiteral("world: program restarted"));
        rig->terminal.reset();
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
        rig->terminal = std::make_unique<Terminal>(*rig->config, rig->mqtt);
        link()->setDefaultTickInterval(InitTick);
        watchLink();
        rig->terminal->start();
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
        const bool retain = chance(30);
        up.setStatusRetained(retain);
        const int reports = rig->backOffice.count(Progress);
        switch (m_install) {
        case 0:
            up.setState(QStringLiteral("Downloading"));
            up.publishStatus();
            up.publishProgress(101, 30 + pick(70), QStringLiteral("Downloading"), retain);
            note(QStringLiteral("update: downloading%1").arg(retain ? " (kept)" : ""));
            m_install = 1;
            break;
        case 1:
            up.setState(QStringLiteral("Installing"));
            up.publishStatus();
            note(QStringLiteral("update: installing%1").arg(retain ? " (kept)" : ""));
            m_install = 2;
            break;
        default: {
            const bool good = chance(70);
            if (good)
                up.publishProgress(204, 100, QStringLiteral("Installed"), retain);
            else
                up.publishProgress(103, 0, QStringLiteral("Checksum mismatch"), retain);
            m_endsDone += 1;
            note(QStringLiteral("update: install %1%2").arg(good ? "ended well" : "failed").arg(retain ? " (kept)" : ""));
            m_install = 0;
            // The next download may follow at once.
            if (chance(50)) {
                up.setState(QStringLiteral("Downloading"));
                up.publishStatus();
                note(QStringLiteral("update: downloading again"));
                m_install = 1;
            }
            break;
        }
        }
        moved();
        // Its report reaches the back office (unless one is on its way already).
        waitUntil([&] { return rig->backOffice.count(Progress) > reports; }, 2000);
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
        const int roll = pick(100);
        if (roll < 26) {
            scriptAnswer();
            return;
        } else if (roll < 32) {
            announceBlacklist();
        } else if (roll < 36) {
            announceCustoms();
        } else if (roll < 46) {
            const int cards = chance(25) ? 8 : 1;
            for (int i = 0; i < cards; ++i)
                laneWrite();
        } else if (roll < 55) {
            holdStore();
            return;
        } else if (roll < 64) {
            restartLink(chance(50));
        } else if (roll < 67) {
            restartProgram();
        } else if (roll < 78) {
            if (chance(35) && rig->backOffice.heldCount() == 0)
                script(Progress, QStringLiteral("held"), FakeHttpResponse::model().heldBack());
            updateStep();
            if (!m_scripted[Progress].isEmpty())
                awaitScripted(Progress);
        } else if (roll < 84) {
            release(chance(75));
        } else if (roll < 89) {
            if (!rig->backOffice.refusing()) {
                note(QStringLiteral("world: the back office refuses connections"));
                rig->backOffice.setRefusing(true);
                m_refusingFor = 1 + pick(3);
                moved();
            }
        } else if (roll < 93) {
            largeReferenceData();
            return;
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
        if (m_install == 2) {
            awaitUpdatesHeard();
            rig->updates.publishProgress(204, 100, QStringLiteral("Installed"));
            m_endsDone += 1;
            note(QStringLiteral("update: install ended well"));
        }
        if (rig->terminal->state() == Terminal::Stopped)
            rig->terminal->start();
        moved();

        // Retries that would come minutes later are due at every heartbeat: the world's clock
        // moves on, and the link's transaction timer with it.
        const auto due = [this] {
            m_other->exec(
                QStringLiteral("UPDATE Transactions SET sendSchedDate = '2000-01-01T00:00:00' WHERE sendStatus = 'PENDING'"));
            link()->processPendingTransactions();
        };
        due();
        QMetaObject::Connection beats = QObject::connect(&bo, &FakeBackOffice::requestReceived, link(), [&](const QString &path) {
            if (path == HB)
                QTimer::singleShot(0, link(), due);
        });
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
        const auto settled = [&] {
            QString last;
            const int n = heartbeatsSince(&last);
            return n >= 1 && last == expectedVersion && storedVersion() == expectedVersion
                   && storedCustomsMatch() && everyTransactionDone() && m_endsReported >= m_endsDone;
        };
        // Polled at each heartbeat, not at every pass: the store is read by another connection.
        int seen = -1;
        waitUntil([&] {
            if (bo.count(HB) == seen)
                return false;
            seen = bo.count(HB);
            const bool done = settled();
            moved();
            return done;
        }, RecoveryBound);
        QObject::disconnect(beats);
        note(QStringLiteral("world: the link had %1 ms").arg(RecoveryBound));
        QString last;
        const int beatsSeen = heartbeatsSince(&last);
        check(beatsSeen >= 1, QStringLiteral("5 (never stuck)"),
              QStringLiteral("%1 heartbeat(s) answered in the %2 ms after every fault ended").arg(beatsSeen).arg(RecoveryBound));
        check(storedVersion() == expectedVersion && storedList() == expectedList, QStringLiteral("2 (the last good word stands)"),
              QStringLiteral("the store holds blacklist %1 [%2], the back office announced %3 [%4]")
                  .arg(storedVersion(), storedList().join(','), expectedVersion, expectedList.join(',')));
        check(last == expectedVersion, QStringLiteral("2 (the last good word stands)"),
              QStringLiteral("the heartbeat reports blacklist %1, the back office announced %2").arg(last, expectedVersion));
        check(storedCustomsMatch(), QStringLiteral("2 (the last good word stands)"),
              QStringLiteral("the store lacks customs records of the back office's last answer, %1 from %2 (%3 stored)")
                  .arg(m_expectedCustoms.size())
                  .arg(m_expectedCustoms.value(0).first)
                  .arg(m_other->column(QStringLiteral("SELECT COUNT(*) FROM Customs")).value(0)));
        check(everyTransactionDone(), QStringLiteral("1 (nothing lost)"),
              QStringLiteral("transactions not delivered: %1").arg(undelivered().join(' ')));
        check(m_endsReported >= m_endsDone, QStringLiteral("3 (reports are true)"),
              QStringLiteral("%1 install end(s), %2 reported and taken").arg(m_endsDone).arg(m_endsReported));
        checkAlways();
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
    // Update installs: their stage, ends, end reports the back office took.
    int m_install = 0;
    int m_endsDone = 0;
    int m_endsReported = 0;
    QSet<int> m_heldEnds;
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
            World world(seed, m_broker, *m_certificates, m_totals);
            const QString result = world.run();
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
    // Schedules that meet an install's end report on its way while the update service speaks
    // again, a restart meanwhile, and large reference data stored while the lane writes.
    const QList<quint32> FixedSeeds{2177532038, 3997799148, 3717889517};
    TestBroker m_broker;
    std::unique_ptr<TestCertificates> m_certificates;
    Totals m_totals;
};

QTEST_MAIN(tst_LinkSimulation)
#include "tst_LinkSimulation.moc"

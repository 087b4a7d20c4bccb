// The back-office link through random schedules of answers, store locks, restarts and update
// progress, each drawn from a seed, its promises judged after every step and at the end from
// what the fake back office received and answered and what another connection reads from the
// store. SIM_SEED=<seed> replays one schedule; SIM_SCHEDULES=N or SIM_MINUTES=M run random ones.
#include "../terminal/TerminalRig.h"
#include "OtherConnection.h"
#include "StoreHolder.h"

#include "backend/Transaction.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <functional>
#include <random>

namespace {

// Bounds, from the link's own figures: a start ticks at once (its first tick is 500 ms); an
// error waits 5 s before Init, and a failed tick in Init tries again 30 s on.
constexpr int StartBound = 3000;
// A tick in Init that fails (the world's last fault) tries again 30 s on; one that succeeds arms
// the next, the first to report a newly applied blacklist, 30 s on too.
constexpr int RecoveryBound = 70000;
constexpr int LaneBound = 100;
constexpr int StallBound = 100;
constexpr int HbIntervalSec = 1;
// Longer than the store's busy time-out (5 s).
constexpr int LongHold = 6000;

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

// One schedule's world around a whole terminal.
class World
{
public:
    World(quint32 seed, const TestBroker &broker, const TestCertificates &certificates, Totals &totals)
        : m_seed(seed)
        , m_random(seed)
        , m_totals(totals)
    {
        LaneSetup setup;
        rig = std::make_unique<TerminalRig>(broker, certificates, setup);
    }

    // Runs the schedule; empty when every promise held, else what broke and the trail.
    QString run()
    {
        if (!setUp())
            return fail(QStringLiteral("setup"), QStringLiteral("the terminal did not start"));
        const int steps = 10 + pick(10);
        for (int i = 0; i < steps && m_broken.isEmpty(); ++i) {
            step();
            checkAlways();
        }
        if (m_broken.isEmpty())
            finish();
        m_holder->wait();
        m_totals.schedules += 1;
        m_totals.answers += m_answers;
        return m_broken;
    }

    std::unique_ptr<TerminalRig> rig;

private:
    int pick(int n) { return int(m_random() % quint32(n)); }
    bool chance(int percent) { return pick(100) < percent; }

    void note(const QString &line)
    {
        m_trail << QStringLiteral("%1 %2").arg(m_clock.elapsed(), 6).arg(line);
    }

    QString fail(const QString &promise, const QString &why)
    {
        m_totals.broken += 1;
        if (m_broken.isEmpty())
            m_broken = QStringLiteral("seed %1 broke promise %2: %3\ntrail:\n  %4")
                           .arg(m_seed)
                           .arg(promise, why, m_trail.mid(qMax(0, m_trail.size() - 80)).join(QStringLiteral("\n  ")));
        return m_broken;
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
        // The terminal's working folder, where its store is.
        m_store = QDir::current().filePath(QStringLiteral("terminal.db"));
        m_other = std::make_unique<OtherConnection>(m_store);
        m_holder = std::make_unique<StoreHolder>(m_store);
        watchLink();
        m_stall.setInterval(10);
        QObject::connect(&m_stall, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            if (m_lastBeat > 0 && m_lastBeat >= m_worldUntil && m_lastBeat > m_heldUntil && !m_holder->holding()
                && now - m_lastBeat > StallBound + 10)
                m_stalls << QStringLiteral("the GUI thread stood %1 ms at %2").arg(now - m_lastBeat).arg(m_lastBeat);
            m_lastBeat = now;
        });
        m_stall.start();
        return true;
    }

    void connect(FakeBackOffice &bo)
    {
        QObject::connect(&bo, &FakeBackOffice::requestReceived, [this, &bo](const QString &path) {
            const int index = bo.requests().size() - 1;
            const FakeBackOffice::Request request = bo.requests().last();
            const QString kind = m_scripted[path].isEmpty() ? QStringLiteral("good") : m_scripted[path].dequeue();
            m_kinds << kind;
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
            note(QStringLiteral("BO <- %1 : %2 %3").arg(what, kind).arg(request.status));
            m_lastRequestAt = m_clock.elapsed();
            onRequest(index, path, kind);
        });
    }

    void watchLink()
    {
        QObject::connect(link(), &Backend::CardBO::stateChanged, link(), [this] {
            note(QStringLiteral("link %1 (%2)").arg(Backend::CardBO::stateToStr(link()->state()), link()->reason()));
        });
    }

    // What an answer taken tells the world about what the link should hold.
    void onRequest(int index, const QString &path, const QString &kind)
    {
        const FakeBackOffice::Request request = rig->backOffice.requests().at(index);
        const bool good = kind == QLatin1String("good");
        const bool held = kind == QLatin1String("held");
        if (path == Data && (good || held))
            m_dataAnswers.insert(index, m_customs);
        if (path == Data && good)
            m_expectedCustoms = m_customs;
        if (path == BL && kind == QLatin1String("wrong shape"))
            m_unusable.insert(m_announced);
        if (path == Trans) {
            const QString uid = request.json.value(QStringLiteral("transactionUid")).toString();
            // Sent again after its acceptance was read: a second delivery of one card.
            check(!m_accepted.contains(uid), QStringLiteral("1 (nothing lost, nothing sent twice)"),
                  QStringLiteral("transaction %1 sent again after the back office accepted it").arg(uid));
            if (good && (request.status == 200 || request.status == 201))
                m_accepted.insert(uid);
            if (good && request.status >= 400 && request.status < 500 && !CardBO_retries(request.status))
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
                if (good)
                    m_endsReported += 1;
                if (held)
                    m_heldEnds.insert(index);
            }
        }
    }

    static bool CardBO_retries(int status)
    {
        return status == 401 || status == 403 || status == 408 || status == 425 || status == 429;
    }

    // The answers kept back go out now (or are hung up on); what they told is taken as told.
    void release(bool deliver)
    {
        FakeBackOffice &bo = rig->backOffice;
        const QList<int> indexes = [&] {
            QList<int> list;
            for (int i = 0; i < bo.requests().size(); ++i)
                if (bo.requests().at(i).held)
                    list << i;
            return list;
        }();
        bo.releaseHeld(deliver);
        for (int i : indexes) {
            const FakeBackOffice::Request r = bo.requests().at(i);
            const bool delivered = r.status != 0;
            note(QStringLiteral("BO -> held %1 %2").arg(r.path.section(QLatin1Char('/'), -1)).arg(delivered ? r.status : 0));
            if (!delivered)
                continue;
            if (r.path == Data && m_dataAnswers.contains(i))
                m_expectedCustoms = m_dataAnswers.value(i);
            if (r.path == Trans && (r.status == 200 || r.status == 201))
                m_accepted.insert(m_heldTrans.value(i));
            if (r.path == Progress && m_heldEnds.contains(i))
                m_endsReported += 1;
        }
        // Taken in by the link before anything else happens to it.
        pause(50);
    }

    void pause(int msec)
    {
        QEventLoop loop;
        QTimer::singleShot(msec, &loop, &QEventLoop::quit);
        loop.exec();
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
            {"held", [] { return FakeHttpResponse(); }},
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

    void scriptAnswer()
    {
        static const QStringList paths{HB, Data, BL, Trans, Progress};
        const QString path = paths.at(pick(paths.size()));
        QString kind;
        const FakeHttpResponse response = badAnswer(path, &kind);
        note(QStringLiteral("world: next %1 answer %2").arg(path.section(QLatin1Char('/'), -1), kind));
        m_scripted[path].enqueue(kind);
        // A slow back office: the model's own answer, kept back until the world lets it go.
        rig->backOffice.queueResponse(path, kind == QLatin1String("held") ? FakeHttpResponse::model().heldBack() : response);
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
        const int count = large ? 250000 : 1 + pick(5);
        const int base = 1 + pick(1000);
        for (int i = 0; i < count; ++i)
            m_customs << qMakePair(base + i, large ? QString() : QStringLiteral("Office %1").arg(base + i));
        rig->backOffice.setCustoms(customsJson(m_customs));
        note(QStringLiteral("world: reference data now %1 record(s) from %2").arg(count).arg(base));
    }

    // A card issued: the lane queues its transaction and must not wait behind the link.
    void laneWrite()
    {
        auto trans = Backend::Transaction::create(Backend::Transaction::Issuance, QStringLiteral("SN-1"),
                                                  QStringLiteral("04%1").arg(++m_cards, 6, 16, QLatin1Char('0')),
                                                  QString());
        const bool outsider = m_holder->holding() || m_clock.elapsed() < m_heldUntil;
        QElapsedTimer took;
        took.start();
        // The lane's write, then what queueing a transaction sets off (not timed: its request).
        rig->terminal->database()->transAdd(trans);
        const qint64 waited = took.elapsed();
        link()->processPendingTransactions();
        const bool stored = m_other->column(QStringLiteral("SELECT uuid FROM Transactions WHERE uuid = '%1'").arg(trans->uuid()))
                                .size() == 1;
        note(QStringLiteral("lane: transaction %1 queued in %2 ms%3").arg(trans->uuid().left(8)).arg(waited)
                 .arg(stored ? QString() : QStringLiteral(", not stored")));
        if (stored)
            m_queued << trans->uuid();
        if (!outsider && !m_holder->holding()) {
            check(waited <= LaneBound, QStringLiteral("4 (the lane is never held)"),
                  QStringLiteral("the lane's write waited %1 ms").arg(waited));
            check(stored, QStringLiteral("4 (the lane is never held)"), QStringLiteral("the lane's write failed"));
        }
        m_worldUntil = m_clock.elapsed();
    }

    void restartLink()
    {
        note(QStringLiteral("world: self-test stops the terminal"));
        rig->terminal->stop();
        if (chance(50))
            pause(pick(1500));
        if (chance(40))
            release(chance(70));
        note(QStringLiteral("world: terminal started"));
        m_started = m_clock.elapsed();
        rig->terminal->start();
        m_worldUntil = m_clock.elapsed();
        checkStart();
    }

    void restartProgram()
    {
        note(QStringLiteral("world: program restarted"));
        rig->terminal.reset();
        release(chance(50));
        // Answers to a program gone are never read.
        rig->terminal = std::make_unique<Terminal>(*rig->config, rig->mqtt);
        watchLink();
        m_started = m_clock.elapsed();
        rig->terminal->start();
        m_worldUntil = m_clock.elapsed();
        checkStart();
    }

    // A started link in a world without faults under way asks the back office at once.
    void checkStart()
    {
        if (faultUnderWay())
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

    void updateStep()
    {
        FakeUpdateService &up = rig->updates;
        const bool retain = chance(30);
        up.setStatusRetained(retain);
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
        pause(30);
    }

    void step()
    {
        const int roll = pick(100);
        if (roll < 30) {
            scriptAnswer();
        } else if (roll < 38) {
            announceBlacklist();
        } else if (roll < 44) {
            announceCustoms(chance(15));
        } else if (roll < 56) {
            const int cards = chance(25) ? 8 : 1;
            for (int i = 0; i < cards; ++i) {
                laneWrite();
                if (cards > 1)
                    pause(40);
            }
        } else if (roll < 62) {
            const int msec = chance(40) ? LongHold : 300 + pick(700);
            note(QStringLiteral("world: another program holds the store %1 ms").arg(msec));
            m_holder->hold(msec);
            // The lane's own reads wait for it meanwhile: that stall is the other program's.
            m_heldUntil = m_clock.elapsed() + msec + 200;
        } else if (roll < 70) {
            restartLink();
        } else if (roll < 73) {
            restartProgram();
        } else if (roll < 84) {
            updateStep();
        } else if (roll < 90) {
            release(chance(75));
        } else if (roll < 94) {
            const bool refuse = !rig->backOffice.refusing();
            note(QStringLiteral("world: the back office %1").arg(refuse ? "refuses connections" : "accepts again"));
            rig->backOffice.setRefusing(refuse);
        } else {
            // Nothing happens for a while.
        }
        m_worldUntil = m_clock.elapsed();
        pause(100 + pick(1200));
    }

    // After every step: what may never happen, at any moment.
    void checkAlways()
    {
        check(m_stalls.isEmpty(), QStringLiteral("4 (the lane is never held)"), m_stalls.value(0));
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
    }

    // Every fault ends; the back office answers well again.
    void finish()
    {
        FakeBackOffice &bo = rig->backOffice;
        note(QStringLiteral("world: every fault ends"));
        m_holder->wait();
        bo.setRefusing(false);
        bo.clearResponses();
        m_scripted.clear();
        release(true);
        if (m_unusable.contains(m_announced))
            announceBlacklist();
        if (m_install == 2) {
            rig->updates.publishProgress(204, 100, QStringLiteral("Installed"));
            m_endsDone += 1;
            note(QStringLiteral("update: install ended well"));
        }
        if (rig->terminal->state() == Terminal::Stopped)
            rig->terminal->start();
        m_worldUntil = m_clock.elapsed();

        // Retries that would come minutes later are due now: the world's clock moves on.
        m_other->exec(QStringLiteral("UPDATE Transactions SET sendSchedDate = '2000-01-01T00:00:00' WHERE sendStatus = 'PENDING'"));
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
        QString reported;
        const auto settled = [&] {
            QString last;
            const int n = heartbeatsSince(&last);
            reported = last;
            return n >= 1 && last == expectedVersion && storedVersion() == expectedVersion
                   && storedCustoms() == expectedCustoms() && everyTransactionDone() && m_endsReported >= m_endsDone;
        };
        waitUntil(settled, RecoveryBound);
        QString last;
        const int beats = heartbeatsSince(&last);
        check(beats >= 1, QStringLiteral("5 (never stuck)"),
              QStringLiteral("%1 heartbeat(s) answered in the %2 ms after every fault ended").arg(beats).arg(RecoveryBound));
        check(storedVersion() == expectedVersion && storedList() == expectedList, QStringLiteral("2 (the last good word stands)"),
              QStringLiteral("the store holds blacklist %1 [%2], the back office announced %3 [%4]")
                  .arg(storedVersion(), storedList().join(','), expectedVersion, expectedList.join(',')));
        check(last == expectedVersion, QStringLiteral("2 (the last good word stands)"),
              QStringLiteral("the heartbeat reports blacklist %1, the back office announced %2").arg(last, expectedVersion));
        check(storedCustoms() == expectedCustoms(), QStringLiteral("2 (the last good word stands)"),
              QStringLiteral("the store holds %1 customs record(s) from %2, the back office's last answer %3 from %4")
                  .arg(storedCustoms().size())
                  .arg(storedCustoms().value(0))
                  .arg(expectedCustoms().size())
                  .arg(expectedCustoms().value(0)));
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
    QStringList storedCustoms()
    {
        return m_other->column(QStringLiteral("SELECT id FROM Customs ORDER BY id"));
    }
    QStringList expectedCustoms() const
    {
        QList<int> ids;
        for (const auto &record : m_expectedCustoms)
            ids << record.first;
        std::sort(ids.begin(), ids.end());
        QStringList text;
        for (int id : ids)
            text << QString::number(id);
        return text;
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

    quint32 m_seed;
    std::mt19937 m_random;
    Totals &m_totals;
    QElapsedTimer m_clock;
    QStringList m_trail;
    QString m_broken;
    QString m_store;
    std::unique_ptr<OtherConnection> m_other;
    std::unique_ptr<StoreHolder> m_holder;
    QTimer m_stall;
    qint64 m_lastBeat = 0;
    qint64 m_worldUntil = 0;
    qint64 m_heldUntil = 0;
    QStringList m_stalls;
    int m_answers = 0;
    qint64 m_lastRequestAt = 0;
    qint64 m_started = 0;
    int m_hbSeen = 0;

    QHash<QString, QQueue<QString>> m_scripted;
    QStringList m_kinds;
    // Blacklists by version, what was ever listed, the version announced, versions answered
    // with a parsed body that is no list (refused for good, rightly).
    QHash<QString, QStringList> m_lists;
    QSet<QString> m_everListed;
    QString m_announced;
    QSet<QString> m_unusable;
    int m_versions = 0;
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
            seeds << one.toUInt();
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
    const QList<quint32> FixedSeeds{11, 23};
    TestBroker m_broker;
    std::unique_ptr<TestCertificates> m_certificates;
    Totals m_totals;
};

QTEST_MAIN(tst_LinkSimulation)
#include "tst_LinkSimulation.moc"

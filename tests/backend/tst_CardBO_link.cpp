/*
 * Exercises Backend::CardBO, the link between a terminal and its back office, against a
 * FakeBackOffice served over TLS, with each test function given a fresh LinkRig holding the link,
 * its configuration, store, captured log and fake server. Certificates are issued once in
 * initTestCase and shared by every rig; init builds the rig and cleanup drops it, so no state
 * crosses test functions. Tests mostly start the link, advance it with rig.tick() or call its
 * request methods directly, then compare the states it emitted, the requests the fake recorded,
 * what reached the store and what the log says. Most of them end with stop() so the link's timer
 * does not outlive the checks.
 */
#include "LinkRig.h"
#include "OtherConnection.h"

#include "app/LogQuote.h"

#include "fakes/CoarseTimer.h"
#include "fakes/DeferredProbe.h"
#include "fakes/TestCertificates.h"
#include "fakes/WaitingPipe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>

using Backend::CardBO;

namespace {

// One canned answer for one back-office path; stateTable queues a row's entries before start(), so
// the first requests to each path get them in order and later ones get the fake's default.
struct Scripted
{
    QString path;
    FakeHttpResponse response;
};
using Script = QList<Scripted>;

// Short aliases bound by reference to the fake back office's path constants, used to spell the
// expected request sequences below.
const QString &Register = FakeBackOffice::Register;
const QString &UpdateData = FakeBackOffice::UpdateData;
const QString &Heartbeat = FakeBackOffice::Heartbeat;

// Renders the link as "state/reason" so one string captures both. An empty reason leaves a
// trailing slash, as in "Online/" or "Init/", and a stopped link reads "Unknown/User request"
// because stateToStr spells Stopped as "Unknown".
QString transition(CardBO &bo)
{
    return QStringLiteral("%1/%2").arg(CardBO::stateToStr(bo.state()), bo.reason());
}

// Flattens recorded requests to their paths, in the order requests() gives them, for comparison
// with sequences such as Register, UpdateData, Heartbeat.
QStringList paths(const QList<FakeBackOffice::Request> &requests)
{
    QStringList out;
    for (const auto &r : requests)
        out << r.path;
    return out;
}

} // namespace

// Lets QTest carry a Script in a data column; addColumn<Script> and QFETCH of a Script need it.
Q_DECLARE_METATYPE(Script)

class tst_CardBO_link : public QObject
{
    Q_OBJECT

private:
    // Authority and certificates issued once for the whole run under the "Back Office" name; every
    // LinkRig is built from them, and configurationChanges issues a second client certificate from
    // the same set.
    std::unique_ptr<TestCertificates> m_certs;
    // A second, unrelated authority whose server certificate the impostor servers present, giving
    // the link a chain it has no reason to accept.
    std::unique_ptr<TestCertificates> m_stranger;
    // Rebuilt by init for each test function and destroyed by cleanup;
    // destroyedWithRequestsInFlight also resets its bo member on its own.
    std::unique_ptr<LinkRig> m_rig;

private slots:
    void initTestCase()
    {
        // QVERIFY2 here fails initTestCase, and with it the whole run, if either certificate set
        // could not be made; errorString says why.
        m_certs = std::make_unique<TestCertificates>(QStringLiteral("Back Office"));
        QVERIFY2(m_certs->isValid(), qPrintable(m_certs->errorString()));
        m_stranger = std::make_unique<TestCertificates>(QStringLiteral("Stranger"));
        QVERIFY2(m_stranger->isValid(), qPrintable(m_stranger->errorString()));
    }

    void init()
    {
        // Built from the shared certificates; setUp() must succeed or the test function ends
        // before touching the link.
        m_rig = std::make_unique<LinkRig>(*m_certs);
        QVERIFY(m_rig->setUp());
    }

    void cleanup() { m_rig.reset(); }

    void startAndStop()
    {
        CardBO &bo = *m_rig->bo;
        // A freshly built link is Stopped, and Stopped prints as "Unknown", the same text
        // transition() shows after every stop().
        QCOMPARE(bo.state(), CardBO::Stopped);
        QCOMPARE(CardBO::stateToStr(CardBO::Stopped), QStringLiteral("Unknown"));
        QCOMPARE(CardBO::stateToStr(CardBO::NotRegistered), QStringLiteral("Not Registered"));
        QCOMPARE(CardBO::stateToStr(CardBO::Online), QStringLiteral("Online"));

        QSignalSpy changed(&bo, &CardBO::stateChanged);
        // Stopping a link that never started emits nothing and logs nothing, as the spy and the
        // log count confirm.
        bo.stop();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(m_rig->log.count(QtInfoMsg, QStringLiteral("Stopping Card BO engine")), 0);

        // No key: the first tick, half a second after the start, finds the terminal unregistered.
        QElapsedTimer clock;
        clock.start();
        bo.start();
        // The second start() is a no-op: exactly one "Starting" line is logged.
        bo.start();
        QCOMPARE(m_rig->log.count(QtInfoMsg, QStringLiteral("[Backend::CardBO] Starting Card BO engine")), 1);
        QCOMPARE(transition(bo), QStringLiteral("Init/User request"));
        QVERIFY(m_rig->log.contains(QtInfoMsg, QStringLiteral("[Backend::CardBO] State changed : (0) Init (reason=User request)")));
        WAIT_COMPARE(bo.state(), CardBO::NotRegistered);
        // The clock started before start(), so its elapsed time bounds the delay to the first tick
        // from below; the bound used is coarseTimerEarliest(500), not 500 itself.
        QVERIFY(clock.elapsed() >= coarseTimerEarliest(500));
        // Without a key the tick made no request and armed 30000 ms for the next one.
        QCOMPARE(bo.tickInterval(), 30000);
        QCOMPARE(m_rig->backOffice.requests().size(), 0);

        bo.stop();
        QCOMPARE(transition(bo), QStringLiteral("Unknown/User request"));
        QCOMPARE(m_rig->log.count(QtInfoMsg, QStringLiteral("[Backend::CardBO] Stopping Card BO engine")), 1);
        // Three changes in all: Init on start, Not Registered from the tick, Unknown on stop.
        QCOMPARE(changed.count(), 3);

        // The next start ticks as soon as the first did, whatever the last tick armed.
        bo.start();
        // Although the last tick armed 30000, a new start() arms 500 ms again.
        QCOMPARE(bo.tickInterval(), 500);
        bo.stop();
    }

    // A restart (a self-test stops and starts the terminal) ticks at once, as the first start
    // does: registration, reference data and the heartbeat do not wait for the interval the
    // last tick armed. Reference data the stopped run was still fetching keeps the new run
    // from its own no longer than that fetch takes.
    void restartTicksAtOnce_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("fetching");        // stopped while its reference data is on its way
        QTest::addColumn<FakeHttpResponse>("late"); // the answer to that fetch, once the new run asked
        QTest::addColumn<QStringList>("requests");  // the stopped run's included
        QTest::addColumn<QString>("reached");

        // The stale entry carries id 99, which the fresh list never contains, so finding it in the
        // store afterwards would mean the stopped run's late answer was stored.
        QJsonArray stale;
        stale.append(QJsonObject{{"id", 99}, {"name", "Stale"}});
        const FakeHttpResponse none;
        // The stopped run's fetch, then the new run's fetch and heartbeat; the stopped run never
        // got as far as a heartbeat.
        const QStringList twice{UpdateData, UpdateData, Heartbeat};
        // Without a key neither run sends anything; both stop at Not Registered.
        QTest::newRow("unregistered") << false << false << none << QStringList{} << "Not Registered/Missing API key";
        // Each run goes online on its own first tick, with one fetch and one heartbeat apiece.
        QTest::newRow("online") << true << false << none << QStringList{UpdateData, Heartbeat, UpdateData, Heartbeat}
                                << "Online/";
        QTest::newRow("fetching, answered after the start")
            << true << true << FakeHttpResponse::json(200, QJsonObject{{"customs", stale}}) << twice << "Online/";
        QTest::newRow("fetching, failed after the start")
            << true << true << FakeHttpResponse::json(500, QJsonObject{}) << twice << "Online/";
    }
    // Each row starts a run, stops it at a chosen point, starts again and checks that the second
    // run reaches its state by its own requests, whatever the first run left behind.
    void restartTicksAtOnce()
    {
        QFETCH(bool, registered);
        QFETCH(bool, fetching);
        QFETCH(FakeHttpResponse, late);
        QFETCH(QStringList, requests);
        QFETCH(QString, reached);

        LinkRig &rig = *m_rig;
        CardBO &bo = *rig.bo;
        // storeKey() without an argument stores the key the fake expects; other tests compare the
        // stored key with backOffice.apiKey().
        if (registered)
            rig.storeKey();
        // Fifty customs entries: a registered run must end with exactly these 50 stored and never
        // the stale id 99.
        QJsonArray customs;
        for (int id = 1; id <= 50; ++id)
            customs.append(QJsonObject{{"id", id}, {"name", QStringLiteral("Customs %1").arg(id)}});
        rig.backOffice.setCustoms(customs);
        // heldBack keeps this first UpdateData answer at the server until releaseHeld() lets it
        // go.
        if (fetching)
            rig.backOffice.queueResponse(UpdateData, late.heldBack());

        // The first run, on its own timer, up to where it is stopped.
        bo.start();
        // In the fetching rows the first run is stopped while its fetch is held; otherwise it is
        // stopped once its first tick has set the state.
        if (fetching)
            QVERIFY(waitUntil([&] { return rig.backOffice.server().heldCount() == 1; }));
        else
            QVERIFY(waitUntil([&] { return bo.state() == (registered ? CardBO::Online : CardBO::NotRegistered); }));
        bo.stop();
        bo.start();
        if (fetching) {
            // Answered once the new run has asked for its own.
            const QString updating = QStringLiteral("[Backend::CardBO] Updating Data for terminal");
            // Two "Updating Data" lines mean the new run has sent its own fetch, so the held
            // answer is released only after that.
            QVERIFY(waitUntil([&] { return rig.log.count(QtInfoMsg, updating) == 2; }));
            QCOMPARE(rig.backOffice.server().releaseHeld(), 1);
        }
        // Up to ten seconds for both the request sequence and the final state to match; on failure
        // the message shows where the link got to and what it sent.
        QVERIFY2(waitUntil([&] { return paths(rig.backOffice.requests()) == requests && transition(bo) == reached; }, 10000),
                 qPrintable(QStringLiteral("%1 after %2").arg(transition(bo), paths(rig.backOffice.requests()).join(", "))));
        // rig.settle() must succeed before the store is read.
        QVERIFY(rig.settle());
        QCOMPARE(rig.db->customs().size(), registered ? 50 : 0);
        QCOMPARE(rig.db->findCustoms(99).name, QString());
        // No warning about a fetch already under way: the stopped run's fetch does not block the
        // new run's.
        QCOMPARE(rig.log.count(QtWarningMsg, QStringLiteral("being fetched")), 0);
        bo.stop();
    }

    // A listener of stateChanged that stops (and maybe starts) the link while its timer's tick
    // runs: the link does what it was last told.
    void stopFromInsideATick_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::addColumn<QStringList>("transitions");
        QTest::newRow("stop") << false
                              << QStringList{"Init/User request", "Error/Missing Device ID", "Unknown/User request"};
        QTest::newRow("stop, then start")
            << true
            << QStringList{"Init/User request", "Error/Missing Device ID", "Unknown/User request", "Init/User request"};
    }
    void stopFromInsideATick()
    {
        QFETCH(bool, restart);
        QFETCH(QStringList, transitions);
        LinkRig &rig = *m_rig;
        CardBO &bo = *rig.bo;
        // An empty serial makes the first tick fail with Missing Device ID, the Error state the
        // listener reacts to.
        rig.terminal.serial.clear();
        QStringList seen;
        // acted makes the listener act once: in the restart row the new run's later ticks reach
        // Error again and must not be stopped.
        bool acted = false;
        // Connected with bo as context, the listener runs inside the emission; the stop() it calls
        // emits Unknown re-entrantly, which the same listener records, so that change appears in
        // the expected list.
        QMetaObject::Connection listener = connect(&bo, &CardBO::stateChanged, &bo, [&] {
            seen << transition(bo);
            if (bo.state() != CardBO::Error || acted)
                return;
            acted = true;
            bo.stop();
            if (restart)
                bo.start();
        });
        bo.start();
        // acted turns true only inside the emission, so this waits for the timer's tick itself
        // rather than for a fixed time.
        QVERIFY(waitUntil([&] { return acted; })); // the timer's first tick
        QCOMPARE(seen, transitions);
        // Disconnected first, so the restarted run's later changes do not grow seen.
        disconnect(listener);
        const QString starting = QStringLiteral("[Backend::CardBO] Starting Card BO engine");
        if (restart) {
            // Running: its own next tick finds the id missing again.
            QCOMPARE(rig.log.count(QtInfoMsg, starting), 2);
            WAIT_COMPARE(transition(bo), QStringLiteral("Error/Missing Device ID"));
        } else {
            // Stopped: the next start() starts it.
            QCOMPARE(transition(bo), QStringLiteral("Unknown/User request"));
            // The stop issued inside the tick leaves nothing half-running: a plain start() logs a
            // second Starting line and enters Init.
            bo.start();
            QCOMPARE(rig.log.count(QtInfoMsg, starting), 2);
            QCOMPARE(transition(bo), QStringLiteral("Init/User request"));
        }
        bo.stop();
        QCOMPARE(transition(bo), QStringLiteral("Unknown/User request"));
    }

    void stateTable_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("customs");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("key");
        QTest::addColumn<Script>("script");
        QTest::addColumn<QStringList>("transitions"); // every emitted change, after start()
        QTest::addColumn<QList<int>>("intervals");    // armed by each tick
        QTest::addColumn<QStringList>("requests");

        // Any non-empty key stored before start(); the fake only knows its own key, which matters
        // in the stale-key row.
        const QString key = QStringLiteral("bo-key-0001");
        const FakeHttpResponse fail500 = FakeHttpResponse::json(500, QJsonObject{{"error", "down"}});

        // Tick one finds no serial and arms 30000 in Error, tick two recovers into Init and arms
        // 5000, tick three fails again and arms 30000; no request is ever made.
        QTest::newRow("no device id")
            << "" << "12" << "7" << key << Script{}
            << QStringList{"Init/User request", "Error/Missing Device ID", "Init/Recovering from error",
                           "Error/Missing Device ID"}
            << QList<int>{30000, 5000, 30000} << QStringList{};
        QTest::newRow("no customs id")
            << "SN-1" << "" << "7" << key << Script{}
            << QStringList{"Init/User request", "Error/Missing Customs ID"} << QList<int>{30000} << QStringList{};
        // Each missing id is named in the reason, and with an id missing no request goes out, key
        // or not.
        QTest::newRow("no location id")
            << "SN-1" << "12" << "" << key << Script{}
            << QStringList{"Init/User request", "Error/Missing Location ID"} << QList<int>{30000} << QStringList{};
        // With neither serial nor key the missing id is reported, not the missing key.
        QTest::newRow("no key, no ids")
            << "" << "12" << "7" << "" << Script{}
            << QStringList{"Init/User request", "Error/Missing Device ID"} << QList<int>{30000} << QStringList{};
        QTest::newRow("no key")
            << "SN-1" << "12" << "7" << "" << Script{}
            << QStringList{"Init/User request", "Not Registered/Missing API key"} << QList<int>{30000}
            << QStringList{};
        // Tick one finds no key, tick two registers and enters Init with an empty reason, tick
        // three fetches data, sends a heartbeat and goes Online; every tick arms 30000.
        QTest::newRow("registration")
            << "SN-1" << "12" << "7" << "" << Script{}
            << QStringList{"Init/User request", "Not Registered/Missing API key", "Init/", "Online/"}
            << QList<int>{30000, 30000, 30000} << QStringList{Register, UpdateData, Heartbeat};
        // The 500 to the first Register leaves the link Not Registered without a new emission; the
        // second Register, answered by default, brings Init.
        QTest::newRow("registration refused, then taken")
            << "SN-1" << "12" << "7" << "" << Script{{Register, fail500}}
            << QStringList{"Init/User request", "Not Registered/Missing API key", "Init/"}
            << QList<int>{30000, 30000, 30000} << QStringList{Register, Register};
        QTest::newRow("online")
            << "SN-1" << "12" << "7" << key << Script{}
            << QStringList{"Init/User request", "Online/"} << QList<int>{30000} << QStringList{UpdateData, Heartbeat};
        // A failed fetch keeps the link in Init with no heartbeat; the second tick fetches again,
        // succeeds, and only then sends the heartbeat and goes Online.
        QTest::newRow("reference data fails")
            << "SN-1" << "12" << "7" << key << Script{{UpdateData, fail500}}
            << QStringList{"Init/User request", "Online/"} << QList<int>{30000, 30000}
            << QStringList{UpdateData, UpdateData, Heartbeat};
        // The refused first heartbeat keeps the link in Init; the next tick repeats both the fetch
        // and the heartbeat before going Online.
        QTest::newRow("first heartbeat fails")
            << "SN-1" << "12" << "7" << key << Script{{Heartbeat, FakeHttpResponse::json(503, QJsonObject{})}}
            << QStringList{"Init/User request", "Online/"} << QList<int>{30000, 30000}
            << QStringList{UpdateData, Heartbeat, UpdateData, Heartbeat};
        // Each tick's fetch fails with a key the fake does not know: no change beyond start's
        // Init, and no heartbeat.
        QTest::newRow("a key the back office does not know")
            << "SN-1" << "12" << "7" << "stale-key" << Script{}
            << QStringList{"Init/User request"} << QList<int>{30000, 30000} << QStringList{UpdateData, UpdateData};
        // With heartbeats every 2 s: tick one goes Online arming 30000, tick two's heartbeat gets
        // 500 and enters Error arming 2000, tick three recovers into Init arming 5000, tick four
        // fetches, heartbeats and is Online again arming 30000.
        QTest::newRow("online, heartbeat fails, recovers")
            << "SN-1" << "12" << "7" << key
            << Script{{Heartbeat, FakeHttpResponse::json(200, QJsonObject{})}, {Heartbeat, fail500}}
            << QStringList{"Init/User request", "Online/", "Error/Communication error", "Init/Recovering from error",
                           "Online/"}
            << QList<int>{30000, 2000, 5000, 30000}
            << QStringList{UpdateData, Heartbeat, Heartbeat, UpdateData, Heartbeat};
    }
    // Each row sets the terminal's ids and key, queues its scripted answers, starts the link,
    // takes one tick per listed interval and then compares emissions, requests, headers and
    // registration effects.
    void stateTable()
    {
        QFETCH(QString, serial);
        QFETCH(QString, customs);
        QFETCH(QString, location);
        QFETCH(QString, key);
        QFETCH(Script, script);
        QFETCH(QStringList, transitions);
        QFETCH(QList<int>, intervals);
        QFETCH(QStringList, requests);

        LinkRig &rig = *m_rig;
        rig.terminal.serial = serial;
        rig.terminal.customs = customs;
        rig.terminal.location = location;
        if (!key.isEmpty())
            rig.storeKey(key);
        // Two seconds between heartbeats, so a heartbeat tick would arm 2000; ticks that just
        // reached Online still arm 30000 in the rows above.
        rig.config->set(QStringLiteral("card-bo/hbIntervalSec"), 2);
        for (const Scripted &s : script)
            rig.backOffice.queueResponse(s.path, s.response);

        CardBO &bo = *rig.bo;
        QStringList seen;
        // Recorded from start() on, so the Init/User request change that start() emits is the
        // first entry of each expected list.
        connect(&bo, &CardBO::stateChanged, &bo, [&] { seen << transition(bo); });
        bo.start();
        // Exactly as many ticks as the row lists intervals; each must complete and leave the
        // listed interval armed.
        for (int i = 0; i < intervals.size(); ++i) {
            QVERIFY(rig.tick());
            QCOMPARE(bo.tickInterval(), intervals.at(i));
        }
        QCOMPARE(seen, transitions);
        QCOMPARE(paths(rig.backOffice.requests()), requests);

        // Every request but registration carried the key; each went with the client certificate.
        for (const auto &r : rig.backOffice.requests()) {
            QCOMPARE(r.clientSubject, QStringLiteral("Back Office Client"));
            // The key header is empty exactly on Register and present on every other path.
            QCOMPARE(r.header("X-API-Key").isEmpty(), r.path == Register);
        }
        // Only rows whose registration was taken: the fake's key is stored, id 41 is kept in the
        // store, and the body carries the serial, a fixed type, a null name and both ids as
        // strings.
        if (requests.contains(Register) && transitions.contains(QStringLiteral("Init/"))) {
            QCOMPARE(rig.storedKey(), rig.backOffice.apiKey());
            QCOMPARE(rig.db->param(QStringLiteral("id")).toInt(), 41);
            const FakeBackOffice::Request reg = rig.backOffice.requests(Register).last();
            QCOMPARE(reg.json, (QJsonObject{{"serialNumber", serial},
                                            {"type", "CARD_VENDING_MACHINE"},
                                            {"name", QJsonValue::Null},
                                            {"customsId", customs},
                                            {"locationId", location}}));
            // Storing a newly issued key is logged as a warning.
            QVERIFY(rig.log.contains(QtWarningMsg, QStringLiteral("[Backend::CardBO] WARN: API Key changed")));
        }
        // The key never reaches a log line.
        for (const QString &line : rig.log.texts())
            QVERIFY2(!line.contains(rig.backOffice.apiKey()), qPrintable(line));
        bo.stop();
    }

    void heartbeatInterval_data()
    {
        // An invalid QVariant leaves the setting unset, so the default applies.
        QTest::addColumn<QVariant>("seconds");
        QTest::addColumn<int>("interval");
        QTest::newRow("default") << QVariant() << 30000;
        QTest::newRow("5") << QVariant(5) << 5000;
        // Zero, negative and non-numeric seconds all fall back to the default 30 s.
        QTest::newRow("0") << QVariant(0) << 30000;
        QTest::newRow("negative") << QVariant(-4) << 30000;
        QTest::newRow("not a number") << QVariant("soon") << 30000;
        // 3,000,000 s is 3,000,000,000 ms, above the int maximum of 2,147,483,647, so the interval
        // is clamped to that maximum rather than wrapped.
        QTest::newRow("beyond a timer") << QVariant(3000000) << std::numeric_limits<int>::max();
    }
    void heartbeatInterval()
    {
        QFETCH(QVariant, seconds);
        QFETCH(int, interval);
        if (seconds.isValid())
            m_rig->config->set(QStringLiteral("card-bo/hbIntervalSec"), seconds);
        m_rig->storeKey();
        m_rig->bo->start();
        // The first tick brings the link Online and arms 30000; only the second, a heartbeat tick,
        // arms the configured interval, so that one is checked.
        QVERIFY(m_rig->tick());
        QCOMPARE(m_rig->bo->state(), CardBO::Online);
        QVERIFY(m_rig->tick());
        QCOMPARE(m_rig->bo->state(), CardBO::Online);
        QCOMPARE(m_rig->bo->tickInterval(), interval);
        m_rig->bo->stop();
    }

    // Answers that come after stop() leave the link as stop() left it, or as the run started
    // since has made it; a registration's key is kept all the same (the back office may hand it
    // out once only).
    void answersAfterStop_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("path");
        QTest::addColumn<FakeHttpResponse>("late");
        QTest::addColumn<QString>("restarted"); // where a run started after the stop gets of its own; empty: none

        // A heartbeat answer that would change the link if applied: a new blacklist version, a
        // configuration stamped a day ahead of now, and a heartbeat interval of 7 s. The checks
        // afterwards find none of it taken.
        const QJsonObject newer{{"blacklistVersion", "v9"},
                                {"configUpdatedAt", QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate)},
                                {"config", QJsonArray{QJsonObject{{"name", "card-bo/hbIntervalSec"}, {"value", 7}}}}};
        const FakeHttpResponse heldNewer = FakeHttpResponse::json(200, newer).heldBack();
        // A registration answer with id 5 and a key of its own, held back until released.
        const FakeHttpResponse lateKey = FakeHttpResponse::json(200, QJsonObject{{"id", 5}, {"apiKey", "late-key"}}).heldBack();
        // An empty restarted column: the link stays stopped while the late answer comes.
        QTest::newRow("registration") << false << Register << lateKey << "";
        // The new run finds no key, since the held registration has not yet been answered.
        QTest::newRow("registration, started again") << false << Register << lateKey << "Not Registered/Missing API key";
        QTest::newRow("reference data")
            << true << UpdateData
            << FakeHttpResponse::json(200, QJsonObject{{"customs", QJsonArray{QJsonObject{{"id", 12}, {"name", "Port"}}}}})
                   .heldBack()
            << "";
        QTest::newRow("heartbeat") << true << Heartbeat << heldNewer << "";
        QTest::newRow("heartbeat, started again") << true << Heartbeat << heldNewer << "Online/";
        QTest::newRow("failed heartbeat") << true << Heartbeat << FakeHttpResponse::json(500, QJsonObject{}).heldBack()
                                          << "";
    }
    // Sends one request whose answer is held, stops the link, maybe starts it again, snapshots
    // state, releases the answer and checks that nothing but a registration key came of it.
    void answersAfterStop()
    {
        QFETCH(bool, registered);
        QFETCH(QString, path);
        QFETCH(FakeHttpResponse, late);
        QFETCH(QString, restarted);

        LinkRig &rig = *m_rig;
        if (registered)
            rig.storeKey();
        CardBO &bo = *rig.bo;
        bo.start();
        // Heartbeat rows first go Online so the next tick sends a heartbeat; Register rows first
        // reach Not Registered so the next tick registers; reference-data rows fetch on the very
        // next tick.
        if (path == Heartbeat) {
            QVERIFY(rig.tick()); // online first
            QCOMPARE(bo.state(), CardBO::Online);
        } else if (path == Register) {
            QVERIFY(rig.tick());
            QCOMPARE(bo.state(), CardBO::NotRegistered);
        }
        // Queued only now, so the held answer goes to the request the next onTick() sends and not
        // to one sent earlier.
        rig.backOffice.queueResponse(path, late);
        bo.onTick();
        // Stopped only once the request is held at the server, so its answer certainly arrives
        // after stop().
        QVERIFY(waitUntil([&] { return rig.backOffice.server().heldCount() == 1; }));
        bo.stop();
        if (!restarted.isEmpty()) {
            // The new run's first tick, and what it sets off, before the late answer comes.
            bo.start();
            QVERIFY(waitUntil([&] { return transition(bo) == restarted; }));
            // Waits until sent is one ahead of handled, the one being the held request, so the new
            // run's own traffic is done before the snapshot.
            QVERIFY(waitUntil([&] { return rig.sent() == rig.handled() + 1; }));
        }
        // Snapshot taken before the release; each of these must read the same afterwards.
        const int before = rig.backOffice.requests().size();
        const QDateTime lastComms = bo.lastComms();
        const QString state = transition(bo);
        QSignalSpy changed(&bo, &CardBO::stateChanged);
        QSignalSpy comms(&bo, &CardBO::lastCommsChanged);
        QCOMPARE(rig.backOffice.server().releaseHeld(), 1);
        QVERIFY(rig.settle());

        QCOMPARE(changed.count(), 0);
        QCOMPARE(transition(bo), state);
        QCOMPARE(rig.backOffice.requests().size(), before); // nothing followed the late answer
        QCOMPARE(comms.count(), 0);
        QCOMPARE(bo.lastComms(), lastComms);
        // The late key is stored anyway, with the id 5 its answer carried.
        if (path == Register) {
            QCOMPARE(rig.storedKey(), QStringLiteral("late-key"));
            QCOMPARE(rig.db->param(QStringLiteral("id")).toInt(), 5);
        } else {
            // Otherwise the stored key is what was there before: the fake's key when registered,
            // none when not.
            QCOMPARE(rig.storedKey(), registered ? rig.backOffice.apiKey() : QString());
        }
        // No late data reached the store, the configuration or the blacklist version; 30 is the
        // default heartbeat seconds.
        QCOMPARE(rig.db->customs().size(), 0);
        QCOMPARE(rig.config->get(QStringLiteral("card-bo/hbIntervalSec")).toInt(), 30);
        QCOMPARE(bo.blacklisVer(), QString());
        // Successful answers other than registration are logged as ignored; failed ones are not
        // required to be.
        if (late.status == 200 && path != Register)
            QVERIFY(rig.log.contains(QtInfoMsg, QStringLiteral("[Backend::CardBO] Ignoring the answer to ")));
        if (path == Register && !restarted.isEmpty()) {
            // The key came after the new run found none: its next tick takes it rather than
            // registering again, which a back office may refuse for a serial it knows.
            QVERIFY(rig.tick());
            QCOMPARE(transition(bo), QStringLiteral("Init/"));
            QCOMPARE(rig.backOffice.count(Register), 1);
        }
        bo.stop();
    }

    // The link first goes online with the real back office, then its URL is pointed at a server
    // certified by the stranger authority.
    void unknownAuthorityIsRefused()
    {
        // A server whose certificate comes from another authority never sees a request.
        FakeHttpServer impostor;
        impostor.setTls(m_stranger->serverCertificate(), m_stranger->serverKey());
        impostor.setDefaultResponse(FakeHttpResponse::json(200, QJsonObject{}));
        QVERIFY(impostor.start());

        LinkRig &rig = *m_rig;
        rig.storeKey();
        rig.bo->start();
        QVERIFY(rig.tick());
        QCOMPARE(rig.bo->state(), CardBO::Online);

        QUrl url = impostor.url();
        // Path cleared, so the configured URL is only the impostor's scheme, host and port.
        url.setPath(QString());
        rig.config->set(QStringLiteral("card-bo/url"), url.toString());
        QVERIFY(rig.tick());
        QCOMPARE(transition(*rig.bo), QStringLiteral("Error/Communication error"));
        // Status 0 in the error: the request failed before any HTTP answer came.
        QVERIFY(rig.log.contains(QtCriticalMsg, QStringLiteral("[Backend::CardBO] ERROR: Operation failed : (0) ")));
        QVERIFY(rig.log.contains(QtWarningMsg, QStringLiteral("[HttpClient] SSL Error(s) occured")));
        QCOMPARE(impostor.requestCount(), 0);
        rig.bo->stop();
    }

    // gui.conf names the files, and nothing but the operator checks it: a file that is no file
    // fails each request at once, with its name in the log, and the terminal goes on.
    void tlsFileThatIsNoFile_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("kind");
        QTest::newRow("client certificate, a pipe") << "card-bo/pubCert" << "pipe";
        QTest::newRow("client key, a pipe") << "card-bo/privKey" << "pipe";
        QTest::newRow("root CA, /dev/zero") << "card-bo/rootCA" << "/dev/zero";
    }
    // With the link online, one TLS setting is pointed at a pipe or /dev/zero and the next tick
    // must fail at once without a request.
    void tlsFileThatIsNoFile()
    {
        QFETCH(QString, key);
        QFETCH(QString, kind);

        LinkRig &rig = *m_rig;
        rig.storeKey();
        rig.bo->start();
        QVERIFY(rig.tick());
        QCOMPARE(rig.bo->state(), CardBO::Online);
        // Requests seen while online; the failing tick must add none.
        const int seen = rig.backOffice.requests().size();

        QString path = kind;
        std::unique_ptr<WaitingPipe> pipe;
        // A pipe named device.pem in the rig's folder, kept open by WaitingPipe; /dev/zero is used
        // as it is.
        if (kind == "pipe") {
            path = rig.dir.filePath(QStringLiteral("device.pem"));
            pipe = std::make_unique<WaitingPipe>(path);
            QVERIFY(pipe->isValid());
        }
        rig.config->set(key, path);
        QVERIFY(rig.tick());
        QCOMPARE(transition(*rig.bo), QStringLiteral("Error/Communication error"));
        // The error names the refused path and says it is not a regular file.
        QVERIFY(rig.log.contains(QtCriticalMsg, QStringLiteral("[Backend::CardBO] ERROR: Operation failed : (0) TLS file %1 "
                                                               "refused : not a regular file").arg(path)));
        QCOMPARE(rig.backOffice.requests().size(), seen);
        rig.bo->stop();
    }

    // Certificate errors let through once are not let through for ever: once the setting is back
    // to false, a server of an unknown authority gets no more requests, nor the key.
    void ignoredCertificateErrorsCanBeUndone()
    {
        FakeHttpServer impostor;
        impostor.setTls(m_stranger->serverCertificate(), m_stranger->serverKey());
        impostor.setDefaultResponse(FakeHttpResponse::json(200, QJsonObject{}));
        QVERIFY(impostor.start());

        LinkRig &rig = *m_rig;
        rig.storeKey();
        QUrl url = impostor.url();
        url.setPath(QString());
        rig.config->set(QStringLiteral("card-bo/url"), url.toString());
        // With certificate errors ignored the link reaches Online through the impostor, which
        // records at least one request.
        rig.config->set(QStringLiteral("card-bo/ignoreSslErrors"), true);
        rig.bo->start();
        QVERIFY(rig.tick());
        QCOMPARE(rig.bo->state(), CardBO::Online);
        const int seen = impostor.requestCount();
        QVERIFY(seen > 0);

        // Switched back without a restart: the very next tick fails and the impostor's count stays
        // where it was.
        rig.config->set(QStringLiteral("card-bo/ignoreSslErrors"), false);
        QVERIFY(rig.tick());
        QCOMPARE(transition(*rig.bo), QStringLiteral("Error/Communication error"));
        QCOMPARE(impostor.requestCount(), seen);
        rig.bo->stop();
    }

    // The device id comes from outside (a file, a supervisor): in a log line it is quoted, so
    // that an escape sequence or a line break in it cannot write a line of its own.
    void serialNumberQuotedInTheLog()
    {
        LinkRig &rig = *m_rig;
        // A serial that embeds a line break, a forged State changed line and a terminal erase
        // sequence.
        rig.terminal.serial = QStringLiteral("SN-1\n[Backend::CardBO] State changed : (2) Online\x1b[2K");
        rig.storeKey();
        rig.bo->start();
        QVERIFY(rig.tick());
        const QStringList lines = rig.log.startingWith(QStringLiteral("[Backend::CardBO] Updating Data for terminal : "));
        QVERIFY(!lines.isEmpty());
        // Each Updating line is the prefix followed by LogQuote::quote of the whole serial, with
        // no raw line break or escape character left in it.
        for (const QString &line : lines) {
            QCOMPARE(line, QStringLiteral("[Backend::CardBO] Updating Data for terminal : ")
                               + LogQuote::quote(rig.terminal.serial));
            QVERIFY(!line.contains(QLatin1Char('\n')));
            QVERIFY(!line.contains(QChar(0x1b)));
        }
        rig.bo->stop();
    }

    void configurationChanges()
    {
        LinkRig &rig = *m_rig;
        // A second client certificate, with subject "Second Client", issued by the shared
        // authority.
        QVERIFY(m_certs->issue(QStringLiteral("second"), QStringLiteral("Second Client")));
        rig.storeKey();

        rig.config->set(QStringLiteral("terminal/collectTimeoutSec"), 90);
        QCOMPARE(rig.log.count(QtWarningMsg, QStringLiteral("Configuration changed")), 0);

        // One change of several keys: all are listed, in key order, secrets masked.
        QJsonObject changes{{"card-bo", QJsonObject{{"pubCert", m_certs->dir() + "/second.crt"},
                                                     {"privKey", m_certs->dir() + "/second.key"}}},
                            {"mqtt", QJsonObject{{"password", "hunter2"}}},
                            {"gui", QJsonObject{{"settingsPin", "9931"}}}};
        // One fromJson call, one warning line; under it each changed key indented and sorted,
        // privKey before pubCert and gui before mqtt, with the password and PIN values replaced by
        // ****.
        rig.config->fromJson(changes);
        QCOMPARE(rig.log.count(QtWarningMsg, QStringLiteral("[Backend::CardBO] WARN: Configuration changed. Applying.")), 1);
        QCOMPARE(rig.log.startingWith(QStringLiteral("[Backend::CardBO]   ")),
                 (QStringList{"[Backend::CardBO]   card-bo/privKey : " + m_certs->dir() + "/second.key",
                              "[Backend::CardBO]   card-bo/pubCert : " + m_certs->dir() + "/second.crt",
                              "[Backend::CardBO]   gui/settingsPin : ****",
                              "[Backend::CardBO]   mqtt/password : ****"}));
        // The password and PIN values appear in no log line at all.
        for (const QString &line : rig.log.texts()) {
            QVERIFY2(!line.contains(QLatin1String("hunter2")), qPrintable(line));
            QVERIFY2(!line.contains(QLatin1String("9931")), qPrintable(line));
        }

        // The client took the new certificate.
        DeferredProbe<> done(rig.bo->updateData());
        // Waits up to 15 s for the direct update to settle, then checks the fake saw the new
        // certificate's subject.
        QVERIFY(done.waitSettled(15000));
        QVERIFY(done.resolved());
        QCOMPARE(rig.backOffice.last(UpdateData).clientSubject, QStringLiteral("Second Client"));
    }

    // Reference data is stored as the back office sends it, entries without a usable id left
    // out. Another program that holds the store beyond its busy time-out (a backup, a
    // technician's shell) leaves it unstored: the update fails, the link stays in Init without
    // a heartbeat, and its next tick fetches the data again.
    void referenceData_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("stored") << false;
        QTest::newRow("store held beyond its busy time-out") << true;
    }
    // The held row makes the first tick's write fail while another connection holds the store,
    // then lets the second tick store; the plain row stores on its first tick.
    void referenceData()
    {
        QFETCH(bool, held);
        LinkRig &rig = *m_rig;
        rig.storeKey();
        // The store starts with id 3 under an old name, so the fetched entry for id 3 must replace
        // it.
        rig.db->setCustoms({{3, QStringLiteral("Old Customs"), QString()}});
        // Five entries: ids 12 and 3 are usable; the id given as text, the fractional id and the
        // bare string are skipped, three in all.
        rig.backOffice.setCustoms(QJsonArray{QJsonObject{{"id", 12}, {"name", "Port of Volos"}, {"uuid", "c-12"}},
                                             QJsonObject{{"id", 3}, {"name", "Renamed"}},
                                             QJsonObject{{"id", "13"}, {"name", "id as text"}},
                                             QJsonObject{{"id", 1.5}, {"name", "id not whole"}},
                                             QJsonValue("not an object")});
        // The location's name is a number, not text: the entry is stored under id 7 with an empty
        // name.
        rig.backOffice.setLocations(QJsonArray{QJsonObject{{"id", 7}, {"name", 42}}});
        rig.bo->start();
        if (held) {
            // BEGIN IMMEDIATE on another connection takes the write lock before the first tick, so
            // the fetched data finds the store held.
            OtherConnection other(rig.dir.filePath(QStringLiteral("terminal.db")));
            QVERIFY(other.exec(QStringLiteral("BEGIN IMMEDIATE")));
            QVERIFY(rig.tick());
            QVERIFY(rig.log.contains(QtCriticalMsg, QStringLiteral("[Backend::Database] ERROR: Nothing written to Customs")));
            QCOMPARE(transition(*rig.bo), QStringLiteral("Init/User request"));
            QCOMPARE(rig.backOffice.count(Heartbeat), 0);
            // Lock released; nothing from the first attempt was written.
            QVERIFY(other.exec(QStringLiteral("ROLLBACK")));
            QCOMPARE(rig.db->findCustoms(12).name, QString());
            // Log cleared so the checks below see only the second fetch's lines.
            rig.log.clear();
        }
        // Spy made after the failed attempt, so one emission stands for the one successful write.
        QSignalSpy customs(rig.db.get(), &Backend::Database::customsChanged);
        QVERIFY(rig.tick());
        QCOMPARE(transition(*rig.bo), QStringLiteral("Online/"));
        // Held: one failed fetch plus the stored one; otherwise the single stored fetch.
        QCOMPARE(rig.backOffice.count(UpdateData), held ? 2 : 1);
        QCOMPARE(rig.backOffice.count(Heartbeat), 1);
        QCOMPARE(customs.count(), 1);
        QCOMPARE(rig.db->findCustoms(12).name, QStringLiteral("Port of Volos"));
        QCOMPARE(rig.db->findCustoms(12).uuid, QStringLiteral("c-12"));
        QCOMPARE(rig.db->findCustoms(3).name, QStringLiteral("Renamed"));
        // Entries without a usable id are left out rather than stored under id 0.
        QCOMPARE(rig.db->customs().size(), 2);
        QCOMPARE(rig.db->findLocation(7).name, QString());
        QCOMPARE(rig.db->locations().size(), 1);
        QVERIFY(rig.log.contains(QtInfoMsg, QStringLiteral("[Backend::CardBO] UpdateData response received : status=200")));
        // One line a list, however many entries it skips: each would otherwise write its own.
        QCOMPARE(rig.log.startingWith(QStringLiteral("[Backend::CardBO] WARN: Skipping "), QtWarningMsg),
                 QStringList{QStringLiteral("[Backend::CardBO] WARN: Skipping 3 customs entries without an id, the first : "
                                            "[{\"id\":\"13\",\"name\":\"id as text\"}]")});
    }

    // A 200 whose body is no JSON document (empty, a maintenance page, cut off by a closed
    // connection) carries no reference data: the fetch failed, the link stays in Init without a
    // heartbeat and its next tick fetches the data again. Blanks before a document are JSON still.
    void referenceDataNotADocument_data()
    {
        QTest::addColumn<FakeHttpResponse>("answer");
        QTest::addColumn<QString>("error"); // empty: taken as it is
        const QString failed = QStringLiteral("[Backend::CardBO] ERROR: Operation failed : (200) Reply is not a JSON document (%1)");
        // The text in brackets is the parse error the link reports for each body.
        QTest::newRow("empty") << FakeHttpResponse::text(200, QByteArray(), "application/json") << failed.arg("empty");
        QTest::newRow("maintenance page")
            << FakeHttpResponse::text(200, "<html><body>Down for maintenance</body></html>", "text/html")
            << failed.arg("illegal value at offset 1");
        QTest::newRow("cut off by a closed connection")
            << FakeHttpResponse::text(200, "{\"customs\":[{\"id\":12,\"name\":\"Po", "application/json").withoutContentLength()
            << failed.arg("unterminated string at offset 32");
        // Space, CR, LF and tab before the document are JSON whitespace, so the answer is taken as
        // it is.
        QTest::newRow("blanks before the document")
            << FakeHttpResponse::text(200, " \r\n\t{\"customs\":[{\"id\":12,\"name\":\"Port of Volos\"}]}", "application/json")
            << QString();
    }
    void referenceDataNotADocument()
    {
        QFETCH(FakeHttpResponse, answer);
        QFETCH(QString, error);
        LinkRig &rig = *m_rig;
        rig.storeKey();
        // The old entry must survive a body that cannot be parsed.
        rig.db->setCustoms({{3, QStringLiteral("Old Customs"), QString()}});
        rig.backOffice.setCustoms(QJsonArray{QJsonObject{{"id", 12}, {"name", "Port of Volos"}}});
        rig.backOffice.queueResponse(UpdateData, answer);
        rig.bo->start();
        QVERIFY(rig.tick());
        if (error.isEmpty()) {
            QCOMPARE(transition(*rig.bo), QStringLiteral("Online/"));
            QCOMPARE(rig.db->findCustoms(12).name, QStringLiteral("Port of Volos"));
            return;
        }
        // Exactly one error line, the one for this row's body.
        QCOMPARE(rig.log.startingWith(QStringLiteral("[Backend::CardBO] ERROR: "), QtCriticalMsg), QStringList{error});
        QCOMPARE(transition(*rig.bo), QStringLiteral("Init/User request"));
        QCOMPARE(rig.backOffice.count(Heartbeat), 0);
        QCOMPARE(rig.db->findCustoms(3).name, QStringLiteral("Old Customs"));

        // The queued bad answer is used up; the next tick's fetch gets the fake's default, stores
        // it and goes Online.
        QVERIFY(rig.tick());
        QCOMPARE(transition(*rig.bo), QStringLiteral("Online/"));
        QCOMPARE(rig.backOffice.count(UpdateData), 2);
        QCOMPARE(rig.db->findCustoms(12).name, QStringLiteral("Port of Volos"));
    }

    // Reference data that can never be stored (a store that refuses every write, an answer
    // that is no document) does not keep the terminal silent: after a few failed fetches the
    // link goes on to its heartbeats, says the data is missing, and fetches it again with
    // each heartbeat until it is stored. A restart tries once before it goes on.
    void referenceDataNeverStored_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("store refuses every write") << "store";
        QTest::newRow("a document and a trailing byte") << "answer";
    }
    void referenceDataNeverStored()
    {
        QFETCH(QString, fault);
        LinkRig &rig = *m_rig;
        rig.storeKey();
        rig.config->set(QStringLiteral("card-bo/hbIntervalSec"), 2);
        rig.backOffice.setCustoms(QJsonArray{QJsonObject{{"id", 12}, {"name", "Port of Volos"}}});
        const QString store = rig.dir.filePath(QStringLiteral("terminal.db"));
        // The store row adds a trigger that aborts every insert into Customs; the answer row
        // answers every fetch with 24 bytes, the 23-character document and a trailing zero byte
        // kept by the explicit length, until clearResponses().
        if (fault == QLatin1String("store"))
            QVERIFY(OtherConnection(store).exec(QStringLiteral("CREATE TRIGGER refuseCustoms BEFORE INSERT ON Customs "
                                                               "BEGIN SELECT RAISE(ABORT, 'disk full'); END")));
        else
            rig.backOffice.setResponse(UpdateData, FakeHttpResponse::text(200, QByteArray("{\"customs\":[{\"id\":12}]}\0", 24),
                                                                          "application/json"));
        // True when the last heartbeat's status array carries the Data WARNING entry for missing
        // reference data.
        const auto dataWarned = [&rig] {
            const QJsonArray status = rig.backOffice.requests(Heartbeat).last().json.value("status").toArray();
            return status.contains(QJsonObject{{"name", "Data"}, {"status", "WARNING"}, {"statusText", "Reference data missing"}});
        };

        CardBO &bo = *rig.bo;
        QStringList seen;
        connect(&bo, &CardBO::stateChanged, &bo, [&] { seen << transition(bo); });
        bo.start();
        // Ticks one and two each fail the fetch and stay in Init without a heartbeat.
        for (int i = 0; i < 2; ++i) {
            QVERIFY(rig.tick());
            QCOMPARE(transition(bo), QStringLiteral("Init/User request"));
        }
        QCOMPARE(rig.backOffice.count(Heartbeat), 0);
        // The third failed fetch is the last it waits for: the link goes Online with reason
        // Reference data missing and sends its first heartbeat.
        QVERIFY(rig.tick());
        QCOMPARE(transition(bo), QStringLiteral("Online/Reference data missing"));
        QCOMPARE(paths(rig.backOffice.requests()), (QStringList{UpdateData, UpdateData, UpdateData, Heartbeat}));
        QVERIFY(dataWarned());

        // Online, at the heartbeat's pace.
        QVERIFY(rig.tick());
        QCOMPARE(bo.tickInterval(), 2000);
        QCOMPARE(transition(bo), QStringLiteral("Online/Reference data missing"));
        // The heartbeat tick fetched again first: a fourth UpdateData with the second Heartbeat.
        QCOMPARE(rig.backOffice.count(UpdateData), 4);
        QCOMPARE(rig.backOffice.count(Heartbeat), 2);

        bo.stop();
        // After a restart a single failed fetch, the fifth, is enough to go on to the third
        // heartbeat.
        bo.start();
        QVERIFY(rig.tick());
        QCOMPARE(transition(bo), QStringLiteral("Online/Reference data missing"));
        QCOMPARE(rig.backOffice.count(UpdateData), 5);
        QCOMPARE(rig.backOffice.count(Heartbeat), 3);
        QCOMPARE(rig.db->findCustoms(12).name, QString());

        // Stored at last: the link says nothing is missing, and fetches no more.
        if (fault == QLatin1String("store"))
            QVERIFY(OtherConnection(store).exec(QStringLiteral("DROP TRIGGER refuseCustoms")));
        else
            rig.backOffice.clearResponses();
        // This tick's fetch, the sixth, is stored, and the reason clears to empty.
        QVERIFY(rig.tick());
        QCOMPARE(transition(bo), QStringLiteral("Online/"));
        QCOMPARE(rig.db->findCustoms(12).name, QStringLiteral("Port of Volos"));
        QCOMPARE(rig.backOffice.count(UpdateData), 6);
        // The next tick sends only a heartbeat, the fifth, without the data warning.
        QVERIFY(rig.tick());
        QCOMPARE(rig.backOffice.count(UpdateData), 6);
        QCOMPARE(rig.backOffice.count(Heartbeat), 5);
        QVERIFY(!dataWarned());
        // No Error or Recovering changes anywhere: data that cannot be stored never counts as a
        // communication error.
        QCOMPARE(seen, (QStringList{"Init/User request", "Online/Reference data missing", "Unknown/User request",
                                    "Init/User request", "Online/Reference data missing", "Online/"}));
    }

    // Another program holds the store for writing when the reference data comes. The answer
    // waits for the store beside the lane: its timers go on firing, and the update ends only
    // once the records are stored.
    void referenceDataWaitsForTheStoreBesideTheLane()
    {
        LinkRig &rig = *m_rig;
        rig.storeKey();
        rig.backOffice.setCustoms(QJsonArray{QJsonObject{{"id", 12}, {"name", "Port of Volos"}}});
        rig.backOffice.setLocations(QJsonArray{QJsonObject{{"id", 7}, {"name", "Gate 7"}}});
        OtherConnection other(rig.dir.filePath(QStringLiteral("terminal.db")));
        // Write lock held by another connection before the update starts.
        QVERIFY(other.exec(QStringLiteral("BEGIN IMMEDIATE")));
        DeferredProbe<> done(rig.bo->updateData());
        // Waits until the answer has arrived and is waiting for the store.
        QVERIFY(waitUntil([&] { return rig.log.contains(QtInfoMsg, QStringLiteral("[Backend::CardBO] UpdateData response received")); }));

        // A 10 ms timer must fire five times within 2 s, showing the event loop keeps running
        // while the store is held.
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&ticks]() { ++ticks; });
        QElapsedTimer held;
        held.start();
        timer.start(10);
        QVERIFY(waitUntil([&] { return ticks >= 5; }));
        QVERIFY2(held.elapsed() < 2000, qPrintable(QStringLiteral("the lane was held %1 ms").arg(held.elapsed())));
        // The update stays pending for as long as the lock is held.
        QVERIFY(!done.settled());
        QVERIFY(other.exec(QStringLiteral("ROLLBACK")));

        QVERIFY(done.waitSettled(15000));
        QVERIFY(done.resolved());
        QCOMPARE(rig.db->findCustoms(12).name, QStringLiteral("Port of Volos"));
        QCOMPARE(rig.db->findLocation(7).name, QStringLiteral("Gate 7"));
        // Once the lock went, both lists were written and no write failure was logged.
        QCOMPARE(rig.log.count(QtCriticalMsg, QStringLiteral("Nothing written")), 0);
    }

    void registrationWithoutKey_data()
    {
        QTest::addColumn<FakeHttpResponse>("answer");
        QTest::addColumn<QString>("error");
        // Two errors: no usable key at all, or a key that could not be sent as a header value.
        const QString none = QStringLiteral("ERROR: Registration answer carries no API key");
        const QString unusable = QStringLiteral("ERROR: Registration answer carries an API key no request header can carry");
        QTest::newRow("no apiKey") << FakeHttpResponse::json(200, QJsonObject{{"id", 5}}) << none;
        QTest::newRow("apiKey not a text") << FakeHttpResponse::json(200, QJsonObject{{"id", 5}, {"apiKey", true}}) << none;
        QTest::newRow("empty apiKey") << FakeHttpResponse::json(200, QJsonObject{{"id", 5}, {"apiKey", ""}}) << none;
        QTest::newRow("not JSON") << FakeHttpResponse::text(200, "<html>welcome</html>", "text/html") << none;
        QTest::newRow("JSON array") << FakeHttpResponse::json(200, QJsonArray{"apiKey", "k"}) << none;
        // Sent as it is, a line break would add a header of the answer's choosing to every request.
        QTest::newRow("apiKey with a line break")
            << FakeHttpResponse::json(200, QJsonObject{{"id", 5}, {"apiKey", "k-1\r\nX-Forwarded-For: 10.0.0.1"}})
            << unusable;
        // An embedded zero character makes the key unusable as a header value.
        QTest::newRow("apiKey with a zero") << FakeHttpResponse::json(200, QJsonObject{{"id", 5}, {"apiKey", QString::fromLatin1("k-1\0x", 5)}})
                                            << unusable;
        QTest::newRow("apiKey not ASCII") << FakeHttpResponse::json(200, QJsonObject{{"id", 5}, {"apiKey", QStringLiteral("κλειδί")}})
                                          << unusable;
        // A header loses the blanks at its ends: the back office would never see this key.
        QTest::newRow("apiKey with a trailing blank") << FakeHttpResponse::json(200, QJsonObject{{"id", 5}, {"apiKey", "k-1 "}})
                                                      << unusable;
        // Leading blanks are refused just like trailing ones.
        QTest::newRow("apiKey with a leading blank") << FakeHttpResponse::json(200, QJsonObject{{"id", 5}, {"apiKey", " k-1"}})
                                                   << unusable;
    }
    // Two ticks: the first finds no key, the second registers and gets the row's answer, which
    // must leave nothing stored and the link unregistered.
    void registrationWithoutKey()
    {
        QFETCH(FakeHttpResponse, answer);
        QFETCH(QString, error);
        LinkRig &rig = *m_rig;
        // setResponse gives every Register this same answer.
        rig.backOffice.setResponse(Register, answer);
        rig.bo->start();
        QVERIFY(rig.tick());
        QVERIFY(rig.tick());
        // The reason stays Missing API key; no new reason is given for a refused answer.
        QCOMPARE(transition(*rig.bo), QStringLiteral("Not Registered/Missing API key"));
        QCOMPARE(rig.storedKey(), QString());
        // No terminal id is stored either.
        QVERIFY(!rig.db->param(QStringLiteral("id")).isValid());
        QVERIFY(rig.log.contains(QtCriticalMsg, QStringLiteral("[Backend::CardBO] ") + error));
        QCOMPARE(rig.log.count(QtInfoMsg, QStringLiteral("TERMINAL REGISTERED")), 0);
        // A key that is refused reaches neither a request nor a log line.
        rig.bo->onTick();
        // A further onTick sends a second Register rather than a keyed request, showing the
        // refused key was not taken up.
        QVERIFY(rig.settle());
        QCOMPARE(rig.backOffice.count(Register), 2);
        // No request carried a key, nor the header that a line break in the key would have
        // injected.
        for (const auto &r : rig.backOffice.requests())
            QVERIFY(r.header("X-API-Key").isEmpty() && r.header("X-Forwarded-For").isEmpty());
        for (const QString &line : rig.log.texts())
            QVERIFY2(!line.contains(QLatin1String("k-1")) && !line.contains(QStringLiteral("κλειδί")), qPrintable(line));
        rig.bo->stop();
    }

    // A key is text, however the answer writes it.
    void registrationKeys_data()
    {
        QTest::addColumn<QJsonValue>("key");
        QTest::addColumn<QByteArray>("head"); // bytes ahead of the document
        QTest::addColumn<QString>("stored");
        QTest::newRow("text") << QJsonValue("k-77") << QByteArray() << "k-77";
        // A numeric key 77 is stored as the text "77".
        QTest::newRow("number") << QJsonValue(77) << QByteArray() << "77";
        // 12345678901 does not fit 32 bits; it is stored with all its digits, without exponent or
        // fraction.
        QTest::newRow("long number") << QJsonValue(double(12345678901LL)) << QByteArray() << "12345678901";
        // A UTF-8 byte-order mark before the document does not stop the key being read.
        QTest::newRow("text behind a byte-order mark") << QJsonValue("k-77") << QByteArray("\xef\xbb\xbf") << "k-77";
    }
    void registrationKeys()
    {
        QFETCH(QJsonValue, key);
        QFETCH(QByteArray, head);
        QFETCH(QString, stored);
        LinkRig &rig = *m_rig;
        // The fake is told the key the link should end up storing, so the later heartbeat can be
        // checked against it.
        rig.backOffice.setApiKey(stored);
        const QByteArray answer = QJsonDocument(QJsonObject{{"id", 5}, {"apiKey", key}}).toJson(QJsonDocument::Compact);
        // Sent as raw text, so the head bytes precede the compact document.
        rig.backOffice.setResponse(Register, FakeHttpResponse::text(200, head + answer, "application/json"));
        rig.bo->start();
        QVERIFY(rig.tick());
        QVERIFY(rig.tick());
        QCOMPARE(transition(*rig.bo), QStringLiteral("Init/"));
        QCOMPARE(rig.storedKey(), stored);
        // The third tick uses the stored key and goes Online.
        QVERIFY(rig.tick());
        QCOMPARE(rig.bo->state(), CardBO::Online);
        // The heartbeat's key header is the stored key's UTF-8 bytes.
        QCOMPARE(rig.backOffice.last(Heartbeat).header("X-API-Key"), stored.toUtf8());
        rig.bo->stop();
    }

    // A key that cannot be written leaves the terminal unregistered, and says why, rather than
    // registered until the next tick finds no key.
    void unstorableKeyKeepsTheLinkUnregistered()
    {
        LinkRig &rig = *m_rig;
        // Where the settings want a folder there is a file: nothing can be written under it.
        QVERIFY(QDir().mkpath(rig.dir.settingsPath()));
        // A file made where the key file's folder should be, so the key file cannot be created.
        QFile blocker(QFileInfo(rig.dir.apiKeyFile()).absolutePath());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        rig.bo->start();
        QVERIFY(rig.tick());
        QCOMPARE(transition(*rig.bo), QStringLiteral("Not Registered/Missing API key"));
        QSignalSpy changed(rig.bo.get(), &CardBO::stateChanged);
        // Registration succeeds but storing the key fails, which the link reports with its own
        // reason.
        QVERIFY(rig.tick());
        QCOMPARE(transition(*rig.bo), QStringLiteral("Not Registered/Could not store the API key"));
        // The next tick registers again and fails the same way; no further change is emitted.
        QVERIFY(rig.tick());
        QCOMPARE(transition(*rig.bo), QStringLiteral("Not Registered/Could not store the API key"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(rig.backOffice.count(Register), 2);
        QCOMPARE(rig.storedKey(), QString());
        QCOMPARE(rig.log.count(QtInfoMsg, QStringLiteral("TERMINAL REGISTERED")), 0);
        // Each failed store logs one error, two in all.
        QCOMPARE(rig.log.count(QtCriticalMsg, QStringLiteral("[Backend::CardBO] ERROR: Could not store the API key")), 2);
        rig.bo->stop();
    }

    // An update reports far faster than requests go: one report on its way at a time, and of
    // the statuses that came meanwhile only the latest follows; every caller learns whether its
    // own report went.
    void progressReportsAreCoalesced()
    {
        LinkRig &rig = *m_rig;
        rig.storeKey();
        // The first report is answered only after 300 ms, so the 5000 below all arrive while it is
        // on its way.
        rig.backOffice.queueResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(200, QJsonObject{}).withDelay(300));
        DeferredProbe<> first(rig.bo->sendProgress(QStringLiteral("Downloading"), 0));
        std::unique_ptr<DeferredProbe<>> middle;
        std::unique_ptr<DeferredProbe<>> last;
        for (int i = 1; i <= 5000; ++i) {
            // Progress is i/50: report 2500 carries 50, the last 5000/50 = 100 with operation
            // Installing.
            Deferred<> put = rig.bo->sendProgress(i < 5000 ? QStringLiteral("Downloading") : QStringLiteral("Installing"),
                                                  i / 50);
            if (i == 2500)
                middle = std::make_unique<DeferredProbe<>>(put);
            else if (i == 5000)
                last = std::make_unique<DeferredProbe<>>(put);
        }
        QVERIFY(last->waitSettled(30000));
        QVERIFY(first.resolved());
        QVERIFY(middle->rejected()); // never sent
        QVERIFY(last->resolved());
        const QList<FakeBackOffice::Request> puts = rig.backOffice.requests(FakeBackOffice::OperationStatus);
        // Only the first and the last report were sent.
        QCOMPARE(puts.size(), 2);
        QCOMPARE(puts.at(0).query.queryItemValue("progress"), QStringLiteral("0"));
        QCOMPARE(puts.at(1).query.queryItemValue("progress"), QStringLiteral("100"));
        QCOMPARE(puts.at(1).query.queryItemValue("operation"), QStringLiteral("Installing"));
        QCOMPARE(rig.log.count(QtInfoMsg, QStringLiteral("[Backend::CardBO] Sending progress : ")), 2);

        // Once nothing is on its way, a report goes at once; a failure reaches every caller.
        rig.backOffice.setResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(503, QJsonObject{}).withDelay(300));
        // Nothing is on its way, so this one goes at once; the next waits for it and is then sent
        // too, each drawing its own 503.
        DeferredProbe<> refused(rig.bo->sendProgress(QStringLiteral("Installing"), 100));
        DeferredProbe<> alsoRefused(rig.bo->sendProgress(QStringLiteral("Done"), 100));
        QVERIFY(alsoRefused.waitSettled(30000));
        QVERIFY(refused.rejected());
        QVERIFY(alsoRefused.rejected());
        QCOMPARE(rig.backOffice.count(FakeBackOffice::OperationStatus), 4);
    }

    // Reports that come while one is on its way wait in order. A status of an install under way
    // gives way to the next report; the end of an install never does, and counts as sent only by
    // the answer to its own request.
    void progressReportsWhileOneIsOnItsWay_data()
    {
        QTest::addColumn<QStringList>("reports"); // operation:percent, in order; the first goes at once
        QTest::addColumn<QList<int>>("answers");  // to the requests in order (the first held back); then 200
        QTest::addColumn<QStringList>("puts");
        QTest::addColumn<QString>("outcomes"); // by report: + resolved, - rejected
        QTest::addColumn<int>("dropped");      // refused at once, over the bound

        // Downloading:20 waits and is replaced by Downloading:30 before the release, so its caller
        // is rejected.
        QTest::newRow("a later status takes the place of a waiting one")
            << QStringList{"Downloading:10", "Downloading:20", "Downloading:30"} << QList<int>{200}
            << QStringList{"Downloading:10", "Downloading:30"} << "+-+" << 0;
        // The end waits; the later status queues behind it instead of replacing it.
        QTest::newRow("an end is not replaced by a later status")
            << QStringList{"Installing:0", "Updated:100", "Downloading:0"} << QList<int>{200}
            << QStringList{"Installing:0", "Updated:100", "Downloading:0"} << "+++" << 0;
        QTest::newRow("nor by a stale Installing")
            << QStringList{"Installing:0", "Updated:100", "Installing:0"} << QList<int>{200}
            << QStringList{"Installing:0", "Updated:100", "Installing:0"} << "+++" << 0;
        QTest::newRow("a failure is not replaced either")
            << QStringList{"Installing:0", "Installation failed:100", "Downloading:5"} << QList<int>{200}
            << QStringList{"Installing:0", "Installation failed:100", "Downloading:5"} << "+++" << 0;
        // A waiting status is replaced by an end, and its caller rejected.
        QTest::newRow("an end takes the place of a waiting status")
            << QStringList{"Downloading:10", "Downloading:90", "Updated:100"} << QList<int>{200}
            << QStringList{"Downloading:10", "Updated:100"} << "+-+" << 0;
        // Two ends alike are two installs; a status said twice is one.
        QTest::newRow("the same end twice goes twice")
            << QStringList{"Installing:0", "Updated:100", "Updated:100"} << QList<int>{200}
            << QStringList{"Installing:0", "Updated:100", "Updated:100"} << "+++" << 0;
        // The repeated status merges with the one waiting; both callers resolve when it is sent.
        QTest::newRow("the same status twice goes once")
            << QStringList{"Installing:0", "Downloading:10", "Downloading:10"} << QList<int>{200}
            << QStringList{"Installing:0", "Downloading:10"} << "+++" << 0;
        // Answers that will not change settle a report for good; those that ask to try later
        // leave it to be told again.
        QTest::newRow("a refusal for good settles the report")
            << QStringList{"Installing:0", "Updated:100"} << QList<int>{404, 422} << QStringList{"Installing:0", "Updated:100"}
            << "++" << 0;
        // 429 and 408 ask to try later, so both reports are rejected.
        QTest::newRow("try later")
            << QStringList{"Installing:0", "Updated:100"} << QList<int>{429, 408} << QStringList{"Installing:0", "Updated:100"}
            << "--" << 0;
        QTest::newRow("the end refused, a later status accepted")
            << QStringList{"Installing:0", "Updated:100", "Downloading:0"} << QList<int>{200, 503, 200}
            << QStringList{"Installing:0", "Updated:100", "Downloading:0"} << "+-+" << 0;
        // Each report is settled by its own answer: the refused first one rejected, the end
        // resolved.
        QTest::newRow("the first refused, the end accepted")
            << QStringList{"Installing:0", "Updated:100"} << QList<int>{503, 200} << QStringList{"Installing:0", "Updated:100"}
            << "-+" << 0;

        // A peer that floods ends: sixteen wait, the rest are refused at once, never sent.
        QStringList flood{"Installing:0"};
        QStringList sent{"Installing:0"};
        QString outcomes = "+";
        // Forty ends alternating Installation failed (even i) and Updated (odd i); the first 16
        // wait and are sent, the other 24 are rejected at once, each with a warning.
        for (int i = 0; i < 40; ++i) {
            flood << (i % 2 ? "Updated:100" : "Installation failed:100");
            if (i < 16)
                sent << flood.last();
            outcomes += i < 16 ? '+' : '-';
        }
        QTest::newRow("ends beyond the bound") << flood << QList<int>{200} << sent << outcomes << 24;
    }
    void progressReportsWhileOneIsOnItsWay()
    {
        QFETCH(QStringList, reports);
        QFETCH(QList<int>, answers);
        QFETCH(QStringList, puts);
        QFETCH(QString, outcomes);
        QFETCH(int, dropped);

        LinkRig &rig = *m_rig;
        rig.storeKey();
        for (int i = 0; i < answers.size(); ++i) {
            FakeHttpResponse answer = FakeHttpResponse::json(answers.at(i), QJsonObject{});
            // Only the first answer is held; the rest answer in turn, and requests beyond the list
            // get 200.
            rig.backOffice.queueResponse(FakeBackOffice::OperationStatus, i == 0 ? answer.heldBack() : answer);
        }
        std::vector<std::unique_ptr<DeferredProbe<>>> probes;
        for (const QString &report : reports) {
            probes.push_back(std::make_unique<DeferredProbe<>>(
                rig.bo->sendProgress(report.section(':', 0, 0), report.section(':', 1).toInt())));
            // After the first report, wait until it is held at the server so every later report
            // arrives while it is on its way.
            if (probes.size() == 1)
                QVERIFY(waitUntil([&] { return rig.backOffice.server().heldCount() == 1; }));
        }
        // Releasing the held answer lets the waiting reports go.
        QCOMPARE(rig.backOffice.server().releaseHeld(), 1);
        for (const auto &probe : probes)
            QVERIFY(probe->waitSettled(15000));

        QStringList seen;
        // Each recorded request rebuilt as operation:percent, the form the reports column uses.
        for (const FakeBackOffice::Request &r : rig.backOffice.requests(FakeBackOffice::OperationStatus))
            seen << r.query.queryItemValue("operation") + ':' + r.query.queryItemValue("progress");
        QCOMPARE(seen, puts);
        QString settled;
        for (const auto &probe : probes)
            settled += probe->resolved() ? '+' : '-';
        QCOMPARE(settled, outcomes);
        QCOMPARE(rig.log.count(QtWarningMsg, QStringLiteral("[Backend::CardBO] WARN: Progress report not sent : 16 reports wait already")),
                 dropped);
    }

    void progressReports()
    {
        LinkRig &rig = *m_rig;
        rig.storeKey();
        DeferredProbe<> put(rig.bo->sendProgress(QStringLiteral("Downloading"), 40));
        QVERIFY(put.waitSettled(15000));
        QVERIFY(put.resolved());
        const FakeBackOffice::Request request = rig.backOffice.last(FakeBackOffice::OperationStatus);
        QCOMPARE(request.method, QStringLiteral("PUT"));
        QCOMPARE(request.query.queryItemValue("progress"), QStringLiteral("40"));
        QCOMPARE(request.query.queryItemValue("operation"), QStringLiteral("Downloading"));
        // Operation and percent travel in the query; the body is empty.
        QVERIFY(request.body.isEmpty());
        QVERIFY(rig.log.contains(QtInfoMsg, QStringLiteral("[Backend::CardBO] Sending progress : [40%%] Downloading")));

        DeferredProbe<> cleared(rig.bo->clearProgress());
        QVERIFY(cleared.waitSettled(15000));
        QVERIFY(cleared.resolved());
        // clearProgress sends a DELETE with no query.
        QCOMPARE(rig.backOffice.last(FakeBackOffice::OperationStatus).method, QStringLiteral("DELETE"));
        QVERIFY(rig.backOffice.last(FakeBackOffice::OperationStatus).query.isEmpty());

        rig.backOffice.setResponse(FakeBackOffice::OperationStatus, FakeHttpResponse::json(503, QJsonObject{}));
        DeferredProbe<> refused(rig.bo->sendProgress(QStringLiteral("Installing"), 0));
        QVERIFY(refused.waitSettled(15000));
        QVERIFY(refused.rejected());
        // A failed report logs its status and the body the fake sent.
        QVERIFY(rig.log.contains(QtCriticalMsg, QStringLiteral("[Backend::CardBO] ERROR: Operation failed : (503) {}")));
    }

    void unsetUrlFailsAtOnce()
    {
        LinkRig &rig = *m_rig;
        rig.config->set(QStringLiteral("card-bo/url"), QString());
        // Checked without waiting: an empty URL rejects the call before any request is made.
        DeferredProbe<> done(rig.bo->heartbeat());
        QVERIFY(done.rejected());
        QVERIFY(rig.log.contains(QtCriticalMsg, QStringLiteral("[Backend::CardBO] ERROR: Operation failed : (0) Invalid URL")));
    }

    void destroyedWithRequestsInFlight()
    {
        LinkRig &rig = *m_rig;
        rig.storeKey();
        // The answer is delayed so the fetch is still in flight when the link is destroyed.
        rig.backOffice.setResponse(UpdateData, FakeHttpResponse::json(200, QJsonObject{}).withDelay(300));
        rig.bo->start();
        rig.bo->onTick();
        QVERIFY(waitUntil([&] { return rig.backOffice.count(UpdateData) == 1; }));
        // Destroyed while the fetch is outstanding; the checks below show its connection closed
        // and nothing further was sent.
        rig.bo.reset();
        // The answer goes out to a connection that is gone with the client.
        QVERIFY(waitUntil([&] { return rig.backOffice.server().openConnections() == 0; }));
        QCOMPARE(rig.backOffice.requests().size(), 1);
    }
};

// Builds a main with a QCoreApplication, whose event loop runs the link's timers and the fake
// server's sockets.
QTEST_GUILESS_MAIN(tst_CardBO_link)
#include "tst_CardBO_link.moc"

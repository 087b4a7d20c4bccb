/*
 * Checks how CardBO sends queued transactions to the fake back office through a LinkRig: the
 * status, attempt count, dates and reply it records for each kind of answer, the growing retry
 * delay, the order of due rows, one sending run at a time, and recovery when the store refuses
 * writes or the program is killed. The certificates are made once for the whole run, while each
 * test gets a fresh rig with an API key already stored. The helper row reads a transaction back
 * even after it has left the pending list, sql changes the store behind the link's back, and
 * answerNotRecorded builds the shared scene where an answer is received but cannot be written.
 */
#include "LinkRig.h"

#include "fakes/TestCertificates.h"

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <memory>

using Backend::CardBO;
using Backend::Transaction;

namespace {

// Path key under which the fake back office records transaction requests and takes scripted
// answers for them.
const QString &TransactionPath = FakeBackOffice::Transaction;

// Builds a Scan transaction from terminal SN-0042 whose card uid is "CARD-" plus the uuid, so a
// request can be matched to its row; "t-b", for example, goes out with cardUid "CARD-t-b".
Transaction::Ptr newTransaction(const QString &uuid)
{
    auto t = Transaction::create(Transaction::Scan, QStringLiteral("SN-0042"), QStringLiteral("CARD-") + uuid, QString());
    t->setUuid(uuid);
    return t;
}

} // namespace

// Each test starts from a new rig, so scripted answers, triggers and log lines never carry over
// between rows.
class tst_CardBO_transactions : public QObject
{
    Q_OBJECT

private:
    // Made once in initTestCase and shared by every rig.
    std::unique_ptr<TestCertificates> m_certs;
    // Created in init before each test and destroyed in cleanup.
    std::unique_ptr<LinkRig> m_rig;

    // Looks first in the pending list; rows already final (OK or FAILED) are missing from it, so
    // it falls back to reading terminal.db directly. It returns null when the row is absent or the
    // file cannot be opened, and several callers dereference the result at once.
    Transaction::Ptr row(const QString &uuid)
    {
        for (const Transaction::Ptr &t : m_rig->db->transPending())
            if (t->uuid() == uuid)
                return t;
        // Uses its own connection name, separate from "raw" in sql, so it does not clash with that
        // connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        db.setDatabaseName(m_rig->dir.filePath(QStringLiteral("terminal.db")));
        Transaction::Ptr found;
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT sendStatus, sendAttempts, respStatus, sendDate, sendSchedDate, respData "
                                     "FROM Transactions WHERE uuid = ?"));
            q.addBindValue(uuid);
            if (q.exec() && q.next()) {
                // Only the uuid and send details are filled in, and they are the only fields the
                // tests compare.
                found = Transaction::Ptr::create();
                found->setUuid(uuid);
                auto &send = found->sendDetails();
                send.sendStatus = q.value(0).toString();
                send.sendAttempts = q.value(1).toInt();
                send.respStatus = q.value(2).toInt();
                send.sendDate = Backend::strToDate(q.value(3).toString());
                send.sendSchedDate = Backend::strToDate(q.value(4).toString());
                send.respData = Backend::strToJson(q.value(5).toByteArray());
            }
        }
        // The handle is dropped before removeDatabase because Qt warns when a connection is
        // removed while a handle to it still exists.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("peek"));
        return found;
    }

    // Two transactions queued; the first is sent and taken while the store refuses to record
    // its answer, and the second waits behind it.
    bool answerNotRecorded()
    {
        LinkRig &rig = *m_rig;
        // The BEFORE UPDATE trigger aborts every update to Transactions. It is created after both
        // inserts, so the rows are stored but no send result can be written to them.
        if (!rig.db->transAdd(newTransaction(QStringLiteral("stuck")))
            || !rig.db->transAdd(newTransaction(QStringLiteral("behind")))
            || !sql(QStringLiteral("CREATE TRIGGER refuseUpdates BEFORE UPDATE ON Transactions "
                                   "BEGIN SELECT RAISE(ABORT, 'disk full'); END")))
            return false;
        // Succeeds only if exactly "stuck" went out: the run ends after the unwritable answer, so
        // "behind" is never posted.
        rig.bo->processPendingTransactions();
        return rig.settle() && sentUuids() == QStringList{"stuck"};
    }

    // Runs SQL on the store through a connection of the test's own.
    bool sql(const QString &statement)
    {
        // The inner block destroys the handle before removeDatabase, for the same reason as in
        // row.
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
            db.setDatabaseName(m_rig->dir.filePath(QStringLiteral("terminal.db")));
            ok = db.open() && QSqlQuery(db).exec(statement);
        }
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
        return ok;
    }

    // Gives the transactionUid of each request in the order it arrived, repeats included, so
    // counting a uuid gives its number of posts.
    QStringList sentUuids() const
    {
        QStringList out;
        for (const auto &r : m_rig->backOffice.requests(TransactionPath))
            out << r.json.value(QStringLiteral("transactionUid")).toString();
        return out;
    }

private slots:
    void initTestCase()
    {
        m_certs = std::make_unique<TestCertificates>(QStringLiteral("Back Office"));
        QVERIFY2(m_certs->isValid(), qPrintable(m_certs->errorString()));
    }

    void init()
    {
        m_rig = std::make_unique<LinkRig>(*m_certs);
        QVERIFY(m_rig->setUp());
        // With the key stored, the link counts as registered, so sends do not wait for
        // registration.
        m_rig->storeKey();
    }

    void cleanup() { m_rig.reset(); }

    // What each answer makes of a transaction, and whether the run goes on to the next one.
    void answers_data()
    {
        // Each row scripts the answer to the first post and gives the result expected for the
        // transaction "first".
        QTest::addColumn<FakeHttpResponse>("answer");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("respStatus");
        QTest::addColumn<int>("delay"); // seconds to the next attempt, -1 for none
        QTest::addColumn<bool>("next"); // the second due transaction goes out in the same run

        const QJsonObject body{{"result", "taken"}};
        // 2xx answers other than 204 are final OK and the run goes on; 204 is FAILED but the run
        // still goes on; other 4xx answers are FAILED and end the run; 401, 403, 408, 425, 429,
        // 5xx and broken exchanges stay PENDING for 60 s.
        QTest::newRow("200") << FakeHttpResponse::json(200, body) << "OK" << 200 << -1 << true;
        QTest::newRow("201") << FakeHttpResponse::json(201, body) << "OK" << 201 << -1 << true;
        QTest::newRow("200, not JSON") << FakeHttpResponse::text(200, "fine") << "OK" << 200 << -1 << true;
        QTest::newRow("204") << FakeHttpResponse::text(204, "") << "FAILED" << 204 << -1 << true;
        QTest::newRow("400") << FakeHttpResponse::json(400, body) << "FAILED" << 400 << -1 << false;
        QTest::newRow("404") << FakeHttpResponse::json(404, body) << "FAILED" << 404 << -1 << false;
        QTest::newRow("409") << FakeHttpResponse::text(409, "duplicate") << "FAILED" << 409 << -1 << false;
        QTest::newRow("401") << FakeHttpResponse::json(401, body) << "PENDING" << 401 << 60 << false;
        QTest::newRow("403") << FakeHttpResponse::json(403, body) << "PENDING" << 403 << 60 << false;
        // Try later: the same as a server error.
        QTest::newRow("408") << FakeHttpResponse::json(408, body) << "PENDING" << 408 << 60 << false;
        QTest::newRow("425") << FakeHttpResponse::text(425, "too early") << "PENDING" << 425 << 60 << false;
        QTest::newRow("429") << FakeHttpResponse::json(429, body) << "PENDING" << 429 << 60 << false;
        QTest::newRow("500") << FakeHttpResponse::json(500, body) << "PENDING" << 500 << 60 << false;
        QTest::newRow("503, not JSON") << FakeHttpResponse::text(503, "busy") << "PENDING" << 503 << 60 << false;
        QTest::newRow("599") << FakeHttpResponse::json(599, body) << "PENDING" << 599 << 60 << false;
        // When no HTTP status was received, the stored respStatus is 0.
        QTest::newRow("dropped connection") << FakeHttpResponse::hangUp() << "PENDING" << 0 << 60 << false;
        QTest::newRow("not HTTP") << FakeHttpResponse::raw("SSH-2.0-OpenSSH\r\n") << "PENDING" << 0 << 60 << false;
        // A redirect the client does not follow: the back office has not taken it.
        QTest::newRow("redirect to another server")
            << FakeHttpResponse::redirect(307, "https://127.0.0.1:1/api/v1/device/transaction") << "PENDING" << 307 << 60 << false;
        // The redirect's own status (301 or 307) is what gets stored.
        QTest::newRow("redirect leaving TLS")
            << FakeHttpResponse::redirect(301, "http://127.0.0.1:1/api/v1/device/transaction") << "PENDING" << 301 << 60 << false;
    }
    // "first" goes straight into the store, and "second" is queued through sendTransaction, which
    // starts a run. Because "first" is due, it is posted first.
    void answers()
    {
        QFETCH(FakeHttpResponse, answer);
        QFETCH(QString, status);
        QFETCH(int, respStatus);
        QFETCH(int, delay);
        QFETCH(bool, next);

        LinkRig &rig = *m_rig;
        QVERIFY(rig.db->transAdd(newTransaction(QStringLiteral("first"))));
        rig.backOffice.setResponse(TransactionPath, answer);
        // After a success the next transaction meets the back office's own answer. (A dropped
        // connection is not scripted away: the network layer sends the request again at once.)
        connect(&rig.backOffice, &FakeBackOffice::requestReceived, &rig.backOffice,
                [&rig, next](const QString &path) {
                    // Clearing the scripted answer after the first post, only in rows where the
                    // run should go on, means "second" meets the default answer and ends as OK.
                    if (path == TransactionPath && next)
                        rig.backOffice.clearResponses();
                });
        // The one-second margins allow for dates stored at whole-second precision.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        rig.bo->sendTransaction(newTransaction(QStringLiteral("second")));
        QVERIFY(rig.settle());
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);

        const Transaction::Ptr first = row(QStringLiteral("first"));
        QVERIFY(first);
        const auto &send = first->sendDetails();
        QCOMPARE(send.sendStatus, status);
        QCOMPARE(send.sendAttempts, 1);
        QCOMPARE(send.respStatus, respStatus);
        QVERIFY(send.sendDate >= before && send.sendDate <= after);
        if (delay < 0) {
            QVERIFY(send.sendSchedDate.isNull());
        } else {
            // The gap must be the delay or one second more; a 60 s delay accepts 60 or 61.
            const qint64 gap = send.sendDate.secsTo(send.sendSchedDate);
            QVERIFY2(gap >= delay && gap <= delay + 1, qPrintable(QString::number(gap)));
        }
        // A reply is stored only for bodies that start with '{'; "200, not JSON" and every broken
        // exchange leave respData empty.
        if (answer.kind == FakeHttpResponse::Kind::Answer && answer.body.startsWith('{'))
            QCOMPARE(send.respData.value("result").toString(), QStringLiteral("taken"));
        else
            QVERIFY(send.respData.isEmpty());

        QCOMPARE(sentUuids().contains(QStringLiteral("second")), next);
        // row is dereferenced without a check because "second" was queued and must exist, either
        // still pending or already final.
        QCOMPARE(row(QStringLiteral("second"))->sendDetails().sendStatus, next ? QStringLiteral("OK") : QStringLiteral("PENDING"));
        if (status == QLatin1String("FAILED"))
            QVERIFY(rig.log.contains(QtWarningMsg, QStringLiteral("[Backend::CardBO] WARN: Transaction will not be re-transmitted : first (type=SCAN")));
        if (status == QLatin1String("PENDING"))
            QVERIFY(rig.log.contains(QtInfoMsg, QStringLiteral("[Backend::CardBO] Scheduling re-transmit at %1 (attempts=1) : first")
                                                    .arg(send.sendSchedDate.toString(Qt::ISODate))));

        // A final row is never sent again; a rescheduled one waits for its time.
        const int posts = sentUuids().count(QStringLiteral("first"));
        // A second run must not post "first" again: a final row is never resent, and a PENDING one
        // is not due for 60 s.
        rig.bo->processPendingTransactions();
        QVERIFY(rig.settle());
        QCOMPARE(sentUuids().count(QStringLiteral("first")), posts);
        QCOMPARE(row(QStringLiteral("first"))->sendDetails().sendAttempts, 1);
    }

    // The delay before the next attempt, checked through the stored dates.
    void retrySchedule_data()
    {
        QTest::addColumn<int>("attemptsBefore");
        QTest::addColumn<int>("delay");
        // The delay depends on the attempts already made: attempts 1 to 3 wait 60 s, 4 to 6 wait
        // 900 s, 7 to 9 wait 3600 s and 10 to 12 wait 21600 s. The row for attempt 58 checks the
        // delay is still 21600 s long past the table.
        const int delays[] = {60, 60, 60, 900, 900, 900, 3600, 3600, 3600, 21600, 21600, 21600};
        for (int before = 0; before < 12; ++before)
            QTest::addRow("attempt %d", before + 1) << before << delays[before];
        QTest::newRow("attempt 58") << 57 << 21600;
    }
    void retrySchedule()
    {
        QFETCH(int, attemptsBefore);
        QFETCH(int, delay);
        LinkRig &rig = *m_rig;
        auto t = newTransaction(QStringLiteral("retry"));
        QVERIFY(rig.db->transAdd(t));
        t->sendDetails().sendStatus = QStringLiteral("PENDING");
        t->sendDetails().sendAttempts = attemptsBefore;
        // Scheduled five seconds in the past, so the run treats it as due now.
        t->sendDetails().sendSchedDate = QDateTime::currentDateTime().addSecs(-5);
        QVERIFY(rig.db->transUpdate(t));
        // A 503 keeps the row PENDING, so a new schedule is written and its gap can be measured.
        rig.backOffice.setResponse(TransactionPath, FakeHttpResponse::json(503, QJsonObject{}));

        rig.bo->processPendingTransactions();
        QVERIFY(rig.settle());
        const auto send = row(QStringLiteral("retry"))->sendDetails();
        QCOMPARE(send.sendStatus, QStringLiteral("PENDING"));
        QCOMPARE(send.sendAttempts, attemptsBefore + 1);
        const qint64 gap = send.sendDate.secsTo(send.sendSchedDate);
        QVERIFY2(gap >= delay && gap <= delay + 1, qPrintable(QString::number(gap)));
    }

    void dueTransactionsLeaveOneAfterAnother()
    {
        LinkRig &rig = *m_rig;
        const QDateTime now = QDateTime::currentDateTime();
        // The offsets are seconds from now. The three past-due rows go oldest schedule first (t-b
        // at -300, t-c at -60, t-a at -10), and t-later, 600 s ahead, is not due.
        const QList<QPair<QString, int>> queue{{"t-a", -10}, {"t-b", -300}, {"t-c", -60}, {"t-later", 600}};
        for (const auto &entry : queue) {
            auto t = newTransaction(entry.first);
            QVERIFY(rig.db->transAdd(t));
            t->sendDetails().sendStatus = QStringLiteral("PENDING");
            t->sendDetails().sendSchedDate = now.addSecs(entry.second);
            QVERIFY(rig.db->transUpdate(t));
        }
        // Each answer takes 100 ms, so overlapping sends would show up as interleaved log lines.
        rig.backOffice.setResponse(TransactionPath, FakeHttpResponse::json(201, QJsonObject{}).withDelay(100));

        rig.bo->processPendingTransactions();
        QVERIFY(rig.settle());
        QCOMPARE(sentUuids(), (QStringList{"t-b", "t-c", "t-a"}));
        QCOMPARE(rig.backOffice.delivered(), (QStringList{"t-b", "t-c", "t-a"}));
        // Each goes out once the one before has been answered.
        QStringList steps;
        // "[Backend::CardBO] Sending transaction (remaining=2) : t-b ..." becomes "(remaining=2)
        // t-b", because word 3 before " : " is the remaining count. A success line becomes "ok
        // t-b".
        for (const QString &line : rig.log.texts()) {
            if (line.startsWith(QLatin1String("[Backend::CardBO] Sending transaction")))
                steps << line.section(QLatin1String(" : "), 0, 0).section(QLatin1Char(' '), 3) + QLatin1Char(' ')
                             + line.section(QLatin1String(" : "), 1).section(QLatin1Char(' '), 0, 0);
            else if (line.startsWith(QLatin1String("[Backend::CardBO] Transaction sent successfully : ")))
                steps << QStringLiteral("ok ") + line.section(QLatin1String(" : "), 1).section(QLatin1Char(' '), 0, 0);
        }
        // Each send is followed by its "ok" before the next begins, and the remaining count is the
        // number of due rows after the current one.
        QCOMPARE(steps, (QStringList{"(remaining=2) t-b", "ok t-b", "(remaining=1) t-c", "ok t-c", "(remaining=0) t-a",
                                     "ok t-a"}));
        // The first request body must describe t-b, the oldest due row.
        const auto doc = rig.backOffice.requests(TransactionPath).first().json;
        QCOMPARE(doc.value("type").toString(), QStringLiteral("SCAN"));
        QCOMPARE(doc.value("cardUid").toString(), QStringLiteral("CARD-t-b"));
        QCOMPARE(doc.value("kelvoDbRecordId").toString(), QStringLiteral("0"));
        // A row not yet due is left untouched by the run.
        QCOMPARE(row(QStringLiteral("t-later"))->sendDetails().sendStatus, QStringLiteral("PENDING"));
    }

    // Rescheduled while the clock ran a year ahead, then the clock was put right: the
    // transaction goes out at the next run, not a year later.
    void scheduledByAClockSetBack()
    {
        // A date one year ahead is far past the longest delay the sender sets (21600 s). The test
        // expects such a date to be treated as due, so the row is sent in this run.
        LinkRig &rig = *m_rig;
        auto t = newTransaction(QStringLiteral("stranded"));
        QVERIFY(rig.db->transAdd(t));
        t->sendDetails().sendStatus = QStringLiteral("PENDING");
        t->sendDetails().sendAttempts = 3;
        t->sendDetails().sendSchedDate = QDateTime::currentDateTime().addYears(1);
        QVERIFY(rig.db->transUpdate(t));
        rig.bo->processPendingTransactions();
        QVERIFY(rig.settle());
        QCOMPARE(rig.backOffice.delivered(), QStringList{"stranded"});
        QCOMPARE(row(QStringLiteral("stranded"))->sendDetails().sendStatus, QStringLiteral("OK"));
    }

    // The card uid comes from the reader's documents: in a log line it cannot start a line
    // of its own.
    void cardUidQuotedInLogLines_data()
    {
        // The HTTP status picks the outcome path whose log lines are checked: sent, rescheduled or
        // refused.
        QTest::addColumn<int>("status");
        QTest::newRow("sent") << 201;
        QTest::newRow("rescheduled") << 503;
        QTest::newRow("refused") << 409;
    }
    void cardUidQuotedInLogLines()
    {
        QFETCH(int, status);
        LinkRig &rig = *m_rig;
        rig.backOffice.setTransactionStatus(status);
        auto t = newTransaction(QStringLiteral("forging"));
        // The uid holds a newline, a copy of a CardBO log prefix and an escape character.
        t->setCardUid(QStringLiteral("04AB\n[Backend::CardBO] Transaction sent successfully : forged\x1b[2K"));
        rig.bo->sendTransaction(t);
        QVERIFY(rig.settle());
        QCOMPARE(rig.backOffice.count(TransactionPath), 1);
        const QStringList lines = rig.log.startingWith(QStringLiteral("[Backend::CardBO] "));
        QVERIFY(lines.size() >= 2);
        for (const QString &line : lines) {
            // No CardBO line may hold a raw newline or escape character, and a line naming the
            // transaction must show the newline written as a backslash and n.
            QVERIFY2(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\x1b')), qPrintable(line));
            if (line.contains(QLatin1String("forging")))
                QVERIFY2(line.contains(QLatin1String("cardUid=04AB\\n[Backend::CardBO]")), qPrintable(line));
        }
    }

    void oneRunAtATime()
    {
        LinkRig &rig = *m_rig;
        // The 500 ms delay keeps the first run busy while a second run is asked for.
        rig.backOffice.setResponse(TransactionPath, FakeHttpResponse::json(201, QJsonObject{}).withDelay(500));
        rig.bo->sendTransaction(newTransaction(QStringLiteral("slow")));
        QVERIFY(waitUntil([&] { return rig.backOffice.count(TransactionPath) == 1; }));
        // The sender's due-rows query; counting its debug lines counts the runs that actually read
        // the queue.
        const QString dueQuery = QStringLiteral("Executed query : SELECT * FROM Transactions WHERE sendStatus = 'PENDING' AND (sendSchedDate");
        const int reads = rig.log.count(QtDebugMsg, dueQuery);
        QVERIFY(reads > 0); // the query is the one the sender runs
        // Called while a run is in progress, this must not read the queue again, so the count
        // stays the same.
        rig.bo->processPendingTransactions();
        QCOMPARE(rig.log.count(QtDebugMsg, dueQuery), reads);
        QVERIFY(rig.settle());
        QCOMPARE(rig.backOffice.count(TransactionPath), 1);

        // With nothing due a run ends at once and the next one can send.
        rig.bo->processPendingTransactions();
        // "slow" is final, so this run finds nothing due and posts nothing.
        QCOMPARE(rig.backOffice.count(TransactionPath), 1);
        rig.bo->sendTransaction(newTransaction(QStringLiteral("next")));
        QVERIFY(rig.settle());
        QCOMPARE(sentUuids(), (QStringList{"slow", "next"}));
    }

    void sentWhileStopped()
    {
        LinkRig &rig = *m_rig;
        // A CardBO that was never started is Stopped, and sendTransaction is still expected to
        // deliver.
        QCOMPARE(rig.bo->state(), CardBO::Stopped);
        rig.bo->sendTransaction(newTransaction(QStringLiteral("stopped")));
        QVERIFY(rig.settle());
        QCOMPARE(rig.backOffice.delivered(), QStringList{"stopped"});
    }

    // A store that refuses to record an answer (full, or held by another program).
    void unrecordableSuccessEndsTheRun()
    {
        LinkRig &rig = *m_rig;
        QVERIFY(answerNotRecorded());
        QVERIFY(rig.log.contains(QtCriticalMsg, QStringLiteral("[Backend::CardBO] ERROR: Could not record the answer for transaction : stuck")));
        // Both rows stay PENDING: the OK for "stuck" could not be written, and "behind" was never
        // posted.
        QCOMPARE(rig.db->transCount(QStringLiteral("PENDING")), 2);

        // The back office took it: the next runs record that answer before anything else, and
        // send nothing while it cannot be recorded (the row still looks due).
        rig.bo->processPendingTransactions();
        QVERIFY(rig.settle());
        // While the trigger is still there, the held answer fails again and the run posts nothing
        // else.
        QCOMPARE(sentUuids(), QStringList{"stuck"});
        QVERIFY(sql(QStringLiteral("DROP TRIGGER refuseUpdates")));
        // With updates allowed again, the run writes the held answer first and then sends
        // "behind".
        rig.bo->processPendingTransactions();
        QVERIFY(rig.settle());
        QCOMPARE(sentUuids(), (QStringList{"stuck", "behind"}));
        QCOMPARE(row(QStringLiteral("stuck"))->sendDetails().sendStatus, QStringLiteral("OK"));
        // Still one attempt, which shows "stuck" was not posted a second time.
        QCOMPARE(row(QStringLiteral("stuck"))->sendDetails().sendAttempts, 1);
        QCOMPARE(rig.db->transCount(QStringLiteral("PENDING")), 0);
    }

    // An answer the store would not record is recorded as soon as the store takes writes
    // again, at the link's next step rather than at the sender's next run minutes later: a
    // program restarted meanwhile sends the transaction only once.
    void unrecordedAnswerRecordedAtTheNextStep_data()
    {
        QTest::addColumn<QString>("step");
        QTest::newRow("next tick") << "tick";
        QTest::newRow("start") << "start";
        QTest::newRow("stop") << "stop";
        QTest::newRow("teardown") << "teardown";
    }
    void unrecordedAnswerRecordedAtTheNextStep()
    {
        QFETCH(QString, step);
        LinkRig &rig = *m_rig;
        QVERIFY(answerNotRecorded());
        // Tried while the store still refuses: nothing recorded, nothing lost.
        if (step == QLatin1String("tick") || step == QLatin1String("stop"))
            rig.bo->start();
        // Starting the link while updates are still refused must leave the row PENDING and keep
        // the answer held.
        QCOMPARE(row(QStringLiteral("stuck"))->sendDetails().sendStatus, QStringLiteral("PENDING"));
        QVERIFY(sql(QStringLiteral("DROP TRIGGER refuseUpdates")));

        if (step == QLatin1String("tick")) {
            // The link's own tick writes the held answer once updates are allowed, with no
            // explicit sending run.
            QVERIFY(waitUntil([&] { return row(QStringLiteral("stuck"))->sendDetails().sendStatus == QLatin1String("OK"); }));
            // What that tick sent is answered before the program goes.
            QVERIFY(rig.settle());
            // Stopped only after settle, so the requests made by that tick have been answered
            // first.
            rig.bo->stop();
        }
        else if (step == QLatin1String("start"))
            rig.bo->start();
        else if (step == QLatin1String("stop"))
            rig.bo->stop();
        else
            rig.bo.reset();
        // In all four cases the answer is written during the step itself, before any new run.
        QCOMPARE(row(QStringLiteral("stuck"))->sendDetails().sendStatus, QStringLiteral("OK"));
        QCOMPARE(row(QStringLiteral("stuck"))->sendDetails().sendAttempts, 1);
        // Only "behind" is still pending.
        QCOMPARE(rig.db->transCount(QStringLiteral("PENDING")), 1);

        // The program restarted: only the other one goes.
        rig.bo = std::make_unique<CardBO>(*rig.config, *rig.db, rig.terminal);
        // The new CardBO knows nothing of the held answer, but the stored OK keeps "stuck" from
        // going out again.
        rig.bo->processPendingTransactions();
        QVERIFY(rig.settle());
        QCOMPARE(sentUuids(), (QStringList{"stuck", "behind"}));
        QCOMPARE(rig.db->transCount(QStringLiteral("PENDING")), 0);
    }

    // The row of an answer kept unrecorded was removed meanwhile (by hand, another program):
    // nothing is left to record, nor to send again, and the others go.
    void unrecordedAnswerOfARowRemoved()
    {
        LinkRig &rig = *m_rig;
        QVERIFY(answerNotRecorded());
        QVERIFY(sql(QStringLiteral("DROP TRIGGER refuseUpdates")));
        // The row is deleted after its answer was received and before that answer could be
        // written.
        QVERIFY(sql(QStringLiteral("DELETE FROM Transactions WHERE uuid = 'stuck'")));

        // The run finds no row to update for the held answer, logs a warning and goes on to
        // "behind".
        rig.bo->processPendingTransactions();
        QVERIFY(rig.settle());
        QCOMPARE(sentUuids(), (QStringList{"stuck", "behind"}));
        QVERIFY(rig.log.contains(QtWarningMsg, QStringLiteral("[Backend::CardBO] WARN: Transaction gone before its answer was recorded : stuck")));
        QCOMPARE(rig.db->transCount(QStringLiteral("PENDING")), 0);
        // row returns null because the row is in neither the pending list nor the file.
        QVERIFY(!row(QStringLiteral("stuck")));
    }

    void unstorableTransactionIsReported()
    {
        LinkRig &rig = *m_rig;
        QVERIFY(rig.db->transAdd(newTransaction(QStringLiteral("twice"))));
        // Marks the stored row final, so it is not due and is never sent.
        QVERIFY(sql(QStringLiteral("UPDATE Transactions SET sendStatus = 'OK', sendSchedDate = NULL")));
        // Queuing a second transaction with the same uuid is expected to fail, which is logged,
        // and nothing is posted.
        rig.bo->sendTransaction(newTransaction(QStringLiteral("twice")));
        QVERIFY(rig.settle());
        QVERIFY(rig.log.contains(QtCriticalMsg, QStringLiteral("[Backend::CardBO] ERROR: Could not queue transaction : twice")));
        QCOMPARE(rig.backOffice.count(TransactionPath), 0);
    }

    void nothingLostAcrossACrash()
    {
        LinkRig &rig = *m_rig;
        const QString uuid = Transaction::createUid();
        QProcess child;
        // STORE_CHILD is the child program's path, taken from a build-time macro. Its arguments
        // are the store directory, the uuid to queue and the API key to store.
        child.setProgram(QStringLiteral(STORE_CHILD));
        child.setArguments({rig.dir.path(), uuid, QStringLiteral("child-key-77")});
        child.start();
        QVERIFY(child.waitForStarted(10000));
        QVERIFY(waitUntil([&] { return child.canReadLine() || child.state() != QProcess::Running; }, 20000));
        // The child prints "queued" before it is killed, so the kill comes only after that point.
        QCOMPARE(child.readLine(), QByteArray("queued\n"));
        // Killing the child leaves no chance of an orderly shutdown, which the CrashExit check
        // confirms.
        child.kill();
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // Started again on the same store: the key is there and the transaction goes out once.
        rig.bo.reset();
        // The CardBO was reset first because it was built on a reference to this Database.
        rig.db.reset();
        rig.db = std::make_unique<Backend::Database>(*rig.config);
        rig.bo = std::make_unique<CardBO>(*rig.config, *rig.db, rig.terminal);
        // The key the child wrote must still be in the store after the crash.
        QCOMPARE(rig.storedKey(), QStringLiteral("child-key-77"));
        // The fake back office must now accept the child's key for the transaction post to
        // succeed.
        rig.backOffice.setApiKey(QStringLiteral("child-key-77"));
        rig.bo->processPendingTransactions();
        QVERIFY(rig.settle());
        // A second run must find nothing due, so the transaction is delivered and counted exactly
        // once.
        rig.bo->processPendingTransactions();
        QVERIFY(rig.settle());
        QCOMPARE(rig.backOffice.delivered(), QStringList{uuid});
        QCOMPARE(rig.backOffice.count(TransactionPath), 1);
        QCOMPARE(rig.db->transCount(QStringLiteral("OK")), 1);
    }
};

// Runs the tests under a core application without a GUI, which gives the event loop the network
// code and timers need.
QTEST_GUILESS_MAIN(tst_CardBO_transactions)
#include "tst_CardBO_transactions.moc"

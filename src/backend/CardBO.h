#pragma once

#include "async/Deferred.h"
#include "async/ThreadWorker.h"
#include "backend/Database.h"
#include "backend/Transaction.h"
#include "transport/HttpClient.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <array>
#include <functional>
#include <optional>

class Config;

namespace Backend {

class WorkerJob;
class TerminalView;

// The terminal's link with the back office over HTTPS with a client certificate: registration
// and API key, reference data, heartbeats and what their answers announce, update progress,
// and the delivery of queued transactions. A tick timer drives a small state machine.
class CardBO : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QDateTime lastComms READ lastComms NOTIFY lastCommsChanged)

public:
    // The numbers travel in the terminal's status document.
    enum State { Init = 0, NotRegistered = 1, Online = 2, Error = 3, Stopped = 4 };
    Q_ENUM(State)

    CardBO(Config &config, Database &database, TerminalView &terminal, QObject *parent = nullptr);
    ~CardBO() override;

    State state() const { return m_state; }
    QString reason() const { return m_reason; }
    QDateTime lastComms() const { return m_lastComms; }
    // The blacklist version last applied; empty when none.
    QString blacklisVer() const;
    // The interval the next tick comes after (the one the last tick armed).
    int tickInterval() const { return m_tickTimer.interval(); }
    // The interval of a tick that sets none of its own (Init, NotRegistered, Online without a
    // heartbeat interval): 30 s; a test sets a shorter one.
    void setDefaultTickInterval(int msec) { m_defaultTickInterval = msec; }
    // The transaction sender's waits: its timer (120 s) and the retry delays by attempts (60 s,
    // 15 min, 1 h, then the longest); a test sets shorter ones, so that its retries come in seconds.
    void setSenderTiming(int intervalMsec, const std::array<int, 4> &retrySec);
    // While a blacklist is fetched and applied; one at a time.
    bool blacklistUpdating() const { return !m_blacklistJob.isNull(); }
    // While reference data is fetched and stored; one at a time.
    bool dataUpdating() const { return !m_dataJob.isNull(); }

    static QString stateToStr(State state);

    Deferred<> registerDevice();
    // Fetched, read and stored on the blacklist's thread: up to 4 MiB of records, a lane's
    // worth of time on its own thread. Refused while another runs.
    Deferred<> updateData();
    Deferred<> heartbeat();
    // Fetched, read and applied on a thread of its own: a list of millions of uids takes
    // seconds, which the lane's thread cannot spare. Refused while another update runs. A
    // version refused for what its JSON holds is not fetched again by the heartbeat; another
    // is. A body that is no JSON document is a fetch that failed, tried again.
    Deferred<> updateBlacklist(const QString &version);
    Deferred<> clearProgress();
    Deferred<> transmitTransaction(Transaction::Ptr trans);

    // The heartbeat's list of settings.
    QJsonArray configToJson() const;
    static bool shouldExclude(const QString &key);
    static QString mapType(QVariant::Type type);
    static QList<Database::DataRecord> parseData(const QJsonArray &array);

    static bool shouldRetransmit(int status, const QJsonValue &body);
    // Whether a progress report answered with `status` (0: no answer) is to be told again: as a
    // transaction is sent again.
    static bool progressToldAgain(int status);
    QDateTime nextSendDate(Transaction::Ptr trans) const;

public slots:
    void start();
    void stop();
    void sendTransaction(Transaction::Ptr trans);
    // Reports the progress of a software update. Resolved once the back office has settled this
    // report for good, whenever its answer comes (a stop() and start() meanwhile too): taken, or
    // refused in a way that will not change (logged with its answer). Rejected when it is to be
    // told again: not sent (given way to a later status, too many waiting), no answer, or an
    // answer that may change (see progressToldAgain).
    Deferred<> sendProgress(const QString &operation, int percent);
    // Sends the due transactions one after another, the one scheduled first first.
    void processPendingTransactions();
    // One step of the state machine; the tick timer runs it.
    void onTick();

signals:
    void stateChanged();
    void lastCommsChanged();

private:
    // An answer handler: false when the answer cannot be taken, which fails the operation.
    using AnswerHandler = std::function<bool(int status, const QJsonValue &body)>;
    // What becomes of an answer to a request of an earlier run (made before a stop()): set
    // aside, handled with the operation failed, or the operation's outcome as if it were
    // current (what the back office took, it has).
    enum class LateAnswer { Ignored, Handled, Counted };

    void initClient();
    void setUpClient(HttpClient &client) const;
    void initTimer();
    QUrl createUrl(const QString &path) const;
    // Sends a GET for `job` from the worker's thread with a client of the job's own, and hands
    // its answer to `take` there once the client has let go of it; `take` settles the job's
    // outcome. False when it could not be started.
    bool startInWorker(const QSharedPointer<WorkerJob> &job, const QUrl &url, qint64 maxBytes, qint64 maxValues,
                       const QString &received, const std::function<void(int status, QJsonValue body)> &take,
                       HttpClient::Expect expect = HttpClient::Expect::Any);
    // The job is given up: a step under way stops at its next look, an answer that comes is
    // set aside; with `dropRequest` a request on its way goes at once with its client.
    void cancelJob(const QSharedPointer<WorkerJob> &job, bool dropRequest);
    // The operation fails for a late answer even when it is handled (its follow-up belongs to
    // the run that is over), unless the answer is counted.
    Deferred<> request(HttpClient::Result exchange, const QString &operation, AnswerHandler handler,
                       LateAnswer late = LateAnswer::Ignored);
    // Between start() and stop(), the tick in progress included.
    bool running() const;
    // Whether an answer to a request made in run `run` may still act.
    bool accepts(quint64 run, const QString &operation) const;

    void processStateInit();
    void processStateNotRegistered();
    void processStateOnline();
    bool checkTerminalReady();
    // Whether the reference data failed too often to wait for it: the link goes on without it.
    bool dataMissing() const;
    // The reason of the Online state: whether the reference data is missing.
    QString onlineReason() const;
    bool checkTerminalRegistered();
    void setState(State state, const QString &reason);

    void handleErrorResponse(int status, const QJsonValue &body);
    bool handleRegisterResponse(int status, const QJsonValue &body);
    bool handleHeartbeatResponse(int status, const QJsonValue &body);
    bool handleTransResponse(Transaction::Ptr trans, int status, const QJsonValue &body);
    void applyConfig(const QJsonArray &config);
    void updateLastComms();
    // Records the answers read whose record the store refused, oldest first; false while one
    // still cannot be.
    bool recordAnswers();
    void putProgress(const QString &operation, int percent, const QList<Deferred<>> &waiting);
    void progressDone();

    QJsonObject heartbeatDocument() const;
    QJsonValue cardLevelToJson() const;
    QJsonObject networkToJson() const;
    QJsonArray statusToJson() const;
    QString softwareVersion() const;

    void onConfigChanged(const QVariantMap &changes);
    void onParamChanged(const QString &key, const QVariant &value);

    Config &m_config;
    Database &m_database;
    TerminalView &m_terminal;
    State m_state = Stopped;
    QString m_reason;
    QDateTime m_lastComms;
    HttpClient m_client;
    QTimer m_tickTimer;
    QTimer m_transTimer;
    int m_defaultTickInterval;
    std::array<int, 4> m_retryDelays;
    // Set while a transaction is on its way: one at a time.
    bool m_sending = false;
    // Answers read whose record the store refused, oldest first: recorded before anything else goes.
    QList<Transaction::Ptr> m_unrecorded;
    // Set while a tick of the link's runs (its single-shot timer is idle then).
    bool m_ticking = false;
    // Counts start() and stop(): an answer to a request of an earlier run changes nothing.
    quint64 m_run = 0;
    // Where blacklists and reference data are fetched and taken in, started with the first;
    // and the updates under way, shared with it.
    std::optional<ThreadWorker> m_worker;
    QSharedPointer<WorkerJob> m_blacklistJob;
    QSharedPointer<WorkerJob> m_dataJob;
    // Fetches of the reference data that failed in a row, counted up to the bound.
    int m_dataFailures = 0;
    // The blacklist version last refused for what its answer held: fetched again, it would
    // be the same answer (up to 64 MiB, seconds to read) at every heartbeat.
    QString m_refusedBlacklist;
    // Progress reports: one on its way at a time; those that come meanwhile wait in order. The
    // status of an install under way waiting last gives way to the next report (its callers
    // learn it was not sent); the end of an install never does, nor is it merged with another.
    struct ProgressReport
    {
        QString operation;
        int percent = 0;
        QList<Deferred<>> callers;
    };
    bool m_progressSending = false;
    QList<ProgressReport> m_progressWaiting;
};

} // namespace Backend

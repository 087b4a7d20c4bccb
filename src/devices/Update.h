#pragma once

#include "transport/MqttDevice.h"

#include <QJsonObject>
#include <QString>
#include <QTimer>

namespace manager {

// Client of the software update service: mirrors its installed and pending
// versions, its state and the progress of a running update, and asks it to
// check for, download and install updates. The service does the work.
class Update : public MqttDevice
{
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString current READ current NOTIFY currentChanged)
    Q_PROPERTY(QString pending READ pending NOTIFY pendingChanged)
    Q_PROPERTY(QString progressMessage READ progressMessage NOTIFY progressMessageChanged)
    Q_PROPERTY(int progressPercent READ progressPercent NOTIFY progressPercentChanged)

public:
    Update(MqttClient &mqtt, const QString &topic, QObject *parent = nullptr);
    ~Update() override;

    QString status() const { return m_status; }
    // The installed version; empty when the service reports none ("0").
    QString current() const { return m_current; }
    QString pending() const { return m_pending; }
    QString progressMessage() const { return m_progressMessage; }
    int progressPercent() const { return m_progressPercent; }
    // The progress code of a download or install under way.
    static constexpr int RunningCode = 101;
    // What the client knows of installs, kept by its owner across restarts and given back before
    // the first session: RunningCode while a download or install is under way since the last end
    // (the service said so, or was asked to), else the code of the last end (0: none). An end is
    // news only while one is under way: a kept copy of an old end, after a new session or a
    // restart, is not.
    int installCode() const { return m_installCode; }
    void setInstallCode(int code) { m_installCode = code; }
    bool underWay() const { return runs(m_installCode); }
    // The status a progress code ends an install with; empty for one that ends none.
    static QString codeStatus(int code);
    // A code of a download or install under way.
    static bool runs(int code);

public slots:
    void check();
    void install();
    void trigger(const QString &version, const QString &uri, const QString &checksum = QString());

signals:
    void statusChanged();
    void currentChanged();
    void pendingChanged();
    void progressMessageChanged();
    void progressPercentChanged();
    // Told at once: its owner keeps it before anything else happens.
    void installCodeChanged();
    // An install ended, told once for each: `code` is its progress code.
    void installEnded(int code);

protected:
    void logParseError(const QString &topic, const QByteArray &payload, const QString &error) const override;

private:
    void refresh();
    void onMqttDisconnected();
    void onStatusReceived(const QJsonObject &document);
    // Its status said it (or its update manager) stopped, or was cleared.
    void onServiceGone();
    void onProgressReceived(const QJsonObject &document);
    void checkTimerExpired();

    // The service said so in this session (its status, a will, a cleared status).
    bool serviceDown() const;
    void setStatus(const QString &status);
    void setCurrent(const QString &current);
    void setPending(const QString &pending);
    void setProgressMessage(const QString &message);
    void setProgressPercent(int percent);
    void setInstallCodeNow(int code);
    void takeProgress(const QJsonObject &document);
    void markUnderWay();

    QString m_status = QStringLiteral("Disconnected");
    QString m_current;
    QString m_pending;
    QString m_progressMessage;
    int m_progressPercent = 0;
    int m_installCode = 0;
    // The last end heard, as it came. The broker hands it out again at a new session while the
    // next download runs: held until the service's status tells whether that download still runs.
    QJsonObject m_lastEnd;
    QJsonObject m_heldEnd;
    QTimer m_checkTimer;
    // The service spoke (a status document) since the running check went out.
    bool m_checkAnswered = false;
};

} // namespace manager

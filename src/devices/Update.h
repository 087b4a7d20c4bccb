#pragma once

#include "transport/MqttDevice.h"

#include <QJsonObject>
#include <QString>
#include <QTimer>

#include <optional>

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
    // the first session. It follows the service's own word as it speaks (never a copy the broker
    // kept, nor a command sent): a "Downloading" or "Installing" status, or a running code, puts
    // a download or an install under way; a status that says neither (idle again) ends it; an end
    // code ends it too and becomes the last end.
    struct Installs
    {
        enum class Running { None, Download, Install };
        Running running = Running::None;
        // The code of the last end heard; 0 for none.
        int lastEnd = 0;
        // The service's last status as it spoke: its state and its installed and pending versions.
        // The same status said again tells nothing new (no new install starts by it).
        QString state;
        QString version;
        QString pending;

        bool operator==(const Installs &other) const
        {
            return running == other.running && lastEnd == other.lastEnd && state == other.state
                && version == other.version && pending == other.pending;
        }
        bool operator!=(const Installs &other) const { return !(*this == other); }
    };
    Installs installs() const { return m_installs; }
    void setInstalls(const Installs &installs);
    bool underWay() const { return m_installs.running != Installs::Running::None; }
    // RunningCode while a download or install is under way, else the last end's code (0: none).
    int installCode() const { return underWay() ? RunningCode : m_installs.lastEnd; }
    // The installed version the service reported in this session (a status it sent as it spoke);
    // none before it has. What a download is asked for against.
    std::optional<QString> reportedVersion() const { return m_reported; }
    // The status an install ends with for a progress code; empty for one that ends none.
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
    void installsChanged();
    // An install ended, told once for each: `code` is its progress code. installs() holds it
    // as the last end already, so that the end and what is known with it are kept together.
    void installEnded(int code);

protected:
    void logParseError(const QString &topic, const QByteArray &payload, const QString &error) const override;

private:
    void refresh();
    void onSessionStarted();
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
    void takeProgress(const QJsonObject &document);
    // An end heard: the last end now, nothing under way; announced when `news`.
    void takeEnd(const QJsonObject &document, bool news);
    // The kept end held for the service's status, judged by what it says now: its installed
    // version and its state.
    void judgeHeldEnd(const QString &version, const QString &state);
    // A kept progress report that is no news.
    void ignoreKept() const;
    void changeInstalls(const Installs &installs);

    QString m_status = QStringLiteral("Disconnected");
    QString m_current;
    QString m_pending;
    QString m_progressMessage;
    int m_progressPercent = 0;
    Installs m_installs;
    // What was known of installs as the session began (when the terminal went away): a kept end
    // is judged by it.
    Installs m_atSession;
    // Since the last end the service said something ran, or the terminal asked for an install:
    // the next end it says is a new one even when it repeats the last.
    bool m_newSinceEnd = false;
    // A kept end like the last one heard, or with nothing under way to end: it waits for the
    // service's status in this session to tell whether what ran ended while nobody listened.
    QJsonObject m_heldEnd;
    std::optional<QString> m_reported;
    QTimer m_checkTimer;
    // The service spoke (a status document) since the running check went out.
    bool m_checkAnswered = false;
};

} // namespace manager

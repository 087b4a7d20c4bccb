/*
 * Simulates an update manager that takes plain messages and answers only by publishing "/status"
 * and "/progress" documents. It keeps the installed version, a pending version and an available
 * version: check copies available into pending when they differ, trigger puts the body's version
 * into pending after download progress, and install moves pending into the installed version.
 * Commands are ignored while offline or with the manager not running, and a scripted refusal
 * appears as a progress document.
 */
#include "fakes/FakeUpdateService.h"

FakeUpdateService::FakeUpdateService(const QString &base, QObject *parent)
    : FakeService(base, QStringLiteral("fake-update"), parent)
{
    // Registering them lets the base accept these plain messages, which reach handle() with an
    // empty id.
    for (const char *command : {"status/get", "check", "install", "trigger"})
        takeCommand(QString::fromLatin1(command));
}

void FakeUpdateService::setServiceOnline(bool online)
{
    m_online = online;
    publishStatus();
}

void FakeUpdateService::setUpdatemanRunning(bool running)
{
    m_updateman = running;
    publishStatus();
}

void FakeUpdateService::publishStatus()
{
    // Three status shapes: offline, online without the manager, and full. Only the full one emits
    // statusPublished.
    if (!m_online) {
        publish(QStringLiteral("/status"), QJsonObject{{QStringLiteral("service"), false}}, m_statusRetained);
        return;
    }
    if (!m_updateman) {
        publish(QStringLiteral("/status"), QJsonObject{{QStringLiteral("service"), true}, {QStringLiteral("updateman"), false}},
                m_statusRetained);
        return;
    }
    publish(QStringLiteral("/status"), QJsonObject{
                                           {QStringLiteral("service"), true},
                                           {QStringLiteral("updateman"), true},
                                           {QStringLiteral("version"), m_version},
                                           {QStringLiteral("pending"), m_pending},
                                           {QStringLiteral("state"), m_state},
                                       },
            m_statusRetained);
    emit statusPublished(m_state);
}

void FakeUpdateService::publishProgress(int code, int percent, const QString &description, bool retain)
{
    publish(QStringLiteral("/progress"),
            QJsonObject{
                {QStringLiteral("progress"), code},
                {QStringLiteral("percent"), percent},
                {QStringLiteral("description"), description},
            },
            retain);
    emit progressPublished(code, percent, description, retain);
}

void FakeUpdateService::handle(const Request &request)
{
    if (!m_online || !m_updateman)
        return;
    const QString &command = request.command;
    if (command == QLatin1String("status/get")) {
        publishStatus();
    } else if (command == QLatin1String("check")) {
        // Example: version "1.0" with "1.1" available makes "1.1" pending; an empty or equal
        // available version leaves pending as it was.
        if (!m_available.isEmpty() && m_available != m_version)
            m_pending = m_available;
        publishStatus();
    } else if (command == QLatin1String("trigger")) {
        // The body's "v" becomes pending even when empty, after download progress at 50 and 100
        // percent with code 101.
        const QString version = request.body.value(QStringLiteral("v")).toString();
        publishProgress(101, 50, QStringLiteral("Downloading"));
        publishProgress(101, 100, QStringLiteral("Downloading"));
        m_pending = version;
        publishStatus();
    } else if (command == QLatin1String("install")) {
        // With nothing pending, install publishes nothing.
        if (m_pending.isEmpty())
            return;
        publishProgress(101, 50, QStringLiteral("Installing"));
        publishProgress(204, 100, QStringLiteral("Installed"));
        m_version = m_pending;
        m_pending.clear();
        publishStatus();
    }
}

void FakeUpdateService::refused(const Request &, int code, const QString &description)
{
    // The refusal code becomes the progress code, at 0 percent.
    publishProgress(code, 0, description);
}

#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

// Another program on the terminal holding the store: a connection of its own on a thread of its
// own takes the write lock and keeps it for a while (a backup, a technician's shell), whatever
// the test's thread is doing meanwhile.
class StoreHolder
{
public:
    explicit StoreHolder(const QString &path)
        : m_path(path)
    {
    }
    ~StoreHolder() { wait(); }
    StoreHolder(const StoreHolder &) = delete;
    StoreHolder &operator=(const StoreHolder &) = delete;

    // Takes the lock and keeps it `msec`; false when it could not be taken within `msec`.
    bool hold(int msec)
    {
        wait();
        m_taken = false;
        m_done = false;
        m_thread.reset(QThread::create([this, msec] { run(msec); }));
        m_thread->start();
        while (!m_taken && !m_done)
            QThread::usleep(200);
        return m_taken;
    }
    bool holding() const { return m_taken && !m_done; }
    void wait()
    {
        if (m_thread)
            m_thread->wait();
        m_thread.reset();
    }

private:
    void run(int msec)
    {
        const QString name = QStringLiteral("holder-%1").arg(quintptr(this));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(m_path);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(msec));
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec(QStringLiteral("BEGIN EXCLUSIVE"))) {
                    m_taken = true;
                    QThread::msleep(msec);
                    q.exec(QStringLiteral("ROLLBACK"));
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        m_done = true;
    }

    QString m_path;
    std::unique_ptr<QThread> m_thread;
    std::atomic_bool m_taken{false};
    std::atomic_bool m_done{false};
};

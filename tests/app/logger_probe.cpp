// Drives the process logger from its arguments, one step each, so that tests
// can read what it writes to stderr and to syslog.
//   level=N  levelEnum=N  stderr=0|1  syslog=0|1  color=0|1
//   emit     one message of each type, plus a "qt." and an own category warning
//   jump     log, move the wall clock back a day (clock shim), log again
//   secret   register the secret names and log lines that quote or merely contain a secret
//   threads  four threads log 200 long lines each at the same time
//   fatal    end with a fatal message
//   atexit   log a line carrying a password after static objects are gone (first step)
#include "app/Logger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>
#include <QThread>

#include <cstdlib>

Q_LOGGING_CATEGORY(qtProbe, "qt.probe")
Q_LOGGING_CATEGORY(ownProbe, "vorn.probe")

namespace {
void logAtExit()
{
    qInfo().noquote() << "at exit, password=s3cr3t";
}
} // namespace

int main(int argc, char **argv)
{
    // Registered before anything the logger builds lazily: runs after it is torn down.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "atexit") == 0)
            std::atexit(logAtExit);
    }
    QCoreApplication app(argc, argv);
    manager::Logger *logger = manager::Logger::instance();
    const QStringList steps = app.arguments().mid(1);
    for (const QString &step : steps) {
        const QString name = step.section('=', 0, 0);
        const int value = step.section('=', 1).toInt();
        if (name == "level") {
            logger->setLevel(value);
        } else if (name == "levelEnum") {
            logger->setLevel(manager::Logger::Level(value));
        } else if (name == "stderr") {
            logger->setStderr(value);
        } else if (name == "syslog") {
            logger->setSyslog(value);
        } else if (name == "color") {
            logger->setColor(value);
        } else if (name == "emit") {
            qDebug() << "debug line";
            qInfo() << "info line";
            qWarning() << "warning line";
            qCritical() << "critical line";
            qCWarning(qtProbe) << "qt warning line";
            qCWarning(ownProbe) << "own warning line";
        } else if (name == "jump") {
            const qint64 before = QDateTime::currentMSecsSinceEpoch();
            qInfo() << "before jump";
            qputenv("VORN_CLOCK_SHIFT_SEC", "-86400");
            const qint64 after = QDateTime::currentMSecsSinceEpoch();
            qInfo().nospace() << "after jump, wall clock moved " << (after - before) / 1000 << " s";
        } else if (name == "secret") {
            manager::Logger::setSecretNames({"mqtt/password", "password"});
            qInfo().noquote() << "[Config]  mqtt/password : s3cr3t";
            qInfo().noquote() << "Config changed : {\"mqtt\": {\"password\": \"other\"}}";
            qInfo().noquote() << "url https://vesk:tulp@10.0.0.5:8000?password=s3cr3t";
            // A password "vesk" must not mangle topics and URLs that merely hold the word.
            qInfo().noquote() << "typed s3cr3t on vesk/rfid at https://vesk:tulp@10.0.0.5, pin 8306";
        } else if (name == "threads") {
            QList<QThread *> threads;
            for (int t = 0; t < 4; ++t) {
                threads << QThread::create([t] {
                    const QString payload(300, QChar('a' + t));
                    for (int i = 0; i < 200; ++i)
                        qInfo().noquote().nospace() << "thread " << t << " line " << i << " " << payload;
                });
            }
            for (QThread *thread : qAsConst(threads))
                thread->start();
            for (QThread *thread : qAsConst(threads)) {
                thread->wait();
                delete thread;
            }
        } else if (name == "fatal") {
            qFatal("fatal line");
        }
    }
    return 0;
}

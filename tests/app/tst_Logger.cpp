#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "app/LogQuote.h"
#include "app/Logger.h"

#include "fakes/AwkwardPasswords.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The logger is process-wide (it installs the message handler for good), so
// each case drives it in a child process and reads what comes out.
namespace {

const QString kEsc = QStringLiteral("\033");

struct Run
{
    QStringList lines; // stderr, time stamps removed
    QList<double> stamps;
    QByteArray rawStderr;
    QProcess::ExitStatus status = QProcess::NormalExit;
    int exitCode = -1;
};

Run parse(QProcess &process)
{
    Run run;
    run.rawStderr = process.readAllStandardError();
    run.status = process.exitStatus();
    run.exitCode = process.exitCode();
    static const QRegularExpression stamped(QStringLiteral("^\\[([ 0-9]{4}[0-9]\\.[0-9]{3})\\] (.*)$"));
    for (const QByteArray &raw : run.rawStderr.split('\n')) {
        if (raw.isEmpty())
            continue;
        const QRegularExpressionMatch m = stamped.match(QString::fromUtf8(raw));
        if (!m.hasMatch()) {
            run.lines << "UNSTAMPED: " + QString::fromUtf8(raw);
            continue;
        }
        run.stamps << m.captured(1).trimmed().toDouble();
        run.lines << m.captured(2);
    }
    return run;
}

Run runProbe(const QStringList &steps, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(LOGGER_PROBE, steps);
    if (!process.waitForFinished(30000))
        qWarning() << "probe did not finish";
    return parse(process);
}

const QStringList kAll = {"debug line", "info line", "warning line", "critical line", "qt warning line",
                          "own warning line"};

} // namespace

class tst_Logger : public QObject
{
    Q_OBJECT

private slots:
    void levelsAndPatterns_data();
    void levelsAndPatterns();
    void stampsStartAtZeroAndKeepFormat();
    void stampsIgnoreWallClockJumps();
    void secretsAreMaskedWhereQuoted();
    void quotedSecretsAreMaskedWhole_data();
    void quotedSecretsAreMaskedWhole();
    void urlUserInfoMasked_data();
    void urlUserInfoMasked();
    void awkwardPasswordsMasked_data();
    void awkwardPasswordsMasked();
    void linesAfterStaticTeardown();
    void linesFromThreadsNeverInterleave();
    void fatalIsWrittenThenAborts();
    void syslogLines_data();
    void syslogLines();
};

void tst_Logger::levelsAndPatterns_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");

    const QStringList plain = {"stderr=1", "syslog=0"};
    QTest::newRow("level 0") << plain + QStringList{"level=0", "emit"} << QStringList{"critical line"};
    QTest::newRow("level 1") << plain + QStringList{"level=1", "emit"}
                             << QStringList{"warning line", "critical line", "own warning line"};
    QTest::newRow("default level 2") << plain + QStringList{"emit"}
                                     << QStringList{"info line", "warning line", "critical line", "own warning line"};
    QTest::newRow("level 3") << plain + QStringList{"level=3", "emit"}
                             << QStringList{"debug line", "info line", "warning line", "critical line",
                                            "own warning line"};
    QTest::newRow("level 4 adds qt categories") << plain + QStringList{"level=4", "emit"} << kAll;
    QTest::newRow("int 7 means 2") << plain + QStringList{"level=4", "level=7", "emit"}
                                   << QStringList{"info line", "warning line", "critical line", "own warning line"};
    QTest::newRow("int -1 means 2") << plain + QStringList{"level=0", "level=-1", "emit"}
                                    << QStringList{"info line", "warning line", "critical line", "own warning line"};
    QTest::newRow("enum 7 changes nothing") << plain + QStringList{"level=3", "levelEnum=7", "emit"}
                                            << QStringList{"debug line", "info line", "warning line",
                                                           "critical line", "own warning line"};
    QTest::newRow("stderr off") << QStringList{"syslog=0", "level=4", "emit"} << QStringList{};
    QTest::newRow("colour") << plain + QStringList{"level=4", "color=1", "emit"}
                            << QStringList{kEsc + "[35mdebug line" + kEsc + "[39m",
                                           "info line",
                                           kEsc + "[33mwarning line" + kEsc + "[39m",
                                           kEsc + "[31mcritical line" + kEsc + "[39m",
                                           "[qt.probe] " + kEsc + "[33mqt warning line" + kEsc + "[39m",
                                           "[vorn.probe] " + kEsc + "[33mown warning line" + kEsc + "[39m"};
    QTest::newRow("colour off again") << plain + QStringList{"level=4", "color=1", "color=0", "emit"} << kAll;
}

void tst_Logger::levelsAndPatterns()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    const Run run = runProbe(steps);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines, expected);
}

void tst_Logger::stampsStartAtZeroAndKeepFormat()
{
    const Run run = runProbe({"stderr=1", "syslog=0", "level=4", "emit", "emit"});
    QCOMPARE(run.lines.size(), 12);
    QVERIFY(run.stamps.first() < 1.0);
    QVERIFY(run.rawStderr.startsWith("[    0."));
    for (int i = 1; i < run.stamps.size(); ++i)
        QVERIFY(run.stamps.at(i) >= run.stamps.at(i - 1));
}

void tst_Logger::stampsIgnoreWallClockJumps()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_PRELOAD", CLOCK_SHIFT_LIB);
    const Run run = runProbe({"stderr=1", "syslog=0", "jump"}, env);
    QCOMPARE(run.lines.size(), 2);
    QCOMPARE(run.lines.at(0), QString("before jump"));
    // The shim really moved the wall clock back by a day...
    const QRegularExpressionMatch moved =
        QRegularExpression("^after jump, wall clock moved (-?\\d+) s$").match(run.lines.at(1));
    QVERIFY2(moved.hasMatch() && moved.captured(1).toInt() < -86000, qPrintable(run.lines.at(1)));
    // ...and the time stamps did not follow it.
    QVERIFY(run.stamps.at(1) >= run.stamps.at(0));
    QVERIFY(run.stamps.at(1) < 60);
}

void tst_Logger::secretsAreMaskedWhereQuoted()
{
    const Run run = runProbe({"stderr=1", "syslog=0", "secret"});
    QCOMPARE(run.lines, (QStringList{"[Config]  mqtt/password : ****",
                                     "Config changed : {\"mqtt\": {\"password\": \"****\"}}",
                                     "url https://****@10.0.0.5:8000?password=****",
                                     "typed s3cr3t on vesk/rfid at https://****@10.0.0.5, pin 8306"}));
}

void tst_Logger::quotedSecretsAreMaskedWhole_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("masked");

    QTest::newRow("blank inside") << R"({"password":"my secret","host":"h"})" << R"({"password":"****","host":"h"})";
    QTest::newRow("comma and brace inside") << R"({"mqtt": {"password": "a,b}c", "port": 1})"
                                            << R"({"mqtt": {"password": "****", "port": 1})";
    QTest::newRow("escaped quote inside") << R"({"settingsPin":"12\" 34"})" << R"({"settingsPin":"****"})";
    QTest::newRow("quote never closed") << R"(password: "ab cd)" << R"(password: "****)";
    QTest::newRow("empty") << R"({"password":""})" << R"({"password":""})";
    QTest::newRow("unquoted") << "password=abc, next" << "password=****, next";
}

// A quoted secret shows no part of itself, whatever it holds.
void tst_Logger::quotedSecretsAreMaskedWhole()
{
    QFETCH(QString, line);
    QFETCH(QString, masked);

    manager::Logger::setSecretNames({"mqtt/password", "password", "gui/settingsPin", "settingsPin"});
    QCOMPARE(manager::Logger::mask(line), masked);
}

void tst_Logger::urlUserInfoMasked_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("masked");

    QTest::newRow("camera") << "alpr1 : https://vesk:tulp@10.0.0.5:8000" << "alpr1 : https://****@10.0.0.5:8000";
    QTest::newRow("user only") << "rtsp://admin@cam/stream" << "rtsp://****@cam/stream";
    QTest::newRow("two in a body")
        << R"(Data : "{\"value\":\"http://a:b@h1\"},{\"value\":\"https://c:d@h2:1/p?q=x@y\"}")"
        << R"(Data : "{\"value\":\"http://****@h1\"},{\"value\":\"https://****@h2:1/p?q=x@y\"}")";
    QTest::newRow("an @ in the path only") << "https://host/a@b" << "https://host/a@b";
    QTest::newRow("no user-info") << "https://10.0.0.5:8000/snap and mail a@b" << "https://10.0.0.5:8000/snap and mail a@b";
    // A password may hold a blank: without a path, an "@" later in the line ends the user-info.
    QTest::newRow("no user-info, no path") << "https://10.0.0.5:8000 and mail a@b" << "https://****@b";
    QTest::newRow("already masked") << "https://****@h" << "https://****@h";
}

// A URL's user-info is masked wherever a line carries it: the heartbeat body and a
// publication's debug line show camera and back-office URLs.
void tst_Logger::urlUserInfoMasked()
{
    QFETCH(QString, line);
    QFETCH(QString, masked);
    manager::Logger::setSecretNames({});
    QCOMPARE(manager::Logger::mask(line), masked);
}

void tst_Logger::awkwardPasswordsMasked_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("tail");

    for (const AwkwardPassword &pw : awkwardPasswords()) {
        const QString url = QStringLiteral("https://%1@10.0.0.5:8000").arg(pw.userInfo());
        const QString json = AwkwardPassword::inJson(url);
        const auto row = [&](const char *where, const QString &line) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(pw.name, QLatin1String(where))))
                << line << pw.password << pw.head << pw.tail;
        };
        row("printed setting", QStringLiteral("[Config]  cameras/alpr1 : ") + url);
        row("body", QStringLiteral("[HttpClient] Data : {\"config\":[{\"name\":\"cameras/alpr1\",\"value\":\"%1\"},"
                                   "{\"name\":\"cameras/numberOfRetries\",\"value\":3}]}")
                        .arg(json));
        row("answer, last member", QStringLiteral("[Backend::CardBO] {\"config\":[{\"name\":\"cameras/ccr2\",\"value\":\"%1\"}],"
                                                  "\"configUpdatedAt\":\"2001-01-01T00:00:00Z\"}")
                                       .arg(json));
        row("with a path", QStringLiteral("[HttpClient] Performing GET request : %1/api/v1/x?a=b").arg(url));
        row("words after", QStringLiteral("[CameraManager] ERROR: Camera url without port : %1 (left out)").arg(url));
    }
}

// Whatever the password holds, the user-info ends at the last "@" before the path: a blank,
// a quote or a backslash in it (escaped or not) shows no part of it. Nor does a line whose
// quoted text was cut short, wherever the cut falls: before the "@", inside the password, or
// between two "@" of it.
void tst_Logger::awkwardPasswordsMasked()
{
    QFETCH(QString, line);
    QFETCH(QString, password);
    QFETCH(QString, head);
    QFETCH(QString, tail);
    manager::Logger::setSecretNames({});
    const QString masked = manager::Logger::mask(line);
    QVERIFY2(masked.contains(QLatin1String("https://****@10.0.0.5")), qPrintable(masked));
    QVERIFY2(!masked.contains(head) && !masked.contains(tail), qPrintable(masked));

    for (int limit = 0; limit <= line.toUtf8().size(); ++limit) {
        const QString written = manager::Logger::mask(LogQuote::quote(line, limit));
        for (int i = 0; i + 3 <= password.size(); ++i)
            QVERIFY2(!written.contains(password.mid(i, 3)), qPrintable(QStringLiteral("cut at %1: %2").arg(limit).arg(written)));
    }
}

// Lines still come after static objects are destroyed (plugins unloading at
// exit); the handler must not touch anything that is gone by then. Freed
// memory is overwritten so that a use after free shows.
void tst_Logger::linesAfterStaticTeardown()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MALLOC_PERTURB_", "165");
    const Run run = runProbe({"atexit", "stderr=1", "syslog=0", "secret"}, env);
    QCOMPARE(run.status, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(!run.lines.isEmpty(), run.rawStderr.constData());
    QCOMPARE(run.lines.last(), QString("at exit, password=****"));
}

void tst_Logger::linesFromThreadsNeverInterleave()
{
    const Run run = runProbe({"stderr=1", "syslog=0", "threads"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.lines.size(), 800);
    static const QRegularExpression whole("^thread ([0-3]) line (\\d+) ([a-d]{300})$");
    QMap<int, int> next;
    for (const QString &line : run.lines) {
        const QRegularExpressionMatch m = whole.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        const int thread = m.captured(1).toInt();
        QCOMPARE(m.captured(3), QString(300, QChar('a' + thread)));
        QCOMPARE(m.captured(2).toInt(), next[thread]++);
    }
}

void tst_Logger::fatalIsWrittenThenAborts()
{
    const Run run = runProbe({"stderr=1", "syslog=0", "info", "fatal"});
    QCOMPARE(run.status, QProcess::CrashExit);
    QCOMPARE(run.lines.size(), 1);
    QVERIFY2(run.lines.at(0).contains(" at ") && run.lines.at(0).endsWith(" - fatal line"),
             qPrintable(run.lines.at(0)));
}

void tst_Logger::syslogLines_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected"); // "<priority> text behind the time stamp"

    QTest::newRow("every type") << QStringList{"level=4", "emit", "fatal"}
                                << QStringList{"<15> [debug] debug line",
                                               "<14> info line",
                                               "<12> [warning] warning line",
                                               "<10> [error] critical line",
                                               "<12> [warning] qt warning line",
                                               "<12> [warning] own warning line",
                                               "<11> [fatal] unknown at unknown:0 PLACEHOLDER"};
    QTest::newRow("default level") << QStringList{"emit"}
                                   << QStringList{"<14> info line", "<12> [warning] warning line",
                                                  "<10> [error] critical line",
                                                  "<12> [warning] own warning line"};
    QTest::newRow("stderr only") << QStringList{"syslog=0", "stderr=1", "emit"} << QStringList{};
    QTest::newRow("masked") << QStringList{"secret"}
                            << QStringList{"<14> [Config]  mqtt/password : ****",
                                           "<14> Config changed : {\"mqtt\": {\"password\": \"****\"}}",
                                           "<14> url https://****@10.0.0.5:8000?password=****",
                                           "<14> typed s3cr3t on vesk/rfid at https://****@10.0.0.5, pin 8306"};
}

void tst_Logger::syslogLines()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7755));
    const QByteArray socketPath = QFile::encodeName(dir.filePath("log.sock"));

    // A real receiver: a datagram socket that the child finds at /dev/log
    // inside a private mount namespace.
    const int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVERIFY(receiver >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, socketPath.constData(), sizeof(address.sun_path));
    QVERIFY(::bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0);

    const QString script = QStringLiteral(
        "set -e\n"
        "d=\"$VORN_NS_DIR\"\n"
        "mkdir -p \"$d/dev\"\n"
        "mount --rbind /dev \"$d/dev\"\n"
        "mount -t tmpfs -o mode=755 vorn-dev /dev\n"
        "for e in \"$d\"/dev/*; do n=${e##*/}; [ \"$n\" = log ] || ln -s \"$e\" \"/dev/$n\"; done\n"
        "ln -s \"$d/log.sock\" /dev/log\n"
        "exec \"$@\"\n");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VORN_NS_DIR", dir.path());
    QProcess process;
    process.setProcessEnvironment(env);
    // Without root, a user namespace grants the mounts.
    const QStringList unshare = geteuid() == 0 ? QStringList{"-m"} : QStringList{"-r", "-m"};
    process.start("unshare", unshare + QStringList{"--propagation", "private", "sh", "-c", script, "sh",
                                                   LOGGER_PROBE, "stderr=0"} + steps);
    QVERIFY(process.waitForFinished(30000));
    const QByteArray err = process.readAllStandardError();
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() != 0
        && (err.contains("unshare") || err.contains("mount"))) {
        ::close(receiver);
        QSKIP(qPrintable("no private mount namespace here: " + QString::fromUtf8(err)));
    }

    QStringList received;
    static const QRegularExpression datagram(
        QStringLiteral("^(<\\d+>).* logger_probe: \\[[ 0-9]{4}[0-9]\\.[0-9]{3}\\] (.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(receiver, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        const QString text = QString::fromUtf8(buffer, int(n));
        const QRegularExpressionMatch m = datagram.match(text);
        received << (m.hasMatch() ? m.captured(1) + ' ' + m.captured(2) : "UNPARSED: " + text);
    }
    ::close(receiver);

    if (!expected.isEmpty() && expected.last().endsWith("PLACEHOLDER")) {
        // The fatal line carries the location prefix; only its frame is fixed.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QVERIFY(!received.isEmpty());
        const QString fatal = received.takeLast();
        QVERIFY2(fatal.startsWith("<11> [fatal] ") && fatal.endsWith(" - fatal line"), qPrintable(fatal));
        expected.removeLast();
    } else {
        QCOMPARE(process.exitCode(), 0);
    }
    QCOMPARE(received, expected);
}

QTEST_GUILESS_MAIN(tst_Logger)
#include "tst_Logger.moc"

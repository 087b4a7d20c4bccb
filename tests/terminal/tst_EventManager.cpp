/*
 * Tests the event log kept by EventManager, which loads events.ini when it is built, holds the
 * events, writes the whole held list back on each push, filters a newest-first shown list by name,
 * time bounds and named periods, and moves unusable files aside. Each test gets a fresh temporary
 * folder and Config from init(), both dropped in cleanup(), so tests share no files. Fixtures are
 * written through QSettings by writeFile or as raw bytes, then a manager is built on the path and
 * its held events, shown names, captured log messages and the files on disk are checked. POSIX
 * calls set up conditions Qt alone cannot make: no free descriptors, permission bits, pipes, hard
 * links and other owners. The last test starts the whole program beside a file and reads its
 * standard error.
 */
#include "terminal/EventManager.h"

#include "app/Config.h"
#include "fakes/FreePort.h"
#include "fakes/LogCapture.h"
#include "fakes/StubCommands.h"
#include "terminal/Event.h"
#include "terminal/EventLogin.h"
#include "terminal/EventLogout.h"

#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace {

// One fixture row; category defaults to "General" and description to empty, so most tests give
// only a name and a time.
struct Stored
{
    // Lets brace lists such as {"today", now} build rows directly in writeFile calls.
    Stored(const QString &n, const QDateTime &t) : name(n), timestamp(t) {}

    QString name;
    QDateTime timestamp;
    QString category = QStringLiteral("General");
    QString description;
};

// A negative daysAgo gives a future day, e.g. at(-1, QTime(0, 0)) is tomorrow's midnight in local
// time.
QDateTime at(int daysAgo, const QTime &time)
{
    return QDateTime(QDate::currentDate().addDays(-daysAgo), time);
}

// No file can be opened while it lives: a log that cannot be read, even by root.
class NoFreeDescriptors
{
public:
    // Only the soft limit is set to zero, so every later open in this process fails with "Too many
    // open files" until the destructor restores the saved limits.
    NoFreeDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_old);
        // Copying the old limits keeps the hard limit, so the destructor may raise the soft limit
        // back without privileges.
        struct rlimit none = m_old;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &m_old); }

private:
    // Limits read at construction and restored at destruction.
    struct rlimit m_old;
};

} // namespace

// QtTest runs each private slot as a test, calling init before and cleanup after each; a slot
// ending in _data feeds rows to the slot of the same name.
class tst_EventManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void missingFileIsAnEmptyLog();
    void loadsTheLastThousand_data();
    void loadsTheLastThousand();
    void pushKeepsAtMost1001_data();
    void pushKeepsAtMost1001();
    void savedAndLoadedAgain();
    void loadsWhatEarlierVersionsWrote_data();
    void loadsWhatEarlierVersionsWrote();
    void timestampsKeepTheirMoment_data();
    void timestampsKeepTheirMoment();
    void purgeAtStartUp();
    void newestFirst();
    void nameFilter_data();
    void nameFilter();
    void timeBounds();
    void periods_data();
    void periods();
    void periodKeepsNameFilter();
    void clearBefore();
    void clearAll();
    void failedWriteIsLogged();
    void writeKeepsTheFilesPermissions_data();
    void writeKeepsTheFilesPermissions();
    void unusableFileSetAside_data();
    void unusableFileSetAside();
    void unreadableLogLeftInPlace();
    void blockedSetAsideKeepsTheLog_data();
    void blockedSetAsideKeepsTheLog();
    void setAsideLogsKeptUnderOwnNames();
    void linkReplacedNotFollowed();
    void writerNeverReadsWhatTookTheLogsPlace_data();
    void writerNeverReadsWhatTookTheLogsPlace();
    void loginAndLogoutEntries();
    void craftedFilesOnARealStart_data();
    void craftedFilesOnARealStart();

private:
    // Writes the file as the settings library lays out the array.
    void writeFile(const QList<Stored> &events);
    // Names of the filtered list the manager hands to the screen, in its shown order.
    QStringList shownNames(const EventManager &manager) const;
    int storedCount() const { return storedCount(path()); }
    // Size of the "events" array as QSettings reads it; a missing file or key gives 0.
    static int storedCount(const QString &file);
    QString path() const { return m_dir->filePath("events.ini"); }
    // The bytes of a file in the temporary folder; null when it cannot be read.
    QByteArray bytes(const QString &name) const;
    // Starts the program copied into `folder` (so that its log is `folder`/events.ini), waits
    // for its first frame or its end, and stops it; its standard error, and whether it ran.
    bool startProgram(const QString &folder, QString *err);

    // Recreated for each test, so each starts in an empty folder; destroying it removes every file
    // the test made.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Built on a gui.conf inside the same temporary folder, with one setting given up front.
    std::unique_ptr<Config> m_config;
};

void tst_EventManager::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_config = std::make_unique<Config>(m_dir->filePath("gui.conf"), QMap<QString, QVariant>{{"gui/locale", "el_GR"}});
}

void tst_EventManager::cleanup()
{
    // The config goes before the folder that holds its file is removed.
    m_config.reset();
    m_dir.reset();
}

void tst_EventManager::writeFile(const QList<Stored> &events)
{
    QSettings settings(path(), QSettings::IniFormat);
    // Drops whatever the file already held, so no rows from an earlier write linger beside the new
    // ones.
    settings.clear();
    // In the file the array appears as keys 1\name, 2\name and so on plus a size key; two events
    // give size=2.
    settings.beginWriteArray("events");
    for (int i = 0; i < events.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue("category", events[i].category);
        settings.setValue("name", events[i].name);
        settings.setValue("desc", events[i].description);
        // A QDateTime is stored by QSettings as a serialized @DateTime value, the form the manager
        // has to read back.
        settings.setValue("timestamp", events[i].timestamp);
    }
    settings.endArray();
    // Flushes to disk now, so the manager built right after reads this content.
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
}

QStringList tst_EventManager::shownNames(const EventManager &manager) const
{
    QStringList names;
    // The shown list comes as a QVariant holding QObject pointers; each is cast to Event to read
    // its name.
    const QList<QObject *> shown = manager.data().value<QList<QObject *>>();
    for (QObject *object : shown)
        names << qobject_cast<Event *>(object)->name();
    return names;
}

int tst_EventManager::storedCount(const QString &file)
{
    QSettings settings(file, QSettings::IniFormat);
    // beginReadArray returns the stored size key, 0 when it is absent.
    const int size = settings.beginReadArray("events");
    settings.endArray();
    return size;
}

void tst_EventManager::missingFileIsAnEmptyLog()
{
    LogCapture log;
    EventManager manager(*m_config, path());
    QCOMPARE(manager.events().size(), 0);
    QCOMPARE(shownNames(manager), QStringList());
    // A start with nothing to load or purge writes no file.
    QVERIFY(!QFile::exists(path()));
    // An empty log still reports a load range and a purge, both of zero.
    QVERIFY(log.contains(QtInfoMsg, "[EventManager] Loading saved events : from=0 to=0"));
    QVERIFY(log.contains(QtInfoMsg, "[EventManager] Deleted 0 event(s) older than "));

    manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
    // The first push creates the file with exactly the one held entry.
    QCOMPARE(storedCount(), 1);
}

void tst_EventManager::loadsTheLastThousand_data()
{
    QTest::addColumn<int>("inFile");
    QTest::addColumn<int>("first");
    // With 1500 stored, only entries 500 to 1499 are loaded; 1000 or fewer load from the first.
    QTest::newRow("1500") << 1500 << 500;
    QTest::newRow("1000") << 1000 << 0;
    QTest::newRow("999") << 999 << 0;
}

void tst_EventManager::loadsTheLastThousand()
{
    QFETCH(int, inFile);
    QFETCH(int, first);

    QList<Stored> events;
    // One day old keeps every row inside the start-up purge; one second apart gives a defined
    // order.
    const QDateTime base = QDateTime::currentDateTime().addDays(-1);
    for (int i = 0; i < inFile; ++i)
        events << Stored{QString("event %1").arg(i), base.addSecs(i)};
    writeFile(events);

    LogCapture log;
    EventManager manager(*m_config, path());
    // For 1500 rows this expects "from=500 to=1500", 1000 events held, the first "event 500" and
    // the last "event 1499".
    QVERIFY(log.contains(QtInfoMsg, QString("[EventManager] Loading saved events : from=%1 to=%2").arg(first).arg(inFile)));
    QCOMPARE(manager.events().size(), inFile - first);
    QCOMPARE(manager.events().first()->name(), QString("event %1").arg(first));
    QCOMPARE(manager.events().last()->name(), QString("event %1").arg(inFile - 1));

    // The next write keeps only what is held.
    manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
    // For 1500 rows: 1000 held plus 1 pushed gives 1001 stored, so the 500 rows never loaded are
    // gone from the file.
    QCOMPARE(storedCount(), inFile - first + 1);
}

void tst_EventManager::pushKeepsAtMost1001_data()
{
    QTest::addColumn<int>("held");
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("oldest");
    // 1000 held grows to 1001 with "event 0" still oldest; 1001 held stays at 1001, dropping
    // "event 0" so "event 1" is oldest.
    QTest::newRow("1000 held") << 1000 << 1001 << "event 0";
    QTest::newRow("1001 held") << 1001 << 1001 << "event 1";
}

void tst_EventManager::pushKeepsAtMost1001()
{
    QFETCH(int, held);
    QFETCH(int, after);
    QFETCH(QString, oldest);

    QList<Stored> events;
    const QDateTime base = QDateTime::currentDateTime().addDays(-1);
    for (int i = 0; i < 1000; ++i)
        events << Stored{QString("event %1").arg(i), base.addSecs(i)};
    writeFile(events);
    EventManager manager(*m_config, path());
    // The extra push brings the held count to 1001 before the checked push.
    if (held == 1001)
        manager.push(new Event("General", "event 1000", "", base.addSecs(1000)));
    QCOMPARE(manager.events().size(), held);

    // QPointer turns null once the event is deleted, which is how its deferred deletion is
    // observed.
    QPointer<Event> dropped = manager.events().first();
    // Made after setup, so only the checked push counts: exactly one dataChanged for it.
    QSignalSpy changed(&manager, &EventManager::dataChanged);
    manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(manager.events().size(), after);
    QCOMPARE(manager.events().first()->name(), oldest);
    QCOMPARE(storedCount(), after);
    if (held == 1001) {
        // Deleted later: the screen may still hold it during this event.
        QVERIFY(dropped);
        // QTRY_VERIFY spins the event loop until its timeout, giving the deferred deletion a
        // chance to run.
        QTRY_VERIFY(!dropped);
    }
}

void tst_EventManager::savedAndLoadedAgain()
{
    // Two days old stays inside the purge window; the 345 milliseconds check that the write keeps
    // sub-second precision.
    const QDateTime stamp(QDate::currentDate().addDays(-2), QTime(10, 11, 12, 345));
    {
        // The inner scope destroys this manager before the next one reads the file it wrote.
        EventManager manager(*m_config, path());
        manager.push(new Event("General", "Maintenance login", "User ID : 0\nFirst name : VESK", stamp));
        // Semicolons, equal signs and brackets are INI syntax, so this name checks that the writer
        // escapes them.
        manager.push(new Event("Other", "Ünïcode ; = [x]", "", stamp.addSecs(60)));
    }
    EventManager again(*m_config, path());
    QCOMPARE(again.events().size(), 2);
    // events() is oldest first, unlike the shown list.
    const Event *first = again.events().at(0);
    QCOMPARE(first->category(), QString("General"));
    QCOMPARE(first->name(), QString("Maintenance login"));
    QCOMPARE(first->description(), QString("User ID : 0\nFirst name : VESK"));
    QCOMPARE(first->timestamp(), stamp);
    const Event *second = again.events().at(1);
    QCOMPARE(second->category(), QString("Other"));
    QCOMPARE(second->name(), QString("Ünïcode ; = [x]"));
    QCOMPARE(second->timestamp(), stamp.addSecs(60));
}

void tst_EventManager::loadsWhatEarlierVersionsWrote_data()
{
    QTest::addColumn<QString>("text"); // as category, name and description

    QTest::newRow("plain") << "Maintenance login";
    QTest::newRow("empty") << "";
    // A leading at sign is the settings library's marker of a serialized value, so such text has
    // to be escaped when written and read back as text.
    QTest::newRow("at sign first") << "@Variant(\x01)";
    // A string with an embedded zero character in the middle.
    QTest::newRow("zero character") << QString("a") + QChar(0) + "1";
    QTest::newRow("separators and quotes") << "a, b; c = \"d\" \\e [x]";
    QTest::newRow("blanks around") << "  both ends ";
    QTest::newRow("lines and tabs") << "User ID : 0\nFirst name : VESK\r\n\tLast";
    QTest::newRow("greek") << QString::fromUtf8("Σύνδεση συντήρησης");
    // In the INI format a trailing backslash marks a continued line.
    QTest::newRow("continued-looking") << "ends in a backslash\\";
}

// Earlier versions wrote the log through the settings library: every such file loads with its
// events, whatever their texts hold.
void tst_EventManager::loadsWhatEarlierVersionsWrote()
{
    QFETCH(QString, text);

    const QDateTime stamp(QDate::currentDate().addDays(-1), QTime(8, 9, 10, 11));
    Stored event(text, stamp);
    event.category = text;
    event.description = text;
    // A second, earlier row makes the tested row the last of two rather than the only entry.
    writeFile({Stored("before", stamp.addSecs(-1)), event});
    LogCapture log;
    EventManager manager(*m_config, path());
    // On failure every captured message is printed.
    QVERIFY2(!log.contains(QtCriticalMsg, "[EventManager] ERROR"), qPrintable(log.texts().join('\n')));
    QCOMPARE(manager.events().size(), 2);
    const Event *loaded = manager.events().last();
    QCOMPARE(loaded->category(), text);
    QCOMPARE(loaded->name(), text);
    QCOMPARE(loaded->description(), text);
    QCOMPARE(loaded->timestamp(), stamp);

    // Written again by us, the settings library reads the same.
    manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
    QSettings settings(path(), QSettings::IniFormat);
    // Three rows, oldest first: "before", the tested row, then "Application started", so the
    // tested row sits at array index 1.
    QCOMPARE(settings.beginReadArray("events"), 3);
    settings.setArrayIndex(1);
    QCOMPARE(settings.value("name").toString(), text);
    QCOMPARE(settings.value("desc").toString(), text);
    QCOMPARE(settings.value("timestamp").toDateTime(), stamp);
}

void tst_EventManager::timestampsKeepTheirMoment_data()
{
    QTest::addColumn<QDateTime>("stamp");
    const QDateTime local(QDate::currentDate().addDays(-1), QTime(8, 9, 10, 11));
    QTest::newRow("local") << local;
    QTest::newRow("UTC") << local.toUTC();
    // The same moment three hours behind UTC, held as a fixed offset.
    QTest::newRow("fixed offset") << local.toOffsetFromUtc(-3 * 3600);
    // The same moment in a zone given by its identifier.
    QTest::newRow("named zone") << local.toTimeZone(QTimeZone("UTC+05:30"));
}

// Whatever an event is stamped with is written in a form the next start reads back.
void tst_EventManager::timestampsKeepTheirMoment()
{
    QFETCH(QDateTime, stamp);
    QVERIFY(stamp.isValid());
    {
        EventManager manager(*m_config, path());
        manager.push(new Event("General", "Maintenance login", "", stamp));
    }
    LogCapture log;
    EventManager again(*m_config, path());
    QVERIFY2(!log.contains(QtCriticalMsg, "[EventManager] ERROR"), qPrintable(log.texts().join('\n')));
    QCOMPARE(again.events().size(), 1);
    // QDateTime equality compares only the moment, so the offset is compared on its own next to
    // catch a timestamp read back in another zone.
    QCOMPARE(again.events().first()->timestamp().toMSecsSinceEpoch(), stamp.toMSecsSinceEpoch());
    QCOMPARE(again.events().first()->timestamp().offsetFromUtc(), stamp.offsetFromUtc());
}

void tst_EventManager::purgeAtStartUp()
{
    // The manager reads the clock after this, so "exactly 30 days" is at least as old as its
    // bound, while "a second younger" stays as long as it starts within one second.
    const QDateTime now = QDateTime::currentDateTime();
    writeFile({{"exactly 30 days", now.addDays(-30)},
               {"a second younger", now.addDays(-30).addSecs(1)},
               {"older", now.addDays(-31)},
               {"today", now}});
    LogCapture log;
    EventManager manager(*m_config, path());
    // Entries at 30 and 31 days are dropped; the shown list is newest first.
    QCOMPARE(shownNames(manager), (QStringList{"today", "a second younger"}));
    QVERIFY(log.contains(QtInfoMsg, "[EventManager] Deleted 2 event(s) older than "));
    // The purge also rewrites the file with what remains.
    QCOMPARE(storedCount(), 2);
}

void tst_EventManager::newestFirst()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Stored out of order on purpose: the shown list is sorted by timestamp, not by file order.
    writeFile({{"b", now.addSecs(-20)}, {"c", now.addSecs(-10)}, {"a", now.addSecs(-30)}});
    EventManager manager(*m_config, path());
    QCOMPARE(shownNames(manager), (QStringList{"c", "b", "a"}));
    // At -25 s it falls between "b" at -20 s and "a" at -30 s.
    manager.push(new Event("General", "d", "", now.addSecs(-25)));
    QCOMPARE(shownNames(manager), (QStringList{"c", "b", "d", "a"}));
}

void tst_EventManager::nameFilter_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("shown");
    // The name filter matches a part of the name regardless of case: "LOG" matches both login and
    // logout, an empty filter shows all, and "Barrier" shows none.
    QTest::newRow("capitals") << "LOG" << QStringList{"Maintenance logout", "Maintenance login"};
    QTest::newRow("login only") << "login" << QStringList{"Maintenance login"};
    QTest::newRow("empty") << "" << QStringList{"Maintenance logout", "Maintenance login", "Application started"};
    QTest::newRow("none") << "Barrier" << QStringList{};
}

void tst_EventManager::nameFilter()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, shown);
    const QDateTime now = QDateTime::currentDateTime();
    writeFile({{"Application started", now.addSecs(-30)},
               {"Maintenance login", now.addSecs(-20)},
               {"Maintenance logout", now.addSecs(-10)}});
    EventManager manager(*m_config, path());
    // Made after construction, so it counts the filter call only.
    QSignalSpy changed(&manager, &EventManager::dataChanged);
    LogCapture log;
    manager.applyFilter(filter);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(shownNames(manager), shown);
    // Comparing the whole list proves the call logs exactly this one info message.
    QCOMPARE(log.texts(QtInfoMsg), QStringList{"[EventManager] Filtering : name=" + filter});
}

void tst_EventManager::timeBounds()
{
    const QDateTime now = QDateTime::currentDateTime();
    writeFile({{"a", now.addSecs(-300)}, {"b", now.addSecs(-200)}, {"c", now.addSecs(-100)}});
    EventManager manager(*m_config, path());

    // One bound is a lower bound, inclusive: "b" at exactly -200 s is shown.
    manager.applyFilter(now.addSecs(-200));
    QCOMPARE(shownNames(manager), (QStringList{"c", "b"}));
    // Both bounds inclusive: -300 to -200 s shows "b" and "a".
    manager.applyFilter(now.addSecs(-300), now.addSecs(-200));
    QCOMPARE(shownNames(manager), (QStringList{"b", "a"}));
    // The name filter joins the bounds still set: "c" lies outside them and neither "a" nor "b"
    // contains "c", so nothing is shown.
    manager.applyFilter("c");
    QCOMPARE(shownNames(manager), QStringList());
    // An invalid start means no lower bound; with the upper bound at -100 s all three qualify, but
    // the name filter "c" leaves only "c".
    manager.applyFilter(QDateTime(), now.addSecs(-100));
    QCOMPARE(shownNames(manager), QStringList{"c"});

    // Severity is kept but filters nothing.
    manager.applyFilter(QString());
    // With the name cleared, severity 3 leaves the upper bound at -100 s, which all three meet.
    manager.applyFilter(3);
    QCOMPARE(shownNames(manager), (QStringList{"c", "b", "a"}));
}

void tst_EventManager::periods_data()
{
    // true uses the rows around midnights, false those placed relative to now.
    QTest::addColumn<bool>("days"); // the events around day bounds, else those relative to now
    QTest::addColumn<QString>("period");
    QTest::addColumn<QStringList>("shown");

    // Rows in the future or older than the purge show only when no period bounds apply.
    const QStringList relative{"in 10 s", "1 s", "59 min", "90 min", "4 h", "6 days", "8 days", "20 days", "40 days"};
    QTest::newRow("Last hour") << false << "Last hour" << QStringList{"1 s", "59 min"};
    QTest::newRow("Last 2 hours") << false << "Last 2 hours" << QStringList{"1 s", "59 min", "90 min"};
    QTest::newRow("Last 5 hours") << false << "Last 5 hours" << QStringList{"1 s", "59 min", "90 min", "4 h"};
    QTest::newRow("Last week") << false << "Last week" << QStringList{"1 s", "59 min", "90 min", "4 h", "6 days"};
    QTest::newRow("Last month") << false << "Last month"
                                << QStringList{"1 s", "59 min", "90 min", "4 h", "6 days", "8 days", "20 days"};
    QTest::newRow("All history") << false << "All history" << relative;
    // Period names match only exactly, so lowercase "last hour" is unknown and drops the bounds.
    QTest::newRow("unknown text") << false << "last hour" << relative;

    // Both bounds inclusive, to the whole second.
    QTest::newRow("Today") << true << "Today" << QStringList{"today 23:59:59", "today 00:00"};
    QTest::newRow("Yesterday") << true << "Yesterday" << QStringList{"yesterday 23:59:59", "yesterday 00:00"};
}

void tst_EventManager::periods()
{
    QFETCH(bool, days);
    QFETCH(QString, period);
    QFETCH(QStringList, shown);

    // One now serves both the rows and the expectations, so their gaps from it are exact.
    const QDateTime now = QDateTime::currentDateTime();
    if (days) {
        writeFile({{"2 days ago 23:59:59", at(2, QTime(23, 59, 59))},
                   {"yesterday 00:00", at(1, QTime(0, 0))},
                   {"yesterday 23:59:59", at(1, QTime(23, 59, 59))},
                   {"yesterday 23:59:59.500", at(1, QTime(23, 59, 59, 500))},
                   {"today 00:00", at(0, QTime(0, 0))},
                   {"today 23:59:59", at(0, QTime(23, 59, 59))},
                   {"today 23:59:59.500", at(0, QTime(23, 59, 59, 500))},
                   {"tomorrow 00:00", at(-1, QTime(0, 0))}});
    } else {
        writeFile({{"20 days", now.addDays(-20)},
                   {"8 days", now.addDays(-8)},
                   {"6 days", now.addDays(-6)},
                   {"4 h", now.addSecs(-4 * 3600)},
                   {"90 min", now.addSecs(-90 * 60)},
                   {"59 min", now.addSecs(-59 * 60)},
                   {"1 s", now.addSecs(-1)},
                   {"in 10 s", now.addSecs(10)}});
    }
    EventManager manager(*m_config, path());
    // Pushed after construction it stays held, and it is shown only where no bounds apply.
    if (!days) // older than the purge at start-up
        manager.push(new Event("General", "40 days", "", now.addDays(-40)));
    LogCapture log;
    manager.applyFilterPeriod(period);
    QCOMPARE(shownNames(manager), shown);
    // A period logs its name first, then the bounds it hands on, as the next info message.
    QCOMPARE(log.texts(QtInfoMsg).first(), "[EventManager] Filtering (period) : " + period);
    QVERIFY(log.texts(QtInfoMsg).at(1).startsWith("[EventManager] Filtering : from="));
}

// A period leaves the name filter as it was; any text outside the table drops the bounds only.
void tst_EventManager::periodKeepsNameFilter()
{
    const QDateTime now = QDateTime::currentDateTime();
    writeFile({{"Maintenance login", now.addDays(-3)}, {"Application started", now.addSecs(-60)},
               {"Maintenance logout", now.addSecs(-30)}});
    EventManager manager(*m_config, path());
    // Lowercase "maintenance" matches both Maintenance entries, since the name filter ignores
    // case.
    manager.applyFilter("maintenance");
    manager.applyFilterPeriod("Last hour");
    // The login three days old falls outside the last hour, while the name filter still hides
    // "Application started".
    QCOMPARE(shownNames(manager), QStringList{"Maintenance logout"});
    manager.applyFilterPeriod("All history");
    QCOMPARE(shownNames(manager), (QStringList{"Maintenance logout", "Maintenance login"}));
}

void tst_EventManager::clearBefore()
{
    // Four rows: today midnight, six days back, the midnight seven days back, and one second
    // before that.
    writeFile({{"today 00:00", at(0, QTime(0, 0))},
               {"6 days", at(6, QTime(12, 0))},
               {"week start", at(7, QTime(0, 0))},
               {"before week start", at(7, QTime(0, 0)).addSecs(-1)}});
    EventManager manager(*m_config, path());
    LogCapture log;
    QSignalSpy changed(&manager, &EventManager::dataChanged);
    const QDateTime bound = at(7, QTime(0, 0));
    // Every entry at or before the bound goes: "week start", exactly at it, is removed along with
    // the one a second earlier, leaving two.
    manager.clear(bound);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(storedCount(), 2);
    QCOMPARE(shownNames(manager), (QStringList{"today 00:00", "6 days"}));
    // The bound is logged to the second in yyyy-MM-dd hh:mm:ss form.
    QCOMPARE(log.texts(QtInfoMsg),
             QStringList{"[EventManager] Deleted 2 event(s) older than " + bound.toString("yyyy-MM-dd hh:mm:ss")});

    // Nothing removed: no write, yet the view is rebuilt.
    QFile::remove(path());
    manager.clear(bound);
    QCOMPARE(changed.count(), 2);
    QVERIFY(!QFile::exists(path()));
}

void tst_EventManager::clearAll()
{
    EventManager manager(*m_config, path());
    QSignalSpy changed(&manager, &EventManager::dataChanged);
    // On an empty log, clear neither signals nor creates a file.
    manager.clear();
    QCOMPARE(changed.count(), 0);
    QVERIFY(!QFile::exists(path()));

    manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
    manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
    QPointer<Event> held = manager.events().first();
    changed.clear();
    // With two held, clear signals once and writes an empty array, so the file exists with size 0.
    manager.clear();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(shownNames(manager), QStringList());
    QCOMPARE(manager.events().size(), 0);
    QVERIFY(QFile::exists(path()));
    QCOMPARE(storedCount(), 0);
    // The cleared events are deleted later, once the event loop runs.
    QTRY_VERIFY(!held);
}

// A log that cannot be written says so; what is held stays held.
void tst_EventManager::failedWriteIsLogged()
{
    // A plain file where the log's folder should be.
    QFile blocker(m_dir->filePath("logs"));
    // With a plain file named "logs", the folder the log would need cannot exist.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString file = m_dir->filePath("logs/events.ini");
    LogCapture log;
    EventManager manager(*m_config, file);
    manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
    // A failed write still keeps the pushed event held and shown.
    QCOMPARE(manager.events().size(), 1);
    QCOMPARE(shownNames(manager), QStringList{"Application started"});
    QVERIFY2(log.contains(QtCriticalMsg, "[EventManager] ERROR: Could not write event log : " + file),
             qPrintable(log.texts().join('\n')));
}

void tst_EventManager::writeKeepsTheFilesPermissions_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");

    // Mode 0600 must survive the rewrite unchanged.
    QTest::newRow("narrowed by the operator") << 0600 << 0600;
    // Whoever put the file there does not hand its set-id bits to a file of ours.
    QTest::newRow("set-id and sticky bits") << 07640 << 0640;
}

// The new file that replaces the log takes the old one's permissions, and nothing more.
void tst_EventManager::writeKeepsTheFilesPermissions()
{
    QFETCH(int, before);
    QFETCH(int, after);

    writeFile({Stored("Application started", at(1, QTime(8, 0)))});
    // The path encoded for the POSIX calls below.
    const QByteArray name = QFile::encodeName(path());
    QCOMPARE(::chmod(name.constData(), mode_t(before)), 0);
    EventManager manager(*m_config, path());
    manager.push(new Event("General", "Maintenance login", "", QDateTime::currentDateTime()));
    struct stat info;
    // lstat inspects the name itself, so a link in place would show as a link rather than its
    // target.
    QCOMPARE(::lstat(name.constData(), &info), 0);
    // Masking with 07777 keeps permission, set-id and sticky bits and drops the file-type bits;
    // 07640 is expected to come back as 0640.
    QCOMPARE(int(info.st_mode & 07777), after);
    QCOMPARE(storedCount(), 2);
}

void tst_EventManager::unusableFileSetAside_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    // "kind" picks how the unusable file is made, and "reason" is the text expected in parentheses
    // in the error.
    QTest::addColumn<QByteArray>("written"); // the file, for kind "written"

    const QString never = "holds values never written here";
    QTest::newRow("list announcing 2^31-1 items") << "variant" << never << QByteArray();
    QTest::newRow("the same behind escapes") << "escaped" << never << QByteArray();
    // 1048576 is 1024 * 1024; the "large" kind appends that many bytes to a valid file, so the
    // total is over the bound.
    QTest::newRow("larger than the bound") << "large" << "larger than 1048576 bytes" << QByteArray();
    QTest::newRow("named pipe") << "fifo" << "not a regular file" << QByteArray();
    QTest::newRow("folder") << "folder" << "not a regular file" << QByteArray();
    QTest::newRow("link to a device") << "device" << "not a regular file" << QByteArray();

    // A timestamp is taken only as the log writes it (and as the settings library wrote it before).
    const QByteArray head = "[events]\n1\\category=General\n1\\desc=\n1\\name=Application started\n";
    // One timestamp line reused by the rows below.
    const QByteArray stamp = "1\\timestamp=@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0%\\x8a\\xd7\\x2/\\x93Y\\0)\n";
    QTest::newRow("timestamp as a text") << "written" << never
                                         << head + "1\\timestamp=2024-03-05T10:11:12\nsize=1\n";
    QTest::newRow("timestamp as a text with an at sign")
        << "written" << never << head + QByteArray(stamp).replace("=@", "=@@") + "size=1\n";
    QTest::newRow("timestamp in a named zone")
        << "written" << never
        << head + "1\\timestamp=@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0%\\x8a\\xd7\\x2/\\x92\\0\\x3\\0\\0\\0\\x6\\0\\x61\\0/\\0\\x62)\nsize=1\n";
    QTest::newRow("timestamp of a day without a time")
        << "written" << never << head + "1\\timestamp=@DateTime(\\0\\0\\0\\xe\\0\\0\\0\\0\\0\\0%\\x8a\\xd7)\nsize=1\n";
    QTest::newRow("name as bytes") << "written" << never
                                   << "[events]\n1\\name=@ByteArray(Application started)\n" + stamp + "size=1\n";
    // An unquoted comma makes the settings library read the value as a list of strings.
    QTest::newRow("name split at a comma") << "written" << never << "[events]\n1\\name=a, b\n" + stamp + "size=1\n";
    QTest::newRow("size not a number") << "written" << never << head + stamp + "size=1x\n";
    // A key with no equal sign after the array.
    QTest::newRow("line that is no setting") << "written" << never << head + stamp + "size=1\n1\\desc\n";
}

// A file the program did not write the way it writes is not read: it is moved aside whole,
// the log starts empty, and the next entry is written to a new file.
void tst_EventManager::unusableFileSetAside()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QFETCH(QByteArray, written);

    // The name the test expects the unusable file to be moved to.
    const QString bad = path() + ".bad";
    QByteArray content = written;
    if (kind == "variant") {
        // A QVariantList of 0x7fffffff entries: reading it asks for all of them at once.
        content = QByteArray("[events]\n1\\name=@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\nsize=1\n");
    } else if (kind == "escaped") {
        // The same content with its first characters written as INI escapes.
        content = QByteArray("[events]\n1\\name=\\x40\\x56\\x61riant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\nsize=1\n");
    } else if (kind == "large") {
        writeFile({Stored("Application started", QDateTime::currentDateTime())});
        QFile file(path());
        QVERIFY(file.open(QIODevice::Append));
        // A QFile write is buffered; the file's closing at the end of this block flushes it.
        QVERIFY(file.write(QByteArray(1024 * 1024, ';')) > 0);
    } else if (kind == "fifo") {
        QCOMPARE(mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
    } else if (kind == "folder") {
        QVERIFY(QDir(m_dir->path()).mkdir("events.ini"));
    } else if (kind == "device") {
        // A link whose target is a device, not a regular file.
        QVERIFY(QFile::link("/dev/zero", path()));
    }
    // Only the kinds without content set up the path themselves; the others write their bytes
    // here.
    if (!content.isEmpty()) {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }

    LogCapture log;
    EventManager manager(*m_config, path());
    QCOMPARE(manager.events().size(), 0);
    QVERIFY2(log.contains(QtCriticalMsg, QStringLiteral("[EventManager] ERROR: Event log unusable (%1), moved aside to %2")
                                             .arg(reason, bad)),
             qPrintable(log.texts().join('\n')));
    QFileInfo const aside(bad);
    QVERIFY(aside.exists());
    QVERIFY(!QFileInfo::exists(path()));
    if (!content.isEmpty())
        QCOMPARE(aside.size(), qint64(content.size()));

    manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
    // After the move, the next push makes a new regular file with the single new entry, which a
    // fresh manager then loads.
    QVERIFY(QFileInfo(path()).isFile());
    QCOMPARE(storedCount(), 1);
    EventManager again(*m_config, path());
    QCOMPARE(again.events().size(), 1);
}

QByteArray tst_EventManager::bytes(const QString &name) const
{
    QFile file(m_dir->filePath(name));
    // An unreadable file gives a null array, which no expected content equals.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A log that cannot be read now (no descriptor left, an I/O error) holds events all the same:
// it stays where it is, untouched, and is read again before anything is written over it.
void tst_EventManager::unreadableLogLeftInPlace()
{
    // Two entries one day old, inside the purge window.
    writeFile({Stored("Application started", at(1, QTime(8, 0))), Stored("Maintenance login", at(1, QTime(9, 0)))});
    const QByteArray written = bytes("events.ini");
    QVERIFY(!written.isEmpty());

    LogCapture log;
    // Starvation starts before the manager is built, and reset() ends it at a point of the test's
    // choosing.
    std::optional<NoFreeDescriptors> starved(std::in_place);
    EventManager manager(*m_config, path());
    // Still unreadable at the next entry: it is held, the file left alone.
    manager.push(new Event("General", "Maintenance logout", "", at(0, QTime(0, 0))));
    // Ended before any check that opens a file.
    starved.reset();
    QVERIFY2(log.contains(QtCriticalMsg, "[EventManager] ERROR: Event log cannot be read (Too many open files) : " + path()),
             qPrintable(log.texts().join('\n')));
    QVERIFY2(!log.contains(QtCriticalMsg, "unusable"), qPrintable(log.texts().join('\n')));
    // The bytes are unchanged and no sibling such as a .bad file was created.
    QCOMPARE(bytes("events.ini"), written);
    QCOMPARE(QDir(m_dir->path()).entryList({"events.ini*"}, QDir::AllEntries | QDir::System), QStringList{"events.ini"});
    // While the file stays unreadable, only the entry pushed since is shown.
    QCOMPARE(shownNames(manager), QStringList{"Maintenance logout"});

    // Readable again: what it held comes first, then what came meanwhile.
    manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
    // Newest first: the new "Application started", today's midnight logout, then yesterday's 9:00
    // login and 8:00 start.
    QCOMPARE(shownNames(manager),
             (QStringList{"Application started", "Maintenance logout", "Maintenance login", "Application started"}));
    EventManager again(*m_config, path());
    // A fresh manager reads the merged file and shows the same list.
    QCOMPARE(shownNames(again), shownNames(manager));
    QVERIFY(!QFileInfo::exists(path() + ".bad"));
}

void tst_EventManager::blockedSetAsideKeepsTheLog_data()
{
    QTest::addColumn<QStringList>("inTheWay"); // "<kind> <name>": folder, link, fifo or foreign (another user's file)
    QTest::addColumn<QStringList>("earlier");  // logs set aside before, newest first
    QTest::addColumn<int>("rounds");           // unusable logs met, one at each start
    QTest::addColumn<QStringList>("keptAt");   // where the logs set aside are at the end, newest first; empty: nowhere

    // Index 0 is "events.ini.bad" and n above 0 is "events.ini.bad.n".
    const auto aside = [](int n) { return n == 0 ? QString("events.ini.bad") : QString("events.ini.bad.%1").arg(n); };
    // Nothing in the way is moved or removed: the logs set aside go round it, and each further
    // one makes room by removing the oldest of them.
    QTest::newRow("folder as the last one set aside") << QStringList{"folder " + aside(0)} << QStringList()
                                                      << 4 << QStringList{aside(1), aside(2), aside(3)};
    QTest::newRow("folder in the middle") << QStringList{"folder " + aside(1)} << QStringList() << 4
                                          << QStringList{aside(0), aside(2), aside(3)};
    QTest::newRow("folder in the oldest place, the others free")
        << QStringList{"folder " + aside(2)} << QStringList() << 4 << QStringList{aside(0), aside(1), aside(3)};
    QTest::newRow("folders in every place aside")
        << QStringList{"folder " + aside(0), "folder " + aside(1), "folder " + aside(2)} << QStringList() << 4
        << QStringList{aside(3), aside(4), aside(5)};
    QTest::newRow("link to someone's file") << QStringList{"link " + aside(0)} << QStringList() << 4
                                            << QStringList{aside(1), aside(2), aside(3)};
    QTest::newRow("named pipe") << QStringList{"fifo " + aside(2)} << QStringList() << 4 << QStringList{aside(0), aside(1), aside(3)};
    QTest::newRow("file that is not ours") << QStringList{"foreign " + aside(0)} << QStringList() << 4
                                          << QStringList{aside(1), aside(2), aside(3)};
    QTest::newRow("one of each") << QStringList{"foreign " + aside(0), "fifo " + aside(1), "link " + aside(3), "folder " + aside(4)}
                                 << QStringList() << 4 << QStringList{aside(2), aside(5), aside(6)};
    QStringList everywhere;
    // AsideNames is the count of names the manager uses for set-aside logs; filling every one
    // leaves it none.
    for (int n = 0; n < EventManager::AsideNames; ++n)
        everywhere << "folder " + aside(n);
    QTest::newRow("every name aside taken") << everywhere << QStringList() << 1 << QStringList();
    // Those set aside around something since taken away move down into the room it left.
    QTest::newRow("earlier logs beyond a gap") << QStringList() << QStringList{aside(2), aside(4)} << 1
                                               << QStringList{aside(0), aside(1), aside(2)};
    QTest::newRow("earlier logs around a folder") << QStringList{"folder " + aside(1)} << QStringList{aside(0), aside(3), aside(5)} << 1
                                                  << QStringList{aside(0), aside(2), aside(3)};
}

// Unusable logs, one at each start, meet what someone else put at the names the logs are set
// aside under: it stays where and as it is, and the events go on being stored. Only where no
// name is left does the log stay in place, untouched, with no entry written over it until it
// can be moved.
void tst_EventManager::blockedSetAsideKeepsTheLog()
{
    QFETCH(QStringList, inTheWay);
    QFETCH(QStringList, earlier);
    QFETCH(int, rounds);
    QFETCH(QStringList, keptAt);

    // The file the link points to; it has to keep its exact content in every round.
    const QString precious = m_dir->filePath("precious.conf");
    const QByteArray preciousText("[mqtt]\npassword=keep\n");
    const QByteArray foreignText("someone else's\n");
    {
        QFile file(precious);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(preciousText), qint64(preciousText.size()));
    }
    // Every entry expected in the folder at the end, for the final listing check.
    QStringList names{"events.ini"};
    for (const QString &entry : inTheWay) {
        const QString kind = entry.section(' ', 0, 0);
        const QString name = entry.section(' ', 1);
        const QByteArray target = QFile::encodeName(m_dir->filePath(name));
        names << name;
        if (kind == "folder") {
            // The folder gets an entry inside, which the check below expects to find still there.
            QVERIFY(QDir(m_dir->path()).mkpath(name + "/inside"));
        } else if (kind == "link") {
            QVERIFY(QFile::link(precious, m_dir->filePath(name)));
        } else if (kind == "fifo") {
            QCOMPARE(::mkfifo(target.constData(), 0600), 0);
        } else {
            // Handing a file to another user takes root; QSKIP marks this row skipped.
            if (::geteuid() != 0)
                QSKIP("Only root hands a file to another user");
            QFile file(m_dir->filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(foreignText), qint64(foreignText.size()));
            file.close();
            // Gives the file to another uid, which the check below expects it to keep.
            QCOMPARE(::chown(target.constData(), 65534, 65534), 0);
        }
    }
    // Returns an empty string when everything in the way and the linked file are unchanged,
    // otherwise what differs.
    const auto inTheWayKept = [&]() -> QString {
        for (const QString &entry : inTheWay) {
            const QString kind = entry.section(' ', 0, 0);
            const QString name = entry.section(' ', 1);
            const QFileInfo info(m_dir->filePath(name));
            struct stat status;
            // lstat looks at the name itself, so a link is inspected rather than followed.
            if (::lstat(QFile::encodeName(info.filePath()).constData(), &status) != 0)
                return name + " gone";
            if (kind == "folder" && !(S_ISDIR(status.st_mode) && QFileInfo(info.filePath() + "/inside").isDir()))
                return name + " is no longer the folder";
            if (kind == "link" && info.symLinkTarget() != precious)
                return name + " is no longer the link";
            if (kind == "fifo" && !S_ISFIFO(status.st_mode))
                return name + " is no longer the pipe";
            if (kind == "foreign" && !(S_ISREG(status.st_mode) && status.st_uid == 65534 && bytes(name) == foreignText))
                return name + " is no longer the other user's file";
        }
        return bytes("precious.conf") == preciousText ? QString() : QString("precious.conf changed");
    };
    // The logs, the first met 1; those set aside before 0, -1 ...
    const auto crafted = [](int n) { return QByteArray("[events]\nsize=x") + QByteArray::number(n) + "\n"; };
    for (int i = 0; i < earlier.size(); ++i) {
        QFile file(m_dir->filePath(earlier.at(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(crafted(-i)), qint64(crafted(-i).size()));
    }

    // Each round writes a fresh unusable log and builds a new manager, as one program start would.
    for (int n = 1; n <= rounds; ++n) {
        {
            QFile file(path());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(crafted(n)), qint64(crafted(n).size()));
        }
        LogCapture log;
        EventManager manager(*m_config, path());
        manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
        // The entry is held and shown even when the log cannot be moved aside.
        QCOMPARE(shownNames(manager), QStringList{"Application started"});
        const QString kept = inTheWayKept();
        QVERIFY2(kept.isEmpty(), qPrintable(QString("after log %1: %2").arg(n).arg(kept)));
        if (keptAt.isEmpty()) {
            QVERIFY2(log.contains(QtCriticalMsg, "[EventManager] ERROR: Event log unusable (holds values never written here) "
                                                 "and cannot be moved aside (File exists), left in place : " + path()),
                     qPrintable(log.texts().join('\n')));
            QVERIFY2(log.contains(QtCriticalMsg, "[EventManager] ERROR: Event log not written over what could not be read or moved aside : "
                                                 + path()),
                     qPrintable(log.texts().join('\n')));
            // Left in place, the log keeps its original bytes.
            QCOMPARE(bytes("events.ini"), crafted(n));

            // The way is free again: the log goes aside, and the held entry is written.
            const QString freed = inTheWay.last().section(' ', 1);
            // Removing the last thing in the way frees one name, which the next push uses to move
            // the log aside.
            QVERIFY(QDir(m_dir->filePath(freed)).removeRecursively());
            manager.push(new Event("General", "Maintenance login", "", QDateTime::currentDateTime()));
            QCOMPARE(bytes(freed), crafted(n));
            // The log, once moved, is replaced by a file holding both held entries.
            QCOMPARE(storedCount(), 2);
            return;
        }
        // One stored entry shows the unusable log was replaced by the pushed entry alone.
        QVERIFY2(storedCount() == 1, qPrintable(QString("after log %1 nothing stored:\n%2").arg(n).arg(log.texts().join('\n'))));
        QVERIFY2(log.contains(QtCriticalMsg, QStringLiteral("[EventManager] ERROR: Event log unusable (holds values never "
                                                            "written here), moved aside to %1")
                                                 .arg(m_dir->filePath(keptAt.first()))),
                 qPrintable(log.texts().join('\n')));
    }
    for (int i = 0; i < keptAt.size(); ++i)
        QCOMPARE(bytes(keptAt.at(i)), crafted(rounds - i));
    names << keptAt;
    names.sort();
    // System and Hidden bring pipes and hidden entries into the listing, so nothing in the folder
    // escapes the comparison.
    QCOMPARE(QDir(m_dir->path()).entryList({"events.ini*"}, QDir::AllEntries | QDir::System | QDir::Hidden, QDir::Name), names);
}

// Each log set aside keeps a name of its own, the last one "events.ini.bad" as it always was,
// the earlier ones numbered after it, oldest last; only the few newest are kept.
void tst_EventManager::setAsideLogsKeptUnderOwnNames()
{
    const auto crafted = [](int n) { return QByteArray("[events]\nsize=x") + QByteArray::number(n) + "\n"; };
    // One an earlier version set aside.
    {
        QFile file(path() + ".bad");
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Content numbered 0 marks this earlier log.
        QVERIFY(file.write(crafted(0)) > 0);
    }
    for (int n = 1; n <= 4; ++n) {
        {
            QFile file(path());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(crafted(n)) > 0);
        }
        EventManager manager(*m_config, path());
        QCOMPARE(manager.events().size(), 0);
        // Each start moves the unusable log aside and leaves no events.ini behind.
        QVERIFY(!QFileInfo::exists(path()));

        QStringList expected;
        // At most three names: after round 1 .bad and .bad.1 hold 1 and 0; after round 3 .bad,
        // .bad.1 and .bad.2 hold 3, 2 and 1, and log 0 is gone.
        for (int k = n; k >= 0 && k > n - 3; --k)
            expected << (k == n ? QString("events.ini.bad") : QString("events.ini.bad.%1").arg(n - k));
        // Sorted by name, "events.ini.bad" comes before the numbered ones, matching the
        // newest-first order built above.
        QCOMPARE(QDir(m_dir->path()).entryList({"events.ini*"}, QDir::AllEntries | QDir::System, QDir::Name), expected);
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(bytes(expected.at(i)), crafted(n - i));
    }
}

// A link in the log's place is replaced by a file of its own; what it pointed to is untouched.
void tst_EventManager::linkReplacedNotFollowed()
{
    QFile target(m_dir->filePath("precious.conf"));
    QVERIFY(target.open(QIODevice::WriteOnly));
    QVERIFY(target.write("[mqtt]\npassword=keep\n") > 0);
    target.close();
    // The log's name is a symbolic link to the file above.
    QVERIFY(QFile::link(target.fileName(), path()));

    LogCapture log;
    EventManager manager(*m_config, path());
    QCOMPARE(manager.events().size(), 0);
    QVERIFY(log.contains(QtCriticalMsg, "[EventManager] ERROR: Event log unusable (not a regular file)"));
    manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));

    QFileInfo const log_(path());
    // After the push the name is a regular file of its own, not the link.
    QVERIFY(!log_.isSymLink());
    QVERIFY(log_.isFile());
    QCOMPARE(storedCount(), 1);
    QVERIFY(target.open(QIODevice::ReadOnly));
    // The linked file's content is unchanged.
    QCOMPARE(target.readAll(), QByteArray("[mqtt]\npassword=keep\n"));
}

void tst_EventManager::writerNeverReadsWhatTookTheLogsPlace_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("crafted file") << "crafted";
    QTest::newRow("link") << "link";
    QTest::newRow("named pipe") << "fifo";
}

// Between two writes something else takes the log's place: the next write replaces it with the
// held events, without reading it, following it or writing into it.
void tst_EventManager::writerNeverReadsWhatTookTheLogsPlace()
{
    QFETCH(QString, kind);

    EventManager manager(*m_config, path());
    // The first push creates the file; removing it lets something else take its name between
    // writes.
    manager.push(new Event("General", "Application started", "", QDateTime::currentDateTime()));
    QVERIFY(QFile::remove(path()));
    const QString target = m_dir->filePath("precious.conf");
    const QByteArray precious("[mqtt]\npassword=keep\n");
    if (kind == "crafted") {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[events]\n1\\name=@Vari\\zant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\nsize=1\n");
    } else if (kind == "link") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(precious);
        file.close();
        QVERIFY(QFile::link(target, path()));
    } else {
        QCOMPARE(mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
    }

    // This push writes both held events to a new regular file at the name.
    manager.push(new Event("General", "Maintenance login", "", QDateTime::currentDateTime()));
    const QFileInfo written(path());
    QVERIFY(written.isFile() && !written.isSymLink());
    QCOMPARE(storedCount(), 2);
    EventManager again(*m_config, path());
    QCOMPARE(again.events().size(), 2);
    // A fresh manager loads both, the later push last.
    QCOMPARE(again.events().last()->name(), QString("Maintenance login"));
    if (kind == "link") {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), precious);
    }
}

void tst_EventManager::loginAndLogoutEntries()
{
    const QDateTime before = QDateTime::currentDateTime();
    // The description lists the ID and two names but not the fourth field.
    EventLogin login(User{0, "VESK", "Admin", "8306"});
    EventLogout logout;
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(login.category(), QString("General"));
    QCOMPARE(login.name(), QString("Maintenance login"));
    QVERIFY(login.timestamp() >= before && login.timestamp() <= after);
    // The date is the event's own timestamp in Qt::TextDate form.
    QCOMPARE(login.description(), "User ID : 0\nFirst name : VESK\nLast name : Admin\nDate : "
                                      + login.timestamp().toString(Qt::TextDate));
    QVERIFY(!login.description().contains("8306"));

    QCOMPARE(logout.category(), QString("General"));
    QCOMPARE(logout.name(), QString("Maintenance logout"));
    QVERIFY(logout.timestamp() >= before && logout.timestamp() <= after);
    QCOMPARE(logout.description(), "Date : " + logout.timestamp().toString(Qt::TextDate));
}

bool tst_EventManager::startProgram(const QString &folder, QString *err)
{
    // A hard link where it can (a symbolic one would put the program beside its target).
    const QString program = folder + "/vorn-terminal-ui";
    // The hard link is tried first; if it fails the built program is copied, and if both fail the
    // start is reported as not run.
    if (!QFile::exists(program) && ::link(VORN_PROGRAM, QFile::encodeName(program).constData()) != 0
        && !QFile::copy(VORN_PROGRAM, program))
        return false;
    QProcess process;
    process.setWorkingDirectory(m_dir->path());
    // Its MQTT connection goes to a port of its own where nothing listens.
    process.start(program, {"-P", QString::number(FreePort::pick())});
    // Appends standard error as it arrives, so the wait below can see the first-frame message.
    const auto collect = [&] { *err += QString::fromUtf8(process.readAllStandardError()); };
    connect(&process, &QProcess::readyReadStandardError, this, collect);
    const auto shownOrEnded = [&] {
        return err->contains("[GUIManager] First frame shown") || process.state() == QProcess::NotRunning;
    };
    // Waits up to 60 s; the result is ignored because the process state is read next.
    static_cast<void>(QTest::qWaitFor(shownOrEnded, 60000));
    // Read before terminate, so it tells whether the program was still up after its first frame or
    // the timeout.
    const bool running = process.state() == QProcess::Running;
    process.terminate();
    // Ten seconds to stop after terminate, then a kill.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    // Picks up whatever was written after the last readyRead.
    collect();
    if (!running) {
        // What a failed check shows first.
        const QStringList lines = err->split('\n');
        err->prepend(QString("The program ended (%1, exit code %2); its last lines:\n%3\n---\n")
                         .arg(process.exitStatus() == QProcess::CrashExit ? "crashed" : "exited")
                         .arg(process.exitCode())
                         .arg(lines.mid(qMax(0, lines.size() - 4)).join('\n')));
    }
    return running;
}

void tst_EventManager::craftedFilesOnARealStart_data()
{
    // An empty file lets the program write its own log first; a loaded count of -1 means the file
    // is set aside.
    QTest::addColumn<QByteArray>("file"); // events.ini beside the program; empty: the one it wrote itself
    QTest::addColumn<int>("loaded");     // events loaded; -1: the file is set aside

    // A QVariantList of 0x7fffffff entries in the stream of each prefix: reading it asks for
    // all of them at once.
    const QByteArray list = "\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)";
    const QByteArray stamp = "1\\timestamp=@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0%\\x8a\\xd7\\x2/\\x93Y\\0)\n";
    QTest::newRow("@Variant(") << "[events]\n1\\name=@Variant(" + list + "\n" + stamp + "size=1\n" << -1;
    QTest::newRow("@DateTime( with crafted bytes")
        << QByteArray("[events]\n1\\name=a\n1\\timestamp=@DateTime(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)\nsize=1\n") << -1;
    // The same value with a backslash escape the INI reader does not know inside the prefix.
    QTest::newRow("@Variant( behind an unknown escape") << "[events]\n1\\name=@Vari\\zant(" + list + "\n" + stamp + "size=1\n" << -1;
    // The same value with doubled quotes inside the prefix.
    QTest::newRow("@Variant( behind doubled quotes") << "[events]\n1\\name=@Vari\"\"ant(" + list + "\n" + stamp + "size=1\n" << -1;
    // The same value split by a continued line inside the prefix.
    QTest::newRow("@Variant( behind a continued line") << "[events]\n1\\name=@Vari\\\nant(" + list + "\n" + stamp + "size=1\n" << -1;
    QTest::newRow("written by the program itself") << QByteArray() << 1;
}

// The whole program started beside each file: it starts, and a file it did not write is moved
// aside whole, with an error, while its own file keeps its events.
void tst_EventManager::craftedFilesOnARealStart()
{
    QFETCH(QByteArray, file);
    QFETCH(int, loaded);

    StubCommands commands; // the clock asks timedatectl at start
    QVERIFY(commands.isValid());
    const QString folder = m_dir->filePath("bin");
    QVERIFY(QDir().mkpath(folder));
    const QString log = folder + "/events.ini";
    QString err;
    // The first start writes the program's own log with one entry; its output is cleared so the
    // checks below see only the second start.
    if (file.isEmpty()) {
        QVERIFY2(startProgram(folder, &err), qPrintable(err.left(1000)));
        QCOMPARE(storedCount(log), 1);
        err.clear();
    } else {
        QFile f(log);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(file), qint64(file.size()));
    }

    // The second start reads the file put beside the program.
    QVERIFY2(startProgram(folder, &err), qPrintable(err.left(1000)));
    // Only the manager's lines are kept for the checks.
    const QString events = err.split('\n').filter("[EventManager]").join('\n');
    const QString aside = "[EventManager] ERROR: Event log unusable (holds values never written here), moved aside to "
                          + log + ".bad; starting with an empty log";
    if (loaded < 0) {
        QVERIFY2(events.contains(aside), qPrintable(events));
        QVERIFY2(events.contains("[EventManager] Loading saved events : from=0 to=0"), qPrintable(events));
        QFile bad(log + ".bad");
        QVERIFY(bad.open(QIODevice::ReadOnly));
        // The set-aside file is byte for byte what was written.
        QCOMPARE(bad.readAll(), file);
    } else {
        QVERIFY2(!events.contains("ERROR"), qPrintable(events));
        QVERIFY2(events.contains(QString("[EventManager] Loading saved events : from=0 to=%1").arg(loaded)),
                 qPrintable(events));
        // The program's own log is loaded whole and nothing is set aside.
        QVERIFY(!QFileInfo::exists(log + ".bad"));
    }
    // "Application started" follows what was kept.
    QCOMPARE(storedCount(log), qMax(loaded, 0) + 1);
}

// Runs every slot without a GUI; the moc include is needed because a Q_OBJECT class is declared in
// this .cpp.
QTEST_GUILESS_MAIN(tst_EventManager)
#include "tst_EventManager.moc"

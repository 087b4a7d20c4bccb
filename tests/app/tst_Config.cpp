#include "app/Config.h"
#include "app/Logger.h"
#include "fakes/AwkwardPasswords.h"
#include "fakes/LogCapture.h"

#include <QFile>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QVariantMap kDefaults = {
    {"log/level", 2},
    {"log/stderr", true},
    {"mqtt/host", "localhost"},
    {"mqtt/password", ""},
    {"mqtt/port", 1883},
    {"gui/settingsPin", "8306"},
    {"cameras/responseTimeoutMsec", 5000},
};

QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

void writeInPlace(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// What an editor does: write a new file beside the old one and rename it over.
void writeByRename(const QString &path, const QByteArray &bytes)
{
    const QString tmp = path + ".swp";
    QFile f(tmp);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    QVERIFY(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) == 0);
}

// Another editor style: move the original away, write a fresh file, drop the old one.
void writeByDeleteAndCreate(const QString &path, const QByteArray &bytes)
{
    const QString old = path + "~";
    QVERIFY(QFile::rename(path, old));
    writeInPlace(path, bytes);
    QFile::remove(old);
}

// Root reads and writes everything; become nobody for a moment to meet a permission error.
struct AsNobody
{
    AsNobody()
    {
        if (geteuid() == 0)
            active = seteuid(65534) == 0;
    }
    ~AsNobody()
    {
        if (active)
            (void)seteuid(0);
    }
    bool active = false;
};

using Editor = void (*)(const QString &, const QByteArray &);

} // namespace

Q_DECLARE_METATYPE(Editor)

class tst_Config : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void createsMissingFileFromDefaults();
    void layersOverrideFileDefault();
    void setDropsOverrideAndWritesBack();
    void setWithStoredValueDoesNothing();
    void setEmitsBeforeWriting();
    void writeReplacesFileAtomically();
    void fromJsonAppliesKnownKeysOnly();
    void fromJsonWritesBeforeEmitting();
    void toJsonShowsStoredValuesPerGroup();
    void valuesSurviveARestart_data();
    void valuesSurviveARestart();
    void contains_data();
    void contains();
    void printPadsAndMasksSecrets();
    void secretsMaskedOnlyWhereQuoted();
    void externalEditsAreReported_data();
    void externalEditsAreReported();
    void externalEditWithSameValuesIsQuiet();
    void removedKeyIsWrittenBack();
    void unknownKeyFromFileBecomesKnown();
    void badLinesAndValuesAreSkippedAndKept();
    void skippedLinesHideSecrets();
    void fileTopicsChecked_data();
    void fileTopicsChecked();
    void unreadableFileIsNeverOverwritten();
    void failedWriteIsLoggedAsError();
    void refusedFiles_data();
    void refusedFiles();
    void hostileContent_data();
    void hostileContent();
    void rewriteKeepsWhatItDrops_data();
    void rewriteKeepsWhatItDrops();
    void tempFolderIsNeverUsed();
    void outsideValues_data();
    void outsideValues();
    void trustStaysOnSite_data();
    void trustStaysOnSite();
    void tlsFilePaths_data();
    void tlsFilePaths();
    void changesPastTheFileLimitRefused_data();
    void changesPastTheFileLimitRefused();
    void severalKeysAtOnce();
    void urlCredentialsNeverShown();
    void listUrlsAsPublished_data();
    void listUrlsAsPublished();
    void awkwardUrlPasswordsNeverShown_data();
    void awkwardUrlPasswordsNeverShown();

private:
    QString path() const { return m_dir->filePath("gui.conf"); }
    QStringList messages(QtMsgType type) const { return m_log->texts(type); }
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<LogCapture> m_log;
};

void tst_Config::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_log.reset(new LogCapture);
}

void tst_Config::cleanup()
{
    m_log.reset();
}

void tst_Config::createsMissingFileFromDefaults()
{
    Config config(path(), kDefaults);

    QCOMPARE(messages(QtWarningMsg),
             QStringList{"[Config] Creating default config file : " + path()});
    QSettings written(path(), QSettings::IniFormat);
    QCOMPARE(written.allKeys().size(), kDefaults.size());
    QCOMPARE(written.childGroups(), (QStringList{"cameras", "gui", "log", "mqtt"}));
    const QByteArray text = readAll(path());
    QVERIFY(text.contains("[log]\nlevel=2\nstderr=true\n"));
    for (auto it = kDefaults.cbegin(); it != kDefaults.cend(); ++it) {
        QCOMPARE(config.get(it.key()), it.value());
        QCOMPARE(config.get(it.key()).type(), it.value().type());
    }
    QCOMPARE(config.keys(), kDefaults.keys());
    QVERIFY(!config.get("topics/update").isValid());
    QVERIFY(config.lastModified().isValid());
}

void tst_Config::layersOverrideFileDefault()
{
    writeInPlace(path(), "[log]\nlevel=3\n");
    Config config(path(), kDefaults);
    QVERIFY(messages(QtWarningMsg).isEmpty());

    QCOMPARE(config.get("log/level").toString(), QString("3"));  // file
    QCOMPARE(config.get("mqtt/port"), QVariant(1883));            // default

    config.addOverrides({{"log/level", 4}, {"config", "other.conf"}});
    config.addOverrides({{"log/level", 1}});
    QCOMPARE(config.get("log/level"), QVariant(1));              // last override added
    QCOMPARE(config.get("config"), QVariant("other.conf"));
    QVERIFY(!config.keys().contains("config"));
    QVERIFY(!readAll(path()).contains("config"));

    config.addDefaults({{"esb/url", "http://x"}, {"log/level", 0}});
    QCOMPARE(config.get("esb/url"), QVariant("http://x"));
    QCOMPARE(config.get("log/level"), QVariant(1));
    QVERIFY(!config.keys().contains("esb/url"));
}

void tst_Config::setDropsOverrideAndWritesBack()
{
    Config config(path(), kDefaults);
    config.addOverrides({{"mqtt/host", "cli-host"}});
    config.addOverrides({{"mqtt/host", "cli-host-2"}});
    QSignalSpy changed(&config, &Config::configChanged);

    config.set("mqtt/host", "new-host");

    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap{{"mqtt/host", "new-host"}}));
    QCOMPARE(config.get("mqtt/host"), QVariant("new-host"));
    QCOMPARE(QSettings(path(), QSettings::IniFormat).value("mqtt/host"), QVariant("new-host"));

    // A key the defaults do not know is stored and written too.
    config.set("topics/update", "vesk/update");
    QCOMPARE(QSettings(path(), QSettings::IniFormat).value("topics/update"), QVariant("vesk/update"));
    QVERIFY(config.keys().contains("topics/update"));
}

void tst_Config::setWithStoredValueDoesNothing()
{
    Config config(path(), kDefaults);
    config.addOverrides({{"mqtt/port", 1999}});
    const QDateTime past = QDateTime::currentDateTime().addDays(-2);
    {
        QFile f(path());
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(past, QFileDevice::FileModificationTime));
    }
    QSignalSpy changed(&config, &Config::configChanged);

    config.set("mqtt/port", 1883);   // the stored value, not the effective one
    config.set("mqtt/port", "1883"); // equal under variant comparison

    QCOMPARE(changed.count(), 0);
    QCOMPARE(config.get("mqtt/port"), QVariant(1999));
    QCOMPARE(config.lastModified().toSecsSinceEpoch(), past.toSecsSinceEpoch());
}

void tst_Config::setEmitsBeforeWriting()
{
    Config config(path(), kDefaults);
    QByteArray fileDuringSignal;
    connect(&config, &Config::configChanged, this, [&] { fileDuringSignal = readAll(path()); });
    config.set("log/level", 3);
    QVERIFY(fileDuringSignal.contains("level=2"));
    QVERIFY(readAll(path()).contains("level=3"));
}

void tst_Config::writeReplacesFileAtomically()
{
    Config config(path(), kDefaults);
    const QByteArray before = readAll(path());
    // A reader that opened the file before the write keeps seeing the whole
    // old file: the new one is renamed into place, never written over it.
    QFile reader(path());
    QVERIFY(reader.open(QIODevice::ReadOnly));

    config.set("mqtt/host", QString(4000, 'h'));

    QCOMPARE(reader.readAll(), before);
    QVERIFY(readAll(path()).contains(QByteArray(4000, 'h')));
    QStringList leftovers = QDir(m_dir->path()).entryList(QDir::Files);
    QCOMPARE(leftovers, QStringList{"gui.conf"});
}

void tst_Config::fromJsonAppliesKnownKeysOnly()
{
    Config config(path(), kDefaults);
    config.addOverrides({{"log/level", 4}});
    QSignalSpy changed(&config, &Config::configChanged);

    config.fromJson(QJsonDocument::fromJson(R"({"nogroup": 5, "esb": {"url": "x"},
                                                 "log": {"nokey": 1}, "mqtt": {"port": 1883}})")
                        .object());
    QCOMPARE(changed.count(), 0);
    QVERIFY(!readAll(path()).contains("nokey"));

    config.fromJson(QJsonDocument::fromJson(R"({"log": {"level": 3, "stderr": false}})").object());
    QCOMPARE(changed.count(), 1);
    const QVariantMap expected{{"log/level", 3.0}, {"log/stderr", false}};
    QCOMPARE(changed.at(0).at(0).toMap(), expected);
    QCOMPARE(config.get("log/level"), QVariant(4)); // the override stays in force
    QCOMPARE(QSettings(path(), QSettings::IniFormat).value("log/level"), QVariant("3"));
}

void tst_Config::fromJsonWritesBeforeEmitting()
{
    Config config(path(), kDefaults);
    QByteArray fileDuringSignal;
    connect(&config, &Config::configChanged, this, [&] { fileDuringSignal = readAll(path()); });
    config.fromJson(QJsonDocument::fromJson(R"({"log": {"level": 3}})").object());
    QVERIFY(fileDuringSignal.contains("level=3"));
}

void tst_Config::toJsonShowsStoredValuesPerGroup()
{
    writeInPlace(path(), "[log]\nlevel=3\nstderr=true\n[esb]\nurl=\n[nosection]\n");
    Config config(path(), kDefaults);
    config.addOverrides({{"mqtt/port", 99}});

    const QJsonObject json = config.toJson();
    QCOMPARE(json.keys(), (QStringList{"cameras", "esb", "gui", "log", "mqtt"}));
    QCOMPARE(json["log"].toObject()["level"], QJsonValue("3"));   // from the file: a text
    QCOMPARE(json["log"].toObject()["stderr"], QJsonValue(true)); // equal to the default: keeps its type
    QCOMPARE(json["mqtt"].toObject()["port"], QJsonValue(1883));  // stored, not the override
    QCOMPARE(json["esb"].toObject()["url"], QJsonValue(""));
}

void tst_Config::valuesSurviveARestart_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("readBack"); // what a program started on the file gets

    QTest::newRow("int") << "mqtt/port" << QVariant(1884) << QVariant("1884");
    QTest::newRow("bool") << "log/stderr" << QVariant(false) << QVariant("false");
    QTest::newRow("double") << "log/level" << QVariant(3.0) << QVariant("3");
    QTest::newRow("text with separators and quotes") << "mqtt/host" << QVariant("a;b,c=\"d\" \\e")
                                                     << QVariant("a;b,c=\"d\" \\e");
    QTest::newRow("text ending in a tab") << "mqtt/password" << QVariant("secret\t") << QVariant("secret\t");
    QTest::newRow("text ending in a blank") << "mqtt/password" << QVariant("secret ") << QVariant("secret ");
    QTest::newRow("text with an at sign") << "gui/settingsPin" << QVariant("@8306") << QVariant("@8306");
    QTest::newRow("greek") << "mqtt/host" << QVariant(QString::fromUtf8("πύλη 3")) << QVariant(QString::fromUtf8("πύλη 3"));
    QTest::newRow("list") << "esb/hosts" << QVariant(QVariantList{"a", "@b", 7, "c\t"})
                          << QVariant(QStringList{"a", "@b", "7", "c\t"});
    QTest::newRow("map") << "esb/map" << QVariant(QVariantMap{{"a", 1}, {"b", "x"}})
                         << QVariant(QVariantMap{{"a", 1}, {"b", "x"}});
    QTest::newRow("null") << "esb/none" << QVariant() << QVariant();
}

// Whatever the program stores comes back the same when it starts again on the
// file, as it did with the settings class.
void tst_Config::valuesSurviveARestart()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QVariant, readBack);

    {
        Config config(path(), kDefaults);
        config.set(key, QVariant(QString("placeholder")));
        config.set(key, value);
    }
    Config restarted(path(), kDefaults);
    QCOMPARE(restarted.get(key), readBack);
    QCOMPARE(restarted.get(key).userType(), readBack.userType());

    const QString copy = m_dir->filePath("copy.conf");
    QVERIFY(QFile::copy(path(), copy));
    QCOMPARE(QSettings(copy, QSettings::IniFormat).value(key), readBack);
}

void tst_Config::contains_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("expected");
    QTest::newRow("group matches") << QVariantMap{{"log/level", 2}} << "log\\/.+" << true;
    QTest::newRow("other group") << QVariantMap{{"log/level", 2}} << "mqtt\\/.+" << false;
    QTest::newRow("empty map") << QVariantMap{} << ".*" << false;
    QTest::newRow("not anchored") << QVariantMap{{"card-bo/url", 1}} << "bo\\/u" << true;
    QTest::newRow("any key") << QVariantMap{{"a/b", 1}, {"mqtt/host", 2}} << "mqtt\\/.+" << true;
    QTest::newRow("group without name") << QVariantMap{{"log/", 1}} << "log\\/.+" << false;
}

void tst_Config::contains()
{
    QFETCH(QVariantMap, map);
    QFETCH(QString, pattern);
    QFETCH(bool, expected);
    QCOMPARE(Config::contains(map, pattern), expected);
}

void tst_Config::printPadsAndMasksSecrets()
{
    writeInPlace(path(), "[mqtt]\npassword=hunter2\n[x]\np%1q=v\n");
    Config config(path(), kDefaults);
    config.addOverrides({{"mqtt/host", "cli-host"}});
    m_log->clear();

    config.print();

    const QStringList lines = messages(QtInfoMsg);
    const QString rule = "[Config] " + QString(60, '-');
    QCOMPARE(lines.size(), 3 + kDefaults.size() + 1 + 1);
    QCOMPARE(lines.at(0), rule);
    QCOMPARE(lines.at(1), "[Config]  SETTINGS (" + path() + ")");
    QCOMPARE(lines.at(2), rule);
    QCOMPARE(lines.last(), rule);
    const int column = QString("[Config]  cameras/responseTimeoutMsec").size();
    for (int i = 3; i < lines.size() - 1; ++i)
        QCOMPARE(lines.at(i).indexOf(" : "), column);
    QVERIFY(lines.contains("[Config]  cameras/responseTimeoutMsec : 5000"));
    QVERIFY(lines.contains("[Config]  mqtt/host                   : cli-host"));
    QVERIFY(lines.contains("[Config]  mqtt/password               : ****"));
    QVERIFY(lines.contains("[Config]  gui/settingsPin             : ****"));
    // A key from the file is shown as written, whatever it holds.
    QVERIFY(lines.contains("[Config]  x/p%1q                      : v"));
    QVERIFY(!lines.join('\n').contains("hunter2"));
    QVERIFY(!lines.join('\n').contains("8306"));
}

// Secrets are masked where a line quotes them by name, never by looking for
// their values: a password "vesk" and the PIN 8306 leave topics, camera URLs
// and other numbers alone.
void tst_Config::secretsMaskedOnlyWhereQuoted()
{
    writeInPlace(path(), "[mqtt]\npassword=vesk\n");
    Config config(path(), kDefaults);
    config.addOverrides({{"mqtt/password", "from-cli"}});

    // (A URL's user-info is masked wherever it stands, by its place in the URL.)
    QCOMPARE(manager::Logger::mask("topic vesk/rfid, camera https://vesk:tulp@10.0.0.5:8000, port 8306, from-cli"),
             QString("topic vesk/rfid, camera https://****@10.0.0.5:8000, port 8306, from-cli"));
    QCOMPARE(manager::Logger::mask(R"({"mqtt": {"password": "x9", "host": "h"}})"),
             QString(R"({"mqtt": {"password": "****", "host": "h"}})"));
    QCOMPARE(manager::Logger::mask("  gui/settingsPin : 1234"), QString("  gui/settingsPin : ****"));

    // Change logs show the keys that changed, secrets masked, texts bounded.
    const QVariantMap shown = Config::forLog({{"mqtt/password", "vesk"},
                                              {"gui/settingsPin", "8306"},
                                              {"mqtt/username", ""},
                                              {"topics/rfid", "vesk/rfid"},
                                              {"log/level", 3},
                                              {"cameras/alpr1", QString(2000, 'u')}});
    QCOMPARE(shown.value("mqtt/password"), QVariant("****"));
    QCOMPARE(shown.value("gui/settingsPin"), QVariant("****"));
    QCOMPARE(shown.value("mqtt/username"), QVariant(""));
    QCOMPARE(shown.value("topics/rfid"), QVariant("vesk/rfid"));
    QCOMPARE(shown.value("log/level"), QVariant(3));
    QCOMPARE(shown.value("cameras/alpr1"), QVariant(QString(512, 'u') + "[... 2000 bytes in all]"));
}

void tst_Config::externalEditsAreReported_data()
{
    QTest::addColumn<Editor>("edit");
    QTest::newRow("in place") << Editor(writeInPlace);
    QTest::newRow("rename over") << Editor(writeByRename);
    QTest::newRow("delete and create") << Editor(writeByDeleteAndCreate);
}

void tst_Config::externalEditsAreReported()
{
    QFETCH(Editor, edit);
    Config config(path(), kDefaults);
    config.addOverrides({{"mqtt/host", "cli-host"}});
    QSignalSpy fileChanged(&config, &Config::configFileChanged);
    QSignalSpy changed(&config, &Config::configChanged);
    QStringList order;
    connect(&config, &Config::configFileChanged, this, [&] { order << "file"; });
    connect(&config, &Config::configChanged, this, [&] { order << "changed"; });

    QByteArray text = readAll(path());
    text.replace("level=2", "level=3");
    edit(path(), text);
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(fileChanged.count(), 1);
    QCOMPARE(order, (QStringList{"file", "changed"}));
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap{{"log/level", "3"}}));
    QCOMPARE(config.get("log/level"), QVariant("3"));

    // The watch survives the first edit, whatever the editor did to the file.
    text.replace("host=localhost", "host=file-host");
    edit(path(), text);
    QTRY_COMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).toMap(), (QVariantMap{{"mqtt/host", "file-host"}}));
    QCOMPARE(config.get("mqtt/host"), QVariant("cli-host")); // the override still wins

    // And a run-time change writes a file the watch keeps following.
    config.set("log/stderr", false);
    QCOMPARE(changed.count(), 3);
    text = readAll(path());
    text.replace("port=1883", "port=1884");
    edit(path(), text);
    QTRY_COMPARE(changed.count(), 4);
    QCOMPARE(changed.at(3).at(0).toMap(), (QVariantMap{{"mqtt/port", "1884"}}));
    QCOMPARE(fileChanged.count(), 3);
}

void tst_Config::externalEditWithSameValuesIsQuiet()
{
    Config config(path(), kDefaults);
    QSignalSpy changed(&config, &Config::configChanged);
    QByteArray text = readAll(path());
    writeInPlace(path(), text);   // the same values again
    writeByRename(path(), text);
    text.replace("level=2", "level=1");
    writeInPlace(path(), text);   // a real change after them
    QTRY_VERIFY(!changed.isEmpty());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap{{"log/level", "1"}}));
}

void tst_Config::removedKeyIsWrittenBack()
{
    Config config(path(), kDefaults);
    QSignalSpy changed(&config, &Config::configChanged);
    QByteArray text = readAll(path());
    text.replace("host=localhost\n", "");
    text.replace("level=2", "level=0");
    writeInPlace(path(), text);
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap{{"log/level", "0"}}));
    QCOMPARE(config.get("mqtt/host"), QVariant("localhost"));

    config.set("log/level", 1);
    QCOMPARE(QSettings(path(), QSettings::IniFormat).value("mqtt/host"), QVariant("localhost"));
}

void tst_Config::unknownKeyFromFileBecomesKnown()
{
    Config config(path(), kDefaults);
    QSignalSpy changed(&config, &Config::configChanged);
    QByteArray text = readAll(path());
    text.append("\n[topics]\nupdate=vesk/update\n");
    writeByRename(path(), text);
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap{{"topics/update", "vesk/update"}}));
    QVERIFY(config.keys().contains("topics/update"));
    QCOMPARE(config.toJson()["topics"].toObject()["update"], QJsonValue("vesk/update"));

    config.fromJson(QJsonDocument::fromJson(R"({"topics": {"update": "vesk/upd2"}})").object());
    QCOMPARE(config.get("topics/update"), QVariant("vesk/upd2"));
}

void tst_Config::badLinesAndValuesAreSkippedAndKept()
{
    writeInPlace(path(), "this is no setting\n"
                         "; operator's note\n"
                         "[log]\n"
                         "level=loud\n"
                         "stderr=maybe\n"
                         "=orphan\n"
                         "[mqtt]\n"
                         "port=1884\n"
                         "password=a,b\n"
                         "host=broker\n"
                         "<<garbage>>\n");
    Config config(path(), kDefaults);

    // Started on what could be read plus the defaults.
    QCOMPARE(config.get("mqtt/port").toInt(), 1884);
    QCOMPARE(config.get("mqtt/host"), QVariant("broker"));
    QCOMPARE(config.get("mqtt/password"), QVariant("a,b"));
    QCOMPARE(config.get("log/level"), QVariant(2));
    QCOMPARE(config.get("log/stderr"), QVariant(true));
    QVERIFY(!config.keys().contains("log/"));

    const QString warnings = messages(QtWarningMsg).join('\n');
    QVERIFY2(warnings.contains("line 1 of " + path() + " : this is no setting"), qPrintable(warnings));
    QVERIFY(warnings.contains("line 6 of " + path() + " : =orphan"));
    QVERIFY(warnings.contains("line 11 of " + path() + " : <<garbage>>"));
    QVERIFY(warnings.contains("log/level = loud"));
    QVERIFY(warnings.contains("log/stderr = maybe"));
    QVERIFY(!warnings.contains("operator's note"));

    // A rewrite keeps what it could not take and says where the rest went.
    m_log->clear();
    config.set("mqtt/host", "other");
    QSettings after(path(), QSettings::IniFormat);
    QCOMPARE(after.value("log/level"), QVariant("loud"));
    QCOMPARE(after.value("log/stderr"), QVariant("maybe"));
    QCOMPARE(after.value("mqtt/host"), QVariant("other"));
    const QByteArray backup = readAll(path() + ".bak");
    QVERIFY(backup.contains("this is no setting"));
    QVERIFY(backup.contains("; operator's note"));
    QVERIFY(messages(QtWarningMsg).join('\n').contains(path() + ".bak"));

    // Fixing a value by hand is picked up; setting one at run time replaces the bad text.
    QSignalSpy changed(&config, &Config::configChanged);
    QByteArray text = readAll(path());
    text.replace("level=loud", "level=4");
    writeInPlace(path(), text);
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toMap(), (QVariantMap{{"log/level", "4"}}));
    config.set("log/stderr", false);
    QCOMPARE(QSettings(path(), QSettings::IniFormat).value("log/stderr"), QVariant("false"));
}

void tst_Config::fileTopicsChecked_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("text"); // as the file holds it
    QTest::addColumn<bool>("edited");     // written after the start, not before it
    QTest::addColumn<QVariant>("taken");  // afterwards; the default when refused

    const QVariant base("vesk/ui"), rfid("vesk/rfid"), dispenser("vesk/dispenser");
    QTest::newRow("base with a wildcard") << "mqtt/base" << QByteArray("#") << false << base;
    QTest::newRow("dispenser under a wildcard") << "topics/dispenser" << QByteArray("lane9/#") << false << dispenser;
    QTest::newRow("level wildcard") << "topics/rfid" << QByteArray("lane9/+/rfid") << false << rfid;
    QTest::newRow("system topic") << "topics/rfid" << QByteArray("$SYS/rfid") << false << rfid;
    QTest::newRow("empty") << "topics/rfid" << QByteArray("") << false << rfid;
    QTest::newRow("overlong") << "topics/rfid" << QByteArray(5000, 'r') << false << rfid;
    QTest::newRow("update under a wildcard") << "topics/update" << QByteArray("vesk/#") << false << QVariant();
    QTest::newRow("edited to a wildcard") << "topics/dispenser" << QByteArray("lane9/#") << true << dispenser;
    QTest::newRow("another lane") << "topics/dispenser" << QByteArray("lane9/dispenser") << false
                                  << QVariant("lane9/dispenser");
    QTest::newRow("edited to another lane") << "topics/rfid" << QByteArray("lane9/rfid") << true << QVariant("lane9/rfid");
    // A comma splits an unquoted value into a list; a topic is one text, whether or not it has a
    // default, or the client would find none.
    QTest::newRow("update with a comma") << "topics/update" << QByteArray("lane9/a,b") << false << QVariant("lane9/a,b");
    QTest::newRow("noncharacter") << "topics/dispenser" << QByteArray("lane9/\xef\xbf\xbf") << false << dispenser;
    QTest::newRow("base with a noncharacter") << "mqtt/base" << QByteArray("vesk/\xef\xb7\x90ui") << false << base;
}

// A topic the file gives that no service could ever answer on (a wildcard, a "$" topic, none at
// all) is not taken: the client keeps its default and the warning says why, instead of every
// subscription failing after the next start.
void tst_Config::fileTopicsChecked()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, text);
    QFETCH(bool, edited);
    QFETCH(QVariant, taken);
    QVariantMap defaults = kDefaults;
    defaults.insert({{"mqtt/base", "vesk/ui"}, {"topics/rfid", "vesk/rfid"}, {"topics/dispenser", "vesk/dispenser"}});
    const QByteArray line = "[" + key.section('/', 0, 0).toUtf8() + "]\n" + key.section('/', 1).toUtf8() + "=" + text + "\n";
    if (!edited)
        writeInPlace(path(), line);
    Config config(path(), defaults);
    if (edited) {
        QSignalSpy changed(&config, &Config::configChanged);
        m_log->clear();
        writeInPlace(path(), line);
        if (taken != defaults.value(key))
            QTRY_COMPARE(changed.count(), 1);
        else
            QTRY_VERIFY(!messages(QtWarningMsg).isEmpty());
    }
    QCOMPARE(config.get(key), taken);
    const QString warning = "[Config] WARN: Ignoring " + key + " = ";
    QCOMPARE(messages(QtWarningMsg).join('\n').contains(warning), taken.toString() != QString::fromUtf8(text));
    // Kept as the operator wrote it, to mend by hand.
    QVERIFY(readAll(path()).contains(line));
}

// Read before the process logger exists: the store masks its own lines.
void tst_Config::skippedLinesHideSecrets()
{
    writeInPlace(path(), "[mqtt]\npassword: hunter2\n[gui]\nsettingsPin : 4711\nPassword hunter3\n");
    Config config(path(), kDefaults);

    const QString warnings = messages(QtWarningMsg).join('\n');
    QVERIFY2(warnings.contains("line 2 of " + path() + " : password: ****"), qPrintable(warnings));
    QVERIFY2(warnings.contains("line 4 of " + path() + " : settingsPin : ****"), qPrintable(warnings));
    QVERIFY2(warnings.contains("line 5 of " + path() + " : Password ****"), qPrintable(warnings));
    QVERIFY(!warnings.contains("hunter"));
    QVERIFY(!warnings.contains("4711"));
}

void tst_Config::unreadableFileIsNeverOverwritten()
{
    QFile::setPermissions(m_dir->path(), QFileDevice::Permissions(0x7755));
    const QByteArray original = "[log]\nlevel=4\n";
    writeInPlace(path(), original);
    QFile::setPermissions(path(), QFileDevice::Permissions());

    QScopedPointer<Config> config;
    {
        AsNobody nobody;
        if (geteuid() == 0)
            QSKIP("cannot drop privileges here");
        config.reset(new Config(path(), kDefaults));
        QCOMPARE(config->get("log/level"), QVariant(2));
        config->set("log/level", 3);
        QCOMPARE(config->get("log/level"), QVariant(3));
    }
    QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QCOMPARE(readAll(path()), original);
    const QString errors = messages(QtCriticalMsg).join('\n');
    QVERIFY2(errors.contains("Cannot read config file " + path()), qPrintable(errors));
    QVERIFY(errors.contains("Not writing config file " + path()));
}

void tst_Config::failedWriteIsLoggedAsError()
{
    Config config(path(), kDefaults);
    const QByteArray original = readAll(path());
    QFile::setPermissions(m_dir->path(), QFileDevice::Permissions(0x5555));
    QFile::setPermissions(path(), QFileDevice::Permissions(0x4444));
    {
        AsNobody nobody;
        if (geteuid() == 0)
            QSKIP("cannot drop privileges here");
        config.set("mqtt/host", "unsaved");
    }
    QFile::setPermissions(m_dir->path(), QFileDevice::Permissions(0x7700));
    QCOMPARE(config.get("mqtt/host"), QVariant("unsaved"));
    QCOMPARE(readAll(path()), original);
    QVERIFY(messages(QtCriticalMsg).join('\n').contains("Could not write config file : " + path()));
}

// Files the store refuses to read: it starts on the defaults at once and never
// writes over them.
void tst_Config::refusedFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("device") << "device" << "(not a regular file)";
    QTest::newRow("named pipe") << "fifo" << "(not a regular file)";
    QTest::newRow("directory") << "directory" << "(not a regular file)";
    QTest::newRow("larger than 1 MiB") << "large" << "(1048577 bytes, more than the 1048576 a configuration file may have)";
}

void tst_Config::refusedFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    QString file = path();
    QByteArray large;
    if (kind == "device") {
        file = "/dev/zero";
    } else if (kind == "fifo") {
        QVERIFY(::mkfifo(QFile::encodeName(file).constData(), 0600) == 0);
    } else if (kind == "directory") {
        QVERIFY(QDir().mkdir(file));
    } else {
        large = "[log]\nlevel=4\n;" + QByteArray(1024 * 1024 - 15, 'x') + "\n";
        QCOMPARE(large.size(), 1024 * 1024 + 1);
        writeInPlace(file, large);
    }

    Config config(file, kDefaults);
    QCOMPARE(config.get("log/level"), QVariant(2));
    QVERIFY2(m_log->contains(QtCriticalMsg, "[Config] ERROR: Cannot read config file " + file + " " + reason),
             qPrintable(messages(QtCriticalMsg).join('\n')));
    QVERIFY(messages(QtWarningMsg).isEmpty()); // not taken for missing and created

    config.set("log/level", 3);
    QCOMPARE(config.get("log/level"), QVariant(3));
    QVERIFY(m_log->contains(QtCriticalMsg, "[Config] ERROR: Not writing config file " + file + " : it cannot be read " + reason));
    if (kind == "large")
        QCOMPARE(readAll(file), large);
    QVERIFY(QFileInfo(file).isFile() == (kind == "large"));
}

// Each row one hostile or careless file: the store starts on what it can use,
// says what it left out, and quotes no line whole.
void tst_Config::hostileContent_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("effective");
    QTest::addColumn<QString>("warning");

    const auto port = [](const char *name, const QByteArray &value, const QString &shown) {
        QTest::newRow(name) << "[mqtt]\nport=" + value + "\n" << "mqtt/port" << QVariant(1883)
                            << "[Config] WARN: Ignoring mqtt/port = " + shown + " in %1 : not a port number from 1 to 65535; keeping 1883";
    };
    port("port wrapping to another", "99999", "99999");
    port("port 0", "0", "0");
    port("port -1", "-1", "-1");
    port("port 65536", "65536", "65536");
    port("port not a number", "18a3", "18a3");
    QTest::newRow("port at the top") << QByteArray("[mqtt]\nport=65535\n") << "mqtt/port" << QVariant("65535") << "";
    QTest::newRow("binary bytes") << QByteArray("[log]\nlevel=3\n\x01\x02\x1b[31m\xff\n") << "log/level"
                                  << QVariant("3") << R"([Config] WARN: Skipping unreadable line 3 of %1 : \x01\x02\x1b[31m\xff)";
    QTest::newRow("long unreadable line") << "[log]\nlevel=3\n" + QByteArray(600000, 'z') + "\n" << "log/level" << QVariant("3")
                                          << "[Config] WARN: Skipping unreadable line 3 of %1 : " + QString(512, 'z')
                                                 + "[... 600000 bytes in all]";
    QTest::newRow("repeated key") << QByteArray("[log]\nlevel=3\nstderr=true\nlevel=4\n") << "log/level" << QVariant("4")
                                  << "[Config] WARN: log/level is set more than once in %1 (lines 2, 4); the last one counts";
    QTest::newRow("repeated section") << QByteArray("[log]\nlevel=3\n[mqtt]\nhost=h\n[log]\nlevel=1\n") << "log/level"
                                      << QVariant("1")
                                      << "[Config] WARN: log/level is set more than once in %1 (lines 2, 6); the last one counts";
    QTest::newRow("inline comment") << QByteArray("[mqtt]\nhost=broker ; the old one\n") << "mqtt/host" << QVariant("broker") << "";
    QTest::newRow("open quote") << QByteArray("[mqtt]\nhost=\"broker\nport=1884\n") << "mqtt/port" << QVariant("1884")
                                << "[Config] WARN: Skipping unreadable line 2 of %1 : host=\"broker";
    QTest::newRow("unquoted comma in a text") << QByteArray("[mqtt]\nhost=ab, cd\n") << "mqtt/host" << QVariant("ab,cd") << "";
    QTest::newRow("unquoted comma, an item with an at sign") << QByteArray("[mqtt]\nhost=@ab,cd\n") << "mqtt/host"
                                                             << QVariant("@ab,cd") << "";
    QTest::newRow("greek from an editor") << QByteArray("[mqtt]\nhost=\xce\xb1\xce\xb2\n") << "mqtt/host"
                                          << QVariant(QString::fromUtf8("αβ")) << "";
}

void tst_Config::hostileContent()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QFETCH(QVariant, effective);
    QFETCH(QString, warning);

    writeInPlace(path(), content);
    Config config(path(), kDefaults);

    QCOMPARE(config.get(key), effective);
    const QStringList warnings = messages(QtWarningMsg);
    if (warning.isEmpty())
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    else
        QVERIFY2(warnings.contains(warning.arg(path())), qPrintable(warnings.join('\n').left(3000)));
    for (const QString &line : m_log->texts())
        QVERIFY2(line.size() < 4000 && !line.contains(QChar(0x1b)), qPrintable(line.left(200)));
    QVERIFY(messages(QtCriticalMsg).isEmpty());
}

// A rewrite merges what was written twice and drops comments: the previous
// file is kept beside it, and the warning says what went.
void tst_Config::rewriteKeepsWhatItDrops_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("dropped");

    QTest::newRow("comment line") << QByteArray("; set up by the installer\n[log]\nlevel=3\n") << "comments";
    QTest::newRow("hash comment") << QByteArray("[log]\n# quiet\nlevel=3\n") << "comments";
    QTest::newRow("comment behind a value") << QByteArray("[log]\nlevel=3 ; was 2\n") << "comments behind values";
    QTest::newRow("repeated key") << QByteArray("[log]\nlevel=3\nlevel=4\n") << "repeated keys (only the last one counts)";
    QTest::newRow("repeated section") << QByteArray("[log]\nlevel=3\n[mqtt]\nhost=h\n[log]\nstderr=true\n")
                                      << "repeated sections (merged into one)";
    QTest::newRow("unreadable line") << QByteArray("[log]\nlevel=3\nnonsense\n") << "unreadable lines";
    QTest::newRow("several") << QByteArray("; note\n[log]\nlevel=3\nlevel=4\n")
                             << "comments, repeated keys (only the last one counts)";
}

void tst_Config::rewriteKeepsWhatItDrops()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, dropped);

    writeInPlace(path(), content);
    Config config(path(), kDefaults);
    m_log->clear();
    config.set("mqtt/host", "other");

    QCOMPARE(readAll(path() + ".bak"), content);
    QCOMPARE(messages(QtWarningMsg),
             QStringList{"[Config] WARN: Rewriting " + path() + " drops its " + dropped
                         + "; the previous file is kept as " + path() + ".bak"});
    QCOMPARE(QSettings(path(), QSettings::IniFormat).value("mqtt/host"), QVariant("other"));

    // The rewritten file has nothing left to drop: no second backup, no warning.
    QFile::remove(path() + ".bak");
    m_log->clear();
    config.set("mqtt/host", "third");
    QVERIFY(!QFile::exists(path() + ".bak"));
    QVERIFY(messages(QtWarningMsg).isEmpty());
}

// The file is read and written where it is: a full or locked temp folder
// changes nothing, and no copy of it (password included) lands there.
void tst_Config::tempFolderIsNeverUsed()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QByteArray savedTmp = qgetenv("TMPDIR");
    writeInPlace(path(), "[mqtt]\nhost=broker\npassword=hunter2\n");

    // A temp folder that cannot take a file.
    qputenv("TMPDIR", QFile::encodeName(temp.filePath("missing")));
    {
        Config config(path(), kDefaults);
        QCOMPARE(config.get("mqtt/host"), QVariant("broker"));
        config.set("log/level", 3);
    }
    // One that can: nothing passes through it.
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    {
        Config config(path(), kDefaults);
        config.set("log/level", 4);
    }
    qputenv("TMPDIR", savedTmp);

    QVERIFY2(messages(QtCriticalMsg).isEmpty(), qPrintable(messages(QtCriticalMsg).join('\n')));
    QCOMPARE(QSettings(path(), QSettings::IniFormat).value("log/level"), QVariant("4"));
    QCOMPARE(QSettings(path(), QSettings::IniFormat).value("mqtt/password"), QVariant("hunter2"));
    QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
}

void tst_Config::outsideValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("why");    // empty when taken
    QTest::addColumn<QVariant>("typed"); // as taken

    const QVariant none;
    // What the document shows of a file's value, sent back: read as the key's type.
    QTest::newRow("number") << "log/level" << QJsonValue(3) << "" << QVariant(3);
    QTest::newRow("number as text") << "log/level" << QJsonValue(" 4") << "" << QVariant(4);
    QTest::newRow("flag as text") << "log/stderr" << QJsonValue("false") << "" << QVariant(false);
    QTest::newRow("flag as 0") << "log/stderr" << QJsonValue("0") << "" << QVariant(false);
    QTest::newRow("text for a number") << "log/level" << QJsonValue("many") << "expected an integer" << none;
    QTest::newRow("fraction") << "log/level" << QJsonValue(2.5) << "expected an integer" << none;
    QTest::newRow("number for a flag") << "log/stderr" << QJsonValue(1) << "expected true or false" << none;
    QTest::newRow("number for a text") << "mqtt/host" << QJsonValue(42) << "expected a text" << none;
    QTest::newRow("list for a text") << "mqtt/host" << QJsonValue(QJsonArray{"a"}) << "expected a text" << none;
    QTest::newRow("port 0") << "mqtt/port" << QJsonValue(0) << "expected a port number from 1 to 65535" << none;
    QTest::newRow("heartbeat of a second") << "card-bo/hbIntervalSec" << QJsonValue(1) << "" << QVariant(1);
    QTest::newRow("heartbeat of an hour") << "card-bo/hbIntervalSec" << QJsonValue("3600") << "" << QVariant(3600);
    QTest::newRow("heartbeat of 25 days") << "card-bo/hbIntervalSec" << QJsonValue(2147483)
                                          << "expected a number of seconds from 1 to 3600" << none;
    QTest::newRow("no heartbeat") << "card-bo/hbIntervalSec" << QJsonValue(0)
                                  << "expected a number of seconds from 1 to 3600" << none;
    const QString base = "expected a non-empty topic without wildcards, control characters or a leading \"$\"";
    QTest::newRow("system base") << "mqtt/base" << QJsonValue("$SYS/ui") << base << none;
    QTest::newRow("base with a tab") << "mqtt/base" << QJsonValue("vesk\tui") << base << none;
    QTest::newRow("base with a wildcard") << "mqtt/base" << QJsonValue("#") << base << none;
    QTest::newRow("overlong base") << "mqtt/base" << QJsonValue(QString(70000, 'b'))
                                   << "expected a text of at most 4096 characters" << none;
    QTest::newRow("longest text") << "gui/locale" << QJsonValue(QString(4096, 'l')) << "" << QVariant(QString(4096, 'l'));
    QTest::newRow("empty host") << "mqtt/host" << QJsonValue("") << "expected a host name" << none;
    QTest::newRow("host with a line break") << "mqtt/host" << QJsonValue("a\nb") << "expected a host name" << none;
    QTest::newRow("PIN of 4") << "gui/settingsPin" << QJsonValue("0420") << "" << QVariant("0420");
    QTest::newRow("PIN of 8") << "gui/settingsPin" << QJsonValue("12345678") << "" << QVariant("12345678");
    QTest::newRow("empty PIN") << "gui/settingsPin" << QJsonValue("") << "expected 4 to 8 digits" << none;
    QTest::newRow("PIN of 3") << "gui/settingsPin" << QJsonValue("123") << "expected 4 to 8 digits" << none;
    QTest::newRow("PIN of 9") << "gui/settingsPin" << QJsonValue("123456789") << "expected 4 to 8 digits" << none;
    QTest::newRow("PIN of letters") << "gui/settingsPin" << QJsonValue("abcd") << "expected 4 to 8 digits" << none;
    QTest::newRow("https back office") << "card-bo/url" << QJsonValue("https://bo.example:9876") << ""
                                       << QVariant("https://bo.example:9876");
    QTest::newRow("http back office") << "card-bo/url" << QJsonValue("http://bo.example:9876")
                                      << "expected an https URL" << none;
    QTest::newRow("back office without host") << "card-bo/url" << QJsonValue("https://")
                                              << "expected an https URL" << none;
    QTest::newRow("literal id") << "terminal/deviceId" << QJsonValue("SN-0042") << "" << QVariant("SN-0042");
    QTest::newRow("id of 64 characters") << "terminal/locationId" << QJsonValue(QString(64, '7')) << ""
                                         << QVariant(QString(64, '7'));
    QTest::newRow("no id") << "terminal/customsId" << QJsonValue("") << "" << QVariant("");
    const QString token = "expected an id of at most 64 printable characters without blanks";
    QTest::newRow("id of 65 characters") << "terminal/locationId" << QJsonValue(QString(65, '7')) << token << none;
    QTest::newRow("id of two lines") << "terminal/deviceId" << QJsonValue("SN-1\r\nSN-2") << token << none;
    QTest::newRow("id with a tab") << "terminal/customsId" << QJsonValue("12\t") << token << none;
    QTest::newRow("id with a line separator") << "terminal/deviceId" << QJsonValue(QStringLiteral("SN\u20281")) << token
                                              << none;
    QTest::newRow("id from a path") << "terminal/deviceId" << QJsonValue("/opt/vesk/gui.conf")
                                    << "expected an id, not a file path" << none;
    QTest::newRow("id from a relative path") << "terminal/customsId" << QJsonValue("gui.conf")
                                             << "expected an id, not a file path" << none;
    // Once a literal id is set, the key can still be pointed back at its own file, and only that.
    QTest::newRow("device id back to its file") << "terminal/deviceId" << QJsonValue("/etc/serialnumber") << ""
                                                << QVariant("/etc/serialnumber");
    QTest::newRow("customs id back to its file") << "terminal/customsId" << QJsonValue("/etc/customsId") << ""
                                                 << QVariant("/etc/customsId");
    QTest::newRow("another id's file") << "terminal/deviceId" << QJsonValue("/etc/customsId")
                                       << "expected an id, not a file path" << none;
    QTest::newRow("its file, spelled otherwise") << "terminal/deviceId" << QJsonValue("/etc//serialnumber")
                                                 << "expected an id, not a file path" << none;
    // A device client's topic as the base's: a service must be able to answer on it.
    const QString topic = "expected a non-empty topic without wildcards, control characters or a leading \"$\"";
    QTest::newRow("dispenser under a wildcard") << "topics/dispenser" << QJsonValue("lane9/#") << topic << none;
    QTest::newRow("reader under a level wildcard") << "topics/rfid" << QJsonValue("lane9/+") << topic << none;
    QTest::newRow("system topic") << "topics/rfid" << QJsonValue("$SYS/rfid") << topic << none;
    QTest::newRow("no topic") << "topics/rfid" << QJsonValue("") << topic << none;
    QTest::newRow("topic with a line break") << "topics/rfid" << QJsonValue("vesk/\nrfid") << topic << none;
    QTest::newRow("overlong topic") << "topics/rfid" << QJsonValue(QString(5000, 't'))
                                    << "expected a text of at most 4096 characters" << none;
    QTest::newRow("another lane's dispenser") << "topics/dispenser" << QJsonValue("lane9/dispenser") << ""
                                              << QVariant("lane9/dispenser");
    // The broker drops a client whose topic holds a noncharacter (its will's topic included),
    // and no UTF-8 carries a lone surrogate.
    const QString unencodable = "expected a topic without characters MQTT refuses (a noncharacter or a lone surrogate)";
    QTest::newRow("base with a noncharacter") << "mqtt/base" << QJsonValue(QStringLiteral("vesk/ui\uffff")) << unencodable
                                              << none;
    QTest::newRow("topic with a noncharacter") << "topics/rfid" << QJsonValue(QStringLiteral("vesk/\ufdd0rfid"))
                                               << unencodable << none;
    QTest::newRow("topic with a plane's last character") << "topics/rfid" << QJsonValue(QStringLiteral("vesk/rfid\U0001fffe"))
                                                         << unencodable << none;
    QTest::newRow("topic with a lone surrogate") << "topics/dispenser" << QJsonValue(QString("vesk/") + QChar(0xd800))
                                                 << unencodable << none;
    QTest::newRow("topic in Greek") << "topics/dispenser" << QJsonValue(QString::fromUtf8("λωρίδα9/διανομέας")) << ""
                                    << QVariant(QString::fromUtf8("λωρίδα9/διανομέας"));
    // A key only the file names is a text, as the file gives it: never a list or a map.
    QTest::newRow("file key, text") << "site/lane" << QJsonValue("L5") << "" << QVariant("L5");
    QTest::newRow("file key, map") << "site/lane" << QJsonValue(QJsonObject{{"a", 1}}) << "expected a text" << none;
    QTest::newRow("file key, null") << "site/lane" << QJsonValue() << "expected a text" << none;
    // As published, sent back: the stored value, whatever it is.
    QTest::newRow("masked secret") << "mqtt/password" << QJsonValue("****") << "" << QVariant("hunter2");
    QTest::newRow("masked URL") << "cameras/alpr1" << QJsonValue("https://****@10.0.0.5:8000") << ""
                                << QVariant("https://vesk:tulp@10.0.0.5:8000");
    QTest::newRow("stored id path") << "terminal/locationId" << QJsonValue("/etc/locationId") << ""
                                    << QVariant("/etc/locationId");
}

// Values from outside are checked against the key's type and rules, and read as its type.
void tst_Config::outsideValues()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, why);
    QFETCH(QVariant, typed);

    QVariantMap defaults = kDefaults;
    defaults.insert({{"mqtt/base", "vesk/ui"}, {"card-bo/url", "https://127.0.0.1:9876"}, {"card-bo/hbIntervalSec", 30},
                     {"gui/locale", "el_GR"}, {"terminal/deviceId", "/etc/serialnumber"},
                     {"terminal/customsId", "/etc/customsId"}, {"terminal/locationId", "/etc/locationId"},
                     {"cameras/alpr1", ""}, {"topics/rfid", "vesk/rfid"}, {"topics/dispenser", "vesk/dispenser"}});
    writeInPlace(path(), "[mqtt]\npassword=hunter2\n[site]\nlane=L4\n[cameras]\nalpr1=https://vesk:tulp@10.0.0.5:8000\n"
                         "[terminal]\ndeviceId=SN-0001\ncustomsId=55\n");
    Config config(path(), defaults);

    QVariant taken;
    QCOMPARE(config.refusal(key, value, &taken), why);
    if (why.isEmpty()) {
        QCOMPARE(taken, typed);
        QCOMPARE(taken.type(), typed.type());
    }
}

void tst_Config::trustStaysOnSite_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("fromBackOffice");
    QTest::addColumn<QString>("why"); // empty when taken
    QTest::addColumn<QVariant>("typed");

    const QVariant none;
    const QString checks = "certificate checks can be switched off on site only";
    const QString root = "the root certificate is changed on site only";
    const QString never = "never set by the back office";
    const QByteArray off = "[card-bo]\nignoreSslErrors=true\n"; // switched off on site
    QTest::newRow("checks off") << QByteArray() << "card-bo/ignoreSslErrors" << QJsonValue(true) << false << checks << none;
    QTest::newRow("checks off, as text") << QByteArray() << "card-bo/ignoreSslErrors" << QJsonValue("1") << false << checks
                                         << none;
    QTest::newRow("checks back on") << off << "card-bo/ignoreSslErrors" << QJsonValue(false) << false << ""
                                    << QVariant(false);
    QTest::newRow("off on site, sent back") << off << "card-bo/ignoreSslErrors" << QJsonValue(true) << false << ""
                                            << QVariant(true);
    QTest::newRow("checks kept on") << QByteArray() << "card-bo/ignoreSslErrors" << QJsonValue(false) << false << ""
                                    << QVariant(false);
    QTest::newRow("another root") << QByteArray() << "card-bo/rootCA" << QJsonValue("/tmp/other-ca.crt") << false << root
                                  << none;
    QTest::newRow("the root, sent back") << QByteArray() << "card-bo/rootCA" << QJsonValue("/opt/certs/rootCA.crt") << false
                                         << "" << QVariant("/opt/certs/rootCA.crt");
    QTest::newRow("another back office") << QByteArray() << "card-bo/url" << QJsonValue("https://bo2.example:9876") << false
                                         << "" << QVariant("https://bo2.example:9876");
    // The back office's answer sets none of the link's trust, not even back on.
    QTest::newRow("answer: checks off") << QByteArray() << "card-bo/ignoreSslErrors" << QJsonValue(true) << true << never
                                        << none;
    QTest::newRow("answer: checks on") << off << "card-bo/ignoreSslErrors" << QJsonValue(false) << true << never << none;
    QTest::newRow("answer: another root") << QByteArray() << "card-bo/rootCA" << QJsonValue("/tmp/other-ca.crt") << true
                                          << never << none;
    QTest::newRow("answer: another back office") << QByteArray() << "card-bo/url" << QJsonValue("https://bo2.example")
                                                 << true << never << none;
    QTest::newRow("answer: the id's own file") << QByteArray() << "terminal/deviceId" << QJsonValue("/etc/serialnumber")
                                               << true << never << none;
    QTest::newRow("answer: a heartbeat interval") << QByteArray() << "card-bo/hbIntervalSec" << QJsonValue(60) << true << ""
                                                  << QVariant(60);
}

// The link's trust is the site's: a supervisor may move the back office and switch checks back
// on, not switch them off or change the root; the back office's answer touches none of it.
void tst_Config::trustStaysOnSite()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(bool, fromBackOffice);
    QFETCH(QString, why);
    QFETCH(QVariant, typed);
    QVariantMap defaults = kDefaults;
    defaults.insert({{"card-bo/url", "https://127.0.0.1:9876"}, {"card-bo/ignoreSslErrors", false},
                     {"card-bo/rootCA", "/opt/certs/rootCA.crt"}, {"card-bo/hbIntervalSec", 30},
                     {"terminal/deviceId", "/etc/serialnumber"}});
    if (!file.isEmpty())
        writeInPlace(path(), file);
    Config config(path(), defaults);

    QVariant taken;
    QCOMPARE(config.refusal(key, value, &taken, fromBackOffice ? Config::From::BackOffice : Config::From::Supervisor), why);
    if (why.isEmpty())
        QCOMPARE(taken, typed);
}

void tst_Config::tlsFilePaths_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("kind"); // what the value names
    QTest::addColumn<bool>("taken");

    QTest::newRow("client certificate, a file") << "card-bo/pubCert" << "file" << true;
    QTest::newRow("client key, a link to a file") << "card-bo/privKey" << "link" << true;
    QTest::newRow("client key, missing") << "card-bo/privKey" << "missing" << false;
    QTest::newRow("client certificate, a pipe") << "card-bo/pubCert" << "pipe" << false;
    QTest::newRow("client key, /dev/zero") << "card-bo/privKey" << "/dev/zero" << false;
    QTest::newRow("client certificate, a folder") << "card-bo/pubCert" << "folder" << false;
    QTest::newRow("client certificate, empty") << "card-bo/pubCert" << "" << false;
}

// The link reads these files at every request: from outside, only a file that is there and
// regular names one. A pipe would hold the terminal at its next request, after every restart.
// (The root certificate is not set from outside at all.)
void tst_Config::tlsFilePaths()
{
    QFETCH(QString, key);
    QFETCH(QString, kind);
    QFETCH(bool, taken);

    const QString file = m_dir->filePath("device.pem");
    writeInPlace(file, "-----BEGIN CERTIFICATE-----\n");
    QString value = m_dir->filePath("named.pem");
    if (kind == "file")
        value = file;
    else if (kind == "link")
        QVERIFY(QFile::link(file, value));
    else if (kind == "pipe")
        QCOMPARE(::mkfifo(QFile::encodeName(value).constData(), 0600), 0);
    else if (kind == "folder")
        QVERIFY(QDir().mkpath(value));
    else if (kind != "missing")
        value = kind;

    Config config(path(), QVariantMap{{"card-bo/pubCert", "/opt/certs/device.crt"},
                                      {"card-bo/privKey", "/opt/certs/device.key"},
                                      {"card-bo/rootCA", "/opt/certs/rootCA.crt"}});
    QVariant typed;
    const QString why = config.refusal(key, QJsonValue(value), &typed);
    QCOMPARE(why, taken ? QString() : QStringLiteral("expected the path of a regular file"));
    if (taken)
        QCOMPARE(typed, QVariant(value));
}

void tst_Config::changesPastTheFileLimitRefused_data()
{
    QTest::addColumn<int>("how"); // 0 set, 1 several keys, 2 a document
    QTest::newRow("set") << 0;
    QTest::newRow("several keys") << 1;
    QTest::newRow("document") << 2;
}

// A change that would make the file larger than it may be read back is refused: written, the
// whole file would be refused at the next start.
void tst_Config::changesPastTheFileLimitRefused()
{
    QFETCH(int, how);
    // A file close to the limit.
    writeInPlace(path(), "[site]\nnote=" + QByteArray(int(Config::MaxFileSize) - 1000, 'n') + "\n");
    Config config(path(), kDefaults);
    const QByteArray before = readAll(path());
    QSignalSpy changed(&config, &Config::configChanged);
    m_log->clear();

    const QString big(200, QChar(0x3b1)); // each written as an escape of several bytes
    bool applied = true;
    if (how == 0)
        applied = config.set("mqtt/host", big);
    else if (how == 1)
        applied = config.set(QVariantMap{{"mqtt/host", big}, {"log/level", 4}});
    else
        applied = config.fromJson(QJsonObject{{"mqtt", QJsonObject{{"host", big}}}});

    QVERIFY(!applied);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(readAll(path()), before);
    QCOMPARE(config.get("mqtt/host"), QVariant("localhost"));
    QCOMPARE(config.get("log/level"), QVariant(2));
    QCOMPARE(m_log->count(QtCriticalMsg, "[Config] ERROR: Not changing "), 1);

    // A change that fits is taken.
    QVERIFY(config.set("mqtt/host", "broker"));
    QCOMPARE(config.get("mqtt/host"), QVariant("broker"));
    QVERIFY(QFileInfo(path()).size() <= Config::MaxFileSize);
}

// Many keys at once: one announcement, one write.
void tst_Config::severalKeysAtOnce()
{
    Config config(path(), kDefaults);
    config.addOverrides({{"log/level", 5}});
    QSignalSpy changed(&config, &Config::configChanged);

    QVERIFY(config.set(QVariantMap{{"log/level", 3}, {"mqtt/host", "broker"}, {"mqtt/port", 1883}}));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toMap(), (QVariantMap{{"log/level", 3}, {"mqtt/host", "broker"}}));
    QCOMPARE(config.get("log/level"), QVariant(3)); // the override is gone, as with one key
    const QByteArray text = readAll(path());
    QVERIFY(text.contains("level=3") && text.contains("host=broker"));
}

// Credentials inside a URL never reach a log line: not in the printed settings, not in a change.
void tst_Config::urlCredentialsNeverShown()
{
    QVariantMap defaults = kDefaults;
    defaults.insert("cameras/alpr1", "");
    writeInPlace(path(), "[cameras]\nalpr1=https://vesk:tulp@10.0.0.5:8000/snap\n");
    Config config(path(), defaults);
    m_log->clear();
    config.print();
    QVERIFY(m_log->texts().contains("[Config]  cameras/alpr1               : https://****@10.0.0.5:8000/snap"));
    QVERIFY(!m_log->texts().join('\n').contains("tulp"));
    QCOMPARE(Config::forLog({{"cameras/alpr1", "rtsp://u:p@cam/x"}}).value("cameras/alpr1"), QVariant("rtsp://****@cam/x"));
}

void tst_Config::listUrlsAsPublished_data()
{
    QTest::addColumn<QByteArray>("text"); // as the file holds it, for a key without a default
    QTest::addColumn<QString>("shown");   // as a document shows it

    QTest::newRow("texts") << QByteArray("https://ops:Kq,Wx@10.0.0.5:8000/v") << "https://****@10.0.0.5:8000/v";
    QTest::newRow("special values") << QByteArray("https://ops:Kq,@String(Wx)@10.0.0.5:8000/v")
                                    << "https://****@10.0.0.5:8000/v";
}

// A URL whose password holds a comma is split by the settings reader when a key without a
// default holds it unquoted. Shown, it is masked whole; sent back as shown, it stands for the
// stored value and never replaces it with the mask.
void tst_Config::listUrlsAsPublished()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, shown);
    writeInPlace(path(), "[site]\nfeed=" + text + "\n");
    Config config(path(), kDefaults);
    const QVariant stored = config.get("site/feed");
    QVERIFY(stored.type() == QVariant::StringList || stored.type() == QVariant::List);
    m_log->clear();
    config.print();
    // Marked by their neighbours: the temporary folder's random name may hold the bare letters.
    const QString logged = m_log->texts().join('\n');
    QVERIFY2(!logged.contains(":Kq") && !logged.contains("Wx@") && !logged.contains("Wx)"), qPrintable(logged));
    QVariant taken;
    QCOMPARE(config.refusal("site/feed", QJsonValue(shown), &taken), QString());
    QCOMPARE(taken, stored);
}

void tst_Config::awkwardUrlPasswordsNeverShown_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("tail");
    for (const AwkwardPassword &pw : awkwardPasswords())
        QTest::newRow(qPrintable(pw.name)) << QStringLiteral("https://%1@10.0.0.5:8000").arg(pw.userInfo()) << pw.head
                                           << pw.tail;
}

// A camera password holding a blank, a quote, a backslash or an "@" is hidden as wholly as any
// other: in the printed settings, in a change as logged and as a document shows it; the URL as
// shown, sent back, still stands for the stored one.
void tst_Config::awkwardUrlPasswordsNeverShown()
{
    QFETCH(QString, url);
    QFETCH(QString, head);
    QFETCH(QString, tail);
    QVariantMap defaults = kDefaults;
    defaults.insert("cameras/alpr1", "");
    Config config(path(), defaults);
    QVERIFY(config.set("cameras/alpr1", url));
    m_log->clear();
    config.print();

    const QString shown = Config::masked("cameras/alpr1", url);
    QCOMPARE(shown, QStringLiteral("https://****@10.0.0.5:8000"));
    QVERIFY(m_log->texts().contains("[Config]  cameras/alpr1               : " + shown));
    const QString logged = Config::forLog({{"cameras/alpr1", url}}).value("cameras/alpr1").toString();
    QCOMPARE(logged, shown);
    for (const QString &text : {m_log->texts().join('\n'), logged, shown})
        QVERIFY2(!text.contains(head) && !text.contains(tail), qPrintable(text));

    QVariant taken;
    QCOMPARE(config.refusal("cameras/alpr1", QJsonValue(shown), &taken), QString());
    QCOMPARE(taken, QVariant(url));
}

QTEST_GUILESS_MAIN(tst_Config)
#include "tst_Config.moc"

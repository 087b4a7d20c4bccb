#include "app/Config.h"
#include "backend/Database.h"
#include "backend/OtherConnection.h"
#include "backend/StoreDir.h"
#include "fakes/LogCapture.h"
#include "terminal/InstallEnds.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

using Running = manager::Update::Installs::Running;

// The record of installs as the store keeps it: what a run left, the forms earlier versions
// wrote (a terminal is updated in place), odd texts, and a store that refuses writes for a while.
class tst_InstallEnds : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void storedForms_data();
    void storedForms();
    void olderFormWhileTheStoreRefuses();
    void tooManyEndsStored_data();
    void tooManyEndsStored();

private:
    QStringList storedEnds() const;

    std::unique_ptr<StoreDir> m_dir;
    std::unique_ptr<Config> m_config;
    std::unique_ptr<Backend::Database> m_store;
};

void tst_InstallEnds::init()
{
    m_dir = std::make_unique<StoreDir>();
    QVERIFY(m_dir->isValid());
    m_config = std::make_unique<Config>(m_dir->filePath(QStringLiteral("gui.conf")), QMap<QString, QVariant>{});
    m_store = std::make_unique<Backend::Database>(*m_config);
}

void tst_InstallEnds::cleanup()
{
    m_store.reset();
    m_config.reset();
    m_dir.reset();
}

QStringList tst_InstallEnds::storedEnds() const
{
    const QJsonObject record = QJsonDocument::fromJson(m_store->param(QStringLiteral("updateInstalls")).toString().toUtf8()).object();
    QStringList ends;
    for (const QJsonValue &end : record.value(QStringLiteral("ends")).toArray())
        ends << end.toString();
    return ends;
}

void tst_InstallEnds::storedForms_data()
{
    QTest::addColumn<QVariantMap>("params"); // what the store holds before the start
    QTest::addColumn<QStringList>("ends");   // "number:code" as read and stored again
    QTest::addColumn<int>("running");        // Running
    QTest::addColumn<int>("lastEnd");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("warning");

    const QString record = R"({"ends":["3:204","5:103"],"running":"install","lastEnd":103,"state":"Installing",)"
                           R"("version":"1.1.0","pending":"1.2.0"})";
    QTest::newRow("nothing") << QVariantMap{} << QStringList{} << int(Running::None) << 0 << "" << "";
    QTest::newRow("a record") << QVariantMap{{"updateInstalls", record}} << QStringList{"3:204", "5:103"}
                              << int(Running::Install) << 103 << "1.1.0" << "";
    // Entries no run writes are dropped; a bare end code is numbered after the numbers listed.
    QTest::newRow("a record with odd entries")
        << QVariantMap{{"updateInstalls", R"({"ends":["x","103",12,"3:204","2:999"],"running":"sideways","lastEnd":999,"version":7})"}}
        << QStringList{"4:103", "3:204"} << int(Running::None) << 0 << "" << "";
    QTest::newRow("a record of a download") << QVariantMap{{"updateInstalls", R"({"running":"download","lastEnd":204})"}}
                                            << QStringList{} << int(Running::Download) << 204 << "" << "";
    QTest::newRow("no record at all") << QVariantMap{{"updateInstalls", "{\"ends\": [\"1:204\""}} << QStringList{}
                                      << int(Running::None) << 0 << ""
                                      << "[Terminal] WARN: Install record not readable, started afresh : {\"ends\": [\"1:204\"";
    // As earlier versions left them: 101 said anything ran, and a program updated in place finds
    // the install that put it there.
    QTest::newRow("an earlier version's, under way") << QVariantMap{{"updateEndsUntaken", "1:103,204"}, {"updateProgress", 101}}
                                                     << QStringList{"1:103", "2:204"} << int(Running::Install) << 0 << "" << "";
    QTest::newRow("an earlier version's last end") << QVariantMap{{"updateProgress", 204}} << QStringList{}
                                                   << int(Running::None) << 204 << "" << "";
    QTest::newRow("an earlier version's code that is none") << QVariantMap{{"updateProgress", "abc"}} << QStringList{}
                                                            << int(Running::None) << 0 << "" << "";
    // The program taken back to an earlier version and forward again: that version's parameters
    // beside the record are the newer word. Its ends follow the record's (numbered anew where
    // they meet), and what ran is its word; the record's service status is from before it ran.
    QTest::newRow("an earlier version's beside the record")
        << QVariantMap{{"updateInstalls", record}, {"updateEndsUntaken", "3:204,102"}, {"updateProgress", 102}}
        << QStringList{"3:204", "5:103", "6:204", "7:102"} << int(Running::None) << 102 << ""
        << "[Terminal] WARN: Install record stored before an earlier version ran : its ends added, its last word taken";
    QTest::newRow("an earlier version's under way beside the record")
        << QVariantMap{{"updateInstalls", record}, {"updateProgress", 101}} << QStringList{"3:204", "5:103"}
        << int(Running::Install) << 0 << ""
        << "[Terminal] WARN: Install record stored before an earlier version ran : its ends added, its last word taken";
}

void tst_InstallEnds::storedForms()
{
    QFETCH(QVariantMap, params);
    QFETCH(QStringList, ends);
    QFETCH(int, running);
    QFETCH(int, lastEnd);
    QFETCH(QString, version);
    QFETCH(QString, warning);

    for (auto it = params.cbegin(); it != params.cend(); ++it)
        QVERIFY(m_store->setParam(it.key(), it.value()));
    LogCapture log;
    {
        InstallEnds record(*m_store);
        QCOMPARE(int(record.installs().running), running);
        QCOMPARE(record.installs().lastEnd, lastEnd);
        QCOMPARE(record.installs().version, version);
        QCOMPARE(record.codes().size(), ends.size());
        QVERIFY(record.kept());
    }
    QCOMPARE(log.texts(QtWarningMsg), warning.isEmpty() ? QStringList() : QStringList{warning});
    // Stored as read, and only there.
    QCOMPARE(storedEnds(), ends);
    QVERIFY(!m_store->paramKeys().contains(QStringLiteral("updateEndsUntaken")));
    QVERIFY(!m_store->paramKeys().contains(QStringLiteral("updateProgress")));

    // Read again, the same.
    InstallEnds again(*m_store);
    QCOMPARE(int(again.installs().running), running);
    QCOMPARE(again.installs().lastEnd, lastEnd);
    QCOMPARE(storedEnds(), ends);
}

// A full disk as the updated program first starts: the earlier parameters stay until the record
// is stored, so a restart meanwhile still finds the install under way and the end untaken.
void tst_InstallEnds::olderFormWhileTheStoreRefuses()
{
    QVERIFY(m_store->setParam(QStringLiteral("updateEndsUntaken"), QStringLiteral("1:103")));
    QVERIFY(m_store->setParam(QStringLiteral("updateProgress"), 101));
    OtherConnection other(QDir::current().absoluteFilePath(QStringLiteral("terminal.db")));
    QVERIFY(other.exec("CREATE TRIGGER diskFull BEFORE INSERT ON Parameters BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    {
        InstallEnds refused(*m_store);
        QVERIFY(!refused.kept());
        QCOMPARE(refused.codes(), QList<int>{103});
    }
    InstallEnds record(*m_store);
    QCOMPARE(int(record.installs().running), int(Running::Install));
    QCOMPARE(record.codes(), QList<int>{103});
    QVERIFY(other.exec("DROP TRIGGER diskFull"));
    record.keep();
    QVERIFY(record.kept());
    QCOMPARE(storedEnds(), QStringList{"1:103"});
    QVERIFY(!m_store->paramKeys().contains(QStringLiteral("updateEndsUntaken")));
    QVERIFY(!m_store->paramKeys().contains(QStringLiteral("updateProgress")));
}

void tst_InstallEnds::tooManyEndsStored_data()
{
    QTest::addColumn<int>("inRecord"); // ends listed by the record, "1:204" on
    QTest::addColumn<int>("older");    // bare 103s an earlier version listed beside it

    QTest::newRow("a record") << 18 << 0;
    QTest::newRow("an earlier version's alone") << 0 << 18;
    QTest::newRow("both") << 15 << 3;
}

// More ends than are kept: the oldest give way, those of the record before those an earlier
// version listed after it.
void tst_InstallEnds::tooManyEndsStored()
{
    QFETCH(int, inRecord);
    QFETCH(int, older);

    QJsonArray recordEnds;
    QList<int> codes;
    for (int i = 1; i <= inRecord; ++i) {
        recordEnds.append(QStringLiteral("%1:204").arg(i));
        codes << 204;
    }
    if (inRecord > 0)
        QVERIFY(m_store->setParam(QStringLiteral("updateInstalls"),
                                  QString::fromUtf8(QJsonDocument(QJsonObject{{"ends", recordEnds}}).toJson(QJsonDocument::Compact))));
    if (older > 0)
        QVERIFY(m_store->setParam(QStringLiteral("updateEndsUntaken"), QStringLiteral("103,").repeated(older)));
    for (int i = 0; i < older; ++i)
        codes << 103;
    const int dropped = inRecord + older - InstallEnds::MaxEnds;
    LogCapture log;
    InstallEnds record(*m_store);
    QVERIFY(log.contains(QtWarningMsg, QStringLiteral("[Terminal] WARN: Install ends not reported : %1 listed, the oldest %2 are dropped")
                                           .arg(inRecord + older)
                                           .arg(dropped)));
    QCOMPARE(record.codes(), codes.mid(dropped));
    // The record's that stay are its newest.
    if (inRecord > dropped)
        QCOMPARE(storedEnds().first(), QStringLiteral("%1:204").arg(dropped + 1));
}

QTEST_GUILESS_MAIN(tst_InstallEnds)
#include "tst_InstallEnds.moc"

#include "app/IniFile.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using Entries = QVariantMap;
using Lines = QList<int>;

// Files the settings class wrote before must read the same, and what we
// write must read the same with the settings class.
class tst_IniFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reads_data();
    void reads();
    void reportsWhatARewriteLoses_data();
    void reportsWhatARewriteLoses();
    void writesWhatTheSettingsClassReads_data();
    void writesWhatTheSettingsClassReads();
    void readsWhatTheSettingsClassWrites();
    void writesSectionsInOrder();

private:
    // A fresh file name each time: the settings class caches files by name.
    QString freshPath() { return m_dir.filePath(QStringLiteral("f%1.conf").arg(++m_files)); }

    QTemporaryDir m_dir;
    int m_files = 0;
};

void tst_IniFile::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void tst_IniFile::reads_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<Lines>("unreadable");

    QTest::newRow("sections and keys") << QByteArray("[log]\nlevel=3\n[mqtt]\nhost = broker \n")
                                       << Entries{{"log/level", "3"}, {"mqtt/host", "broker"}} << Lines{};
    QTest::newRow("no section and General") << QByteArray("top=1\n[General]\nother=2\n")
                                            << Entries{{"top", "1"}, {"other", "2"}} << Lines{};
    QTest::newRow("CRLF") << QByteArray("[m]\r\na=1\r\nb=2\r\n") << Entries{{"m/a", "1"}, {"m/b", "2"}} << Lines{};
    QTest::newRow("quoted keeps blanks and separators") << QByteArray("[m]\nsp=\" x \"\nsemi=\"a;b\"\ncomma=\"a,b\"\n")
                                                        << Entries{{"m/sp", " x "}, {"m/semi", "a;b"}, {"m/comma", "a,b"}}
                                                        << Lines{};
    QTest::newRow("unquoted comma makes a list") << QByteArray("[m]\nl=a, b , c\n")
                                                 << Entries{{"m/l", QStringList{"a", "b", "c"}}} << Lines{};
    QTest::newRow("escapes") << QByteArray("[m]\ne=\\x41\\x3b9\\n\\t\\\\z\\\"\\101\n")
                             << Entries{{"m/e", QString::fromUtf8("Aι\n\t\\z\"A")}} << Lines{};
    QTest::newRow("utf-8 from an editor") << QByteArray("[gui]\nname=\xce\x91\xce\x92\n")
                                          << Entries{{"gui/name", QString::fromUtf8("ΑΒ")}} << Lines{};
    QTest::newRow("escaped keys and sections") << QByteArray("[my%20sec]\na%20b=1\nx\\y=2\n")
                                               << Entries{{"my sec/a b", "1"}, {"my sec/x/y", "2"}} << Lines{};
    QTest::newRow("continued line") << QByteArray("[m]\ncont=abc\\\ndef\nnext=1\n")
                                    << Entries{{"m/cont", "abcdef"}, {"m/next", "1"}} << Lines{};
    QTest::newRow("special values") << QByteArray("[m]\nv=@Invalid()\nw=@@x\nb=@ByteArray(abc)\ne=\nq=\"\"\n")
                                    << Entries{{"m/v", QVariant()}, {"m/w", "@x"}, {"m/b", QByteArray("abc")}, {"m/e", ""}, {"m/q", ""}}
                                    << Lines{};
    QTest::newRow("escaped blanks at the end stay")
        << QByteArray("[m]\nt=x\\t\nu=y\\t  \nl=a\\t , b\nbs=z  \\\n")
        << Entries{{"m/t", "x\t"}, {"m/u", "y\t"}, {"m/l", QStringList{"a\t", "b"}}, {"m/bs", "z  "}} << Lines{};
    QTest::newRow("lists as the settings class reads them")
        << QByteArray("[m]\nat=@@a, b\nspecial=@Invalid(), @String(c), d\nplain=@x, y\n")
        << Entries{{"m/at", QStringList{"@a", "b"}},
                   {"m/special", QVariantList{QVariant(), "c", "d"}},
                   {"m/plain", QVariantList{"@x", "y"}}}
        << Lines{};
    QTest::newRow("inline comment ends the value") << QByteArray("[log]\nlevel=3 ; was 2\nhost=a;b\n")
                                                   << Entries{{"log/level", "3"}, {"log/host", "a"}} << Lines{};
    QTest::newRow("the last repeated key counts") << QByteArray("[log]\nlevel=3\n[mqtt]\nhost=x\n[log]\nlevel=4\n")
                                                  << Entries{{"log/level", "4"}, {"mqtt/host", "x"}} << Lines{};
    QTest::newRow("comments") << QByteArray("; note\n# other note\n  ; indented\n[m]\na=1\n")
                              << Entries{{"m/a", "1"}} << Lines{};
    QTest::newRow("backslash at the end of a comment")
        << QByteArray("[m]\na=1\n; C:\\\n[n]\nb=2\n# note \\\nc=3\n[o]\nd=1 ; old \\\ne=2\n")
        << Entries{{"m/a", "1"}, {"n/b", "2"}, {"n/c", "3"}, {"o/d", "1"}, {"o/e", "2"}} << Lines{};
    // The settings class would run an open quote into the lines after it.
    QTest::newRow("open quote stays on its line") << QByteArray("[m]\nv=a\"b\nnext=1\n")
                                                  << Entries{{"m/next", "1"}} << Lines{2};
    QTest::newRow("lines that are no setting")
        << QByteArray("no setting\n[m]\n=orphan\n<<x>>\nok=1\n[]\nlost=2\n[n\nfound=3\n[o] junk\np=4\n")
        << Entries{{"m/ok", "1"}, {"n/found", "3"}, {"o/p", "4"}} << Lines{1, 3, 4, 6, 7, 8, 10};
}

void tst_IniFile::reads()
{
    QFETCH(QByteArray, text);
    QFETCH(Entries, entries);
    QFETCH(Lines, unreadable);

    const IniFile::Parsed parsed = IniFile::parse(text);
    QCOMPARE(parsed.entries, entries);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        QCOMPARE(parsed.entries.value(it.key()).userType(), it.value().userType());
    QCOMPARE(parsed.unreadable, unreadable);
}

void tst_IniFile::reportsWhatARewriteLoses_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("losses");

    QTest::newRow("plain file") << QByteArray("[log]\nlevel=2\n\n[mqtt]\nhost=h\n") << 0;
    QTest::newRow("continued line is carried") << QByteArray("[m]\na=x\\\ny\n") << 0;
    QTest::newRow("comment line") << QByteArray("; keep me\n[m]\na=1\n") << int(IniFile::Comments);
    QTest::newRow("hash comment") << QByteArray("[m]\n# keep me\na=1\n") << int(IniFile::Comments);
    QTest::newRow("inline comment") << QByteArray("[m]\na=1 ; why\n") << int(IniFile::InlineComments);
    QTest::newRow("comment behind a section") << QByteArray("[m] ; why\na=1\n") << int(IniFile::InlineComments);
    QTest::newRow("semicolon inside quotes") << QByteArray("[m]\na=\"1;2\"\n") << 0;
    QTest::newRow("repeated key") << QByteArray("[m]\na=1\na=2\n") << int(IniFile::RepeatedKeys);
    QTest::newRow("repeated section") << QByteArray("[m]\na=1\n[n]\nb=1\n[m]\nc=1\n") << int(IniFile::RepeatedSections);
    QTest::newRow("unreadable line") << QByteArray("[m]\nnonsense\n") << int(IniFile::UnreadableLines);
    QTest::newRow("all at once") << QByteArray("; c\n[m]\na=1;x\na=2\nzz\n[m]\n")
                                 << int(IniFile::Comments | IniFile::InlineComments | IniFile::RepeatedKeys
                                        | IniFile::UnreadableLines | IniFile::RepeatedSections);
}

void tst_IniFile::reportsWhatARewriteLoses()
{
    QFETCH(QByteArray, text);
    QFETCH(int, losses);
    const IniFile::Parsed parsed = IniFile::parse(text);
    QCOMPARE(parsed.losses, losses);
    if (losses & IniFile::RepeatedKeys)
        QVERIFY(!parsed.repeated.isEmpty());
}

void tst_IniFile::writesWhatTheSettingsClassReads_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("line");   // as the settings class writes it
    QTest::addColumn<QVariant>("readBack"); // what the settings class reads from it

    const auto row = [](const char *name, const QVariant &value, const QByteArray &line, const QVariant &readBack) {
        QTest::newRow(name) << value << line << readBack;
    };
    row("text", "localhost", "v=localhost", "localhost");
    row("url", "https://vesk:tulp@10.0.0.5:8000", "v=https://vesk:tulp@10.0.0.5:8000", "https://vesk:tulp@10.0.0.5:8000");
    row("int", 1883, "v=1883", "1883");
    row("bool", true, "v=true", "true");
    row("double", 2.5, "v=2.5", "2.5");
    row("whole double", 3.0, "v=3", "3");
    row("empty", "", "v=", "");
    row("invalid", QVariant(), "v=@Invalid()", QVariant());
    row("leading blank", " lead", "v=\" lead\"", " lead");
    row("separators", "a;b,c=d", "v=\"a;b,c=d\"", "a;b,c=d");
    row("quote and backslash", "q\"b\\c", "v=q\\\"b\\\\c", "q\"b\\c");
    row("at sign", "@at", "v=@@at", "@at");
    row("greek", QString::fromUtf8("ΑΒ"), "v=\\x391\\x392", QString::fromUtf8("ΑΒ"));
    row("control then digit", "tab\there\x01" "9", "v=tab\\there\\x1\\x39", "tab\there\x01" "9");
    row("text with nul", QString("a") + QChar(0) + "1", "v=@String(a\\0\\x31)", QString("a") + QChar(0) + "1");
    row("trailing tab", "x\t", "v=x\\t", "x\t");
    row("list", QStringList{"x", "y z"}, "v=x, y z", QStringList{"x", "y z"});
    row("list item with a trailing tab", QStringList{"a\t", "b"}, "v=a\\t, b", QStringList{"a\t", "b"});
    row("list items with an at sign and a nul", QStringList{"@a", QString("b") + QChar(0)}, "v=@@a, @String(b\\0)",
        QVariantList{"@a", QString("b") + QChar(0)});
    row("one-item list", QStringList{"one"}, "v=one", "one");
    row("empty list", QStringList{}, "v=@Invalid()", QVariant());
    row("list of numbers", QVariantList{1, "a"}, "v=1, a", QStringList{"1", "a"});
    row("map", QVariantMap{{"a", 1}}, "v=@Variant(\\0\\0\\0\\b\\0\\0\\0\\x1\\0\\0\\0\\x2\\0\\x61\\0\\0\\0\\x2\\0\\0\\0\\x1)",
        QVariantMap{{"a", 1}});
}

void tst_IniFile::writesWhatTheSettingsClassReads()
{
    QFETCH(QVariant, value);
    QFETCH(QByteArray, line);
    QFETCH(QVariant, readBack);

    const QByteArray written = IniFile::format({{"m/v", value}});
    QCOMPARE(written, "[m]\n" + line + "\n");

    const QString path = freshPath();
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(written);
    file.close();
    QSettings settings(path, QSettings::IniFormat);
    QCOMPARE(settings.value("m/v"), readBack);
    // And we read back what the settings class reads.
    QCOMPARE(IniFile::parse(written).entries.value("m/v"), readBack);
}

void tst_IniFile::readsWhatTheSettingsClassWrites()
{
    const QVariantMap values{{"log/level", 2},
                             {"log/stderr", true},
                             {"mqtt/host", "localhost"},
                             {"mqtt/password", "p;w,=\"\\ x"},
                             {"gui/locale", QString::fromUtf8("el_GR Ελληνικά")},
                             {"gui/note", " spaced "},
                             {"esb/url", ""},
                             {"my group/a b", "c"},
                             {"top", "level"}};
    const QString path = freshPath();
    {
        QSettings settings(path, QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    const IniFile::Parsed parsed = IniFile::parse(text);
    QCOMPARE(parsed.losses, 0);
    QCOMPARE(parsed.entries.keys(), values.keys());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        QCOMPARE(parsed.entries.value(it.key()).toString(), it.value().toString());
    // Written again, the file comes out byte for byte as the settings class wrote it.
    QCOMPARE(IniFile::format(values), text);
}

void tst_IniFile::writesSectionsInOrder()
{
    const QVariantMap entries{{"top", 1}, {"b/y", 2}, {"a/x", 3}, {"b/x", 4}, {"General/g", 5}, {"x/y/z", 6}};
    QCOMPARE(IniFile::format(entries),
             QByteArray("[General]\ntop=1\n\n[%General]\ng=5\n\n[a]\nx=3\n\n[b]\nx=4\ny=2\n\n[x]\ny\\z=6\n"));
    QCOMPARE(IniFile::parse(IniFile::format(entries)).entries.keys(), entries.keys());
}

QTEST_GUILESS_MAIN(tst_IniFile)
#include "tst_IniFile.moc"

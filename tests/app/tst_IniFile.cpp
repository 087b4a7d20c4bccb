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
    void neverBuildsValuesFromBytes_data();
    void neverBuildsValuesFromBytes();
    void readsSpecialValuesTheSettingsClassWrites_data();
    void readsSpecialValuesTheSettingsClassWrites();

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
    // An editor's byte-order mark is no part of the first section's name.
    QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf[mqtt]\nhost=broker\n")
                                     << Entries{{"mqtt/host", "broker"}} << Lines{};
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
    const QDateTime local(QDate(2024, 3, 5), QTime(10, 11, 12, 345));
    row("date-time", local, "v=@DateTime(\\0\\0\\0\\x10\\0\\0\\0\\0\\0\\0%\\x8a\\xd7\\x2/\\x93Y\\0)", local);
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

// The settings class builds any value that "@Variant(" announces from the bytes behind it (a
// list of 2^31 entries, say, which aborts the program), and "@DateTime(" is the same stream.
// Only the types and layouts we write are read; any other such line is refused, also where
// escapes, quotes or a continued line spell the prefix.
void tst_IniFile::neverBuildsValuesFromBytes_data()
{
    QTest::addColumn<QByteArray>("value");

    // A QVariantList of 0x7fffffff entries in the stream of each prefix.
    const QByteArray list = "\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)";
    const QByteArray listBehindNullFlag = "\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)";
    QTest::newRow("@Variant(") << "@Variant(" + list;
    QTest::newRow("@Variant( behind an unknown escape") << "@Vari\\zant(" + list;
    QTest::newRow("@Variant( behind doubled quotes") << "@Vari\"\"ant(" + list;
    QTest::newRow("@Variant( behind a continued line") << "@Vari\\\nant(" + list;
    QTest::newRow("@Variant( spelt in escapes") << "\\x40\\x56\\x61riant(" + list;
    QTest::newRow("@Variant( as a list item") << "a, @Variant(" + list;
    QTest::newRow("@Variant( map announcing 2^31-1 entries") << QByteArray("@Variant(\\0\\0\\0\\b\\x7f\\xff\\xff\\xff)");
    QTest::newRow("@Variant( text longer than its bytes") << QByteArray("@Variant(\\0\\0\\0\\n\\0\\0\\0\\x4\\0\\x61)");
    QTest::newRow("@Variant( text of an odd length") << QByteArray("@Variant(\\0\\0\\0\\n\\0\\0\\0\\x1\\0)");
    QTest::newRow("@Variant( with bytes behind the value") << QByteArray("@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x1\\0)");
    QTest::newRow("@Variant( of a type never written here") << QByteArray("@Variant(\\0\\0\\0\\x11\\0\\0\\0\\x2\\0\\x61)"); // QUrl
    QTest::newRow("@Variant( of a user type") << QByteArray("@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x2x\\0)");
    QByteArray nested = "@Variant(";
    for (int i = 0; i < 10; ++i)
        nested += "\\0\\0\\0\\t\\0\\0\\0\\x1";
    QTest::newRow("@Variant( lists nested ten deep") << nested + "\\0\\0\\0\\x2\\0\\0\\0\\x1)";
    QTest::newRow("@DateTime( announcing a list") << "@DateTime(" + listBehindNullFlag;
    QTest::newRow("@DateTime( behind doubled quotes") << "@Date\"\"Time(" + listBehindNullFlag;
    // Date-times in forms the settings class writes, but cut, stretched or out of range.
    const QByteArray head = "@DateTime(\\0\\0\\0\\x10\\0";
    const QByteArray day = "\\0\\0\\0\\0\\0%\\x8a\\xd7"; // 2024-03-05
    QTest::newRow("date-time cut short") << head + day + "\\x2/\\x93)";
    QTest::newRow("date-time with bytes behind it") << head + day + "\\x2/\\x93Y\\0\\0)";
    QTest::newRow("date-time flagged null") << "@DateTime(\\0\\0\\0\\x10\\x1" + day + "\\x2/\\x93Y\\0)";
    QTest::newRow("date-time of another type") << "@DateTime(\\0\\0\\0\\xe\\0" + day + "\\x2/\\x93Y\\0)";
    QTest::newRow("time past the day's end") << head + day + "\\x5&\\\\\\0\\0)"; // 86400000 ms
    QTest::newRow("date beyond year 9999") << head + "\\0\\0\\0\\0\\x7f\\xff\\xff\\xff\\0\\0\\0\\0\\0)";
    QTest::newRow("null date with a time") << head + "\\x80\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0)";
    QTest::newRow("unknown kind of time") << head + day + "\\x2/\\x93Y\\x4)";
    QTest::newRow("offset of a day") << head + day + "\\x2/\\x92\\0\\x2\\0\\x1Q\\x80)";
    // A named zone would be looked up by a name taken from the file.
    QTest::newRow("named zone") << head + day
            + "\\x2/\\x92\\0\\x3\\0\\0\\0\\x1a\\0\\x45\\0u\\0r\\0o\\0p\\0\\x65\\0/\\0\\x41\\0t\\0h\\0\\x65\\0n\\0s)";
    QTest::newRow("wide character") << head + day + "\\x2/\\x93\\x159\\0)";
}

void tst_IniFile::neverBuildsValuesFromBytes()
{
    QFETCH(QByteArray, value);

    const IniFile::Parsed parsed = IniFile::parse("[m]\nv=" + value + "\nok=1\n");
    QCOMPARE(parsed.entries, (Entries{{"m/ok", "1"}}));
    QCOMPARE(parsed.unreadable, Lines{2});
    QVERIFY(parsed.losses & IniFile::UnreadableLines);
}

void tst_IniFile::readsSpecialValuesTheSettingsClassWrites_data()
{
    QTest::addColumn<QVariant>("value");

    const QDate day(2024, 3, 5);
    QTest::newRow("local date-time") << QVariant(QDateTime(day, QTime(10, 11, 12, 345)));
    QTest::newRow("local midnight") << QVariant(QDateTime(day, QTime(0, 0)));
    QTest::newRow("last millisecond") << QVariant(QDateTime(day, QTime(23, 59, 59, 999)));
    QTest::newRow("UTC") << QVariant(QDateTime(day, QTime(10, 11, 12), Qt::UTC));
    QTest::newRow("fixed offset") << QVariant(QDateTime(day, QTime(10, 11, 12), Qt::OffsetFromUTC, -5 * 3600));
    QTest::newRow("null date-time") << QVariant(QDateTime());
    QTest::newRow("year 1") << QVariant(QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC));
    QTest::newRow("year 9999") << QVariant(QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC));
    const QVariantList everyItem{1, -2, 3u, qlonglong(-4), qulonglong(5), 2.5, true, "x", QString(), QVariant(),
                                 QByteArray("z\0", 2), QByteArray(), QStringList{"p", ""}};
    QTest::newRow("map of every type read")
        << QVariant(QVariantMap{{"list", everyItem}, {"inner", QVariantMap{{"k", QString::fromUtf8("πύλη")}}}});
    QTest::newRow("one-item list of a map") << QVariant(QVariantList{QVariantMap{{"a", 1}}});
    QTest::newRow("list items that are maps") << QVariant(QVariantList{QVariantMap{{"a", 1}}, "b", QVariantMap{}});
}

// What the settings class wrote reads back the same, and we write it the same way.
void tst_IniFile::readsSpecialValuesTheSettingsClassWrites()
{
    QFETCH(QVariant, value);

    const QString path = freshPath();
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue("m/v", value);
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    const IniFile::Parsed parsed = IniFile::parse(text);
    QCOMPARE(parsed.unreadable, Lines{});
    const QVariant read = parsed.entries.value("m/v");
    QCOMPARE(read.userType(), value.userType());
    QCOMPARE(read, value);
    if (value.userType() == QMetaType::QDateTime) {
        QCOMPARE(read.toDateTime().timeSpec(), value.toDateTime().timeSpec());
        QCOMPARE(read.toDateTime().offsetFromUtc(), value.toDateTime().offsetFromUtc());
    }
    QCOMPARE(IniFile::format({{"m/v", value}}), text);
}

QTEST_GUILESS_MAIN(tst_IniFile)
#include "tst_IniFile.moc"

#include "app/LogQuote.h"

#include <QtTest>

class tst_LogQuote : public QObject
{
    Q_OBJECT

private slots:
    void bytes_data();
    void bytes();
    void text_data();
    void text();
    void boundsHugeInput();
};

void tst_LogQuote::bytes_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain json") << QByteArray(R"({"plate": "ABC1234"})") << 512 << R"({"plate": "ABC1234"})";
    QTest::newRow("empty") << QByteArray() << 512 << "";
    QTest::newRow("greek kept") << QByteArray("\xce\x91\xce\x92\xce\x93-12") << 512 << QString::fromUtf8("ΑΒΓ-12");
    QTest::newRow("line breaks escaped") << QByteArray("a\nb\r\nc\td") << 512 << R"(a\nb\r\nc\td)";
    QTest::newRow("forged log line") << QByteArray("x\n[ 1.000] ERROR: fake") << 512 << R"(x\n[ 1.000] ERROR: fake)";
    QTest::newRow("control bytes") << QByteArray("a\0b\x1b[31m\x7f", 9) << 512 << R"(a\x00b\x1b[31m\x7f)";
    QTest::newRow("not utf-8") << QByteArray("\xff\xfe""ok\xc3") << 512 << R"(\xff\xfeok\xc3)";
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << 512 << R"(\xc0\xaf)";
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << 512 << R"(\xed\xa0\x80)";
    QTest::newRow("c1 control") << QByteArray("\xc2\x85") << 512 << R"(\u0085)";
    QTest::newRow("right-to-left override") << QByteArray("a\xe2\x80\xae" "b") << 512 << R"(a\u202eb)";
    QTest::newRow("line separator") << QByteArray("a\xe2\x80\xa8" "b") << 512 << R"(a\u2028b)";
    QTest::newRow("emoji kept") << QByteArray("\xf0\x9f\x9a\x9a") << 512 << QString::fromUtf8("🚚");
    QTest::newRow("exactly at the limit") << QByteArray("abcd") << 4 << "abcd";
    QTest::newRow("one over the limit") << QByteArray("abcde") << 4 << "abcd[... 5 bytes in all]";
    QTest::newRow("cut inside a character") << QByteArray("abc\xce\x91") << 4 << "abc[... 5 bytes in all]";
    QTest::newRow("cut binary") << QByteArray("\x01\x02\x03\x04\x05\x06", 6) << 3 << R"(\x01\x02\x03[... 6 bytes in all])";
    QTest::newRow("backslash as is") << QByteArray(R"({"a": "x\"y"})") << 512 << R"({"a": "x\"y"})";
    // Cut before the "@" that marks it, a URL's user-info would show: what the cut leaves of an
    // authority is hidden whole. Once the authority has ended, the logger masks it as always.
    QTest::newRow("cut in a URL's user-info") << QByteArray("GET https://ops:pw@h/x") << 14
                                              << "GET https://****[... 22 bytes in all]";
    QTest::newRow("cut between two @ of a password") << QByteArray("https://ops:a@b@h/x") << 15
                                                     << "https://****[... 19 bytes in all]";
    QTest::newRow("cut after the authority") << QByteArray("https://ops:pw@h/x/y") << 18
                                             << "https://ops:pw@h/x[... 20 bytes in all]";
    QTest::newRow("cut in the scheme") << QByteArray("https://ops:pw@h/x") << 7 << "https:/[... 18 bytes in all]";
}

void tst_LogQuote::bytes()
{
    QFETCH(QByteArray, input);
    QFETCH(int, limit);
    QFETCH(QString, expected);
    QCOMPARE(LogQuote::quote(input, limit), expected);
}

void tst_LogQuote::text_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << "ABC1234" << 512 << "ABC1234";
    QTest::newRow("greek kept") << QString::fromUtf8("ΑΒΓ") << 512 << QString::fromUtf8("ΑΒΓ");
    QTest::newRow("newline escaped") << "a\nb" << 512 << R"(a\nb)";
    QTest::newRow("nul escaped") << QString(QChar(0)) + "x" << 512 << R"(\x00x)";
    QTest::newRow("lone surrogate") << QString(QChar(0xd800)) << 512 << R"(\ud800)";
    // Limits count UTF-8 bytes: each Greek letter is two.
    QTest::newRow("cut in utf-8 bytes") << QString::fromUtf8("ΑΒΓ") << 5 << QString::fromUtf8("ΑΒ[... 6 bytes in all]");
    QTest::newRow("emoji over the limit") << QString::fromUtf8("a🚚") << 4 << "a[... 5 bytes in all]";
    QTest::newRow("cut in a URL's user-info") << "cameras/alpr1=rtsp://ops:Pw-1@cam/x" << 26
                                              << "cameras/alpr1=rtsp://****[... 35 bytes in all]";
    QTest::newRow("cut in a URL's host") << "https://ops:pw@10.0.0.5:8000/x" << 20 << "https://****[... 30 bytes in all]";
}

void tst_LogQuote::text()
{
    QFETCH(QString, input);
    QFETCH(int, limit);
    QFETCH(QString, expected);
    QCOMPARE(LogQuote::quote(input, limit), expected);
}

void tst_LogQuote::boundsHugeInput()
{
    const QByteArray payload(10 * 1024 * 1024, '\x01');
    const QString quoted = LogQuote::quote(payload);
    QCOMPARE(quoted, QString(R"(\x01)").repeated(512) + "[... 10485760 bytes in all]");

    const QString plate(1024 * 1024, QChar('7'));
    QCOMPARE(LogQuote::quote(plate), QString(512, QChar('7')) + "[... 1048576 bytes in all]");
}

QTEST_GUILESS_MAIN(tst_LogQuote)
#include "tst_LogQuote.moc"

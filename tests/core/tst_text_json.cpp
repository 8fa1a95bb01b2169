#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace quorax;

namespace {
QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}
std::string str(const QByteArray& b)
{
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}
} // namespace

class TstTextJson : public QObject
{
    Q_OBJECT

private slots:
    void jsonString_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QByteArray("abc") << QByteArray("\"abc\"");
        QTest::newRow("html") << QByteArray("<a href=\"x\">&</a>")
                              << QByteArray("\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"");
        QTest::newRow("short escapes") << QByteArray("\\ \b\f\n\r\t") << QByteArray(R"("\\ \b\f\n\r\t")");
        QTest::newRow("controls") << QByteArray("\x01\x1f\x7f", 3) << QByteArray("\"\\u0001\\u001f\x7f\"");
        QTest::newRow("nul") << QByteArray("a\0b", 3) << QByteArray(R"("a\u0000b")");
        QTest::newRow("umlauts and emoji kept") << QByteArray("äöü€😀") << QByteArray("\"äöü€😀\"");
        QTest::newRow("line separators")
            << QByteArray("a\u2028b\u2029c") << QByteArray(R"("a\u2028b\u2029c")");
        QTest::newRow("invalid byte") << QByteArray("a\xff"
                                                    "b")
                                      << QByteArray(R"("a\ufffdb")");
        QTest::newRow("truncated sequence") << QByteArray("\xe2\x82") << QByteArray(R"("\ufffd\ufffd")");
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray(R"("\ufffd\ufffd")");
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QByteArray(R"("\ufffd\ufffd\ufffd")");
        QTest::newRow("empty") << QByteArray("") << QByteArray("\"\"");
        QTest::newRow("specials inside long runs")
            << QByteArray(20, 'a') + "<" + QByteArray(15, 'b') + "\x01" + QByteArray(9, 'c') + "ä\"" +
                   QByteArray(8, 'd') + "\x7f&"
            << "\"" + QByteArray(20, 'a') + "\\u003c" + QByteArray(15, 'b') + "\\u0001" + QByteArray(9, 'c') +
                   "ä\\\"" + QByteArray(8, 'd') + "\x7f\\u0026\"";
    }
    void jsonString()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        std::string out;
        appendJsonString(out, str(input));
        QCOMPARE(bytes(out), expected);
        // Whatever went in, what comes out parses and reads back as valid UTF-8.
        const Json parsed = parseJson(out);
        QVERIFY(parsed.is_string());
        QVERIFY(isValidUtf8(parsed.get<std::string>()));
    }

    void jsonStringOnRandomInput()
    {
        // Whatever the input, the output reads back as the input with invalid bytes replaced, and holds
        // no raw control characters, <, > or &.
        QRandomGenerator rng(42);
        const char pool[] =
            "abcXYZ019+/=<>&\"\\\n\x01\x1f\x7f\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\xff\xed\xa0\x80";
        for (int round = 0; round < 3000; ++round) {
            std::string in;
            const int len = rng.bounded(0, 64);
            for (int i = 0; i < len; ++i) {
                // Mostly long plain runs, now and then something that needs care.
                in.push_back(rng.bounded(10) < 8 ? 'A' + char(rng.bounded(26))
                                                 : pool[rng.bounded(int(sizeof pool) - 1)]);
            }
            std::string out;
            appendJsonString(out, in);
            const Json parsed = parseJson(out);
            QVERIFY(parsed.is_string());
            QCOMPARE(parsed.get<std::string>(), sanitizeUtf8(in));
            for (char c : out.substr(1, out.size() - 2))
                QVERIFY(c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 0x20);
        }
    }

    void float32_data()
    {
        QTest::addColumn<float>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("half") << 0.5f << "0.5";
        QTest::newRow("tenth is shortest for float") << 0.1f << "0.1";
        QTest::newRow("0.3") << 0.3f << "0.3";
        QTest::newRow("one") << 1.0f << "1";
        QTest::newRow("zero") << 0.0f << "0";
        QTest::newRow("negative") << -2.25f << "-2.25";
        QTest::newRow("small uses exponent") << 1e-7f << "1e-7";
        QTest::newRow("1e-6 stays plain") << 1e-6f << "0.000001";
        QTest::newRow("large") << 1e21f << "1e+21";
        QTest::newRow("max") << 3.4028235e38f << "3.4028235e+38";
        QTest::newRow("below 1e21") << 1e20f << "100000000000000000000";
        QTest::newRow("2^24 + 2") << 16777218.0f << "16777218";
        QTest::newRow("small plain") << 0.00012345f << "0.00012345";
        QTest::newRow("negative zero") << -0.0f << "-0";
    }
    void float32()
    {
        QFETCH(float, value);
        QFETCH(QString, expected);
        std::string out;
        JsonWriter w(out);
        QVERIFY(w.float32(value));
        QCOMPARE(QString::fromStdString(out), expected);
    }

    void nonFiniteNumbersAreRefused()
    {
        std::string out;
        JsonWriter w(out);
        QVERIFY(!w.float32(std::numeric_limits<float>::quiet_NaN()));
        QVERIFY(!w.float64(std::numeric_limits<double>::infinity()));
        QVERIFY(out.empty());
    }

    void writerLayout()
    {
        std::string compact;
        JsonWriter c(compact);
        c.beginObject().key("a").integer(-1).key("b").beginArray().boolean(true).null().endArray();
        c.key("c").beginObject().endObject().key("d").beginArray().endArray().endObject();
        QCOMPARE(compact, std::string(R"({"a":-1,"b":[true,null],"c":{},"d":[]})"));

        std::string indented;
        JsonWriter i(indented, JsonWriter::Style::Indented);
        i.beginObject().key("a").integer(1).key("b").beginArray().string("x").endArray();
        i.key("c").beginObject().endObject().endObject();
        QCOMPARE(indented, std::string("{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ],\n  \"c\": {}\n}"));
    }

    void goQuote_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QByteArray("F13") << QByteArray("\"F13\"");
        QTest::newRow("unicode kept") << QByteArray("ä€😀") << QByteArray("\"ä€😀\"");
        QTest::newRow("quotes") << QByteArray("a\"b\\c") << QByteArray("\"a\\\"b\\\\c\"");
        QTest::newRow("controls") << QByteArray("\n\t\x01\x7f") << QByteArray(R"("\n\t\x01\x7f")");
        QTest::newRow("invalid") << QByteArray("\xff") << QByteArray(R"("\xff")");
        QTest::newRow("nbsp") << QByteArray("\xc2\xa0") << QByteArray(R"("\u00a0")");
        QTest::newRow("empty") << QByteArray("") << QByteArray("\"\"");
    }
    void goQuote()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(bytes(quorax::goQuote(str(input))), expected);
    }

    void keyMatching_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<bool>("matches");
        QTest::newRow("exact") << QByteArray("wakeword_enabled") << QByteArray("wakeword_enabled") << true;
        QTest::newRow("upper") << QByteArray("WAKEWORD_ENABLED") << QByteArray("wakeword_enabled") << true;
        QTest::newRow("words") << QByteArray("Wakeword_Enabled") << QByteArray("wakeword_enabled") << true;
        QTest::newRow("kelvin sign") << QByteArray("wa\u212Aeword_enabled") << QByteArray("wakeword_enabled")
                                     << true;
        QTest::newRow("long s") << QByteArray("\u017Filence_ms") << QByteArray("silence_ms") << true;
        QTest::newRow("other letter") << QByteArray("s\u00EClence_ms") << QByteArray("silence_ms") << false;
        QTest::newRow("no underscore")
            << QByteArray("wakewordenabled") << QByteArray("wakeword_enabled") << false;
        QTest::newRow("prefix") << QByteArray("wakeword") << QByteArray("wakeword_enabled") << false;
        QTest::newRow("longer") << QByteArray("wakeword_enabled_") << QByteArray("wakeword_enabled") << false;
    }
    void keyMatching()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, field);
        QFETCH(bool, matches);
        QCOMPARE(keyMatchesField(str(key), str(field)), matches);
    }

    void readValuesByType()
    {
        const Json doc = parseJson(R"({"i":5,"big":9223372036854775808,"f":1.0,"e":1e3,"s":"x","n":null,
                                       "b":true,"huge":1e40})");
        std::int64_t i = 7;
        QCOMPARE(readJsonValue(doc["i"], i), ReadStatus::Ok);
        QCOMPARE(i, 5);
        QCOMPARE(readJsonValue(doc["big"], i), ReadStatus::WrongType);
        QCOMPARE(readJsonValue(doc["f"], i), ReadStatus::WrongType);
        QCOMPARE(readJsonValue(doc["e"], i), ReadStatus::WrongType);
        QCOMPARE(readJsonValue(doc["s"], i), ReadStatus::WrongType);
        QCOMPARE(readJsonValue(doc["n"], i), ReadStatus::Null);
        QCOMPARE(i, 5);
        float f = 0.5f;
        QCOMPARE(readJsonValue(doc["i"], f), ReadStatus::Ok);
        QCOMPARE(f, 5.0f);
        QCOMPARE(readJsonValue(doc["huge"], f), ReadStatus::WrongType);
        QCOMPARE(f, 5.0f);
        bool b = false;
        QCOMPARE(readJsonValue(doc["s"], b), ReadStatus::WrongType);
        QCOMPARE(readJsonValue(doc["b"], b), ReadStatus::Ok);
        QVERIFY(b);
    }

    void invalidUtf8IsReadAsReplacement()
    {
        const Json doc = parseJson("{\"s\":\"a\xff"
                                   "b\"}");
        QVERIFY(doc.is_object());
        QCOMPARE(doc["s"].get<std::string>(), std::string("a\xEF\xBF\xBD"
                                                          "b"));
    }

    void trimSpace_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("ascii") << QByteArray(" \t\n hallo welt \r\n") << QByteArray("hallo welt");
        QTest::newRow("unicode spaces") << QByteArray("\u3000\u00a0text\u2003") << QByteArray("text");
        QTest::newRow("only space") << QByteArray("  \n") << QByteArray("");
        QTest::newRow("multibyte end kept") << QByteArray(" äß€ ") << QByteArray("äß€");
    }
    void trimSpace()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(bytes(quorax::trimSpace(str(input))), expected);
    }
};

QTEST_APPLESS_MAIN(TstTextJson)
#include "tst_text_json.moc"

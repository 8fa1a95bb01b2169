// The text rules of speech output: voice identifiers, Markdown removal, the length cut, the local
// synthesiser's text and arguments, the WAV stream reader and the test tone. No sound, no processes.
#include "platform/linux/espeak.h"
#include "tone_analysis.h"
#include "tts/local_synth.h"
#include "tts/tts.h"

#include <QTest>

using namespace quorax;
using namespace quorax::test;

namespace {

// n bytes of "a" with the given texts placed at byte positions.
std::string filler(std::size_t n, std::vector<std::pair<std::size_t, std::string>> placed = {})
{
    std::string s(n, 'a');
    for (const auto& [at, text] : placed)
        s.replace(at, text.size(), text);
    return s;
}

Bytes wavHeader(int rate, int channels, int bits, std::uint32_t dataSize, const Bytes& extraChunk = {})
{
    Bytes h;
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            h.push_back(std::uint8_t(v >> (8 * i)));
    };
    const auto put16 = [&](std::uint16_t v) {
        h.push_back(std::uint8_t(v));
        h.push_back(std::uint8_t(v >> 8));
    };
    const auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i)
            h.push_back(std::uint8_t(t[i]));
    };
    tag("RIFF");
    put32(0x7FFFF024);
    tag("WAVE");
    tag("fmt ");
    put32(16);
    put16(1);
    put16(std::uint16_t(channels));
    put32(std::uint32_t(rate));
    put32(std::uint32_t(rate * channels * bits / 8));
    put16(std::uint16_t(channels * bits / 8));
    put16(std::uint16_t(bits));
    h.insert(h.end(), extraChunk.begin(), extraChunk.end());
    tag("data");
    put32(dataSize);
    return h;
}

Bytes counting(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(i * 7 + 3);
    return b;
}

} // namespace

class TestTTSText : public QObject
{
    Q_OBJECT

private slots:
    void backendVoice_data()
    {
        QTest::addColumn<QString>("voice");
        QTest::addColumn<bool>("backend");
        QTest::newRow("server voice") << "de-DE-KatjaNeural" << true;
        QTest::newRow("more parts") << "en-US-Jenny-Multilingual" << true;
        QTest::newRow("two parts") << "de-DE" << false;
        QTest::newRow("three-letter language") << "deu-DE-X" << false;
        QTest::newRow("three-letter region") << "de-DEU-X" << false;
        QTest::newRow("empty region") << "de--X" << false;
        QTest::newRow("empty name still three parts") << "de-DE-" << true;
        QTest::newRow("local voice") << "sapi:Microsoft Hedda Desktop" << false;
        QTest::newRow("local voice shaped like a server one") << "sapi:de-DE-X" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("bytes, not characters") << "ü-DE-X" << true; // "ü" is 2 bytes
        QTest::newRow("one-character language") << "e-DE-X" << false;
    }
    void backendVoice()
    {
        QFETCH(QString, voice);
        QFETCH(bool, backend);
        QCOMPARE(isBackendVoice(voice.toStdString()), backend);
    }

    void stripMarkdown_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("inline code between words") << "Nutze `ls -la` jetzt"
                                                   << "Nutze jetzt";
        QTest::newRow("two inline spans") << "`a` und `b`"
                                          << "und";
        QTest::newRow("unclosed backtick removed alone") << "a `b c"
                                                         << "a b c";
        QTest::newRow("unclosed fence keeps the text before it") << "Hier der Code:\n```python\nprint(1)"
                                                                 << "Hier der Code:";
        QTest::newRow("closed fence") << "A```x```B"
                                      << "A B";
        QTest::newRow("two fences") << "a ```1``` b ```2``` c"
                                    << "a b c";
        QTest::newRow("only a code block") << "```\nrm -rf /\n```"
                                           << "";
        QTest::newRow("fences before inline code") << "```a`b```c"
                                                   << "c";
        QTest::newRow("links dropped") << "Siehe https://example.com/a und http://x.de dort"
                                       << "Siehe und dort";
        QTest::newRow("only links") << "https://a.de\nhttp://b.de"
                                    << "";
        QTest::newRow("link inside a word stays") << "Mehr unter [Doku](https://x.de)"
                                                  << "Mehr unter [Doku](https://x.de)";
        QTest::newRow("scheme is case-sensitive") << "HTTPS://X.DE"
                                                  << "HTTPS://X.DE";
        QTest::newRow("heading") << "## Überschrift\nText"
                                 << "Überschrift Text";
        QTest::newRow("heading levels") << "### Drei\n# Eins"
                                        << "Drei Eins";
        QTest::newRow("hash without blank stays") << "#hashtag"
                                                  << "#hashtag";
        QTest::newRow("underscore in a word") << "snake_case wird gesprochen"
                                              << "snake case wird gesprochen";
        QTest::newRow("bold and double underscore") << "**fett** und __auch__"
                                                    << "fett und auch";
        QTest::newRow("triple stars") << "***a***"
                                      << "a";
        QTest::newRow("triple underscores") << "___x___"
                                            << "x";
        QTest::newRow("single star") << "a*b"
                                     << "ab";
        QTest::newRow("dash bullets") << "Liste:\n- eins\n- zwei"
                                      << "Liste: eins zwei";
        QTest::newRow("dot bullets") << "A\n• B"
                                     << "A B";
        QTest::newRow("dash inside a line stays") << "a - b"
                                                  << "a - b";
        QTest::newRow("white space runs") << " \t a  \n b \u00a0 c\u2003d "
                                          << "a b c d";
        QTest::newRow("quotes, backslashes, emoji, right-to-left kept") << "Er sagt \"hi\" \\n 😀 שלום"
                                                                        << "Er sagt \"hi\" \\n 😀 שלום";
        QTest::newRow("empty") << ""
                               << "";
    }
    void stripMarkdown()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(QString::fromStdString(stripMarkdownForTTS(in.toStdString())), out);
    }

    void lengthCut_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<int>("kept");
        QTest::newRow("sentence end at 700") << QByteArray::fromStdString(filler(1000, {{700, "."}})) << 701;
        QTest::newRow("no sentence end from 601 to 800")
            << QByteArray::fromStdString(filler(1000, {{600, "."}, {801, "."}})) << 800;
        QTest::newRow("the last of several")
            << QByteArray::fromStdString(filler(1000, {{650, "?"}, {750, "!"}})) << 751;
        QTest::newRow("at 601") << QByteArray::fromStdString(filler(900, {{601, "."}})) << 602;
        QTest::newRow("at 800: 801 bytes") << QByteArray::fromStdString(filler(900, {{800, "!"}})) << 801;
        QTest::newRow("exactly 800 bytes stay") << QByteArray::fromStdString(filler(800)) << 800;
        QTest::newRow("801 bytes") << QByteArray::fromStdString(filler(801)) << 800;
        QTest::newRow("short text") << QByteArray("Kurz.") << 5;
        // A cut at 800 never splits a character: it moves before it.
        QTest::newRow("2-byte character across 800")
            << QByteArray::fromStdString(filler(900, {{799, "ä"}})) << 799;
        QTest::newRow("3-byte character across 800")
            << QByteArray::fromStdString(filler(900, {{798, "€"}})) << 798;
        QTest::newRow("4-byte character across 800")
            << QByteArray::fromStdString(filler(900, {{797, "😀"}})) << 797;
        QTest::newRow("4-byte character ending at 800")
            << QByteArray::fromStdString(filler(900, {{796, "😀"}})) << 800;
        QTest::newRow("character starting at 800")
            << QByteArray::fromStdString(filler(900, {{800, "😀"}})) << 800;
    }
    void lengthCut()
    {
        QFETCH(QByteArray, in);
        QFETCH(int, kept);
        const std::string out = limitTTSLength(in.toStdString());
        QCOMPARE(int(out.size()), kept);
        QCOMPARE(QByteArray::fromStdString(out), in.left(kept));
    }

    void localText()
    {
        QCOMPARE(localSpeechText("Geht's\ngut?  Ja\t'so'"), std::string("Geht s gut? Ja so"));
        QCOMPARE(localSpeechText(" \n "), std::string());

        QCOMPARE(localVoiceName("sapi:German"), std::string("German"));
        QCOMPARE(localVoiceName("sapi:O'Brien 'x'"), std::string("OBrien x"));
        QCOMPARE(localVoiceName("sapi:''"), std::string());
        QCOMPARE(localVoiceName("de-DE-KatjaNeural"), std::string());
        QCOMPARE(localVoiceName(""), std::string());

        // The text is one argument after "--": a text that looks like an option is spoken.
        const std::vector<std::string> args = platform::espeakArgs("", "-v xx $(rm -rf ~)");
        QCOMPARE(args, (std::vector<std::string>{"espeak-ng", "-v", "de", "-s", "190", "--stdout", "--",
                                                 "-v xx $(rm -rf ~)"}));
        QCOMPARE(platform::espeakArgs("German", "x")[2], std::string("German"));
    }

    // The header may arrive in pieces of any size, chunks before "data" are skipped, and only whole
    // sample frames are handed on.
    void wavStream_data()
    {
        QTest::addColumn<int>("piece");
        QTest::addColumn<int>("channels");
        QTest::addColumn<bool>("extraChunk");
        QTest::addColumn<bool>("streamingSize");
        QTest::newRow("mono whole") << 100000 << 1 << false << true;
        QTest::newRow("mono byte by byte") << 1 << 1 << false << true;
        QTest::newRow("stereo in 3-byte pieces") << 3 << 2 << false << false;
        QTest::newRow("LIST chunk, 7-byte pieces") << 7 << 1 << true << false;
    }
    void wavStream()
    {
        QFETCH(int, piece);
        QFETCH(int, channels);
        QFETCH(bool, extraChunk);
        QFETCH(bool, streamingSize);
        const Bytes samples = counting(4000);
        Bytes list;
        if (extraChunk)
            list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0}; // odd size: one pad byte
        Bytes wav =
            wavHeader(22050, channels, 16, streamingSize ? 0x7FFFF000 : std::uint32_t(samples.size()), list);
        wav.insert(wav.end(), samples.begin(), samples.end());
        if (!streamingSize) // bytes after the data chunk are not samples
            wav.insert(wav.end(), {'J', 'U', 'N', 'K'});

        WavStreamReader reader;
        Bytes got;
        for (std::size_t at = 0; at < wav.size(); at += std::size_t(piece)) {
            const std::size_t n = std::min(std::size_t(piece), wav.size() - at);
            const std::vector<std::uint8_t> out = reader.feed(wav.data() + at, n);
            QCOMPARE(out.size() % std::size_t(2 * channels), std::size_t(0));
            got.insert(got.end(), out.begin(), out.end());
        }
        QCOMPARE(reader.state(), WavStreamReader::State::Samples);
        QCOMPARE(reader.format(), (PcmFormat{22050, channels}));
        QCOMPARE(got, samples);
    }

    void wavStreamRefused_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("MP3") << QByteArray("ID3\x04\0\0\0\0\0\0\xff\xfb\x90\x64", 14);
        QTest::newRow("HTML") << QByteArray("<!DOCTYPE html><html><body>Fehler</body></html>");
        const Bytes eightBit = wavHeader(8000, 1, 8, 100);
        QTest::newRow("8-bit WAV") << QByteArray(reinterpret_cast<const char*>(eightBit.data()),
                                                 qsizetype(eightBit.size()));
        Bytes noFmt = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                       'd', 'a', 't', 'a', 4, 0, 0, 0, 1,   2,   3,   4};
        QTest::newRow("data without fmt")
            << QByteArray(reinterpret_cast<const char*>(noFmt.data()), qsizetype(noFmt.size()));
        Bytes huge = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'j', 'u', 'n', 'k', 0, 0, 0, 0x70};
        QTest::newRow("chunk beyond any header")
            << QByteArray(reinterpret_cast<const char*>(huge.data()), qsizetype(huge.size()));
    }
    void wavStreamRefused()
    {
        QFETCH(QByteArray, data);
        WavStreamReader reader;
        const auto out =
            reader.feed(reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size()));
        QVERIFY(out.empty());
        QCOMPARE(reader.state(), WavStreamReader::State::Invalid);
    }

    // 440 Hz for 350 ms, 80 ms of silence, 550 Hz for 200 ms.
    void testTone()
    {
        const Bytes pcm = testTonePCM();
        const std::vector<double> s = channelSamples(pcm, 1);
        const std::size_t a = 44100 * 350 / 1000, pause = 44100 * 80 / 1000, b = 44100 * 200 / 1000;
        QCOMPARE(s.size(), a + pause + b);
        QCOMPARE(rms(s, a, pause), 0.0);
        const double first440 = goertzel(s, 0, a, 440, 44100), first550 = goertzel(s, 0, a, 550, 44100);
        const double second440 = goertzel(s, a + pause, b, 440, 44100),
                     second550 = goertzel(s, a + pause, b, 550, 44100);
        QVERIFY2(first440 > 8000 && first440 > 10 * first550, qPrintable(QString::number(first440)));
        QVERIFY2(second550 > 8000 && second550 > 10 * second440, qPrintable(QString::number(second550)));
        double peak = 0;
        for (double v : s)
            peak = std::max(peak, std::abs(v));
        QVERIFY(peak < 32767 * 0.5); // room for the mixer
    }
};

QTEST_APPLESS_MAIN(TestTTSText)
#include "tst_tts_text.moc"

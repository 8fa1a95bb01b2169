#include "audio/wav.h"

#include <QTest>

#include <cstring>

using namespace quorax;

Q_DECLARE_METATYPE(quorax::Bytes)

namespace {

Bytes ascii(const char* s)
{
    return Bytes(s, s + std::strlen(s));
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes le32(std::uint32_t v)
{
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

std::uint32_t at32(const Bytes& b, std::size_t i)
{
    return std::uint32_t(b[i]) | std::uint32_t(b[i + 1]) << 8 | std::uint32_t(b[i + 2]) << 16 |
           std::uint32_t(b[i + 3]) << 24;
}

std::uint16_t at16(const Bytes& b, std::size_t i)
{
    return std::uint16_t(b[i] | b[i + 1] << 8);
}

// "RIFF", size, "WAVE" and the format chunk: the 36 bytes before the data chunk.
Bytes fmtPart()
{
    const Bytes h = BuildWAVHeader(0);
    return Bytes(h.begin(), h.begin() + 36);
}

Bytes samples(std::size_t n, std::uint8_t first = 1)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(first + i * 7);
    return b;
}

} // namespace

class TestWav : public QObject
{
    Q_OBJECT

private slots:
    void header_data()
    {
        QTest::addColumn<quint64>("length");
        QTest::addColumn<quint32>("riffSize");
        QTest::addColumn<quint32>("dataSize");
        QTest::newRow("empty") << quint64(0) << quint32(36) << quint32(0);
        QTest::newRow("20 ms of microphone audio") << quint64(640) << quint32(676) << quint32(640);
        QTest::newRow("low 32 bits only") << (quint64(1) << 32 | 10) << quint32(46) << quint32(10);
        QTest::newRow("riff size wraps") << quint64(0xFFFFFFF0) << quint32(0x14) << quint32(0xFFFFFFF0);
    }
    void header()
    {
        QFETCH(quint64, length);
        QFETCH(quint32, riffSize);
        QFETCH(quint32, dataSize);
        const Bytes h = BuildWAVHeader(length);
        QCOMPARE(h.size(), std::size_t(44));
        QCOMPARE(Bytes(h.begin(), h.begin() + 4), ascii("RIFF"));
        QCOMPARE(at32(h, 4), riffSize);
        QCOMPARE(Bytes(h.begin() + 8, h.begin() + 16), ascii("WAVEfmt "));
        QCOMPARE(at32(h, 16), 16u);
        QCOMPARE(at16(h, 20), 1);
        QCOMPARE(at16(h, 22), 1);
        QCOMPARE(at32(h, 24), 16000u);
        QCOMPARE(at32(h, 28), 32000u);
        QCOMPARE(at16(h, 32), 2);
        QCOMPARE(at16(h, 34), 16);
        QCOMPARE(Bytes(h.begin() + 36, h.begin() + 40), ascii("data"));
        QCOMPARE(at32(h, 40), dataSize);
    }

    void extract_data()
    {
        QTest::addColumn<Bytes>("input");
        QTest::addColumn<Bytes>("expected");

        const Bytes pcm = samples(100);
        QTest::newRow("well-formed file") << concat({BuildWAVHeader(100), pcm}) << pcm;
        QTest::newRow("well-formed, one sample") << concat({BuildWAVHeader(2), samples(2)}) << samples(2);

        const Bytes short43 = concat({ascii("RIFF"), le32(35), ascii("WAVE"), Bytes(31, 0)});
        QTest::newRow("43 bytes are returned unchanged") << short43 << short43;

        Bytes claimsMore = concat({BuildWAVHeader(1000), samples(10)});
        QTest::newRow("data claims more than present") << claimsMore << samples(10);

        const Bytes extra = concat(
            {fmtPart(), ascii("LIST"), le32(6), ascii("abcdef"), ascii("data"), le32(40), samples(40)});
        QTest::newRow("extra chunk before data") << extra << samples(40);

        const Bytes earlier = concat({fmtPart(), ascii("LIST"), le32(12), ascii("xxdata"), le32(3),
                                      ascii("zz"), ascii("data"), le32(8), samples(8)});
        // "data" inside LIST at offset 46: size 3 from offset 50, so the bytes at 54..56.
        QTest::newRow("data inside an earlier chunk wins")
            << earlier << Bytes(earlier.begin() + 54, earlier.begin() + 57);

        const Bytes emptyAtEnd = concat({fmtPart(), samples(4), ascii("data"), le32(0)});
        QTest::newRow("data header in the last 8 bytes") << emptyAtEnd << emptyAtEnd;

        const Bytes noData = concat({ascii("RIFF"), le32(100), ascii("WAVE"), ascii("fmt "), Bytes(40, 1)});
        QTest::newRow("no data chunk") << noData << noData;

        Bytes notRiff = concat({BuildWAVHeader(20), samples(20)});
        notRiff[0] = 'X';
        QTest::newRow("not RIFF") << notRiff << notRiff;

        Bytes notWave = concat({BuildWAVHeader(20), samples(20)});
        notWave[8] = 'A';
        QTest::newRow("not WAVE") << notWave << notWave;

        QTest::newRow("empty input") << Bytes() << Bytes();
        const Bytes raw = samples(500);
        QTest::newRow("raw PCM") << raw << raw;
    }
    void extract()
    {
        QFETCH(Bytes, input);
        QFETCH(Bytes, expected);
        QCOMPARE(extractWAVData(input), expected);
    }

    // The scan looks at every position up to len - 9: a data chunk whose 4-byte size ends one byte
    // before the end is found.
    void extract_lastScannedPosition()
    {
        Bytes b = concat({fmtPart(), samples(4), ascii("data"), le32(1), samples(1, 0x55)});
        QCOMPARE(extractWAVData(b), Bytes{0x55});
    }
};

QTEST_APPLESS_MAIN(TestWav)
#include "tst_wav.moc"

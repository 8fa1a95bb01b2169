#include "speech_mp3.h"

#include <QProcess>

#include <lame/lame.h>

#include <cstring>
#include <vector>

namespace quorax::devserver {

QByteArray encodeMP3(const std::int16_t* samples, std::size_t frames, int rate, int channels)
{
    if (channels < 1 || channels > 2 || rate <= 0)
        return {};
    lame_global_flags* lame = lame_init();
    if (!lame)
        return {};
    lame_set_in_samplerate(lame, rate);
    lame_set_num_channels(lame, channels);
    lame_set_mode(lame, channels == 1 ? MONO : JOINT_STEREO);
    lame_set_brate(lame, 64);
    lame_set_quality(lame, 5);
    lame_set_write_id3tag_automatic(lame, 0);
    lame_set_bWriteVbrTag(lame, 1);
    QByteArray mp3;
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        return {};
    }
    constexpr std::size_t kChunk = 8192; // frames per call
    std::vector<unsigned char> buf(kChunk * 5 / 4 + 7200);
    std::vector<short> pcm;
    for (std::size_t at = 0; at < frames; at += kChunk) {
        const std::size_t n = std::min(kChunk, frames - at);
        pcm.assign(samples + at * std::size_t(channels), samples + (at + n) * std::size_t(channels));
        const int got =
            channels == 1
                ? lame_encode_buffer(lame, pcm.data(), pcm.data(), int(n), buf.data(), int(buf.size()))
                : lame_encode_buffer_interleaved(lame, pcm.data(), int(n), buf.data(), int(buf.size()));
        if (got < 0) {
            lame_close(lame);
            return {};
        }
        mp3.append(reinterpret_cast<const char*>(buf.data()), got);
    }
    const int tail = lame_encode_flush(lame, buf.data(), int(buf.size()));
    if (tail > 0)
        mp3.append(reinterpret_cast<const char*>(buf.data()), tail);
    // The first frame was kept free for the LAME tag; it is known only now.
    unsigned char tag[4096];
    const std::size_t tagSize = lame_get_lametag_frame(lame, tag, sizeof tag);
    if (tagSize > 0 && tagSize <= sizeof tag && qsizetype(tagSize) <= mp3.size())
        std::memcpy(mp3.data(), tag, tagSize);
    lame_close(lame);
    return mp3;
}

QByteArray synthesizeMP3(const QString& text, const QString& espeakVoice, QString* error)
{
    QProcess espeak;
    espeak.setStandardInputFile(QProcess::nullDevice());
    espeak.setStandardErrorFile(QProcess::nullDevice());
    espeak.start(QStringLiteral("espeak-ng"), {"-v", espeakVoice, "--stdout", "--", text});
    if (!espeak.waitForStarted(10000)) {
        *error = QStringLiteral("espeak-ng nicht startbar");
        return {};
    }
    if (!espeak.waitForFinished(30000)) {
        espeak.kill();
        espeak.waitForFinished();
        *error = QStringLiteral("espeak-ng antwortet nicht");
        return {};
    }
    const QByteArray wav = espeak.readAllStandardOutput();
    if (espeak.exitStatus() != QProcess::NormalExit || espeak.exitCode() != 0 || wav.size() < 44 ||
        !wav.startsWith("RIFF")) {
        *error = QStringLiteral("espeak-ng fehlgeschlagen");
        return {};
    }
    // espeak-ng writes a plain 44-byte header: mono, 16 bits, its rate at byte 24; the data follows "data"
    // and runs to the end.
    const qsizetype data = wav.indexOf("data", 12);
    if (data < 0) {
        *error = QStringLiteral("espeak-ng lieferte kein WAV");
        return {};
    }
    const auto* h = reinterpret_cast<const unsigned char*>(wav.constData());
    const int channels = h[22] | h[23] << 8;
    const int rate = int(h[24] | h[25] << 8 | h[26] << 16 | unsigned(h[27]) << 24);
    const qsizetype begin = data + 8;
    const std::size_t frames = std::size_t(wav.size() - begin) / (2 * std::size_t(std::max(channels, 1)));
    std::vector<std::int16_t> pcm(frames * std::size_t(std::max(channels, 1)));
    std::memcpy(pcm.data(), wav.constData() + begin, pcm.size() * 2);
    QByteArray mp3 = encodeMP3(pcm.data(), frames, rate, channels);
    if (mp3.isEmpty())
        *error = QStringLiteral("MP3-Kodierung fehlgeschlagen");
    return mp3;
}

} // namespace quorax::devserver

#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace quorax::devserver {

// MP3 (constant 64 kbit/s, with a LAME tag that marks encoder delay and padding, so decoders can play
// exactly the samples given) from 16-bit interleaved PCM. Empty when the encoder refuses the format.
QByteArray encodeMP3(const std::int16_t* samples, std::size_t frames, int rate, int channels);

// Speaks text with espeak-ng (started without a shell, the text as one argument after "--") in the
// espeak-ng voice given, and encodes the speech as MP3. Empty on failure, with the reason in error.
QByteArray synthesizeMP3(const QString& text, const QString& espeakVoice, QString* error);

} // namespace quorax::devserver

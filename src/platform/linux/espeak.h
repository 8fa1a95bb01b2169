#pragma once

// The local speech synthesiser on Linux: espeak-ng, started without a shell, writing WAV to its
// standard output.

#include <string>
#include <string_view>
#include <vector>

namespace quorax::platform {

inline constexpr const char* kEspeakProgram = "espeak-ng";
// The voice used when none is chosen: German.
inline constexpr const char* kEspeakDefaultVoice = "de";
// Words per minute: a little faster than the synthesiser's default of 175, like rate 1 of the
// Windows voices.
inline constexpr int kEspeakWordsPerMinute = 190;

// The command line (program first) that speaks text with the voice; the text follows "--", so that
// a text beginning with "-" is never read as an option.
std::vector<std::string> espeakArgs(const std::string& voice, const std::string& text);

// The voice names of "espeak-ng --voices" output, German first; MBROLA voices only when withMbrola.
std::vector<std::string> parseEspeakVoices(std::string_view listing, bool withMbrola);

} // namespace quorax::platform

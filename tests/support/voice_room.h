#pragma once

// A room whose microphone hears the loudspeaker, on a private PulseAudio server (support/pulse_server.h):
// the speaker's monitor is played into the room 150 ms late, and so is the user's own microphone (the
// pipe source "mic0", 60 ms late); the room's monitor becomes the default microphone. Speech comes from
// espeak-ng through sox. The modules go again when the room does.
#include "audio/audio.h"
#include "support/pulse_server.h"

#include <QProcess>
#include <QString>

#include <string>
#include <vector>

namespace quorax::test {

// German speech from espeak-ng in the given voice as 16-bit PCM of the given rate and channels.
inline Bytes espeakPcm(const std::string& text, const std::string& voice, int rate, int channels,
                       int wordsPerMinute = 175)
{
    QProcess speak;
    speak.start("sh",
                {"-c", QString::fromStdString(strformat(
                           "espeak-ng -v %s -s %d --stdout '%s' | sox -t wav - -t raw -r %d -c %d -b 16 "
                           "-e signed-integer -",
                           voice.c_str(), wordsPerMinute, text.c_str(), rate, channels))});
    speak.waitForFinished(60000);
    const QByteArray pcm = speak.readAllStandardOutput();
    return Bytes(pcm.begin(), pcm.end());
}

// The agent's answer: German speech, sentence after sentence with their pauses, as 16-bit stereo PCM
// at 44.1 kHz, cut (or padded with silence) to the given length.
inline Bytes spokenAnswer(int seconds)
{
    Bytes out = espeakPcm(
        "Guten Tag. Hier ist die Antwort auf Ihre Frage. In Berlin ist es jetzt zwölf Uhr mittags, die Sonne "
        "scheint, und es sind achtzehn Grad. Morgen wird es regnen, am Nachmittag kommt Wind auf. Für das "
        "Wochenende sagt der Wetterdienst wieder Sonnenschein voraus, mit Temperaturen um zwanzig Grad. Die "
        "Züge nach Hamburg fahren pünktlich, auf der Autobahn gibt es keine Staus. Möchten Sie noch etwas "
        "wissen? Ich kann Ihnen auch die Nachrichten vorlesen oder einen Termin in Ihren Kalender eintragen.",
        "de", kPlaybackRate, kPlaybackChannels, 150);
    out.resize(std::size_t(seconds) * kPlaybackRate * 4, 0);
    return out;
}

class VoiceRoom
{
public:
    explicit VoiceRoom(PulseServer& pulse) : m_pulse(pulse)
    {
        load({"module-null-sink", "sink_name=room"});
        load({"module-loopback", "source=spk.monitor", "sink=room", "latency_msec=150"});
        load({"module-loopback", "source=mic0", "sink=room", "latency_msec=60"});
        if (m_pulse.pactl({"set-default-source", "room.monitor"}) != 0)
            m_error = "the room's monitor cannot be the default source";
    }
    ~VoiceRoom()
    {
        m_pulse.pactl({"set-default-source", "mic0"});
        for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it)
            m_pulse.pactl({"unload-module", *it});
    }
    VoiceRoom(const VoiceRoom&) = delete;
    VoiceRoom& operator=(const VoiceRoom&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

private:
    void load(const std::vector<std::string>& args)
    {
        std::string index;
        std::vector<std::string> call{"load-module"};
        call.insert(call.end(), args.begin(), args.end());
        if (m_pulse.pactl(call, &index) != 0) {
            m_error = "pactl load-module " + args[0] + " failed";
            return;
        }
        m_modules.push_back(trimSpace(index));
    }

    PulseServer& m_pulse;
    std::vector<std::string> m_modules;
    std::string m_error;
};

} // namespace quorax::test

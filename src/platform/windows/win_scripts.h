#pragma once

// The texts the Windows side hands to other programs: PowerShell scripts for speech, MCI command
// strings for MP3 playback and the updater's batch script. Free of Windows headers, so that every
// text is checked on every system.

#include "platform/windows/win_command_line.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorax::platform {

namespace scripts_detail {

inline std::string replaceAll(std::string s, std::string_view from, std::string_view to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Splits at white space and joins the words with single blanks.
inline std::string collapseSpace(std::string_view s)
{
    std::string out;
    bool gap = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            gap = !out.empty();
            continue;
        }
        if (gap)
            out.push_back(' ');
        gap = false;
        out.push_back(c);
    }
    return out;
}

} // namespace scripts_detail

// powershell.exe with its fixed switches and one script argument.
inline std::string powerShellCommandLine(std::string_view script)
{
    return windowsCommandLine({"powershell.exe", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                               "-Command", std::string(script)});
}

// Recognises one phrase of the WAV file with the system's recogniser.
inline std::string sapiRecognitionScript(std::string_view wavPath)
{
    using scripts_detail::replaceAll;
    const std::string p = replaceAll(replaceAll(std::string(wavPath), "/", "\\"), "'", "''");
    return "\n"
           "Add-Type -AssemblyName System.Speech\n"
           "$rec = New-Object System.Speech.Recognition.SpeechRecognitionEngine\n"
           "$rec.SetInputToWaveFile('" +
           p +
           "')\n"
           "$g = New-Object System.Speech.Recognition.DictationGrammar\n"
           "$rec.LoadGrammar($g)\n"
           "$rec.BabbleTimeout = [TimeSpan]::FromSeconds(0)\n"
           "$rec.InitialSilenceTimeout = [TimeSpan]::FromSeconds(1)\n"
           "$rec.EndSilenceTimeout = [TimeSpan]::FromSeconds(0)\n"
           "try {\n"
           "    $r = $rec.Recognize()\n"
           "    if ($r -ne $null) { Write-Output $r.Text }\n"
           "} catch {}\n"
           "$rec.Dispose()\n";
}

// "try { $v.SelectVoice('NAME') } catch {}; " for a "sapi:" voice with a name; empty otherwise.
inline std::string sapiVoiceClause(std::string_view voice)
{
    if (!voice.starts_with("sapi:"))
        return {};
    const std::string name = scripts_detail::replaceAll(std::string(voice.substr(5)), "'", "");
    if (name.empty())
        return {};
    return "try { $v.SelectVoice('" + name + "') } catch {}; ";
}

// Speaks an answer: single quotes and line feeds become blanks, white space is collapsed.
inline std::string sapiSpeakScript(std::string_view text, std::string_view voice)
{
    std::string s(text);
    for (char& c : s)
        if (c == '\'' || c == '\n')
            c = ' ';
    s = scripts_detail::collapseSpace(s);
    return "Add-Type -AssemblyName System.Speech -ErrorAction SilentlyContinue; $v = New-Object "
           "System.Speech.Synthesis.SpeechSynthesizer; $v.Rate = 1; " +
           sapiVoiceClause(voice) + "$v.Speak('" + s + "')";
}

inline std::string sapiTestVoiceScript(std::string_view voice)
{
    return "Add-Type -AssemblyName System.Speech -EA SilentlyContinue; $v=New-Object "
           "System.Speech.Synthesis.SpeechSynthesizer; $v.Rate=1; " +
           sapiVoiceClause(voice) + "$v.Speak('Hallo, ich bin Quorax.')";
}

inline std::string sapiListVoicesScript()
{
    return "Add-Type -AssemblyName System.Speech -EA SilentlyContinue; $v=New-Object "
           "System.Speech.Synthesis.SpeechSynthesizer; $v.GetInstalledVoices() | ForEach-Object { "
           "$_.VoiceInfo.Name }";
}

inline std::string beepScript()
{
    return "[System.Console]::Beep(440, 350); Start-Sleep -Milliseconds 80; [System.Console]::Beep(550, 200)";
}

inline constexpr const char* kMciAlias = "quorax_tts";

inline std::string mciOpenCommand(std::string_view mp3Path)
{
    return "open \"" + scripts_detail::replaceAll(std::string(mp3Path), "/", "\\") +
           "\" type mpegvideo alias quorax_tts";
}

// The batch script that swaps the program files after the program has ended and starts the new one.
// A percent sign in a path is doubled, since cmd.exe would otherwise expand it in a batch file.
inline std::string updaterScript(std::string_view exe, std::string_view old, std::string_view newExe)
{
    const auto path = [](std::string_view p) {
        return scripts_detail::replaceAll(std::string(p), "%", "%%");
    };
    const std::string a = path(exe), b = path(old), c = path(newExe);
    return "@echo off\n"
           "chcp 65001 >nul\n"
           "timeout /t 2 /nobreak >nul\n"
           ":waitloop\n"
           "tasklist /fi \"imagename eq quorax.exe\" 2>nul | find /i \"quorax.exe\" >nul\n"
           "if not errorlevel 1 (\n"
           "    timeout /t 1 /nobreak >nul\n"
           "    goto waitloop\n"
           ")\n"
           "move /y \"" +
           a + "\" \"" + b +
           "\" >nul\n"
           "move /y \"" +
           c + "\" \"" + a +
           "\" >nul\n"
           "start \"\" \"" +
           a +
           "\"\n"
           "timeout /t 3 /nobreak >nul\n"
           "del \"" +
           b +
           "\" >nul 2>&1\n"
           "del \"%~f0\"\n";
}

} // namespace quorax::platform

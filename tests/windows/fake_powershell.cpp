// Stands in for powershell.exe in the tests: it writes the script it was given (its seventh
// argument, as the standard argument parser reads it) to "powershell_script.txt" beside itself and
// answers like the real scripts do. A script containing "Recognize" waits forever when the file
// "powershell_hang" exists beside it.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc != 7 || std::wstring(argv[1]) != L"-NoProfile" || std::wstring(argv[2]) != L"-NonInteractive" ||
        std::wstring(argv[3]) != L"-WindowStyle" || std::wstring(argv[4]) != L"Hidden" ||
        std::wstring(argv[5]) != L"-Command") {
        std::printf("unexpected arguments\n");
        return 2;
    }
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir = self;
    dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
    const std::wstring script = argv[6];
    if (FILE* f = _wfopen((dir + L"powershell_script.txt").c_str(), L"wb")) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, script.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, script.c_str(), -1, utf8.data(), n, nullptr, nullptr);
        std::fwrite(utf8.data(), 1, utf8.size() - 1, f);
        std::fclose(f);
    }
    if (script.find(L"Recognize") != std::wstring::npos) {
        if (GetFileAttributesW((dir + L"powershell_hang").c_str()) != INVALID_FILE_ATTRIBUTES)
            Sleep(INFINITE);
        std::printf("  Hallo Welt \r\n");
    } else if (script.find(L"GetInstalledVoices") != std::wstring::npos) {
        std::printf("Microsoft Hedda Desktop\r\nMicrosoft Katja \r\n\r\n");
    }
    std::fflush(stdout);
    return 0;
}

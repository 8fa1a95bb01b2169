#include "platform/platform_facts.h"

#include "platform/windows/win_keyboard_layouts.h"
#include "platform/windows/win_text.h"

#include <windows.h>

namespace quorax::platform {
namespace {

struct WindowsVersion
{
    unsigned long major = 0;
    unsigned long minor = 0;
    unsigned long build = 0;
};

// RtlGetVersion tells the version as it is; GetVersionEx tells what the program's manifest names.
WindowsVersion windowsVersion()
{
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    WindowsVersion v;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return v;
    const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (rtlGetVersion && rtlGetVersion(&info) == 0) {
        v.major = info.dwMajorVersion;
        v.minor = info.dwMinorVersion;
        v.build = info.dwBuildNumber;
    }
    return v;
}

// The edition's name from the registry ("Windows 10 Pro"), "Windows" when it cannot be read.
std::string productName(const WindowsVersion& v)
{
    wchar_t buf[256] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                     RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return "Windows";
    std::string name = wideToUtf8(buf, sizeof buf / sizeof buf[0]);
    // Windows 11 kept the registry's "Windows 10 …"; its builds begin at 22000.
    constexpr std::string_view ten = "Windows 10";
    if (v.major == 10 && v.build >= 22000 && name.starts_with(ten))
        name.replace(0, ten.size(), "Windows 11");
    return name.empty() ? "Windows" : name;
}

std::string userLocale()
{
    wchar_t buf[LOCALE_NAME_MAX_LENGTH] = {};
    if (GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH) == 0)
        return {};
    return wideToUtf8(buf, LOCALE_NAME_MAX_LENGTH);
}

std::string keyboardLayout()
{
    wchar_t klid[KL_NAMELENGTH] = {};
    if (!GetKeyboardLayoutNameW(klid))
        return {};
    return winKeyboardLayoutName(wideToUtf8(klid, KL_NAMELENGTH));
}

} // namespace

PlatformFacts readSystemFacts()
{
    PlatformFacts f;
    f.os = "windows";
    const WindowsVersion v = windowsVersion();
    f.osName = productName(v);
    if (v.major != 0)
        f.osVersion = winFormat("%lu.%lu.%lu", v.major, v.minor, v.build);
    f.locale = userLocale();
    f.keyboard = keyboardLayout();
    return f;
}

} // namespace quorax::platform

#include "platform/windows/win_speech.h"

#include "platform/windows/win_text.h"

#include <windows.h>

#include <mmsystem.h>

namespace quorax::platform {

unsigned long mciSend(const std::string& command)
{
    const std::wstring w = utf8ToWide(command);
    return mciSendStringW(w.c_str(), nullptr, 0, nullptr);
}

unsigned long mciSend(const std::string& command, std::string& answer)
{
    const std::wstring w = utf8ToWide(command);
    wchar_t buf[256] = {};
    const MCIERROR rc = mciSendStringW(w.c_str(), buf, 256, nullptr);
    answer = wideToUtf8(buf, 256);
    return rc;
}

} // namespace quorax::platform

#include "platform/windows/single_instance_windows.h"

#include "platform/single_instance.h"

#include <windows.h>

#include <thread>

namespace quorax::platform {

bool instanceMutexExisted(const wchar_t* name)
{
    // Never closed: it ends with the process.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    return mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

bool sendActivationRequest(const wchar_t* pipeName, int tries, std::chrono::milliseconds pause)
{
    static constexpr char request[] = "show\n";
    for (int i = 0; i < tries; ++i) {
        HANDLE pipe =
            CreateFileW(pipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            const BOOL ok = WriteFile(pipe, request, 5, &written, nullptr);
            CloseHandle(pipe);
            return ok && written == 5;
        }
        std::this_thread::sleep_for(pause);
    }
    return false;
}

void startActivationPipeServer(const wchar_t* pipeName, std::function<void()> action)
{
    std::wstring name = pipeName;
    std::thread([name, action = std::move(action)] {
        for (;;) {
            HANDLE pipe =
                CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 10, 512, 512, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                continue;
            }
            // A client that connected before the wait counts as connected.
            if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
                CloseHandle(pipe);
                continue;
            }
            std::thread([pipe, action] {
                char buf[16];
                DWORD n = 0;
                if (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
                    action();
                CloseHandle(pipe);
            }).detach();
        }
    }).detach();
}

} // namespace quorax::platform

namespace quorax::platform {

bool claimFirstInstance()
{
    return !instanceMutexExisted(kInstanceMutexName);
}

// The mutex goes with the process; the updater waits for the process to end before it starts the
// new program.
void releaseFirstInstance() {}

bool requestActivation(int tries, std::chrono::milliseconds pause)
{
    return sendActivationRequest(kActivationPipeName, tries, pause);
}

namespace {

// The pipe server runs for the life of the process on threads of its own.
class PipeActivationServer : public ActivationServer
{};

} // namespace

std::unique_ptr<ActivationServer> ActivationServer::start(std::function<void()> action)
{
    startActivationPipeServer(kActivationPipeName, std::move(action));
    return std::make_unique<PipeActivationServer>();
}

} // namespace quorax::platform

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

ActivationPipeServer::ActivationPipeServer(const wchar_t* pipeName, std::function<void()> action)
    : m_name(pipeName), m_action(std::move(action)), m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    m_thread = std::thread([this] { run(); });
}

ActivationPipeServer::~ActivationPipeServer()
{
    SetEvent(m_stop);
    m_thread.join();
    CloseHandle(m_stop);
}

bool ActivationPipeServer::finish(void* pipe, void* overlapped, unsigned long waitMs)
{
    auto* ov = static_cast<OVERLAPPED*>(overlapped);
    HANDLE handles[2] = {ov->hEvent, m_stop};
    DWORD n = 0;
    if (WaitForMultipleObjects(2, handles, FALSE, waitMs) == WAIT_OBJECT_0)
        return GetOverlappedResult(pipe, ov, &n, FALSE) != 0;
    CancelIoEx(pipe, ov);
    GetOverlappedResult(pipe, ov, &n, TRUE); // the operation is over before its buffer goes
    return false;
}

void ActivationPipeServer::run()
{
    const auto stopping = [this] { return WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0; };
    const auto listen = [this] {
        return CreateNamedPipeW(m_name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 10, 512, 512, 0, nullptr);
    };
    // The next instance is created as soon as a client has connected, before that one is read and
    // closed: the name never goes missing between two clients.
    HANDLE pipe = listen();
    while (!stopping()) {
        if (pipe == INVALID_HANDLE_VALUE) {
            // Another server holds every instance for now: try again in a while, or end.
            WaitForSingleObject(m_stop, 500);
            pipe = listen();
            continue;
        }
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        bool connected = ConnectNamedPipe(pipe, &ov) != 0;
        if (!connected) {
            const DWORD err = GetLastError();
            // A client that connected before the wait counts as connected, and so does one that has
            // already written and gone: what it wrote is still in the pipe.
            connected = err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA ||
                        (err == ERROR_IO_PENDING && finish(pipe, &ov, INFINITE));
        }
        HANDLE next = INVALID_HANDLE_VALUE;
        if (connected) {
            next = listen();
            char buf[16];
            DWORD n = 0;
            ResetEvent(ov.hEvent);
            bool read = ReadFile(pipe, buf, sizeof buf, &n, &ov) != 0;
            if (!read && GetLastError() == ERROR_IO_PENDING &&
                finish(pipe, &ov, static_cast<unsigned long>(kActivationReadTime.count())))
                read = GetOverlappedResult(pipe, &ov, &n, FALSE) != 0;
            if (read && n > 0 && !stopping())
                m_action();
        }
        CloseHandle(ov.hEvent);
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        pipe = connected ? next : listen();
    }
    if (pipe != INVALID_HANDLE_VALUE)
        CloseHandle(pipe);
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

class PipeActivationServer : public ActivationServer
{
public:
    explicit PipeActivationServer(std::function<void()> action)
        : m_server(kActivationPipeName, std::move(action))
    {}

private:
    ActivationPipeServer m_server;
};

} // namespace

std::unique_ptr<ActivationServer> ActivationServer::start(std::function<void()> action)
{
    return std::make_unique<PipeActivationServer>(std::move(action));
}

} // namespace quorax::platform

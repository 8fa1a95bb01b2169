// DPAPI and the single-instance primitives, each across two processes (this program runs itself
// again as the second one).
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/secret_store.h"
#include "platform/windows/single_instance_windows.h"
#include "platform/windows/win_text.h"
#include "win_test.h"

#include <windows.h>

#include <io.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

using namespace quorax;
using namespace quorax::platform;
using namespace std::chrono_literals;

namespace {

const wchar_t* kTestMutex = L"Local\\QuoraxDesktopApp_test";
const wchar_t* kTestPipe = L"\\\\.\\pipe\\QuoraxDesktopApp_test";

std::string g_self;

// Runs this program with the arguments; its output and exit code.
std::pair<std::string, DWORD> runSelf(const std::string& args)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &inherit, 0);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    std::wstring line = utf8ToWide("\"" + g_self + "\" " + args);
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(writeEnd);
    std::string out;
    if (ok) {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0)
            out.append(buf, n);
        WaitForSingleObject(pi.hProcess, 20000);
    }
    DWORD code = 999;
    if (ok) {
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(readEnd);
    return {out, code};
}

} // namespace

WIN_TEST(dpapiRoundTripAcrossProcesses)
{
    const std::string key = "sk-Gr\xc3\xbc\xc3\x9f"
                            "e-\"quoted\"-0123456789";
    Result<std::string> stored = protectSecret(key);
    CHECK(stored.ok());
    if (!stored.ok())
        return;
    CHECK(stored->rfind("dpapi:", 0) == 0);
    CHECK(isProtectedSecret(*stored));
    CHECK(stored->find("sk-") == std::string::npos);
    // Another process of the same user reads it back.
    const auto [out, code] = runSelf("unprotect " + stored->substr(6));
    CHECK_EQ(code, DWORD(0));
    CHECK_EQ(out, key);
    // Each protection differs.
    Result<std::string> again = protectSecret(key);
    CHECK(again.ok() && *again != *stored);
}

WIN_TEST(plainAndDamagedValues)
{
    CHECK(!isProtectedSecret("sk-plain-key"));
    CHECK(!isProtectedSecret("enc:v1:abc"));
    CHECK(!unprotectSecret("dpapi:not base64!").ok());
    CHECK(!unprotectSecret("dpapi:AAAA").ok());
    Result<std::string> stored = protectSecret("x");
    if (stored.ok()) {
        std::string damaged = *stored;
        damaged[damaged.size() - 6] = damaged[damaged.size() - 6] == 'A' ? 'B' : 'A';
        CHECK(!unprotectSecret(damaged).ok());
    }
}

WIN_TEST(secondInstanceActivatesTheFirst)
{
    CHECK(!instanceMutexExisted(kTestMutex)); // the first instance
    std::atomic<int> activations{0};
    auto server = std::make_unique<ActivationPipeServer>(kTestPipe, [&] { ++activations; });
    const auto [out, code] = runSelf("second");
    CHECK_EQ(out, std::string("another instance runs; request sent"));
    CHECK_EQ(code, DWORD(0));
    for (int i = 0; i < 100 && activations == 0; ++i)
        std::this_thread::sleep_for(20ms);
    CHECK_EQ(activations.load(), 1);

    // A foreign client's bytes count as a request too; an empty connection does not.
    HANDLE pipe =
        CreateFileW(kTestPipe, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(pipe != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(pipe, "xyz", 3, &written, nullptr);
    CloseHandle(pipe);
    for (int i = 0; i < 100 && activations < 2; ++i)
        std::this_thread::sleep_for(20ms);
    CHECK_EQ(activations.load(), 2);
    pipe = CreateFileW(kTestPipe, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(pipe);
    std::this_thread::sleep_for(300ms);
    CHECK_EQ(activations.load(), 2);

    // A client that connects and says nothing holds the server's one thread; the server's end does
    // not wait for it, and afterwards nothing listens and nothing runs.
    for (int i = 0; i < 100; ++i) {
        pipe =
            CreateFileW(kTestPipe, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            break;
        std::this_thread::sleep_for(20ms);
    }
    CHECK(pipe != INVALID_HANDLE_VALUE);
    const auto before = std::chrono::steady_clock::now();
    server.reset();
    CHECK(std::chrono::steady_clock::now() - before < ActivationPipeServer::kActivationReadTime / 2);
    WriteFile(pipe, "late", 4, &written, nullptr);
    CloseHandle(pipe);
    CHECK(!sendActivationRequest(kTestPipe, 3, 50ms));
    std::this_thread::sleep_for(200ms);
    CHECK_EQ(activations.load(), 2);
}

WIN_TEST(noServerMeansTheSecondStillEnds)
{
    const auto start = std::chrono::steady_clock::now();
    CHECK(!sendActivationRequest(L"\\\\.\\pipe\\QuoraxDesktopApp_nobody", 8, 150ms));
    const auto took = std::chrono::steady_clock::now() - start;
    CHECK(took >= 1000ms && took < 5000ms);
}

WIN_TEST(filesAreReplacedWhole)
{
    wchar_t tempDir[MAX_PATH];
    GetTempPathW(MAX_PATH, tempDir);
    const std::filesystem::path file = std::filesystem::path(tempDir) / L"quorax-\u00e4-test.json";
    CHECK(!replaceFileAtomically(file, "{\"a\": 1}"));
    CHECK(!replaceFileAtomically(file, "{\"b\": 2}"));
    Result<std::string> back = readFile(file, 1024);
    CHECK_EQ(back.ok() ? *back : std::string("?"), std::string("{\"b\": 2}"));
    CHECK(!readFile(file, 3).ok()); // larger than allowed
    // No temporary file is left beside it.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        entries += e.path().filename().wstring().find(L"quorax-\u00e4-test.json") != std::wstring::npos;
    CHECK_EQ(entries, 1);
    std::filesystem::remove(file);
    CHECK(replaceFileAtomically(std::filesystem::path(tempDir) / L"kein-ordner" / L"x.json", "x").failed());
    const auto exe = executablePath();
    CHECK(exe.has_value() && exe->filename() == L"tst_win_system.exe");
}

std::string readAll(const std::filesystem::path& p)
{
    Result<std::string> r = readFile(p, 1 << 20);
    return r.ok() ? *r : std::string("<unlesbar>");
}

WIN_TEST(outputFilesAndTemporaryFolders)
{
    // Paths travel as UTF-8 through the layers above and as UTF-16 here.
    const std::string name = "J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x98\x80";
    CHECK(pathFromUtf8(name) == std::filesystem::path(L"J\u00fcrgen \u20ac \U0001F600"));
    CHECK_EQ(pathText(pathFromUtf8(name)), name);

    Result<std::filesystem::path> folder = createTempFolder("quorax-\xc3\xa4-");
    CHECK(folder.ok());
    if (!folder.ok())
        return;
    CHECK(std::filesystem::is_directory(*folder));
    CHECK(folder->filename().wstring().starts_with(L"quorax-\u00e4-"));
    Result<std::filesystem::path> second = createTempFolder("quorax-\xc3\xa4-");
    CHECK(second.ok() && *second != *folder);
    if (second.ok())
        std::filesystem::remove(*second);

    // Unique files: new names every time, prefix and suffix kept, never opened twice.
    Result<OutputFile> a = OutputFile::createUnique(*folder, "." + name + ".", ".wav");
    Result<OutputFile> b = OutputFile::createUnique(*folder, "." + name + ".", ".wav");
    CHECK(a.ok() && b.ok());
    if (!a.ok() || !b.ok())
        return;
    CHECK(a->path() != b->path());
    CHECK(a->path().filename().wstring().starts_with(L".J\u00fcrgen \u20ac \U0001F600."));
    CHECK(a->path().extension() == L".wav");
    CHECK(!a->write("neu", 3));
    CHECK(!a->makeExecutable());
    CHECK(!a->close());
    CHECK(!a->close()); // closing twice is harmless
    CHECK(a->write("x", 1).failed());
    CHECK(!b->write("alt und l\xc3\xa4nger", 15));
    CHECK(!b->close());

    // Replacing an existing file, and creating over one empties it.
    const std::filesystem::path target = *folder / pathFromUtf8(name + ".bin");
    {
        Result<OutputFile> t = OutputFile::create(target);
        CHECK(t.ok() && !t->write("0123456789", 10) && !t->close());
    }
    CHECK(!replaceFile(b->path(), target));
    CHECK_EQ(readAll(target), std::string("alt und l\xc3\xa4nger"));
    CHECK(!std::filesystem::exists(b->path()));
    CHECK(!replaceFile(a->path(), target));
    CHECK_EQ(readAll(target), std::string("neu"));
    {
        Result<OutputFile> t = OutputFile::create(target);
        CHECK(t.ok() && !t->close());
    }
    CHECK_EQ(readAll(target), std::string());

    // Failures name the path in UTF-8.
    Result<OutputFile> missing = OutputFile::create(*folder / L"fehlt" / L"x.bin");
    CHECK(!missing.ok());
    CHECK(missing.error().text().find("fehlt") != std::string::npos);
    Result<OutputFile> missingUnique = OutputFile::createUnique(*folder / L"fehlt", "x", ".wav");
    CHECK(!missingUnique.ok());
    CHECK(replaceFile(*folder / L"nichts-da", target).failed());
    Result<std::string> unreadable = readFile(*folder / L"nichts-da", 10);
    CHECK(!unreadable.ok() && unreadable.error().text().find("nichts-da") != std::string::npos);

    std::filesystem::remove_all(*folder);
}

WIN_TEST(childProcesses)
{
    Result<ProcessRun> run = runProcess("cmd.exe", {"/c", "echo hallo & exit 3"}, 10s, 1 << 20);
    CHECK(run.ok());
    if (run.ok()) {
        CHECK_EQ(run->output, std::string("hallo \r\n"));
        CHECK_EQ(run->exitCode, 3);
        CHECK(!run->timedOut && !run->truncated);
    }
    // Output beyond the cap is read and dropped.
    run = runProcess("cmd.exe", {"/c", "for /l %i in (1,1,200) do @echo 0123456789"}, 20s, 100);
    CHECK(run.ok() && run->output.size() == 100 && run->truncated);
    // The limit ends a program that runs on, and what it started.
    const auto start = std::chrono::steady_clock::now();
    run = runProcess("cmd.exe", {"/c", "ping -n 30 127.0.0.1"}, 500ms, 1 << 20);
    CHECK(run.ok() && run->timedOut);
    CHECK(std::chrono::steady_clock::now() - start < 10s);
    // A program that does not exist cannot be started.
    CHECK(!runProcess("C:\\nicht\\da.exe", {}, 5s, 100).ok());
    // Standard error comes back apart from the output.
    run = runProcess("cmd.exe", {"/c", "echo aus & echo fehler 1>&2"}, 10s, 1 << 20);
    CHECK(run.ok());
    if (run.ok()) {
        CHECK_EQ(run->output, std::string("aus \r\n"));
        CHECK(run->errors.find("fehler") != std::string::npos);
        CHECK(!run->timedOut && !run->cancelled);
    }
    // A cancel ends the run at once, fired before the start or once the program has written (it then
    // creates a file); what was written before is kept.
    // In the working folder, which the program shares: its name needs no quotes.
    const std::filesystem::path written = "quorax-geschrieben.txt";
    for (const bool beforeStart : {true, false}) {
        std::filesystem::remove(written);
        DoneSignal cancel;
        if (beforeStart)
            cancel.fire();
        const auto began = std::chrono::steady_clock::now();
        {
            std::jthread canceller([&](std::stop_token stop) {
                if (beforeStart)
                    return;
                std::mutex mutex;
                std::condition_variable_any cv;
                std::unique_lock lock(mutex);
                while (!std::filesystem::exists(written)) {
                    cv.wait_for(lock, stop, 5ms, [] { return false; });
                    if (stop.stop_requested())
                        return;
                }
                cancel.fire();
            });
            run = runProcess(
                "cmd.exe",
                {"/c", "echo vorher & echo x >" + written.string() + " & ping -n 30 127.0.0.1 >nul"}, 20s,
                1 << 20, &cancel);
        }
        CHECK(run.ok());
        if (run.ok()) {
            CHECK(run->cancelled && !run->timedOut);
            // Started before the cancel is heard, the program may write a little first.
            if (!beforeStart)
                CHECK_EQ(run->output, std::string("vorher \r\n"));
        }
        CHECK(std::chrono::steady_clock::now() - began < 10s);
    }
    std::filesystem::remove(written);

    // Standard error joins the captured output when asked for.
    Result<std::shared_ptr<ChildProcess>> merged = ChildProcess::start(
        "cmd.exe", {"/c", "echo aus & echo fehler 1>&2"}, ChildProcess::Output::CaptureWithErrors);
    CHECK(merged.ok());
    if (merged.ok()) {
        std::string out;
        char buf[256];
        for (int n; (n = _read((*merged)->outputFd(), buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        CHECK(out.find("aus") != std::string::npos);
        CHECK(out.find("fehler") != std::string::npos);
        CHECK((*merged)->waitForExit(5s));
    }

    Result<std::shared_ptr<ChildProcess>> child =
        ChildProcess::start("cmd.exe", {"/c", "ping -n 30 127.0.0.1 >nul"}, ChildProcess::Output::Discard);
    CHECK(child.ok());
    if (child.ok()) {
        CHECK((*child)->running());
        CHECK(!(*child)->waitForExit(100ms));
        (*child)->kill();
        CHECK((*child)->waitForExit(5s));
        CHECK(!(*child)->running());
    }
}

int main(int argc, char** argv)
{
    g_self = argv[0];
    if (argc >= 3 && std::strcmp(argv[1], "unprotect") == 0) {
        Result<std::string> plain = unprotectSecret(std::string("dpapi:") + argv[2]);
        if (!plain.ok()) {
            std::printf("%s", plain.error().text().c_str());
            return 1;
        }
        std::printf("%s", plain->c_str());
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "second") == 0) {
        if (!instanceMutexExisted(kTestMutex)) {
            std::printf("no other instance");
            return 1;
        }
        const bool sent = sendActivationRequest(kTestPipe, 8, 150ms);
        std::printf("another instance runs; request %s", sent ? "sent" : "not sent");
        return sent ? 0 : 1;
    }
    return wintest::runAll();
}

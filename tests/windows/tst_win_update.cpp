// The hand-over of an update on Windows: the updater script written beside the program and started
// on its own swaps the files once no "quorax.exe" runs and starts the new program. This program
// stands in for the new version: copied as "quorax.exe" it only notes that it was started.
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/self_update.h"
#include "platform/windows/win_updater_script.h"
#include "win_test.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace quorax;
using namespace quorax::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p)
{
    Result<std::string> r = readFile(p, 1 << 20);
    return r.ok() ? *r : std::string("<unlesbar>");
}

void writeAll(const fs::path& p, const std::string& content)
{
    Result<OutputFile> f = OutputFile::create(p);
    if (f.ok()) {
        (void)f->write(content.data(), content.size());
        (void)f->close();
    }
}

} // namespace

WIN_TEST(updaterScriptSwapsThePrograms)
{
    // ASCII only: Wine's cmd does not read the script as UTF-8 after "chcp 65001" (Windows' does).
    Result<fs::path> dir = createTempFolder("quorax-update-");
    CHECK(dir.ok());
    if (!dir.ok())
        return;
    const fs::path exe = *dir / L"quorax.exe";
    const fs::path update = *dir / L"quorax_update.exe";
    const fs::path old = *dir / L"quorax_old.exe";
    const fs::path script = *dir / L"quorax_updater.bat";
    writeAll(exe, "alte Version");
    std::error_code ec;
    fs::copy_file(executablePath().value(), update, ec);
    CHECK(!ec);
    const auto newSize = fs::file_size(update, ec);

    const Error err = handOverUpdate(exe, update);
    CHECK(!err.failed());
    CHECK_EQ(readAll(script), updaterScript(pathText(exe), pathText(old), pathText(update)));

    // The script waits 2 s, swaps, starts the new program, waits 3 s and cleans up.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           !(fs::exists(*dir / L"started.txt") && !fs::exists(script) && !fs::exists(old)))
        std::this_thread::sleep_for(200ms);
    CHECK_EQ(readAll(*dir / L"started.txt"), std::string("gestartet"));
    CHECK(!fs::exists(update));
    CHECK(!fs::exists(old));
    CHECK(!fs::exists(script));
    CHECK_EQ(fs::file_size(exe, ec), newSize);
    fs::remove_all(*dir, ec);
}

WIN_TEST(scriptThatCannotBeWritten)
{
    Result<fs::path> dir = createTempFolder("quorax-update-");
    CHECK(dir.ok());
    if (!dir.ok())
        return;
    const fs::path update = *dir / L"quorax_update.exe";
    writeAll(update, "neu");
    const Error err = handOverUpdate(*dir / L"fehlt" / L"quorax.exe", update);
    CHECK(err.failed());
    CHECK(err.text().rfind("Updater-Script konnte nicht geschrieben werden: ", 0) == 0);
    CHECK(!fs::exists(update));
    CHECK(!handOverStartsAtExit());
    std::error_code ec;
    fs::remove_all(*dir, ec);
}

int main()
{
    const auto self = executablePath();
    if (self && self->filename() == L"quorax.exe") {
        writeAll(self->parent_path() / L"started.txt", "gestartet");
        return 0;
    }
    return wintest::runAll();
}

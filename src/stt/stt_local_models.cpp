// Finding the recogniser's programs and models in sttDir(), the list of installed models, and the
// active model.

#include "platform/files.h"
#include "stt/stt_local.h"
#include "stt/stt_local_internal.h"

#include <algorithm>

namespace quorax {

using namespace stt_local;

namespace {

// Models tried in this order when the active model is unset or missing.
constexpr const char* kModelFallbackOrder[] = {
    "ggml-small.bin",     "ggml-small-q5_1.bin", "ggml-small-q8_0.bin", "ggml-base.bin",
    "ggml-base-q5_1.bin", "ggml-medium.bin",     "ggml-tiny.bin",       "ggml-tiny-q5_1.bin",
};

} // namespace

namespace stt_local {

bool fileExists(const std::filesystem::path& p)
{
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

} // namespace stt_local

WhisperFound LocalRecogniser::findWhisper() const
{
    const std::filesystem::path dir = sttDir();
    WhisperFound result;
    for (const std::string& name : whisperCLIPrograms()) {
        if (fileExists(dir / name)) {
            result.program = dir / name;
            break;
        }
    }
    if (result.program.empty())
        return {};
    const std::string active = getActiveSTTModel();
    if (!active.empty() && fileExists(dir / active)) {
        result.model = dir / active;
        result.found = true;
        return result;
    }
    for (const char* name : kModelFallbackOrder) {
        if (fileExists(dir / name)) {
            result.model = dir / name;
            result.found = true;
            return result;
        }
    }
    return {};
}

std::vector<std::string> ListSTTModels()
{
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(sttDir(), ec);
    if (ec)
        return names;
    for (const auto& entry : it) {
        std::error_code typeEc;
        if (entry.is_directory(typeEc))
            continue;
        const std::string name = platform::pathText(entry.path().filename());
        if (name.starts_with("ggml-") && name.ends_with(".bin"))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void LocalRecogniser::SetActiveSTTModel(std::string name)
{
    State& st = *m_state;
    std::lock_guard lock(st.activeModelMu);
    st.activeSTTModel = std::move(name);
}

std::string LocalRecogniser::getActiveSTTModel() const
{
    State& st = *m_state;
    std::lock_guard lock(st.activeModelMu);
    return st.activeSTTModel;
}

} // namespace quorax

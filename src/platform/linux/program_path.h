#pragma once

#include <string>

namespace quorax::platform {

// Whether path names a regular file this process may execute.
bool isExecutableFile(const std::string& path);

// The program a bare name (without a slash) stands for: the first executable file of that name in the
// folders of PATH ("/usr/local/bin:/usr/bin:/bin" where it is not set; an empty entry is the current
// folder). Empty when there is none.
std::string findOnSearchPath(const std::string& name);

} // namespace quorax::platform

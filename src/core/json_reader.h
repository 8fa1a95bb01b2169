#pragma once

#include "core/text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace quorax {

using Json = nlohmann::ordered_json;

// Parses JSON text without throwing. Bytes that are not valid UTF-8 are read as U+FFFD. On a syntax
// error the result is discarded (Json::is_discarded()).
Json parseJson(std::string_view text);

// Reading one member's value into a typed field. Null leaves the field as it is; a value of another
// JSON type leaves it too and reports WrongType, so the caller decides whether that spoils more.
enum class ReadStatus
{
    Ok,
    Null,
    WrongType
};

ReadStatus readJsonValue(const Json& value, std::string& out);
ReadStatus readJsonValue(const Json& value, bool& out);
// Integer literals within the 64-bit range only: 1.0, 1e3 and 2^63 are of the wrong type.
ReadStatus readJsonValue(const Json& value, std::int64_t& out);
// Any number within the 32-bit float range.
ReadStatus readJsonValue(const Json& value, float& out);
// Any finite number.
ReadStatus readJsonValue(const Json& value, double& out);

// The entry of a field table whose `key` names a JSON member: the exact spelling first, then the
// same letters in another case (see keyMatchesField). None when no entry matches.
template <typename Table>
auto findFieldByKey(const Table& fields, std::string_view key) -> decltype(&*std::begin(fields))
{
    for (const auto& f : fields) {
        if (key == f.key)
            return &f;
    }
    for (const auto& f : fields) {
        if (keyMatchesField(key, f.key))
            return &f;
    }
    return nullptr;
}

} // namespace quorax

#include "core/json_reader.h"

#include "core/text.h"

#include <cmath>
#include <limits>

namespace quorax {

Json parseJson(std::string_view text)
{
    if (isValidUtf8(text))
        return Json::parse(text.begin(), text.end(), nullptr, false);
    const std::string clean = sanitizeUtf8(text);
    return Json::parse(clean.begin(), clean.end(), nullptr, false);
}

ReadStatus readJsonValue(const Json& value, std::string& out)
{
    if (value.is_null())
        return ReadStatus::Null;
    if (!value.is_string())
        return ReadStatus::WrongType;
    out = value.get_ref<const std::string&>();
    return ReadStatus::Ok;
}

ReadStatus readJsonValue(const Json& value, bool& out)
{
    if (value.is_null())
        return ReadStatus::Null;
    if (!value.is_boolean())
        return ReadStatus::WrongType;
    out = value.get<bool>();
    return ReadStatus::Ok;
}

ReadStatus readJsonValue(const Json& value, std::int64_t& out)
{
    if (value.is_null())
        return ReadStatus::Null;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        out = value.get<std::int64_t>();
        return ReadStatus::Ok;
    }
    if (value.is_number_unsigned()) {
        const std::uint64_t u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return ReadStatus::WrongType;
        out = static_cast<std::int64_t>(u);
        return ReadStatus::Ok;
    }
    return ReadStatus::WrongType;
}

ReadStatus readJsonValue(const Json& value, float& out)
{
    if (value.is_null())
        return ReadStatus::Null;
    if (!value.is_number())
        return ReadStatus::WrongType;
    const float f = static_cast<float>(value.get<double>());
    if (std::isinf(f))
        return ReadStatus::WrongType;
    out = f;
    return ReadStatus::Ok;
}

ReadStatus readJsonValue(const Json& value, double& out)
{
    if (value.is_null())
        return ReadStatus::Null;
    if (!value.is_number())
        return ReadStatus::WrongType;
    const double d = value.get<double>();
    if (!std::isfinite(d))
        return ReadStatus::WrongType;
    out = d;
    return ReadStatus::Ok;
}

} // namespace quorax

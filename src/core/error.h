#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorax {

// The result of an operation that can fail. A default-constructed Error means success; a failed one
// carries a German text meant for the user or the log. Use it like Go's error value:
//
//     if (Error err = cfg.Save()) { logf("[config] %s", err.text().c_str()); }
class [[nodiscard]] Error
{
public:
    Error() = default;
    explicit Error(std::string text) : m_text(std::move(text)), m_failed(true) {}

    bool failed() const { return m_failed; }
    explicit operator bool() const { return m_failed; }
    const std::string& text() const { return m_text; }

    // "Download fehlgeschlagen: " + cause, the way a wrapping step reports a cause.
    Error wrapped(std::string_view prefix) const { return Error(std::string(prefix).append(m_text)); }

private:
    std::string m_text;
    bool m_failed = false;
};

// A value or the Error that prevented it.
template <typename T>
class [[nodiscard]] Result
{
public:
    Result(T value) : m_data(std::move(value)) {}
    Result(Error error) : m_data(std::move(error)) {}

    bool ok() const { return m_data.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_data); }
    const T& value() const& { return std::get<0>(m_data); }
    T&& value() && { return std::get<0>(std::move(m_data)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The failure; a successful result reports an empty Error.
    Error error() const { return ok() ? Error() : std::get<1>(m_data); }

private:
    std::variant<T, Error> m_data;
};

} // namespace quorax

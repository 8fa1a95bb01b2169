#pragma once

// A minimal test harness for the Windows layer's programs, which run under Wine without Qt.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace wintest {

inline int& failures()
{
    static int n = 0;
    return n;
}

inline std::vector<std::pair<const char*, std::function<void()>>>& cases()
{
    static std::vector<std::pair<const char*, std::function<void()>>> all;
    return all;
}

struct Register
{
    Register(const char* name, std::function<void()> fn) { cases().emplace_back(name, std::move(fn)); }
};

inline int runAll()
{
    for (auto& [name, fn] : cases()) {
        const int before = failures();
        fn();
        std::printf("%s   : %s\n", failures() == before ? "PASS" : "FAIL!", name);
        std::fflush(stdout);
    }
    std::printf("Totals: %d failed of %zu\n", failures(), cases().size());
    return failures() == 0 ? 0 : 1;
}

} // namespace wintest

#define WIN_TEST(name)                                                                                       \
    static void name();                                                                                      \
    static wintest::Register name##_registered(#name, name);                                                 \
    static void name()

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::printf("  %s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond);                           \
            ++wintest::failures();                                                                           \
        }                                                                                                    \
    } while (0)

#define CHECK_EQ(a, b)                                                                                       \
    do {                                                                                                     \
        const auto& va_ = (a);                                                                               \
        const auto& vb_ = (b);                                                                               \
        if (!(va_ == vb_)) {                                                                                 \
            std::printf("  %s:%d: CHECK_EQ(%s, %s) failed: [%s] vs [%s]\n", __FILE__, __LINE__, #a, #b,      \
                        wintest::show(va_).c_str(), wintest::show(vb_).c_str());                             \
            ++wintest::failures();                                                                           \
        }                                                                                                    \
    } while (0)

namespace wintest {
inline std::string show(const std::string& s)
{
    return s;
}
inline std::string show(const char* s)
{
    return s;
}
template <typename T>
std::string show(const T& v)
{
    if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
        return std::to_string(static_cast<long long>(v));
    else
        return "?";
}
} // namespace wintest

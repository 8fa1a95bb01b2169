#pragma once

// The connection to the accessibility bus (AT-SPI 2) and the calls made over it, with libdbus. Calls
// go out in batches: every call of a batch is written at once and the answers are collected
// afterwards, so that a batch of hundreds of calls costs about one round trip to the programs rather
// than one per call, and each call only what the bus and the program spend on it.

#include "core/bounded_queue.h"
#include "core/error.h"
#include "platform/accessibility.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct DBusConnection;
struct DBusMessage;
struct DBusPendingCall;

namespace quorax::platform::atspi {

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
inline constexpr const char* kValue = "org.a11y.atspi.Value";
inline constexpr const char* kSelection = "org.a11y.atspi.Selection";
inline constexpr const char* kRegistry = "org.a11y.atspi.Registry";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";

// How long one call may take: a program that does not answer within it is taken as hung.
inline constexpr int kCallTimeoutMs = 3000;

// One open connection to the accessibility bus, closed when the last user lets go.
class Link
{
public:
    // Finds the bus (AT_SPI_BUS_ADDRESS, else org.a11y.Bus on the session bus) and connects to it.
    static Result<std::shared_ptr<Link>> open();
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool connected() const;
    DBusConnection* connection() const { return m_conn; }

    // Opens a direct connection to the program, where it offers one (GTK's bridge does), so that its
    // calls do not pass through the bus. Blocks for one call; does nothing when one is open or the
    // program offers none.
    void openDirect(const std::string& owner);
    // The connection the program's calls go through: its direct one while that is open, else the bus.
    DBusConnection* route(const std::string& owner);

private:
    explicit Link(DBusConnection* conn) : m_conn(conn) {}
    DBusConnection* m_conn;
    std::mutex m_mu;
    std::map<std::string, DBusConnection*> m_direct; // by program; null: it offers none. Guarded by m_mu
};

// An argument of a call.
using Arg = std::variant<std::uint32_t, std::int32_t, std::string>;

// One answer: a reply or an error.
class Reply
{
public:
    Reply() = default;
    explicit Reply(DBusMessage* message); // takes the reference
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    ~Reply();

    bool ok() const;
    std::string errorName() const;
    std::string errorText() const; // "name: message"
    DBusMessage* message() const { return m_message; }

private:
    DBusMessage* m_message = nullptr;
};

// Calls sent together; their answers are read once wait() returned.
class Batch
{
public:
    explicit Batch(Link& link) : m_link(link) {}
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Sends a call to the element and returns its number in the batch.
    std::size_t call(const ElementRef& to, const char* interface, const char* method,
                     const std::vector<Arg>& args = {});
    // Properties.Get of one property of the element.
    std::size_t property(const ElementRef& to, const char* interface, const char* name);
    // A call to the bus itself (org.freedesktop.DBus).
    std::size_t busCall(const char* method, const std::vector<Arg>& args);

    // Waits for every answer; false when cancel fired first (the answers are then incomplete).
    bool wait(DoneSignal* cancel);
    std::size_t size() const { return m_pending.size(); }

    const Reply& reply(std::size_t i) const { return m_replies[i]; }
    bool failed(std::size_t i) const { return !m_replies[i].ok(); }

private:
    std::size_t send(DBusConnection* conn, DBusMessage* message);

    Link& m_link;
    std::vector<DBusConnection*> m_used;     // the connections written to
    std::vector<DBusConnection*> m_via;      // per call, the connection it went through
    std::vector<DBusPendingCall*> m_pending; // null where the call could not be sent
    std::vector<Reply> m_replies;
};

// Whether the error answer says that the element, or its program, is gone (rather than that the bus
// or the program failed).
bool isGone(const Reply& reply);
// Whether the program itself is gone (its name has no owner any more).
bool isProgramGone(const Reply& reply);
// Whether the program did not answer in time.
bool isNoReply(const Reply& reply);

// Answers read from a reply; the empty value when the answer has another form.
std::vector<ElementRef> readRefs(const Reply& reply);          // a(so)
std::optional<ElementRef> readPropertyRef(const Reply& reply); // v containing (so)
std::uint64_t readStates(const Reply& reply);                  // au, bits by AT-SPI state number
std::uint32_t readUint(const Reply& reply);
std::int32_t readInt(const Reply& reply);
bool readBool(const Reply& reply);
std::string readString(const Reply& reply);
std::string readPropertyString(const Reply& reply); // v containing s
std::optional<std::int32_t> readPropertyInt(const Reply& reply);
std::optional<double> readPropertyDouble(const Reply& reply);
std::optional<ElementBox> readBox(const Reply& reply);        // (iiii)
std::vector<std::string> readActionNames(const Reply& reply); // a(sss): the first of each

} // namespace quorax::platform::atspi

#include "platform/linux/atspi_link.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorax::platform::atspi {
namespace {

// An iterator at the reply's first argument, or false when there is none.
bool firstArgument(const Reply& reply, DBusMessageIter& it)
{
    return reply.ok() && dbus_message_iter_init(reply.message(), &it);
}

// Steps into the variant at it; false when it is none.
bool intoVariant(DBusMessageIter& it, DBusMessageIter& inside)
{
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
        return false;
    dbus_message_iter_recurse(&it, &inside);
    return true;
}

std::string stringAt(DBusMessageIter& it)
{
    const int type = dbus_message_iter_get_arg_type(&it);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH)
        return {};
    const char* s = nullptr;
    dbus_message_iter_get_basic(&it, &s);
    return s ? s : "";
}

// A (so) structure at it.
std::optional<ElementRef> refAt(DBusMessageIter& it)
{
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT)
        return std::nullopt;
    DBusMessageIter fields;
    dbus_message_iter_recurse(&it, &fields);
    ElementRef ref;
    ref.owner = stringAt(fields);
    if (!dbus_message_iter_next(&fields))
        return std::nullopt;
    ref.path = stringAt(fields);
    return ref;
}

// False when an argument cannot be sent (a text that is not UTF-8).
bool append(DBusMessage* m, const std::vector<Arg>& args)
{
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    for (const Arg& a : args) {
        if (const auto* u = std::get_if<std::uint32_t>(&a)) {
            const dbus_uint32_t v = *u;
            if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &v))
                return false;
        } else if (const auto* i = std::get_if<std::int32_t>(&a)) {
            const dbus_int32_t v = *i;
            if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &v))
                return false;
        } else {
            const std::string& text = std::get<std::string>(a);
            const char* s = text.c_str();
            if (text.find('\0') != std::string::npos || !dbus_validate_utf8(s, nullptr) ||
                !dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &s))
                return false;
        }
    }
    return true;
}

// A private connection to the bus at address, registered with it.
Result<DBusConnection*> connectTo(const char* address)
{
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = dbus_connection_open_private(address, &err);
    if (conn && !dbus_bus_register(conn, &err)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        conn = nullptr;
    }
    if (!conn) {
        std::string why = err.message ? err.message : "unbekannter Fehler";
        dbus_error_free(&err);
        return Error(why);
    }
    dbus_connection_set_exit_on_disconnect(conn, false);
    return conn;
}

void closeConnection(DBusConnection* conn)
{
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}

// The address of the accessibility bus, as the toolkits find it.
Result<std::string> busAddress()
{
    if (const char* fixed = std::getenv("AT_SPI_BUS_ADDRESS"); fixed && *fixed)
        return std::string(fixed);
    DBusConnection* session = nullptr;
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        Result<DBusConnection*> c = connectTo(address);
        if (!c)
            return c.error().wrapped("keine D-Bus-Sitzung: ");
        session = *c;
    } else {
        DBusError err;
        dbus_error_init(&err);
        session = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        if (!session) {
            Error failed("keine D-Bus-Sitzung: " + std::string(err.message ? err.message : "?"));
            dbus_error_free(&err);
            return failed;
        }
        dbus_connection_set_exit_on_disconnect(session, false);
    }
    DBusMessage* call =
        dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* answer = dbus_connection_send_with_reply_and_block(session, call, kCallTimeoutMs, &err);
    dbus_message_unref(call);
    closeConnection(session);
    if (!answer) {
        Error failed("org.a11y.Bus antwortet nicht (" + std::string(err.message ? err.message : "?") + ")");
        dbus_error_free(&err);
        return failed;
    }
    const std::string address = readString(Reply(answer));
    if (address.empty())
        return Error("org.a11y.Bus nennt keine Adresse");
    return address;
}

} // namespace

Result<std::shared_ptr<Link>> Link::open()
{
    Result<std::string> address = busAddress();
    if (!address)
        return address.error().wrapped("AT-SPI-Bus nicht gefunden: ");
    Result<DBusConnection*> conn = connectTo(address->c_str());
    if (!conn)
        return conn.error().wrapped("AT-SPI-Bus nicht erreichbar: ");
    return std::shared_ptr<Link>(new Link(*conn));
}

Link::~Link()
{
    for (const auto& [owner, conn] : m_direct)
        if (conn)
            closeConnection(conn);
    closeConnection(m_conn);
}

void Link::openDirect(const std::string& owner)
{
    {
        std::lock_guard lock(m_mu);
        if (const auto it = m_direct.find(owner);
            it != m_direct.end() && (!it->second || dbus_connection_get_is_connected(it->second)))
            return;
    }
    DBusConnection* direct = nullptr;
    if (dbus_validate_bus_name(owner.c_str(), nullptr)) {
        DBusMessage* call = dbus_message_new_method_call(
            owner.c_str(), kRootPath, "org.a11y.atspi.Application", "GetApplicationBusAddress");
        DBusMessage* answer =
            call ? dbus_connection_send_with_reply_and_block(m_conn, call, kCallTimeoutMs, nullptr) : nullptr;
        if (call)
            dbus_message_unref(call);
        const std::string address = answer ? readString(Reply(answer)) : std::string();
        // Only a local socket: the program names the address.
        if (address.starts_with("unix:")) {
            Result<DBusConnection*> c = [&]() -> Result<DBusConnection*> {
                DBusError err;
                dbus_error_init(&err);
                DBusConnection* peer = dbus_connection_open_private(address.c_str(), &err);
                dbus_error_free(&err);
                if (!peer)
                    return Error("");
                dbus_connection_set_exit_on_disconnect(peer, false);
                return peer;
            }();
            if (c)
                direct = *c;
        }
    }
    std::lock_guard lock(m_mu);
    DBusConnection*& slot = m_direct[owner];
    if (slot)
        closeConnection(slot); // a closed one, replaced
    slot = direct;
}

DBusConnection* Link::route(const std::string& owner)
{
    std::lock_guard lock(m_mu);
    const auto it = m_direct.find(owner);
    return it != m_direct.end() && it->second && dbus_connection_get_is_connected(it->second) ? it->second
                                                                                              : m_conn;
}

bool Link::connected() const
{
    return dbus_connection_get_is_connected(m_conn);
}

Reply::Reply(DBusMessage* message) : m_message(message) {}

Reply::Reply(Reply&& other) noexcept : m_message(other.m_message)
{
    other.m_message = nullptr;
}

Reply& Reply::operator=(Reply&& other) noexcept
{
    std::swap(m_message, other.m_message);
    return *this;
}

Reply::~Reply()
{
    if (m_message)
        dbus_message_unref(m_message);
}

bool Reply::ok() const
{
    return m_message && dbus_message_get_type(m_message) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

std::string Reply::errorName() const
{
    if (!m_message)
        return DBUS_ERROR_NO_REPLY;
    const char* name = dbus_message_get_error_name(m_message);
    return name ? name : "";
}

std::string Reply::errorText() const
{
    std::string text = errorName();
    DBusMessageIter it;
    if (m_message && dbus_message_iter_init(m_message, &it))
        if (const std::string message = stringAt(it); !message.empty())
            text += ": " + message;
    return text.empty() ? "keine Antwort" : text;
}

Batch::~Batch()
{
    for (DBusPendingCall* p : m_pending)
        if (p) {
            dbus_pending_call_cancel(p);
            dbus_pending_call_unref(p);
        }
}

std::size_t Batch::send(DBusConnection* conn, DBusMessage* message)
{
    DBusPendingCall* pending = nullptr;
    if (message && !dbus_connection_send_with_reply(conn, message, &pending, kCallTimeoutMs))
        pending = nullptr;
    if (pending && std::find(m_used.begin(), m_used.end(), conn) == m_used.end())
        m_used.push_back(conn);
    m_via.push_back(conn);
    if (message)
        dbus_message_unref(message);
    m_pending.push_back(pending);
    return m_pending.size() - 1;
}

std::size_t Batch::call(const ElementRef& to, const char* interface, const char* method,
                        const std::vector<Arg>& args)
{
    // A reference that is no bus name and path (a program's malformed answer) is not sent: libdbus
    // would refuse it only with a warning.
    DBusMessage* m =
        dbus_validate_bus_name(to.owner.c_str(), nullptr) && dbus_validate_path(to.path.c_str(), nullptr)
            ? dbus_message_new_method_call(to.owner.c_str(), to.path.c_str(), interface, method)
            : nullptr;
    if (m && !append(m, args)) {
        dbus_message_unref(m);
        m = nullptr;
    }
    return send(m_link.route(to.owner), m);
}

std::size_t Batch::property(const ElementRef& to, const char* interface, const char* name)
{
    return call(to, DBUS_INTERFACE_PROPERTIES, "Get", {std::string(interface), std::string(name)});
}

std::size_t Batch::busCall(const char* method, const std::vector<Arg>& args)
{
    DBusMessage* m =
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method);
    if (m && !append(m, args)) {
        dbus_message_unref(m);
        m = nullptr;
    }
    return send(m_link.connection(), m);
}

bool Batch::wait(DoneSignal* cancel)
{
    for (DBusConnection* conn : m_used)
        dbus_connection_flush(conn);
    while (m_replies.size() < m_pending.size()) {
        if (cancel && cancel->fired())
            return false;
        const std::size_t i = m_replies.size();
        DBusPendingCall*& pending = m_pending[i];
        if (pending) {
            dbus_pending_call_block(pending);
            m_replies.emplace_back(dbus_pending_call_steal_reply(pending));
            dbus_pending_call_unref(pending);
            pending = nullptr;
        } else {
            m_replies.emplace_back();
        }
        // A direct connection that broke: its program ended, as the bus would say.
        if (!m_replies[i].ok() && m_via[i] && m_via[i] != m_link.connection() &&
            !dbus_connection_get_is_connected(m_via[i])) {
            DBusMessage* gone = dbus_message_new(DBUS_MESSAGE_TYPE_ERROR);
            if (gone && dbus_message_set_error_name(gone, DBUS_ERROR_DISCONNECTED))
                m_replies[i] = Reply(gone);
            else if (gone)
                dbus_message_unref(gone);
        }
    }
    // Messages that are no answer (the bus's own signals) are dropped, so that none piles up.
    for (DBusConnection* conn : m_used)
        while (dbus_connection_get_dispatch_status(conn) == DBUS_DISPATCH_DATA_REMAINS)
            dbus_connection_dispatch(conn);
    return true;
}

bool isGone(const Reply& reply)
{
    if (reply.ok() || !reply.message())
        return false;
    const std::string name = reply.errorName();
    return name == DBUS_ERROR_UNKNOWN_OBJECT || name == DBUS_ERROR_UNKNOWN_METHOD || isProgramGone(reply);
}

bool isProgramGone(const Reply& reply)
{
    if (reply.ok() || !reply.message())
        return false;
    const std::string name = reply.errorName();
    return name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER ||
           name == DBUS_ERROR_DISCONNECTED;
}

bool isNoReply(const Reply& reply)
{
    if (reply.ok())
        return false;
    const std::string name = reply.errorName();
    return name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT;
}

std::vector<ElementRef> readRefs(const Reply& reply)
{
    std::vector<ElementRef> out;
    DBusMessageIter it;
    if (!firstArgument(reply, it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return out;
    DBusMessageIter items;
    dbus_message_iter_recurse(&it, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT) {
        if (std::optional<ElementRef> ref = refAt(items))
            out.push_back(std::move(*ref));
        dbus_message_iter_next(&items);
    }
    return out;
}

std::optional<ElementRef> readPropertyRef(const Reply& reply)
{
    DBusMessageIter it, inside;
    if (!firstArgument(reply, it) || !intoVariant(it, inside))
        return std::nullopt;
    return refAt(inside);
}

std::uint64_t readStates(const Reply& reply)
{
    DBusMessageIter it;
    if (!firstArgument(reply, it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return 0;
    DBusMessageIter words;
    dbus_message_iter_recurse(&it, &words);
    std::uint64_t bits = 0;
    for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32; ++word) {
        dbus_uint32_t w = 0;
        dbus_message_iter_get_basic(&words, &w);
        bits |= static_cast<std::uint64_t>(w) << (32 * word);
        dbus_message_iter_next(&words);
    }
    return bits;
}

std::uint32_t readUint(const Reply& reply)
{
    DBusMessageIter it;
    if (!firstArgument(reply, it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32)
        return 0;
    dbus_uint32_t v = 0;
    dbus_message_iter_get_basic(&it, &v);
    return v;
}

std::int32_t readInt(const Reply& reply)
{
    DBusMessageIter it;
    if (!firstArgument(reply, it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INT32)
        return 0;
    dbus_int32_t v = 0;
    dbus_message_iter_get_basic(&it, &v);
    return v;
}

bool readBool(const Reply& reply)
{
    DBusMessageIter it;
    if (!firstArgument(reply, it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_BOOLEAN)
        return false;
    dbus_bool_t v = false;
    dbus_message_iter_get_basic(&it, &v);
    return v;
}

std::string readString(const Reply& reply)
{
    DBusMessageIter it;
    return firstArgument(reply, it) ? stringAt(it) : std::string();
}

std::string readPropertyString(const Reply& reply)
{
    DBusMessageIter it, inside;
    return firstArgument(reply, it) && intoVariant(it, inside) ? stringAt(inside) : std::string();
}

std::optional<std::int32_t> readPropertyInt(const Reply& reply)
{
    DBusMessageIter it, inside;
    if (!firstArgument(reply, it) || !intoVariant(it, inside) ||
        dbus_message_iter_get_arg_type(&inside) != DBUS_TYPE_INT32)
        return std::nullopt;
    dbus_int32_t v = 0;
    dbus_message_iter_get_basic(&inside, &v);
    return v;
}

std::optional<double> readPropertyDouble(const Reply& reply)
{
    DBusMessageIter it, inside;
    if (!firstArgument(reply, it) || !intoVariant(it, inside) ||
        dbus_message_iter_get_arg_type(&inside) != DBUS_TYPE_DOUBLE)
        return std::nullopt;
    double v = 0;
    dbus_message_iter_get_basic(&inside, &v);
    return v;
}

std::optional<ElementBox> readBox(const Reply& reply)
{
    DBusMessageIter it;
    if (!firstArgument(reply, it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT)
        return std::nullopt;
    DBusMessageIter fields;
    dbus_message_iter_recurse(&it, &fields);
    int v[4] = {};
    for (int& field : v) {
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32)
            return std::nullopt;
        dbus_int32_t x = 0;
        dbus_message_iter_get_basic(&fields, &x);
        field = x;
        dbus_message_iter_next(&fields);
    }
    return ElementBox{v[0], v[1], v[2], v[3]};
}

std::vector<std::string> readActionNames(const Reply& reply)
{
    std::vector<std::string> out;
    DBusMessageIter it;
    if (!firstArgument(reply, it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return out;
    DBusMessageIter items;
    dbus_message_iter_recurse(&it, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT) {
        DBusMessageIter fields;
        dbus_message_iter_recurse(&items, &fields);
        out.push_back(stringAt(fields));
        dbus_message_iter_next(&items);
    }
    return out;
}

} // namespace quorax::platform::atspi

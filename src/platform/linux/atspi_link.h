#pragma once

// The connection to the accessibility bus (AT-SPI 2) and the calls made over it. Calls go out in
// batches: every call of a batch is sent at once and the answers are collected afterwards, so that a
// batch of hundreds of calls costs about one round trip to the programs rather than one per call.

#include "core/bounded_queue.h"
#include "core/error.h"
#include "platform/accessibility.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorax::platform::atspi {

inline const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
inline const QString kComponent = QStringLiteral("org.a11y.atspi.Component");
inline const QString kAction = QStringLiteral("org.a11y.atspi.Action");
inline const QString kText = QStringLiteral("org.a11y.atspi.Text");
inline const QString kEditableText = QStringLiteral("org.a11y.atspi.EditableText");
inline const QString kValue = QStringLiteral("org.a11y.atspi.Value");
inline const QString kSelection = QStringLiteral("org.a11y.atspi.Selection");
inline const QString kRegistry = QStringLiteral("org.a11y.atspi.Registry");
inline const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
inline const QString kNullPath = QStringLiteral("/org/a11y/atspi/null");

// How long one call may take: a program that does not answer within it is taken as hung.
inline constexpr int kCallTimeoutMs = 3000;

// One open connection to the accessibility bus. Closed when the last copy goes.
class Link
{
public:
    // Finds the bus (AT_SPI_BUS_ADDRESS, else org.a11y.Bus on the session bus) and connects to it.
    static Result<std::shared_ptr<Link>> open(const QString& connectionName);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool connected() const { return m_bus.isConnected(); }
    QDBusConnection& bus() { return m_bus; }

private:
    Link(QDBusConnection bus, QString name) : m_bus(std::move(bus)), m_name(std::move(name)) {}
    QDBusConnection m_bus;
    QString m_name;
};

// Calls sent together; their answers are read once wait() returned.
class Batch
{
public:
    explicit Batch(QDBusConnection& bus) : m_bus(bus) {}

    // Sends a call to the element and returns its number in the batch.
    std::size_t call(const ElementRef& to, const QString& interface, const QString& method,
                     const QVariantList& args = {});
    // Properties.Get of one property of the element.
    std::size_t property(const ElementRef& to, const QString& interface, const QString& name);
    // A call to the bus itself (org.freedesktop.DBus).
    std::size_t busCall(const QString& method, const QVariantList& args);

    // Waits for every answer; false when cancel fired first (the answers are then incomplete).
    bool wait(DoneSignal* cancel);
    std::size_t size() const { return m_pending.size(); }

    // The answer of call i; an error answer when the call failed.
    const QDBusMessage& reply(std::size_t i) const { return m_replies[i]; }
    bool failed(std::size_t i) const { return m_replies[i].type() != QDBusMessage::ReplyMessage; }

private:
    QDBusConnection& m_bus;
    std::vector<QDBusPendingCall> m_pending;
    std::vector<QDBusMessage> m_replies;
};

// Whether the error answer says that the element, or its program, is gone (rather than that the bus
// or the program failed).
bool isGone(const QDBusMessage& reply);
// Whether the program did not answer in time.
bool isNoReply(const QDBusMessage& reply);
// The error answer as one line: "name: message".
std::string errorText(const QDBusMessage& reply);

// Answers read from a reply; the empty value when the answer has another form.
std::vector<ElementRef> readRefs(const QDBusMessage& reply);          // a(so)
std::optional<ElementRef> readPropertyRef(const QDBusMessage& reply); // v containing (so)
std::uint64_t readStates(const QDBusMessage& reply);                  // au, bits by AT-SPI state number
std::uint32_t readUint(const QDBusMessage& reply);
std::int32_t readInt(const QDBusMessage& reply);
bool readBool(const QDBusMessage& reply);
QString readString(const QDBusMessage& reply);
QString readPropertyString(const QDBusMessage& reply); // v containing s
std::optional<double> readPropertyDouble(const QDBusMessage& reply);
QStringList readStringList(const QDBusMessage& reply);
std::optional<ElementBox> readBox(const QDBusMessage& reply);    // (iiii)
std::vector<QString> readActionNames(const QDBusMessage& reply); // a(sss): the first of each

} // namespace quorax::platform::atspi

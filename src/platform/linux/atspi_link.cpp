#include "platform/linux/atspi_link.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace quorax::platform::atspi {
namespace {

QVariant firstArgument(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst();
}

// The value inside a property's variant.
QVariant propertyValue(const QDBusMessage& reply)
{
    const QVariant v = firstArgument(reply);
    if (!v.canConvert<QDBusVariant>())
        return {};
    return v.value<QDBusVariant>().variant();
}

// The value as a structured argument of the given signature, or none.
std::optional<QDBusArgument> structured(const QVariant& v, const char* signature)
{
    if (v.userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    QDBusArgument arg = v.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String(signature))
        return std::nullopt;
    return arg;
}

std::optional<ElementRef> refFrom(const QVariant& v)
{
    const std::optional<QDBusArgument> arg = structured(v, "(so)");
    if (!arg)
        return std::nullopt;
    const QDBusArgument& a = *arg; // the reading (const) overloads
    QString owner;
    QDBusObjectPath path;
    a.beginStructure();
    a >> owner >> path;
    a.endStructure();
    return ElementRef{owner.toStdString(), path.path().toStdString()};
}

QDBusMessage methodCall(const ElementRef& to, const QString& interface, const QString& method)
{
    return QDBusMessage::createMethodCall(QString::fromStdString(to.owner), QString::fromStdString(to.path),
                                          interface, method);
}

// The address of the accessibility bus, as the toolkits find it.
Result<QString> busAddress(const QString& connectionName)
{
    if (const QString fixed = qEnvironmentVariable("AT_SPI_BUS_ADDRESS"); !fixed.isEmpty())
        return fixed;
    const QString sessionName = connectionName + QStringLiteral("-session");
    Result<QString> address = Error("");
    {
        const QString sessionAddress = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        QDBusConnection session =
            sessionAddress.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, sessionName)
                                     : QDBusConnection::connectToBus(sessionAddress, sessionName);
        if (!session.isConnected()) {
            address = Error("keine D-Bus-Sitzung (" + session.lastError().message().toStdString() + ")");
        } else {
            const QDBusMessage reply =
                session.call(QDBusMessage::createMethodCall(
                                 QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                 QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
                             QDBus::Block, kCallTimeoutMs);
            const QString found = readString(reply);
            if (reply.type() != QDBusMessage::ReplyMessage)
                address = Error("org.a11y.Bus antwortet nicht (" + errorText(reply) + ")");
            else if (found.isEmpty())
                address = Error("org.a11y.Bus nennt keine Adresse");
            else
                address = found;
        }
    }
    QDBusConnection::disconnectFromBus(sessionName);
    return address;
}

} // namespace

Result<std::shared_ptr<Link>> Link::open(const QString& connectionName)
{
    Result<QString> address = busAddress(connectionName);
    if (!address)
        return address.error().wrapped("AT-SPI-Bus nicht gefunden: ");
    QDBusConnection bus = QDBusConnection::connectToBus(*address, connectionName);
    if (!bus.isConnected()) {
        const std::string why = bus.lastError().message().toStdString();
        QDBusConnection::disconnectFromBus(connectionName);
        return Error("AT-SPI-Bus nicht erreichbar: " + why);
    }
    return std::shared_ptr<Link>(new Link(std::move(bus), connectionName));
}

Link::~Link()
{
    m_bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(m_name);
}

std::size_t Batch::call(const ElementRef& to, const QString& interface, const QString& method,
                        const QVariantList& args)
{
    QDBusMessage m = methodCall(to, interface, method);
    m.setArguments(args);
    m_pending.push_back(m_bus.asyncCall(m, kCallTimeoutMs));
    return m_pending.size() - 1;
}

std::size_t Batch::property(const ElementRef& to, const QString& interface, const QString& name)
{
    QDBusMessage m = methodCall(to, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    m.setArguments({interface, name});
    m_pending.push_back(m_bus.asyncCall(m, kCallTimeoutMs));
    return m_pending.size() - 1;
}

std::size_t Batch::busCall(const QString& method, const QVariantList& args)
{
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"), method);
    m.setArguments(args);
    m_pending.push_back(m_bus.asyncCall(m, kCallTimeoutMs));
    return m_pending.size() - 1;
}

bool Batch::wait(DoneSignal* cancel)
{
    while (m_replies.size() < m_pending.size()) {
        if (cancel && cancel->fired())
            return false;
        QDBusPendingCall& call = m_pending[m_replies.size()];
        call.waitForFinished();
        m_replies.push_back(call.reply());
    }
    return true;
}

bool isGone(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
           name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
           name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           name == QLatin1String("org.freedesktop.DBus.Error.Disconnected");
}

bool isNoReply(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ErrorMessage &&
           (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"));
}

std::string errorText(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return "keine Antwort";
    QString text = reply.errorName();
    if (!reply.errorMessage().isEmpty())
        text += QStringLiteral(": ") + reply.errorMessage();
    return text.toStdString();
}

std::vector<ElementRef> readRefs(const QDBusMessage& reply)
{
    std::vector<ElementRef> out;
    const std::optional<QDBusArgument> arg = structured(firstArgument(reply), "a(so)");
    if (!arg)
        return out;
    const QDBusArgument& a = *arg; // the reading (const) overloads
    a.beginArray();
    while (!a.atEnd()) {
        QString owner;
        QDBusObjectPath path;
        a.beginStructure();
        a >> owner >> path;
        a.endStructure();
        out.push_back({owner.toStdString(), path.path().toStdString()});
    }
    a.endArray();
    return out;
}

std::optional<ElementRef> readPropertyRef(const QDBusMessage& reply)
{
    return refFrom(propertyValue(reply));
}

std::uint64_t readStates(const QDBusMessage& reply)
{
    const std::optional<QDBusArgument> arg = structured(firstArgument(reply), "au");
    if (!arg)
        return 0;
    const QDBusArgument& a = *arg; // the reading (const) overloads
    std::uint64_t bits = 0;
    int word = 0;
    a.beginArray();
    while (!a.atEnd()) {
        uint w = 0;
        a >> w;
        if (word < 2)
            bits |= static_cast<std::uint64_t>(w) << (32 * word);
        ++word;
    }
    a.endArray();
    return bits;
}

std::uint32_t readUint(const QDBusMessage& reply)
{
    return firstArgument(reply).toUInt();
}

std::int32_t readInt(const QDBusMessage& reply)
{
    return firstArgument(reply).toInt();
}

bool readBool(const QDBusMessage& reply)
{
    return firstArgument(reply).toBool();
}

QString readString(const QDBusMessage& reply)
{
    const QVariant v = firstArgument(reply);
    return v.userType() == QMetaType::QString ? v.toString() : QString();
}

QString readPropertyString(const QDBusMessage& reply)
{
    const QVariant v = propertyValue(reply);
    return v.userType() == QMetaType::QString ? v.toString() : QString();
}

std::optional<double> readPropertyDouble(const QDBusMessage& reply)
{
    bool ok = false;
    const double d = propertyValue(reply).toDouble(&ok);
    return ok ? std::optional<double>(d) : std::nullopt;
}

QStringList readStringList(const QDBusMessage& reply)
{
    const QVariant v = firstArgument(reply);
    if (v.userType() == QMetaType::QStringList)
        return v.toStringList();
    if (const std::optional<QDBusArgument> arg = structured(v, "as"))
        return qdbus_cast<QStringList>(*arg);
    return {};
}

std::optional<ElementBox> readBox(const QDBusMessage& reply)
{
    const std::optional<QDBusArgument> arg = structured(firstArgument(reply), "(iiii)");
    if (!arg)
        return std::nullopt;
    const QDBusArgument& a = *arg; // the reading (const) overloads
    ElementBox box;
    a.beginStructure();
    a >> box.x >> box.y >> box.width >> box.height;
    a.endStructure();
    return box;
}

std::vector<QString> readActionNames(const QDBusMessage& reply)
{
    std::vector<QString> out;
    const std::optional<QDBusArgument> arg = structured(firstArgument(reply), "a(sss)");
    if (!arg)
        return out;
    const QDBusArgument& a = *arg; // the reading (const) overloads
    a.beginArray();
    while (!a.atEnd()) {
        QString name, description, keys;
        a.beginStructure();
        a >> name >> description >> keys;
        a.endStructure();
        out.push_back(name);
    }
    a.endArray();
    return out;
}

} // namespace quorax::platform::atspi

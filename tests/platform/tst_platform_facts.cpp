#include "platform/linux/platform_facts_linux.h"
#include "platform/linux/x11_connection.h"
#include "platform/platform_facts.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <fstream>
#include <optional>

using namespace quorax;
using namespace quorax::platform;

namespace {

// '|' stands for the NUL that ends each name of the XKB rules property.
std::string withNuls(const QString& text)
{
    std::string s = text.toStdString();
    std::replace(s.begin(), s.end(), '|', '\0');
    return s;
}

void writeFile(const std::filesystem::path& path, const QByteArray& content)
{
    std::ofstream out(path, std::ios::binary);
    out.write(content.constData(), content.size());
}

// What /bin/sh makes of an os-release file when it reads it as the shell script it is.
QString shellReads(const std::filesystem::path& file, const char* variable)
{
    QProcess sh;
    sh.start("/bin/sh", {"-c", QStringLiteral(". \"$1\"; printf %s \"$%1\"").arg(variable), "sh",
                         QString::fromStdString(file.string())});
    sh.waitForFinished(10000);
    return QString::fromUtf8(sh.readAllStandardOutput());
}

// Sets an environment variable for the scope, or unsets it (value: none); the old state comes back.
class EnvironmentVariable
{
public:
    EnvironmentVariable(const char* name, std::optional<QByteArray> value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~EnvironmentVariable()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace

// The facts about the running system that the agent is told: the os-release file, the X server's
// keyboard rules, the locale, and all of them read from the real system under the test display.
class TstPlatformFacts : public QObject
{
    Q_OBJECT

private slots:
    void osRelease_data()
    {
        QTest::addColumn<QByteArray>("etc"); // /etc/os-release; "-": no such file
        QTest::addColumn<QByteArray>("usr"); // /usr/lib/os-release; "-": no such file
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("version");
        QTest::newRow("double quotes") << QByteArray("NAME=\"Debian GNU/Linux\"\n"
                                                     "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                                     "VERSION_ID=\"12\"\nID=debian\n")
                                       << QByteArray("-") << "Debian GNU/Linux 12 (bookworm)"
                                       << "12";
        QTest::newRow("unquoted") << QByteArray("PRETTY_NAME=Alpine\nVERSION_ID=3.19.1\n") << QByteArray("-")
                                  << "Alpine"
                                  << "3.19.1";
        QTest::newRow("single quotes, no version")
            << QByteArray("PRETTY_NAME='Arch Linux'\nBUILD_ID=rolling\n") << QByteArray("-") << "Arch Linux"
            << "";
        QTest::newRow("escapes in double quotes")
            << QByteArray("PRETTY_NAME=\"Mein \\\"Linux\\\" \\$HOME \\\\ \\`x\\` \\n\"\n") << QByteArray("-")
            << "Mein \"Linux\" $HOME \\ `x` \\n"
            << "";
        QTest::newRow("quoted parts joined")
            << QByteArray("PRETTY_NAME=\"Ubuntu \"'22.04 '\"LTS\"\n") << QByteArray("-") << "Ubuntu 22.04 LTS"
            << "";
        QTest::newRow("comments, blank lines, CRLF, indentation")
            << QByteArray("# PRETTY_NAME=\"Falsch\"\r\n\r\n  PRETTY_NAME=\"openSUSE Tumbleweed\"\r\n"
                          "\tVERSION_ID=\"20240101\"\r\n")
            << QByteArray("-") << "openSUSE Tumbleweed"
            << "20240101";
        QTest::newRow("comment after an unquoted value")
            << QByteArray("PRETTY_NAME=\"Debian\"\nVERSION_ID=12 # stabil\n") << QByteArray("-") << "Debian"
            << "12";
        QTest::newRow("the later assignment wins")
            << QByteArray("PRETTY_NAME=\"Alt\"\nPRETTY_NAME=\"Neu\"\n") << QByteArray("-") << "Neu"
            << "";
        QTest::newRow("lines that are no assignment") << QByteArray("PRETTY NAME=\"x\"\n=\"y\"\nnur Text\n"
                                                                    "VERSION-ID=9\nPRETTY_NAME=Gut\n")
                                                      << QByteArray("-") << "Gut"
                                                      << "";
        QTest::newRow("NAME without PRETTY_NAME")
            << QByteArray("NAME=\"Gentoo\"\nVERSION_ID=2.15\n") << QByteArray("-") << "Gentoo"
            << "2.15";
        QTest::newRow("empty PRETTY_NAME falls back to NAME")
            << QByteArray("PRETTY_NAME=\"\"\nNAME=Void\n") << QByteArray("-") << "Void"
            << "";
        QTest::newRow("no name at all")
            << QByteArray("ID=eigen\nVERSION_ID=1\n") << QByteArray("-") << "Linux"
            << "1";
        QTest::newRow("empty file") << QByteArray("") << QByteArray("-") << "Linux"
                                    << "";
        QTest::newRow("only /usr/lib/os-release")
            << QByteArray("-") << QByteArray("PRETTY_NAME=\"Fedora Linux 39\"\nVERSION_ID=39\n")
            << "Fedora Linux 39"
            << "39";
        QTest::newRow("/etc/os-release first")
            << QByteArray("PRETTY_NAME=Vorne\n") << QByteArray("PRETTY_NAME=Hinten\n") << "Vorne"
            << "";
        QTest::newRow("missing file") << QByteArray("-") << QByteArray("-") << "Linux"
                                      << "";
    }
    void osRelease()
    {
        QFETCH(QByteArray, etc);
        QFETCH(QByteArray, usr);
        QFETCH(QString, name);
        QFETCH(QString, version);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::filesystem::path root = dir.path().toStdString();
        const std::filesystem::path first = root / "etc-os-release";
        const std::filesystem::path second = root / "usr-lib-os-release";
        if (etc != "-")
            writeFile(first, etc);
        if (usr != "-")
            writeFile(second, usr);
        const OsRelease release = readOsRelease({first, second});
        QCOMPARE(QString::fromStdString(release.name), name);
        QCOMPARE(QString::fromStdString(release.version), version);
        // The file is a shell script: the shell reads the same values (a name it leaves empty has
        // the fallback above). It would keep a carriage return in a value; the format knows none.
        const std::filesystem::path read = etc != "-" ? first : second;
        if ((etc != "-" || usr != "-") && !etc.contains('\r')) {
            const QString pretty = shellReads(read, "PRETTY_NAME");
            const QString plain = shellReads(read, "NAME");
            QCOMPARE(name, !pretty.isEmpty() ? pretty : !plain.isEmpty() ? plain : QStringLiteral("Linux"));
            QCOMPARE(version, shellReads(read, "VERSION_ID"));
        }
    }

    void xkbLayouts_data()
    {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("layouts");
        QTest::newRow("one layout") << "evdev|pc105|de|||"
                                    << "de";
        QTest::newRow("two layouts, options") << "evdev|pc105|de,us||grp:alt_shift_toggle|"
                                              << "de,us";
        QTest::newRow("variant of the first") << "evdev|pc105|de,us|nodeadkeys,||"
                                              << "de(nodeadkeys),us";
        QTest::newRow("variant of the second") << "base|pc104|us,de|,neo||"
                                               << "us,de(neo)";
        QTest::newRow("no final NUL") << "evdev|pc105|fr"
                                      << "fr";
        QTest::newRow("no layouts") << "evdev|pc105||||"
                                    << "";
        QTest::newRow("cut short") << "evdev|pc105"
                                   << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void xkbLayouts()
    {
        QFETCH(QString, property);
        QFETCH(QString, layouts);
        QCOMPARE(QString::fromStdString(xkbLayoutNames(withNuls(property))), layouts);
    }

    // The facts read from this system under the test display: the X server's keyboard layouts as
    // setxkbmap left them, the locale by the precedence of its variables, the desktop as named.
    void runningSystem_data()
    {
        QTest::addColumn<QStringList>("setxkbmap");
        QTest::addColumn<QString>("keyboard");
        QTest::addColumn<QByteArray>("lcAll"); // "-": unset
        QTest::addColumn<QByteArray>("lcMessages");
        QTest::addColumn<QByteArray>("lang");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QByteArray>("desktop");
        QTest::newRow("German without dead keys, LANG")
            << QStringList{"-layout", "de", "-variant", "nodeadkeys"} << "de(nodeadkeys)" << QByteArray("-")
            << QByteArray("-") << QByteArray("de_DE.UTF-8") << "de_DE.UTF-8" << QByteArray("GNOME");
        QTest::newRow("two layouts, LC_MESSAGES before LANG")
            << QStringList{"-layout", "de,us", "-variant", ","} << "de,us" << QByteArray("-")
            << QByteArray("de_AT.UTF-8") << QByteArray("en_US.UTF-8") << "de_AT.UTF-8"
            << QByteArray("ubuntu:GNOME");
        QTest::newRow("LC_ALL before all")
            << QStringList{"-layout", "us", "-variant", ""} << "us" << QByteArray("C.UTF-8")
            << QByteArray("de_AT.UTF-8") << QByteArray("en_US.UTF-8") << "C.UTF-8" << QByteArray("-");
        QTest::newRow("empty variables do not count")
            << QStringList{"-layout", "fr,de", "-variant", "oss,"} << "fr(oss),de" << QByteArray("")
            << QByteArray("") << QByteArray("fr_FR.UTF-8") << "fr_FR.UTF-8" << QByteArray("");
        QTest::newRow("no locale") << QStringList{"-layout", "us", "-variant", ""} << "us" << QByteArray("-")
                                   << QByteArray("-") << QByteArray("-") << "" << QByteArray("KDE");
    }
    void runningSystem()
    {
        QFETCH(QStringList, setxkbmap);
        QFETCH(QString, keyboard);
        QFETCH(QByteArray, lcAll);
        QFETCH(QByteArray, lcMessages);
        QFETCH(QByteArray, lang);
        QFETCH(QString, locale);
        QFETCH(QByteArray, desktop);
        const auto value = [](const QByteArray& v) {
            return v == "-" ? std::nullopt : std::optional<QByteArray>(v);
        };
        const EnvironmentVariable all("LC_ALL", value(lcAll));
        const EnvironmentVariable messages("LC_MESSAGES", value(lcMessages));
        const EnvironmentVariable language("LANG", value(lang));
        const EnvironmentVariable session("XDG_CURRENT_DESKTOP", value(desktop));
        QCOMPARE(QProcess::execute("setxkbmap", setxkbmap), 0);
        const auto restore = qScopeGuard([] {
            QProcess::execute("setxkbmap", {"-layout", "us", "-variant", ""});
        });

        DesktopPlatform& os = nativeDesktopPlatform();
        const PlatformFacts f = readPlatformFacts(os);
        QCOMPARE(QString::fromStdString(f.keyboard), keyboard);
        QCOMPARE(QString::fromStdString(f.locale), locale);
        QCOMPARE(QByteArray::fromStdString(f.desktop), desktop == "-" ? QByteArray() : desktop);

        QCOMPARE(f.os, std::string("linux"));
        const std::filesystem::path release =
            std::filesystem::exists("/etc/os-release") ? "/etc/os-release" : "/usr/lib/os-release";
        QCOMPARE(QString::fromStdString(f.osName), shellReads(release, "PRETTY_NAME"));
        QCOMPARE(QString::fromStdString(f.osVersion), shellReads(release, "VERSION_ID"));
        QCOMPARE(f.session, std::string("x11"));
        QCOMPARE(f.backend, std::string("xcb"));
        QCOMPARE(f.shell, std::string("/bin/sh"));

        // The monitors are the screen's: one primary monitor of the root window's size here.
        std::shared_ptr<X11Connection> x = X11Connection::get();
        QVERIFY(x);
        QCOMPARE(f.monitors, os.screen.monitors());
        QCOMPARE(f.monitors.size(), std::size_t(1));
        QVERIFY(f.monitors[0].primary);
        QCOMPARE(f.monitors[0].left, 0);
        QCOMPARE(f.monitors[0].top, 0);
        QCOMPARE(f.monitors[0].width, int(x->screen()->width_in_pixels));
        QCOMPARE(f.monitors[0].height, int(x->screen()->height_in_pixels));
    }
};

QTEST_GUILESS_MAIN(TstPlatformFacts)
#include "tst_platform_facts.moc"

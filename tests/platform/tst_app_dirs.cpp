#include "platform/app_dir.h"
#include "platform/session.h"
#include "platform/user_dirs.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quorax;
using namespace quorax::platform;

namespace {

constexpr uid_t kNobody = 65534;

// Sets (or, for a null value, removes) environment variables for the lifetime of the object.
class EnvScope
{
public:
    void set(const char* name, const char* value)
    {
        if (!m_saved.contains(name))
            m_saved.insert(name,
                           qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~EnvScope()
    {
        for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
            if (it.value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
    }

private:
    QMap<QByteArray, std::optional<QByteArray>> m_saved;
};

// Runs `check` as a normal user: in this process when it is one, else in a child process that has
// given up root for the user "nobody". `check` returns an empty text when it holds.
QString asNormalUser(const std::function<std::string()>& check)
{
    if (::geteuid() != 0) {
        return QString::fromStdString(check());
    }
    int fds[2];
    if (::pipe(fds) != 0)
        return QStringLiteral("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result =
            (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0)
                ? check()
                : std::string("setuid fehlgeschlagen");
        const ssize_t n = ::write(fds[1], result.data(), result.size());
        ::_exit(n == ssize_t(result.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("Kindprozess endete mit %1").arg(status);
    return QString::fromStdString(out);
}

std::string expectEqual(const char* what, const std::filesystem::path& actual,
                        const std::filesystem::path& expected)
{
    if (actual == expected)
        return {};
    return std::string(what) + ": " + actual.string() + " statt " + expected.string();
}

} // namespace

// Where the program keeps its files: beside a writable executable, in the user's XDG folders when it
// is installed.
class TstAppDirs : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        // The user "nobody" of the read-only case needs to reach the folders below.
        QVERIFY(::chmod(m_dir.path().toLocal8Bit().constData(), 0755) == 0);
    }

    void userFoldersFollowTheXdgVariables_data()
    {
        QTest::addColumn<QByteArray>("configHome");
        QTest::addColumn<QByteArray>("dataHome");
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("data");
        QTest::newRow("set") << QByteArray("/x/conf") << QByteArray("/x/data") << "/x/conf/quorax"
                             << "/x/data/quorax";
        QTest::newRow("unset") << QByteArray() << QByteArray() << "/home/u/.config/quorax"
                               << "/home/u/.local/share/quorax";
        QTest::newRow("empty") << QByteArray("") << QByteArray("") << "/home/u/.config/quorax"
                               << "/home/u/.local/share/quorax";
        // Relative values are invalid and ignored.
        QTest::newRow("relative") << QByteArray("conf") << QByteArray("./data") << "/home/u/.config/quorax"
                                  << "/home/u/.local/share/quorax";
    }

    void userFoldersFollowTheXdgVariables()
    {
        QFETCH(QByteArray, configHome);
        QFETCH(QByteArray, dataHome);
        QFETCH(QString, config);
        QFETCH(QString, data);
        EnvScope env;
        env.set("HOME", "/home/u");
        env.set("XDG_CONFIG_HOME", configHome.isNull() ? nullptr : configHome.constData());
        env.set("XDG_DATA_HOME", dataHome.isNull() ? nullptr : dataHome.constData());
        QCOMPARE(QString::fromStdString(userConfigDir().string()), config);
        QCOMPARE(QString::fromStdString(userDataDir().string()), data);
    }

    void writableFolderIsPortable()
    {
        const std::filesystem::path exe = path("portable");
        QVERIFY(std::filesystem::create_directory(exe));
        const QString failure = asNormalUserWithHome(
            [exe] {
                const AppDirs dirs = appDirsFor(exe);
                if (!dirs.portable)
                    return std::string("nicht portabel");
                return expectEqual("config", dirs.config, exe) + expectEqual("data", dirs.data, exe);
            },
            exe);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    void readOnlyFolderUsesTheUserFolders()
    {
        const std::filesystem::path exe = path("installed");
        QVERIFY(std::filesystem::create_directory(exe));
        QVERIFY(::chmod(exe.c_str(), 0555) == 0);
        const std::filesystem::path home = path("home");
        const QString failure = asNormalUserWithHome(
            [exe, home] {
                const AppDirs dirs = appDirsFor(exe);
                if (dirs.portable)
                    return std::string("portabel trotz schreibgeschütztem Ordner");
                return expectEqual("config", dirs.config, home / ".config" / "quorax") +
                       expectEqual("data", dirs.data, home / ".local" / "share" / "quorax");
            },
            home);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(::chmod(exe.c_str(), 0755) == 0);
    }

    void packageFoldersAreNeverPortable_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::newRow("usr/bin") << "/usr/bin";
        QTest::newRow("usr/local/bin") << "/usr/local/bin";
        QTest::newRow("opt") << "/opt/quorax";
        QTest::newRow("dotdot") << "/tmp/../usr/bin";
    }

    // Even root, who may write there, keeps an installed program's files in the home folder.
    void packageFoldersAreNeverPortable()
    {
        QFETCH(QString, dir);
        EnvScope env;
        env.set("HOME", "/home/u");
        env.set("XDG_CONFIG_HOME", nullptr);
        QVERIFY(!isPortableFolder(dir.toStdString()));
        const AppDirs dirs = appDirsFor(dir.toStdString());
        QVERIFY(!dirs.portable);
        QCOMPARE(QString::fromStdString(dirs.config.string()), QStringLiteral("/home/u/.config/quorax"));
    }

    void userFoldersAreCreatedPrivate()
    {
        const std::filesystem::path dir = path("a") / "b" / "quorax";
        QVERIFY(makePrivateDirs(dir));
        QVERIFY(makePrivateDirs(dir)); // existing: fine
        struct stat st
        {};
        QVERIFY(::stat(dir.c_str(), &st) == 0);
        QCOMPARE(st.st_mode & 0777, 0700u);
        // A file in the way is no folder.
        const std::filesystem::path file = path("file");
        QVERIFY(std::ofstream(file).good());
        QVERIFY(!makePrivateDirs(file / "quorax"));
    }

    void waylandSessionNeedsBothVariables_data()
    {
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("wayland");
        QTest::newRow("wayland") << QByteArray("wayland-0") << QByteArray("wayland") << true;
        QTest::newRow("x11 session") << QByteArray("wayland-0") << QByteArray("x11") << false;
        QTest::newRow("no display") << QByteArray() << QByteArray("wayland") << false;
        QTest::newRow("empty display") << QByteArray("") << QByteArray("wayland") << false;
        QTest::newRow("nothing") << QByteArray() << QByteArray() << false;
    }

    void waylandSessionNeedsBothVariables()
    {
        QFETCH(QByteArray, display);
        QFETCH(QByteArray, type);
        EnvScope env;
        env.set("WAYLAND_DISPLAY", display.isNull() ? nullptr : display.constData());
        env.set("XDG_SESSION_TYPE", type.isNull() ? nullptr : type.constData());
        QTEST(isWaylandSession(), "wayland");
    }

private:
    std::filesystem::path path(const char* name) const
    {
        return std::filesystem::path(m_dir.path().toStdString()) / name;
    }

    // HOME points to `home` (owned by the normal user) and the XDG variables are unset.
    static QString asNormalUserWithHome(const std::function<std::string()>& check,
                                        const std::filesystem::path& home)
    {
        std::filesystem::create_directories(home);
        if (::geteuid() == 0 && ::chown(home.c_str(), kNobody, kNobody) != 0)
            return QStringLiteral("chown");
        EnvScope env;
        env.set("HOME", home.c_str());
        env.set("XDG_CONFIG_HOME", nullptr);
        env.set("XDG_DATA_HOME", nullptr);
        return asNormalUser(check);
    }

    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TstAppDirs)
#include "tst_app_dirs.moc"

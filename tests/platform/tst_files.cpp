#include "platform/files.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace quorax;
using namespace quorax::platform;

namespace {

std::string contentOf(const std::filesystem::path& p)
{
    Result<std::string> r = readFile(p, 1 << 20);
    return r.ok() ? *r : std::string("<unlesbar: ") + r.error().text() + ">";
}

unsigned modeOf(const std::filesystem::path& p)
{
    struct stat st
    {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

Error writeWhole(const std::filesystem::path& p, std::string_view text)
{
    Result<OutputFile> f = OutputFile::create(p);
    if (!f)
        return f.error();
    if (Error err = f->write(text.data(), text.size()))
        return err;
    return f->close();
}

} // namespace

// Files written piecewise: created, filled, made runnable and renamed into place.
class TstFiles : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(m_dir.isValid()); }

    void uniqueFilesAreNewAndPrivate()
    {
        const std::filesystem::path dir = m_dir.path().toStdString();
        Result<OutputFile> a = OutputFile::createUnique(dir, ".whisper-cli.", "");
        Result<OutputFile> b = OutputFile::createUnique(dir, ".whisper-cli.", "");
        Result<OutputFile> wav = OutputFile::createUnique(dir, "quorax-stt-", ".wav");
        QVERIFY(a.ok() && b.ok() && wav.ok());
        QVERIFY(a->path() != b->path());
        QVERIFY(pathText(a->path().filename()).starts_with(".whisper-cli."));
        QCOMPARE(wav->path().extension().string(), std::string(".wav"));
        QCOMPARE(modeOf(wav->path()), 0600u);

        QVERIFY(!a->write("#!/bin/sh\n", 10));
        QVERIFY(!a->makeExecutable());
        QVERIFY(!a->close());
        QVERIFY(!a->close());
        QVERIFY(a->write("x", 1).failed());
        QCOMPARE(modeOf(a->path()), 0755u);
        QCOMPARE(contentOf(a->path()), std::string("#!/bin/sh\n"));

        QVERIFY(!b->write("eins", 4));
        QVERIFY(!b->close());
        QCOMPARE(contentOf(b->path()), std::string("eins"));
    }

    void replacingPutsTheFileInPlaceOfALink()
    {
        const std::filesystem::path dir = m_dir.path().toStdString();
        const std::filesystem::path elsewhere = dir / "anderswo";
        const std::filesystem::path dest = dir / "whisper-cli";
        QVERIFY(!writeWhole(elsewhere, "fremd"));
        std::filesystem::create_symlink(elsewhere, dest);

        Result<OutputFile> f = OutputFile::createUnique(dir, ".whisper-cli.", "");
        QVERIFY(f.ok());
        QVERIFY(!f->write("neu", 3) && !f->close());
        QVERIFY(!replaceFile(f->path(), dest));
        QVERIFY(!std::filesystem::is_symlink(dest));
        QCOMPARE(contentOf(dest), std::string("neu"));
        QCOMPARE(contentOf(elsewhere), std::string("fremd"));
        QVERIFY(!std::filesystem::exists(f->path()));

        // Creating over an existing file empties it.
        QVERIFY(!writeWhole(dest, ""));
        QCOMPARE(contentOf(dest), std::string());
    }

    void failuresNameThePath()
    {
        const std::filesystem::path dir = m_dir.path().toStdString();
        const std::filesystem::path missing = dir / "fehlt" / "ggml-small.bin";

        Result<OutputFile> created = OutputFile::create(missing);
        QVERIFY(!created.ok());
        QCOMPARE(created.error().text(), pathText(missing) + ": Datei oder Ordner nicht gefunden");
        Result<OutputFile> unique = OutputFile::createUnique(dir / "fehlt", "x", ".wav");
        QVERIFY(!unique.ok());
        QVERIFY(unique.error().text().starts_with(pathText(dir / "fehlt") + "/x"));
        QCOMPARE(replaceFile(dir / "nichts", dir / "ziel").text(),
                 pathText(dir / "ziel") + ": Datei oder Ordner nicht gefunden");

        // A full disk is reported by the write, not lost.
        Result<OutputFile> full = OutputFile::create("/dev/full");
        QVERIFY(full.ok());
        QCOMPARE(full->write("x", 1).text(), std::string("/dev/full: Kein Speicherplatz mehr frei"));

        QCOMPARE(readFile(dir / "nichts", 10).error().text(),
                 "Datei " + pathText(dir / "nichts") +
                     " kann nicht gelesen werden: Datei oder Ordner nicht gefunden");
        QVERIFY(!writeWhole(dir / "gross", "12345"));
        QVERIFY(!readFile(dir / "gross", 4).ok());
        QCOMPARE(*readFile(dir / "gross", 5), std::string("12345"));
    }

    void temporaryFoldersAreNewAndPrivate()
    {
        qputenv("TMPDIR", m_dir.path().toLocal8Bit());
        Result<std::filesystem::path> a = createTempFolder("quorax-download-");
        Result<std::filesystem::path> b = createTempFolder("quorax-download-");
        qunsetenv("TMPDIR");
        QVERIFY(a.ok() && b.ok());
        QVERIFY(*a != *b);
        QCOMPARE(a->parent_path(), std::filesystem::path(m_dir.path().toStdString()));
        QVERIFY(pathText(a->filename()).starts_with("quorax-download-"));
        QVERIFY(std::filesystem::is_directory(*a));
        QCOMPARE(modeOf(*a), 0700u);
        QVERIFY(std::filesystem::is_empty(*a));
    }

    // What a killed save leaves beside its file goes; everything else in the folder stays, the saved
    // file itself included.
    void abandonedReplacementsAreRemoved()
    {
        const std::filesystem::path dir = std::filesystem::path(m_dir.path().toStdString()) / "beside";
        std::filesystem::create_directory(dir);
        const std::filesystem::path file = dir / "messages.json";
        const std::vector<std::string> leftovers = {".messages.json.a1B2c3", ".messages.json.q9w8e7r6t5"};
        const std::vector<std::string> others = {"messages.json",          ".messages.json.abc",
                                                 ".messages.json.ab-cd!",  ".messages.json.abcdefghijk",
                                                 "messages.json.a1B2c3",   ".config.json.a1B2c3",
                                                 ".messages.json.a1B2c3.x"};
        for (const std::string& name : leftovers)
            QVERIFY(!writeWhole(dir / name, "halb"));
        for (const std::string& name : others)
            QVERIFY(!writeWhole(dir / name, "bleibt"));
        std::filesystem::create_directory(dir / ".messages.json.d1r2c3"); // not a file of ours

        QCOMPARE(removeAbandonedReplacements(file), leftovers.size());
        QStringList left;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            left << QString::fromStdString(entry.path().filename().string());
        left.sort();
        QStringList expected{".messages.json.d1r2c3"};
        for (const std::string& name : others)
            expected << QString::fromStdString(name);
        expected.sort();
        QCOMPARE(left, expected);
        QCOMPARE(contentOf(file), std::string("bleibt"));
        QCOMPARE(removeAbandonedReplacements(dir / "fehlt" / "config.json"), std::size_t(0));
    }

private:
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TstFiles)
#include "tst_files.moc"

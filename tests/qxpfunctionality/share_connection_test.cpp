#include "share_fixture.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLogCapture.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

using QXP::QXPShareConnection;
using QXP::QXPShareParams;
using QXP::QXPStaticConnections;

namespace {

class ShareConnection : public ShareFixture {
protected:
    void SetUp() override {
        ShareFixture::SetUp();
        writeFile(tmp / "srv/share/templates/vm1/disk.hdd", std::string(300000, 'd'));
        writeFile(tmp / "srv/share/templates/vm1/sub/nvram.dat", "nvram");
        writeFile(tmp / "srv/share/iso/f.iso", "iso image");
    }
    std::string errorText() const { return QXL::getErrorMessage(); }
};

TEST_F(ShareConnection, CheckNeedsTheShareTheCredentialsAndAFolder) {
    struct Case {
        QXPShareParams params;
        bool check;
        bool checkFile;
        const char* error;  // part of the error text when false
    } cases[] = {
        {{"\\\\srv\\share", "alice", "s3cret"}, true, false, "is not a file"},
        {{"\\\\SRV\\Share\\templates", "alice", "s3cret"}, true, false, "is not a file"},
        {{"\\\\srv\\share\\iso\\f.iso", "alice", "s3cret"}, false, true, "is not a folder"},
        {{"\\\\srv\\share\\missing", "alice", "s3cret"}, false, false, "Can't find 'missing'"},
        {{"\\\\srv\\share", "alice", "wrong-pass"}, false, false, "denied for user 'alice'"},
        {{"\\\\srv\\share", "", ""}, false, false, "denied"},
        {{"\\\\nowhere\\share", "alice", "s3cret"}, false, false, "'\\\\nowhere\\share' is not reachable"},
        {{"\\\\pub\\open", "", ""}, true, false, "is not a file"},
        {{"smb://alice:s3cret@srv/share", "", ""}, false, false, "not a UNC path"},
        {{"", "", ""}, false, false, "not a UNC path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.path + " " + c.params.user);
        QXL::clearErrorMessage();
        EXPECT_EQ(c.check, QXPShareConnection::check(c.params));
        if (!c.check) {
            EXPECT_NE(std::string::npos, errorText().find(c.error)) << errorText();
        }
        EXPECT_EQ(std::string::npos, errorText().find("s3cret"));
        EXPECT_EQ(std::string::npos, errorText().find("wrong-pass"));
        QXL::clearErrorMessage();
        EXPECT_EQ(c.checkFile, QXPShareConnection::checkFile(c.params));
        EXPECT_EQ(std::string::npos, errorText().find("s3cret"));
    }
}

// A password given with a share goes to the credentials store once the share
// has taken it, and only then: a refused one never replaces the stored one,
// and attempts on a server or share that is not there add no entry. A
// missing password is taken from the store; a given one wins over it.
TEST_F(ShareConnection, AGivenPasswordIsStoredOnlyOnceTheShareTookIt) {
    const QXPShareParams noPassword("\\\\srv\\share\\iso\\f.iso", "alice", "");
    EXPECT_FALSE(QXPShareConnection::checkFile(noPassword));
    const QXPShareParams failing[] = {
        {"\\\\srv\\share", "alice", "wrong-1"},
        {"\\\\nowhere\\share", "alice", "s3cret"},
        {"\\\\srv\\nosuch", "alice", "s3cret"},
        {"\\\\pub\\nosuch", "bob", "pw-2"},
    };
    for (const QXPShareParams& p : failing) {
        SCOPED_TRACE(p.path + " " + p.password);
        EXPECT_FALSE(QXPShareConnection::check(p));
        EXPECT_FALSE(QXPShareConnection::keepPassword(p));
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "state/credentials")) << "failed attempts store nothing";

    // Taken, though the file asked for is not there.
    EXPECT_FALSE(QXPShareConnection::checkFile({"\\\\srv\\share\\missing.iso", "alice", "s3cret"}));
    EXPECT_TRUE(QXPShareConnection::checkFile(noPassword));
    for (const QXPShareParams& p : failing) EXPECT_FALSE(QXPShareConnection::check(p));
    EXPECT_TRUE(QXPShareConnection::checkFile(noPassword)) << "a refused password replaced the stored one";
    EXPECT_FALSE(QXPShareConnection::checkFile({"\\\\srv\\share\\iso\\f.iso", "alice", "wrong"}));
    EXPECT_TRUE(QXPShareConnection::keepPassword({"\\\\SRV\\share\\iso", "alice", "s3cret"}));
    // One entry: the share's, for alice.
    const std::string file = readFile(tmp / "state/credentials");
    EXPECT_EQ(2, std::count(file.begin(), file.end(), '\n')) << file;
    EXPECT_NE(std::string::npos, file.find("alice")) << file;
}

TEST_F(ShareConnection, GetFilesCopiesFilesAndFolderContentsWithProgress) {
    QXPShareParams storage("\\\\srv\\share\\templates", "alice", "s3cret");
    Recorder progress(10);
    ASSERT_TRUE(QXPShareConnection::getFiles({"vm1"}, storage, tmp / "home", false, &progress)) << errorText();
    EXPECT_EQ(std::string(300000, 'd'), readFile(tmp / "home/disk.hdd"));
    EXPECT_EQ("nvram", readFile(tmp / "home/sub/nvram.dat"));
    ASSERT_FALSE(progress.seen.empty());
    EXPECT_EQ(100.0, progress.seen.back());
    EXPECT_GE(progress.seen.size(), 3u);  // 300000 bytes in 64 KiB pieces cross several 10% steps
    for (size_t i = 1; i < progress.seen.size(); ++i) {
        EXPECT_LT(progress.seen[i - 1], progress.seen[i]);
        if (i + 1 < progress.seen.size()) {
            EXPECT_GE(progress.seen[i] - progress.seen[i - 1], 10.0);
        }
    }

    QXPShareParams iso("\\\\srv\\share\\iso", "alice", "s3cret");
    ASSERT_TRUE(QXPShareConnection::getFiles({"f.iso"}, iso, tmp / "home", true, nullptr));
    EXPECT_EQ("iso image", readFile(tmp / "home/f.iso"));
}

// The hidden names of the transfers, and a fetch of a folder, which leaves
// them out.
TEST_F(ShareConnection, AFolderFetchLeavesTheTransfersHiddenFilesOut) {
    const struct {
        const char* name;
        bool hidden;
        const char* file;
        const char* kind;
    } names[] = {
        {".disk.hdd.part-0123456789ab", true, "disk.hdd", "part"},
        {".b.hdd.old-abcdefghijkl", true, "b.hdd", "old"},
        {".export.lock", true, "", "lock"},
        {"..export.lock.stale-zzzzzzzzzzzz", true, ".export.lock", "stale"},
        {".disk.hdd.part-0123456789a", false, "", ""},     // eleven random characters
        {".disk.hdd.part-0123456789AB", false, "", ""},    // upper case is never made
        {"disk.hdd.part-0123456789ab", false, "", ""},     // not hidden
        {"..part-0123456789ab", false, "", ""},            // no file
        {".disk.hdd.copy-0123456789ab", false, "", ""},
        {"disk.hdd", false, "", ""},
        {".hidden", false, "", ""},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        std::string file, kind;
        EXPECT_EQ(n.hidden, QXPShareConnection::isTransferName(n.name, &file, &kind));
        if (n.hidden) {
            EXPECT_EQ(n.file, file);
            EXPECT_EQ(n.kind, kind);
        }
    }
    writeFile(tmp / "srv/share/templates/vm1/.disk.hdd.part-0123456789ab", "part");
    writeFile(tmp / "srv/share/templates/vm1/sub/.nvram.dat.old-0123456789ab", "old");
    writeFile(tmp / "srv/share/templates/vm1/.export.lock", "lock");
    writeFile(tmp / "srv/share/templates/vm1/.hidden", "a file of the template");
    QXPShareParams storage("\\\\srv\\share\\templates", "alice", "s3cret");
    ASSERT_TRUE(QXPShareConnection::getFiles({"vm1"}, storage, tmp / "home", false, nullptr)) << errorText();
    EXPECT_EQ("nvram", readFile(tmp / "home/sub/nvram.dat"));
    EXPECT_EQ("a file of the template", readFile(tmp / "home/.hidden"));
    for (const char* left : {".disk.hdd.part-0123456789ab", "sub/.nvram.dat.old-0123456789ab", ".export.lock"})
        EXPECT_FALSE(std::filesystem::exists(tmp / ("home/" + std::string(left)))) << left;
}

TEST_F(ShareConnection, GetFilesRefusesEscapingNamesAndKeepsLocalFilesWithoutOverwrite) {
    QXPShareParams iso("\\\\srv\\share\\iso", "alice", "s3cret");
    writeFile(tmp / "secret.txt", "outside the share");
    for (const char* name : {"../../secret.txt", "/etc/passwd", "a/../../b", "", "C:x"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(QXPShareConnection::getFiles({name}, iso, tmp / "home", true, nullptr));
        EXPECT_NE(std::string::npos, errorText().find("Invalid name"));
    }
    writeFile(tmp / "home/f.iso", "mine");
    EXPECT_FALSE(QXPShareConnection::getFiles({"f.iso"}, iso, tmp / "home", false, nullptr));
    EXPECT_EQ("mine", readFile(tmp / "home/f.iso"));
    EXPECT_FALSE(QXPShareConnection::getFiles({"missing.iso"}, iso, tmp / "home", true, nullptr));
}

TEST_F(ShareConnection, NamesListedByTheShareAreCheckedLikeRequestPaths) {
    // A share may list names that no request could give; a fetch of their
    // folder is refused and writes nothing outside the destination.
    QXPShareParams share("\\\\srv\\share", "alice", "s3cret");
    const char* hostile[] = {"back\\..\\..\\x", "ctl\x01name", "col:on", "tab\tname"};
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(tmp / "srv/share/bad");
        writeFile(tmp / "srv/share/bad/good.txt", "good");
        writeFile(tmp / "srv/share/bad" + "/" + name, "evil");
        EXPECT_FALSE(QXPShareConnection::getFiles({"bad"}, share, tmp / "home", false, nullptr));
        EXPECT_NE(std::string::npos, errorText().find("invalid name")) << errorText();
        EXPECT_EQ(errorText().find('\x01'), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(tmp / "x"));
        EXPECT_FALSE(std::filesystem::exists(tmp / "home" + "/" + name));
    }
}

TEST_F(ShareConnection, FetchedFilesNeverGoThroughALocalLink) {
    QXPShareParams share("\\\\srv\\share\\iso", "alice", "s3cret");
    writeFile(tmp / "mine.txt", "mine");
    std::filesystem::create_directories(tmp / "home");
    std::filesystem::create_symlink(tmp / "mine.txt", tmp / "home/f.iso");
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        EXPECT_FALSE(QXPShareConnection::getFiles({"f.iso"}, share, tmp / "home", overwrite, nullptr));
        EXPECT_EQ("mine", readFile(tmp / "mine.txt"));
    }
}

TEST_F(ShareConnection, PutFilesCreateDirAndRemoveDirWorkBelowTheSharePath) {
    writeFile(tmp / "vm/disk.hdd", "disk");
    writeFile(tmp / "vm/floppy.fdd", "floppy");
    QXPShareParams share("\\\\srv\\share\\templates", "alice", "s3cret");
    bool created = false;
    ASSERT_TRUE(QXPShareConnection::createDir("export1", share, &created)) << errorText();
    EXPECT_TRUE(created);
    EXPECT_TRUE(QXPShareConnection::createDir("export1", share, &created));  // already there
    EXPECT_FALSE(created);
    created = true;
    EXPECT_FALSE(QXPShareConnection::createDir("../escape", share, &created));
    EXPECT_FALSE(created);

    QXPShareParams folder("\\\\srv\\share\\templates\\export1", "alice", "s3cret");
    Recorder progress(10);
    ASSERT_TRUE(QXPShareConnection::putFiles({tmp / "vm/disk.hdd", tmp / "vm/floppy.fdd"}, folder, true, &progress));
    EXPECT_EQ("disk", readFile(tmp / "srv/share/templates/export1/disk.hdd"));
    EXPECT_EQ("floppy", readFile(tmp / "srv/share/templates/export1/floppy.fdd"));
    EXPECT_EQ(100.0, progress.seen.back());
    EXPECT_FALSE(QXPShareConnection::putFiles({tmp / "vm/disk.hdd"}, folder, false, nullptr));
    EXPECT_FALSE(QXPShareConnection::putFiles({tmp / "vm/none.hdd"}, folder, true, nullptr));

    // Only an empty folder is removed, never what is in it; never a file.
    EXPECT_FALSE(QXPShareConnection::removeDir("export1", share));
    EXPECT_EQ("disk", readFile(tmp / "srv/share/templates/export1/disk.hdd"));
    EXPECT_FALSE(QXPShareConnection::removeDir("export1/disk.hdd", share));
    EXPECT_EQ("disk", readFile(tmp / "srv/share/templates/export1/disk.hdd"));
    std::filesystem::remove(tmp / "srv/share/templates/export1/disk.hdd");
    std::filesystem::remove(tmp / "srv/share/templates/export1/floppy.fdd");
    EXPECT_TRUE(QXPShareConnection::removeDir("export1", share));
    EXPECT_FALSE(std::filesystem::exists(tmp / "srv/share/templates/export1"));
    EXPECT_FALSE(QXPShareConnection::removeDir("..", share));
    EXPECT_TRUE(std::filesystem::exists(tmp / "srv/share/templates"));
}

TEST_F(ShareConnection, StaticConnectionsAreKeptPerOwnerUntilRemoved) {
    std::string local;
    ASSERT_TRUE(QXPStaticConnections::add({"\\\\srv\\share\\iso\\f.iso", "alice", "s3cret"}, "vm-a", &local));
    EXPECT_EQ("iso image", readFile(local));
    ASSERT_TRUE(QXPStaticConnections::add({"\\\\pub\\open", "", ""}, "vm-a", &local));
    ASSERT_TRUE(QXPStaticConnections::add({"\\\\srv\\share\\iso\\f.iso", "alice", "s3cret"}, "vm-b", &local));
    EXPECT_EQ(3, backend->mountCount());
    EXPECT_TRUE(QXPStaticConnections::isExist("vm-a"));

    QXPStaticConnections::remove("vm-a");
    EXPECT_FALSE(QXPStaticConnections::isExist("vm-a"));
    EXPECT_TRUE(QXPStaticConnections::isExist("vm-b"));
    EXPECT_EQ(1, backend->mountCount());

    std::string untouched = "unchanged";
    EXPECT_FALSE(QXPStaticConnections::add({"\\\\srv\\share\\iso\\f.iso", "alice", "bad"}, "vm-c", &untouched));
    EXPECT_FALSE(QXPStaticConnections::add({"\\\\srv\\share\\iso\\none.iso", "alice", "s3cret"}, "vm-c", &untouched));
    EXPECT_EQ("unchanged", untouched);
    EXPECT_FALSE(QXPStaticConnections::isExist("vm-c"));
    QXPStaticConnections::remove("vm-b");
    QXPStaticConnections::remove("never-added");
    EXPECT_EQ(0, backend->mountCount());
}

TEST_F(ShareConnection, StaticConnectionsFromManyThreads) {
    const int threads = 8, rounds = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::string owner = "vm-" + std::to_string(t % 4);  // two threads per owner
            for (int i = 0; i < rounds; ++i) {
                std::string local;
                if (!QXPStaticConnections::add({"\\\\srv\\share\\iso\\f.iso", "alice", "s3cret"}, owner, &local))
                    ++failures;
                QXPStaticConnections::isExist(owner);
                if (i % 3 == 0) QXPStaticConnections::remove(owner);
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(0, failures.load());
    for (int o = 0; o < 4; ++o) QXPStaticConnections::remove("vm-" + std::to_string(o));
    EXPECT_EQ(0, backend->mountCount());
}

}  // namespace

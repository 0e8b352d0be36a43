// Share copies that fail part-way, or whose last step fails, never destroy
// the file they were to replace: a download keeps the local file (a VM's disk
// image), an upload keeps the earlier copy on the share. No part of a file is
// left behind, and the error text names the first failure. The faults come
// from a backend that wraps the local one.
#include "share_fixture.h"

#include <QXPFunctionality/QXPShareFolderLock.h>

#include <QXL/QXLError.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

using QXP::QXPShareConnection;
using QXP::QXPShareParams;

namespace {

// What the faulty backend breaks; counts what it saw.
struct Faults {
    int64_t readLimit = -1;   // reads fail after this many bytes (-1: never)
    int64_t writeLimit = -1;  // writes fail after this many bytes
    std::string failRenameTo;  // a rename to this share path fails
    std::vector<int> failRenames;  // these renames fail, counted from 1
    bool failRemoves = false;      // every removal fails
    bool makeDirRaces = false;     // another client makes each folder just before
    int renames = 0;
    int openFiles = 0;
    int removedWhileOpen = 0;
};

class FaultyFile : public QXP::QXPShareFile {
public:
    FaultyFile(std::unique_ptr<QXP::QXPShareFile> inner, Faults& faults) : m_inner(std::move(inner)), m_faults(faults)
    {
        ++m_faults.openFiles;
    }
    ~FaultyFile() override { --m_faults.openFiles; }
    int64_t read(char* buffer, size_t size) override
    {
        if (m_faults.readLimit >= 0 && m_done >= m_faults.readLimit) {
            QXL::setErrorMessage("Can't read on the share: the connection was reset");
            return -1;
        }
        const int64_t n = m_inner->read(buffer, size);
        m_done += n > 0 ? n : 0;
        return n;
    }
    bool write(const char* buffer, size_t size) override
    {
        if (m_faults.writeLimit >= 0 && m_done + static_cast<int64_t>(size) > m_faults.writeLimit) {
            QXL::setErrorMessage("Can't write on the share: the disk is full");
            return false;
        }
        m_done += static_cast<int64_t>(size);
        return m_inner->write(buffer, size);
    }
    bool finish() override { return m_inner->finish(); }

private:
    std::unique_ptr<QXP::QXPShareFile> m_inner;
    Faults& m_faults;
    int64_t m_done = 0;
};

class FaultySession : public QXP::QXPShareSession {
public:
    FaultySession(std::unique_ptr<QXP::QXPShareSession> inner, Faults& faults)
        : m_inner(std::move(inner)), m_faults(faults) {}
    bool stat(const std::string& p, QXP::QXPShareEntry& e) override { return m_inner->stat(p, e); }
    bool list(const std::string& p, std::vector<QXP::QXPShareEntry>& e) override { return m_inner->list(p, e); }
    bool makeDir(const std::string& p) override
    {
        if (m_faults.makeDirRaces && m_inner->makeDir(p)) {
            QXL::setErrorMessage("Can't create folder '%s': File exists", p.c_str());
            return false;
        }
        return m_inner->makeDir(p);
    }
    bool remove(const std::string& p) override
    {
        m_faults.removedWhileOpen += m_faults.openFiles > 0;
        if (m_faults.failRemoves) {
            QXL::setErrorMessage("Can't remove '%s': the server went away", p.c_str());
            return false;
        }
        return m_inner->remove(p);
    }
    bool rename(const std::string& f, const std::string& t) override
    {
        const int number = ++m_faults.renames;
        if (std::count(m_faults.failRenames.begin(), m_faults.failRenames.end(), number) != 0) {
            QXL::setErrorMessage("Can't rename '%s': rename %d refused", f.c_str(), number);
            return false;
        }
        if (t == m_faults.failRenameTo && f.find(".part-") != std::string::npos) {
            QXL::setErrorMessage("Can't rename '%s': the server refused", f.c_str());
            return false;
        }
        return m_inner->rename(f, t);
    }
    std::unique_ptr<QXP::QXPShareFile> openRead(const std::string& p) override { return wrap(m_inner->openRead(p)); }
    std::unique_ptr<QXP::QXPShareFile> openWrite(const std::string& p, bool o) override
    {
        return wrap(m_inner->openWrite(p, o));
    }
    bool touch(const std::string& p) override { return m_inner->touch(p); }
    std::unique_ptr<QXP::QXPShareMount> mount(const std::string& p) override { return m_inner->mount(p); }

private:
    std::unique_ptr<QXP::QXPShareFile> wrap(std::unique_ptr<QXP::QXPShareFile> f)
    {
        return f ? std::unique_ptr<QXP::QXPShareFile>(new FaultyFile(std::move(f), m_faults)) : nullptr;
    }
    std::unique_ptr<QXP::QXPShareSession> m_inner;
    Faults& m_faults;
};

class FaultyBackend : public QXP::QXPShareBackend {
public:
    FaultyBackend(std::shared_ptr<QXP::QXPShareBackend> inner, Faults& faults)
        : m_inner(std::move(inner)), m_faults(faults) {}
    std::unique_ptr<QXP::QXPShareSession> open(const QXP::QXPUNCPath& share, const std::string& user,
                                               const std::string& password) override
    {
        std::unique_ptr<QXP::QXPShareSession> s = m_inner->open(share, user, password);
        return s ? std::unique_ptr<QXP::QXPShareSession>(new FaultySession(std::move(s), m_faults)) : nullptr;
    }

private:
    std::shared_ptr<QXP::QXPShareBackend> m_inner;
    Faults& m_faults;
};

class ShareTransfer : public ShareFixture {
protected:
    void SetUp() override
    {
        ShareFixture::SetUp();
        QXP::QXPShareConnection::setBackend(std::make_shared<FaultyBackend>(backend, faults));
    }

    static void emptyFolder(const std::string& path)
    {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    // Names in the folder other than the expected ones (left-over parts).
    static std::vector<std::string> namesIn(const std::string& folder)
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static unsigned modeOf(const std::string& path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    Faults faults;
    const std::string big = std::string(200000, 'n') + std::string(200000, 'N');
    const QXPShareParams store{"\\\\srv\\share\\store", "alice", "s3cret"};
};

TEST_F(ShareTransfer, ADownloadReplacesTheLocalFileOnlyWhenWhole)
{
    writeFile(tmp / "srv/share/store/disk.hdd", big);
    struct Case {
        const char* name;
        bool oldFile;      // a file is in the place before
        int64_t readLimit; // -1: the download succeeds
        const char* error; // part of the error text on failure
    } cases[] = {
        {"failed over an old file", true, 150000, "the connection was reset"},
        {"failed, no old file", false, 70000, "the connection was reset"},
        {"whole over an old file", true, -1, ""},
        {"whole, no old file", false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emptyFolder(tmp / "home");
        if (c.oldFile) {
            writeFile(tmp / "home/disk.hdd", "the VM's own disk");
            ASSERT_EQ(0, ::chmod((tmp / "home/disk.hdd").c_str(), 0640));
        }
        faults.readLimit = c.readLimit;
        const bool ok = QXPShareConnection::getFiles({"disk.hdd"}, store, tmp / "home", true, nullptr);
        EXPECT_EQ(c.readLimit < 0, ok);
        if (!ok) {
            EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find(c.error)) << QXL::getErrorMessage();
            if (c.oldFile) {
                EXPECT_EQ("the VM's own disk", readFile(tmp / "home/disk.hdd"));
                EXPECT_EQ(0640u, modeOf(tmp / "home/disk.hdd"));
            }
        } else {
            EXPECT_EQ(big, readFile(tmp / "home/disk.hdd"));
            if (c.oldFile) {
                EXPECT_EQ(0640u, modeOf(tmp / "home/disk.hdd"));  // the replaced file's mode
            }
        }
        // Nothing but the file itself (or nothing at all) is in the folder.
        EXPECT_EQ(c.oldFile || ok ? std::vector<std::string>{"disk.hdd"} : std::vector<std::string>{},
                  namesIn(tmp / "home"));
    }
    // Only a regular file is replaced: a folder in the place stays.
    faults.readLimit = -1;
    std::filesystem::remove_all(tmp / "home");
    std::filesystem::create_directories(tmp / "home/disk.hdd");
    EXPECT_FALSE(QXPShareConnection::getFiles({"disk.hdd"}, store, tmp / "home", true, nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "home/disk.hdd"));
    EXPECT_EQ(std::vector<std::string>{"disk.hdd"}, namesIn(tmp / "home"));
}

TEST_F(ShareTransfer, AnUploadReplacesTheEarlierCopyOnlyWhenWhole)
{
    writeFile(tmp / "vm/disk.hdd", big);
    struct Case {
        const char* name;
        bool earlier;           // an earlier copy is on the share
        int64_t writeLimit;     // -1: writes succeed
        bool failRename;        // the new file cannot take the place
        const char* error;      // part of the error text on failure
    } cases[] = {
        {"writes stop over an earlier copy", true, 131072, false, "the disk is full"},
        {"writes stop, no earlier copy", false, 65536, false, "the disk is full"},
        {"the new file can't take the place", true, -1, true, "the server refused"},
        {"whole over an earlier copy", true, -1, false, ""},
        {"whole, no earlier copy", false, -1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emptyFolder(tmp / "srv/share/store");
        if (c.earlier)
            writeFile(tmp / "srv/share/store/disk.hdd", "the good export");
        faults.writeLimit = c.writeLimit;
        faults.failRenameTo = c.failRename ? "store/disk.hdd" : "";
        faults.removedWhileOpen = 0;
        const bool ok = QXPShareConnection::putFiles({tmp / "vm/disk.hdd"}, store, true, nullptr);
        const bool expectOk = c.writeLimit < 0 && !c.failRename;
        EXPECT_EQ(expectOk, ok);
        if (!ok) {
            EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find(c.error)) << QXL::getErrorMessage();
            if (c.earlier) {
                EXPECT_EQ("the good export", readFile(tmp / "srv/share/store/disk.hdd"));
            }
        } else {
            EXPECT_EQ(big, readFile(tmp / "srv/share/store/disk.hdd"));
        }
        EXPECT_EQ(0, faults.removedWhileOpen);
        EXPECT_EQ(0, faults.openFiles);
        EXPECT_EQ(c.earlier || ok ? std::vector<std::string>{"disk.hdd"} : std::vector<std::string>{},
                  namesIn(tmp / "srv/share/store"));
    }
    // Without overwrite an earlier copy is refused before anything is sent.
    faults.writeLimit = faults.readLimit = -1;
    faults.failRenameTo.clear();
    EXPECT_FALSE(QXPShareConnection::putFiles({tmp / "vm/disk.hdd"}, store, false, nullptr));
    EXPECT_EQ(big, readFile(tmp / "srv/share/store/disk.hdd"));
    EXPECT_EQ(std::vector<std::string>{"disk.hdd"}, namesIn(tmp / "srv/share/store"));
}

// Several files go to the share whole or not at all: a failure at any step,
// the sending of the second file or any rename that puts the files in place,
// leaves every earlier file as it was and nothing else, never a new file
// beside an old one. With earlier copies the renames are: a aside, a in
// place, b aside, b in place; then, undoing, b back, a back.
TEST_F(ShareTransfer, SeveralFilesReplaceTheEarlierOnesAllOrNone)
{
    const std::string newA = std::string(100000, 'a'), newB = big;
    writeFile(tmp / "vm/a.hdd", newA);
    writeFile(tmp / "vm/b.hdd", newB);
    struct Case {
        const char* name;
        bool earlier;               // earlier copies of both are on the share
        int64_t writeLimit;         // -1: writes succeed (each file counts its own)
        std::vector<int> failRenames;
        const char* error;          // part of the error text ("" : the copy succeeds)
    } cases[] = {
        {"the second file does not fit", true, 200000, {}, "the disk is full"},
        {"the first can't be moved aside", true, -1, {1}, "rename 1 refused"},
        {"the first can't take its place", true, -1, {2}, "rename 2 refused"},
        {"the second can't be moved aside", true, -1, {3}, "rename 3 refused"},
        {"the second can't take its place", true, -1, {4}, "rename 4 refused"},
        {"the second does not fit, no earlier copies", false, 200000, {}, "the disk is full"},
        {"the second can't take its place, no earlier copies", false, -1, {2}, "rename 2 refused"},
        {"whole over earlier copies", true, -1, {}, ""},
        {"whole, no earlier copies", false, -1, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emptyFolder(tmp / "srv/share/store");
        if (c.earlier) {
            writeFile(tmp / "srv/share/store/a.hdd", "the good export of a");
            writeFile(tmp / "srv/share/store/b.hdd", "the good export of b");
        }
        faults.writeLimit = c.writeLimit;
        faults.failRenames = c.failRenames;
        faults.renames = 0;
        faults.removedWhileOpen = 0;
        const bool ok =
            QXPShareConnection::putFiles({tmp / "vm/a.hdd", tmp / "vm/b.hdd"}, store, true, nullptr);
        EXPECT_EQ(*c.error == 0, ok);
        if (ok) {
            EXPECT_EQ(newA, readFile(tmp / "srv/share/store/a.hdd"));
            EXPECT_EQ(newB, readFile(tmp / "srv/share/store/b.hdd"));
        } else {
            EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find(c.error)) << QXL::getErrorMessage();
            EXPECT_EQ(std::string::npos, std::string(QXL::getErrorMessage()).find("kept as"));
        }
        if (c.earlier && !ok) {
            EXPECT_EQ("the good export of a", readFile(tmp / "srv/share/store/a.hdd"));
            EXPECT_EQ("the good export of b", readFile(tmp / "srv/share/store/b.hdd"));
        }
        EXPECT_EQ(0, faults.removedWhileOpen);
        EXPECT_EQ(0, faults.openFiles);
        const std::vector<std::string> both{"a.hdd", "b.hdd"};
        EXPECT_EQ(c.earlier || ok ? both : std::vector<std::string>{}, namesIn(tmp / "srv/share/store"));
    }

    // The earlier b can't be put back either (renames 4 and 5 fail): it stays
    // under its hidden name, which the error text gives; a is put back.
    writeFile(tmp / "srv/share/store/a.hdd", "the good export of a");
    writeFile(tmp / "srv/share/store/b.hdd", "the good export of b");
    faults.writeLimit = -1;
    faults.failRenames = {4, 5};
    faults.renames = 0;
    EXPECT_FALSE(QXPShareConnection::putFiles({tmp / "vm/a.hdd", tmp / "vm/b.hdd"}, store, true, nullptr));
    const std::string error = QXL::getErrorMessage();
    EXPECT_NE(std::string::npos, error.find("rename 4 refused; the earlier copy of 'b.hdd' is kept as '.b.hdd.old-"))
        << error;
    EXPECT_NE(std::string::npos, error.find("' and no file is at 'b.hdd'")) << error;
    EXPECT_EQ("the good export of a", readFile(tmp / "srv/share/store/a.hdd"));
    const std::vector<std::string> names = namesIn(tmp / "srv/share/store");
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ(0u, names[0].find(".b.hdd.old-"));
    EXPECT_NE(std::string::npos, error.find(names[0])) << error;
    EXPECT_EQ("the good export of b", readFile(tmp / "srv/share/store/" + names[0]));
    EXPECT_EQ("a.hdd", names[1]);

    // The share goes away at the fourth rename: nothing can be removed or
    // renamed back. The text names, for each place, the earlier copy kept
    // and what is in the place now.
    writeFile(tmp / "srv/share/store/b.hdd", "the good export of b");
    std::filesystem::remove(tmp / ("srv/share/store/" + names[0]));
    faults.failRenames = {4, 5, 6, 7};
    faults.failRemoves = true;
    faults.renames = 0;
    EXPECT_FALSE(QXPShareConnection::putFiles({tmp / "vm/a.hdd", tmp / "vm/b.hdd"}, store, true, nullptr));
    faults.failRemoves = false;
    const std::string gone = QXL::getErrorMessage();
    EXPECT_NE(std::string::npos, gone.find("rename 4 refused; the earlier copy of 'b.hdd' is kept as '.b.hdd.old-"))
        << gone;
    EXPECT_NE(std::string::npos, gone.find("' and no file is at 'b.hdd'; the earlier copy of 'a.hdd' is kept as "
                                           "'.a.hdd.old-"))
        << gone;
    EXPECT_NE(std::string::npos, gone.find("' and 'a.hdd' holds the new one")) << gone;
    EXPECT_EQ(newA, readFile(tmp / "srv/share/store/a.hdd"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "srv/share/store/b.hdd"));

    // Without overwrite one earlier copy refuses the whole copy before
    // anything is sent; a folder of the copy that could not be completed is
    // removed again.
    faults.failRenames.clear();
    emptyFolder(tmp / "srv/share/store");
    writeFile(tmp / "srv/share/store/b.hdd", "the good export of b");
    EXPECT_FALSE(QXPShareConnection::putFiles({tmp / "vm/a.hdd", tmp / "vm/b.hdd"}, store, false, nullptr));
    EXPECT_EQ(std::vector<std::string>{"b.hdd"}, namesIn(tmp / "srv/share/store"));
    faults.writeLimit = 200000;
    EXPECT_FALSE(QXPShareConnection::putFiles({tmp / "vm"}, store, true, nullptr));
    EXPECT_EQ(std::vector<std::string>{"b.hdd"}, namesIn(tmp / "srv/share/store"));
    // Two files for one place (names differing only in case) are refused.
    faults.writeLimit = -1;
    writeFile(tmp / "other/A.HDD", "another a");
    EXPECT_FALSE(QXPShareConnection::putFiles({tmp / "vm/a.hdd", tmp / "other/A.HDD"}, store, true, nullptr));
    EXPECT_EQ(std::vector<std::string>{"b.hdd"}, namesIn(tmp / "srv/share/store"));
}

// A folder is held by one holder at a time: in this process a second holder
// of the same folder (named in another case) waits until the first is gone,
// and the lock file is there while it is held. A lock file that cannot be
// written (a full share) fails the claim with the write's text and is not
// left behind.
TEST_F(ShareTransfer, AFolderLockIsHeldByOneAtATime)
{
    const QXPShareParams share("\\\\srv\\share", "alice", "s3cret");
    const std::string lockFile = tmp / "srv/share/store/.export.lock";
    std::filesystem::create_directories(tmp / "srv/share/store");
    faults.writeLimit = 0;
    {
        QXP::QXPShareFolderLock full(share, "store");
        EXPECT_FALSE(full.claim());
        EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("the disk is full"))
            << QXL::getErrorMessage();
        EXPECT_FALSE(std::filesystem::exists(lockFile));
    }
    faults.writeLimit = -1;

    std::atomic<bool> secondIn(false);
    std::unique_ptr<QXP::QXPShareFolderLock> first(new QXP::QXPShareFolderLock(share, "store"));
    ASSERT_TRUE(first->claim()) << QXL::getErrorMessage();
    EXPECT_TRUE(std::filesystem::exists(lockFile));
    std::thread other([&] {
        QXP::QXPShareFolderLock second(share, "STORE");  // the local share tells case apart, SMB shares do not
        secondIn = second.enter();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(secondIn);
    first.reset();
    other.join();
    EXPECT_TRUE(secondIn);
    EXPECT_FALSE(std::filesystem::exists(lockFile));
    QXP::QXPShareFolderLock third(share, "store");
    EXPECT_TRUE(third.claim()) << QXL::getErrorMessage();
}

// Within this process an export waits for the folder's other export and its
// readers, a reader for an export, each at most its time limit; readers share
// the folder, and a reader of a folder its thread reads already joins that
// read at once, even while an export waits for the folder (which goes before
// the readers of other threads that come after it).
TEST_F(ShareTransfer, ExportsAndReadersOfAFolderWaitForEachOtherWithinTheirTimeLimits)
{
    const QXPShareParams share("\\\\srv\\share", "alice", "s3cret"), folder("\\\\srv\\share\\store", "alice", "s3cret");
    std::filesystem::create_directories(tmp / "srv/share/store");
    const auto waited = [](const std::function<bool()>& step, const std::string& text) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(step());
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(text, QXL::getErrorMessage());
    };
    {
        QXP::QXPShareFolderLock writer(share, "store");
        ASSERT_TRUE(writer.claim()) << QXL::getErrorMessage();
        QXP::QXPShareFolderLock second(share, "store", 1);
        waited([&] { return second.claim(); }, "another export is writing 'store' (an export of this agent; waited 1 s)");
        QXP::QXPShareFolderReader reader(folder, 1);
        waited([&] { return reader.begin(); }, "an export is writing 'store' (an export of this agent; waited 1 s)");
    }

    std::unique_ptr<QXP::QXPShareFolderReader> one(new QXP::QXPShareFolderReader(folder));
    ASSERT_TRUE(one->begin()) << QXL::getErrorMessage();
    std::promise<void> letGo;
    std::promise<bool> twoIn;
    std::thread second([&] {
        QXP::QXPShareFolderReader two(folder, 1);
        twoIn.set_value(two.begin());
        letGo.get_future().wait();
    });
    EXPECT_TRUE(twoIn.get_future().get()) << "readers share the folder";
    {
        QXP::QXPShareFolderLock writer(share, "store", 1);
        waited([&] { return writer.enter(); }, "'store' is being read (by 2 requests of this agent; waited 1 s)");
    }
    letGo.set_value();
    second.join();

    std::atomic<bool> written(false), otherRead(false);
    std::thread exporting([&] {
        QXP::QXPShareFolderLock writer(share, "store", 10);
        written = writer.enter();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        QXP::QXPShareFolderReader nested(folder, 1);
        EXPECT_TRUE(nested.begin()) << QXL::getErrorMessage();
        EXPECT_TRUE(nested.unchanged()) << QXL::getErrorMessage();
    }
    std::thread reading([&] {
        QXP::QXPShareFolderReader later(folder, 10);
        otherRead = later.begin();
        EXPECT_TRUE(written) << "the reader went before the export that waited";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written);
    EXPECT_FALSE(otherRead);
    EXPECT_TRUE(one->unchanged()) << QXL::getErrorMessage();
    one.reset();
    exporting.join();
    reading.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(otherRead);
}

// A folder that another client makes between the look and the creation is
// taken as there, not as made by this call.
TEST_F(ShareTransfer, AFolderMadeMeanwhileIsTakenAsThere)
{
    faults.makeDirRaces = true;
    bool created = true;
    EXPECT_TRUE(QXPShareConnection::createDir("raced", QXPShareParams("\\\\srv\\share", "alice", "s3cret"), &created))
        << QXL::getErrorMessage();
    EXPECT_FALSE(created);
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "srv/share/raced"));
}

}  // namespace

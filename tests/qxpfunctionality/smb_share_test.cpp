// The SMB share backend against a live Samba server started by the fixture.
#include "share_fixture.h"
#include "smb_server.h"

#include <QXPFunctionality/QXPShareFolderLock.h>

#include <QXL/QXLError.h>
#include <QXL/QXLLogCapture.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include "../support/test_dirs.h"

using QXP::QXPShareConnection;
using QXP::QXPShareFolderLock;
using QXP::QXPShareFolderReader;
using QXP::QXPShareParams;
using QXP::QXPSmbShareBackend;
using QXP::QXPStaticConnections;

namespace fs = std::filesystem;

namespace {

bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::string patterned(size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::minstd_rand gen(seed);
    for (char& c : data) c = static_cast<char>(gen() & 0xff);
    return data;
}

// A folder of the test program's own state (kept by CTest per program), or a
// temporary one when the program runs by hand.
std::string makeStateFolder() { return qxptest::makeUniqueFolder(qxptest::programStateFolder(), "smb-", nullptr); }

class SmbShare : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new std::string(makeStateFolder());
        server = new smbtest::SmbServer(*root + "/server");
        serverUp = !root->empty() && server->start();
    }
    static void TearDownTestSuite() {
        delete server;  // stops smbd by its process id
        server = nullptr;
        std::error_code ec;
        fs::remove_all(*root, ec);
        delete root;
        root = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(serverUp) << server->error();
        ASSERT_FALSE(local.path().empty());
        QXP::QXPCredentialsStore::setDefaultPath(*root + "/agent/credentials");
        QXPSmbShareBackend::Options options;
        options.port = server->port();
        options.timeoutMs = 5000;
        options.stateDir = *root + "/agent";
        previous = QXPShareConnection::setBackend(std::make_shared<QXPSmbShareBackend>(options));
        share = QXPShareParams("\\\\127.0.0.1\\tpl", server->user(), server->password());
    }
    void TearDown() override {
        QXPShareConnection::setBackend(previous);
        QXP::QXPCredentialsStore::setDefaultPath("");
    }

    std::string onServer(const std::string& name) const { return server->shareFolder() + "/" + name; }
    QXPShareParams below(const std::string& folder) const {
        return QXPShareParams(share.path + "\\" + folder, share.user, share.password);
    }
    static std::string errorText() { return QXL::getErrorMessage(); }

    static std::string* root;
    static smbtest::SmbServer* server;
    static bool serverUp;

    TempDir local;
    QXPShareParams share;
    std::shared_ptr<QXP::QXPShareBackend> previous;
};

std::string* SmbShare::root = nullptr;
smbtest::SmbServer* SmbShare::server = nullptr;
bool SmbShare::serverUp = false;

TEST_F(SmbShare, ReachabilityWithGoodAndBadCredentials) {
    writeFile(onServer("iso/f.iso"), "iso image");
    struct Case {
        QXPShareParams params;
        bool check;
        bool checkFile;
        const char* error;  // part of the error text when false
    } cases[] = {
        {share, true, false, "is not a file"},
        {below("iso"), true, false, "is not a file"},
        {below("iso\\f.iso"), false, true, "is not a folder"},
        {{share.path, share.user, "wrong-password"}, false, false, "access denied"},
        {{share.path, "nobody-here", share.password}, false, false, "access denied"},
        {{"\\\\127.0.0.1\\missing", share.user, share.password}, false, false, "Can't reach share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.path + " as " + c.params.user);
        EXPECT_EQ(QXPShareConnection::check(c.params), c.check) << errorText();
        if (!c.check) {
            EXPECT_NE(errorText().find(c.error), std::string::npos) << errorText();
        }
        EXPECT_EQ(QXPShareConnection::checkFile(c.params), c.checkFile) << errorText();
        if (!c.checkFile) {
            EXPECT_NE(errorText().find(c.error), std::string::npos) << errorText();
        }
    }
}

TEST_F(SmbShare, AUserSmbConfIsNeverRead) {
    // The client library would read the user's own configuration: the share
    // operations refuse instead, until it is gone.
    std::string home = *root + "/home-with-conf";
    writeFile(home + "/.smb/smb.conf", "[global]\n  client min protocol = NT1\n");
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", home.c_str(), 1);
    bool reached = QXPShareConnection::check(share);
    std::string text = errorText();
    fs::remove_all(home);
    bool reachedWithout = QXPShareConnection::check(share);
    if (old)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    EXPECT_FALSE(reached);
    EXPECT_NE(text.find("would read '" + home + "/.smb/smb.conf'"), std::string::npos) << text;
    EXPECT_TRUE(reachedWithout) << errorText();
}

TEST_F(SmbShare, UploadAndDownloadOfSeveralMebibytesWithProgress) {
    const std::string data = patterned(5 * 1024 * 1024 + 123, 7);
    writeFile(local / "up/disk.hdd", data);
    fs::create_directories(onServer("images"));

    Recorder up(10);
    ASSERT_TRUE(QXPShareConnection::putFiles({local / "up/disk.hdd"}, below("images"), false, &up)) << errorText();
    EXPECT_EQ(readFile(onServer("images/disk.hdd")), data);
    ASSERT_GE(up.seen.size(), 5u);
    EXPECT_TRUE(std::is_sorted(up.seen.begin(), up.seen.end()));
    EXPECT_EQ(up.seen.back(), 100.0);

    // No overwrite: the share's file stays as it is.
    writeFile(local / "other/disk.hdd", "short");
    EXPECT_FALSE(QXPShareConnection::putFiles({local / "other/disk.hdd"}, below("images"), false, nullptr));
    EXPECT_EQ(readFile(onServer("images/disk.hdd")), data);

    Recorder down(10);
    ASSERT_TRUE(QXPShareConnection::getFiles({"images/disk.hdd"}, share, local / "down", false, &down)) << errorText();
    EXPECT_EQ(readFile(local / "down/disk.hdd"), data);
    ASSERT_GE(down.seen.size(), 5u);
    EXPECT_TRUE(std::is_sorted(down.seen.begin(), down.seen.end()));
    EXPECT_EQ(down.seen.back(), 100.0);

    // A local file is replaced only with the overwrite flag.
    writeFile(local / "down/disk.hdd", "mine");
    EXPECT_FALSE(QXPShareConnection::getFiles({"images/disk.hdd"}, share, local / "down", false, nullptr));
    EXPECT_EQ(readFile(local / "down/disk.hdd"), "mine");
    ASSERT_TRUE(QXPShareConnection::getFiles({"images/disk.hdd"}, share, local / "down", true, nullptr)) << errorText();
    EXPECT_EQ(readFile(local / "down/disk.hdd"), data);
}

TEST_F(SmbShare, FolderTreesGoBothWays) {
    writeFile(local / "vm1/disk.hdd", "disk");
    writeFile(local / "vm1/sub/nvram.dat", "nvram");
    ASSERT_TRUE(QXPShareConnection::createDir("tree", share)) << errorText();
    ASSERT_TRUE(QXPShareConnection::putFiles({local / "vm1"}, below("tree"), false, nullptr)) << errorText();
    EXPECT_EQ(readFile(onServer("tree/vm1/sub/nvram.dat")), "nvram");

    ASSERT_TRUE(QXPShareConnection::getFiles({"tree/vm1"}, share, local / "home", false, nullptr)) << errorText();
    EXPECT_EQ(readFile(local / "home/disk.hdd"), "disk");
    EXPECT_EQ(readFile(local / "home/sub/nvram.dat"), "nvram");
}

TEST_F(SmbShare, DirectoriesCreatedAndRemoved) {
    bool created = false;
    ASSERT_TRUE(QXPShareConnection::createDir("exports/vm1", share, &created)) << errorText();
    EXPECT_TRUE(created);
    EXPECT_TRUE(fs::is_directory(onServer("exports/vm1")));
    ASSERT_TRUE(QXPShareConnection::createDir("exports/vm1", share, &created)) << errorText();
    EXPECT_FALSE(created);

    // A folder goes only while it is empty: what others wrote into it stays.
    writeFile(local / "f.txt", "file");
    ASSERT_TRUE(QXPShareConnection::putFiles({local / "f.txt"}, below("exports\\vm1"), false, nullptr));
    EXPECT_FALSE(QXPShareConnection::removeDir("exports/vm1", share));
    EXPECT_EQ(readFile(onServer("exports/vm1/f.txt")), "file");
    fs::remove(onServer("exports/vm1/f.txt"));
    ASSERT_TRUE(QXPShareConnection::removeDir("exports/vm1", share)) << errorText();
    ASSERT_TRUE(QXPShareConnection::removeDir("exports", share)) << errorText();
    EXPECT_FALSE(fs::exists(onServer("exports")));
    EXPECT_FALSE(QXPShareConnection::removeDir("exports", share));

    // A folder that was there before: createDir says so, and a failed upload
    // into it leaves it and its contents alone.
    writeFile(onServer("keep/a.txt"), "old");
    ASSERT_TRUE(QXPShareConnection::createDir("keep", share, &created)) << errorText();
    EXPECT_FALSE(created);
    writeFile(local / "keep/a.txt", "new");
    writeFile(local / "keep/b.txt", "other");
    EXPECT_FALSE(QXPShareConnection::putFiles({local / "keep"}, share, false, nullptr));
    EXPECT_EQ(readFile(onServer("keep/a.txt")), "old");
    EXPECT_TRUE(fs::is_directory(onServer("keep")));

    // A file in the way of a folder.
    writeFile(onServer("plain"), "x");
    EXPECT_FALSE(QXPShareConnection::createDir("plain/sub", share, &created));
    EXPECT_FALSE(created);
}

TEST_F(SmbShare, AMissingFile) {
    EXPECT_FALSE(QXPShareConnection::checkFile(below("nothing\\here.iso")));
    EXPECT_NE(errorText().find("Can't find"), std::string::npos) << errorText();
    EXPECT_FALSE(QXPShareConnection::getFiles({"nothing.iso"}, share, local / "down", false, nullptr));
    EXPECT_NE(errorText().find("Can't find"), std::string::npos) << errorText();
    EXPECT_FALSE(fs::exists(local / "down/nothing.iso"));
    EXPECT_FALSE(QXPShareConnection::putFiles({local / "nothing.iso"}, share, false, nullptr));
}

TEST_F(SmbShare, HostileRequestPathsAreRefusedBeforeAnyNetworkCall) {
    // A backend whose server does not exist: any network call would fail with
    // "Can't reach"; the refusal must come first.
    QXPSmbShareBackend::Options options;
    options.port = smbtest::freeLoopbackPort();
    options.stateDir = *root + "/agent";
    QXPShareConnection::setBackend(std::make_shared<QXPSmbShareBackend>(options));
    writeFile(local / std::string("ctl\x01name"), "x");
    const char* names[] = {"../x", "/etc/passwd", "a/../../b", "a\\..\\..\\b", "ctl\x01name", "c:/x", "tab\tname"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(QXPShareConnection::getFiles({name}, share, local / "down", false, nullptr));
        EXPECT_NE(errorText().find("Invalid"), std::string::npos) << errorText();
        bool created = true;
        EXPECT_FALSE(QXPShareConnection::createDir(name, share, &created));
        EXPECT_NE(errorText().find("Invalid"), std::string::npos) << errorText();
        EXPECT_FALSE(created);
        EXPECT_FALSE(QXPShareConnection::removeDir(name, share));
        EXPECT_NE(errorText().find("Invalid"), std::string::npos) << errorText();
    }
    EXPECT_FALSE(QXPShareConnection::putFiles({local / std::string("ctl\x01name")}, share, false, nullptr));
    EXPECT_NE(errorText().find("Invalid"), std::string::npos) << errorText();
    EXPECT_FALSE(QXPShareConnection::check(QXPShareParams("\\\\127.0.0.1\\tpl\\a\x02", share.user, "")));
    EXPECT_EQ(errorText().find("Can't reach"), std::string::npos) << errorText();
}

TEST_F(SmbShare, HostileNamesListedByTheShareAreRefused) {
    const char* hostile[] = {"ctl\x01name", "back\\slash", "col:on"};
    for (const char* name : hostile) {
        SCOPED_TRACE(name);
        std::string folder = "hostile" + std::to_string(static_cast<int>(name[4]));
        writeFile(onServer(folder + "/" + name), "evil");
        writeFile(onServer(folder + "/good.txt"), "good");
        std::string dest = local / (folder + "-down");
        bool ok = QXPShareConnection::getFiles({folder}, share, dest, false, nullptr);
        // The fetch is refused (by the client library itself or by our check
        // of the listed names) or the name is left out; no file ever lands
        // outside the destination, and no name with a separator or control
        // character is created.
        if (!ok) {
            std::string text = errorText();
            EXPECT_TRUE(text.find("invalid name") != std::string::npos ||
                        text.find("Can't list '" + folder + "'") != std::string::npos)
                << text;
        } else {
            EXPECT_EQ(readFile(dest + "/good.txt"), "good");
        }
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(local.path())) {
            std::string n = e.path().filename().string();
            EXPECT_FALSE(hasControlCharacter(n)) << e.path();
            EXPECT_EQ(n.find('\\'), std::string::npos) << e.path();
        }
        EXPECT_FALSE(fs::exists(local / "slash"));
    }
}

TEST_F(SmbShare, NoLocalLinkIsFollowed) {
    writeFile(onServer("links/f.iso"), "from the share");
    writeFile(onServer("links/dir/g.txt"), "g");
    writeFile(local / "target.txt", "mine");
    fs::create_directories(local / "down");
    fs::create_symlink(local / "target.txt", local / "down/f.iso");
    fs::create_directories(local / "elsewhere");
    fs::create_symlink(local / "elsewhere", local / "down/dir");
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        EXPECT_FALSE(QXPShareConnection::getFiles({"links/f.iso"}, share, local / "down", overwrite, nullptr));
        EXPECT_EQ(readFile(local / "target.txt"), "mine");
        EXPECT_FALSE(QXPShareConnection::getFiles({"links"}, share, local / "down", overwrite, nullptr));
        EXPECT_TRUE(fs::is_empty(local / "elsewhere"));
    }
}

TEST_F(SmbShare, ConcurrentTransfers) {
    const int kThreads = 4;
    std::vector<std::string> data;
    for (int i = 0; i < kThreads; ++i) {
        data.push_back(patterned(512 * 1024 + static_cast<size_t>(i), static_cast<unsigned>(i + 1)));
        writeFile(local / ("up" + std::to_string(i) + "/f" + std::to_string(i)), data.back());
    }
    ASSERT_TRUE(QXPShareConnection::createDir("conc", share)) << errorText();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::string n = std::to_string(i);
            Recorder progress(25);
            if (!QXPShareConnection::putFiles({local / ("up" + n + "/f" + n)}, below("conc"), false, &progress) ||
                !QXPShareConnection::getFiles({"conc/f" + n}, share, local / ("down" + n), false, &progress) ||
                progress.seen.empty() || progress.seen.back() != 100.0)
                ++failures;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kThreads; ++i) {
        std::string n = std::to_string(i);
        EXPECT_EQ(readFile(onServer("conc/f" + n)), data[i]);
        EXPECT_EQ(readFile(local / ("down" + n + "/f" + n)), data[i]);
    }
}

TEST_F(SmbShare, AnUnreachableServerAnswersWithAClearText) {
    // A closed port, and a port that takes connections but never answers.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);

    struct Case {
        uint16_t port;
        const char* error;
    } cases[] = {
        {smbtest::freeLoopbackPort(), "Can't reach share '\\\\127.0.0.1\\tpl'"},
        {ntohs(a.sin_port), "Can't reach share '\\\\127.0.0.1\\tpl'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        QXPSmbShareBackend::Options options;
        options.port = c.port;
        options.timeoutMs = 1000;
        options.stateDir = *root + "/agent";
        QXPShareConnection::setBackend(std::make_shared<QXPSmbShareBackend>(options));
        EXPECT_FALSE(QXPShareConnection::check(share));
        EXPECT_NE(errorText().find(c.error), std::string::npos) << errorText();
    }
    ::close(silent);
}

TEST_F(SmbShare, ImagesAreReachableThroughAPrivateLocalCopy) {
    const std::string data = patterned(300000, 3);
    writeFile(onServer("iso/boot.iso"), data);
    std::string path;
    ASSERT_TRUE(QXPStaticConnections::add(below("iso\\boot.iso"), "vm-a", &path)) << errorText();
    EXPECT_EQ(readFile(path), data);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string folder = fs::path(path).parent_path().string();
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(folder.rfind(*root + "/agent/", 0), 0u) << folder;
    EXPECT_TRUE(QXPStaticConnections::isExist("vm-a"));

    QXPStaticConnections::remove("vm-a");
    EXPECT_FALSE(QXPStaticConnections::isExist("vm-a"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(folder));

    EXPECT_FALSE(QXPStaticConnections::add(below("iso\\missing.iso"), "vm-b", &path));
    EXPECT_FALSE(QXPStaticConnections::isExist("vm-b"));
}

// The lease of another agent's export, with what it says of its holder.
const char kOtherLease[] = "host qxp-other-node\nspace b n\nprocess 4242 777\nholder abcdefghijkl\nsince 1700000000\n";

// The monotonic clock leases are judged by: it stands still and moves only
// when the test moves it, so a slow machine's own seconds never count.
class MovedClock {
public:
    MovedClock() {
        QXPShareFolderLock::setClock([this] { return m_start + std::chrono::seconds(m_on.load()); });
    }
    ~MovedClock() { QXPShareFolderLock::setClock(nullptr); }
    void on(int seconds) { m_on += seconds; }

private:
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::atomic<int> m_on{0};
};

// Sets a file's time on the server's disk to this host's clock moved on by
// `seconds` (a share server whose clock is behind or ahead).
void timeAt(const std::string& path, int seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Another agent's lease is stale only once this process has seen it
// unchanged for 600 s of its own clock, however far the share's time of the
// file is behind or ahead of this host's; a renewal (a new time) starts the
// count again. Until then an export is refused with its holder and age, and
// afterwards it takes the lease over and leaves the other's image alone.
TEST_F(SmbShare, ALeaseIsStaleOnlyOnceSeenUnchangedForTenMinutesWhateverTheSharesClock) {
    MovedClock clock;
    const struct Skew {
        const char* folder;
        int seconds;  // the share's time of the lease against this host's clock
    } skews[] = {{"behind", -7200}, {"ahead", 7200}, {"instep", 0}};
    for (const Skew& skew : skews) {
        SCOPED_TRACE(skew.folder);
        const std::string folder = skew.folder, lease = onServer(folder + "/.export.lock");
        writeFile(onServer(folder + "/a.hdd"), "the other export's image");
        writeFile(lease, kOtherLease);
        timeAt(lease, skew.seconds);
        const auto refused = [&](int seen) {
            QXPShareFolderLock lock(share, folder);
            EXPECT_FALSE(lock.claim());
            EXPECT_EQ("another export is writing '" + folder +
                          "' (process 4242 on host 'qxp-other-node', its lock made 2023-11-14 22:13:20 UTC by that "
                          "host's clock and seen unchanged here for " + std::to_string(seen) + " s)",
                      errorText());
            EXPECT_EQ(kOtherLease, readFile(lease));
        };
        refused(0);
        clock.on(599);
        refused(599);
        timeAt(lease, skew.seconds + 60);  // its holder renewed it
        clock.on(599);
        refused(0);
        clock.on(600);
        {
            QXPShareFolderLock lock(share, folder);
            ASSERT_TRUE(lock.claim()) << errorText();
            EXPECT_NE(kOtherLease, readFile(lease));
            EXPECT_EQ(0u, readFile(lease).find("host "));
        }
        EXPECT_EQ(std::vector<std::string>{"a.hdd"}, namesIn(onServer(folder)));
        EXPECT_EQ("the other export's image", readFile(onServer(folder + "/a.hdd")));
    }
}

// An empty lease (a holder killed between its creation and its write) is
// judged by what was seen of it too; a folder where the lease belongs is
// removed when empty and refused when it holds anything.
TEST_F(SmbShare, AnEmptyLeaseOrAFolderInItsPlace) {
    MovedClock clock;
    writeFile(onServer("empty/a.hdd"), "earlier");
    writeFile(onServer("empty/.export.lock"), "");
    {
        QXPShareFolderLock lock(share, "empty");
        EXPECT_FALSE(lock.claim());
        EXPECT_EQ("another export is writing 'empty' (its lock file names no holder and seen unchanged here for 0 s)",
                  errorText());
    }
    clock.on(600);
    {
        QXPShareFolderLock lock(share, "empty");
        EXPECT_TRUE(lock.claim()) << errorText();
    }
    EXPECT_EQ(std::vector<std::string>{"a.hdd"}, namesIn(onServer("empty")));

    fs::create_directories(onServer("dir/.export.lock"));
    {
        QXPShareFolderLock lock(share, "dir");
        EXPECT_TRUE(lock.claim()) << errorText();
        EXPECT_TRUE(fs::is_regular_file(onServer("dir/.export.lock")));
    }
    EXPECT_EQ(std::vector<std::string>{}, namesIn(onServer("dir")));
    writeFile(onServer("dir/.export.lock/note"), "someone's");
    {
        QXPShareFolderLock lock(share, "dir");
        EXPECT_FALSE(lock.claim());
        EXPECT_EQ("'dir' holds a folder '.export.lock' where its lock file belongs, and the folder is not empty: "
                  "remove it by hand when no export writes into 'dir'",
                  errorText());
    }
    EXPECT_EQ("someone's", readFile(onServer("dir/.export.lock/note")));
}

// A renewal touches the lease's time and writes nothing into it. Once another
// agent has taken the lease over, the holder's renewal leaves it as it is and
// stops, its upload removes what it sent before anything takes a place, it
// puts back and removes nothing, and its release leaves the other's lease.
TEST_F(SmbShare, AHolderWhoseLeaseWasTakenOverRenamesAndRemovesNothing) {
    writeFile(onServer("fenced/a.hdd"), "the earlier export");
    writeFile(local / "a.hdd", "the new export");
    const std::string lease = onServer("fenced/.export.lock");
    QXPShareFolderLock lock(share, "fenced");
    ASSERT_TRUE(lock.claim()) << errorText();
    const std::string own = readFile(lease);
    struct stat before, after;
    ASSERT_EQ(0, ::stat(lease.c_str(), &before));
    timeAt(lease, -3600);
    const fs::file_time_type old = fs::last_write_time(lease);
    EXPECT_TRUE(lock.renew()) << errorText();
    EXPECT_EQ(own, readFile(lease));
    EXPECT_GT(fs::last_write_time(lease), old);
    ASSERT_EQ(0, ::stat(lease.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino) << "the lease was made anew";

    fs::remove(lease);
    writeFile(lease, kOtherLease);
    EXPECT_FALSE(lock.renew());
    EXPECT_EQ("the lock of 'fenced' was taken over", errorText());
    EXPECT_EQ(kOtherLease, readFile(lease));
    EXPECT_FALSE(QXPShareConnection::putFiles({local / "a.hdd"}, below("fenced"), true, nullptr,
                                              [&] { return lock.stillHeld(); }));
    EXPECT_NE(errorText().find("the lock of 'fenced' was taken over"), std::string::npos) << errorText();
    EXPECT_EQ("the earlier export", readFile(onServer("fenced/a.hdd")));
    writeFile(onServer("fenced/.a.hdd.part-0123456789ab"), "the other export's part");
    fs::rename(onServer("fenced/a.hdd"), onServer("fenced/.a.hdd.old-0123456789ab"));
    EXPECT_FALSE(lock.restoreEarlierCopies());
    EXPECT_FALSE(lock.removeLeftovers({"a.hdd"}));
    lock.release();
    EXPECT_EQ(kOtherLease, readFile(lease));
    EXPECT_EQ((std::vector<std::string>{".a.hdd.old-0123456789ab", ".a.hdd.part-0123456789ab", ".export.lock"}),
              namesIn(onServer("fenced")));
}

// A reader takes note of the folder before its first fetch and finds, after
// its last, whether an export wrote meanwhile: an image renamed into its
// place (of the same size, within the same second) or a lease that appeared.
// It waits for another agent's live lease within its time limit, and goes on
// when the lease goes.
TEST_F(SmbShare, AReaderWaitsForALiveLeaseAndSeesAnExportThatWroteMeanwhile) {
    writeFile(onServer("read/a.hdd"), "a-1");
    writeFile(onServer("read/b.hdd"), "b-1");
    const QXPShareParams folder = below("read");
    const std::string lease = onServer("read/.export.lock");
    {
        QXPShareFolderReader reader(folder);
        ASSERT_TRUE(reader.begin()) << errorText();
        ASSERT_TRUE(QXPShareConnection::getFiles({"read/a.hdd", "read/b.hdd"}, share, local / "one", false, nullptr));
        EXPECT_TRUE(reader.unchanged()) << errorText();
    }
    const struct Write {
        const char* what;
        std::function<void()> write;
    } writes[] = {
        {"an image renamed into its place",
         [&] {
             writeFile(onServer("read/.b.hdd.part-0123456789ab"), "b-2");
             fs::rename(onServer("read/.b.hdd.part-0123456789ab"), onServer("read/b.hdd"));
         }},
        {"a lease that appeared", [&] { writeFile(lease, kOtherLease); }},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.what);
        QXPShareFolderReader reader(folder);
        ASSERT_TRUE(reader.begin()) << errorText();
        w.write();
        EXPECT_FALSE(reader.unchanged());
        EXPECT_TRUE(reader.replaced());
        EXPECT_EQ("an export replaced 'read' while it was read", errorText());
    }
    {
        QXPShareFolderReader reader(folder, 1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(reader.begin());
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(0u, errorText().find("an export is writing 'read' (process 4242 on host 'qxp-other-node', its lock "
                                       "made 2023-11-14 22:13:20 UTC by that host's clock and seen unchanged here for "))
            << errorText();
        EXPECT_NE(errorText().find("; waited 1 s)"), std::string::npos) << errorText();
    }
    std::thread ends([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fs::remove(lease);
    });
    QXPShareFolderReader reader(folder, 30);
    EXPECT_TRUE(reader.begin()) << errorText();
    ends.join();
    EXPECT_TRUE(reader.unchanged()) << errorText();
}

// An earlier image that another client holds open (an import of another
// agent reading it) cannot be moved aside: the upload fails, names the file
// another client has open, and leaves the earlier images as they were.
TEST_F(SmbShare, AnUploadMeetingAnImageAnotherClientHoldsOpenSaysSo) {
    writeFile(onServer("busy/a.hdd"), "the earlier a");
    writeFile(onServer("busy/b.hdd"), "the earlier b");
    writeFile(local / "a.hdd", "the new a");
    writeFile(local / "b.hdd", "the new b");
    std::string where;
    std::unique_ptr<QXP::QXPShareSession> other = QXPShareConnection::open(share, where);
    ASSERT_TRUE(other) << errorText();
    std::unique_ptr<QXP::QXPShareFile> reading = other->openRead("busy/b.hdd");
    ASSERT_TRUE(reading) << errorText();
    EXPECT_FALSE(QXPShareConnection::putFiles({local / "a.hdd", local / "b.hdd"}, below("busy"), true, nullptr));
    EXPECT_NE(errorText().find("Can't rename 'busy/b.hdd' on share '\\\\127.0.0.1\\tpl': another client has "
                               "'busy/b.hdd' open"),
              std::string::npos)
        << errorText();
    reading.reset();
    EXPECT_EQ("the earlier a", readFile(onServer("busy/a.hdd")));
    EXPECT_EQ("the earlier b", readFile(onServer("busy/b.hdd")));
    EXPECT_EQ((std::vector<std::string>{"a.hdd", "b.hdd"}), namesIn(onServer("busy")));
}

// The server dies right after it moved an earlier image aside, before it
// answered: the upload's text names the hidden name the earlier copy may be
// kept under and the place that may be empty, and the server's disk holds
// just that.
TEST_F(SmbShare, AServerThatDiesWhileAnEarlierImageIsMovedAsideIsNamedInTheText) {
    smbtest::SmbServer dying(*root + "/dying");
    ASSERT_TRUE(dying.start()) << dying.error();
    // Its password is kept apart from the other server's, whose address is the same.
    QXP::QXPCredentialsStore::setDefaultPath(*root + "/dying/credentials");
    QXPSmbShareBackend::Options options;
    options.port = dying.port();
    options.timeoutMs = 2000;
    options.stateDir = *root + "/agent";
    class DiesOnRenameAside : public QXP::QXPShareBackend {
    public:
        DiesOnRenameAside(std::shared_ptr<QXP::QXPShareBackend> inner, smbtest::SmbServer& server)
            : m_inner(std::move(inner)), m_server(server) {}
        std::unique_ptr<QXP::QXPShareSession> open(const QXP::QXPUNCPath& unc, const std::string& user,
                                                   const std::string& password) override {
            std::unique_ptr<QXP::QXPShareSession> inner = m_inner->open(unc, user, password);
            if (!inner) return nullptr;
            class Session : public QXP::QXPShareSession {
            public:
                Session(std::unique_ptr<QXP::QXPShareSession> s, smbtest::SmbServer& server)
                    : m(std::move(s)), server(server) {}
                bool stat(const std::string& p, QXP::QXPShareEntry& e) override { return m->stat(p, e); }
                bool list(const std::string& p, std::vector<QXP::QXPShareEntry>& e) override { return m->list(p, e); }
                bool makeDir(const std::string& p) override { return m->makeDir(p); }
                bool remove(const std::string& p) override { return m->remove(p); }
                bool rename(const std::string& f, const std::string& t) override {
                    if (t.find(".old-") == std::string::npos) return m->rename(f, t);
                    const bool done = m->rename(f, t);
                    server.kill();
                    QXL::setErrorMessage("Can't rename '%s': %s", f.c_str(),
                                         done ? "the connection was reset" : QXL::getErrorMessage());
                    return false;
                }
                std::unique_ptr<QXP::QXPShareFile> openRead(const std::string& p) override { return m->openRead(p); }
                std::unique_ptr<QXP::QXPShareFile> openWrite(const std::string& p, bool o) override {
                    return m->openWrite(p, o);
                }
                bool touch(const std::string& p) override { return m->touch(p); }
                std::unique_ptr<QXP::QXPShareMount> mount(const std::string& p) override { return m->mount(p); }

            private:
                std::unique_ptr<QXP::QXPShareSession> m;
                smbtest::SmbServer& server;
            };
            return std::unique_ptr<QXP::QXPShareSession>(new Session(std::move(inner), m_server));
        }

    private:
        std::shared_ptr<QXP::QXPShareBackend> m_inner;
        smbtest::SmbServer& m_server;
    };
    QXPShareConnection::setBackend(
        std::make_shared<DiesOnRenameAside>(std::make_shared<QXPSmbShareBackend>(options), dying));
    const std::string folder = dying.shareFolder() + "/golden";
    writeFile(folder + "/b.hdd", "the earlier export");
    writeFile(local / "b.hdd", "the new export");
    const QXPShareParams golden("\\\\127.0.0.1\\tpl\\golden", dying.user(), dying.password());
    EXPECT_FALSE(QXPShareConnection::putFiles({local / "b.hdd"}, golden, true, nullptr));
    const std::string text = errorText();
    std::string kept;
    for (const std::string& name : namesIn(folder))
        if (name.rfind(".b.hdd.old-", 0) == 0) kept = name;
    ASSERT_FALSE(kept.empty()) << text;
    EXPECT_FALSE(fs::exists(folder + "/b.hdd"));
    EXPECT_EQ("the earlier export", readFile(folder + "/" + kept));
    EXPECT_NE(text.find("; the share failed while 'b.hdd' was moved aside: if no file is at 'b.hdd', its earlier copy "
                        "is kept as '" + kept + "'"),
              std::string::npos)
        << text;
}

bool fileContains(const fs::path& path, const std::string& text) {
    std::string content = readFile(path.string());
    return content.find(text) != std::string::npos;
}

TEST_F(SmbShare, APlantedPasswordIsOnlyInTheCredentialsStore) {
    const std::string secret = server->password();
    // Everything the process writes to its standard streams goes to a file of
    // the test's state folder for the time of the operations.
    std::string streams = *root + "/agent-streams.log";
    int out = ::open(streams.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    std::fflush(stdout);
    std::fflush(stderr);
    int savedOut = ::dup(1), savedErr = ::dup(2);
    ::dup2(out, 1);
    ::dup2(out, 2);

    std::vector<std::string> texts;
    {
        QXL::LogCapture log;
        // The password given once is stored, and later operations take it from the
        // store.
        std::string described = QXPShareConnection::convertToSamba(below("plant\\f.iso"));
        texts.push_back(described);
        QXPShareParams stored = QXPShareConnection::convertFromSamba(described);
        texts.push_back(stored.path + stored.user + stored.password);
        writeFile(onServer("plant/f.iso"), "image");
        writeFile(local / "up.txt", "up");
        Recorder progress(1);
        bool ok = QXPShareConnection::checkFile(stored) &&
                  QXPShareConnection::putFiles({local / "up.txt"}, below("plant"), false, &progress) &&
                  QXPShareConnection::getFiles({"plant/f.iso"}, share, local / "down", false, &progress);
        texts.push_back(ok ? "ok" : errorText());
        std::string path;
        if (QXPStaticConnections::add(stored, "vm-plant", &path)) QXPStaticConnections::remove("vm-plant");
        // Failures carry texts too.
        QXPShareConnection::check(QXPShareParams(share.path, "nobody-here", secret));
        texts.push_back(errorText());
        QXPShareConnection::check(QXPShareParams(share.path + "\\missing", share.user, secret));
        texts.push_back(errorText());
        for (const QXL::LogRecord& r : log.records()) texts.push_back(r.text);
        EXPECT_TRUE(ok) << texts[2];
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    ::close(out);

    for (const std::string& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
    std::string store = QXP::QXPCredentialsStore::instance().path();
    EXPECT_TRUE(fileContains(store, secret));
    int scanned = 0;
    for (const fs::path& top : {fs::path(*root), fs::path(local.path())}) {
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(top)) {
            if (!e.is_regular_file() || e.path() == store) continue;
            ++scanned;
            EXPECT_FALSE(fileContains(e.path(), secret)) << e.path();
        }
    }
    EXPECT_GT(scanned, 3);
}

}  // namespace

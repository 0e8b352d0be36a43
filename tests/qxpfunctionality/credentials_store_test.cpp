/*
 * Checks QXPCredentialsStore, which keeps one password per address and user pair in a file. It
 * creates missing folders with owner-only access. Each test uses a fresh TempDir. Stores are
 * reopened on the same path to show that entries persist, that a too-open file is narrowed with a
 * warning while lines it cannot parse are skipped, that failures set an error text without the
 * password, and that parallel writers lose nothing.
 */
#include "share_fixture.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLogCapture.h>

#include <sys/stat.h>
#include <thread>

using QXP::QXPCredentialsStore;

namespace {

class CredentialsStore : public ::testing::Test {
protected:
    TempDir tmp;
    // Two folders below the temporary one do not exist yet, so the first put has to create them.
    std::string file() const { return tmp / "a/b/credentials"; }
};

TEST_F(CredentialsStore, KeepsAnyTextPerAddressAndUserInAnOwnerOnlyFile) {
    QXPCredentialsStore store(file());
    // Tabs, newlines, percent signs and backslashes must come back byte for byte after reopening.
    const std::string odd = "tab\there\nnew line %41 \\ 100%";
    ASSERT_TRUE(store.put("\\\\srv\\share", "bob", odd));
    ASSERT_TRUE(store.put("\\\\srv\\share", "b\tob", "second"));
    ASSERT_TRUE(store.put("\\\\srv\\other", "bob", "third"));
    // A second put for the same pair replaces the password, and a user containing a tab is its own
    // key.
    ASSERT_TRUE(store.put("\\\\srv\\other", "bob", "third-replaced"));

    QXPCredentialsStore reopened(file());
    std::string password;
    ASSERT_TRUE(reopened.get("\\\\srv\\share", "bob", password));
    EXPECT_EQ(odd, password);
    ASSERT_TRUE(reopened.get("\\\\srv\\share", "b\tob", password));
    EXPECT_EQ("second", password);
    ASSERT_TRUE(reopened.get("\\\\srv\\other", "bob", password));
    EXPECT_EQ("third-replaced", password);
    // A failed get returns false and leaves the output string untouched.
    password = "untouched";
    EXPECT_FALSE(reopened.get("\\\\srv\\share", "eve", password));
    EXPECT_EQ("untouched", password);

    struct stat st;
    ASSERT_EQ(0, ::stat(file().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat((tmp / "a").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // Nothing but the store itself is left in its folder.
    int entries = 0;
    // Exactly one entry means no temporary or side file remains beside the store.
    for (auto& e : std::filesystem::directory_iterator(tmp / "a/b")) (void)e, ++entries;
    EXPECT_EQ(1, entries);
}

TEST_F(CredentialsStore, AFileOpenToOthersIsClosedToThemAndForeignLinesAreSkipped) {
    writeFile(file(), "# qxp share credentials 1\nnot an entry\n\\\\srv\\share\tbob\tpw\n");
    ::chmod(file().c_str(), 0644);
    // The capture collects log lines in this scope, so the warning about the open mode can be
    // checked, and so can the absence of the password text.
    QXL::LogCapture capture;
    QXPCredentialsStore store(file());
    std::string password;
    ASSERT_TRUE(store.get("\\\\srv\\share", "bob", password));
    EXPECT_EQ("pw", password);
    struct stat st;
    ASSERT_EQ(0, ::stat(file().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_TRUE(capture.contains("was open to other users", QXL::LOG_WARNING));
    EXPECT_FALSE(capture.contains("pw\n"));
}

TEST_F(CredentialsStore, AnUnwritablePlaceFailsWithATextWithoutThePassword) {
    writeFile(tmp / "blocker", "x");
    // A regular file stands where a folder is needed, so put fails.
    QXPCredentialsStore store(tmp / "blocker/credentials");
    EXPECT_FALSE(store.put("\\\\srv\\share", "bob", "pw-secret"));
    EXPECT_NE(std::string(), QXL::getErrorMessage());
    EXPECT_EQ(std::string::npos, std::string(QXL::getErrorMessage()).find("pw-secret"));
}

// Eight threads each write 20 entries through their own store object on one file. All 160 entries
// must be readable afterwards, so no put may overwrite another's work.
TEST_F(CredentialsStore, ConcurrentWritersLoseNoEntry) {
    const int threads = 8, each = 20;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, t] {
            QXPCredentialsStore store(file());
            for (int i = 0; i < each; ++i)
                store.put("\\\\srv\\share" + std::to_string(t), "user" + std::to_string(i), "pw" + std::to_string(i));
        });
    }
    for (auto& w : workers) w.join();
    QXPCredentialsStore store(file());
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < each; ++i) {
            std::string password;
            ASSERT_TRUE(store.get("\\\\srv\\share" + std::to_string(t), "user" + std::to_string(i), password));
            EXPECT_EQ("pw" + std::to_string(i), password);
        }
}

}  // namespace

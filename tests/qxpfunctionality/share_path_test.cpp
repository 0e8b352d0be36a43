#include "share_fixture.h"

#include <QXL/QXLLogCapture.h>

#include <sys/stat.h>

using QXP::QXPShareConnection;
using QXP::QXPShareParams;

namespace {

struct PathCase {
    const char* path;
    bool unc;
    bool samba;
};

TEST(SharePath, RecognisesUNCAndSambaForms) {
    const PathCase cases[] = {
        {"\\\\srv\\share", true, false},
        {"\\\\srv\\share\\dir\\f.iso", true, false},
        {"\\\\srv\\share/dir/f.iso", true, false},
        {"\\\\srv", false, false},
        {"\\\\srv\\", false, false},
        {"\\\\\\share\\f", false, false},
        {"\\\\srv\\share\\..\\other\\f", false, false},
        {"//srv/share/f", false, false},
        {"C:\\dir\\f.iso", false, false},
        {"/var/images/f.iso", false, false},
        {"", false, false},
        {"smb://srv/share/f.iso", false, true},
        {"SMB://srv/share", false, true},
        {"smb:/srv/share", false, false},
        {"smb:", false, false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.unc, QXPShareConnection::isUNCPath(c.path));
        EXPECT_EQ(c.samba, QXPShareConnection::isSambaPath(c.path));
    }
}

TEST(SharePath, SplitsOffTheLastElement) {
    struct Case {
        const char* path;
        const char* head;
        const char* last;
        bool found;
    } cases[] = {
        {"\\\\srv\\share\\dir\\f.iso", "\\\\srv\\share\\dir", "f.iso", true},
        {"\\\\srv\\share\\vm1\\", "\\\\srv\\share", "vm1", true},
        {"/var/vm/disk.hdd", "/var/vm", "disk.hdd", true},
        {"/disk.hdd", "/", "disk.hdd", true},
        {"disk.hdd", "", "disk.hdd", true},
        {"a//b", "a", "b", true},
        {"smb://u@srv/share/f.iso", "smb://u@srv/share", "f.iso", true},
        {"", "", "", false},
        {"/", "/", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string head = "junk", last = "junk";
        EXPECT_EQ(c.found, QXPShareConnection::splitPath(c.path, head, last));
        EXPECT_EQ(c.head, head);
        EXPECT_EQ(c.last, last);
    }
}

TEST(SharePath, CanonizesLocalAndUNCPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"/var//vm/./a/../b.pvm/", "/var/vm/b.pvm"},
        {"/..", "/"},
        {"/", "/"},
        {"rel/./x/..", "rel"},
        {"../up", "../up"},
        {"\\\\srv\\share/dir//f\\", "\\\\srv\\share\\dir\\f"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, QXPShareConnection::canonizePath(c.first)) << c.first;
}

class SambaPath : public ShareFixture {};

TEST_F(SambaPath, ConvertsFromSambaOverATableOfAddresses) {
    struct Case {
        const char* text;
        const char* path;  // "" for refused input
        const char* user;
        const char* password;
    } cases[] = {
        {"smb://srv/share/dir/f.iso", "\\\\srv\\share\\dir\\f.iso", "", ""},
        {"smb://srv/share", "\\\\srv\\share", "", ""},
        {"smb://bob@srv/share/f.iso", "\\\\srv\\share\\f.iso", "bob", ""},
        {"smb://DOM%5Cbob@srv/share/f.iso", "\\\\srv\\share\\f.iso", "DOM\\bob", ""},
        // Addresses written before passwords moved to the store still read; the
        // password goes to the store (see below), not into the parameters.
        {"smb://bob:pw%40x@srv/share/f.iso", "\\\\srv\\share\\f.iso", "bob", ""},
        // A UNC path whose "\\" was replaced by "smb://" keeps its backslashes.
        {"smb://srv\\share\\dir\\f.iso", "\\\\srv\\share\\dir\\f.iso", "", ""},
        {"smb://srv", "", "", ""},
        {"smb://srv/", "", "", ""},
        {"smb:///share/f.iso", "", "", ""},
        {"smb://bob@/share/f.iso", "", "", ""},
        {"smb://srv/share/../../etc/passwd", "", "", ""},
        {"\\\\srv\\share\\f.iso", "", "", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QXPShareParams p = QXPShareConnection::convertFromSamba(c.text);
        EXPECT_EQ(c.path, p.path);
        EXPECT_EQ(*c.path == 0, p.isEmpty());
        EXPECT_EQ(c.user, p.user);
        EXPECT_EQ(c.password, p.password);
    }
}

// What a request's share address with its own user and password comes to:
// the address's UNC path, the request's user and password over those written
// in the address, no password of the address in the path.
TEST_F(SambaPath, AccessOfAnAddressTakesTheGivenUserAndPasswordFirst) {
    struct Case {
        const char* address;
        const char* user;
        const char* password;
        QXPShareParams expected;
    } cases[] = {
        {"smb://srv/share/dir", "", "", {"\\\\srv\\share\\dir", "", ""}},
        {"smb://bob@srv/share", "", "", {"\\\\srv\\share", "bob", ""}},
        {"smb://bob@srv/share", "alice", "given", {"\\\\srv\\share", "alice", "given"}},
        {"smb://bob@srv/share", "", "given", {"\\\\srv\\share", "bob", "given"}},
        // A password written in the address goes to the store, not along.
        {"smb://bob:in-address@srv/share", "", "", {"\\\\srv\\share", "bob", ""}},
        // An address that does not parse is kept, without its password.
        {"smb://bob:in-address@srv", "", "", {"smb://bob@srv", "", ""}},
        {"SMB://srv/share", "u", "", {"\\\\srv\\share", "u", ""}},
        {"\\\\srv\\share\\dir", "u", "p", {"\\\\srv\\share\\dir", "u", "p"}},
        {"/local/store", "", "", {"/local/store", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const QXPShareParams p = QXPShareConnection::accessOf(c.address, c.user, c.password);
        EXPECT_EQ(c.expected.path, p.path);
        EXPECT_EQ(c.expected.user, p.user);
        EXPECT_EQ(c.expected.password, p.password);
    }
    std::string stored;
    ASSERT_TRUE(QXP::QXPCredentialsStore::instance().get("\\\\srv\\share", "bob", stored));
    EXPECT_EQ("in-address", stored);
}

TEST_F(SambaPath, ConvertsToSambaWithoutPasswordAndBackLosslessly) {
    struct Case {
        QXPShareParams params;
        const char* text;
    } cases[] = {
        {{"\\\\srv\\share\\dir\\f.iso", "bob", ""}, "smb://bob@srv/share/dir/f.iso"},
        {{"\\\\srv\\share\\f.iso", "", ""}, "smb://srv/share/f.iso"},
        {{"\\\\srv\\share/f.iso", "DOM\\bob", ""}, "smb://DOM%5Cbob@srv/share/f.iso"},
        {{"\\\\srv\\share\\f.iso", "a@b:c/d%", ""}, "smb://a%40b%3Ac%2Fd%25@srv/share/f.iso"},
        {{"\\\\srv\\share\\f.iso", "bob", "hidden"}, "smb://bob@srv/share/f.iso"},
        {{"/local/f.iso", "bob", ""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = QXPShareConnection::convertToSamba(c.params);
        EXPECT_EQ(c.text, text);
        if (text.empty()) continue;
        QXPShareParams back = QXPShareConnection::convertFromSamba(text);
        EXPECT_EQ(QXPShareConnection::canonizePath(c.params.path), back.path);
        EXPECT_EQ(c.params.user, back.user);
        EXPECT_EQ("", back.password);  // never read back into a record
    }
}

TEST_F(SambaPath, PasswordGoesToTheStoreKeyedByShareAndUserNeverIntoTextOrLog) {
    QXL::LogCapture capture;
    std::string text = QXPShareConnection::convertToSamba({"\\\\SRV\\Share\\iso\\f.iso", "bob", "p4ss-word"});
    EXPECT_EQ(std::string::npos, text.find("p4ss-word"));
    EXPECT_EQ("", QXPShareConnection::convertFromSamba(text).password);

    struct stat st;
    ASSERT_EQ(0, ::stat((tmp / "state/credentials").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat((tmp / "state").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    // Kept under the share address in lower case and the user; another user or
    // another share has none.
    QXP::QXPCredentialsStore& store = QXP::QXPCredentialsStore::instance();
    std::string password;
    ASSERT_TRUE(store.get("\\\\srv\\share", "bob", password));
    EXPECT_EQ("p4ss-word", password);
    EXPECT_FALSE(store.get("\\\\srv\\share", "eve", password));
    EXPECT_FALSE(store.get("\\\\srv\\other", "bob", password));
    // A newer password replaces the stored one; an address without one keeps it.
    QXPShareConnection::convertToSamba({"\\\\srv\\share\\f.iso", "bob", "newer"});
    QXPShareConnection::convertToSamba({"\\\\srv\\share\\g.iso", "bob", ""});
    ASSERT_TRUE(store.get("\\\\srv\\share", "bob", password));
    EXPECT_EQ("newer", password);

    for (const QXL::LogRecord& r : capture.records()) {
        EXPECT_EQ(std::string::npos, r.text.find("p4ss-word")) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find("newer")) << r.text;
    }
}

TEST_F(SambaPath, AnOldAddressWithAPasswordMovesItToTheStore) {
    writeFile(tmp / "srv/share/iso/f.iso", "image");
    QXPShareParams p = QXPShareConnection::convertFromSamba("smb://alice:s3cret@srv/share/iso/f.iso");
    EXPECT_EQ("alice", p.user);
    EXPECT_EQ("", p.password);
    std::string stored;
    ASSERT_TRUE(QXP::QXPCredentialsStore::instance().get("\\\\srv\\share", "alice", stored));
    EXPECT_EQ("s3cret", stored);
    EXPECT_TRUE(QXPShareConnection::checkFile(p));  // the share is reached with the stored password
}

TEST_F(SambaPath, AnUnwritableStoreStillGivesTheAddressAndLogsNoSecret) {
    writeFile(tmp / "blocker", "a file where the store's folder should be");
    QXP::QXPCredentialsStore::setDefaultPath(tmp / "blocker/credentials");
    QXL::LogCapture capture;
    EXPECT_EQ("smb://bob@srv/share/f.iso", QXPShareConnection::convertToSamba({"\\\\srv\\share\\f.iso", "bob", "pw-1"}));
    EXPECT_TRUE(capture.contains("Couldn't store the password of user 'bob'"));
    EXPECT_FALSE(capture.contains("pw-1"));
    // An old address keeps its password with the parameters when it cannot be moved.
    EXPECT_EQ("pw-2", QXPShareConnection::convertFromSamba("smb://bob:pw-2@srv/share/f.iso").password);
}

}  // namespace

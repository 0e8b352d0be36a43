#include "share_fixture.h"

#include <QXL/QXLLogCapture.h>

#include <sys/stat.h>

#include <filesystem>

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
        // Addresses written before passwords moved to the store still read,
        // with their password.
        {"smb://bob:pw%40x@srv/share/f.iso", "\\\\srv\\share\\f.iso", "bob", "pw@x"},
        {"smb://bob:p@ss:w#d?;x y@srv/share/f.iso", "\\\\srv\\share\\f.iso", "bob", "p@ss:w#d?;x y"},
        {"smb://bob:pa%2Fss%5Cw@srv/share", "\\\\srv\\share", "bob", "pa/ss\\w"},
        // A separator in a password written as it is ends the user part
        // early: what is left is no server or share name.
        {"smb://bob:pa/ss@srv/share/f.iso", "", "", ""},
        {"smb://bob:pa\\ss@srv/share/f.iso", "", "", ""},
        {"smb://DOM\\bob:pw@srv/share/f.iso", "", "", ""},
        {"smb://srv:445/share", "", "", ""},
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
// in the address, no password of the address in the path. Nothing is stored:
// a password goes to the store only once its share has taken it.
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
        // A password written in the address goes along with the parameters.
        {"smb://bob:in-address@srv/share", "", "", {"\\\\srv\\share", "bob", "in-address"}},
        {"smb://bob:in-address@srv/share", "", "given", {"\\\\srv\\share", "bob", "given"}},
        // An address that does not parse keeps nothing up to its last '@'.
        {"smb://bob:in-address@srv", "", "", {"srv", "", ""}},
        {"smb://bob:in/address@srv/share/x", "u", "", {"srv/share/x", "u", ""}},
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
    EXPECT_FALSE(std::filesystem::exists(tmp / "state/credentials"));
}

// The address as texts show it: never a password, and for an address that
// does not parse nothing that could be one.
TEST_F(SambaPath, WithoutPasswordShowsNoPartOfAPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"smb://bob:pw-1@srv/share/f.iso", "smb://bob@srv/share/f.iso"},
        {"smb://bob:p@ss:w@srv/share", "smb://bob@srv/share"},
        {"smb://DOM%5Cbob:pw-1@srv/share", "smb://DOM%5Cbob@srv/share"},
        {"smb://bob@srv/share", "smb://bob@srv/share"},
        {"smb://srv/share", "smb://srv/share"},
        {"smb://root:p/w-secret@host/tpl/y", "host/tpl/y"},
        {"smb://root:p\\w-secret@host/tpl/y", "host/tpl/y"},
        {"smb://root:pw-1@host", "host"},
        {"smb://root:pw-1/host/share", ""},
        {"smb://files", "smb://files"},
        {"\\\\srv\\share", "\\\\srv\\share"},
        {"/local/f.iso", "/local/f.iso"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, QXPShareConnection::withoutPassword(c.first)) << c.first;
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

// An address written before passwords moved to the store keeps its password
// (a raw one with any reserved character reads back when it is written
// escaped) until a share operation with it succeeds; then it is in the store,
// keyed by the share address in lower case and the user.
TEST_F(SambaPath, AnOldAddressCarriesItsPasswordUntilTheShareTakesIt) {
    for (const char* password : {"s3cret", "s3/c\\r@e:t%2 #?;x"}) {
        SCOPED_TRACE(password);
        const QXPShareParams given("\\\\SRV\\Share\\iso\\f.iso", "alice", password);
        const std::string address = QXPShareConnection::convertToSambaKeepingPassword(given);
        EXPECT_EQ(0u, address.find("smb://alice:")) << address;
        EXPECT_EQ(address.size() - std::string("@SRV/Share/iso/f.iso").size(), address.find("@SRV/Share/iso/f.iso"));
        EXPECT_EQ("smb://alice@SRV/Share/iso/f.iso", QXPShareConnection::convertToSamba(given));
        const QXPShareParams back = QXPShareConnection::convertFromSamba(address);
        EXPECT_EQ("\\\\SRV\\Share\\iso\\f.iso", back.path);
        EXPECT_EQ("alice", back.user);
        EXPECT_EQ(password, back.password);
    }
    writeFile(tmp / "srv/share/iso/f.iso", "image");
    const QXPShareParams p = QXPShareConnection::convertFromSamba("smb://alice:s3cret@srv/share/iso/f.iso");
    EXPECT_EQ("s3cret", p.password);
    EXPECT_FALSE(std::filesystem::exists(tmp / "state/credentials")) << "parsing stores nothing";
    EXPECT_TRUE(QXPShareConnection::checkFile(p));
    struct stat st;
    ASSERT_EQ(0, ::stat((tmp / "state/credentials").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat((tmp / "state").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    QXP::QXPCredentialsStore& store = QXP::QXPCredentialsStore::instance();
    std::string password;
    ASSERT_TRUE(store.get("\\\\srv\\share", "alice", password));
    EXPECT_EQ("s3cret", password);
    EXPECT_FALSE(store.get("\\\\srv\\share", "eve", password));
    EXPECT_FALSE(store.get("\\\\srv\\other", "alice", password));
    EXPECT_TRUE(QXPShareConnection::checkFile(QXPShareConnection::convertFromSamba("smb://alice@srv/share/iso/f.iso")));
}

// A share taken with a password the store cannot keep still works; the
// warning names the user and the share, never the password.
TEST_F(SambaPath, AnUnwritableStoreStillReachesTheShareAndLogsNoSecret) {
    writeFile(tmp / "blocker", "a file where the store's folder should be");
    QXP::QXPCredentialsStore::setDefaultPath(tmp / "blocker/credentials");
    QXL::LogCapture capture;
    EXPECT_TRUE(QXPShareConnection::check({"\\\\srv\\share", "alice", "s3cret"}));
    EXPECT_TRUE(capture.contains("Couldn't store the password of user 'alice' for share '\\\\srv\\share'"));
    EXPECT_FALSE(capture.contains("s3cret"));
    EXPECT_FALSE(QXPShareConnection::keepPassword({"\\\\srv\\share", "alice", "s3cret"}));
}

}  // namespace

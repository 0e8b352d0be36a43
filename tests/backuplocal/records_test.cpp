// The records of a backup: information items and their text form, the
// options and their element types, the backup storage's names and locations,
// and the server's backup tree read safely.
#include "QXPBackupTree.h"

#include <QXPFunctionality/QXPBackupOptions.h>

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "../support/test_dirs.h"

namespace {

namespace fs = std::filesystem;

// Builds a message through the factory, inside a shared_ptr whose deleter calls destroy() instead
// of delete. init(0) runs before any iterator is made over the message.
std::shared_ptr<QXL::QXLMessage> newMessage()
{
    std::shared_ptr<QXL::QXLMessage> m(QXL::QXLMessage::getFactory()->createNew(),
                                       [](QXL::QXLMessage* p) { p->destroy(); });
    m->init(0);
    return m;
}

// Shorthand for a QXLInfo with the given value and name. The name defaults to "i", and every item
// built here passes true as the third constructor argument.
QXL::QXLInfo item(const std::string& value, const std::string& name = "i")
{
    return QXL::QXLInfo(value, name, true);
}

// Each case checks both toString overloads. The out-parameter form must return 0 and replace the
// seeded "before" text, and the returning form must give the same string. Two parameters named x
// join with a comma, giving "a1,2b". "%%x%" pairs its first two percents as an empty name that
// expands to nothing, leaving "x%". A parameter's own placeholders expand inside its value.
TEST(InfoText, ExpandsPlaceholdersFromParameters)
{
    QXL::QXLInfo twoX = item("a%x%b");
    twoX.addParameter(item("1", "x"));
    twoX.addParameter(item("2", "x"));
    QXL::QXLInfo nested = item("<%y%>");
    QXL::QXLInfo y = item("[%z%]", "y");
    y.addParameter(item("deep", "z"));
    nested.addParameter(y);
    const struct {
        const char* name;
        QXL::QXLInfo info;
        const char* expect;
    } cases[] = {
        {"two parameters of one name", twoX, "a1,2b"},
        {"a lone percent stays", item("50%"), "50%"},
        {"a name without parameters expands to nothing", item("a%none%b"), "ab"},
        {"pairs from left to right", item("%%x%"), "x%"},
        {"nested parameters expand too", nested, "<[deep]>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output is seeded with "before" so the check proves that toString replaces the text
        // instead of appending to it.
        std::string text = "before";
        EXPECT_EQ(0, c.info.toString(text));
        EXPECT_EQ(c.expect, text);
        EXPECT_EQ(c.expect, c.info.toString());
    }
}

// chain(n) builds n infos. Each level is "%p%" with the level below as its parameter p, and the
// innermost is "end". At MAX_TEXT_DEPTH levels the text resolves to "end"; one more level makes
// toString fail with -1.
TEST(InfoText, DepthAndSizeAreCapped)
{
    // 16 levels expand; 17 do not.
    auto chain = [](int levels) {
        QXL::QXLInfo leaf = item("end", "p");
        for (int i = 1; i < levels; ++i) {
            QXL::QXLInfo up = item("%p%", "p");
            up.addParameter(leaf);
            leaf = up;
        }
        return leaf;
    };
    std::string text;
    EXPECT_EQ(0, chain(QXL::QXLInfo::MAX_TEXT_DEPTH).toString(text));
    EXPECT_EQ("end", text);
    // The output is reset to "kept" so the failing calls below are seen to leave it untouched.
    text = "kept";
    EXPECT_EQ(-1, chain(QXL::QXLInfo::MAX_TEXT_DEPTH + 1).toString(text));
    EXPECT_EQ("kept", text);
    // The failure message must name the depth limit itself.
    EXPECT_NE(std::string::npos, std::string(QXL::getErrorMessage()).find("deeper than 16"));

    // Each level doubles the text: 8 levels of 1 KiB reach 128 KiB.
    QXL::QXLInfo big = item(std::string(1024, 'x'), "p");
    // Each wrapper is "%p%%p%" with the previous info as p, so every pass doubles the expanded
    // length of the 1024-character leaf. After eight passes the text is too large to expand.
    for (int i = 0; i < 8; ++i) {
        QXL::QXLInfo up = item("%p%%p%", "p");
        up.addParameter(big);
        big = up;
    }
    // A size overflow fails just as a depth overflow does: -1, the out-parameter unchanged, and an
    // empty string from the returning overload.
    EXPECT_EQ(-1, big.toString(text));
    EXPECT_EQ("kept", text);
    EXPECT_EQ("", big.toString());
}

// Writes an info whose value is a placeholder under element 1134. It checks the child element's
// type namespace and type id, then reads the info back: the name survives, and toString still
// expands %backupID% from the stored parameter.
TEST(InfoWriter, WritesNamespace292Type161AndReadsBack)
{
    QXL::QXLInfo info = item("%backupID%", "metadata");
    info.addParameter(item("{id}", "backupID"));
    auto m = newMessage();
    QXL::QXLMessageIterator it(m.get());
    ASSERT_EQ(0, it.putObj(info, 1134));
    // enterChild only lets the type of the element be inspected. leaveChild returns the iterator
    // to the parent, so getObj can look up 1134 from the top again.
    ASSERT_EQ(0, it.enterChild(1134));
    EXPECT_EQ(292, it.getTypeNamespaceId());
    EXPECT_EQ(161, it.getTypeId());
    it.leaveChild();
    QXL::QXLInfo read;
    ASSERT_EQ(0, it.getObj(read, 1134));
    EXPECT_EQ("metadata", read.name);
    EXPECT_EQ("{id}", read.toString());
}

// Checks the defaults of fresh options (empty strings, port 0). Checks that restore and backup
// options are written with their own type names in QXPBackupNamespace. Checks that the session
// never appears literally in the message text, and that optional operation members read back as
// specified only when they were set.
TEST(BackupOptions, ElementTypesDefaultsAndRoundTrip)
{
    QXP::QXPBackupOptions fresh;
    EXPECT_EQ("", fresh.targetAddress);
    EXPECT_EQ("", fresh.session);
    EXPECT_EQ(0, fresh.port);

    QXP::QXPRestoreOptions restore;
    restore.targetAddress = "10.0.0.7";
    restore.session = "{s3cr3t}";
    restore.port = 64000;
    restore.operation.keepCount = 3;
    QXP::QXPBackupOptions backup;
    backup.replace = true;
    auto m = newMessage();
    QXL::QXLMessageIterator it(m.get());
    ASSERT_EQ(0, it.putObj(restore, 1260));
    ASSERT_EQ(0, it.putObj(backup, 1261));
    // Both objects sit in one message under different ids, so one loop can compare each element's
    // type name against the expected name.
    for (int id : {1260, 1261}) {
        ASSERT_EQ(0, it.enterChild(id));
        EXPECT_EQ(std::string(QXP::QXPBackupNamespace) + ":" + (id == 1260 ? "restore_optionsType" : "backup_optionsType"),
                  it.getTypeName());
        it.leaveChild();
    }
    // The message's text form is searched for the literal session; finding it fails the test.
    EXPECT_EQ(std::string::npos, m->toString().find("{s3cr3t}")) << "the session travels Base64-coded";

    QXP::QXPRestoreOptions read;
    ASSERT_EQ(0, it.getObj(read, 1260));
    EXPECT_EQ("10.0.0.7", read.targetAddress);
    EXPECT_EQ("{s3cr3t}", read.session);
    EXPECT_EQ(64000, read.port);
    // keepCount was set before writing, so it comes back specified with 3. backupType was never
    // set, so it stays unspecified.
    ASSERT_TRUE(read.operation.keepCount.isSpecified());
    EXPECT_EQ(3, read.operation.keepCount.get());
    EXPECT_FALSE(read.operation.backupType.isSpecified());

    // Written without the members of this plug-in set: they read as empty and 0.
    QXL::QXLBackupOptions plain;
    // A plain QXLBackupOptions has no address, session or port. Reading it into options whose port
    // was preset to 9 yields 0, so getObj resets members that are absent instead of keeping
    // earlier values.
    ASSERT_EQ(0, it.putObj(plain, 1262));
    QXP::QXPBackupOptions fromPlain;
    fromPlain.port = 9;
    ASSERT_EQ(0, it.getObj(fromPlain, 1262));
    EXPECT_EQ(0, fromPlain.port);
}

// Each test gets a folder under the program state folder, named after the test. The folder is
// emptied and then recreated with roots/tenant and elsewhere. The storage is configured with the
// default folder and roots as its only root; TearDown clears that configuration for later tests.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = qxptest::programStateFolder() / "storage" / test->name();
        std::error_code ec;
        // remove_all takes an error_code so that a folder that does not exist yet causes no throw.
        fs::remove_all(dir, ec);
        fs::create_directories(dir / "roots" / "tenant");
        fs::create_directories(dir / "elsewhere");
        QXL::QXLBackupStorageMLocal::configure((dir / "default").string(), {(dir / "roots").string()});
    }
    void TearDown() override { QXL::QXLBackupStorageMLocal::configure("", {}); }

    fs::path dir;
    // Built with an empty access-provider pointer. Calls that pass a null location go to the
    // configured default folder.
    QXL::QXLBackupStorageMLocal storage{QXL::QXLAccessProviderSP()};
};

// Ids with separators, "..", an embedded NUL or a percent escape must each store and read back
// under the exact name, with the storage type parameter "local". Every file written must sit
// directly in the default folder.
TEST_F(StorageTest, NamesStayInsideTheirFolder)
{
    const std::string vm = "5d1b7c2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
    // The three-argument constructor keeps the embedded NUL; the bare literal would stop before
    // it.
    for (const std::string& id : {std::string("{a}"), std::string("../../escape"), std::string("a/b"),
                                  std::string(".."), std::string("x\0y", 3), std::string("%41")}) {
        SCOPED_TRACE(id);
        const std::string name = vm + "@" + id;
        ASSERT_EQ(0, storage.setObjectInfo(name, item(id, "backupID"), nullptr)) << QXL::getErrorMessage();
        QXL::QXLBackup record;
        ASSERT_EQ(0, storage.getObjectInfo(name, record, nullptr));
        EXPECT_EQ(name, record.name);
        const QXL::QXLInfo* type = record.parameters.getParameter(QXL::QXLBackupStorageMLocal::storageTypeParameter);
        ASSERT_NE(nullptr, type);
        EXPECT_EQ("local", type->value);
    }
    std::vector<std::string> names;
    ASSERT_EQ(0, storage.getList(vm, names, true, nullptr));
    // Six distinct ids give six listed names for the VM.
    EXPECT_EQ(6u, names.size());
    // The whole test folder is walked. Any regular file whose parent is not the default folder
    // means a name reached another folder.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            EXPECT_EQ((dir / "default").string(), entry.path().parent_path().string()) << entry.path();
        }
    }
}

// Each item stored takes its folder's next sequence number (one the caller
// gives is not taken); a counter that is lost or damaged goes on from the
// highest number the items carry; stores from several threads each take a
// number of their own.
TEST_F(StorageTest, EachStoredItemTakesTheNextSequenceNumberOfItsFolder)
{
    const std::string vm = "5d1b7c2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
    // Reads the stored record of one id and extracts its number with sequenceOf.
    const auto sequence = [&](const std::string& id, const QXL::QXLDSLocation* location = nullptr) {
        QXL::QXLBackup record;
        EXPECT_EQ(0, storage.getObjectInfo(vm + "@" + id, record, location)) << id;
        return QXL::QXLBackupStorageMLocal::sequenceOf(record.parameters);
    };
    // Every item is given a sequence parameter of "999". The expected numbers 1, 2, 3 show that
    // the storage sets its own number instead.
    const auto store = [&](const std::string& id, const QXL::QXLDSLocation* location = nullptr) {
        QXL::QXLInfo info = item(id, "backupID");
        info.addParameter(QXL::QXLInfo("999", QXL::QXLBackupStorageMLocal::sequenceParameter, true));
        EXPECT_EQ(0, storage.setObjectInfo(vm + "@" + id, info, location)) << QXL::getErrorMessage();
    };
    for (const char* id : {"{a}", "{b}", "{c}"})
        store(id);
    EXPECT_EQ(1u, sequence("{a}"));
    EXPECT_EQ(2u, sequence("{b}"));
    EXPECT_EQ(3u, sequence("{c}"));
    // Storing an existing name again gives it the fresh number 4, not its old 1.
    store("{a}");  // stored again: made again
    EXPECT_EQ(4u, sequence("{a}"));

    // The counter is the ".sequence" file in the default folder. Overwritten with junk, the next
    // store still gets 5 (highest carried 4, plus 1); deleted, the next store gets 6.
    const fs::path counter = dir / "default" / ".sequence";
    ASSERT_TRUE(fs::exists(counter));
    ASSERT_EQ(0, QXL::str2file(counter.string(), "junk"));
    store("{d}");
    EXPECT_EQ(5u, sequence("{d}"));
    fs::remove(counter);
    store("{e}");
    EXPECT_EQ(6u, sequence("{e}"));
    std::vector<std::string> names;
    ASSERT_EQ(0, storage.getList(vm, names, true, nullptr));
    // Ids a to e give five listed names; the counter file is not among them.
    EXPECT_EQ(5u, names.size()) << "the counter is no item";

    // Another folder counts its own.
    QXL::QXLDSLocation tenant;
    // tenant lies under the root, and its first item gets 1 regardless of the default folder's 6.
    tenant.path = (dir / "roots" / "tenant").string();
    store("{t}", &tenant);
    EXPECT_EQ(1u, sequence("{t}", &tenant));

    // Four threads, each with its own storage object, store ten items each in the default folder.
    // That is 40 numbers after the 6 already used, so if no number repeats, the highest is 46 and
    // the set holds as many numbers as there are names.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            QXL::QXLBackupStorageMLocal own{QXL::QXLAccessProviderSP()};
            for (int i = 0; i < 10; ++i) {
                const std::string id = "{p" + std::to_string(t) + "-" + std::to_string(i) + "}";
                EXPECT_EQ(0, own.setObjectInfo(vm + "@" + id, item(id, "backupID"), nullptr));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<unsigned long long> taken;
    ASSERT_EQ(0, storage.getList(vm, names, true, nullptr));
    for (const std::string& name : names)
        taken.insert(sequence(name.substr(name.find('@') + 1)));
    EXPECT_EQ(names.size(), taken.size()) << "two items of one number";
    EXPECT_EQ(46u, *taken.rbegin());
}

// Each path is checked both through resolveFolder and through setObjectInfo with the same
// location. Only folders under the configured root are accepted, including one that does not exist
// yet. A "..", a relative or empty path, and a sibling whose name only starts with the root's name
// are all refused.
TEST_F(StorageTest, CustomLocationsOnlyUnderTheRoots)
{
    const struct {
        const char* name;
        std::string path;
        bool accepted;
    } cases[] = {
        {"a folder under a root", (dir / "roots" / "tenant").string(), true},
        {"a new folder under a root", (dir / "roots" / "new").string(), true},
        {"outside every root", (dir / "elsewhere").string(), false},
        {"leaving a root by ..", (dir / "roots" / ".." / "elsewhere").string(), false},
        {"a relative path", "roots/tenant", false},
        {"empty", "", false},
        {"a sibling sharing the prefix", (dir / "roots-x").string(), false},
    };
    // A link inside the root that points to the outside folder. It is created before the cases and
    // checked on its own after them.
    fs::create_symlink(dir / "elsewhere", dir / "roots" / "link");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QXL::QXLDSLocation location;
        location.path = c.path;
        location.password = "pa55word";
        std::string folder;
        // Cleared first so the password check sees only this case's error text.
        QXL::clearErrorMessage();
        EXPECT_EQ(c.accepted ? 0 : -1, QXL::QXLBackupStorageMLocal::resolveFolder(&location, folder));
        // The location's password must never appear in the error message.
        EXPECT_EQ(std::string::npos, std::string(QXL::getErrorMessage()).find("pa55word"));
        EXPECT_EQ(c.accepted ? 0 : -1, storage.setObjectInfo("v@i", item("x"), &location));
    }
    QXL::QXLDSLocation link;
    link.path = (dir / "roots" / "link").string();
    std::string folder;
    // The link's target is outside every root, so resolution refuses it even though the link
    // itself sits under a root.
    EXPECT_EQ(-1, QXL::QXLBackupStorageMLocal::resolveFolder(&link, folder)) << "a link out of the root";
    // After unconfiguring, even the default location (null) cannot be resolved, and the message
    // says so exactly.
    QXL::QXLBackupStorageMLocal::configure("", {});
    EXPECT_EQ(-1, QXL::QXLBackupStorageMLocal::resolveFolder(nullptr, folder));
    EXPECT_STREQ("The backup storage is not configured on this node", QXL::getErrorMessage());
}

// The first VM has a full backup with two partial ones. Its size has a fraction and needs more
// than 32 bits, and the second partial's time has no seconds. The second VM has no Uuid, and the
// third names its Uuid only after its backup.
const char kTree[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<BackupTree>
 <VmItem>
  <Uuid>{5d1b7c2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d}</Uuid>
  <Name>Mail</Name>
  <BackupItem>
   <Id>{full}</Id><Size>4294967297.9</Size><Type>f</Type><DateTime>2010-03-04 05:06:07</DateTime>
   <PartialBackupItem><Id>{full}.2</Id><Size>10</Size><Type>i</Type></PartialBackupItem>
   <PartialBackupItem><Id>{full}.3</Id><Type>d</Type><DateTime>2010-03-04 05:06</DateTime></PartialBackupItem>
  </BackupItem>
 </VmItem>
 <VmItem>
  <Name>No uuid here</Name>
  <BackupItem><Id>{orphan}</Id></BackupItem>
 </VmItem>
 <VmItem>
  <BackupItem><Id>{late}</Id></BackupItem>
  <Uuid>{00000000-0000-4000-8000-000000000001}</Uuid>
 </VmItem>
</BackupTree>)";

// Four backups are expected: the uuid-less VM's backup is dropped. Within a VM the partial backups
// come before their full one, so index 0 is {full}.2 and index 2 is {full}. The type letters read
// as f 0, i 1 and d 2. Partial backups carry the full one's id as baseId, and the size drops its
// fraction.
TEST(BackupTree, ReadsEachBackupWithItsVmAndBase)
{
    std::vector<QXP::QXPServerBackup> backups;
    ASSERT_EQ(0, QXP::parseBackupTree(kTree, backups)) << QXL::getErrorMessage();
    ASSERT_EQ(4u, backups.size());
    EXPECT_EQ("5d1b7c2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d@{full}.2", backups[0].name());
    EXPECT_EQ("{full}", backups[0].baseId);
    EXPECT_EQ(1, backups[0].type);
    EXPECT_EQ(2, backups[1].type);
    // The second partial's time has only five numbers, so it reads as 0.
    EXPECT_EQ(0, backups[1].time) << "five numbers are no date";
    EXPECT_EQ("{full}", backups[2].id);
    EXPECT_EQ("", backups[2].baseId);
    EXPECT_EQ(0, backups[2].type);
    EXPECT_EQ(4294967297LL, backups[2].size);
    EXPECT_EQ("Mail", backups[2].vmName);
    std::tm tm{};
    tm.tm_year = 110;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    tm.tm_isdst = 0;
    // The expected time is mktime over the same fields, with daylight saving set off.
    EXPECT_EQ(static_cast<long>(std::mktime(&tm)), backups[2].time);
    // A Uuid that follows its VM's backups still names them.
    EXPECT_EQ("00000000-0000-4000-8000-000000000001@{late}", backups[3].name()) << "a Uuid after its backups";
}

// Each refused text returns -1 with the exact message and leaves the one element already in the
// vector. A document type with an internal entity, or with an external system id, is refused as a
// parse failure.
TEST(BackupTree, HostileOrWrongTextIsRefused)
{
    const struct {
        const char* name;
        const char* xml;
        const char* error;
    } cases[] = {
        {"not XML", "<BackupTree>", "Failed to parse backup tree XML"},
        {"document type", "<!DOCTYPE BackupTree [<!ENTITY e \"x\">]><BackupTree/>", "Failed to parse backup tree XML"},
        {"external entity",
         "<!DOCTYPE BackupTree SYSTEM \"file:///etc/passwd\"><BackupTree/>", "Failed to parse backup tree XML"},
        {"wrong root", "<Backups/>", "Unknown root element"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QXP::QXPServerBackup> backups(1);
        EXPECT_EQ(-1, QXP::parseBackupTree(c.xml, backups));
        EXPECT_STREQ(c.error, QXL::getErrorMessage());
        EXPECT_EQ(1u, backups.size());
    }
    std::vector<QXP::QXPServerBackup> backups;
    // A Uuid with "}" before "{" names no VM, so its backup is dropped, yet the parse still
    // returns 0.
    EXPECT_EQ(0, QXP::parseBackupTree("<BackupTree><VmItem><Uuid>}{5d1b7c2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d}</Uuid>"
                                      "<BackupItem><Id>x</Id></BackupItem></VmItem></BackupTree>",
                                      backups));
    EXPECT_TRUE(backups.empty()) << "\"}\" before \"{\" names no VM";
}

}  // namespace

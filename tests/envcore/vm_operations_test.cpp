// The environment manager's operations on one VM: private data, snapshots,
// guest tools and passwords, unregistration, unknown ids and the operations
// that are not supported.
#include "envcore_support.h"

#include <QXL/QXLUtils.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include "../support/vm_state.h"

namespace {

using namespace EnvCoreTest;
namespace fs = std::filesystem;

// Each test gets a fresh VM from kVms[0], added by addVm under "ops". Its id is what every
// environment-manager call below takes.
class VmOperationsTest : public ::EnvCoreTest::EnvCoreTest {
protected:
    void SetUp() override {
        ::EnvCoreTest::EnvCoreTest::SetUp();
        id = addVm(kVms[0], "ops");
    }
    QXL::QXLEID id;
};

// ---------------------------------------------------------------- private data

TEST_F(VmOperationsTest, PrivateDataRoundTripsInTheHomeFolder) {
    // The explicit length of 21 keeps the embedded NUL byte (9 + 5 + 1 + 6 characters). A plain
    // literal would stop at the NUL, so this checks that content is stored as bytes.
    const std::string binary("line one\nzero \0 byte\n", 21);
    ASSERT_EQ(m_env.putPrivate(id, "note.txt", binary), 0) << errorText();
    EXPECT_TRUE(fs::is_regular_file(fs::path(bundle(kVms[0])) / "note.txt"));
    // The string is preset to "stale", so the equality check proves getPrivate replaced it.
    std::string content = "stale";
    ASSERT_EQ(m_env.getPrivate(id, "note.txt", &content), 0) << errorText();
    EXPECT_EQ(content, binary);

    // A shorter write after a longer one must replace the file whole. Leftover tail bytes would
    // make the next comparison fail.
    ASSERT_EQ(m_env.putPrivate(id, "note.txt", "shorter"), 0) << errorText();
    ASSERT_EQ(m_env.getPrivate(id, "note.txt", &content), 0) << errorText();
    EXPECT_EQ(content, "shorter");

    // Empty content removes the file; reading it then fails.
    ASSERT_EQ(m_env.putPrivate(id, "note.txt", ""), 0) << errorText();
    EXPECT_FALSE(fs::exists(fs::path(bundle(kVms[0])) / "note.txt"));
    // A removed file reads as -4, the same answer a never-written name gets.
    EXPECT_EQ(m_env.getPrivate(id, "note.txt", &content), -4);
    EXPECT_FALSE(errorText().empty());
}

TEST_F(VmOperationsTest, PrivateFilesThatCannotBeReadOrWrittenAnswerTheirCodes) {
    std::string content;
    EXPECT_EQ(m_env.getPrivate(id, "missing", &content), -4);
    // A folder in the file's place can be neither written nor read as a file.
    fs::create_directory(fs::path(bundle(kVms[0])) / "taken");
    EXPECT_EQ(m_env.putPrivate(id, "taken", "x"), -9);
    EXPECT_FALSE(errorText().empty());
    // Removing a file that is not there fails too.
    EXPECT_EQ(m_env.putPrivate(id, "never-written", ""), -9);
}

// Names that are empty, dot names, hold either kind of separator, are absolute or contain a NUL
// must be refused before any file is touched. Writes answer -9 with the "Invalid private file
// name" text; reads answer -4 and leave the content alone.
TEST_F(VmOperationsTest, UnsafePrivateNamesNeverReachAPath) {
    // A file beside the VM's bundle and one in its parent: what an escaping
    // name would reach.
    const fs::path home = bundle(kVms[0]);
    const fs::path outside = home.parent_path() / "outside";
    // This is the file that "../outside" would reach from the VM's bundle folder.
    ASSERT_TRUE(QXL::str2file(outside.string(), "not yours") == 0);

    // std::string("a\0b", 3) keeps the NUL. Passed on as a C string, it would shorten the name to
    // "a".
    const std::string names[] = {"",           ".",          "..",        "../outside", "..\\outside",
                                 "sub/file",   "/etc/hostname", outside.string(), std::string("a\0b", 3),
                                 "./note"};
    for (const std::string& name : names) {
        SCOPED_TRACE("name '" + name + "'");
        // The error text is cleared first, so the text checked next belongs to this name's call.
        QXL::clearErrorMessage();
        EXPECT_EQ(m_env.putPrivate(id, name, "overwritten"), -9);
        EXPECT_NE(errorText().find("Invalid private file name"), std::string::npos) << errorText();
        std::string content = "untouched";
        EXPECT_EQ(m_env.getPrivate(id, name, &content), -4);
        EXPECT_EQ(content, "untouched");
    }
    std::string kept;
    // After every refused call, the outside file still holds its text, and "sub/file" has created
    // no folder.
    ASSERT_EQ(QXL::file2str(outside.string(), kept), 0);
    EXPECT_EQ(kept, "not yours");
    EXPECT_FALSE(fs::exists(home / "sub"));
}

// ---------------------------------------------------------------- snapshots

// The snapshot items of a tree in document order: guid, name, description, current.
struct SnapshotItem {
    std::string guid, name, description;
    bool current;
};

// Collects each SavedStateItem whose guid, name, description and current attributes appear in
// exactly that order, with the guid's braces stripped. For example, guid="{ab}" name="first"
// description="" current="no" gives {"ab", "first", "", false}. An item written any other way is
// skipped, which then shows up as a wrong list size.
std::vector<SnapshotItem> items(const std::string& tree) {
    // The pattern is static, so it is compiled only once for every call.
    static const std::regex item(
        "<SavedStateItem guid=\"\\{?([^\"}]*)\\}?\" name=\"([^\"]*)\" description=\"([^\"]*)\" current=\"(yes|no)\"");
    std::vector<SnapshotItem> found;
    for (std::sregex_iterator it(tree.begin(), tree.end(), item), end; it != end; ++it)
        found.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4] == "yes"});
    return found;
}

TEST_F(VmOperationsTest, SnapshotsAreMadeRenamedSwitchedAndDeleted) {
    ASSERT_EQ(m_env.createSnapshot(id, "first", "before the update"), 0) << errorText();
    ASSERT_EQ(m_env.createSnapshot(id, "second", ""), 0) << errorText();
    std::string tree;
    ASSERT_EQ(m_env.getSnapshotTree(id, &tree), 0) << errorText();
    std::vector<SnapshotItem> list = items(tree);
    ASSERT_EQ(list.size(), 2u) << tree;
    EXPECT_EQ(list[0].name, "first");
    EXPECT_EQ(list[0].description, "before the update");
    EXPECT_TRUE(list[1].current);
    QXL::QXLGUID first, second;
    // The guids are taken from the tree text and must parse back, because the rename, switch and
    // delete calls take them.
    ASSERT_EQ(0, first.fromString(list[0].guid));
    ASSERT_EQ(0, second.fromString(list[1].guid));

    ASSERT_EQ(m_env.changeSnapshotData(id, first, "base", "clean system"), 0) << errorText();
    // After the rename, switching to first makes it the current item in place of second.
    ASSERT_EQ(m_env.switchToSnapshot(id, first), 0) << errorText();
    ASSERT_EQ(m_env.getSnapshotTree(id, &tree), 0) << errorText();
    list = items(tree);
    ASSERT_EQ(list.size(), 2u) << tree;
    EXPECT_EQ(list[0].name, "base");
    EXPECT_EQ(list[0].description, "clean system");
    EXPECT_TRUE(list[0].current);
    EXPECT_FALSE(list[1].current);

    ASSERT_EQ(m_env.deleteSnapshot(id, second, false), 0) << errorText();
    ASSERT_EQ(m_env.getSnapshotTree(id, &tree), 0) << errorText();
    list = items(tree);
    ASSERT_EQ(list.size(), 1u) << tree;
    EXPECT_EQ(list[0].name, "base");

    // A snapshot the VM does not have.
    EXPECT_EQ(m_env.switchToSnapshot(id, second), -6);
    EXPECT_FALSE(errorText().empty());
    EXPECT_EQ(m_env.deleteSnapshot(id, second, true), -6);
    EXPECT_EQ(m_env.changeSnapshotData(id, second, "x", "y"), -6);
}

TEST_F(VmOperationsTest, AFailingSnapshotCallAnswersMinusSix) {
    // The simulator is told to fail TvlVm_CreateSnapshot with TVL_ERR_FAILURE, and createSnapshot
    // answers that with -6. The tree query is then checked the same way.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_CreateSnapshot", TVL_ERR_FAILURE, 1, 1));
    EXPECT_EQ(m_env.createSnapshot(id, "s", ""), -6);
    ASSERT_EQ(0, sim().FailFunction("TvlVm_GetSnapshotsTree", TVL_ERR_FAILURE, 1, 1));
    std::string tree;
    EXPECT_EQ(m_env.getSnapshotTree(id, &tree), -6);
}

// ---------------------------------------------------------------- guest

TEST_F(VmOperationsTest, ToolsInstallOnARunningVmOnly) {
    // A stopped VM is refused with -6. After the start, the tools state reads TTS_INSTALLED.
    EXPECT_EQ(m_env.installTools(id), -6) << "a stopped VM";
    startVm(id);
    ASSERT_EQ(m_env.installTools(id), 0) << errorText();
    EXPECT_EQ(qxptest::toolsOf(*vm(id)), TTS_INSTALLED);
}

TEST_F(VmOperationsTest, GuestPasswordsChangeAndStayOutOfTheLog) {
    const std::string oldPassword = "0ld-Pa55", newPassword = "n3w-Pa55-secret";
    // The guest account "ann" starts with the old password. A stopped VM has no guest session, so
    // the change is refused.
    ASSERT_EQ(0, sim().AddGuestUser(nullptr, kVms[0], "ann", oldPassword.c_str()));
    EXPECT_EQ(m_env.setUserPassword(id, "ann", newPassword), -6) << "a stopped VM has no guest session";

    startVm(id);
    ASSERT_EQ(m_env.installTools(id), 0) << errorText();
    // The debug level is raised to 4 while the password is changed and captured, then set back to
    // 3.
    QXL::setDebugLevel(4);
    ServerTest::LogCapture log;
    ASSERT_EQ(m_env.setUserPassword(id, "ann", newPassword), 0) << errorText();
    EXPECT_EQ(m_env.setUserPassword(id, "bob", newPassword), -6) << "no such account";
    QXL::setDebugLevel(3);

    // The new password is accepted and the old one refused, so the change reached the guest.
    EXPECT_EQ(vm(id)->checkAuth("ann", newPassword, 0), 0) << errorText();
    EXPECT_LT(vm(id)->checkAuth("ann", oldPassword, 0), 0);
    // No captured log line and no error text may contain the new password.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find(newPassword), std::string::npos) << line;
    EXPECT_EQ(errorText().find(newPassword), std::string::npos);
}

// ---------------------------------------------------------------- unregistration

TEST_F(VmOperationsTest, UnregisteringKeepsTheBundle) {
    startVm(id);
    // A running VM refuses unregistration with -6, so the VM is stopped first.
    EXPECT_EQ(m_env.unreg(id), -6) << "a running VM stays registered";
    ASSERT_EQ(0, vm(id)->stop(false, nullptr)) << errorText();

    ASSERT_EQ(m_env.unreg(id), 0) << errorText();
    QXP::QXPVirtualMachineSP gone;
    // After unreg the server no longer finds the VM, yet its bundle folder stays. A second unreg
    // answers -8.
    EXPECT_LT(m_server->findVM(id, gone), 0);
    EXPECT_TRUE(fs::is_directory(bundle(kVms[0])));
    EXPECT_EQ(m_env.unreg(id), -8);
}

// ---------------------------------------------------------------- ids and -3

TEST_F(VmOperationsTest, UnknownIdsAnswerMinusEight) {
    // Only kVms[0] is added by SetUp, and the -8 answers below show the manager does not know
    // kVms[4]'s id.
    const QXL::QXLEID unknown = eid(kVms[4]);
    const QXL::QXLGUID snapshot(7, 7);
    std::string text = "untouched";
    // Each entry pairs a name for the failure message with a call on the unknown id.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"unreg", [&] { return m_env.unreg(unknown); }},
        {"installTools", [&] { return m_env.installTools(unknown); }},
        {"setUserPassword", [&] { return m_env.setUserPassword(unknown, "ann", "pw"); }},
        {"putPrivate", [&] { return m_env.putPrivate(unknown, "note", "x"); }},
        {"getPrivate", [&] { return m_env.getPrivate(unknown, "note", &text); }},
        // The content pointer is checked only once the VM was found.
        {"getPrivate without content", [&] { return m_env.getPrivate(unknown, "note", nullptr); }},
        {"createSnapshot", [&] { return m_env.createSnapshot(unknown, "s", ""); }},
        {"deleteSnapshot", [&] { return m_env.deleteSnapshot(unknown, snapshot, true); }},
        {"switchToSnapshot", [&] { return m_env.switchToSnapshot(unknown, snapshot); }},
        {"getSnapshotTree", [&] { return m_env.getSnapshotTree(unknown, &text); }},
        {"changeSnapshotData", [&] { return m_env.changeSnapshotData(unknown, snapshot, "n", "d"); }},
    };
    // The error text is cleared before each call, so the non-empty check applies to that call
    // alone.
    for (const auto& call : calls) {
        QXL::clearErrorMessage();
        EXPECT_EQ(call.second(), -8) << call.first;
        EXPECT_FALSE(errorText().empty()) << call.first;
    }
    // The text is unchanged, so no failed call wrote through its output pointer.
    EXPECT_EQ(text, "untouched");
}

// Known and unknown ids both get -3. The server call counts before and after are equal, which
// shows the answer comes without asking the server.
TEST_F(VmOperationsTest, RepairStopRepairResumeAndTheGuidSetAreNotSupported) {
    const uint64_t before = calls("TvlSrv_GetVmConfig") + calls("TvlSrv_GetVmListEx");
    for (const QXL::QXLEID& target : {id, eid(kVms[4])}) {
        EXPECT_EQ(m_env.repair(target), -3);
        EXPECT_EQ(m_env.stop_repair(target), -3);
        EXPECT_EQ(m_env.resume(target), -3);
        EXPECT_EQ(m_env.set(target, QXL::QXLGUID(1, 2), "mode", {"a"}, {"b"}), -3);
    }
    EXPECT_EQ(calls("TvlSrv_GetVmConfig") + calls("TvlSrv_GetVmListEx"), before) << "no server call";
}

}  // namespace

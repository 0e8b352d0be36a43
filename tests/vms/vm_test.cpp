// Virtual machine operations: power actions and their wait times, the
// disabled-VM refusal, configuration commits with progress, copies, private
// files and removal.
#include "vms_support.h"

#include <QXL/QXLUtils.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include "../support/vm_state.h"

namespace VmTest {
namespace {

using QXP::QXPSDK;
using QXP::QXPVirtualMachine;
using QXP::QXPVirtualMachineSP;
using SDKCoreTest::RecordingReporter;
using ServerTest::kRefused;

// The code a power action on a disabled VM answers; the test below expects it together with a text
// built from the action's title.
const TVL_RESULT kDisabled = TVL_RESULT_CODE(0x80000041u);

// Puts every wait time back to "no limit" after a test that changed some.
struct WaitTimesReset {
    // Sets every wait operation, from 0 up to WAIT_OPERATIONS_COUNT - 1, back to 0; held as a
    // local, it also runs when an ASSERT leaves the test early, so a short wait never carries into
    // later tests.
    ~WaitTimesReset() {
        for (int op = 0; op < QXPSDK::WAIT_OPERATIONS_COUNT; ++op)
            QXP::SDK.setWaitTime(static_cast<QXPSDK::WaitOperation>(op), 0);
    }
};

// Each test works on one seeded VM; disable commits the disabled flag through the edit protocol so
// the server holds it, and homeDir reads the home folder from a fresh configuration. The tests
// append file names straight to that folder, so its text ends with the separator.
class VmOpsTest : public VmModelTest {
protected:
    void SetUp() override {
        VmModelTest::SetUp();
        m_vm = seedVm();
    }

    void disable() {
        edit(m_vm, [](QXP::QXPVirtualMachineConfig& cfg) { ASSERT_EQ(0, cfg.setDisabled(true)); });
    }
    // A failed read is only a non-fatal check, so the caller gets an empty folder text and goes
    // on.
    std::string homeDir() {
        std::string home;
        EXPECT_EQ(0, config(m_vm)->getHomeDir(&home)) << errorText();
        return home;
    }

    QXPVirtualMachineSP m_vm;
};

// The steps share one VM, each starting from the state the one before left, so resume is checked
// twice: from paused after pause and from suspended after suspend.
TEST_F(VmOpsTest, PowerActionsMoveTheVmThroughItsStates) {
    struct Step {
        const char* name;
        std::function<TVL_RESULT(QXPVirtualMachine&)> action;
        VIRTUAL_MACHINE_STATE after;
    };
    const Step steps[] = {
        {"start", [](QXPVirtualMachine& vm) { return vm.start(nullptr); }, VMS_RUNNING},
        {"pause", [](QXPVirtualMachine& vm) { return vm.pause(false, nullptr); }, VMS_PAUSED},
        {"continue", [](QXPVirtualMachine& vm) { return vm.resume(nullptr); }, VMS_RUNNING},
        {"suspend", [](QXPVirtualMachine& vm) { return vm.suspend(nullptr); }, VMS_SUSPENDED},
        {"resume", [](QXPVirtualMachine& vm) { return vm.resume(nullptr); }, VMS_RUNNING},
        {"reset", [](QXPVirtualMachine& vm) { return vm.reset(nullptr); }, VMS_RUNNING},
        {"restart", [](QXPVirtualMachine& vm) { return vm.restart(nullptr); }, VMS_RUNNING},
        {"stop", [](QXPVirtualMachine& vm) { return vm.stop(false, nullptr); }, VMS_STOPPED},
    };
    // The seeded VM starts out stopped.
    EXPECT_EQ(VMS_STOPPED, qxptest::stateOf(*m_vm));
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(0, step.action(*m_vm)) << errorText();
        EXPECT_EQ(step.after, qxptest::stateOf(*m_vm));
    }
    // A stopped VM cannot be stopped again: the server refuses it.
    EXPECT_LT(m_vm->stop(false, nullptr), 0);
    EXPECT_NE(std::string::npos, errorText().find("Can't stop virtual machine")) << errorText();
}

// Each case runs its action twice against a job scripted to take twenty times the 20 its wait is
// set to. With its own wait at 20 the action must time out; with its own wait at 0 and another
// operation's at 20 it must succeed. Together these show that each action reads only its own wait
// setting.
TEST_F(VmOpsTest, EachPowerActionWaitsWithItsOwnConfiguredTime) {
    WaitTimesReset reset;
    struct Case {
        const char* function;
        QXPSDK::WaitOperation wait;
        std::function<TVL_RESULT(QXPVirtualMachine&)> action;
    };
    const Case cases[] = {
        {"TvlVm_Start", QXPSDK::WAIT_START, [](QXPVirtualMachine& vm) { return vm.start(nullptr); }},
        {"TvlVm_Stop", QXPSDK::WAIT_STOP, [](QXPVirtualMachine& vm) { return vm.stop(true, nullptr); }},
        {"TvlVm_Suspend", QXPSDK::WAIT_SUSPEND, [](QXPVirtualMachine& vm) { return vm.suspend(nullptr); }},
        {"TvlVm_Resume", QXPSDK::WAIT_RESUME, [](QXPVirtualMachine& vm) { return vm.resume(nullptr); }},
        {"TvlVm_Pause", QXPSDK::WAIT_PAUSE, [](QXPVirtualMachine& vm) { return vm.pause(false, nullptr); }},
        {"TvlVm_Reset", QXPSDK::WAIT_RESET, [](QXPVirtualMachine& vm) { return vm.reset(nullptr); }},
        {"TvlVm_Restart", QXPSDK::WAIT_RESTART, [](QXPVirtualMachine& vm) { return vm.restart(nullptr); }},
        {"TvlVm_DropSuspendedState", QXPSDK::WAIT_DROP_SUSPEND,
         [](QXPVirtualMachine& vm) { return vm.dropSuspend(nullptr); }},
        {"TvlVm_ToolsSendShutdown", QXPSDK::WAIT_SEND_SHUTDOWN,
         [](QXPVirtualMachine& vm) { return vm.sendShutdown(TSK_SHUTDOWN, nullptr); }},
    };
    // A job that runs for 400 and ends with result 0.
    const TvlSimJobScript slow = SDKCoreTest::jobScript(400, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // TVLSIM_ALWAYS applies the slow script to every call of this function, so both runs below
        // get the slow job.
        ASSERT_EQ(0, sim().ScriptJobs(c.function, &slow, 1, TVLSIM_ALWAYS));
        QXP::SDK.setWaitTime(c.wait, 20);
        EXPECT_EQ(TVL_ERR_TIMEOUT, c.action(*m_vm));
        // Only this operation's time applies to it.
        QXP::SDK.setWaitTime(c.wait, 0);
        // The other operation is stop for the start case and start for every other case, so this
        // 20 never lands on the operation under test.
        QXP::SDK.setWaitTime(c.wait == QXPSDK::WAIT_START ? QXPSDK::WAIT_STOP : QXPSDK::WAIT_START, 20);
        EXPECT_EQ(0, c.action(*m_vm)) << errorText();
        // Back to no limit before the next case scripts its own function.
        QXP::SDK.setWaitTime(c.wait == QXPSDK::WAIT_START ? QXPSDK::WAIT_STOP : QXPSDK::WAIT_START, 0);
    }
}

// Start, suspend and resume of a disabled VM are refused by the VM object: the code is kDisabled,
// the text is the action's title, " : it's disabled. " and the code's string, and no call of the
// matching SDK function is made.
TEST_F(VmOpsTest, ADisabledVmIsNeitherStartedNorSuspendedNorResumed) {
    disable();
    struct Case {
        const char* function;
        const char* title;
        std::function<TVL_RESULT(QXPVirtualMachine&)> action;
    };
    const Case cases[] = {
        {"TvlVm_Start", "Can't start virtual machine", [](QXPVirtualMachine& vm) { return vm.start(nullptr); }},
        {"TvlVm_Suspend", "Can't suspend virtual machine", [](QXPVirtualMachine& vm) { return vm.suspend(nullptr); }},
        {"TvlVm_Resume", "Can't resume virtual machine", [](QXPVirtualMachine& vm) { return vm.resume(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        EXPECT_EQ(kDisabled, c.action(*m_vm));
        EXPECT_EQ(std::string(c.title) + " : it's disabled. " + QXP::tvlResultToString(kDisabled), errorText());
        EXPECT_EQ(0u, calls(c.function));
    }
    // None of the refused actions moved the VM.
    EXPECT_EQ(VMS_STOPPED, qxptest::stateOf(*m_vm));
}

// The commit runs once with a reporter and once without: its progress must extend the wait either
// way, and the reporter only receives that progress.
TEST_F(VmOpsTest, CommitProgressReachesTheReporterAndExtendsTheWait) {
    WaitTimesReset reset;
    // The commit runs four times the wait time, but reports four times per
    // wait time (the margin keeps a loaded machine's late deliveries apart
    // from a wait that progress does not extend).
    TvlSimJobScript progressing = SDKCoreTest::jobScript(1600, 0);
    // Sixteen events over a job of 1600 arrive every 100, which is four within each wait of 400.
    progressing.progressEvents = 16;
    progressing.progressEventType = 100502;
    for (bool withReporter : {true, false}) {
        SCOPED_TRACE(withReporter ? "reporter" : "no reporter");
        ASSERT_EQ(0, sim().ScriptJobs("TvlVm_CommitEx", &progressing, 1, TVLSIM_ALWAYS));
        QXP::SDK.setWaitTime(QXPSDK::WAIT_COMMIT_VM_CONFIG, 400);
        RecordingReporter reporter;
        QXP::QXPVmConfigEdit edit(*m_vm);
        ASSERT_EQ(0, edit.begin(nullptr)) << errorText();
        // With no reporter the events still have to reach the wait, or this commit would time out
        // like the silent one below.
        EXPECT_EQ(0, edit.commit(withReporter ? &reporter : nullptr)) << errorText();
        // Progress events of a success carry no text: the requester is told
        // nothing rather than the code's SDK name.
        for (const std::string& message : reporter.messages())
            EXPECT_EQ(std::string::npos, message.find("TVL_ERR_")) << message;
    }
    // Without progress the same wait time cuts the commit off.
    TvlSimJobScript silent = SDKCoreTest::jobScript(1600, 0);
    // The same 1600 job, with no events at all.
    ASSERT_EQ(0, sim().ScriptJobs("TvlVm_CommitEx", &silent, 1, TVLSIM_ALWAYS));
    QXP::QXPVmConfigEdit edit(*m_vm);
    ASSERT_EQ(0, edit.begin(nullptr));
    // Without progress, the 400 wait ends before the job does, so the commit times out.
    EXPECT_EQ(TVL_ERR_TIMEOUT, edit.commit(nullptr));
}

// The commit job is silent, so only events sent by a second thread can keep its 400 wait alive.
// Events naming this VM must let the commit finish and must reach the reporter; events naming
// another VM must not, so that case ends in a timeout.
TEST_F(VmOpsTest, CommitTakesProgressFromEventsThisVmIssues) {
    WaitTimesReset reset;
    addVm(kVmB, "other");
    const TvlSimJobScript silent = SDKCoreTest::jobScript(1600, 0);
    QXP::SDK.setWaitTime(QXPSDK::WAIT_COMMIT_VM_CONFIG, 400);
    struct Case {
        const char* issuer;
        TVL_RESULT result;
    };
    // Events of this VM keep the commit's wait going; another VM's do not.
    for (const Case& c : {Case{kVmA, 0}, Case{kVmB, TVL_ERR_TIMEOUT}}) {
        SCOPED_TRACE(c.issuer);
        // Scripted anew for each case, since each case makes one commit.
        ASSERT_EQ(0, sim().ScriptJobs("TvlVm_CommitEx", &silent, 1, 1));
        QXP::QXPVmConfigEdit edit(*m_vm);
        ASSERT_EQ(0, edit.begin(nullptr));
        // Atomic, because the issuer thread reads it while this thread sets it.
        std::atomic<bool> done{false};
        std::thread issuer([&] {
            const TvlSimEventParam text = SDKCoreTest::textParam("message", "Saving the configuration");
            TvlSimEvent event{};
            // The same event type as the progress events of the scripted commit above.
            event.type = 100502;
            // The event's VM uuid is what tells the commit whether the event belongs to its VM.
            event.vmUuid = c.issuer;
            event.errCode = TVL_ERR_CUSTOM_MESSAGE;
            event.paramCount = 1;
            event.params = &text;
            // At most 100 sends, 30 apart, 3000 in all, which is longer than the 1600 job, so the
            // sender outlasts the commit even if done were never set.
            for (int i = 0; i < 100 && !done; ++i) {
                sim().EmitEvent(&event, 1, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
        RecordingReporter reporter;
        EXPECT_EQ(c.result, edit.commit(&reporter));
        // done is set before join, so the thread stops at its next check instead of sending all
        // 100 events; the join has to come before the locals its lambda captures by reference go
        // out of scope.
        done = true;
        issuer.join();
        // Messages arrive exactly when the commit succeeded, that is, when the events named this
        // VM.
        EXPECT_EQ(c.result == 0, !reporter.messages().empty());
        for (const std::string& message : reporter.messages())
            EXPECT_EQ("Saving the configuration", message);
        // Waits for the simulator to go idle, so events still queued from this case do not fall
        // into the next case's commit.
        ASSERT_EQ(0, sim().WaitIdle(30000));
    }
}

// The description is changed in this session's copy during an open edit. Another session sees the
// server's old value until the commit, and afterwards the same seen object reads the new one, so
// each getPropertyFromConfig reads the configuration afresh.
TEST_F(VmOpsTest, EditedSettingsReachTheServerOnlyWithTheCommit) {
    QXP::QXPVmConfigEdit edit(*m_vm);
    ASSERT_EQ(0, edit.begin(nullptr));
    QXP::QXPVirtualMachineConfigSP edited = config(m_vm);
    ASSERT_EQ(0, edited->setDescription("changed"));
    ASSERT_EQ(0, m_vm->setConfig(edited));
    // Another session sees the server's configuration, not this session's edit.
    std::unique_ptr<QXP::QXPServer> other = openLocal();
    QXPVirtualMachineSP seen;
    ASSERT_EQ(0, other->findVM(eid(kVmA), seen));
    std::string description;
    ASSERT_EQ(0, seen->getPropertyFromConfig(&QXP::QXPVirtualMachineConfig::getDescription, &description));
    EXPECT_NE("changed", description);
    RecordingReporter reporter;
    ASSERT_EQ(0, edit.commit(&reporter)) << errorText();
    ASSERT_EQ(0, seen->getPropertyFromConfig(&QXP::QXPVirtualMachineConfig::getDescription, &description));
    EXPECT_EQ("changed", description);
}

// Cloning, making a template and creating a VM from it each give an object the server finds by its
// name; the clone gets a uuid of its own.
TEST_F(VmOpsTest, ClonesAndTemplatesAreNewServerObjects) {
    EXPECT_EQ(0, m_vm->clone("copy", "", nullptr)) << errorText();
    EXPECT_EQ(0, m_vm->createTemplate("tpl", "", nullptr)) << errorText();
    QXPVirtualMachineSP copy, tpl, fromTemplate;
    ASSERT_EQ(0, m_server->findVM(std::string("copy"), copy));
    ASSERT_EQ(0, m_server->findTemplate(std::string("tpl"), tpl));
    EXPECT_EQ(0, tpl->createFromTemplate("child", nullptr)) << errorText();
    EXPECT_EQ(0, m_server->findVM(std::string("child"), fromTemplate));
    QXL::QXLGUID original, cloned;
    ASSERT_EQ(0, m_vm->getUuid(original));
    ASSERT_EQ(0, copy->getUuid(cloned));
    EXPECT_NE(original, cloned);
}

// Names that are not one plain name are refused for writes and for both kinds of read; allowed
// names then round-trip binary content and land directly in the home folder.
TEST_F(VmOpsTest, PrivateFilesAcceptOnlyPlainNames) {
    for (const char* name : {"", ".", "..", "a/b", "../x", "a\\b", "/etc/passwd"}) {
        SCOPED_TRACE(name);
        std::string content;
        EXPECT_EQ(kRefused, m_vm->putPrivateFile(name, "data"));
        EXPECT_NE(std::string::npos, errorText().find("Invalid private file name")) << errorText();
        EXPECT_EQ(kRefused, m_vm->getPrivateFile(name, content));
        EXPECT_EQ(kRefused, m_vm->getPrivateFileBinary(name, content, false));
    }
    // The explicit length keeps the NUL inside the name.
    std::string withNul("a\0b", 3);
    EXPECT_EQ(kRefused, m_vm->putPrivateFile(withNul, "data"));

    for (const char* name : {"NeedInstallCleanup", "OldBootOrder", "screenshot.png", "thumbnail.png"}) {
        SCOPED_TRACE(name);
        // Nine bytes with a NUL inside, so a read that stopped at the NUL would not match; the
        // name is appended so each file's content differs.
        const std::string data = std::string("bytes\0of ", 9) + name;
        ASSERT_EQ(0, m_vm->putPrivateFile(name, data)) << errorText();
        std::string read;
        EXPECT_EQ(0, m_vm->getPrivateFileBinary(name, read, false));
        EXPECT_EQ(data, read);
        // homeDir ends with the separator, so home plus name is the file's path.
        EXPECT_TRUE(std::filesystem::exists(homeDir() + name));
    }
}

// Covers a write and a read, removal by empty content, a second removal and a read that both fail,
// and re-creation of a home folder that was removed.
TEST_F(VmOpsTest, PrivateFilesAreWrittenReadAndRemovedInTheHomeFolder) {
    const std::string home = homeDir();
    ASSERT_FALSE(home.empty());
    ASSERT_EQ(0, m_vm->putPrivateFile("OldBootOrder", "1,2,3")) << errorText();
    std::string content;
    ASSERT_EQ(0, m_vm->getPrivateFile("OldBootOrder", content));
    EXPECT_EQ("1,2,3", content);

    // Empty content removes; a second removal fails naming the file (never
    // the agent's paths).
    ASSERT_EQ(0, m_vm->putPrivateFile("OldBootOrder", ""));
    // The empty write removed the file itself, not only its content.
    EXPECT_FALSE(std::filesystem::exists(home + "OldBootOrder"));
    EXPECT_EQ(kRefused, m_vm->putPrivateFile("OldBootOrder", ""));
    // The text names only the file, followed by the system's text for a missing file.
    EXPECT_EQ(std::string("can't remove 'OldBootOrder' : '") + std::strerror(ENOENT) + "'", errorText());
    // Reading a missing file answers this code, with the matching read text.
    EXPECT_EQ(TVL_RESULT_CODE(0x80000014u), m_vm->getPrivateFile("OldBootOrder", content));
    EXPECT_EQ(std::string("can't read 'OldBootOrder' : '") + std::strerror(ENOENT) + "'", errorText());

    // A home folder that went away is made again.
    std::filesystem::remove_all(home);
    // Writing into a home folder that no longer exists makes the folder first.
    ASSERT_EQ(0, m_vm->putPrivateFile("NeedInstallCleanup", "yes")) << errorText();
    EXPECT_TRUE(std::filesystem::is_directory(home));
}

// privateFileAbsent says "absent" only when nothing by the plain name is in
// the home folder: a file, a folder or a dangling link by that name is
// there, and a name that is no plain name is never called absent (the
// full read decides about it).
TEST_F(VmOpsTest, APrivateFileIsAbsentOnlyWhenNothingByItsNameIsInTheHomeFolder) {
    const std::string home = homeDir();
    ASSERT_FALSE(home.empty());
    // Absent at first, present after a write, and absent again once the empty write removes it.
    EXPECT_TRUE(m_vm->privateFileAbsent("NeedInstallCleanup"));
    ASSERT_EQ(0, m_vm->putPrivateFile("NeedInstallCleanup", "1")) << errorText();
    EXPECT_FALSE(m_vm->privateFileAbsent("NeedInstallCleanup"));
    ASSERT_EQ(0, m_vm->putPrivateFile("NeedInstallCleanup", ""));
    EXPECT_TRUE(m_vm->privateFileAbsent("NeedInstallCleanup"));

    std::filesystem::create_directories(home + "AFolder");
    // The link's target is never created, so the link dangles and must still count as present.
    std::filesystem::create_symlink(home + "nowhere", home + "ALink");
    // The folder and the dangling link are present; the other names are no plain names and so are
    // never called absent.
    for (const char* name : {"AFolder", "ALink", "", ".", "..", "a/b", "../NeedInstallCleanup"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(m_vm->privateFileAbsent(name));
    }
    std::filesystem::remove(home + "AFolder");
    std::filesystem::remove(home + "ALink");
}

// The home folder is the VM's bundle: its configuration, its run state, the
// images its devices name and anything that is not a plain file are no
// private files, to read or to write.
TEST_F(VmOpsTest, TheBundlesOwnFilesAreNoPrivateFiles) {
    // The setup puts a disk image in the bundle and an image outside it, names both in devices,
    // and adds a folder, a symlink and a hard link. Each name must then be refused for reads,
    // writes and removal without any file changing.
    const std::string home = homeDir();
    ASSERT_FALSE(home.empty());
    const std::string disk = home + "disk.hdd";
    ASSERT_EQ(0, QXL::str2file(disk, "disk image"));
    const std::string outside = ServerTest::testFolder("vms-outside");
    std::filesystem::create_directories(outside);
    ASSERT_EQ(0, QXL::str2file(outside + "/shared.iso", "shared image"));
    edit(m_vm, [&](QXP::QXPVirtualMachineConfig& cfg) {
        QXP::QXPVirtualMachineDeviceSP hdd, cd;
        ASSERT_EQ(0, cfg.createDevice(TDE_HARD_DISK, &hdd)) << errorText();
        // The configuration now names disk.hdd, which makes it one of the VM's images.
        ASSERT_EQ(0, hdd->setSysName(disk));
        ASSERT_EQ(0, cfg.createDevice(TDE_OPTICAL_DISK, &cd)) << errorText();
        ASSERT_EQ(0, cd->setSysName(outside + "/shared.iso"));
    });
    std::filesystem::create_directory(home + "folder");
    // The symlink points at the bundle's own disk image.
    std::filesystem::create_symlink(disk, home + "link");
    // A hard link to an image outside the bundle is that image.
    std::filesystem::create_hard_link(outside + "/shared.iso", home + "alias.iso");

    // Contents of every regular file before the attempts; is_regular_file follows symlinks, so
    // "link" is read through to the disk image as well.
    std::map<std::string, std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(home))
        if (entry.is_regular_file()) {
            ASSERT_EQ(0, QXL::file2str(entry.path().string(), before[entry.path().filename().string()]));
        }
    // The bundle's own configuration and state files exist, so the refusals below are made against
    // real files.
    ASSERT_TRUE(before.count("config.tvs"));
    ASSERT_TRUE(before.count("state.tvs"));

    for (const char* name : {"config.tvs", "state.tvs", "disk.hdd", "alias.iso", "folder", "link"}) {
        SCOPED_TRACE(name);
        std::string content;
        EXPECT_EQ(kRefused, m_vm->getPrivateFile(name, content));
        // The text quotes the name in single quotes and never shows the home folder's path.
        EXPECT_NE(std::string::npos, errorText().find(std::string("'") + name + "'")) << errorText();
        EXPECT_EQ(std::string::npos, errorText().find(home)) << errorText();
        EXPECT_TRUE(content.empty());
        EXPECT_EQ(kRefused, m_vm->getPrivateFileBinary(name, content, false));
        EXPECT_EQ(kRefused, m_vm->putPrivateFile(name, "overwritten"));
        // Empty content is the removal form of put, and it is refused as well.
        EXPECT_EQ(kRefused, m_vm->putPrivateFile(name, ""));
    }
    // Each file, read again by its name, is byte for byte as before, including the link's target.
    for (const auto& [name, content] : before) {
        std::string now;
        EXPECT_EQ(0, QXL::file2str(home + name, now)) << name;
        EXPECT_EQ(content, now) << name;
    }
    // The folder and the symlink are still there too.
    EXPECT_TRUE(std::filesystem::is_directory(home + "folder"));
    EXPECT_TRUE(std::filesystem::is_symlink(home + "link"));
    bool vmReadable = false;
    // The VM can still be found and its configuration read after the refused attempts.
    EXPECT_EQ(0, findVm(kVmA)->isTemplate(&vmReadable)) << "the VM is still there";
}

// Private files end up readable and writable by their owner only, and failing calls name the file
// but not its path.
TEST_F(VmOpsTest, PrivateFilesAreTheOwnersOnlyAndTextsNameNoPath) {
    const std::string home = homeDir();
    // This file is written and then opened up to 0644, so the mode check after put covers a file
    // that already existed, while NeedInstallCleanup covers a new one.
    ASSERT_EQ(0, QXL::str2file(home + "OldBootOrder", "old"));
    ::chmod((home + "OldBootOrder").c_str(), 0644);
    for (const char* name : {"OldBootOrder", "NeedInstallCleanup"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(0, m_vm->putPrivateFile(name, "1")) << errorText();
        struct stat st {};
        ASSERT_EQ(0, ::stat((home + name).c_str(), &st));
        // The mask drops the file type bits, leaving only the permission bits.
        EXPECT_EQ(0600u, st.st_mode & 0777);
    }

    // 300 bytes is beyond the usual 255-byte limit for one file name, so the write fails with
    // ENAMETOOLONG.
    const std::string longName(300, 'n');
    EXPECT_EQ(kRefused, m_vm->putPrivateFile(longName, "data"));
    // The name is quoted by its first 64 bytes.
    EXPECT_EQ("can't write '" + std::string(64, 'n') + "...' : '" + std::strerror(ENAMETOOLONG) + "'", errorText());
    std::string content;
    // The read of that name answers the missing-file code, and its text must hold no home path.
    EXPECT_EQ(TVL_RESULT_CODE(0x80000014u), m_vm->getPrivateFile(longName, content));
    EXPECT_EQ(std::string::npos, errorText().find(home)) << errorText();
}

// Destroy removes both the VM from the server and the files in its home folder.
TEST_F(VmOpsTest, DestroyDeletesTheVmAndItsFiles) {
    const std::string home = homeDir();
    ASSERT_EQ(0, m_vm->putPrivateFile("screenshot.png", "png"));
    ASSERT_EQ(0, m_vm->destroy(nullptr)) << errorText();
    EXPECT_FALSE(std::filesystem::exists(home + "screenshot.png"));
    QXPVirtualMachineSP gone;
    EXPECT_EQ(kRefused, m_server->findVM(eid(kVmA), gone));
}

// home_path is set so that the home folder would be "/" or no folder at all; destroy must refuse
// before any delete call is made.
TEST_F(VmOpsTest, DestroyRefusesAHomeFolderThatIsNoVmFolder) {
    // Every entry of the home folder is sent for deletion: "/" or no folder
    // at all must never be.
    for (const char* home : {"/config.pvs", "config.pvs", "\\config.pvs"}) {
        // "/config.pvs" would give "/" as the folder, and the other two values hold no forward
        // slash, so they give no folder.
        SCOPED_TRACE(home);
        ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVmA, "home_path", home));
        EXPECT_EQ(kRefused, m_vm->destroy(nullptr));
        EXPECT_EQ(0u, errorText().find("Can't destroy virtual machine : the home folder is not a VM folder")) << errorText();
    }
    // Across all three values no delete reached the SDK, and the VM is still on the server.
    EXPECT_EQ(0u, calls("TvlVm_Delete"));
    QXPVirtualMachineSP still;
    EXPECT_EQ(0, m_server->findVM(eid(kVmA), still));
}

// A home folder that is already gone does not keep the VM: destroy still deletes it.
TEST_F(VmOpsTest, DestroyOfAVmWhoseHomeFolderIsGoneStillDeletesIt) {
    std::filesystem::remove_all(homeDir());
    ASSERT_EQ(0, m_vm->destroy(nullptr)) << errorText();
    QXPVirtualMachineSP gone;
    EXPECT_EQ(kRefused, m_server->findVM(eid(kVmA), gone));
}

// When the home folder is there but cannot be listed, destroy refuses before deleting anything, so
// the VM and its files stay together.
TEST_F(VmOpsTest, DestroyFailsWhenTheHomeFolderExistsButCannotBeListed) {
    // The VM's files would stay behind a deleted VM: nothing is deleted.
    const std::string scratch = ServerTest::testFolder("vms");
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    struct Case {
        const char* what;
        std::function<std::string()> makeHome;  // the home folder, with its separator
        // Marks the case that the superuser would pass, which the loop skips when running as root.
        bool needsNonRoot;
    };
    const Case cases[] = {
        {"a file in place of the folder",
         [&] {
             std::ofstream(scratch + "/file") << "x";
             // A path through a regular file: the name meant for the folder names a file.
             return scratch + "/file/";
         },
         false},
        {"a link to itself",
         [&] {
             // A link pointing at itself, so resolving it never ends.
             std::filesystem::create_symlink(scratch + "/loop", scratch + "/loop");
             return scratch + "/loop/";
         },
         false},
        {"a folder without read access",
         [&] {
             std::filesystem::create_directory(scratch + "/locked");
             // With no permission bits, a non-root user cannot list the folder.
             std::filesystem::permissions(scratch + "/locked", std::filesystem::perms::none);
             return scratch + "/locked/";
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsNonRoot && ::geteuid() == 0)
            continue;  // the superuser reads any folder
        const std::string home = c.makeHome();
        // The setting holds the configuration file inside the folder; the refusal text quotes that
        // folder with its separator.
        ASSERT_EQ(0, sim().SetVmSetting(nullptr, kVmA, "home_path", (home + "config.tvs").c_str()));
        EXPECT_EQ(kRefused, m_vm->destroy(nullptr));
        EXPECT_EQ(0u, errorText().find("Can't destroy virtual machine : can't list the home folder '" + home + "'"))
            << errorText();
    }
    std::error_code ignored;  // the folder exists only where its case ran
    // Gives the owner its rights back so remove_all can clear the scratch folder on a later run;
    // the error_code form does not throw where the folder was never made.
    std::filesystem::permissions(scratch + "/locked", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
    EXPECT_EQ(0u, calls("TvlVm_Delete"));
    QXPVirtualMachineSP still;
    EXPECT_EQ(0, m_server->findVM(eid(kVmA), still)) << "the VM is not deleted";
}

// Two delete outcomes the VM object turns into success. The first code still succeeds, and the
// code's text is the reporter's only message; the second is followed by exactly one
// unregistration.
TEST_F(VmOpsTest, DestroyTurnsTheServersAnswersIntoSuccessOrUnregistration) {
    TvlSimJobScript warning = SDKCoreTest::jobScript(0, TVL_RESULT_CODE(0x80000102u));
    ASSERT_EQ(0, sim().ScriptJobs("TvlVm_Delete", &warning, 1, 1));
    RecordingReporter reporter;
    EXPECT_EQ(0, m_vm->destroy(&reporter));
    EXPECT_EQ(std::vector<std::string>{QXP::tvlResultToString(TVL_RESULT_CODE(0x80000102u))}, reporter.messages());

    TvlSimJobScript unregisterOnly = SDKCoreTest::jobScript(0, TVL_RESULT_CODE(0x80000283u));
    ASSERT_EQ(0, sim().ScriptJobs("TvlVm_Delete", &unregisterOnly, 1, 1));
    EXPECT_EQ(0, m_vm->destroy(nullptr)) << errorText();
    EXPECT_EQ(1u, calls("TvlVm_Unreg"));
}

// regenerateSid answers this code with the text "Not supported"; a failing display connection job
// gives back its own code with the connect text.
TEST_F(VmOpsTest, UnsupportedAndDisplayOperationsReportTheirOutcome) {
    EXPECT_EQ(TVL_RESULT_CODE(0x80000201u), m_vm->regenerateSid(nullptr));
    EXPECT_EQ("Not supported", errorText());

    TvlSimJobScript failing = SDKCoreTest::jobScript(0, TVL_ERR_FAILURE);
    ASSERT_EQ(0, sim().ScriptJobs("TvlDevDisplay_ConnectToVm", &failing, 1, 1));
    EXPECT_EQ(TVL_ERR_FAILURE, m_vm->connectDeviceDisplay());
    EXPECT_NE(std::string::npos, errorText().find("Can't connect device display to VM")) << errorText();
}

// A VM object made over a null handle and no server holds no handle; its reads fail, and readState
// leaves the state at its initial zero.
TEST_F(VmOpsTest, AVmObjectMayHoldNoHandle) {
    QXPVirtualMachine empty(QXP::QXPHandle::create(nullptr, false), QXP::QXPServerSP());
    EXPECT_EQ(nullptr, empty.handle());
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    EXPECT_LT(empty.readState(&state), 0);
    EXPECT_EQ(0u, state);
    std::string name;
    EXPECT_LT(empty.getName(&name), 0);
}

}  // namespace
}  // namespace VmTest

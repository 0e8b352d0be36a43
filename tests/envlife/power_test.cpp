// Power actions of the environment manager against the simulated host: each
// action from the states it meets, the fallbacks of stop and restart, their
// waits while the VM stays stopping or resetting (bounded; measured on a fake
// clock), destroy, and the share connections of network CD/DVD images that a
// stop drops.
#include "envlife_support.h"

#include "QXPVirtualMachineDevice.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLWaiter.h>

#include <filesystem>
#include <numeric>

namespace {

using namespace EnvLifeTest;
using QXP::QXPEnvMLocal;

// A plain function pointer, so captureless lambdas fill a constant table.
typedef int (*Action)(QXPEnvMLocal&, const QXL::QXLEID&);

struct NamedAction {
    const char* name;
    Action run;
};

// Every power action the manager offers, looked up by name through action().
const NamedAction kActions[] = {
    {"start", [](QXPEnvMLocal& m, const QXL::QXLEID& id) { return m.start(id); }},
    {"startImpl strict", [](QXPEnvMLocal& m, const QXL::QXLEID& id) { return m.startImpl(id, true); }},
    {"stop", [](QXPEnvMLocal& m, const QXL::QXLEID& id) { return m.stop(id, false); }},
    {"stop forced", [](QXPEnvMLocal& m, const QXL::QXLEID& id) { return m.stop(id, true); }},
    {"restart", [](QXPEnvMLocal& m, const QXL::QXLEID& id) { return m.restart(id); }},
    {"destroy", [](QXPEnvMLocal& m, const QXL::QXLEID& id) { return m.destroy(id); }},
    {"suspend", [](QXPEnvMLocal& m, const QXL::QXLEID& id) { return m.suspend(id); }},
    {"pause", [](QXPEnvMLocal& m, const QXL::QXLEID& id) { return m.pause(id); }},
    {"reset", [](QXPEnvMLocal& m, const QXL::QXLEID& id) { return m.reset(id); }},
};

const NamedAction& action(const std::string& name)
{
    for (const NamedAction& a : kActions)
        if (name == a.name)
            return a;
    // An unknown name throws, so a misspelt case in a table fails its test.
    throw std::invalid_argument(name);
}

// Formats one of the manager's sentences with the VM name, "vm" by default as addVm seeds it:
// "Stopping Virtual Machine '%s'" becomes "Stopping Virtual Machine 'vm'". Text beyond 255
// characters is cut off.
std::string sentence(const char* format, const char* name = "vm")
{
    char text[256];
    std::snprintf(text, sizeof text, format, name);
    return text;
}

unsigned long long total(const std::vector<unsigned int>& waits)
{
    // Summed as unsigned long long from a 0ULL start, so many millisecond waits do not wrap.
    return std::accumulate(waits.begin(), waits.end(), 0ULL);
}

class PowerTest : public ::EnvLifeTest::EnvLifeTest {};

TEST_F(PowerTest, EveryActionOnAnUnknownVmAnswers8)
{
    addVm();
    // The seeded VM is left in place to show that an action on another id never reaches it: it
    // stays stopped.
    for (const NamedAction& a : kActions)
        EXPECT_EQ(-8, a.run(manager, eid(kOtherVm))) << a.name;
    EXPECT_EQ(VMS_STOPPED, state());
}

TEST_F(PowerTest, SingleActionsFromEachState)
{
    struct Case {
        const char* action;
        VIRTUAL_MACHINE_STATE from;
        int result;
        VIRTUAL_MACHINE_STATE after;
    };
    const Case cases[] = {
        {"suspend", VMS_RUNNING, 0, VMS_SUSPENDED},  {"suspend", VMS_PAUSED, 0, VMS_SUSPENDED},
        {"suspend", VMS_STOPPED, -6, VMS_STOPPED},   {"pause", VMS_RUNNING, 0, VMS_PAUSED},
        {"pause", VMS_SUSPENDED, -6, VMS_SUSPENDED}, {"reset", VMS_RUNNING, 0, VMS_RUNNING},
        {"reset", VMS_PAUSED, 0, VMS_RUNNING},       {"reset", VMS_STOPPED, -6, VMS_STOPPED},
    };
    // The cases run in order on one VM, each setting its own start state first.
    const QXL::QXLEID id = addVm();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " from " + std::to_string(c.from));
        setState(c.from);
        // Cleared before each action, so the check of the error text below sees only this action's
        // message.
        QXL::clearErrorMessage();
        EXPECT_EQ(c.result, action(c.action).run(manager, id));
        EXPECT_EQ(c.after, state());
        if (c.result != 0) {
            EXPECT_STRNE("", errorText().c_str());
        }
    }
}

TEST_F(PowerTest, StopFromEachState)
{
    struct Case {
        VIRTUAL_MACHINE_STATE from;
        bool tools;  // running guest tools: a graceful stop is the guest's own
        bool force;
        int result;
        VIRTUAL_MACHINE_STATE after;
        uint64_t stopCalls, dropCalls;
        int lastGraceful;  // the graceful flag of the last stop the server ran, -1: none
        std::vector<std::string> sentences;
    };
    const std::string stopping = sentence("Stopping Virtual Machine '%s'");
    const std::string hardStop = sentence("Unable to stop Virtual Machine '%s'. Initiating shutdown");
    // The cases share one VM and run in order, so state left by one case, such as installed tools,
    // reaches the next.
    const Case cases[] = {
        // A stopped VM only gets the post-stop step.
        {VMS_STOPPED, false, false, 0, VMS_STOPPED, 0, 0, -1, {}},
        // A normal stop asks the guest first; without running tools the
        // server refuses and a hard stop follows.
        {VMS_RUNNING, false, false, 0, VMS_STOPPED, 2, 0, 0, {stopping, hardStop}},
        {VMS_RUNNING, true, false, 0, VMS_STOPPED, 1, 0, 1, {stopping}},
        {VMS_RUNNING, false, true, 0, VMS_STOPPED, 1, 0, 0, {sentence("Powering down Virtual Machine '%s'")}},
        // The tools installed above stay; a paused guest cannot act on them.
        {VMS_PAUSED, false, false, 0, VMS_STOPPED, 2, 0, 0, {stopping, hardStop}},
        // A forced stop drops the suspended state; a normal one asks for a
        // stop, which the server refuses, and then for a hard stop.
        {VMS_SUSPENDED, false, true, 0, VMS_STOPPED, 0, 1, -1, {sentence("Powering down Virtual Machine '%s'")}},
        {VMS_SUSPENDED, false, false, -6, VMS_SUSPENDED, 2, 0, -1, {stopping, hardStop}},
    };
    const QXL::QXLEID id = addVm();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + (c.tools ? " with tools" : "") + (c.force ? " forced" : ""));
        setState(c.from);
        if (c.tools) {
            ASSERT_EQ(0, vm(id)->installTools()) << errorText();
        }
        // calls() counts over the whole test, so each case compares differences from these
        // snapshots.
        const uint64_t stops = calls("TvlVm_Stop"), drops = calls("TvlVm_DropSuspendedState");
        int32_t flagBefore = -1, acpi = -1;
        // The graceful flag before the stop, to show it unchanged when no stop ran.
        ASSERT_EQ(0, sim().GetVmPowerFlags(nullptr, kVm, &flagBefore, &acpi));
        const size_t before = progress->texts().size();
        EXPECT_EQ(c.result, manager.stop(id, c.force)) << errorText();
        EXPECT_EQ(c.after, state());
        EXPECT_EQ(c.stopCalls, calls("TvlVm_Stop") - stops);
        EXPECT_EQ(c.dropCalls, calls("TvlVm_DropSuspendedState") - drops);
        int32_t graceful = -1;
        ASSERT_EQ(0, sim().GetVmPowerFlags(nullptr, kVm, &graceful, &acpi));
        // With stops, a lastGraceful of -1 skips the check; in the refused suspended case no stop
        // took effect.
        if (c.stopCalls == 0) {
            EXPECT_EQ(flagBefore, graceful) << "no stop ran";
        } else if (c.lastGraceful >= 0) {
            EXPECT_EQ(c.lastGraceful, graceful);
        }
        // The sentences; the stop job's percentages come as notices without one.
        const std::vector<std::string> texts = progress->texts();
        // Empty texts are the stop job's percentage notices; only non-empty sentences are
        // compared, in order.
        std::vector<std::string> said;
        std::copy_if(texts.begin() + before, texts.end(), std::back_inserter(said),
                     [](const std::string& text) { return !text.empty(); });
        EXPECT_EQ(c.sentences, said);
    }
}

TEST_F(PowerTest, AFailedStopFallsBackToAHardStop)
{
    const QXL::QXLEID id = addVm();
    setState(VMS_RUNNING);
    // The first stop call fails, so the second call, the hard stop, is the one that stops the VM.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_Stop", TVL_ERR_FAILURE, 1, 1));
    // While it lives, the waiter records each wait the manager makes, in milliseconds; an empty
    // list shows that the VM never stayed stopping.
    QXL::QXLWaiterFake clock;
    EXPECT_EQ(0, manager.stop(id, false)) << errorText();
    EXPECT_EQ(VMS_STOPPED, state());
    EXPECT_EQ(2u, calls("TvlVm_Stop"));
    EXPECT_EQ(1u, progress->count(sentence("Unable to stop Virtual Machine '%s'. Initiating shutdown")));
    EXPECT_TRUE(clock.waits().empty());
}

TEST_F(PowerTest, StopWaitsInStepsOf20SecondsWhileTheVmIsStopping)
{
    const QXL::QXLEID id = addVm();
    setState(VMS_STOPPING);
    int waits = 0;
    // The third wait moves the VM to stopped, so three 20000 ms waits are made, each announced,
    // and no hard stop follows.
    QXL::QXLWaiterFake clock([&](unsigned) {
        if (++waits == 3)
            sim().SetVmState(nullptr, kVm, VMS_STOPPED);
    });
    EXPECT_EQ(0, manager.stop(id, false)) << errorText();
    EXPECT_EQ((std::vector<unsigned int>{20000, 20000, 20000}), clock.waits());
    EXPECT_EQ(3u, progress->count(sentence("Waiting Virtual Machine '%s' to become Stopped")));
    EXPECT_EQ(0u, progress->count(sentence("Unable to stop Virtual Machine '%s'. Initiating shutdown")));
    EXPECT_EQ(1u, calls("TvlVm_Stop")) << "no hard stop of a VM that stopped";
    EXPECT_EQ(VMS_STOPPED, state());
}

TEST_F(PowerTest, TheStoppingWaitEndsAtTheStopWaitTimeAndAHardStopFollows)
{
    struct Case {
        int stopWait, jobWait;
        unsigned long long bound;
        size_t waits;
    };
    // Waits are 20000 ms steps up to the bound: 50000 gives 20000+20000+10000, three waits; 70000
    // gives four; 30 minutes, 1800000 ms, gives 90.
    const Case cases[] = {
        {50000, 0, 50000, 3},           // the last step is shortened to the bound
        {0, 70000, 70000, 4},           // no stop wait time: the general job wait time
        {0, 0, 30ULL * 60 * 1000, 90},  // unlimited: 30 minutes
        {-1, 0, 30ULL * 60 * 1000, 90}, // TVL_WAIT_INFINITE
    };
    const QXL::QXLEID id = addVm();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stopWait) + "/" + std::to_string(c.jobWait));
        // Each loop pass saves again the value in force; TearDown restores them newest first,
        // ending at the value before the test.
        setWaitTime(QXP::QXPSDK::WAIT_STOP, c.stopWait);
        setWaitTime(QXP::QXPSDK::WAIT_JOB, c.jobWait);
        // The state is set again for each case, since the previous case left the VM stopping.
        setState(VMS_STOPPING);
        const uint64_t stops = calls("TvlVm_Stop");
        QXL::QXLWaiterFake clock;
        QXL::clearErrorMessage();
        // The server refuses to stop a VM that stays stopping: the hard stop fails.
        EXPECT_EQ(-6, manager.stop(id, false));
        EXPECT_STRNE("", errorText().c_str());
        EXPECT_EQ(c.bound, clock.elapsed());
        EXPECT_EQ(c.waits, clock.waits().size());
        EXPECT_EQ(2u, calls("TvlVm_Stop") - stops) << "the first action and the hard stop";
        EXPECT_EQ(VMS_STOPPING, state());
    }
}

TEST_F(PowerTest, AHardStopAfterTheBoundStopsTheVm)
{
    const QXL::QXLEID id = addVm();
    // A 40000 ms bound allows two 20000 ms waits; elapsed of exactly 40000 shows no third wait.
    setWaitTime(QXP::QXPSDK::WAIT_STOP, 40000);
    setState(VMS_STOPPING);
    // The VM leaves the stopping state only after the last allowed wait, to a
    // state from which the hard stop succeeds.
    int waits = 0;
    // The second wait, the last the bound allows, moves the VM to running, from which the hard
    // stop succeeds.
    QXL::QXLWaiterFake clock([&](unsigned) {
        if (++waits == 2)
            sim().SetVmState(nullptr, kVm, VMS_RUNNING);
    });
    EXPECT_EQ(0, manager.stop(id, false)) << errorText();
    EXPECT_EQ(40000u, clock.elapsed());
    EXPECT_EQ(2u, calls("TvlVm_Stop"));
    EXPECT_EQ(VMS_STOPPED, state());
}

TEST_F(PowerTest, RestartFromEachState)
{
    struct Case {
        VIRTUAL_MACHINE_STATE from;
        bool failRestart;
        int result;
        VIRTUAL_MACHINE_STATE after;
        uint64_t resetCalls;
    };
    const Case cases[] = {
        {VMS_RUNNING, false, 0, VMS_RUNNING, 0},
        {VMS_RUNNING, true, 0, VMS_RUNNING, 1},      // the reset brings it back
        {VMS_PAUSED, false, 0, VMS_RUNNING, 1},      // the server restarts only running VMs
        {VMS_SUSPENDED, false, -6, VMS_SUSPENDED, 1}, // restart and reset both refused
    };
    const QXL::QXLEID id = addVm();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + (c.failRestart ? " failing" : ""));
        setState(c.from);
        if (c.failRestart) {
            ASSERT_EQ(0, sim().FailFunction("TvlVm_Restart", TVL_ERR_FAILURE, 1, 1));
        }
        // Snapshots of the reset count and fallback sentence count, so each case checks that one
        // fallback sentence matches each reset call.
        const uint64_t resets = calls("TvlVm_Reset");
        const size_t fallbacks = progress->count(sentence("Unable to restart Virtual Machine '%s'. Initiating reset"));
        QXL::QXLWaiterFake clock;
        EXPECT_EQ(c.result, manager.restart(id)) << errorText();
        EXPECT_EQ(c.after, state());
        EXPECT_EQ(c.resetCalls, calls("TvlVm_Reset") - resets);
        EXPECT_EQ(c.resetCalls, progress->count(sentence("Unable to restart Virtual Machine '%s'. Initiating reset")) -
                                    fallbacks);
        EXPECT_TRUE(clock.waits().empty()) << "no wait unless the VM is resetting";
    }
    // One announcement per case: four cases, four sentences.
    EXPECT_EQ(4u, progress->count(sentence("Restarting Virtual Machine '%s'")));
}

TEST_F(PowerTest, RestartWaitsWhileTheVmIsResettingAndDecidesByItsState)
{
    const QXL::QXLEID id = addVm();
    setState(VMS_RESETTING);
    int waits = 0;
    // The VM is running again at the second wait, so two waits and two "Resetting" sentences, then
    // success.
    QXL::QXLWaiterFake clock([&](unsigned) {
        if (++waits == 2)
            sim().SetVmState(nullptr, kVm, VMS_RUNNING);
    });
    EXPECT_EQ(0, manager.restart(id)) << errorText();
    EXPECT_EQ((std::vector<unsigned int>{20000, 20000}), clock.waits());
    EXPECT_EQ(2u, progress->count(sentence("Resetting Virtual Machine '%s'")));
}

TEST_F(PowerTest, TheResettingWaitEndsAtTheResetWaitTimeAndANotRunningVmAnswers6)
{
    const QXL::QXLEID id = addVm();
    // A 45000 ms bound gives waits of 20000, 20000 and 5000: three, each announced; the VM is
    // still resetting, not running, so the restart answers -6.
    setWaitTime(QXP::QXPSDK::WAIT_RESET, 45000);
    setState(VMS_RESETTING);
    QXL::QXLWaiterFake clock;
    EXPECT_EQ(-6, manager.restart(id));
    EXPECT_EQ(45000u, total(clock.waits()));
    EXPECT_EQ(3u, progress->count(sentence("Resetting Virtual Machine '%s'")));
    EXPECT_EQ(VMS_RESETTING, state());
}

TEST_F(PowerTest, DestroyStopsARunningVmWithForceAndDeletesIt)
{
    const QXL::QXLEID id = addVm();
    // The home folder is read before the destroy, so its removal can be checked after; length
    // passes the buffer size in.
    char home[4096];
    uint32_t length = sizeof home;
    ASSERT_EQ(0, sim().GetVmHome(nullptr, kVm, home, &length));
    ASSERT_TRUE(std::filesystem::exists(home));
    setState(VMS_RUNNING);

    EXPECT_EQ(0, manager.destroy(id)) << errorText();
    EXPECT_EQ(1u, progress->count(sentence("Powering down Virtual Machine '%s'")));
    QXP::QXPVirtualMachineSP gone;
    EXPECT_LT(QXPEnvMLocal::localServer().findVM(id, gone), 0);
    EXPECT_FALSE(std::filesystem::exists(home));
}

TEST_F(PowerTest, DestroyDeletesNothingWhenTheVmCannotBeStopped)
{
    const QXL::QXLEID id = addVm();
    setState(VMS_RUNNING);
    // Every stop call fails, so the forced stop fails and the destroy never reaches the delete.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_Stop", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
    EXPECT_EQ(-6, manager.destroy(id));
    EXPECT_EQ(0u, calls("TvlVm_Delete"));
    EXPECT_EQ(VMS_RUNNING, state());
}

// A network CD/DVD image connected for a VM: its share served from a local
// folder, the drive pointing at the connection's local path as a start leaves
// it.
class ShareImageTest : public PowerTest {
protected:
    void SetUp() override
    {
        // The share is installed before the VM is added and before any connection is made.
        PowerTest::SetUp();
        share.reset(new LocalShare("isos", "disk.iso", "image"));
        id = addVm();
    }
    void TearDown() override
    {
        // Any connection left under "vm" is dropped before the share and its backend go away.
        QXP::QXPStaticConnections::remove("vm");
        share.reset();
        PowerTest::TearDown();
    }

    // Connects the image for the VM and points its new CD/DVD drive at it.
    void connectImage()
    {
        std::string local;
        // The connection is noted under the name "vm"; local receives the path where the image can
        // be read.
        ASSERT_TRUE(QXP::QXPStaticConnections::add(QXP::QXPShareConnection::convertFromSamba(kImage), "vm", &local))
            << QXL::getErrorMessage();
        edit(id, [&](QXP::QXPVirtualMachineConfig& config) {
            QXP::QXPVirtualMachineDeviceSP cd;
            ASSERT_EQ(0, config.createDevice(TDE_OPTICAL_DISK, &cd)) << errorText();
            ASSERT_EQ(0, cd->setEmulationType(static_cast<TVL_VM_DEV_EMULATION_TYPE>(1)));
            // The description keeps the share address while the sys name and friendly name hold
            // the local path, the form a start leaves.
            ASSERT_EQ(0, cd->setDescription(kImage));
            ASSERT_EQ(0, cd->setSysName(local));
            ASSERT_EQ(0, cd->setFriendlyName(local));
        });
    }

    std::string sysNameOfDrive()
    {
        QXP::QXPVirtualMachineDevicesList drives = devicesOf(id, TDE_OPTICAL_DISK);
        std::string name;
        // Exactly one drive is expected; otherwise an empty name comes back with a failure.
        if (drives.size() != 1 || drives[0]->getSysName(&name) < 0)
            ADD_FAILURE() << "one CD/DVD drive expected";
        return name;
    }

    // Served by the LocalShare the fixture makes: share "isos" of the "files" entry, holding
    // disk.iso.
    static constexpr const char* kImage = "smb://guest@files/isos/disk.iso";
    std::unique_ptr<LocalShare> share;
    QXL::QXLEID id;
};

TEST_F(ShareImageTest, AStopDropsTheConnectionsAndWritesTheDrivesBackInShareFormWithoutReconnecting)
{
    connectImage();
    // One mount shows the connection is live before the stop.
    ASSERT_EQ(1, share->mountCount());
    setState(VMS_RUNNING);

    EXPECT_EQ(0, manager.stop(id, false)) << errorText();
    EXPECT_FALSE(QXP::QXPStaticConnections::isExist("vm"));
    // The write-back must rewrite the drive without mounting the share again.
    EXPECT_EQ(0, share->mountCount()) << "the write-back connected the share again";
    // The drive is back in share form: the share's path, not the local one.
    EXPECT_EQ(QXP::QXPShareConnection::convertFromSamba(kImage).path, sysNameOfDrive());
    EXPECT_EQ(1u, progress->count("Disconnecting from file share(s)"));
}

TEST_F(ShareImageTest, AStopOfAVmWithoutConnectionsWritesNothing)
{
    // The drive points outside any connection, and no connection is noted for "vm".
    edit(id, [&](QXP::QXPVirtualMachineConfig& config) {
        QXP::QXPVirtualMachineDeviceSP cd;
        ASSERT_EQ(0, config.createDevice(TDE_OPTICAL_DISK, &cd));
        ASSERT_EQ(0, cd->setDescription(kImage));
        ASSERT_EQ(0, cd->setSysName("/mnt/elsewhere/disk.iso"));
    });
    // An unchanged count of edits shows the stop began no edit to write drives back.
    const uint64_t edits = calls("TvlVm_BeginEdit");
    EXPECT_EQ(0, manager.stop(id, false)) << errorText();
    EXPECT_EQ(edits, calls("TvlVm_BeginEdit"));
    EXPECT_EQ("/mnt/elsewhere/disk.iso", sysNameOfDrive());
    EXPECT_EQ(0u, progress->count("Disconnecting from file share(s)"));
}

TEST_F(ShareImageTest, AFailedWriteBackIsOnlyReported)
{
    connectImage();
    // Every commit fails, so the write-back of the drives cannot be saved.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_CommitEx", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
    // The stop itself still succeeds and the connection is still dropped; the failure appears only
    // as a progress sentence.
    EXPECT_EQ(0, manager.stop(id, false)) << errorText();
    EXPECT_FALSE(QXP::QXPStaticConnections::isExist("vm"));
    bool reported = false;
    for (const std::string& text : progress->texts())
        reported = reported || text.rfind("Unable to restore Virtual Machine device(s): ", 0) == 0;
    EXPECT_TRUE(reported);
}

// Starting a stopped VM connects the network images of its CD/DVD drives.
class StartTest : public ShareImageTest {
protected:
    // A CD/DVD drive with a network image, in the share form a stopped VM has.
    void addDrive(const std::string& image)
    {
        // The sys name and friendly name hold the share's path, as a stopped VM keeps them; a
        // start must swap in a local path.
        edit(id, [&](QXP::QXPVirtualMachineConfig& config) {
            QXP::QXPVirtualMachineDeviceSP cd;
            ASSERT_EQ(0, config.createDevice(TDE_OPTICAL_DISK, &cd)) << errorText();
            ASSERT_EQ(0, cd->setEnabled(true));
            ASSERT_EQ(0, cd->setEmulationType(static_cast<TVL_VM_DEV_EMULATION_TYPE>(1)));
            ASSERT_EQ(0, cd->setDescription(image));
            const std::string path = QXP::QXPShareConnection::convertFromSamba(image).path;
            ASSERT_EQ(0, cd->setSysName(path));
            ASSERT_EQ(0, cd->setFriendlyName(path));
        });
    }
    std::vector<std::string> sysNamesOfDrives()
    {
        std::vector<std::string> names;
        for (const QXP::QXPVirtualMachineDeviceSP& drive : devicesOf(id, TDE_OPTICAL_DISK)) {
            std::string name;
            EXPECT_EQ(0, drive->getSysName(&name));
            names.push_back(name);
        }
        return names;
    }
    bool reported(const std::string& prefix)
    {
        // Starts-with test over every recorded progress text.
        for (const std::string& text : progress->texts())
            if (text.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    // Names a server the local backend was not given, so its connection cannot be made.
    static constexpr const char* kUnreachable = "smb://guest@nowhere/isos/disk.iso";
};

TEST_F(StartTest, AStartConnectsTheImagesAndAStopDropsThemAgain)
{
    addDrive(kImage);
    EXPECT_EQ(0, manager.start(id)) << errorText();
    EXPECT_EQ(VMS_RUNNING, state());
    EXPECT_TRUE(QXP::QXPStaticConnections::isExist("vm"));
    EXPECT_EQ(1, share->mountCount());
    // at throws when the VM has no drive, failing the test.
    const std::string local = sysNamesOfDrives().at(0);
    EXPECT_NE(QXP::QXPShareConnection::convertFromSamba(kImage).path, local) << "the drive points at the local path";
    EXPECT_EQ(1u, progress->count(sentence("Starting Virtual Machine '%s'")));

    EXPECT_EQ(0, manager.stop(id, false)) << errorText();
    EXPECT_FALSE(QXP::QXPStaticConnections::isExist("vm"));
    EXPECT_EQ(0, share->mountCount());
    EXPECT_EQ(std::vector<std::string>{QXP::QXPShareConnection::convertFromSamba(kImage).path}, sysNamesOfDrives());
}

TEST_F(StartTest, AnImageThatCannotBeConnectedIsReportedAndTheVmStartsWithoutIt)
{
    addDrive(kImage);
    // Drives are numbered from 1 in the configuration's order, so this one is reported as
    // CD/DVD-ROM 2.
    addDrive(kUnreachable);
    EXPECT_EQ(0, manager.start(id)) << errorText();
    EXPECT_EQ(VMS_RUNNING, state());
    EXPECT_TRUE(reported("Unable to connect CD/DVD-ROM 2: ")) << "the second drive";
    const std::vector<std::string> names = sysNamesOfDrives();
    ASSERT_EQ(2u, names.size());
    // The first drive was connected and points at a local path; the second keeps its share path.
    EXPECT_NE(QXP::QXPShareConnection::convertFromSamba(kImage).path, names[0]);
    EXPECT_EQ(QXP::QXPShareConnection::convertFromSamba(kUnreachable).path, names[1]);
}

TEST_F(StartTest, AStrictStartOrAnUnusableImageFailsAndLeavesNoConnection)
{
    struct Case {
        const char* image;
        bool strict;
    };
    // A strict start with an unreachable image, and a non-strict start with an image the manager
    // does not take.
    const Case cases[] = {{kUnreachable, true}, {"smb://guest@files/isos/disk.dmg", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        // The good image comes first, so its connection is made and must be dropped again when the
        // start fails.
        addDrive(kImage);  // connected first, dropped again
        addDrive(c.image);
        EXPECT_EQ(-6, manager.startImpl(id, c.strict));
        EXPECT_EQ(VMS_STOPPED, state());
        EXPECT_FALSE(QXP::QXPStaticConnections::isExist("vm"));
        EXPECT_EQ(0, share->mountCount());
        // calls() counts over the whole test: no case ever reached the server's start.
        EXPECT_EQ(0u, calls("TvlVm_Start"));
        // Every device is removed, so the next case starts with just its own two drives.
        edit(id, [](QXP::QXPVirtualMachineConfig& config) {
            QXP::QXPVirtualMachineDevicesList devices;
            ASSERT_EQ(0, config.getDevicesList(&devices));
            for (const QXP::QXPVirtualMachineDeviceSP& device : devices)
                ASSERT_EQ(0, device->remove());
        });
    }
}

TEST_F(StartTest, ADisabledVmDoesNotStart)
{
    ASSERT_EQ(0, sim().SetVmDisabled(nullptr, kVm, 1));
    EXPECT_EQ(-6, manager.start(id));
    EXPECT_EQ(VMS_STOPPED, state());
    EXPECT_NE("", errorText());
}

TEST_F(StartTest, StartOfARunningVmAndRestartOfAStoppedOne)
{
    // Restarting a stopped VM starts it; no server restart is called.
    EXPECT_EQ(0, manager.restart(id)) << "a stopped VM is started: " << errorText();
    EXPECT_EQ(VMS_RUNNING, state());
    EXPECT_EQ(0u, calls("TvlVm_Restart"));
    EXPECT_EQ(-6, manager.start(id)) << "the server refuses a second start";
    EXPECT_EQ(VMS_RUNNING, state());
}

}  // namespace

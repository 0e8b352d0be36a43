// A VM's backup slot on the storage node between two agents, A (the VM's node,
// where the control runs) and B (the storage node): who holds it while a
// backup runs, and who lets it go when the control's node dies.
//
// A's simulated host sends a backup's data slowly (TVLSIM_TRANSFER_MS), so
// the "backup" stage on A lasts while B's party of the transfer waits without
// a call. B lets a second backup of the VM wait 3 s for the slot
// ("wait_backup_slot").
// - A is killed (-9) in the middle of a backup and restarted: its new run's
//   backup of the VM starts at once (B releases the party of A's earlier run,
//   although B's idle limit is the default 600 s), succeeds, and B keeps no
//   trace of the broken one; the backup restores the VM as it was.
// - B's idle limit is a few seconds and the backup's stage lasts much longer:
//   A's keep-alives keep B's party and its slot, so another backup of the VM
//   is refused with "Another backup of the virtual machine ... is running",
//   and the first one finishes and restores the VM as it was.
// - On one node (A stores its own backup) a second backup of the VM is refused
//   the same way, with the refusal's own code.
// - B's SDK cannot be loaded, or a call of it fails in B's first stage: the
//   client reads why, and neither node keeps anything of the backup.
#include "backupctl_pair_support.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace backupctltest;
using migctltest::sendFile;
using migctltest::withAccount;

const char* const PASSWORD = "sl0t-pass-in-no-log";
// B lets a second backup of a VM wait this long for its slot.
const char* const SLOT_WAIT = "<e name=\"qxp\"><e name=\"configuration\"><e name=\"wait_backup_slot\">3000</e></e></e>";

class BackupSlot : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pair.reset(new AgentPair({AGENT_TEST_PLUGIN, BASIC_PLUGIN, BACKUP_MANAGER_PLUGIN, BACKUP_CONTROL_PLUGIN,
                                    BACKUP_REQUESTS_PLUGIN},
                                   true, withAccount(PASSWORD), SLOT_WAIT));
        s_setup =
            migctltest::prepareSeedAndStart(*s_pair, {"--devices", "STATE", "crashed", "slowed", "alone", "sdkfails"}, 4,
                                            s_vms);
    }
    static void TearDownTestSuite() { s_pair.reset(); }
    void SetUp() override { ASSERT_TRUE(s_setup.empty()) << s_setup; }

    AgentPair& pair() { return *s_pair; }
    AgentPair::Node& vmNode() { return s_pair->a(); }
    AgentPair::Node& storage() { return s_pair->b(); }
    static const std::string& vm(size_t i) { return s_vms.at(i); }
    Connection vmSide() { return Connection{vmNode().node, "", ""}; }
    Connection storageSide() { return Connection{storage().address, "operator", PASSWORD}; }
    std::shared_ptr<QXL::QXLMessage> backupOf(const std::string& id)
    {
        return backupRequest(id, vmSide(), storageSide(), {0, -1, -1}, 300);
    }

    // Restarts node n with the /agent elements given, its simulated host
    // sending transfers in transferMs milliseconds (0: at once), and its
    // simulated SDK failing by the rules failures (TVLSIM_FAIL; "": none).
    bool restart(AgentPair::Node& n, const std::string& elements, int transferMs, const std::string& failures = "")
    {
        pair().stop(n);
        if (!pair().setAgentElements(n, elements))
            return false;
        if (transferMs > 0)
            ::setenv("TVLSIM_TRANSFER_MS", std::to_string(transferMs).c_str(), 1);
        if (!failures.empty())
            ::setenv("TVLSIM_FAIL", failures.c_str(), 1);
        const bool started = pair().start(n);
        ::unsetenv("TVLSIM_TRANSFER_MS");
        ::unsetenv("TVLSIM_FAIL");
        return started;
    }
    // Kills node n's agent as a crash does.
    void kill9(AgentPair::Node& n)
    {
        ASSERT_NE(0, n.pid);
        ASSERT_EQ(0, ::kill(n.pid, SIGKILL));
        pair().waitFor(n.pid);
        n.pid = 0;
    }

    // Sends message to node n's agent in a 0600 file without waiting: the
    // qxlctl process, its output into *outFile.
    pid_t sendAsync(AgentPair::Node& n, const std::shared_ptr<QXL::QXLMessage>& message, std::string* outFile)
    {
        static int sent = 0;
        const std::string file = n.file("async-request-" + std::to_string(++sent) + ".xml");
        *outFile = n.file("async-out-" + std::to_string(sent));
        const mode_t old = ::umask(0077);
        const int written = message ? QXL::str2file(file, message->toString()) : -1;
        ::umask(old);
        if (written != 0)
            return 0;
        return pair().spawnIn(n, {QXLCTL_BINARY, "--config", n.config, "--timeout", "300", "--xml", file}, *outFile);
    }

    // The folders of B's simulated server: the VM's stored backups (full ones)
    // and the uploads under way (".staging").
    std::vector<std::string> serverBackups(const std::string& id)
    {
        const std::string braced = "{" + plainId(id) + "}";
        std::vector<std::string> found;
        boost::system::error_code ec;
        for (boost::filesystem::recursive_directory_iterator it(storage().stateDir(), ec), end; !ec && it != end;
             it.increment(ec)) {
            const boost::filesystem::path parent = it->path().parent_path();
            if (boost::filesystem::is_directory(it->path()) && parent.parent_path().filename() == "backups" &&
                boost::algorithm::to_lower_copy(parent.filename().string()) == braced)
                found.push_back(it->path().string());
        }
        return found;
    }
    // The uploads node n's host is receiving (its ".staging" folders).
    static std::vector<std::string> uploads(const AgentPair::Node& n)
    {
        std::vector<std::string> found;
        boost::system::error_code ec;
        for (boost::filesystem::recursive_directory_iterator it(n.stateDir(), ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().parent_path().filename() == ".staging")
                found.push_back(it->path().string());
        return found;
    }
    // Waits (at most about a minute) until node n's host receives a backup's data.
    static bool uploadUnderWay(const AgentPair::Node& n)
    {
        for (int i = 0; i < 600; ++i) {
            for (const std::string& upload : uploads(n))
                if (!filesBelow(upload).empty())
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string bundleOf(const std::string& name)
    {
        for (const std::string& b : migctltest::bundles(vmNode().stateDir()))
            if (boost::filesystem::path(b).stem() == name)
                return b;
        return std::string();
    }
    std::string configuration(const std::string& id)
    {
        const std::string config = vmConfiguration(pair(), vmNode(), id);
        EXPECT_FALSE(config.empty()) << id;
        return config;
    }
    std::vector<QXL::QXLBackup> stored(const std::string& id) { return listedBackups(pair(), storage(), id); }
    static bool answered(const std::string& out, int code)
    {
        return out.find("<h name=\"code\" value=\"" + std::to_string(code) + "\"/>") != std::string::npos;
    }

    // Changes the VM (its name and its disk), restores backupId from B and
    // compares the VM's configuration and disk with what was backed up.
    void expectRestored(const std::string& id, const std::string& bundle, const std::string& backupId,
                        const std::string& config, const std::string& disk)
    {
        std::string out;
        ASSERT_EQ(0, pair().ctl(vmNode(), {"qxpenvm", "set", "1866=" + id, "1185/1500=changed-after-backup"}, &out))
            << out;
        ASSERT_TRUE(writeRandomDisk(bundle, 1));
        ASSERT_NE(config, configuration(id));
        ASSERT_EQ(0, sendFile(pair(), vmNode(), *restoreRequest(backupId, storageSide(), vmSide(), 300), &out))
            << out << vmNode().log();
        EXPECT_TRUE(config == configuration(id)) << "the configuration as backed up";
        EXPECT_TRUE(disk == migctltest::readFile(bundle + "/harddisk.hdd")) << "the disk as backed up";
    }

    static std::unique_ptr<AgentPair> s_pair;
    static std::vector<std::string> s_vms;
    static std::string s_setup;
};

std::unique_ptr<AgentPair> BackupSlot::s_pair;
std::vector<std::string> BackupSlot::s_vms;
std::string BackupSlot::s_setup;

TEST_F(BackupSlot, ANewRunOfTheControlsNodeReleasesThePartyItsCrashedRunHeld)
{
    const std::string id = vm(0), bundle = bundleOf("crashed");
    ASSERT_FALSE(bundle.empty());
    ASSERT_TRUE(writeRandomDisk(bundle, 16));
    const std::string config = configuration(id);
    const std::string disk = migctltest::readFile(bundle + "/harddisk.hdd");
    const std::map<std::string, std::string> vmFiles = filesBelow(bundle);

    // B keeps idle parties the default 600 s: only A's new run can free the slot.
    ASSERT_TRUE(restart(vmNode(), "", 60000)) << pair().why();
    std::string outFile;
    const pid_t client = sendAsync(vmNode(), backupOf(id), &outFile);
    ASSERT_NE(0, client);
    ASSERT_TRUE(uploadUnderWay(storage())) << migctltest::readFile(outFile) << vmNode().log();
    kill9(vmNode());
    EXPECT_NE(0, pair().waitFor(client)) << "the client learns that its backup did not finish";
    // B's host drops the half-received backup when its sender's connection
    // breaks, before any further request reaches B.
    bool dropped = false;
    for (int i = 0; i < 600 && !(dropped = uploads(storage()).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(dropped) << "B still receives the backup of the killed node";
    EXPECT_TRUE(serverBackups(id).empty());

    ASSERT_TRUE(restart(vmNode(), "", 0)) << pair().why();
    EXPECT_TRUE(vmFiles == filesBelow(bundle)) << "the VM lost nothing";
    std::string out;
    ASSERT_EQ(0, sendFile(pair(), vmNode(), *backupOf(id), &out)) << out << storage().log();
    EXPECT_NE(std::string::npos, storage().log().find("Released the party of a transfer of " + vmNode().node +
                                                      ": its agent restarted"))
        << storage().log();

    // B keeps the new backup alone: no half of the broken one is listed,
    // stored or still being received.
    const std::vector<QXL::QXLBackup> kept = stored(id);
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(1u, serverBackups(id).size());
    EXPECT_TRUE(uploads(storage()).empty());
    expectRestored(id, bundle, kept[0].name, config, disk);
}

TEST_F(BackupSlot, AStageLongerThanTheIdleLimitKeepsItsSlotAndFinishes)
{
    const std::string id = vm(1), bundle = bundleOf("slowed");
    ASSERT_FALSE(bundle.empty());
    ASSERT_TRUE(writeRandomDisk(bundle, 16));
    const std::string config = configuration(id);
    const std::string disk = migctltest::readFile(bundle + "/harddisk.hdd");

    // B lets a party go after 6 s without a call; A's controls send
    // keep-alives every second; A's backup stage lasts about 40 s, so the
    // second backup below is refused well before it ends, even on a
    // machine busy enough to slow every step down several times.
    ASSERT_TRUE(restart(storage(), "<e name=\"transfers\"><e name=\"idle\">6</e></e>", 0)) << pair().why();
    ASSERT_TRUE(restart(vmNode(), "<e name=\"transfers\"><e name=\"keep_alive\">1</e></e>", 40000)) << pair().why();

    std::string outFile;
    const pid_t first = sendAsync(vmNode(), backupOf(id), &outFile);
    ASSERT_NE(0, first);
    ASSERT_TRUE(uploadUnderWay(storage())) << migctltest::readFile(outFile) << vmNode().log();
    std::this_thread::sleep_for(std::chrono::seconds(8));  // past B's idle limit, the stage still runs

    // Another backup of the VM: refused after B's wait, with the project's
    // text, while the first still runs.
    std::string out;
    EXPECT_EQ(1, sendFile(pair(), vmNode(), *backupOf(id), &out)) << out;
    EXPECT_TRUE(answered(out, -1)) << out;
    EXPECT_NE(std::string::npos,
              out.find("Failed to get session: Another backup of the virtual machine " + plainId(id) +
                       " is running on this node"))
        << out;
    ASSERT_EQ(std::string::npos, vmNode().log().find("finished backuping EID=" + plainId(id)))
        << "the first backup was still running";

    EXPECT_EQ(0, pair().waitFor(first)) << migctltest::readFile(outFile) << storage().log();
    EXPECT_EQ(std::string::npos, storage().log().find(": idle for more than")) << storage().log();
    const std::vector<QXL::QXLBackup> kept = stored(id);
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(1u, serverBackups(id).size());
    expectRestored(id, bundle, kept[0].name, config, disk);

    ASSERT_TRUE(restart(storage(), "", 0)) << pair().why();
    ASSERT_TRUE(restart(vmNode(), "", 0)) << pair().why();
}

// B's SDK fails: it cannot be loaded (every start of its API fails, from
// the agent's first call on), or the storage's session read fails. The client
// learns why through "qxlbackupctl", and neither node keeps anything of the
// backup: no backup listed or stored on B and no upload there, the VM on A
// unchanged and not locked (it is renamed at once), and B's party of the VM
// gone (the next backup of the VM runs, and is the only one B keeps).
TEST_F(BackupSlot, AStorageWhoseSdkFailsAnswersWhyAndKeepsNothing)
{
    const std::string id = vm(3), bundle = bundleOf("sdkfails");
    ASSERT_FALSE(bundle.empty());
    ASSERT_TRUE(writeRandomDisk(bundle, 2));
    const struct {
        const char* what;
        std::string startRules;   // B's agent starts with these (TVLSIM_FAIL)
        const char* failing;      // or B's running agent fails this function's calls
        std::string reason;
    } cases[] = {
        {"the SDK can't be loaded", "TvlApi_Init:0x80000001:1:always", "", "Failed to load Talvane SDK"},
        {"the session can't be read", "", "TvlSrv_IsConnected",
         "Not logged into Talvane Server (may be Talvane Server is not started)"},
    };
    int renamed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::map<std::string, std::string> vmFiles = filesBelow(bundle);
        const std::string config = configuration(id);
        if (!c.startRules.empty()) {
            ASSERT_TRUE(restart(storage(), "", 0, c.startRules)) << pair().why();
        }
        std::string out;
        if (*c.failing != '\0') {
            ASSERT_EQ(0, pair().ctl(storage(), {"agent_test", "simfail", std::string("function=") + c.failing}, &out))
                << out;
        }
        const size_t logged = storage().log().size();
        EXPECT_EQ(1, sendFile(pair(), vmNode(), *backupOf(id), &out)) << out;
        EXPECT_TRUE(answered(out, -1)) << out;
        EXPECT_NE(std::string::npos, out.find("Failed to get session: " + c.reason)) << out;
        const std::string log = storage().log().substr(logged);
        if (!c.startRules.empty()) {
            EXPECT_NE(std::string::npos, log.find("refused its parameters (-1): " + c.reason)) << log;
            ASSERT_TRUE(restart(storage(), "", 0)) << pair().why();
        } else {
            ASSERT_EQ(0, pair().ctl(storage(), {"agent_test", "simfail"}, &out)) << out;
        }

        EXPECT_TRUE(stored(id).empty());
        EXPECT_TRUE(serverBackups(id).empty());
        EXPECT_TRUE(uploads(storage()).empty());
        EXPECT_TRUE(vmFiles == filesBelow(bundle)) << "the VM's files as they were";
        EXPECT_TRUE(config == configuration(id));
        EXPECT_EQ(0, pair().ctl(vmNode(), {"qxpenvm", "set", "1866=" + id,
                                           "1185/1500=sdkfails-" + std::to_string(++renamed)},
                                &out))
            << "the VM is not locked: " << out;
    }
    std::string out;
    ASSERT_EQ(0, sendFile(pair(), vmNode(), *backupOf(id), &out)) << out << storage().log();
    EXPECT_EQ(1u, stored(id).size());
    EXPECT_EQ(1u, serverBackups(id).size());
}

TEST_F(BackupSlot, OnOneNodeAnotherBackupOfTheVmIsRefusedWhileOneRuns)
{
    const std::string id = vm(2), bundle = bundleOf("alone");
    ASSERT_FALSE(bundle.empty());
    ASSERT_TRUE(writeRandomDisk(bundle, 16));
    ASSERT_TRUE(restart(vmNode(), "", 30000)) << pair().why();
    const auto here = [&] { return backupRequest(id, Connection(), Connection(), {0, -1, -1}, 300); };

    std::string outFile;
    const pid_t first = sendAsync(vmNode(), here(), &outFile);
    ASSERT_NE(0, first);
    ASSERT_TRUE(uploadUnderWay(vmNode())) << migctltest::readFile(outFile) << vmNode().log();
    std::string out;
    EXPECT_EQ(1, sendFile(pair(), vmNode(), *here(), &out)) << out;
    EXPECT_TRUE(answered(out, -1)) << out;
    EXPECT_NE(std::string::npos,
              out.find("Another backup of the virtual machine " + plainId(id) + " is running on this node"))
        << out;
    ASSERT_EQ(std::string::npos, vmNode().log().find("finished backuping EID=" + plainId(id)))
        << "the first backup was still running";
    EXPECT_EQ(0, pair().waitFor(first)) << migctltest::readFile(outFile) << vmNode().log();
    EXPECT_EQ(1u, listedBackups(pair(), vmNode(), id).size());
    ASSERT_TRUE(restart(vmNode(), "", 0)) << pair().why();
}

}  // namespace

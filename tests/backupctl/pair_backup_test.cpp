// Backups between two agents end to end: qxlagent A (the VM's node) and B
// (the storage node) on the agent harness, each with its own simulated host
// on its node's address, load the basic functionality, the backup manager,
// the backup control and the host's backup requests. A client asks an
// agent's "qxlbackupctl" to back a VM of A up to B (A named by its node id,
// B by its host, as B's account "operator") or to restore it; the hosts move
// the data over TCP with the session id the storage's stage answered. A third
// agent C, a peer of both, runs the control with both parties remote.
#include "backupctl_pair_support.h"

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLHaulOperator.h>
#include <QXPFunctionality/QXPBackupOptions.h>

#include <gtest/gtest.h>

#include <boost/algorithm/string.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace backupctltest;
using migctltest::element;
using migctltest::sendFile;
using migctltest::withAccount;
using migctltest::progressGoingBack;

const char* const PASSWORD = "b4ckup-pass-in-no-log";
const char* const WRONG_PASSWORD = "wr0ng-pass-in-no-log";

class BackupPair : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pair.reset(new AgentPair({AGENT_TEST_PLUGIN, BASIC_PLUGIN, BACKUP_MANAGER_PLUGIN, BACKUP_CONTROL_PLUGIN,
                                    BACKUP_REQUESTS_PLUGIN},
                                   true, withAccount(PASSWORD)));
        s_pair->addThirdNode();
        s_setup = migctltest::prepareSeedAndStart(
            *s_pair,
            {"--devices", "STATE", "one", "keep", "both", "refused", "down", "third", "restored", "bystander",
             "tied", "removed"},
            10,
            s_vms, [] { return s_pair->setAgentElements(s_pair->a(), grantsOfA(true)); });
    }
    // What A grants the controls on B (when forB) and C: the stages they call
    // on A by its id, without a login.
    static std::string grantsOfA(bool forB)
    {
        std::string grants;
        for (AgentPair::Node* n : {&s_pair->b(), &s_pair->c()})
            if (forB || n != &s_pair->b())
                grants += AgentPair::grant(*n, "qxp_backup_serializer") +
                          AgentPair::grant(*n, "qxp_restore_deserializer");
        return "<e name=\"grants\">" + grants + "</e>";
    }
    static void TearDownTestSuite() { s_pair.reset(); }

    void SetUp() override { ASSERT_TRUE(s_setup.empty()) << s_setup; }

    AgentPair& pair() { return *s_pair; }
    AgentPair::Node& vmNode() { return s_pair->a(); }
    AgentPair::Node& storage() { return s_pair->b(); }
    AgentPair::Node& third() { return s_pair->c(); }
    static const std::string& vm(size_t i) { return s_vms.at(i); }
    // The VM id as the backup names carry it (lower case, no braces).
    static std::string plain(const std::string& id)
    {
        QXL::QXLEID eid;
        eid.fromString(id);
        return eid.toString();
    }

    Connection vmSide() { return Connection{vmNode().node, "", ""}; }
    Connection storageSide(const char* password = PASSWORD) { return Connection{storage().address, "operator", password}; }

    // The request sent to node n's agent in a 0600 file; qxlctl's exit code.
    int send(AgentPair::Node& n, const std::shared_ptr<QXL::QXLMessage>& message, std::string* out)
    {
        EXPECT_TRUE(message != nullptr);
        return message ? sendFile(pair(), n, *message, out) : -1;
    }
    int backup(AgentPair::Node& control, const std::string& id, const Connection& source,
               const Connection& destination, const BackupSettings& settings, std::string* out)
    {
        return send(control, backupRequest(id, source, destination, settings), out);
    }

    // The backups node n's server keeps of vm.
    std::vector<QXL::QXLBackup> stored(AgentPair::Node& n, const std::string& id)
    {
        return listedBackups(pair(), n, id);
    }
    bool has(AgentPair::Node& n, const std::string& id)
    {
        std::string out;
        return pair().ctl(n, {"qxpenvm", "get_info", "1866=" + id}, &out) == 0 &&
               out.find("<e id=\"1624\"") != std::string::npos;
    }
    // The bundle on A of the VM seeded under name.
    std::string bundleOf(const std::string& name)
    {
        for (const std::string& b : migctltest::bundles(vmNode().stateDir()))
            if (boost::filesystem::path(b).stem() == name)
                return b;
        return std::string();
    }
    // Every file of a bundle with its bytes, by path within the bundle.
    static std::map<std::string, std::string> files(const std::string& bundle) { return filesBelow(bundle); }
    // Fills the VM's disk image with mebibytes (2 by default) of new random bytes.
    static bool writeRandomDisk(const std::string& bundle, unsigned mebibytes = 2)
    {
        return backupctltest::writeRandomDisk(bundle, mebibytes);
    }
    // The VM's configuration and state as the agent reads them back
    // ("qxpenvm" "get_info": its element 1624).
    std::string configuration(const std::string& id)
    {
        const std::string config = vmConfiguration(pair(), vmNode(), id);
        EXPECT_FALSE(config.empty()) << id;
        return config;
    }

    using LoopHeld = migctltest::LoopHeld;
    std::unique_ptr<LoopHeld> holdLoop(AgentPair::Node& n) { return migctltest::holdLoop(pair(), n); }

    static bool answered(const std::string& out, int code)
    {
        return out.find("<h name=\"code\" value=\"" + std::to_string(code) + "\"/>") != std::string::npos;
    }

    static std::unique_ptr<AgentPair> s_pair;
    static std::vector<std::string> s_vms;
    static std::string s_setup;
};

std::unique_ptr<AgentPair> BackupPair::s_pair;
std::vector<std::string> BackupPair::s_vms;
std::string BackupPair::s_setup;

// A full backup and an incremental on it go to B and are listed there as
// "<vm>@<id>"; the first is restored onto A.
TEST_F(BackupPair, BackupsGoToTheStorageNodeAndARestoreComesBack)
{
    std::string out;
    ASSERT_EQ(0, backup(vmNode(), vm(0), vmSide(), storageSide(), {0, 5, -1}, &out)) << out << vmNode().log();
    EXPECT_NE(std::string::npos, out.find("progress ")) << "the run's progress reached the client: " << out;
    const std::vector<QXL::QXLBackup> first = stored(storage(), vm(0));
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(0u, first[0].name.find(plain(vm(0)) + "@"));
    EXPECT_TRUE(stored(vmNode(), vm(0)).empty()) << "the VM's node keeps no backup of its own";

    ASSERT_EQ(0, backup(vmNode(), vm(0), vmSide(), storageSide(), {1, 5, -1}, &out)) << out;
    const std::vector<QXL::QXLBackup> chain = stored(storage(), vm(0));
    ASSERT_EQ(2u, chain.size());
    const auto partial = std::count_if(chain.begin(), chain.end(),
                                       [](const QXL::QXLBackup& b) { return b.parameters.getParameter("base"); });
    EXPECT_EQ(1, partial) << "the second backup is an incremental in the first one's chain";

    ASSERT_EQ(0, send(vmNode(), restoreRequest(first[0].name, storageSide(), vmSide()), &out)) << out;
    EXPECT_NE(std::string::npos, vmNode().log().find("[process] finished restoring backupID=" + first[0].name))
        << vmNode().log();
    EXPECT_EQ(2u, stored(storage(), vm(0)).size()) << "a restore keeps the backups";

    const std::string logs = vmNode().log() + storage().log();
    EXPECT_EQ(std::string::npos, logs.find(PASSWORD)) << "the password is in no log";
}

// Gives every backup B's host keeps of the VM the time stamp of the oldest,
// as when they were all made within one second (the host's stamps are whole
// seconds); the host's own order (by when it made them) stays.
void tieStamps(AgentPair::Node& n, const std::string& id)
{
    std::vector<std::string> infos;
    std::string tie;
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(n.stateDir() + "/local/backups/" + id, ec), end;
         !ec && it != end; it.increment(ec))
        if (it->path().filename() == "backup.info")
            infos.push_back(it->path().string());
    std::vector<std::vector<std::string>> fields;
    for (const std::string& info : infos) {
        std::vector<std::string> f;
        boost::split(f, migctltest::readFile(info), boost::is_any_of("\t"));
        ASSERT_GE(f.size(), 8u) << info;
        if (tie.empty() || f[5] < tie)
            tie = f[5];
        fields.push_back(f);
    }
    for (size_t i = 0; i < infos.size(); ++i) {
        fields[i][5] = tie;
        ASSERT_EQ(0, QXL::str2file(infos[i], boost::join(fields[i], "\t")));
    }
}

// The ids of the VM's full backups B keeps, each with its incrementals.
std::map<std::string, std::vector<std::string>> chainsOf(const std::vector<QXL::QXLBackup>& backups)
{
    std::map<std::string, std::vector<std::string>> chains;
    for (const QXL::QXLBackup& b : backups) {
        const std::string id = b.name.substr(b.name.find('@') + 1);
        const size_t dot = id.find('.');
        if (dot == std::string::npos)
            chains[id];
        else
            chains[id.substr(0, dot)].push_back(id);
    }
    return chains;
}

// Backups made within one second go by when they were made: with a chain
// limit of 1, two fulls of one second and then two incrementals leave no
// chain of two incrementals (the first joins the newer full, the second
// finds that chain full); with keep count 1, an incremental after two fulls
// of one second keeps the newer full and removes the older. Each round from
// no backup; the full backups' ids are random, so their order by id is
// right in about half the rounds.
TEST_F(BackupPair, BackupsWithinOneSecondGoByWhenTheyWereMade)
{
    const std::string& id = vm(8);
    const auto removeAll = [&] {
        std::string out;
        for (const auto& [full, partials] : chainsOf(stored(storage(), id)))
            EXPECT_EQ(0, pair().ctl(storage(), {"qxpbackupm", "remove", "1866=" + id, "1979=" + full}, &out)) << out;
        ASSERT_TRUE(stored(storage(), id).empty());
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::string out;
        const std::vector<BackupSettings> chainLimitOne = {{0, -1, -1}, {0, -1, -1}, {1, 1, -1}, {1, 1, -1}};
        std::vector<std::string> fulls;
        for (const BackupSettings& settings : chainLimitOne) {
            ASSERT_EQ(0, backup(vmNode(), id, vmSide(), storageSide(), settings, &out)) << out;
            tieStamps(storage(), id);
        }
        std::map<std::string, std::vector<std::string>> chains = chainsOf(stored(storage(), id));
        EXPECT_EQ(3u, chains.size()) << "the second incremental is a full backup";
        for (const auto& [full, partials] : chains)
            EXPECT_GE(1u, partials.size()) << full << " has a chain of " << partials.size() << " incrementals";
        removeAll();

        const std::vector<BackupSettings> keepOne = {{0, -1, -1}, {0, -1, -1}, {1, 10, 1}};
        for (const BackupSettings& settings : keepOne) {
            ASSERT_EQ(0, backup(vmNode(), id, vmSide(), storageSide(), settings, &out)) << out;
            const auto made = chainsOf(stored(storage(), id));
            for (const auto& [full, partials] : made)
                if (std::find(fulls.begin(), fulls.end(), full) == fulls.end())
                    fulls.push_back(full);
            tieStamps(storage(), id);
        }
        ASSERT_EQ(2u, fulls.size());
        chains = chainsOf(stored(storage(), id));
        ASSERT_EQ(1u, chains.size()) << "keep count 1";
        EXPECT_EQ(fulls[1], chains.begin()->first) << "the newer full stays";
        EXPECT_EQ(1u, chains.begin()->second.size());
        removeAll();
    }
}

// Keep count 1: each new full backup leaves exactly one chain, its own.
TEST_F(BackupPair, KeepCountOneKeepsOneChainAndNeverTheNewBackup)
{
    std::vector<std::string> seen;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        std::string out;
        ASSERT_EQ(0, backup(vmNode(), vm(1), vmSide(), storageSide(), {0, -1, 1}, &out)) << out;
        const std::vector<QXL::QXLBackup> kept = stored(storage(), vm(1));
        ASSERT_EQ(1u, kept.size());
        EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), kept[0].name)) << "the kept one is the new one";
        seen.push_back(kept[0].name);
    }
}

// The control on B (its storage is itself; A reached by its id as a listed
// peer), and on A with both parties local (A stores its own backup).
TEST_F(BackupPair, TheControlRunsOnEitherNodeAndOnOneNodeAlone)
{
    std::string out;
    ASSERT_EQ(0, backup(storage(), vm(2), vmSide(), Connection{storage().address, "", ""}, {0, -1, -1}, &out))
        << out << storage().log();
    EXPECT_EQ(1u, stored(storage(), vm(2)).size());

    ASSERT_EQ(0, backup(vmNode(), vm(2), Connection(), Connection(), {0, -1, -1}, &out)) << out << vmNode().log();
    EXPECT_EQ(1u, stored(vmNode(), vm(2)).size()) << "the all-local backup is kept on A";
    EXPECT_NE(std::string::npos,
              vmNode().log().find("start backuping EID=" + plain(vm(2)) + ", to='localhost'"))
        << vmNode().log();
}

// The control on C, which is neither party: the backup goes from A to B and
// is listed on B only; its restore, asked of C too, replaces the VM's bundle
// on A (a file written into it after the backup is gone).
TEST_F(BackupPair, TheControlRunsOnAThirdAgent)
{
    const std::string id = plain(vm(5));
    std::string out;
    ASSERT_EQ(0, backup(third(), vm(5), vmSide(), storageSide(), {0, -1, -1}, &out)) << out << third().log();
    const std::vector<QXL::QXLBackup> kept = stored(storage(), vm(5));
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(0u, kept[0].name.find(id + "@"));
    EXPECT_TRUE(stored(third(), vm(5)).empty()) << "the control's node stores nothing";
    EXPECT_TRUE(stored(vmNode(), vm(5)).empty());
    EXPECT_NE(std::string::npos, third().log().find("start backuping EID=" + id + ", to='" + storage().address + "'"))
        << third().log();
    EXPECT_NE(std::string::npos, vmNode().log().find("Finished VM back up with result=0, EID=" + id))
        << "A's serializer ran the backup: " << vmNode().log();
    EXPECT_EQ(std::string::npos, (vmNode().log() + storage().log()).find("start backuping EID=" + id))
        << "the run was C's alone";

    std::string bundle;
    for (const std::string& b : migctltest::bundles(vmNode().stateDir()))
        if (boost::filesystem::path(b).stem() == "third")
            bundle = b;
    ASSERT_FALSE(bundle.empty()) << "no bundle of the VM on A";
    const std::string marker = bundle + "/written-after-backup";
    ASSERT_EQ(0, QXL::str2file(marker, "not in the backup"));

    ASSERT_EQ(0, send(third(), restoreRequest(kept[0].name, storageSide(), vmSide()), &out)) << out << third().log();
    EXPECT_NE(std::string::npos, third().log().find("[process] finished restoring backupID=" + kept[0].name))
        << third().log();
    EXPECT_NE(std::string::npos, vmNode().log().find("Finished VM restore with result=0, backupID=" + kept[0].name))
        << vmNode().log();
    EXPECT_FALSE(boost::filesystem::exists(marker)) << "A's bundle was replaced by the restored one";
    EXPECT_TRUE(has(vmNode(), vm(5)));
    EXPECT_FALSE(has(third(), vm(5)));
    EXPECT_EQ(1u, stored(storage(), vm(5)).size()) << "a restore keeps the backup";
    EXPECT_EQ(std::string::npos, (vmNode().log() + storage().log() + third().log()).find(PASSWORD));
}

// Requests that can't run change nothing on either node.
TEST_F(BackupPair, RequestsThatCantRunChangeNothing)
{
    const size_t before = stored(storage(), vm(3)).size();
    struct Case {
        const char* what;
        Connection source, destination;
        std::string text;
    } const cases[] = {
        {"an address that is no node id", {"web-01", "", ""}, storageSide(), "Invalid node id in address: web-01"},
        {"only the storage", Connection(), storageSide(), "names only one of its two nodes"},
        {"only the VM's node", vmSide(), Connection(), "names only one of its two nodes"},
        {"a wrong password", vmSide(), storageSide(WRONG_PASSWORD), "The user name or the password is wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(1, backup(vmNode(), vm(3), c.source, c.destination, {0, -1, -1}, &out)) << out;
        EXPECT_NE(std::string::npos, out.find(c.text)) << out;
        EXPECT_TRUE(answered(out, -1)) << out;
    }
    EXPECT_EQ(std::string::npos, vmNode().log().find("start backuping EID=" + plain(vm(3))))
        << "no run started: " << vmNode().log();
    EXPECT_EQ(before, stored(storage(), vm(3)).size());
    EXPECT_EQ(std::string::npos, (vmNode().log() + storage().log()).find(WRONG_PASSWORD));

    // A "backup" stage sent by hand to A's serializer with a session id B's
    // host never gave: B's host refuses A's host, nothing is stored.
    std::string out;
    ASSERT_EQ(0, pair().ctl(storage(), {"agent_test", "simhost"}, &out)) << out;
    const std::string port = element(out, "port");
    ASSERT_FALSE(port.empty()) << out;
    std::shared_ptr<QXL::QXLMessage> stage = newMessage();
    stage->setHeader("target", "qxp_backup_serializer");
    stage->setHeader("command", "backup");
    QXL::QXLMessageIterator it(stage.get());
    QXL::QXLBackupSerializerParams params;
    ASSERT_EQ(0, params.vmId.fromString(vm(3)));
    ASSERT_EQ(0, it.addChild(std::string(QXL::QXLHaulControlOperatorPrototype::HAUL_PARAMS)));
    ASSERT_EQ(0, it.putObj(params, 0));
    it.leaveChild();
    QXP::QXPBackupOptions options;
    options.targetAddress = storage().address;
    options.port = std::stoi(port);
    options.session = "{00000000-0000-4000-8000-00000000bad5}";
    ASSERT_EQ(0, it.putObj(options, 1260));
    EXPECT_EQ(1, sendFile(pair(), vmNode(), *stage, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("Access denied")) << "B's host refused the session: " << out;
    EXPECT_EQ(before, stored(storage(), vm(3)).size());
}

// A restore brings back the VM its backup id names. One that names another VM
// (1866) is refused before anything runs, on one node and across two, and
// leaves both VMs as they were; one that names the backup's own VM restores
// its configuration and disk as they were backed up. Every run's progress
// reaches the client without going back.
TEST_F(BackupPair, ARestoreRestoresTheVmOfItsBackupIdAndRefusesAnother)
{
    const std::string restored = bundleOf("restored"), bystander = bundleOf("bystander");
    ASSERT_FALSE(restored.empty() || bystander.empty()) << "no bundles of the VMs on A";
    // 16 MiB: the backups and restores below report many progress steps.
    ASSERT_TRUE(writeRandomDisk(restored, 16) && writeRandomDisk(bystander));
    const std::string backedUpConfig = configuration(vm(6));
    const std::string backedUpDisk = migctltest::readFile(restored + "/harddisk.hdd");
    ASSERT_NE(std::string::npos, backedUpConfig.find(">restored<")) << backedUpConfig;

    // Each run's progress reaches the client in the order reported.
    std::string out;
    ASSERT_EQ(0, backup(vmNode(), vm(6), vmSide(), storageSide(), {0, -1, -1}, &out)) << out << vmNode().log();
    EXPECT_EQ("", progressGoingBack(out)) << "two agents' backup progress in order: " << out;
    ASSERT_EQ(0, backup(vmNode(), vm(6), Connection(), Connection(), {0, -1, -1}, &out)) << out << vmNode().log();
    EXPECT_EQ("", progressGoingBack(out)) << "one node's backup progress in order: " << out;
    const std::vector<QXL::QXLBackup> onB = stored(storage(), vm(6)), onA = stored(vmNode(), vm(6));
    ASSERT_EQ(1u, onB.size());
    ASSERT_EQ(1u, onA.size());

    // Changes made after the backup: a new name and new disk bytes.
    ASSERT_EQ(0, pair().ctl(vmNode(), {"qxpenvm", "set", "1866=" + vm(6), "1185/1500=restored-changed"}, &out))
        << out;
    ASSERT_TRUE(writeRandomDisk(restored));
    const std::string changedConfig = configuration(vm(6)), otherConfig = configuration(vm(7));
    ASSERT_NE(backedUpConfig, changedConfig);
    const std::map<std::string, std::string> changedFiles = files(restored), otherFiles = files(bystander);
    ASSERT_FALSE(changedFiles.empty() || otherFiles.empty());

    struct Case {
        const char* what;
        std::string backupId;
        Connection source, destination;
    } const cases[] = {
        {"two agents", onB[0].name, storageSide(), vmSide()},
        {"one node", onA[0].name, Connection(), Connection()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(1, send(vmNode(), restoreRequest(c.backupId, c.source, c.destination, 120, vm(7)), &out)) << out;
        EXPECT_TRUE(answered(out, 400)) << out;
        EXPECT_NE(std::string::npos, out.find("eid differs from the VM of the backup id")) << out;
        EXPECT_EQ(std::string::npos, vmNode().log().find("start restoring backupID=" + c.backupId)) << "no run started";
        EXPECT_TRUE(changedConfig == configuration(vm(6))) << "the backup's VM's configuration is unchanged";
        EXPECT_TRUE(changedFiles == files(restored)) << "the backup's VM is unchanged";
        EXPECT_TRUE(otherConfig == configuration(vm(7))) << "the other VM's configuration is unchanged";
        EXPECT_TRUE(otherFiles == files(bystander)) << "the named VM is unchanged";
    }

    // Named by its own id (in any letter case and braces): restored as backed up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QXL::QXLEID own;
        ASSERT_EQ(0, own.fromString(vm(6)));
        std::string upper = "{" + own.toString() + "}";
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        ASSERT_EQ(0, send(vmNode(), restoreRequest(c.backupId, c.source, c.destination, 120, upper), &out))
            << out << vmNode().log();
        EXPECT_EQ("", progressGoingBack(out)) << "the restore's progress in order: " << out;
        EXPECT_TRUE(backedUpConfig == configuration(vm(6))) << "the configuration as backed up";
        EXPECT_TRUE(backedUpDisk == migctltest::readFile(restored + "/harddisk.hdd")) << "the disk as backed up";
        EXPECT_TRUE(otherConfig == configuration(vm(7))) << "the other VM's configuration is unchanged";
        EXPECT_TRUE(otherFiles == files(bystander)) << "the other VM is unchanged";
        // Changed again before the next case restores it.
        ASSERT_EQ(0, pair().ctl(vmNode(), {"qxpenvm", "set", "1866=" + vm(6), "1185/1500=restored-changed"}, &out));
        ASSERT_TRUE(writeRandomDisk(restored));
    }

    // A restore whose outcome A cannot read (every return code read there
    // fails) answers an error that says the VM may have been restored: it was.
    const std::unique_ptr<LoopHeld> held = holdLoop(vmNode());
    ASSERT_TRUE(held);
    ASSERT_EQ(0, pair().ctl(vmNode(), {"agent_test", "simfail", "function=TvlJob_GetRetCode"}, &out)) << out;
    const int unread = send(vmNode(), restoreRequest(onB[0].name, storageSide(), vmSide(), 120, vm(6)), &out);
    std::string cleared;
    ASSERT_EQ(0, pair().ctl(vmNode(), {"agent_test", "simfail"}, &cleared)) << cleared;
    EXPECT_EQ(1, unread) << out;
    EXPECT_NE(std::string::npos, out.find("Can't restore VM : Can't obtain operation return code")) << out;
    EXPECT_NE(std::string::npos, out.find(" (the VM may have been restored)")) << out;
    EXPECT_TRUE(backedUpDisk == migctltest::readFile(restored + "/harddisk.hdd")) << "the disk as backed up";
}

// What the storage side's deserializer refuses when it checks its parameters
// reaches the client with its reason, on one node (the refusal's own code)
// and across two (the failed stage's -1 with the storage node's reason), and
// is logged on the node that refused. Nothing is stored.
TEST_F(BackupPair, TheStorageSidesRefusalsReachTheClientWithTheirReasons)
{
    const std::string id = plain(vm(7));
    std::string out;
    // Backups of another VM, whose ids this VM's backup can't renew.
    ASSERT_EQ(0, backup(vmNode(), vm(6), vmSide(), storageSide(), {0, -1, -1}, &out)) << out;
    ASSERT_EQ(0, backup(vmNode(), vm(6), Connection(), Connection(), {0, -1, -1}, &out)) << out;
    const std::string otherOnB = stored(storage(), vm(6)).back().name;
    const std::string otherOnA = stored(vmNode(), vm(6)).back().name;
    const std::string bStore = storage().stateDir() + "/backup-storage", aStore = vmNode().stateDir() + "/backup-storage";
    ASSERT_TRUE(boost::filesystem::is_directory(bStore) && boost::filesystem::is_directory(aStore));

    struct Case {
        const char* what;
        BackupExtras extras;
        int localCode;
        std::string reason;
        bool storageUnreadable;
    } const cases[] = {
        {"renewing another VM's backup", {"RENEW", ""}, -6,
         "Attempt to renew backup of a different Virtual Machine", false},
        {"a custom location under no storage root", {"", "/tmp"}, -1,
         "The custom backup location is not under a backup storage root of this node", false},
        {"a storage whose backups can't be listed", {"RENEW", ""}, -6,
         "Cannot get information about backup ", true},
    };
    for (const Case& c : cases) {
        for (const bool twoAgents : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (twoAgents ? ", two agents" : ", one node"));
            AgentPair::Node& refusing = twoAgents ? storage() : vmNode();
            BackupExtras extras = c.extras;
            if (extras.renewId == "RENEW")
                extras.renewId = twoAgents ? otherOnB : otherOnA;
            const std::string store = twoAgents ? bStore : aStore;
            if (c.storageUnreadable) {  // a file where the storage folder is
                boost::filesystem::rename(store, store + ".aside");
                ASSERT_EQ(0, QXL::str2file(store, "not a folder"));
            }
            const size_t logged = refusing.log().size();
            const int exit =
                send(vmNode(),
                     twoAgents ? backupRequest(vm(7), vmSide(), storageSide(), {0, -1, -1}, 120, extras)
                               : backupRequest(vm(7), Connection(), Connection(), {0, -1, -1}, 120, extras),
                     &out);
            if (c.storageUnreadable) {
                boost::filesystem::remove(store);
                boost::filesystem::rename(store + ".aside", store);
            }
            EXPECT_EQ(1, exit) << out;
            EXPECT_TRUE(answered(out, twoAgents ? -1 : c.localCode)) << out;
            EXPECT_NE(std::string::npos, out.find((twoAgents ? "Failed to get session: " : "") + c.reason)) << out;
            EXPECT_EQ(std::string::npos, out.find("refused its parameters")) << "the reason, not the general text";
            const std::string log = refusing.log().substr(logged);
            EXPECT_NE(std::string::npos, log.find("refused its parameters (" + std::to_string(c.localCode) + "): " +
                                                  c.reason))
                << "logged where it was refused: " << log;
            EXPECT_TRUE(stored(storage(), vm(7)).empty());
            EXPECT_TRUE(stored(vmNode(), vm(7)).empty());
        }
    }
    EXPECT_EQ(std::string::npos, vmNode().log().find("finished backuping EID=" + id)) << "no backup was made";
}

// "qxpbackupm" "remove" takes the stored metadata of what it removed with it:
// after each removal B's storage folder holds a ".info" file for exactly the
// backups B's server still keeps. An incremental removed first, then its
// full; and a full removed with its incremental still there.
TEST_F(BackupPair, RemovingABackupRemovesItsMetadata)
{
    const std::string folder = storage().stateDir() + "/backup-storage";
    const std::string prefix = QXL::QXLBackupStorageMLocal::escapeName(plain(vm(7)) + "@");
    const auto infos = [&] {
        std::set<std::string> found;
        for (const auto& item : files(folder))
            if (item.first.find("/" + prefix) == 0)
                found.insert(item.first.substr(1));
        return found;
    };
    const auto keptIds = [&] {
        std::set<std::string> ids;
        for (const QXL::QXLBackup& b : stored(storage(), vm(7)))
            ids.insert(QXL::QXLBackupStorageMLocal::escapeName(b.name) + ".info");
        return ids;
    };
    for (const bool fullFirst : {false, true}) {
        SCOPED_TRACE(fullFirst ? "the full backup first" : "the incremental first");
        std::string out;
        ASSERT_EQ(0, backup(vmNode(), vm(7), vmSide(), storageSide(), {0, 5, -1}, &out)) << out;
        ASSERT_EQ(0, backup(vmNode(), vm(7), vmSide(), storageSide(), {1, 5, -1}, &out)) << out;
        std::vector<QXL::QXLBackup> kept = stored(storage(), vm(7));
        ASSERT_EQ(2u, kept.size());
        ASSERT_EQ(keptIds(), infos());
        // The full backup first in the list, the incremental after it.
        std::sort(kept.begin(), kept.end(), [](const QXL::QXLBackup& a, const QXL::QXLBackup& b) {
            return a.parameters.getParameter("base") == nullptr && b.parameters.getParameter("base") != nullptr;
        });
        if (!fullFirst)
            std::reverse(kept.begin(), kept.end());
        for (const QXL::QXLBackup& b : kept) {
            const std::string id = b.name.substr(b.name.find('@') + 1);
            if (pair().ctl(storage(), {"qxpbackupm", "remove", "1866=" + vm(7), "1979=" + id}, &out) != 0) {
                EXPECT_TRUE(fullFirst) << "only a backup removed with its full may be gone already: " << out;
            }
            EXPECT_EQ(keptIds(), infos()) << "the removed backups' metadata is gone, the kept ones' stays";
        }
        EXPECT_TRUE(stored(storage(), vm(7)).empty());
        EXPECT_TRUE(infos().empty());
    }
}

// The control on B reaches A by its id, without a login: A runs B's backup
// stages only while its configuration grants B the serializer.
TEST_F(BackupPair, TheControlOnBRunsOnlyWithAGrantOfA)
{
    const size_t before = stored(storage(), vm(3)).size();
    const Connection here{storage().address, "", ""};
    ASSERT_EQ(0, pair().stop(vmNode()));
    ASSERT_TRUE(pair().setAgentElements(vmNode(), grantsOfA(false)));
    ASSERT_TRUE(pair().start(vmNode())) << pair().why();
    std::string out;
    EXPECT_EQ(1, backup(storage(), vm(3), vmSide(), here, {0, -1, -1}, &out)) << out;
    EXPECT_NE(std::string::npos, vmNode().log().find("Refused 'qxp_backup_serializer' 'backup' of the peer " +
                                                     storage().node))
        << vmNode().log();
    EXPECT_EQ(before, stored(storage(), vm(3)).size()) << "nothing was stored";
    EXPECT_TRUE(has(vmNode(), vm(3)));

    ASSERT_EQ(0, pair().stop(vmNode()));
    ASSERT_TRUE(pair().setAgentElements(vmNode(), grantsOfA(true)));
    ASSERT_TRUE(pair().start(vmNode())) << pair().why();
    ASSERT_EQ(0, backup(storage(), vm(3), vmSide(), here, {0, -1, -1}, &out)) << out << storage().log();
    EXPECT_EQ(before + 1, stored(storage(), vm(3)).size());
}

// Chain limits that mean no chain are refused before anything runs.
TEST_F(BackupPair, ChainLimitsOutOfTheirRangeAreRefused)
{
    const size_t before = stored(storage(), vm(3)).size();
    const struct {
        int length, age;
        const char* text;
    } cases[] = {
        {0, 5, "Invalid options were specified: the chain length limit 0 is below 1"},
        {-1, 5, "Invalid options were specified: the chain length limit -1 is below 1"},
        {3, -1, "Invalid options were specified: the chain age limit -1 is below 0 days"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::shared_ptr<QXL::QXLMessage> request = backupRequest(vm(3), vmSide(), storageSide(), {1, -1, -1});
        ASSERT_TRUE(request);
        QXL::QXLMessageIterator it(request.get());
        QXL::QXLBackupOptions options;
        options.operation.backupType = 1;
        options.operation.maxChainLength = c.length;
        options.operation.maxChainAge = c.age;
        ASSERT_EQ(0, it.putObj(options, 1260));
        std::string out;
        EXPECT_EQ(1, send(vmNode(), request, &out)) << out;
        EXPECT_TRUE(answered(out, 400)) << out;
        EXPECT_NE(std::string::npos, out.find(c.text)) << out;
    }
    EXPECT_EQ(std::string::npos, vmNode().log().find("start backuping EID=" + plain(vm(3))))
        << "no run started: " << vmNode().log();
    EXPECT_EQ(before, stored(storage(), vm(3)).size());
}

// A backup's description is bounded like every free text: 4096 bytes are
// backed up and listed with the backup, one more is refused before anything
// runs with the bound in the text. An argument a command takes once, given
// twice, at the top or inside a record, is refused with 400 and nothing runs.
TEST_F(BackupPair, ADescriptionOverItsBoundAndRepeatedArgumentsAreRefused)
{
    const size_t before = stored(storage(), vm(3)).size(), beforeOther = stored(storage(), vm(4)).size();
    auto withDescription = [&](const std::string& id, const std::string& description) {
        std::shared_ptr<QXL::QXLMessage> request = backupRequest(id, vmSide(), storageSide(), {0, -1, -1});
        QXL::QXLMessageIterator it(request.get());
        QXL::QXLBackupOptions options;
        options.operation.backupType = 0;
        options.description = description;
        EXPECT_EQ(0, it.putObj(options, 1260));
        return request;
    };
    std::string out;
    EXPECT_EQ(1, send(vmNode(), withDescription(vm(3), std::string(4097, 'd')), &out)) << out.substr(0, 300);
    EXPECT_TRUE(answered(out, 400)) << out.substr(0, 300);
    EXPECT_NE(std::string::npos,
              out.find("Invalid options were specified: the description (1260/4) holds 4097 bytes, more than 4096"))
        << out.substr(0, 300);

    // Repeated: the VM (two VMs, the first alone was backed up before),
    // the storage node, the key; a restore's backup id.
    std::shared_ptr<QXL::QXLMessage> twoVms = backupRequest(vm(3), vmSide(), storageSide(), {0, -1, -1});
    QXL::QXLMessageIterator it(twoVms.get());
    QXL::QXLEID other;
    ASSERT_EQ(0, other.fromString(vm(4)));
    ASSERT_EQ(0, it.addChild(1866));
    ASSERT_EQ(0, it.putObj(other, 0));
    it.leaveChild();
    std::shared_ptr<QXL::QXLMessage> twoKeys = backupRequest(vm(3), vmSide(), storageSide(), {0, -1, -1});
    QXL::QXLMessageIterator keys(twoKeys.get());
    for (const char* key : {"talvane", "talvaneLinux"}) {
        ASSERT_EQ(0, keys.addChild(std::string("key")));
        ASSERT_EQ(0, keys.putValue(std::string(key)));
        keys.leaveChild();
    }
    std::shared_ptr<QXL::QXLMessage> twoIds =
        restoreRequest(plain(vm(3)) + "@{00000000-1111-4222-8333-444444444444}", storageSide(), vmSide());
    QXL::QXLMessageIterator ids(twoIds.get());
    ASSERT_EQ(0, ids.addChild(1979));
    ASSERT_EQ(0, ids.putValue(plain(vm(4)) + "@{00000000-1111-4222-8333-555555555555}"));
    // Inside a record: the options' description, the storage node's host.
    std::shared_ptr<QXL::QXLMessage> twoDescriptions = withDescription(vm(3), "one");
    QXL::QXLMessageIterator options(twoDescriptions.get());
    ASSERT_EQ(0, options.enterChild(1260));
    ASSERT_EQ(0, options.addChild(4));
    ASSERT_EQ(0, options.putValue(std::string("two")));
    std::shared_ptr<QXL::QXLMessage> twoHosts = backupRequest(vm(3), vmSide(), storageSide(), {0, -1, -1});
    QXL::QXLMessageIterator node(twoHosts.get());
    ASSERT_EQ(0, node.enterChild(1652));
    ASSERT_EQ(0, node.addChild(2));
    ASSERT_EQ(0, node.putValue(std::string("203.0.113.9")));
    const struct {
        std::shared_ptr<QXL::QXLMessage> request;
        const char* text;
    } cases[] = {{twoVms, "eid is given twice"},
                 {twoKeys, "key is given twice"},
                 {twoIds, "backup id is given twice"},
                 {twoDescriptions, "Invalid options were specified: 1260/4 is given twice"},
                 {twoHosts, "dst is invalid: 1652/2 is given twice"}};
    for (const auto& c : cases) {
        EXPECT_EQ(1, send(vmNode(), c.request, &out)) << out;
        EXPECT_TRUE(answered(out, 400)) << out;
        EXPECT_NE(std::string::npos, out.find(c.text)) << out;
    }
    EXPECT_EQ(std::string::npos, vmNode().log().find("start backuping EID=" + plain(vm(3))))
        << "no run started: " << vmNode().log();
    EXPECT_EQ(std::string::npos, (vmNode().log() + storage().log()).find("00000000-1111-4222-8333-444444444444"))
        << "no restore started";
    EXPECT_EQ(before, stored(storage(), vm(3)).size());
    EXPECT_EQ(beforeOther, stored(storage(), vm(4)).size());

    // The longest description is backed up and listed with its backup (a
    // VM whose backups no later test counts).
    const size_t kept = stored(storage(), vm(8)).size();
    ASSERT_EQ(0, send(vmNode(), withDescription(vm(8), std::string(4096, 'd')), &out)) << out.substr(0, 1200);
    const std::vector<QXL::QXLBackup> after = stored(storage(), vm(8));
    ASSERT_EQ(kept + 1, after.size());
    size_t described = 0;
    for (const QXL::QXLBackup& b : after)
        described += b.description == std::string(4096, 'd') ? 1 : 0;
    EXPECT_EQ(1u, described);
}

// The backup job ran on A's host but its outcome cannot be read (its return
// code, its wait or its status): the run asks B's list and succeeds with the
// backup it finds there; when the list cannot be read after it either, the
// run fails saying that the backup may have been made. Either way the backup
// is stored once, and a success is no failure.
TEST_F(BackupPair, ABackupWhoseOutcomeIsUnreadIsLookedUpOnTheStorage)
{
    // The reads on A from the second on fail: the first is B's list before
    // the backup; the backup's job's return code is read twice (once more
    // after its last progress event); then B's list after it.
    const struct {
        const char* what;
        const char* function;
        const char* count;  // of failing reads; empty: every one
        int exitCode;
        const char* text;
    } cases[] = {
        {"the list tells", "TvlJob_GetRetCode", "count=2", 0, ""},
        {"the list cannot tell", "TvlJob_GetRetCode", "", 1, "may have been made"},
        {"the wait failed, the list tells", "TvlJob_Wait", "count=1", 0, ""},
        {"the status unread, the list tells", "TvlJob_GetStatus", "count=1", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = stored(storage(), vm(0)).size();
        std::string out;
        std::vector<std::string> fail = {"agent_test", "simfail", std::string("function=") + c.function, "first=2"};
        if (*c.count != '\0')
            fail.push_back(c.count);
        // A's event loop is held while the failure counts calls.
        const std::unique_ptr<LoopHeld> held = holdLoop(vmNode());
        ASSERT_TRUE(held);
        ASSERT_EQ(0, pair().ctl(vmNode(), fail, &out)) << out;
        const int exitCode = backup(vmNode(), vm(0), vmSide(), storageSide(), {0, 5, -1}, &out);
        std::string cleared;
        ASSERT_EQ(0, pair().ctl(vmNode(), {"agent_test", "simfail"}, &cleared)) << cleared;
        EXPECT_EQ(c.exitCode, exitCode) << out << vmNode().log();
        EXPECT_NE(std::string::npos, out.find(c.text)) << out;
        EXPECT_EQ(c.exitCode != 0, answered(out, -1)) << out;
        EXPECT_EQ(before + 1, stored(storage(), vm(0)).size());
    }
    EXPECT_NE(std::string::npos, vmNode().log().find("The backup's outcome could not be read; the server lists it"))
        << vmNode().log();
}

// A removal whose job ran on B's host but whose outcome cannot be read (the
// k-th return code read of the request failing, for k = 1, 2, ...) may have
// removed the backup: whenever it did, the failure says so. Before, it
// answered the job's plain failure with the backup gone.
TEST_F(BackupPair, ARemovalWhoseOutcomeIsUnreadSaysTheBackupMayHaveBeenRemoved)
{
    bool saidSo = false;
    for (int k = 1; k <= 6 && !saidSo; ++k) {
        SCOPED_TRACE(k);
        std::string out;
        ASSERT_EQ(0, backup(vmNode(), vm(9), vmSide(), storageSide(), {0, -1, -1}, &out)) << out;
        const std::vector<QXL::QXLBackup> kept = stored(storage(), vm(9));
        ASSERT_FALSE(kept.empty());
        const std::string name = kept.back().name;
        const std::unique_ptr<LoopHeld> held = holdLoop(storage());
        ASSERT_TRUE(held);
        ASSERT_EQ(0, pair().ctl(storage(), {"agent_test", "simfail", "function=TvlJob_GetRetCode",
                                            "first=" + std::to_string(k), "count=1"},
                                &out))
            << out;
        const int removed = pair().ctl(
            storage(), {"qxpbackupm", "remove", "1866=" + vm(9), "1979=" + name.substr(name.find('@') + 1)}, &out);
        std::string cleared;
        ASSERT_EQ(0, pair().ctl(storage(), {"agent_test", "simfail"}, &cleared)) << cleared;
        bool gone = true;
        for (const QXL::QXLBackup& b : stored(storage(), vm(9)))
            gone = gone && b.name != name;
        if (removed == 0 || !gone)
            continue;
        EXPECT_NE(std::string::npos, out.find("(the backup may have been removed)")) << out;
        saidSo = true;
    }
    EXPECT_TRUE(saidSo) << "no removal was made with its outcome unread";
}

// B's agent is down: the run fails at B's connection step; A keeps its VM and
// stores nothing. (Last: B stays down.)
TEST_F(BackupPair, ZStorageDownChangesNothingOnTheVmNode)
{
    ASSERT_EQ(0, pair().stop(storage()));
    const size_t onA = stored(vmNode(), vm(4)).size();
    std::string out;
    EXPECT_EQ(1, backup(vmNode(), vm(4), vmSide(), storageSide(), {0, -1, -1}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("can't be reached")) << out;
    EXPECT_TRUE(has(vmNode(), vm(4)));
    EXPECT_EQ(onA, stored(vmNode(), vm(4)).size());
    EXPECT_EQ(std::string::npos, vmNode().log().find("start backuping EID=" + plain(vm(4)))) << vmNode().log();
}

}  // namespace

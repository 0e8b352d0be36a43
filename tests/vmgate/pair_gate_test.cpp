// One VM, two requests that meet in it, as a user meets them: qxlagent A holds
// VM "va" (two disks of random bytes), B is the storage node of its backups
// and the destination of its migration; A exports va into a folder of a real
// Samba share while a restore of va (a control on A, the backup on B) or a
// migration of va to B comes. The later request waits for the export or is
// refused, never runs under it: every answer 0 stands for images of one state
// of the VM, compared byte for byte on the share, in A's bundle and on B. A
// control that dies holds the VM no longer than A's idle limit.
#include "../backupctl/backupctl_pair_support.h"
#include "../qxpfunctionality/smb_server.h"
#include "../support/test_dirs.h"

#include <QXL/QXLBase64.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace backupctltest;
using migctltest::migrateRequest;
using migctltest::withAccount;

const char* const PASSWORD = "g4te-pairs-pass-in-no-log";
const size_t DISK_BYTES = 24u << 20;

std::string randomBytes(size_t size)
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
        const uint64_t word = random();
        std::memcpy(&bytes[at], &word, std::min(sizeof word, size - at));
    }
    return bytes;
}

std::string contentOf(const std::string& path)
{
    std::string text;
    return QXL::file2str(path, text) == 0 ? text : std::string("<missing>");
}

// The names of the hidden parts an export writes on its way, in folder.
bool exportWrites(const std::string& folder)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().find(".part-") != std::string::npos)
            return true;
    return false;
}

// Stops (or lets go on) every process of the Samba server whose
// configuration is config: its connections' processes too, which share its
// process group. An export that writes into it stands still meanwhile.
void pauseSmbd(const std::string& config, bool pause)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline;
        if (QXL::file2str(it->path().string() + "/cmdline", cmdline) != 0 || cmdline.find(config) == std::string::npos)
            continue;
        const pid_t group = ::getpgid(static_cast<pid_t>(std::stoi(pid)));
        if (group > 0)
            ::kill(-group, pause ? SIGSTOP : SIGCONT);
    }
}

// Which state of the VM two images hold: "before", "after", or what else.
struct States {
    std::string first, second;  // the disks' bytes in each state
};
std::string stateOf(const std::string& a, const std::string& b, const States& before, const States& after)
{
    if (a == before.first && b == before.second)
        return "before";
    if (a == after.first && b == after.second)
        return "after";
    return std::string("a mix (first disk ") + (a == before.first ? "before" : a == after.first ? "after" : "neither") +
           ", second " + (b == before.second ? "before" : b == after.second ? "after" : "neither") + ")";
}

class VmGatePair : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new std::string(qxptest::makeUniqueFolder(qxptest::programStateFolder(), "vmgate-", nullptr));
        s_smb = new smbtest::SmbServer(*s_root + "/smb");
        if (!s_smb->start()) {
            s_setup = "smbd: " + s_smb->error();
            return;
        }
        ::setenv("QXP_CREDENTIALS_FILE", (*s_root + "/credentials").c_str(), 1);
        // Loopback: the agents reach the Samba server on 127.0.0.1. A
        // migration is refused at once while the VM is busy; other requests
        // wait for it.
        s_pair = new AgentPair({BASIC_PLUGIN, SAMPLE_PLUGIN, BACKUP_MANAGER_PLUGIN, BACKUP_CONTROL_PLUGIN,
                                BACKUP_REQUESTS_PLUGIN, MIGRATOR_PLUGIN, MIGRATE_CONTROL_PLUGIN},
                               false,
                               withAccount(PASSWORD) + "<e name=\"shares\"><e name=\"port\">" +
                                   std::to_string(s_smb->port()) + "</e><e name=\"timeout\">60</e></e>",
                               "<e name=\"qxp_migrate_serializer\"><e name=\"timeouts\"><e name=\"vm_gate\">0</e>"
                               "</e></e>");
        s_setup = seedAndStart();
    }
    static std::string seedAndStart()
    {
        AgentPair& p = *s_pair;
        if (!p.prepare())
            return "prepare: " + p.why();
        const std::string bundle = p.a().stateDir() + "/local/vms/va.tvm";
        const pid_t seed = p.spawnIn(
            p.a(),
            {TVLSIM_SEED_BINARY, "--devices", p.a().stateDir(), "va", "dev.000004.type=6", "dev.000004.emulated_type=1",
             "dev.000004.index=1", "dev.000004.stack_index=2", "dev.000004.enabled=1", "dev.000004.connected=1",
             "dev.000004.disk_type=1", "dev.000004.disk_size=65536", "dev.000004.sys_name=" + bundle + "/b.hdd"},
            p.a().file("seed.out"));
        if (p.waitFor(seed) != 0)
            return "seed: " + migctltest::readFile(p.a().file("seed.out"));
        const std::string seeded = migctltest::readFile(p.a().file("seed.out"));
        s_vm = seeded.substr(0, seeded.find(' '));
        if (!p.start())
            return "start: " + p.why();
        return std::string();
    }
    static void TearDownTestSuite()
    {
        delete s_pair;
        delete s_smb;
        ::unsetenv("QXP_CREDENTIALS_FILE");
        std::error_code ec;
        std::filesystem::remove_all(*s_root, ec);
        delete s_root;
    }
    void SetUp() override { ASSERT_TRUE(s_setup.empty()) << s_setup; }

    AgentPair& pair() { return *s_pair; }
    AgentPair::Node& a() { return s_pair->a(); }
    AgentPair::Node& b() { return s_pair->b(); }
    std::string bundleOnA() { return a().stateDir() + "/local/vms/va.tvm"; }
    States disksOnA() { return States{contentOf(bundleOnA() + "/harddisk.hdd"), contentOf(bundleOnA() + "/b.hdd")}; }
    static bool writeDisks(const std::string& bundle, const States& s)
    {
        return QXL::str2file(bundle + "/harddisk.hdd", s.first) == 0 && QXL::str2file(bundle + "/b.hdd", s.second) == 0;
    }
    std::string folder(const std::string& name) { return s_smb->shareFolder() + "/" + name; }

    // A request to node n in a 0600 file, sent by a qxlctl of its own: its pid.
    pid_t start(AgentPair::Node& n, const std::shared_ptr<QXL::QXLMessage>& message, const std::string& tag)
    {
        EXPECT_TRUE(message != nullptr);
        const std::string file = n.file("request-" + tag + ".xml");
        const mode_t old = ::umask(0077);
        EXPECT_EQ(0, QXL::str2file(file, message->toString()));
        ::umask(old);
        return pair().spawnIn(n, {QXLCTL_BINARY, "--config", n.config, "--timeout", "300", "--xml", file},
                              n.file("answer-" + tag));
    }
    int finish(AgentPair::Node& n, pid_t pid, const std::string& tag, std::string* out)
    {
        const int code = pair().waitFor(pid);
        *out = migctltest::readFile(n.file("answer-" + tag));
        ::unlink(n.file("request-" + tag + ".xml").c_str());
        return code;
    }
    std::shared_ptr<QXL::QXLMessage> exportRequest(const std::string& name)
    {
        std::shared_ptr<QXL::QXLMessage> message = newMessage();
        message->setHeader("target", "qxpsample_manager");
        message->setHeader("command", "export");
        QXL::QXLMessageIterator it(message.get());
        QXL::QXLGUID id;
        if (id.fromString(s_vm) != 0 || it.putObj(id, 1010) != 0 ||
            it.putValue("\\\\127.0.0.1\\tpl\\" + name, 1156) != 0 || it.putValue(s_smb->user(), 1025) != 0 ||
            it.putValueBase64(s_smb->password(), 1032) != 0)
            return nullptr;
        return message;
    }
    // Starts the export of va into the share folder and returns once it
    // writes there (its hidden parts appear): a request sent now meets it.
    pid_t startExport(const std::string& name)
    {
        const pid_t exporting = start(a(), exportRequest(name), "export-" + name);
        for (int i = 0; i < 20000 && !exportWrites(folder(name)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(exportWrites(folder(name))) << "the export never wrote into the share";
        return exporting;
    }
    // While it lives, the Samba server stands still: the export that writes
    // into it holds the VM as long as the test needs.
    struct Paused {
        explicit Paused(const std::string& config) : config(config) { pauseSmbd(config, true); }
        ~Paused() { pauseSmbd(config, false); }
        std::string config;
    };
    std::unique_ptr<Paused> pauseShare() { return std::unique_ptr<Paused>(new Paused(s_smb->config())); }
    // Restarts A with its /agent elements, its host sending transfers in
    // transferMs milliseconds (0: at once).
    bool restartA(const std::string& elements, int transferMs)
    {
        pair().stop(a());
        if (!pair().setAgentElements(a(), elements))
            return false;
        if (transferMs > 0)
            ::setenv("TVLSIM_TRANSFER_MS", std::to_string(transferMs).c_str(), 1);
        const bool started = pair().start(a());
        ::unsetenv("TVLSIM_TRANSFER_MS");
        return started;
    }
    // Waits (bounded) until A's log holds text after its first `from` bytes.
    bool logged(const std::string& text, size_t from = 0)
    {
        for (int i = 0; i < 1200 && a().log().find(text, from) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return a().log().find(text, from) != std::string::npos;
    }

    static std::string* s_root;
    static smbtest::SmbServer* s_smb;
    static AgentPair* s_pair;
    static std::string s_vm, s_setup;
};

std::string* VmGatePair::s_root;
smbtest::SmbServer* VmGatePair::s_smb;
AgentPair* VmGatePair::s_pair;
std::string VmGatePair::s_vm;
std::string VmGatePair::s_setup;

// A restore of va sent while A exports va waits for the export: the export
// answers 0 with the disks it found (before the restore), the restore then
// brings back the backup's. Neither answers 0 for images of two states.
TEST_F(VmGatePair, ARestoreDuringAnExportOfTheSameVmWaitsForIt)
{
    const Connection vmSide{a().node, "", ""}, storage{b().address, "operator", PASSWORD};
    const States backedUp{randomBytes(DISK_BYTES), randomBytes(DISK_BYTES)};
    ASSERT_TRUE(writeDisks(bundleOnA(), backedUp));
    std::string out;
    ASSERT_EQ(0, migctltest::sendFile(pair(), a(), *backupRequest(s_vm, vmSide, storage, {0, -1, -1}), &out))
        << out << a().log();
    const std::vector<QXL::QXLBackup> backups = listedBackups(pair(), b(), s_vm);
    ASSERT_EQ(1u, backups.size());
    const States current{randomBytes(DISK_BYTES), randomBytes(DISK_BYTES)};
    ASSERT_TRUE(writeDisks(bundleOnA(), current));

    const pid_t exporting = startExport("restored");
    std::unique_ptr<Paused> paused = pauseShare();
    const pid_t restoring = start(a(), restoreRequest(backups[0].name, storage, vmSide), "restore");
    EXPECT_TRUE(logged("'restore' of 'qxp_restore_deserializer' waits for VM " + plainId(s_vm) +
                       ": the VM is busy: qxpsample_manager export"))
        << "the restore came while the export ran: " << a().log();
    paused.reset();
    std::string exported, restored;
    const int exportCode = finish(a(), exporting, "export-restored", &exported);
    const int restoreCode = finish(a(), restoring, "restore", &restored);

    ASSERT_EQ(0, exportCode) << exported << a().log();
    EXPECT_EQ("before", stateOf(contentOf(folder("restored") + "/harddisk.hdd"), contentOf(folder("restored") + "/b.hdd"),
                                current, backedUp))
        << "the export's images are the disks it found";
    ASSERT_EQ(0, restoreCode) << restored << a().log();
    EXPECT_EQ("after", stateOf(disksOnA().first, disksOnA().second, current, backedUp)) << "the restore ran after it";
}

// A backup of va whose control runs on B: B's agent is killed (-9) while A's
// "backup" stage sends va's disks (A's host sends slowly here). The stage
// ends on A, and A keeps the dead transfer's hold of va no longer than its
// idle limit (3 s here): a change of va sent meanwhile waits for it and then
// runs, where a hold without a lease would refuse it after its 30 s.
TEST_F(VmGatePair, TheHoldOfADeadControlLapsesAfterTheIdleLimit)
{
    ASSERT_TRUE(restartA("<e name=\"transfers\"><e name=\"idle\">3</e></e><e name=\"grants\">" +
                             AgentPair::grant(b(), "qxp_backup_serializer") + "</e>",
                         40000))
        << pair().why();
    const Connection vmSide{a().node, "", ""}, storage{b().address, "operator", PASSWORD};
    const size_t before = a().log().size();
    const pid_t backingUp = start(b(), backupRequest(s_vm, vmSide, storage, {0, -1, -1}, 300), "backup");
    ASSERT_TRUE(logged("Backup VM EID=" + plainId(s_vm), before)) << a().log() << b().log();
    ASSERT_EQ(0, ::kill(b().pid, SIGKILL));
    pair().waitFor(b().pid);
    b().pid = 0;
    std::string out;
    finish(b(), backingUp, "backup", &out);

    EXPECT_EQ(0, pair().ctl(a(), {"qxpenvm", "put_private", "1866=" + s_vm, "1026=notes", "1018=bm90ZXM="}, &out))
        << out << a().log();
    EXPECT_NE(std::string::npos, a().log().find("The hold of VM " + plainId(s_vm) +
                                                    " by qxp_backup_serializer backup is let go: nothing of it ran for",
                                                before))
        << a().log().substr(before);
    ASSERT_TRUE(pair().start(b())) << pair().why();
    ASSERT_TRUE(restartA("", 0)) << pair().why();
}

// A migration of va to B sent while A exports va is refused with what runs
// (A's migration stage does not wait: its bound is 0 here); the export
// answers 0 with the VM's disks, and va stays on A. Sent again once the
// export ended, the migration moves va to B with the same disks.
TEST_F(VmGatePair, AMigrationDuringAnExportOfTheSameVmIsRefusedAndRunsAfter)
{
    const States disks{randomBytes(DISK_BYTES), randomBytes(DISK_BYTES)};
    ASSERT_TRUE(writeDisks(bundleOnA(), disks));
    const pid_t exporting = startExport("migrated");
    std::unique_ptr<Paused> paused = pauseShare();
    const pid_t migrating =
        start(a(), migrateRequest(s_vm, b().address, "operator", PASSWORD, -1, false), "migrate");
    std::string exported, migrated;
    const int migrateCode = finish(a(), migrating, "migrate", &migrated);
    paused.reset();
    const int exportCode = finish(a(), exporting, "export-migrated", &exported);

    EXPECT_NE(0, migrateCode) << migrated;
    EXPECT_NE(std::string::npos, migrated.find("the VM is busy: qxpsample_manager export")) << migrated;
    ASSERT_EQ(0, exportCode) << exported << a().log();
    EXPECT_EQ(std::string::npos, exported.find("Can't unlock")) << exported;
    EXPECT_EQ("before", stateOf(contentOf(folder("migrated") + "/harddisk.hdd"), contentOf(folder("migrated") + "/b.hdd"),
                                disks, States{}));
    EXPECT_EQ("before", stateOf(disksOnA().first, disksOnA().second, disks, States{})) << "va stays on A as it was";

    std::string out;
    ASSERT_EQ(0, migctltest::sendFile(pair(), a(), *migrateRequest(s_vm, b().address, "operator", PASSWORD, -1, false),
                                      &out))
        << out << a().log();
    const std::string onB = b().stateDir() + "/local/vms/va.tvm";
    EXPECT_EQ("before", stateOf(contentOf(onB + "/harddisk.hdd"), contentOf(onB + "/b.hdd"), disks, States{}))
        << "B holds the disks the export wrote";
}

}  // namespace

// A moved or copied VM runs on disks of its own, end to end: qxlagent S and
// D (the two-agent harness) with VMs seeded as a host has them (a hard disk
// named absolutely inside the bundle, a CD/DVD image outside it), each disk
// filled with random bytes. A migration in every mode leaves on D the bytes
// S had, a configuration naming D's copy and a VM that starts there (and
// not without its image); a clone on S gets its own copy of the disk.
#include "migctl_pair_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using agenttest::AgentPair;
using namespace migctltest;

const char* const DISKS_PASSWORD = "d1sks-pass-in-no-log";
const size_t kDiskBytes = 3u << 20;

// size random bytes of a generator seeded with seed.
std::string randomBytes(size_t size, uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t word = random();
        std::memcpy(&bytes[i], &word, 8);
    }
    return bytes;
}

bool writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

// The stored system name of device 1 (the seeded hard disk) of a bundle.
std::string diskOf(const std::string& bundle)
{
    std::smatch m;
    const std::string config = readFile(bundle + "/config.tvs");
    return std::regex_search(config, m, std::regex("(^|\n)dev\\.000001\\.sys_name\t([^\n]*)")) ? m[2].str() : "";
}

// The texts of the elements with that id in qxlctl's output.
std::vector<std::string> texts(const std::string& answer, int id)
{
    std::vector<std::string> found;
    const std::regex pattern("<e id=\"" + std::to_string(id) + "\"[^>]*>([^<]*)</e>");
    for (std::sregex_iterator it(answer.begin(), answer.end(), pattern), end; it != end; ++it)
        found.push_back((*it)[1].str());
    return found;
}

// The entries of a node's list of bundles that may hold a receiving mark.
std::vector<std::string> receivingEntries(AgentPair::Node& n)
{
    std::vector<std::string> entries;
    std::istringstream list(readFile(n.stateDir() + "/local/receiving.list"));
    for (std::string line; std::getline(list, line);)
        if (!line.empty())
            entries.push_back(line);
    return entries;
}

class DisksPair : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pair.reset(new AgentPair({AGENT_TEST_PLUGIN, BASIC_PLUGIN, MIGRATOR_PLUGIN, MIGRATE_CONTROL_PLUGIN}, true,
                                   withAccount(DISKS_PASSWORD)));
        s_setup = prepareSeedAndStart(
            *s_pair, {"--devices", "STATE", "mode1", "mode2", "mode4", "nomode", "original", "big"}, 6, s_vms);
    }
    static void TearDownTestSuite() { s_pair.reset(); }

    void SetUp() override { ASSERT_TRUE(s_setup.empty()) << s_setup; }

    AgentPair& pair() { return *s_pair; }
    AgentPair::Node& source() { return s_pair->a(); }
    AgentPair::Node& destination() { return s_pair->b(); }
    static const std::string& vm(size_t i) { return s_vms.at(i); }
    static std::string bundle(AgentPair::Node& n, const std::string& name)
    {
        return n.stateDir() + "/local/vms/" + name + ".tvm";
    }

    int ctl(AgentPair::Node& n, const std::string& command, const std::string& id, std::string* out)
    {
        return pair().ctl(n, {"qxpenvm", command, "1866=" + id}, out);
    }
    std::string info(AgentPair::Node& n, const std::string& id)
    {
        std::string out;
        ctl(n, "get_info", id, &out);
        return out;
    }
    bool has(AgentPair::Node& n, const std::string& id)
    {
        std::string out;
        return ctl(n, "get_info", id, &out) == 0 && out.find("<e id=\"1624\"") != std::string::npos;
    }

    // Start fails while the image at disk is away, and succeeds with it back;
    // the VM is stopped before and after.
    void startsOnlyWithItsImage(AgentPair::Node& n, const std::string& id, const std::string& disk)
    {
        std::string out;
        ASSERT_EQ(0, ::rename(disk.c_str(), (disk + ".away").c_str()));
        EXPECT_NE(0, ctl(n, "start", id, &out)) << out;
        EXPECT_NE(std::string::npos, out.find("missing")) << out;
        EXPECT_FALSE(running(info(n, id)));
        ASSERT_EQ(0, ::rename((disk + ".away").c_str(), disk.c_str()));
        EXPECT_EQ(0, ctl(n, "start", id, &out)) << out;
        EXPECT_TRUE(running(info(n, id)));
        EXPECT_EQ(0, ctl(n, "stop", id, &out)) << out;
    }

    static std::unique_ptr<AgentPair> s_pair;
    static std::vector<std::string> s_vms;
    static std::string s_setup;
};

std::unique_ptr<AgentPair> DisksPair::s_pair;
std::vector<std::string> DisksPair::s_vms;
std::string DisksPair::s_setup;

TEST_F(DisksPair, AMigratedVmRunsOnTheDestinationsCopyOfItsDiskInEveryMode)
{
    struct Case {
        const char* name;
        size_t vm;
        int mode;  // -1: none given
        bool runningBefore, runningAfter;
    } const cases[] = {
        {"mode1", 0, 1, true, true},
        {"mode2", 1, 2, false, false},
        {"mode4", 2, 4, false, false},
        {"nomode", 3, -1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = bundle(source(), c.name), to = bundle(destination(), c.name);
        ASSERT_EQ(from + "/harddisk.hdd", diskOf(from));
        const std::string bytes = randomBytes(kDiskBytes, c.vm + 1);
        ASSERT_TRUE(writeBytes(from + "/harddisk.hdd", bytes));
        std::string out;
        if (c.runningBefore) {
            ASSERT_EQ(0, ctl(source(), "start", vm(c.vm), &out)) << out;
            ASSERT_TRUE(running(info(source(), vm(c.vm))));
        }
        std::shared_ptr<QXL::QXLMessage> request =
            migrateRequest(vm(c.vm), destination().address, "operator", DISKS_PASSWORD, c.mode, false);
        ASSERT_TRUE(request);
        ASSERT_EQ(0, sendFile(pair(), source(), *request, &out)) << out << source().log();

        EXPECT_FALSE(has(source(), vm(c.vm)));
        EXPECT_FALSE(boost::filesystem::exists(from));
        EXPECT_TRUE(bytes == readFile(to + "/harddisk.hdd")) << "the disk arrived byte for byte";
        EXPECT_EQ(to + "/harddisk.hdd", diskOf(to));
        EXPECT_EQ(std::string::npos, readFile(to + "/config.tvs").find(from)) << "nothing names S's bundle";
        const std::string there = info(destination(), vm(c.vm));
        EXPECT_NE(std::string::npos, there.find(">" + to + "/harddisk.hdd<")) << there;
        EXPECT_EQ(c.runningAfter, running(there)) << there;
        if (c.runningAfter) {
            ASSERT_EQ(0, ctl(destination(), "stop", vm(c.vm), &out)) << out;
        }
        startsOnlyWithItsImage(destination(), vm(c.vm), to + "/harddisk.hdd");
        EXPECT_EQ(std::vector<std::string>{}, receivingEntries(destination())) << "a registered bundle stays listed";
    }
}

TEST_F(DisksPair, ACloneGetsACopyOfTheDiskThatIsItsOwn)
{
    const std::string original = bundle(source(), "original");
    const std::string bytes = randomBytes(kDiskBytes, 99);
    ASSERT_TRUE(writeBytes(original + "/harddisk.hdd", bytes));

    std::shared_ptr<QXL::QXLMessage> request = newMessage();
    request->setHeader("target", "qxprelocator");
    request->setHeader("command", "clone");
    {
        QXL::QXLMessageIterator it(request.get());
        QXL::QXLEID eid;
        ASSERT_EQ(0, eid.fromString(vm(4)));
        ASSERT_EQ(0, it.putObj(eid, 1866));
        ASSERT_EQ(0, it.putValue(1, 1259));
        boost::shared_ptr<QXL::QXLMigratorCloneOptions> options(new QXP::QXPMigratorCloneOptions);
        static_cast<QXP::QXPMigratorCloneOptions&>(*options).name = "copy";
        const auto writer = QXL::QXLWriterID(QXL::QXLWriterDerived<QXL::QXLMigratorCloneOptions>(), 1260);
        ASSERT_EQ(0, it.putObject(options, writer, 0));
    }
    std::string out;
    ASSERT_EQ(0, sendFile(pair(), source(), *request, &out)) << out;
    const std::vector<std::string> copies = texts(out, 1899);
    ASSERT_EQ(1u, copies.size()) << out;
    const std::string copy = bundle(source(), "copy");

    EXPECT_EQ(original + "/harddisk.hdd", diskOf(original));
    EXPECT_EQ(copy + "/harddisk.hdd", diskOf(copy)) << "the copy names its own disk";
    EXPECT_TRUE(bytes == readFile(copy + "/harddisk.hdd"));
    EXPECT_NE(std::string::npos, info(source(), copies[0]).find(">" + copy + "/harddisk.hdd<"));
    ASSERT_TRUE(writeBytes(copy + "/harddisk.hdd", randomBytes(kDiskBytes, 100)));
    EXPECT_TRUE(bytes == readFile(original + "/harddisk.hdd")) << "a write to the copy's disk leaves the original's";
    startsOnlyWithItsImage(source(), copies[0], copy + "/harddisk.hdd");
    startsOnlyWithItsImage(source(), vm(4), original + "/harddisk.hdd");
}

// Either agent killed while the disk travels: S keeps its VM whole, D keeps
// no half-received bundle once it runs again, and a bundle D's user left
// there unregistered stays. (Last: it restarts the agents.)
TEST_F(DisksPair, ZEitherAgentKilledMidMigrationLosesNothingAndLeavesNothingBehind)
{
    const std::string from = bundle(source(), "big"), arriving = bundle(destination(), "big");
    ASSERT_TRUE(writeRandomImage(from + "/harddisk.hdd"));
    // A bundle of D's user that no server registered, without the mark.
    const std::string users = destination().stateDir() + "/local/vms/users.tvm";
    ASSERT_TRUE(boost::filesystem::create_directories(users));
    ASSERT_TRUE(writeBytes(users + "/config.tvs", "uuid\t{5e5e5e5e-0000-4000-8000-000000000001}\nname\tusers\n"));
    ASSERT_TRUE(writeBytes(users + "/harddisk.hdd", "user's disk"));
    ASSERT_FALSE(holdsRandomImage(users + "/harddisk.hdd"));

    for (AgentPair::Node* killed : {&destination(), &source()}) {
        SCOPED_TRACE(killed == &source() ? "S killed" : "D killed");
        std::shared_ptr<QXL::QXLMessage> request =
            migrateRequest(vm(5), destination().address, "operator", DISKS_PASSWORD, 2, false);
        ASSERT_TRUE(request);
        std::string out;
        int code = -1;
        std::thread migration([&] { code = sendFile(pair(), source(), *request, &out); });
        // Killed once D holds part of the disk in its marked bundle.
        bool midway = false;
        boost::system::error_code ec;
        for (int i = 0; i < 60000 && !midway; ++i) {
            midway = boost::filesystem::exists(arriving + "/.receiving", ec) &&
                     boost::filesystem::file_size(arriving + "/harddisk.hdd", ec) > (1u << 20) && !ec;
            if (!midway)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (midway)
            ::kill(killed->pid, SIGKILL);
        migration.join();
        ASSERT_TRUE(midway) << "the disk never was half way: " << out;
        EXPECT_NE(0, code) << out;
        if (killed == &destination()) {
            // Said once, as a sentence (the host gives the text as the job's
            // message and as its result event).
            const std::string gone = "The target server went away before the virtual machine arrived.";
            const size_t at = out.find(gone);
            EXPECT_NE(std::string::npos, at) << out;
            EXPECT_EQ(std::string::npos, out.find("went away", at + gone.size())) << out;
        }
        pair().stop(*killed);  // reaps it
        ASSERT_TRUE(pair().start(*killed)) << pair().why();

        EXPECT_TRUE(has(source(), vm(5)));
        EXPECT_TRUE(holdsRandomImage(from + "/harddisk.hdd")) << "S's disk is whole";
        EXPECT_EQ(from + "/harddisk.hdd", diskOf(from));
        EXPECT_FALSE(has(destination(), vm(5)));
        EXPECT_FALSE(boost::filesystem::exists(arriving)) << "no unfinished bundle on D";
        EXPECT_EQ("user's disk", readFile(users + "/harddisk.hdd"));
        // D removed the bundle of the failed receive (S killed) or found it
        // at its start (D killed): either way it is listed no more.
        EXPECT_EQ(std::vector<std::string>{}, receivingEntries(destination()));
    }
}

}  // namespace

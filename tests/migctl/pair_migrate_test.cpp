// A VM-to-VM migration between two agents end to end: qxlagent S and D (the
// two-agent harness, each with its own simulated host on its node's address)
// load the basic functionality, the migrator and the migrate control; a
// client asks S's "qxprelocator" to migrate one of its VMs to D's address,
// as D's account "operator". The hosts move the VM over TCP with D's session
// id; D's host reports the flags it received.
#include "migctl_pair_support.h"

#include <QXL/QXLMigrateV2VParams.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace {

using agenttest::AgentPair;
using namespace migctltest;

const char* const MIGRATE_PASSWORD = "m1grate-pass-in-no-log";
const char* const WRONG_PASSWORD = "wr0ng-pass-in-no-log";

struct Options {
    int mode = -1;  // -1: not given
    bool second = false;
};

// The agents S (a) and D (b), S's host seeded with the VMs of the tests.
class MigratePair : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pair.reset(new AgentPair({AGENT_TEST_PLUGIN, BASIC_PLUGIN, MIGRATOR_PLUGIN, MIGRATE_CONTROL_PLUGIN}, true,
                                   withAccount(MIGRATE_PASSWORD)));
        s_setup = prepareSeedAndStart(
            *s_pair, {"STATE", "one", "absent", "two", "four", "denied", "keep", "four-plain", "unread-1", "unread-2",
                      "unread-3", "state-unread", "outcome-1", "outcome-2", "outcome-3", "outcome-4", "outcome-5"},
            16, s_vms);
    }
    static void TearDownTestSuite() { s_pair.reset(); }

    void SetUp() override { ASSERT_TRUE(s_setup.empty()) << s_setup; }

    AgentPair& pair() { return *s_pair; }
    AgentPair::Node& source() { return s_pair->a(); }
    AgentPair::Node& destination() { return s_pair->b(); }
    static const std::string& vm(size_t i) { return s_vms.at(i); }

    int request(AgentPair::Node& n, QXL::QXLMessage& message, std::string* out)
    {
        return sendFile(pair(), n, message, out);
    }

    // "migrate_v2v" of vm on S to address as user/password with options.
    int migrate(const std::string& id, const std::string& address, const std::string& user,
                const std::string& password, const Options& o, std::string* out)
    {
        std::shared_ptr<QXL::QXLMessage> message = migrateRequest(id, address, user, password, o.mode, o.second);
        EXPECT_TRUE(message != nullptr);
        return message ? request(source(), *message, out) : -1;
    }
    int migrate(const std::string& id, const Options& o, std::string* out)
    {
        return migrate(id, destination().address, "operator", MIGRATE_PASSWORD, o, out);
    }

    // The flags of the last migration D's host received ("none" before one).
    std::string receivedFlags()
    {
        std::string out;
        EXPECT_EQ(0, pair().ctl(destination(), {"agent_test", "lastmigration"}, &out)) << out;
        return element(out, "flags");
    }

    // The answer of "get_info" of vm on node n (the error answer when n has no such VM).
    std::string info(AgentPair::Node& n, const std::string& id)
    {
        std::string out;
        pair().ctl(n, {"qxpenvm", "get_info", "1866=" + id}, &out);
        return out;
    }
    // Whether node n's host has vm: "get_info" answers its record (1624).
    bool has(AgentPair::Node& n, const std::string& id)
    {
        std::string out;
        return pair().ctl(n, {"qxpenvm", "get_info", "1866=" + id}, &out) == 0 &&
               out.find("<e id=\"1624\"") != std::string::npos;
    }
    void start(AgentPair::Node& n, const std::string& id)
    {
        std::string out;
        ASSERT_EQ(0, pair().ctl(n, {"qxpenvm", "start", "1866=" + id}, &out)) << out;
    }

    static std::unique_ptr<AgentPair> s_pair;
    static std::vector<std::string> s_vms;
    static std::string s_setup;
};

std::unique_ptr<AgentPair> MigratePair::s_pair;
std::vector<std::string> MigratePair::s_vms;
std::string MigratePair::s_setup;

// The VM moves to D with the flags of its mode; mode 1 starts it there (it
// was running on S and is stopped for the move), a mode absent leaves a VM
// that ran on S stopped on D, modes 2 and 4 move it as it is.
TEST_F(MigratePair, TheVmMovesToTheDestinationWithTheFlagsOfItsMode)
{
    struct Case {
        const char* what;
        size_t vm;
        Options options;
        bool runningBefore;
        std::string flags;  // what D's host received (the host adds 2: a move)
        bool runningAfter;
    } const cases[] = {
        {"mode 1: started on D", 0, {1, false}, true, "2050", true},
        {"mode absent: stopped first, arrives stopped", 1, {-1, false}, true, "2050", false},
        {"mode 2", 2, {2, false}, false, "4098", false},
        {"mode 4", 6, {4, false}, false, "8194", false},
        {"mode 4 with the second flag", 3, {4, true}, false, "24578", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t onSource = bundles(source().stateDir()).size(),
                     onDestination = bundles(destination().stateDir()).size();
        if (c.runningBefore) {
            start(source(), vm(c.vm));
            ASSERT_TRUE(running(info(source(), vm(c.vm)))) << info(source(), vm(c.vm));
        }
        std::string out;
        EXPECT_EQ(0, migrate(vm(c.vm), c.options, &out)) << out << source().log();
        EXPECT_EQ(c.flags, receivedFlags());
        EXPECT_FALSE(has(source(), vm(c.vm))) << "moved: S no longer has it";
        EXPECT_EQ(onSource - 1, bundles(source().stateDir()).size());
        EXPECT_EQ(onDestination + 1, bundles(destination().stateDir()).size());
        const std::string there = info(destination(), vm(c.vm));
        EXPECT_TRUE(has(destination(), vm(c.vm))) << there;
        EXPECT_EQ(c.runningAfter, running(there)) << there;
        // The migration's progress reached the client, never going back.
        EXPECT_NE(std::string::npos, out.find("progress ")) << out;
        EXPECT_EQ("", progressGoingBack(out)) << out;
    }
    const std::string log = source().log() + destination().log();
    EXPECT_EQ(std::string::npos, log.find(MIGRATE_PASSWORD)) << "the password is in no log";
    EXPECT_NE(std::string::npos, source().log().find("Finished migrating VM")) << source().log();
}

// Requests that can't move the VM leave it where it is, and D receives nothing.
TEST_F(MigratePair, AMigrationThatCantRunLeavesTheSourceUntouched)
{
    const std::string before = receivedFlags();
    const std::string unknownVm = "{0badc0de-0000-4000-8000-000000000001}";
    const std::string hugeAddress(4000, 'o');
    struct Case {
        const char* what;
        std::string vm, address, user, password;
        std::string text;  // in the answer
    } const cases[] = {
        {"an unknown VM (S's serializer fails the stage)", unknownVm, destination().address, "operator", MIGRATE_PASSWORD, ""},
        {"a wrong password", vm(4), destination().address, "operator", WRONG_PASSWORD,
         "The user name or the password is wrong"},
        {"an unknown user", vm(4), destination().address, "nobody", MIGRATE_PASSWORD,
         "The user name or the password is wrong"},
        {"an address of no node", vm(4), "203.0.113.9", "operator", MIGRATE_PASSWORD,
         "The address 203.0.113.9 is neither this node's nor a listed peer's"},
        {"a huge address, quoted by its prefix", vm(4), hugeAddress, "operator", MIGRATE_PASSWORD,
         "The address " + QXL::shownText(hugeAddress) + " is neither this node's nor a listed peer's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(1, migrate(c.vm, c.address, c.user, c.password, Options(), &out)) << out;
        EXPECT_NE(std::string::npos, out.find(c.text)) << out;
        EXPECT_EQ(std::string::npos, out.find(MIGRATE_PASSWORD)) << out;
    }
    EXPECT_NE(std::string::npos, source().log().find("Failed to migrate VM; EID=0badc0de-0000-4000-8000-000000000001, "
                                                     "to='" + destination().address + "': "))
        << source().log();
    EXPECT_TRUE(has(source(), vm(4)));
    EXPECT_EQ(before, receivedFlags()) << "D's host received no migration";
    EXPECT_EQ(std::string::npos, (source().log() + destination().log()).find(WRONG_PASSWORD));
    EXPECT_EQ(std::string::npos, (source().log() + destination().log()).find(std::string(65, 'o')));
}

// "migrateVm2Vm" sent by hand to S's serializer with a session id D never
// gave: S's host is refused by D's host, the stage answers 1320.
TEST_F(MigratePair, AWrongSessionIdSentStraightToTheSerializerAnswers1320)
{
    std::string out;
    ASSERT_EQ(0, pair().ctl(destination(), {"agent_test", "simhost"}, &out)) << out;
    const std::string port = element(out, "port");
    ASSERT_FALSE(port.empty()) << out;
    const std::string before = receivedFlags();

    std::shared_ptr<QXL::QXLMessage> message = newMessage();
    message->setHeader("target", "qxp_migrate_serializer");
    message->setHeader("command", "migrateVm2Vm");
    QXL::QXLMessageIterator it(message.get());
    QXL::QXLMigrateV2VSerializerParams params;
    ASSERT_EQ(0, params.eid.fromString(vm(4)));
    ASSERT_EQ(0, it.addChild(std::string("haul_params")));
    ASSERT_EQ(0, it.putObj(params, 0));
    it.leaveChild();
    QXP::QXPV2VMigrateOptions options;
    options.host = destination().address;
    options.port = std::stoi(port);
    options.sessionId = "{00000000-0000-4000-8000-00000000bad5}";
    ASSERT_EQ(0, it.putObj(options, 1260));
    EXPECT_EQ(1, request(source(), *message, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("name=\"code\" value=\"1320\"")) << out;
    EXPECT_TRUE(has(source(), vm(4)));
    EXPECT_EQ(before, receivedFlags());
}

// The code qxlctl printed of an answer ("" when none).
std::string answerCode(const std::string& out)
{
    std::smatch m;
    return std::regex_search(out, m, std::regex("<h name=\"code\" value=\"(-?[0-9]+)\"/>")) ? m[1].str() : "";
}

// Once the VM has moved, a read on D that fails (the lookup of the start
// that mode 1 asks of D) fails the migration with a text that says the VM
// has been moved to D and names the read that failed, never that D cannot
// find it or that the operation is prohibited; the code is the one D's start
// answers for that failure. D has the VM, S no longer has it.
TEST_F(MigratePair, AReadThatFailsOnTheDestinationAfterTheMoveSaysTheVmWasMoved)
{
    const struct {
        const char* read;
        const char* text;  // of the read, in the answer
    } cases[] = {
        {"TvlSrv_GetVmConfig", "Can't look up the virtual machine on the server"},
        {"TvlVmCfg_GetVmType", "Can't get VM type"},
        {"TvlVmCfg_IsTemplate", "Can't get virtual machine template sign"},
    };
    size_t next = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        const std::string& id = vm(next++);
        std::string out;
        // Every call on D fails while the VM moves: D's stages before the
        // move (its session and port) make none of them.
        ASSERT_EQ(0, pair().ctl(destination(), {"agent_test", "simfail", std::string("function=") + c.read}, &out))
            << out;
        const int code = migrate(id, Options{1, false}, &out);
        std::string cleared;
        ASSERT_EQ(0, pair().ctl(destination(), {"agent_test", "simfail"}, &cleared)) << cleared;
        EXPECT_EQ(1, code) << out;
        EXPECT_NE(std::string::npos,
                  out.find("The virtual machine has been moved to '" + destination().address +
                           "' but could not be started there: " + c.text))
            << out;
        EXPECT_EQ(std::string::npos, out.find("prohibited")) << out;
        EXPECT_EQ(std::string::npos, QXL::toLower(out).find("can't find")) << out;
        // D's own start with the same read failing answers the code the migration answered.
        std::string started;
        ASSERT_EQ(0, pair().ctl(destination(), {"agent_test", "simfail", std::string("function=") + c.read}, &started))
            << started;
        pair().ctl(destination(), {"qxpenvm", "start", "1866=" + id}, &started);
        ASSERT_EQ(0, pair().ctl(destination(), {"agent_test", "simfail"}, &cleared)) << cleared;
        EXPECT_NE("", answerCode(out)) << out;
        EXPECT_EQ(answerCode(started), answerCode(out)) << started;
        EXPECT_TRUE(has(destination(), id)) << "the VM is on D";
        EXPECT_FALSE(has(source(), id)) << "moved: S no longer has it";
    }
}

// Without a mode a running VM is stopped before it moves: with S's state
// reads failing, the migration fails with the read's text, the VM stays on S
// and runs, and D receives nothing. Before, the VM was taken for a stopped
// one and moved live.
TEST_F(MigratePair, AStateThatDoesNotReadMovesNothing)
{
    const std::string& id = vm(10);
    start(source(), id);
    const std::string before = receivedFlags();
    std::string out, cleared;
    ASSERT_EQ(0, pair().ctl(source(), {"agent_test", "simfail", "function=TvlVmInfo_GetState"}, &out)) << out;
    const int code = migrate(id, Options(), &out);
    ASSERT_EQ(0, pair().ctl(source(), {"agent_test", "simfail"}, &cleared)) << cleared;
    EXPECT_EQ(1, code) << out;
    EXPECT_NE(std::string::npos, out.find("Can't get virtual machine state")) << out;
    EXPECT_TRUE(has(source(), id));
    EXPECT_TRUE(running(info(source(), id))) << info(source(), id);
    EXPECT_FALSE(has(destination(), id));
    EXPECT_EQ(before, receivedFlags()) << "D's host received no migration";
}

// A migration whose job ran on S but whose outcome cannot be read (the k-th
// and next return code reads on S failing, for k = 1, 2, ...: a job whose
// progress arrived reads it again) may have moved the VM:
// whenever it did, the failure says so. Before, it answered the job's plain
// failure with the VM on D.
TEST_F(MigratePair, AMigrationWhoseOutcomeIsUnreadSaysTheVmMayHaveBeenMoved)
{
    const std::unique_ptr<LoopHeld> held = holdLoop(pair(), source());  // S's own reads take no failure
    ASSERT_TRUE(held);
    bool saidSo = false;
    for (size_t k = 1; k <= 5 && !saidSo; ++k) {
        SCOPED_TRACE(k);
        const std::string& id = vm(10 + k);
        std::string out, cleared;
        ASSERT_EQ(0, pair().ctl(source(), {"agent_test", "simfail", "function=TvlJob_GetRetCode",
                                           "first=" + std::to_string(k), "count=2"},
                                &out))
            << out;
        const int code = migrate(id, Options{2, false}, &out);
        ASSERT_EQ(0, pair().ctl(source(), {"agent_test", "simfail"}, &cleared)) << cleared;
        if (code == 0 || !has(destination(), id))
            continue;
        EXPECT_NE(std::string::npos, out.find("(the VM may have been moved)")) << out;
        saidSo = true;
    }
    EXPECT_TRUE(saidSo) << "no migration moved the VM with its outcome unread";
}

// D's agent is down: the connection step fails, nothing moves. (Last: D stays down.)
TEST_F(MigratePair, ZDestinationDownLeavesTheSourceUntouched)
{
    ASSERT_EQ(0, pair().stop(destination()));
    const size_t onSource = bundles(source().stateDir()).size();
    std::string out;
    EXPECT_EQ(1, migrate(vm(5), Options{1, false}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("can't be reached")) << out;
    EXPECT_TRUE(has(source(), vm(5)));
    EXPECT_EQ(onSource, bundles(source().stateDir()).size());
}

}  // namespace

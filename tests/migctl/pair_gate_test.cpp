// What a peer may run on another node: only its login, unless it holds a login
// of that node or the node's configuration grants it an operator. The VMs are
// on A (its account "operator"); B is a listed peer with neither a login nor
// a grant; A grants C "qxpenvm" "get_list" and the migrate deserializer's
// "getSession" alone. Requests go from B and C through the test plug-in's
// "forward", as an operator of theirs would send them.
#include "migctl_pair_support.h"

#include <QXL/QXLMigrateV2VParams.h>

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace {

using agenttest::AgentPair;
using namespace migctltest;

const char* const GATE_PASSWORD = "g4te-pass-in-no-log";
const char* const REFUSED = "runs a peer's request only with a login of this node or a grant";

// What forward answered: the code and the text of the request it sent.
struct Forwarded {
    int code = -1;
    std::string text, out;
};

class GatePair : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pair.reset(new AgentPair({AGENT_TEST_PLUGIN, BASIC_PLUGIN, MIGRATOR_PLUGIN, MIGRATE_CONTROL_PLUGIN,
                                    BACKUP_MANAGER_PLUGIN, BACKUP_CONTROL_PLUGIN},
                                   true, withAccount(GATE_PASSWORD)));
        s_pair->addThirdNode();
        s_setup = prepareSeedAndStart(*s_pair, {"STATE", "web", "db"}, 2, s_vms, [] {
            AgentPair& p = *s_pair;
            return p.setAgentElements(p.a(), "<e name=\"grants\">" + AgentPair::grant(p.c(), "qxpenvm", {"get_list"}) +
                                                 AgentPair::grant(p.c(), "qxp_migrate_deserializer", {"getSession"}) +
                                                 "</e>");
        });
    }
    static void TearDownTestSuite() { s_pair.reset(); }

    void SetUp() override { ASSERT_TRUE(s_setup.empty()) << s_setup; }

    AgentPair& pair() { return *s_pair; }
    AgentPair::Node& a() { return s_pair->a(); }
    static const std::string& vm(size_t i) { return s_vms.at(i); }

    // from's agent sends target/command with args (ELEMENT=VALUE) to A, with
    // the login token when one is given.
    Forwarded forward(AgentPair::Node& from, const std::string& target, const std::string& command,
                      const std::vector<std::string>& args, const std::string& login = std::string())
    {
        std::vector<std::string> line = {"agent_test", "forward", "node=" + a().node, "target=" + target,
                                         "command=" + command};
        if (!login.empty())
            line.push_back("login=" + login);
        for (const std::string& arg : args)
            line.push_back("args/" + arg);
        Forwarded f;
        EXPECT_EQ(0, pair().ctl(from, line, &f.out)) << f.out;
        const std::string code = element(f.out, "code");
        f.code = code.empty() ? -1 : std::stoi(code);
        f.text = element(f.out, "text");
        return f;
    }

    // A's VMs as a local client reads them: every record with its configuration.
    std::string vmsOfA()
    {
        std::string out;
        EXPECT_EQ(0, pair().ctl(a(), {"qxpenvm", "get_info", "1185="}, &out)) << out;
        return std::regex_replace(out, std::regex("msg-id=\"[^\"]*\""), "");
    }

    // A login of from on A as "operator": the token.
    std::string login(AgentPair::Node& from)
    {
        Forwarded f = forward(from, "agent_login", "login", {"user=operator", std::string("password=") + GATE_PASSWORD});
        EXPECT_EQ(0, f.code) << f.out;
        const std::string token = element(f.out, "token");
        EXPECT_EQ(64u, token.size()) << f.out;
        return token;
    }

    static std::unique_ptr<AgentPair> s_pair;
    static std::string s_setup;
    static std::vector<std::string> s_vms;
};

std::unique_ptr<AgentPair> GatePair::s_pair;
std::string GatePair::s_setup;
std::vector<std::string> GatePair::s_vms;

// B lists, reads, changes, stops, destroys, migrates, backs up and asks for a
// session id: each is refused with 401 before an operator runs; A's VMs read
// back the same, and A's log names B's key for each refusal.
TEST_F(GatePair, APeerWithoutLoginOrGrantRunsNothing)
{
    const std::string before = vmsOfA();
    ASSERT_NE(std::string::npos, before.find(vm(0).substr(1, 8))) << before;
    QXL::QXLMigrateV2VSerializerParams params;
    ASSERT_EQ(0, params.eid.fromString(vm(0)));
    struct Case {
        const char* target;
        const char* command;
        std::vector<std::string> args;
    } const cases[] = {
        {"qxpenvm", "get_list", {}},
        {"qxpenvm", "get_info", {"1866=" + vm(0), "1185="}},
        {"qxpenvm", "put_private", {"1866=" + vm(0), "1026=note", "1018=bm90ZQ=="}},
        {"qxpenvm", "stop", {"1866=" + vm(0)}},
        {"qxpenvm", "destroy", {"1866=" + vm(1)}},
        {"qxprelocator", "migrate_v2v", {"1899=" + vm(0), "1652/1=" + pair().b().address}},
        {"qxp_migrate_serializer", "migrateVm2Vm", {"haul_transfer=x1", "1260/1=" + pair().b().address}},
        {"qxp_migrate_deserializer", "getSession", {"haul_transfer=x2"}},
        {"qxp_backup_serializer", "backup", {"haul_transfer=x3"}},
        {"qxlbackupctl", "backup", {"1866=" + vm(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.command);
        const Forwarded f = forward(pair().b(), c.target, c.command, c.args);
        EXPECT_EQ(401, f.code) << f.out;
        EXPECT_NE(std::string::npos, f.text.find(std::string("The operator '") + c.target + "' " + REFUSED)) << f.out;
        EXPECT_NE(std::string::npos, a().log().find(std::string("Refused '") + c.target + "' '" + c.command +
                                                    "' of the peer " + pair().b().node))
            << a().log();
    }
    EXPECT_EQ(before, vmsOfA()) << "every VM of A is as it was";
    EXPECT_NE(std::string::npos, a().log().find("with the key")) << a().log();
    EXPECT_EQ(std::string::npos, a().log().find(GATE_PASSWORD));
}

// C holds two grants: it runs exactly those, without a login; everything
// else of the same operators and of others is refused.
TEST_F(GatePair, AGrantedPeerRunsExactlyWhatItWasGranted)
{
    const std::string before = vmsOfA();
    Forwarded f = forward(pair().c(), "qxpenvm", "get_list", {});
    EXPECT_EQ(0, f.code) << f.out;
    EXPECT_NE(std::string::npos, f.out.find(vm(0).substr(1, 8))) << "C reads A's list: " << f.out;
    f = forward(pair().c(), "qxp_migrate_deserializer", "getSession", {"haul_transfer=granted-run"});
    EXPECT_EQ(0, f.code) << "a granted stage runs without a token: " << f.out;
    f = forward(pair().c(), "qxp_migrate_deserializer", "haul_finish", {"haul_transfer=granted-run"});
    EXPECT_EQ(401, f.code) << "haul_finish was not granted: " << f.out;
    for (const auto& refused : std::vector<std::pair<std::string, std::string>>{
             {"qxpenvm", "get_info"}, {"qxpenvm", "destroy"}, {"qxp_migrate_deserializer", "getPort"},
             {"qxp_migrate_serializer", "getSession"}, {"qxprelocator", "migrate_v2v"}}) {
        SCOPED_TRACE(refused.first + " " + refused.second);
        f = forward(pair().c(), refused.first, refused.second, {"1866=" + vm(1)});
        EXPECT_EQ(401, f.code) << f.out;
    }
    EXPECT_EQ(before, vmsOfA());
}

// A login opens A to B for the requests that carry its token; two logins are
// two runs: a transfer begun with one refuses the other's token; a token
// ended by its logout opens nothing; C cannot use B's token.
TEST_F(GatePair, ALoginOpensTheNodeToItsOwnRunOnly)
{
    const std::string first = login(pair().b());
    const std::string second = login(pair().b());
    ASSERT_NE(first, second);

    Forwarded f = forward(pair().b(), "qxpenvm", "get_list", {}, first);
    EXPECT_EQ(0, f.code) << f.out;
    f = forward(pair().b(), "qxp_migrate_deserializer", "getSession",
                {"haul_transfer=run-2", "haul_token=" + second}, second);
    EXPECT_EQ(0, f.code) << "the second run's first stage: " << f.out;
    f = forward(pair().b(), "qxp_migrate_deserializer", "getPort", {"haul_transfer=run-2", "haul_token=" + first},
                first);
    EXPECT_EQ(401, f.code) << "the first run's token drives no stage of the second: " << f.out;
    f = forward(pair().b(), "qxp_migrate_deserializer", "getPort", {"haul_transfer=run-2", "haul_token=" + second},
                second);
    EXPECT_EQ(0, f.code) << f.out;
    EXPECT_EQ(0, forward(pair().b(), "qxp_migrate_deserializer", "haul_finish",
                         {"haul_transfer=run-2", "haul_token=" + second}, second)
                     .code);

    f = forward(pair().c(), "qxpenvm", "get_info", {}, first);
    EXPECT_EQ(401, f.code) << "a token is good for the key it was given to only: " << f.out;

    EXPECT_EQ(0, forward(pair().b(), "agent_login", "logout", {}, first).code);
    f = forward(pair().b(), "qxpenvm", "get_list", {}, first);
    EXPECT_EQ(401, f.code) << "a token ends at its logout: " << f.out;
    EXPECT_EQ(0, forward(pair().b(), "qxpenvm", "get_list", {}, second).code) << "the other run's login stays";
    EXPECT_EQ(0, forward(pair().b(), "agent_login", "logout", {}, second).code);
    for (const std::string& token : {first, second})
        EXPECT_EQ(std::string::npos, a().log().find(token)) << "a token reaches no log";
}

}  // namespace

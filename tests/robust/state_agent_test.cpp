// A read that fails is never acted on, and a failure is told as what it is,
// through qxlagent as scripts/agent-prepare makes its run folder, with the
// agent test plug-in loaded first: the simulated host fails one SDK call of a
// request ("agent_test" "simfail") while the agent's event loop is held, so
// that none of its own reads takes that call.
// - Requests that decide from a running VM's state (a template made from it
//   with a stop, a reinstall, a change in reboot mode, a stop and a start),
//   with each of their state reads failing in turn: every answer is either
//   the request done whole or a failure that changed nothing; a list by
//   status leaves out the VM whose state did not read.
// - Guest authentication answers -2 "Invalid credentials" only when the host
//   refused them.
// - A change whose job outcome does not read (a deletion, an unregistration,
//   a template's deletion, the snapshot calls) says that it may have been
//   made whenever it was.
#include "envop_records.h"
#include "robust_agent.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

using namespace envoptest;
using namespace robusttest;

namespace {

std::string bare(const std::string& braced) { return braced.substr(1, braced.size() - 2); }

std::string randomBytes(size_t size)
{
    std::mt19937_64 random{std::random_device()()};
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// What a test shows of a disk's bytes.
std::string fingerprint(const std::string& bytes)
{
    return std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(bytes));
}

class StateAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("", m_agent.prepare());
        ASSERT_TRUE(m_agent.loadFirst(AGENT_TEST_PLUGIN));
        m_seeded = m_agent.seed({"golden", "template=1", "penguin", "os_version=2305", "spare"}, true);  // 0x901: Linux
        ASSERT_EQ(3u, m_seeded.size());
        ASSERT_EQ(0, QXL::str2file(diskOf(m_seeded[0].id), randomBytes(64 * 1024)));
        ASSERT_TRUE(m_agent.start()) << m_agent.log();
        m_client.reset(new QXLAgent::QXLAgentClient(m_agent.socket()));
        m_failures.reset(new SimFailures(m_agent, *m_client));
        m_failures->holdLoop();
    }
    void TearDown() override
    {
        if (m_failures)
            m_failures->release();
        m_client.reset();
        m_agent.stop();
    }

    std::string bundleOf(const std::string& id) const
    {
        for (const auto& [bundle, settings] : registered(m_agent)) {
            const auto uuid = settings.find("uuid");
            if (uuid != settings.end() && uuid->second == id)
                return bundle;
        }
        return std::string();
    }
    std::string diskOf(const std::string& id) const
    {
        std::string disk;
        deviceKinds(bundleOf(id), &disk);
        return disk;
    }
    std::string contentOf(const std::string& path) const
    {
        std::string bytes;
        QXL::file2str(path, bytes);
        return bytes;
    }
    size_t templates() const
    {
        size_t count = 0;
        for (const auto& [bundle, settings] : registered(m_agent)) {
            const auto flag = settings.find("template");
            count += flag != settings.end() && flag->second == "1" ? 1 : 0;
        }
        return count;
    }

    // The status get_info answers for the VM ("6" running, "3" stopped).
    std::string status(const std::string& id)
    {
        const EnvCall info = callEnv(*m_client, "get_info", {{"1866", id}});
        std::string state;
        std::unique_ptr<QXL::QXLMessageIterator> it(info.answer.result->createIterator());
        if (it->enterChild(1624) != 0 || it->enterChild(3) != 0 || it->getValue(state, 1) != 0)
            return "<none>";
        return state;
    }
    std::string setting(const std::string& id, int element)
    {
        return configValue(*callEnv(*m_client, "get_info", {{"1866", id}, {"1185!", ""}}).answer.result, element);
    }

    // A VM made from the golden template, started, its disk changed since.
    std::string runningCopy(const std::string& name)
    {
        const EnvCall made =
            callEnv(*m_client, "create", {{"1185/1500", name}, {"1185/1504", bare(m_seeded[0].id)}});
        std::string id;
        std::unique_ptr<QXL::QXLMessageIterator> record(made.answer.result->createIterator());
        EXPECT_TRUE(made.answer.code == 0 && record->enterChild(1624) == 0 && record->getValue(id, 1) == 0)
            << made.answer.text;
        id = "{" + id + "}";
        EXPECT_EQ(0, callEnv(*m_client, "start", {{"1866", id}}).answer.code);
        return id;
    }

    PreparedAgent m_agent;
    std::vector<SeededVm> m_seeded;
    std::unique_ptr<QXLAgent::QXLAgentClient> m_client;
    std::unique_ptr<SimFailures> m_failures;
};

// Each request decides from the running VM's state; the k-th read of a
// state fails for k = 1, 2, ...: an answer 0 has done the request whole (the
// VM running again, a change in reboot mode stopped and started it), and a
// failure names the read; one whose VM still runs changed nothing. The
// decision's own read fails in one round at least. Without the checked read,
// the template made with a stop and the reinstall left the VM stopped, and
// the reboot changed it running without stopping it, each answering 0.
TEST_F(StateAgent, ADecisionFromAStateThatDoesNotReadChangesNothing)
{
    const std::string vm = runningCopy("app");
    const std::string golden = contentOf(diskOf(m_seeded[0].id));
    ASSERT_EQ("6", status(vm));
    const auto noticed = [](const EnvCall& call, const char* text) {
        for (const std::string& notice : call.notices())
            if (notice.find(text) != std::string::npos)
                return true;
        return false;
    };
    int cpus = 1;
    struct Request {
        const char* what;
        std::function<EnvCall()> call;
        // What the host holds that the request changes.
        std::function<std::string()> held;
        // "" when the request was done whole.
        std::function<std::string(const EnvCall&)> done;
    } const requests[] = {
        {"a template made from the VM with a stop",
         [&] { return callOperator(*m_client, "qxpsample_manager", "clone_to_sample", {{"1866", vm}, {"1152", ""}}); },
         [&] { return std::to_string(templates()); },
         [&](const EnvCall&) { return templates() == 2 ? "" : "no template was made"; }},
        {"a reinstall from the VM's template",
         [&] {
             return callOperator(*m_client, "qxpsample_manager", "reinstall",
                                 {{"1866", vm}, {"2291/1010", bare(m_seeded[0].id)}});
         },
         [&] { return fingerprint(contentOf(diskOf(vm))); },
         [&](const EnvCall&) { return contentOf(diskOf(vm)) == golden ? "" : "the disk is not the template's"; }},
        {"a change in reboot mode",
         [&] {
             return callEnv(*m_client, "set",
                            {{"1866", vm}, {"1767", "reboot"}, {"1185/4107", std::to_string(cpus % 2 + 1)}});
         },
         [&] { return setting(vm, 4107); },
         [&](const EnvCall& call) -> std::string {
             if (setting(vm, 4107) != std::to_string(cpus % 2 + 1))
                 return "cpu_count is " + setting(vm, 4107);
             cpus = cpus % 2 + 1;
             return noticed(call, "Stopping Virtual Machine") && noticed(call, "Starting Virtual Machine")
                        ? ""
                        : "the VM was changed without being stopped and started";
         }},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.what);
        int refusedWhole = 0;
        for (int k = 1; k <= 4; ++k) {
            SCOPED_TRACE(k);
            if (status(vm) != "6") {
                ASSERT_EQ(0, callEnv(*m_client, "start", {{"1866", vm}}).answer.code);
            }
            ASSERT_EQ(0, QXL::str2file(diskOf(vm), randomBytes(16 * 1024)));  // what a reinstall replaces
            const std::string before = r.held();
            const EnvCall answered = m_failures->failing("TvlVmInfo_GetState", k, r.call);
            ASSERT_EQ(0, answered.sent);
            if (answered.answer.code == 0) {
                EXPECT_EQ("", r.done(answered));
                EXPECT_EQ("6", status(vm)) << "answered 0 and left the VM not running";
            } else {
                EXPECT_NE(std::string::npos, answered.answer.text.find("Can't get virtual machine state"))
                    << answered.answer.text;
                if (status(vm) == "6") {
                    EXPECT_EQ(before, r.held()) << "a failure that left the VM running changed it";
                    ++refusedWhole;
                }
            }
            // A template made is deleted again for the next round.
            for (const auto& [bundle, settings] : registered(m_agent)) {
                const auto flag = settings.find("template");
                if (flag != settings.end() && flag->second == "1" && settings.at("uuid") != m_seeded[0].id) {
                    ASSERT_EQ(0, callOperator(*m_client, "qxpsample_manager", "del",
                                              {{"1010", bare(settings.at("uuid"))}})
                                     .answer.code);
                }
            }
        }
        EXPECT_LE(1, refusedWhole) << "no decision's read failed";
    }
    if (status(vm) != "6") {
        ASSERT_EQ(0, callEnv(*m_client, "start", {{"1866", vm}}).answer.code);
    }

    // A stop and a start whose state read fails touch nothing either.
    const struct {
        const char* command;
        const char* from;
        const char* to;
    } power[] = {{"stop", "6", "3"}, {"start", "3", "6"}};
    for (const auto& p : power) {
        SCOPED_TRACE(p.command);
        ASSERT_EQ(p.from, status(vm));
        const EnvCall refused = m_failures->failing("TvlVmInfo_GetState", 1, [&] {
            return callEnv(*m_client, p.command, {{"1866", vm}, {"1152", ""}});
        });
        EXPECT_EQ(3802, refused.answer.code) << refused.answer.text;
        EXPECT_EQ(0u, refused.answer.text.find("Error invoking external utility: Can't get virtual machine state"))
            << refused.answer.text;
        EXPECT_EQ(p.from, status(vm));
        const EnvCall done = callEnv(*m_client, p.command, {{"1866", vm}, {"1152", ""}});
        EXPECT_EQ(0, done.answer.code) << done.answer.text;
        EXPECT_EQ(p.to, status(vm));
    }
}

// get_list with a status keeps the VMs whose state is one of them: a VM
// whose state does not read is left out (its status is not known), and the
// log names it and the read, as for every list. The k-th state read fails
// for each k: the answer is the running VMs but the one the log names, and
// a running one is among those named. Before, a VM whose state did not read
// was listed by the status an unknown state maps to.
TEST_F(StateAgent, AListByStatusLeavesOutAVmWhoseStateDoesNotRead)
{
    for (const SeededVm& vm : {m_seeded[1], m_seeded[2]})
        ASSERT_EQ(0, callEnv(*m_client, "start", {{"1866", vm.id}}).answer.code);
    const auto running = [&] {
        MessageSP args = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
        it->addChild(5);
        it->putValue(6, 1);
        it->putValue(0, 2);
        return callOperator(*m_client, "qxpenvm", "get_list", args);
    };
    const auto ids = [](const EnvCall& call) {
        const std::vector<std::string> listed = childTexts(*call.answer.result, 1866);
        return std::set<std::string>(listed.begin(), listed.end());
    };
    const std::set<std::string> runningIds = ids(running());
    ASSERT_EQ(2u, runningIds.size());
    const size_t all = childTexts(*callEnv(*m_client, "get_list").answer.result, 1866).size();
    bool aRunningOneLeftOut = false;
    for (size_t k = 1; k <= all; ++k) {
        SCOPED_TRACE(k);
        const size_t logged = PreparedAgent::text(m_agent.file("agent.log")).size();
        const EnvCall listed = m_failures->failing("TvlVmInfo_GetState", static_cast<int>(k), running);
        ASSERT_EQ(0, listed.answer.code) << listed.answer.text;
        const std::string log = PreparedAgent::text(m_agent.file("agent.log")).substr(logged);
        const std::string says = " leaves out the VM ";
        const size_t at = log.find(says);
        ASSERT_NE(std::string::npos, at) << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find("Can't get virtual machine state")) << line;
        std::set<std::string> expected = runningIds;
        aRunningOneLeftOut = expected.erase(log.substr(at + says.size(), 36)) == 1 || aRunningOneLeftOut;
        EXPECT_EQ(expected, ids(listed)) << line;
    }
    EXPECT_TRUE(aRunningOneLeftOut);
}

// Guest authentication answers -2 "Invalid credentials" only for credentials
// the host refused: a check whose job outcome does not read and a guest
// without its tools answer -1 with their own texts (no placeholder left
// unfilled), and the right password still authenticates. Before, each of
// these answered -2 "Invalid credentials".
TEST_F(StateAgent, GuestAuthenticationIsInvalidCredentialsOnlyWhenTheHostRefusedThem)
{
    const std::string penguin = m_seeded[1].id;
    ASSERT_EQ(0, callEnv(*m_client, "start", {{"1866", penguin}}).answer.code);
    const std::vector<std::pair<std::string, std::string>> setUps[] = {
        {{"action", "guest"}, {"vm", penguin}, {"user", "operator"}, {"password", "s3cret-Word"}},
        {{"action", "tools"}, {"vm", penguin}, {"state", std::to_string(0x30000004)}},
    };
    for (const auto& setUp : setUps)
        ASSERT_EQ(0, callOperator(*m_client, "agent_test", "simvm", setUp).answer.code);
    const auto authenticate = [&](const std::string& vm, const std::string& password) {
        return callOperator(*m_client, "qxlagent", "authenticate",
                            {{"realm", "10000"}, {"vm", bare(vm)}, {"user", "operator"}, {"password", password}});
    };
    EXPECT_EQ(0, authenticate(penguin, "s3cret-Word").answer.code);
    const EnvCall wrong = authenticate(penguin, "wrong-Word");
    EXPECT_EQ(-2, wrong.answer.code);
    EXPECT_EQ(0u, wrong.answer.text.find("Invalid credentials: ")) << wrong.answer.text;

    // The check's job, its outcome unread: the k-th return code read fails.
    bool checkUnread = false;
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        const EnvCall unread =
            m_failures->failing("TvlJob_GetRetCode", k, [&] { return authenticate(penguin, "s3cret-Word"); });
        if (unread.answer.code == 0)
            continue;
        EXPECT_EQ(-1, unread.answer.code) << unread.answer.text;
        EXPECT_EQ(std::string::npos, unread.answer.text.find("Invalid credentials")) << unread.answer.text;
        EXPECT_EQ(std::string::npos, unread.answer.text.find("%1")) << unread.answer.text;
        checkUnread = checkUnread || unread.answer.text.find("Can't perform attemption to auth user") == 0;
    }
    EXPECT_TRUE(checkUnread) << "no check's outcome was left unread";

    // A running VM without guest tools.
    ASSERT_EQ(0, callEnv(*m_client, "start", {{"1866", m_seeded[2].id}}).answer.code);
    const EnvCall toolless = authenticate(m_seeded[2].id, "s3cret-Word");
    EXPECT_EQ(-1, toolless.answer.code) << toolless.answer.text;
    EXPECT_NE(std::string::npos, toolless.answer.text.find("The guest tools are not installed"))
        << toolless.answer.text;
    EXPECT_EQ(std::string::npos, toolless.answer.text.find("%1")) << toolless.answer.text;
    EXPECT_EQ(0, authenticate(penguin, "s3cret-Word").answer.code);
}

// A change whose job ran but whose outcome does not read (the k-th return
// code read of the request failing, for k = 1, 2, ...) may have been made:
// whenever it was, the failure says so, as a restore's and a copy's do.
// Before, each answered its job's plain failure although the VM or the
// snapshot was gone, made or changed.
TEST_F(StateAgent, AChangeWhoseOutcomeDoesNotReadSaysItMayHaveBeenMade)
{
    const std::string penguin = m_seeded[1].id;
    int made = 0;
    const auto newVm = [&](bool asTemplate) {
        const std::string name = "subject-" + std::to_string(++made);
        const EnvCall created = callEnv(*m_client, "create", {{"1185/1500", name}});
        std::string id;
        std::unique_ptr<QXL::QXLMessageIterator> record(created.answer.result->createIterator());
        EXPECT_TRUE(created.answer.code == 0 && record->enterChild(1624) == 0 && record->getValue(id, 1) == 0)
            << created.answer.text;
        id = "{" + id + "}";
        if (asTemplate) {
            const EnvCall converted =
                callOperator(*m_client, "qxpsample_manager", "convert_to_sample", {{"1866", id}});
            EXPECT_EQ(0, converted.answer.code) << converted.answer.text;
        }
        return id;
    };
    const auto tree = [&] {
        const EnvCall got = callEnv(*m_client, "get_snapshot_tree", {{"1866", penguin}});
        std::string text;
        std::unique_ptr<QXL::QXLMessageIterator> it(got.answer.result->createIterator());
        it->getValueBase64(text, std::string("snapshot_tree"));
        return text;
    };
    // A snapshot of penguin named name; its id.
    const auto snapshot = [&](const std::string& name) {
        EXPECT_EQ(0, callEnv(*m_client, "create_snapshot", {{"1866", penguin}, {"1026", name}, {"1496", "d"}})
                         .answer.code);
        const std::string text = tree();
        const size_t at = text.find(name);
        const size_t brace = at == std::string::npos ? at : text.rfind('{', at);
        return brace == std::string::npos ? std::string() : text.substr(brace, 38);
    };
    int round = 0;
    struct Change {
        const char* what;
        const char* says;
        // Makes the subject; the request; whether the change was made.
        std::function<std::string()> subject;
        std::function<EnvCall(const std::string&)> request;
        std::function<bool(const std::string&)> made;
    } const changes[] = {
        {"destroy", "(the VM may have been deleted)", [&] { return newVm(false); },
         [&](const std::string& id) { return callEnv(*m_client, "destroy", {{"1866", id}}); },
         [&](const std::string& id) { return bundleOf(id).empty(); }},
        {"unreg", "(the VM may have been unregistered)", [&] { return newVm(false); },
         [&](const std::string& id) { return callEnv(*m_client, "unreg", {{"1866", id}}); },
         [&](const std::string& id) { return bundleOf(id).empty(); }},
        {"a template's del", "(the VM may have been deleted)", [&] { return newVm(true); },
         [&](const std::string& id) {
             return callOperator(*m_client, "qxpsample_manager", "del", {{"1010", bare(id)}});
         },
         [&](const std::string& id) { return bundleOf(id).empty(); }},
        {"create_snapshot", "(the snapshot may have been made)",
         [&] { return "snap-" + std::to_string(++round); },
         [&](const std::string& name) {
             return callEnv(*m_client, "create_snapshot", {{"1866", penguin}, {"1026", name}, {"1496", "d"}});
         },
         [&](const std::string& name) { return tree().find(name) != std::string::npos; }},
        {"delete_snapshot", "(the snapshot may have been deleted)",
         [&] { return snapshot("gone-" + std::to_string(++round)); },
         [&](const std::string& uid) {
             return callEnv(*m_client, "delete_snapshot", {{"1866", penguin}, {"1030", uid}});
         },
         [&](const std::string& uid) { return tree().find(uid.substr(1, 36)) == std::string::npos; }},
        {"change_snapshot_data", "(the snapshot's data may have been changed)",
         [&] { return snapshot("named-" + std::to_string(++round)); },
         [&](const std::string& uid) {
             return callEnv(*m_client, "change_snapshot_data",
                            {{"1866", penguin}, {"1030", uid}, {"1026", "renamed-" + uid.substr(1, 8)}, {"1496", "d"}});
         },
         [&](const std::string& uid) { return tree().find("renamed-" + uid.substr(1, 8)) != std::string::npos; }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        bool saidSo = false;
        for (int k = 1; k <= 8 && !saidSo; ++k) {
            SCOPED_TRACE(k);
            const std::string subject = c.subject();
            ASSERT_FALSE(subject.empty());
            const EnvCall answered = m_failures->failing("TvlJob_GetRetCode", k, [&] { return c.request(subject); });
            ASSERT_EQ(0, answered.sent);
            m_failures->idle();  // a job whose outcome was not read may still run
            if (answered.answer.code == 0 || !c.made(subject))
                continue;
            EXPECT_NE(std::string::npos, answered.answer.text.find(c.says)) << answered.answer.text;
            saidSo = true;
        }
        EXPECT_TRUE(saidSo) << "no change was made with its outcome unread";
    }
}

}  // namespace

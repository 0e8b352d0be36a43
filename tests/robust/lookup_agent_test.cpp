// A read that fails is never "not found", through qxlagent as
// scripts/agent-prepare makes its run folder, with the agent test plug-in
// loaded first: the simulated host fails one SDK call of a request
// ("agent_test" "simfail"), while the agent's event loop is held so that
// none of its own reads takes that call.
// - create from a template: each first read of the template's lookup failing
//   fails the creation (3802, the read's text) and makes no VM; without
//   failures the VM made is a copy of the template (its devices, a disk of
//   its own with the template's bytes). A template id the host does not have
//   makes a plain VM.
// - install_os of a Linux VM whose lookup fails answers that failure, never
//   the Windows installation's.
// - a restart of a stopped VM whose state read fails answers that read's
//   failure and leaves the VM stopped.
// - each copy job of a request (a create from a template, the template
//   manager's clone and clone_to_sample, the relocator's clone) whose jobs'
//   outcome or result cannot be read is settled before the answer: one whole
//   copy with the requested values (answered 0) or none.
// - a lookup by name answers a failed read of the VM of that name: a create
//   from a template of an existing VM's name never makes a second one.
// - the callers with an answer of their own for "no such VM" (the service
//   hub's console, the relocator's clone, guest authentication) answer a
//   failed read of their lookup as their failure with the read's text, and
//   the same VM normally without it; the lists and records of every VM leave
//   out a VM whose read fails and the log names it and the read.
#include "robust_agent.h"

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPTypesMessage.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

using namespace envoptest;
using namespace robusttest;

namespace {

std::string bare(const std::string& braced) { return braced.substr(1, braced.size() - 2); }

// The registered bundles whose stored name begins with prefix.
std::vector<std::string> bundlesNamed(const PreparedAgent& agent, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& [bundle, settings] : registered(agent)) {
        const auto name = settings.find("name");
        if (name != settings.end() && name->second.rfind(prefix, 0) == 0)
            found.push_back(bundle);
    }
    return found;
}

std::string bundleOf(const PreparedAgent& agent, const std::string& id)
{
    for (const auto& [bundle, settings] : registered(agent)) {
        const auto uuid = settings.find("uuid");
        if (uuid != settings.end() && uuid->second == id)
            return bundle;
    }
    return std::string();
}

class LookupAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("", m_agent.prepare());
        ASSERT_TRUE(m_agent.loadFirst(AGENT_TEST_PLUGIN));
        m_seeded = m_agent.seed({"golden", "template=1", "penguin", "os_version=2305"}, true);  // 0x901: Linux
        ASSERT_EQ(2u, m_seeded.size());
        m_template = bundleOf(m_agent, m_seeded[0].id);
        ASSERT_FALSE(m_template.empty());
        // The template's disk holds random bytes, so that a copy shows.
        std::string disk;
        deviceKinds(m_template, &disk);
        ASSERT_FALSE(disk.empty()) << "the seeded template has no disk";
        std::mt19937_64 random{std::random_device()()};
        std::string bytes(64 * 1024, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        ASSERT_EQ(0, QXL::str2file(disk, bytes));
        ASSERT_TRUE(m_agent.start()) << m_agent.log();
        m_client.reset(new QXLAgent::QXLAgentClient(m_agent.socket()));
        holdLoop();
    }
    void TearDown() override
    {
        if (m_failures)
            m_failures->release();
        m_client.reset();
        m_agent.stop();
    }

    // Holds the agent's event loop until the test ends.
    void holdLoop()
    {
        m_failures.reset(new SimFailures(m_agent, *m_client));
        m_failures->holdLoop();
    }

    // The request with the function failing at its first-th call from now
    // (SimFailures::failing).
    EnvCall failing(const std::string& function, int first, const std::function<EnvCall()>& request)
    {
        return m_failures->failing(function, first, request);
    }

    // Waits until the simulated host runs no job and delivers no event.
    void idle() { m_failures->idle(); }

    EnvCall createFromTemplate(const std::string& name)
    {
        return callEnv(*m_client, "create", {{"1185/1500", name}, {"1185/1504", bare(m_seeded[0].id)}});
    }

    PreparedAgent m_agent;
    std::vector<SeededVm> m_seeded;
    std::string m_template;
    std::unique_ptr<QXLAgent::QXLAgentClient> m_client;
    std::unique_ptr<SimFailures> m_failures;
};

TEST_F(LookupAgent, AFailedReadOfTheTemplateLookupFailsTheCreationAndMakesNoVm)
{
    // The reads of the lookup, in the order it makes them: the search job
    // (its start, wait, status, return code and result), the found VM's type,
    // its configuration and its template flag.
    const char* const reads[] = {"TvlSrv_GetVmConfig", "TvlJob_Wait",         "TvlJob_GetStatus",
                                 "TvlJob_GetRetCode",  "TvlJob_GetResult",    "TvlResult_GetParamByIndex",
                                 "TvlVmCfg_GetVmType", "TvlVm_GetConfig",     "TvlVmCfg_IsTemplate"};
    const size_t before = registered(m_agent).size();
    for (const char* read : reads) {
        SCOPED_TRACE(read);
        const std::string name = std::string("from-") + read;
        const EnvCall made = failing(read, 1, [&] { return createFromTemplate(name); });
        ASSERT_EQ(0, made.sent);
        EXPECT_EQ(3802, made.answer.code) << made.answer.text;
        EXPECT_FALSE(made.answer.text.empty());
        EXPECT_EQ(std::string::npos, made.answer.text.find("Can't find")) << made.answer.text;
        EXPECT_EQ(std::vector<std::string>{}, bundlesNamed(m_agent, name)) << "a VM was made";
        EXPECT_EQ(before, registered(m_agent).size());
    }

    // Without failures the VM made is a copy of the template.
    const EnvCall made = createFromTemplate("from-golden");
    ASSERT_EQ(0, made.answer.code) << made.answer.text;
    const std::vector<std::string> copies = bundlesNamed(m_agent, "from-golden");
    ASSERT_EQ(1u, copies.size());
    EXPECT_NE("1", storedSettings(copies[0])["template"]);
    EXPECT_EQ("", copyOf(copies[0], m_template));

    // A base template the host does not have is no template: a plain VM.
    const EnvCall plain =
        callEnv(*m_client, "create", {{"1185/1500", "plain"}, {"1185/1504", "0badc0de-0000-4000-8000-000000000001"}});
    ASSERT_EQ(0, plain.answer.code) << plain.answer.text;
    const std::vector<std::string> plains = bundlesNamed(m_agent, "plain");
    ASSERT_EQ(1u, plains.size());
    std::string disk;
    EXPECT_EQ(std::multiset<std::string>{}, deviceKinds(plains[0], &disk));
}

TEST_F(LookupAgent, AnInstallationWhoseLookupFailsAnswersTheFailureNotTheOtherFamily)
{
    const std::string penguin = m_seeded[1].id;
    const EnvCall linuxAnswer = callEnv(*m_client, "install_os", {{"1866", penguin}});
    EXPECT_EQ(400, linuxAnswer.answer.code);
    EXPECT_EQ("invalid info for Linux unattended installation", linuxAnswer.answer.text);

    const EnvCall unread =
        failing("TvlSrv_GetVmConfig", 1, [&] { return callEnv(*m_client, "install_os", {{"1866", penguin}}); });
    EXPECT_EQ(3804, unread.answer.code) << unread.answer.text;
    EXPECT_NE(std::string::npos, unread.answer.text.find("Can't look up the virtual machine on the server"))
        << unread.answer.text;
}

// A restart of a stopped VM whose state does not read answers that read's
// failure and leaves the VM stopped, never a reset's "while it is Stopped";
// without the failure the restart starts it.
TEST_F(LookupAgent, ARestartWhoseStateReadFailsAnswersTheRead)
{
    const std::string penguin = m_seeded[1].id;
    const auto status = [&] {
        const EnvCall info = callEnv(*m_client, "get_info", {{"1866", penguin}});
        EXPECT_EQ(0, info.answer.code) << info.answer.text;
        std::string state;
        std::unique_ptr<QXL::QXLMessageIterator> it(info.answer.result->createIterator());
        if (it->enterChild(1624) != 0 || it->enterChild(3) != 0 || it->getValue(state, 1) != 0)
            ADD_FAILURE() << info.answer.result->toString();
        return state;
    };
    const std::string stopped = status();
    const struct {
        const char* read;
        const char* text;
    } reads[] = {
        {"TvlVm_GetState", "Can't get virtual machine info"},
        {"TvlVmInfo_GetState", "Can't get virtual machine state"},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.read);
        const EnvCall restarted =
            failing(r.read, 1, [&] { return callEnv(*m_client, "restart", {{"1866", penguin}}); });
        ASSERT_EQ(0, restarted.sent);
        EXPECT_EQ(3802, restarted.answer.code) << restarted.answer.text;
        EXPECT_EQ(0u, restarted.answer.text.find(std::string("Error invoking external utility: ") + r.text))
            << restarted.answer.text;
        EXPECT_EQ(stopped, status()) << "the VM stays stopped";
    }
    const EnvCall restarted = callEnv(*m_client, "restart", {{"1866", penguin}});
    EXPECT_EQ(0, restarted.answer.code) << restarted.answer.text;
    EXPECT_EQ("6", status()) << "a stopped VM's restart starts it";
}

// Each copy job of a request (a create from a template, the template
// manager's clone and clone_to_sample, the relocator's clone) with one read
// of its jobs' outcomes failing in turn: the outcome is settled before the
// answer, so after it there is one whole copy with the requested values
// (answered 0) or none (answered a failure). The reads are failed in turn
// until the copy job's own (its return code, its result) was: the copy is
// then found by its marks.
TEST_F(LookupAgent, ACopyWhoseOutcomeIsUnreadIsSettledBeforeTheAnswer)
{
    const std::string golden = m_seeded[0].id, penguin = m_seeded[1].id;
    const std::string penguinBundle = bundleOf(m_agent, penguin);
    // The VM's disk holds bytes of its own too, so that its copy shows.
    std::string penguinDisk;
    deviceKinds(penguinBundle, &penguinDisk);
    ASSERT_EQ(0, QXL::str2file(penguinDisk, std::string(16 * 1024, 'p') + penguin));
    const std::string cpus = std::to_string(QXP::QXPEnvConfig::ID_CPU_COUNT);
    const std::string memory = std::to_string(QXP::QXPEnvConfig::ID_MEMORY_SIZE);
    ASSERT_NE("3", storedSettings(m_template)["cpu_count"]);
    struct Path {
        const char* what;
        std::string copyName;  // the copy's stored name
        bool isTemplate;
        std::string source;    // the bundle copied
        std::function<EnvCall()> request;
    } const paths[] = {
        {"create from a template", "settled", false, m_template,
         [&] {
             return callEnv(*m_client, "create",
                            {{"1185/1500", "settled"}, {"1185/1504", bare(golden)}, {"1185/" + cpus, "3"},
                             {"1185/" + memory, "768"}});
         }},
        {"the template manager's clone", "Clone of golden", true, m_template,
         [&] { return callOperator(*m_client, "qxpsample_manager", "clone", {{"1010", bare(golden)}}); }},
        {"clone_to_sample", "Template of penguin", true, penguinBundle,
         [&] {
             return callOperator(*m_client, "qxpsample_manager", "clone_to_sample", {{"1866", penguin}, {"1152", ""}});
         }},
        {"the relocator's clone", "settled-copy", false, penguinBundle,
         [&] {
             MessageSP args = makeArgs({{"1866", penguin}, {"1259", "1"}, {"1260/name", "settled-copy"},
                                        {"1260/config/" + cpus, "3"}, {"1260/config/" + memory, "768"}});
             QXL::QXLMessageIterator it(args.get());
             EXPECT_EQ(0, it.enterChild(1260));
             it.setTypeName(QXP::QXPTypesNamespace, "migrator_clone_optionsType");
             return callOperator(*m_client, "qxprelocator", "clone", args);
         }},
    };
    const auto found = [&] {
        const std::string log = PreparedAgent::text(m_agent.file("agent.log"));
        size_t n = 0;
        for (size_t at = log.find("Found the copy "); at != std::string::npos; at = log.find("Found the copy ", at + 1))
            ++n;
        return n;
    };
    // What the agent logged of the VMs it kept.
    const auto keptLines = [&] {
        std::istringstream log(PreparedAgent::text(m_agent.file("agent.log")));
        std::string lines;
        for (std::string line; std::getline(log, line);)
            if (line.find("Kept the Virtual Machine") != std::string::npos || line.find("The configuration of") != std::string::npos)
                lines += "\n" + line;
        return lines;
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.what);
        size_t made = 0;
        for (const char* function : {"TvlJob_GetRetCode", "TvlJob_GetResult"}) {
            const size_t foundBefore = found();
            // The reads in turn until the copy job's failed (its place depends
            // on how many jobs come before it, and on the agent's handlers of
            // the copy's events, which read VMs meanwhile: a sweep that
            // missed it is made again).
            for (int k = 1, sweeps = 0; sweeps < 4 && found() == foundBefore; k = k < 40 ? k + 1 : (++sweeps, 1)) {
                SCOPED_TRACE(std::string(function) + " call " + std::to_string(k));
                const EnvCall answered = failing(function, k, path.request);
                ASSERT_EQ(0, answered.sent);
                idle();
                std::vector<std::string> copies;
                for (const std::string& bundle : bundlesNamed(m_agent, path.copyName))
                    if (storedSettings(bundle)["name"] == path.copyName)
                        copies.push_back(bundle);
                if (answered.answer.code != 0) {
                    EXPECT_EQ(std::vector<std::string>{}, copies) << "a failure left a copy: " << answered.answer.text
                                                                  << keptLines();
                } else {
                    ++made;
                    ASSERT_EQ(1u, copies.size()) << "answered 0";
                    std::map<std::string, std::string> stored = storedSettings(copies[0]);
                    EXPECT_EQ(path.isTemplate ? "1" : "0", stored["template"]);
                    EXPECT_EQ("", copyOf(copies[0], path.source));
                    if (!path.isTemplate) {
                        EXPECT_EQ("3", stored["cpu_count"]);
                        EXPECT_EQ("768", stored["ram"]);
                    }
                }
                // Nothing is left for the next round (a template's copy is
                // deleted by the template manager).
                for (const std::string& copy : copies) {
                    const std::string id = storedSettings(copy)["uuid"];
                    const EnvCall gone = path.isTemplate
                                             ? callOperator(*m_client, "qxpsample_manager", "del", {{"1010", bare(id)}})
                                             : callEnv(*m_client, "destroy", {{"1866", id}});
                    ASSERT_EQ(0, gone.answer.code) << gone.answer.text;
                }
            }
            EXPECT_LT(foundBefore, found()) << function << ": no copy was found by its marks";
        }
        EXPECT_LT(0u, made);
    }
}

// A lookup by name reads each listed VM's configuration: with the read of
// the VM of that name failing (whichever is read first), a create from a
// template of its name answers the failed read, never makes a second VM of
// the name; without the failure it is refused as the name's.
TEST_F(LookupAgent, ALookupByNameAnswersAFailedReadOfTheVmOfThatName)
{
    const auto penguins = [&] {
        size_t n = 0;
        for (const auto& [bundle, settings] : registered(m_agent))
            n += settings.count("name") != 0 && settings.at("name") == "penguin" ? 1 : 0;
        return n;
    };
    ASSERT_EQ(1u, penguins());
    const size_t before = registered(m_agent).size();
    bool readOfPenguinFailed = false;
    for (const char* read : {"TvlVm_GetConfig", "TvlVmCfg_GetName", "TvlVmCfg_IsTemplate"}) {
        for (int k = 1; k <= 6; ++k) {
            SCOPED_TRACE(std::string(read) + " call " + std::to_string(k));
            const EnvCall made = failing(read, k, [&] { return createFromTemplate("penguin"); });
            ASSERT_EQ(0, made.sent);
            EXPECT_EQ(3802, made.answer.code) << made.answer.text;
            EXPECT_EQ(1u, penguins()) << "a second VM named penguin: " << made.answer.text;
            EXPECT_EQ(before, registered(m_agent).size());
            readOfPenguinFailed = readOfPenguinFailed || made.answer.text.find("already exists") == std::string::npos;
        }
    }
    EXPECT_TRUE(readOfPenguinFailed) << "no failed read reached the answer";
    const EnvCall refused = createFromTemplate("penguin");
    EXPECT_EQ(3802, refused.answer.code);
    EXPECT_NE(std::string::npos, refused.answer.text.find("A Virtual Machine named 'penguin' already exists"))
        << refused.answer.text;
}

TEST_F(LookupAgent, ACallerWithItsOwnNoSuchVmAnswersAFailedReadAsItsFailure)
{
    const std::string penguin = m_seeded[1].id;
    const std::string penguinBundle = bundleOf(m_agent, penguin);
    std::string disk;
    deviceKinds(penguinBundle, &disk);
    std::mt19937_64 random{std::random_device()()};
    std::string bytes(16 * 1024, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    ASSERT_EQ(0, QXL::str2file(disk, bytes)) << disk;
    ASSERT_EQ(0, callEnv(*m_client, "start", {{"1866", penguin}}).answer.code);
    // A guest account, the tools running, and the VM's console enabled.
    const std::vector<std::pair<std::string, std::string>> setUps[] = {
        {{"action", "guest"}, {"vm", penguin}, {"user", "operator"}, {"password", "s3cret-Word"}},
        {{"action", "tools"}, {"vm", penguin}, {"state", std::to_string(0x30000004)}},
        {{"action", "setting"}, {"vm", penguin}, {"key", "vnc_mode"}, {"value", "2"}},
    };
    for (const auto& setUp : setUps) {
        const EnvCall done = callOperator(*m_client, "agent_test", "simvm", setUp);
        ASSERT_EQ(0, done.answer.code) << done.answer.text;
    }

    int copies = 0;
    struct Caller {
        const char* name;
        std::function<EnvCall(const std::string& id)> call;
        int notFound, failed;
        const char* noneText;
        // What the answer of the VM found must show (empty when right).
        std::function<std::string(const EnvCall&)> served;
    } const callers[] = {
        {"the service hub's console",
         [&](const std::string& id) {
             return callOperator(*m_client, "service_hub", "start_vm_console", {{"1866", bare(id)}});
         },
         404, 500, "Can't find specified virtual machine",
         [](const EnvCall& call) {
             return call.answer.code == 0 && !childTexts(*call.answer.result, 2313).empty() ? "" : call.answer.text;
         }},
        {"the relocator's clone",
         [&](const std::string& id) {
             MessageSP args = makeArgs({{"1866", id}, {"1259", "1"}, {"1260/name", "copy" + std::to_string(++copies)}});
             QXL::QXLMessageIterator it(args.get());
             EXPECT_EQ(0, it.enterChild(1260));
             it.setTypeName(QXP::QXPTypesNamespace, "migrator_clone_optionsType");
             return callOperator(*m_client, "qxprelocator", "clone", args);
         },
         428, 1, "Can't find specified virtual machine",
         [&](const EnvCall& call) {
             const std::vector<std::string> made = childTexts(*call.answer.result, 1899);
             if (call.answer.code != 0 || made.size() != 1)
                 return call.answer.text;
             return copyOf(bundleOf(m_agent, "{" + made[0] + "}"), penguinBundle);
         }},
        {"guest authentication",
         [&](const std::string& id) {
             return callOperator(
                 *m_client, "qxlagent", "authenticate",
                 {{"realm", "10000"}, {"vm", bare(id)}, {"user", "operator"}, {"password", "s3cret-Word"}});
         },
         317, -1, "Cannot find Virtual Machine by EID",  // the agent's records have none
         [](const EnvCall& call) {
             return call.answer.code == 0 && call.answer.result->toString().find("authenticated") != std::string::npos
                        ? ""
                        : call.answer.text;
         }},
    };
    const std::string unknown = "{0badc0de-0000-4000-8000-000000000002}";
    for (const Caller& caller : callers) {
        SCOPED_TRACE(caller.name);
        EXPECT_EQ("", caller.served(caller.call(penguin)));
        const EnvCall none = caller.call(unknown);
        EXPECT_EQ(caller.notFound, none.answer.code) << none.answer.text;
        EXPECT_NE(std::string::npos, none.answer.text.find(caller.noneText)) << none.answer.text;
        // The search, the VM's configuration and its template flag, each
        // answered with its own text.
        const std::pair<const char*, const char*> reads[] = {
            {"TvlSrv_GetVmConfig", "Can't look up the virtual machine on the server. "},
            {"TvlVm_GetConfig", "Can't get virtual machine configuration. "},
            {"TvlVmCfg_IsTemplate", "Can't get virtual machine template sign. "},
        };
        for (const auto& [read, text] : reads) {
            SCOPED_TRACE(read);
            const EnvCall failed = failing(read, 1, [&] { return caller.call(penguin); });
            ASSERT_EQ(0, failed.sent);
            EXPECT_EQ(caller.failed, failed.answer.code) << failed.answer.text;
            EXPECT_NE(std::string::npos, failed.answer.text.find(text)) << failed.answer.text;
            EXPECT_EQ(std::string::npos, failed.answer.text.find("Can't find")) << failed.answer.text;
            EXPECT_EQ("", caller.served(caller.call(penguin)));
        }
    }
}

TEST_F(LookupAgent, TheListsLeaveOutAVmWhoseReadFailsAndTheLogNamesIt)
{
    std::vector<std::string> ids;
    for (const auto& [bundle, settings] : registered(m_agent))
        ids.push_back(bare(settings.at("uuid")));
    // The registered VMs an answer holds.
    const auto answeredIds = [&ids](const EnvCall& call) {
        const std::string answer = call.answer.result->toString();
        std::set<std::string> found;
        for (const std::string& id : ids)
            if (answer.find(id) != std::string::npos)
                found.insert(id);
        return found;
    };
    struct Listing {
        const char* operatorName;
        const char* command;
    } const listings[] = {{"qxpenvm", "get_list"}, {"qxpenvm", "get_info"}, {"qxpsample_manager", "get"}};
    for (const Listing& listing : listings) {
        SCOPED_TRACE(listing.command);
        const auto list = [&] { return callOperator(*m_client, listing.operatorName, listing.command); };
        const EnvCall whole = list();
        ASSERT_EQ(0, whole.answer.code) << whole.answer.text;
        const std::set<std::string> all = answeredIds(whole);
        ASSERT_FALSE(all.empty());
        // The configuration read of each VM of the server's list failing in
        // turn, until one this listing answers is left out.
        bool leftOutOneOfItsOwn = false;
        for (size_t k = 1; k <= ids.size() && !leftOutOneOfItsOwn; ++k) {
            SCOPED_TRACE(k);
            const size_t logged = PreparedAgent::text(m_agent.file("agent.log")).size();
            const EnvCall listed = failing("TvlVm_GetConfig", static_cast<int>(k), list);
            ASSERT_EQ(0, listed.answer.code) << listed.answer.text;
            const std::string log = PreparedAgent::text(m_agent.file("agent.log")).substr(logged);
            const std::string says = " leaves out the VM ";
            const size_t at = log.find(says);
            ASSERT_NE(std::string::npos, at) << log;
            const size_t begin = log.rfind('\n', at) + 1;
            const std::string line = log.substr(begin, log.find('\n', at) - begin);
            EXPECT_NE(std::string::npos, line.find(" warning ")) << line;
            EXPECT_NE(std::string::npos, line.find("\": Can't get virtual machine configuration. ")) << line;
            const std::string named = log.substr(at + says.size(), 36);
            EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), named)) << line;
            std::set<std::string> expected = all;
            leftOutOneOfItsOwn = expected.erase(named) == 1;
            EXPECT_EQ(expected, answeredIds(listed)) << line;
        }
        EXPECT_TRUE(leftOutOneOfItsOwn);
    }
}

}  // namespace

// The environment operator end to end: qxlagent loads QXPBasicFunctionality,
// runs "qxpenvm" on a simulated host seeded with VMs, and the tests send the
// common commands over the agent's socket with the client library qxlctl
// uses.
#include "envop_records.h"

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPVtInfo.h>

#include <QXL/QXLGUID.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace envoptest;

namespace {

// The generic operator's exact answer for operations it leaves to specific operators; compared
// verbatim.
const char* const NOT_SUPPORTED = "This operation is not supported by generic operator. Use specific one instead.";

// The bare lower-case form of an id text.
std::string bare(std::string id)
{
    // Braces are removed and letters lowered: "{AB-12}" becomes "ab-12", the form get_list
    // answers.
    id.erase(std::remove(id.begin(), id.end(), '{'), id.end());
    id.erase(std::remove(id.begin(), id.end(), '}'), id.end());
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

class EnvOperatorAgent : public SeededAgentTest {
protected:
    // Three VMs seeded in this order; vms[0] is web-01, as the get_info check below relies on.
    EnvOperatorAgent() : SeededAgentTest({QXPBF_PLUGIN}, {"web-01", "db-01", "build-01"}) {}

    // An id that is never seeded.
    const std::string unknown = "6b0e4c44-0000-4000-8000-00000000dead";
};

TEST_F(EnvOperatorAgent, MissingArgumentsAnswer400WithTheirTexts)
{
    struct Case {
        std::string command;
        std::vector<std::pair<std::string, std::string>> args;
        std::string text;
    };
    // A real id, for the cases that need the eid but lack another argument.
    const std::string id = vms[0].id;
    const std::vector<Case> cases = {
        {"start", {}, "eid is absent"},
        {"restart", {}, "eid is absent"},
        {"repair", {}, "eid is absent"},
        {"stop_repair", {}, "eid is absent"},
        {"stop", {{"1152!", ""}}, "eid is absent"},
        {"destroy", {{"1866", "web-01"}}, "eid is invalid: 'web-01'"},
        {"suspend", {}, "eid is absent"},
        {"pause", {}, "eid is absent"},
        {"resume", {}, "eid is absent"},
        {"create", {{"1305", "x"}}, "config|sample_conf is absent"},
        {"set", {{"1185/1500", "x"}}, "eid is absent"},
        {"set", {{"1866", id}}, "env is absent"},
        {"put_private", {{"1866", id}, {"1018#b64", "v"}}, "name is absent"},
        {"put_private", {{"1866", id}, {"1026", "n"}}, "value is absent"},
        {"get_private", {{"1026", "n"}}, "eid is absent"},
        {"get_private", {{"1866", id}}, "name is absent"},
        {"set_vt_settings", {}, "vt_settings is absent"},
        {"get_log", {{"1064", "1"}}, "start_time is absent"},
        {"get_log", {{"1063", "1"}}, "end_time is absent"},
        {"get_native_config", {}, "virtual_config is absent"},
        {"get_virtual_config", {}, "native_config is absent"},
    };
    // Each case must answer 400, with the error flag and exactly its text.
    for (const Case& c : cases) {
        EnvCall got = call(c.command, c.args);
        EXPECT_EQ(400, got.answer.code) << c.command;
        EXPECT_TRUE(got.answer.error) << c.command;
        EXPECT_EQ(c.text, got.answer.text) << c.command;
    }
    // Unknown command: the frame's answer.
    EnvCall unknownCommand = call("frobnicate");
    EXPECT_EQ(400, unknownCommand.answer.code);
    EXPECT_EQ("unknown command 'frobnicate'", unknownCommand.answer.text);
}

TEST_F(EnvOperatorAgent, GenericOnlyOperationsAnswer424)
{
    // Even refused, these commands send the start and finish notices around the answer.
    for (const std::string command : {"repair", "stop_repair", "resume"}) {
        EnvCall got = call(command, {{"1866", vms[1].id}});
        EXPECT_EQ(424, got.answer.code) << command;
        EXPECT_EQ(NOT_SUPPORTED, got.answer.text) << command;
        EXPECT_EQ((std::vector<std::string>{"start", "finish"}), got.notices()) << command;
    }
    // A set naming an element in this form is also left to specific operators.
    EnvCall guidForm = call("set", {{"1866", vms[1].id}, {"1754/1284", unknown}, {"1754/1017", "a"}});
    EXPECT_EQ(424, guidForm.answer.code);
    EXPECT_EQ(NOT_SUPPORTED, guidForm.answer.text);

    // The framework keeps no environment logs.
    EnvCall log = call("get_log", {{"1063", "0"}, {"1064", "100"}});
    EXPECT_EQ(424, log.answer.code);
    EXPECT_TRUE(log.answer.error);
}

TEST_F(EnvOperatorAgent, NativeAndVirtualConfigurationsRoundTrip)
{
    // The native configuration comes back base64 inside its child element, and is fed unchanged to
    // the reverse command.
    EnvCall native = call("get_native_config", {{"1872/1500", "web-01"}, {"1872/1502", "web1.example"}});
    ASSERT_EQ(0, native.answer.code) << native.answer.text;
    std::unique_ptr<QXL::QXLMessageIterator> it(native.answer.result->createIterator());
    ASSERT_EQ(0, it->enterChild(2124));
    std::string text;
    ASSERT_EQ(0, it->getValueBase64(text, 1));

    EnvCall back = call("get_virtual_config", {{"2124/1#b64", text}});
    ASSERT_EQ(0, back.answer.code) << back.answer.text;
    std::unique_ptr<QXL::QXLMessageIterator> backIt(back.answer.result->createIterator());
    ASSERT_EQ(0, backIt->enterChild(1872));
    std::string name;
    std::string host;
    EXPECT_EQ(0, backIt->getValue(name, 1500));
    EXPECT_EQ(0, backIt->getValue(host, 1502));
    EXPECT_EQ("web-01", name);
    EXPECT_EQ("web1.example", host);

    // Text that does not read as a configuration is refused with a non-empty reason.
    EnvCall garbage = call("get_virtual_config", {{"2124/1#b64", "<not a configuration"}});
    EXPECT_TRUE(garbage.answer.error);
    EXPECT_FALSE(garbage.answer.text.empty());
}

TEST_F(EnvOperatorAgent, ListsAndDescribesTheHostsVms)
{
    EnvCall list = call("get_list");
    ASSERT_EQ(0, list.answer.code) << list.answer.text;
    // Ids are compared as sorted sets in bare form, since the listing order is not checked.
    std::vector<std::string> listed = childTexts(*list.answer.result, 1866);
    std::vector<std::string> seeded;
    for (const SeededVm& vm : vms)
        seeded.push_back(bare(vm.id));
    std::sort(listed.begin(), listed.end());
    std::sort(seeded.begin(), seeded.end());
    EXPECT_EQ(seeded, listed);

    // The list options ask for at most one entry, and exactly one comes back.
    EnvCall limited = call("get_list", {{"1", "1"}});  // list options: at most one
    EXPECT_EQ(0, limited.answer.code) << limited.answer.text;
    EXPECT_EQ(1u, childTexts(*limited.answer.result, 1866).size());

    EnvCall one = call("get_info", {{"1866", vms[0].id}, {"1185!", ""}});
    ASSERT_EQ(0, one.answer.code) << one.answer.text;
    std::unique_ptr<QXL::QXLMessageIterator> it(one.answer.result->createIterator());
    ASSERT_EQ(0, it->enterChild(1624));
    // A non-zero answer from enterNextSibling means no second record follows.
    EXPECT_NE(0, it->enterNextSibling(1624)) << "one record per id asked for";
    EXPECT_NE(std::string::npos, one.answer.result->toString().find("web-01"));

    EnvCall all = call("get_info");
    ASSERT_EQ(0, all.answer.code) << all.answer.text;
    size_t records = 0;
    std::unique_ptr<QXL::QXLMessageIterator> allIt(all.answer.result->createIterator());
    // Without arguments every seeded VM gets one record.
    for (int r = allIt->enterChild(1624); r == 0; r = allIt->enterNextSibling(1624))
        ++records;
    EXPECT_EQ(vms.size(), records);
}

TEST_F(EnvOperatorAgent, LocalFailuresAnswerTranslatedCodesAndTexts)
{
    const std::string prohibited = "This operation is prohibited for this Environment: ";
    struct Case {
        std::string command;
        std::vector<std::pair<std::string, std::string>> args;
    };
    const std::vector<Case> unknownVm = {
        {"start", {{"1866", unknown}}},
        {"stop", {{"1866", unknown}}},
        {"restart", {{"1866", unknown}}},
        {"pause", {{"1866", unknown}}},
        {"suspend", {{"1866", unknown}}},
        {"destroy", {{"1866", unknown}}},
        {"set", {{"1866", unknown}, {"1185/1500", "renamed"}}},
        {"put_private", {{"1866", unknown}, {"1026", "note"}, {"1018#b64", "x"}}},
        {"get_private", {{"1866", unknown}, {"1026", "note"}}},
    };
    // Each operation on an unknown VM answers 3804, with the prohibited prefix followed by text of
    // the operation's own.
    for (const Case& c : unknownVm) {
        EnvCall got = call(c.command, c.args);
        EXPECT_TRUE(got.answer.error) << c.command;
        EXPECT_EQ(3804, got.answer.code) << c.command << ": " << got.answer.text;
        EXPECT_TRUE(startsWith(got.answer.text, prohibited)) << got.answer.text;
        EXPECT_GT(got.answer.text.size(), prohibited.size()) << c.command << ": the operation's text is missing";
    }

    // A private value never stored cannot be read: 3800.
    EnvCall unread = call("get_private", {{"1866", vms[0].id}, {"1026", "never-stored"}});
    EXPECT_EQ(3800, unread.answer.code) << unread.answer.text;
    EXPECT_TRUE(startsWith(unread.answer.text, "Error reading Environment configuration: ")) << unread.answer.text;

    // The server refuses a second start: 3802 with the server's reason.
    ASSERT_EQ(0, call("start", {{"1866", vms[1].id}}).answer.code);
    EnvCall again = call("start", {{"1866", vms[1].id}});
    EXPECT_EQ(3802, again.answer.code) << again.answer.text;
    EXPECT_TRUE(startsWith(again.answer.text, "Error invoking external utility: ")) << again.answer.text;
    EXPECT_GT(again.answer.text.size(), std::string("Error invoking external utility: ").size());
    EXPECT_EQ(0, call("stop", {{"1866", vms[1].id}, {"1152!", ""}}).answer.code);
}

TEST_F(EnvOperatorAgent, PrivateValuesRoundTrip)
{
    // 24 bytes with a NUL inside: "line one", newline, "line two", NUL, "binary" is 8+1+8+1+6. The
    // explicit length keeps the bytes after the NUL, and the base64 round trip must carry them
    // all.
    const std::string value("line one\nline two\0binary", 24);
    EnvCall put = call("put_private", {{"1866", vms[2].id}, {"1026", "notes"}, {"1018#b64", value}});
    ASSERT_EQ(0, put.answer.code) << put.answer.text;

    EnvCall got = call("get_private", {{"1866", vms[2].id}, {"1026", "notes"}});
    ASSERT_EQ(0, got.answer.code) << got.answer.text;
    std::unique_ptr<QXL::QXLMessageIterator> it(got.answer.result->createIterator());
    std::string back;
    ASSERT_EQ(0, it->getValueBase64(back, 1018));
    EXPECT_EQ(value, back);
}

TEST_F(EnvOperatorAgent, VirtualisationSettingsAndInformation)
{
    EnvCall info = call("get_vt_info");
    ASSERT_EQ(0, info.answer.code) << info.answer.text;
    EXPECT_TRUE(hasChild(*info.answer.result, 1891));

    EnvCall settings = call("get_vt_settings");
    ASSERT_EQ(0, settings.answer.code) << settings.answer.text;
    ASSERT_TRUE(hasChild(*settings.answer.result, 1892));

    // What get_vt_settings answered goes back unchanged.
    QXLAgent::QXLAgentRequest request;
    request.target = "qxpenvm";
    request.command = "set_vt_settings";
    request.args = newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> to(request.args->createIterator());
    std::unique_ptr<QXL::QXLMessageIterator> from(settings.answer.result->createIterator());
    ASSERT_EQ(0, to->copyChildrenFrom(*from));
    QXLAgent::QXLAgentAnswer answer;
    ASSERT_EQ(0, client->call(request, answer, QXLAgent::ProgressHandler(), 60000));
    EXPECT_EQ(0, answer.code) << answer.text;
}

TEST_F(EnvOperatorAgent, CreateStartDescribeAndStopReportProgress)
{
    const std::string newId = "0a9f2d1c-3b4e-4f56-8a7b-9c0d1e2f3a4b";
    EnvCall created = call("create", {{"1866", newId}, {"1185/1500", "app-01"}});
    ASSERT_EQ(0, created.answer.code) << created.answer.text;
    EXPECT_TRUE(hasChild(*created.answer.result, 1624));
    std::vector<std::string> notices = created.notices();
    // A creation sends at least a timeout notice, then start, then the manager's own, ending with
    // finish.
    ASSERT_GE(notices.size(), 3u);
    EXPECT_EQ("timeout", notices.front());
    EXPECT_EQ("start", notices[1]);
    // The second record, the start notice, names the VM being made in its object.
    EXPECT_EQ("of \"app-01\"", created.progress[1].data.object);
    EXPECT_EQ("finish", notices.back());

    EnvCall started = call("start", {{"1866", newId}});
    ASSERT_EQ(0, started.answer.code) << started.answer.text;
    notices = started.notices();
    ASSERT_GE(notices.size(), 2u);
    EXPECT_EQ("start", notices.front());
    EXPECT_EQ("finish", notices.back());
    // More than the two frame notices shows the manager's progress was forwarded while the start
    // ran.
    EXPECT_GT(notices.size(), 2u) << "the manager's progress reaches the requester during the start";

    EnvCall listed = call("get_list");
    const std::vector<std::string> ids = childTexts(*listed.answer.result, 1866);
    EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), newId));

    EnvCall described = call("get_info", {{"1866", newId}, {"1185!", ""}});
    ASSERT_EQ(0, described.answer.code) << described.answer.text;
    EXPECT_TRUE(hasChild(*described.answer.result, 1624));
    // The name must appear as an element's whole text, hence the angle brackets around it.
    EXPECT_NE(std::string::npos, described.answer.result->toString().find(">app-01<"))
        << described.answer.result->toString();

    EnvCall stopped = call("stop", {{"1866", newId}, {"1152!", ""}});
    ASSERT_EQ(0, stopped.answer.code) << stopped.answer.text;
    EXPECT_EQ("finish", stopped.notices().back());
}

// The ids of a VM's QoS entries as get_info reads them.
std::vector<std::string> qosIds(const QXL::QXLMessage& info)
{
    std::vector<std::string> ids;
    std::unique_ptr<QXL::QXLMessageIterator> it(info.createIterator());
    if (it->enterChild(1624) != 0 || it->enterChild(2) != 0)
        return {"<none>"};
    // Each QoS entry is a sibling; its id is child 1.
    for (int more = it->enterChild(1521); more == 0; more = it->enterNextSibling(1521)) {
        std::string id;
        it->getValue(id, 1);
        ids.push_back(id);
    }
    return ids;
}

// A VM's custom properties written into its stored configuration by hand (or
// by an older version) may hold a key, or a whole category, two or three
// times. Through the running agent a set answers success, a later get_info
// reads what was set (the disabled flag, a QoS list that replaces the stored
// one whole), and the stored file then holds each key once.
TEST(EnvOperatorAgentStore, ASetOverKeysTheStoredFileHoldsSeveralTimesReadsBackWhatWasSet)
{
    // An agent of the test's own, not the fixture's, so the stored files can be changed before it
    // starts.
    EnvAgent agent;
    ASSERT_FALSE(agent.dir().empty());
    const std::vector<SeededVm> vms = agent.seed({"twice", "thrice"});
    ASSERT_EQ(2u, vms.size());
    const auto configFile = [&](const SeededVm& vm) {
        return agent.file("state/local/vms/" + vm.name + ".tvm/config.tvs");
    };
    for (int times : {2, 3}) {
        // One line per VM: the disabled key repeated times inside root, and the qoses category
        // repeated times, each copy with id0 twice. The test expects the first occurrences read:
        // disabled 0 and ids old-a, old-b.
        std::string stored = "<qxl-message format=\"1\"><e name=\"root\">";
        for (int i = 0; i < times; ++i)
            stored += "<e name=\"disabled\">0</e>";
        stored += "</e>";
        for (int i = 0; i < times; ++i)
            stored += "<e name=\"qoses\"><e name=\"id0\">old-a</e><e name=\"hard0\">1</e>"
                      "<e name=\"id1\">old-b</e><e name=\"hard1\">2</e>"
                      "<e name=\"id0\">old-c</e><e name=\"hard0\">3</e></e>";
        stored += "</qxl-message>";
        // Appended to the stored configuration as a tab-separated line; times 2 writes to "twice",
        // times 3 to "thrice".
        std::ofstream(configFile(vms[times - 2]), std::ios::app) << "custom_property\t" << stored << "\n";
    }
    ASSERT_TRUE(agent.start()) << agent.log();
    QXLAgent::QXLAgentClient client(agent.socket());
    for (int times : {2, 3}) {
        const SeededVm& vm = vms[times - 2];
        SCOPED_TRACE(vm.name);
        // Called afresh for each check, so each read sees what is stored at that moment.
        const auto info = [&] { return callEnv(client, "get_info", {{"1866", vm.id}, {"1185!", ""}}).answer.result; };
        ASSERT_EQ("0", configValue(*info(), 1520)) << "the file as written by hand reads";
        ASSERT_EQ((std::vector<std::string>{"old-a", "old-b"}), qosIds(*info()));

        // One new QoS entry and the disabled flag; the list read afterwards must hold only new-q.
        const EnvCall set = callEnv(client, "set", {{"1866", vm.id}, {"1185/1520", "1"},
                                                    {"1185/1521/1", "new-q"}, {"1185/1521/3", "50"}});
        ASSERT_EQ(0, set.answer.code) << set.answer.text;
        EXPECT_EQ("1", configValue(*info(), 1520));
        EXPECT_EQ(std::vector<std::string>{"new-q"}, qosIds(*info()));

        std::string file;
        ASSERT_EQ(0, QXL::file2str(configFile(vm), file));
        const size_t line = file.find("custom_property\t");
        ASSERT_NE(std::string::npos, line) << file;
        // Only the custom_property line, up to its newline, is searched.
        const std::string text = file.substr(line, file.find('\n', line) - line);
        for (const char* once : {"name=\"disabled\"", "name=\"qoses\"", "name=\"id0\"", "name=\"hard0\""}) {
            size_t n = 0;
            // Searching again from one past each match counts every occurrence; each key must
            // appear exactly once and no old value may remain.
            for (size_t at = text.find(once); at != std::string::npos; at = text.find(once, at + 1))
                ++n;
            EXPECT_EQ(1u, n) << once << " in " << text;
        }
        EXPECT_EQ(std::string::npos, text.find("old-")) << text;
    }
    EXPECT_EQ(0, agent.stop()) << agent.log();
}

// Numbers a VM of this host cannot run are refused by set and create with the
// form of a number that does not read, naming the element and its range, and
// nothing changes; the edges of each range are accepted, and a whole record
// read with get_info goes back through set.
TEST_F(EnvOperatorAgent, NumbersOutOfRangeAreRefusedAndTheirEdgesStored)
{
    const std::string id = vms[0].id;
    auto info = [&] { return call("get_info", {{"1866", id}, {"1185!", ""}}).answer.result; };
    MessageSP before = info();
    // A set of the whole record read from get_info must be accepted and change nothing that
    // get_info shows.
    MessageSP whole = configArgs(*before, id);
    ASSERT_TRUE(whole) << before->toString();
    EnvCall back = callOperator(*client, "qxpenvm", "set", whole);
    ASSERT_EQ(0, back.answer.code) << back.answer.text;
    EXPECT_EQ(configLines(*before), configLines(*info()));

    const int memory = QXP::QXPEnvConfig::ID_MEMORY_SIZE, cpus = QXP::QXPEnvConfig::ID_CPU_COUNT,
              port = QXP::QXPEnvConfig::ID_VNC_PORT;
    // Builds the exact refusal text, compared verbatim with the answer.
    auto refusal = [](int element, const char* name, const char* value, const char* range) {
        return "Configuration element " + std::to_string(element) + " (" + name + ") holds \"" + value +
               "\", which is not a whole number from " + range;
    };
    // The simulated host takes 4 MB to 65536 MB.
    const struct {
        int element;
        const char* value;
        std::string why;  // empty: stored
    } cases[] = {
        {memory, "3", refusal(memory, "memory_size", "3", "4 to 65536")},
        {memory, "4", ""},
        {memory, "65536", ""},
        {memory, "65537", refusal(memory, "memory_size", "65537", "4 to 65536")},
        {memory, "-1", refusal(memory, "memory_size", "-1", "4 to 65536")},
        {cpus, "0", refusal(cpus, "cpu_count", "0", "1 to 64")},
        {cpus, "1", ""},
        {cpus, "64", ""},
        {cpus, "65", refusal(cpus, "cpu_count", "65", "1 to 64")},
        {cpus, "-1", refusal(cpus, "cpu_count", "-1", "1 to 64")},
        {port, "0", ""},
        {port, "65535", ""},
        {port, "65536", refusal(port, "vnc_port", "65536", "0 to 65535")},
        {port, "-1", refusal(port, "vnc_port", "-1", "0 to 65535")},
    };
    // The stored value is read first, so a refused set can be shown to leave it as it was.
    for (const auto& c : cases) {
        const std::string element = "1185/" + std::to_string(c.element);
        const std::string stored = configValue(*info(), c.element);
        EnvCall set = call("set", {{"1866", id}, {element, c.value}});
        if (c.why.empty()) {
            EXPECT_EQ(0, set.answer.code) << element << "=" << c.value << ": " << set.answer.text;
            EXPECT_EQ(c.value, configValue(*info(), c.element)) << element;
            continue;
        }
        EXPECT_EQ(400, set.answer.code) << element << "=" << c.value;
        EXPECT_EQ("env is invalid: " + c.why, set.answer.text);
        EXPECT_EQ(stored, configValue(*info(), c.element)) << element << "=" << c.value;

        // A refused create must also make no VM: the listed count stays as it was.
        const size_t count = childTexts(*call("get_list").answer.result, 1866).size();
        EnvCall created = call("create", {{"1185/1500", "refused"}, {element, c.value}});
        EXPECT_EQ(400, created.answer.code) << element << "=" << c.value;
        EXPECT_EQ("config|sample_conf is invalid: " + c.why, created.answer.text);
        EXPECT_EQ(count, childTexts(*call("get_list").answer.result, 1866).size()) << element << "=" << c.value;
    }

    // A description is stored up to 4096 bytes; a longer one is refused
    // without being echoed.
    const std::string longest(4096, 'd');
    ASSERT_EQ(0, call("set", {{"1866", id}, {"1185/1501", longest}}).answer.code);
    EXPECT_EQ(longest, configValue(*info(), 1501));
    EnvCall tooLong = call("set", {{"1866", id}, {"1185/1501", longest + "d"}});
    EXPECT_EQ(400, tooLong.answer.code);
    EXPECT_EQ("env is invalid: Configuration element 1501 (description) holds 4097 bytes, more than 4096",
              tooLong.answer.text);
    EXPECT_EQ(longest, configValue(*info(), 1501));
}

// A VM whose memory the host's range no longer holds (made before the host's
// maximum was lowered) keeps it through a set that leaves it as it is.
TEST_F(EnvOperatorAgent, AValueEqualToTheVmsOwnIsNeverRefused)
{
    const std::string id = vms[1].id;
    const int memory = QXP::QXPEnvConfig::ID_MEMORY_SIZE;
    const std::string element = "1185/" + std::to_string(memory);
    // 8192 is within the host's range while the set is made.
    ASSERT_EQ(0, call("set", {{"1866", id}, {element, "8192"}}).answer.code);

    QXP::QXPVtSettings lower;
    // Lowering the maximum to 4096 leaves the VM's stored 8192 outside the range.
    lower.maxVMMemorySize = 4096;
    MessageSP args = newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
    ASSERT_EQ(0, it->putObject(lower, QXP::QXPVtSettings::Writer(), 1892));
    EnvCall lowered = callOperator(*client, "qxpenvm", "set_vt_settings", args);
    ASSERT_EQ(0, lowered.answer.code) << lowered.answer.text;

    MessageSP read = call("get_info", {{"1866", id}, {"1185!", ""}}).answer.result;
    ASSERT_EQ("8192", configValue(*read, memory));
    // The whole record with the VM's own 8192 is accepted; only a changed value, 8193, is checked
    // against the new range.
    EnvCall same = callOperator(*client, "qxpenvm", "set", configArgs(*read, id));
    EXPECT_EQ(0, same.answer.code) << same.answer.text;
    EnvCall more = call("set", {{"1866", id}, {element, "8193"}});
    EXPECT_EQ(400, more.answer.code);
    EXPECT_EQ("env is invalid: Configuration element " + std::to_string(memory) +
                  " (memory_size) holds \"8193\", which is not a whole number from 4 to 4096",
              more.answer.text);
}

TEST_F(EnvOperatorAgent, ConcurrentRequestsOnDifferentVmsAreAllServed)
{
    // Each client starts, describes and stops its own VM, all at once; each
    // request's progress reaches its own requester only.
    std::vector<std::string> errors(vms.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < vms.size(); ++i) {
        threads.emplace_back([&, i] {
            QXLAgent::QXLAgentClient own(agent.socket());
            for (const std::string command : {"start", "get_info", "stop"}) {
                EnvCall c = callEnv(own, command, {{"1866", vms[i].id}});
                if (c.sent != 0 || c.answer.code != 0)
                    errors[i] += command + ": " + std::to_string(c.answer.code) + " " + c.answer.text + "; ";
                for (const QXLAgent::QXLAgentProgress& p : c.progress) {
                    for (size_t other = 0; other < vms.size(); ++other) {
                        // A sentence naming another VM in quotes would be that VM's progress
                        // reaching the wrong requester.
                        if (other != i && p.data.text.find("'" + vms[other].name + "'") != std::string::npos)
                            errors[i] += command + " got the progress of " + vms[other].name + "; ";
                    }
                }
                if (command != "start")
                    continue;
                // Beside its own notices a start reports its job's percentages.
                std::vector<std::string> notices;
                for (const QXLAgent::QXLAgentProgress& p : c.progress) {
                    // Job percentage notices have an empty text and an empty information name;
                    // without them a start must show exactly start, its sentence and finish.
                    if (p.data.text.empty() && p.data.info.name.empty() && p.data.info.value == "Starting Virtual Machine")
                        continue;
                    notices.push_back(p.data.text.empty() ? p.data.info.name : p.data.text);
                }
                if (notices != std::vector<std::string>{"start", "Starting Virtual Machine '" + vms[i].name + "'", "finish"})
                    errors[i] += "start: unexpected progress; ";
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < vms.size(); ++i)
        EXPECT_EQ("", errors[i]) << vms[i].name;
}

}  // namespace

namespace {

TEST_F(EnvOperatorAgent, CreationsAtOnceKeepTheirNoteWholeAndLeaveNothingBehind)
{
    // The note of the creations under way gets two changes per creation;
    // many at once must each find it whole (whole lines, each noting or
    // dropping an id that was asked for, an id dropped only after it was
    // noted) and, once all are answered, the note must be empty and nothing
    // else left beside it.
    const std::string folder = agent.file("plugins") + "/QXPBasicFunctionality";
    const std::string note = folder + "/creations-under-way";
    // Six clients with four creations each per round; three rounds prepared, 72 ids at most.
    const size_t clients = 6, each = 4;
    // The ids of every round, asked for before the watcher starts.
    const size_t rounds = 3;
    std::set<std::string> asked;
    std::vector<std::vector<std::vector<std::string>>> ids(rounds, std::vector<std::vector<std::string>>(clients));
    for (size_t r = 0; r < rounds; ++r)
        for (size_t c = 0; c < clients; ++c)
            for (size_t i = 0; i < each; ++i) {
                char id[40];
                // The last twelve hex digits encode round, client and index: r=1, c=2, i=3 gives
                // 1203, written 0000000004b3. With c below 10 and i below 100 every id differs.
                std::snprintf(id, sizeof(id), "5c1e0d2a-7b3f-4c8e-9d10-%012zx", r * 1000 + c * 100 + i);
                ids[r][c].push_back(id);
            }
    for (const auto& round : ids)
        for (const auto& own : round)
            asked.insert(own.begin(), own.end());

    std::atomic<bool> done{false};
    std::atomic<size_t> reads{0};
    std::string torn;
    // Reads the note over and over until every round is answered, recording in torn any state a
    // writer could not have left.
    std::thread watcher([&] {
        while (!done.load()) {
            // One read call: two could join the start of the note as it was
            // to the rest of it as it is after an append or its emptying.
            std::string text(64 * 1024, '\0');
            // No note yet means no creation has begun; the watcher tries again.
            const int fd = ::open(note.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;  // no creation under way yet
            const ssize_t n = ::pread(fd, &text[0], text.size(), 0);
            ::close(fd);
            if (n <= 0)
                continue;  // none under way
            text.resize(static_cast<size_t>(n));
            reads.fetch_add(1);
            // A last line without its end is a change being appended as the
            // note was read; every line before it is whole.
            text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
            std::set<std::string> noted;
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                const char change = line.empty() ? '\0' : line[0];
                // A line is an id with an optional + or - sign; a minus must remove an id already
                // noted, any other line must note one not yet noted.
                const std::string id = bare(change == '+' || change == '-' ? line.substr(1) : line);
                if (asked.count(id) == 0)
                    torn = "a line no creation noted: '" + line + "'";
                else if (change == '-' ? noted.erase(id) == 0 : !noted.insert(id).second)
                    torn = "a change out of turn: '" + line + "' in '" + text + "'";
            }
        }
    });
    // A round more while the watcher has not yet found the note with a
    // creation under way (a busy machine may run each creation through
    // between two of its reads).
    std::vector<std::string> errors(clients);
    std::set<std::string> made;
    // Rounds after the first run only while the watcher has not yet read a note with a creation
    // under way.
    for (size_t r = 0; r < rounds && (r == 0 || reads.load() == 0); ++r) {
        std::vector<std::thread> threads;
        for (size_t c = 0; c < clients; ++c)
            threads.emplace_back([&, r, c] {
                QXLAgent::QXLAgentClient own(agent.socket());
                for (const std::string& id : ids[r][c]) {
                    // The name takes the id's last twelve characters, so each VM's name differs.
                    const EnvCall made = callEnv(own, "create", {{"1866", id}, {"1185/1500", "many-" + id.substr(24)}});
                    if (made.sent != 0 || made.answer.code != 0)
                        errors[c] += id + ": " + std::to_string(made.answer.code) + " " + made.answer.text + "; ";
                }
            });
        for (std::thread& t : threads)
            t.join();
        for (const auto& own : ids[r])
            made.insert(own.begin(), own.end());
    }
    // Set only after the last round's threads are joined; torn is read only after the watcher is
    // joined.
    done = true;
    watcher.join();
    for (size_t c = 0; c < clients; ++c)
        EXPECT_EQ("", errors[c]);
    EXPECT_EQ("", torn);
    EXPECT_GT(reads.load(), 0u) << "the note was never seen while creations were under way";

    std::vector<std::string> left;
    // Nothing but the note may remain in the plug-in's folder.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename() != "creations-under-way")
            left.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>(), left);
    std::string text;
    // The note either cannot be read or is empty.
    EXPECT_TRUE(QXL::file2str(note, text) != 0 || text.empty()) << text;
    for (const std::string& id : made) {
        const EnvCall info = call("get_info", {{"1866", id}});
        EXPECT_EQ(0, info.answer.code) << id << ": " << info.answer.text;
    }
}

TEST_F(EnvOperatorAgent, CreationsGoOnWhenTheirNoteCannotBeWritten)
{
    // A folder where the note would be: no line can be written to it, nor a
    // list put in its place. Each creation still completes (with a warning
    // that a kill would leave it half made), and the folder is left alone.
    const std::string note = agent.file("plugins") + "/QXPBasicFunctionality/creations-under-way";
    // A folder in the note's place, so the note can be neither appended to nor replaced.
    ASSERT_TRUE(std::filesystem::create_directories(note));
    for (const char* id : {"6d2e0f3b-8c4a-4d9f-8e21-000000000001", "6d2e0f3b-8c4a-4d9f-8e21-000000000002"}) {
        // id[35] is the id's last character, so the VMs are named unnoted-1 and unnoted-2.
        const EnvCall made = call("create", {{"1866", id}, {"1185/1500", std::string("unnoted-") + id[35]}});
        EXPECT_EQ(0, made.answer.code) << made.answer.text;
        const EnvCall info = call("get_info", {{"1866", id}});
        EXPECT_EQ(0, info.answer.code) << id << ": " << info.answer.text;
    }
    // The folder stays, still empty, and no replacement file is left beside it.
    EXPECT_TRUE(std::filesystem::is_directory(note));
    EXPECT_TRUE(std::filesystem::is_empty(note));
    EXPECT_FALSE(std::filesystem::exists(note + ".new"));
    // Each creation leaves this warning in the agent's log.
    EXPECT_NE(std::string::npos, agent.log().find("Can't note the creation of")) << agent.log();
}

}  // namespace

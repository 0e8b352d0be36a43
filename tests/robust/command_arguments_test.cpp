// What "qxlctl OPERATOR COMMAND --help" tells a user holds on the running
// agent, for every command of every operator the agent runs (every product
// plug-in, on a run folder of scripts/agent-prepare): each argument the help
// calls required, left out of a request that carries all the others, is
// answered with the code the help names (400 unless it says otherwise); with
// all of them the answer is never that code. The help lists exactly the
// commands each running operator has, so no command goes without it and the
// help names none the operator lacks. Arguments given by the names the help
// shows act as their numbers.
#include "robust_agent.h"

#include <QXLAgent/QXLAgentOperatorDispatcher.h>

#include <QXPFunctionality/QXPElementNames.h>

#include <QXL/QXLError.h>

#include <gtest/gtest.h>
#include <algorithm>

#include <map>
#include <set>
#include <sstream>

using namespace robusttest;

namespace {

const char* const NS = "http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes";

// An argument as the help prints it: its path and the code its absence gets.
struct HelpArgument {
    std::string path;
    int missingCode;
};

// A value for each argument path that reads as what the commands expect:
// records where they take records. VM stands for a VM of the command's own.
std::string valueFor(const std::string& op, const std::string& command, const std::string& path,
                     const std::string& vm) {
    const std::string node = "<e id=\"1\" value=\"\"/><e id=\"2\">127.0.0.1</e><e id=\"3\">0</e>"
                             "<e id=\"4\"><e id=\"1\">operator</e><e id=\"3\">00000000-0000-0000-0000-000000000000</e></e>"
                             "<e id=\"5\">cGFzcw==</e>";
    const std::string base64Path = "Ly8xMjcuMC4wLjEvc2hhcmU=";  // "//127.0.0.1/share"
    static const std::map<std::string, std::string> values = {
        {"1866", "<e id=\"1866\">VM</e>"},
        {"1899", "<e id=\"1899\">VM</e>"},
        {"1185", "<e id=\"1185\"><e id=\"1500\">help-made</e></e>"},
        {"1026", "<e id=\"1026\">snap</e>"},
        {"1496", "<e id=\"1496\">about</e>"},
        {"1018", "<e id=\"1018\">dmFsdWU=</e>"},
        {"1030", "<e id=\"1030\">00000000-0000-0000-0000-00000000abcd</e>"},
        {"1063", "<e id=\"1063\">0</e>"},
        {"1064", "<e id=\"1064\">100</e>"},
        {"1025", "<e id=\"1025\">user</e>"},
        {"1032", "<e id=\"1032\">cGFzcw==</e>"},
        {"1156", "<e id=\"1156\">//127.0.0.1/share</e>"},
        {"2047", "<e id=\"2047\"><e id=\"1\">10.0.0.9</e></e>"},
        {"sys_name", "<e name=\"sys_name\">none</e>"},
        {"1023", "<e id=\"1023\"><e id=\"1\">1767225600</e></e>"},
        {"period", "<e name=\"period\">30</e>"},
        {"class", "<e name=\"class\">counters_qxp_cpu</e>"},
        {"1117", "<e id=\"1117\">/mnt/help</e>"},
        {"1024", "<e id=\"1024\">1024</e>"},
        {"1007", "<e id=\"1007\">ext4</e>"},
        {"1010", "<e id=\"1010\">00000000-0000-0000-0000-00000000beef</e>"},
        {"1979", "<e id=\"1979\">VM@00000000-0000-0000-0000-000000000001</e>"},
        {"1259", "<e id=\"1259\">1</e>"},
        {"1649", "<e id=\"1649\">NODE</e>"},
        {"1652", "<e id=\"1652\">NODE</e>"},
        {"1114", "<e id=\"1114\" type-ns-name=\"NS\" type-name=\"vm_hard_diskType\"/>"},
        {"1112", "<e id=\"1112\"><e id=\"1114\" type-ns-name=\"NS\" type-name=\"vm_hard_diskType\"/></e>"},
        {"1373", "<e id=\"1373\"><e id=\"1\"><e id=\"1866\">VM</e></e><e id=\"2\"><e id=\"1866\">VM</e></e></e>"},
        {"2053", "<e id=\"2053\" type-ns-name=\"NS\" type-name=\"net_virtual_nicType\"><e id=\"1\" value=\"\"/>"
                 "<e id=\"8\">2</e><e name=\"friendly_name\">Help</e></e>"},
        {"2124", "<e id=\"2124\"><e id=\"1\">PGEvPg==</e></e>"},
        {"1872", "<e id=\"1872\"><e id=\"1500\">help</e></e>"},
        {"2291", "<e id=\"2291\"><e id=\"1872\"><e id=\"1500\">help-sample</e></e></e>"},
        {"1892", "<e id=\"1892\" type-ns-name=\"NS\" type-name=\"vt_settingsType\"/>"},
        {"1260", "<e id=\"1260\"><e id=\"1\">0</e><e id=\"2\">0</e><e id=\"3\" value=\"\"/><e id=\"4\" value=\"\"/>"
                 "<e id=\"6\"><e id=\"2\">0</e><e id=\"3\">0</e></e><e id=\"8\"><e id=\"2\">5</e><e id=\"6\">0</e></e></e>"},
    };
    std::string value;
    if (command == "check_share" && path == "1156")
        value = "<e id=\"1156\">" + base64Path + "</e>";
    else if (op == "qxpdevm" && path == "1114")
        value = "<e id=\"1114\">/dev/help</e>";
    else if (op == "qxpdevm" && path == "1112")
        value = "<e id=\"1112\" type-ns-name=\"NS\" type-name=\"vm_hard_diskType\"/>";
    else if (op == "qxprelocator" && path == "1260")
        value = "<e id=\"1260\" type-ns-name=\"NS\" type-name=\"migrator_clone_optionsType\"><e name=\"name\">copy</e></e>";
    else if (op == "qxp_migrate_serializer" && path == "1260")
        value = "<e id=\"1260\" type-name=\"v2v_migrate_optionsType\"><e id=\"5\">1</e></e>";
    else if (command == "reg" && path == "1156")
        value = "<e id=\"1156\">/nowhere/help.tvm</e>";
    else {
        const auto it = values.find(path);
        value = it == values.end() ? "" : it->second;
    }
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"NODE", node}, {"VM", vm}, {"NS", NS}}) {
        for (size_t at = value.find(from); at != std::string::npos; at = value.find(from, at + to.size()))
            value.replace(at, from.size(), to);
    }
    return value;
}

// The arguments "qxlctl OP COMMAND --help" calls required; false when it
// does not list the command.
bool requiredByHelp(const std::string& dir, const std::string& op, const std::string& command,
                    std::vector<HelpArgument>& required, std::string& text) {
    const std::string out = dir + "/help.out";
    const pid_t pid = agenttest::spawn({QXP_BUILD_DIR "/bin/qxlctl", op, command, "--help"}, out);
    if (pid == 0 || agenttest::waitExit(pid) != 0)
        return false;
    text = PreparedAgent::text(out);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("  ", 0) != 0 || line.find(" required") == std::string::npos)
            continue;
        std::istringstream words(line);
        HelpArgument arg{"", 400};
        words >> arg.path;
        const size_t without = line.find("(without it: ");
        if (without != std::string::npos)
            arg.missingCode = std::stoi(line.substr(without + 13));
        required.push_back(arg);
    }
    return true;
}

// The answer code of OP COMMAND with these argument elements.
// false (and why in text) when no answer came.
bool answerCode(const std::string& socket, const std::string& op, const std::string& command,
                const std::string& elements, int& code, std::string& text) {
    const std::string xml = "<qxl-message format=\"1\"><h name=\"target\" value=\"" + op +
                            "\"/><h name=\"command\" value=\"" + command + "\"/>" + elements + "</qxl-message>";
    QXLAgent::QXLAgentRequest request;
    if (QXLAgent::decode(xml, request) != 0) {
        text = "the request does not decode: " + xml;
        return false;
    }
    QXLAgent::QXLAgentClient client(socket);
    QXLAgent::QXLAgentAnswer answer;
    if (client.call(request, answer, nullptr, 120000) != 0) {
        text = std::string("no answer: ") + QXL::getErrorMessage();
        return false;
    }
    text = answer.text;
    code = answer.code;
    return true;
}

// The first virtual adapter the host lists, as its record's text: "del" and
// "set" name one that is there.
std::string firstAdapter(const std::string& socket) {
    QXLAgent::QXLAgentRequest request = agenttest::makeRequest("qxpnetworkm", "list");
    QXLAgent::QXLAgentClient client(socket);
    QXLAgent::QXLAgentAnswer answer;
    std::string text;
    if (client.call(request, answer, nullptr, 10000) != 0 || QXLAgent::encode(answer, text) != 0)
        return "";
    const size_t begin = text.find("\n  <e id=\"2053\"");
    if (begin == std::string::npos)
        return "";
    const size_t end = text.find("\n  </e>", begin);
    return end == std::string::npos ? "" : text.substr(begin + 1, end + 7 - begin - 1);
}

TEST(CommandArguments, HelpOfEveryRunningCommandTellsWhatIsRequired)
{
    PreparedAgent agent;
    ASSERT_EQ(agent.prepare(), "");
    // One VM of its own per command, so that a command that removes or
    // changes one leaves the others as they were.
    std::vector<std::string> names;
    for (int i = 0; i < 140; ++i)
        names.push_back("help-" + std::to_string(i));
    const std::vector<envoptest::SeededVm> vms = agent.seed(names);
    ASSERT_EQ(vms.size(), names.size());
    ASSERT_TRUE(agent.start("20")) << agent.log();

    QXLAgent::QXLAgentClient client(agent.socket());
    QXLAgent::QXLAgentRequest operators = agenttest::makeRequest(QXLAgent::HOST_TARGET, QXLAgent::HOST_OPERATORS);
    QXLAgent::QXLAgentAnswer list;
    ASSERT_EQ(client.call(operators, list, nullptr, 10000), 0);
    std::vector<std::pair<std::string, std::string>> commands;
    {
        std::unique_ptr<QXL::QXLMessageIterator> it(list.result->createIterator());
        for (int op = it->enterFirstChild(); op == 0; op = it->enterNextSibling()) {
            std::string name;
            for (int c = it->enterFirstChild(); c == 0; c = it->enterNextSibling()) {
                std::string value;
                it->getValue(value);
                if (it->getName() == "name")
                    name = value;
                else
                    commands.emplace_back(name, value);
            }
            it->leaveChild();
        }
    }
    ASSERT_GT(commands.size(), 100u) << "the agent runs too few commands: not every product plug-in loaded";
    // The help lists the commands each running operator has, no fewer and
    // no more (an operator it has no list for runs no command).
    std::map<std::string, std::set<std::string>> running;
    for (const auto& [op, command] : commands)
        running[op].insert(command);
    for (const auto& [op, names] : running) {
        const std::vector<std::string> listed = QXP::operatorCommands(op);
        EXPECT_EQ(names, std::set<std::string>(listed.begin(), listed.end())) << op;
    }

    size_t vm = 0, requiredSeen = 0;
    for (const auto& [op, command] : commands) {
        SCOPED_TRACE(op + " " + command);
        std::vector<HelpArgument> required;
        std::string help;
        ASSERT_TRUE(requiredByHelp(agent.run(), op, command, required, help)) << "no help for " << op << " " << command;
        std::vector<std::string> elements;
        for (const HelpArgument& arg : required) {
            if (op == "qxpnetworkm" && command != "add") {
                elements.push_back(firstAdapter(agent.socket()));
                continue;
            }
            elements.push_back(valueFor(op, command, arg.path, vms[vm].id));
            ASSERT_FALSE(elements.back().empty()) << "the test has no value for " << arg.path;
        }
        for (size_t left = 0; left < required.size(); ++left) {
            std::string request, text;
            for (size_t i = 0; i < elements.size(); ++i)
                request += i == left ? "" : elements[i];
            int code = 0;
            ASSERT_TRUE(answerCode(agent.socket(), op, command, request, code, text)) << text;
            EXPECT_EQ(code, required[left].missingCode) << required[left].path << " left out: " << text << "\n" << help;
            ++requiredSeen;
        }
        std::string all, text;
        for (const std::string& element : elements)
            all += element;
        int code = 0;
        ASSERT_TRUE(answerCode(agent.socket(), op, command, all, code, text)) << text;
        EXPECT_NE(code, 400) << "with every required argument: " << text << "\n" << help;
        for (const HelpArgument& arg : required)
            EXPECT_NE(code, arg.missingCode) << "with every required argument: " << text << "\n" << help;
        ++vm;
        ASSERT_LT(vm, vms.size());
    }
    EXPECT_GT(requiredSeen, 60u);

    // The general help leads there, and a command's help names its elements
    // as answers do.
    const std::string out = agent.run() + "/help.out";
    pid_t pid = agenttest::spawn({QXP_BUILD_DIR "/bin/qxlctl", "--help"}, out);
    ASSERT_EQ(agenttest::waitExit(pid), 0);
    EXPECT_NE(PreparedAgent::text(out).find("OPERATOR COMMAND --help says what it does and lists them"),
              std::string::npos)
        << PreparedAgent::text(out);
    EXPECT_NE(PreparedAgent::text(out).find("A password or key (1032, a node's 5, ...) is refused"), std::string::npos)
        << PreparedAgent::text(out);
    pid = agenttest::spawn({QXP_BUILD_DIR "/bin/qxlctl", "qxpenvm", "create_snapshot", "--help"}, out);
    ASSERT_EQ(agenttest::waitExit(pid), 0);
    const std::string expected = "qxpenvm create_snapshot: makes a snapshot of the VM\n"
                                 "  1866 eid                required; the VM's id\n"
                                 "  1026 name               required\n"
                                 "  1496 descr              required\n"
                                 "\nARGUMENT=VALUE adds one";
    EXPECT_EQ(PreparedAgent::text(out).substr(0, expected.size()), expected);
    // An operator's help says what each command does: destroy deletes, the
    // status filter of get_list shows its form, get_info's filter is only
    // logged, a password is a secret.
    pid = agenttest::spawn({QXP_BUILD_DIR "/bin/qxlctl", "qxpenvm", "--help"}, out);
    ASSERT_EQ(agenttest::waitExit(pid), 0);
    const std::string operatorHelp = PreparedAgent::text(out);
    for (const char* line :
         {"\nqxpenvm destroy: deletes the VM: powers it off when it runs, unregisters it and removes its folder with "
          "every file, its disk images too (stop 1152= is the forced power-off that keeps the VM)\n",
          "\nqxpenvm stop: stops the VM: its guest shuts down, or with 1152 the VM is powered off at once\n",
          "\n  5                       optional; a status to list, its status and transition as answers give them: "
          "5/1=6 5/2=0 running, 5/1=3 5/2=0 stopped (more than one: --xml)\n",
          "\n  1877 config_filter      optional; with 1185: the parts wanted (1 name, 2 devices, 4 settings); only "
          "logged, this host answers every part\n",
          "\n  1032 password           required; Base64; a secret: 1032=- or 1032=@FILE (plain: qxlctl encodes "
          "it)\n"})
        EXPECT_NE(operatorHelp.find(line), std::string::npos) << line << "\nnot in\n" << operatorHelp;
    // What the help has no list for, it says so, and that the operator may
    // still run it.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"qxpenvm", "no_such_command"}, {"qxp_conf"}, {"agent_test", "progress"}}) {
        std::vector<std::string> args = {QXP_BUILD_DIR "/bin/qxlctl"};
        args.insert(args.end(), words.begin(), words.end());
        args.push_back("--help");
        pid = agenttest::spawn(args, out);
        EXPECT_EQ(agenttest::waitExit(pid), 2);
        std::string what = words[0] + (words.size() > 1 ? " " + words[1] : "");
        EXPECT_EQ(PreparedAgent::text(out).rfind("qxlctl has no argument list for " + what +
                                                     "; the operator may still accept it",
                                                 0),
                  0u)
            << PreparedAgent::text(out);
    }
}

}  // namespace

namespace {

// Runs qxlctl with these words after --config; its exit code, its output in out.
int qxlctl(const PreparedAgent& agent, const std::vector<std::string>& words, std::string& out) {
    std::vector<std::string> args = {QXP_BUILD_DIR "/bin/qxlctl", "--config", agent.file("agent.xml")};
    args.insert(args.end(), words.begin(), words.end());
    const std::string file = agent.run() + "/qxlctl-names.out";
    const int code = agenttest::waitExit(agenttest::spawn(args, file));
    out = PreparedAgent::text(file);
    return code;
}

// The ids of the records (1624) an answer holds, in order.
std::vector<std::string> recordIds(const std::string& answer) {
    std::vector<std::string> ids;
    const std::string open = "<e id=\"1624\"";
    for (size_t at = answer.find(open); at != std::string::npos; at = answer.find(open, at + 1)) {
        const size_t id = answer.find("<e id=\"1\"", at);
        const size_t value = id == std::string::npos ? id : answer.find('>', id);
        if (value != std::string::npos)
            ids.push_back(answer.substr(value + 1, 36));
    }
    return ids;
}

// A seeded VM's id as answers write it (without the braces).
std::string answered(const envoptest::SeededVm& vm) {
    return vm.id.size() == 38 && vm.id.front() == '{' ? vm.id.substr(1, 36) : vm.id;
}

}  // namespace

// Arguments given by the names the help shows act as their numbers on the
// running agent: get_info eid=ID answers that VM alone, start eid=ID starts
// it, config/name and config/memory_size make a VM of that name and memory.
// The numbered forms answer the same. A name where the id goes is answered
// as an id that does not read, by every one-VM command. A name the command
// does not have, and a password, are refused by qxlctl before anything is
// sent; a number goes as given.
TEST(CommandArguments, ArgumentsByNameActAsTheirNumbers)
{
    PreparedAgent agent;
    ASSERT_EQ(agent.prepare(), "");
    const std::vector<envoptest::SeededVm> vms = agent.seed({"named-01", "named-02"});
    ASSERT_EQ(vms.size(), 2u);
    ASSERT_TRUE(agent.startByScript("20")) << agent.log();

    std::string out, byNumber;
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "get_list"}, out), 0) << out;
    size_t listed = 0;
    for (size_t at = out.find("<e id=\"1866\""); at != std::string::npos; at = out.find("<e id=\"1866\"", at + 1))
        ++listed;
    ASSERT_EQ(listed, 5u) << out;  // the three of every run folder and these two

    for (const envoptest::SeededVm& vm : vms) {
        ASSERT_EQ(qxlctl(agent, {"qxpenvm", "get_info", "eid=" + vm.id}, out), 0) << out;
        EXPECT_EQ(recordIds(out), std::vector<std::string>{answered(vm)}) << out;
        ASSERT_EQ(qxlctl(agent, {"qxpenvm", "get_info", "1866=" + vm.id}, byNumber), 0) << byNumber;
        EXPECT_EQ(recordIds(byNumber), recordIds(out));
    }
    // Two ids by name make a list, as two by number do; the records come in
    // the server's order, not the request's.
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "get_info", "eid=" + vms[0].id, "eid=" + vms[1].id}, out), 0) << out;
    std::vector<std::string> both = recordIds(out), asked{answered(vms[0]), answered(vms[1])};
    std::sort(both.begin(), both.end());
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(both, asked) << out;

    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "start", "eid=" + vms[0].id}, out), 0) << out;
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "get_info", "eid=" + vms[0].id}, out), 0) << out;
    EXPECT_NE(out.find("<!-- status: running -->"), std::string::npos) << "not running after start eid=:\n" << out;
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "get_info", "eid=" + vms[1].id}, out), 0) << out;
    EXPECT_NE(out.find("<!-- status: stopped -->"), std::string::npos) << "the other VM does not stay stopped:\n" << out;
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "stop", "eid=" + vms[0].id, "force="}, out), 0) << out;

    // A configuration by its elements' names.
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "create", "config/name=named-03", "config/memory_size=768"}, out), 0) << out;
    const std::vector<std::string> made = recordIds(out);
    ASSERT_EQ(made.size(), 1u) << out;
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "get_info", "eid=" + made[0], "config="}, out), 0) << out;
    EXPECT_NE(out.find("<e id=\"1500\">named-03</e>"), std::string::npos) << out;
    EXPECT_NE(out.find("<e id=\"4116\">768</e>"), std::string::npos) << out;

    // A one-VM command given a name where the id goes answers that the id
    // does not read, not that it is absent.
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "start", "eid=named-02"}, out), 1) << out;
    EXPECT_NE(out.find("<h name=\"text\" value=\"eid is invalid: 'named-02'\"/>"), std::string::npos) << out;

    // A name the command does not have is refused before anything is sent,
    // with the nearest one it has: the agent sees no request, nothing
    // changes. The texts are the whole output.
    const std::string vm1 = vms[1].id;
    const struct {
        std::vector<std::string> words;
        std::string text;
    } typos[] = {
        {{"qxpenvm", "get_info", "edi=" + vm1},
         "qxlctl: no argument 'edi' for qxpenvm get_info (see --help): did you mean 'eid'?\n"},
        {{"qxpenvm", "set", "eid=" + vm1, "config/memroy_size=4096"},
         "qxlctl: no argument 'config/memroy_size' for qxpenvm set (see --help): did you mean "
         "'config/memory_size'?\n"},
        {{"qxpenvm", "create", "config/nmae=app-02"},
         "qxlctl: no argument 'config/nmae' for qxpenvm create (see --help): did you mean 'config/name'?\n"},
        {{"qxpproc_monitor", "start_monitor", "eid=" + vm1, "monitor=m", "perod=5"},
         "qxlctl: no argument 'perod' for qxpproc_monitor start_monitor (see --help): did you mean 'period'?\n"},
        {{"qxpenvm", "start", "vm=" + vm1}, "qxlctl: no argument 'vm' for qxpenvm start (see --help)\n"},
    };
    for (const auto& typo : typos) {
        EXPECT_EQ(qxlctl(agent, typo.words, out), 2) << typo.words[2];
        EXPECT_EQ(out, typo.text);
    }
    // A password on the command line is refused the same way, and the
    // refusal shows the request as --xml - takes it, without the password.
    ASSERT_EQ(qxlctl(agent,
                     {"qxpsample_manager", "export", "1010=" + vm1, "1156=\\\\fs\\t $HOME `x`", "1025=user",
                      "1032=c2VjcmV0LXB3"},
                     out),
              2)
        << out;
    EXPECT_EQ(out.find("c2VjcmV0LXB3"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("qxlctl: 1032 holds a password or key, and a command line is seen by every local user: "
                        "nothing was sent.\n"
                        "  1032=- reads it from standard input (typed without echo on a terminal), 1032=@FILE from a "
                        "file only you can read; qxlctl encodes it in Base64, as 1032 travels.\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("(read -rs pw; secret1=$(printf %s \"$pw\" | base64 -w0)):\n"), std::string::npos) << out;
    const size_t form = out.find(" --xml - <<XML\n");
    ASSERT_NE(form, std::string::npos) << out;
    const size_t line = out.rfind('\n', form) + 1;
    EXPECT_EQ(out.substr(line, form - line), QXP_BUILD_DIR "/bin/qxlctl --config " + agent.file("agent.xml")) << out;
    // The form, as the shell reads it with the secret in its variable, is
    // the request with every value as given.
    ASSERT_EQ(QXL::str2file(agent.file("form.sh"), "secret1=c2VjcmV0LXB3\ncat" + out.substr(form + 8)), 0);
    ASSERT_EQ(agenttest::waitExit(agenttest::spawn({"/bin/bash", agent.file("form.sh")}, agent.file("form.xml"))), 0);
    QXLAgent::QXLAgentRequest asShown;
    ASSERT_EQ(QXLAgent::decode(PreparedAgent::text(agent.file("form.xml")), asShown), 0)
        << PreparedAgent::text(agent.file("form.xml"));
    EXPECT_EQ(asShown.target, "qxpsample_manager");
    EXPECT_EQ(asShown.command, "export");
    std::string password, user, share;
    std::unique_ptr<QXL::QXLMessageIterator> args(asShown.args->createIterator());
    args->getValue(password, 1032);
    args->getValue(user, 1025);
    args->getValue(share, 1156);
    EXPECT_EQ(password, "c2VjcmV0LXB3");
    EXPECT_EQ(user, "user");
    EXPECT_EQ(share, "\\\\fs\\t $HOME `x`");

    // A number goes as given: the operator reads what it takes.
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "get_info", "eid=" + vm1, "4242=x"}, out), 0) << out;
    EXPECT_EQ(recordIds(out), std::vector<std::string>{answered(vms[1])}) << out;
    // A command without an argument list: its names go unchecked, and the
    // client says so once.
    ASSERT_EQ(qxlctl(agent, {"qxp_conf", "no_such_command", "alpha=1", "beta=2"}, out), 1) << out;
    const std::string unchecked =
        "qxlctl: no argument list for qxp_conf no_such_command: its names go as given, unchecked\n";
    EXPECT_EQ(out.rfind(unchecked, 0), 0u) << out;
    EXPECT_EQ(out.find(unchecked, 1), std::string::npos) << out;

    // The agent saw none of the refused requests, and the VM is as it was.
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "get_info", "eid=" + vm1, "config="}, out), 0) << out;
    EXPECT_NE(out.find("<!-- status: stopped -->"), std::string::npos) << out;
    EXPECT_EQ(out.find("<e id=\"4116\">4096</e>"), std::string::npos) << out;
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "get_list"}, out), 0) << out;
    size_t now = 0;
    for (size_t at = out.find("<e id=\"1866\""); at != std::string::npos; at = out.find("<e id=\"1866\"", at + 1))
        ++now;
    EXPECT_EQ(now, 6u) << "the five and named-03 alone:\n" << out;
    const std::string log = PreparedAgent::text(agent.file("agent.log"));
    ASSERT_NE(log.find(": qxp_conf no_such_command"), std::string::npos) << "the agent's log lists no requests";
    for (const char* refused : {": qxpenvm set", ": qxpproc_monitor start_monitor", ": qxpsample_manager export"})
        EXPECT_EQ(log.find(refused), std::string::npos) << refused;
    size_t creates = 0;
    const std::string create = ": qxpenvm create\n";
    for (size_t at = log.find(create); at != std::string::npos; at = log.find(create, at + 1))
        ++creates;
    EXPECT_EQ(creates, 1u) << "the create of named-03 alone";

    // An id that does not read is answered so by every command of every
    // operator the client's table lists with a required 1866 (and create's
    // optional one); the migrator's own text says "missing or invalid" for
    // both.
    std::vector<std::pair<std::string, std::string>> oneVm;
    for (const char* op : {"qxpenvm", "qxpproc_monitor", "qxpsample_manager", "qxpbackupm", "qxlbackupctl",
                           "service_hub", "qxprelocator", "qxpcomputerm", "qxpdevm", "qxpnetworkm"}) {
        for (const std::string& command : QXP::operatorCommands(op)) {
            for (const QXP::CommandArgument& arg : *QXP::commandArguments(op, command)) {
                if (std::string(arg.path) == "1866" && arg.required && std::string(op) != "qxprelocator")
                    oneVm.emplace_back(op, command);
            }
        }
    }
    ASSERT_GT(oneVm.size(), 30u);
    const std::string bad = "<e id=\"1866\">web-01</e>";
    for (const auto& [op, command] : oneVm) {
        int code = 0;
        std::string text;
        ASSERT_TRUE(answerCode(agent.socket(), op, command, bad, code, text)) << op << " " << command << ": " << text;
        EXPECT_EQ(code, 400) << op << " " << command;
        EXPECT_EQ(text, "eid is invalid: 'web-01'") << op << " " << command;
    }
    int code = 0;
    std::string text;
    ASSERT_TRUE(answerCode(agent.socket(), "qxpenvm", "create", bad + "<e id=\"1185\"><e id=\"1500\">made</e></e>",
                           code, text));
    EXPECT_EQ(text, "eid is invalid: 'web-01'");
    const std::string longId(1000, 'x');
    ASSERT_TRUE(answerCode(agent.socket(), "qxpenvm", "destroy", "<e id=\"1866\">" + longId + "</e>", code, text));
    EXPECT_EQ(text, "eid is invalid: '" + longId.substr(0, 64) + "...'");
    ASSERT_TRUE(answerCode(agent.socket(), "qxpenvm", "start", "", code, text));
    EXPECT_EQ(text, "eid is absent");
    ASSERT_TRUE(answerCode(agent.socket(), "qxprelocator", "clone", bad, code, text));
    EXPECT_EQ(text, "source eid is missing or invalid");
    ASSERT_EQ(qxlctl(agent, {"qxpenvm", "get_list"}, out), 0) << out;
    now = 0;
    for (size_t at = out.find("<e id=\"1866\""); at != std::string::npos; at = out.find("<e id=\"1866\"", at + 1))
        ++now;
    EXPECT_EQ(now, 6u) << "a create with an id that does not read made a VM:\n" << out;
}

// The environment operator's own-namespace commands, the computer operator and
// a configuration reload, through qxlagent and its socket.
#include "envop_records.h"

#include <QXPFunctionality/QXPTypesMessage.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLBase64.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <unistd.h>

using namespace envoptest;

namespace {

class ExtraCommandsAgent : public ::testing::Test {
protected:
    // The test plug-in reaches the agent's simulated host behind the product's
    // back (guest tools, guest accounts, guest codes); the log keeps its debug
    // lines, so that a secret logged at any level shows.
    ExtraCommandsAgent() : agent({QXPBF_PLUGIN, SERVICE_HUB_PLUGIN, AGENT_TEST_PLUGIN}) {}
    void SetUp() override
    {
        ASSERT_FALSE(agent.dir().empty());
        agent.setLogLevel(4);
        vms = agent.seed({"web-01", "dev.000001.type=6", "dev.000001.emulated_type=1",
                          "dev.000001.sys_name=" + agent.file("own.hdd"), "dev.000001.enabled=1",
                          "dev.000001.index=0", "dev.000002.type=5", "dev.000002.emulated_type=1",
                          "dev.000002.sys_name=" + agent.file("distro.iso"), "dev.000002.enabled=1",
                          "dev.000002.index=0", "vnc_mode=1", "vnc_port=5901", "spare-01", "linux-01",
                          "os_version=2305"});
        ASSERT_EQ(3u, vms.size());
        ASSERT_EQ(0, QXL::str2file(agent.file("own.hdd"), "own image"));  // web-01 starts from it
        // Its share requests name a share that is not meant to be reached.
        agent.setAgentSettings("<e name=\"shares\"><e name=\"backend\">local</e></e>");
        ASSERT_TRUE(agent.start()) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    }
    void TearDown() override
    {
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
    }
    EnvCall env(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args = {})
    {
        EnvCall c = callEnv(*client, command, args);
        EXPECT_EQ(0, c.sent) << command << ": no answer";
        return c;
    }
    EnvCall computer(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args = {})
    {
        EnvCall c = callOperator(*client, "qxpcomputerm", command, args);
        EXPECT_EQ(0, c.sent) << command << ": no answer";
        return c;
    }
    // The seconds the "create" request announces in its time-out notice.
    std::string createTimeout()
    {
        const EnvCall created = env("create", {{"1185/1500", "announce"}});
        for (const QXLAgent::QXLAgentProgress& p : created.progress)
            if (p.data.info.name == "timeout")
                return p.data.info.value;
        return "<none>";
    }
    // Waits until the agent's log holds text (the reload runs on the signal thread).
    bool logged(const std::string& text)
    {
        for (int i = 0; i < 500; ++i) {
            if (agent.log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    EnvAgent agent;
    std::vector<SeededVm> vms;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
};

TEST_F(ExtraCommandsAgent, SnapshotsAndTheHostOverTheBus)
{
    const std::string id = vms[0].id;
    EXPECT_FALSE(env("create_snapshot", {{"1866", id}, {"1026", "s1"}, {"1496", "first"}}).answer.error);
    EnvCall tree = env("get_snapshot_tree", {{"1866", id}});
    ASSERT_FALSE(tree.answer.error) << tree.answer.text;
    std::string text;
    std::unique_ptr<QXL::QXLMessageIterator> it(tree.answer.result->createIterator());
    ASSERT_EQ(0, it->getValueBase64(text, std::string("snapshot_tree")));
    EXPECT_NE(std::string::npos, text.find("s1"));
    // Start and finish reports frame the request.
    EXPECT_EQ("start", tree.notices().front());
    EXPECT_EQ("finish", tree.notices().back());

    EnvCall system = computer("get_system");
    ASSERT_FALSE(system.answer.error) << system.answer.text;
    std::unique_ptr<QXL::QXLMessageIterator> sys(system.answer.result->createIterator());
    EXPECT_EQ(0, sys->checkChild(1044));
    EnvCall noDate = computer("set_date");
    EXPECT_EQ(400, noDate.answer.code);
    EXPECT_EQ("invalid date", noDate.answer.text);
    EXPECT_FALSE(computer("reboot", {{"1810!", ""}}).answer.error);
}

// Every command of the environment operator's own namespace and of the
// computer operator, in one agent, in order (later rows use what earlier ones
// made): each answer's code, text and the element it must carry.
TEST_F(ExtraCommandsAgent, EveryExtraAndComputerCommandAnswersOverTheBus)
{
    const std::string own = agent.file("own.hdd"), victim = agent.file("precious.img");
    ASSERT_EQ(0, QXL::str2file(victim, "precious data"));
    ASSERT_EQ(0, QXL::str2file(agent.file("distro.iso"), "an installation image"));
    const std::string unknown = "6b0e4c44-0000-4000-8000-00000000dead";
    std::string uid;   // the snapshot the rows make, once the tree has named it
    std::string date;  // the host's date as "get_date" answers it

    // A hard disk record naming a file, recreating its image.
    const auto diskRecord = [](const std::string& file) {
        return [file](QXL::QXLMessage& request) {
            boost::shared_ptr<QXP::QXPVMHardDiskDevice> disk(new QXP::QXPVMHardDiskDevice());
            disk->sysName = file;
            disk->emulationType = 1;
            disk->createImage = true;
            disk->diskSize = 8;
            std::unique_ptr<QXL::QXLMessageIterator> it(request.createIterator());
            ASSERT_EQ(0, QXP::writeVMDeviceList(*it, 1114, QXP::QXPVMDeviceList{disk}));
        };
    };
    const auto summaryOf = [&](QXL::QXLMessage& request) {
        QXP::QXPVMDeviceSP cd(new QXP::QXPVMOpticalDiskDevice());
        cd->sysName = own;
        cd->emulationType = 1;
        std::unique_ptr<QXL::QXLMessageIterator> it(request.createIterator());
        ASSERT_EQ(0, it->addChild(1112));
        ASSERT_EQ(0, QXP::writeVMDeviceList(*it, 1114, QXP::QXPVMDeviceList{cd}));
    };
    const std::string share = QXL::base64Encode("\\\\nowhere\\share\\image.iso");

    struct Row {
        const char* target;
        const char* command;
        std::vector<std::pair<std::string, std::string>> args;  // "$id", "$spare", "$linux", "$uid" are filled in
        int code;                 // 0: success
        std::string text;         // the answer's text starts with it
        std::string element;      // an element (id or name) the answer carries, or ""
        std::function<void(QXL::QXLMessage&)> more = {};
        std::function<void(const EnvCall&)> then = {};
    };
    const char* const E = "qxpenvm";
    const char* const C = "qxpcomputerm";
    const char* const T = "agent_test";
    const char* const A = "qxlagent";
    const std::vector<Row> rows = {
        {E, "reset", {}, 400, "eid is absent", ""},
        {E, "reset", {{"1866", unknown}}, 3804, "", ""},
        {E, "reset", {{"1866", "$id"}}, 3802, "Error invoking external utility: Can't reset virtual machine", ""},
        {E, "unreg", {}, 400, "eid is absent", ""},
        {E, "unreg", {{"1866", unknown}}, 3804, "", ""},
        {E, "unreg", {{"1866", "$spare"}}, 0, "", ""},
        {E, "reg", {}, 400, "path is absent", ""},
        {E, "reg", {{"1156", "$home"}}, 0, "", "1624"},
        {E, "install_os", {}, 400, "eid is absent", ""},
        {E, "install_os", {{"1866", "$id"}}, 400, "invalid info for Windows unattended installation", ""},
        {E, "install_os", {{"1866", unknown}, {"1025", "admin"}}, 3804, "", ""},
        // A guest code of the Linux family wants the Linux record.
        {E, "install_os", {{"1866", "$linux"}}, 400, "invalid info for Linux unattended installation", ""},
        {E, "install_os", {{"1866", "$id"}, {"1025", "admin"}, {"1591", "PLANTED-PRODUCT-KEY"}}, 0, "", ""},
        // The installation left the VM running: a reset, screenshots and guest requests reach it.
        {E, "reset", {{"1866", "$id"}}, 0, "", ""},
        {E, "set_user_password", {{"1866", "$id"}, {"1025", "root"}, {"1032", QXL::base64Encode("planted-guest-pw")}},
         3802, "Error invoking external utility: Can't login in VM", ""},
        {E, "install_tools", {}, 400, "eid is absent", ""},
        {E, "install_tools", {{"1866", unknown}}, 3804, "", ""},
        {E, "install_tools", {{"1866", "$id"}}, 0, "", ""},
        {E, "get_screenshot", {}, 400, "eid is absent", ""},
        {E, "get_screenshot", {{"1866", unknown}}, 3804, "", ""},
        {E, "get_screenshot", {{"1866", "$id"}}, 0, "", "screenshot"},
        {E, "get_screenshot", {{"1866", "$id"}, {"thumbnail", ""}}, 0, "", "screenshot"},
        {E, "get_device_summary", {}, 400, "devices list is absent", ""},
        {E, "get_device_summary", {}, 0, "", "1112", summaryOf},
        {E, "update_device", {}, 400, "eid is absent", ""},
        {E, "update_device", {{"1866", "$id"}}, 400, "device sys_name is absent", ""},
        {E, "update_device", {{"1866", "$id"}, {"sys_name", own}}, 400, "device config is absent", ""},
        {E, "update_device", {{"1866", "$id"}, {"sys_name", "/no/such.hdd"}}, 3803,
         "Configuration error: Can't find device with specified sys name", "", diskRecord(own)},
        // Another file that exists and is not the VM's image is refused and kept.
        {E, "update_device", {{"1866", "$id"}, {"sys_name", own}}, 3802,
         "Error invoking external utility: Can't create Virtual Machine device image file", "", diskRecord(victim)},
        {E, "update_device", {{"1866", "$id"}, {"sys_name", own}}, 0, "", "", diskRecord(own)},
        {E, "get_console_info", {}, 400, "eid is absent", ""},
        {E, "get_console_info", {{"1866", unknown}}, 3804, "", ""},
        {E, "get_console_info", {{"1866", "$id"}}, 0, "", ""},
        {E, "create_snapshot", {{"1866", "$id"}}, 400, "name is absent", ""},
        {E, "create_snapshot", {{"1866", "$id"}, {"1026", "n"}}, 400, "descr is absent", ""},
        {E, "create_snapshot", {{"1866", unknown}, {"1026", "a"}, {"1496", "b"}}, 3804, "", ""},
        {E, "create_snapshot", {{"1866", "$id"}, {"1026", "before"}, {"1496", "clean state"}}, 0, "", ""},
        {E, "get_snapshot_tree", {}, 400, "eid is absent", ""},
        {E, "get_snapshot_tree", {{"1866", "$id"}}, 0, "", "snapshot_tree", {},
         [&](const EnvCall& c) {
             std::string tree;
             std::unique_ptr<QXL::QXLMessageIterator> it(c.answer.result->createIterator());
             ASSERT_EQ(0, it->getValueBase64(tree, std::string("snapshot_tree")));
             const size_t brace = tree.find('{');
             ASSERT_NE(std::string::npos, brace) << tree;
             EXPECT_NE(std::string::npos, tree.find("before")) << tree;
             uid = tree.substr(brace, 38);
         }},
        {E, "switch_to_snapshot", {{"1866", "$id"}}, 400, "uid is absent", ""},
        {E, "switch_to_snapshot", {{"1866", "$id"}, {"1030", "$uid"}}, 0, "", ""},
        {E, "change_snapshot_data", {{"1866", "$id"}, {"1030", unknown}}, 400, "name is absent", ""},
        {E, "change_snapshot_data", {{"1866", "$id"}, {"1030", unknown}, {"1026", "n"}}, 400, "descr is absent", ""},
        {E, "change_snapshot_data", {{"1866", "$id"}, {"1030", "$uid"}, {"1026", "renamed"}, {"1496", "d"}}, 0, "", ""},
        {E, "delete_snapshot", {{"1866", "$id"}, {"1030", "not-a-guid"}}, 400, "uid is absent", ""},
        {E, "delete_snapshot", {{"1866", "$id"}, {"1030", "$uid"}, {"2268!", ""}}, 0, "", ""},
        {E, "check_share", {}, 400, "path is absent", ""},
        {E, "check_share", {{"1156", share}}, 0, "", "1852"},
        {E, "check_share", {{"1156", share}, {"1025", QXL::base64Encode("u")},
                            {"1032", QXL::base64Encode("planted-share-pw")}}, 0, "", "1852"},
        {E, "check_share", {{"1156", share}, {"1032", "%%%not base64"}}, 400, "", ""},
        {E, "determine_env", {}, 400, "ip is absent", ""},
        {E, "determine_env", {{"2047/1", "192.0.2.77"}}, 3802, "", ""},
        {E, "set_user_password", {{"1866", "$id"}}, 400, "password is absent", ""},
        // With guest tools running and a guest account (both given behind the
        // product's back) the password changes: the guest takes the new one only.
        {T, "simvm", {{"action", "tools"}, {"vm", "$id"}, {"state", std::to_string(0x30000004)}}, 0, "", ""},
        {T, "simvm", {{"action", "guest"}, {"vm", "$id"}, {"user", "root"}, {"password", "planted-old-guest-pw"}},
         0, "", ""},
        {A, "authenticate", {{"realm", "10000"}, {"vm", "$bare"}, {"user", "root"}, {"password", "planted-old-guest-pw"}},
         0, "", "authenticated"},
        {E, "set_user_password",
         {{"1866", "$id"}, {"1025", "root"}, {"1032", QXL::base64Encode("planted-new-guest-pw")}}, 0, "", "", {},
         [](const EnvCall& c) {
             EXPECT_EQ((std::vector<std::string>{"start", "finish"}), c.notices());
         }},
        {A, "authenticate", {{"realm", "10000"}, {"vm", "$bare"}, {"user", "root"}, {"password", "planted-new-guest-pw"}},
         0, "", "authenticated"},
        {A, "authenticate", {{"realm", "10000"}, {"vm", "$bare"}, {"user", "root"}, {"password", "planted-old-guest-pw"}},
         -2, "", ""},
        // The job's message and the host's own text are two sentences.
        {E, "set_user_password", {{"1866", "$id"}, {"1025", "nobody"}, {"1032", QXL::base64Encode("planted-pw")}},
         3802,
         "Error invoking external utility: Can't set user password. Invalid argument. One of the arguments passed to the "
         "operation is not valid. The guest has no account nobody.",
         ""},
        {C, "get_system", {}, 0, "", "1044"},
        {C, "get_disk", {}, 0, "", "1275"},
        {C, "get_network", {}, 0, "", "1280"},
        {C, "get_date", {}, 0, "", "1023", {}, [&](const EnvCall& c) { date = c.answer.result->toString(); }},
        {C, "get_zones_info", {}, 0, "", "2007"},
        {C, "set_date", {}, 400, "invalid date", ""},
        {C, "set_date", {}, 0, "", "", [&](QXL::QXLMessage& request) { ASSERT_EQ(0, request.load(date, 0)); }},
        {C, "reboot", {}, 0, "", ""},
        {C, "reboot", {{"1810!", ""}}, 0, "", ""},
    };

    // The unregistered VM's bundle, where "reg" finds it again.
    std::string home;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(agent.file("state")))
        if (entry.is_directory() && entry.path().filename() == "spare-01.tvm")
            home = entry.path().string();
    ASSERT_FALSE(home.empty());

    QXL::QXLEID eid;
    ASSERT_EQ(0, eid.fromString(vms[0].id));
    const std::string bareId = eid.toString();  // as the guest authentication takes it

    for (const Row& row : rows) {
        MessageSP request = newMessage();
        for (auto arg : row.args) {
            if (arg.second == "$id")
                arg.second = vms[0].id;
            else if (arg.second == "$spare")
                arg.second = vms[1].id;
            else if (arg.second == "$linux")
                arg.second = vms[2].id;
            else if (arg.second == "$home")
                arg.second = home;
            else if (arg.second == "$uid")
                arg.second = uid;
            else if (arg.second == "$bare")
                arg.second = bareId;
            addArgument(*request, arg.first, arg.second);
        }
        if (row.more)
            row.more(*request);
        SCOPED_TRACE(std::string(row.target) + " " + row.command + " " + request->toString());
        const EnvCall c = callOperator(*client, row.target, row.command, request);
        ASSERT_EQ(0, c.sent) << "no answer";
        EXPECT_EQ(row.code, c.answer.code) << c.answer.text;
        EXPECT_EQ(row.code != 0, c.answer.error) << c.answer.text;
        EXPECT_EQ(0u, c.answer.text.rfind(row.text, 0)) << c.answer.text;
        if (!row.element.empty()) {
            std::unique_ptr<QXL::QXLMessageIterator> it(c.answer.result->createIterator());
            const bool named = !std::isdigit(static_cast<unsigned char>(row.element[0]));
            EXPECT_EQ(0, named ? it->checkChild(row.element) : it->checkChild(std::stoi(row.element)))
                << row.element << " in " << c.answer.result->toString();
        }
        if (row.then)
            row.then(c);
    }

    std::string kept;
    ASSERT_EQ(0, QXL::file2str(victim, kept));
    EXPECT_EQ("precious data", kept) << "a refused image change touches no file";
    const std::string log = agent.log();
    EXPECT_NE(std::string::npos, log.find("Guest authentication on " + bareId)) << "the log is read";
    for (const char* secret :
         {"planted-guest-pw", "planted-share-pw", "PLANTED-PRODUCT-KEY", "planted-new-guest-pw", "planted-old-guest-pw"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// Which installation record "install_os" wants follows the VM's guest code,
// changed on the running host between the requests: the Linux family's codes
// want the Linux record, every other code, and a VM whose code cannot be read,
// the Windows one.
TEST_F(ExtraCommandsAgent, TheGuestCodeDecidesWhichRecordInstallOsWants)
{
    const std::string forLinux = "invalid info for Linux unattended installation";
    const std::string forWindows = "invalid info for Windows unattended installation";
    // The Linux family's codes and their neighbours on both sides.
    const struct {
        unsigned code;
        const std::string& answer;
    } rows[] = {
        {0x000, forWindows}, {0x702, forWindows}, {0x900, forWindows}, {0x901, forLinux},    {0x90A, forLinux},
        {0x914, forLinux},   {0x915, forWindows}, {0x9FE, forWindows}, {0x9FF, forLinux},    {0xA00, forWindows},
        {0xF00, forWindows}, {0xF01, forLinux},   {0xF02, forWindows}, {0xFFE, forWindows},  {0xFFF, forLinux},
        {0x1000, forWindows},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("guest code " + std::to_string(row.code));
        const EnvCall set = callOperator(*client, "agent_test", "simvm",
                                         {{"action", "setting"}, {"vm", vms[2].id}, {"key", "os_version"},
                                          {"value", std::to_string(row.code)}});
        ASSERT_FALSE(set.answer.error) << set.answer.text;
        const EnvCall c = env("install_os", {{"1866", vms[2].id}});
        EXPECT_EQ(400, c.answer.code);
        EXPECT_EQ(row.answer, c.answer.text);
    }
    // An unknown VM: the Windows record is read, then the VM is not found.
    const std::string unknown = "6b0e4c44-0000-4000-8000-00000000dead";
    EXPECT_EQ(forWindows, env("install_os", {{"1866", unknown}}).answer.text);
    EXPECT_EQ(3804, env("install_os", {{"1866", unknown}, {"1025", "admin"}}).answer.code);
}

TEST_F(ExtraCommandsAgent, ARunningAgentTakesItsReloadedConfigurationOnSighup)
{
    EXPECT_EQ("3600", createTimeout());
    ASSERT_TRUE(agent.reload("<e name=\"qxpenvm\"><e name=\"timeouts\"><e name=\"create\">77</e></e></e>"));
    ASSERT_TRUE(logged("Reloaded the configuration")) << agent.log();
    EXPECT_EQ("77", createTimeout());

    // A file that does not parse is logged; the running configuration stays.
    ASSERT_TRUE(agent.reload("<qxl-message format=\"1\"><e name=\"agent\">", true));
    ASSERT_TRUE(logged("Can't reload the configuration")) << agent.log();
    EXPECT_EQ("77", createTimeout());

    // A removed key brings the operation's own time-out back.
    ASSERT_TRUE(agent.reload(""));
    for (int i = 0; i < 500 && createTimeout() != "3600"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ("3600", createTimeout());
}

// A disk image that does not open is logged when it goes missing and when it
// opens again, not at every read of its VM (the configuration operator and
// every get_info read it).
TEST_F(ExtraCommandsAgent, AMissingDiskImageIsLoggedOnceUntilItOpensAgain)
{
    const std::string image = agent.file("own.hdd");
    const auto count = [&](const std::string& text) {
        const std::string log = agent.log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    const std::string missing = "Can't open the disk image '" + image + "'";
    const std::string back = "The disk image '" + image + "' opens again";
    ASSERT_EQ(0, ::unlink(image.c_str()));
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(env("get_info", {{"1866", vms[0].id}, {"1185", ""}}).answer.error);
    EXPECT_EQ(1u, count(missing)) << agent.log();
    EXPECT_EQ(0u, count("Can't open disk locally")) << agent.log();
    // Further reads add nothing about it to the log.
    const size_t lines = count("TVL_ERR_HDD_IMAGE_NOT_FOUND");
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(env("get_info", {{"1866", vms[0].id}}).answer.error);
    EXPECT_EQ(lines, count("TVL_ERR_HDD_IMAGE_NOT_FOUND")) << agent.log();

    ASSERT_EQ(0, QXL::str2file(image, std::string(4096, 'x')));
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(env("get_info", {{"1866", vms[0].id}, {"1185", ""}}).answer.error);
    EXPECT_EQ(1u, count(back)) << agent.log();

    // Gone again: logged again, once.
    ASSERT_EQ(0, ::unlink(image.c_str()));
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(env("get_info", {{"1866", vms[0].id}, {"1185", ""}}).answer.error);
    EXPECT_EQ(2u, count(missing)) << agent.log();
}

// The agent's resident memory, in kB (-1: unknown).
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Every reload replaces each running operator's copy of the configuration;
// the replaced copies are freed and a reload reads no VM of its own, so
// 2,000 reloads of a 5 KB configuration leave the agent's heap where the
// first 200 left it. Each reload is waited for in the log (signals sent
// before a reload ran would merge).
TEST_F(ExtraCommandsAgent, TwoThousandReloadsLeaveTheAgentsMemoryFlat)
{
    std::string notes;
    for (int i = 0; i < 80; ++i)
        notes += "<e name=\"note\">" + std::string(48, 'a' + i % 26) + "</e>";
    std::ifstream log;
    std::streamoff read = 0;
    size_t reloads = 0;
    const auto reload = [&](int n) {
        const std::string data = "<e name=\"qxpenvm\"><e name=\"timeouts\"><e name=\"create\">" +
                                 std::to_string(100 + n) + "</e></e><e name=\"notes\">" + notes + "</e></e>";
        if (!agent.reload(data))
            return false;
        for (int i = 0; i < 2000; ++i) {
            std::ifstream in(agent.file("agent.log"));
            in.seekg(read);
            std::string line;
            while (std::getline(in, line) && !in.eof()) {
                read += static_cast<std::streamoff>(line.size() + 1);
                if (line.find("Reloaded the configuration") != std::string::npos)
                    ++reloads;
            }
            if (reloads >= static_cast<size_t>(n))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    for (int n = 1; n <= 200; ++n)
        ASSERT_TRUE(reload(n)) << "reload " << n << "\n" << agent.log();
    ASSERT_EQ("300", createTimeout());
    const long warm = residentKb(agent.pid());
    ASSERT_GT(warm, 0);
    const long long heapWarm = heapBytes(*client);
    ASSERT_GT(heapWarm, 0);
    for (int n = 201; n <= 2000; ++n)
        ASSERT_TRUE(reload(n)) << "reload " << n;
    EXPECT_EQ("2100", createTimeout());
    const long after = residentKb(agent.pid());
    const long long heapAfter = heapBytes(*client);
    RecordProperty("resident_kb_after_200", std::to_string(warm));
    RecordProperty("resident_kb_after_2000", std::to_string(after));
    RecordProperty("heap_bytes_after_200", std::to_string(heapWarm));
    RecordProperty("heap_bytes_after_2000", std::to_string(heapAfter));
    // What the heap holds, in every build: 1,800 reloads that each kept 1 kB
    // (a copy, a timer, what a read of the VMs leaves behind) would add
    // 1.8 MB; a reload that read every VM again, 4 MB. The bound leaves room
    // for what the agent's ticks and the simulated host's record of freed
    // handles (bounded, a few MB) still add while the test runs, 250-350 kB.
    ASSERT_GT(heapAfter, 0);
    EXPECT_LT(heapAfter - heapWarm, 1024 * 1024) << "heap " << heapWarm << " bytes after 200 reloads, " << heapAfter
                                                << " bytes after 2,000";
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in its quarantine (256 MB), so the
    // resident size says nothing here; the run still shows no copy is read
    // after it was freed.
    return;
#endif
    // Kept copies would add well over 100 MB here (every running operator
    // keeps one per reload); the bound leaves room for the allocator.
    EXPECT_LT(after - warm, 16 * 1024) << "resident " << warm << " kB after 200 reloads, " << after
                                       << " kB after 2,000";
}

}  // namespace

// The thumbnail's width follows the configuration the running agent reloads;
// a removed key brings the default back.
TEST_F(ExtraCommandsAgent, TheThumbnailWidthFollowsTheReloadedConfiguration)
{
    ASSERT_FALSE(env("start", {{"1866", vms[0].id}}).answer.error);
    const auto width = [&]() -> long {
        EnvCall shot = env("get_screenshot", {{"1866", vms[0].id}, {"thumbnail", ""}});
        std::string png;
        std::unique_ptr<QXL::QXLMessageIterator> it(shot.answer.result->createIterator());
        if (it->getValueBase64(png, std::string("screenshot")) != 0 || png.size() < 24)
            return -1;
        const auto byte = [&](size_t i) { return static_cast<long>(static_cast<unsigned char>(png[i])); };
        return byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19);  // the PNG header's width
    };
    EXPECT_EQ(160, width());
    const std::string wide = "<e name=\"qxpenvm\"><e name=\"configuration\"><e name=\"thumbnail_width\">320</e></e></e>";
    ASSERT_TRUE(agent.reload(wide));
    for (int i = 0; i < 500 && width() != 320; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(320, width());
    ASSERT_TRUE(agent.reload(""));
    for (int i = 0; i < 500 && width() != 160; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(160, width());
}

// The agent's simulated host never finishes the first two VM starts (as a
// host whose job hangs): the configured start wait time ends the request.
class HangingStartAgent : public ExtraCommandsAgent {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ::setenv("TVLSIM_SCRIPT", "TvlVm_Start:never:0:1:2", 1));
        ExtraCommandsAgent::SetUp();
        ::unsetenv("TVLSIM_SCRIPT");
    }
};

TEST_F(HangingStartAgent, AJobThatNeverFinishesEndsWithTheConfiguredWaitTime)
{
    // Waits until the agent has logged its n-th reload.
    const auto reloaded = [&](size_t n) {
        for (int i = 0; i < 500; ++i) {
            const std::string log = agent.log();
            size_t count = 0;
            for (size_t at = log.find("Reloaded the configuration"); at != std::string::npos;
                 at = log.find("Reloaded the configuration", at + 1))
                ++count;
            if (count >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(agent.reload("<e name=\"qxp\"><e name=\"configuration\"><e name=\"wait_start\">1500</e></e></e>"));
    ASSERT_TRUE(reloaded(1)) << agent.log();
    // Without a limit the start would hold its request thread for good and the
    // client would give up after two minutes with no answer.
    for (const char* configuration : {"set", "removed (the wait time keeps its value)"}) {
        SCOPED_TRACE(configuration);
        const EnvCall start = env("start", {{"1866", vms[0].id}});
        EXPECT_TRUE(start.answer.error);
        EXPECT_EQ(3802, start.answer.code);
        EXPECT_NE(std::string::npos,
                  start.answer.text.find("Can't start virtual machine : Failed to wait for the operation completion. "
                                         "Time for operation is out"))
            << start.answer.text;
        // The operator still answers.
        const EnvCall info = env("get_info", {{"1866", vms[0].id}});
        EXPECT_FALSE(info.answer.error) << info.answer.text;
        ASSERT_TRUE(agent.reload(""));
        ASSERT_TRUE(reloaded(2)) << agent.log();
    }
}

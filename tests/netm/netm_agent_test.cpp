// The "qxpnetworkm" operator in qxlagent, loaded beside the basic plug-in on a
// simulated host of its own, reached over the agent's socket as qxlctl does.
#include "agent_test_support.h"
#include "../envop/envop_support.h"

#include <QXPFunctionality/QXPNetworkM.h>

#include <QXL/QXLReader.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWriter.h>

#include <gtest/gtest.h>

#include <tvl_sdk.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using envoptest::MessageSP;
using envoptest::newMessage;

// Each test starts its own qxlagent process in a temporary directory and connects a client to the
// process's socket. TearDown stops the process with SIGTERM and requires it to exit with status 0.
class NetworkOperatorAgent : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        // The paths are given relative to the agent's directory, except the SDK and plug-in paths,
        // which come from build macros. The agent loads the test plug-in, the basic plug-in and
        // the network plug-in.
        const std::string config =
            "<qxl-message format=\"1\"><e name=\"agent\">"
            "<e name=\"socket\">agent.sock</e>"
            "<e name=\"state\">state</e>"
            "<e name=\"sdk\">" TVLSIM_SDK_DIR "</e>"
            "<e name=\"plugins\">plugins</e>"
            "<e name=\"log\"><e name=\"file\">agent.log</e><e name=\"level\">3</e></e>"
            "<e name=\"load\"><e name=\"plugin\">" AGENT_TEST_PLUGIN "</e><e name=\"plugin\">" QXPBF_PLUGIN
            "</e><e name=\"plugin\">" QXPNM_PLUGIN "</e></e>"
            "</e></qxl-message>";
        ASSERT_EQ(0, QXL::str2file(m_dir.file("agent.xml"), config));
        // Host jobs take a moment, as on a host: a wait that fails ends before them.
        ::setenv("TVLSIM_JOB_MS", "20", 1);
        m_pid = agenttest::spawn({QXLAGENT_BINARY, "--config", m_dir.file("agent.xml")}, m_dir.file("agent.out"));
        ::unsetenv("TVLSIM_JOB_MS");
        ASSERT_NE(0, m_pid);
        struct stat st;
        bool up = false;
        // The test waits up to 3000 × 10 ms, about 30 s, for the socket file to appear. If it
        // never does, the agent's log is printed.
        for (int i = 0; i < 3000 && !up; ++i) {
            up = ::lstat(m_dir.file("agent.sock").c_str(), &st) == 0;
            if (!up)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(up) << log();
        // The client is created only once the socket exists.
        m_client.reset(new QXLAgent::QXLAgentClient(m_dir.file("agent.sock")));
    }
    void TearDown() override {
        // The client is dropped before the agent is signalled. An agent that does not exit with 0
        // fails the test, and its log is shown.
        m_client.reset();
        if (m_pid != 0) {
            ::kill(m_pid, SIGTERM);
            EXPECT_EQ(0, agenttest::waitExit(m_pid)) << log();
        }
    }
    std::string log() const {
        std::string text;
        QXL::file2str(m_dir.file("agent.log"), text);
        return text;
    }

    // Requests go to "qxpnetworkm" unless another target is named, as with the "agent_test"
    // plug-in. If the call itself fails, the answer is still returned so that the caller's checks
    // report the failure.
    QXLAgent::QXLAgentAnswer call(const std::string& command, MessageSP args = newMessage(),
                                  const std::string& target = "qxpnetworkm") {
        QXLAgent::QXLAgentRequest request;
        request.target = target;
        request.command = command;
        request.args = args;
        QXLAgent::QXLAgentAnswer answer;
        EXPECT_EQ(0, m_client->call(request, answer, nullptr, 60000)) << command << ": no answer";
        return answer;
    }
    static MessageSP withDevice(const boost::shared_ptr<QXL::QXLNetDevice>& device) {
        MessageSP args = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
        // The derived writer keeps the record's concrete type. The field id is the same one that
        // devicesOf reads the entries under.
        EXPECT_EQ(0, it->putObject(device, QXL::QXLWriterDerived<QXL::QXLNetDevice>(), 2053));
        return args;
    }
    static QXL::QXLNetDeviceList devicesOf(const QXLAgent::QXLAgentAnswer& answer) {
        QXL::QXLNetDeviceList devices;
        std::unique_ptr<QXL::QXLMessageIterator> it(answer.result->createIterator());
        // The listed devices are read from the result with their concrete types, so tests can
        // dynamic_cast them to virtual or real NICs.
        it->getObject(devices, QXL::QXLReaderDerivedList<int, QXL::QXLNetDevice>(2053, 0, false), 0);
        return devices;
    }

    agenttest::TempDir m_dir;
    // Zero means no agent was started, and TearDown then sends no signal.
    pid_t m_pid = 0;
    std::unique_ptr<QXLAgent::QXLAgentClient> m_client;
};

TEST_F(NetworkOperatorAgent, AdaptersAndTheNetworkServiceOverTheBus) {
    // A missing device is the operator's own code with "invalid packet".
    QXLAgent::QXLAgentAnswer missing = call("del");
    EXPECT_TRUE(missing.error);
    EXPECT_EQ(4301, missing.code);
    EXPECT_EQ("Can not remove device: invalid packet", missing.text);

    boost::shared_ptr<QXP::QXPVirtualNetNIC> nic(new QXP::QXPVirtualNetNIC());
    nic->friendlyName = "Lab";
    nic->state = QXL::QXLNetDevice::STATE_ENABLED;
    // Only a friendly name and a state are given. The listing shows that the agent assigns the new
    // adapter a valid uuid.
    QXLAgent::QXLAgentAnswer added = call("add", withDevice(nic));
    ASSERT_FALSE(added.error) << added.text;

    QXLAgent::QXLAgentAnswer listed = call("list");
    ASSERT_FALSE(listed.error) << listed.text;
    const QXL::QXLNetDeviceList devices = devicesOf(listed);
    ASSERT_GE(devices.size(), 3u);  // vnic0, the new adapter, the host's network controller
    // The new adapter is listed right after vnic0.
    const QXP::QXPVirtualNetNIC* lab = dynamic_cast<const QXP::QXPVirtualNetNIC*>(devices[1].get());
    ASSERT_TRUE(lab);
    EXPECT_EQ("Lab", lab->friendlyName);
    EXPECT_TRUE(lab->uuid.isValid());
    EXPECT_TRUE(dynamic_cast<const QXP::QXPRealNetNIC*>(devices.back().get()));

    boost::shared_ptr<QXL::QXLNetDevice> real(new QXP::QXPRealNetNIC());
    real->systemName = "eth9";
    QXLAgent::QXLAgentAnswer refused = call("set", withDevice(real));
    EXPECT_EQ(4302, refused.code);
    EXPECT_EQ("Can not set device: Can not modify network device of such type.", refused.text);

    // The listed copy carries the uuid that "add" assigned, which is what "del" receives.
    boost::shared_ptr<QXL::QXLNetDevice> remove(new QXP::QXPVirtualNetNIC(*lab));
    EXPECT_FALSE(call("del", withDevice(remove)).error);
    EXPECT_EQ(devices.size() - 1, devicesOf(call("list")).size());

    // The order is stop, start and then restart, so the info read afterwards must report the
    // service as started.
    for (const char* command : {"stop_network_service", "start_network_service", "restart_network_service"})
        EXPECT_FALSE(call(command).error) << command;
    QXLAgent::QXLAgentAnswer info = call("get_network_service_info");
    ASSERT_FALSE(info.error) << info.text;
    std::unique_ptr<QXL::QXLMessageIterator> it(info.result->createIterator());
    QXP::QXPNetworkServiceInfo read;
    EXPECT_EQ(0, it->getObject(read, QXP::QXPNetworkServiceInfo::Reader(), 1134));
    EXPECT_EQ(static_cast<int>(TSSE_STARTED), read.status);
}

// The fields of a virtual adapter that list reads back, as one text.
std::string adapterText(const QXL::QXLNetDevice& device) {
    // A reference dynamic_cast throws std::bad_cast for any other type. adapterTexts passes only
    // virtual NICs here.
    const QXP::QXPVirtualNetNIC& nic = dynamic_cast<const QXP::QXPVirtualNetNIC&>(device);
    return nic.systemName + "|" + nic.uuid.toString() + "|" + std::to_string(nic.state) + "|" +
           std::to_string(nic.adapterType) + "|" + nic.friendlyName + "|" + std::to_string(nic.dhcp) + "|" +
           nic.dhcpScopeStartIP + "|" + nic.dhcpScopeEndIP + "|" + nic.dhcpScopeMask;
}

// Every virtual adapter of a list, as texts, in the listed order.
std::vector<std::string> adapterTexts(const QXL::QXLNetDeviceList& devices) {
    std::vector<std::string> texts;
    for (const auto& device : devices)
        if (dynamic_cast<const QXP::QXPVirtualNetNIC*>(device.get()))
            texts.push_back(adapterText(*device));
    return texts;
}

// A shared adapter "Lab" with DHCP on and its scope.
boost::shared_ptr<QXP::QXPVirtualNetNIC> labAdapter() {
    boost::shared_ptr<QXP::QXPVirtualNetNIC> lab(new QXP::QXPVirtualNetNIC());
    lab->friendlyName = "Lab";
    lab->state = QXL::QXLNetDevice::STATE_ENABLED;
    lab->adapterType = static_cast<int>(TNA_SHARED);
    lab->dhcp = true;
    lab->dhcpScopeStartIP = "10.7.0.10";
    lab->dhcpScopeEndIP = "10.7.0.20";
    lab->dhcpScopeMask = "255.255.255.0";
    return lab;
}

// A value the adapter cannot hold is refused by "add" and by "set" with the
// field named, and nothing stored changes; every listed record sent back
// through "set" is accepted as it is.
TEST_F(NetworkOperatorAgent, BadAdapterValuesAreRefusedAndListedRecordsGoBack) {
    boost::shared_ptr<QXP::QXPVirtualNetNIC> good = labAdapter();
    QXLAgent::QXLAgentAnswer added = call("add", withDevice(good));
    ASSERT_FALSE(added.error) << added.text;
    const QXL::QXLNetDeviceList before = devicesOf(call("list"));
    const std::vector<std::string> stored = adapterTexts(before);
    // The listing holds vnic0 first and then Lab.
    ASSERT_EQ(2u, stored.size());  // vnic0 and Lab
    const QXP::QXPVirtualNetNIC& lab = dynamic_cast<const QXP::QXPVirtualNetNIC&>(*before[1]);
    ASSERT_EQ("Lab", lab.friendlyName);

    // 4 << 20 is 4194304 bytes, far over the 256-byte limit on friendly_name. The refusal text
    // does not quote the name.
    const std::string huge(4 << 20, 'n');
    const struct {
        const char* what;
        std::function<void(QXP::QXPVirtualNetNIC&)> change;
        std::string why;
    } cases[] = {
        {"state 99", [](QXP::QXPVirtualNetNIC& n) { n.state = 99; }, "state 99 is not 1 (disabled) or 2 (enabled)"},
        {"state 0", [](QXP::QXPVirtualNetNIC& n) { n.state = 0; }, "state 0 is not 1 (disabled) or 2 (enabled)"},
        {"type 999", [](QXP::QXPVirtualNetNIC& n) { n.adapterType = 999; },
         "adapter_type 999 is not 0 (host-only), 1 (shared) or 2 (bridged)"},
        {"type -1", [](QXP::QXPVirtualNetNIC& n) { n.adapterType = -1; },
         "adapter_type -1 is not 0 (host-only), 1 (shared) or 2 (bridged)"},
        {"huge name", [&](QXP::QXPVirtualNetNIC& n) { n.friendlyName = huge; },
         "friendly_name is longer than 256 bytes"},
        {"newline", [](QXP::QXPVirtualNetNIC& n) { n.friendlyName = "two\nlines"; },
         "friendly_name 'two?lines' holds a control character at byte 3"},
        {"tab", [](QXP::QXPVirtualNetNIC& n) { n.friendlyName = "\tx"; },
         "friendly_name '?x' holds a control character at byte 0"},
        {"start not an address", [](QXP::QXPVirtualNetNIC& n) { n.dhcpScopeStartIP = "not-an-address"; },
         "dhcp_scope_start_ip 'not-an-address' is not an IPv4 address"},
        {"start 999.1.1.1", [](QXP::QXPVirtualNetNIC& n) { n.dhcpScopeStartIP = "999.1.1.1"; },
         "dhcp_scope_start_ip '999.1.1.1' is not an IPv4 address"},
        {"end zzz", [](QXP::QXPVirtualNetNIC& n) { n.dhcpScopeEndIP = "zzz"; },
         "dhcp_scope_end_ip 'zzz' is not an IPv4 address"},
        {"end empty", [](QXP::QXPVirtualNetNIC& n) { n.dhcpScopeEndIP.clear(); },
         "dhcp_scope_end_ip '' is not an IPv4 address"},
        {"mask with a hole", [](QXP::QXPVirtualNetNIC& n) { n.dhcpScopeMask = "255.0.255.0"; },
         "dhcp_scope_mask '255.0.255.0' is not a network mask"},
        {"mask zero", [](QXP::QXPVirtualNetNIC& n) { n.dhcpScopeMask = "0.0.0.0"; },
         "dhcp_scope_mask '0.0.0.0' is not a network mask"},
        {"start after end", [](QXP::QXPVirtualNetNIC& n) { n.dhcpScopeStartIP = "10.7.0.30"; },
         "dhcp_scope_start_ip '10.7.0.30' is after dhcp_scope_end_ip '10.7.0.20'"},
    };
    // For each case the expected text names the field and quotes the value, with control
    // characters shown as '?'. The byte offset counts from 0, so "two\nlines" reports byte 3.
    for (const auto& c : cases) {
        // A fresh copy is changed for each command, so only the one field is wrong.
        boost::shared_ptr<QXP::QXPVirtualNetNIC> toAdd(new QXP::QXPVirtualNetNIC(*good));
        c.change(*toAdd);
        QXLAgent::QXLAgentAnswer add = call("add", withDevice(toAdd));
        EXPECT_TRUE(add.error) << c.what;
        EXPECT_EQ(4300, add.code) << c.what;
        EXPECT_EQ("Can not add device: " + c.why, add.text) << c.what;

        // The copy of the listed Lab carries its uuid and system name, so "set" targets the stored
        // adapter.
        boost::shared_ptr<QXP::QXPVirtualNetNIC> toSet(new QXP::QXPVirtualNetNIC(lab));
        c.change(*toSet);
        QXLAgent::QXLAgentAnswer set = call("set", withDevice(toSet));
        EXPECT_EQ(4302, set.code) << c.what;
        EXPECT_EQ("Can not set device: " + c.why, set.text) << c.what;

        // Neither refusal may leave any change behind.
        EXPECT_EQ(stored, adapterTexts(devicesOf(call("list")))) << c.what;
    }

    // With DHCP off the scope is not written, so it is not looked at.
    boost::shared_ptr<QXP::QXPVirtualNetNIC> noDhcp(new QXP::QXPVirtualNetNIC(*good));
    noDhcp->dhcp = false;
    noDhcp->dhcpScopeStartIP = noDhcp->dhcpScopeEndIP = noDhcp->dhcpScopeMask = "";
    QXLAgent::QXLAgentAnswer plain = call("add", withDevice(noDhcp));
    EXPECT_FALSE(plain.error) << plain.text;

    // Every listed adapter goes back through "set" unchanged.
    const QXL::QXLNetDeviceList listed = devicesOf(call("list"));
    const std::vector<std::string> all = adapterTexts(listed);
    ASSERT_EQ(3u, all.size());
    for (const auto& device : listed)
        if (dynamic_cast<const QXP::QXPVirtualNetNIC*>(device.get())) {
            QXLAgent::QXLAgentAnswer back = call("set", withDevice(device));
            EXPECT_FALSE(back.error) << device->systemName << ": " << back.text;
        }
    EXPECT_EQ(all, adapterTexts(devicesOf(call("list"))));
}

// The DHCP flag and the state as the request's text holds them: a flag that
// does not read, or a state that is no number, is refused quoting what was
// sent, and the adapter keeps its scope; "0", "1" and the listed record's own
// texts are taken.
TEST_F(NetworkOperatorAgent, FlagsAndStatesThatDoNotReadAreRefused) {
    ASSERT_FALSE(call("add", withDevice(labAdapter())).error);
    const QXL::QXLNetDeviceList listed = devicesOf(call("list"));
    ASSERT_EQ(2u, adapterTexts(listed).size());
    const boost::shared_ptr<QXL::QXLNetDevice> stored = listed[1];
    const std::vector<std::string> before = adapterTexts(listed);
    // The listed record with one numbered field's text replaced.
    auto withField = [&](int id, const std::string& text) {
        MessageSP args = withDevice(stored);
        std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
        EXPECT_EQ(0, it->enterChild(2053));
        EXPECT_EQ(0, it->putValue(text, id));
        return args;
    };
    const struct {
        int id;
        std::string text;
        std::string why;  // empty: taken
    } cases[] = {
        {6, "abc", "dhcp 'abc' is not a flag (0, 1, false or true)"},
        {6, "7", "dhcp '7' is not a flag (0, 1, false or true)"},
        {6, "", "dhcp '' is not a flag (0, 1, false or true)"},
        {7, "maybe", "flag 'maybe' is not a flag (0, 1, false or true)"},
        {8, "abc", "state 'abc' is not a whole number"},
        {8, std::string(1000, 's'), "state '" + std::string(64, 's') + "...' is not a whole number"},
        {6, "1", ""},
        {8, "2", ""},
    };
    // A text that is taken goes through "set" only and must succeed. Either way, the listed
    // adapters must be unchanged afterwards.
    for (const auto& c : cases) {
        if (c.why.empty()) {
            QXLAgent::QXLAgentAnswer answer = call("set", withField(c.id, c.text));
            EXPECT_FALSE(answer.error) << c.id << "=" << c.text << ": " << answer.text;
        }
        // The inner loop runs only for texts that are refused. Each is sent through both "set" and
        // "add", and each answer carries "invalid packet: " and the reason.
        for (const char* command : {"set", "add"}) {
            if (c.why.empty())
                break;
            QXLAgent::QXLAgentAnswer answer = call(command, withField(c.id, c.text));
            EXPECT_TRUE(answer.error) << command << " " << c.id << "=" << c.text;
            const std::string prefix = std::string(command) == "set" ? "Can not set device: " : "Can not add device: ";
            EXPECT_EQ(prefix + "invalid packet: " + c.why, answer.text);
        }
        EXPECT_EQ(before, adapterTexts(devicesOf(call("list")))) << c.id << "=" << c.text;
    }
    // "0" turns DHCP off: the scope is no longer written or checked.
    QXLAgent::QXLAgentAnswer off = call("set", withField(6, "0"));
    EXPECT_FALSE(off.error) << off.text;
    const std::vector<std::string> after = adapterTexts(devicesOf(call("list")));
    ASSERT_EQ(2u, after.size());
    // after[1] is Lab. The field after the name is dhcp, which must now read 0.
    EXPECT_NE(std::string::npos, after[1].find("|Lab|0|")) << after[1];
}

// A request carries one device: a second record is refused, not left undone.
TEST_F(NetworkOperatorAgent, ASecondDeviceRecordIsRefused) {
    const QXL::QXLNetDeviceList before = devicesOf(call("list"));
    // vnic0 is the first listed adapter and is always a virtual NIC here.
    boost::shared_ptr<QXL::QXLNetDevice> vnic0 = before.front();
    ASSERT_TRUE(dynamic_cast<const QXP::QXPVirtualNetNIC*>(vnic0.get()));
    boost::shared_ptr<QXP::QXPVirtualNetNIC> renamed(
        new QXP::QXPVirtualNetNIC(dynamic_cast<const QXP::QXPVirtualNetNIC&>(*vnic0)));
    renamed->friendlyName = "Renamed";
    for (const char* command : {"add", "set", "del"}) {
        MessageSP args = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
        const QXL::QXLNetDeviceList twice = {renamed, renamed};
        // The list writer puts both records into one message, where a single device is expected.
        ASSERT_EQ(0, it->putObject(twice, QXL::QXLWriterDerivedList<int, QXL::QXLNetDevice>(2053), 0));
        QXLAgent::QXLAgentAnswer answer = call(command, args);
        EXPECT_TRUE(answer.error) << command;
        // All three commands give the same 400 and text rather than their own codes. The listing
        // afterwards shows that no "Renamed" adapter was stored.
        EXPECT_EQ(400, answer.code) << command;
        EXPECT_EQ("network_device is given twice", answer.text) << command;
    }
    EXPECT_EQ(adapterTexts(before), adapterTexts(devicesOf(call("list"))));
}

// The commit of an adapter's addition or removal ran but its outcome cannot
// be read (its wait, its status or its return code failing): the answer is
// the command's failure saying that the adapter may have been added or
// removed, and it was.
TEST_F(NetworkOperatorAgent, ACommitWhoseOutcomeIsUnreadSaysTheAdapterMayHaveChanged) {
    // The operators' event loop is held meanwhile: its own reads (events of
    // the host, collector ticks) would otherwise take calls of that count.
    const std::string held = m_dir.file("loop-held"), until = m_dir.file("loop-free");
    // The "agent_test" plug-in gets two paths: it writes "held" once the loop is held, and it
    // waits for "until" before freeing it.
    MessageSP hold = newMessage();
    {
        std::unique_ptr<QXL::QXLMessageIterator> it(hold->createIterator());
        ASSERT_EQ(0, it->putValue(held, std::string("held")));
        ASSERT_EQ(0, it->putValue(until, std::string("until")));
    }
    ASSERT_FALSE(call("holdloop", hold, "agent_test").error);
    struct stat st;
    // The test waits up to about 30 s for the loop to report that it is held.
    for (int i = 0; i < 3000 && ::stat(held.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(0, ::stat(held.c_str(), &st)) << "the event loop was never held";
    // release is declared after until, so the reference is still valid when the destructor writes
    // "free".
    struct Free {  // the loop goes free however the test ends
        const std::string& until;
        ~Free() { QXL::str2file(until, "free"); }
    } release{until};
    // The result holds copies of the listed virtual adapters with exactly that friendly name. It
    // is empty if there are none.
    const auto named = [&](const std::string& name) {
        std::vector<boost::shared_ptr<QXP::QXPVirtualNetNIC>> found;
        for (const auto& device : devicesOf(call("list")))
            if (const QXP::QXPVirtualNetNIC* v = dynamic_cast<const QXP::QXPVirtualNetNIC*>(device.get()))
                if (v->friendlyName == name)
                    found.emplace_back(new QXP::QXPVirtualNetNIC(*v));
        return found;
    };
    // Either command reads three job outcomes: the configuration's fetch, the
    // edit's begin and its commit.
    for (const char* function : {"TvlJob_GetRetCode", "TvlJob_Wait", "TvlJob_GetStatus"}) {
        // Each function is tried with add and then with del. The del pass removes the adapter that
        // the add pass stored despite its failed answer.
        for (const bool add : {true, false}) {
            const std::string name = std::string("Unread-") + function;
            SCOPED_TRACE(name + (add ? ", add" : ", del"));
            boost::shared_ptr<QXP::QXPVirtualNetNIC> nic(new QXP::QXPVirtualNetNIC());
            if (add) {
                nic->friendlyName = name;
                nic->state = QXL::QXLNetDevice::STATE_ENABLED;
            } else {
                // The adapter from the add pass must be listed exactly once. Its listed record,
                // uuid included, is what "del" sends.
                ASSERT_EQ(1u, named(name).size());
                nic = named(name).front();
            }
            MessageSP fail = newMessage();
            {
                std::unique_ptr<QXL::QXLMessageIterator> it(fail->createIterator());
                // The failure is armed just before the command and cleared by the empty "simfail"
                // right after. The listings done by named() therefore run without it.
                ASSERT_EQ(0, it->putValue(std::string(function), std::string("function")));
                ASSERT_EQ(0, it->putValue(std::string("3"), std::string("first")));
                ASSERT_EQ(0, it->putValue(std::string("1"), std::string("count")));
            }
            ASSERT_FALSE(call("simfail", fail, "agent_test").error);
            const QXLAgent::QXLAgentAnswer answer = call(add ? "add" : "del", withDevice(nic));
            ASSERT_FALSE(call("simfail", newMessage(), "agent_test").error);
            EXPECT_TRUE(answer.error);
            // The code is the command's own: 4300 for add, 4301 for del.
            EXPECT_EQ(add ? 4300 : 4301, answer.code);
            EXPECT_NE(std::string::npos, answer.text.find("Can't commit changes to dispatcher configuration"))
                << answer.text;
            const std::string said = add ? "(the adapter may have been added)" : "(the adapter may have been removed)";
            EXPECT_NE(std::string::npos, answer.text.find(said)) << answer.text;
            // The adapter is present after add and absent after del, so the change happened
            // although the answer was a failure.
            EXPECT_EQ(add ? 1u : 0u, named(name).size()) << "the change was stored";
        }
    }
}

}  // namespace

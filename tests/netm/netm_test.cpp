// The local network manager and the "qxpnetworkm" operator against the
// simulated host: list shape, states and filters, adapter edits, the network
// service, the operator's answers, and dispatcher edits made at once by this
// manager and by the environment manager's settings.
#include "basiclocals_support.h"

#include "netm_support.h"

#include "QXPEnvMLocal.h"
#include "QXPNetworkMLocal.h"
#include "Operators/QXPNetworkMOperator.h"

#include <QXPFunctionality/QXPTypesMessage.h>
#include <QXPFunctionality/QXPVtInfo.h>

#include <QXL/QXLError.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLWriter.h>

#include <atomic>
#include <thread>

namespace {

using QXL::QXLNetDevice;
using QXL::QXLNetDeviceList;
using QXP::QXPNetworkMLocal;
using QXP::QXPRealNetNIC;
using QXP::QXPVirtualNetNIC;
using SDKCoreTest::sim;

// Fixture for the local network manager: on top of the BasicLocalsTest host it adds two PCI
// devices and then builds a QXPNetworkMLocal that every test reaches through m_local; the helpers
// list devices, find a virtual adapter by system name and build new adapter records.
class NetworkManagerTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    void SetUp() override {
        // The base SetUp runs first, so the devices below join the host it prepares, beside that
        // host's own network controller.
        BasicLocalsTest::SetUp();
        // Beside the new host's PCI network controller, a second one that is
        // disabled, and a display controller that is not a network device.
        const struct {
            const char* name;
            TVL_GENERIC_PCI_DEVICE_CLASS pciClass;
            TVL_GENERIC_DEVICE_STATE state;
        } pci[] = {{"nic-b", TGPDC_NETWORK, TGDS_DISABLED}, {"gpu", TGPDC_DISPLAY, TGDS_ENABLED}};
        // Only "nic-b" is a network controller; "gpu" has the display class, so the unfiltered
        // listing leaves it out.
        for (const auto& p : pci) {
            TvlSimHostDevice d{};
            d.kind = TVLSIM_DEV_PCI;
            d.name = p.name;
            d.id = p.name;
            d.pciClass = p.pciClass;
            d.state = p.state;
            // A fatal failure here returns from SetUp before m_local is built, and gtest then
            // skips the test body.
            ASSERT_EQ(0, sim().AddHostDevice(nullptr, &d));
        }
        // Built with a default, empty QXLAccessProviderSP; the worker threads of the concurrency
        // test build their own managers the same way.
        m_local.reset(new QXPNetworkMLocal(QXL::QXLAccessProviderSP()));
    }

    // An empty filter lists every record. EXPECT rather than ASSERT lets a failed call return
    // whatever was gathered, with the manager's error text in the failure message.
    QXLNetDeviceList list(const QXLNetDeviceList& filter = {}) {
        QXLNetDeviceList out;
        EXPECT_EQ(0, m_local->list(&out, filter)) << errorText();
        return out;
    }
    // The cast gives null for host NICs and any other class, so callers use the result both as the
    // type test and as the typed view.
    static const QXPVirtualNetNIC* virtualNic(const boost::shared_ptr<QXLNetDevice>& d) {
        return dynamic_cast<const QXPVirtualNetNIC*>(d.get());
    }
    // The listed virtual adapter of that system name (null when none).
    boost::shared_ptr<QXPVirtualNetNIC> adapterNamed(const std::string& systemName) {
        // Lists afresh on every call, so the result shows what is stored now, and returns a copy
        // that a test can edit without touching the listed record.
        for (const auto& d : list())
            if (virtualNic(d) && d->systemName == systemName)
                return boost::shared_ptr<QXPVirtualNetNIC>(new QXPVirtualNetNIC(*virtualNic(d)));
        return {};
    }
    static boost::shared_ptr<QXLNetDevice> newAdapter(const std::string& name, bool enabled) {
        boost::shared_ptr<QXPVirtualNetNIC> nic(new QXPVirtualNetNIC());
        nic->friendlyName = name;
        nic->adapterType = static_cast<int>(TNA_SHARED);
        nic->state = enabled ? QXLNetDevice::STATE_ENABLED : QXLNetDevice::STATE_DISABLED;
        nic->dhcp = true;
        nic->dhcpScopeStartIP = "10.7.0.10";
        nic->dhcpScopeEndIP = "10.7.0.20";
        nic->dhcpScopeMask = "255.255.255.0";
        return nic;
    }

    std::unique_ptr<QXPNetworkMLocal> m_local;
};

// After "Lab" is added, the list holds four records: the host's vnic0, then Lab, then the two host
// network controllers.
TEST_F(NetworkManagerTest, ListsVirtualAdaptersFirstThenHostNetworkDevicesWithTheirStates) {
    boost::shared_ptr<QXLNetDevice> off = newAdapter("Lab", false);
    ASSERT_EQ(0, m_local->add(&off)) << errorText();

    const QXLNetDeviceList all = list();
    // 4 = 2 virtual adapters (vnic0, Lab) + 2 PCI network controllers (the base host's and nic-b);
    // the display controller is not counted.
    ASSERT_EQ(4u, all.size());
    const QXPVirtualNetNIC* first = virtualNic(all[0]);
    const QXPVirtualNetNIC* second = virtualNic(all[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ("vnic0", first->systemName);
    EXPECT_EQ(QXLNetDevice::STATE_ENABLED, first->state);
    EXPECT_TRUE(first->uuid.isValid());
    EXPECT_EQ("Lab", second->friendlyName);
    EXPECT_EQ(QXLNetDevice::STATE_DISABLED, second->state);
    EXPECT_EQ(static_cast<int>(TNA_SHARED), second->adapterType);
    EXPECT_TRUE(second->dhcp);
    EXPECT_EQ("10.7.0.20", second->dhcpScopeEndIP);

    // all[2] is the base host's controller and all[3] is nic-b from SetUp, in the order they were
    // added to the host.
    const QXPRealNetNIC* nicA = dynamic_cast<const QXPRealNetNIC*>(all[2].get());
    const QXPRealNetNIC* nicB = dynamic_cast<const QXPRealNetNIC*>(all[3].get());
    ASSERT_TRUE(nicA && nicB);
    EXPECT_EQ("nic-b", nicB->friendlyName);
    // Host devices are always listed as present; their own state travels apart.
    EXPECT_EQ(QXLNetDevice::STATE_ENABLED, nicA->state);
    EXPECT_EQ(QXLNetDevice::STATE_ENABLED, nicB->state);
    // nic-b's TGDS_DISABLED from SetUp shows up here, while its listed state above stays enabled.
    EXPECT_EQ(static_cast<int>(TGDS_DISABLED), nicB->deviceState);
}

// Each filter element works as a template: the class of the element, a set state or a set system
// name must match, and a record is kept when it matches at least one element.
TEST_F(NetworkManagerTest, FiltersKeepRecordsMatchingAnyElement) {
    boost::shared_ptr<QXLNetDevice> lab = newAdapter("Lab", false);
    ASSERT_EQ(0, m_local->add(&lab)) << errorText();
    // Host devices come last, so back() is nic-b; its system name is read from the list and not
    // assumed.
    const std::string nicB = dynamic_cast<QXPRealNetNIC&>(*list().back()).systemName;

    boost::shared_ptr<QXLNetDevice> anyHost(new QXPRealNetNIC());
    boost::shared_ptr<QXLNetDevice> disabled(new QXLNetDevice());
    disabled->state = QXLNetDevice::STATE_DISABLED;
    boost::shared_ptr<QXLNetDevice> byName(new QXL::QXLNetNIC());
    byName->systemName = nicB;
    boost::shared_ptr<QXLNetDevice> bridge(new QXL::QXLNetBridge());
    // Worked count for {disabled, byName}: Lab matches by state and nic-b by name, giving 2. nic-b
    // is not kept by the state element, because host devices are listed as enabled.
    const struct {
        const char* what;
        QXLNetDeviceList filter;
        size_t expected;
    } cases[] = {
        {"host devices by class", {anyHost}, 2},
        {"disabled adapters by state", {disabled}, 1},
        {"one device by system name", {byName}, 1},
        {"either of two elements", {disabled, byName}, 2},
        {"a class nothing is", {bridge}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, list(c.filter).size()) << c.what;
}

// Host NICs are refused by add, set and del, each with its own code (-6, -7, -8) and text.
TEST_F(NetworkManagerTest, RecordsOfAnotherClassAreRefusedWithoutAnEdit) {
    boost::shared_ptr<QXLNetDevice> real(new QXPRealNetNIC());
    real->systemName = "eth9";
    const struct {
        const char* what;
        std::function<int()> call;
        int code;
        const char* text;
    } cases[] = {
        {"add", [&] { return m_local->add(&real); }, -6, "Can not add network device of such type."},
        {"set", [&] { return m_local->set(*real); }, -7, "Can not modify network device of such type."},
        {"del", [&] { return m_local->del(*real); }, -8, "Can not delete network device of such type."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, c.call()) << c.what;
        EXPECT_EQ(c.text, errorText()) << c.what;
    }
    // No common-prefs edit was begun, so the class check comes before any edit is opened.
    EXPECT_EQ(0u, sim().GetCallCount("TvlSrv_CommonPrefsBeginEdit"));
}

// An unknown uuid fails with the operation's own code and the same not-found text for both set and
// del.
TEST_F(NetworkManagerTest, SetAndDelNeedAKnownAdapter) {
    QXPVirtualNetNIC unknown;
    unknown.uuid = QXL::QXLGUID(0x1234, 0x5678);
    EXPECT_EQ(-7, m_local->set(unknown));
    EXPECT_EQ("Can't find specified virtual network adapter", errorText());
    EXPECT_EQ(-8, m_local->del(unknown));
    EXPECT_EQ("Can't find specified virtual network adapter", errorText());
    // A default-built record has no valid uuid, and set still answers -7.
    QXPVirtualNetNIC noUuid;
    EXPECT_EQ(-7, m_local->set(noUuid));
}

// With DHCP turned off, name and state change but the stored scope stays as it was, and the scope
// setter is never reached.
TEST_F(NetworkManagerTest, SetChangesTheAdapterAndLeavesTheScopeWhenDhcpIsOff) {
    boost::shared_ptr<QXPVirtualNetNIC> vnic0 = adapterNamed("vnic0");
    ASSERT_TRUE(vnic0);
    const std::string start = vnic0->dhcpScopeStartIP, end = vnic0->dhcpScopeEndIP, mask = vnic0->dhcpScopeMask;
    vnic0->friendlyName = "Renamed";
    vnic0->dhcp = false;
    vnic0->state = QXLNetDevice::STATE_DISABLED;
    vnic0->dhcpScopeStartIP = "1.1.1.1";
    vnic0->dhcpScopeEndIP = "1.1.1.2";
    vnic0->dhcpScopeMask = "255.0.0.0";
    ASSERT_EQ(0, m_local->set(*vnic0)) << errorText();
    // A call count of zero shows that set writes no scope while dhcp is false.
    EXPECT_EQ(0u, sim().GetCallCount("TvlDispNet_SetDhcpScopeStartIp"));

    boost::shared_ptr<QXPVirtualNetNIC> stored = adapterNamed("vnic0");
    ASSERT_TRUE(stored);
    EXPECT_EQ("Renamed", stored->friendlyName);
    EXPECT_FALSE(stored->dhcp);
    EXPECT_EQ(QXLNetDevice::STATE_DISABLED, stored->state);
    EXPECT_EQ(start, stored->dhcpScopeStartIP);
    EXPECT_EQ(end, stored->dhcpScopeEndIP);
    EXPECT_EQ(mask, stored->dhcpScopeMask);

    // Deleting the re-listed copy works because it keeps vnic0's uuid; adapterNamed then finds
    // nothing.
    ASSERT_EQ(0, m_local->del(*stored)) << errorText();
    EXPECT_FALSE(adapterNamed("vnic0"));
}

// An adapter whose stored name is longer than a request may give (stored by
// an older agent) keeps it through a set that leaves the name alone; a set
// that changes it to another overlong one is refused and writes nothing.
TEST_F(NetworkManagerTest, AStoredOverlongNameIsKeptByASetThatLeavesIt) {
    // 300 bytes, more than the 256 named in the refusal text below.
    const std::string overlong(300, 'o');
    {
        // The overlong name is written straight through the server's dispatcher config edit, in
        // the order begin, list, change, commit, so the manager's length check is not applied.
        QXP::QXPServer& server = QXP::QXPEnvMLocal::localServer();
        QXP::QXPDispatcherConfigEdit edit;
        QXP::QXPVirtualNetworkAdapterList adapters;
        ASSERT_GE(server.beginDispatcherConfigEdit(&edit), 0);
        ASSERT_GE(server.listVirtualNetworkAdapters(edit.config(), &adapters), 0);
        ASSERT_FALSE(adapters.empty());
        // This takes the first adapter to be vnic0; the lookup right after the block asserts that
        // its name changed.
        ASSERT_GE(adapters.front()->setFriendlyName(overlong), 0);
        ASSERT_GE(server.commitDispatcherConfigEdit(edit), 0);
    }
    boost::shared_ptr<QXPVirtualNetNIC> vnic0 = adapterNamed("vnic0");
    ASSERT_TRUE(vnic0);
    ASSERT_EQ(overlong, vnic0->friendlyName);
    vnic0->state = QXLNetDevice::STATE_DISABLED;
    // The name is unchanged, so the overlong value is accepted and only the state is written.
    ASSERT_EQ(0, m_local->set(*vnic0)) << errorText();
    EXPECT_EQ(QXLNetDevice::STATE_DISABLED, adapterNamed("vnic0")->state);

    // 301 bytes and a change of name, so the whole set is refused: the state change made with it
    // is not stored either, as the check below shows.
    vnic0->friendlyName = overlong + "x";
    vnic0->state = QXLNetDevice::STATE_ENABLED;
    EXPECT_EQ(-7, m_local->set(*vnic0));
    EXPECT_EQ("friendly_name is longer than 256 bytes", errorText());
    boost::shared_ptr<QXPVirtualNetNIC> stored = adapterNamed("vnic0");
    EXPECT_EQ(overlong, stored->friendlyName);
    EXPECT_EQ(QXLNetDevice::STATE_DISABLED, stored->state);
}

// A failed step drops its edit: the next edit of the process stores only its
// own change, never the half-made adapter of the failed one.
TEST_F(NetworkManagerTest, AFailedAddStoresNothingAndTheNextSetCommitsOnlyItself) {
    const size_t before = list().size();
    // Makes the simulated TvlDispNet_SetName fail so the add stops partway.
    ASSERT_EQ(0, sim().FailFunction("TvlDispNet_SetName", TVL_ERR_FAILURE, 1, 1));
    boost::shared_ptr<QXLNetDevice> added = newAdapter("Half", true);
    EXPECT_EQ(-6, m_local->add(&added));

    boost::shared_ptr<QXPVirtualNetNIC> vnic0 = adapterNamed("vnic0");
    ASSERT_TRUE(vnic0);
    vnic0->friendlyName = "After";
    ASSERT_EQ(0, m_local->set(*vnic0)) << errorText();
    // The same count as before shows that the later set's commit did not carry the failed add's
    // half-made adapter.
    EXPECT_EQ(before, list().size());
    EXPECT_EQ("After", adapterNamed("vnic0")->friendlyName);
}

// Stop and restart change the status that getNetworkServiceInfo reads; then each failing host call
// gives its operation's code: start -1, stop -2, restart -3, info -1.
TEST_F(NetworkManagerTest, NetworkServiceOperationsAnswerTheirOwnCodes) {
    QXP::QXPNetworkServiceInfo info;
    ASSERT_EQ(0, m_local->stopNetworkService()) << errorText();
    ASSERT_EQ(0, m_local->getNetworkServiceInfo(&info));
    EXPECT_EQ(static_cast<int>(TSSE_STOPPED), info.status);
    ASSERT_EQ(0, m_local->restartNetworkService()) << errorText();
    ASSERT_EQ(0, m_local->getNetworkServiceInfo(&info));
    EXPECT_EQ(static_cast<int>(TSSE_STARTED), info.status);

    const struct {
        const char* function;
        std::function<int()> call;
        int code;
    } cases[] = {
        {"TvlSrv_NetServiceStart", [&] { return m_local->startNetworkService(); }, -1},
        {"TvlSrv_NetServiceStop", [&] { return m_local->stopNetworkService(); }, -2},
        {"TvlSrv_NetServiceRestart", [&] { return m_local->restartNetworkService(); }, -3},
        {"TvlSrv_GetNetServiceStatus", [&] { return m_local->getNetworkServiceInfo(&info); }, -1},
    };
    for (const auto& c : cases) {
        // The failure is injected right before its call, so each case tests one function and the
        // manager sets error text for it.
        ASSERT_EQ(0, sim().FailFunction(c.function, TVL_ERR_FAILURE, 1, 1));
        EXPECT_EQ(c.code, c.call()) << c.function;
        EXPECT_FALSE(errorText().empty()) << c.function;
    }
}

// This manager's adapter edits and the environment manager's server settings
// edit one dispatcher configuration through one session: every edit that
// answers success is stored, none lost to the other's commit.
TEST_F(NetworkManagerTest, AdapterEditsAndServerSettingsAtOnceLoseNothing) {
    // Two threads of 15 rounds each. Each thread uses its own manager, and the atomic counter
    // collects failures from both.
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::thread adapters([&] {
        QXPNetworkMLocal local{QXL::QXLAccessProviderSP()};
        for (int i = 0; i < kRounds; ++i) {
            // The lookup goes through the fixture's m_local, while the edit goes through this
            // thread's own manager.
            boost::shared_ptr<QXPVirtualNetNIC> vnic0 = adapterNamed("vnic0");
            if (!vnic0) {
                ++failures;
                continue;
            }
            vnic0->friendlyName = "round " + std::to_string(i);
            if (local.set(*vnic0) != 0)
                ++failures;
        }
    });
    std::thread settings([&] {
        QXP::QXPEnvMLocal env{QXL::QXLAccessProviderSP()};
        for (int i = 0; i < kRounds; ++i) {
            QXP::QXPVtSettings vt;
            vt.defaultVNCPort.set(6100 + i);
            if (env.setVtSettings(vt) != 0)
                ++failures;
        }
    });
    // Both threads are joined before their results are read.
    adapters.join();
    settings.join();
    EXPECT_EQ(0, failures.load()) << errorText();
    // The last round's values ("round 14" and port 6100 + 14 = 6114) must both be stored, so
    // neither thread's commit overwrote the other's last edit.
    EXPECT_EQ("round " + std::to_string(kRounds - 1), adapterNamed("vnic0")->friendlyName);
    QXP::QXPHandleSP stored;
    ASSERT_EQ(0, QXP::QXPEnvMLocal::localServer().getDispatcherConfig(&stored));
    int port = 0;
    EXPECT_EQ(0, QXP::QXPEnvMLocal::localServer().getDefaultVNCPort(&port, stored));
    EXPECT_EQ(6100 + kRounds - 1, port);
}

// ------------------------------------------------------------------ operator

using netmtest::MessageSP;
using netmtest::Reply;
using netmtest::devicesOf;
using netmtest::newMessage;
using netmtest::withDevice;

// Adds a network operator to the manager fixture; call passes a command and request through
// callOperator and returns the reply headers it read.
class NetworkOperatorTest : public NetworkManagerTest {
protected:
    Reply call(const std::string& command, const MessageSP& request) {
        return netmtest::callOperator(*m_operator, command, request);
    }

    boost::intrusive_ptr<QXP::QXPNetworkMOperator> m_operator{new QXP::QXPNetworkMOperator()};
};

// A request with no device element answers 4300, 4301 or 4302 with "invalid packet" and error
// header "1".
TEST_F(NetworkOperatorTest, DeviceRequestsWithoutADeviceAnswerInvalidPacket) {
    const struct {
        const char* command;
        const char* code;
        const char* text;
    } cases[] = {
        {"add", "4300", "Can not add device: invalid packet"},
        {"del", "4301", "Can not remove device: invalid packet"},
        {"set", "4302", "Can not set device: invalid packet"},
    };
    for (const auto& c : cases) {
        const Reply reply = call(c.command, newMessage());
        EXPECT_EQ(c.code, reply.code) << c.command;
        EXPECT_EQ(c.text, reply.text) << c.command;
        EXPECT_EQ("1", reply.error) << c.command;
    }
    // The common prefs are never read, so the refusal comes before any prefs access.
    EXPECT_EQ(0u, sim().GetCallCount("TvlSrv_GetCommonPrefs"));
}

TEST_F(NetworkOperatorTest, AddListSetAndDelOverTheOperator) {
    // A host device cannot be added: the local's text is the argument.
    boost::shared_ptr<QXLNetDevice> real(new QXPRealNetNIC());
    real->systemName = "eth9";
    // The operator's refusal text is "Can not add device: " followed by the local's error text.
    Reply refused = call("add", withDevice(real));
    EXPECT_EQ("4300", refused.code);
    EXPECT_EQ("Can not add device: Can not add network device of such type.", refused.text);

    Reply added = call("add", withDevice(newAdapter("Lab", true)));
    EXPECT_EQ("0", added.code) << added.text;
    EXPECT_TRUE(added.error.empty());

    // Without a filter every adapter and host network device is listed.
    Reply listed = call("list", newMessage());
    ASSERT_EQ("0", listed.code) << listed.text;
    // devicesOf reads the reply's element 2053 as a device list.
    QXLNetDeviceList devices = devicesOf(*listed.message);
    ASSERT_EQ(4u, devices.size());
    // vnic0 comes first, so index 1 is the adapter just added.
    const QXPVirtualNetNIC* lab = virtualNic(devices[1]);
    ASSERT_TRUE(lab);
    EXPECT_EQ("Lab", lab->friendlyName);

    // The copy keeps Lab's uuid, so set and del address the same stored adapter.
    QXPVirtualNetNIC changed(*lab);
    changed.friendlyName = "Lab 2";
    boost::shared_ptr<QXLNetDevice> changedSP(new QXPVirtualNetNIC(changed));
    EXPECT_EQ("0", call("set", withDevice(changedSP)).code);
    EXPECT_EQ("Lab 2", adapterNamed(lab->systemName)->friendlyName);

    EXPECT_EQ("0", call("del", withDevice(changedSP)).code);
    EXPECT_FALSE(adapterNamed(lab->systemName));
    // A second del of the same record finds no adapter: 4301 with the local's not-found text.
    Reply gone = call("del", withDevice(changedSP));
    EXPECT_EQ("4301", gone.code);
    EXPECT_EQ("Can not remove device: Can't find specified virtual network adapter", gone.text);
}

// The info reply carries child 1134 typed network_service_info with status started; then each
// command succeeds once and answers its own code (4350 to 4353) when its host call fails.
TEST_F(NetworkOperatorTest, NetworkServiceRequests) {
    Reply info = call("get_network_service_info", newMessage());
    ASSERT_EQ("0", info.code) << info.text;
    std::unique_ptr<QXL::QXLMessageIterator> it(info.message->createIterator());
    ASSERT_EQ(0, it->enterChild(1134));
    EXPECT_EQ(std::string(QXP::QXPTypesNamespace) + ":network_service_info", it->getTypeName());
    QXP::QXPNetworkServiceInfo read;
    EXPECT_EQ(0, QXP::QXPNetworkServiceInfo::Reader()(*it, read));
    EXPECT_EQ(static_cast<int>(TSSE_STARTED), read.status);

    const struct {
        const char* command;
        const char* function;
        const char* code;
    } cases[] = {
        {"start_network_service", "TvlSrv_NetServiceStart", "4350"},
        {"stop_network_service", "TvlSrv_NetServiceStop", "4351"},
        {"restart_network_service", "TvlSrv_NetServiceRestart", "4352"},
        {"get_network_service_info", "TvlSrv_GetNetServiceStatus", "4353"},
    };
    for (const auto& c : cases) {
        // A successful call first shows that the later failure comes only from the injected fault.
        EXPECT_EQ("0", call(c.command, newMessage()).code) << c.command;
        ASSERT_EQ(0, sim().FailFunction(c.function, TVL_ERR_FAILURE, 1, 1));
        const Reply failed = call(c.command, newMessage());
        EXPECT_EQ(c.code, failed.code) << c.command;
        EXPECT_EQ("1", failed.error) << c.command;
        EXPECT_FALSE(failed.text.empty()) << c.command;
    }
}

}  // namespace

// The network manager of hosts whose networks are virtual networks bound to
// host adapters, served by a test operator whose createLocalInstance makes it
// (the way a deployment for such hosts would): bind, unbind, creation of a
// missing network, the list of adapters and bridges, and right 76.
#include "basiclocals_support.h"

#include "netm_support.h"

#include "QXPEnvMLocal.h"
#include "QXPNetworkMLocalDarwin.h"
#include "Operators/QXPNetworkMOperator.h"

#include <QXL/QXLError.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLSecurity.h>
#include <QXL/QXLWriter.h>

namespace {

using QXL::QXLNetBridge;
using QXL::QXLNetDevice;
using QXL::QXLNetDeviceList;
using QXL::QXLNetNIC;
using SDKCoreTest::sim;
using netmtest::newMessage;

// Each local that the operator creates is a QXPNetworkMLocalDarwin. Its sync access prototype is
// made with an empty name and wraps this operator itself, so the tests run the Darwin local the
// way the operator would build it.
class DarwinNetworkOperator : public QXP::QXPNetworkMOperator {
public:
    boost::shared_ptr<QXP::QXPNetworkMLocal> createLocalInstance() override {
        return boost::shared_ptr<QXP::QXPNetworkMLocal>(new QXP::QXPNetworkMLocalDarwin(
            QXL::QXLOpSyncAccessPrototype::createInstance("", QXL::QXLOperatorSP(this))));
    }
};

// These are the MACs that SetUp gives to en0 and en1. The tests compare the listed MAC and the MAC
// a network is bound to against them.
const char kMacA[] = "00:1c:42:00:00:0a";
const char kMacB[] = "00:1c:42:00:00:0b";

class DarwinNetworkTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    // Every test starts from a simulated host holding exactly these three adapters. An ASSERT that
    // fails inside the loop returns from SetUp, and the test body does not run.
    void SetUp() override {
        BasicLocalsTest::SetUp();
        ASSERT_EQ(0, sim().ClearHostDevices(nullptr));
        // Two host adapters and one of the server's own (never listed).
        const struct {
            const char* name;
            uint32_t index;
            const char* mac;
        } adapters[] = {{"en0", 1, kMacA}, {"en1", 2, kMacB}, {"vnic-own", 0x10000003u, "00:1c:42:00:00:0c"}};
        for (const auto& a : adapters) {
            TvlSimHostDevice d{};
            d.kind = TVLSIM_DEV_NET_ADAPTER;
            d.name = a.name;
            d.id = a.name;
            d.sysIndex = a.index;
            d.mac = a.mac;
            ASSERT_EQ(0, sim().AddHostDevice(nullptr, &d));
        }
        // The server configuration cache must not keep the host of before the change.
        ServerTest::FakeClock::now += 3600;
    }
    void TearDown() override {
        // The access rights go back to a default QXLRights before the base TearDown. Without this,
        // the restriction that the rights test sets would still apply to the tests that run after
        // it.
        QXL::setAccessRights(QXL::QXLRights());
        BasicLocalsTest::TearDown();
    }

    // The request goes through the operator, as a client's would. With a device, the message
    // carries that record; without one, the message is empty. The Reply carries the code as text,
    // where "0" means success, along with the message text.
    netmtest::Reply call(const std::string& command, const boost::shared_ptr<QXLNetDevice>& device = {}) {
        return netmtest::callOperator(*m_operator, command, device ? netmtest::withDevice(device) : newMessage());
    }
    QXLNetDeviceList list() {
        // EXPECT is used here, not ASSERT, so a failed listing is reported and the devices decoded
        // from the reply are still returned.
        const netmtest::Reply reply = call("list");
        EXPECT_EQ("0", reply.code) << reply.text;
        return netmtest::devicesOf(*reply.message);
    }
    // The listed adapter of that system name, or null.
    boost::shared_ptr<QXLNetNIC> adapter(const std::string& name) {
        // Each call lists the devices again, so the result reflects what the operator reports now.
        for (const auto& d : list()) {
            // Only NIC records are matched, so a bridge never matches, since its systemName is
            // empty. A copy is returned because the vector from list() is a temporary.
            QXLNetNIC* nic = dynamic_cast<QXLNetNIC*>(d.get());
            if (nic && nic->systemName == name)
                return boost::shared_ptr<QXLNetNIC>(new QXLNetNIC(*nic));
        }
        // An empty pointer means no listed NIC has that name.
        return {};
    }
    // The result holds the networkId of each listed bridge, in listed order. NICs are ignored.
    std::vector<std::string> networkIds() {
        std::vector<std::string> ids;
        for (const auto& d : list())
            if (dynamic_cast<QXLNetBridge*>(d.get()))
                ids.push_back(d->networkId);
        return ids;
    }
    // This builds a NIC record naming a host adapter and the network to bind it to. An empty
    // network id unbinds the adapter. A non-empty mac is bound as given, without the adapter being
    // looked up.
    static boost::shared_ptr<QXLNetDevice> binding(const std::string& adapter, const std::string& network,
                                                   const std::string& mac = "") {
        boost::shared_ptr<QXLNetNIC> nic(new QXLNetNIC());
        nic->systemName = adapter;
        nic->networkId = network;
        nic->mac = mac;
        return nic;
    }
    // The MAC the network of that id is bound to.
    static std::string boundMac(const std::string& id) {
        // The local server is asked directly, not through the operator, so the check reads the
        // network as it was stored. "<no network>" tells a missing network apart from one whose
        // bound MAC is empty.
        std::vector<QXP::QXPVirtualNetworkSP> networks;
        EXPECT_EQ(0, QXP::QXPEnvMLocal::localServer().listVirtualNets(networks));
        for (const auto& n : networks)
            if (n->hasId(id)) {
                std::string mac;
                n->getBoundMacAddress(mac);
                return mac;
            }
        return "<no network>";
    }

    // Each test gets a fresh operator, created with the fixture.
    boost::intrusive_ptr<DarwinNetworkOperator> m_operator{new DarwinNetworkOperator()};
};

// Bridge "lan" is created and en1 is bound to it. The listing then shows the host adapters with
// their bindings, followed by one bridge per network.
TEST_F(DarwinNetworkTest, ListsEachHostAdapterOnceThenOneBridgePerNetwork) {
    ASSERT_EQ("0", call("add", boost::shared_ptr<QXLNetDevice>(new QXLNetBridge("lan"))).code);
    ASSERT_EQ("0", call("set", binding("en1", "lan")).code);
    const QXLNetDeviceList devices = list();
    // Each device becomes a string such as "nic en1=lan". A bridge has an empty system name, so it
    // shows as "bridge =lan".
    std::vector<std::string> shape;
    for (const auto& d : devices)
        shape.push_back((dynamic_cast<QXLNetBridge*>(d.get()) ? "bridge " : "nic ") + d->systemName + "=" +
                        d->networkId);
    // The server's own adapter (index 0x10000003) is left out.
    EXPECT_EQ((std::vector<std::string>{"nic en0=", "nic en1=lan", "bridge =lan"}), shape);
    // The first listed adapter, en0, carries the MAC given to it in SetUp.
    EXPECT_EQ(kMacA, dynamic_cast<QXLNetNIC&>(*devices[0]).mac);
}

// No "office" network exists. Setting en0 to it creates the network with exactly one add call and
// binds it to en0's looked-up MAC, kMacA.
TEST_F(DarwinNetworkTest, BindingANetworkThatIsMissingCreatesItThenBindsTheAdapter) {
    const netmtest::Reply bound = call("set", binding("en0", "office"));
    ASSERT_EQ("0", bound.code) << bound.text;
    EXPECT_EQ((std::vector<std::string>{"office"}), networkIds());
    EXPECT_EQ(kMacA, boundMac("office"));
    EXPECT_EQ("office", adapter("en0")->networkId);
    EXPECT_EQ(1u, sim().GetCallCount("TvlSrv_AddVirtualNetwork"));
}

TEST_F(DarwinNetworkTest, AnEmptyNetworkIdOnlyUnbindsTheAdapter) {
    ASSERT_EQ("0", call("set", binding("en0", "office")).code);
    const netmtest::Reply unbound = call("set", binding("en0", ""));
    ASSERT_EQ("0", unbound.code) << unbound.text;
    // The network was deleted and made again, unbound.
    EXPECT_EQ((std::vector<std::string>{"office"}), networkIds());
    // After the empty id, en0 lists with no network, while "office" still exists.
    EXPECT_EQ("", adapter("en0")->networkId);
    EXPECT_EQ(1u, sim().GetCallCount("TvlSrv_DeleteVirtualNetwork"));
}

// en9 is not a host adapter. The bind still succeeds because the record carries its own MAC.
TEST_F(DarwinNetworkTest, AnExplicitMacBindsWithoutLookingTheAdapterUp) {
    ASSERT_EQ("0", call("add", boost::shared_ptr<QXLNetDevice>(new QXLNetBridge("lab"))).code);
    // The count is taken after "add", so only the lookups made by "set" are measured. An unchanged
    // count proves there were none.
    const uint64_t lookups = sim().GetCallCount("TvlSrvCfg_GetNetAdapter");
    ASSERT_EQ("0", call("set", binding("en9", "lab", kMacB)).code);
    EXPECT_EQ(lookups, sim().GetCallCount("TvlSrvCfg_GetNetAdapter"));
    EXPECT_EQ(kMacB, boundMac("lab"));
}

// Each command answers with its own code and prefix: add gives 4300, del gives 4301, set gives
// 4302. A NIC record cannot be added, a bridge cannot be set, and an unknown network cannot be
// deleted.
TEST_F(DarwinNetworkTest, WrongRecordsAndUnknownNetworks) {
    const netmtest::Reply nicAdded = call("add", binding("en0", "x"));
    EXPECT_EQ("4300", nicAdded.code);
    EXPECT_EQ("Can not add device: Incorrect type of virtual network was specified", nicAdded.text);
    const netmtest::Reply bridgeSet = call("set", boost::shared_ptr<QXLNetDevice>(new QXLNetBridge("x")));
    EXPECT_EQ("4302", bridgeSet.code);
    EXPECT_EQ("Can not set device: Can not modify network device of such type.", bridgeSet.text);
    const netmtest::Reply gone = call("del", boost::shared_ptr<QXLNetDevice>(new QXLNetBridge("nowhere")));
    EXPECT_EQ("4301", gone.code);
    EXPECT_EQ("Can not remove device: Failed to find specified network", gone.text);
    // A host adapter that is not there cannot be bound by name.
    const netmtest::Reply noAdapter = call("set", binding("en7", "office"));
    EXPECT_EQ("4302", noAdapter.code);
}

// A server that never lists the network just made: one more pass, then the
// request ends instead of adding it again and again.
TEST_F(DarwinNetworkTest, ANetworkStillMissingAfterItWasMadeEndsTheBinding) {
    // While the simulated GetNetworkId fails, the network that has just been added cannot be found
    // by its id.
    ASSERT_EQ(0, sim().FailFunction("TvlVirtNet_GetNetworkId", TVL_ERR_FAILURE, 1, 1000));
    const netmtest::Reply reply = call("set", binding("en0", "ghost"));
    EXPECT_EQ("4302", reply.code);
    EXPECT_EQ("Can not set device: Can't find specified virtual network", reply.text);
    // Exactly one add call shows that the request ended instead of adding the network again.
    EXPECT_EQ(1u, sim().GetCallCount("TvlSrv_AddVirtualNetwork"));
    // Failures are cleared after the EXPECTs, which do not return, so the tests that follow see a
    // working simulation.
    sim().ClearFailures();
}

TEST_F(DarwinNetworkTest, AClientWithoutTheRightGets414AndTheServerIsNotCalled) {
    QXL::QXLRights rights;
    // The allowed set does not include 76, the right that the denial text names.
    rights.restrictLocal({1, 2, 75});
    QXL::setAccessRights(rights);
    // This snapshot lets the test check, at the end, that no request listed the server's networks.
    const uint64_t before = sim().GetCallCount("TvlSrv_GetVirtualNetworkList");
    const struct {
        const char* command;
        boost::shared_ptr<QXLNetDevice> device;
        const char* code;
        const char* prefix;
    } cases[] = {
        {"add", boost::shared_ptr<QXLNetDevice>(new QXLNetBridge("lan")), "4300", "Can not add device: "},
        {"set", binding("en0", "lan"), "4302", "Can not set device: "},
        {"del", boost::shared_ptr<QXLNetDevice>(new QXLNetBridge("lan")), "4301", "Can not remove device: "},
    };
    const std::string kDenied = "Access denied: changing the host's networks needs right 76";
    for (const auto& c : cases) {
        // The operator answers the request's own code; the local's 414 is
        // what it was told.
        QXP::QXPNetworkMLocalDarwin local{QXL::QXLAccessProviderSP()};
        // add takes a pointer to the shared_ptr, and the case table is const.
        const int result = std::string(c.command) == "add"   ? local.add(const_cast<boost::shared_ptr<QXLNetDevice>*>(&c.device))
                           : std::string(c.command) == "set" ? local.set(*c.device)
                                                              : local.del(*c.device);
        EXPECT_EQ(414, result) << c.command;
        EXPECT_EQ(kDenied, QXL::getErrorMessage()) << c.command;
        // Whatever an earlier failure of the thread left, the answer says why.
        QXL::setErrorMessage("%s", "an earlier failure");
        const netmtest::Reply reply = call(c.command, c.device);
        EXPECT_EQ(c.code, reply.code) << c.command;
        EXPECT_EQ(std::string(c.prefix) + kDenied, reply.text) << c.command;
    }
    // The network-list call count is unchanged, and there are no add or delete calls. So every
    // refusal happened before the server was touched.
    EXPECT_EQ(before, sim().GetCallCount("TvlSrv_GetVirtualNetworkList"));
    EXPECT_EQ(0u, sim().GetCallCount("TvlSrv_AddVirtualNetwork"));
    EXPECT_EQ(0u, sim().GetCallCount("TvlSrv_DeleteVirtualNetwork"));
    // Listing needs no right.
    EXPECT_EQ(2u, list().size());
}

}  // namespace

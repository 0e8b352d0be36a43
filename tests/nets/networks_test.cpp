// The server's virtual networks, the host-side adapters of its dispatcher
// configuration, its network service and disks opened locally.
#include "QXPVirtualNetworkAdapter.h"
#include "server_support.h"

#include <QXL/QXLNetDevice.h>

#include <filesystem>
#include <fstream>
#include "../support/test_dirs.h"

namespace {

using namespace ServerTest;
using QXP::QXPVirtualNetworkAdapterList;
using QXP::QXPVirtualNetworkAdapterSP;
using QXP::QXPVirtualNetworkList;

// Helpers read the server's state through m_server and check each call with EXPECT, not ASSERT. A
// failed read is recorded, and the helper still returns what it gathered so the test can make its
// own comparison.
class NetworksTest : public ServerModelTest {
protected:
    // Returns the ids in the order listVirtualNets gives them. After adding "Bridged" and then
    // "Host-only", the tests expect exactly that order.
    std::vector<std::string> networkIds() {
        QXPVirtualNetworkList nets;
        EXPECT_EQ(0, m_server->listVirtualNets(nets)) << errorText();
        std::vector<std::string> ids;
        for (const auto& n : nets) {
            std::string id;
            EXPECT_EQ(0, n->getId(id));
            ids.push_back(id);
        }
        return ids;
    }
    // When config is passed, the dispatcher configuration handle lands in the caller's handle, so
    // the test can hand it to later calls. With nullptr a local handle is used and dropped on
    // return.
    QXPVirtualNetworkAdapterList adapters(QXP::QXPHandleSP* config = nullptr) {
        QXP::QXPHandleSP own;
        // Binds cfg to whichever handle is to receive the configuration, so the two calls below
        // need no branch.
        QXP::QXPHandleSP& cfg = config ? *config : own;
        EXPECT_EQ(0, m_server->getDispatcherConfig(&cfg)) << errorText();
        QXPVirtualNetworkAdapterList list;
        EXPECT_EQ(0, m_server->listVirtualNetworkAdapters(cfg, &list)) << errorText();
        return list;
    }
    // Gives the adapter's system name, or the empty string it starts with if getSysName writes
    // nothing.
    static std::string sysName(const QXPVirtualNetworkAdapterSP& a) {
        std::string name;
        EXPECT_EQ(0, a->getSysName(&name));
        return name;
    }
};

// Takes two networks through their life. Both types are kept, each id matches only itself, a
// description set on the listed object reaches the server through updateVirtualNet, and deleting
// one network leaves the other.
TEST_F(NetworksTest, VirtualNetworksAreAddedUpdatedAndDeleted) {
    // The fixture's server starts without virtual networks, so the ids checked below are exactly
    // the ones added here.
    EXPECT_TRUE(networkIds().empty());
    QXL::QXLNetBridge bridge("Bridged");
    ASSERT_EQ(0, m_server->addVirtualNet(bridge, TVNT_BRIDGED_ETHERNET)) << errorText();
    QXL::QXLNetBridge hostOnly("Host-only");
    ASSERT_EQ(0, m_server->addVirtualNet(hostOnly, TVNT_HOST_ONLY)) << errorText();
    EXPECT_EQ(networkIds(), (std::vector<std::string>{"Bridged", "Host-only"}));

    QXPVirtualNetworkList nets;
    ASSERT_EQ(0, m_server->listVirtualNets(nets));
    TVL_NET_VIRTUAL_NETWORK_TYPE type = 99;
    // nets[0] is the first network added, so its type is the bridged one passed to addVirtualNet.
    EXPECT_EQ(0, nets[0]->getNetworkType(type));
    EXPECT_EQ(TVNT_BRIDGED_ETHERNET, type);
    EXPECT_TRUE(nets[1]->hasId("Host-only"));
    EXPECT_FALSE(nets[1]->hasId("Bridged"));
    ASSERT_EQ(0, nets[1]->setDescription("lab network"));
    // The description was set on the listed object; updateVirtualNet sends it to the server, and
    // the test lists again before reading it back.
    ASSERT_EQ(0, m_server->updateVirtualNet(nets[1])) << errorText();
    ASSERT_EQ(0, m_server->listVirtualNets(nets));
    std::string description;
    EXPECT_EQ(0, nets[1]->getDescription(description));
    EXPECT_EQ("lab network", description);

    ASSERT_EQ(0, m_server->delVirtualNet("Bridged")) << errorText();
    EXPECT_EQ(networkIds(), (std::vector<std::string>{"Host-only"}));
}

// The unknown id is caught before the SDK. The call is refused with the text below,
// TvlSrv_DeleteVirtualNetwork is never called, and the existing network stays.
TEST_F(NetworksTest, DeletingAnUnknownNetworkReachesNoDeletion) {
    QXL::QXLNetBridge bridge("Bridged");
    ASSERT_EQ(0, m_server->addVirtualNet(bridge, TVNT_BRIDGED_ETHERNET));
    EXPECT_EQ(kRefused, m_server->delVirtualNet("Missing"));
    EXPECT_EQ("Failed to find specified network", errorText());
    EXPECT_EQ(0u, calls("TvlSrv_DeleteVirtualNetwork"));
    EXPECT_EQ(networkIds(), (std::vector<std::string>{"Bridged"}));
}

TEST_F(NetworksTest, AddingGoesOnWhenTheIdCannotBeSet) {
    // sim() is told to make TvlVirtNet_SetNetworkId return TVL_ERR_FAILURE, so the new network
    // carries no id when the add is tried.
    ASSERT_EQ(0, sim().FailFunction("TvlVirtNet_SetNetworkId", TVL_ERR_FAILURE, 1, 1));
    QXL::QXLNetBridge bridge("Bridged");
    // The server refuses a network without id; the add was tried all the same.
    EXPECT_EQ(TVL_ERR_INVALID_ARG, m_server->addVirtualNet(bridge, TVNT_BRIDGED_ETHERNET));
    // Exactly one add reached the SDK, and the result above is that add's own answer rather than
    // the failure of the id step.
    EXPECT_EQ(1u, calls("TvlSrv_AddVirtualNetwork"));
    // find returning 0 means the error text starts with this prefix; whatever follows the prefix
    // is not checked.
    EXPECT_EQ(0, errorText().find("Can't add Virtual Network. ")) << errorText();
}

// Objects built on an empty handle report a null handle. hasId is false even for the empty id, so
// a handle-less network matches no id.
TEST_F(NetworksTest, ObjectsWithoutHandleGiveNullHandles) {
    QXP::QXPVirtualNetwork net{QXP::QXPHandleSP()};
    QXP::QXPVirtualNetworkAdapter adapter{QXP::QXPHandleSP()};
    EXPECT_EQ(nullptr, net.handle());
    EXPECT_EQ(nullptr, adapter.handle());
    EXPECT_FALSE(net.hasId(""));
}

// The adapter exists only in the edited configuration until commitDispatcherConfigEdit. Listing a
// freshly fetched configuration afterwards shows it stored, with every field that was set during
// the edit.
TEST_F(NetworksTest, AdaptersAreMadeInAnEditAndStoredByItsCommit) {
    QXP::QXPHandleSP config;
    ASSERT_EQ(0, m_server->beginDispatcherConfigEdit(&config)) << errorText();
    QXPVirtualNetworkAdapterSP adapter;
    ASSERT_EQ(0, m_server->createVirtualNetworkAdapter(config, &adapter)) << errorText();
    ASSERT_TRUE(adapter);
    ASSERT_EQ(0, adapter->setSysName("vnic5"));
    ASSERT_EQ(0, adapter->setFriendlyName("Lab"));
    ASSERT_EQ(0, adapter->setDHCPEnabled(true));
    ASSERT_EQ(0, adapter->setDHCPScope("10.5.0.1", "10.5.0.99", "255.255.255.0"));
    ASSERT_EQ(0, m_server->commitDispatcherConfigEdit(config)) << errorText();

    const QXPVirtualNetworkAdapterList list = adapters();
    // The preset adapter comes first, so the new one is second and reports index 1.
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("vnic5", sysName(list[1]));
    std::string start, end, mask, name;
    EXPECT_EQ(0, list[1]->getDHCPScope(&start, &end, &mask));
    EXPECT_EQ("10.5.0.1", start);
    EXPECT_EQ("10.5.0.99", end);
    EXPECT_EQ("255.255.255.0", mask);
    EXPECT_EQ(0, list[1]->getFriendlyName(&name));
    EXPECT_EQ("Lab", name);
    bool dhcp = false;
    EXPECT_EQ(0, list[1]->isDHCPEnabled(&dhcp));
    EXPECT_TRUE(dhcp);
    QXL::QXLGUID uuid;
    // Only the success of getUuid is checked; its value is not compared.
    EXPECT_EQ(0, list[1]->getUuid(&uuid));
    int index = -1;
    EXPECT_EQ(0, list[1]->getIndex(&index));
    EXPECT_EQ(1, index);
}

// setDHCPScope writes start, end and mask in that order and returns at the first refused part. It
// does not undo the parts already written.
TEST_F(NetworksTest, DhcpScopeStopsAtTheFirstRefusedPart) {
    QXP::QXPHandleSP config;
    QXPVirtualNetworkAdapterList list = adapters(&config);
    ASSERT_EQ(1u, list.size());
    std::string start, end, mask;
    // Keeps the preset end and mask, to show later that the failed call left them as they were.
    ASSERT_EQ(0, list[0]->getDHCPScope(&start, &end, &mask));

    ASSERT_EQ(0, sim().FailFunction("TvlDispNet_SetDhcpScopeEndIp", TVL_ERR_INVALID_ARG, 1, 1));
    EXPECT_EQ(TVL_ERR_INVALID_ARG, list[0]->setDHCPScope("10.9.0.1", "bad", "255.0.0.0"));
    EXPECT_EQ(0, errorText().find("Can't set virtual network adapter DHCP scope end IP. ")) << errorText();
    // Once the end IP is refused, the mask setter is never reached.
    EXPECT_EQ(0u, calls("TvlDispNet_SetDhcpScopeMask"));
    std::string start2, end2, mask2;
    ASSERT_EQ(0, list[0]->getDHCPScope(&start2, &end2, &mask2));
    // The start IP stays changed even though the whole call failed.
    EXPECT_EQ("10.9.0.1", start2);
    EXPECT_EQ(end, end2);
    EXPECT_EQ(mask, mask2);

    // Reading stops at the first failure too; what was read before stays.
    ASSERT_EQ(0, sim().FailFunction("TvlDispNet_GetDhcpScopeEndIp", TVL_ERR_FAILURE, 1, 2));
    // Every output is preset to "x" to show which ones the failed read touched. s got the start, e
    // was emptied by the failing end read, and m was never reached.
    std::string s = "x", e = "x", m = "x";
    EXPECT_EQ(TVL_ERR_FAILURE, list[0]->getDHCPScope(&s, &e, &m));
    EXPECT_EQ("10.9.0.1", s);
    EXPECT_EQ("", e);
    EXPECT_EQ("x", m);
}

// The edit holds the preset adapter and a newly created one. The list call fails partway through
// reading them but hands back the adapter read before the failure, here only the preset vnic0.
TEST_F(NetworksTest, AdapterListFailingMidwayKeepsWhatWasRead) {
    QXP::QXPHandleSP config;
    ASSERT_EQ(0, m_server->beginDispatcherConfigEdit(&config));
    QXPVirtualNetworkAdapterSP added;
    ASSERT_EQ(0, m_server->createVirtualNetworkAdapter(config, &added));
    QXPVirtualNetworkAdapterList list;
    ASSERT_EQ(0, sim().FailFunction("TvlDispCfg_GetDispNet", TVL_ERR_FAILURE, 2, 1));
    EXPECT_EQ(TVL_ERR_FAILURE, m_server->listVirtualNetworkAdapters(config, &list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("vnic0", sysName(list[0]));
    EXPECT_EQ(0, errorText().find("Can't get virtual network adapter. ")) << errorText();
}

// Without an edit, add, update and delete act on the server at once. Each change shows in a
// configuration fetched afresh.
TEST_F(NetworksTest, AdaptersChangeDirectlyOnTheServer) {
    QXP::QXPHandleSP config;
    ASSERT_EQ(0, m_server->getDispatcherConfig(&config));
    QXPVirtualNetworkAdapterSP adapter;
    ASSERT_EQ(0, m_server->createVirtualNetworkAdapter(config, &adapter));
    ASSERT_EQ(0, adapter->setSysName("vnic2"));
    ASSERT_EQ(0, m_server->addNetworkAdapter(adapter)) << errorText();
    ASSERT_EQ(0, adapter->setEnabled(false));
    ASSERT_EQ(0, m_server->updateNetworkAdapter(adapter)) << errorText();
    QXPVirtualNetworkAdapterList list = adapters();
    ASSERT_EQ(2u, list.size());
    bool enabled = true;
    EXPECT_EQ(0, list[1]->isEnabled(&enabled));
    EXPECT_FALSE(enabled);
    // Index 0 is the preset adapter, so after deleting it vnic2 becomes the only adapter and the
    // first.
    ASSERT_EQ(0, m_server->deleteNetworkAdapter(0)) << errorText();
    list = adapters();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("vnic2", sysName(list[0]));
    // Only the success of remove on a listed adapter is checked.
    EXPECT_EQ(0, list[0]->remove());
}

TEST_F(NetworksTest, AdapterChangesAndServiceStopAtTheLoginGuard) {
    QXP::QXPServer loggedOut;
    ASSERT_EQ(0, loggedOut.create());
    // A handle-less adapter is enough here, because the login guard refuses each call before the
    // adapter is used.
    QXPVirtualNetworkAdapterSP none(new QXP::QXPVirtualNetworkAdapter(QXP::QXPHandleSP()));
    // Each case gives a label for failure messages, the call to make, and the SDK function that
    // must stay uncalled.
    const struct {
        const char* name;
        std::function<TVL_RESULT()> call;
        const char* sdkFunction;
    } cases[] = {
        {"add adapter", [&] { return loggedOut.addNetworkAdapter(none); }, "TvlSrv_AddNetAdapter"},
        {"update adapter", [&] { return loggedOut.updateNetworkAdapter(none); }, "TvlSrv_UpdateNetAdapter"},
        {"delete adapter", [&] { return loggedOut.deleteNetworkAdapter(0); }, "TvlSrv_DeleteNetAdapter"},
        {"start service", [&] { return loggedOut.startNetworkService(); }, "TvlSrv_NetServiceStart"},
        {"stop service", [&] { return loggedOut.stopNetworkService(); }, "TvlSrv_NetServiceStop"},
        {"restart service", [&] { return loggedOut.restartNetworkService(); }, "TvlSrv_NetServiceRestart"},
    };
    for (const auto& c : cases) {
        // Clearing first makes errorText show only this call's message.
        QXL::clearErrorMessage();
        EXPECT_EQ(kRefused, c.call()) << c.name;
        EXPECT_EQ(kNotLoggedIn, errorText()) << c.name;
        EXPECT_EQ(0u, calls(c.sdkFunction)) << c.name;
    }
    // status still holds 77 after the refusal, so a refused read leaves its output alone and
    // reaches no SDK call.
    TVL_SERVICE_STATUS_ENUM status = 77;
    EXPECT_EQ(kRefused, loggedOut.getNetworkServiceStatus(&status));
    EXPECT_EQ(77u, status);
    EXPECT_EQ(0u, calls("TvlSrv_GetNetServiceStatus"));
    // Virtual networks have no guard: the SDK answers for the session.
    QXPVirtualNetworkList nets;
    // listVirtualNets goes straight to the SDK, which answers for a session that never logged in.
    EXPECT_EQ(TVL_ERR_NOT_CONNECTED_TO_SERVER, loggedOut.listVirtualNets(nets));
}

// The fixture's network service starts out started. Stop, restart, and stop followed by start each
// show in the status read right after them.
TEST_F(NetworksTest, NetworkServiceStatusFollowsItsControl) {
    TVL_SERVICE_STATUS_ENUM status = TSSE_UNKNOWN;
    ASSERT_EQ(0, m_server->getNetworkServiceStatus(&status)) << errorText();
    EXPECT_EQ(TSSE_STARTED, status);
    ASSERT_EQ(0, m_server->stopNetworkService()) << errorText();
    ASSERT_EQ(0, m_server->getNetworkServiceStatus(&status));
    EXPECT_EQ(TSSE_STOPPED, status);
    ASSERT_EQ(0, m_server->restartNetworkService()) << errorText();
    ASSERT_EQ(0, m_server->getNetworkServiceStatus(&status));
    EXPECT_EQ(TSSE_STARTED, status);
    ASSERT_EQ(0, m_server->stopNetworkService());
    ASSERT_EQ(0, m_server->startNetworkService()) << errorText();
    ASSERT_EQ(0, m_server->getNetworkServiceStatus(&status));
    EXPECT_EQ(TSSE_STARTED, status);
}

TEST_F(NetworksTest, DisksOpenLocallyOrKeepNoHandle) {
    const std::string folder = ServerTest::testFolder("disks");
    // The test requires makeFreshFolder to return the empty string before the image is written
    // into the folder.
    const std::string made = qxptest::makeFreshFolder(folder);
    ASSERT_EQ("", made);
    const std::string image = folder + "/disk.hdd";
    // The image only has to exist as a regular file; its content is a few bytes.
    std::ofstream(image) << "image";
    ASSERT_TRUE(std::filesystem::is_regular_file(image)) << "can't write " << image;
    QXP::QXPDisk disk;
    EXPECT_EQ(0, disk.openLocal(image, 8, nullptr)) << errorText();
    // While the disk is open, sim() holds one live virtual-disk handle, and close releases it.
    EXPECT_EQ(1u, sim().GetLiveHandles(THT_VIRTUAL_DISK));
    EXPECT_EQ(0, disk.close());
    EXPECT_EQ(0u, sim().GetLiveHandles(THT_VIRTUAL_DISK));

    // The same object is reused after close. A missing image fails with
    // TVL_ERR_HDD_IMAGE_NOT_FOUND, the error text gets the prefix below, and no handle is left
    // open.
    EXPECT_EQ(TVL_ERR_HDD_IMAGE_NOT_FOUND, disk.openLocal(image + ".missing", 8, nullptr));
    EXPECT_EQ(0, errorText().find("Can't open disk locally. ")) << errorText();
    EXPECT_EQ(0u, sim().GetLiveHandles(THT_VIRTUAL_DISK));
}

}  // namespace

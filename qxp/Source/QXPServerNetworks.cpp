// QXPServer: the server's virtual networks, the host-side virtual network
// adapters of its dispatcher configuration and its network service.
#include "QXPJobCall.h"
#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPVirtualNetworkAdapter.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLNetDevice.h>

#include <algorithm>

namespace QXP {

using detail::JobCall;

// ---------------------------------------------------------------- virtual networks

TVL_RESULT QXPServer::listVirtualNets(std::vector<QXPVirtualNetworkSP>& networks) const {
    // Cleared first, so every early return leaves an empty vector rather than a stale list.
    networks.clear();
    const QXPHandleSP h = handleObject();
    // The job's result parameters hold one handle per virtual network; a negative call.result is
    // returned as is.
    JobCall call(SDK.TvlSrv_GetVirtualNetworkList(h->handle(), 0), "Can't get virtual network list enumerator");
    if (call.result < 0)
        return call.result;
    // A list whose length cannot be read is no empty list.
    int count = 0;
    const TVL_RESULT counted = call.job.resultParamsCount(&count);
    if (counted < 0)
        return counted;
    // The count is capped at MAX_SDK_LIST_ITEMS, so a server reporting more yields only the first
    // MAX_SDK_LIST_ITEMS networks; a negative count runs no iterations and gives an empty list
    // with result 0.
    count = std::min(count, static_cast<int>(QXPSDK::MAX_SDK_LIST_ITEMS));
    for (int i = 0; i < count; ++i)
        networks.push_back(QXPVirtualNetworkSP(new QXPVirtualNetwork(call.job.resultParamHandle(i))));
    return 0;
}

// The network object is built locally, given the bridge's network id and the requested type, and
// handed to the server; the object itself is not returned to the caller.
TVL_RESULT QXPServer::addVirtualNet(QXL::QXLNetBridge& bridge, TVL_NET_VIRTUAL_NETWORK_TYPE type) {
    QXPVirtualNetworkSP network;
    // A failed create returns before any server call is made.
    const TVL_RESULT created = QXPVirtualNetwork::create(network);
    if (created < 0)
        return created;
    // A setter's failure is left to the server, which refuses what it cannot store.
    network->setId(bridge.getNetworkID());
    network->setNetworkType(type);
    const QXPHandleSP h = handleObject();
    const TVL_RESULT result =
        JobCall(SDK.TvlSrv_AddVirtualNetwork(h->handle(), network->handle(), 0), "Can't add Virtual Network").result;
    // Any non-negative server result is reported as 0.
    return result < 0 ? result : 0;
}

TVL_RESULT QXPServer::updateVirtualNet(QXPVirtualNetworkSP network) {
    // A null network fails this check before the session handle is used.
    QXL_CHECK(QXP_COMPONENT, network);
    const QXPHandleSP h = handleObject();
    return JobCall(SDK.TvlSrv_UpdateVirtualNetwork(h->handle(), network->handle(), 0), "Can't update Virtual Network")
        .result;
}

// Deletion goes by id: the whole list is read and the first network whose hasId matches is
// deleted, so a list failure is returned before any delete.
TVL_RESULT QXPServer::delVirtualNet(const std::string& id) {
    QXPVirtualNetworkList networks;
    const TVL_RESULT listed = listVirtualNets(networks);
    if (listed < 0)
        return listed;
    const QXPHandleSP h = handleObject();
    for (const QXPVirtualNetworkSP& network : networks)
        if (network->hasId(id))
            return JobCall(SDK.TvlSrv_DeleteVirtualNetwork(h->handle(), network->handle(), 0),
                           "Can't delete Virtual Network")
                .result;
    // No network matched: a distinct TVL_ERR_INVALID_ARG with its own text, so an unknown id is
    // told apart from a failed list read.
    QXL::setErrorMessage("%s", "Failed to find specified network");
    return TVL_ERR_INVALID_ARG;
}

// ---------------------------------------------------------------- host-side adapters

TVL_RESULT QXPServer::createVirtualNetworkAdapter(QXPHandleSP dispatcherConfig, QXPVirtualNetworkAdapterSP* adapter) {
    QXL_CHECK(QXP_COMPONENT, adapter);
    // An empty handle that the SDK fills through handlePtr on success.
    QXPHandleSP handle = QXPHandle::create(nullptr, false);
    const TVL_RESULT result =
        checkTvlResult(SDK.TvlDispCfg_CreateDispNet(dispatcherConfig ? dispatcherConfig->handle() : nullptr,
                                                    handle->handlePtr()),
                       "Can't create virtual network adapter");
    if (result < 0)
        return result;
    // *adapter is replaced only on success; on failure it keeps whatever it held.
    adapter->reset(new QXPVirtualNetworkAdapter(handle));
    return 0;
}

TVL_RESULT QXPServer::listVirtualNetworkAdapters(QXPHandleSP dispatcherConfig,
                                                 QXPVirtualNetworkAdapterList* adapters) const {
    // The configuration must be present and valid, unlike createVirtualNetworkAdapter, which
    // passes a missing one on.
    QXL_CHECK(QXP_COMPONENT, adapters && dispatcherConfig && dispatcherConfig->isValid());
    adapters->clear();
    int count = 0;
    TVL_RESULT result = SDK.propertyFromSDK(count, SDK.TvlDispCfg_GetDispNetCount, dispatcherConfig->handle(),
                                            "Can't get virtual network adapters count");
    if (result < 0)
        return result;
    // Same cap as for virtual networks; a negative count reads nothing.
    count = std::min(count, static_cast<int>(QXPSDK::MAX_SDK_LIST_ITEMS));
    for (int i = 0; i < count; ++i) {
        QXPHandleSP handle = QXPHandle::create(nullptr, false);
        // Adapters are fetched by index; a failure returns with *adapters still holding those read
        // before it, e.g. a failure at index 2 leaves two entries.
        result = checkTvlResult(
            SDK.TvlDispCfg_GetDispNet(dispatcherConfig->handle(), static_cast<TVL_UINT32>(i), handle->handlePtr()),
            "Can't get virtual network adapter");
        if (result < 0)
            return result;
        adapters->push_back(QXPVirtualNetworkAdapterSP(new QXPVirtualNetworkAdapter(handle)));
    }
    return 0;
}

TVL_RESULT QXPServer::addNetworkAdapter(QXPVirtualNetworkAdapterSP adapter) {
    // The login check comes before the adapter check, so without a session a null adapter is
    // answered as not logged in.
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    QXL_CHECK(QXP_COMPONENT, adapter);
    return JobCall(SDK.TvlSrv_AddNetAdapter(h->handle(), adapter->handle()), "Can't add new Talvane Network Adapter")
        .result;
}

TVL_RESULT QXPServer::updateNetworkAdapter(QXPVirtualNetworkAdapterSP adapter) {
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    QXL_CHECK(QXP_COMPONENT, adapter);
    return JobCall(SDK.TvlSrv_UpdateNetAdapter(h->handle(), adapter->handle()), "Can't update Talvane Network Adapter")
        .result;
}

TVL_RESULT QXPServer::deleteNetworkAdapter(unsigned int index) {
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    // The index goes to the server unchecked; the server decides whether it names an adapter.
    return JobCall(SDK.TvlSrv_DeleteNetAdapter(h->handle(), index), "Can't delete Talvane Network Adapter").result;
}

// ---------------------------------------------------------------- network service

namespace {

// A service job of the session behind the guard.
TVL_RESULT serviceCall(const QXPHandleSP& h, TVL_HANDLE (*start)(TVL_HANDLE), const char* title) {
    // A missing session returns before the start function is called.
    if (!h)
        return QXPServer::kNotLoggedInResult;
    return JobCall(start(h->handle()), title).result;
}

}  // namespace

TVL_RESULT QXPServer::startNetworkService() {
    // The SDK entry point is passed by pointer; serviceCall calls it with the session's raw handle
    // and returns the job's result.
    return serviceCall(guardedHandle(), SDK.TvlSrv_NetServiceStart, "Can't start network service");
}

TVL_RESULT QXPServer::stopNetworkService() {
    return serviceCall(guardedHandle(), SDK.TvlSrv_NetServiceStop, "Can't stop network service");
}

TVL_RESULT QXPServer::restartNetworkService() {
    return serviceCall(guardedHandle(), SDK.TvlSrv_NetServiceRestart, "Can't restart network service");
}

TVL_RESULT QXPServer::getNetworkServiceStatus(TVL_SERVICE_STATUS_ENUM* status) const {
    QXL_CHECK(QXP_COMPONENT, status);
    QXPHandleSP h = guardedHandle();
    if (!h)
        return kNotLoggedInResult;
    const char* const title = "Can't get network service status";
    // The job's result handle is the network service object; the status is read from it, not from
    // the job.
    JobCall call(SDK.TvlSrv_GetNetServiceStatus(h->handle()), title);
    if (call.result < 0)
        return call.result;
    QXPHandleSP result = call.job.resultHandle();
    // A missing result handle reaches the getter as the null handle, so the getter's failure and
    // text become the answer; *status is written only on success.
    return SDK.propertyFromSDK(*status, SDK.TvlNetSvc_GetStatus, result ? result->handle() : nullptr, title);
}

}  // namespace QXP

// Virtual networks of the server, host-side virtual network adapters and
// disk images opened locally: thin wrappers of their SDK objects. Every
// access is one synchronous SDK call; a failure is the SDK's result with the
// error text set from the operation's title.
#pragma once

#include "QXPHandle.h"
#include "QXPServerDevice.h"

#include <QXL/QXLGUID.h>
#include <QXL/QXLUtils.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace QXP {

// One virtual network of the server. Setters change the SDK object only; the
// server session stores it (QXPServer::addVirtualNet / updateVirtualNet).
class QXPVirtualNetwork : private QXL::noncopyable_::noncopyable {
public:
    explicit QXPVirtualNetwork(QXPHandleSP handle) : m_handle(handle) {}

    // The raw SDK handle; null without a handle object.
    TVL_HANDLE handle() const { return m_handle ? m_handle->handle() : nullptr; }

    TVL_RESULT getId(std::string& id) const;
    TVL_RESULT setId(const std::string& id);
    TVL_RESULT getDescription(std::string& description) const;
    TVL_RESULT setDescription(const std::string& description);
    TVL_RESULT getAdapterName(std::string& name) const;
    TVL_RESULT setAdapterName(const std::string& name);
    TVL_RESULT getBoundMacAddress(std::string& mac) const;
    TVL_RESULT setBoundMacAddress(const std::string& mac);
    TVL_RESULT getAdapterIndex(int& index) const;
    TVL_RESULT setAdapterIndex(int index);
    TVL_RESULT getNetworkType(TVL_NET_VIRTUAL_NETWORK_TYPE& type) const;
    TVL_RESULT setNetworkType(TVL_NET_VIRTUAL_NETWORK_TYPE type);

    // True exactly when the id can be read and is `id`.
    bool hasId(const std::string& id) const;
    // A new, empty network object; `network` is left as it was on failure.
    static TVL_RESULT create(boost::shared_ptr<QXPVirtualNetwork>& network);
    // The host adapter the network is bound to, from the server configuration;
    // an empty pointer is first given a device on an empty handle.
    TVL_RESULT getBoundAdapter(QXPHandleSP serverConfig, QXPServerNetworkDeviceSP& device) const;
    // A description for logs, one line per property that can be read.
    void dump(std::ostream& out, QXPHandleSP serverConfig) const;

private:
    QXPHandleSP m_handle;
};

// One host-side virtual network adapter of a dispatcher configuration.
class QXPVirtualNetworkAdapter : private QXL::noncopyable_::noncopyable {
public:
    // The handle must be empty or a host-side adapter (fatal otherwise).
    explicit QXPVirtualNetworkAdapter(QXPHandleSP handle);

    TVL_HANDLE handle() const { return m_handle ? m_handle->handle() : nullptr; }

    // Getters take an output pointer, which must be given.
    TVL_RESULT getIndex(int* index) const;
    TVL_RESULT setIndex(int index);
    TVL_RESULT getSysName(std::string* name) const;
    TVL_RESULT setSysName(const std::string& name);
    TVL_RESULT getFriendlyName(std::string* name) const;
    TVL_RESULT setFriendlyName(const std::string& name);
    TVL_RESULT getNetworkType(TVL_NET_ADAPTER_EMULATED_TYPE* type) const;
    TVL_RESULT setNetworkType(TVL_NET_ADAPTER_EMULATED_TYPE type);
    TVL_RESULT isDHCPEnabled(bool* enabled) const;
    TVL_RESULT setDHCPEnabled(bool enabled);
    TVL_RESULT isEnabled(bool* enabled) const;
    TVL_RESULT setEnabled(bool enabled);
    TVL_RESULT getUuid(QXL::QXLGUIDBase* uuid) const;
    // Start address, end address, mask, in this order; the first failure stops
    // the sequence (what was read or set before it stays).
    TVL_RESULT getDHCPScope(std::string* start, std::string* end, std::string* mask) const;
    TVL_RESULT setDHCPScope(const std::string& start, const std::string& end, const std::string& mask);
    // Removes the adapter from its dispatcher configuration.
    TVL_RESULT remove();

private:
    QXPHandleSP m_handle;
};

typedef boost::shared_ptr<QXPVirtualNetwork> QXPVirtualNetworkSP;
typedef std::vector<QXPVirtualNetworkSP> QXPVirtualNetworkList;
typedef boost::shared_ptr<QXPVirtualNetworkAdapter> QXPVirtualNetworkAdapterSP;
typedef std::vector<QXPVirtualNetworkAdapterSP> QXPVirtualNetworkAdapterList;

// A disk image opened in this process, used to test that an image opens.
class QXPDisk : private QXL::noncopyable_::noncopyable {
public:
    QXPDisk() {}
    ~QXPDisk() { close(); }

    // Opens the image; on failure no handle is kept. The SDK's result.
    TVL_RESULT openLocal(const std::string& path, unsigned int flags, void* state);
    // As openLocal, but a failure sets no error text and logs nothing: for a
    // caller that only asks whether the image opens and reports it itself.
    TVL_RESULT probeLocal(const std::string& path, unsigned int flags);
    // Drops the handle (the last reference closes the SDK disk); 0.
    TVL_RESULT close();

private:
    QXPHandleSP m_handle;
};

}  // namespace QXP

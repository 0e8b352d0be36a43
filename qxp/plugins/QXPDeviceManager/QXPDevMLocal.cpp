/*
 * Lists host devices class by class through listClass, which filters each server record with
 * classWanted and selects. createVMDevice is forwarded to the environment manager. The C entry
 * points register the device manager's two local factories once, guarded by g_registered, and
 * unregister them in the same order.
 */
#include "QXPDevMLocal.h"

#include "QXPBasicFunctionalityLocal.h"
#include "QXPEnvMLocal.h"
#include "QXPSdkLocalFactory.h"
#include "QXPServer.h"
#include "QXPServerDevice.h"

#include <QXPFunctionality/QXPCommonDevice.h>
#include <QXPFunctionality/QXPLibFunctionality.h>

#include <QXL/QXLDebug.h>
#include <QXL/QXLFunctional.h>

#include <typeinfo>

namespace QXP {

namespace {

// Set only after init has registered both factories. It makes a repeated init, or a fini without
// an init, return 0 without doing anything.
bool g_registered = false;

// The server's list of one device class.
typedef TVL_RESULT (QXPServer::*DeviceQuery)(QXPServerDeviceList*) const;

// Whether the filter asks for class C at all.
template <class C>
bool classWanted(const QXL::QXLDeviceList& filter)
{
    if (filter.devices.empty())
        return true;
    // dynamic_cast also accepts an element of a class derived from C, while selects demands the
    // exact class. Such an element makes C queried but selects none of its records.
    for (const QXL::QXLCommonDeviceSP& element : filter.devices)
        if (dynamic_cast<const C*>(element.get()) != nullptr)
            return true;
    return false;
}

// Whether a filter element selects the record: an element of exactly the
// record's class whose system name is empty or the record's.
bool selects(const QXL::QXLCommonDeviceSP& element, const QXPCommonDevice& record)
{
    // An element not derived from QXPCommonDevice never selects anything.
    const QXPCommonDevice* wanted = dynamic_cast<const QXPCommonDevice*>(element.get());
    if (wanted == nullptr || typeid(*wanted) != typeid(record))
        return false;
    return wanted->sysName.empty() || wanted->sysName == record.sysName;
}

// The list step of class C: false when the server query or a name read fails.
template <class C>
bool listClass(QXL::QXLDeviceList* out, const QXL::QXLDeviceList& filter, DeviceQuery query, bool soundNames)
{
    if (!classWanted<C>(filter))
        return true;
    QXPServerDeviceList devices;
    // A negative result stops the whole listing; out keeps the classes already appended.
    if ((QXPEnvMLocal::localServer().*query)(&devices) < 0)
        return false;
    for (const QXPServerDeviceSP& device : devices) {
        boost::shared_ptr<C> record(new C());
        if (device->getSysName(record->sysName) < 0 || device->getFriendlyName(record->friendlyName) < 0)
            return false;
        // Done before filtering, so a filter's system name for a sound class is compared with the
        // friendly name.
        if (soundNames)
            record->sysName = record->friendlyName;
        if (filter.devices.empty()) {
            out->devices.push_back(record);
            continue;
        }
        // The break appends a record once even when several elements select it. For example, an
        // element with an empty name and one with the record's own name both match.
        for (const QXL::QXLCommonDeviceSP& element : filter.devices) {
            if (selects(element, *record)) {
                out->devices.push_back(record);
                break;
            }
        }
    }
    return true;
}

}  // namespace

QXPDevMLocal::QXPDevMLocal(QXL::QXLAccessProviderSP access)
    : QXL::QXLRequestModificatorLocal<QXL::QXLDevM>(access)
{
}

QXPDevMLocal::~QXPDevMLocal() = default;

int QXPDevMLocal::listDevice(QXL::QXLDeviceList* out, const QXL::QXLDeviceList& filter)
{
    QXL_CHECK("QXPDeviceManagerLocal", out != nullptr);
    // Cleared even when a later step fails.
    out->devices.clear();
    // && short-circuits: after the first failing class, no further class is queried.
    const bool ok = listClass<QXPSerialPortDevice>(out, filter, &QXPServer::getSerialPorts, false) &&
                    listClass<QXPParallelPortDevice>(out, filter, &QXPServer::getParallelPorts, false) &&
                    listClass<QXPPrinterDevice>(out, filter, &QXPServer::getPrinters, false) &&
                    listClass<QXPOpticalDiskDevice>(out, filter, &QXPServer::getOpticalDisks, false) &&
                    listClass<QXPHardDiskDevice>(out, filter, &QXPServer::getHardDisks, false) &&
                    listClass<QXPFloppyDiskDevice>(out, filter, &QXPServer::getFloppyDisks, false) &&
                    listClass<QXPSoundOutputDevice>(out, filter, &QXPServer::getSoundOutputDevices, true) &&
                    listClass<QXPSoundMixerDevice>(out, filter, &QXPServer::getSoundMixerDevices, true);
    return ok ? 0 : -1;
}

int QXPDevMLocal::createVMDevice(boost::shared_ptr<QXPVMDevice> device)
{
    // A fresh environment manager with an empty access provider, not this object's.
    QXPEnvMLocal env{QXL::QXLAccessProviderSP()};
    return env.createVMDevice(device);
}

// Not supported on this host: answered at once, arguments untouched.
int QXPDevMLocal::getMounts(const QXL::QXLEID&, std::vector<QXL::QXLDevMountInfo>*) { return -424; }
int QXPDevMLocal::getInfo(QXL::QXLDeviceInfo*) { return -424; }
int QXPDevMLocal::newMount(const QXL::QXLEID&, const QXL::QXLDevMountInfo&) { return -424; }
int QXPDevMLocal::unmount(const QXL::QXLEID&, const QXL::QXLDevMountInfo&) { return -424; }
int QXPDevMLocal::createDrive(const QXL::QXLEID&, const QXL::QXLDevMountInfo&, std::string*) { return -424; }
int QXPDevMLocal::deleteDrive(const QXL::QXLEID&, const QXL::QXLDevMountInfo&) { return -424; }
int QXPDevMLocal::resizeDrive(const QXL::QXLEID&, const QXL::QXLDevMountInfo&) { return -424; }
int QXPDevMLocal::formatDrive(const std::string&, const std::string&, const std::string&, long long) { return -424; }
int QXPDevMLocal::forwardDevice(const QXL::QXLForwardDevice&) { return -424; }
int QXPDevMLocal::removeForward(const QXL::QXLForwardDevice&, bool) { return -424; }
int QXPDevMLocal::listForward(std::vector<QXL::QXLForwardDevice>*, const QXL::QXLEID&) { return -424; }

}  // namespace QXP

using namespace QXP;

extern "C" int initQXPDeviceManagerLocal()
{
    if (g_registered)
        return 0;
    // The framework kit gets the SDK-guarded factory, which yields no functional while the SDK is
    // not loaded. The plug-in kit gets a plain factory of QXPDevMLocal with no SDK check here.
    boost::shared_ptr<QXL::QXLFunctionalFactoryLocal<QXL::QXLDevMSP>> guarded(
        new QXPSdkLocalFactory<QXL::QXLDevMSP, QXPDevMLocal>());
    QXL::QXLLibFunctionality::kit()->getDevMMultiplexer()->registerLocalFactory(guarded, kFactoryKey);
    boost::shared_ptr<QXL::QXLFunctionalFactoryLocal<QXPDevMSP>> plain(
        new QXL::QXLFunctionalFactoryLocalImpl<QXPDevMSP, QXPDevMLocal>());
    QXPLibFunctionality::kit()->getQXPDevMMultiplexer()->registerLocalFactory(plain, kFactoryKey);
    // The registration calls' results are not read; the flag is set either way.
    g_registered = true;
    return 0;
}

extern "C" int finiQXPDeviceManagerLocal()
{
    if (!g_registered)
        return 0;
    // Same order as init: the framework kit first, then the plug-in kit.
    QXL::QXLLibFunctionality::kit()->getDevMMultiplexer()->unregisterLocalFactory(kFactoryKey);
    QXPLibFunctionality::kit()->getQXPDevMMultiplexer()->unregisterLocalFactory(kFactoryKey);
    g_registered = false;
    return 0;
}

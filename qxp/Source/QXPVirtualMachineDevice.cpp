/*
 * Implements the VM device and boot-entry wrappers on top of the SDK. Each method hands the stored
 * handle to SDK calls, either directly, through the propertyFromSDK/propertyToSDK helpers, or
 * through string-list helpers that build or walk an SDK list. Image creation, resizing and disk
 * conversion start SDK jobs and block in waitImageJob, which forwards job events to a progress
 * reporter only when a VM with a server and a reporter are both present. Resizing may first run an
 * image-information job to decide whether the file-system resize bit can stay set. Disk conversion
 * first translates the device's interface and stack index into a VM-wide bit mask, and refuses to
 * start when no bit can be formed.
 */
#include "QXPVirtualMachineDevice.h"

#include "QXPEvent.h"
#include "QXPEventWaiter.h"
#include "QXPJob.h"
#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>

#include <boost/make_shared.hpp>

#include <climits>
#include <cstdint>

namespace QXP {

namespace {

// Sentinel kind returned by type() when TvlVmDev_GetType fails, so callers get a fixed value
// instead of an unset one.
const TVL_DEVICE_TYPE kNoDeviceType = 23;
// Mask that setNetAddresses appends to an address that has no mask and contains no ':'.
const char kDefaultMask[] = "255.255.255.0";

// Image-job flags (their meaning is the SDK's).
const TVL_UINT32 kImageInfoFlags = 0x1000;
// Flags of the information-only ResizeImage job that resizeImageFile runs to learn whether
// file-system resizing is offered.
const TVL_UINT32 kImageInfoResizeFlags = 0x1800;
// Bit of the caller's resize flags that asks for the file system to be resized too;
// resizeImageFile clears it when the image info lacks kResizeSupported.
const int kResizeFileSystemBit = 0x800;
// ORed into the flags of every resize and conversion job this file starts.
const int kJobFlagsBit = 0x4;
// Exact text searched for in the image-info result; any other spelling or value counts as
// unsupported.
const char kResizeSupported[] = "<ResizeSupported>1</ResizeSupported>";
// Error title shared by every image-information job, whichever flags it runs with.
const char kImageInfoTitle[] = "Can't get Virtual Machine device image file info";

// Progress event types that restart the wait of their operation.
const TVL_EVENT_TYPE kCreateImageProgress = 100509;
const TVL_EVENT_TYPE kResizeImageProgress = 100055;
const TVL_EVENT_TYPE kConvertDiskProgress = 100062;

// An SDK handle (a list) released on every path.
QXPHandleSP owned(TVL_HANDLE h) { return QXPHandle::create(h, false); }

// Waits for an updated job; with both a VM and a reporter, the job's events
// on the VM's server reach the reporter and events of `progressType` restart
// the wait.
TVL_RESULT waitImageJob(QXPUpdatedJob& job, QXPVirtualMachine* vm, QXPJobProgressReporter* reporter,
                        TVL_EVENT_TYPE progressType, int waitTime) {
    // A null VM, or a VM without a server, falls back to a wait that reports nothing.
    QXPServerSP server = vm ? vm->server() : QXPServerSP();
    if (!server || !reporter)
        return job.wait(nullptr, waitTime);
    // The handler filters the server's events down to this job and hands them to the reporter; it
    // lives only until this function returns, so forwarding covers just this one wait.
    Event::Handler::FilterT<Event::Filter::Job> handler(*server, *reporter, Event::Filter::Job(job));
    // Subscribed before the wait starts, so events of progressType that arrive during the wait can
    // restart it.
    handler.subscribe(&job, progressType);
    return job.wait(reporter, waitTime);
}

// Runs an image-information job; its result text into *text.
TVL_RESULT imageInfoText(TVL_HANDLE device, TVL_UINT32 flags, std::string* text) {
    // The information query is a ResizeImage job with size 0; the flags select what it reports.
    QXPUpdatedJob job(owned(SDK.TvlVmDev_ResizeImage(device, 0, flags)), kImageInfoTitle, nullptr);
    // Waited with wait time 0 and no reporter, so no progress is forwarded.
    const TVL_RESULT result = job.wait(nullptr, 0);
    if (result < 0)
        return result;
    // The job's result text is read only after a successful wait.
    return job.resultString(text);
}

// Sends texts as an SDK string list through `setter`.
template <class Texts>
TVL_RESULT sendTexts(const Texts& texts, TVL_RESULT (*setter)(TVL_HANDLE, TVL_HANDLE), TVL_HANDLE device,
                     const char* title) {
    TVL_HANDLE raw = nullptr;
    TVL_RESULT result = checkTvlResult(SDK.TvlApi_CreateStringsList(&raw), "Can't create string list");
    // Wrapped before the result is checked, so the list is released even when creation failed.
    QXPHandleSP list = owned(raw);
    if (result < 0)
        return result;
    for (const std::string& text : texts) {
        // The first item that cannot be added ends the send, and the setter is then never called.
        result = checkTvlResult(SDK.TvlStrList_AddItem(list->handle(), text.c_str()), "Can't add item to list");
        if (result < 0)
            return result;
    }
    // The device receives the whole list in one setter call; an empty container sends an empty
    // list.
    return checkTvlResult(setter(device, list->handle()), title);
}

// Reads an SDK string list through `getter`; each item goes to `take`.
template <class Take>
TVL_RESULT readTexts(TVL_RESULT (*getter)(TVL_HANDLE, TVL_HANDLE*), TVL_HANDLE device, const char* title,
                     Take take) {
    TVL_HANDLE raw = nullptr;
    TVL_RESULT result = checkTvlResult(getter(device, &raw), title);
    // Wrapped before the check, as in sendTexts, so a failed getter still releases whatever handle
    // it returned.
    QXPHandleSP list = owned(raw);
    if (result < 0)
        return result;
    TVL_UINT32 count = 0;
    result = checkTvlResult(SDK.TvlStrList_GetItemsCount(list->handle(), &count), "Can't get items count");
    if (result < 0)
        return result;
    // Items beyond MAX_SDK_LIST_ITEMS are ignored, which bounds the loop even for a huge reported
    // count.
    for (TVL_UINT32 i = 0; i < count && i < QXPSDK::MAX_SDK_LIST_ITEMS; ++i) {
        std::string item;
        // A failing item aborts the read; the callers then discard the items already passed to
        // take, because they store results only when the return value is non-negative.
        result = SDK.propertyFromSDK(item, SDK.TvlStrList_GetItem, list->handle(), i, "Can't get string item");
        if (result < 0)
            return result;
        take(item);
    }
    return 0;
}

// A plain job (connect, disconnect) with the default wait time.
TVL_RESULT runPlainJob(TVL_HANDLE job, const char* title, QXPJobProgressReporter* reporter) {
    // The job handle is owned by waited, so it is released when waited goes out of scope, whatever
    // the wait returns.
    QXPJob waited(owned(job), title, nullptr);
    return waited.wait(reporter, 0);
}

}  // namespace

namespace detail {

// Example: SCSI (1) at stack index 2 gives 16 << 2 = 64, while SATA (2) at index 12 gives 0x100000
// << 12 = 2^32, which does not fit in 32 bits and yields 0.
TVL_UINT32 diskMask(TVL_MASS_STORAGE_INTERFACE_TYPE interfaceType, int stackIndex) {
    // The shift is done in 64 bits so that an overflow of the 32-bit mask can be detected instead
    // of silently wrapping.
    uint64_t base = 0;
    switch (interfaceType) {
        case 0: base = 1; break;
        case 1: base = 16; break;
        case 2: base = 0x100000; break;
        default: return 0;
    }
    // Rejected before shifting: even IDE's base 1 shifted by 32 no longer fits in 32 bits.
    if (stackIndex < 0 || stackIndex >= 32)
        return 0;
    const uint64_t mask = base << stackIndex;
    return mask > UINT32_MAX ? 0 : static_cast<TVL_UINT32>(mask);
}

// Example: "<CurrentSize>2048</CurrentSize>" finds the closing tag, walks back to the '>' of the
// opening tag and reads 2048.
int parseCurrentSize(const std::string& info) {
    const size_t end = info.find("</CurrentSize>");
    // end == 0 is excluded because end - 1 would wrap around below.
    if (end == std::string::npos || end == 0)
        return 0;
    const size_t start = info.rfind('>', end - 1);
    if (start == std::string::npos)
        return 0;
    long long size = 0;
    // Digits are read only up to the first non-digit, so "12 MB" gives 12, and text that starts
    // with a non-digit gives 0.
    for (size_t i = start + 1; i < end && info[i] >= '0' && info[i] <= '9'; ++i) {
        size = size * 10 + (info[i] - '0');
        // Checked after every digit, so size never exceeds INT_MAX * 10 + 9 and cannot overflow
        // long long.
        if (size > INT_MAX)
            return 0;  // no size the server could mean
    }
    return static_cast<int>(size);
}

// Example: "001122334455" gains ':' at 2, 5, 8, 11 and 14, giving "00:11:22:33:44:55"; an odd
// leftover stays unpaired, so "ABC" gives "AB:C".
std::string macWithColons(const std::string& digits) {
    std::string mac = digits;
    // pos advances by 3 because each insertion lengthens the string by one, which keeps pos just
    // past the next pair.
    for (size_t pos = 2; pos < mac.size(); pos += 3)
        mac.insert(pos, 1, ':');
    return mac;
}

}  // namespace detail

// ---------------------------------------------------------------- device

QXPVirtualMachineDevice::QXPVirtualMachineDevice(QXPHandleSP handle) : m_handle(handle) {
    // A null handle is fatal here, so every later handle() call can dereference m_handle.
    QXL_CHECK(QXP_COMPONENT, m_handle);
}

TVL_RESULT QXPVirtualMachineDevice::create(TVL_DEVICE_TYPE type, QXPVirtualMachineDeviceSP* out) {
    QXL_CHECK(QXP_COMPONENT, out);
    TVL_HANDLE raw = nullptr;
    const TVL_RESULT result =
        checkTvlResult(SDK.TvlVmDev_Create(type, &raw), "Can't create virtual machine device");
    if (result < 0) {
        // Cleared so that the caller never keeps a device from an earlier call after a failure.
        out->reset();
        return result;
    }
    *out = boost::make_shared<QXPVirtualMachineDevice>(owned(raw));
    return result;
}

TVL_DEVICE_TYPE QXPVirtualMachineDevice::type() const {
    TVL_DEVICE_TYPE type = kNoDeviceType;
    // Only the SDK's status is checked; on failure the sentinel is returned and this method sets
    // no error text.
    if (SDK.TvlVmDev_GetType(handle(), &type) < 0)
        return kNoDeviceType;
    return type;
}

TVL_RESULT QXPVirtualMachineDevice::remove() {
    return checkTvlResult(SDK.TvlVmDev_Remove(handle()), "Can't remove virtual machine device");
}

// Expands to a const getter that fills *value through propertyFromSDK; the .def file picks this
// macro for read-only entries and QXP_VMDEV for read-write ones.
#define QXP_VMDEV_READ(T, get, sdkGet, getTitle)                                  \
    TVL_RESULT QXPVirtualMachineDevice::get(T* value) const {                     \
        QXL_CHECK(QXP_COMPONENT, value);                                             \
        return SDK.propertyFromSDK(*value, SDK.sdkGet, handle(), getTitle);       \
    }
// Reuses the read-only expansion and adds a setter through propertyToSDK, so each read-write entry
// yields both methods.
#define QXP_VMDEV(T, get, set, sdkGet, sdkSet, getTitle, setTitle)                \
    QXP_VMDEV_READ(T, get, sdkGet, getTitle)                                      \
    TVL_RESULT QXPVirtualMachineDevice::set(const T& value) {                     \
        return SDK.propertyToSDK<T>(value, SDK.sdkSet, handle(), setTitle);        \
    }
#include "QXPVirtualMachineDeviceSettings.def"
#undef QXP_VMDEV
#undef QXP_VMDEV_READ

TVL_RESULT QXPVirtualMachineDevice::getMacAddress(std::string* mac) const {
    QXL_CHECK(QXP_COMPONENT, mac);
    const TVL_RESULT result = SDK.propertyFromSDK(*mac, SDK.TvlVmDevNet_GetMacAddress, handle(),
                                                  "Can't get virtual machine network device MAC address");
    // Only a successful read is reformatted; after a failed read *mac stays as propertyFromSDK
    // left it.
    if (result >= 0)
        *mac = detail::macWithColons(*mac);
    return result;
}

TVL_RESULT QXPVirtualMachineDevice::setMacAddress(const std::string& mac) {
    std::string digits;
    // Removes every ':' and keeps all other characters, so "00:11:22:33:44:55" is sent as
    // "001122334455", while other separators such as '-' pass through unchanged.
    for (char c : mac)
        if (c != ':')
            digits += c;
    return checkTvlResult(SDK.TvlVmDevNet_SetMacAddress(handle(), digits.c_str()),
                          "Can't set virtual machine network adapter MAC address");
}

TVL_RESULT QXPVirtualMachineDevice::getNetAddresses(
    QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>>* addresses) const {
    QXL_CHECK(QXP_COMPONENT, addresses);
    std::vector<QXL::QXLIPAddress> read;
    const TVL_RESULT result = readTexts(SDK.TvlVmDevNet_GetNetAddresses, handle(),
                                        "Can't get virtual machine network device ip addresses",
                                        [&](const std::string& item) {
                                            const size_t slash = item.find('/');
                                            if (slash == std::string::npos || slash == 0)
                                                return;  // no address: nothing to report
                                            read.emplace_back(item.substr(0, slash), item.substr(slash + 1));
                                        });
    // An empty or fully skipped list leaves *addresses unspecified, and a failed read drops any
    // items gathered before the failure.
    if (result >= 0 && !read.empty())
        addresses->set(read);
    return result;
}

TVL_RESULT QXPVirtualMachineDevice::setNetAddresses(
    const QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>>& addresses) {
    // An unspecified property returns success without contacting the SDK.
    if (!addresses.isSpecified())
        return 0;
    std::vector<std::string> items;
    for (const QXL::QXLIPAddress& a : addresses.get()) {
        // A missing mask is the usual one of the address's family.
        const std::string mask =
            !a.mask.empty() ? a.mask : a.address.find(':') != std::string::npos ? std::string("64") : kDefaultMask;
        items.push_back(a.address + "/" + mask);
    }
    return sendTexts(items, SDK.TvlVmDevNet_SetNetAddresses, handle(),
                     "Can't set virtual machine network device ip addresses");
}

TVL_RESULT QXPVirtualMachineDevice::getDnsServers(QXL::QXLOptionalProperty<std::vector<std::string>>* servers) const {
    QXL_CHECK(QXP_COMPONENT, servers);
    std::vector<std::string> read;
    const TVL_RESULT result =
        readTexts(SDK.TvlVmDevNet_GetDnsServers, handle(), "Can't get virtual machine network device dns servers",
                  [&](const std::string& item) { read.push_back(item); });
    // As with addresses, the property is specified only after a successful, non-empty read.
    if (result >= 0 && !read.empty())
        servers->set(read);
    return result;
}

TVL_RESULT QXPVirtualMachineDevice::setDnsServers(const QXL::QXLOptionalProperty<std::vector<std::string>>& servers) {
    if (!servers.isSpecified())
        return 0;
    // A specified but empty vector still reaches the SDK, as an empty list.
    return sendTexts(servers.get(), SDK.TvlVmDevNet_SetDnsServers, handle(),
                     "Can't set virtual machine network device dns servers");
}

TVL_RESULT QXPVirtualMachineDevice::getSearchDomains(QXL::QXLOptionalProperty<std::set<std::string>>* domains) const {
    QXL_CHECK(QXP_COMPONENT, domains);
    std::set<std::string> read;
    const TVL_RESULT result = readTexts(SDK.TvlVmDevNet_GetSearchDomains, handle(),
                                        "Can't get virtual machine network device search domains",
                                        [&](const std::string& item) { read.insert(item); });
    if (result >= 0 && !read.empty())
        domains->set(read);
    return result;
}

TVL_RESULT QXPVirtualMachineDevice::setSearchDomains(const QXL::QXLOptionalProperty<std::set<std::string>>& domains) {
    if (!domains.isSpecified())
        return 0;
    return sendTexts(domains.get(), SDK.TvlVmDevNet_SetSearchDomains, handle(),
                     "Can't set virtual machine network device search domains");
}

// ---------------------------------------------------------------- image jobs

TVL_RESULT QXPVirtualMachineDevice::createImageFile(QXPVirtualMachine* vm, QXPJobProgressReporter* reporter,
                                                    bool recreate) const {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "[%s] Creating VM device image file", "createImageFile");
    // Uses the same wait-time class as resizing and conversion.
    const int waitTime = SDK.getWaitTime(QXPSDK::WAIT_CREATE_IMAGE);
    // recreate maps to 1 or 0; the third argument is always 1.
    QXPUpdatedJob job(owned(SDK.TvlVmDev_CreateImage(handle(), recreate ? 1 : 0, 1)),
                      "Can't create Virtual Machine device image file", nullptr);
    return waitImageJob(job, vm, reporter, kCreateImageProgress, waitTime);
}

TVL_RESULT QXPVirtualMachineDevice::getImageInfo(DiskImageInfo& info) const {
    // Reset first, so a failed query leaves 0 rather than an earlier value.
    info.currentSize = 0;
    std::string text;
    const TVL_RESULT result = imageInfoText(handle(), kImageInfoFlags, &text);
    if (result < 0)
        return result;
    // A result text without a readable size still counts as success, with currentSize 0.
    info.currentSize = detail::parseCurrentSize(text);
    return 0;
}

TVL_RESULT QXPVirtualMachineDevice::getDiskSizeEx(int& size) const {
    // Zeroed first, so a failed read reports 0.
    size = 0;
    TVL_RESULT result = getDiskSize(&size);
    // A configured nonzero size is returned directly; only a successful read of 0 triggers the
    // image query.
    if (result < 0 || size != 0)
        return result;
    DiskImageInfo info;
    result = getImageInfo(info);
    if (result >= 0)
        size = info.currentSize;
    return result;
}

TVL_RESULT QXPVirtualMachineDevice::resizeImageFile(QXPVirtualMachine* vm, int size, int flags,
                                                    QXPJobProgressReporter* reporter) const {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Resizing VM device image file, flags: %d", flags);
    if (flags & kResizeFileSystemBit) {
        std::string text;
        const TVL_RESULT result = imageInfoText(handle(), kImageInfoResizeFlags, &text);
        if (result < 0)
            return result;
        // Missing support silently drops the file-system part, and the image resize still runs.
        if (text.find(kResizeSupported) == std::string::npos)
            flags &= ~kResizeFileSystemBit;
    }
    const int waitTime = SDK.getWaitTime(QXPSDK::WAIT_CREATE_IMAGE);
    // size and flags are passed to the SDK as unsigned values, with kJobFlagsBit always added.
    QXPUpdatedJob job(owned(SDK.TvlVmDev_ResizeImage(handle(), static_cast<TVL_UINT32>(size),
                                                     static_cast<TVL_UINT32>(flags | kJobFlagsBit))),
                      "Can't resize Virtual Machine device image file", nullptr);
    return waitImageJob(job, vm, reporter, kResizeImageProgress, waitTime);
}

TVL_RESULT QXPVirtualMachineDevice::convertDisk(QXPVirtualMachine& vm, int flags,
                                                QXPJobProgressReporter* reporter) const {
    TVL_MASS_STORAGE_INTERFACE_TYPE interfaceType = 0;
    // Both reads must succeed before any job starts; either failure returns its SDK result.
    TVL_RESULT result = getInterfaceType(&interfaceType);
    if (result < 0)
        return result;
    int stackIndex = 0;
    result = getStackIndex(&stackIndex);
    if (result < 0)
        return result;
    const int waitTime = SDK.getWaitTime(QXPSDK::WAIT_CREATE_IMAGE);
    // A disk the mask cannot name would convert nothing (or other disks).
    const TVL_UINT32 mask = detail::diskMask(interfaceType, stackIndex);
    if (mask == 0) {
        QXL::setErrorMessage("%s. %s", "Can't change type of a disk of a Virtual Machine",
                             "The disk's interface or position cannot be named");
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Disk conversion refused: interface %u, stack index %d",
                                   interfaceType, stackIndex);
        // Returned without any SDK call, so the message set above is the only description of the
        // refusal.
        return TVL_RESULT_CODE(0x80000009u);
    }
    QXPUpdatedJob job(owned(SDK.TvlVm_ConvertDisks(vm.handle(), mask, static_cast<TVL_UINT32>(flags | kJobFlagsBit))),
                      "Can't change type of a disk of a Virtual Machine", nullptr);
    // The VM is handed on only together with a reporter, since waitImageJob needs both for
    // progress.
    return waitImageJob(job, reporter ? &vm : nullptr, reporter, kConvertDiskProgress, waitTime);
}

TVL_RESULT QXPVirtualMachineDevice::connect(QXPJobProgressReporter* reporter) {
    // The job handle from the SDK goes straight into runPlainJob, which owns it and waits for it.
    return runPlainJob(SDK.TvlVmDev_Connect(handle()), "Can't connect virtual machine device", reporter);
}

TVL_RESULT QXPVirtualMachineDevice::disconnect(QXPJobProgressReporter* reporter) {
    return runPlainJob(SDK.TvlVmDev_Disconnect(handle()), "Can't disconnect virtual machine device", reporter);
}

// ---------------------------------------------------------------- boot entry

QXPVirtualMachineBootDevice::QXPVirtualMachineBootDevice(QXPHandleSP handle) : m_handle(handle) {
    // A null handle is fatal, as for the device class.
    QXL_CHECK(QXP_COMPONENT, m_handle);
}

TVL_RESULT QXPVirtualMachineBootDevice::getType(TVL_DEVICE_TYPE* type) const {
    QXL_CHECK(QXP_COMPONENT, type);
    // Each boot-entry accessor maps one property to one SDK getter or setter with its own error
    // title; every getter requires a non-null output.
    return SDK.propertyFromSDK(*type, SDK.TvlBootDev_GetType, handle(), "Can't get boot device type");
}
TVL_RESULT QXPVirtualMachineBootDevice::setType(TVL_DEVICE_TYPE type) {
    return SDK.propertyToSDK(type, SDK.TvlBootDev_SetType, handle(), "Can't set VM boot device type");
}
TVL_RESULT QXPVirtualMachineBootDevice::getIndex(int* index) const {
    QXL_CHECK(QXP_COMPONENT, index);
    return SDK.propertyFromSDK(*index, SDK.TvlBootDev_GetIndex, handle(), "Can't get boot device index");
}
TVL_RESULT QXPVirtualMachineBootDevice::setIndex(int index) {
    return SDK.propertyToSDK(index, SDK.TvlBootDev_SetIndex, handle(), "Can't set VM boot device index");
}
TVL_RESULT QXPVirtualMachineBootDevice::getSequenceIndex(int* index) const {
    QXL_CHECK(QXP_COMPONENT, index);
    return SDK.propertyFromSDK(*index, SDK.TvlBootDev_GetSequenceIndex, handle(),
                               "Can't get boot device sequenceIndex");
}
TVL_RESULT QXPVirtualMachineBootDevice::setSequenceIndex(int index) {
    return SDK.propertyToSDK(index, SDK.TvlBootDev_SetSequenceIndex, handle(),
                             "Can't set VM boot device sequence index");
}
TVL_RESULT QXPVirtualMachineBootDevice::isInUse(bool* inUse) const {
    QXL_CHECK(QXP_COMPONENT, inUse);
    return SDK.propertyFromSDK(*inUse, SDK.TvlBootDev_IsInUse, handle(), "Can't get boot device 'in use' flag");
}
TVL_RESULT QXPVirtualMachineBootDevice::setInUse(bool inUse) {
    return SDK.propertyToSDK(inUse, SDK.TvlBootDev_SetInUse, handle(), "Can't set VM boot device 'in use' flag");
}
TVL_RESULT QXPVirtualMachineBootDevice::remove() {
    // The SDK result is checked and returned; the wrapper keeps its handle afterwards.
    return checkTvlResult(SDK.TvlBootDev_Remove(handle()), "Can't remove VM boot device");
}

}  // namespace QXP

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPTypesMessage.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLReader.h>
#include <QXL/QXLWriter.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <iterator>
#include <limits>

namespace QXP {

QXPEnvConfig::QXPEnvConfig(const QXL::QXLMessageIterator* it) : QXL::QXLVEnvConfig(it) {}

QXPEnvConfig::QXPEnvConfig(const QXL::QXLEnvConfig& config) : QXL::QXLVEnvConfig(config) {}

QXPEnvConfig::QXPEnvConfig(const QXPEnvConfig& other) : QXL::QXLVEnvConfig(other) {}

QXPEnvConfig::~QXPEnvConfig() = default;

int QXPEnvConfig::compare(const QXL::QXLEnvConfig& other) const { return isEqual(other) ? 0 : 1; }

namespace {

const long long kIntMax = std::numeric_limits<int>::max();

// The numbers a request may give a VM and the whole numbers each takes. The
// enumerations take the host's codes: access_for_others 0 to 3,
// app_in_dock_mode, auto_start, auto_stop, cpu_accel_level, dock_icon_type,
// start_login_mode, vnc_mode and the two priorities 0 to 2, cpu_mode 0 (32
// bits) and 1 (64 bits), window_mode 0 (a window) and 1 (full screen).
const std::vector<QXPEnvConfig::NumberRange> kNumberRanges = {
    {QXPEnvConfig::ID_ACCESS_FOR_OTHERS, "access_for_others", 0, 3, nullptr},
    {QXPEnvConfig::ID_APP_IN_DOCK_MODE, "app_in_dock_mode", 0, 2, nullptr},
    {QXPEnvConfig::ID_AUTO_START, "auto_start", 0, 2, nullptr},
    {QXPEnvConfig::ID_AUTO_START_DELAY, "auto_start_delay", 0, 86400, nullptr},
    {QXPEnvConfig::ID_AUTO_STOP, "auto_stop", 0, 2, nullptr},
    {QXPEnvConfig::ID_BACKGROUND_PRIORITY, "background_priority", 0, 2, nullptr},
    {QXPEnvConfig::ID_CPU_ACCEL_LEVEL, "cpu_accel_level", 0, 2, nullptr},
    {QXPEnvConfig::ID_CPU_COUNT, "cpu_count", 1, 64, nullptr},
    {QXPEnvConfig::ID_CPU_LIMIT, "cpu_limit", 0, 100, nullptr},
    {QXPEnvConfig::ID_CPU_LIMIT_MHZ, "cpu_limit_mhz", 0, kIntMax,
     "0 to the host's processor speed times its processor count"},
    {QXPEnvConfig::ID_CPU_MODE, "cpu_mode", 0, 1, nullptr},
    {QXPEnvConfig::ID_CPU_UNITS, "cpu_units", 0, 500000, nullptr},
    {QXPEnvConfig::ID_DOCK_ICON_TYPE, "dock_icon_type", 0, 2, nullptr},
    {QXPEnvConfig::ID_FOREGROUND_PRIORITY, "foreground_priority", 0, 2, nullptr},
    {QXPEnvConfig::ID_IO_LIMIT, "io_limit", 0, 65536, nullptr},
    {QXPEnvConfig::ID_IO_PRIORITY, "io_priority", 0, 7, nullptr},
    {QXPEnvConfig::ID_MEMORY_SIZE, "memory_size", 0, kIntMax, "the host's minimum to maximum VM memory"},
    {QXPEnvConfig::ID_START_LOGIN_MODE, "start_login_mode", 0, 2, nullptr},
    {QXPEnvConfig::ID_VNC_MODE, "vnc_mode", 0, 2, nullptr},
    {QXPEnvConfig::ID_VNC_PORT, "vnc_port", 0, 65535, nullptr},
    {QXPEnvConfig::ID_VIDEO_MEMORY_SIZE, "video_memory_size", 1, 1024, nullptr},
    {QXPEnvConfig::ID_WINDOW_MODE, "window_mode", 0, 1, nullptr},
    {QXPEnvConfig::ID_IOPS_LIMIT, "iops_limit", 0, 1000000, nullptr},
    // Each rate of the rate list (its value 2 beside its class 1): the host
    // stores 32 bits of it.
    {QXPEnvConfig::ID_RATE, "rate", 0, 4294967295LL, nullptr},
};

}  // namespace

const std::vector<QXPEnvConfig::NumberRange>& QXPEnvConfig::numberRanges() { return kNumberRanges; }

const QXPEnvConfig::NumberRange* QXPEnvConfig::numberRange(int id) {
    for (const NumberRange& range : kNumberRanges)
        if (range.id == id)
            return &range;
    return nullptr;
}

std::string QXPEnvConfig::outOfRange(const NumberRange& range, const std::string& value) {
    return outOfRange(range, value, range.min, range.max);
}

std::string QXPEnvConfig::outOfRange(const NumberRange& range, const std::string& value, long long min,
                                     long long max) {
    const std::string within = range.hostRange && min == range.min && max == range.max
                                   ? std::string("within ") + range.hostRange
                                   : "from " + std::to_string(min) + " to " + std::to_string(max);
    return "Configuration element " + std::to_string(range.id) + " (" + range.name + ") holds \"" +
           QXL::shownText(value) + "\", which is not a whole number " + within;
}

int QXPEnvConfig::checkFields() const {
    QXL::clearErrorMessage();  // what a list's reader says is told (checkReadAttr)
    const long long intMin = std::numeric_limits<int>::min();
    const long long intMax = std::numeric_limits<int>::max();
    // Settings the host stores unsigned: a negative value would become a huge one.
    static const int unsignedInts[] = {ID_CPU_LIMIT, ID_CPU_LIMIT_MHZ, ID_CPU_UNITS, ID_IO_LIMIT, ID_IO_PRIORITY};
    // A number that does not read names its element and the element's own
    // range (a stored record may hold any value of the type).
    auto unreadable = [this](int id) {
        if (const NumberRange* range = numberRange(id)) {
            std::string value;
            getStringAttr(id, value);
            QXL::setErrorMessage("%s", outOfRange(*range, value).c_str());
        }
        return -1;
    };
    for (int id = ID_ACCESS_FOR_OTHERS; id <= ID_WINDOW_MODE; ++id) {
        const bool isUnsigned = std::find(std::begin(unsignedInts), std::end(unsignedInts), id) != std::end(unsignedInts);
        if (checkNumberAttr(id, isUnsigned ? 0 : intMin, intMax) != 0)
            return unreadable(id);
    }
    if (checkNumberAttr(ID_IOPS_LIMIT, 0, std::numeric_limits<unsigned>::max()) != 0)
        return unreadable(ID_IOPS_LIMIT);
    for (int id = ID_ADDITIONAL_SCREEN_RESOLUTIONS_ENABLED; id <= ID_SID_REGENERATE; ++id)
        if (checkBoolAttr(id) != 0)
            return -1;
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    QXL::QXLOptionalProperty<std::set<std::string>> services;
    QXL::QXLOptionalProperty<std::vector<QXL::QXLInterfaceRate>> rates;
    if (checkReadAttr(ID_DEVICES, getDevices(devices), "device list") != 0 ||
        checkReadAttr(ID_OFFLINE_SERVICE, getOfflineServices(services), "offline service list") != 0 ||
        checkReadAttr(ID_RATE, getRatesList(rates), "rate list") != 0)
        return -1;
    return QXL::QXLVEnvConfig::checkFields();
}

bool QXPEnvConfig::isListField(int id) const {
    return id == ID_OFFLINE_SERVICE || id == ID_RATE || QXL::QXLVEnvConfig::isListField(id);
}

int QXPEnvConfig::getSidRegenerate() const {
    bool regenerate = false;
    return getBoolAttr(ID_SID_REGENERATE, regenerate) == 0 && regenerate ? 0 : -1;
}

namespace {

// A container that is not given reads as 0 with the property unspecified.
template <class P>
bool absent(const QXPEnvConfig& config, int id, P& property) {
    if (config.getMsg() && config.hasAttr(id)) return false;
    property.reset();
    return true;
}

}  // namespace

int QXPEnvConfig::getDevices(QXL::QXLOptionalProperty<QXPVMDeviceList>& devices) const {
    if (absent(*this, ID_DEVICES, devices)) return 0;
    QXL::QXLMessageIterator it(getMsg());
    QXPVMDeviceList list;
    if (it.enterChild(ID_DEVICES) != 0 || readVMDeviceList(it, ID_DEVICE, list) != 0) return -1;
    devices.set(list);
    return 0;
}

int QXPEnvConfig::setDevices(const QXL::QXLOptionalProperty<QXPVMDeviceList>& devices) {
    // The list is written aside first, so a list that cannot be written leaves
    // the configuration's own list as it was; then its elements are moved in.
    QXL::auto_destroy<QXL::QXLMessage> scratch(QXL::QXLMessage::getFactory()->createNew());
    scratch->init(0);
    QXL::QXLMessageIterator written(scratch.get());
    if (devices.isSpecified() && writeVMDeviceList(written, ID_DEVICE, devices.get()) != 0) return -1;
    initMsg();
    QXL::QXLMessageIterator it(getMsg());
    it.removeChildren(ID_DEVICES);
    if (!devices.isSpecified()) return 0;
    if (it.addChild(ID_DEVICES) != 0) return -1;
    return it.moveChildrenFrom(written) == 0 ? 0 : -1;
}

int QXPEnvConfig::getOfflineServices(QXL::QXLOptionalProperty<std::set<std::string>>& services) const {
    return absent(*this, ID_OFFLINE_SERVICE, services) ? 0 : getStringListAttr(ID_OFFLINE_SERVICE, services);
}

int QXPEnvConfig::setOfflineServices(const QXL::QXLOptionalProperty<std::set<std::string>>& services) {
    return setStringListAttr(services, ID_OFFLINE_SERVICE);
}

int QXPEnvConfig::getRatesList(QXL::QXLOptionalProperty<std::vector<QXL::QXLInterfaceRate>>& rates) const {
    return absent(*this, ID_RATE, rates) ? 0 : getListAttr(ID_RATE, rates);
}

int QXPEnvConfig::setRatesList(const QXL::QXLOptionalProperty<std::vector<QXL::QXLInterfaceRate>>& rates) {
    return setListAttr(ID_RATE, rates);
}

const char* QXPEnvConfig::Writer::getStrNSID() { return QXPTypesNamespace; }

int QXPEnvConfig::Writer::operator()(QXL::QXLMessageIterator& it, const QXPEnvConfig& config) const {
    int result = QXL::QXLVEnvConfig::Writer()(it, config);
    // The framework's writer marks the element as its own virtual configuration;
    // the element is this plug-in set's.
    it.setTypeName(getStrNSID(), getStrTypeID());
    return result;
}

// ---- the environment record ----

const std::string QXPEnv::type = "talvane";

QXPEnv::QXPEnv() : QXL::QXLEnv(QXL::QXLEID(), QXPEnvConfigSP(new QXPEnvConfig())) {}

QXPEnv::QXPEnv(const QXL::QXLEID& eid, const QXPEnvConfigSP& config) : QXL::QXLEnv(eid, config) {}

QXPEnv::~QXPEnv() = default;

namespace {

// A record of this plug-in set travels as "venvType"; read back, it is a QXPEnv
// whose configuration is a QXPEnvConfig.
struct EnvWriter : QXL::QXLWriterBaseT<EnvWriter> {
    static const char* getStrNSID() { return QXPTypesNamespace; }
    static const char* getStrTypeID() { return "venvType"; }
    int operator()(QXL::QXLMessageIterator& it, const QXPEnv& env) const { return QXL::QXLEnv::Writer()(it, env); }
};

const QXL::QXLDerivedParserFactoryT<QXPEnv, QXL::QXLEnv, QXL::QXLEnv, QXL::QXLEnv::Reader, EnvWriter> g_envFactory(
    false);

}  // namespace

}  // namespace QXP

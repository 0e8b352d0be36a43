// The VM form of the agent's environment configuration, and the environment
// record that carries it.
//
// QXPEnvConfig keeps its VM settings, like the framework's configuration keeps
// its own fields, as elements of the configuration's message, with the element
// ids below (4100 and up; the framework's are below 2400). So the settings
// travel with the framework's configuration readers and writers unchanged.
//
// Accessors: getX(value) answers 0 and fills value when the setting is given,
// non-zero with value untouched when it is not; setX(value) stores it and
// answers 0 (non-zero: refused). The containers take the optional property
// itself: getDevices answers 0 with an unspecified property when no device list
// is given, and non-zero only when the list cannot be read.
#pragma once

#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLProperty.h>

#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace QXP {

class QXPEnvConfig : public QXL::QXLVEnvConfig {
public:
    enum ElementId {
        ID_ACCESS_FOR_OTHERS = 4100,
        ID_APP_IN_DOCK_MODE,
        ID_AUTO_START,
        ID_AUTO_START_DELAY,
        ID_AUTO_STOP,
        ID_BACKGROUND_PRIORITY,
        ID_CPU_ACCEL_LEVEL,
        ID_CPU_COUNT,
        ID_CPU_LIMIT,
        ID_CPU_LIMIT_MHZ,
        ID_CPU_MODE,
        ID_CPU_UNITS,
        ID_DOCK_ICON_TYPE,
        ID_FOREGROUND_PRIORITY,
        ID_IO_LIMIT,
        ID_IO_PRIORITY,
        ID_MEMORY_SIZE,
        ID_START_LOGIN_MODE,
        ID_VNC_MODE,
        ID_VNC_PORT,
        ID_VIDEO_MEMORY_SIZE,
        ID_WINDOW_MODE,
        ID_IOPS_LIMIT = 4130,
        ID_ADDITIONAL_SCREEN_RESOLUTIONS_ENABLED = 4140,
        ID_BOOT_EFI,
        ID_CLOSE_APP_ON_SHUTDOWN,
        ID_DISK_CACHE_WRITE_BACK,
        ID_EXCLUDE_DOCK,
        ID_GUEST_SHARING_AUTO_MOUNT,
        ID_GUEST_SHARING_ENABLED,
        ID_HOST_SHARING_ENABLED,
        ID_HOST_SHARING_GLOBAL,
        ID_HOST_SHARING_LOCAL,
        ID_MULTI_DISPLAY,
        ID_OS_SCREEN_RESOLUTION_IN_FULL_SCREEN_MODE_ENABLED,
        ID_OFFLINE_MANAGEMENT_ENABLED,
        ID_RATE_BOUND,
        ID_RELOCATE_TASK_BAR,
        ID_SHOW_TASK_BAR,
        ID_TEMPLATE,
        ID_TOOLS_AUTO_UPDATE_ENABLED,
        ID_USE_DEFAULT_ANSWERS,
        ID_USER_SHARED_FOLDERS_ENABLED,
        ID_VNC_STARTED,
        ID_SID_REGENERATE,
        ID_HOME_PATH = 4170,
        ID_ICON,
        ID_ORIGIN_SAMPLE,
        ID_START_USER_LOGIN,
        ID_SYSTEM_FLAGS,
        ID_VNC_NETWORK_INTERFACE,
        ID_VNC_PASSWORD,
        ID_START_USER_PASSWORD,
        ID_LAST_MODIFIED_DATE,
        ID_LAST_MODIFIER_NAME,
        ID_SERVER_HOST_NAME,
        ID_TOOLS_STATUS,
        ID_DEVICES = 4190,     // holds one element 1114 per device
        ID_OFFLINE_SERVICE,    // one element per service
        ID_RATE                // one element per rate
    };
    // The element of one device inside the device list.
    enum { ID_DEVICE = 1114 };

    // An empty configuration, or the one at the element the iterator stands on.
    explicit QXPEnvConfig(const QXL::QXLMessageIterator* it = nullptr);
    explicit QXPEnvConfig(const QXL::QXLEnvConfig& config);
    QXPEnvConfig(const QXPEnvConfig& other);
    QXPEnvConfig& operator=(const QXPEnvConfig& other) = default;
    ~QXPEnvConfig() override;

    // Non-zero when the two hold different settings.
    int compare(const QXL::QXLEnvConfig& other) const;

    // Every typed setting present must read as its type, the counts and limits
    // the host keeps unsigned must not be negative, and the device, service
    // and rate lists must read; then the framework's fields are checked.
    int checkFields() const override;
    // Beside the base's lists: the offline services and the rates (one
    // element per item).
    bool isListField(int id) const override;

    // A number a request may give a VM: its element, its name and the whole
    // numbers it takes. A range the host sets (memory, the CPU limit in MHz)
    // has hostRange, the words for it; min and max are then the widest the
    // element's type holds, and the host's own limits are read where the
    // request is served. docs/qxpenvm.md lists them all.
    struct NumberRange {
        int id;
        const char* name;
        long long min, max;
        const char* hostRange;
    };
    // Every number of kNumberRanges (QXPEnvConfig.cpp), in element order.
    static const std::vector<NumberRange>& numberRanges();
    // The element's range, or null for a number without one.
    static const NumberRange* numberRange(int id);
    // "Configuration element N (name) holds "VALUE", which is not a whole
    // number from MIN to MAX" (or "within RANGE" for a range the host sets);
    // value as the request gave it, quoted through QXL::shownText.
    static std::string outOfRange(const NumberRange& range, const std::string& value);
    static std::string outOfRange(const NumberRange& range, const std::string& value, long long min, long long max);
    // The most offline services (4191), network rates (4192) and QoS
    // entries (1521) a request may give a VM.
    static constexpr size_t kMaxOfflineServices = 64;
    static constexpr size_t kMaxRates = 1024;
    static constexpr size_t kMaxQoSEntries = 1024;

#define QXP_ENV_PROPERTY(Type, Name, Id, Kind)                                  \
    int get##Name(Type& value) const { return get##Kind##Attr(Id, value); }    \
    int set##Name(const Type& value) { return set##Kind##Attr(Id, value); }
#define QXP_ENV_SETTER(Type, Name, Id, Kind) \
    int set##Name(const Type& value) { return set##Kind##Attr(Id, value); }

    QXP_ENV_PROPERTY(int, AccessForOthers, ID_ACCESS_FOR_OTHERS, Int)
    QXP_ENV_PROPERTY(int, AppInDockMode, ID_APP_IN_DOCK_MODE, Int)
    QXP_ENV_PROPERTY(int, AutoStart, ID_AUTO_START, Int)
    QXP_ENV_PROPERTY(int, AutoStartDelay, ID_AUTO_START_DELAY, Int)
    QXP_ENV_PROPERTY(int, AutoStop, ID_AUTO_STOP, Int)
    QXP_ENV_PROPERTY(int, BackgroundPriority, ID_BACKGROUND_PRIORITY, Int)
    QXP_ENV_PROPERTY(int, CPUAccelLevel, ID_CPU_ACCEL_LEVEL, Int)
    QXP_ENV_PROPERTY(int, CPUCount, ID_CPU_COUNT, Int)
    QXP_ENV_PROPERTY(int, CPULimit, ID_CPU_LIMIT, Int)
    QXP_ENV_PROPERTY(int, CPULimitMhz, ID_CPU_LIMIT_MHZ, Int)
    QXP_ENV_PROPERTY(int, CPUMode, ID_CPU_MODE, Int)
    QXP_ENV_PROPERTY(int, CPUUnits, ID_CPU_UNITS, Int)
    QXP_ENV_PROPERTY(int, DockIconType, ID_DOCK_ICON_TYPE, Int)
    QXP_ENV_PROPERTY(int, ForegroundPriority, ID_FOREGROUND_PRIORITY, Int)
    QXP_ENV_PROPERTY(int, IoLimit, ID_IO_LIMIT, Int)
    QXP_ENV_PROPERTY(int, IoPriority, ID_IO_PRIORITY, Int)
    QXP_ENV_PROPERTY(int, MemorySize, ID_MEMORY_SIZE, Int)
    QXP_ENV_PROPERTY(int, StartLoginMode, ID_START_LOGIN_MODE, Int)
    QXP_ENV_PROPERTY(int, VNCMode, ID_VNC_MODE, Int)
    QXP_ENV_PROPERTY(int, VNCPort, ID_VNC_PORT, Int)
    QXP_ENV_PROPERTY(int, VideoMemorySize, ID_VIDEO_MEMORY_SIZE, Int)
    QXP_ENV_PROPERTY(int, WindowMode, ID_WINDOW_MODE, Int)

    QXP_ENV_PROPERTY(unsigned, IopsLimit, ID_IOPS_LIMIT, UInt)

    QXP_ENV_PROPERTY(bool, AdditionalScreenResolutionsEnabled, ID_ADDITIONAL_SCREEN_RESOLUTIONS_ENABLED, Bool)
    QXP_ENV_PROPERTY(bool, BootEfi, ID_BOOT_EFI, Bool)
    QXP_ENV_PROPERTY(bool, CloseAppOnShutdown, ID_CLOSE_APP_ON_SHUTDOWN, Bool)
    QXP_ENV_PROPERTY(bool, DiskCacheWriteBack, ID_DISK_CACHE_WRITE_BACK, Bool)
    QXP_ENV_PROPERTY(bool, ExcludeDock, ID_EXCLUDE_DOCK, Bool)
    QXP_ENV_PROPERTY(bool, GuestSharingAutoMount, ID_GUEST_SHARING_AUTO_MOUNT, Bool)
    QXP_ENV_PROPERTY(bool, GuestSharingEnabled, ID_GUEST_SHARING_ENABLED, Bool)
    QXP_ENV_PROPERTY(bool, HostSharingEnabled, ID_HOST_SHARING_ENABLED, Bool)
    QXP_ENV_PROPERTY(bool, HostSharingGlobal, ID_HOST_SHARING_GLOBAL, Bool)
    QXP_ENV_PROPERTY(bool, HostSharingLocal, ID_HOST_SHARING_LOCAL, Bool)
    QXP_ENV_PROPERTY(bool, MultiDisplay, ID_MULTI_DISPLAY, Bool)
    QXP_ENV_PROPERTY(bool, OSScreenResolutionInFullScreenModeEnabled,
                     ID_OS_SCREEN_RESOLUTION_IN_FULL_SCREEN_MODE_ENABLED, Bool)
    QXP_ENV_PROPERTY(bool, OfflineManagementEnabled, ID_OFFLINE_MANAGEMENT_ENABLED, Bool)
    QXP_ENV_PROPERTY(bool, RateBound, ID_RATE_BOUND, Bool)
    QXP_ENV_PROPERTY(bool, RelocateTaskBar, ID_RELOCATE_TASK_BAR, Bool)
    QXP_ENV_PROPERTY(bool, ShowTaskBar, ID_SHOW_TASK_BAR, Bool)
    QXP_ENV_PROPERTY(bool, Template, ID_TEMPLATE, Bool)
    QXP_ENV_PROPERTY(bool, ToolsAutoUpdateEnabled, ID_TOOLS_AUTO_UPDATE_ENABLED, Bool)
    QXP_ENV_PROPERTY(bool, UseDefaultAnswers, ID_USE_DEFAULT_ANSWERS, Bool)
    QXP_ENV_PROPERTY(bool, UserSharedFoldersEnabled, ID_USER_SHARED_FOLDERS_ENABLED, Bool)

    QXP_ENV_PROPERTY(std::string, HomePath, ID_HOME_PATH, String)
    QXP_ENV_PROPERTY(std::string, Icon, ID_ICON, String)
    QXP_ENV_PROPERTY(std::string, OriginSample, ID_ORIGIN_SAMPLE, String)
    QXP_ENV_PROPERTY(std::string, StartUserLogin, ID_START_USER_LOGIN, String)
    QXP_ENV_PROPERTY(std::string, SystemFlags, ID_SYSTEM_FLAGS, String)
    QXP_ENV_PROPERTY(std::string, VNCNetworkInterface, ID_VNC_NETWORK_INTERFACE, String)
    QXP_ENV_PROPERTY(std::string, VNCPassword, ID_VNC_PASSWORD, String)

    // Settings the agent records for the requester and never reads back here.
    QXP_ENV_SETTER(std::string, LastModifiedDate, ID_LAST_MODIFIED_DATE, String)
    QXP_ENV_SETTER(std::string, LastModifierName, ID_LAST_MODIFIER_NAME, String)
    QXP_ENV_SETTER(std::string, ServerHostName, ID_SERVER_HOST_NAME, String)
    QXP_ENV_SETTER(int, ToolsStatus, ID_TOOLS_STATUS, Int)
    QXP_ENV_SETTER(bool, VNCStarted, ID_VNC_STARTED, Bool)

#undef QXP_ENV_PROPERTY
#undef QXP_ENV_SETTER

    // Only a request gives these.
    int getStartUserPassword(std::string& value) const { return getStringAttr(ID_START_USER_PASSWORD, value); }
    // 0 when the guest's security id is to be regenerated (given and true).
    int getSidRegenerate() const;

    int getDevices(QXL::QXLOptionalProperty<QXPVMDeviceList>& devices) const;
    int setDevices(const QXL::QXLOptionalProperty<QXPVMDeviceList>& devices);
    int getOfflineServices(QXL::QXLOptionalProperty<std::set<std::string>>& services) const;
    int setOfflineServices(const QXL::QXLOptionalProperty<std::set<std::string>>& services);
    int getRatesList(QXL::QXLOptionalProperty<std::vector<QXL::QXLInterfaceRate>>& rates) const;
    int setRatesList(const QXL::QXLOptionalProperty<std::vector<QXL::QXLInterfaceRate>>& rates);

    // Written as one element of the plug-in types' schema namespace with the
    // type "venv_configType"; the settings are the element's children.
    struct Writer : QXL::QXLWriterBaseT<Writer> {
        static const char* getStrNSID();
        static const char* getStrTypeID() { return "venv_configType"; }
        int operator()(QXL::QXLMessageIterator& it, const QXPEnvConfig& config) const;
    };
    typedef QXL::QXLEnvConfig::Reader Reader;
};

typedef boost::shared_ptr<QXPEnvConfig> QXPEnvConfigSP;

// An environment record of this plug-in set: a VM's id and its configuration.
class QXPEnv : public QXL::QXLEnv {
public:
    // The environment type of the plug-in set's VMs.
    static const std::string type;

    QXPEnv();
    QXPEnv(const QXL::QXLEID& eid, const QXPEnvConfigSP& config);
    ~QXPEnv() override;
};

}  // namespace QXP

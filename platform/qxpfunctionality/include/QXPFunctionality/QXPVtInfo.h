// The host as a virtualisation host: its virtualisation-technology information
// and the server-wide settings for VMs, with the rows they hold.
#pragma once

#include <QXL/QXLEnvMLocal.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLProperty.h>
#include <QXL/QXLValueTypes.h>

#include <string>
#include <vector>

namespace QXP {

// How much memory a guest OS wants: one row per guest OS.
struct QXPGuestOSMemoryRequirements {
    std::string osType;
    std::string osName;
    int optimalMemorySize = 0;
    int minRecommendedMemorySize = 0;
    int maxRecommendedMemorySize = 0;
    int defaultVideoMemorySize = 0;

    bool operator==(const QXPGuestOSMemoryRequirements& o) const {
        return osType == o.osType && osName == o.osName && optimalMemorySize == o.optimalMemorySize &&
               minRecommendedMemorySize == o.minRecommendedMemorySize &&
               maxRecommendedMemorySize == o.maxRecommendedMemorySize &&
               defaultVideoMemorySize == o.defaultVideoMemorySize;
    }
};

struct QXPOfflineService {
    std::string name;

    bool operator==(const QXPOfflineService& o) const { return name == o.name; }
};

class QXPVtInfo : public QXL::QXLVtInfo {
public:
    ~QXPVtInfo() override;

    std::string productVersion;
    std::string description;  // not filled by this plug-in set
    int sdkVersion = 0;
    QXL::QXLOptionalProperty<std::string> hardwareVirtualization;  // "Intel VT-x", "AMD-V" or "None"
    QXL::QXLOptionalProperty<bool> vtdSupported;

    // One element of the plug-in types' schema namespace, type "vt_infoType".
    struct Writer : QXL::QXLWriterBaseT<Writer> {
        static const char* getStrNSID();
        static const char* getStrTypeID() { return "vt_infoType"; }
        int operator()(QXL::QXLMessageIterator& it, const QXPVtInfo& info) const;
    };
    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, QXPVtInfo& info) const;
    };
};

class QXPVtSettings : public QXL::QXLVtSettings {
public:
    ~QXPVtSettings() override;

    QXL::QXLOptionalProperty<std::string> defaultVMFolder;
    QXL::QXLOptionalProperty<std::string> defaultUserVMFolder;
    QXL::QXLOptionalProperty<std::string> defaultBackupFolder;
    QXL::QXLOptionalProperty<std::string> vmDirectoryId;
    QXL::QXLOptionalProperty<bool> canUseManagementConsole;
    QXL::QXLOptionalProperty<bool> canChangeServerSettings;
    QXL::QXLOptionalProperty<bool> autoAdjustReservedMemory;
    QXL::QXLOptionalProperty<int> reservedMemorySize;
    QXL::QXLOptionalProperty<int> minVMMemorySize;
    QXL::QXLOptionalProperty<int> maxVMMemorySize;
    QXL::QXLOptionalProperty<std::vector<QXPGuestOSMemoryRequirements>> guestOSMemoryRequirements;
    QXL::QXLOptionalProperty<int> minReservedMemoryLimit;
    QXL::QXLOptionalProperty<int> maxReservedMemoryLimit;
    QXL::QXLOptionalProperty<int> defaultVNCPort;
    QXL::QXLOptionalProperty<std::string> defaultVNCNetworkInterface;
    QXL::QXLOptionalProperty<int> commandPort;
    QXL::QXLOptionalProperty<std::vector<QXPOfflineService>> offlineServices;

    // One element of the plug-in types' schema namespace, type "vt_settingsType".
    struct Writer : QXL::QXLWriterBaseT<Writer> {
        static const char* getStrNSID();
        static const char* getStrTypeID() { return "vt_settingsType"; }
        int operator()(QXL::QXLMessageIterator& it, const QXPVtSettings& settings) const;
    };
    struct Reader {
        int operator()(const QXL::QXLMessageIterator& it, QXPVtSettings& settings) const;
    };
};

}  // namespace QXP

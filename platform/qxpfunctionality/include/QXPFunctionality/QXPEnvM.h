// The plug-in set's environment manager interface: the framework's environment
// manager with the VM operations of this plug-in set.
#pragma once

#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLEnvMLocal.h>
#include <QXL/QXLFunctional.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLValueTypes.h>

#include <string>

namespace QXP {

class QXPEnvMBase : public QXL::QXLFunctional {
public:
    ~QXPEnvMBase() override = default;

    virtual int reset(const QXL::QXLEID& id) = 0;
    // Registers the VM found at the path; *env receives its record.
    virtual int reg(QXL::QXLEnvSP* env, const std::string& path) = 0;
    virtual int unreg(const QXL::QXLEID& id) = 0;
    // An unattended installation with the three answers of a Windows guest.
    virtual int installOS(const QXL::QXLEID& id, const std::string& userName, const std::string& organization,
                          const std::string& productKey) = 0;
    virtual int installTools(const QXL::QXLEID& id) = 0;
    // The picture of the VM's screen (a thumbnail when asked), as file bytes.
    virtual int getScreenshot(std::string* content, const QXL::QXLEID& id, bool thumbnail) = 0;
    // Replaces the VM's device whose system name is sysName.
    virtual int updateDevice(const QXL::QXLEID& id, const std::string& sysName, QXPVMDeviceSP device) = 0;
    virtual int getConsoleInfo(const QXL::QXLEID& id, QXL::QXLVncConsoleInfo* info) = 0;
    // Completes the records in place with their friendly names and summaries.
    virtual int getDeviceSummary(QXPVMDeviceList* devices) = 0;
    virtual int setUserPassword(const QXL::QXLEID& id, const std::string& user, const std::string& password) = 0;
};

class QXPEnvM : public virtual QXL::QXLEnvM, public virtual QXPEnvMBase {
public:
    ~QXPEnvM() override = default;
};

typedef boost::shared_ptr<QXPEnvM> QXPEnvMSP;

}  // namespace QXP

// The environment manager: the framework's interface for environments (VMs,
// templates) and the local base its local implementations derive from.
#pragma once

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLFunctional.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLRequestModificator.h>
#include <QXL/QXLValueTypes.h>

#include <ctime>
#include <set>
#include <string>

namespace QXL {

typedef boost::shared_ptr<QXLVtSettings> QXLVtSettingsSP;
typedef boost::shared_ptr<QXLVtInfo> QXLVtInfoSP;

class QXLEnvMBase : public QXLFunctional {
public:
    virtual int create(QXLEnvSP* env, const QXLEnvConfig& config, const std::set<std::string>& names, bool force,
                       const QXLEID& id) = 0;
    virtual int repair(const QXLEID& id) = 0;
    virtual int stop_repair(const QXLEID& id) = 0;
    virtual int start(const QXLEID& id) = 0;
    virtual int stop(const QXLEID& id, bool force) = 0;
    virtual int restart(const QXLEID& id) = 0;
    virtual int destroy(const QXLEID& id) = 0;
    virtual int suspend(const QXLEID& id) = 0;
    virtual int pause(const QXLEID& id) = 0;
    virtual int resume(const QXLEID& id) = 0;
    virtual int getInfo(const QXLEnvIDList& ids, QXLEnvList* envs, unsigned int options) = 0;
    virtual int getList(QXLEnvIDList* ids, const QXLEnvMListOptions& options) = 0;
    virtual int set(const QXLEID& id, const QXLEnvConfig& config, QXLEnvConfig* out,
                    const std::set<std::string>& names, bool force, const char* mode) = 0;
    virtual int set(const QXLEID& id, const QXLGUID& guid, const char* mode, const std::set<std::string>& names,
                    const std::set<std::string>& others) = 0;
    virtual int putPrivate(const QXLEID& id, const std::string& name, const std::string& content) = 0;
    virtual int getPrivate(const QXLEID& id, const std::string& name, std::string* content) = 0;
    virtual int getVtSettings(QXLVtSettingsSP* settings) = 0;
    virtual int setVtSettings(const QXLVtSettings& settings) = 0;
    virtual int getVtInfo(QXLVtInfoSP* info) = 0;
    virtual int getLog(std::string* text, time_t start, time_t end, int count, const QXLLogOptions& options) = 0;
    virtual int getVirtualConfig(QXLVEnvConfig* virtualConfig, const QXLNativeConfig& native) = 0;
    virtual int getNativeConfig(QXLNativeConfig* native, const QXLVEnvConfig* virtualConfig) = 0;
};

class QXLEnvM : public virtual QXLRequestModificator<QXLEnvM>, public virtual QXLEnvMBase {
public:
    QXLEnvM* getThis() override { return this; }
};

typedef boost::shared_ptr<QXLEnvM> QXLEnvMSP;

// The framework's local environment manager: the local request frame and the
// framework's own answers for logs and for the native form of a configuration.
// The native form of a virtual environment configuration is its message text.
class QXLEnvMLocal : public QXLRequestModificatorLocal<QXLEnvM>, public virtual QXLEnvM {
public:
    explicit QXLEnvMLocal(QXLAccessProviderSP access) : QXLRequestModificatorLocal<QXLEnvM>(access) {}

    // This agent keeps no per-environment log: -3 with the error text set.
    int getLog(std::string* text, time_t start, time_t end, int count, const QXLLogOptions& options) override;
    // Reads the configuration back from its native text; -1 when it is not one.
    int getVirtualConfig(QXLVEnvConfig* virtualConfig, const QXLNativeConfig& native) override;
    // The configuration's message text; -1 when no virtual configuration is given.
    int getNativeConfig(QXLNativeConfig* native, const QXLVEnvConfig* virtualConfig) override;
};

}  // namespace QXL

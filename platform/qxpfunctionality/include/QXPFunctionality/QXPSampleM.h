// The plug-in set's sample manager interface: VM templates (samples) of the
// local server made, listed, changed and deleted, turned into VMs and made
// from VMs, copied to and from a templates storage, and VMs reinstalled from
// their templates.
#pragma once

#include <QXL/QXLEnvConfig.h>
#include <QXL/QXLEnvSample.h>
#include <QXL/QXLFunctional.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLRequestModificator.h>

#include <boost/shared_ptr.hpp>

#include <set>
#include <string>
#include <vector>

namespace QXP {

class QXPSampleMBase : public QXL::QXLFunctional {
public:
    ~QXPSampleMBase() override = default;

    virtual int reinstall(const QXL::QXLEID& id, const QXL::QXLEnvSample& sample) = 0;
    virtual int add(const QXL::QXLEnvSample& sample, QXL::QXLGUID* id) = 0;
    virtual int del(const std::set<QXL::QXLGUID>& ids) = 0;
    virtual int get(std::vector<QXL::QXLEnvSample>* samples, const std::set<QXL::QXLGUID>& ids) = 0;
    virtual int set(const QXL::QXLGUID& id, const QXL::QXLEnvSample& sample, QXL::QXLEnvSample* out) = 0;
    virtual int clone(const QXL::QXLGUID& id, QXL::QXLGUID* newId) = 0;
    virtual int convertToVm(const QXL::QXLGUID& id, QXL::QXLEID* eid) = 0;
    virtual int convertToTempl(const QXL::QXLEID& eid, bool stop, QXL::QXLGUID* id) = 0;
    virtual int cloneToTempl(const QXL::QXLEID& eid, bool stop, QXL::QXLGUID* id) = 0;
    // config: the configuration whose devices are exported; null exports the
    // VM's or template's own stored configuration.
    virtual int exportSample(QXL::QXLEnvSample* out, const QXL::QXLGUID& id, const QXL::QXLEnvConfig* config,
                             const std::string& path, const std::string& user, const std::string& password) = 0;
    virtual int importSample(const QXL::QXLEnvSample& sample, const std::string& path, const std::string& user,
                             const std::string& password) = 0;
};

class QXPSampleM : public virtual QXL::QXLRequestModificator<QXPSampleM>, public virtual QXPSampleMBase {
public:
    ~QXPSampleM() override = default;
    QXPSampleM* getThis() override { return this; }
};

typedef boost::shared_ptr<QXPSampleM> QXPSampleMSP;

}  // namespace QXP

// The local sample manager: VM templates (samples) of the local server. A
// template is a server VM whose template flag is set; its id is the VM's
// uuid, so an environment id and a sample id of one object hold the same
// bytes.
//
// Results: 0 success; -1 a failure whose text this class or the environment
// manager set; -6 a server, environment-manager or SDK step failed; -8 the
// template or VM is not on the local server; a start or stop result passes
// through unchanged. The failure text is the thread's error message.
//
// Every step that needs the environment manager makes a QXPEnvMLocal of its
// own for that step (with this request's progress handler when the step
// reports progress). Changes of one VM hold its change gate (QXPVmChangeGate)
// and then the server's lock, so no other request of the agent and no other
// client of the server changes the VM meanwhile.
//
// The operations are in QXPSampleMLocal.cpp; the templates-storage transfers
// and reinstall in QXPSampleMTransfers.cpp.
#pragma once

#include "QXPEnvMLocal.h"
#include "QXPLocalJobProgressReporter.h"
#include "QXPVirtualMachine.h"
#include "QXPVMAutoDestroyer.h"

#include <QXPFunctionality/QXPSampleM.h>

#include <QXL/QXLRequestModificator.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace QXP {

class QXPSampleMLocal : public QXL::QXLRequestModificatorLocal<QXPSampleM>,
                        public virtual QXPSampleM,
                        public QXPLocalJobProgressReporter<QXPSampleMLocal> {
public:
    // access may be null.
    explicit QXPSampleMLocal(QXL::QXLAccessProviderSP access);
    ~QXPSampleMLocal() override;

    // Every template (an empty id set) or those of the ids, in the server's
    // order, each with a copy of its configuration; an id that names no
    // template is left out. 0 or -6.
    int get(std::vector<QXL::QXLEnvSample>* samples, const std::set<QXL::QXLGUID>& ids) override;
    // A new template from the sample's configuration (required: -1 "Sample
    // configuration is absent" without). 0, -1 or -6.
    int add(const QXL::QXLEnvSample& sample, QXL::QXLGUID* id) override;
    // Deletes the templates in ascending id order; a failure does not stop
    // the loop, and the result is the last failure's code (-8, -6) or 0.
    int del(const std::set<QXL::QXLGUID>& ids) override;
    // Writes the sample's configuration (required, as for add) to the
    // template. out, when given, receives the template's id and its
    // configuration as stored afterwards. 0, -1, -8 or -6.
    int set(const QXL::QXLGUID& id, const QXL::QXLEnvSample& sample, QXL::QXLEnvSample* out) override;
    // A copy of the template named "Clone of <name>" (made unique). 0 or -6.
    int clone(const QXL::QXLGUID& id, QXL::QXLGUID* newId) override;
    // Clears the template flag; the VM keeps the template's id. 0, -8, -6.
    int convertToVm(const QXL::QXLGUID& id, QXL::QXLEID* eid) override;
    // Sets the VM's template flag (in place), or copies it into a new
    // template "Template of <name>" (made unique). A VM that is not stopped is
    // refused (-1) unless stop is set: then it is stopped first, and a clone's
    // running source is started again.
    int convertToTempl(const QXL::QXLEID& eid, bool stop, QXL::QXLGUID* id) override;
    int cloneToTempl(const QXL::QXLEID& eid, bool stop, QXL::QXLGUID* id) override;

    // Templates storage and reinstall (QXPSampleMTransfers.cpp).
    int reinstall(const QXL::QXLEID& id, const QXL::QXLEnvSample& sample) override;
    int importSample(const QXL::QXLEnvSample& sample, const std::string& path, const std::string& user,
                     const std::string& password) override;
    int exportSample(QXL::QXLEnvSample* out, const QXL::QXLGUID& id, const QXL::QXLEnvConfig* config,
                     const std::string& path, const std::string& user, const std::string& password) override;

    // The names of every VM and template of the server, added to `names`: 0,
    // or the failed read's negative result (the list's or a name's) with its
    // text, so that a name is never taken as free because it was not read.
    TVL_RESULT getRegisteredNames(std::set<std::string>& names);
    int cloneConvertVmImpl(const QXL::QXLEID& eid, bool clone, bool stop, QXL::QXLGUID* id);
    int convertToTemplImpl(QXPVirtualMachineSP vm, QXL::QXLGUID* id);
    int cloneToTemplImpl(QXPVirtualMachineSP vm, QXL::QXLGUID* id, VMAutoDestroyer& guard);
    // A template copy of the VM or template named prefix + its name (made
    // unique among the registered names and those noted creations hold),
    // held by `guard` (deleted unless the request completes); its id goes to
    // `id`. 0 or -6.
    int copyToTemplate(QXPVirtualMachineSP source, const std::string& prefix, QXL::QXLGUID* id,
                       VMAutoDestroyer& guard);

    // A progress sentence to the requester.
    void report(const std::string& text);
    // A temporary environment manager for one step, with this request's
    // progress handler when `progress` is set.
    std::unique_ptr<QXPEnvMLocal> envManager(bool progress);
};

}  // namespace QXP

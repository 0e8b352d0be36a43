// Undoes the VMs a request made when the request does not complete: a VM it
// registered, and the copies its copy jobs made (a VM from a template, a
// clone, a template from a VM). Each is known by what made it (the VM object
// that was registered, the copy job's result), never by a name, so a VM that
// existed before the request is never deleted.
#pragma once

#include "QXPCreationHold.h"
#include "QXPVirtualMachine.h"

#include <string>
#include <vector>

namespace QXP {

// The request's steps report their results through it; on the way out the VMs
// it holds are deleted unless the last result was 0 (a request that ends
// before its last step reported deletes them too). The failure text of the
// step that ended the request survives the deletion. The id of each VM it
// holds is noted as a creation under way until then, so should the agent end
// first, its next start deletes the VM (QXPEnvMLocal::undoUnfinishedCreations).
class VMAutoDestroyer {
public:
    VMAutoDestroyer() = default;
    VMAutoDestroyer(const VMAutoDestroyer&) = delete;
    VMAutoDestroyer& operator=(const VMAutoDestroyer&) = delete;
    ~VMAutoDestroyer();

    // Registers the VM in the folder (empty: the server's default place); only
    // a VM that was registered is deleted later. A registration whose outcome
    // could not be read (its wait, return code or status failing) may still
    // have registered the VM: a VM with the new id that was not there before
    // is this request's, and is deleted at once. A fresh id (made by the
    // server for this VM, not given by the request) is no other VM's, so it
    // is not looked up first. The registration's progress goes to reporter
    // (may be null).
    bool registerVM(QXPVirtualMachineSP vm, const std::string& path, bool freshId,
                    QXPJobProgressReporter* reporter = nullptr);

    // Takes over a VM that a copy job of this request made (the job's
    // result): deleted on the way out like a registered one.
    void adopt(QXPVirtualMachineSP copy);

    // Copies the template under the name into the folder (empty: the
    // server's default) and takes the copy over (adopt). The copy's id is
    // known only once the host's job ended, so the creation is noted before
    // the job by marks: the name, the folder, the VMs registered then and
    // until when the job may run (the clone's wait time). Should the agent
    // end before the copy's id is noted, a later look (undoLeftCopies)
    // deletes the one VM that bears every mark. A name that another noted
    // creation from a template holds is refused. A note that cannot be
    // written is logged and the creation goes on (as registerVM's).
    bool cloneOf(QXPVirtualMachineSP sample, const std::string& name, const std::string& folder,
                 QXPJobProgressReporter* reporter, QXPVirtualMachineSP* copy);

    // Looks for the copies of the noted creations from a template that are
    // not under way in this process (an ended agent's, or a job whose end
    // was not read): one VM of the noted name, not a template, whose home is
    // in the noted folder and that was not registered when the creation was
    // noted is deleted; a VM that bears only some of the marks is kept and
    // logged, and so are several that bear them all. A creation whose copy
    // is not there stays noted until its job's time has passed. The number
    // of copies deleted.
    static int undoLeftCopies();

    bool check(int rc)
    {
        m_result = rc;
        return rc == 0;
    }

    bool check(bool ok, int code) { return check(ok ? 0 : code); }

    bool tvlCheck(int rc, int code) { return check(rc >= 0, code); }

    int result() const { return m_result; }

private:
    // Notes the VM's id as a creation under way.
    void note(const QXL::QXLGUID& uuid);

    std::vector<QXPVirtualMachineSP> m_vms;
    int m_result = -6;  // nothing completed yet
    std::vector<std::string> m_noted;  // the ids noted as under way
    std::string m_intent;              // the key of cloneOf's creation while noted by its marks
    bool m_intentDone = false;         // its copy is not there, or deleted here
    // Ends after the rest (a VM of a failed creation is deleted by then).
    QXPCreationHoldScope m_hold;
};

}  // namespace QXP

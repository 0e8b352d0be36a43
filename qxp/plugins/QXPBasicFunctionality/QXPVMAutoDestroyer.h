// Undoes the VMs a request made when the request does not complete: a VM it
// registered, and the copies its copy jobs made (a VM from a template, a
// clone, a template from a VM). Each is known by what made it (the VM object
// that was registered, the copy job's result), never by a name, so a VM that
// existed before the request is never deleted.
#pragma once

#include "QXPCreationHold.h"
#include "QXPVirtualMachine.h"

#include <set>
#include <string>
#include <vector>

namespace QXP {

// The request's steps report their results through it; on the way out the VMs
// it holds are deleted unless the last result was 0 (a request that ends
// before its last step reported deletes them too). The failure text of the
// step that ended the request survives the deletion. The id of each VM it
// holds is noted as a creation under way until then, so should the agent end
// first, its next start deletes the VM (QXPEnvMLocal::undoUnfinishedCreations).
// The notes and the looks are in QXPCreationNotes.cpp.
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

    struct CopyOptions {
        bool asTemplate = false;  // the copy is a template (else a VM)
        int timeLimit = 0;        // the request's time limit in seconds (0: none)
        QXPJobProgressReporter* reporter = nullptr;  // the job's progress (may be null)
    };
    // Copies the source under the name into the folder (empty: the server's
    // default) and takes the copy over (adopt); every copy job of a request
    // goes through here. The copy's id is known only once the host's job
    // ended, so the creation is noted before the job, flushed to the disk,
    // by marks: the name, the kind, the folder, the VMs registered then and
    // until when the job may run (the copy's wait time). A job whose outcome
    // cannot be read is settled before the request answers: the copy found
    // by its marks is taken over as if the job had answered it (looked for
    // while the job may still run, within the time limit); one that is not
    // found leaves the note holding the name until its time has passed,
    // deleting nothing. Should the agent end before the copy's id is noted, a
    // later look (undoLeftCopies) deletes the one VM that bears every mark,
    // until that time. A name that another noted creation holds is refused.
    // A note that cannot be written is logged and the creation goes on (as
    // registerVM's).
    bool cloneOf(QXPVirtualMachineSP source, const std::string& name, const std::string& folder,
                 const CopyOptions& options, QXPVirtualMachineSP* copy);

    // Looks for the copies of the noted creations that are not under way in
    // this process and whose request did not answer (an ended agent's): the
    // one VM that bears every mark (the noted name and kind, its home in the
    // noted folder, not registered when the creation was noted, stopped, and
    // the configuration of its source as the copy job gives it) is deleted
    // while the note's time has not passed; a VM that bears only some of the
    // marks is kept and logged, and so are several that bear them all. A
    // creation whose copy is not there stays noted until its time has
    // passed; from then on it deletes nothing and goes. The number of copies
    // deleted.
    static int undoLeftCopies();

    // The names the noted creations hold (a copy of a unique name takes none
    // of them).
    static std::set<std::string> heldNames();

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
    bool m_intentDone = false;         // its copy is known not there, or deleted here
    // Ends after the rest (a VM of a failed creation is deleted by then).
    QXPCreationHoldScope m_hold;
};

}  // namespace QXP

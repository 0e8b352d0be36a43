// One virtual machine (or template) registered on a server.
#pragma once

#include "QXPHandle.h"
#include "QXPServer.h"
#include "QXPServerDevice.h"

#include <QXL/QXLGUID.h>
#include <QXL/QXLProperty.h>
#include <QXL/QXLValueTypes.h>
#include <QXL/QXLUtils.h>

#include <tvl_sdk.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace QXP {
namespace Unattended {
struct Windows;
struct Linux;
}  // namespace Unattended


class QXPEventHandler;
class QXPJob;
class QXPJobProgressReporter;
class QXPStatistics;
class QXPVirtualMachineConfig;
class QXPVirtualMachineAccess;
typedef boost::shared_ptr<QXPVirtualMachineConfig> QXPVirtualMachineConfigSP;
typedef boost::shared_ptr<QXPVirtualMachineAccess> QXPVirtualMachineAccessSP;

// Binds one SDK VM handle to the server session it came from, and turns every
// VM-level action into SDK calls. It keeps no state beyond the two: each query
// asks the server again. Actions are not checked against the VM's run state;
// the server refuses what does not fit.
//
// Job operations wait with the wait time of their kind (QXPSDK::WaitOperation)
// and answer the job's result; `reporter` may be null everywhere.
class QXPVirtualMachine : private QXL::noncopyable_::noncopyable,
                          public boost::enable_shared_from_this<QXPVirtualMachine> {
public:
    // Keeps both pointers; an empty server pointer is accepted. A valid handle
    // must be a VM handle (fatal assertion otherwise): callers that got the
    // handle from outside check its type first.
    QXPVirtualMachine(QXPHandleSP handle, QXPServerSP server);
    ~QXPVirtualMachine();

    // A VM over the handle `answer` writes into the QXPHandle it is given (a
    // job's result), the reference kept inside the VM object: one allocation
    // for both (a list makes one per VM). Only a handle the SDK tells to be a
    // VM's makes one: anything else (no handle included) is logged and left
    // out, 0 and an empty *vm; a type query that fails is the SDK's failure,
    // its result and text, and an empty *vm.
    template <class Answer>
    static TVL_RESULT receive(const QXPServerSP& server, Answer&& answer, boost::shared_ptr<QXPVirtualMachine>* vm) {
        boost::shared_ptr<QXPVirtualMachine> made = boost::make_shared<QXPVirtualMachine>(Key(), server);
        answer(made->m_ownHandle);
        bool isVm = false;
        const TVL_RESULT result = isVmHandle(&made->m_ownHandle, &isVm);
        if (isVm)
            *vm = std::move(made);
        else
            vm->reset();
        return result;
    }
    // Whether a handle the server answered (null: none) is a VM's, as
    // receive() decides.
    static TVL_RESULT isVmHandle(const QXPHandle* handle, bool* isVm);

    // Only receive() can name the key: a VM made with it holds no handle
    // until receive() has checked the one it is given.
    class Key {
        friend class QXPVirtualMachine;
        Key() {}
    };
    QXPVirtualMachine(Key, QXPServerSP server);

    // The raw SDK VM handle; a handle object must be present.
    TVL_HANDLE handle() const;
    QXPServerSP server() const { return m_server; }
    // The server session for an operation that needs one. A VM object made
    // without a session (an SDK event can give one) answers 0x80000009 and the
    // text "<title>: the virtual machine has no server session".
    TVL_RESULT requireServer(const char* title, QXPServerSP* server) const;

    // Registers (unregisters) the SDK callback with the handler's address as
    // user data on this VM; the result passes the usual SDK check.
    TVL_RESULT registerEventHandler(QXPEventHandler& handler) const;
    TVL_RESULT unregisterEventHandler(QXPEventHandler& handler) const;

    // ---------------------------------------------------------------------
    // Configuration and what is read through it (a new configuration each).

    // A new configuration over a VM object of its own (same SDK VM, one more
    // reference); reset to empty on failure.
    TVL_RESULT getConfig(QXPVirtualMachineConfigSP* config) const;
    template <class T>
    TVL_RESULT getPropertyFromConfig(TVL_RESULT (QXPVirtualMachineConfig::*getter)(T*) const, T* value) const;
    TVL_RESULT getName(std::string* name) const;
    TVL_RESULT getUuid(QXL::QXLGUID& uuid) const;
    // Logs (warning) that `listing` leaves this VM out because a read of it
    // failed, with that read's text (the thread's error text, which stays):
    // the VM named by its id and name when they can be read now.
    void logLeftOut(const char* listing) const;
    TVL_RESULT isTemplate(bool* isTemplate) const;
    // Whether the agent disabled the VM (its custom properties).
    TVL_RESULT getDisabled(bool* disabled) const;
    // The VM's home folder followed by `name`. The name must be one plain file
    // name (not empty, no "/", "\" or NUL, not "." or ".."): 0x80000009 otherwise.
    TVL_RESULT getPrivateDataFileFullPathName(const std::string& name, std::string* path) const;

    // ---------------------------------------------------------------------
    // State and information.

    // The VM information object (a job's result).
    TVL_RESULT getInfo(QXPHandleSP* info) const;
    // The SDK's state code and, when asked, whether the VM's VNC server runs
    // (one information job for both), or the failed read's code (< 0) with
    // its text and nothing stored. Every decision taken from a VM's state
    // reads it here: there is no reader that answers a state that was not
    // read, and a result left unchecked does not compile.
    [[nodiscard]] TVL_RESULT readState(VIRTUAL_MACHINE_STATE* state, bool* vncStarted = nullptr) const;
    TVL_RESULT getToolsInfo(QXPHandleSP* info) const;
    // The SDK's tools state, or the failed read's code (< 0) with its text.
    [[nodiscard]] TVL_RESULT readToolsStatus(TVL_VM_TOOLS_STATE* state) const;
    // What a VM's record shows of its run: the state, the VNC server and the
    // tools, read with one information job and one tools job (two jobs
    // instead of four). A part that can't be read stays 0 (false), which a
    // record shows as an unknown status; toolsRead tells whether tools is a
    // state read or that 0, which would pass for "possibly installed". Only
    // records and events show it: nothing is decided from it.
    struct RunState {
        VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
        bool vncStarted = false;
        TVL_VM_TOOLS_STATE tools = TVL_VM_TOOLS_STATE();
        bool toolsRead = false;
    };
    RunState getRunState() const;
    // 0x80000009 without an error text on failure.
    TVL_RESULT toString(std::string* text) const;
    TVL_RESULT getScreenSize(TVL_IO_SCREEN_SIZE* size) const;
    TVL_RESULT getStatistics(boost::shared_ptr<QXPStatistics>* statistics) const;
    TVL_RESULT getProblemReport(std::string* report) const;
    // A file name in `folder` that no device of the VM uses yet.
    TVL_RESULT generateDeviceName(std::string* name, const std::string& base, const std::string& suffix,
                                  const std::string& folder) const;

    // ---------------------------------------------------------------------
    // Power. start, suspend and resume refuse a disabled VM (0x80000041).

    TVL_RESULT start(QXPJobProgressReporter* reporter);
    TVL_RESULT suspend(QXPJobProgressReporter* reporter);
    TVL_RESULT resume(QXPJobProgressReporter* reporter);
    TVL_RESULT stop(bool acpi, QXPJobProgressReporter* reporter);
    TVL_RESULT pause(bool acpi, QXPJobProgressReporter* reporter);
    TVL_RESULT reset(QXPJobProgressReporter* reporter);
    TVL_RESULT restart(QXPJobProgressReporter* reporter);
    TVL_RESULT dropSuspend(QXPJobProgressReporter* reporter);
    TVL_RESULT sendShutdown(TVL_GRACEFUL_SHUTDOWN_KIND kind, QXPJobProgressReporter* reporter);

    // ---------------------------------------------------------------------
    // Configuration edit: begun and committed only through a QXPVmConfigEdit
    // (QXPVmConfigEdit.h), which holds the VM's change gate meanwhile.

    TVL_RESULT setConfig(QXPVirtualMachineConfigSP config);
    TVL_RESULT setAccessRights(QXPVirtualMachineAccessSP access);
    TVL_RESULT refreshConfig();
    // The same for a VM found by `uuid` (its id, not read again for the gate).
    TVL_RESULT refreshConfig(const QXL::QXLGUIDBase& uuid);
    TVL_RESULT refreshConfigOnlyOnUnix();

    // ---------------------------------------------------------------------
    // Snapshots.

    TVL_RESULT createSnapshot(const std::string& name, const std::string& description,
                              QXPJobProgressReporter* reporter = nullptr);
    TVL_RESULT switchToSnapshot(const QXL::QXLGUIDBase& id);
    TVL_RESULT deleteSnapshot(const QXL::QXLGUIDBase& id, bool withChildren);
    TVL_RESULT changeSnapshotData(const QXL::QXLGUIDBase& id, const std::string& name,
                                  const std::string& description);
    TVL_RESULT getSnapshotTree(std::string* tree) const;

    // ---------------------------------------------------------------------
    // Copies, registration, migration and removal.

    // What a failed copy job may have left: no copy (the host answered the
    // job's failure), or a copy whose job's outcome or result could not be
    // read, the job seen ended or not (it may still run).
    enum class CopyFailure { NOT_MADE, UNREAD_ENDED, UNREAD_MAY_RUN };
    // A copy under the name in the folder (empty: the server's default);
    // progress restarts the wait. With `copy`, the copy the job made, read
    // from the job's result: a job that succeeded without a readable copy
    // fails then (with the text), since a caller that must undo the copy
    // cannot tell it. A failure whose job may still have made the copy (its
    // outcome or result unread) says so, and *failure (when given) tells
    // which of the three it is.
    TVL_RESULT clone(const std::string& name, const std::string& path, QXPJobProgressReporter* reporter,
                     QXPVirtualMachineSP* copy = nullptr, CopyFailure* failure = nullptr) const;
    // A VM from this template: clone with the empty path.
    TVL_RESULT createFromTemplate(const std::string& name, QXPJobProgressReporter* reporter) const;
    // A template copied from this VM or template, as clone.
    TVL_RESULT createTemplate(const std::string& name, const std::string& path, QXPJobProgressReporter* reporter,
                              QXPVirtualMachineSP* copy = nullptr, CopyFailure* failure = nullptr) const;
    // Registers a VM object made by QXPServer::createVirtualMachine in the
    // folder `path` (created first), or in the server's default place when
    // empty. A non-empty path must be absolute without "." or ".." parts or
    // empty parts (0x80000009 otherwise).
    TVL_RESULT registerOnServer(const std::string& path, QXPJobProgressReporter* reporter = nullptr);
    TVL_RESULT unregisterFromServer();
    // To another server of this process's SDK.
    TVL_RESULT migrate(QXPServerSP target, const std::string& targetPath, TVL_VM_MIGRATION_FLAGS flags,
                       bool force);
    // To the server at host:port, acting in the session `sessionId` there;
    // the flags always get bit 2 (value 2).
    TVL_RESULT migrate(const std::string& host, int port, const std::string& sessionId,
                       const std::string& targetPath, TVL_VM_MIGRATION_FLAGS flags, bool force,
                       QXPJobProgressReporter* reporter);
    // Deletes the VM with the files of its home folder. Refused (0x80000009)
    // when that folder is the root or the home path names no folder.
    TVL_RESULT destroy(QXPJobProgressReporter* reporter);
    // Not supported: 0x80000201.
    TVL_RESULT regenerateSid(QXPJobProgressReporter* reporter);

    // ---------------------------------------------------------------------
    // Guest tools, authentication, VNC and display.

    TVL_RESULT installTools();
    TVL_RESULT checkAuth(const std::string& user, const std::string& password, int flags);
    TVL_RESULT startVncServer();
    TVL_RESULT stopVncServer();
    TVL_RESULT subscribeToPerfStats() const;
    TVL_RESULT connectDeviceDisplay();
    TVL_RESULT disconnectDeviceDisplay();
    // The whole guest screen into the private file `name`.
    TVL_RESULT captureFullScreenToFile(const std::string& name, TVL_IMAGE_FORMAT format, int option) const;
    TVL_RESULT captureScaledFullScreenToFile(const std::string& name, TVL_IMAGE_FORMAT format, int option,
                                             int width, int height) const;

    // ---------------------------------------------------------------------
    // The agent's private files in the VM's home folder (names as for
    // getPrivateDataFileFullPathName).

    // 0x80000014 when the file cannot be read.
    TVL_RESULT getPrivateFile(const std::string& name, std::string& content) const;
    // True only when the home folder was read and holds nothing by that
    // plain name: getPrivateFile would fail, and the caller may skip it and
    // its check of the VM's own files.
    bool privateFileAbsent(const std::string& name) const;
    // With `fullPath` the name is the path itself. 0x80000009 without an error
    // text when the file cannot be opened.
    TVL_RESULT getPrivateFileBinary(const std::string& name, std::string& content, bool fullPath) const;
    // Empty content removes the file; otherwise the file is written, its
    // folder created when missing. 0x80000009 on failure.
    TVL_RESULT putPrivateFile(const std::string& name, const std::string& content);

    // ---------------------------------------------------------------------
    // Guest operations (QXPVmLock.cpp): run in a privileged guest session.

    // Sets the password of an existing guest account; the guest session is
    // closed without waiting.
    TVL_RESULT setUserPassword(const std::string& user, const std::string& password);
    // Appends the guest's network adapters (the list is not cleared); the
    // adapters read before a failure stay.
    TVL_RESULT getNetDevices(QXPServerNetworkDeviceList& devices) const;
    // The addresses of every guest adapter in order; specified only when
    // there is at least one. The property is untouched when the adapters
    // cannot be read.
    TVL_RESULT getNetAddresses(QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>>& addresses) const;

    // ---------------------------------------------------------------------
    // Unattended installation media (QXPUnattended.cpp).

    // The answer floppy, written by the server to the image of the VM's
    // floppy drive.
    TVL_RESULT createUnattendedFloppyDisk(TVL_GUEST_DISTRO_VERSION_ENUM version, const Unattended::Windows& answers);
    // The answer CD image at `imagePath`, made from the distribution image
    // at `distroPath`, by the VM's server.
    TVL_RESULT createUnattendedIso(unsigned osVersion, const std::string& distroPath, const std::string& imagePath,
                                   const Unattended::Linux& answers);

private:
    friend class QXPVmConfigEdit;
    TVL_RESULT beginConfigEdit(QXPJobProgressReporter* reporter);
    // Commits the edit; the commit's progress events and the events this VM
    // issues meanwhile reach the reporter and restart the wait. `uuid`: the
    // VM's id when the caller has it (an empty one is read from the VM).
    TVL_RESULT commitConfigEdit(QXPJobProgressReporter* reporter, const QXL::QXLGUIDBase& uuid);

    // The home folder from a new configuration.
    TVL_RESULT homeDir(std::string* home) const;
    // The VM a copy job made, read from its finished job's result into *copy
    // (empty on failure); `waited` is the job's wait. *failure (when given)
    // tells a failure after which the copy may exist.
    TVL_RESULT copyMade(const QXPJob& job, TVL_RESULT waited, QXPVirtualMachineSP* copy,
                        CopyFailure* failure = nullptr) const;
    // Refuses a disabled VM (0x80000041), else runs the job the starter starts;
    // with a reporter, the job's events reach it while it runs (a percentage
    // that comes without a text with progressText).
    TVL_RESULT runUnlessDisabled(TVL_HANDLE (*starter)(TVL_HANDLE), const char* title, const char* progressText,
                                 int waitTime,
                                 QXPJobProgressReporter* reporter);

    // The VM's handle: shared with other owners (m_handle), or the VM's own
    // reference kept inside it (m_ownHandle, when m_handle is empty).
    QXPHandleSP m_handle;
    QXPHandle m_ownHandle = QXPHandle::empty();
    QXPServerSP m_server;
};

typedef boost::shared_ptr<QXPVirtualMachine> QXPVirtualMachineSP;

}  // namespace QXP

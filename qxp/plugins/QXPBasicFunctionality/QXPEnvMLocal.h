// The local environment functional of the VMs: the agent's environment manager
// implemented on the local virtualisation server.
//
// The agent reaches it through the factories of the library entry (one object
// per request) and other libraries construct it for one request or as a
// utility object. Its static localServer() is the one process-wide session to
// the local server that every local functional of the plug-in set uses.
//
// Result convention of every operation: 0 success, -3 not supported, -4 a
// private file could not be read, -6 a server, VM or conversion step failed,
// -7 IP allocation or the first settings step failed (or no device of the
// given system name), -8 no VM with the given id, -9 a private file could not
// be written. The failure text is in the thread's error message.
//
// The operations are spread over several sources by family: the core (lists,
// information, registration, per-VM operations) in QXPEnvMLocal.cpp, power
// actions in QXPEnvMLocalPower.cpp, creation in QXPEnvMLocalCreate.cpp,
// changes in QXPEnvMLocalChange.cpp, the bounds of requested values in
// QXPEnvMLocalBounds.cpp, unattended installation in
// QXPEnvMLocalInstall.cpp, host settings, screenshots and consoles in
// QXPEnvMLocalVt.cpp; the reading and writing of configurations in
// QXPEnvConfigRead.* and QXPEnvConfigWrite.*.
#pragma once

#include "QXPLocalJobProgressReporter.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPEnvM.h>
#include <QXPFunctionality/QXPUnattended.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLEnvMLocal.h>

#include <ctime>
#include <functional>
#include <set>
#include <string>

namespace QXP {

class QXPVtSettings;

class QXPEnvMLocal : public QXL::QXLEnvMLocal,
                     public virtual QXPEnvM,
                     public QXPLocalJobProgressReporter<QXPEnvMLocal> {
public:
    // Which parts of a configuration setConfigAndCommit writes: bit 1 the
    // name, 2 the devices and boot order, 4 every other setting and the
    // remote-desktop step; -1 everything.
    typedef int ConfigFilter;
    enum : ConfigFilter {
        FILTER_NAME = 1,
        FILTER_DEVICES = 2,
        FILTER_SETTINGS = 4,
        FILTER_ALL = -1,
    };

    // A null access provider is allowed (utility use). The class is a base of
    // the template manager's own class.
    explicit QXPEnvMLocal(QXL::QXLAccessProviderSP access = QXL::QXLAccessProviderSP());
    ~QXPEnvMLocal() override;

    QXPEnvMLocal(const QXPEnvMLocal&) = delete;
    QXPEnvMLocal& operator=(const QXPEnvMLocal&) = delete;

    // --- The process-wide session ---------------------------------------

    // Created once and never replaced; when it is not connected, it is logged
    // in again on the caller's thread. A server that cannot be reached is
    // logged ("Couldn't connect to Talvane Server") and the same, unconnected
    // session returned: its guarded calls then fail. Thread-safe.
    static QXPServer& localServer();

    // Drops the local session's handle, flag and cache; never logs in and
    // makes no SDK call (the library's fini entry).
    static void releaseLocalServer();

    // Deletes the VMs whose creation an earlier run of the agent began and
    // never finished (it was killed or crashed between registering the new VM
    // and completing it), as a failed creation deletes its VM, and the copies
    // that the copy jobs it left noted by their marks made, while their notes'
    // time has not passed (VMAutoDestroyer::undoLeftCopies). The creations
    // under way are noted in the plug-in's data folder (QXPCreationNotes.cpp).
    // The number of VMs deleted.
    static int undoUnfinishedCreations();

    // --- Screenshot settings (set by the screenshot request first) -------

    QXPEnvMLocal* setScreenshotUpdateTime(double seconds);
    int setThumbnailWidth(int pixels);

    // --- Lists, information, registration (QXPEnvMLocal.cpp) ------------

    int getList(QXL::QXLEnvIDList* ids, const QXL::QXLEnvMListOptions& options) override;
    int getInfo(const QXL::QXLEnvIDList& ids, QXL::QXLEnvList* envs, unsigned int options) override;
    int getTemplateInfo(const QXL::QXLEnvIDList& ids, QXL::QXLEnvList* envs, unsigned int options);
    // A VM that cannot be read is left out; when ids are named and VMs with
    // them were found but not one could be read, -4 with the read's text.
    int getInfo(const QXL::QXLEnvIDList& ids, QXL::QXLEnvList* envs, QXPServer::VmListGetter getter,
                unsigned int options);
    // Takes the records one by one, each as soon as it is read.
    typedef std::function<void(const QXL::QXLEnvSP&)> RecordSink;
    // getInfo's records handed to `each` as they are read, not gathered: a
    // reader of every VM that keeps little of each (the configuration
    // operator, the environment cache) never holds every whole record at
    // once. Every VM is looked up before the first is read, so a lookup that
    // fails (the answer's -6) comes before any record; the results are
    // getInfo's.
    int getInfo(const QXL::QXLEnvIDList& ids, const RecordSink& each);
    // The records of the VMs `ids` (every VM when empty) as the server holds
    // them now, read through `server`'s session without a refresh and handed
    // to `each` as getInfo(ids, each) does: no VM's change gate is taken, so
    // a request that holds one never delays the read. For a session that
    // edits no VM (an edit it left open would show). The answers of getInfo
    // otherwise.
    static int getCurrentInfo(QXPServer& server, const QXL::QXLEnvIDList& ids, const RecordSink& each);
    int determineEnv(const QXL::QXLIPAddress& address, QXL::QXLEID* id);
    int refreshConfigs(const QXL::QXLEnvIDList& ids);

    int reg(QXL::QXLEnvSP* env, const std::string& path) override;
    int unreg(const QXL::QXLEID& id) override;
    int installTools(const QXL::QXLEID& id) override;
    int setUserPassword(const QXL::QXLEID& id, const std::string& user, const std::string& password) override;
    int putPrivate(const QXL::QXLEID& id, const std::string& name, const std::string& content) override;
    int getPrivate(const QXL::QXLEID& id, const std::string& name, std::string* content) override;

    int createSnapshot(const QXL::QXLEID& id, const std::string& name, const std::string& description);
    int deleteSnapshot(const QXL::QXLEID& id, const QXL::QXLGUID& snapshot, bool flag);
    int switchToSnapshot(const QXL::QXLEID& id, const QXL::QXLGUID& snapshot);
    int getSnapshotTree(const QXL::QXLEID& id, std::string* tree);
    int changeSnapshotData(const QXL::QXLEID& id, const QXL::QXLGUID& snapshot, const std::string& name,
                           const std::string& description);

    // Not supported: -3, no effect.
    int repair(const QXL::QXLEID& id) override;
    int stop_repair(const QXL::QXLEID& id) override;
    int resume(const QXL::QXLEID& id) override;
    int set(const QXL::QXLEID& id, const QXL::QXLGUID& guid, const char* mode, const std::set<std::string>& names,
            const std::set<std::string>& others) override;

    // --- Reading a VM (QXPEnvConfigRead.cpp) -------------------------------

    // fillEnvConfig of the VM into config: 0, or -6 for any failure.
    int convertVMConfigToEnv(QXPVirtualMachineSP vm, QXPEnvConfig& config);

    // Completes the records in place with friendly names and summaries; 0 or -6
    // (QXPEnvConfigWrite*.cpp).
    int getDeviceSummary(QXPVMDeviceList* devices) override;

    // --- Writing a configuration (QXPEnvConfigWrite*.cpp) ----------------

    // Writes the parts of config that the filter selects into the VM and
    // commits them, with this object as the job progress reporter. 0, -6, or
    // -7 for a configuration the read would refuse (checkEnvConfigReadsBack;
    // nothing is written then).
    int setConfigAndCommit(QXPVirtualMachineSP vm, const QXPEnvConfig& config, ConfigFilter filter);

    // --- Power actions (QXPEnvMLocalPower.cpp) ---------------------------

    int start(const QXL::QXLEID& id) override;
    int startImpl(const QXL::QXLEID& id, bool strict);
    int preStartAction(QXPVirtualMachineSP vm, bool strict);
    int postStopAction(QXPVirtualMachineSP vm);
    // The same; *state (not null) receives the state it read, which a start
    // reuses under the VM's gate instead of reading it again.
    int postStopAction(QXPVirtualMachineSP vm, VIRTUAL_MACHINE_STATE* state);
    int stop(const QXL::QXLEID& id, bool force) override;
    int restart(const QXL::QXLEID& id) override;
    int destroy(const QXL::QXLEID& id) override;
    int suspend(const QXL::QXLEID& id) override;
    int pause(const QXL::QXLEID& id) override;
    int reset(const QXL::QXLEID& id) override;

    // --- Creating environments (QXPEnvMLocalCreate.cpp) ------------------

    int create(QXL::QXLEnvSP* env, const QXL::QXLEnvConfig& config, const std::set<std::string>& names, bool force,
               const QXL::QXLEID& id) override;
    int createFromTemplate(QXL::QXLEnvSP* env, const QXL::QXLEnvConfig& config, QXPVirtualMachineSP sample,
                           const QXL::QXLEID& id);
    int updateFromSample(QXL::QXLEID id, const QXPEnvConfig& config);
    int setCloned(const QXL::QXLEID& clone, const QXL::QXLEID& source, const QXPEnvConfig& config);

    // --- Changing environments (QXPEnvMLocalChange.cpp) ------------------

    int autoIPAllocate(boost::shared_ptr<QXPEnvConfig> config, const QXL::QXLEID& id);
    int set(const QXL::QXLEID& id, const QXL::QXLEnvConfig& config, QXL::QXLEnvConfig* out,
            const std::set<std::string>& names, bool flag, const char* mode) override;
    int setWithLock(bool lock, const QXL::QXLEID& id, const QXL::QXLEnvConfig& config, QXL::QXLEnvConfig* out,
                    const std::set<std::string>& names, bool flag, const char* mode);
    int setTemplate(const QXL::QXLEID& id, const QXL::QXLEnvConfig& config, QXL::QXLEnvConfig* out);

    // --- Bounds of requested values (QXPEnvMLocalBounds.cpp) -------------

    // The most bytes of a private value (put_private's 1018, decoded): 8 MiB,
    // written whole to a file of the VM's folder.
    static constexpr size_t kMaxPrivateValue = 8u << 20;
    // Refuses a requested value this host would store but not run, or a text
    // or list longer than its bound: memory outside the host's minimum and
    // maximum VM memory, a CPU limit in MHz above the host's processors'
    // speed, the numbers of QXPEnvConfig::numberRanges outside their ranges
    // (a network rate's too), a setting this host cannot write (the host
    // sharing's local and global signs) other than the VM's own, another
    // start-up login of an existing VM without its password, more offline
    // services, rates or QoS entries than QXPEnvConfig's kMax*, the texts of
    // kTextBounds (the configuration's texts, each offline service, each QoS
    // entry's id and each text of a device record) longer than their bounds
    // (docs/qxpenvm.md lists them all). 400 with the text
    // "<argument> is invalid: ..." naming the element and its range or bound;
    // a value equal to vm's own (when vm is given) is never refused. The
    // caller checks before it locks or edits anything: create, set and
    // setTemplate, not the configuration write.
    int checkRequestedValues(const QXPEnvConfig& config, QXPVirtualMachineSP vm, const char* argument);
    // A private value longer than its bound (kMaxPrivateValue, a row of
    // kTextBounds): 400 "value is invalid: Element 1018 (value) holds N
    // bytes, more than 8388608"; 0 otherwise.
    static int checkPrivateValue(const std::string& value);
    // Refuses server settings for VMs (set_vt_settings) beyond their bounds:
    // a text longer than its row of kTextBounds, a number outside its range
    // (memory sizes 1 MB to 16 TiB, the VNC port 1 to 65535), a setting
    // get_vt_settings shows but no call writes other than the host's own. 400
    // "vt_settings is invalid: ..." naming the field; a value equal to the
    // host's own is never refused. Nothing is read unless a value would be
    // refused.
    int checkVtSettings(const QXPVtSettings& settings);
    // The first text of a device record longer than its row of kTextBounds
    // that no text of own (the VM's devices) is: "<field> holds N bytes, more
    // than MAX"; empty when there is none.
    static std::string deviceTextBeyondBound(const QXPVMDevice& device,
                                             const QXL::QXLOptionalProperty<QXPVMDeviceList>& own);
    int reinstall(const QXL::QXLEID& id);
    int updateDevice(const QXL::QXLEID& id, const std::string& sysName, QXPVMDeviceSP device) override;
    int createVMDevice(QXPVMDeviceSP device);

    // --- Unattended installation (QXPEnvMLocalInstall.cpp) ---------------

    int install(const QXL::QXLEID& id, const Unattended::Windows& answers);
    int install(const QXL::QXLEID& id, const Unattended::Linux& answers);
    int installOS(const QXL::QXLEID& id, const std::string& userName, const std::string& organization,
                  const std::string& productKey) override;
    // Puts back what an unattended installation changed, once its guest
    // stopped. With `busy`, a VM whose change gate another thread holds is
    // not waited for: *busy tells so and nothing is done (try it again after
    // a gate's release, QXPVmChangeGate::ReleaseNotice).
    int cleanupOnStop(QXPVirtualMachineSP vm, bool* busy = nullptr);
    // False when a stop of the VM leaves nothing for cleanupOnStop to do:
    // the file of its pending clean-up's flag is absent (one lstat, no gate).
    // True also when that could not be told.
    static bool mayNeedCleanupOnStop(const QXPVirtualMachineSP& vm);

    // --- Host settings, screenshots, consoles (QXPEnvMLocalVt.cpp) -------

    int getVtInfo(QXL::QXLVtInfoSP* info) override;
    int getVtSettings(QXL::QXLVtSettingsSP* settings) override;
    int setVtSettings(const QXL::QXLVtSettings& settings) override;
    int getScreenshotFilename(std::string* path, QXPVirtualMachineSP vm, bool thumbnail) const;
    int getScreenshot(std::string* content, const QXL::QXLEID& id, bool thumbnail) override;
    int getConsoleInfo(const QXL::QXLEID& id, QXL::QXLVncConsoleInfo* info) override;

    // The clock that dates cached screenshots (std::time when none is set);
    // tests set their own. Returns the object itself.
    QXPEnvMLocal* setScreenshotClock(std::function<std::time_t()> now);

private:
    // getInfo and getCurrentInfo: with `refresh` each VM is read again under
    // its change gate first.
    static int readInfo(QXPServer& server, const QXL::QXLEnvIDList& ids, QXPServer::VmListGetter getter,
                        bool refresh, const RecordSink& each);

    // Age in seconds after which a cached screenshot or thumbnail is taken
    // again, and the width of thumbnails.
    double m_screenshotUpdateTime = 0;
    int m_thumbnailWidth = 160;
    // Host settings, screenshots, consoles: the screenshot cache's clock.
    std::function<std::time_t()> m_screenshotClock;
};

// The environment configuration of a VM or, when no VM has the id, of a
// template: 0, -8 neither found, -6 the configuration could not be read.
// config is filled in place, not cleared first.
int getEnvConfig(const QXL::QXLEID& id, QXPEnvConfig& config);

}  // namespace QXP

// SDK failures on a VM's snapshot and backup paths (see fault_sweep.h): the
// snapshot requests of the environment operator, "qxpbackupm" list and
// remove, a backup through the backup stage operators (the local server is
// both the VM's node and the storage node) and a restore through the restore
// stage operators. The host's own state folder tells what was made: the VM's
// snapshots and current snapshot (state.tvs of its bundle), the server's
// backups (backups/<vm>/<id>/backup.info) and this node's backup records.
#include "fault_sweep.h"

#include <QXPFunctionality/QXPBackupOptions.h>

#include <QXL/QXLBackupStorage.h>
#include <QXL/QXLHaulAgent.h>
#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLTransferTypes.h>

namespace {

using namespace sweep;
namespace fs = std::filesystem;

std::function<Answer(InProcessAgent&, const Vm&)> env(const char* command, std::function<MessageSP(const Vm&)> args)
{
    return request("qxpenvm", command, std::move(args));
}

// The VM's snapshots as its state file keeps them: id -> name, and the current one.
struct Snapshots {
    std::map<std::string, std::string> names;
    std::string current;
};
Snapshots snapshotsOf(InProcessAgent& a, const Vm& vm)
{
    Snapshots s;
    for (const std::vector<std::string>& f : stateLines(a.home(vm.id) + "/state.tvs")) {
        if (f.size() == 5 && f[0] == "snapshot")
            s.names[f[1]] = f[3];
        else if (!f.empty() && f[0] == "current")
            s.current = f.size() > 1 ? f[1] : "";
    }
    return s;
}

// A snapshot made without failures; its id ("" when none was made).
std::string snapshot(InProcessAgent& a, const Vm& vm, const std::string& name)
{
    a.call("create_snapshot", makeArgs({{"1866", vm.id}, {"1026", name}, {"1496", "sweep"}}));
    const Snapshots s = snapshotsOf(a, vm);
    for (const auto& [id, named] : s.names)
        if (named == name)
            return id;
    return "";
}

// The ids of the server's backups of the VM.
std::set<std::string> hostBackups(InProcessAgent& a, const Vm& vm)
{
    std::set<std::string> ids;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(a.server) / "backups" / vm.id, ec))
        if (fs::exists(e.path() / "backup.info"))
            ids.insert(e.path().filename().string());
    return ids;
}

// The VM id as backup names carry it: lower case, without braces.
std::string bare(const std::string& id)
{
    QXL::QXLEID eid;
    return eid.fromString(id) == 0 ? eid.toString() : id;
}

// This node's backup records of the VM ("<vm>@<backup id>").
std::set<std::string> storedRecords(const Vm& vm)
{
    std::vector<std::string> names;
    QXL::QXLBackupStorageMLocal storage{QXL::QXLAccessProviderSP()};
    storage.getList(bare(vm.id), names, false, nullptr);
    return std::set<std::string>(names.begin(), names.end());
}

// A stage request of transfer `transfer` with the party's parameters (null:
// none) and the stage's own elements.
template <class Params>
MessageSP stageArgs(const std::string& transfer, const boost::shared_ptr<Params>& params,
                    const std::function<void(QXL::QXLMessageIterator&)>& fill = {})
{
    MessageSP args = envoptest::newMessage();
    QXL::QXLMessageIterator it(args.get());
    it.putValue(transfer, std::string(QXL::QXLHaulSerializerBaseAgentPrototype::HAUL_TRANSFER));
    if (params) {
        it.addChild(std::string(QXL::QXLHaulControlOperatorPrototype::HAUL_PARAMS));
        it.putObj(*params, 0);
        it.leaveChild();
    }
    if (fill)
        fill(it);
    return args;
}
MessageSP stageArgs(const std::string& transfer, const std::function<void(QXL::QXLMessageIterator&)>& fill = {})
{
    return stageArgs(transfer, boost::shared_ptr<QXL::QXLBackupSerializerParams>(), fill);
}

bool failed(const Answer& answer) { return answer.error || answer.code != 0; }

// The stages of a full backup of the VM in the order the backup control
// sends them, each transfer with its own id, up to the server's backup; the
// first failed answer, else the last one.
Answer backupStages(InProcessAgent& a, const Vm& vm, const std::string& transfer)
{
    const std::string storage = "storage-" + transfer, source = "source-" + transfer;
    QXL::QXLEID eid;
    eid.fromString(vm.id);
    boost::shared_ptr<QXL::QXLBackupDeserializerParams> storageParams(new QXL::QXLBackupDeserializerParams);
    storageParams->vmId = eid;
    storageParams->options.reset(new QXL::QXLBackupOptions);
    storageParams->options->operation.backupType = 0;
    boost::shared_ptr<QXL::QXLBackupSerializerParams> vmParams(new QXL::QXLBackupSerializerParams);
    vmParams->vmId = eid;

    Answer session = a.call("qxp_backup_deserializer", "getSession", stageArgs(storage, storageParams));
    if (failed(session))
        return session;
    Answer port = a.call("qxp_backup_deserializer", "getPort", stageArgs(storage));
    if (failed(port))
        return port;
    Answer type = a.call("qxp_backup_deserializer", "get_backup_type", stageArgs(storage));
    if (failed(type))
        return type;
    QXP::QXPBackupOptions options;
    int backupType = 0;
    if (QXL::QXLMessageIterator(session.result.get()).getValueBase64(options.session, 1962) != 0 ||
        QXL::QXLMessageIterator(port.result.get()).getValue(options.port, 1704) != 0 ||
        QXL::QXLMessageIterator(type.result.get()).getValue(backupType, 1007) != 0) {
        Answer unreadable;
        unreadable.error = true;
        unreadable.code = -1;
        unreadable.text = "a stage's answer lacks its element";
        return unreadable;
    }
    options.operation.backupType = backupType;
    options.targetAddress = "127.0.0.1";
    Answer made = a.call("qxp_backup_serializer", "backup", stageArgs(source, vmParams, [&](QXL::QXLMessageIterator& it) {
                             it.putObj(options, 1260);
                         }));
    return made;
}

// The stages after the server's backup: its metadata, stored by this node,
// and the old backups' cleanup.
Answer recordStages(InProcessAgent& a, const std::string& transfer)
{
    const std::string storage = "storage-" + transfer, source = "source-" + transfer;
    Answer meta = a.call("qxp_backup_serializer", "get_metadata", stageArgs(source));
    if (failed(meta))
        return meta;
    QXL::QXLInfo info;
    QXL::QXLAnyData data;
    QXL::QXLMessageIterator m(meta.result.get());
    m.getObj(info, 1134);
    m.getObj(data, 1307);
    Answer put = a.call("qxp_backup_deserializer", "put_metadata", stageArgs(storage, [&](QXL::QXLMessageIterator& it) {
                            it.putObj(info, 1134);
                            it.putObj(data, 1307);
                        }));
    if (failed(put))
        return put;
    return a.call("qxp_backup_deserializer", "cleanup_old_backups", stageArgs(storage));
}

Answer backup(InProcessAgent& a, const Vm& vm, const std::string& transfer)
{
    Answer made = backupStages(a, vm, transfer);
    return failed(made) ? made : recordStages(a, transfer);
}

// Ends the parties a transfer's failed stage may have left.
void finish(InProcessAgent& a, const Vm& vm)
{
    const std::string transfer = vm.name;
    for (const char* role : {"qxp_backup_deserializer", "qxp_backup_serializer"})
        a.call(role, "haul_finish", stageArgs((std::string(role) == "qxp_backup_serializer" ? "source-" : "storage-") + transfer));
}

// The restore stages of the VM's backup (vm.other) from this node into it.
Answer restoreStages(InProcessAgent& a, const Vm& vm)
{
    boost::shared_ptr<QXL::QXLRestoreSerializerParams> source(new QXL::QXLRestoreSerializerParams);
    source->backupId = vm.other;
    const std::string from = "r-source-" + vm.name, to = "r-target-" + vm.name;
    Answer session = a.call("qxp_restore_serializer", "getSession", stageArgs(from, source));
    if (failed(session))
        return session;
    Answer port = a.call("qxp_restore_serializer", "getPort", stageArgs(from));
    if (failed(port))
        return port;
    QXP::QXPRestoreOptions options;
    options.targetAddress = "127.0.0.1";
    QXL::QXLMessageIterator(session.result.get()).getValueBase64(options.session, 1962);
    QXL::QXLMessageIterator(port.result.get()).getValue(options.port, 1704);
    boost::shared_ptr<QXL::QXLRestoreDeserializerParams> target(new QXL::QXLRestoreDeserializerParams);
    target->backupId = vm.other;
    target->envId.fromString(vm.id);
    return a.call("qxp_restore_deserializer", "restore",
                  stageArgs(to, target, [&](QXL::QXLMessageIterator& it) { it.putObj(options, 1260); }));
}

void finishRestore(InProcessAgent& a, const Vm& vm)
{
    a.call("qxp_restore_serializer", "haul_finish", stageArgs("r-source-" + vm.name));
}

// The restore's own files go with it, whatever its outcome: what it left
// ("" when nothing).
std::string restoreLeft(InProcessAgent& a)
{
    std::string staged;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(a.server) / "vms", ec))
        if (e.path().filename().string().rfind(".restore-", 0) == 0)
            staged += " " + e.path().filename().string();
    return staged.empty() ? "" : "the restore left" + staged;
}

// The folders of the server's VM directory whose configuration names the VM.
size_t bundlesNaming(InProcessAgent& a, const std::string& id)
{
    size_t found = 0;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(a.server) / "vms", ec))
        found += InProcessAgent::bundleId(e.path().string()) == id ? 1 : 0;
    return found;
}

std::vector<SweepCase> sweepCases()
{
    return {
        {"create_snapshot", nothingBefore,
         env("create_snapshot", [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1026", "s1"}, {"1496", "sweep"}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             const Snapshots s = snapshotsOf(a, vm);
             return expect(s.names.size() == (ok ? 1u : 0u) && (s.names.empty() || s.current == s.names.begin()->first),
                           std::to_string(s.names.size()) + " snapshots, current " + s.current);
         }},
        {"get_snapshot_tree", [](InProcessAgent& a, Vm& vm) { vm.other = snapshot(a, vm, "s1"); },
         env("get_snapshot_tree", [](const Vm& vm) { return makeArgs({{"1866", vm.id}}); }),
         [](InProcessAgent& a, const Vm& vm, bool) {
             const Snapshots s = snapshotsOf(a, vm);
             return expect(s.names.size() == 1 && s.current == vm.other, "the snapshots changed");
         }},
        // Two snapshots, the second one current; the request goes back to the first.
        {"switch_to_snapshot",
         [](InProcessAgent& a, Vm& vm) {
             vm.other = snapshot(a, vm, "s1");
             snapshot(a, vm, "s2");
         },
         env("switch_to_snapshot", [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1030", vm.other}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             const Snapshots s = snapshotsOf(a, vm);
             return expect(s.names.size() == 2 && (s.current == vm.other) == ok, "current snapshot " + s.current);
         }},
        {"delete_snapshot", [](InProcessAgent& a, Vm& vm) { vm.other = snapshot(a, vm, "s1"); },
         env("delete_snapshot", [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1030", vm.other}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             const Snapshots s = snapshotsOf(a, vm);
             return expect(s.names.count(vm.other) != (ok ? 1u : 0u),
                           ok ? "the deleted snapshot is still there" : "a snapshot whose deletion failed is gone");
         }},
        {"change_snapshot_data", [](InProcessAgent& a, Vm& vm) { vm.other = snapshot(a, vm, "s1"); },
         env("change_snapshot_data",
             [](const Vm& vm) { return makeArgs({{"1866", vm.id}, {"1030", vm.other}, {"1026", "s1-renamed"}, {"1496", "d"}}); }),
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             const Snapshots s = snapshotsOf(a, vm);
             const auto found = s.names.find(vm.other);
             const std::string name = found == s.names.end() ? "<gone>" : found->second;
             return expect(name == (ok ? "s1-renamed" : "s1"), "the snapshot's name is " + name);
         }},
        // The server's backup (the stages up to "backup").
        {"backup", nothingBefore, [](InProcessAgent& a, const Vm& vm) { return backupStages(a, vm, vm.name); },
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             const size_t backups = hostBackups(a, vm).size();
             return expect(backups == (ok ? 1u : 0u), std::to_string(backups) + " backups on the server");
         },
         0, 8, finish},
        {"backup list", [](InProcessAgent& a, Vm& vm) { backup(a, vm, vm.name); },
         request("qxpbackupm", "list", [](const Vm&) { return makeArgs({}); }),
         [](InProcessAgent& a, const Vm& vm, bool) {
             return expect(hostBackups(a, vm).size() == 1 && storedRecords(vm).size() == 1, "the backups changed");
         }},
        {"backup remove",
         [](InProcessAgent& a, Vm& vm) {
             backup(a, vm, vm.name);
             const std::set<std::string> ids = hostBackups(a, vm);
             vm.other = ids.empty() ? "" : *ids.begin();
         },
         [](InProcessAgent& a, const Vm& vm) {
             MessageSP args = envoptest::newMessage();
             QXL::QXLMessageIterator it(args.get());
             QXL::QXLEID eid;
             eid.fromString(vm.id);
             it.putObj(eid, 1866);
             it.putValue(vm.other, 1979);
             return a.call("qxpbackupm", "remove", args);
         },
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             const bool kept = hostBackups(a, vm).count(vm.other) == 1;
             return expect(kept != ok, ok ? "the removed backup is still on the server"
                                          : "a backup whose removal failed is gone");
         }},
        // The VM is backed up, renamed, and restored from the backup in place.
        {"restore",
         [](InProcessAgent& a, Vm& vm) {
             backup(a, vm, vm.name);
             const std::set<std::string> ids = hostBackups(a, vm);
             vm.other = ids.empty() ? "" : bare(vm.id) + "@" + *ids.begin();
             a.call("set", makeArgs({{"1866", vm.id}, {"1185/1500", vm.name + "-changed"}}));
         },
         restoreStages,
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             const std::string name = a.setting(vm.id, "name");
             if (const std::string left = restoreLeft(a); !left.empty())
                 return left;
             return expect(a.isRegistered(vm.id) && name == (ok ? vm.name : vm.name + "-changed"),
                           (a.isRegistered(vm.id) ? "" : "the VM is not registered, ") + std::string("its name is ") +
                               name);
         },
         0, 8, finishRestore},
        // The VM is backed up and then deleted (off the server's list, its
        // folder gone): the restore makes it anew, or leaves nothing of it.
        {"restore into a new VM",
         [](InProcessAgent& a, Vm& vm) {
             backup(a, vm, vm.name);
             const std::set<std::string> ids = hostBackups(a, vm);
             vm.other = ids.empty() ? "" : bare(vm.id) + "@" + *ids.begin();
             const std::string home = a.home(vm.id);
             a.removeVm(nullptr, vm.id.c_str());
             std::error_code ec;
             fs::remove_all(home, ec);
         },
         restoreStages,
         [](InProcessAgent& a, const Vm& vm, bool ok) {
             if (const std::string left = restoreLeft(a); !left.empty())
                 return left;
             const size_t bundles = bundlesNaming(a, vm.id);
             if (ok)
                 return expect(a.isRegistered(vm.id) && a.setting(vm.id, "name") == vm.name && bundles == 1,
                               "the restored VM is not registered as backed up (" + std::to_string(bundles) +
                                   " folders of it)");
             return expect(!a.isRegistered(vm.id) && bundles == 0,
                           std::string(a.isRegistered(vm.id) ? "registered" : "not registered") + ", " +
                               std::to_string(bundles) + " folders of it left");
         },
         1, 8, finishRestore},
    };
}

TEST_F(FaultSweep, EveryFailedSdkCallOnSnapshotAndBackupPathsGivesAnAnswerTheHostAgreesWith)
{
    ASSERT_EQ("", prepared);
    // This node's backup records, as qxlagent keeps them by default.
    QXL::QXLBackupStorageMLocal::configure((qxptest::programStateFolder() / "sweep" / "backup-storage").string(), {});
    sweepAll(*agent, sweepCases());
}

}  // namespace

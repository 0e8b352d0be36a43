// QXPServer: backups made, restored, listed and removed by the server itself.
// The VM data moves between the servers; this side names the other server by
// address, command port and a session id on it. Session ids are credentials
// of that server: they are passed on to the SDK and never logged.
#include "QXPEventWaiter.h"
#include "QXPJob.h"
#include "QXPJobCall.h"
#include "QXPSDK.h"
#include "QXPServer.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

namespace QXP {

using detail::JobCall;

namespace {

// Flags, reserved value and force flag of the server's backup jobs.
const TVL_UINT32 kJobFlags = 2, kReserved = 0;
const TVL_BOOL kForce = 1;

// Waits for a backup or restore job while its progress events reach the
// reporter; each event of `eventType` starts the wait time anew.
TVL_RESULT waitWithProgress(const QXPServer& server, QXPUpdatedJob& job, TVL_EVENT_TYPE eventType,
                            QXPJobProgressReporter& reporter, int waitTime) {
    Event::Handler::FilterT<Event::Filter::Job> filter(server, reporter, Event::Filter::Job(job));
    filter.subscribe(&job, eventType);
    return job.wait(&reporter, waitTime);
}

// The removal job of a backup kept by the server named.
TVL_RESULT removeJob(const QXPHandleSP& server, const QXL::eid_t& vmId, const std::string& backupId, const char* address,
                     int port, const std::string& sessionId, QXPJobProgressReporter* reporter) {
    QXPUpdatedJob job(QXPHandle::create(SDK.TvlSrv_RemoveVmBackup(server->handle(), toTvlUuid(vmId).c_str(), backupId.c_str(),
                                                                  address, static_cast<TVL_UINT32>(port),
                                                                  sessionId.c_str(), kJobFlags, kReserved, kForce),
                                        false),
                      "Can't remove VM backup", nullptr);
    return job.mayHaveDone(job.wait(reporter, 0), "the backup may have been removed");
}

}  // namespace

TVL_RESULT QXPServer::backup(const QXL::eid_t& vmId, const std::string& address, int port,
                             const std::string& sessionId, TVL_VM_BACKUP_FLAGS flags, std::string description,
                             QXPJobProgressReporter* reporter, std::string& backupId, bool* mayBeMade) {
    QXL_CHECK(QXP_COMPONENT, reporter);
    if (mayBeMade)
        *mayBeMade = false;
    const char* const title = "Can't backup VM";
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Backup VM, uuid=%s, address=%s, type=%d", vmId.toString().c_str(),
                               QXL::shownText(address).c_str(), static_cast<int>(flags));
    const QXPHandleSP h = handleObject();
    QXPUpdatedJob job(QXPHandle::create(SDK.TvlSrv_CreateVmBackup(h->handle(), toTvlUuid(vmId).c_str(),
                                                                  address.c_str(), static_cast<TVL_UINT32>(port),
                                                                  sessionId.c_str(), description.c_str(),
                                                                  flags | 0x2, kReserved, kForce),
                                        false),
                      title, nullptr);
    const TVL_RESULT result =
        waitWithProgress(*this, job, 100050, *reporter, SDK.getWaitTime(QXPSDK::WAIT_BACKUP_VM));
    if (result < 0) {
        // A job whose outcome could not be read may still run: it is waited
        // for once more, so that the caller who looks for the backup on the
        // storage sees it ended. The failure stays the answer.
        if (mayBeMade)
            *mayBeMade = job.outcomeUnread();
        job.settle(SDK.getWaitTime(QXPSDK::WAIT_BACKUP_VM));
        return result;
    }
    // A backup that names no backup id cannot be restored or removed: a failure.
    const std::string id = job.resultParamString(1);
    if (id.empty()) {
        if (mayBeMade)
            *mayBeMade = true;
        QXL::setErrorMessage("%s. %s", title, "The server returned no backup id");
        return TVL_ERR_INVALID_ARG;
    }
    backupId = id;
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "Backup VM finished, backupID=%s", QXL::shownText(backupId).c_str());
    return result;
}

TVL_RESULT QXPServer::restore(const QXL::eid_t& vmId, const std::string& backupId, const std::string& address,
                              int port, const std::string& sessionId, QXPJobProgressReporter* reporter) {
    QXL_CHECK(QXP_COMPONENT, reporter);
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Restore VM, vmUuid=%s, backupUuid=%s, address=%s",
                               vmId.toString().c_str(), QXL::shownText(backupId).c_str(), QXL::shownText(address).c_str());
    const int waitTime = SDK.getWaitTime(QXPSDK::WAIT_BACKUP_VM);
    const QXPHandleSP h = handleObject();
    QXPUpdatedJob job(QXPHandle::create(SDK.TvlSrv_RestoreVmBackup(h->handle(), toTvlUuid(vmId).c_str(),
                                                                   backupId.c_str(), address.c_str(),
                                                                   static_cast<TVL_UINT32>(port), sessionId.c_str(),
                                                                   "", nullptr, kJobFlags, kReserved, kForce),
                                        false),
                      "Can't restore VM", nullptr);
    // A job whose outcome could not be read may have restored the VM.
    return job.mayHaveDone(waitWithProgress(*this, job, 100052, *reporter, waitTime), "the VM may have been restored");
}

TVL_RESULT QXPServer::getBackups(std::string& tree) {
    int port = 0;
    const TVL_RESULT portResult = getCmdPort(&port);
    if (portResult < 0)
        return portResult;
    const QXPHandleSP h = handleObject();
    JobCall call(SDK.TvlSrv_GetBackupTree(h->handle(), "", "localhost", static_cast<TVL_UINT32>(port),
                                          getSessionUuid().c_str(), kJobFlags, kReserved, kForce),
                 "Can't get VM backup list");
    if (call.result < 0)
        return call.result;
    // A list that cannot be read is no empty list.
    return call.job.resultString(&tree);
}

TVL_RESULT QXPServer::getBackups(const QXL::eid_t& vmId, const std::string& address, int port,
                                 const std::string& sessionId, std::string& tree) {
    const QXPHandleSP h = handleObject();
    JobCall call(SDK.TvlSrv_GetBackupTree(h->handle(), toTvlUuid(vmId).c_str(), address.c_str(),
                                          static_cast<TVL_UINT32>(port), sessionId.c_str(), kJobFlags, kReserved, kForce),
                 "Can't get VM backup list");
    if (call.result < 0)
        return call.result;
    return call.job.resultString(&tree);
}

TVL_RESULT QXPServer::removeBackup(const QXL::eid_t& vmId, const std::string& backupId,
                                   QXPJobProgressReporter* reporter) {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Remove VM Backup, VM uuid=%s, backup uuid=%s, address=local",
                               vmId.toString().c_str(), QXL::shownText(backupId).c_str());
    int port = 0;
    const TVL_RESULT portResult = getCmdPort(&port);
    if (portResult < 0)
        return portResult;
    return removeJob(handleObject(), vmId, backupId, "localhost", port, getSessionUuid(), reporter);
}

TVL_RESULT QXPServer::removeBackup(const QXL::eid_t& vmId, const std::string& backupId, const std::string& address,
                                   int port, const std::string& sessionId, QXPJobProgressReporter* reporter) {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "Remove VM Backup, VM uuid=%s, backup uuid=%s, address=%s",
                               vmId.toString().c_str(), QXL::shownText(backupId).c_str(), QXL::shownText(address).c_str());
    return removeJob(handleObject(), vmId, backupId, address.c_str(), port, sessionId, reporter);
}

}  // namespace QXP

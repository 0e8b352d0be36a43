// Asynchronous SDK jobs and the receivers of their progress.
#pragma once

#include "QXPHandle.h"
#include "QXPJobProgressReporter.h"

#include <QXL/QXLUtils.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <string>

namespace QXP {

class QXPEvent;

// Told the type of each published event it subscribed to (QXPEventPublisher).
class QXPEventSubscriber {
public:
    virtual void handleEvent(TVL_EVENT_TYPE type) = 0;
    virtual ~QXPEventSubscriber() {}
};

// One started SDK job, waited for synchronously. After a finished wait the
// job's return code and result are stored; a failed job sets the error text
// from its error event and result events. A job belongs to the thread that
// runs the operation.
class QXPJob : private QXL::noncopyable_::noncopyable {
public:
    // Takes the job handle (shared with the creator), the title naming the
    // operation in failure texts, and an optional title under which the job
    // logs its steps. A handle that is not a job handle is not kept: the job
    // then fails its wait (logged at level 1).
    QXPJob(QXPHandleSP jobHandle, const char* errorTitle, const char* logTitle);
    virtual ~QXPJob();

    // Waits up to `waitTime` (0: the configured general job wait time, and no
    // limit when that is 0 too). Negative on failure, with the error text set;
    // 0x80000015 when the wait ended while the job had not finished; the status
    // read's failure, named, when the wait ended well but the job's status does
    // not read. Otherwise the job's return code.
    virtual TVL_RESULT wait(QXPJobProgressReporter* reporter, int waitTime);

    QXPHandleSP handle() const { return m_handle; }
    const char* getErrorTitle() const { return m_errorTitle; }
    TVL_RESULT retCode() const { return m_retCode; }
    const char* retCodeStr() const;
    // The job's status (TJS_*); 0 when it cannot be read.
    TVL_JOB_STATUS status() const;
    bool isFinished() const;
    int getProgressPercentage() const;
    // The job's error event; empty when it cannot be read.
    boost::shared_ptr<QXPEvent> getEvent() const;
    // The user message of the job's outcome.
    std::string processMessage() const;
    // True after a finished wait that stored a result handle and a return code
    // that is not negative.
    bool isSucceeded() const;
    // True after a wait of a started job that ended without its return code
    // (the wait, the status or the return code could not be read, or the
    // wait ended before the job): what it did may have been done.
    bool outcomeUnread() const { return m_outcomeUnread; }
    // `result`, a wait's answer. When it is a failure that left the outcome
    // unread, the error text says after it what the job may have done:
    // "<text> (the VM may have been deleted)" for `done` "the VM may have
    // been deleted" (null: nothing is said).
    TVL_RESULT mayHaveDone(TVL_RESULT result, const char* done) const;
    // After a failed wait of a job that may still run: waits for it once more
    // (`waitTime` as for wait), so that a caller who then looks at what the
    // job would have changed sees it ended. The failure's text stays; the
    // stored outcome is the second wait's.
    void settle(int waitTime);

    // The job's result. Without a stored result (no finished wait, or the
    // result could not be read) each gives its failure value, an empty
    // pointer, 0 or "", with the error text set. A job whose result nobody
    // reads keeps its return code as its wait's answer; a caller that reads it
    // fails when it cannot: the forms that answer a TVL_RESULT tell that
    // apart from an empty list or text.
    QXPHandleSP resultHandle() const;
    QXPHandleSP resultParamHandle(int index) const;
    // The same into `param` (an owner kept elsewhere; empty when it cannot be read).
    bool resultParamHandle(int index, QXPHandle& param) const;
    int resultParamsCount() const;
    // The count, 0x80000019 when there is no stored result.
    TVL_RESULT resultParamsCount(int* count) const;
    std::string resultString() const;
    TVL_RESULT resultString(std::string* text) const;
    std::string resultParamString(int index) const;

    // One level-3 line "<message>: '<log title>'" when the job has a log title.
    void putLogMessage(const char* message) const;
    // Stores the return code and result of a finished job.
    TVL_RESULT storeFinishedJobResult();

private:
    bool hasResult() const;
    // The job's status, or the failed read's code (< 0) with its text (the
    // error title and the SDK's description), the status then 0.
    TVL_RESULT readStatus(TVL_JOB_STATUS* status) const;
    // The failure of a job not seen finished: the status read's, named as
    // such (statusRead < 0), or a time-out.
    TVL_RESULT unfinished(TVL_RESULT statusRead) const;
    // storeFinishedJobResult once the job was seen finished.
    TVL_RESULT storeResult();

    QXPHandleSP m_handle;
    QXPHandleSP m_result;
    TVL_RESULT m_retCode;
    bool m_outcomeUnread = false;
    const char* m_errorTitle;
    const char* m_logTitle;
};

// A job that waits again after each pass during which progress arrived, so a
// long operation that keeps reporting is never cut off by its wait time.
// handleEvent runs on the SDK's event threads while the owner waits.
class QXPUpdatedJob : public QXPJob, public QXPEventSubscriber {
public:
    QXPUpdatedJob(QXPHandleSP jobHandle, const char* errorTitle, const char* logTitle);
    ~QXPUpdatedJob() override;

    TVL_RESULT wait(QXPJobProgressReporter* reporter, int waitTime) override;
    // Marks that progress arrived; the type is not looked at.
    void handleEvent(TVL_EVENT_TYPE type) override;

private:
    std::atomic<bool> m_updated;
};

}  // namespace QXP

/*
 * Waits for asynchronous SDK jobs and reads their outcome. The constructor checks the handle's
 * type. wait() calls TvlJob_Wait, then reads the status, and only a job seen finished reaches
 * storeResult. storeResult stores the return code and result handle, and for a failed job builds
 * the error text from its error event and result events, given once when they repeat each other.
 * m_outcomeUnread marks a wait that ended without a return code; mayHaveDone and settle act on it.
 * QXPUpdatedJob repeats the wait while events arrive, and handleFromSDK runs a child job to its
 * result handle.
 */
#include "QXPJob.h"
#include "QXPHandleType.h"

#include "QXPEvent.h"
#include "QXPSDK.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLLog.h>

#include <algorithm>

namespace QXP {

namespace {

const char* const WAIT_FAILED = "Failed to wait for the operation completion";
const char* const NO_RESULT = "Can't get operation result";
const char* const STATUS_UNREAD = "Can't get operation status";

// Whether two texts say one sentence: equal but for blanks around them and
// a final full stop.
bool sameSentence(const std::string& a, const std::string& b) {
    const auto core = [](const std::string& text) {
        const size_t begin = text.find_first_not_of(" \t\r\n");
        if (begin == std::string::npos)
            return std::string();
        // Blanks and full stops are cut from the end. For "  Disk full. " the core is "Disk full".
        // For "..." find_last_not_of answers npos, npos + 1 wraps to 0, end is not past begin, and
        // the core is empty.
        size_t end = text.find_last_not_of(" \t\r\n.") + 1;
        return end > begin ? text.substr(begin, end - begin) : std::string();
    };
    const std::string left = core(a);
    // An empty core never matches, so two blank texts do not count as one sentence and the message
    // is not cleared.
    return !left.empty() && left == core(b);
}

}  // namespace

// ---------------------------------------------------------------------------
// QXPJob

QXPJob::QXPJob(QXPHandleSP jobHandle, const char* errorTitle, const char* logTitle)
    : m_handle(jobHandle), m_retCode(0), m_errorTitle(errorTitle), m_logTitle(logTitle) {
    QXL_CHECK(QXP_COMPONENT, m_handle);
    // A failed type query keeps the handle: the job runs on the host, and
    // dropping it would answer a failure for work the host may finish.
    if (!handleMayBe(*m_handle, THT_JOB)) {
        // Not a job the SDK can wait for: keep no handle, so the wait fails.
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Talvane SDK handle of type %#x is not a job: %s",
                                   m_handle->type(), m_errorTitle ? m_errorTitle : "");
        m_handle = QXPHandle::create(nullptr, false);
    }
    putLogMessage("Job init for");
}

QXPJob::~QXPJob() {
    // The result handle is freed before the job handle it was read from.
    m_result.reset();
    m_handle.reset();
}

const char* QXPJob::retCodeStr() const { return tvlResultToStringSimple(m_retCode); }

TVL_JOB_STATUS QXPJob::status() const {
    TVL_JOB_STATUS status = 0;
    // A failed read answers 0; readStatus has already set the error text.
    return readStatus(&status) < 0 ? 0 : status;
}

TVL_RESULT QXPJob::readStatus(TVL_JOB_STATUS* status) const {
    *status = 0;
    const TVL_RESULT result = checkTvlResult(SDK.TvlJob_GetStatus(m_handle->handle(), status), m_errorTitle);
    if (result < 0)
        *status = 0;
    return result;
}

bool QXPJob::isFinished() const { return status() == TJS_FINISHED; }

int QXPJob::getProgressPercentage() const {
    TVL_UINT32 percentage = 0;
    if (checkTvlResult(SDK.TvlJob_GetProgress(m_handle->handle(), &percentage), m_errorTitle) < 0)
        return 0;
    return fromTvlType<int>(percentage);
}

boost::shared_ptr<QXPEvent> QXPJob::getEvent() const {
    QXPHandleSP error;
    // An error handle that is not valid means the job has no error event; this is not logged.
    if (SDK.handleFromSDK(&error, SDK.TvlJob_GetError, m_handle->handle(), nullptr) < 0 || !error->isValid())
        return boost::shared_ptr<QXPEvent>();
    if (!QXPEvent::isEvent(error)) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "The error of a job is not an event: %s",
                                   m_errorTitle ? m_errorTitle : "");
        return boost::shared_ptr<QXPEvent>();
    }
    return boost::shared_ptr<QXPEvent>(new QXPEvent(error));
}

std::string QXPJob::processMessage() const {
    boost::shared_ptr<QXPEvent> error = getEvent();
    // Without an error event, the description of the stored return code is the message.
    if (!error)
        return tvlResultToString(m_retCode);
    return error->processMessage();
}

bool QXPJob::isSucceeded() const { return m_result && m_result->isValid() && m_retCode >= 0; }

bool QXPJob::hasResult() const {
    if (m_result && m_result->isValid())
        return true;
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "No result of the operation is stored: %s",
                               m_errorTitle ? m_errorTitle : "");
    // Each result accessor goes through here, so a missing result fails with TVL_ERR_NO_DATA and
    // the NO_RESULT text set.
    checkTvlResult(TVL_ERR_NO_DATA, m_errorTitle, NO_RESULT);
    return false;
}

QXPHandleSP QXPJob::resultHandle() const {
    if (!hasResult())
        return QXPHandleSP();
    QXPHandleSP param = QXPHandle::create(nullptr, false);
    // handlePtr frees what the owner held and hands out its slot, so the SDK's new handle is owned
    // by param without an added reference.
    if (checkTvlResult(SDK.TvlResult_GetParam(m_result->handle(), param->handlePtr()), m_errorTitle,
                       NO_RESULT) < 0)
        return QXPHandleSP();
    return param;
}

QXPHandleSP QXPJob::resultParamHandle(int index) const {
    QXL_CHECK(QXP_COMPONENT, index >= 0);
    if (!hasResult())
        return QXPHandleSP();
    QXPHandleSP param = QXPHandle::create(nullptr, false);
    if (!resultParamHandle(index, *param))
        return QXPHandleSP();
    return param;
}

bool QXPJob::resultParamHandle(int index, QXPHandle& param) const {
    QXL_CHECK(QXP_COMPONENT, index >= 0);
    // Released first, so every failing path leaves param empty.
    param.release();
    if (!hasResult())
        return false;
    if (checkTvlResult(SDK.TvlResult_GetParamByIndex(m_result->handle(), toTvlType<TVL_UINT32>(index),
                                                     param.handlePtr()),
                       m_errorTitle, NO_RESULT) < 0) {
        // A failed read leaves param empty, whatever the call wrote.
        param.release();
        return false;
    }
    return true;
}

int QXPJob::resultParamsCount() const {
    int count = 0;
    // A failure answers 0, the same as an empty list; the TVL_RESULT form tells the two apart.
    return resultParamsCount(&count) < 0 ? 0 : count;
}

TVL_RESULT QXPJob::resultParamsCount(int* count) const {
    *count = 0;
    if (!hasResult())
        return TVL_ERR_NO_DATA;
    TVL_UINT32 value = 0;
    const TVL_RESULT result = checkTvlResult(SDK.TvlResult_GetParamsCount(m_result->handle(), &value), m_errorTitle,
                                             "Can't get operation result parameters count");
    if (result >= 0)
        *count = fromTvlType<int>(value);
    return result;
}

std::string QXPJob::resultString() const {
    std::string text;
    // The failure code is dropped; resultString(text) clears the text on failure, so the caller
    // gets "".
    resultString(&text);
    return text;
}

TVL_RESULT QXPJob::resultString(std::string* text) const {
    text->clear();
    if (!hasResult())
        return TVL_ERR_NO_DATA;
    const TVL_RESULT result = SDK.propertyFromSDK(*text, SDK.TvlResult_GetParamAsString, m_result->handle(),
                                                  "Can't get operation result as string");
    if (result < 0)
        text->clear();
    return result;
}

std::string QXPJob::resultParamString(int index) const {
    QXL_CHECK(QXP_COMPONENT, index >= 0);
    std::string text;
    if (hasResult())
        SDK.propertyFromSDK(text, SDK.TvlResult_GetParamByIndexAsString, m_result->handle(),
                            toTvlType<TVL_UINT32>(index), "Can't get operation result as string");
    return text;
}

void QXPJob::putLogMessage(const char* message) const {
    if (m_logTitle == nullptr)
        return;
    QXL::Log2(QXP_COMPONENT, __FILE__, __LINE__, "putLogMessage",
              "void QXP::QXPJob::putLogMessage(const char*) const")
        .put(QXL::LOG_INFO, "%s: '%s'", message, m_logTitle);
}

TVL_RESULT QXPJob::wait(QXPJobProgressReporter* /*reporter*/, int waitTime) {
    putLogMessage("Job will wait for");
    // 0 takes the configured job wait time. When that is 0 too, -1 is used, which the cast below
    // turns into 4294967295 for the SDK.
    if (waitTime == 0) {
        waitTime = SDK.getWaitTime(QXPSDK::WAIT_JOB);
        if (waitTime == 0)
            waitTime = -1;  // no limit
    }
    TVL_RESULT result = checkTvlResult(
        SDK.TvlJob_Wait(m_handle->handle(), static_cast<TVL_UINT32>(waitTime)), m_errorTitle, WAIT_FAILED);
    putLogMessage("Job wait finished for");
    TVL_JOB_STATUS status = 0;
    // The status is read even after a failed wait, so a job that finished just as the wait ran out
    // still has its outcome stored.
    const TVL_RESULT statusRead = readStatus(&status);
    if (statusRead >= 0 && status == TJS_FINISHED)
        return storeResult();
    // The job is not seen finished: after a wait that ended well, that is the
    // failure (a failed wait's text stays, or the status read's that replaced it).
    if (result >= 0)
        result = unfinished(statusRead);
    // A job without a valid handle never started, so there is no outcome it could have left
    // unread.
    m_outcomeUnread = m_handle->isValid();
    return result;
}

TVL_RESULT QXPJob::mayHaveDone(TVL_RESULT result, const char* done) const {
    // The hint is appended to the current error text only for a failure that left the outcome
    // unread.
    if (result < 0 && m_outcomeUnread && done != nullptr) {
        const std::string failure = QXL::getErrorMessage();
        QXL::setErrorMessage("%s (%s)", failure.c_str(), done);
    }
    return result;
}

void QXPJob::settle(int waitTime) {
    // There is nothing to settle for a job without a handle or one already finished.
    if (!m_handle->isValid() || isFinished())
        return;
    // The second wait overwrites the error text, so the first failure's text is kept and restored
    // after it.
    const std::string failure = QXL::getErrorMessage();
    wait(nullptr, waitTime);
    QXL::setErrorMessage("%s", failure.c_str());
}

TVL_RESULT QXPJob::storeFinishedJobResult() {
    TVL_JOB_STATUS status = 0;
    const TVL_RESULT statusRead = readStatus(&status);
    if (statusRead < 0 || status != TJS_FINISHED) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "The job is not finished: %s",
                                   m_errorTitle ? m_errorTitle : "");
        m_outcomeUnread = m_handle->isValid();
        return unfinished(statusRead);
    }
    return storeResult();
}

TVL_RESULT QXPJob::unfinished(TVL_RESULT statusRead) const {
    // When the status read itself failed, its code is answered under STATUS_UNREAD. When the
    // status read fine but was not finished, a time-out is answered under WAIT_FAILED.
    return statusRead < 0 ? checkTvlResult(statusRead, m_errorTitle, STATUS_UNREAD)
                          : checkTvlResult(TVL_ERR_TIMEOUT, m_errorTitle, WAIT_FAILED);
}

TVL_RESULT QXPJob::storeResult() {
    const TVL_RESULT result = checkTvlResult(SDK.TvlJob_GetRetCode(m_handle->handle(), &m_retCode),
                                             m_errorTitle, "Can't obtain operation return code");
    // The outcome counts as read once the return code is read, even if the result handle then
    // fails.
    m_outcomeUnread = result < 0;
    if (result < 0)
        return result;
    m_result = QXPHandle::create(nullptr, false);
    // A failed result read still answers the return code; m_result then holds no valid handle, so
    // isSucceeded is false. A return code that is not negative needs no failure text.
    if (SDK.TvlJob_GetResult(m_handle->handle(), m_result->handlePtr()) < 0 || m_retCode >= 0)
        return m_retCode;

    // The job failed: its message, then the texts of its result events. A
    // result event that says the message again (a host may send the one text
    // both ways) stands for it, so the text is given once.
    std::string message = processMessage();
    std::string errors;
    // At most MAX_SDK_LIST_ITEMS result events are read; a failed count read gives 0, leaving only
    // the message.
    const int count = std::min(resultParamsCount(), static_cast<int>(QXPSDK::MAX_SDK_LIST_ITEMS));
    for (int index = 0; index < count; ++index) {
        QXPHandleSP param = resultParamHandle(index);
        if (!QXPEvent::isEvent(param)) {
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Result %d of a failed job is not an event: %s",
                                       index, m_errorTitle ? m_errorTitle : "");
            continue;
        }
        const std::string text = QXPEvent(param).errorString();
        // For a message "Disk full." and an event text "Disk full", the message is cleared and the
        // text appears once, from the event.
        if (sameSentence(text, message))
            message.clear();
        if (!errors.empty())
            errors += "\n";
        errors += text;
    }
    // Two sentences: the message's own full stop was trimmed.
    if (!message.empty() && !errors.empty())
        message += std::string(".!?").find(message.back()) == std::string::npos ? ". " : " ";
    message += errors;
    // Without an error title, a general title names the failure.
    setTvlMessage(m_errorTitle ? m_errorTitle : "Talvane SDK operation failed", message.c_str());
    return m_retCode;
}

// ---------------------------------------------------------------------------
// QXPUpdatedJob

QXPUpdatedJob::QXPUpdatedJob(QXPHandleSP jobHandle, const char* errorTitle, const char* logTitle)
    : QXPJob(jobHandle, errorTitle, logTitle), m_updated(false) {}

QXPUpdatedJob::~QXPUpdatedJob() = default;

TVL_RESULT QXPUpdatedJob::wait(QXPJobProgressReporter* reporter, int waitTime) {
    TVL_RESULT result;
    // The flag is cleared before each pass. handleEvent sets it from the SDK's event threads
    // during the pass, and another pass follows with the full wait time. The result of the last
    // pass, one with no event, is answered.
    do {
        m_updated.store(false);
        result = QXPJob::wait(reporter, waitTime);
    } while (m_updated.load());
    return result;
}

// The flag is atomic because this runs on SDK event threads while the owner reads it in wait().
void QXPUpdatedJob::handleEvent(TVL_EVENT_TYPE /*type*/) { m_updated.store(true); }

// ---------------------------------------------------------------------------
// A child object delivered by a job.

TVL_RESULT QXPSDK::handleFromSDK(QXPHandleSP* out, TVL_HANDLE (*starter)(TVL_HANDLE),
                                 TVL_HANDLE parent, const char* title) const {
    QXL_CHECK(QXP_COMPONENT, out != nullptr);
    // The job owns the started handle without an added reference. It has no log title, so its
    // steps are not logged.
    QXPJob job(QXPHandle::create(starter(parent), false), title, nullptr);
    const TVL_RESULT result = job.wait(nullptr, 0);
    if (result < 0)
        return result;
    // A result that cannot be read fails the read (the text is the job's).
    QXPHandleSP read = job.resultHandle();
    // The failure text here is the one resultHandle set through hasResult or the failed param
    // read.
    if (!read)
        return TVL_ERR_NO_DATA;
    *out = read;
    return 0;
}

}  // namespace QXP

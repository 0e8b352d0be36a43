// The job call of the server model: a job that an SDK call just started,
// taken over without an extra reference and waited for without a reporter.
#pragma once

#include "QXPJob.h"

#include <QXL/QXLError.h>

namespace QXP {
namespace detail {

struct JobCall {
    // A wait time of 0 is the configured general job wait time.
    JobCall(TVL_HANDLE handle, const char* title, int waitTime = 0)
        : job(QXPHandle::create(handle, false), title, nullptr), result(job.wait(nullptr, waitTime)) {}
    QXPJob job;
    TVL_RESULT result;
};

// The result object of a finished job, or null (with the error text set) when
// a job that succeeded yields none.
inline QXPHandleSP resultObject(const JobCall& call, const char* title) {
    QXPHandleSP result = call.job.resultHandle();
    if (result && result->isValid())
        return result;
    QXL::setErrorMessage("%s. %s", title, "The server returned no result");
    return QXPHandleSP();
}

// Runs the job and stores its result object in *out; 0, the job's failure, or
// 0x80000009 when a job that succeeded yields no object (*out unchanged then).
inline TVL_RESULT fetchResult(TVL_HANDLE job, const char* title, QXPHandleSP* out, int waitTime = 0) {
    JobCall call(job, title, waitTime);
    if (call.result < 0)
        return call.result;
    QXPHandleSP object = resultObject(call, title);
    if (!object)
        return TVL_RESULT_CODE(0x80000009u);
    *out = object;
    return 0;
}

}  // namespace detail
}  // namespace QXP

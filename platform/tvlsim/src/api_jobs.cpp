// Exported functions: jobs and job results.
#include "api_util.h"
#include "faults.h"
#include "sim.h"

#include <utility>

using namespace tvlsim;

namespace {

// Exports the job and job-result calls of the C API. Each call runs inside TVLSIM_CALL, looks up
// the caller's handle with sim().find for the expected handle type, and returns
// TVL_ERR_INVALID_HANDLE when no object is found. Job calls read status, progress, return code and
// outcome from the Job, and hand new handles back through sim().handOut. A result parameter that
// has an object is read only as a handle, and one without an object is read only as text. A
// mismatch in either direction gives TVL_ERR_INVALID_ARG.
template <class Body>
TVL_RESULT withJob(TVL_HANDLE h, Body&& body) {
  JobSP job = sim().find<Job>(h, THT_JOB);
  // Body must return a TVL_RESULT so that both branches have one type. The Job reference stays
  // valid while the local JobSP holds it.
  return job ? body(*job) : TVL_ERR_INVALID_HANDLE;
}

template <class Body>
TVL_RESULT withResultParam(const ResultSP& result, TVL_UINT32 index, Body&& body) {
  if (!result)
    return TVL_ERR_INVALID_HANDLE;
  // The index is unsigned, so this one upper check covers every bad value. For example, with 2
  // params, index 2 gives TVL_ERR_INVALID_ARG.
  if (index >= result->params.size())
    return TVL_ERR_INVALID_ARG;
  return body(result->params[index]);
}

template <class Body>
TVL_RESULT withResultParam(TVL_HANDLE h, TVL_UINT32 index, Body&& body) {
  // Hands the looked-up pointer to the ResultSP overload, so a handle that names no Result ends
  // there as TVL_ERR_INVALID_HANDLE.
  return withResultParam(sim().find<Result>(h, THT_RESULT), index, std::forward<Body>(body));
}

// The object parameter `index` of a result found already, as a new reference.
TVL_RESULT paramHandle(const ResultSP& result, TVL_UINT32 index, TVL_HANDLE* out) {
  if (!out)
    return TVL_ERR_INVALID_ARG;
  return withResultParam(result, index, [&](const Result::Param& p) {
    if (!p.object)
      return TVL_ERR_INVALID_ARG;  // a text parameter has no object
    sim().handOut(p.object, out);
    return TVL_ERR_SUCCESS;
  });
}

TVL_RESULT paramHandle(TVL_HANDLE h, TVL_UINT32 index, TVL_HANDLE* out) {
  // A null out skips the lookup. The null ResultSP passed on is never reported as a bad handle,
  // because the other overload checks out first and returns TVL_ERR_INVALID_ARG.
  return paramHandle(out ? sim().find<Result>(h, THT_RESULT) : nullptr, index, out);
}

TVL_RESULT paramText(TVL_HANDLE h, TVL_UINT32 index, TVL_STR buf, TVL_UINT32* len) {
  return withResultParam(h, index, [&](const Result::Param& p) {
    if (p.object)
      return TVL_ERR_INVALID_ARG;  // an object parameter has no text form
    // The text goes through copyText, which decides how buf and len are filled. Neither pointer is
    // checked here.
    return copyText(p.text, buf, len);
  });
}

// The result or error event of a finished job, as a new reference.
template <class T>
TVL_RESULT handOutOutcome(TVL_HANDLE hJob, TVL_HANDLE* out, std::shared_ptr<T> (Job::*part)() const) {
  if (!out)
    return TVL_ERR_INVALID_ARG;
  return withJob(hJob, [&](Job& job) {
    // part is a Job getter, Job::result or Job::error, chosen by the exported caller.
    std::shared_ptr<T> object = (job.*part)();
    if (!object)
      return job.finished() ? TVL_ERR_NO_DATA : TVL_ERR_JOB_NOT_FINISHED;
    sim().handOut(object, out);
    return TVL_ERR_SUCCESS;
  });
}

}  // namespace

TVLSIM_EXPORT TVL_RESULT TvlJob_Wait(TVL_HANDLE hJob, TVL_UINT32 nTimeout) {
  return TVLSIM_CALL(TvlJob_Wait, [&] {
    return withJob(hJob, [&](Job& job) {
      // The waiter may start the job itself, and launchForWaiter is allowed to do so only while
      // jobsPaced() is false. When it does, launchedByWaiter is told before the wait begins.
      if (job.launchForWaiter([] { return !jobsPaced(); }))
        sim().launchedByWaiter(job);
      // nTimeout is passed to Job::wait unchanged, and a false return becomes TVL_ERR_TIMEOUT.
      return job.wait(nTimeout) ? TVL_ERR_SUCCESS : TVL_ERR_TIMEOUT;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlJob_GetStatus(TVL_HANDLE hJob, TVL_JOB_STATUS* pStatus) {
  return TVLSIM_CALL(TvlJob_GetStatus, [&] {
    if (!pStatus)
      return TVL_ERR_INVALID_ARG;
    return withJob(hJob, [&](Job& job) {
      *pStatus = job.finished() ? TJS_FINISHED : TJS_RUNNING;
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlJob_GetProgress(TVL_HANDLE hJob, TVL_UINT32* pPercentage) {
  return TVLSIM_CALL(TvlJob_GetProgress, [&] {
    if (!pPercentage)
      return TVL_ERR_INVALID_ARG;
    return withJob(hJob, [&](Job& job) {
      *pPercentage = job.progress();
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlJob_GetRetCode(TVL_HANDLE hJob, TVL_RESULT* pnRetCode) {
  return TVLSIM_CALL(TvlJob_GetRetCode, [&] {
    if (!pnRetCode)
      return TVL_ERR_INVALID_ARG;
    return withJob(hJob, [&](Job& job) {
      // A running job leaves *pnRetCode untouched, so the caller must check the returned code
      // before reading it.
      if (!job.finished())
        return TVL_ERR_JOB_NOT_FINISHED;
      *pnRetCode = job.retCode();
      return TVL_ERR_SUCCESS;
    });
  });
}

TVLSIM_EXPORT TVL_RESULT TvlJob_GetResult(TVL_HANDLE hJob, TVL_HANDLE* phResult) {
  return TVLSIM_CALL(TvlJob_GetResult, [&] { return handOutOutcome(hJob, phResult, &Job::result); });
}

TVLSIM_EXPORT TVL_RESULT TvlJob_GetError(TVL_HANDLE hJob, TVL_HANDLE* phError) {
  return TVLSIM_CALL(TvlJob_GetError, [&] { return handOutOutcome(hJob, phError, &Job::error); });
}

TVLSIM_EXPORT TVL_RESULT TvlResult_GetParamsCount(TVL_HANDLE hResult, TVL_UINT32* pnCount) {
  return TVLSIM_CALL(TvlResult_GetParamsCount, [&] {
    if (!pnCount)
      return TVL_ERR_INVALID_ARG;
    ResultSP result = sim().find<Result>(hResult, THT_RESULT);
    if (!result)
      return TVL_ERR_INVALID_HANDLE;
    *pnCount = reportedCount(TVLSIM_FN(TvlResult_GetParamsCount), static_cast<TVL_UINT32>(result->params.size()));
    return TVL_ERR_SUCCESS;
  });
}

TVLSIM_EXPORT TVL_RESULT TvlResult_GetParamByIndex(TVL_HANDLE hResult, TVL_UINT32 nIndex, TVL_HANDLE* phParam) {
  return TVLSIM_CALL(TvlResult_GetParamByIndex, [&] {
    // One lookup of the result serves the index and the parameter (a list
    // asks for every VM by index).
    const ResultSP result = sim().find<Result>(hResult, THT_RESULT);
    // itemIndex maps the caller's index against the size. When the result is missing, the mapping
    // is skipped and paramHandle reports the bad handle.
    if (result)
      nIndex = itemIndex(TVLSIM_FN(TvlResult_GetParamsCount), nIndex, static_cast<uint32_t>(result->params.size()));
    return paramHandle(result, nIndex, phParam);
  });
}

TVLSIM_EXPORT TVL_RESULT TvlResult_GetParam(TVL_HANDLE hResult, TVL_HANDLE* phParam) {
  // Index 0 is the first parameter. An empty result gives TVL_ERR_INVALID_ARG.
  return TVLSIM_CALL(TvlResult_GetParam, [&] { return paramHandle(hResult, 0, phParam); });
}

TVLSIM_EXPORT TVL_RESULT TvlResult_GetParamByIndexAsString(TVL_HANDLE hResult, TVL_UINT32 nIndex, TVL_STR sBuf,
                                                           TVL_UINT32* pnBufLength) {
  return TVLSIM_CALL(TvlResult_GetParamByIndexAsString,
                     [&] { return paramText(hResult, nIndex, sBuf, pnBufLength); });
}

TVLSIM_EXPORT TVL_RESULT TvlResult_GetParamAsString(TVL_HANDLE hResult, TVL_STR sBuf, TVL_UINT32* pnBufLength) {
  return TVLSIM_CALL(TvlResult_GetParamAsString, [&] { return paramText(hResult, 0, sBuf, pnBufLength); });
}

// ------------------------------------------------------------ not supported

TVLSIM_UNSUPPORTED_FROM_STRING(TvlResult_FromString, isLive(h, THT_RESULT))
TVLSIM_UNSUPPORTED(TvlResult_GetError, isLive(h, THT_RESULT))
TVLSIM_UNSUPPORTED(TvlResult_GetParamToken, isLive(h, THT_RESULT))

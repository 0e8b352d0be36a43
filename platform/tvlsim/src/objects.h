// The core objects of the SDK: events and their parameters, jobs and their
// results, and the generic lists.
#pragma once

#include "object.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tvlsim {

// One parameter of an event. Immutable once built.
class EventParam : public Object {
 public:
  EventParam() : Object(THT_EVENT_PARAMETER) {}

  std::string name;
  TVL_PARAM_FIELD_DATA_TYPE kind = TPFD_STRING;
  std::string text;       // string, CDATA and odd kinds
  int64_t number = 0;     // integer, boolean and enumeration kinds
  ObjectSP object;        // TPFD_HANDLE
  std::vector<char> bytes;  // TPFD_BINARY

  // The value as text, as TvlEvtPrm_ToString gives it.
  std::string asText() const;
  bool isNumeric() const;
};
using EventParamSP = std::shared_ptr<EventParam>;

// An event. Immutable once built, so any number of threads may read it.
class Event : public Object {
 public:
  Event() : Object(THT_EVENT) {}

  TVL_EVENT_TYPE eventType = TET_UNKNOWN_EVENT;
  TVL_RESULT errCode = 0;
  std::string briefText, fullText;
  TVL_EVENT_ISSUER_TYPE issuerType = TIE_UNKNOWN;
  std::string issuerId;  // "{uuid}"
  bool answerRequired = false;
  bool canBeIgnored = false;
  ObjectSP server, vm, job;
  std::vector<EventParamSP> params;

  EventParamSP param(const std::string& paramName) const;
};
using EventSP = std::shared_ptr<Event>;

// An event that carries an error text, as failed jobs report them.
EventSP makeErrorEvent(TVL_RESULT code, const std::string& text,
                       const std::vector<std::string>& parameters = {});

// The result of a finished job: an ordered list of objects or texts.
class Result : public Object {
 public:
  Result() : Object(THT_RESULT) {}

  struct Param {
    ObjectSP object;   // set for object parameters
    std::string text;  // otherwise the text
  };
  std::vector<Param> params;
};
using ResultSP = std::shared_ptr<Result>;

// An asynchronous operation. Its state changes on the simulator's worker
// threads; waiting depends on nothing but this object.
class Job : public Object {
 public:
  Job() : Object(THT_JOB) {}

  // What starts the job's work, told whether to run it on the calling thread
  // (else it goes to the simulator's job threads). It runs once, when the job
  // is first waited on or when release() is called otherwise, so that no event
  // of the job goes out before its caller holds the handle and waits for it.
  // A job `quick` enough may run on the thread of its first waiter.
  using Launcher = std::function<void(bool onCaller)>;
  void setLauncher(Launcher launch, bool quick);
  // Launches the work on the job threads, unless it was launched already.
  void release();
  // Launches the work for its first waiter: on the waiter's own thread when
  // the job is quick and `mayRunHere` answers true (asked only then), else on
  // the job threads. Nothing when the work was launched already.
  // True when this call launched it.
  bool launchForWaiter(bool (*mayRunHere)());
  // Its place in the simulator's list of jobs not waited for (set before the
  // handle is returned, under that list's lock).
  uint64_t unwaitedEntry = 0;

  // Progress in percent, 0 to 100.
  void setProgress(uint32_t percent);
  // Finishes the job once; later calls are ignored.
  void finish(TVL_RESULT retCode, ResultSP result, EventSP error);
  // False when the time ran out first; timeoutMs TVL_WAIT_INFINITE waits without limit.
  bool wait(uint32_t timeoutMs);

  bool finished() const;
  uint32_t progress() const;
  TVL_RESULT retCode() const;
  ResultSP result() const;
  EventSP error() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  Launcher launch_;
  bool quick_ = false;
  bool finished_ = false;
  uint32_t progress_ = 0;
  TVL_RESULT retCode_ = 0;
  ResultSP result_;
  EventSP error_;
};
using JobSP = std::shared_ptr<Job>;

class StringList : public Object {
 public:
  StringList() : Object(THT_STRINGS_LIST) {}
  std::mutex mutex;
  std::vector<std::string> items;
};

class HandleList : public Object {
 public:
  HandleList() : Object(THT_HANDLES_LIST) {}
  std::mutex mutex;
  std::vector<ObjectSP> items;
};

// Items of a fixed size, held as raw bytes.
class OpTypeList : public Object {
 public:
  explicit OpTypeList(size_t size) : Object(THT_OPAQUE_TYPE_LIST), itemSize(size) {}
  const size_t itemSize;
  std::mutex mutex;
  std::vector<std::vector<unsigned char>> items;
};

}  // namespace tvlsim

// SDK events, their parameters, and the receiver of delivered events.
#pragma once

#include "QXPHandle.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"

#include <QXL/QXLGUID.h>
#include <QXL/QXLUtils.h>

#include <tvl_sdk.h>

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace QXP {

// One parameter of an SDK event. Every value is read from the SDK when asked
// for; a failed read gives the failure value named below, with the error text
// set and a level-1 log line.
class QXPEventParam : private QXL::noncopyable_::noncopyable {
public:
    explicit QXPEventParam(QXPHandleSP handle);
    ~QXPEventParam();

    // The kind of the value (TPFD_*); 0 on failure.
    TVL_PARAM_FIELD_DATA_TYPE type() const;
    std::string name() const;
    std::string stringValue() const;
    std::string cdataValue() const;
    unsigned int uintValue() const;
    int intValue() const;
    unsigned long long uint64() const;
    bool boolValue() const;
    // The object the parameter holds; empty pointer on failure.
    QXPHandleSP handleValue() const;
    // The raw bytes; on failure the SDK's result and `buffer` as it was.
    TVL_RESULT getBuffer(std::vector<char>& buffer) const;

    TVL_HANDLE handle() const { return m_handle->handle(); }

private:
    QXPHandleSP m_handle;
};

typedef boost::shared_ptr<QXPEventParam> QXPEventParamSP;

// One SDK event: a delivered one, a job's error or result event, or an event
// nested in a parameter. Copies share the SDK handle, which lives until the
// last copy goes. Nothing is cached.
class QXPEvent {
public:
    // The type an unreadable event reports.
    static constexpr TVL_EVENT_TYPE UNKNOWN_TYPE = 100000;
    // The type of an event whose processed message stands for the parameter
    // that carries it.
    static constexpr TVL_EVENT_TYPE NESTED_MESSAGE_TYPE = 100507;
    // Nested events deeper than this are shown as "<object>".
    static constexpr int MAX_NESTING = 16;

    // The handle object must hold no SDK handle or an event handle (fatal
    // assertion otherwise); handles from outside are tested with isEvent().
    explicit QXPEvent(QXPHandleSP handle);

    // True when `handle` points to a handle object holding an SDK event.
    static bool isEvent(const QXPHandleSP& handle);

    TVL_EVENT_TYPE type() const;
    const char* typeStr() const;
    // The event's error code through `code` (not null); the SDK's result.
    TVL_RESULT errorCode(TVL_RESULT* code) const;
    std::string errorString() const;
    int paramsCount() const;
    QXPEventParamSP param(int index) const;
    QXPEventParamSP param(const std::string& name) const;
    bool isAnswerRequired() const;
    // The handle of the job the event belongs to; empty pointer when none.
    QXPHandleSP job() const;
    // 0 with `id` set, or -1.
    int issuerId(QXL::QXLGUIDBase& id) const;
    // New session objects over the event's server and VM; empty on failure.
    QXPServerSP server() const;
    QXPVirtualMachineSP virtualMachine() const;
    // One text per parameter, in parameter order.
    std::vector<std::string> params() const;
    // The user message of the event's error code with its parameters.
    std::string processMessage() const;
    // One level-4 log line with the type, the issuer and every parameter.
    void dump() const;

    TVL_HANDLE handle() const { return m_handle->handle(); }

private:
    std::vector<std::string> params(int depth) const;
    std::string processMessage(int depth) const;

    QXPHandleSP m_handle;
};

// The receiver of SDK events. The SDK calls eventCallback on its own threads,
// several at once, with the handler's address as user data; the callback
// finds the handler in the registry (QXPEventWaiter.h) and calls handleEvent
// under the handler's own lock. Destroying a handler does not unregister it.
class QXPEventHandler {
public:
    virtual ~QXPEventHandler() {}
    // The result is handed back to the SDK.
    virtual TVL_RESULT handleEvent(const QXPEvent& event) = 0;

    // The SDK callback: takes over the event's reference and delivers it.
    // Called from C: nothing escapes it and the handler's lock is always
    // released.
    static TVL_RESULT eventCallback(TVL_HANDLE handle, void* userData);
};

}  // namespace QXP

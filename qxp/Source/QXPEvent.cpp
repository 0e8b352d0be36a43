/*
 * Wraps SDK event handles and their parameter handles in typed getters that read one property
 * each, most through SDK.propertyFromSDK or checkTvlResult with an error text, and return a zero,
 * empty or null value when the read fails. QXPEvent reads its parameters by index and turns them
 * into texts, opening nested message events up to MAX_NESTING, then builds its message text from
 * its error code and those texts. eventCallback is the SDK entry point: it wraps the raw handle,
 * ignores anything that is not an event, and holds the handler's lock from the handlers set around
 * handleEvent. It catches exceptions and returns 0.
 */
#include "QXPEvent.h"
#include "QXPHandleType.h"

#include "QXPEventWaiter.h"
#include "QXPSDK.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLLog.h>

#include <algorithm>
#include <exception>

namespace QXP {

namespace {


// A fresh, empty handle object for an SDK read.
QXPHandleSP emptyHandle() { return QXPHandle::create(nullptr, false); }

// The SDK's count as a loop bound: never more than MAX_SDK_LIST_ITEMS.
int boundedCount(int count) {
    // A failed paramsCount gives 0 and a negative count stays negative, so the loops using this
    // bound run zero times; a huge SDK count is cut to MAX_SDK_LIST_ITEMS.
    return std::min(count, static_cast<int>(QXPSDK::MAX_SDK_LIST_ITEMS));
}

// The text of a parameter by its kind.
std::string kindText(const QXPEventParam& param) {
    // Each value is read with the getter matching its kind, so enumerations show as their integer
    // and handles only as a placeholder; the nested-event path in params() is the only place a
    // handle's content is shown.
    switch (param.type()) {
    case TPFD_UINT32:
        return QXL::ulongToStr(param.uintValue());
    case TPFD_STRING:
        return param.stringValue();
    case TPFD_INT32:
    case TPFD_ENUMERATION:
        return QXL::intToStr(param.intValue());
    case TPFD_CDATA:
        return param.cdataValue();
    case TPFD_BOOLEAN:
        return param.boolValue() ? "True" : "False";
    case TPFD_HANDLE:
        return "<object>";
    default:
        return "unknown";
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// QXPEventParam

QXPEventParam::QXPEventParam(QXPHandleSP handle) : m_handle(handle) {}

QXPEventParam::~QXPEventParam() = default;

TVL_PARAM_FIELD_DATA_TYPE QXPEventParam::type() const {
    // The status of propertyFromSDK is dropped here and in the value getters below, so a caller
    // sees only the value, which starts at 0 or empty.
    TVL_PARAM_FIELD_DATA_TYPE kind = 0;
    SDK.propertyFromSDK(kind, SDK.TvlEvtPrm_GetType, handle(), "Can't get event parameter type");
    return kind;
}

std::string QXPEventParam::name() const {
    std::string text;
    SDK.propertyFromSDK(text, SDK.TvlEvtPrm_GetName, handle(), "Can't get event parameter name");
    return text;
}

std::string QXPEventParam::stringValue() const {
    std::string text;
    SDK.propertyFromSDK(text, SDK.TvlEvtPrm_ToString, handle(), "Can't get event parameter value");
    return text;
}

std::string QXPEventParam::cdataValue() const {
    std::string text;
    SDK.propertyFromSDK(text, SDK.TvlEvtPrm_ToCData, handle(), "Can't get event parameter value");
    return text;
}

unsigned int QXPEventParam::uintValue() const {
    unsigned int value = 0;
    SDK.propertyFromSDK(value, SDK.TvlEvtPrm_ToUint32, handle(), "Can't get event parameter value");
    return value;
}

int QXPEventParam::intValue() const {
    int value = 0;
    SDK.propertyFromSDK(value, SDK.TvlEvtPrm_ToInt32, handle(), "Can't get event parameter value");
    return value;
}

unsigned long long QXPEventParam::uint64() const {
    unsigned long long value = 0;
    SDK.propertyFromSDK(value, SDK.TvlEvtPrm_ToUint64, handle(), "Can't get event parameter value");
    return value;
}

bool QXPEventParam::boolValue() const {
    bool value = false;
    SDK.propertyFromSDK(value, SDK.TvlEvtPrm_ToBoolean, handle(), "Can't get event parameter value");
    return value;
}

// A failed read returns a null pointer, unlike a read that succeeds with an invalid handle;
// params() tests both cases.
QXPHandleSP QXPEventParam::handleValue() const {
    QXPHandleSP value = emptyHandle();
    if (checkTvlResult(SDK.TvlEvtPrm_ToHandle(handle(), value->handlePtr()),
                       "Can't get event parameter value") < 0)
        return QXPHandleSP();
    return value;
}

TVL_RESULT QXPEventParam::getBuffer(std::vector<char>& buffer) const {
    TVL_UINT32 length = 0;
    // Two calls: the first, with a null buffer, only asks for the length, the second fills a
    // buffer of that size.
    TVL_RESULT result = checkTvlResult(SDK.TvlEvtPrm_GetBuffer(handle(), nullptr, &length),
                                       "Can't get parameter buffer length");
    if (result < 0)
        return result;
    // A length over MAX_SDK_TEXT_LENGTH is reported as an overrun before anything is allocated.
    if (length > QXPSDK::MAX_SDK_TEXT_LENGTH)
        return checkTvlResult(TVL_ERR_BUFFER_OVERRUN, "Can't get parameter buffer length");
    buffer.assign(length, '\0');
    // A zero length ends here with an empty buffer and no second SDK call.
    if (length == 0)
        return result;
    return checkTvlResult(SDK.TvlEvtPrm_GetBuffer(handle(), buffer.data(), &length),
                          "Can't get parameter buffer");
}

// ---------------------------------------------------------------------------
// QXPEvent

QXPEvent::QXPEvent(QXPHandleSP handle) : m_handle(handle) {
    QXL_CHECK(QXP_COMPONENT, handleMayBe(*m_handle, THT_EVENT));
}

bool QXPEvent::isEvent(const QXPHandleSP& handle) {
    return handle && handle->isValid() && handle->type() == THT_EVENT;
}

TVL_EVENT_TYPE QXPEvent::type() const {
    TVL_EVENT_TYPE type = UNKNOWN_TYPE;
    // Unlike most getters here, a failure is not passed to checkTvlResult; it silently gives
    // UNKNOWN_TYPE.
    if (SDK.TvlEvent_GetType(handle(), &type) < 0)
        return UNKNOWN_TYPE;
    return type;
}

// The name may be null; dump() guards against that.
const char* QXPEvent::typeStr() const { return tvlEventTypeToStringSimple(type()); }

TVL_RESULT QXPEvent::errorCode(TVL_RESULT* code) const {
    QXL_CHECK(QXP_COMPONENT, code != nullptr);
    return checkTvlResult(SDK.TvlEvent_GetErrCode(handle(), code), "Can't get error code from event");
}

std::string QXPEvent::errorString() const {
    // The SDK's full, unformatted text: both flags 0.
    auto getter = [](TVL_HANDLE event, TVL_CHAR* buffer, TVL_UINT32* length) {
        return SDK.TvlEvent_GetErrString(event, 0, 0, buffer, length);
    };
    std::string text;
    // The unary plus turns the captureless lambda into a plain function pointer, which
    // propertyFromSDK takes in the same way as the SDK's own getters.
    SDK.propertyFromSDK(text, +getter, handle(), "Can't get event string");
    return text;
}

int QXPEvent::paramsCount() const {
    TVL_UINT32 count = 0;
    // On failure the count is 0, so params() and dump() list no parameters.
    if (checkTvlResult(SDK.TvlEvent_GetParamsCount(handle(), &count),
                       "Can't get event parameters count") < 0)
        return 0;
    return fromTvlType<int>(count);
}

QXPEventParamSP QXPEvent::param(int index) const {
    QXPHandleSP value = emptyHandle();
    // Each call asks the SDK for a fresh parameter handle and wraps it in a new object; a failed
    // read gives a null pointer.
    if (checkTvlResult(SDK.TvlEvent_GetParam(handle(), toTvlType<TVL_UINT32>(index), value->handlePtr()),
                       "Can't get event parameter") < 0)
        return QXPEventParamSP();
    return QXPEventParamSP(new QXPEventParam(value));
}

QXPEventParamSP QXPEvent::param(const std::string& name) const {
    QXPHandleSP value = emptyHandle();
    if (checkTvlResult(SDK.TvlEvent_GetParamByName(handle(), toTvlType<const char*>(name),
                                                   value->handlePtr()),
                       "Can't get event parameter by name") < 0)
        return QXPEventParamSP();
    return QXPEventParamSP(new QXPEventParam(value));
}

bool QXPEvent::isAnswerRequired() const {
    bool required = false;
    SDK.propertyFromSDK(required, SDK.TvlEvent_IsAnswerRequired, handle(),
                        "Can't get 'answer required' event sign");
    return required;
}

QXPHandleSP QXPEvent::job() const {
    QXPHandleSP value = emptyHandle();
    // A failure is silent and gives a null pointer, with no error text.
    if (SDK.TvlEvent_GetJob(handle(), value->handlePtr()) < 0)
        return QXPHandleSP();
    return value;
}

int QXPEvent::issuerId(QXL::QXLGUIDBase& id) const {
    // The SDK code is reduced to -1 or 0; dump() prints the UUID only on 0.
    return SDK.propertyFromSDK(id, SDK.TvlEvent_GetIssuerId, handle(), "Can't get event issuer id") < 0
               ? -1
               : 0;
}

QXPServerSP QXPEvent::server() const {
    QXPHandleSP value = emptyHandle();
    if (checkTvlResult(SDK.TvlEvent_GetServer(handle(), value->handlePtr()),
                       "Can't get event server handle") < 0)
        return QXPServerSP();
    return QXPServerSP(new QXPServer(value));
}

QXPVirtualMachineSP QXPEvent::virtualMachine() const {
    QXPHandleSP value = emptyHandle();
    if (SDK.TvlEvent_GetVm(handle(), value->handlePtr()) < 0)
        return QXPVirtualMachineSP();
    // An invalid handle still yields a VM object; only a valid handle of another type is logged
    // and rejected.
    if (value->isValid()) {
        const TVL_HANDLE_TYPE type = value->type();
        if (type != THT_VIRTUAL_MACHINE) {
            QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR,
                                       "Event names a virtual machine whose handle has type %#x", type);
            return QXPVirtualMachineSP();
        }
    }
    // server() makes its own SDK call; if it fails, the VM object gets a null server.
    return QXPVirtualMachineSP(new QXPVirtualMachine(value, server()));
}

std::vector<std::string> QXPEvent::params() const { return params(0); }

std::vector<std::string> QXPEvent::params(int depth) const {
    std::vector<std::string> texts;
    const int count = boundedCount(paramsCount());
    for (int index = 0; index < count; ++index) {
        QXPEventParamSP param = this->param(index);
        // The first parameter that cannot be read ends the list, so the result can be shorter than
        // the count.
        if (!param)
            break;
        // Only below the depth limit is a nested event opened; deeper ones are
        // shown by their kind ("<object>"), so a cycle of events cannot recurse
        // without end. Only a handle parameter (or one whose kind cannot be
        // read) can hold one: asking a text or number for a handle would only
        // fail and set an error text for every plain parameter.
        TVL_PARAM_FIELD_DATA_TYPE kind = 0;
        // The kind is read here, not through param->type(), because the status tells an unreadable
        // kind from a real one.
        const bool kindKnown = SDK.propertyFromSDK(kind, SDK.TvlEvtPrm_GetType, param->handle(),
                                                   "Can't get event parameter type") >= 0;
        if (depth < MAX_NESTING && (!kindKnown || kind == TPFD_HANDLE)) {
            QXPHandleSP object = param->handleValue();
            if (object && object->isValid()) {
                if (isEvent(object)) {
                    QXPEvent nested(object);
                    // A nested event of another type falls through and is shown as "<object>".
                    if (nested.type() == NESTED_MESSAGE_TYPE) {
                        texts.push_back(nested.processMessage(depth + 1));
                        continue;
                    }
                } else {
                    // The log is written, then the parameter is shown by its kind as usual.
                    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR,
                                               "Event parameter %d holds an object that is not an event",
                                               index);
                }
            }
        }
        texts.push_back(kindText(*param));
    }
    return texts;
}

std::string QXPEvent::processMessage() const { return processMessage(0); }

std::string QXPEvent::processMessage(int depth) const {
    TVL_RESULT code = 0;
    // An unreadable error code gives an empty text, with no parameters read.
    if (errorCode(&code) < 0)
        return std::string();
    // Depth rises by one per nested message: from depth 0 a nested event is read at 1, and at
    // MAX_NESTING its handles are no longer opened.
    return tvlProcessMessageWithParams(code, params(depth));
}

void QXPEvent::dump() const {
    // Returns before any SDK call unless debug logging is on.
    if (QXL::debugLevel() < QXL::LOG_DEBUG)
        return;
    const char* typeName = typeStr();
    std::string line = "Event: ";
    line += typeName ? typeName : "";
    line += " (";
    QXL::QXLGUIDBase issuer;
    // Either branch closes the parenthesis opened above.
    line += issuerId(issuer) == 0 ? issuer.toString() + ")" : std::string("No UUID)");
    const int count = boundedCount(paramsCount());
    for (int index = 0; index < count; ++index) {
        QXPEventParamSP param = this->param(index);
        if (!param)
            break;
        // Appends, for example, ", [0]:name=value" for the first parameter.
        line += ", [" + QXL::intToStr(index) + "]:" + param->name() + "=" + param->stringValue();
    }
    QXL::Log2(QXP_COMPONENT, __FILE__, __LINE__, "dump", "void QXP::QXPEvent::dump() const")
        .put(QXL::LOG_DEBUG, "%s", line.c_str());
}

// ---------------------------------------------------------------------------
// The SDK callback

namespace {

// Gives a handler's lock back to the registry when the delivery ends, however
// it ends.
class DeliveryLock {
public:
    // Not copyable, so the lock is given back exactly once, by this object.
    DeliveryLock(QXPEventHandler* handler, QXL::QXLLock* lock) : m_handler(handler), m_lock(lock) {}
    ~DeliveryLock() { getHandlersSet()->unlock(m_handler, m_lock); }
    DeliveryLock(const DeliveryLock&) = delete;
    DeliveryLock& operator=(const DeliveryLock&) = delete;

private:
    QXPEventHandler* m_handler;
    QXL::QXLLock* m_lock;
};

TVL_RESULT deliver(TVL_HANDLE rawHandle, void* userData) {
    // Takes over the reference the SDK passes; freed with the last copy.
    QXPHandleSP handle = QXPHandle::create(rawHandle, false);
    // Non-event handles are ignored with result 0; the handle's reference goes when the pointer
    // does.
    if (handle->type() != THT_EVENT)
        return 0;
    // userData carries the handler pointer; without one there is nothing to deliver to.
    if (userData == nullptr) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Event delivered without an event handler");
        return 0;
    }
    QXPEvent event(handle);
    QXPEventHandler* handler = static_cast<QXPEventHandler*>(userData);
    QXL::QXLLock* lock = getHandlersSet()->lock(handler, event);
    // Without a lock from the handlers set, the event is skipped with result 0.
    if (lock == nullptr)
        return 0;
    // Declared after the lock is taken, so the unlock runs whether handleEvent returns or throws;
    // a throw then reaches eventCallback only after the unlock.
    DeliveryLock delivery(handler, lock);
    return handler->handleEvent(event);
}

}  // namespace

TVL_RESULT QXPEventHandler::eventCallback(TVL_HANDLE handle, void* userData) {
    // No exception crosses into the SDK; a failed handler gives 0, the same as an ignored event.
    try {
        return deliver(handle, userData);
    } catch (const std::exception& e) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Event handler failed: %s", e.what());
    } catch (...) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "Event handler failed");
    }
    return 0;
}

}  // namespace QXP

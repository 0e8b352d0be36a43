// Operators: the objects that answer the requests the agent routes to a
// plug-in, and the frame every operator is built on.
//
// - QXLOperatorPrototype: identity (name, namespace, environment id), the
//   configuration copy, the event loop and the accesser; lifecycle hooks.
// - QXLOperatorFunctionalPrototype: the method table (command name to handler)
//   and the time-out table, the reply conventions (addError, addOk) and the
//   progress notices to the requester (reportStart, reportFinish,
//   reportTimeoutS).
// - QXLOperatorDemandPrototype (request/answer), QXLOperatorAsyncPrototype,
//   QXLOperatorPeriodicPrototype (also a timer handler). The periodic operator
//   with monitors is in QXLPeriodicCommon.h.
//
// A reply is a message: the result is written into its tree, the outcome into
// its headers "code", "text" and, for every error whatever its code, "error"
// (see docs/operator-frame.md).
#pragma once

#include <QXL/QXLAccessProvider.h>
#include <QXL/QXLEventLoop.h>
#include <QXL/QXLGUID.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLRequestProgressData.h>
#include <QXL/QXLVmGate.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace QXL {

class QXLAccesserPrototype;
// A configuration copy shared by its readers (see getConfiguration).
typedef std::shared_ptr<const QXLMessage> QXLConfigurationSP;

class QXLOperatorPrototype;
typedef boost::intrusive_ptr<QXLAccesserPrototype> QXLAccesserSP;
typedef boost::intrusive_ptr<QXLOperatorPrototype> QXLOperatorSP;

// Receives the progress notices of one request (the requester's end).
typedef std::function<void(const QXLRequestProgressData&)> QXLProgressSink;

// The framework's common error texts: 1 (a failure, with the operation's text),
// 400 (a missing or unreadable request argument), 424 (not supported here).
extern const std::map<int, const char*> QXLErrors;

// Reply headers.
extern const char* const QXL_REPLY_CODE;   // "code": the reply code, "0" on success
extern const char* const QXL_REPLY_TEXT;   // "text": the error text
extern const char* const QXL_REPLY_ERROR;  // "error": "1" on every error answer

// The record of one request while an operator serves it: who receives its
// progress, and why it ended without an answer. Registered under the request
// message for as long as the object lives; the frame's calls that take the
// request iterator find it there.
class QXLOpRequestScope {
public:
    QXLOpRequestScope(const QXLMessage* request, const std::string& command, QXLProgressSink progress);
    // Closes the record: later reports find nothing; a report being delivered
    // on another thread is waited for.
    ~QXLOpRequestScope();
    QXLOpRequestScope(const QXLOpRequestScope&) = delete;
    QXLOpRequestScope& operator=(const QXLOpRequestScope&) = delete;

    // Hands data to the requester of request; -1 when no request is served
    // under that message.
    static int report(const QXLMessageIterator* request, const QXLRequestProgressData& data);
    // Records why the handler of request stops without writing an answer.
    static void setFailure(const QXLMessageIterator* request, const std::string& text);
    std::string failure() const;

    struct State;

private:
    const QXLMessage* m_request;
    std::shared_ptr<State> m_state;
};

class QXLOperatorPrototype : public virtual QXLRefCounter {
public:
    // A broadcaster of events bound to one operator (QXLEvent.h).
    template <class B, bool Alert>
    class Broadcaster;

    QXLOperatorPrototype();
    ~QXLOperatorPrototype() override;

    // Keeps the accesser the framework serves the operator through.
    virtual void initAccesser(QXLAccesserSP accesser);
    virtual const std::string& getID() { return m_id; }
    virtual void setID(const std::string& id) { m_id = id; }
    // Hooks of the start: init() after the configuration is set, initAll() last.
    virtual void init() {}
    virtual void initAll() {}
    // Sends an event or report message through the accesser to the agent; the
    // message is taken over (destroyed here). 0 when it was handed on.
    virtual int post(QXLMessage* message, int flags);
    // Serves one request; the outcome is written into reply. The root answers
    // every command with error 400 "unknown command".
    virtual void handleIncoming(const std::string& command, QXLMessageIterator* request, QXLMessageIterator* reply);
    // The stop: drops the accesser (which holds the operator), so that both go.
    virtual void disconnect(QXLAccesserSP accesser);
    // Replaces the configuration copy (null: none) and updates the environment
    // id. The host calls it when the operator starts and again, followed by
    // reconfigure(), when the agent's configuration is reloaded while requests
    // run: a replaced copy is freed when the last reader lets go of it, so a
    // request thread that still reads it (getTimeoutS, a handler) never sees
    // it freed, and reloads keep no copies.
    virtual void setConfiguration(QXLMessage* config);
    virtual int reconfigure() { return 0; }

    // The current configuration copy, or null when none was set. The copy
    // stays readable while the caller holds the pointer, also when a reload
    // replaces it meanwhile; hold it for as long as it is read.
    QXLConfigurationSP getConfiguration() const;
    const QXLEID& getEID() const { return m_eid; }
    void updateEID(bool force);

    void setNamespace(const std::string& ns);
    void setNamespace(int nsId);
    const std::string& getNamespace() const { return m_namespace; }
    int getNamespaceId() const { return m_namespaceId; }

    // Set by the factories of resident (periodic and event) operators: the host
    // starts them when their plug-in loads; other operators start on their first
    // request.
    bool isResident() const { return m_resident; }
    void setResident(bool resident) { m_resident = resident; }

    void setEventLoop(QXLEventLoopSP loop) { m_eventLoop = std::move(loop); }
    const QXLEventLoopSP& getEventLoop() const { return m_eventLoop; }
    QXLAccesserSP getAccesser() const;

protected:
    std::string m_id;
    std::string m_namespace;
    int m_namespaceId = 0;
    bool m_resident = false;
    QXLEventLoopSP m_eventLoop;
    QXLEID m_eid;

private:
    mutable std::mutex m_accesserMutex;
    QXLAccesserSP m_accesser;
    mutable std::mutex m_configurationMutex;  // the pointer, read and replaced
    QXLConfigurationSP m_configuration;
};

class QXLOperatorFunctionalPrototype : public QXLOperatorPrototype {
public:
    typedef void (QXLOperatorFunctionalPrototype::*Handler)(QXLMessageIterator* request, QXLMessageIterator* reply);

    // An argument a command takes once: its element id and the name its
    // answers give it.
    struct SingleArgument {
        int id;
        const char* name;
    };
    // What the frame checks of a command's own elements (the request's top
    // element's children) before its handler runs. Every element is taken
    // once: one given twice answers 400 "<name> is given twice" and the
    // handler does not run. The name is the command's own for the element
    // (names, where its answers call it otherwise, as "device config" for
    // 1114), else the vocabulary's (messageElementNames), else the id; a
    // named element's name is its own. Only the ids in lists may repeat:
    // the command reads them as a list (get_info's 1866).
    //
    // vm: what the command does to the VMs its request names (QXLOpVm), the
    // declaration the frame takes the VM gate from before the handler runs:
    // {{}, {}, {QXLOpVm::replaces, ID_EID}}.
    struct QXLOpArguments {
        int lists[4] = {};
        SingleArgument names[4] = {};
        QXLOpVm vm = {};
    };
    struct QXLOpMethodInfo {
        Handler handler;
        int param;       // kept for the framework (0 or 100)
        const char* ns;  // the namespace of the command's reply, or null for the operator's
        QXLOpArguments arguments;
    };
    struct QXLOpTimeOutInfo {
        int seconds;
    };
    // One row of a constant method table; a table ends with {"", nullptr, 0, nullptr}.
    // A command that reads a list, or names an element its own way, says so
    // in its row: {"get_info", handler, 100, nullptr, {{1866}}}.
    struct QXLOpMethodEntry {
        const char* name;
        Handler handler;
        int param;
        const char* ns;
        QXLOpArguments arguments = {};
    };
    struct QXLOpTimeOutEntry {
        const char* name;
        int seconds;
    };

    // A handler of the derived operator class Op as a table entry.
    template <class Op>
    static Handler method(void (Op::*handler)(QXLMessageIterator*, QXLMessageIterator*))
    {
        return static_cast<Handler>(handler);
    }

    // Inserts every row, the terminating one included; a name already present
    // keeps its first entry.
    template <size_t N>
    void addMethods(const QXLOpMethodEntry (&rows)[N]) { addMethods(rows, rows + N); }
    void addMethods(const QXLOpMethodEntry* begin, const QXLOpMethodEntry* end);
    template <size_t N>
    void addTimeouts(const QXLOpTimeOutEntry (&rows)[N]) { addTimeouts(rows, rows + N); }
    void addTimeouts(const QXLOpTimeOutEntry* begin, const QXLOpTimeOutEntry* end);
    const std::map<std::string, QXLOpMethodInfo>& methods() const { return m_methods; }

    // Dispatches by the method table. An empty or unknown command, or an entry
    // without a handler, is answered with error 400 "unknown command"; a
    // request with one of the command's elements given twice (see
    // QXLOpArguments) with error 400 "<name> is given twice"; a command that
    // reads or replaces a VM whose gate it cannot have in time with error 1
    // "the VM is busy: <what runs>" (QXLVmGate.h).
    void handleIncoming(const std::string& command, QXLMessageIterator* request, QXLMessageIterator* reply) override;
    virtual void disconnectClient(const std::string&, const std::string&) {}
    virtual int preProcess(QXLMessageIterator*, QXLMessageIterator*) { return 0; }
    virtual int postProcess(QXLMessageIterator*, QXLMessageIterator*) { return 0; }

    // An error answer with code and the text texts gives for it, used as the
    // format of the arguments (one text, for "%s"). A code without a text, or a
    // text that formats to nothing, gives the arguments formatted by "%s"; the
    // answer's text is never empty.
    void addError(QXLMessageIterator* reply, const std::map<int, const char*>& texts, int code, ...);
    // An empty success answer.
    static void addOk(QXLMessageIterator* reply);

    // When the request holds one of the arguments more than once, answers
    // error 400 "<name> is given twice" and returns true (the handler ends
    // there); false otherwise. Only for requests: a stored record is read as
    // it is. handleIncoming checks the request's own elements before any
    // handler runs; this is for the elements of a part of the request that
    // a handler enters.
    bool refuseRepeated(const QXLMessageIterator* request, QXLMessageIterator* reply,
                        std::initializer_list<SingleArgument> arguments);

    // The one environment id of element 1866, as every command that takes
    // one reads it: false when the handler ends, answered with 400 "eid is
    // given twice", "eid is absent" (required) or "eid is invalid: '<text>'"
    // for one that does not read as an id (the text as QXL::shownText cuts
    // it). An optional id that is absent leaves eid as it was (true).
    bool readEid(const QXLMessageIterator* request, QXLMessageIterator* reply, QXLEID& eid, bool required = true);

    // Progress notices to the requester (info.name "start", "finish", "timeout").
    virtual void reportStart(QXLMessageIterator* request);
    virtual void reportStart(QXLMessageIterator* request, const std::string& object, const std::string& extra);
    virtual void reportStart(QXLMessageIterator* request, const QXLInfo& info, const QXLInfo& extra);
    virtual void reportFinish(QXLMessageIterator* request);
    virtual void reportProgress(QXLMessageIterator* request, const QXLRequestProgressData& data);
    // Tells the requester how long the named operation may take. Non-zero when
    // the operation has no time-out or no request is served under request: the
    // handler then stops, and the frame answers the request with the reason.
    virtual int reportTimeoutS(QXLMessageIterator* request, const std::string& name);
    // The seconds allowed for the operation: the configuration's
    // "/data/<operator>/timeouts/<name>" when set, else the time-out table's
    // entry; -1 when neither has one.
    int getTimeoutS(const std::string& name) const;

    // The environments this operator has served or made (a copy; the list
    // only grows).
    QXLEIDList listedEnvIds() const;

    // How long a request waits for a VM's gate: the configuration's
    // "/data/<operator>/timeouts/vm_gate" when set, else the time-out table's
    // "vm_gate", else kVmGateWait seconds; at most the request's own time
    // limit (its header "timeout", seconds) when it carries one.
    enum { kVmGateWait = 30 };
    std::chrono::milliseconds vmGateWait(const QXLMessageIterator* request) const;

protected:
    // Adds an environment id to the list. Handlers of concurrent requests call
    // it at once, so the list is only reached under its own lock.
    void listEnvId(const QXLEID& id);

    // The VMs a transfer's stage names (its row's element QXLOpVm::kTransfer):
    // none here; the stage operators answer the VM their party's parameters
    // name.
    virtual void transferVms(QXLEIDList&) const {}

    std::map<std::string, QXLOpMethodInfo> m_methods;
    std::map<std::string, QXLOpTimeOutInfo> m_timeouts;

private:
    // Takes the gate of the VMs the request names as the row declares, into
    // holds; false when the handler must not run (the answer written).
    bool enterVmGate(const std::string& command, const QXLOpVm& vm, const QXLMessageIterator* request,
                     QXLMessageIterator* reply, QXLVmHolds& holds);

    mutable std::mutex m_envIdsMutex;
    QXLEIDList m_envIds;
};

// The request/answer operator.
class QXLOperatorDemandPrototype : public QXLOperatorFunctionalPrototype {
public:
    void init() override {}
};

// The asynchronous operator: dispatches like the functional base; its local
// access is a new synchronous access bound to the operator (not kept, so that
// it does not keep the operator alive).
class QXLOperatorAsyncPrototype : public QXLOperatorFunctionalPrototype {
public:
    boost::intrusive_ptr<QXLAccessProviderPrototype> getLocalAccess();
};

// An operator that is also a timer of its event loop.
class QXLOperatorPeriodicPrototype : public QXLOperatorFunctionalPrototype, public QXLTimeoutHandlerPrototype {
public:
    QXLOperatorPeriodicPrototype(unsigned int period, long start) : QXLTimeoutHandlerPrototype(period, start, 0, false) {}
    // Adds the timer to the event loop when the period is not 0.
    void initAll() override;
    // Removes the timer from the event loop (waiting for a running tick), then
    // the base's disconnect.
    void disconnect(QXLAccesserSP accesser) override;
};

}  // namespace QXL

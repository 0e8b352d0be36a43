/*
 * Lets operator code report progress and a failure text per request, and runs commands for
 * functional operators. A request scope registers a shared State under the request message's
 * address in a sharded map. Static calls given only a request iterator find that State and reach
 * the requester's sink. A functional operator looks the command up in its method table and sets
 * the reply's namespace. It then refuses repeated elements and passes the VM gate, before running
 * preProcess, the handler and postProcess in that order. Errors become code, text and error
 * headers on the reply. Timeouts come from the configuration first, then from the operator's own
 * table.
 */
#include <QXL/QXLOperator.h>

#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLReaderTemplates.h>
#include <QXL/QXLUtils.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace QXL {

// Format per error code for addError. A code missing here, or mapped to null, is formatted with
// "%s".
const std::map<int, const char*> QXLErrors = {
    {1, "%s"},
    {400, "%s"},
    {424, "This operation is not supported here: %s"},
};

const char* const QXL_REPLY_CODE = "code";
const char* const QXL_REPLY_TEXT = "text";
const char* const QXL_REPLY_ERROR = "error";

// ---- the request record ----

struct QXLOpRequestScope::State {
    // Recursive because report holds this lock while calling the sink, and a sink may call report
    // again on the same thread.
    std::recursive_mutex mutex;  // a requester's sink may report again
    // Cleared by the scope's destructor. A report that found the State just before it left the map
    // then returns -1 instead of calling a sink that is gone.
    bool open = true;
    std::string command;
    QXLProgressSink sink;
    std::string failure;
};

namespace {

// The answer text for a command an operator does not run, naming it.
std::string unknownCommandText(const std::string& command)
{
    return "unknown command '" + shownText(command) + "'";
}

// The open requests by their message, in shards: every request enters and
// leaves, and requests served at once on other threads should not meet in
// one lock and one tree.
struct ScopeShard {
    std::mutex mutex;
    // Keyed by the request message's address, so only one scope per message is found at a time.
    std::map<const QXLMessage*, std::shared_ptr<QXLOpRequestScope::State>> map;
};

ScopeShard& scopeShard(const QXLMessage* request)
{
    // The shard comes from two shifted copies of the address, since >> binds tighter than ^. For
    // example, address 0x1230 gives 0x123 ^ 0x1 = 0x122, and 0x122 % 16 = 2, so it uses shard 2.
    static ScopeShard shards[16];
    const auto key = reinterpret_cast<std::uintptr_t>(request);
    return shards[(key >> 4 ^ key >> 12) % 16];
}

// Returns null for a null iterator or a message with no open scope. The shared_ptr keeps the State
// alive after the shard lock is released.
std::shared_ptr<QXLOpRequestScope::State> findScope(const QXLMessageIterator* request)
{
    if (request == nullptr)
        return nullptr;
    ScopeShard& shard = scopeShard(request->getMessage());
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto it = shard.map.find(request->getMessage());
    return it == shard.map.end() ? nullptr : it->second;
}

// Sets the error header; serve returns the code as a failure whenever this header is present.
void writeError(QXLMessage* reply, int code, const std::string& text)
{
    reply->setHeader(QXL_REPLY_CODE, intToStr(code));
    reply->setHeader(QXL_REPLY_TEXT, text);
    reply->setHeader(QXL_REPLY_ERROR, "1");
}

// The name an answer gives the command's element id.
std::string argumentName(const QXLOperatorFunctionalPrototype::QXLOpArguments& arguments, int id)
{
    // Names are tried in order: the command's own argument names, then the shared element
    // vocabulary, then the bare number. For example, an unnamed id 7 gives "7".
    for (const QXLOperatorFunctionalPrototype::SingleArgument& named : arguments.names) {
        if (named.id == id && named.name != nullptr)
            return named.name;
    }
    const std::map<int, const char*>& vocabulary = messageElementNames();
    const auto it = vocabulary.find(id);
    return it != vocabulary.end() ? it->second : intToStr(id);
}

// Answers 400 "<name> is given twice" for the first of the request's own
// elements that an earlier one has too (the ids in lists excepted); true
// then. One walk over the elements.
bool refuseRepeatedElements(const QXLMessageIterator* request, QXLMessageIterator* reply,
                            const QXLOperatorFunctionalPrototype::QXLOpArguments& arguments)
{
    // Walks a copy of the iterator, so the caller's position in the request does not move.
    QXLMessageIterator child(*request);
    if (child.enterFirstChild() != 0)
        return false;
    std::unordered_set<int> ids;
    std::unordered_set<std::string> names;
    do {
        const int id = child.getID();
        std::string repeated;
        // Elements without an id are compared by name, and elements with an id by id, so each kind
        // is checked only against its own kind.
        if (id == 0) {
            if (!names.insert(child.getName()).second)
                repeated = shownText(child.getName());
        } else if (std::find(std::begin(arguments.lists), std::end(arguments.lists), id) ==
                       std::end(arguments.lists) &&
                   !ids.insert(id).second) {
            repeated = argumentName(arguments, id);
        }
        if (!repeated.empty()) {
            writeError(reply->getMessage(), 400, repeated + " is given twice");
            return true;
        }
    } while (child.enterNextSibling() == 0);
    return false;
}

// A progress record that carries only a kind name, such as "start", "finish" or "timeout".
QXLRequestProgressData notice(const char* kind)
{
    QXLRequestProgressData data;
    data.info.name = kind;
    return data;
}

}  // namespace

// Registers this scope under the message address. A second scope on the same message replaces the
// first in the map.
QXLOpRequestScope::QXLOpRequestScope(const QXLMessage* request, const std::string& command, QXLProgressSink progress)
    : m_request(request), m_state(std::make_shared<State>())
{
    m_state->command = command;
    m_state->sink = std::move(progress);
    ScopeShard& shard = scopeShard(request);
    std::lock_guard<std::mutex> guard(shard.mutex);
    shard.map[request] = m_state;
}

QXLOpRequestScope::~QXLOpRequestScope()
{
    {
        ScopeShard& shard = scopeShard(m_request);
        std::lock_guard<std::mutex> guard(shard.mutex);
        auto it = shard.map.find(m_request);
        // Erases only its own State, so a scope that was replaced does not remove the one that
        // replaced it.
        if (it != shard.map.end() && it->second == m_state)
            shard.map.erase(it);
    }
    // Closing happens under the State's lock, so a report already holding a found State either
    // finishes first or sees open false. Clearing the sink releases whatever it captured.
    std::lock_guard<std::recursive_mutex> guard(m_state->mutex);
    m_state->open = false;
    m_state->sink = nullptr;
}

// Returns -1 when no scope is open for the request, and 0 otherwise, even when the scope has no
// sink.
int QXLOpRequestScope::report(const QXLMessageIterator* request, const QXLRequestProgressData& data)
{
    std::shared_ptr<State> state = findScope(request);
    if (!state)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(state->mutex);
    if (!state->open)
        return -1;
    if (state->sink)
        state->sink(data);
    return 0;
}

// Does nothing when no scope is open. The text is read by serve through failure() when the handler
// returns an empty reply.
void QXLOpRequestScope::setFailure(const QXLMessageIterator* request, const std::string& text)
{
    std::shared_ptr<State> state = findScope(request);
    if (!state)
        return;
    std::lock_guard<std::recursive_mutex> guard(state->mutex);
    state->failure = text;
}

std::string QXLOpRequestScope::failure() const
{
    std::lock_guard<std::recursive_mutex> guard(m_state->mutex);
    return m_state->failure;
}

// ---- the operator root ----

QXLOperatorPrototype::QXLOperatorPrototype() = default;

QXLOperatorPrototype::~QXLOperatorPrototype() = default;

void QXLOperatorPrototype::initAccesser(QXLAccesserSP accesser)
{
    std::lock_guard<std::mutex> guard(m_accesserMutex);
    m_accesser = std::move(accesser);
}

QXLAccesserSP QXLOperatorPrototype::getAccesser() const
{
    std::lock_guard<std::mutex> guard(m_accesserMutex);
    return m_accesser;
}

int QXLOperatorPrototype::post(QXLMessage* message, int flags)
{
    // Destroys the message on every early return; release() passes ownership on only when an
    // accesser exists.
    auto_destroy<QXLMessage> owned(message);
    QXLAccesserSP accesser = getAccesser();
    if (message == nullptr || !accesser) {
        setErrorMessage("The operator '%s' has nothing to post through", m_id.c_str());
        return -1;
    }
    return accesser->post(owned.release(), flags);
}

// The base operator runs no commands, so every command gets a 400 unknown-command answer.
void QXLOperatorPrototype::handleIncoming(const std::string& command, QXLMessageIterator*, QXLMessageIterator* reply)
{
    writeError(reply->getMessage(), 400, unknownCommandText(command).c_str());
}

void QXLOperatorPrototype::disconnect(QXLAccesserSP accesser)
{
    std::lock_guard<std::mutex> guard(m_accesserMutex);
    // A null argument clears any accesser; otherwise only the matching one is cleared, so a stale
    // disconnect cannot drop a newer accesser.
    if (!accesser || accesser == m_accesser)
        m_accesser.reset();
}

void QXLOperatorPrototype::setConfiguration(QXLMessage* config)
{
    QXLConfigurationSP copy;
    // The operator keeps its own copy, freed through destroy(); a null config clears the
    // configuration.
    if (config != nullptr)
        copy.reset(config->copy(0), [](const QXLMessage* message) { const_cast<QXLMessage*>(message)->destroy(); });
    QXLConfigurationSP previous;  // freed here, after the lock, unless a reader still holds it
    std::lock_guard<std::mutex> guard(m_configurationMutex);
    previous.swap(m_configuration);
    m_configuration = copy;
    // updateEID(false) fills the EID only while it is still invalid, so an EID already set is
    // kept.
    if (copy)
        updateEID(false);
}

QXLConfigurationSP QXLOperatorPrototype::getConfiguration() const
{
    std::lock_guard<std::mutex> guard(m_configurationMutex);
    return m_configuration;
}

// A forced update always rereads the local EID; otherwise it is read only once.
void QXLOperatorPrototype::updateEID(bool force)
{
    if (force || !m_eid.isValid())
        m_eid = QXLConfiguration::getLocalEID();
}

void QXLOperatorPrototype::setNamespace(const std::string& ns)
{
    // The two namespace forms exclude each other: setting one clears the other.
    m_namespace = ns;
    m_namespaceId = 0;
}

void QXLOperatorPrototype::setNamespace(int nsId)
{
    m_namespace.clear();
    m_namespaceId = nsId;
}

// ---- the functional operator ----

QXLEIDList QXLOperatorFunctionalPrototype::listedEnvIds() const
{
    std::lock_guard<std::mutex> guard(m_envIdsMutex);
    return m_envIds;
}

void QXLOperatorFunctionalPrototype::listEnvId(const QXLEID& id)
{
    std::lock_guard<std::mutex> guard(m_envIdsMutex);
    m_envIds.insert(id);
}

void QXLOperatorFunctionalPrototype::addMethods(const QXLOpMethodEntry* begin, const QXLOpMethodEntry* end)
{
    // A null name is stored as an empty string. insert keeps the first row of a duplicated name.
    // handleIncoming refuses an empty command, so a row without a name never runs.
    for (const QXLOpMethodEntry* row = begin; row != end; ++row)
        m_methods.insert(std::make_pair(std::string(row->name ? row->name : ""),
                                        QXLOpMethodInfo{row->handler, row->param, row->ns, row->arguments}));
}

void QXLOperatorFunctionalPrototype::addTimeouts(const QXLOpTimeOutEntry* begin, const QXLOpTimeOutEntry* end)
{
    for (const QXLOpTimeOutEntry* row = begin; row != end; ++row)
        m_timeouts.insert(std::make_pair(std::string(row->name ? row->name : ""), QXLOpTimeOutInfo{row->seconds}));
}

void QXLOperatorFunctionalPrototype::handleIncoming(const std::string& command, QXLMessageIterator* request,
                                                   QXLMessageIterator* reply)
{
    std::map<std::string, QXLOpMethodInfo>::const_iterator it = m_methods.find(command);
    // An empty command, an unknown command and a row with no handler all get the same 400
    // unknown-command answer.
    if (command.empty() || it == m_methods.end() || it->second.handler == nullptr) {
        addError(reply, QXLErrors, 400, unknownCommandText(command).c_str());
        return;
    }
    // The namespace is chosen in order: the method's own namespace, then the operator's namespace
    // id, then its namespace name.
    if (it->second.ns != nullptr && *it->second.ns != '\0')
        reply->setNamespaceName(it->second.ns);
    else if (m_namespaceId != 0)
        reply->setNamespaceId(m_namespaceId);
    else if (!m_namespace.empty())
        reply->setNamespaceName(m_namespace);
    if (refuseRepeatedElements(request, reply, it->second.arguments))
        return;
    // The VM gate: a transfer's stage keeps its holds in the transfer, any
    // other request holds its VMs until its handler returns.
    const QXLOpVm& vm = it->second.arguments.vm;
    // Holds kept by a transfer are used when present; otherwise holds local to this call are used,
    // and they are released when the function returns.
    QXLVmHolds* kept = QXLVmHolds::takeKept();
    std::optional<QXLVmHolds> own;
    // Declared after own, so it is destroyed before own when the function returns.
    std::optional<QXLVmHolds::Running> running;
    // The gate applies only to methods that read or replace VMs; others go straight to preProcess.
    if (vm.use == QXLOpVm::reads || vm.use == QXLOpVm::replaces) {
        QXLVmHolds& holds = kept != nullptr ? *kept : own.emplace();
        if (!enterVmGate(command, vm, request, reply, holds))
            return;
        running.emplace(holds);
    }
    // A nonzero preProcess result stops the command before its handler; postProcess runs only
    // after the handler has run.
    if (preProcess(request, reply) != 0)
        return;
    (this->*(it->second.handler))(request, reply);
    postProcess(request, reply);
}

bool QXLOperatorFunctionalPrototype::enterVmGate(const std::string& command, const QXLOpVm& vm,
                                                 const QXLMessageIterator* request, QXLMessageIterator* reply,
                                                 QXLVmHolds& holds)
{
    QXLEIDList vms;
    if (vm.element == QXLOpVm::kTransfer) {
        // A transfer's stage takes its VM list from the transfer instead of from the request's
        // elements.
        transferVms(vms);
    } else {
        // An id that does not read is the handler's to refuse; the others
        // are held meanwhile.
        QXLMessageIterator child(*request);
        for (int found = child.enterChild(vm.element); found == 0; found = child.enterNextSibling(vm.element)) {
            QXLGUID id;
            if (QXLGUIDReader()(child, id) == 0)
                vms.insert(id);
        }
    }
    // In the ids' order, so that two requests naming the same VMs never each
    // wait for the other.
    const std::string what = m_id + " " + command;
    const std::chrono::milliseconds wait = vmGateWait(request);
    // Invalid ids are skipped. The first VM that cannot be entered refuses the whole command with
    // code 1 and the busy text that enter reported.
    for (const QXLEID& id : vms) {
        if (!id.isValid())
            continue;
        std::string busy;
        const auto waits = [&](const std::string& why) {
            QXL_LOG("QXL").put(LOG_INFO, "'%s' of '%s' waits for VM %s: %s", shownText(command).c_str(), m_id.c_str(),
                               id.toString().c_str(), why.c_str());
        };
        if (holds.enter(id, vm.use, what, wait, busy, waits))
            continue;
        QXL_LOG("QXL").put(LOG_WARNING, "Refused '%s' of '%s' for VM %s: %s", shownText(command).c_str(),
                           m_id.c_str(), id.toString().c_str(), busy.c_str());
        addError(reply, QXLErrors, 1, busy.c_str());
        return false;
    }
    return true;
}

// The wait starts from the "vm_gate" timeout, or kVmGateWait when none is known. A positive
// request "timeout" header can only shorten it. For example, with 30 configured, a header of "10"
// gives 10 s, while "60" or "0" leaves 30 s.
std::chrono::milliseconds QXLOperatorFunctionalPrototype::vmGateWait(const QXLMessageIterator* request) const
{
    int seconds = getTimeoutS("vm_gate");
    if (seconds < 0)
        seconds = kVmGateWait;
    std::string text;
    int limit = 0;
    if (request != nullptr && request->getMessage()->getHeader("timeout", text) == 0 && strToInt(text, limit) &&
        limit > 0 && limit < seconds)
        seconds = limit;
    return std::chrono::seconds(seconds);
}

// The format comes from texts, or "%s" when the code is absent. If the result is empty, the same
// arguments are formatted again as "%s", and then a generic sentence with the code is used. For
// example, 424 with "x" gives "This operation is not supported here: x".
void QXLOperatorFunctionalPrototype::addError(QXLMessageIterator* reply, const std::map<int, const char*>& texts,
                                             int code, ...)
{
    std::map<int, const char*>::const_iterator it = texts.find(code);
    const char* format = it != texts.end() && it->second != nullptr ? it->second : "%s";
    va_list args;
    va_start(args, code);
    std::string text = formatText(format, args);
    va_end(args);
    if (text.empty()) {
        va_start(args, code);
        text = formatText("%s", args);
        va_end(args);
    }
    if (text.empty())
        text = "The operation failed with code " + intToStr(code);
    boundMessageText(text);
    writeError(reply->getMessage(), code, text);
}

bool QXLOperatorFunctionalPrototype::refuseRepeated(const QXLMessageIterator* request, QXLMessageIterator* reply,
                                                    std::initializer_list<SingleArgument> arguments)
{
    // Only the first repeated argument in the list is reported, with a 400 error.
    for (const SingleArgument& argument : arguments) {
        if (!request->repeatsChild(argument.id))
            continue;
        writeError(reply->getMessage(), 400, std::string(argument.name) + " is given twice");
        return true;
    }
    return false;
}

// Returns false with a 400 answer when eid is repeated, required but absent, or unreadable. When
// eid is absent and not required, it returns true and leaves eid unchanged.
bool QXLOperatorFunctionalPrototype::readEid(const QXLMessageIterator* request, QXLMessageIterator* reply,
                                             QXLEID& eid, bool required)
{
    if (refuseRepeated(request, reply, {{ID_EID, "eid"}}))
        return false;
    if (request->checkChild(ID_EID) != 0) {
        if (!required)
            return true;
        writeError(reply->getMessage(), 400, "eid is absent");
        return false;
    }
    if (request->getObj(eid, ID_EID) == 0)
        return true;
    std::string text;
    request->getValue(text, ID_EID);
    writeError(reply->getMessage(), 400, invalidText("eid", text));
    return false;
}

void QXLOperatorFunctionalPrototype::addOk(QXLMessageIterator* reply)
{
    QXLMessage* message = reply->getMessage();
    message->setHeader(QXL_REPLY_CODE, "0");
    message->setHeader(QXL_REPLY_TEXT, "");
    // Removing the error header matters because serve treats any error header as a failure, even
    // with code 0.
    message->removeHeader(QXL_REPLY_ERROR);
}

void QXLOperatorFunctionalPrototype::reportStart(QXLMessageIterator* request)
{
    QXLOpRequestScope::report(request, notice("start"));
}

void QXLOperatorFunctionalPrototype::reportStart(QXLMessageIterator* request, const std::string& object,
                                                 const std::string& extra)
{
    QXLRequestProgressData data = notice("start");
    data.object = object;
    data.details = extra;
    QXLOpRequestScope::report(request, data);
}

void QXLOperatorFunctionalPrototype::reportStart(QXLMessageIterator* request, const QXLInfo& info,
                                                 const QXLInfo& extra)
{
    QXLRequestProgressData data;
    data.info = info;
    data.info.name = "start";
    data.parameters.push_back(extra);
    QXLOpRequestScope::report(request, data);
}

void QXLOperatorFunctionalPrototype::reportFinish(QXLMessageIterator* request)
{
    QXLOpRequestScope::report(request, notice("finish"));
}

void QXLOperatorFunctionalPrototype::reportProgress(QXLMessageIterator* request, const QXLRequestProgressData& data)
{
    QXLOpRequestScope::report(request, data);
}

// Returns -1 and leaves a failure text when no timeout is known. Otherwise it sends a "timeout"
// notice with the seconds as the value and the name as the object, and returns -1 only if no scope
// is open.
int QXLOperatorFunctionalPrototype::reportTimeoutS(QXLMessageIterator* request, const std::string& name)
{
    int seconds = getTimeoutS(name);
    if (seconds < 0) {
        QXL_LOG("QXL").put(LOG_ERROR, "The operator '%s' has no time-out for '%s'", m_id.c_str(), name.c_str());
        QXLOpRequestScope::setFailure(request, "No time-out is known for the operation '" + name + "'");
        return -1;
    }
    QXLRequestProgressData data = notice("timeout");
    data.info.value = intToStr(seconds);
    data.object = name;
    return QXLOpRequestScope::report(request, data) == 0 ? 0 : -1;
}

int QXLOperatorFunctionalPrototype::getTimeoutS(const std::string& name) const
{
    int seconds = 0;
    const QXLConfigurationSP configuration = getConfiguration();
    if (configuration && !name.empty()) {
        QXLMessageIterator it(configuration.get());
        // Reads "/data/<id>/timeouts/<name>". For example, id "net" and name "scan" read
        // "/data/net/timeouts/scan". A negative or unreadable value falls through to the method
        // table, and -1 means no timeout is known.
        if (it.readInt("/data/" + m_id + "/timeouts/" + name, seconds) == 0 && seconds >= 0)
            return seconds;
    }
    std::map<std::string, QXLOpTimeOutInfo>::const_iterator it = m_timeouts.find(name);
    return it == m_timeouts.end() ? -1 : it->second.seconds;
}

// ---- asynchronous, periodic ----

boost::intrusive_ptr<QXLAccessProviderPrototype> QXLOperatorAsyncPrototype::getLocalAccess()
{
    return QXLOpSyncAccessPrototype::createInstance("", QXLOperatorSP(this));
}

void QXLOperatorPeriodicPrototype::initAll()
{
    // The timer handler is added only for a nonzero period with an event loop, and before the base
    // initAll runs.
    if (getPeriod() != 0 && m_eventLoop)
        m_eventLoop->addHandler(QXLTimeoutHandlerSP(this));
    QXLOperatorPrototype::initAll();
}

void QXLOperatorPeriodicPrototype::disconnect(QXLAccesserSP accesser)
{
    // The timer handler is removed before the base disconnect, so no periodic call arrives while
    // the operator is being disconnected.
    if (m_eventLoop)
        m_eventLoop->delHandler(QXLTimeoutHandlerSP(this));
    QXLOperatorFunctionalPrototype::disconnect(accesser);
}

}  // namespace QXL

/*
 * Hosts operators for one node. It loads plug-in libraries and starts operators from the
 * process-wide factory registry, either at load time for resident ones or on their first request.
 * It routes each request to an operator by its target name. Running operators, loaded plug-ins and
 * the configuration copy are guarded by one mutex, while posts from all accessers funnel into one
 * sink. Shutdown stops operators and then ends plug-ins, each in reverse order. The transport
 * accepts only local or unspecified agents and hands requests to the host's dispatch.
 */
#include <QXL/QXLOperatorHost.h>

#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>

#include <exception>

namespace QXL {

namespace {

// The signature of a plug-in's optional start and end functions; zero means success.
typedef int (*PlugInEntry)();

// Fills a complete error answer with code 1 and also returns 1, so dispatch returns the same value
// an operator error would.
int answerNoOperator(QXLMessage& answer, const std::string& target)
{
    answer.init(0);
    answer.setHeader(QXL_REPLY_CODE, "1");
    answer.setHeader(QXL_REPLY_TEXT, "No operator named '" + shownText(target) + "' is running");
    answer.setHeader(QXL_REPLY_ERROR, "1");
    return 1;
}

}  // namespace

QXLOperatorHost::QXLOperatorHost() : m_loop(new QXLEventLoopPrototype) {}

// shutdown runs first, so operators and plug-ins are stopped before the configuration copy is
// freed.
QXLOperatorHost::~QXLOperatorHost()
{
    shutdown();
    if (m_configuration != nullptr)
        m_configuration->destroy();
}

// Only stores a copy for operators started later; running operators are not told.
void QXLOperatorHost::setConfiguration(const QXLMessage* config)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_configuration != nullptr)
        m_configuration->destroy();
    m_configuration = config != nullptr ? config->copy(0) : nullptr;
}

void QXLOperatorHost::reconfigure(const QXLMessage* config)
{
    std::vector<QXLOperatorSP> running;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_configuration != nullptr)
            m_configuration->destroy();
        // The host keeps its own copy, used by operators started later.
        m_configuration = config != nullptr ? config->copy(0) : nullptr;
        for (const Running& r : m_running)
            running.push_back(r.op);
    }
    // Outside the host's lock: a reconfigure may take time (an SDK call) and
    // requests look operators up meanwhile.
    for (const QXLOperatorSP& op : running) {
        // Passes the caller's message; QXLOperatorPrototype::setConfiguration makes its own copy
        // of it.
        op->setConfiguration(const_cast<QXLMessage*>(config));
        op->reconfigure();
    }
}

void QXLOperatorHost::setPostSink(QXLPostSink sink)
{
    std::lock_guard<std::mutex> guard(m_sinkMutex);
    m_postSink = std::move(sink);
}

void QXLOperatorHost::forwardPost(const QXLMessage& message, int flags)
{
    // The sink is copied under the lock and called outside it, so a sink may call setPostSink
    // without blocking on the same mutex.
    QXLPostSink sink;
    {
        std::lock_guard<std::mutex> guard(m_sinkMutex);
        sink = m_postSink;
    }
    if (sink)
        sink(message, flags);
}

int QXLOperatorHost::loadPlugIn(const std::string& path)
{
    {
        // A path loaded before counts as success and is not loaded again.
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const PlugIn& plugIn : m_plugIns)
            if (plugIn.path == path)
                return 0;
    }
    std::unique_ptr<QXLLibrary> library(new QXLLibrary(path));
    if (!library->load(QXLStaticLoadedLibrary::LOAD_GLOBAL)) {
        QXL_LOG("QXL").put(LOG_ERROR, "Can't load the plug-in %s: %s", path.c_str(), getErrorMessage());
        return -1;
    }
    // The start function is optional. A nonzero result is returned, and the library is not kept in
    // m_plugIns.
    PlugInEntry init = reinterpret_cast<PlugInEntry>(library->getProc("initQXLPlugIn"));
    if (init != nullptr) {
        int result = init();
        if (result != 0) {
            setErrorMessage("The plug-in %s failed to start (%d)", path.c_str(), result);
            QXL_LOG("QXL").put(LOG_ERROR, "%s", getErrorMessage());
            return result;
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_plugIns.push_back(PlugIn{path, std::move(library)});
    }
    QXL_LOG("QXL").put(LOG_INFO, "Loaded the plug-in %s", path.c_str());
    // Resident operators start now (start() skips those running already); the
    // others on their first request. A library mapped before (by another host)
    // does not register its factories again, so every registered one is looked at.
    for (const std::string& name : QXLOperatorRegistry::instance().names()) {
        QXLOpFactorySP factory = QXLOperatorRegistry::instance().find(name);
        if (factory && factory->isResident())
            start(name);
    }
    return 0;
}

std::vector<std::string> QXLOperatorHost::operatorNames() const
{
    return QXLOperatorRegistry::instance().names();
}

// Returns the running operator's accesser, or starts the operator on first use; null when it is
// unknown or cannot start.
QXLAccesserSP QXLOperatorHost::accesserOf(const std::string& name)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const Running& running : m_running)
            if (running.name == name)
                return running.accesser;
    }
    return start(name);
}

QXLAccesserSP QXLOperatorHost::start(const std::string& name)
{
    // The factory is looked up before taking the host's lock, since the registry has a lock of its
    // own.
    QXLOpFactorySP factory = QXLOperatorRegistry::instance().find(name);
    if (!factory)
        return QXLAccesserSP();
    std::lock_guard<std::mutex> guard(m_mutex);
    // A second check under the lock, so two threads asking at once start one operator.
    for (const Running& running : m_running)
        if (running.name == name)
            return running.accesser;  // started by another thread meanwhile
    // After shutdown no new operator starts, even if a plug-in's factory is still registered.
    if (m_stopped)
        return QXLAccesserSP();
    try {
        QXLOperatorSP op = factory->newOperator();
        QXLAccesserSP accesser = factory->newAccesser(op);
        // The post sink and the accesser are set before init, so an operator can post while it
        // starts.
        accesser->setPostSink([this](const QXLMessage& message, int flags) { forwardPost(message, flags); });
        op->initAccesser(accesser);
        op->setEventLoop(m_loop);
        op->setConfiguration(m_configuration);
        op->reconfigure();
        op->init();
        op->initAll();
        // An operator is listed only after every start step succeeded; a throwing step leaves it
        // unlisted and returns null.
        m_running.push_back(Running{name, op, accesser});
        QXL_LOG("QXL").put(LOG_DEBUG, "Started the operator '%s'", name.c_str());
        return accesser;
    } catch (const std::exception& e) {
        QXL_LOG("QXL").put(LOG_ERROR, "Can't start the operator '%s': %s", name.c_str(), e.what());
    } catch (...) {
        QXL_LOG("QXL").put(LOG_ERROR, "Can't start the operator '%s'", name.c_str());
    }
    return QXLAccesserSP();
}

QXLOperatorSP QXLOperatorHost::getOperator(const std::string& name)
{
    QXLAccesserSP accesser = accesserOf(name);
    return accesser ? accesser->getOperator() : QXLOperatorSP();
}

int QXLOperatorHost::dispatch(const QXLMessage& request, QXLMessage& answer, const QXLProgressSink& progress)
{
    std::string target;
    std::string command;
    // A missing header leaves the string empty; an empty target gets the no-operator answer.
    request.getHeader("target", target);
    request.getHeader("command", command);
    return dispatch(target, command, request, answer, progress);
}

int QXLOperatorHost::dispatch(const std::string& target, const std::string& command, const QXLMessage& request,
                              QXLMessage& answer, const QXLProgressSink& progress)
{
    QXLAccesserSP accesser = target.empty() ? QXLAccesserSP() : accesserOf(target);
    int result = accesser ? accesser->dispatch(command, request, answer, progress) : answerNoOperator(answer, target);
    std::string id;
    if (request.getID(id) == 0)
        answer.setID(id);  // the requester pairs the answer with its request
    return result;
}

void QXLOperatorHost::shutdown()
{
    std::vector<Running> running;
    std::vector<PlugIn> plugIns;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Set before the lists are taken, so a start on another thread cannot add an operator
        // after this point.
        m_stopped = true;
        running.swap(m_running);
        plugIns.swap(m_plugIns);
    }
    for (auto it = running.rbegin(); it != running.rend(); ++it) {
        // The post sink is cleared before disconnect, so nothing the operator posts while stopping
        // reaches the host's sink.
        it->accesser->setPostSink(QXLPostSink());
        it->op->disconnect(it->accesser);
        QXL_LOG("QXL").put(LOG_DEBUG, "Stopped the operator '%s'", it->name.c_str());
    }
    // Drops the host's references to the operators before any plug-in's end function runs.
    running.clear();
    for (auto it = plugIns.rbegin(); it != plugIns.rend(); ++it) {
        // Plug-ins end in reverse load order; a missing end function counts as a clean end.
        PlugInEntry fini = reinterpret_cast<PlugInEntry>(it->library->getProc("finiQXLPlugIn"));
        if (fini != nullptr && fini() != 0)
            QXL_LOG("QXL").put(LOG_WARNING, "The plug-in %s reported a failure at its end", it->path.c_str());
        else
            QXL_LOG("QXL").put(LOG_DEBUG, "Ended the plug-in %s", it->path.c_str());
    }
    m_loop->stop();
    // Handlers still registered after every operator disconnected are only logged.
    size_t left = m_loop->handlerCount();
    if (left != 0)
        QXL_LOG("QXL").put(LOG_WARNING, "%zu timer handlers are left in the event loop", left);
}

// An invalid EID or the local EID is served here; any other agent fails with -1. dispatch's result
// is ignored because the answer's headers carry the outcome, so 0 means only that an answer was
// produced.
int QXLOperatorHostTransport::send(const QXLEID& eid, const std::string& target, const QXLMessage& request,
                                   QXLMessage& answer, const QXLProgressSink& progress)
{
    if (eid.isValid() && eid != QXLConfiguration::getLocalEID()) {
        setErrorMessage("The agent %s can't be reached from this node", eid.toString().c_str());
        return -1;
    }
    std::string command;
    request.getHeader("command", command);
    m_host.dispatch(target, command, request, answer, progress);
    return 0;
}

}  // namespace QXL

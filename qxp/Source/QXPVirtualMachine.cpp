#include "QXPVirtualMachine.h"
#include "QXPHandleType.h"

#include "QXPEvent.h"
#include "QXPEventWaiter.h"
#include "QXPJob.h"
#include "QXPJobCall.h"
#include "QXPSDK.h"
#include "QXPStatistics.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVirtualMachineDevice.h"
#include "QXPVmConfigEdit.h"

#include <QXL/QXLDebug.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLUtils.h>

#include <boost/make_shared.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace QXP {

namespace {

const TVL_RESULT kCantReadFile = TVL_RESULT_CODE(0x80000014u);
const TVL_RESULT kVmDisabled = TVL_RESULT_CODE(0x80000041u);
const TVL_RESULT kNotSupported = TVL_RESULT_CODE(0x80000201u);
// Answers of the delete job: the first counts as done, the second means the
// server no longer holds the VM's files and only its registration is left.
const TVL_RESULT kDeleteDoneWithWarning = TVL_RESULT_CODE(0x80000102u);
const TVL_RESULT kDeleteOnlyUnregister = TVL_RESULT_CODE(0x80000283u);

// SDK flags of the calls below (their meaning is the SDK's).
const TVL_UINT32 kCommitFlags = 0x1000;
const TVL_UINT32 kCloneFlags = 4;
const TVL_UINT32 kTemplateFlags = 0x804;
const TVL_UINT32 kRefreshFlags = 0x2000;
const TVL_UINT32 kRegisterFlags = 1;
const TVL_UINT32 kDisplayConnectFlags = 0x40001;
const TVL_UINT32 kMigrateRemoteBit = 2;

// Progress event types that restart the wait of their operation.
const TVL_EVENT_TYPE kCommitProgress = 100502;
const TVL_EVENT_TYPE kCloneProgress = 100510;
const TVL_EVENT_TYPE kMigrateProgress = 100033;

// Takes the progress of an operation whose caller gave no reporter, so the
// event filter still runs and progress still extends the wait.
class DroppingReporter : public QXPJobProgressReporter {
public:
    void reportProgressPercentage(const std::string&, int) override {}
    void reportMessage(const std::string&) override {}
};

QXPJobProgressReporter& reporterOrDropping(QXPJobProgressReporter* reporter) {
    static DroppingReporter dropping;
    return reporter ? *reporter : dropping;
}

int waitTimeOf(QXPSDK::WaitOperation operation) { return SDK.getWaitTime(operation); }

// Gives a percentage that came without a text the operation's own text.
class TitledReporter : public QXPJobProgressReporter {
public:
    TitledReporter(QXPJobProgressReporter& target, const char* text) : m_target(target), m_text(text) {}
    void reportProgressPercentage(const std::string& message, int percentage) override {
        m_target.reportProgressPercentage(message.empty() ? m_text : message, percentage);
    }
    void reportMessage(const std::string& message) override { m_target.reportMessage(message); }

private:
    QXPJobProgressReporter& m_target;
    const std::string m_text;
};

// A job the SDK has just started, waited for; the job's result. A change
// whose outcome could not be read may have been made: `done` says what
// after the failure's text (QXPJob::mayHaveDone).
TVL_RESULT runJob(TVL_HANDLE job, const char* title, int waitTime, QXPJobProgressReporter* reporter = nullptr,
                  const char* done = nullptr) {
    QXPJob waited(QXPHandle::create(job, false), title, nullptr);
    return waited.mayHaveDone(waited.wait(reporter, waitTime), done);
}

// A long job waited for; with a reporter and a session the job's own events
// reach the reporter while it runs (its percentages among them; one without
// a text gets progressText). Nothing subscribes to them: the wait time stays
// the operation's whole time. runReportedJob: the same for a job the SDK has
// just started.
TVL_RESULT waitReported(QXPJob& job, const QXPServerSP& server, const char* progressText, int waitTime,
                        QXPJobProgressReporter* reporter) {
    if (!reporter || !server)
        return job.wait(reporter, waitTime);
    TitledReporter titled(*reporter, progressText);
    Event::Handler::FilterT<Event::Filter::Job> handler(*server, titled, Event::Filter::Job(job));
    return job.wait(&titled, waitTime);
}

TVL_RESULT runReportedJob(TVL_HANDLE started, const QXPServerSP& server, const char* title, const char* progressText,
                          int waitTime, QXPJobProgressReporter* reporter, const char* done = nullptr) {
    QXPJob job(QXPHandle::create(started, false), title, nullptr);
    return job.mayHaveDone(waitReported(job, server, progressText, waitTime, reporter), done);
}

// A job whose result is a text: the text into *out on success.
TVL_RESULT runTextJob(TVL_HANDLE job, const char* title, std::string* out) {
    detail::JobCall call(job, title);
    if (call.result < 0)
        return call.result;
    return call.job.resultString(out);
}

// Accepts the events of the commit job and the events this VM issues.
class CommitFilter {
public:
    CommitFilter(const QXL::QXLGUID& vmUuid, const QXPJob& job) : m_vmUuid(vmUuid), m_job(job) {}

    bool operator()(const QXPEvent& event) const {
        if (m_job(event))
            return true;
        QXL::QXLGUID issuer;
        if (event.issuerId(issuer) != 0)
            return false;
        return issuer == m_vmUuid;
    }

private:
    QXL::QXLGUID m_vmUuid;
    Event::Filter::Job m_job;
};

// Waits for an updated job while its filter passes the accepted events to
// the reporter and restarts the wait on each event of `progressType`.
template <class F>
TVL_RESULT waitWithProgress(QXPUpdatedJob& job, const QXPServerSP& server, QXPJobProgressReporter* reporter,
                            const F& filter, TVL_EVENT_TYPE progressType, int waitTime) {
    QXPJobProgressReporter& target = reporterOrDropping(reporter);
    if (!server)  // no session to enrol on: a plain wait
        return job.wait(&target, waitTime);
    Event::Handler::FilterT<F> handler(*server, target, filter);
    handler.subscribe(&job, progressType);
    return job.wait(&target, waitTime);
}

// One plain file name: not empty, no separator or NUL, not "." or "..".
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string systemError(int error) { return std::strerror(error); }

// The extension of a file name with its dot; empty without one.
std::string extensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

// Whether two paths name one file: the same file when both exist (also
// through links), else the same path once normalised.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code first, second;
    const std::filesystem::path pa = std::filesystem::weakly_canonical(a, first);
    const std::filesystem::path pb = std::filesystem::weakly_canonical(b, second);
    return !first && !second && pa == pb;
}

// Opens a private file without following a link; *error is an errno value
// when the file cannot be opened or is no regular file (the file is then
// still open when fd >= 0, so the caller closes it).
int openPrivate(const std::string& path, int flags, int* error) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    *error = 0;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        *error = errno;
    else if (!S_ISREG(st.st_mode))
        *error = EINVAL;
    return fd;
}

// Reads a private file that must be a regular file (no link is followed).
// 0, or an errno value.
int readPrivate(const std::string& path, std::string& content) {
    int error = 0;
    const int fd = openPrivate(path, O_RDONLY, &error);
    if (fd < 0)
        return error;
    std::string read;
    char buffer[65536];
    while (error == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        else if (n == 0)
            break;
        else
            read.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (error == 0)
        content.swap(read);
    return error;
}

// Writes a private file readable by its owner only (an existing one too); no
// link is followed. The content goes to a new file beside it, which then
// replaces the file in one step: a process that dies meanwhile leaves the old
// file whole (and a hidden partial file), never a cut or emptied one.
// 0, or an errno value.
int writePrivate(const std::string& path, const std::string& content) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string temp = folder + "." + path.substr(folder.size()) + ".XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    if (::fchmod(fd, 0600) != 0)
        error = errno;
    for (size_t done = 0; error == 0 && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        else
            done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temp.c_str());
    return error;
}

}  // namespace

// ---------------------------------------------------------------- life

QXPVirtualMachine::QXPVirtualMachine(QXPHandleSP handle, QXPServerSP server)
    : m_handle(handle), m_server(server) {
    QXL_CHECK(QXP_COMPONENT, m_handle);
    // A handle of another type is the caller's mistake: handles the SDK
    // answers are checked before they get here. A type the SDK fails to tell
    // is SDK data and never ends the process; the calls on the handle answer.
    QXL_CHECK(QXP_COMPONENT, handleMayBe(*m_handle, THT_VIRTUAL_MACHINE));
}

QXPVirtualMachine::QXPVirtualMachine(Key, QXPServerSP server) : m_server(std::move(server)) {}

QXPVirtualMachine::~QXPVirtualMachine() {
    m_server.reset();
    m_handle.reset();
    m_ownHandle.release();
}

TVL_RESULT QXPVirtualMachine::isVmHandle(const QXPHandle* handle, bool* isVm) {
    *isVm = false;
    TVL_HANDLE_TYPE type = 0;
    if (handle && handle->isValid()) {
        const TVL_RESULT result = handle->getType(&type);
        if (result < 0)
            return result;
    }
    if (type != THT_VIRTUAL_MACHINE) {
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "The server answered an object that is no virtual machine");
        return 0;
    }
    *isVm = true;
    return 0;
}

TVL_HANDLE QXPVirtualMachine::handle() const { return m_handle ? m_handle->handle() : m_ownHandle.handle(); }


TVL_RESULT QXPVirtualMachine::requireServer(const char* title, QXPServerSP* server) const {
    QXL_CHECK(QXP_COMPONENT, server);
    *server = m_server;
    if (*server)
        return 0;
    return checkTvlResult(TVL_ERR_INVALID_ARG, title, "the virtual machine has no server session");
}

TVL_RESULT QXPVirtualMachine::registerEventHandler(QXPEventHandler& handler) const {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "[QXPVirtualMachine::registerEventHandler] %p",
                               static_cast<void*>(&handler));
    return checkTvlResult(SDK.TvlVm_RegEventHandler(handle(), &QXPEventHandler::eventCallback, &handler),
                          "Can't register virtual machine event handler");
}

TVL_RESULT QXPVirtualMachine::unregisterEventHandler(QXPEventHandler& handler) const {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "[QXPVirtualMachine::unregisterEventHandler] %p",
                               static_cast<void*>(&handler));
    return checkTvlResult(SDK.TvlVm_UnregEventHandler(handle(), &QXPEventHandler::eventCallback, &handler),
                          "Can't unregister virtual machine event handler");
}

// ---------------------------------------------------------------- configuration

TVL_RESULT QXPVirtualMachine::getConfig(QXPVirtualMachineConfigSP* config) const {
    QXL_CHECK(QXP_COMPONENT, config);
    // The copy is read into the configuration's own handle (one allocation
    // for both); a configuration that fails any check below is never used.
    QXPVirtualMachineConfigSP made = boost::make_shared<QXPVirtualMachineConfig>(QXPVirtualMachineConfig::Key());
    const TVL_RESULT result = checkTvlResult(SDK.TvlVm_GetConfig(handle(), made->m_handle.handlePtr()),
                                             "Can't get virtual machine configuration");
    if (result < 0) {
        config->reset();
        return result;
    }
    // The copy the SDK answered must be a VM configuration before it is used.
    TVL_HANDLE_TYPE type = 0;
    const TVL_RESULT typed = made->m_handle.getType(&type);
    if (typed < 0) {
        config->reset();
        return typed;
    }
    if (type != THT_VIRTUAL_MACHINE) {
        config->reset();
        return checkTvlResult(TVL_ERR_INVALID_ARG, "Can't get virtual machine configuration",
                              "the server answered an object that is no configuration");
    }
    // The configuration holds its VM: this object when it is shared (it keeps
    // its handle reference and session for as long as the configuration
    // lives), else a new VM object with a reference of its own.
    QXPVirtualMachineSP owner = boost::const_pointer_cast<QXPVirtualMachine>(weak_from_this().lock());
    if (!owner)
        owner = boost::make_shared<QXPVirtualMachine>(QXPHandle::create(handle(), true), m_server);
    made->m_vm = std::move(owner);
    *config = std::move(made);
    return result;
}

TVL_RESULT QXPVirtualMachine::getName(std::string* name) const {
    QXL_CHECK(QXP_COMPONENT, name);
    return getPropertyFromConfig(&QXPVirtualMachineConfig::getName, name);
}

TVL_RESULT QXPVirtualMachine::getUuid(QXL::QXLGUID& uuid) const {
    QXPVirtualMachineConfigSP config;
    const TVL_RESULT result = getConfig(&config);
    if (result < 0)
        return result;
    return config->getUuid(uuid);
}

void QXPVirtualMachine::logLeftOut(const char* listing) const {
    const std::string reason = QXL::getErrorMessage();
    std::string named = "whose id can't be read";
    QXPVirtualMachineConfigSP config;
    QXL::QXLGUID uuid;
    if (getConfig(&config) >= 0 && config->getUuid(uuid) >= 0) {
        named = uuid.toString();
        std::string name;
        if (config->getName(&name) >= 0)
            named += " \"" + QXL::shownText(name) + "\"";
    }
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_WARNING, "%s leaves out the VM %s: %s", listing, named.c_str(),
                               reason.c_str());
    QXL::setErrorMessage("%s", reason.c_str());
}

TVL_RESULT QXPVirtualMachine::isTemplate(bool* isTemplate) const {
    QXL_CHECK(QXP_COMPONENT, isTemplate);
    return getPropertyFromConfig(&QXPVirtualMachineConfig::isTemplate, isTemplate);
}

TVL_RESULT QXPVirtualMachine::getDisabled(bool* disabled) const {
    QXL_CHECK(QXP_COMPONENT, disabled);
    return getPropertyFromConfig(&QXPVirtualMachineConfig::getDisabled, disabled);
}

TVL_RESULT QXPVirtualMachine::homeDir(std::string* home) const {
    QXPVirtualMachineConfigSP config;
    const TVL_RESULT result = getConfig(&config);
    return result < 0 ? result : config->getHomeDir(home);
}

TVL_RESULT QXPVirtualMachine::getPrivateDataFileFullPathName(const std::string& name, std::string* path) const {
    QXL_CHECK(QXP_COMPONENT, path);
    // Names come from requests: one plain name keeps every private file
    // inside the home folder.
    if (!isPlainFileName(name))
        return checkTvlResult(TVL_ERR_INVALID_ARG, "Invalid private file name",
                              "it must be one file name without path separators");
    QXPVirtualMachineConfigSP config;
    std::string homePath, home;
    TVL_RESULT result = getConfig(&config);
    if (result >= 0)
        result = config->getHomePath(&homePath);
    if (result >= 0)
        result = config->getHomeDir(&home);
    if (result < 0)
        return result;
    const std::string candidate = home + name;

    // The home folder is the VM's bundle: its own files are no private files.
    // They are the configuration file (the home path), the files of the
    // host's format beside it (run state, backups) and every file a device
    // of the VM names.
    const std::string configName = homePath.substr(home.size());
    const std::string hostFormat = extensionOf(configName);
    bool own = (!configName.empty() && name.rfind(configName, 0) == 0) ||
               (!hostFormat.empty() && extensionOf(name) == hostFormat);
    if (!own) {
        QXPVirtualMachineDevicesList devices;
        result = config->getDevicesList(&devices);
        if (result < 0)
            return result;
        for (const QXPVirtualMachineDeviceSP& device : devices) {
            std::string sysName;
            if (device->getSysName(&sysName) < 0 || sysName.empty())
                continue;
            if (sameFile(sysName[0] == '/' ? sysName : home + sysName, candidate)) {
                own = true;
                break;
            }
        }
    }
    if (own) {
        const std::string detail = QXL::quoted(name) + " is a file of the virtual machine itself";
        return checkTvlResult(TVL_ERR_INVALID_ARG, "Invalid private file name", detail.c_str());
    }
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        const std::string detail = QXL::quoted(name) + " is not a regular file";
        return checkTvlResult(TVL_ERR_INVALID_ARG, "Invalid private file name", detail.c_str());
    }
    *path = candidate;
    return 0;
}

// ---------------------------------------------------------------- state and information

TVL_RESULT QXPVirtualMachine::getInfo(QXPHandleSP* info) const {
    QXL_CHECK(QXP_COMPONENT, info);
    return SDK.handleFromSDK(info, SDK.TvlVm_GetState, handle(), "Can't get virtual machine info");
}

TVL_RESULT QXPVirtualMachine::readState(VIRTUAL_MACHINE_STATE* state, bool* vncStarted) const {
    QXL_CHECK(QXP_COMPONENT, state);
    QXPHandleSP info;
    const TVL_RESULT result = getInfo(&info);
    if (result < 0)
        return result;
    if (!info)  // the information job's result did not read: its text is set
        return TVL_ERR_NO_DATA;
    if (!info->isValid())
        return checkTvlResult(TVL_ERR_NO_DATA, "Can't get virtual machine info", "no information");
    VIRTUAL_MACHINE_STATE read = VIRTUAL_MACHINE_STATE();
    TVL_RESULT got = SDK.propertyFromSDK(read, SDK.TvlVmInfo_GetState, info->handle(), "Can't get virtual machine state");
    if (got < 0)
        return got;
    bool started = false;
    if (vncStarted != nullptr &&
        (got = SDK.propertyFromSDK(started, SDK.TvlVmInfo_IsVncServerStarted, info->handle(),
                                   "Can't get VNC server status for VM")) < 0)
        return got;
    *state = read;
    if (vncStarted != nullptr)
        *vncStarted = started;
    return 0;
}

QXPVirtualMachine::RunState QXPVirtualMachine::getRunState() const {
    RunState run;
    QXPHandleSP info;
    if (getInfo(&info) >= 0 && info) {
        VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
        if (SDK.propertyFromSDK(state, SDK.TvlVmInfo_GetState, info->handle(), "Can't get virtual machine state") >= 0)
            run.state = state;
        bool started = false;
        if (SDK.propertyFromSDK(started, SDK.TvlVmInfo_IsVncServerStarted, info->handle(),
                                "Can't get VNC server status for VM") >= 0)
            run.vncStarted = started;
    }
    TVL_VM_TOOLS_STATE tools = TVL_VM_TOOLS_STATE();
    run.toolsRead = readToolsStatus(&tools) >= 0;
    if (run.toolsRead)
        run.tools = tools;
    return run;
}

TVL_RESULT QXPVirtualMachine::getToolsInfo(QXPHandleSP* info) const {
    QXL_CHECK(QXP_COMPONENT, info);
    return SDK.handleFromSDK(info, SDK.TvlVm_GetToolsState, handle(), "Can't get virtual machine tools info");
}

TVL_RESULT QXPVirtualMachine::readToolsStatus(TVL_VM_TOOLS_STATE* state) const {
    QXL_CHECK(QXP_COMPONENT, state);
    QXPHandleSP info;
    TVL_RESULT result = getToolsInfo(&info);
    if (result < 0)
        return result;
    if (!info || !info->isValid())
        return checkTvlResult(TVL_ERR_INVALID_ARG, "Can't get virtual machine tools info", "no tools information");
    return SDK.propertyFromSDK(*state, SDK.TvlVmToolsInfo_GetState, info->handle(), "Can't get tools status");
}

TVL_RESULT QXPVirtualMachine::toString(std::string* text) const {
    QXL_CHECK(QXP_COMPONENT, text);
    TVL_VOID_PTR buffer = nullptr;
    if (SDK.TvlVm_ToString(handle(), &buffer) < 0)
        return TVL_ERR_INVALID_ARG;
    text->assign(buffer ? static_cast<const char*>(buffer) : "");
    SDK.TvlBuffer_Free(buffer);
    return 0;
}

TVL_RESULT QXPVirtualMachine::getScreenSize(TVL_IO_SCREEN_SIZE* size) const {
    QXL_CHECK(QXP_COMPONENT, size);
    return SDK.propertyFromSDK(*size, SDK.TvlDevDisplay_GetScreenSize, handle(), "Can't get screen size");
}

TVL_RESULT QXPVirtualMachine::getStatistics(boost::shared_ptr<QXPStatistics>* statistics) const {
    QXL_CHECK(QXP_COMPONENT, statistics);
    QXPHandleSP snapshot;
    const TVL_RESULT result =
        detail::fetchResult(SDK.TvlVm_GetStatistics(handle()), "Can't get VM statistics", &snapshot);
    if (result < 0)
        return result;
    *statistics = boost::make_shared<QXPStatistics>(snapshot);
    return 0;
}

TVL_RESULT QXPVirtualMachine::getProblemReport(std::string* report) const {
    QXL_CHECK(QXP_COMPONENT, report);
    return runTextJob(SDK.TvlVm_GetProblemReport(handle()), "Can't get problem report", report);
}

TVL_RESULT QXPVirtualMachine::generateDeviceName(std::string* name, const std::string& base,
                                                 const std::string& suffix, const std::string& folder) const {
    QXL_CHECK(QXP_COMPONENT, name);
    const TVL_RESULT result =
        runTextJob(SDK.TvlVm_GenerateVmDevFilename(handle(), base.c_str(), suffix.c_str(), folder.c_str()),
                   "Can't generate unique device name", name);
    if (result >= 0)
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_INFO, "%s", name->c_str());
    return result;
}

// ---------------------------------------------------------------- power

TVL_RESULT QXPVirtualMachine::runUnlessDisabled(TVL_HANDLE (*starter)(TVL_HANDLE), const char* title,
                                                const char* progressText, int waitTime,
                                                QXPJobProgressReporter* reporter) {
    bool disabled = false;
    const TVL_RESULT result = getDisabled(&disabled);
    if (result < 0)
        return result;
    if (disabled)
        return checkTvlResult(kVmDisabled, title, "it's disabled");
    return runReportedJob(starter(handle()), m_server, title, progressText, waitTime, reporter);
}

TVL_RESULT QXPVirtualMachine::start(QXPJobProgressReporter* reporter) {
    return runUnlessDisabled(SDK.TvlVm_Start, "Can't start virtual machine", "Starting Virtual Machine",
                             waitTimeOf(QXPSDK::WAIT_START), reporter);
}

TVL_RESULT QXPVirtualMachine::suspend(QXPJobProgressReporter* reporter) {
    return runUnlessDisabled(SDK.TvlVm_Suspend, "Can't suspend virtual machine", "Suspending Virtual Machine",
                             waitTimeOf(QXPSDK::WAIT_SUSPEND), reporter);
}

TVL_RESULT QXPVirtualMachine::resume(QXPJobProgressReporter* reporter) {
    return runUnlessDisabled(SDK.TvlVm_Resume, "Can't resume virtual machine", "Resuming Virtual Machine",
                             waitTimeOf(QXPSDK::WAIT_RESUME), reporter);
}

TVL_RESULT QXPVirtualMachine::stop(bool acpi, QXPJobProgressReporter* reporter) {
    return runReportedJob(SDK.TvlVm_Stop(handle(), acpi ? 1 : 0), m_server, "Can't stop virtual machine",
                          "Stopping Virtual Machine", waitTimeOf(QXPSDK::WAIT_STOP), reporter);
}

TVL_RESULT QXPVirtualMachine::pause(bool acpi, QXPJobProgressReporter* reporter) {
    return runReportedJob(SDK.TvlVm_Pause(handle(), acpi ? 1 : 0), m_server, "Can't pause virtual machine",
                          "Pausing Virtual Machine", waitTimeOf(QXPSDK::WAIT_PAUSE), reporter);
}

TVL_RESULT QXPVirtualMachine::reset(QXPJobProgressReporter* reporter) {
    return runReportedJob(SDK.TvlVm_Reset(handle()), m_server, "Can't reset virtual machine",
                          "Resetting Virtual Machine", waitTimeOf(QXPSDK::WAIT_RESET), reporter);
}

TVL_RESULT QXPVirtualMachine::restart(QXPJobProgressReporter* reporter) {
    return runReportedJob(SDK.TvlVm_Restart(handle()), m_server, "Can't restart virtual machine",
                          "Restarting Virtual Machine", waitTimeOf(QXPSDK::WAIT_RESTART), reporter);
}

TVL_RESULT QXPVirtualMachine::dropSuspend(QXPJobProgressReporter* reporter) {
    return runReportedJob(SDK.TvlVm_DropSuspendedState(handle()), m_server,
                          "Can't drop suspended state of virtual machine", "Stopping Virtual Machine",
                          waitTimeOf(QXPSDK::WAIT_DROP_SUSPEND), reporter);
}

TVL_RESULT QXPVirtualMachine::sendShutdown(TVL_GRACEFUL_SHUTDOWN_KIND kind, QXPJobProgressReporter* reporter) {
    return runReportedJob(SDK.TvlVm_ToolsSendShutdown(handle(), kind), m_server, "Can't shutdown virtual machine",
                          "Shutting down Virtual Machine", waitTimeOf(QXPSDK::WAIT_SEND_SHUTDOWN), reporter);
}

// ---------------------------------------------------------------- configuration edit

TVL_RESULT QXPVirtualMachine::beginConfigEdit(QXPJobProgressReporter* reporter) {
    return runJob(SDK.TvlVm_BeginEdit(handle()), "Can't begin virtual machine configuration editing", 0, reporter);
}

TVL_RESULT QXPVirtualMachine::setConfig(QXPVirtualMachineConfigSP config) {
    QXL_CHECK(QXP_COMPONENT, config);
    return checkTvlResult(SDK.TvlVm_SetConfig(handle(), config->handle()), "Can't set virtual machine configuration");
}

TVL_RESULT QXPVirtualMachine::commitConfigEdit(QXPJobProgressReporter* reporter, const QXL::QXLGUIDBase& known) {
    const int waitTime = waitTimeOf(QXPSDK::WAIT_COMMIT_VM_CONFIG);
    // Read before the commit starts, so its filter is enrolled as early as
    // possible. Without the VM's id only the commit job's own events pass.
    QXL::QXLGUID uuid(known);
    if (!uuid.isValid())
        getUuid(uuid);
    QXPUpdatedJob job(QXPHandle::create(SDK.TvlVm_CommitEx(handle(), kCommitFlags), false),
                      "Can't commit changes to virtual machine configuration", nullptr);
    return waitWithProgress(job, m_server, reporter, CommitFilter(uuid, job), kCommitProgress, waitTime);
}

TVL_RESULT QXPVirtualMachine::setAccessRights(QXPVirtualMachineAccessSP access) {
    QXL_CHECK(QXP_COMPONENT, access);
    return runJob(SDK.TvlVm_UpdateSecurity(handle(), access->handle()), "Can't update VM access rights",
                  waitTimeOf(QXPSDK::WAIT_SET_ACCESS_RIGHTS));
}

TVL_RESULT QXPVirtualMachine::refreshConfig() { return refreshConfig(QXL::QXLGUID()); }

TVL_RESULT QXPVirtualMachine::refreshConfig(const QXL::QXLGUIDBase& uuid) {
    // The reread ends an edit this session left open: not while another
    // thread of the process edits the VM. The gate reads the id when the
    // caller did not pass it.
    QXPVmChangeGate gate(*this, uuid);
    if (QXL::debugLevel() >= QXL::LOG_DEBUG) {
        QXL::QXLGUID logged(uuid);
        if (!logged.isValid())
            getUuid(logged);
        QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "%s", logged.toString().c_str());
    }
    TVL_HANDLE job = SDK.TvlVm_RefreshConfigEx(handle(), kRefreshFlags);
    // An SDK without the extended call answers no job: use the plain one.
    if (!job)
        job = SDK.TvlVm_RefreshConfig(handle());
    return runJob(job, "Can't refresh virtual machine configuration", 0);
}

TVL_RESULT QXPVirtualMachine::refreshConfigOnlyOnUnix() { return refreshConfig(); }

// ---------------------------------------------------------------- snapshots

TVL_RESULT QXPVirtualMachine::createSnapshot(const std::string& name, const std::string& description,
                                             QXPJobProgressReporter* reporter) {
    return runReportedJob(SDK.TvlVm_CreateSnapshot(handle(), name.c_str(), description.c_str()), m_server,
                          "Can't create snapshot", "Creating snapshot", 0, reporter,
                          "the snapshot may have been made");
}

TVL_RESULT QXPVirtualMachine::switchToSnapshot(const QXL::QXLGUIDBase& id) {
    return runJob(SDK.TvlVm_SwitchToSnapshot(handle(), toTvlUuid(id).c_str()), "Can't switch to snapshot", 0, nullptr,
                  "the VM may have been switched to the snapshot");
}

TVL_RESULT QXPVirtualMachine::deleteSnapshot(const QXL::QXLGUIDBase& id, bool withChildren) {
    return runJob(SDK.TvlVm_DeleteSnapshot(handle(), toTvlUuid(id).c_str(), withChildren ? 1 : 0),
                  "Can't delete snapshot", 0, nullptr, "the snapshot may have been deleted");
}

TVL_RESULT QXPVirtualMachine::changeSnapshotData(const QXL::QXLGUIDBase& id, const std::string& name,
                                                 const std::string& description) {
    return runJob(SDK.TvlVm_UpdateSnapshotData(handle(), toTvlUuid(id).c_str(), name.c_str(), description.c_str()),
                  "Can't update snapshot data", 0, nullptr, "the snapshot's data may have been changed");
}

TVL_RESULT QXPVirtualMachine::getSnapshotTree(std::string* tree) const {
    QXL_CHECK(QXP_COMPONENT, tree);
    return runTextJob(SDK.TvlVm_GetSnapshotsTree(handle()), "Can't get snapshots tree", tree);
}

// ---------------------------------------------------------------- copies, registration, migration, removal

TVL_RESULT QXPVirtualMachine::clone(const std::string& name, const std::string& path,
                                    QXPJobProgressReporter* reporter, QXPVirtualMachineSP* copy,
                                    CopyFailure* failure) const {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "%s %s", QXL::shownText(name).c_str(), QXL::shownText(path).c_str());
    const int waitTime = waitTimeOf(QXPSDK::WAIT_CLONE);
    QXPUpdatedJob job(QXPHandle::create(SDK.TvlVm_CloneEx(handle(), name.c_str(), path.c_str(), kCloneFlags), false),
                      "Can't clone virtual machine", nullptr);
    const TVL_RESULT result =
        waitWithProgress(job, m_server, reporter, Event::Filter::Job(job), kCloneProgress, waitTime);
    return copy != nullptr ? copyMade(job, result, copy, failure) : result;
}

TVL_RESULT QXPVirtualMachine::createFromTemplate(const std::string& name, QXPJobProgressReporter* reporter) const {
    return clone(name, std::string(), reporter);
}

TVL_RESULT QXPVirtualMachine::createTemplate(const std::string& name, const std::string& path,
                                             QXPJobProgressReporter* reporter, QXPVirtualMachineSP* copy,
                                             CopyFailure* failure) const {
    QXPJob job(QXPHandle::create(SDK.TvlVm_CloneEx(handle(), name.c_str(), path.c_str(), kTemplateFlags), false),
               "Can't clone virtual machine", nullptr);
    const TVL_RESULT result =
        waitReported(job, m_server, "Copying Virtual Machine files", waitTimeOf(QXPSDK::WAIT_CREATE_TEMPLATE), reporter);
    return copy != nullptr ? copyMade(job, result, copy, failure) : result;
}

// The VM a finished copy job made: its result is the copy's handle. A job
// whose outcome or result cannot be read may have made the copy, with no
// handle to it: the failure says so, and whether the job was seen ended.
TVL_RESULT QXPVirtualMachine::copyMade(const QXPJob& job, TVL_RESULT waited, QXPVirtualMachineSP* copy,
                                       CopyFailure* failure) const {
    copy->reset();
    if (failure != nullptr)
        *failure = CopyFailure::NOT_MADE;
    // Whether the job ended is read only for a caller that asks (the read
    // keeps the failure's text).
    const auto mayBeMade = [failure, &job](TVL_RESULT result, bool seenEnded) {
        const std::string reason = QXL::getErrorMessage();
        if (failure != nullptr)
            *failure = seenEnded || job.isFinished() ? CopyFailure::UNREAD_ENDED : CopyFailure::UNREAD_MAY_RUN;
        QXL::setErrorMessage("the copy may have been made: %s", reason.c_str());
        return result;
    };
    if (waited < 0)
        return job.outcomeUnread() ? mayBeMade(waited, false) : waited;
    const QXPHandleSP made = job.resultHandle();
    if (!made)
        return mayBeMade(TVL_ERR_NO_DATA, true);  // the job's result could not be read: its text is set
    if (!made->isValid() || !handleMayBe(*made, THT_VIRTUAL_MACHINE))
        return checkTvlResult(TVL_ERR_INVALID_ARG, job.getErrorTitle(), "The server returned no virtual machine");
    *copy = boost::make_shared<QXPVirtualMachine>(made, m_server);
    return waited;
}

TVL_RESULT QXPVirtualMachine::registerOnServer(const std::string& path, QXPJobProgressReporter* reporter) {
    const char* const title = "Can't register virtual machine";
    if (!path.empty()) {
        // The path comes from a request: only a plain absolute folder is made.
        bool plain = path[0] == '/';
        for (size_t begin = 1; plain && begin < path.size();) {
            const size_t end = std::min(path.find('/', begin), path.size());
            const std::string part = path.substr(begin, end - begin);
            plain = !part.empty() && part != "." && part != ".." && part.find('\0') == std::string::npos;
            begin = end + 1;
        }
        if (!plain)
            return checkTvlResult(TVL_ERR_INVALID_ARG, title,
                                  ("not an absolute normalised folder: " + QXL::shownText(path)).c_str());
        QXL::mkDeepDir(path, 0755, false);
    }
    const int waitTime = waitTimeOf(QXPSDK::WAIT_REGISTER_ON_SERVER);
    QXPJob job(QXPHandle::create(SDK.TvlVm_Reg(handle(), path.c_str(), kRegisterFlags), false), title, nullptr);
    // The registration of a new VM makes its files: its percentages reach
    // the reporter while it runs.
    const TVL_RESULT result = waitReported(job, m_server, "Creating Virtual Machine", waitTime, reporter);
    // A wait that failed may leave the registration running: it is waited
    // for once more (the failure stays the answer), so that a caller who
    // looks for the VM afterwards sees whether it was registered.
    if (result < 0)
        job.settle(waitTime);
    return result;
}

TVL_RESULT QXPVirtualMachine::unregisterFromServer() {
    return runJob(SDK.TvlVm_Unreg(handle()), "Can't unregister virtual machine", 0, nullptr,
                  "the VM may have been unregistered");
}

TVL_RESULT QXPVirtualMachine::migrate(QXPServerSP target, const std::string& targetPath,
                                      TVL_VM_MIGRATION_FLAGS flags, bool force) {
    QXL_CHECK(QXP_COMPONENT, target);
    const QXPHandleSP targetSession = target->handleObject();
    return runJob(SDK.TvlVm_Migrate(handle(), targetSession->handle(), targetPath.c_str(), flags, 0, force ? 1 : 0),
                  "Can't migrate Virtual Environment", 0, nullptr, "the VM may have been moved");
}

TVL_RESULT QXPVirtualMachine::migrate(const std::string& host, int port, const std::string& sessionId,
                                      const std::string& targetPath, TVL_VM_MIGRATION_FLAGS flags, bool force,
                                      QXPJobProgressReporter* reporter) {
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_DEBUG, "VM migrate to %s", QXL::shownText(host).c_str());
    const int waitTime = waitTimeOf(QXPSDK::WAIT_MIGRATE_VM);
    QXPUpdatedJob job(QXPHandle::create(SDK.TvlVm_MigrateEx(handle(), host.c_str(), static_cast<TVL_UINT32>(port),
                                                            sessionId.c_str(), targetPath.c_str(),
                                                            flags | kMigrateRemoteBit, 0, force ? 1 : 0),
                                        false),
                      "Can't migrate Virtual Machine", nullptr);
    return job.mayHaveDone(waitWithProgress(job, m_server, reporter, Event::Filter::Job(job), kMigrateProgress, waitTime),
                           "the VM may have been moved");
}

TVL_RESULT QXPVirtualMachine::destroy(QXPJobProgressReporter* reporter) {
    const char* const title = "Can't destroy virtual machine";
    std::string home;
    TVL_RESULT result = homeDir(&home);
    if (result < 0)
        return result;
    // Every entry of this folder is sent for deletion: a folder that is the
    // root, or a home path without a folder, would take other files along.
    const char last = home.empty() ? '\0' : home.back();
    if (home.size() < 2 || (last != '/' && last != '\\'))
        return checkTvlResult(TVL_ERR_INVALID_ARG, title, ("the home folder is not a VM folder: '" + home + "'").c_str());

    QXPHandleSP list = QXPHandle::create(nullptr, false);
    result = checkTvlResult(SDK.TvlApi_CreateStringsList(list->handlePtr()), "Can't create files list");
    if (result < 0)
        return result;
    // Only a home folder that does not exist sends an empty list; a folder
    // that cannot be listed would leave its files behind a deleted VM.
    DIR* const dir = opendir(home.c_str());
    const int openError = dir ? 0 : errno;
    if (!dir && openError != ENOENT)
        return checkTvlResult(TVL_ERR_INVALID_ARG, title,
                              ("can't list the home folder '" + home + "': " + systemError(openError)).c_str());
    if (dir) {
        std::vector<std::string> entries;
        int readError = 0;
        for (;;) {
            errno = 0;  // readdir's end and its failure differ only in errno
            const dirent* entry = readdir(dir);
            if (!entry) {
                readError = errno;
                break;
            }
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                entries.push_back(home + name);
        }
        closedir(dir);
        if (readError != 0)
            return checkTvlResult(TVL_ERR_INVALID_ARG, title,
                                  ("can't list the home folder '" + home + "': " + systemError(readError)).c_str());
        entries.push_back(home);
        for (const std::string& path : entries) {
            result = checkTvlResult(SDK.TvlStrList_AddItem(list->handle(), path.c_str()), "Can't add file to list");
            if (result < 0)
                return result;
        }
    }

    result = runJob(SDK.TvlVm_Delete(handle(), list->handle()), title, 0, reporter, "the VM may have been deleted");
    if (result == kDeleteDoneWithWarning) {
        if (reporter)
            reporter->reportMessage(tvlResultToString(result));
        return 0;
    }
    if (result == kDeleteOnlyUnregister)
        return unregisterFromServer();
    return result;
}

TVL_RESULT QXPVirtualMachine::regenerateSid(QXPJobProgressReporter*) {
    QXL::setErrorMessage("Not supported");
    return kNotSupported;
}

// ---------------------------------------------------------------- tools, authentication, VNC, display

TVL_RESULT QXPVirtualMachine::installTools() {
    return runJob(SDK.TvlVm_InstallTools(handle()), "Can't install Talvane tools", 0);
}

TVL_RESULT QXPVirtualMachine::checkAuth(const std::string& user, const std::string& password, int flags) {
    return runJob(SDK.TvlVm_AuthWithGuestSecurityDb(handle(), user.c_str(), password.c_str(),
                                                    static_cast<TVL_UINT32>(flags)),
                  "Can't perform attemption to auth user", waitTimeOf(QXPSDK::WAIT_AUTH_USER));
}

TVL_RESULT QXPVirtualMachine::startVncServer() {
    return runJob(SDK.TvlVm_StartVncServer(handle(), 0), "Can't start VNC server", 0);
}

TVL_RESULT QXPVirtualMachine::stopVncServer() {
    return runJob(SDK.TvlVm_StopVncServer(handle(), 0), "Can't stop VNC server", 0);
}

TVL_RESULT QXPVirtualMachine::subscribeToPerfStats() const {
    return runJob(SDK.TvlVm_SubscribeToPerfStats(handle(), "*"), "Can't subscribe to VM statistics", 0);
}

TVL_RESULT QXPVirtualMachine::connectDeviceDisplay() {
    return runJob(SDK.TvlDevDisplay_ConnectToVm(handle(), kDisplayConnectFlags), "Can't connect device display to VM",
                  0);
}

TVL_RESULT QXPVirtualMachine::disconnectDeviceDisplay() {
    return checkTvlResult(SDK.TvlDevDisplay_DisconnectFromVm(handle()), "Can't disconnect device display from VM");
}

TVL_RESULT QXPVirtualMachine::captureFullScreenToFile(const std::string& name, TVL_IMAGE_FORMAT format,
                                                      int option) const {
    std::string path;
    TVL_RESULT result = getPrivateDataFileFullPathName(name, &path);
    if (result < 0)
        return result;
    result = checkTvlResult(
        SDK.TvlDevDisplay_SyncCaptureScreenRegionToFile(handle(), path.c_str(), format, option, 0, 0, -1, -1),
        "Can't capture screenshot to file");
    return result < 0 ? result : 0;
}

TVL_RESULT QXPVirtualMachine::captureScaledFullScreenToFile(const std::string& name, TVL_IMAGE_FORMAT format,
                                                            int option, int width, int height) const {
    std::string path;
    TVL_RESULT result = getPrivateDataFileFullPathName(name, &path);
    if (result < 0)
        return result;
    result = checkTvlResult(SDK.TvlDevDisplay_SyncCaptureScaledScreenRegionToFile(
                                handle(), path.c_str(), format, option, 0, 0, -1, -1, width, height),
                            "Can't capture screenshot to file");
    return result < 0 ? result : 0;
}

// ---------------------------------------------------------------- private files

TVL_RESULT QXPVirtualMachine::getPrivateFile(const std::string& name, std::string& content) const {
    std::string path;
    const TVL_RESULT result = getPrivateDataFileFullPathName(name, &path);
    if (result < 0)
        return result;
    // The texts name the file, never the agent's paths.
    if (const int error = readPrivate(path, content)) {
        QXL::setErrorMessage("can't read '%s' : '%s'", QXL::shownText(name).c_str(), systemError(error).c_str());
        return kCantReadFile;
    }
    return 0;
}

bool QXPVirtualMachine::privateFileAbsent(const std::string& name) const {
    QXPVirtualMachineConfigSP config;
    std::string home;
    if (!isPlainFileName(name) || getConfig(&config) < 0 || config->getHomeDir(&home) < 0)
        return false;
    struct stat st {};
    return ::lstat((home + name).c_str(), &st) != 0 && errno == ENOENT;
}

TVL_RESULT QXPVirtualMachine::getPrivateFileBinary(const std::string& name, std::string& content,
                                                   bool fullPath) const {
    std::string path = name;
    if (!fullPath) {
        const TVL_RESULT result = getPrivateDataFileFullPathName(name, &path);
        if (result < 0)
            return result;
    }
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file)
        return TVL_ERR_INVALID_ARG;
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return 0;
}

TVL_RESULT QXPVirtualMachine::putPrivateFile(const std::string& name, const std::string& content) {
    std::string path;
    const TVL_RESULT result = getPrivateDataFileFullPathName(name, &path);
    if (result < 0)
        return result;
    // The texts name the file, never the agent's paths.
    if (content.empty()) {
        if (::unlink(path.c_str()) != 0) {
            const int error = errno;
            QXL::setErrorMessage("can't remove '%s' : '%s'", QXL::shownText(name).c_str(),
                                 systemError(error).c_str());
            return TVL_ERR_INVALID_ARG;
        }
        return 0;
    }
    int error = writePrivate(path, content);
    if (error == ENOENT) {
        // The home folder may be gone: make it again and write once more.
        error = QXL::mkDeepDir(path, 0755, true) != 0 ? errno : writePrivate(path, content);
    }
    if (error != 0) {
        QXL::setErrorMessage("can't write '%s' : '%s'", QXL::shownText(name).c_str(), systemError(error).c_str());
        return TVL_ERR_INVALID_ARG;
    }
    return 0;
}

}  // namespace QXP

#include "QXPMigratorLocal.h"

#include "QXPEnvMLocal.h"
#include "QXPServer.h"
#include "QXPValueCheck.h"
#include "QXPVMAutoDestroyer.h"
#include "QXPVirtualMachine.h"

#include <QXPFunctionality/QXPMigrator.h>

#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLExec.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLSecurity.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWriterTemplates.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <vector>

namespace QXP {

namespace {

const char kProgram[] = "tmigrate";
const char kMigrating[] = "Migrating ...";
const char kDivider[] = "\r\n";
const char kMask[] = "********";

// Every occurrence of the secret replaced by the mask (nothing for an empty secret).
std::string scrub(const std::string& line, const std::string& secret)
{
    if (secret.empty())
        return line;
    std::string out;
    size_t from = 0;
    for (size_t at; (at = line.find(secret, from)) != std::string::npos; from = at + secret.size())
        out.append(line, from, at - from).append(kMask);
    return out.append(line, from, std::string::npos);
}

// The runner's line callback: the program's error output goes to the log
// only, with the source's password masked (the context is that password).
int logStderr(void* context, const char* line)
{
    const std::string* secret = static_cast<const std::string*>(context);
    const std::string text = scrub(line != nullptr ? line : "", secret != nullptr ? *secret : std::string());
    QXL_LOG(QXP_COMPONENT).put(QXL::LOG_ERROR, "[%s] STDERR from %s: %s", __PRETTY_FUNCTION__, kProgram, text.c_str());
    return 0;
}

// The percentage of a progress line: its leading digits, 0 without any.
int leadingNumber(const char* text) { return std::atoi(text); }

// The ids of the VMs registered now; false when they cannot be read.
bool registeredIds(std::set<std::string>& ids)
{
    QXPVirtualMachinesList vms;
    if (QXPEnvMLocal::localServer().listVirtualMachines(vms) < 0)
        return false;
    for (const QXPVirtualMachineSP& vm : vms) {
        QXL::QXLGUID uuid;
        if (vm->getUuid(uuid) < 0)
            return false;
        ids.insert(uuid.toString());
    }
    return true;
}

// The VM a conversion registered: one whose id was not there before the
// conversion and that carries the conversion's fresh name (so neither a VM
// that existed before nor another request's VM). Null when there is none or
// the list cannot be read.
QXPVirtualMachineSP convertedVm(const std::string& name, const std::set<std::string>& before)
{
    QXPVirtualMachinesList vms;
    if (QXPEnvMLocal::localServer().listVirtualMachines(vms) < 0)
        return QXPVirtualMachineSP();
    for (const QXPVirtualMachineSP& vm : vms) {
        QXL::QXLGUID uuid;
        std::string vmName;
        if (vm->getUuid(uuid) >= 0 && before.count(uuid.toString()) == 0 && vm->getName(&vmName) >= 0 &&
            vmName == name)
            return vm;
    }
    return QXPVirtualMachineSP();
}

}  // namespace

const char* const QXPMigratorLocal::PASSWORD_VARIABLE = "TMIGRATE_PASSWORD";

QXPMigratorLocal::QXPMigratorLocal(QXL::QXLAccessProviderSP access) : QXL::QXLMigratorLocal(access) {}

QXPMigratorLocal::~QXPMigratorLocal() {}

int QXPMigratorLocal::clone(const QXL::QXLEID& eid, int count, QXL::QXLEIDList* newEids,
                            boost::shared_ptr<QXL::QXLMigratorCloneOptions> options)
{
    beginCommand();
    boost::shared_ptr<QXPMigratorCloneOptions> cloneOptions =
        boost::dynamic_pointer_cast<QXPMigratorCloneOptions>(options);
    if (count <= 0 || newEids == nullptr || !cloneOptions || cloneOptions->name.empty())
        return endCommand(QXL::QXLRequestErrorData(
            RESULT_INVALID_ARGUMENT, "The clone needs a positive count, an output list and the copies' name"));
    // The copies are VMs named after it (with their number when several).
    if (cloneOptions->name.size() > kMaxVmName)
        return endCommand(QXL::QXLRequestErrorData(
            RESULT_INVALID_ARGUMENT,
            tooLong("The copies'", 1500, "name", cloneOptions->name.size(), kMaxVmName)));

    QXPEnvMLocal manager(access());
    QXPServer& server = QXPEnvMLocal::localServer();
    QXPVirtualMachineSP source;
    // A source whose lookup failed may well exist: that is a failure.
    if (const int code = server.lookUp(eid, QXPServer::Kind::VM).answer(RESULT_SOURCE_NOT_FOUND, RESULT_FAILED, source))
        return endCommand(QXL::QXLRequestErrorData(code, QXL::getErrorMessage()));
    const bool stopSource = cloneOptions->stop.isSpecified() && cloneOptions->stop.get();
    // A source stopped for the copies is started again when it ran: a state
    // that does not read stops nothing.
    VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
    if (stopSource && source->readState(&state) < 0)
        return endCommand(QXL::QXLRequestErrorData(RESULT_FAILED, QXL::getErrorMessage()));
    const bool wasRunning = state == VMS_RUNNING;

    std::vector<std::string> names;
    if (count == 1)
        names.push_back(cloneOptions->name);
    else
        for (int i = 1; i <= count; ++i)
            names.push_back(cloneOptions->name + QXL::intToStr(i));

    // A stop or start failure ends the command with the manager's text; its
    // own code is the manager's and means nothing to the migrator's callers.
    if (stopSource && manager.stop(eid, true) != 0)
        return endCommand(QXL::QXLRequestErrorData(RESULT_FAILED, QXL::getErrorMessage()));

    // Each copy is its clone job's result (its outcome settled before the
    // answer); when the command fails after the first, every copy it made is
    // deleted again.
    VMAutoDestroyer guard;
    VMAutoDestroyer::CopyOptions copying;
    QXL::QXLRequestContextLocalSP context = getContextLocal();
    copying.timeLimit = context ? context->getTimeout() : 0;
    copying.reporter = this;
    QXPVirtualMachinesList copies;
    for (const std::string& name : names) {
        QXPVirtualMachineSP copy;
        if (!guard.cloneOf(source, name, std::string(), copying, &copy))
            return endCommand(QXL::QXLRequestErrorData(RESULT_FAILED, QXL::getErrorMessage()));
        copies.push_back(copy);
    }

    if (stopSource && wasRunning && !guard.check(manager.start(eid) == 0, RESULT_FAILED))
        return endCommand(QXL::QXLRequestErrorData(RESULT_FAILED, QXL::getErrorMessage()));

    QXL::QXLEIDList made;
    for (const QXPVirtualMachineSP& copy : copies) {
        QXL::QXLGUID uuid;
        if (!guard.tvlCheck(copy->getUuid(uuid), RESULT_FAILED))
            return endCommand(QXL::QXLRequestErrorData(RESULT_FAILED, QXL::getErrorMessage()));
        const QXL::QXLEID id(uuid);
        made.insert(id);
        if (cloneOptions->config &&
            !guard.check(manager.setCloned(id, eid, *cloneOptions->config) == 0, RESULT_FAILED))
            return endCommand(QXL::QXLRequestErrorData(RESULT_FAILED, QXL::getErrorMessage()));
    }
    guard.check(0);
    *newEids = made;
    return endCommandWithAnswer(QXL::newQXLWriterData(*newEids, QXL::QXLWriterList(QXL::QXLGUIDWriter(), ELEMENT_COPIES)),
                                QXL::QXLRequestErrorData(0));
}

bool QXPMigratorLocal::isAcceptableUser(const std::string& user)
{
    if (!user.empty() && user[0] == '-')
        return false;
    for (unsigned char c : user)
        if (c == ':' || c == '@' || std::isspace(c) || std::iscntrl(c))
            return false;
    return true;
}

bool QXPMigratorLocal::isAcceptableHost(const std::string& host)
{
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1)
        return true;
    // A host name: dot-separated labels of letters, digits and '-', none
    // empty, none longer than 63, none beginning or ending with '-'.
    if (host.empty() || host.size() > 253)
        return false;
    size_t start = 0;
    while (true) {
        const size_t dot = host.find('.', start);
        const std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-')
                return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

int QXPMigratorLocal::migratePhysicalToVirtual(const QXL::QXLConnectionInfo& source,
                                               boost::shared_ptr<QXL::QXLP2VMigrateOptions>, QXL::QXLEID* newEid)
{
    beginCommand();
    if (QXL::Security::cannot(P2V_RIGHT))
        return endCommand(QXL::QXLRequestErrorData(RESULT_NO_RIGHT, "Access denied"));

    const std::string user = source.credentials.name.isSpecified() ? source.credentials.name.get() : std::string();
    if (!isAcceptableUser(user))
        return endCommand(QXL::QXLRequestErrorData(RESULT_INVALID_ARGUMENT, "Invalid user name of the source"));
    if (!isAcceptableHost(source.address))
        return endCommand(QXL::QXLRequestErrorData(RESULT_INVALID_ARGUMENT, "Invalid address of the source"));

    const std::string host = QXL::QXLIPv6::isResembling(source.address) ? "[" + source.address + "]" : source.address;
    QXL::QXLGUID vmGuid;
    if (vmGuid.generate() != 0)
        return endCommand(QXL::QXLRequestErrorData(RESULT_FAILED, QXL::getErrorMessage()));
    const std::string vmName = vmGuid.toString();

    // The VMs there before: the conversion's VM is none of them.
    std::set<std::string> before;
    if (!registeredIds(before))
        return endCommand(QXL::QXLRequestErrorData(RESULT_FAILED, QXL::getErrorMessage()));

    QXL::QXLRequestContextLocalSP context = getContextLocal();
    if (context)
        context->freportProgress("Calling %s...", kProgram);

    // The password never reaches the command line (which any user of the
    // system may read): the child alone gets it in its environment.
    const std::string target = user.empty() ? host : user + "@" + host;
    const std::string location = "localhost/" + vmName;
    QXL::ExecutionArgs args;
    args.push_back(kProgram, false);
    args.push_back("h", false);
    args.push_back(target.c_str(), true);
    args.push_back("v", false);
    args.push_back(location.c_str(), true);
    args.push_back("-a", false);

    std::string passwordEntry = std::string(PASSWORD_VARIABLE) + "=" + source.password;
    char* environment[] = {&passwordEntry[0], nullptr};

    QXL::HWExec exec;
    exec.startCallback(QXL::QXLDelegate1FreeThreaded<int, const char*>::fromStub(
        const_cast<std::string*>(&source.password), logStderr));
    exec.setChunkDivider(kDivider);
    const unsigned int timeLimit = context && context->getTimeout() > 0 ? context->getTimeout() : 0;
    const int started = exec.execComplexBegin(args.toArgs(), QXL::GenExec::EXEC_STDOUT | QXL::GenExec::EXEC_STDERR,
                                              timeLimit, environment);
    std::fill(passwordEntry.begin(), passwordEntry.end(), '\0');
    if (started != 0)
        return endCommand(QXL::QXLRequestErrorData(RESULT_FAILED, std::string("cannot start ") + kProgram));

    static const std::string prefix("Operation progress ");
    while (exec.execComplexGet() > 0) {
        const char* got = exec.gets(QXL::GenExec::EXEC_STDOUT);
        if (got == nullptr)
            break;
        if (*got == '\0')
            continue;
        const std::string line = scrub(got, source.password);
        if (line.compare(0, prefix.size(), prefix) == 0) {
            QXL::QXLRequestProgressData data;
            data.info = std::string(kMigrating);
            data.percentage = leadingNumber(line.c_str() + prefix.size());
            if (context)
                context->reportProgress(data);
        } else if (context) {
            context->freportProgress("%s", line.c_str());
        }
    }
    // A conversion that fails after its program registered the VM deletes
    // that VM on the way out (looked up again: it may have failed to be found).
    VMAutoDestroyer guard;
    const auto failed = [&](const std::string& text) {
        guard.check(RESULT_FAILED);
        if (QXPVirtualMachineSP left = convertedVm(vmName, before))
            guard.adopt(left);
        return endCommand(QXL::QXLRequestErrorData(RESULT_FAILED, text));
    };
    if (exec.execComplexEnd() != 0)
        return failed(scrub(QXL::getErrorMessage(), source.password));

    if (newEid == nullptr) {
        guard.check(0);
        return endCommand(QXL::QXLRequestErrorData(0));
    }
    QXPVirtualMachineSP vm = convertedVm(vmName, before);
    QXL::QXLGUID uuid;
    if (!vm)
        return failed("The converted virtual machine is not found");
    guard.adopt(vm);
    if (!guard.tvlCheck(vm->getUuid(uuid), RESULT_FAILED))
        return endCommand(QXL::QXLRequestErrorData(RESULT_FAILED, QXL::getErrorMessage()));
    guard.check(0);
    *newEid = QXL::QXLEID(uuid);
    return endCommandWithAnswer(QXL::newQXLWriterData(*newEid, QXL::ID_EID), QXL::QXLRequestErrorData(0));
}

}  // namespace QXP

// The host's service hub: the server-side services that agents ask for by
// name. It answers one command:
//
//   "start_vm_console": element 1866 names a VM of the local server by its id.
//   The VM's console (its VNC server) is started when it is not running yet,
//   and the answer holds at element 2313 where the console listens: the VM's
//   VNC address, port and password (QXLVncConsoleInfo). Errors: 400 no VM id,
//   404 no such VM, 500 the server could not be reached, refused or failed a
//   read (a VM whose lookup failed is no "no such VM").
//
// Every request opens a session of its own to the local server and closes it
// again, so requests on several threads share nothing.
#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLValueTypes.h>

#include "QXPSDK.h"
#include "QXPServer.h"
#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"

#include <map>
#include <string>

using namespace QXL;

namespace {

const char* const kLog = "QXLServiceHub";

enum : int { NO_SUCH_VM = 404, SERVER_FAILED = 500 };
const std::map<int, const char*> kErrors = {
    {NO_SUCH_VM, "%s"},
    {SERVER_FAILED, "%s"},
};

// One counted start of the SDK and a local login, undone when it goes.
class LocalSession {
public:
    LocalSession() : m_started(QXP::SDK.init() == 0) {
        if (m_started && m_server.create() >= 0)
            m_server.loginLocal();
    }
    ~LocalSession() {
        if (m_server.loggedIn())
            m_server.logoff();
        m_server.release();
        if (m_started)
            QXP::SDK.deinit();
    }
    LocalSession(const LocalSession&) = delete;
    LocalSession& operator=(const LocalSession&) = delete;

    bool ready() const { return m_started && m_server.loggedIn(); }
    QXP::QXPServer& server() { return m_server; }

private:
    bool m_started;
    QXP::QXPServer m_server;
};

class ServiceHubOperator : public QXLOperatorDemandPrototype {
public:
    ServiceHubOperator() {
        static const QXLOpMethodEntry rows[] = {
            {"start_vm_console", method(&ServiceHubOperator::startVmConsole), 0, nullptr, {{}, {}, {QXLOpVm::none}}},
            {"", nullptr, 0, nullptr},
        };
        addMethods(rows);
    }

    void startVmConsole(QXLMessageIterator* in, QXLMessageIterator* out) {
        QXLEID id;
        if (!readEid(in, out, id))
            return;
        LocalSession session;
        if (!session.ready()) {
            addError(out, kErrors, SERVER_FAILED, getErrorMessage());
            return;
        }
        // A VM whose lookup failed may well exist: the server failed.
        QXP::QXPVirtualMachineSP vm;
        const QXP::QXPLookUp found = session.server().lookUp(id, QXP::QXPServer::Kind::VM);
        if (const int code = found.answer(NO_SUCH_VM, SERVER_FAILED, vm)) {
            addError(out, kErrors, code, getErrorMessage());
            return;
        }
        QXLVncConsoleInfo console;
        if (startConsole(*vm, console) != 0) {
            addError(out, kErrors, SERVER_FAILED, getErrorMessage());
            return;
        }
        QXL_LOG(kLog).put(LOG_DEBUG, "The console of the VM %s listens on port %d", id.toString().c_str(),
                          console.connection.port.get());
        out->putObj(console, 2313);
    }

private:
    // Starts the VM's VNC server when it is not running and reads where it
    // listens. 0, or non-zero with the error text set.
    static int startConsole(QXP::QXPVirtualMachine& vm, QXLVncConsoleInfo& console) {
        VIRTUAL_MACHINE_STATE state = VIRTUAL_MACHINE_STATE();
        bool started = false;
        if (vm.readState(&state, &started) < 0 || (!started && vm.startVncServer() < 0))
            return -1;
        QXP::QXPVirtualMachineConfigSP config;
        std::string host, password;
        int port = 0;
        if (vm.getConfig(&config) < 0 || config->getVNCNetworkInterface(&host) < 0 ||
            config->getVNCPort(&port) < 0 || config->getVNCPassword(&password) < 0)
            return -1;
        console.connection.host = host;
        console.connection.port = port;
        console.connection.password = password;
        console.connectionClass = std::string(QXLSocketPipePrototype::getClassName());
        return 0;
    }
};

}  // namespace

QXLOpFactorySP factoryServiceHub = newOperatorFactory<ServiceHubOperator, 10, 20, 4, true>("service_hub", "", 10);

// The host's backup and restore requests: the operator "qxlbackupctl" reads a
// client's request and runs it through QXL::QXLBackupRequestLocal, which makes
// the control registered under the request's key in the transfer kit, gives
// it the connection informations and the parties' parameters and runs it. The
// control's progress goes to the client; the answer is the control's code and
// error text (an empty success).
//
//   "backup":  1866 VM id (required), 1649 source and 1652 destination
//              connection informations (each optional: that party is on this
//              node), 1260 backup options (optional; a chain length limit
//              below 1 or an age limit below 0 days answers 400), "key"
//              (default "talvane")
//   "restore": 1979 backup id "<vm id>@<backup id>" (required): the VM it
//              names is the one restored; 1866 (optional) must name that same
//              VM, another one is refused before anything runs; 1649 the
//              storage node, 1652 the VM's node, 1260 restore options, "key"
//              ("talvane" or "talvaneLinux")
//
// The connection informations hold the user name and password of the node
// they name: a client sends them in a request file of mode 0600 or on
// standard input, never on a command line. Nothing of a request is logged.
#include <QXL/QXLBackupControl.h>
#include <QXL/QXLElementIds.h>
#include <QXL/QXLError.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLOpFactory.h>
#include <QXL/QXLOpSync.h>
#include <QXL/QXLOperator.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLUtils.h>

#include <map>
#include <string>

using namespace QXL;

namespace {

const int ID_OPTIONS = 1260;
const int ID_SOURCE = 1649;
const int ID_DESTINATION = 1652;
const int ID_BACKUP_ID = 1979;
const char* const KEY = "key";
const char* const DEFAULT_KEY = "talvane";

const std::map<int, const char*> kNoFormats;

class BackupRequestsOperator : public QXLOperatorAsyncPrototype {
public:
    BackupRequestsOperator()
    {
        static const QXLOpMethodEntry methods[] = {
            // Each reaches its VM through the transfer's stages on the VM's
            // node, which take its gate (QXLVmGate.h).
            {"backup", method(&BackupRequestsOperator::backup), 100, nullptr, {{}, {}, {QXLOpVm::stages}}},
            {"restore", method(&BackupRequestsOperator::restore), 100, nullptr,
             {{}, {{ID_BACKUP_ID, "backup id"}}, {QXLOpVm::stages}}},
            {"", nullptr, 0, nullptr},
        };
        addMethods(methods);
        static const QXLOpTimeOutEntry timeouts[] = {{"backup", 36000}, {"restore", 36000}, {"", 0}};
        addTimeouts(timeouts);
    }

    void backup(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        if (reportTimeoutS(in, "backup") != 0)
            return;
        QXLEID vm;
        if (!readEid(in, out, vm))
            return;
        if (!vm.isValid()) {  // the null id names no VM
            std::string text;
            in->getValue(text, QXL::ID_EID);
            return addError(out, kNoFormats, 400, QXL::invalidText("eid", text).c_str());
        }
        Request request;
        boost::shared_ptr<QXLBackupOptions> options;
        if (!readCommon(in, out, request) || !readOptions(in, out, options) || !chainLimitsValid(out, options) ||
            !descriptionValid(out, options))
            return;
        boost::shared_ptr<QXLBackupRequestLocal> run = newRequest(in);
        listEnvId(vm);
        reportStart(in);
        run->sync(handler(in, out), std::string())
            ->backup(request.key, vm, request.source, request.destination, options);
        answer(*run, out);
        reportFinish(in);
    }

    void restore(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        if (reportTimeoutS(in, "restore") != 0)
            return;
        std::string backupId;
        if (in->getValue(backupId, ID_BACKUP_ID) != 0 || backupId.empty())
            return addError(out, kNoFormats, 400, "backup id is absent");
        QXLEID vm;
        if (!readEid(in, out, vm, false))
            return;
        // A restore brings back the VM of the backup id; a request that names
        // another VM would restore (and overwrite) a VM it did not name.
        if (vm.isValid() && vm != backupVm(backupId))
            return addError(out, kNoFormats, 400, "eid differs from the VM of the backup id");
        Request request;
        boost::shared_ptr<QXLRestoreOptions> options;
        if (!readCommon(in, out, request) || !readOptions(in, out, options))
            return;
        boost::shared_ptr<QXLBackupRequestLocal> run = newRequest(in);
        reportStart(in);
        run->sync(handler(in, out), std::string())
            ->restore(request.key, backupId, vm, request.source, request.destination, options);
        answer(*run, out);
        reportFinish(in);
    }

private:
    struct Request {
        std::string key = DEFAULT_KEY;
        QXLConnectionInfoSP source;
        QXLConnectionInfoSP destination;
    };

    // The VM part of "<vm id>@<backup id>"; the empty id when there is none.
    static QXLEID backupVm(const std::string& backupId)
    {
        QXLEID vm;
        const size_t at = backupId.find('@');
        if (at == std::string::npos || vm.fromText(backupId.data(), at) != 0)
            return QXLEID();
        return vm;
    }


    // The key and the two connection informations; false after a 400 answer.
    bool readCommon(QXLMessageIterator* in, QXLMessageIterator* out, Request& request)
    {
        if (in->checkChild(std::string(KEY)) == 0 &&
            (in->getValue(request.key, std::string(KEY)) != 0 || request.key.empty())) {
            addError(out, kNoFormats, 400, "key is invalid");
            return false;
        }
        return readConnection(in, out, ID_SOURCE, "src is invalid", request.source) &&
               readConnection(in, out, ID_DESTINATION, "dst is invalid", request.destination);
    }

    bool readConnection(QXLMessageIterator* in, QXLMessageIterator* out, int id, const char* invalid,
                        QXLConnectionInfoSP& connection)
    {
        if (in->checkChild(id) != 0)
            return true;
        QXLConnectionInfoSP read(new QXLConnectionInfo);
        clearErrorMessage();
        if (in->getObj(*read, id) != 0) {
            addError(out, kNoFormats, 400, withReason(invalid).c_str());
            return false;
        }
        connection = read;
        return true;
    }

    // The refusal of an unreadable part, followed by what its reader said
    // (a field given twice) when it said anything.
    static std::string withReason(const char* refusal)
    {
        const std::string reason = getErrorMessage();
        return reason.empty() ? std::string(refusal) : std::string(refusal) + ": " + reason;
    }

    // Options of element 1260: absent leaves them empty (the defaults).
    template <class T>
    bool readOptions(QXLMessageIterator* in, QXLMessageIterator* out, boost::shared_ptr<T>& options)
    {
        if (in->checkChild(ID_OPTIONS) != 0)
            return true;
        boost::shared_ptr<T> read(new T);
        clearErrorMessage();
        if (in->getObj(*read, ID_OPTIONS) != 0) {
            addError(out, kNoFormats, 400, withReason("Invalid options were specified").c_str());
            return false;
        }
        options = read;
        return true;
    }

    // The chain limits of a backup, when given: a chain holds at least its
    // full backup, so its length limit is 1 or more (1: every backup is full);
    // its age limit counts days, 0 or more (0: a chain ends each day). False
    // after a 400 answer.
    bool chainLimitsValid(QXLMessageIterator* out, const boost::shared_ptr<QXLBackupOptions>& options)
    {
        if (!options)
            return true;
        const QXLBackupOperationStuff& limits = options->operation;
        std::string why;
        if (limits.maxChainLength.isSpecified() && limits.maxChainLength.get() < 1)
            why = "the chain length limit " + std::to_string(limits.maxChainLength.get()) + " is below 1";
        else if (limits.maxChainAge.isSpecified() && limits.maxChainAge.get() < 0)
            why = "the chain age limit " + std::to_string(limits.maxChainAge.get()) + " is below 0 days";
        if (why.empty())
            return true;
        addError(out, kNoFormats, 400, ("Invalid options were specified: " + why).c_str());
        return false;
    }

    // The description of a backup, when given, within its bound; false after
    // a 400 answer naming the bound.
    bool descriptionValid(QXLMessageIterator* out, const boost::shared_ptr<QXLBackupOptions>& options)
    {
        if (!options || options->description.size() <= kMaxBackupDescription)
            return true;
        const std::string why = "Invalid options were specified: the description (1260/4) holds " +
                                std::to_string(options->description.size()) + " bytes, more than " +
                                std::to_string(kMaxBackupDescription);
        addError(out, kNoFormats, 400, why.c_str());
        return false;
    }

    // The request on a synchronous access of this operator with its progress
    // on; the client's time-out (header or element "timeout", seconds) is its.
    boost::shared_ptr<QXLBackupRequestLocal> newRequest(QXLMessageIterator* in)
    {
        boost::intrusive_ptr<QXLOpSyncAccessPrototype> access =
            QXLOpSyncAccessPrototype::createInstance(std::string(), QXLOperatorSP(this));
        access->muteProgress(false);
        boost::shared_ptr<QXLBackupRequestLocal> request(new QXLBackupRequestLocal(access));
        const int seconds = requestTimeoutS(in);
        if (seconds > 0)
            request->timeout(seconds, true);
        return request;
    }


    QXLRequestHandlerSP handler(QXLMessageIterator* in, QXLMessageIterator* out)
    {
        return QXLRequestHandlerSP(new QXLOpRequestSyncHandlerPrototype(
            in, out, boost::intrusive_ptr<QXLOperatorFunctionalPrototype>(this), kNoFormats, nullptr));
    }

    // A run that succeeded is an empty success; a failure was answered by
    // the handler.
    static void answer(const QXLBackupRequestLocal& run, QXLMessageIterator* out)
    {
        if (run.hasRecord() && run.getRecord().code == 0)
            addOk(out);
    }
};

QXLOpFactorySP factoryBackupRequests =
    newOperatorFactory<BackupRequestsOperator, 10, 20, 4, true>("qxlbackupctl", "", 10);

}  // namespace

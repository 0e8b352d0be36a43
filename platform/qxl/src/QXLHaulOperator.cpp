#include <QXL/QXLHaulOperator.h>

#include <QXL/QXLError.h>
#include <QXL/QXLHaulAgent.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLRequest.h>
#include <QXL/QXLSecurity.h>
#include <QXL/QXLUtils.h>

#include <atomic>

namespace QXL {

const char* const QXLHaulControlOperatorPrototype::HAUL_PARAMS = "haul_params";

namespace {

// Passes the party's progress to the requester of the stage request.
class StageProgress : public QXLRequestSyncHandlerPrototype {
public:
    explicit StageProgress(const QXLMessageIterator* request) : m_request(request) {}
    void handleProgress(const QXLRequestProgressData& data) override { QXLOpRequestScope::report(m_request, data); }
    // The outcome is written from the command record once the stage returns.
    void handleError(const QXLRequestErrorData&) override {}

private:
    const QXLMessageIterator* m_request;
};

// The handler of a kept party between its stages: the stage request whose
// progress it passed on is gone, so nothing goes anywhere.
class NoStage : public QXLRequestSyncHandlerPrototype {
public:
    void handleProgress(const QXLRequestProgressData&) override {}
    void handleError(const QXLRequestErrorData&) override {}
};

std::mutex tokenCheckMutex;
QXLHaulControlOperatorPrototype::TokenCheck& tokenCheckSlot()
{
    static QXLHaulControlOperatorPrototype::TokenCheck check;
    return check;
}

// A use of the login token for key; null when it is not held.
QXLHaulControlOperatorPrototype::TokenUse tokenHeld(const std::string& token, const std::string& key)
{
    QXLHaulControlOperatorPrototype::TokenCheck check;
    {
        std::lock_guard<std::mutex> guard(tokenCheckMutex);
        check = tokenCheckSlot();
    }
    return check && !key.empty() && !token.empty() ? check(token, key) : QXLHaulControlOperatorPrototype::TokenUse();
}

const char* const LOGIN_NOT_VALID = "The login of this transfer is not valid on this node";
const char* const LOGIN_ENDED = "The login of this transfer has ended on this node: it was logged out, went unused "
                                "too long, or its account or its agent's key left this node's configuration";

std::atomic<long long> s_defaultIdleSeconds{600};

// The incarnation of each sending node's agent that the latest stage to any
// stage operator of this process carried: the run that node has now.
std::mutex incarnationsMutex;
std::map<std::string, std::string>& latestIncarnations()
{
    static std::map<std::string, std::string> latest;
    return latest;
}

// Notes that sender runs as incarnation now. The latest arrival counts, not
// the latest start time: after a restart with the clock set back, the new
// run's parties must not count as outlived by the dead run's.
void noteIncarnation(const std::string& sender, const std::string& incarnation)
{
    if (sender.empty() || incarnation.empty())
        return;
    std::lock_guard<std::mutex> guard(incarnationsMutex);
    latestIncarnations()[sender] = incarnation;
}

// True when sender runs now as a later incarnation than incarnation.
bool isOutlived(const std::string& sender, const std::string& incarnation)
{
    if (sender.empty() || incarnation.empty())
        return false;
    std::lock_guard<std::mutex> guard(incarnationsMutex);
    auto it = latestIncarnations().find(sender);
    return it != latestIncarnations().end() &&
           QXLHaulSerializerBaseAgentPrototype::isLaterIncarnation(it->second, incarnation);
}

bool isErrorReply(const QXLMessageIterator* reply)
{
    std::string text;
    return reply->getMessage()->getHeader(QXL_REPLY_ERROR, text) == 0;
}

}  // namespace

void QXLHaulControlOperatorPrototype::setTokenCheck(TokenCheck check)
{
    std::lock_guard<std::mutex> guard(tokenCheckMutex);
    tokenCheckSlot() = std::move(check);
}

QXLHaulPartySP QXLHaulControlOperatorPrototype::getCurrentParty() const
{
    std::lock_guard<std::mutex> guard(m_partiesMutex);
    auto it = m_parties.find(std::this_thread::get_id());
    return it == m_parties.end() ? QXLHaulPartySP() : it->second;
}

void QXLHaulControlOperatorPrototype::transferVms(QXLEIDList& vms) const
{
    const QXLHaulPartySP party = getCurrentParty();
    const QXLHaulParamsSP params = party ? party->getParams() : QXLHaulParamsSP();
    if (params && params->namedVm().isValid())
        vms.insert(params->namedVm());
}

void QXLHaulControlOperatorPrototype::setPartyLimits(std::chrono::seconds idle, size_t perNode)
{
    std::lock_guard<std::mutex> guard(m_transfersMutex);
    m_idleLimit = idle;
    m_idleLimitSet = true;
    m_perNodeLimit = perNode;
}

void QXLHaulControlOperatorPrototype::setDefaultIdleLimit(std::chrono::seconds idle)
{
    s_defaultIdleSeconds = idle.count() < 1 ? 1 : idle.count();
}

std::chrono::seconds QXLHaulControlOperatorPrototype::defaultIdleLimit()
{
    return std::chrono::seconds(s_defaultIdleSeconds.load());
}

void QXLHaulControlOperatorPrototype::setClock(std::function<Clock::time_point()> clock)
{
    std::lock_guard<std::mutex> guard(m_transfersMutex);
    m_clock = std::move(clock);
}

QXLHaulControlOperatorPrototype::Clock::time_point QXLHaulControlOperatorPrototype::now() const
{
    return m_clock ? m_clock() : Clock::now();
}

size_t QXLHaulControlOperatorPrototype::keptParties() const
{
    std::lock_guard<std::mutex> guard(m_transfersMutex);
    size_t kept = 0;
    for (const auto& transfer : m_transfers)
        kept += transfer.second.loginEnded ? 0 : 1;
    return kept;
}

void QXLHaulControlOperatorPrototype::releaseParties()
{
    std::map<std::string, Transfer> released;
    {
        std::lock_guard<std::mutex> guard(m_transfersMutex);
        for (auto it = m_transfers.begin(); it != m_transfers.end();) {
            if (it->second.busy) {
                ++it;  // its stage still runs; the stage's end keeps or drops it
                continue;
            }
            released.insert(*it);
            it = m_transfers.erase(it);
        }
    }
    // The parties go here, outside the lock.
}

void QXLHaulControlOperatorPrototype::endLoginLocked(Transfer& transfer, std::vector<QXLHaulPartySP>& dropped)
{
    if (transfer.loginEnded)
        return;
    QXL_LOG("QXL").put(LOG_INFO, "Released the party of a transfer of %s: its login ended",
                       transfer.sender.empty() ? "this node" : transfer.sender.c_str());
    transfer.loginEnded = true;
    transfer.login.reset();
    if (!transfer.busy && transfer.party) {
        dropped.push_back(transfer.party);  // a running stage's goes at its end
        transfer.party.reset();
    }
    if (!transfer.busy)
        transfer.vmHolds.reset();
}

bool QXLHaulControlOperatorPrototype::loginEnded(const std::string& transferId, const std::string& sender,
                                                 const std::string& token)
{
    if (transferId.empty() || token.empty())
        return false;
    std::vector<QXLHaulPartySP> dropped;  // let go of after the lock
    std::lock_guard<std::mutex> guard(m_transfersMutex);
    auto found = m_transfers.find(transferId);
    if (found == m_transfers.end() || found->second.sender != sender || found->second.token != token)
        return false;
    endLoginLocked(found->second, dropped);
    return true;
}

void QXLHaulControlOperatorPrototype::releaseEndedLogins()
{
    std::vector<QXLHaulPartySP> dropped;  // let go of after the lock
    std::lock_guard<std::mutex> guard(m_transfersMutex);
    sweepLocked(now(), dropped);
}

int QXLHaulControlOperatorPrototype::reconfigure()
{
    releaseEndedLogins();
    return QXLOperatorAsyncPrototype::reconfigure();
}

void QXLHaulControlOperatorPrototype::sweepLocked(Clock::time_point at, std::vector<QXLHaulPartySP>& dropped)
{
    const std::chrono::seconds idleLimit = m_idleLimitSet ? m_idleLimit : defaultIdleLimit();
    for (auto it = m_transfers.begin(); it != m_transfers.end();) {
        Transfer& transfer = it->second;
        const char* sender = transfer.sender.empty() ? "this node" : transfer.sender.c_str();
        if (transfer.login && transfer.login->ended())
            endLoginLocked(transfer, dropped);
        if (isOutlived(transfer.sender, transfer.incarnation)) {
            if (transfer.busy) {
                transfer.orphaned = true;  // its stage's end lets it go
                ++it;
                continue;
            }
            // A party let go when its login ended was logged then.
            if (!transfer.loginEnded)
                QXL_LOG("QXL").put(LOG_INFO, "Released the party of a transfer of %s: its agent restarted", sender);
        } else if (transfer.busy || at - transfer.lastUsed <= idleLimit) {
            ++it;
            continue;
        } else if (!transfer.loginEnded) {
            QXL_LOG("QXL").put(LOG_INFO, "Released the party of a transfer of %s: idle for more than %lld s", sender,
                               static_cast<long long>(idleLimit.count()));
        }
        dropped.push_back(transfer.party);
        it = m_transfers.erase(it);
    }
}

QXLHaulPartySP QXLHaulControlOperatorPrototype::newParty(const std::string& stage, QXLMessageIterator* request,
                                                        QXLMessageIterator* reply)
{
    QXLHaulPartySP party = createSerializer();
    if (!party || dynamic_cast<QXLRequestLocal*>(party.get()) == nullptr) {
        addError(reply, QXLErrors, 1, ("The party of the stage " + QXL::quoted(stage) + " can't be made").c_str());
        return QXLHaulPartySP();
    }
    QXLHaulParamsSP params = newParams();
    if (request->checkChild(std::string(HAUL_PARAMS)) == 0) {
        QXLMessageIterator at(*request);
        at.enterChild(std::string(HAUL_PARAMS));
        if (!params || deserializeParams(&at, params) != 0) {
            addError(reply, QXLErrors, 400, "The transfer parameters are unreadable");
            return QXLHaulPartySP();
        }
    }
    clearErrorMessage();
    const int refused = party->init(QXLConnectionInfoSP(), params);
    if (refused != 0) {
        // The party's own code and reason go back to the control, and are
        // logged here, on the node that refused.
        const std::string why = getErrorMessage();
        QXL_LOG("QXL").put(LOG_ERROR, "The party of the stage '%s' refused its parameters (%d): %s",
                           QXL::shownText(stage).c_str(), refused, why.empty() ? "no reason given" : why.c_str());
        if (why.empty())
            addError(reply, QXLErrors, refused,
                     ("The party of the stage " + QXL::quoted(stage) + " refused its parameters").c_str());
        else
            addError(reply, QXLErrors, refused, why.c_str());
        return QXLHaulPartySP();
    }
    return party;
}

void QXLHaulControlOperatorPrototype::process(const std::string& stage, QXLMessageIterator* request,
                                              QXLMessageIterator* reply)
{
    const bool finishing = stage == QXLHaulSerializerBaseAgentPrototype::FINISH_STAGE;
    const bool keepAlive = stage == QXLHaulSerializerBaseAgentPrototype::KEEP_ALIVE_STAGE;
    auto method = m_methods.find(stage);
    if (!finishing && !keepAlive && (stage.empty() || method == m_methods.end() || method->second.handler == nullptr)) {
        addError(reply, QXLErrors, ERROR_UNKNOWN_STAGE, ("The transfer has no stage " + QXL::quoted(stage)).c_str());
        return;
    }

    // The transfer this stage belongs to, if any.
    const std::string transferKey(QXLHaulSerializerBaseAgentPrototype::HAUL_TRANSFER);
    std::string transferId;
    const bool kept = request->checkChild(transferKey) == 0;
    if (kept && (request->getValue(transferId, transferKey) != 0 || transferId.empty())) {
        addError(reply, QXLErrors, 400, "The transfer id is unreadable");
        return;
    }
    if ((finishing || keepAlive) && !kept) {
        addError(reply, QXLErrors, 400,
                 finishing ? "The transfer to finish is not named" : "The transfer to keep alive is not named");
        return;
    }
    const QXLClientIdentity client = QXLClientScope::current();
    const std::string sender = client.isLocal() ? std::string() : client.node().toString();

    // The login this stage carries, if any: held for the sender's key.
    const std::string tokenKey(QXLHaulSerializerBaseAgentPrototype::HAUL_TOKEN);
    std::string token;
    // A peer's stage runs with a login of this node or by a grant of this
    // node's configuration; a local client's (this agent's own operators)
    // needs neither.
    const bool carriesToken = request->checkChild(tokenKey) == 0;
    TokenUse login;
    if (carriesToken && request->getValue(token, tokenKey) == 0)
        login = tokenHeld(token, client.key());
    if ((carriesToken && !login) || (!carriesToken && !client.isLocal() && client.granted().empty())) {
        QXL_LOG("QXL").put(LOG_WARNING, "Refused the stage '%s' of %s (key %s): it carries no login valid on this "
                           "node and no grant", QXL::shownText(stage).c_str(), client.toString().c_str(),
                           client.key().c_str());
        addError(reply, QXLErrors, ERROR_LOGIN,
                 kept && carriesToken && loginEnded(transferId, sender, token) ? LOGIN_ENDED : LOGIN_NOT_VALID);
        return;
    }

    QXLHaulPartySP party;
    QXLVmHoldsSP vmHolds;  // a kept transfer's, let go of after its record
    std::vector<QXLHaulPartySP> swept;  // let go of after the lock
    if (kept) {
        const std::string incarnation = QXLHaulSerializerBaseAgentPrototype::incarnationOf(transferId);
        noteIncarnation(sender, incarnation);
        std::lock_guard<std::mutex> guard(m_transfersMutex);
        const Clock::time_point at = now();
        sweepLocked(at, swept);
        auto found = m_transfers.find(transferId);
        if (found != m_transfers.end()) {
            if (found->second.sender != sender) {
                addError(reply, QXLErrors, -1, "The transfer belongs to another node");
                return;
            }
            if (found->second.token != token || found->second.loginEnded) {
                addError(reply, QXLErrors, ERROR_LOGIN, found->second.loginEnded ? LOGIN_ENDED : LOGIN_NOT_VALID);
                return;
            }
            if (keepAlive) {
                found->second.lastUsed = at;
                if (found->second.vmHolds)
                    found->second.vmHolds->touch();
                addOk(reply);
                return;
            }
            if (found->second.busy) {
                addError(reply, QXLErrors, -1, "A stage of this transfer is still running");
                return;
            }
            found->second.busy = true;
            party = found->second.party;
            vmHolds = found->second.vmHolds;
        } else if (finishing) {
            addOk(reply);  // nothing kept: already finished or released
            return;
        } else if (keepAlive) {
            addError(reply, QXLErrors, -1, "The transfer has no party on this node");
            return;
        } else {
            size_t held = 0;
            for (const auto& transfer : m_transfers)
                held += transfer.second.sender == sender && !transfer.second.loginEnded ? 1 : 0;
            if (held >= m_perNodeLimit) {
                addError(reply, QXLErrors, -1, "Too many transfers of the sending node are open");
                return;
            }
            Transfer& slot = m_transfers[transferId];  // held, empty, until the party is made
            slot.sender = sender;
            slot.token = token;
            slot.login = login;
            slot.incarnation = incarnation;
            slot.busy = true;
            slot.lastUsed = at;
            slot.vmHolds = vmHolds = std::make_shared<QXLVmHolds>();
            vmHolds->setLease(m_idleLimitSet ? m_idleLimit : defaultIdleLimit());
        }
    }

    // The parties swept go now, before a new party is made: one may hold
    // what the new one needs (a backup's VM slot).
    swept.clear();

    // Ends this stage's hold on the kept party: released after the last
    // stage or "haul_finish", otherwise kept for the next stage.
    struct TransferEnd {
        QXLHaulControlOperatorPrototype* op;
        std::string id;
        bool release = true;
        QXLHaulPartySP party;  // set once the stage's handler was given to it
        ~TransferEnd()
        {
            if (id.empty())
                return;
            if (party && !release)
                party->sync(QXLRequestHandlerSP(new NoStage), std::string());
            QXLHaulPartySP dropped;
            std::lock_guard<std::mutex> guard(op->m_transfersMutex);
            auto it = op->m_transfers.find(id);
            if (it == op->m_transfers.end())
                return;
            if (release || it->second.orphaned) {
                dropped = it->second.party;
                op->m_transfers.erase(it);
            } else if (it->second.loginEnded) {
                dropped = std::move(it->second.party);  // kept without it, to answer why
                it->second.vmHolds.reset();
                it->second.busy = false;
            } else {
                it->second.busy = false;
                it->second.lastUsed = op->now();
            }
        }
    } transferEnd{this, kept ? transferId : std::string(), true, QXLHaulPartySP()};

    if (finishing) {
        const int result = party ? party->finish() : 0;
        if (result != 0) {
            addError(reply, QXLErrors, result, getErrorMessage());
            return;
        }
        addOk(reply);
        return;
    }

    if (!party) {
        party = newParty(stage, request, reply);
        if (!party)
            return;  // the slot goes with transferEnd
        if (kept) {
            std::lock_guard<std::mutex> guard(m_transfersMutex);
            m_transfers[transferId].party = party;
        }
    }
    QXLRequestLocal* local = dynamic_cast<QXLRequestLocal*>(party.get());
    // This stage's own handler: the command record and progress answer it.
    party->sync(QXLRequestHandlerSP(new StageProgress(request)), std::string());
    transferEnd.release = !kept || isLastStage(stage);
    transferEnd.party = party;

    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(m_partiesMutex);
        m_parties[self] = party;
    }
    struct Release {
        QXLHaulControlOperatorPrototype* op;
        std::thread::id self;
        ~Release()
        {
            std::lock_guard<std::mutex> guard(op->m_partiesMutex);
            op->m_parties.erase(self);
        }
    } release{this, self};

    {
        // The VMs this stage holds stay held by its transfer after it.
        QXLVmHolds::Keep keep(vmHolds.get());
        QXLOperatorFunctionalPrototype::handleIncoming(stage, request, reply);
    }
    if (isErrorReply(reply))
        return;
    if (!local->hasRecord()) {
        addError(reply, QXLErrors, 1, ("The stage " + QXL::quoted(stage) + " ended without a result").c_str());
        return;
    }
    const QXLRequestErrorData& record = local->getRecord();
    if (record.code != 0) {
        addError(reply, QXLErrors, record.code, record.text.c_str());
        return;
    }
    const QXLMessage* answer = local->getAnswer();
    if (answer != nullptr) {
        QXLMessageIterator from(answer);
        // An answer written at the answer element itself (no element id).
        std::string value;
        if (from.getValue(value, 0) == 0 && !value.empty() && reply->putValue(value, 0) != 0) {
            addError(reply, QXLErrors, 1,
                     ("The answer of the stage " + QXL::quoted(stage) + " can't be written").c_str());
            return;
        }
        if (from.enterFirstChild() == 0) {
            from.leaveChild();
            if (reply->copyChildrenFrom(from) != 0) {
                addError(reply, QXLErrors, 1,
                         ("The answer of the stage " + QXL::quoted(stage) + " can't be written").c_str());
                return;
            }
        }
    }
    addOk(reply);
}

}  // namespace QXL

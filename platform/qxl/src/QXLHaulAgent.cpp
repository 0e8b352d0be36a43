#include <QXL/QXLHaulAgent.h>

#include <QXL/QXLError.h>
#include <QXL/QXLHaulOperator.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLUtils.h>

#include <QXL/QXLLog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace QXL {

const char* const QXLHaulSerializerBaseAgentPrototype::HAUL_TRANSFER = "haul_transfer";
const char* const QXLHaulSerializerBaseAgentPrototype::FINISH_STAGE = "haul_finish";
const char* const QXLHaulSerializerBaseAgentPrototype::HAUL_TOKEN = "haul_token";
const char* const QXLHaulSerializerBaseAgentPrototype::KEEP_ALIVE_STAGE = "haul_keepalive";

namespace {
std::atomic<int> s_noProgressLimit{300};
std::atomic<int> s_keepAliveInterval{60};

const size_t kStampDigits = 16;

// Lower-case hexadecimal digits only: incarnations compare as text.
bool isHexDigits(const std::string& text, size_t from, size_t count)
{
    if (text.size() < from + count)
        return false;
    for (size_t i = from; i < from + count; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

// "<16 hex digits>-<8 hex digits>"
bool isIncarnation(const std::string& text)
{
    return text.size() == kStampDigits + 9 && isHexDigits(text, 0, kStampDigits) && text[kStampDigits] == '-' &&
           isHexDigits(text, kStampDigits + 1, 8);
}

// The transfers of this process whose remote party is kept, and the thread
// that keeps them alive. The thread runs while there is at least one; it sends
// each a "haul_keepalive" every interval, with the transfer's id and token,
// waiting at most the interval (at least 5 s) for each answer. A keep-alive
// the party's node refuses with ERROR_LOGIN (its login ended, the party is let
// go) is the transfer's last: its refusal is kept for the transfer's answer
// (refusal()) until the transfer is removed.
class KeepAlives {
public:
    struct Entry {
        QXLEID node;
        std::string target;
        std::string token;
    };

    static KeepAlives& get()
    {
        // Never destroyed: its thread may still run while the process exits.
        static KeepAlives* keepAlives = new KeepAlives;
        return *keepAlives;
    }

    void add(const std::string& transferId, Entry entry)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries[transferId] = std::move(entry);
        if (m_running)
            return;
        // Detached: it ends by itself once no transfer is left, and this
        // object, which it uses, is never destroyed.
        m_running = true;
        std::thread([this] { run(); }).detach();
    }

    // A new interval counts from now, also for a thread that waits on the
    // old one.
    void intervalChanged()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_wake.notify_all();
    }

    // Once it returns, no keep-alive of the transfer is on its way: one sent
    // meanwhile is waited for.
    void remove(const std::string& transferId)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entries.erase(transferId);
        m_refused.erase(transferId);
        if (m_entries.empty())
            m_wake.notify_all();
        m_sent.wait(lock, [this] { return !m_sending; });
    }

    // Why the party's node refused a keep-alive of the transfer ("" if it did not).
    std::string refusal(const std::string& transferId)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_refused.find(transferId);
        return found == m_refused.end() ? std::string() : found->second;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_entries.empty()) {
            const int setting = s_keepAliveInterval.load();
            const int interval = std::max(1, setting);
            const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(interval);
            bool changed = false;
            while (!changed && !m_entries.empty() &&
                   m_wake.wait_until(lock, due) == std::cv_status::no_timeout)
                changed = s_keepAliveInterval.load() != setting;
            if (changed || m_entries.empty() || s_keepAliveInterval.load() <= 0)
                continue;
            const std::map<std::string, Entry> entries = m_entries;
            m_sending = true;
            lock.unlock();
            std::map<std::string, std::string> refused;
            for (const auto& entry : entries)
                if (send(entry.first, entry.second, std::max(5, interval)) == QXLHaulControlOperatorPrototype::ERROR_LOGIN)
                    refused[entry.first] = getErrorMessage();
            lock.lock();
            for (const auto& transfer : refused) {
                // Removed meanwhile: its transfer ended and wants no note.
                if (m_entries.erase(transfer.first) != 0)
                    m_refused[transfer.first] = transfer.second;
            }
            m_sending = false;
            m_sent.notify_all();
        }
        m_running = false;
    }

    // The keep-alive's result: 0, the party's node's code, or -1.
    static int send(const std::string& transferId, const Entry& entry, int waitSeconds)
    {
        QXLAgentWaitLimits limits;
        limits.totalS = waitSeconds;
        limits.idleS = waitSeconds;
        QXLAgentWaitScope wait(limits);
        QXLRawRequestAgent request(entry.node, QXLAccessProviderSP());
        request.setLoginToken(entry.token);
        std::unique_ptr<QXLMessageIterator> it(
            request.beginCommand(QXLHaulSerializerBaseAgentPrototype::KEEP_ALIVE_STAGE, 0, entry.target));
        it->putValue(transferId, std::string(QXLHaulSerializerBaseAgentPrototype::HAUL_TRANSFER));
        if (!entry.token.empty())
            it->putValue(entry.token, std::string(QXLHaulSerializerBaseAgentPrototype::HAUL_TOKEN));
        it.reset();
        const int result = request.endCommandWithAnswer(nullptr);
        if (result == QXLHaulControlOperatorPrototype::ERROR_LOGIN)
            QXL_LOG("QXL").put(LOG_WARNING, "Stopped the keep-alives of a transfer to %s ('%s'): %s",
                               entry.node.toString().c_str(), QXL::shownText(entry.target).c_str(), getErrorMessage());
        else if (result != 0)
            QXL_LOG("QXL").put(LOG_DEBUG, "A keep-alive of a transfer to %s ('%s') failed: %s",
                               entry.node.toString().c_str(), QXL::shownText(entry.target).c_str(), getErrorMessage());
        return result;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_sent;  // a round of keep-alives went out
    std::map<std::string, Entry> m_entries;  // by transfer id
    std::map<std::string, std::string> m_refused;  // transfer id -> why its keep-alive was refused
    bool m_running = false;  // its thread runs
    bool m_sending = false;  // a round of keep-alives is on its way
};

// A login or logout waits like a stage: at most the caller's limits, and never
// longer than the no-progress limit without an answer.
QXLAgentWaitLimits loginLimits()
{
    QXLAgentWaitLimits limits = QXLAgentWaitScope::current();
    if (limits.idleS <= 0)
        limits.idleS = s_noProgressLimit;
    return limits;
}
}  // namespace

void QXLHaulSerializerBaseAgentPrototype::setNoProgressLimit(int seconds)
{
    s_noProgressLimit = seconds < 0 ? 0 : seconds;
}

int QXLHaulSerializerBaseAgentPrototype::noProgressLimit()
{
    return s_noProgressLimit;
}

void QXLHaulSerializerBaseAgentPrototype::setKeepAliveInterval(int seconds)
{
    s_keepAliveInterval = seconds < 0 ? 0 : seconds;
    KeepAlives::get().intervalChanged();
}

int QXLHaulSerializerBaseAgentPrototype::keepAliveInterval()
{
    return s_keepAliveInterval;
}

const std::string& QXLHaulSerializerBaseAgentPrototype::incarnation()
{
    static const std::string made = [] {
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        std::random_device random;
        char text[32];
        std::snprintf(text, sizeof text, "%016llx-%08x", static_cast<unsigned long long>(micros),
                      static_cast<unsigned>(random()));
        return std::string(text);
    }();
    return made;
}

std::string QXLHaulSerializerBaseAgentPrototype::incarnationOf(const std::string& transferId)
{
    const size_t dot = transferId.find('.');
    if (dot == std::string::npos)
        return std::string();
    const std::string found = transferId.substr(0, dot);
    return isIncarnation(found) ? found : std::string();
}

bool QXLHaulSerializerBaseAgentPrototype::isLaterIncarnation(const std::string& a, const std::string& b)
{
    // Fixed width, lower-case digits: the text order is the order of the times.
    return isIncarnation(a) && isIncarnation(b) && a.compare(0, kStampDigits, b, 0, kStampDigits) > 0;
}

QXLHaulSerializerBaseAgentPrototype::QXLHaulSerializerBaseAgentPrototype(const QXLEID& node,
                                                                         QXLAccessProviderSP access,
                                                                         const std::string& target, int flags)
    : QXLRequestModificatorAgent<QXLHaulSerializerBasePrototype>(node, access),
      m_transferId(incarnation() + "." + QXLMessage::generateID()),
      m_flags(flags)
{
    setTarget(target);
}

QXLHaulSerializerBaseAgentPrototype::~QXLHaulSerializerBaseAgentPrototype()
{
    if (m_keptAlive)
        KeepAlives::get().remove(m_transferId);
}

int QXLHaulSerializerBaseAgentPrototype::serializeParams(QXLHaulParamsSP, QXLMessageIterator*)
{
    return -1;
}

int QXLHaulSerializerBaseAgentPrototype::deserializeParams(const QXLMessageIterator*, QXLHaulParamsSP)
{
    return -1;
}

QXLMessageIterator* QXLHaulSerializerBaseAgentPrototype::beginStage(const char* name)
{
    QXLMessageIterator* it = beginCommand(name != nullptr ? name : "", 0, std::string());
    m_stageBroken = it->putValue(m_transferId, std::string(HAUL_TRANSFER)) != 0;
    if (hasLoginToken() && !m_stageBroken)
        m_stageBroken = it->putValue(getLoginToken(), std::string(HAUL_TOKEN)) != 0;
    QXLHaulParamsSP params = getParams();
    if (params && !m_stageBroken) {
        if (it->addChild(std::string(QXLHaulControlOperatorPrototype::HAUL_PARAMS)) != 0)
            m_stageBroken = true;
        else {
            if (serializeParams(params, it) != 0)
                m_stageBroken = true;
            it->leaveChild();
        }
    }
    it->reset();
    return it;
}

int QXLHaulSerializerBaseAgentPrototype::endStage()
{
    return endStageWithAnswer(nullptr);
}

int QXLHaulSerializerBaseAgentPrototype::endStageWithAnswer(QXLMsgReader* reader)
{
    if (m_stageBroken) {
        delete reader;
        m_stageBroken = false;
        setErrorMessage("The transfer parameters can't be written into the stage request");
        return -1;
    }
    QXLAgentWaitLimits limits;
    const int32_t timeout = getContext()->getTimeout();
    limits.totalS = timeout > 0 ? timeout : 0;
    limits.idleS = s_noProgressLimit;
    QXLAgentWaitScope wait(limits);
    const int result = endCommandWithAnswer(reader);
    // A stage that failed after the party's node refused a keep-alive says why
    // that was refused, where its own text does not already.
    const std::string refused = result != 0 && m_keptAlive ? KeepAlives::get().refusal(m_transferId) : std::string();
    if (!refused.empty()) {
        const std::string why = getErrorMessage();
        if (why != refused)
            setErrorMessage("%s (a keep-alive of the transfer was refused before: %s)", why.c_str(), refused.c_str());
    }
    // The remote party is kept from its first stage on: keep it alive.
    if (result == 0 && !m_keptAlive && !m_finishing && s_keepAliveInterval > 0) {
        m_keptAlive = true;
        KeepAlives::get().add(m_transferId, KeepAlives::Entry{getEID(), getTarget(), getLoginToken()});
    }
    return result;
}

int QXLHaulSerializerBaseAgentPrototype::callStage(const char* name)
{
    std::unique_ptr<QXLMessageIterator> it(beginStage(name));
    return endStage();
}

int QXLHaulSerializerBaseAgentPrototype::callStageWithSimpleParameterOut(const char* name, int* output, int id)
{
    std::unique_ptr<QXLMessageIterator> it(beginStage(name));
    if (id != 0)
        return endStageWithAnswer(new QXLMsgReaderData<int, QXLReaderIDT<int, QXLReaderInt>>(
            output, QXLReaderID(QXLReaderInt(), id, 1)));
    return endStageWithAnswer(new QXLMsgReaderData<int, QXLReaderInt>(output, QXLReaderInt()));
}

int QXLHaulSerializerBaseAgentPrototype::callStageWithSimpleParameterOutBase64(const char* name,
                                                                               std::string* output, int id)
{
    std::unique_ptr<QXLMessageIterator> it(beginStage(name));
    return endStageWithAnswer(new QXLMsgReaderData<std::string, QXLReaderIDT<int, QXLReaderStringBase64>>(
        output, QXLReaderID(QXLReaderStringBase64(), id, 1)));
}

int QXLHaulSerializerBaseAgentPrototype::finish()
{
    if (m_keptAlive) {
        m_keptAlive = false;
        KeepAlives::get().remove(m_transferId);
    }
    m_finishing = true;
    const int result = callStage(FINISH_STAGE);
    m_finishing = false;
    return result;
}

int QXLHaulLogin(const QXLEID& node, const std::string& address, const std::string& user,
                 const std::string& password, std::string& token)
{
    token.clear();
    if (!node.isValid() || node == QXLEID::EID_LOCAL || node == QXLConfiguration::getLocalEID())
        return 0;
    if (user.empty()) {
        setErrorMessage("A user name is required for %s", QXL::shownText(address).c_str());
        return -1;
    }
    QXLAgentWaitScope wait(loginLimits());
    QXLRawRequestAgent request(node, QXLAccessProviderSP());
    std::unique_ptr<QXLMessageIterator> it(request.beginCommand("login", 0, "agent_login"));
    it->putValue(user, std::string("user"));
    it->putValue(password, std::string("password"));
    std::string answered;
    const int result = request.endCommandWithAnswer(
        new QXLMsgReaderData<std::string, QXLReaderIDT<std::string, QXLReaderString>>(
            &answered, QXLReaderID(QXLReaderString(), std::string("token"), 1)));
    if (result != 0)
        return result;
    token = answered;
    return 0;
}

int QXLHaulLogout(const QXLEID& node, const std::string& token)
{
    if (token.empty())
        return 0;
    QXLAgentWaitScope wait(loginLimits());
    QXLRawRequestAgent request(node, QXLAccessProviderSP());
    request.setLoginToken(token);
    std::unique_ptr<QXLMessageIterator> it(request.beginCommand("logout", 0, "agent_login"));
    return request.endCommandWithAnswer(nullptr);
}

int QXLHaulConnect(const QXLConnectionInfo& connection, QXLEID& node, std::string& token)
{
    token.clear();
    QXLEID resolved;
    const int found = getAgentNodeAddresses().resolve(connection.address, resolved);
    if (found < 0)
        return -1;
    node = resolved;
    if (found > 0)
        return 1;
    std::string received;
    const int result =
        QXLHaulLogin(node, connection.address, connection.credentials.name.get(), connection.password, received);
    if (result != 0)
        return -1;  // a refusal's own code may be positive, which callers read as this node
    if (received.empty()) {
        setErrorMessage("The node at %s answered its login without a token",
                        QXL::shownText(connection.address).c_str());
        return -1;
    }
    token = received;
    return 0;
}

}  // namespace QXL

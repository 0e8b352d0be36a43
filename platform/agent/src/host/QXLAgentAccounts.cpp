/*
 * Checks account names and passwords against argon2 password hashes read from the configuration,
 * and gives peer agents login tokens bound to the public key they authenticated with.
 * QXLAgentLogins keeps the current account set behind a shared pointer that reconfigure() swaps
 * whole, and a Table of live tokens and recent endings guarded by the Table's mutex. Each lookup
 * checks the token's key; a token with no running use that went unused past the idle limit ends
 * when next looked at, and each key keeps at most perPeer live tokens. Ended tokens keep their
 * reason for endedWhy(). A handle from use() keeps its token from idling out and shares the Table,
 * so it may outlive the logins object.
 */
#include <QXLAgent/QXLAgentAccounts.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessageIterator.h>

#include <sodium.h>

#include <algorithm>
#include <set>

namespace QXLAgent {

namespace {

bool sodiumReady()
{
    return sodium_init() >= 0;  // 0 first time, 1 later; -1 when it can't start
}

bool isPasswordHash(const std::string& hash)
{
    // The size bound leaves room for the terminating NUL in crypto_pwhash_STRBYTES; the prefix
    // matches both "$argon2i$" and "$argon2id$" strings.
    return !hash.empty() && hash.size() < crypto_pwhash_STRBYTES && hash.compare(0, 8, "$argon2i") == 0;
}

// A hash whose password nobody knows, so that an unknown name costs as much as
// a known one.
const std::string& decoyHash()
{
    // Made once, on the first lookup of an unknown name; C++ runs this initialiser on one thread
    // only.
    static const std::string hash = [] {
        std::string made;
        QXLAgentAccounts::hashPassword("decoy password for unknown account names", made);
        return made;
    }();
    return hash;
}

}  // namespace

int QXLAgentAccounts::hashPassword(const std::string& password, std::string& hash)
{
    char out[crypto_pwhash_STRBYTES];
    if (!sodiumReady() ||
        crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        QXL::setErrorMessage("The password hash can't be made");
        return -1;
    }
    hash = out;
    // Clears the stack copy so the hash text stays only in the returned string.
    sodium_memzero(out, sizeof(out));
    return 0;
}

int QXLAgentAccounts::add(const std::string& name, const std::string& hash)
{
    // Sets no error text; read() gives the one for its entries.
    if (name.empty() || !isPasswordHash(hash) || m_hashes.count(name) != 0)
        return -1;
    m_hashes[name] = hash;
    return 0;
}

int QXLAgentAccounts::read(const QXL::QXLMessageIterator& top)
{
    // Works on a copy so the caller's iterator keeps its place; reset() walks from the top of the
    // tree.
    QXL::QXLMessageIterator it(top);
    it.reset();
    QXLAgentAccounts read;
    // A configuration without /agent/accounts is no error: it yields an empty set, so no login
    // succeeds.
    if (it.enterChild(std::string("agent")) != 0 || it.enterChild(std::string("accounts")) != 0) {
        *this = read;
        return 0;
    }
    // The set is built aside and assigned only at the end, so a failing entry leaves *this as it
    // was.
    for (int more = it.enterFirstChild(); more == 0; more = it.enterNextSibling()) {
        if (it.getName() != "account")
            continue;
        std::string name, hash;
        // A missing "name" or "hash" leaves the string empty, and add() then refuses the entry.
        it.getValue(name, std::string("name"));
        it.getValue(hash, std::string("hash"));
        if (read.add(name, hash) != 0) {
            QXL::setErrorMessage("The configuration key '/agent/accounts/account' has an entry without a name, "
                                 "with a name given twice or with a hash that is not a password hash "
                                 "(make one with qxlctl --hash-password)");
            return -1;
        }
    }
    *this = read;
    return 0;
}

bool QXLAgentAccounts::check(const std::string& name, const std::string& password) const
{
    if (!sodiumReady())
        return false;
    auto it = m_hashes.find(name);
    // Unknown names are verified against the decoy, so both cases spend one full hash check.
    const std::string& hash = it != m_hashes.end() ? it->second : decoyHash();
    const bool matches = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    return matches && it != m_hashes.end();
}

bool QXLAgentAccounts::keeps(const QXLAgentAccounts& next, const std::string& name) const
{
    auto here = m_hashes.find(name);
    auto there = next.m_hashes.find(name);
    // True only when the name is in both sets with the identical hash string, i.e. the same
    // password.
    return here != m_hashes.end() && there != next.m_hashes.end() && here->second == there->second;
}

// perPeer is clamped to 1..MAX_PER_PEER, so 0 gives 1. The Table is shared with use() handles.
QXLAgentLogins::QXLAgentLogins(QXLAgentAccounts accounts, size_t perPeer, std::chrono::seconds idleLimit)
    : m_accounts(std::make_shared<const QXLAgentAccounts>(std::move(accounts))),
      m_perPeer(std::max<size_t>(1, std::min(perPeer, MAX_PER_PEER))),
      m_idleLimit(idleLimit),
      m_table(std::make_shared<Table>())
{
}

void QXLAgentLogins::Table::touch(Held& held)
{
    // lastUse is a counter, so least-recently-used order has no ties; lastUsed is the clock time
    // the idle limit is measured against. Callers hold the mutex.
    held.lastUse = ++uses;
    held.lastUsed = Clock::now();
}

void QXLAgentLogins::Table::endUse(const std::string& token)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto it = tokens.find(token);
    // Also reached when a logout removed the token during its use; there is nothing to count down.
    if (it == tokens.end())
        return;  // ended while in use
    --it->second.running;
    touch(it->second);
}

bool QXLAgentLogins::Table::holds(const std::string& token) const
{
    std::lock_guard<std::mutex> guard(mutex);
    return tokens.count(token) != 0;
}

void QXLAgentLogins::endLocked(std::map<std::string, Held>::iterator it, const std::string& why)
{
    // Copied because the erase below frees the entry, and the key is still needed for the count.
    const std::string key = it->second.key;
    Ended& ended = m_table->ended[it->first];
    ended.key = key;
    ended.why = why;
    ended.order = ++m_table->endings;
    ended.at = Clock::now();
    m_table->tokens.erase(it);
    // The key's earliest ending goes once it has more than its bound.
    size_t count = 0;
    auto earliest = m_table->ended.end();
    for (auto e = m_table->ended.begin(); e != m_table->ended.end(); ++e) {
        if (e->second.key != key)
            continue;
        ++count;
        if (earliest == m_table->ended.end() || e->second.order < earliest->second.order)
            earliest = e;
    }
    // Each call adds one ending, so dropping one keeps each key at its bound. Example: bound 2,
    // endings with order 3 and 5, a new one with 7: count 3, order 3 goes.
    if (count > m_perPeer)
        m_table->ended.erase(earliest);
}

QXLAgentLogins::Held* QXLAgentLogins::findLocked(const std::string& token, const std::string& peerKey)
{
    auto it = m_table->tokens.find(token);
    // An empty key never matches, so a local client can hold no token.
    if (it == m_table->tokens.end() || peerKey.empty() || it->second.key != peerKey)
        return nullptr;
    // A token with running uses never expires, however long the request runs.
    if (it->second.running == 0 && Clock::now() - it->second.lastUsed > m_idleLimit) {
        endLocked(it, "it went unused for more than " + std::to_string(m_idleLimit.count()) + " s");
        return nullptr;
    }
    return &it->second;
}

bool QXLAgentLogins::roomLocked(const std::string& peerKey)
{
    const Clock::time_point now = Clock::now();
    std::vector<std::map<std::string, Held>::iterator> expired, unused;
    size_t held = 0;
    for (auto it = m_table->tokens.begin(); it != m_table->tokens.end(); ++it) {
        Held& h = it->second;
        if (h.key != peerKey)
            continue;
        if (h.running == 0 && now - h.lastUsed > m_idleLimit) {
            expired.push_back(it);  // it goes first
            continue;
        }
        ++held;
        if (h.running == 0)
            unused.push_back(it);
    }
    // Erasing from the map leaves the other saved iterators valid.
    for (auto it : expired)
        endLocked(it, "it went unused for more than " + std::to_string(m_idleLimit.count()) + " s");
    if (held < m_perPeer)
        return true;
    // The key comes down to its bound (a reload may have lowered it) with
    // room for one more, its least recently used logins first; when the ones
    // in use leave no room, nothing ends.
    const size_t surplus = held - m_perPeer + 1;
    if (unused.size() < surplus)
        return false;
    std::sort(unused.begin(), unused.end(),
              [](const auto& a, const auto& b) { return a->second.lastUse < b->second.lastUse; });
    for (size_t i = 0; i < surplus; ++i)
        endLocked(unused[i], "newer logins of the same agent took its place (this node keeps " +
                                 std::to_string(m_perPeer) + " per agent)");
    return true;
}

int QXLAgentLogins::login(const std::string& name, const std::string& password, const std::string& peerKey,
                          std::string& token)
{
    std::shared_ptr<const QXLAgentAccounts> accounts;
    {
        std::lock_guard<std::mutex> guard(m_table->mutex);
        accounts = m_accounts;
    }
    // The costly check runs outside the lock.
    if (peerKey.empty() || !accounts->check(name, password))
        return LOGIN_WRONG;
    unsigned char bytes[32];
    // 32 random bytes give a 64-character hex token; the array holds the terminating NUL too.
    randombytes_buf(bytes, sizeof(bytes));
    char hex[2 * sizeof(bytes) + 1];
    sodium_bin2hex(hex, sizeof(hex), bytes, sizeof(bytes));
    std::lock_guard<std::mutex> guard(m_table->mutex);
    // A reconfiguration meanwhile may have removed the account or changed its password.
    if (m_accounts != accounts && !accounts->keeps(*m_accounts, name))
        return LOGIN_WRONG;
    if (!roomLocked(peerKey)) {
        QXL::setErrorMessage("This node holds the most logins it keeps for the sending agent (%zu), each in use by "
                             "a running request or transfer: log out of one, or log in again once one ended",
                             m_perPeer);
        return LOGIN_FULL;
    }
    token = hex;
    Held& held = m_table->tokens[token];
    held.key = peerKey;
    held.account = name;
    m_table->touch(held);
    return 0;
}

QXLAgentLogins::Use QXLAgentLogins::use(const std::string& token, const std::string& peerKey)
{
    std::lock_guard<std::mutex> guard(m_table->mutex);
    Held* held = findLocked(token, peerKey);
    if (held == nullptr)
        return Use();
    // While running is above zero findLocked() and roomLocked() leave the token alone; the
    // handle's destructor counts it down.
    ++held->running;
    m_table->touch(*held);
    class Running : public QXL::QXLLoginUse {
    public:
        Running(std::shared_ptr<Table> table, std::string token) : m_table(std::move(table)), m_token(std::move(token))
        {
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        ~Running() override { m_table->endUse(m_token); }
        // Once the token is gone (logout or reconfigure), the running work can see it and stop.
        bool ended() const override { return !m_table->holds(m_token); }

    private:
        const std::shared_ptr<Table> m_table;
        const std::string m_token;
    };
    return std::make_shared<Running>(m_table, token);
}

bool QXLAgentLogins::holds(const std::string& token, const std::string& peerKey)
{
    std::lock_guard<std::mutex> guard(m_table->mutex);
    Held* held = findLocked(token, peerKey);
    // A check counts as a use: it restarts the idle time and moves the token up the recently-used
    // order.
    if (held != nullptr)
        m_table->touch(*held);
    return held != nullptr;
}

bool QXLAgentLogins::logout(const std::string& token, const std::string& peerKey)
{
    std::lock_guard<std::mutex> guard(m_table->mutex);
    if (findLocked(token, peerKey) == nullptr)
        return false;
    // Erased directly, not through endLocked(), so endedWhy() says nothing for a logged-out token.
    m_table->tokens.erase(token);
    return true;
}

size_t QXLAgentLogins::reconfigure(QXLAgentAccounts accounts, const std::vector<std::string>& peerKeys,
                                   size_t perPeer)
{
    auto next = std::make_shared<const QXLAgentAccounts>(std::move(accounts));
    const std::set<std::string> listed(peerKeys.begin(), peerKeys.end());
    std::lock_guard<std::mutex> guard(m_table->mutex);
    m_perPeer = std::max<size_t>(1, std::min(perPeer, MAX_PER_PEER));
    size_t ended = 0;
    for (auto it = m_table->tokens.begin(); it != m_table->tokens.end();) {
        // Advanced before endLocked() erases the entry it points at.
        const auto at = it++;
        if (listed.count(at->second.key) == 0) {
            // Its agent is not let in any more; should its key come back, the
            // token's refusal says why it ended.
            endLocked(at, "its agent's key left this node's list of peers");
            ++ended;
        } else if (!m_accounts->keeps(*next, at->second.account)) {
            endLocked(at, "its account left this node's configuration or has another password now");
            ++ended;
        }
    }
    // Endings older than the idle limit are never told (endedWhy) and go.
    const Clock::time_point now = Clock::now();
    for (auto it = m_table->ended.begin(); it != m_table->ended.end();)
        it = now - it->second.at > m_idleLimit ? m_table->ended.erase(it) : std::next(it);
    m_accounts = std::move(next);
    return ended;
}

size_t QXLAgentLogins::held(const std::string& peerKey) const
{
    std::lock_guard<std::mutex> guard(m_table->mutex);
    size_t count = 0;
    // Counts every token of the key, idle-expired ones not yet ended too.
    for (const auto& entry : m_table->tokens)
        count += entry.second.key == peerKey ? 1 : 0;
    return count;
}

std::string QXLAgentLogins::endedWhy(const std::string& token, const std::string& peerKey) const
{
    std::lock_guard<std::mutex> guard(m_table->mutex);
    auto it = m_table->ended.find(token);
    // Empty for unknown tokens, another key's, or endings older than the idle limit, even before
    // reconfigure() prunes them.
    if (it == m_table->ended.end() || peerKey.empty() || it->second.key != peerKey ||
        Clock::now() - it->second.at > m_idleLimit)
        return std::string();
    return it->second.why;
}

}  // namespace QXLAgent

#include <QXLAgent/QXLAgentAccounts.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessageIterator.h>

#include <sodium.h>

namespace QXLAgent {

namespace {

bool sodiumReady()
{
    return sodium_init() >= 0;  // 0 first time, 1 later; -1 when it can't start
}

bool isPasswordHash(const std::string& hash)
{
    return !hash.empty() && hash.size() < crypto_pwhash_STRBYTES && hash.compare(0, 8, "$argon2i") == 0;
}

// A hash whose password nobody knows, so that an unknown name costs as much as
// a known one.
const std::string& decoyHash()
{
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
    sodium_memzero(out, sizeof(out));
    return 0;
}

int QXLAgentAccounts::add(const std::string& name, const std::string& hash)
{
    if (name.empty() || !isPasswordHash(hash) || m_hashes.count(name) != 0)
        return -1;
    m_hashes[name] = hash;
    return 0;
}

int QXLAgentAccounts::read(const QXL::QXLMessageIterator& top)
{
    QXL::QXLMessageIterator it(top);
    it.reset();
    QXLAgentAccounts read;
    if (it.enterChild(std::string("agent")) != 0 || it.enterChild(std::string("accounts")) != 0) {
        *this = read;
        return 0;
    }
    for (int more = it.enterFirstChild(); more == 0; more = it.enterNextSibling()) {
        if (it.getName() != "account")
            continue;
        std::string name, hash;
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
    const std::string& hash = it != m_hashes.end() ? it->second : decoyHash();
    const bool matches = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    return matches && it != m_hashes.end();
}

int QXLAgentLogins::login(const std::string& name, const std::string& password, const std::string& peerKey,
                          std::string& token)
{
    if (peerKey.empty() || !m_accounts.check(name, password))
        return -1;
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof(bytes));
    char hex[2 * sizeof(bytes) + 1];
    sodium_bin2hex(hex, sizeof(hex), bytes, sizeof(bytes));
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_tokens.size() >= m_maxTokens && !m_tokens.empty()) {
        auto oldest = m_tokens.begin();
        for (auto it = m_tokens.begin(); it != m_tokens.end(); ++it)
            if (it->second.order < oldest->second.order)
                oldest = it;
        m_tokens.erase(oldest);
    }
    token = hex;
    m_tokens[token] = Held{m_next++, peerKey, Clock::now()};
    return 0;
}

bool QXLAgentLogins::holds(const std::string& token, const std::string& peerKey) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_tokens.find(token);
    if (it == m_tokens.end() || peerKey.empty() || it->second.key != peerKey)
        return false;
    const Clock::time_point now = Clock::now();
    if (now - it->second.lastUsed > m_idleLimit) {
        m_tokens.erase(it);
        return false;
    }
    it->second.lastUsed = now;
    return true;
}

bool QXLAgentLogins::logout(const std::string& token, const std::string& peerKey)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_tokens.find(token);
    if (it == m_tokens.end() || peerKey.empty() || it->second.key != peerKey)
        return false;
    m_tokens.erase(it);
    return true;
}

}  // namespace QXLAgent

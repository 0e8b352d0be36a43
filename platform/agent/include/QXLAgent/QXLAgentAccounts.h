// The accounts a node checks logins against ("/agent/accounts/account", each
// with "name" and "hash"). Hashes are libsodium's crypto_pwhash_str texts
// (interactive limits); passwords are never stored, logged or put into an
// error text.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace QXL {
class QXLMessageIterator;
}

namespace QXLAgent {

class QXLAgentAccounts {
public:
    // Makes the hash of password; 0, or -1 with the error text.
    static int hashPassword(const std::string& password, std::string& hash);

    // Reads "/agent/accounts" of the configuration at top (absent: no
    // account). -1 with the error text (naming the key) for an entry without
    // a name, with a hash that is not a password hash, or a name given twice;
    // nothing changes then.
    int read(const QXL::QXLMessageIterator& top);

    // Adds name with hash; -1 when the hash is not a password hash or the name is taken.
    int add(const std::string& name, const std::string& hash);

    // True when name is an account and password its password.
    bool check(const std::string& name, const std::string& password) const;

    bool empty() const { return m_hashes.empty(); }
    size_t size() const { return m_hashes.size(); }

private:
    std::map<std::string, std::string> m_hashes;
};

// Logins of peers: a peer that names an account and its password gets a token
// bound to the key it authenticated with; the token is good for that key only.
// At most maxTokens are held (the oldest goes first).
class QXLAgentLogins {
public:
    explicit QXLAgentLogins(QXLAgentAccounts accounts, size_t maxTokens = 1024)
        : m_accounts(std::move(accounts)), m_maxTokens(maxTokens) {}

    // 0 and a new token when name and password are an account's; -1 otherwise
    // (also for an empty peer key).
    int login(const std::string& name, const std::string& password, const std::string& peerKey, std::string& token);
    // True when token was given to peerKey and is still held.
    bool holds(const std::string& token, const std::string& peerKey) const;

private:
    QXLAgentAccounts m_accounts;
    size_t m_maxTokens;
    mutable std::mutex m_mutex;
    std::map<std::string, std::pair<unsigned long long, std::string>> m_tokens;  // token -> (order, peer key)
    unsigned long long m_next = 0;
};

}  // namespace QXLAgent

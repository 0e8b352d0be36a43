// The accounts a node checks logins against ("/agent/accounts/account", each
// with "name" and "hash"). Hashes are libsodium's crypto_pwhash_str texts
// (interactive limits); passwords are never stored, logged or put into an
// error text.
#pragma once

#include <chrono>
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
// It ends at its logout, or once it went unused for the idle limit (24 hours
// by default; every check that holds it is a use). At most maxTokens are held
// (the oldest goes first).
class QXLAgentLogins {
public:
    explicit QXLAgentLogins(QXLAgentAccounts accounts, size_t maxTokens = 1024,
                            std::chrono::seconds idleLimit = std::chrono::hours(24))
        : m_accounts(std::move(accounts)), m_maxTokens(maxTokens), m_idleLimit(idleLimit) {}

    // 0 and a new token when name and password are an account's; -1 otherwise
    // (also for an empty peer key).
    int login(const std::string& name, const std::string& password, const std::string& peerKey, std::string& token);
    // True when token was given to peerKey and is still held (and marks it used).
    bool holds(const std::string& token, const std::string& peerKey) const;
    // Ends token when it was given to peerKey; true when it was held.
    bool logout(const std::string& token, const std::string& peerKey);

private:
    typedef std::chrono::steady_clock Clock;
    struct Held {
        unsigned long long order;
        std::string key;
        Clock::time_point lastUsed;
    };
    QXLAgentAccounts m_accounts;
    size_t m_maxTokens;
    std::chrono::seconds m_idleLimit;
    mutable std::mutex m_mutex;
    mutable std::map<std::string, Held> m_tokens;  // token -> its peer key and use
    unsigned long long m_next = 0;
};

}  // namespace QXLAgent

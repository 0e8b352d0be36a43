// The accounts a node checks logins against ("/agent/accounts/account", each
// with "name" and "hash"). Hashes are libsodium's crypto_pwhash_str texts
// (interactive limits); passwords are never stored, logged or put into an
// error text.
#pragma once

#include <QXL/QXLLoginUse.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

    // True when next has name with the same hash: a login made with name
    // here still stands under next.
    bool keeps(const QXLAgentAccounts& next, const std::string& name) const;

private:
    std::map<std::string, std::string> m_hashes;
};

// Logins of peers: a peer that names an account and its password gets a token
// bound to the key it authenticated with; the token is good for that key only.
// It ends at its logout, once it went unused for the idle limit (24 hours by
// default; every check that holds it is a use), or when a reconfiguration
// removes its account, changes the account's password or no longer lists its
// key. Each peer key holds at most perPeer tokens: a login of a peer at its
// bound ends that peer's least recently used tokens that no running request or
// transfer uses, as many as bring the key below its bound (a reload that
// lowered the bound takes effect at the key's next login); when those in use
// leave no room, the login is refused and nothing ends. Another key's tokens
// are never touched.
class QXLAgentLogins {
public:
    static constexpr size_t DEFAULT_PER_PEER = 256;
    static constexpr size_t MAX_PER_PEER = 65536;

    explicit QXLAgentLogins(QXLAgentAccounts accounts, size_t perPeer = DEFAULT_PER_PEER,
                            std::chrono::seconds idleLimit = std::chrono::hours(24));
    QXLAgentLogins(const QXLAgentLogins&) = delete;
    QXLAgentLogins& operator=(const QXLAgentLogins&) = delete;

    enum { LOGIN_WRONG = -1, LOGIN_FULL = -2 };
    // 0 and a new token when name and password are an account's;
    // LOGIN_WRONG otherwise (also for an empty peer key); LOGIN_FULL, with
    // the error text, when the key holds perPeer tokens and each is in use.
    int login(const std::string& name, const std::string& password, const std::string& peerKey, std::string& token);

    // A use of a token by a running request or transfer: while one lives,
    // the token is not ended to make room for another login of its key. Its
    // start and its end are uses of the token; ended() once the token ended
    // all the same. It may outlive the logins.
    typedef QXL::QXLLoginUseSP Use;
    // A use of token when it was given to peerKey and is still held; null
    // otherwise.
    Use use(const std::string& token, const std::string& peerKey);
    // True when token was given to peerKey and is still held (and marks it used).
    bool holds(const std::string& token, const std::string& peerKey);
    // Ends token when it was given to peerKey; true when it was held.
    bool logout(const std::string& token, const std::string& peerKey);

    // From the next login and check on: the accounts, the peer keys whose
    // tokens stand, and the bound per key. Ends every token whose account is
    // gone or has another password now, or whose key is not in peerKeys; the
    // number of tokens ended. Uses running on an ended token keep nothing.
    size_t reconfigure(QXLAgentAccounts accounts, const std::vector<std::string>& peerKeys, size_t perPeer);

    // Tokens held for peerKey now.
    size_t held(const std::string& peerKey) const;

    // Why token of peerKey ended, when it ended for a reason its peer cannot
    // know (pushed out by newer logins, unused too long, its account removed
    // or given another password, its key no longer listed) within the idle
    // limit; "" otherwise (never
    // given, logged out, or ended longer ago). Each key's last perPeer
    // endings are remembered.
    std::string endedWhy(const std::string& token, const std::string& peerKey) const;

private:
    typedef std::chrono::steady_clock Clock;
    struct Held {
        std::string key;
        std::string account;
        unsigned long long lastUse = 0;  // the order of uses: the least recently used has the lowest
        Clock::time_point lastUsed;
        int running = 0;                 // uses running now
    };
    struct Ended {
        std::string key;
        std::string why;
        unsigned long long order = 0;  // the order of endings
        Clock::time_point at;
    };
    struct Table {
        mutable std::mutex mutex;
        std::map<std::string, Held> tokens;  // token -> its peer key, account and use
        std::map<std::string, Ended> ended;  // token -> why it ended; at most perPeer per key
        unsigned long long uses = 0;
        unsigned long long endings = 0;
        void touch(Held& held);
        void endUse(const std::string& token);
        bool holds(const std::string& token) const;
    };
    // Ends the token at it, remembering why; the table's mutex held.
    void endLocked(std::map<std::string, Held>::iterator it, const std::string& why);
    // The held entry of token for peerKey, or null; an expired one is ended.
    Held* findLocked(const std::string& token, const std::string& peerKey);
    // Makes room for one more token of peerKey; false when each one it holds is in use.
    bool roomLocked(const std::string& peerKey);

    std::shared_ptr<const QXLAgentAccounts> m_accounts;  // replaced whole, under the table's mutex
    size_t m_perPeer;
    std::chrono::seconds m_idleLimit;
    std::shared_ptr<Table> m_table;  // shared with the uses, which may outlive this
};

}  // namespace QXLAgent

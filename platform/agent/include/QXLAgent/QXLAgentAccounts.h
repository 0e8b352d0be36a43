// The accounts a node checks logins against ("/agent/accounts/account", each
// with "name" and "hash"). Hashes are libsodium's crypto_pwhash_str texts
// (interactive limits); passwords are never stored, logged or put into an
// error text.
#pragma once

#include <map>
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

}  // namespace QXLAgent

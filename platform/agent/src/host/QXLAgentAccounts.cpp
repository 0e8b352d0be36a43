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

}  // namespace QXLAgent

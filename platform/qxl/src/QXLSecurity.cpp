/*
 * Decides whether the client a thread acts for holds a numbered right. QXLClientScope puts that
 * client in thread-local state for its lifetime and restores the previous one when it is
 * destroyed, so scopes nest. With no scope active, the client is local. The rights themselves are
 * one process-wide QXLRights, read from /agent/rights by fromConfiguration and kept behind
 * rightsMutex through setAccessRights and getAccessRights. QXLAccessChecker checks a right for its
 * client against a snapshot of those rights, and Security::can does this for the current thread's
 * client.
 */
#include <QXL/QXLSecurity.h>

#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

#include <cctype>
#include <mutex>

namespace QXL {

namespace {

// Tells "no scope active" apart from a scope that holds some identity; current() falls back to
// QXLClientIdentity::local() when this is false.
thread_local bool t_hasClient = false;
thread_local QXLClientIdentity t_client;

std::mutex rightsMutex;

// Built on first use; setAccessRights and getAccessRights reach it only while holding rightsMutex.
QXLRights& processRights()
{
    static QXLRights rights;
    return rights;
}

// A list of right numbers: decimal numbers separated by blanks or commas.
bool parseRights(const std::string& text, std::set<int>& rights)
{
    // Numbers are gathered in a local set and swapped in only on success, so a bad list leaves
    // rights unchanged. For example, "1, 2 3,1" gives {1,2,3}, with the duplicate collapsed, and
    // an empty text gives an empty set. "1-2", or a number too large for int, returns false.
    std::set<int> read;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        int right = 0;
        if (end == i || !strToInt(text.substr(i, end - i), right))
            return false;
        read.insert(right);
        i = end;
    }
    rights.swap(read);
    return true;
}

}  // namespace

std::string QXLClientIdentity::toString() const
{
    return m_peer ? "peer " + m_node.toString() : std::string("local");
}

// The outer client is saved so that the destructor can restore it; nested scopes then unwind in
// reverse order.
QXLClientScope::QXLClientScope(const QXLClientIdentity& client) : m_previous(t_client), m_hadPrevious(t_hasClient)
{
    t_client = client;
    t_hasClient = true;
}

QXLClientScope::~QXLClientScope()
{
    t_client = m_previous;
    t_hasClient = m_hadPrevious;
}

QXLClientIdentity QXLClientScope::current()
{
    return t_hasClient ? t_client : QXLClientIdentity::local();
}

// A local client has every right unless a local list was set, in which case only the listed rights
// count. A peer has only the rights listed for its node, and none if its node is not listed.
bool QXLRights::allows(const QXLClientIdentity& client, int right) const
{
    if (client.isLocal())
        return !m_localRestricted || m_local.count(right) != 0;
    auto it = m_peers.find(client.node());
    return it != m_peers.end() && it->second.count(right) != 0;
}

// Builds a new QXLRights and assigns it to rights only at the end, so any error returns -1 with
// rights untouched.
int QXLRights::fromConfiguration(const QXLMessageIterator& top, QXLRights& rights)
{
    QXLMessageIterator it(top);
    it.reset();
    QXLRights read;
    // A configuration with no /agent/rights section is not an error: rights becomes a
    // default-constructed QXLRights.
    if (it.enterChild(std::string("agent")) != 0 || it.enterChild(std::string("rights")) != 0) {
        rights = read;
        return 0;
    }
    std::string text;
    // Once a 'local' element exists, restrictLocal is called even when its list is empty or has no
    // value.
    if (it.checkChild(std::string("local")) == 0) {
        std::set<int> local;
        // An empty element holds no right.
        if (it.getValue(text, std::string("local")) != 0)
            text.clear();
        if (!parseRights(text, local)) {
            setErrorMessage("The configuration key '/agent/rights/local' is not a list of right numbers");
            return -1;
        }
        read.restrictLocal(local);
    }
    size_t index = 0;
    // Walks every child of /agent/rights and skips those not named 'peer'. index counts only peer
    // elements, from 1, so that error messages can name the offending one.
    for (int more = it.enterFirstChild(); more == 0; more = it.enterNextSibling()) {
        if (it.getName() != "peer")
            continue;
        ++index;
        std::string node;
        QXLEID id;
        // The node must parse as a QXLEID and be valid; a missing value fails here too.
        if (it.getValue(node, std::string("node")) != 0 || id.fromString(node) != 0 || !id.isValid()) {
            setErrorMessage("The configuration key '/agent/rights/peer' number %zu names no node id", index);
            return -1;
        }
        std::set<int> allowed;
        text.clear();
        if (it.getValue(text, std::string("allow")) != 0)
            text.clear();
        if (!parseRights(text, allowed)) {
            setErrorMessage("The configuration key '/agent/rights/peer' number %zu has no list of right numbers "
                            "in 'allow'", index);
            return -1;
        }
        read.allowPeer(id, allowed);
    }
    rights = read;
    return 0;
}

void setAccessRights(const QXLRights& rights)
{
    std::lock_guard<std::mutex> guard(rightsMutex);
    processRights() = rights;
}

// Returns a copy, so the caller uses the rights without holding rightsMutex.
QXLRights getAccessRights()
{
    std::lock_guard<std::mutex> guard(rightsMutex);
    return processRights();
}

// Only rights on this node are known. An invalid node, EID_LOCAL and the local EID all pass the
// first test; any other node fails with -1 before any right is looked at.
int QXLAccessChecker::accessCheck(const QXLEID& node, int right)
{
    if (node.isValid() && node != QXLEID::EID_LOCAL && node != QXLConfiguration::getLocalEID()) {
        setErrorMessage("Rights on the node %s are not known here", node.toString().c_str());
        return -1;
    }
    // Takes a fresh snapshot of the process rights on each check, so a later setAccessRights
    // affects the next check.
    if (!getAccessRights().allows(m_client, right)) {
        setErrorMessage("The client (%s) lacks the right %d", m_client.toString().c_str(), right);
        return -1;
    }
    return 0;
}

int QXLAccessChecker::accessCheck(int right)
{
    return accessCheck(QXLConfiguration::getLocalEID(), right);
}

// Built for the client of the calling thread's innermost QXLClientScope, or for the local client
// when no scope is active.
QXLAccessCheckerSP QXLAccessChecker::getClientContext()
{
    return QXLAccessCheckerSP(new QXLAccessChecker(QXLClientScope::current()));
}

namespace Security {

QXLAccessCheckerSP context()
{
    return QXLAccessChecker::getClientContext();
}

bool can(int right)
{
    // True only when accessCheck returns 0; on a refusal, accessCheck has already set the error
    // message.
    return context()->accessCheck(right) == 0;
}

bool cannot(int right)
{
    return !can(right);
}

}  // namespace Security

}  // namespace QXL

// Reading the agent host's configuration file.
#include <QXLAgent/QXLAgentConfig.h>
#include <QXLAgent/QXLAgentKeys.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace QXLAgent {

namespace {

// Leaves path as it is when it is empty, already absolute, or there is no folder; otherwise joins
// them with one slash. For example, "state" with folder "/etc/qxl" gives "/etc/qxl/state", and
// "state" with folder "." gives "./state".
std::string absolute(const std::string& path, const std::string& folder) {
    if (path.empty() || path[0] == '/' || folder.empty())
        return path;
    return folder + "/" + path;
}

// Reads the configuration file whole: a regular file of at most
// kMaxConfigurationBytes. It is opened without waiting, so a FIFO or a device
// in its place is refused at once instead of holding the reader (a reload
// runs on the thread that also takes the stop signals). st: the file's status.
const off_t kMaxConfigurationBytes = 16 * 1024 * 1024;

// Returns 0 with text holding the whole file, or -1 with the error text set. The file is read into
// a local string and swapped in only at the end, so text is left unchanged on every failure. st is
// filled by fstat before any read, so callers can check the mode afterwards.
int readConfigurationFile(const std::string& path, std::string& text, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        QXL::setErrorMessage("Can't read the configuration '%s': %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    // Closes the descriptor on every return after a successful open, including each early error
    // return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) {
        QXL::setErrorMessage("Can't read the configuration '%s': %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    // Refuses a FIFO, device, socket or directory before any read, so the non-blocking open never
    // leads to a read of anything but a regular file.
    if (!S_ISREG(st.st_mode)) {
        QXL::setErrorMessage("The configuration '%s' is not a regular file", path.c_str());
        return -1;
    }
    // Refuses a file that is already too large before reading any of it.
    if (st.st_size > kMaxConfigurationBytes) {
        QXL::setErrorMessage("The configuration '%s' is larger than %lld bytes", path.c_str(),
                             static_cast<long long>(kMaxConfigurationBytes));
        return -1;
    }
    std::string read;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried, not reported as an error.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            QXL::setErrorMessage("Can't read the configuration '%s': %s", path.c_str(), std::strerror(errno));
            return -1;
        }
        if (got == 0)
            break;
        read.append(buffer, static_cast<size_t>(got));
        // Checked again while reading because the file may grow after fstat. The loop stops at the
        // first chunk that passes the bound, so at most the bound plus one 64 KiB buffer is ever
        // held.
        if (read.size() > static_cast<size_t>(kMaxConfigurationBytes)) {
            QXL::setErrorMessage("The configuration '%s' is larger than %lld bytes", path.c_str(),
                                 static_cast<long long>(kMaxConfigurationBytes));
            return -1;
        }
    }
    text.swap(read);
    return 0;
}

// Overloads chosen by readBounded's T, so one template serves both int and long long keys.
bool parseNumber(const std::string& text, int& number) { return QXL::strToInt(text, number); }
bool parseNumber(const std::string& text, long long& number) { return QXL::strToLonglong(text, number); }

// Reads an optional integer key within [low, high]; -1 with the error text
// when it is present and bad.
template <class T>
int readBounded(const QXL::QXLMessageIterator& it, const char* key, T low, T high, T& value) {
    // An absent key returns 0 and leaves value untouched, so the caller's default stays in place.
    std::string text;
    if (it.readString(key, text) != 0)
        return 0;
    T number = 0;
    // A text that does not parse, or a number outside [low, high], is refused and value is left
    // untouched. For example, "/agent/workers" set to "2" is below 4 and yields "must be a number
    // from 4 to 256".
    if (!parseNumber(text, number) || number < low || number > high) {
        QXL::setErrorMessage("The configuration key '%s' must be a number from %s to %s", key,
                             std::to_string(low).c_str(), std::to_string(high).c_str());
        return -1;
    }
    value = number;
    return 0;
}

// The "plugin" children of /agent/load, in order; -1 with the error text for an
// empty one.
int readPlugIns(const QXL::QXLMessageIterator& top, std::vector<std::string>& files) {
    // Works on a copy reset to the root, so the caller's iterator keeps its position. A file with
    // no /agent/load gives no plug-ins and no error.
    QXL::QXLMessageIterator it(top);
    it.reset();
    if (it.enterChild(std::string("agent")) != 0 || it.enterChild(std::string("load")) != 0)
        return 0;
    // A zero return means a child was entered. Children not named "plugin" are skipped, and files
    // are kept in file order, duplicates included.
    for (int more = it.enterFirstChild(); more == 0; more = it.enterNextSibling()) {
        if (it.getName() != "plugin")
            continue;
        std::string file;
        if (it.getValue(file) != 0 || file.empty()) {
            QXL::setErrorMessage("The configuration key '/agent/load/plugin' names no file");
            return -1;
        }
        files.push_back(file);
    }
    return 0;
}

// The backup storage of this node: /agent/backups/storage (the default
// folder) and the repeated /agent/backups/root (where custom locations may lie).
int readBackups(const QXL::QXLMessageIterator& top, QXLAgentConfig& out) {
    // The return value is ignored, so backupStorage stays as it was when the key is absent.
    top.readString("/agent/backups/storage", out.backupStorage);
    QXL::QXLMessageIterator it(top);
    it.reset();
    if (it.enterChild(std::string("agent")) != 0 || it.enterChild(std::string("backups")) != 0)
        return 0;
    for (int more = it.enterFirstChild(); more == 0; more = it.enterNextSibling()) {
        if (it.getName() != "root")
            continue;
        std::string folder;
        if (it.getValue(folder) != 0 || folder.empty()) {
            QXL::setErrorMessage("The configuration key '/agent/backups/root' names no folder");
            return -1;
        }
        out.backupRoots.push_back(folder);
    }
    return 0;
}

// Reads /agent/peers. Error texts name keys, never values: the element holds
// a secret key.
int readPeers(const QXL::QXLMessageIterator& top, QXLAgentPeerConfig& out) {
    // A file without /agent/peers returns 0 and leaves both keys empty. Once the element exists,
    // the key pair below is required.
    QXL::QXLMessageIterator it(top);
    it.reset();
    if (it.enterChild(std::string("agent")) != 0 || it.enterChild(std::string("peers")) != 0)
        return 0;
    std::string listen;
    // listen is optional. When it is given, an empty result from tcpEndpointOf counts as a text
    // that does not parse.
    if (it.getValue(listen, std::string("listen")) == 0 && (out.listen = tcpEndpointOf(listen)).empty()) {
        QXL::setErrorMessage("The configuration key '/agent/peers/listen' is not PORT, HOST:PORT or [IPV6]:PORT");
        return -1;
    }
    const bool hasPublic = it.getValue(out.publicKey, std::string("public_key")) == 0;
    const bool hasSecret = it.getValue(out.secretKey, std::string("secret_key")) == 0;
    // Both keys must be present and pass isCurveKey. The message names only the keys, never what
    // they hold.
    if (!hasPublic || !hasSecret || !isCurveKey(out.publicKey) || !isCurveKey(out.secretKey)) {
        QXL::setErrorMessage("The configuration keys '/agent/peers/public_key' and '/agent/peers/secret_key' must "
                             "hold this agent's key pair (40 characters each, as 'qxlctl --keygen' makes them)");
        return -1;
    }
    // The public key must be the one derived from the secret key, so a pair mixed from two key
    // sets is refused.
    if (curvePublicKeyOf(out.secretKey) != out.publicKey) {
        QXL::setErrorMessage("The configuration key '/agent/peers/public_key' is not the public key of "
                             "'/agent/peers/secret_key'");
        return -1;
    }
    for (int more = it.enterFirstChild(); more == 0; more = it.enterNextSibling()) {
        if (it.getName() != "peer")
            continue;
        QXLAgentPeer peer;
        std::string node, address;
        it.getValue(node, std::string("node"));
        it.getValue(address, std::string("address"));
        const bool keyGiven = it.getValue(peer.publicKey, std::string("public_key")) == 0;
        // Position of this peer, counting from 1. Any rejected peer ends the read, so this is also
        // the number of the "peer" element.
        const size_t index = out.peers.size() + 1;
        // out.find searches only the peers accepted so far, which is how a node listed twice is
        // caught on its second entry.
        if (peer.node.fromString(node) != 0 || !peer.node.isValid() || out.find(peer.node) != nullptr) {
            QXL::setErrorMessage("The configuration key '/agent/peers/peer' number %zu names no node id, or one "
                                 "named before", index);
            return -1;
        }
        if ((peer.endpoint = tcpEndpointOf(address)).empty()) {
            QXL::setErrorMessage("The configuration key '/agent/peers/peer' number %zu has no address as PORT, "
                                 "HOST:PORT or [IPV6]:PORT", index);
            return -1;
        }
        if (!keyGiven) {
            QXL::setErrorMessage("The configuration key '/agent/peers/peer' number %zu has no public key", index);
            return -1;
        }
        if (!isCurveKey(peer.publicKey)) {
            // Reports only the key's length, keeping to the rule above of naming keys and never
            // values.
            QXL::setErrorMessage("The configuration key '/agent/peers/peer' number %zu has a public key that does not "
                                 "read as one (%zu characters; a key has 40, as 'qxlctl --keygen' makes them)",
                                 index, peer.publicKey.size());
            return -1;
        }
        // A key names one peer: the dispatcher finds the sender by its key, so
        // a second entry with it would run one peer's requests as the other's.
        for (size_t earlier = 0; earlier < out.peers.size(); ++earlier)
            if (out.peers[earlier].publicKey == peer.publicKey) {
                // Both numbers count from 1 among the listed peers. The node ids are printed, but
                // the shared key is not.
                QXL::setErrorMessage("The configuration keys '/agent/peers/peer' number %zu (node %s) and number %zu "
                                     "(node %s) list one public key: each peer has a key of its own",
                                     earlier + 1, out.peers[earlier].node.toString().c_str(), index,
                                     peer.node.toString().c_str());
                return -1;
            }
        out.peers.push_back(peer);
    }
    return 0;
}

// Reads /agent/grants into out.grants: each grant names a listed peer's node
// and an operator, and optionally its commands.
int readGrants(const QXL::QXLMessageIterator& top, QXLAgentPeerConfig& out) {
    // Must run after readPeers, because each grant's node is checked against out.peers. loadText
    // calls them in that order.
    QXL::QXLMessageIterator it(top);
    it.reset();
    if (it.enterChild(std::string("agent")) != 0 || it.enterChild(std::string("grants")) != 0)
        return 0;
    for (int more = it.enterFirstChild(); more == 0; more = it.enterNextSibling()) {
        if (it.getName() != "grant")
            continue;
        QXLAgentGrant grant;
        std::string node;
        it.getValue(node, std::string("node"));
        it.getValue(grant.target, std::string("operator"));
        const size_t index = out.grants.size() + 1;
        // A grant may only name a node that is already in out.peers. A valid node id that is not
        // listed is refused.
        if (grant.node.fromString(node) != 0 || !grant.node.isValid() || out.find(grant.node) == nullptr) {
            QXL::setErrorMessage("The configuration key '/agent/grants/grant' number %zu names no listed peer's "
                                 "node ('/agent/peers/peer')", index);
            return -1;
        }
        bool emptyCommand = false;
        // A separate copy of the iterator walks the grant's children, so it stays on the grant for
        // the sibling walk.
        QXL::QXLMessageIterator commands(it);
        for (int more = commands.enterFirstChild(); more == 0; more = commands.enterNextSibling()) {
            std::string name;
            if (commands.getName() != "command")
                continue;
            commands.getValue(name);
            // Any empty command marks the whole grant as bad. Non-empty names are still collected
            // but are thrown away with it.
            emptyCommand = emptyCommand || name.empty();
            grant.commands.push_back(name);
        }
        // A grant with no command children is accepted; granted() treats an empty list as allowing
        // every command.
        if (grant.target.empty() || emptyCommand) {
            QXL::setErrorMessage("The configuration key '/agent/grants/grant' number %zu names no operator, or an "
                                 "empty command", index);
            return -1;
        }
        out.grants.push_back(grant);
    }
    return 0;
}

// A numeric IPv4 or IPv6 address (no name: the simulated host resolves none).
bool isNumericAddress(const std::string& text, bool* unspecifiedOrMulticast = nullptr) {
    // Sixteen bytes hold an IPv6 address. For IPv4 only the first four are filled and checked.
    unsigned char bytes[16] = {};
    const bool v4 = ::inet_pton(AF_INET, text.c_str(), bytes) == 1;
    if (!v4 && ::inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return false;
    if (unspecifiedOrMulticast != nullptr) {
        bool zero = true;
        for (size_t i = 0; i < (v4 ? 4u : 16u); ++i)
            zero = zero && bytes[i] == 0;
        *unspecifiedOrMulticast = zero || (v4 ? (bytes[0] & 0xF0) == 0xE0 : bytes[0] == 0xFF);
    }
    return true;
}

// "/agent/simulator/...": the simulated host's listen address and peer list.
int readSimulator(const QXL::QXLMessageIterator& it, QXLAgentConfig& out) {
    bool unusable = false;
    if (it.readString("/agent/simulator/listen", out.simulatorListen) == 0 &&
        (!isNumericAddress(out.simulatorListen, &unusable) || unusable)) {
        QXL::setErrorMessage("The configuration key '/agent/simulator/listen' is not one address a host can listen on");
        return -1;
    }
    if (it.readString("/agent/simulator/peers", out.simulatorPeers) != 0)
        return 0;
    size_t at = 0, items = 0;
    const std::string& list = out.simulatorPeers;
    while (at <= list.size()) {
        const size_t end = std::min(list.find(',', at), list.size());
        std::string item = list.substr(at, end - at);
        // Trims blanks and tabs on both sides. An item that is all blanks becomes empty: the first
        // erase removes everything, and npos + 1 wraps to 0.
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        at = end + 1;
        if (item.empty())
            continue;
        ++items;
        // Without a slash, substr(0, npos) takes the whole item as the address.
        const size_t slash = item.find('/');
        bool good = isNumericAddress(item.substr(0, slash));
        if (good && slash != std::string::npos) {
            const std::string bits = item.substr(slash + 1);
            // The prefix may be at most 32 for IPv4 and 128 when the item holds a colon. Limiting
            // it to three digits keeps stoul in range; for example "fd00::/129" is refused.
            const unsigned most = item.find(':') == std::string::npos ? 32 : 128;
            good = !bits.empty() && bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos &&
                   static_cast<unsigned>(std::stoul(bits)) <= most;
        }
        if (!good) {
            QXL::setErrorMessage("The configuration key '/agent/simulator/peers' holds an item that is not an "
                                 "address or an address/prefix range: %s", item.c_str());
            return -1;
        }
    }
    // A key that holds only commas or blanks lists nothing and is refused.
    if (items == 0) {
        QXL::setErrorMessage("The configuration key '/agent/simulator/peers' lists no address");
        return -1;
    }
    return 0;
}

// "/agent/shares/...": the share backend and its settings.
int readShares(const QXL::QXLMessageIterator& it, QXLAgentShareConfig& out) {
    // The backend is optional. When absent, out.backend keeps whatever value it had.
    if (it.readString("/agent/shares/backend", out.backend) == 0 && out.backend != "smb" && out.backend != "local") {
        QXL::setErrorMessage("The configuration key '/agent/shares/backend' must be 'smb' or 'local'");
        return -1;
    }
    it.readString("/agent/shares/state", out.state);
    // The port must be 1–65535 and the timeout 1–3600. The first bad key stops the checks, leaving
    // its error text in place.
    return readBounded(it, "/agent/shares/port", 1, 65535, out.port) != 0 ||
                   readBounded(it, "/agent/shares/timeout", 1, 3600, out.timeoutS) != 0
               ? -1
               : 0;
}

// The children of /agent/programs: each names a program by its element name
// and holds the file to run for it.
int readPrograms(const QXL::QXLMessageIterator& top, std::map<std::string, std::string>& programs) {
    // The element name becomes the program name. A name holding '/' is refused, and a later entry
    // with the same name replaces the earlier one in the map.
    QXL::QXLMessageIterator it(top);
    it.reset();
    if (it.enterChild(std::string("agent")) != 0 || it.enterChild(std::string("programs")) != 0)
        return 0;
    for (int more = it.enterFirstChild(); more == 0; more = it.enterNextSibling()) {
        std::string file;
        const std::string name = it.getName();
        if (name.empty() || name.find('/') != std::string::npos || it.getValue(file) != 0 || file.empty()) {
            QXL::setErrorMessage("The configuration key '/agent/programs' has an entry that names no program file");
            return -1;
        }
        programs[name] = file;
    }
    return 0;
}

// Takes /agent/peers/secret_key, and the accounts' password hashes
// (/agent/accounts), out of the tree the operators are given: every one of
// them, under every "agent" and "peers" (a file written by hand may hold one
// twice; the host reads the first, the others are secrets all the same).
void dropSecretKey(QXL::QXLMessage& message) {
    // Matches an element whose id is 0 and whose name is the one given.
    const auto named = [](const QXL::QXLMessageIterator& it, const char* name) {
        return it.getID() == 0 && it.getName() == name;
    };
    std::unique_ptr<QXL::QXLMessageIterator> agent(message.createIterator());
    for (int more = agent->enterFirstChild(); more == 0; more = agent->enterNextSibling()) {
        if (!named(*agent, "agent"))
            continue;
        // Removes accounts under every "agent" element, not only the first, so no copy of the
        // hashes stays in the tree.
        agent->removeChildren(std::string("accounts"));
        QXL::QXLMessageIterator peers(*agent);
        // Each "peers" child of each "agent" loses its secret_key children.
        for (int inner = peers.enterFirstChild(); inner == 0; inner = peers.enterNextSibling())
            if (named(peers, "peers"))
                peers.removeChildren(std::string("secret_key"));
    }
}

// The "/agent" keys a running agent takes on a reload (every other one needs
// a restart): access, the log level, the events file's bound. Anything added
// to "/agent" needs a restart unless it is named here and the reload applies it.
bool isReloadable(const std::string& key) {
    // Matched as exact text. A child key of an entry, such as "/agent/log/file" or
    // "/agent/peers/listen", is not reloadable unless it is listed itself.
    static const char* const keys[] = {"/agent/accounts", "/agent/logins",    "/agent/grants",
                                       "/agent/rights",   "/agent/peers/peer", "/agent/log/level",
                                       "/agent/events_limit"};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// The text of the elements of tree under /agent (and under /agent/peers and
// /agent/log, whose children differ in what a reload takes) by key, in the
// file's order: what a reload compares.
void agentKeyTexts(const QXL::QXLMessage* tree, std::vector<std::pair<std::string, std::string>>& out) {
    // A null tree adds nothing, so every key on the other side counts as changed.
    if (tree == nullptr)
        return;
    const auto add = [&out](const std::string& key, const QXL::QXLMessageIterator& at) {
        // Each element is written into a fresh message of its own, holding its value and children,
        // so its text does not depend on where it sits in the file.
        MessageSP copy = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> to(copy->createIterator());
        std::string value;
        if (at.hasValue() && at.getValue(value) == 0)
            to->putValue(value);
        to->copyChildrenFrom(at);
        const std::string text = copy->toString();
        for (auto& entry : out)
            if (entry.first == key) {
                // Repeated elements are joined in file order, so reordering two of them changes
                // the text.
                entry.second += text;  // a repeated element
                return;
            }
        out.emplace_back(key, text);
    };
    QXL::QXLMessageIterator it(tree);
    if (it.enterChild(std::string("agent")) != 0)
        return;
    for (int more = it.enterFirstChild(); more == 0; more = it.enterNextSibling()) {
        const std::string key = "/agent/" + it.getName();
        // peers and log are split one level deeper so that "/agent/peers/peer" and
        // "/agent/log/level" can reload while their sibling keys still need a restart.
        if (key != "/agent/peers" && key != "/agent/log") {
            add(key, it);
            continue;
        }
        QXL::QXLMessageIterator children(it);
        for (int inner = children.enterFirstChild(); inner == 0; inner = children.enterNextSibling())
            add(key + "/" + children.getName(), children);
    }
}

}  // namespace

// A key found on only one side counts as changed, whether added or removed. Reloadable keys are
// never listed. Keys come in the new tree's order first, then those found only in the running
// tree, each once. For example, changing /agent/socket lists "/agent/socket", while changing the
// log level lists nothing.
std::vector<std::string> QXLAgentConfig::restartKeysChangedFrom(const QXLAgentConfig& running) const {
    std::vector<std::pair<std::string, std::string>> now, before;
    agentKeyTexts(tree.get(), now);
    agentKeyTexts(running.tree.get(), before);
    // The operators never see the secret key, so the tree holds none.
    now.emplace_back("/agent/peers/secret_key", peers.secretKey);
    before.emplace_back("/agent/peers/secret_key", running.peers.secretKey);
    std::vector<std::string> changed;
    const auto textIn = [](const std::vector<std::pair<std::string, std::string>>& texts, const std::string& key) {
        for (const auto& entry : texts)
            if (entry.first == key)
                return &entry.second;
        return static_cast<const std::string*>(nullptr);
    };
    // Walking both sides catches keys that were removed as well as keys that were added.
    for (const auto* side : {&now, &before})
        for (const auto& entry : *side) {
            const std::string* here = textIn(now, entry.first);
            const std::string* there = textIn(before, entry.first);
            const bool differs = here == nullptr || there == nullptr || *here != *there;
            if (differs && !isReloadable(entry.first) &&
                std::find(changed.begin(), changed.end(), entry.first) == changed.end())
                changed.push_back(entry.first);
        }
    return changed;
}

// True at the first grant that matches both node and operator and either lists the command or
// lists no commands at all.
bool QXLAgentPeerConfig::granted(const QXL::QXLEID& node, const std::string& target,
                                 const std::string& command) const {
    for (const QXLAgentGrant& grant : grants)
        if (grant.node == node && grant.target == target &&
            (grant.commands.empty() ||
             std::find(grant.commands.begin(), grant.commands.end(), command) != grant.commands.end()))
            return true;
    return false;
}

// Linear search that returns the first match. The pointer stays valid only while peers is
// unchanged.
const QXLAgentPeer* QXLAgentPeerConfig::find(const QXL::QXLEID& node) const {
    for (const QXLAgentPeer& peer : peers)
        if (peer.node == node)
            return &peer;
    return nullptr;
}

int QXLAgentConfig::load(const std::string& path) {
    std::string text;
    struct stat st;
    if (readConfigurationFile(path, text, st) != 0)
        return -1;
    const size_t slash = path.rfind('/');
    // Folder of the file: "/etc/qxl/agent.conf" gives "/etc/qxl", "/agent.conf" gives "/", and
    // "agent.conf" gives ".".
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
    QXLAgentConfig out;
    // Parses into a local object, so *this is unchanged if parsing or the mode checks below fail.
    if (out.loadText(text, folder) != 0)
        return -1;
    // Any group or other permission bit refuses the file; for example, mode 0640 has 040 set and
    // is refused while 0600 passes.
    if (out.peers.hasKeys() && (st.st_mode & 077) != 0) {
        QXL::setErrorMessage("The configuration '%s' holds a secret key: only its owner may read it (chmod 600)",
                             path.c_str());
        return -1;
    }
    if (!out.accounts.empty() && (st.st_mode & 077) != 0) {
        QXL::setErrorMessage("The configuration '%s' holds password hashes: only its owner may read it (chmod 600)",
                             path.c_str());
        return -1;
    }
    *this = std::move(out);
    return 0;
}

// Reads only the socket and events paths for a client, without the validation or permission checks
// of load. A missing key gives an empty path; a key that is present is made relative to the file's
// folder.
int QXLAgentConfig::readClientPaths(const std::string& path, std::string& socketPath, std::string& eventsPath) {
    std::string text;
    struct stat st;
    if (readConfigurationFile(path, text, st) != 0)
        return -1;
    MessageSP message = newMessage();
    if (message->load(text, 0) != 0) {
        const std::string why = QXL::getErrorMessage();
        QXL::setErrorMessage("The configuration '%s' is not a readable message (%s): give the agent's socket with "
                             "--socket PATH", path.c_str(), why.c_str());
        return -1;
    }
    std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
    std::string socket, events;
    it->readString("/agent/socket", socket);
    it->readString("/agent/events", events);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
    socketPath = socket.empty() ? socket : absolute(socket, folder);
    eventsPath = events.empty() ? events : absolute(events, folder);
    return 0;
}

// Checks run in a fixed order and the first failure leaves its error text. Peers are read before
// grants because grants look up peers, and the node id check waits until peer keys are known.
// Secrets are dropped and paths made absolute only after everything has passed, and *this is
// replaced last.
int QXLAgentConfig::loadText(const std::string& text, const std::string& folder) {
    MessageSP message = newMessage();
    if (message->load(text, 0) != 0) {
        const std::string why = QXL::getErrorMessage();
        QXL::setErrorMessage("The configuration is not a readable message: %s", why.c_str());
        return -1;
    }
    std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
    // A fresh object, so any key that is absent takes the default value, not the value currently
    // in *this.
    QXLAgentConfig out;
    it->readString("/agent/plugins", out.pluginFolder);
    it->readString("/agent/state", out.stateDirectory);
    it->readString("/agent/sdk", out.sdkDirectory);
    it->readString("/agent/log/file", out.logFile);
    it->readString("/agent/events", out.eventsFile);
    if (readPlugIns(*it, out.plugIns) != 0 || readBackups(*it, out) != 0)
        return -1;
    // The socket is the one required path. An absent or empty key is refused.
    if (it->readString("/agent/socket", out.socketPath) != 0 || out.socketPath.empty()) {
        QXL::setErrorMessage("The configuration names no socket ('/agent/socket')");
        return -1;
    }
    std::string node;
    // The node id is optional here. When present it must parse and be valid.
    if (it->readString("/agent/node", node) == 0 && (out.nodeId.fromString(node) != 0 || !out.nodeId.isValid())) {
        QXL::setErrorMessage("The configuration key '/agent/node' is not a node id");
        return -1;
    }
    if (readSimulator(*it, out) != 0 || readShares(*it, out.shares) != 0)
        return -1;
    if (readBounded(*it, "/agent/log/level", 1, 4, out.logLevel) != 0 ||
        readBounded(*it, "/agent/workers", 4, 256, out.workers) != 0 ||
        readBounded(*it, "/agent/transfers/no_progress", 0, 86400, out.stageNoProgress) != 0 ||
        readBounded(*it, "/agent/transfers/idle", 1, 86400, out.transferIdle) != 0 ||
        readBounded(*it, "/agent/transfers/keep_alive", 0, 86400, out.transferKeepAlive) != 0 ||
        readBounded(*it, "/agent/events_limit", QXLAgentEventsFile::MIN_LIMIT, QXLAgentEventsFile::MAX_LIMIT,
                    out.eventsLimit) != 0 ||
        readPeers(*it, out.peers) != 0 || readGrants(*it, out.peers) != 0 ||
        QXL::QXLRights::fromConfiguration(*it, out.rights) != 0 || readPrograms(*it, out.programs) != 0 ||
        out.accounts.read(*it) != 0)
        return -1;
    // loginsPerPeer is a size_t, so it goes through an int. The current value stays when the key
    // is absent.
    int perPeer = static_cast<int>(out.loginsPerPeer);
    if (readBounded(*it, "/agent/logins/per_peer", 1, static_cast<int>(QXLAgentLogins::MAX_PER_PEER), perPeer) != 0)
        return -1;
    out.loginsPerPeer = static_cast<size_t>(perPeer);
    // Once peer keys are configured, this agent must also have a valid node id.
    if (out.peers.hasKeys() && !out.nodeId.isValid()) {
        QXL::setErrorMessage("Peers need this agent's node id ('/agent/node')");
        return -1;
    }
    // Done before the tree is stored, so out.tree never holds the secret key or password hashes
    // that the operators are given.
    dropSecretKey(*message);
    // Made absolute only after validation, so relative paths are read against the configuration
    // file's folder and empty ones stay empty.
    for (std::string* p : {&out.pluginFolder, &out.stateDirectory, &out.sdkDirectory, &out.socketPath, &out.logFile,
                           &out.eventsFile})
        *p = absolute(*p, folder);
    for (std::string& plugIn : out.plugIns)
        plugIn = absolute(plugIn, folder);
    for (auto& program : out.programs)
        program.second = absolute(program.second, folder);
    out.backupStorage = absolute(out.backupStorage, folder);
    out.shares.state = absolute(out.shares.state, folder);
    for (std::string& root : out.backupRoots)
        root = absolute(root, folder);
    out.tree = message;
    *this = std::move(out);
    return 0;
}

}  // namespace QXLAgent

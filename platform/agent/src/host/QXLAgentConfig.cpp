// Reading the agent host's configuration file.
#include <QXLAgent/QXLAgentConfig.h>

#include <QXL/QXLError.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLUtils.h>

#include <memory>

namespace QXLAgent {

namespace {

std::string absolute(const std::string& path, const std::string& folder) {
    if (path.empty() || path[0] == '/' || folder.empty())
        return path;
    return folder + "/" + path;
}

// Reads an optional integer key within [low, high]; -1 with the error text
// when it is present and bad.
int readBounded(const QXL::QXLMessageIterator& it, const char* key, int low, int high, int& value) {
    std::string text;
    if (it.readString(key, text) != 0)
        return 0;
    int number = 0;
    if (!QXL::strToInt(text, number) || number < low || number > high) {
        QXL::setErrorMessage("The configuration key '%s' must be a number from %d to %d", key, low, high);
        return -1;
    }
    value = number;
    return 0;
}

// The "plugin" children of /agent/load, in order; -1 with the error text for an
// empty one.
int readPlugIns(const QXL::QXLMessageIterator& top, std::vector<std::string>& files) {
    QXL::QXLMessageIterator it(top);
    it.reset();
    if (it.enterChild(std::string("agent")) != 0 || it.enterChild(std::string("load")) != 0)
        return 0;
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

}  // namespace

int QXLAgentConfig::load(const std::string& path) {
    std::string text;
    if (QXL::file2str(path, text) != 0) {
        const std::string why = QXL::getErrorMessage();
        QXL::setErrorMessage("Can't read the configuration '%s': %s", path.c_str(), why.c_str());
        return -1;
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
    return loadText(text, folder);
}

int QXLAgentConfig::loadText(const std::string& text, const std::string& folder) {
    MessageSP message = newMessage();
    if (message->load(text, 0) != 0) {
        const std::string why = QXL::getErrorMessage();
        QXL::setErrorMessage("The configuration is not a readable message: %s", why.c_str());
        return -1;
    }
    std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
    QXLAgentConfig out;
    it->readString("/agent/plugins", out.pluginFolder);
    it->readString("/agent/state", out.stateDirectory);
    it->readString("/agent/sdk", out.sdkDirectory);
    it->readString("/agent/log/file", out.logFile);
    it->readString("/agent/events", out.eventsFile);
    if (readPlugIns(*it, out.plugIns) != 0)
        return -1;
    if (it->readString("/agent/socket", out.socketPath) != 0 || out.socketPath.empty()) {
        QXL::setErrorMessage("The configuration names no socket ('/agent/socket')");
        return -1;
    }
    std::string node;
    if (it->readString("/agent/node", node) == 0 && (out.nodeId.fromString(node) != 0 || !out.nodeId.isValid())) {
        QXL::setErrorMessage("The configuration key '/agent/node' is not a node id");
        return -1;
    }
    if (readBounded(*it, "/agent/log/level", 1, 4, out.logLevel) != 0 ||
        readBounded(*it, "/agent/workers", 4, 256, out.workers) != 0)
        return -1;
    for (std::string* p : {&out.pluginFolder, &out.stateDirectory, &out.sdkDirectory, &out.socketPath, &out.logFile,
                           &out.eventsFile})
        *p = absolute(*p, folder);
    for (std::string& plugIn : out.plugIns)
        plugIn = absolute(plugIn, folder);
    out.tree = message;
    *this = std::move(out);
    return 0;
}

}  // namespace QXLAgent

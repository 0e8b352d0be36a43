// Where this agent instance keeps its files and who it is.
//
// The agent host sets these values at start-up, before it loads any plug-in;
// tests set them too. Every value can be read from any thread.
#pragma once

#include <QXL/QXLGUID.h>

#include <string>

namespace QXL {

class QXLInstanceFolders {
public:
    // A path built one name at a time.
    class pathSimple {
    public:
        pathSimple() {}
        explicit pathSimple(const std::string& path) : m_path(path) {}

        // This path with `name` appended as its last component.
        pathSimple leaf(const std::string& name) const;
        const std::string& str() const { return m_path; }
        operator std::string() const { return m_path; }

    private:
        std::string m_path;
    };

    // The agent's plug-in folder: plug-ins keep their data (vocabularies,
    // pictures) in subfolders of it named after themselves. While not set, the
    // environment variable QXL_PLUGINS_DIR when it is not empty, else
    // "/opt/kro/agent/plugins" (so a program run outside the agent host, such
    // as an install helper, finds the same folder).
    static pathSimple plugins();
    // An empty text goes back to the default above.
    static void setPlugins(const std::string& folder);
};

class QXLConfiguration {
public:
    // The environment id of this node (the host). Until set: the empty id.
    static QXLEID getLocalEID();
    static void setLocalEID(const QXLEID& id);
};

// The address at which peers reach this agent, for `peer` (an empty text: any
// peer; this agent has one address for all). 0 with `address` set; non-zero
// with the error text set when no address is configured.
int getConfigAgentAccessAddress(std::string& address, const std::string& peer = std::string());
// Sets the address; an empty text makes it unconfigured again.
void setConfigAgentAccessAddress(const std::string& address);

}  // namespace QXL

// The share backend in an agent configuration file written by
// scripts/agent-prepare or a test: tests whose requests name shares that are
// not meant to be reached ("\\nowhere\share") run the agent with the
// local-folder backend, which reaches no network share.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace qxptest {

// Adds /agent/shares/backend = backend to the configuration file. False when
// the file cannot be read or written or has no agent element.
inline bool nameShareBackend(const std::string& configFile, const std::string& backend)
{
    std::ifstream in(configFile);
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    const std::string agent = "<e name=\"agent\">";
    const size_t at = config.find(agent);
    if (!in || at == std::string::npos)
        return false;
    config.insert(at + agent.size(), "<e name=\"shares\"><e name=\"backend\">" + backend + "</e></e>");
    std::ofstream out(configFile, std::ios::trunc);
    out << config;
    return static_cast<bool>(out);
}

}  // namespace qxptest

// The agent host of a run folder made by scripts/agent-prepare, in this
// process: the plug-ins that its agent.xml names are loaded and served
// through the request dispatcher, as qxlagent serves them, on the simulated
// host of the run folder. Used by the dispatcher fuzz target and the SDK
// failure sweep.
#pragma once

#include "QXPSDK.h"

#include <QXLAgent/QXLAgentConfig.h>
#include <QXLAgent/QXLAgentOperatorDispatcher.h>
#include <QXLAgent/QXLAgentShares.h>

#include <QXL/QXLInstance.h>
#include <QXL/QXLLog.h>
#include <QXL/QXLOperatorHost.h>

#include <tvl_sim_control.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

namespace qxptest {

class InProcessAgentHost {
public:
    // Reads RUN/agent.xml, points the process at the run folder (its share
    // credentials store, the simulated host's state), loads every plug-in and
    // starts their event loop. "" on success, else what failed.
    std::string start(const std::string& run)
    {
        if (config.load(run + "/agent.xml") != 0)
            return "can't read " + run + "/agent.xml";
        ::setenv("QXP_CREDENTIALS_FILE", (run + "/credentials").c_str(), 1);
        ::setenv("TVLSIM_STATE_DIR", config.stateDirectory.c_str(), 1);
        std::signal(SIGPIPE, SIG_IGN);
        QXL::setDebugLevel(0);
        QXL::QXLInstanceFolders::setPlugins(config.pluginFolder);
        if (config.nodeId.isValid())
            QXL::QXLConfiguration::setLocalEID(config.nodeId);
        QXP::SDK.setSearchDirectory(config.sdkDirectory);
        QXLAgent::installShareBackend(config.shares);
        m_host.setConfiguration(config.tree.get());
        QXL::setAgentTransport(std::make_shared<QXL::QXLOperatorHostTransport>(m_host));
        for (const std::string& plugIn : config.plugIns)
            if (m_host.loadPlugIn(plugIn) != 0)
                return "can't load " + plugIn;
        for (const std::string& name : m_host.operatorNames())
            m_host.getOperator(name);
        // The plug-ins have loaded the simulated SDK by now.
        sim = tvlsim::Control::resolve(config.sdkDirectory + "/libtvl_sdk.so.5");
        if (!sim.complete)
            return "can't reach the simulator's control functions";
        m_host.startEventLoop();
        m_dispatcher.reset(new QXLAgent::QXLAgentOperatorDispatcher(m_host));
        return "";
    }

    // Stops the operators (their SDK registrations and subscriptions end), so
    // no delivery thread calls into the product while the process exits.
    ~InProcessAgentHost()
    {
        m_dispatcher.reset();
        m_host.shutdown();
        QXL::setAgentTransport(nullptr);
    }

    QXLAgent::QXLAgentOperatorDispatcher& dispatcher() { return *m_dispatcher; }

    QXLAgent::QXLAgentConfig config;
    tvlsim::Control sim;

private:
    QXL::QXLOperatorHost m_host;
    std::unique_ptr<QXLAgent::QXLAgentOperatorDispatcher> m_dispatcher;
};

}  // namespace qxptest

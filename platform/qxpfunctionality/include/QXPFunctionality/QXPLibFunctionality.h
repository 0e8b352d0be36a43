// The plug-in set's functionality kit: one functional multiplexer per plug-in
// interface. Local libraries register their factories here under the key
// "talvane"; the agent side creates functionals through them. One kit per
// process, built on the first kit() and shared by every library of the process.
#pragma once

#include <QXL/QXLFunctional.h>

#include <boost/shared_ptr.hpp>

namespace QXP {

// The interfaces are completed in their own headers; the kit needs only their names.
class QXPEnvM;
class QXPComputerM;
class QXPProcessMonitor;
class QXPNetworkM;
class QXPDevM;
class QXPSampleM;

class QXPLibFunctionality : public QXL::QXLFunctionality<QXPLibFunctionality> {
public:
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPEnvM>>* getQXPEnvMMultiplexer() { return &m_envM; }
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPComputerM>>* getQXPComputerMMultiplexer() { return &m_computerM; }
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPProcessMonitor>>* getQXPProcessMonitorMultiplexer()
    {
        return &m_processMonitor;
    }
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPNetworkM>>* getQXPNetworkMMultiplexer() { return &m_networkM; }
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPDevM>>* getQXPDevMMultiplexer() { return &m_devM; }
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPSampleM>>* getQXPSampleMMultiplexer() { return &m_sampleM; }

private:
    // Built in this order, destroyed in reverse (the sample manager's first).
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPEnvM>> m_envM;
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPComputerM>> m_computerM;
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPProcessMonitor>> m_processMonitor;
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPNetworkM>> m_networkM;
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPDevM>> m_devM;
    QXL::QXLFunctionalMultiplexer<boost::shared_ptr<QXPSampleM>> m_sampleM;
};

}  // namespace QXP

// The kit object lives in libQXPFunctionality, so every library reaches the same one.
extern template class QXL::QXLFunctionality<QXP::QXPLibFunctionality>;

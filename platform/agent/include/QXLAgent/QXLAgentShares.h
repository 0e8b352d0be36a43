// The process-wide share backend of an agent host, chosen by its
// configuration ("/agent/shares/..."). Installed before any plug-in loads and
// before the host starts threads: every share address the plug-ins use (the
// templates storage, share images, "check_share") goes through it.
// Header-only, so that only programs that link libQXPFunctionality include it.
#pragma once

#include <QXLAgent/QXLAgentConfig.h>

#include <QXPFunctionality/QXPShareConnection.h>

#include <memory>

namespace QXLAgent {

inline void installShareBackend(const QXLAgentShareConfig& shares) {
    if (shares.backend == "local") {
        QXP::QXPShareConnection::setBackend(std::make_shared<QXP::QXPLocalShareBackend>());
        return;
    }
    QXP::QXPSmbShareBackend::Options options;
    options.port = static_cast<uint16_t>(shares.port);
    options.timeoutMs = shares.timeoutS * 1000;
    options.stateDir = shares.state;
    QXP::QXPShareConnection::setBackend(std::make_shared<QXP::QXPSmbShareBackend>(options));
}

}  // namespace QXLAgent

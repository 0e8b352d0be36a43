#include <QXPFunctionality/QXPEnvMAgent.h>

namespace QXP {

const char* const QXPEnvMAgent::TARGET = "qxpenvm";

QXPEnvMAgent::QXPEnvMAgent(const QXL::QXLEID& node, QXL::QXLAccessProviderSP access)
    : QXL::QXLEnvMAgentT<QXPEnvMAgent>(node, access, TARGET)
{
}

QXPEnvMAgent::~QXPEnvMAgent() = default;

}  // namespace QXP

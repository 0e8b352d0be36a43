/*
 * Sets up the VM-to-VM fixture on the simulated SDK and the helpers its tests call. SetUp runs the
 * base fixture, raises the debug level, creates the simulated server "peer", opens a session on it
 * and records the peer's session id and port. TearDown undoes these in reverse order. toPeer turns
 * the recorded id and port into options aimed at the peer. serializer and deserializer build local
 * parties and run their "v2v" sync stage, and the last three helpers ask the peer or the local
 * server about a VM.
 */
#include "v2v_support.h"

#include "QXPServer.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include "../support/vm_state.h"

namespace V2VTest {

std::string caseUuid(int index)
{
    char text[64];
    // The index fills the last two digits; for example, 7 makes the id end in 0207.
    std::snprintf(text, sizeof text, "{7a7a7a7a-0000-4000-8000-0000000002%02d}", index);
    return text;
}

void V2VTest::SetUp()
{
    ::EnvLifeTest::EnvLifeTest::SetUp();
    // Saved so TearDown can restore the level for later tests.
    m_debugLevel = QXL::debugLevel();
    QXL::setDebugLevel(QXL::LOG_DEBUG);  // the stages' level-4 lines are looked at
    ASSERT_EQ(0, sim().CreateServer("peer", nullptr));
    TVL_HANDLE session = nullptr;
    ASSERT_EQ(0, sim().OpenSession("peer", &session));
    m_peer = boost::make_shared<QXP::QXPServer>(QXP::QXPHandle::create(session, false));
    // The zeroed buffer and a length of its full size let m_peerSession take a terminated string
    // whenever the id is shorter than 64 bytes.
    char id[64] = {};
    uint32_t length = sizeof id;
    ASSERT_EQ(0, sim().GetSessionId(session, id, &length));
    m_peerSession = id;
    ASSERT_EQ(0, sim().GetServerPort("peer", &m_peerPort));
}

void V2VTest::TearDown()
{
    // The peer's server object is released before the debug level is restored and the base fixture
    // tears down.
    m_peer.reset();
    QXL::setDebugLevel(m_debugLevel);
    ::EnvLifeTest::EnvLifeTest::TearDown();
}

QXP::QXPV2VMigrateOptions V2VTest::toPeer(int mode, bool second) const
{
    QXP::QXPV2VMigrateOptions options;
    options.host = "127.0.0.1";
    options.port = m_peerPort;
    options.sessionId = m_peerSession;
    // A negative mode leaves mode not given, while the second flag is always given, even when
    // false.
    if (mode >= 0)
        options.mode.set(mode);
    options.flag2.set(second);
    return options;
}

SerializerSP V2VTest::serializer(const std::string& uuid)
{
    SerializerSP party(new QXP::QXPMigrateSerializerLocalPrototype(QXL::QXLAccessProviderSP()));
    boost::shared_ptr<QXL::QXLMigrateV2VSerializerParams> params;
    // An empty uuid leaves params null, so init gets no haul parameters; init must run before
    // sync.
    if (!uuid.empty()) {
        params.reset(new QXL::QXLMigrateV2VSerializerParams);
        params->eid = eid(uuid.c_str());
    }
    party->init(QXL::QXLConnectionInfoSP(), params);
    party->sync(progress, "v2v");
    return party;
}

DeserializerSP V2VTest::deserializer()
{
    DeserializerSP party(new QXP::QXPMigrateDeserializerLocalPrototype(QXL::QXLAccessProviderSP()));
    party->sync(progress, "v2v");
    return party;
}

long long V2VTest::peerReceivedFlags() const
{
    uint32_t flags = 0;
    // The flags widen to long long, so -1 can never equal any 32-bit flag value that the peer
    // reports.
    return sim().GetLastMigrationFlags("peer", &flags) == 0 ? static_cast<long long>(flags) : -1;
}

VIRTUAL_MACHINE_STATE V2VTest::peerState(const std::string& uuid) const
{
    QXP::QXPVirtualMachineSP vm;
    // A failed lookup and an empty result both give state 0.
    if (m_peer->findVM(eid(uuid.c_str()), vm) < 0 || !vm)
        return VIRTUAL_MACHINE_STATE(0);
    return qxptest::stateOf(*vm);
}

bool V2VTest::localHas(const std::string& uuid) const
{
    QXP::QXPVirtualMachineSP vm;
    return QXP::QXPEnvMLocal::localServer().findVM(eid(uuid.c_str()), vm) >= 0 && vm;
}

}  // namespace V2VTest

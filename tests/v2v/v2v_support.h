// Fixture of the VM-to-VM migration tests on the simulated SDK: the
// environment manager's fixture (simulated host in the test's own state
// folder, basic library initialised) plus a second simulated server "peer"
// with a logged-in session, the destination of the migrations, and helpers to
// run the local parties' stages.
#pragma once

#include "envlife_support.h"

#include "QXPMigrateSerializersLocal.h"

#include <QXPFunctionality/QXPMigrator.h>

#include <QXL/QXLMigrateV2VParams.h>

#include <boost/shared_ptr.hpp>

#include <string>

namespace V2VTest {

using EnvLifeTest::eid;
using ServerTest::sim;

typedef boost::intrusive_ptr<QXP::QXPMigrateSerializerLocalPrototype> SerializerSP;
typedef boost::intrusive_ptr<QXP::QXPMigrateDeserializerLocalPrototype> DeserializerSP;

// A VM id of its own for each case of a table.
std::string caseUuid(int index);

class V2VTest : public ::EnvLifeTest::EnvLifeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Options that send the VM to the peer, with the mode (when >= 0) and the second flag.
    QXP::QXPV2VMigrateOptions toPeer(int mode = -1, bool second = false) const;
    // A local serializer whose haul parameters name the VM (no parameters for an empty uuid).
    SerializerSP serializer(const std::string& uuid);
    DeserializerSP deserializer();

    // The flags of the last migration the peer received; -1 before any.
    long long peerReceivedFlags() const;
    // The VM's state on the peer; 0 when the peer does not have it.
    VIRTUAL_MACHINE_STATE peerState(const std::string& uuid) const;
    // Whether the local server still has the VM.
    bool localHas(const std::string& uuid) const;

    QXP::QXPServerSP m_peer;
    std::string m_peerSession;
    uint16_t m_peerPort = 0;

private:
    int m_debugLevel = 0;
};

}  // namespace V2VTest

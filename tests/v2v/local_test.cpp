// The local parties of a VM-to-VM migration against two simulated servers:
// the flags the destination server receives for every mode, second flag and
// run state; when the source stops the VM first; how failures end the stage;
// the destination's session id and port; the library entries.
#include "v2v_support.h"

#include "QXPMigratorLocal.h"
#include "QXPServer.h"

#include <QXL/QXLBase64.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>

#include <algorithm>

namespace {

using namespace V2VTest;
using QXP::QXPMigrateSerializerLocalPrototype;

// Tests match this text with find() == 0, so it only has to begin the record text, which may go on
// with more.
const char kCanNotFind[] = "Can't find specified virtual machine (template) on server";
// Unlike kCanNotFind, this text is compared with the whole record text.
const char kNotLoggedIn[] = "Not logged into Talvane Server (may be Talvane Server is not started)";

// The VMs, states, parties and peer checks used below come from the shared V2VTest fixture with
// its two simulated servers.
class LocalPartiesTest : public ::V2VTest::V2VTest {};

TEST_F(LocalPartiesTest, TheDestinationReceivesTheFlagsOfEveryModeAndSecondFlag)
{
    // One row per combination of mode, second flag and run state, with the flags flagsFor must
    // compute and whether the source stops the running VM before migrating.
    struct Case {
        int mode;  // -1: not given
        bool second;
        bool running;
        // These are the flags without the remote bit, because flagsFor never adds it and the peer
        // sees flags | 2.
        unsigned flags;
        // The table sets this only for running VMs with mode -1, 1 or 7; with mode 2 or 4 a
        // running VM arrives running.
        bool stoppedFirst;
    };
    // Reading the rows: modes -1, 1 and 7 give 0x800, mode 2 gives 0x1000, mode 4 gives 0x2000,
    // and the second flag adds 0x4000, so mode 4 with second gives 0x6000. Each row uses its own
    // uuid, so VMs from earlier rows never meet later ones.
    const Case cases[] = {
        {-1, false, false, 0x800, false}, {-1, false, true, 0x800, true},   {-1, true, true, 0x4800, true},
        {1, false, false, 0x800, false},  {1, false, true, 0x800, true},    {1, true, false, 0x4800, false},
        {1, true, true, 0x4800, true},    {2, false, true, 0x1000, false},  {2, false, false, 0x1000, false},
        {2, true, true, 0x5000, false},   {4, false, true, 0x2000, false},  {4, true, false, 0x6000, false},
        {4, true, true, 0x6000, false},   {7, false, true, 0x800, true},    {7, true, false, 0x4800, false},
        {7, true, true, 0x4800, true},    {-1, true, false, 0x4800, false}, {2, true, false, 0x5000, false},
        {4, false, false, 0x2000, false}, {7, false, false, 0x800, false},
    };
    // Counts from 1 for the uuid and the VM name, so every row adds a fresh VM.
    int index = 0;
    for (const Case& c : cases) {
        const std::string uuid = caseUuid(++index);
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.second ? " second" : "") +
                     (c.running ? " running" : " stopped"));
        addVm(uuid.c_str(), ("vm" + std::to_string(index)).c_str());
        // A VM that is not set running is expected to reach the peer stopped.
        if (c.running)
            setState(VMS_RUNNING, uuid.c_str());
        SerializerSP party = serializer(uuid);
        // ASSERT, because the checks below make no sense after a failed migration, and the record
        // text tells why it failed.
        ASSERT_EQ(0, party->migrateVm2Vm(toPeer(c.mode, c.second))) << party->getRecord().text;
        EXPECT_EQ(0, party->getRecord().code);
        // The model adds the remote bit (2) to every migration to a host.
        EXPECT_EQ(static_cast<long long>(c.flags | 2u), peerReceivedFlags());
        // After a successful migration the VM is gone from the source server.
        EXPECT_FALSE(localHas(uuid));
        EXPECT_EQ(c.running && !c.stoppedFirst ? VMS_RUNNING : VMS_STOPPED, peerState(uuid))
            << "a running VM is stopped first only without mode 2 or 4";
        // flagsFor is static and needs no server; a mode of -1 is passed as an empty optional,
        // just as toPeer gives no mode.
        EXPECT_EQ(c.flags, QXPMigrateSerializerLocalPrototype::flagsFor(
                               c.mode < 0 ? QXL::QXLOptionalProperty<int>() : QXL::QXLOptionalProperty<int>(c.mode),
                               c.second));
    }
}

// A running VM with the default options has to be stopped first, so a failing stop ends the stage
// before any migration.
TEST_F(LocalPartiesTest, AFailedStopEndsWith1320AndNeverMigrates)
{
    const std::string uuid = caseUuid(1);
    addVm(uuid.c_str(), "vm");
    setState(VMS_RUNNING, uuid.c_str());
    // The stop call fails every time it is made, so no retry inside the party can get past it.
    sim().FailFunction("TvlVm_Stop", TVL_ERR_ACCESS_DENIED, 1, TVLSIM_ALWAYS);
    SerializerSP party = serializer(uuid);
    EXPECT_EQ(1320, party->migrateVm2Vm(toPeer()));
    EXPECT_EQ(1320, party->getRecord().code);
    EXPECT_FALSE(party->getRecord().text.empty());
    // No migrate call reaches the source server, the peer keeps -1 as in the other tests where
    // nothing migrated, and the VM stays on the source.
    EXPECT_EQ(0u, calls("TvlVm_MigrateEx"));
    EXPECT_EQ(-1, peerReceivedFlags());
    EXPECT_TRUE(localHas(uuid));
}

TEST_F(LocalPartiesTest, AnUnknownVmEndsWith1320AndTheLookupTextAfterOneLogLine)
{
    // The capture holds every log line written while it lives, so both the counts and the session
    // id checks cover the whole call.
    ServerTest::LogCapture log;
    // caseUuid(9) is never added, so the VM lookup fails.
    SerializerSP party = serializer(caseUuid(9));
    EXPECT_EQ(1320, party->migrateVm2Vm(toPeer()));
    EXPECT_EQ(0u, party->getRecord().text.find(kCanNotFind)) << party->getRecord().text;
    size_t lines = 0;
    for (const std::string& line : log.lines()) {
        // A failed lookup logs the migrate line once; the successful run in the next test logs it
        // twice.
        lines += line.find("[migrateVm2Vm] migrate EID=") != std::string::npos ? 1 : 0;
        // The session id must not show up in any line, not even in one about the failure.
        EXPECT_EQ(std::string::npos, line.find(m_peerSession)) << "the session id is a credential: " << line;
    }
    EXPECT_EQ(1u, lines);
    // The line has to be attributed to the migrator component, not to the serializer.
    EXPECT_EQ("QXPMigratorLocal", log.componentOf("[migrateVm2Vm] migrate EID="));
    EXPECT_EQ(-1, peerReceivedFlags());
}

TEST_F(LocalPartiesTest, TheLogMasksTheDestinationSessionId)
{
    ServerTest::LogCapture log;
    const std::string uuid = caseUuid(2);
    addVm(uuid.c_str(), "vm");
    SerializerSP party = serializer(uuid);
    ASSERT_EQ(0, party->migrateVm2Vm(toPeer())) << party->getRecord().text;
    size_t lines = 0;
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find(m_peerSession)) << line;
        if (line.find("[migrateVm2Vm] migrate EID=") != std::string::npos) {
            ++lines;
            // The id is replaced by eight asterisks, while the real port is still shown next to
            // it.
            EXPECT_NE(std::string::npos, line.find("session uuid=********, port=" + std::to_string(m_peerPort)))
                << line;
        }
    }
    EXPECT_EQ(2u, lines);
}

TEST_F(LocalPartiesTest, ParametersAndDestinationsThatCannotWorkAnswer1320)
{
    const std::string uuid = caseUuid(3);
    addVm(uuid.c_str(), "vm");
    struct Case {
        const char* name;
        bool params;
        std::string host;
        int port;
        const char* text;
    };
    // The "no parameters" row keeps a valid host and port, so only the parameter check can fail
    // it. The ports tried lie just outside 1 to 65535: 0, 65536 and -5.
    const Case cases[] = {
        {"no parameters", false, "127.0.0.1", m_peerPort, "Invalid transfer parameters"},
        {"no host", true, "", m_peerPort, "Invalid destination"},
        {"port 0", true, "127.0.0.1", 0, "Invalid destination"},
        {"port too big", true, "127.0.0.1", 65536, "Invalid destination"},
        {"negative port", true, "127.0.0.1", -5, "Invalid destination"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty uuid stands for a party without parameters, which is what the "no parameters"
        // row expects.
        SerializerSP party = serializer(c.params ? uuid : std::string());
        QXP::QXPV2VMigrateOptions options = toPeer();
        options.host = c.host;
        options.port = c.port;
        EXPECT_EQ(1320, party->migrateVm2Vm(options));
        // find() == 0, because the text only begins with the expected words.
        EXPECT_EQ(0u, party->getRecord().text.find(c.text)) << party->getRecord().text;
    }
    // Parameters of another kind of haul.
    SerializerSP other(new QXPMigrateSerializerLocalPrototype(QXL::QXLAccessProviderSP()));
    other->init(QXL::QXLConnectionInfoSP(), QXL::QXLHaulParamsSP(new QXL::QXLHaulSerializerBaseParams));
    EXPECT_EQ(1320, other->migrateVm2Vm(toPeer()));
    EXPECT_EQ("Invalid transfer parameters", other->getRecord().text);
    // None of the refused calls got as far as the migration, and the VM stays where it was.
    EXPECT_EQ(0u, calls("TvlVm_MigrateEx"));
    EXPECT_TRUE(localHas(uuid));
}

TEST_F(LocalPartiesTest, TheDeserializerAnswersTheSessionIdBase64AndThePort)
{
    DeserializerSP party = deserializer();
    std::string session;
    // The session the deserializer answers is the local server's own session uuid, and the
    // simulator accepts it as valid.
    ASSERT_EQ(0, party->getSession(&session)) << party->getRecord().text;
    EXPECT_EQ(QXP::QXPEnvMLocal::localServer().getSessionUuid(), session);
    EXPECT_TRUE(sim().IsValidSessionId(nullptr, session.c_str()));
    ASSERT_NE(nullptr, party->getAnswer());
    QXL::QXLMessageIterator answer(party->getAnswer());
    std::string raw, decoded;
    // The answer message holds the id in child 1962 Base64-coded: the raw value differs, and
    // decoding it gives the id back.
    ASSERT_EQ(0, answer.getValue(raw, 1962));
    EXPECT_NE(session, raw) << "the id travels Base64-coded";
    ASSERT_EQ(0, answer.getValueBase64(decoded, 1962));
    EXPECT_EQ(session, decoded);

    int port = 0;
    // The port is the simulated server's port, and it is also answered in child 1704.
    ASSERT_EQ(0, party->getPort(&port)) << party->getRecord().text;
    uint16_t simPort = 0;
    ASSERT_EQ(0, sim().GetServerPort(nullptr, &simPort));
    EXPECT_EQ(static_cast<int>(simPort), port);
    int answered = 0;
    // A new iterator reads the same answer message from its start.
    ASSERT_EQ(0, QXL::QXLMessageIterator(party->getAnswer()).getValue(answered, 1704));
    EXPECT_EQ(port, answered);
}

TEST_F(LocalPartiesTest, AnUnconnectedSessionOrAnUnreadablePortAnswersMinusOne)
{
    DeserializerSP party = deserializer();
    // "stale" is set beforehand to show that the failing call below overwrites it.
    std::string session = "stale";
    ASSERT_EQ(0, party->getSession(&session));
    ASSERT_FALSE(session.empty());
    // The session is lost and cannot be confirmed again: its old id, which
    // the session object still holds, is no credential.
    sim().FailFunction("TvlSrv_IsConnected", TVL_ERR_ACCESS_DENIED, 1, TVLSIM_ALWAYS);
    EXPECT_EQ(-1, party->getSession(&session));
    // On failure the session comes back empty, the record gets the not-logged-in text and no
    // answer message is kept.
    EXPECT_EQ("", session);
    EXPECT_EQ(kNotLoggedIn, party->getRecord().text);
    EXPECT_EQ(nullptr, party->getAnswer());
    // Clearing the failures means only the port read fails below, not the connection check.
    sim().ClearFailures();

    sim().FailFunction("TvlSrvInfo_GetCmdPort", TVL_ERR_ACCESS_DENIED, 1, TVLSIM_ALWAYS);
    ServerTest::FakeClock::now += 60;  // the server information is read anew
    int port = 4242;
    // The 4242 set beforehand turns into -1, the record text is set, and as with the session there
    // is no answer.
    EXPECT_EQ(-1, party->getPort(&port));
    EXPECT_EQ(-1, port);
    EXPECT_FALSE(party->getRecord().text.empty());
    EXPECT_EQ(nullptr, party->getAnswer());
}

TEST_F(LocalPartiesTest, TheLibraryRegistersItsThreeFactoriesOnce)
{
    QXL::QXLHaulControlFactory* haul = QXL::QXLFunctionality<QXL::QXLHaulControlFactory>::kit();
    auto* migrators = QXL::QXLLibFunctionality::kit()->getMigratorMultiplexer();
    // Reports, for the same key, whether the migrator, the serializer and the deserializer
    // factories are registered.
    auto registered = [&] {
        return std::make_tuple(bool(migrators->localFactory("talvane")),
                               bool(haul->getMigrateV2VSerializerMultiplexer()->localFactory("talvane")),
                               bool(haul->getMigrateV2VDeserializerMultiplexer()->localFactory("talvane")));
    };
    // finiQXPMigratorLocal before any init returns 0 and leaves all three factories unregistered.
    EXPECT_EQ(0, finiQXPMigratorLocal()) << "fini without init does nothing";
    EXPECT_EQ(std::make_tuple(false, false, false), registered());
    ASSERT_EQ(0, initQXPMigratorLocal());
    EXPECT_EQ(std::make_tuple(true, true, true), registered());
    // A second init also returns 0 and keeps the first factory object rather than registering
    // another.
    auto first = haul->getMigrateV2VSerializerMultiplexer()->localFactory("talvane");
    EXPECT_EQ(0, initQXPMigratorLocal());
    EXPECT_EQ(first, haul->getMigrateV2VSerializerMultiplexer()->localFactory("talvane")) << "registered once";

    // An empty access provider is enough to create each of the three parties.
    const QXL::QXLAccessProviderSP access;
    QXL::QXLHaulSerializerSP serializer = haul->getMigrateV2VSerializerLocal(access, "talvane");
    // Each factory creates the local prototype class of its own kind.
    EXPECT_NE(nullptr, dynamic_cast<QXPMigrateSerializerLocalPrototype*>(serializer.get()));
    QXL::QXLHaulDeserializerSP deserializer = haul->getMigrateV2VDeserializerLocal(access, "talvane");
    EXPECT_NE(nullptr, dynamic_cast<QXP::QXPMigrateDeserializerLocalPrototype*>(deserializer.get()));
    boost::shared_ptr<QXL::QXLMigrator> migrator = migrators->createLocal("talvane", access);
    EXPECT_NE(nullptr, dynamic_cast<QXP::QXPMigratorLocal*>(migrator.get()));

    // fini removes all three factories, and a later init registers them again; the last fini
    // leaves nothing registered for later tests.
    EXPECT_EQ(0, finiQXPMigratorLocal());
    EXPECT_EQ(std::make_tuple(false, false, false), registered());
    EXPECT_EQ(0, initQXPMigratorLocal()) << "a fini lets a later init register again";
    EXPECT_EQ(std::make_tuple(true, true, true), registered());
    EXPECT_EQ(0, finiQXPMigratorLocal());
}

}  // namespace

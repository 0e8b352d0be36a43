// The transfer records: what one node writes, the other reads back into the
// same members; assignment copies optional values with their "given" flags.
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLTransferTypes.h>

#include <gtest/gtest.h>

#include "haul_support.h"

#include <memory>
#include <string>

using namespace QXL;

namespace {

using HaulTest::MessageSP;
using HaulTest::newMessage;

// Writes value under id, sends the message as text, reads it back.
template <class T>
T roundTrip(const T& value, int id, std::string* text = nullptr)
{
    // Only the text form is carried from one side to the other: a fresh message is loaded from the
    // string, so nothing the writer keeps outside that text reaches the read.
    MessageSP sent = newMessage();
    QXLMessageIterator out(sent.get());
    EXPECT_EQ(0, out.putObj(value, id));
    const std::string wire = sent->toString();
    // Callers that ask for the text use it to check what the text does or does not contain, such
    // as passwords in plain form.
    if (text != nullptr)
        *text = wire;
    MessageSP received = newMessage();
    EXPECT_EQ(0, received->load(wire, 0));
    // The result starts default-constructed, so a member the writer skipped keeps its default; a
    // failed read is only an EXPECT failure, and the partly read object is still returned.
    T read;
    EXPECT_EQ(0, QXLMessageIterator(received.get()).getObj(read, id));
    return read;
}

// A text that does not parse fails the current test without stopping it, and the id is returned
// anyway.
QXLEID eid(const char* text)
{
    QXLEID id;
    EXPECT_EQ(0, id.fromString(text));
    return id;
}

// Only the address and password vary; name, port, credentials name and realm are fixed, and
// credentials.domain is left at its default for callers to set.
QXLConnectionInfo connection(const std::string& address, const std::string& password)
{
    QXLConnectionInfo info;
    info.name = "agent";
    info.address = address;
    info.port = 7301;
    info.credentials.name = std::string("backup-admin");
    info.credentials.realm = eid("d1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b");
    info.password = password;
    return info;
}

// Each field is compared separately, so one mismatch does not hide the others.
void expectSame(const QXLConnectionInfo& a, const QXLConnectionInfo& b)
{
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.port, b.port);
    EXPECT_TRUE(a.credentials.name == b.credentials.name);
    EXPECT_TRUE(a.credentials.domain == b.credentials.domain);
    EXPECT_EQ(a.credentials.realm, b.credentials.realm);
    EXPECT_EQ(a.password, b.password);
}

void expectSame(const QXLBackupOperationStuff& a, const QXLBackupOperationStuff& b)
{
    // The connections' given flags must match; their inner values are compared only when both are
    // given, so an absent connection's value is never read.
    EXPECT_EQ(a.connection.isSpecified(), b.connection.isSpecified());
    if (a.connection.isSpecified() && b.connection.isSpecified())
        expectSame(a.connection.get(), b.connection.get());
    EXPECT_TRUE(a.maxChainLength == b.maxChainLength);
    EXPECT_TRUE(a.maxChainAge == b.maxChainAge);
    EXPECT_TRUE(a.keepCount == b.keepCount);
    EXPECT_TRUE(a.reserved == b.reserved);
    EXPECT_TRUE(a.backupType == b.backupType);
}

void expectSame(const QXLBackupOptions& a, const QXLBackupOptions& b)
{
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.replace, b.replace);
    EXPECT_EQ(a.renewId, b.renewId);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.texts, b.texts);
    EXPECT_EQ(a.excludeList.items, b.excludeList.items);
    EXPECT_EQ(a.excludeList.flag1, b.excludeList.flag1);
    EXPECT_EQ(a.excludeList.flag2, b.excludeList.flag2);
    EXPECT_TRUE(a.customStorage == b.customStorage);
    expectSame(a.operation, b.operation);
}

// Options with every optional value given, and with none.
QXLBackupOptions fullOptions()
{
    // Every optional member is given here, including maxChainAge 0 and reserved -1, so zero and
    // negative given values take part in the comparison.
    QXLBackupOptions options;
    options.number = 4;
    options.replace = true;
    options.renewId = "vm@17";
    // The description mixes markup characters and quotes, and texts has an empty entry between two
    // others, so the text form must carry both back unchanged.
    options.description = "nightly <copy> & \"more\"";
    options.texts = {"a", "", "c"};
    options.excludeList.items = {"/tmp", "/var/cache"};
    // Only flag2 is set and flag1 stays at its default, so the round trip must keep the two flags
    // apart.
    options.excludeList.flag2 = true;
    QXLDSLocation location;
    location.type = 2;
    location.path = "/backups/extra";
    location.credentials.name = std::string("store");
    location.credentials.domain = std::string("lab");
    location.password = "loc-pass";
    options.customStorage = location;
    options.operation.connection = connection("b1c2e3f4-0b1d-4e5f-8a9b-0c1d2e3f4a5b", "p@ss w0rd");
    options.operation.maxChainLength = 5;
    options.operation.maxChainAge = 0;
    options.operation.keepCount = 3;
    options.operation.reserved = -1;
    options.operation.backupType = 1;
    return options;
}

TEST(TransferTypes, OptionsRoundTripWithOptionalValuesGivenOrNot)
{
    // The empty QXLBackupOptions checks a round trip where every optional member is left at its
    // default.
    const struct {
        const char* name;
        QXLBackupOptions options;
    } cases[] = {
        {"everything given", fullOptions()},
        {"nothing given", QXLBackupOptions()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string wire;
        QXLBackupOptions read = roundTrip(c.options, 1260, &wire);
        expectSame(c.options, read);
        // Neither password may appear anywhere in the text; for the empty case no password is set,
        // so these checks pass without one.
        EXPECT_EQ(std::string::npos, wire.find("p@ss w0rd")) << "passwords travel coded";
        EXPECT_EQ(std::string::npos, wire.find("loc-pass"));
    }
    // Only backupType is given, and it is given as 0, so a given zero is told apart from a value
    // never given: keepCount, never set, must read back not given.
    QXLBackupOptions zeroGiven;
    zeroGiven.operation.backupType = 0;
    QXLBackupOptions read = roundTrip(zeroGiven, 1260);
    EXPECT_TRUE(read.operation.backupType.isSpecified()) << "a given 0 stays given";
    EXPECT_FALSE(read.operation.keepCount.isSpecified());
}

TEST(TransferTypes, AssignmentCopiesOptionalValuesWithTheirFlags)
{
    QXLBackupOptions source = fullOptions();
    // keepCount was given 3 by fullOptions; after this it is not given, and the copy's own given 9
    // must give way to that not-given state.
    source.operation.keepCount.specify(false);  // a value that was not given stays not given
    QXLBackupOptions copy;
    copy.operation.keepCount = 9;
    copy = source;
    expectSame(source, copy);
    EXPECT_FALSE(copy.operation.keepCount.isSpecified());

    // Assigning all-default settings over full ones must clear their given flags as well as their
    // values.
    QXLBackupOperationStuff none;
    QXLBackupOperationStuff stuff = fullOptions().operation;
    stuff = none;
    EXPECT_FALSE(stuff.connection.isSpecified());
    EXPECT_FALSE(stuff.backupType.isSpecified());

    QXLConnectionInfo a = connection("x", "secret"), b;
    b = a;
    expectSame(a, b);
    // get() is called here because fullOptions sets customStorage every time.
    QXLDSLocation l1 = fullOptions().customStorage.get(), l2;
    l2 = l1;
    EXPECT_TRUE(l1 == l2);
}

TEST(TransferTypes, ConnectionInformationRoundTrips)
{
    // The wire check runs only when a password is set, because an empty password would turn the
    // search into "><", which adjoining tags could match.
    for (const QXLConnectionInfo& info : {connection("10.0.0.7", "pw"), connection("", ""), QXLConnectionInfo()}) {
        std::string wire;
        QXLConnectionInfo read = roundTrip(info, 1649, &wire);
        expectSame(info, read);
        if (!info.password.empty()) {
            EXPECT_EQ(std::string::npos, wire.find(">" + info.password + "<"));
        }
    }
    // A given domain is checked on its own, since connection() leaves it at its default.
    QXLConnectionInfo domain = connection("node", "pw");
    domain.credentials.domain = std::string("corp");
    expectSame(domain, roundTrip(domain, 1652));
}

TEST(TransferTypes, PartyParametersRoundTrip)
{
    QXLBackupSerializerParams backupSer;
    backupSer.vmId = eid("7c9e6679-7425-45de-9a1b-2c3d4e5f6071");
    backupSer.options.reset(new QXLBackupOptions(fullOptions()));
    QXLBackupSerializerParams readSer = roundTrip(backupSer, 1);
    EXPECT_EQ(backupSer.vmId, readSer.vmId);
    ASSERT_TRUE(readSer.options);
    expectSame(*backupSer.options, *readSer.options);
    // A null options pointer must read back as null, not as default options.
    EXPECT_FALSE(roundTrip(QXLBackupSerializerParams(), 1).options) << "no options stay none";

    QXLBackupDeserializerParams backupDes;
    backupDes.vmId = backupSer.vmId;
    backupDes.options = backupSer.options;
    backupDes.config.keepCount = 2;
    backupDes.backup.time = 1700000000;
    // 5000000000 is above the 32-bit range (4294967296), so the full 64-bit size must survive the
    // text form.
    backupDes.backup.size = 5000000000LL;
    backupDes.backup.type = 1;
    backupDes.backup.name = "7c9e6679@42";
    backupDes.backup.vmId = backupSer.vmId;
    backupDes.backup.description = "weekly";
    backupDes.backup.parameters = QXLInfo("r", "root", false);
    backupDes.backup.parameters.items.insert({"backupID", QXLInfo("42", "backupID", false)});
    backupDes.backup.number3 = 7;
    QXLBackupDeserializerParams readDes = roundTrip(backupDes, 1);
    EXPECT_EQ(backupDes.vmId, readDes.vmId);
    ASSERT_TRUE(readDes.options);
    expectSame(*backupDes.options, *readDes.options);
    expectSame(backupDes.config, readDes.config);
    EXPECT_EQ(1700000000, readDes.backup.time);
    EXPECT_EQ(5000000000LL, readDes.backup.size);
    EXPECT_EQ(1, readDes.backup.type);
    EXPECT_EQ("7c9e6679@42", readDes.backup.name);
    EXPECT_EQ(backupSer.vmId, readDes.backup.vmId);
    EXPECT_EQ("weekly", readDes.backup.description);
    EXPECT_EQ(7, readDes.backup.number3);
    EXPECT_EQ("root", readDes.backup.parameters.name);
    // ASSERT stops the test before find()->second is used on a missing key.
    ASSERT_EQ(1u, readDes.backup.parameters.items.count("backupID"));
    EXPECT_EQ("42", readDes.backup.parameters.items.find("backupID")->second.value);

    QXLRestoreSerializerParams restoreSer;
    restoreSer.backupId = "7c9e6679@42";
    QXLRestoreSerializerParams readRs = roundTrip(restoreSer, 1);
    EXPECT_EQ("7c9e6679@42", readRs.backupId);
    EXPECT_FALSE(readRs.location.isSpecified());
    restoreSer.location = fullOptions().customStorage.get();
    EXPECT_TRUE(roundTrip(restoreSer, 1).location == restoreSer.location);

    QXLRestoreDeserializerParams restoreDes;
    restoreDes.backupId = "7c9e6679@42";
    restoreDes.envId = backupSer.vmId;
    restoreDes.options.reset(new QXLRestoreOptions);
    restoreDes.options->description = "again";
    QXLRestoreDeserializerParams readRd = roundTrip(restoreDes, 1);
    EXPECT_EQ(restoreDes.backupId, readRd.backupId);
    EXPECT_EQ(restoreDes.envId, readRd.envId);
    ASSERT_TRUE(readRd.options);
    EXPECT_EQ("again", readRd.options->description);
}

TEST(TransferTypes, UnreadableRecordsAreRefused)
{
    MessageSP message = newMessage();
    ASSERT_EQ(0, message->load("<?xml version=\"1.0\"?><qxl-message format=\"1\"><e id=\"1260\"><e id=\"1\">four</e>"
                               "</e></qxl-message>",
                               0));
    QXLBackupOptions options;
    options.description = "kept";
    EXPECT_NE(0, QXLMessageIterator(message.get()).getObj(options, 1260));
    EXPECT_EQ("kept", options.description) << "a failed read changes nothing";

    MessageSP deep = newMessage();
    QXLMessageIterator it(deep.get());
    QXLBackup backup;
    // Each step inserts a child under the previous item and descends into it, so 20 steps nest
    // items 20 levels below the root, past the 16 levels putObj accepts.
    QXLInfo* level = &backup.parameters;
    for (int i = 0; i < 20; ++i)
        level = &level->items.insert({"n", QXLInfo("v", "n", false)})->second;
    EXPECT_NE(0, it.putObj(backup, 1)) << "information items deeper than 16 levels are refused";
}

}  // namespace

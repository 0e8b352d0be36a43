// Backup-tree texts read into the records "qxpbackupm" lists: the element
// table with its edge cases, and hostile texts, which are refused or read
// without reaching anything outside the text.
#include "QXPBackupHelper.h"

#include <QXPFunctionality/QXPEnvConfig.h>

#include <QXL/QXLEnvCache.h>
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>
#include <QXL/QXLLogCapture.h>
#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Tests QXP::backupRecords, which reads a backup-tree XML text and appends one QXLBackup per
// backup item to the caller's vector, leaving records already in it untouched. SetUp makes kNode
// the local EID and fixes the zone to UTC. TearDown turns the environment cache off and clears the
// local EID, undoing what any test set. The tests cover the element table field by field, the
// storage title taken from a cached environment, a table of malformed or unexpected texts, the log
// lines for skipped VMs, and a round trip of the storage fields through a message.
const char kRecordsVm[] = "5d1b7c2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
// SetUp makes this the local EID; every record is expected to carry it as storageId, as parent_eid
// and, without a cache, as storageTitle.
const char kNode[] = "0e0e0e0e-1111-4222-8333-444455556666";

// One VM with one full backup and two partial ones, the full backup's fields
// after its partial items; a second VM whose Uuid (upper case) follows its
// backup; a third without Uuid.
const char kTree[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<BackupTree>
 <!-- the server's comment -->
 <VmItem>
  <Uuid>{5d1b7c2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d}</Uuid>
  <Name>Mail &amp; Web</Name>
  <BackupItem>
   <PartialBackupItem><Id>b1.2</Id><Size>10</Size><Type>i</Type><Description>second</Description></PartialBackupItem>
   <PartialBackupItem><Id>b1.3</Id><Type>d</Type><DateTime>2010-03-04 05:06</DateTime></PartialBackupItem>
   <Id>b1</Id><Size>4294967297.9</Size><Type>x</Type><DateTime>2010-03-04 05:06:07</DateTime>
   <Description>first</Description><Unknown>ignored</Unknown>
  </BackupItem>
 </VmItem>
 <VmItem>
  <Name>Late</Name>
  <BackupItem><Id>c1</Id><Type></Type></BackupItem>
  <Uuid>{00000000-0000-4000-8000-0000000000AB}</Uuid>
 </VmItem>
 <VmItem>
  <Name>No uuid here</Name>
  <BackupItem><Id>orphan</Id></BackupItem>
 </VmItem>
</BackupTree>)";

std::string param(const QXL::QXLInfo& info, const std::string& name)
{
    const QXL::QXLInfo* p = info.getParameter(name);
    return p == nullptr ? "<none>" : p->value;
}

// Lists names in the order info.items iterates them; the element-table test compares the result to
// an alphabetical list.
std::vector<std::string> paramNames(const QXL::QXLInfo& info)
{
    std::vector<std::string> names;
    for (const auto& item : info.items)
        names.push_back(item.first);
    return names;
}

class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // fromString returns 0 on success; the parsed node then becomes the local EID that the
        // expected storage fields are built from.
        ASSERT_EQ(0, node.fromString(kNode));
        QXL::QXLConfiguration::setLocalEID(node);
        // A fixed zone, so the expected local time does not depend on the machine.
        setenv("TZ", "UTC", 1);
        // tzset makes the process reread TZ; without it the old zone could stay in effect and
        // full.time would not equal 1267679167.
        tzset();
    }
    void TearDown() override
    {
        // One test enables the cache, so it is turned off again here; an empty QXLEID resets the
        // local node.
        QXL::setEnvCacheEnabled(false);
        QXL::QXLConfiguration::setLocalEID(QXL::QXLEID());
    }
    QXL::QXLEID node;
};

TEST_F(RecordsTest, TheElementTableReadsIntoRecords)
{
    // The vector starts with one record, which shows that backupRecords appends rather than
    // replaces.
    std::vector<QXL::QXLBackup> records(1);
    records[0].name = "kept";
    ASSERT_EQ(0, QXP::backupRecords(kTree, records)) << QXL::getErrorMessage();
    // Five records: the kept one, then b1.2, b1.3, b1 and c1; the VM without a Uuid adds nothing
    // for 'orphan'.
    ASSERT_EQ(5u, records.size()) << "the record already there is kept, the VM without Uuid is left out";
    EXPECT_EQ("kept", records[0].name);

    const std::string vm = kRecordsVm;
    const QXL::QXLBackup& p2 = records[1];
    const QXL::QXLBackup& p3 = records[2];
    // The order follows the text: the first VM's partial items, then its full item, then the
    // second VM's backup.
    const QXL::QXLBackup& full = records[3];
    const QXL::QXLBackup& late = records[4];
    EXPECT_EQ(vm + "@b1.2", p2.name);
    EXPECT_EQ(vm + "@b1.3", p3.name);
    EXPECT_EQ(vm + "@b1", full.name) << "partial records come before their full record";
    // The Uuid is read after c1's BackupItem yet still names it; the braces are dropped and the
    // hex is lower-cased, so AB becomes ab.
    EXPECT_EQ("00000000-0000-4000-8000-0000000000ab@c1", late.name)
        << "a Uuid after its backups still names them, in the agent's form of the id";
    EXPECT_EQ(vm, full.vmId.toString());

    // 4294967297.9 reads as 4294967297, which is 2^32 + 1, so the size needs more than 32 bits and
    // the fraction is truncated, not rounded up to 4294967298.
    EXPECT_EQ(4294967297LL, full.size) << "above 2^32, the fraction cut off";
    EXPECT_EQ(10, p2.size);
    // b1.3 has no Size element, so its size is 0.
    EXPECT_EQ(0, p3.size);
    // Type letters as expected here: i gives 1, d gives 2, and x or an empty Type gives 0.
    EXPECT_EQ(1, p2.type);
    EXPECT_EQ(2, p3.type);
    EXPECT_EQ(0, full.type) << "any other letter";
    EXPECT_EQ(0, late.type) << "an empty text";
    EXPECT_EQ(1267679167L, full.time) << "2010-03-04 05:06:07 in the fixed zone (UTC)";
    // b1.3's DateTime has no seconds, so its time stays 0, unlike b1's full date.
    EXPECT_EQ(0, p3.time) << "five numbers are no date";
    EXPECT_EQ("first", full.description);
    EXPECT_EQ("second", p2.description);

    // The storage fields and the type, os and parent_eid parameters are the same for every record,
    // whichever VM it comes from.
    for (const QXL::QXLBackup* r : {&p2, &p3, &full, &late}) {
        SCOPED_TRACE(r->name);
        EXPECT_EQ(node, r->storageId);
        EXPECT_EQ(QXP::QXPEnv::type, r->storageType);
        EXPECT_EQ(node.toString(), r->storageTitle) << "no environment cache: the node's id";
        EXPECT_EQ(QXP::QXPEnv::type, param(r->parameters, "type"));
        // 'os' has an empty value of its own but holds a nested 'platform' parameter, hence the
        // value check and the lookup into its children.
        EXPECT_EQ("", param(r->parameters, "os"));
        const QXL::QXLInfo* os = r->parameters.getParameter("os");
        ASSERT_NE(nullptr, os);
        EXPECT_EQ("Linux", param(*os, "platform"));
        EXPECT_EQ(node.toString(), param(r->parameters, "parent_eid"));
    }
    EXPECT_EQ("Mail & Web", param(full.parameters, "title"));
    EXPECT_EQ("Late", param(late.parameters, "title"));
    // Both partial records name their full backup as 'base'; the full record has none, so param
    // returns the marker.
    EXPECT_EQ(vm + "@b1", param(p2.parameters, "base"));
    EXPECT_EQ(vm + "@b1", param(p3.parameters, "base"));
    EXPECT_EQ("<none>", param(full.parameters, "base"));
    // Neither the <Unknown> element nor the description adds a parameter: exactly these four names
    // are present.
    EXPECT_EQ((std::vector<std::string>{"os", "parent_eid", "title", "type"}), paramNames(full.parameters));
}

TEST_F(RecordsTest, TheStorageTitleIsTheNodesCachedRecord)
{
    // The cache stays enabled until TearDown.
    QXL::setEnvCacheEnabled(true);
    QXP::QXPEnvConfigSP config(new QXP::QXPEnvConfig);
    ASSERT_EQ(0, config->setName(std::string("Rack 7 host")));
    // The environment is keyed by the node id, and its configured name is what the storage title
    // is expected to become, in place of the bare id.
    ASSERT_EQ(0, QXL::envCache()->insert(QXL::QXLEnvSP(new QXP::QXPEnv(node, config))));
    std::vector<QXL::QXLBackup> records;
    ASSERT_EQ(0, QXP::backupRecords(kTree, records));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ("Rack 7 host", records[0].storageTitle);
}

TEST_F(RecordsTest, HostileOrWrongTreesAreRefusedOrReadSafely)
{
    // The opening of a VmItem with a well-formed braced Uuid; cases append their own backups and
    // close it.
    const std::string vmItem = std::string("<VmItem><Uuid>{") + kRecordsVm + "}</Uuid>";
    // Each case gives the expected return value; error is checked only for -1 and names only for
    // 0. Every DOCTYPE case, and the undeclared entity, is expected to refuse the whole text with
    // the parse error. Bad Uuids, path-like ids and a missing Id skip only their own items. For
    // example, '../../x' is dropped together with its partial 'p/q', while 'ok' stays and its '..'
    // partial is dropped.
    const struct {
        const char* name;
        std::string xml;
        int result;
        const char* error;               // for -1
        std::vector<std::string> names;  // for 0
    } cases[] = {
        {"not XML", "<BackupTree><VmItem>", -1, "Failed to parse backup tree XML", {}},
        {"empty text", "", -1, "Failed to parse backup tree XML", {}},
        {"internal subset", "<!DOCTYPE BackupTree [<!ENTITY e \"x\">]><BackupTree/>", -1,
         "Failed to parse backup tree XML", {}},
        {"external entity",
         "<!DOCTYPE BackupTree [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><BackupTree>" + vmItem +
             "<BackupItem><Id>&x;</Id></BackupItem></VmItem></BackupTree>",
         -1, "Failed to parse backup tree XML", {}},
        {"entity expansion",
         "<!DOCTYPE BackupTree [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
         "<BackupTree>" + vmItem + "<BackupItem><Id>&b;</Id></BackupItem></VmItem></BackupTree>",
         -1, "Failed to parse backup tree XML", {}},
        {"external DTD", "<!DOCTYPE BackupTree SYSTEM \"http://127.0.0.1:9/t.dtd\"><BackupTree/>", -1,
         "Failed to parse backup tree XML", {}},
        {"undeclared entity", "<BackupTree>" + vmItem + "<BackupItem><Id>&x;</Id></BackupItem></VmItem></BackupTree>",
         -1, "Failed to parse backup tree XML", {}},
        {"wrong root", "<Backups/>", -1, "Unknown root element", {}},
        {"no root", "<?xml version=\"1.0\"?>", -1, "Failed to parse backup tree XML", {}},
        {"empty tree", "<BackupTree/>", 0, nullptr, {}},
        {"Uuid missing, also on a later VM",
         vmItem + "<BackupItem><Id>a</Id></BackupItem></VmItem><VmItem><BackupItem><Id>b</Id></BackupItem></VmItem>",
         0, nullptr, {std::string(kRecordsVm) + "@a"}},
        {"ids of a VM are its own: the next VM without Uuid takes none",
         vmItem + "<Name>One</Name></VmItem><VmItem><Name>Two</Name><BackupItem><Id>b</Id></BackupItem></VmItem>",
         0, nullptr, {}},
        {"\"}\" before \"{\"",
         std::string("<VmItem><Uuid>}") + kRecordsVm + "{</Uuid><BackupItem><Id>a</Id></BackupItem></VmItem>", 0, nullptr,
         {}},
        {"Uuid without braces",
         std::string("<VmItem><Uuid>") + kRecordsVm + "</Uuid><BackupItem><Id>a</Id></BackupItem></VmItem>", 0, nullptr,
         {}},
        {"path in the Uuid",
         "<VmItem><Uuid>{../../etc/passwd}</Uuid><BackupItem><Id>a</Id></BackupItem></VmItem>", 0, nullptr, {}},
        {"path in a backup id",
         vmItem + "<BackupItem><Id>../../x</Id><PartialBackupItem><Id>p/q</Id></PartialBackupItem></BackupItem>"
                  "<BackupItem><Id>ok</Id><PartialBackupItem><Id>..</Id></PartialBackupItem></BackupItem></VmItem>",
         0, nullptr, {std::string(kRecordsVm) + "@ok"}},
        {"backup without Id", vmItem + "<BackupItem><Size>1</Size></BackupItem></VmItem>", 0, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string xml = c.xml;
        // rfind at position 0 tests only whether the text starts with '<BackupTree'. Bare VmItem
        // fragments in accepted cases get wrapped in a root, while refused cases run exactly as
        // written.
        if (c.result == 0 && xml.rfind("<BackupTree", 0) != 0)
            xml = "<BackupTree>" + xml + "</BackupTree>";
        // With one kept record already present, a refused text must leave the size at 1, and an
        // accepted text's names are read from index 1.
        std::vector<QXL::QXLBackup> records(1);
        records[0].name = "kept";
        EXPECT_EQ(c.result, QXP::backupRecords(xml, records));
        if (c.result != 0) {
            EXPECT_STREQ(c.error, QXL::getErrorMessage());
            EXPECT_EQ(1u, records.size()) << "a refused tree appends nothing";
            continue;
        }
        std::vector<std::string> names;
        for (size_t i = 1; i < records.size(); ++i)
            names.push_back(records[i].name);
        EXPECT_EQ(c.names, names);
    }
}

TEST_F(RecordsTest, SkippedItemsAreLogged)
{
    // The log is captured during the call: skipped VMs still return 0 and append nothing, but they
    // are logged at error level.
    QXL::LogCapture log;
    std::vector<QXL::QXLBackup> records;
    ASSERT_EQ(0, QXP::backupRecords("<BackupTree><VmItem><Uuid>no-braces</Uuid><BackupItem><Id>a</Id></BackupItem>"
                                    "</VmItem><VmItem><Name>Nameless</Name><BackupItem><Id>b</Id></BackupItem>"
                                    "</VmItem></BackupTree>",
                                    records));
    EXPECT_TRUE(records.empty());
    // The rejected Uuid is quoted after the colon; the second VM, which has no Uuid, is named by
    // its Name element.
    EXPECT_TRUE(log.contains("Invalid VM Uuid:no-braces", QXL::LOG_ERROR));
    EXPECT_TRUE(log.contains("backups of VM 'Nameless' skipped", QXL::LOG_ERROR));
}

TEST(BackupRecordWriter, StorageTypeAndTitleRoundTrip)
{
    QXL::QXLBackup record;
    record.name = "n";
    record.storageType = "qxp";
    record.storageTitle = "host";
    // The shared_ptr's deleter releases the message through destroy() instead of delete.
    std::shared_ptr<QXL::QXLMessage> message(QXL::QXLMessage::getFactory()->createNew(),
                                             [](QXL::QXLMessage* m) { m->destroy(); });
    // The message is initialised before writing; a second iterator over the same message reads
    // back what the first wrote.
    message->init(0);
    QXL::QXLMessageIterator out(message.get());
    // The same tag, 1006, is passed to putObject and getObject.
    ASSERT_EQ(0, out.putObject(record, QXL::QXLBackup::Writer(), 1006));
    QXL::QXLMessageIterator in(message.get());
    QXL::QXLBackup read;
    ASSERT_EQ(0, in.getObject(read, QXL::QXLBackup::Reader(), 1006));
    EXPECT_EQ("qxp", read.storageType);
    EXPECT_EQ("host", read.storageTitle);
}

}  // namespace

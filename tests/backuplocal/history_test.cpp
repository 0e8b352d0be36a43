// The backup history's decisions over a fake storage and a fake server list:
// full or incremental, obsolete backups, renewal, equal time stamps, and
// where a record's type, time and size come from.
#include "QXPBackupHistory.h"

#include <QXL/QXLError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using QXP::QXPBackupHistory;
using QXP::QXPServerBackup;

const char kVm[] = "5d1b7c2a-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
const long kDay = 86400;
const long kNow = 2000000000;

// Keeps items by name; every name of the VM lists, unless failList.
class FakeStorage : public QXL::QXLBackupStorageMLocal {
public:
    FakeStorage() : QXL::QXLBackupStorageMLocal(QXL::QXLAccessProviderSP()) {}
    int getList(const std::string& owner, std::vector<std::string>& names, bool, const QXL::QXLDSLocation*) override
    {
        if (failList)
            return -1;
        names.clear();
        for (const auto& item : items)
            if (item.first.compare(0, owner.size() + 1, owner + "@") == 0)
                names.push_back(item.first);
        return 0;
    }
    int getObjectInfo(const std::string& name, QXL::QXLDSObjectInfo& info, const QXL::QXLDSLocation*) override
    {
        if (unreadable.count(name) != 0 || items.count(name) == 0)
            return -1;
        info.name = name;
        info.parameters = items[name];
        // What a storage may claim beyond its knowledge must not count.
        info.type = 0;
        info.time = 0;
        return 0;
    }
    std::map<std::string, QXL::QXLInfo> items;
    std::set<std::string> unreadable;
    bool failList = false;
};

struct Backup {
    const char* id;
    int type;
    long age;  // seconds before now
};

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, vm.fromString(kVm));
        QXL::QXLBackupOperationStuff::setClock([] { return kNow; });
    }
    void TearDown() override { QXL::QXLBackupOperationStuff::setClock(nullptr); }

    // Stored (with the storage's sequence number, when not 0) and kept by the server.
    void add(const Backup& b, const char* base = "", unsigned sequence = 0)
    {
        const std::string name = std::string(kVm) + "@" + b.id;
        storage.items[name] = QXL::QXLInfo("", "meta", true);
        if (sequence != 0)
            storage.items[name].addParameter(
                QXL::QXLInfo(std::to_string(sequence), QXL::QXLBackupStorageMLocal::sequenceParameter, true));
        QXPServerBackup s;
        s.vm = vm;
        s.id = b.id;
        s.baseId = base;
        s.type = b.type;
        s.time = kNow - b.age;
        s.size = 1000 + b.age;
        server.push_back(s);
    }
    QXPBackupHistory history() { return QXPBackupHistory(vm, nullptr, storage, &server); }
    static std::string name(const char* id) { return std::string(kVm) + "@" + id; }

    QXL::QXLEID vm;
    FakeStorage storage;
    std::vector<QXPServerBackup> server;
};

QXL::QXLBackupOperationStuff settings(int kind, int maxLength = -1, int maxAgeDays = -1)
{
    QXL::QXLBackupOperationStuff s;
    if (kind >= 0)
        s.backupType = kind;
    if (maxLength >= 0)
        s.maxChainLength = maxLength;
    if (maxAgeDays >= 0)
        s.maxChainAge = maxAgeDays;
    return s;
}

TEST_F(HistoryTest, RecordsTakeTypeTimeAndSizeFromTheServerNewestFirst)
{
    add({"F1", 0, 3 * kDay});
    add({"I1", 1, 2 * kDay}, "F1");
    add({"D1", 2, kDay}, "F1");
    storage.items[name("gone")] = QXL::QXLInfo();    // no server backup: left out
    storage.items[name("broken")] = QXL::QXLInfo();  // unreadable: left out
    storage.unreadable.insert(name("broken"));
    QXPServerBackup other = server.front();           // another VM's backup of the same id
    ASSERT_EQ(0, other.vm.fromString("00000000-0000-4000-8000-000000000001"));
    other.type = 2;
    server.push_back(other);

    const QXPBackupHistory h = history();
    ASSERT_TRUE(h.hasList());
    ASSERT_EQ(3u, h.records().size());
    const char* order[] = {"D1", "I1", "F1"};
    const int types[] = {2, 1, 0};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(order[i]);
        EXPECT_EQ(name(order[i]), h.records()[i].name);
        EXPECT_EQ(types[i], h.records()[i].type);
        EXPECT_EQ(vm, h.records()[i].vmId);
    }
    EXPECT_EQ(kNow - 3 * kDay, h.records()[2].time);
    EXPECT_EQ(1000 + 3 * kDay, h.records()[2].size);
}

TEST_F(HistoryTest, EqualTimeStampsSortByNameEveryTime)
{
    for (const char* id : {"c", "a", "d", "b"})
        add({id, 0, 100});
    for (int run = 0; run < 3; ++run) {
        std::reverse(server.begin(), server.end());
        std::vector<std::string> names;
        const QXPBackupHistory h = history();
        for (const QXL::QXLBackup& r : h.records())
            names.push_back(r.name);
        EXPECT_EQ((std::vector<std::string>{name("a"), name("b"), name("c"), name("d")}), names);
    }
}

// Stamps are whole seconds: a chain made within one second still lists its
// newest backup first (".10" before ".9", every incremental before its full),
// so the chain limit counts it. Another chain of the same second goes by name.
TEST_F(HistoryTest, AChainWithinOneSecondListsItsNewestBackupFirst)
{
    const char* const made[] = {"{f}", "{f}.1", "{f}.2", "{f}.3", "{f}.4", "{f}.5",
                                "{f}.6", "{f}.7", "{f}.8", "{f}.9", "{f}.10"};
    add({"{g}", 0, 100});
    for (const char* id : made)
        add({id, std::string(id) == "{f}" ? 0 : 1, 100}, std::string(id) == "{f}" ? "" : "{f}");
    for (int run = 0; run < 2; ++run) {
        std::reverse(server.begin(), server.end());
        std::vector<std::string> names, expected;
        const QXPBackupHistory h = history();
        for (const QXL::QXLBackup& r : h.records())
            names.push_back(r.name);
        for (size_t i = sizeof made / sizeof made[0]; i > 0; --i)
            expected.push_back(name(made[i - 1]));
        expected.push_back(name("{g}"));
        EXPECT_EQ(expected, names);
    }

    // A full and its first incremental in one second: with chain limit 1 the
    // next backup is a full one; with 2 or more, an incremental.
    server.clear();
    storage.items.clear();
    add({"{f}.1", 1, 100}, "{f}");
    add({"{f}", 0, 100});
    EXPECT_EQ(0, QXP::comingBackupType(history(), settings(1, 1)));
    EXPECT_EQ(1, QXP::comingBackupType(history(), settings(1, 3)));
}

// Within one second the storage's sequence tells which chain was made last:
// the newer chain comes first whatever the ids, so the chain limit counts
// the chain the coming backup joins, and the keep count keeps the newer full
// backup. Records stored without a sequence (before it was kept) are older
// than those with one, and among themselves go as before.
TEST_F(HistoryTest, WithinOneSecondTheChainStoredLastComesFirst)
{
    const auto order = [&] {
        std::vector<std::string> names;
        const QXPBackupHistory h = history();
        for (const QXL::QXLBackup& r : h.records())
            names.push_back(r.name.substr(r.name.find('@') + 1));
        return names;
    };
    // The older chain's id sorts first by name.
    add({"{a}", 0, 100}, "", 1);
    add({"{a}.1", 1, 100}, "{a}", 2);
    add({"{z}", 0, 100}, "", 3);
    add({"{m}", 0, 100});  // stored before the storage kept a sequence
    add({"{b}", 0, 100});
    EXPECT_EQ((std::vector<std::string>{"{z}", "{a}.1", "{a}", "{b}", "{m}"}), order());
    // The coming incremental joins {z}: a chain of one, within a limit of 1.
    EXPECT_EQ(1, QXP::comingBackupType(history(), settings(1, 1)));

    // Keep count 1 with an incremental coming: the newer full stays.
    server.clear();
    storage.items.clear();
    add({"{a}", 0, 100}, "", 7);
    add({"{z}", 0, 100}, "", 8);
    QXL::QXLBackupOptions options;
    options.operation = settings(1, 10);
    options.operation.keepCount = 1;
    std::vector<std::string> obsolete;
    EXPECT_EQ(0, QXP::collectObsoleteBackups(history(), obsolete, options));
    EXPECT_EQ(std::vector<std::string>{name("{a}")}, obsolete);
    // A sequence that is no number counts as none.
    storage.items[name("{z}")].items.find(QXL::QXLBackupStorageMLocal::sequenceParameter)->second.value = "8x";
    EXPECT_EQ((std::vector<std::string>{"{a}", "{z}"}), order());
}

TEST_F(HistoryTest, WithoutAStorageListOrAServerListThereIsNoHistory)
{
    add({"F1", 0, 10});
    storage.failList = true;
    EXPECT_FALSE(history().hasList());
    storage.failList = false;
    EXPECT_FALSE(QXPBackupHistory(vm, nullptr, storage, nullptr).hasList());
}

// needsFullBackup and the kind get_backup_type answers.
TEST_F(HistoryTest, ComingBackupKind)
{
    struct Case {
        const char* name;
        std::vector<Backup> backups;
        QXL::QXLBackupOperationStuff settings;
        bool noHistory;
        bool needsFull;
        int coming;
    };
    const std::vector<Backup> goodChain = {{"F1", 0, 5 * kDay}, {"I1", 1, 4 * kDay}, {"I2", 1, 3 * kDay}};
    const Case cases[] = {
        {"kind not given", goodChain, settings(-1, 10, 30), false, true, 0},
        {"kind 0", goodChain, settings(0, 10, 30), false, true, 0},
        {"kind 1 without limits", goodChain, settings(1), false, true, 0},
        {"kind 1, good chain", goodChain, settings(1, 10, 30), false, false, 1},
        {"kind 1, length limit only", goodChain, settings(1, 3), false, false, 1},
        {"kind 1, 2 incrementals + new = 3 > 2", goodChain, settings(1, 2), false, true, 0},
        {"kind 1, chain of 5 days, 4 days allowed", goodChain, settings(1, -1, 4), false, true, 0},
        {"kind 1, age of the full, not of the newest", {{"F1", 0, 10 * kDay}, {"I1", 1, kDay}}, settings(1, -1, 5),
         false, true, 0},
        {"kind 1, no full backup", {{"D1", 2, kDay}}, settings(1, 10), false, true, 0},
        {"kind 1, no history", goodChain, settings(1, 10), true, true, 0},
        {"kind 1, kind 2 does not lengthen the chain",
         {{"F1", 0, 5 * kDay}, {"D1", 2, 4 * kDay}, {"D2", 2, 3 * kDay}, {"I1", 1, kDay}}, settings(1, 2), false, false,
         1},
        {"kind 1, newest full starts the chain",
         {{"F0", 0, 9 * kDay}, {"I0", 1, 8 * kDay}, {"I9", 1, 7 * kDay}, {"F1", 0, 2 * kDay}}, settings(1, 1), false,
         false, 1},
        {"kind 2 without limits: answered as given", goodChain, settings(2), false, true, 2},
        {"kind 3: answered as given", goodChain, settings(3, 10), false, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage.items.clear();
        server.clear();
        for (const Backup& b : c.backups)
            add(b);
        const QXPBackupHistory h = c.noHistory ? QXPBackupHistory(vm, nullptr, storage, nullptr) : history();
        EXPECT_EQ(c.needsFull, QXP::needsFullBackup(h, c.settings));
        EXPECT_EQ(c.coming, QXP::comingBackupType(h, c.settings));
    }
}

TEST_F(HistoryTest, ChainLimitsAskTheLengthWithTheNewBackupAndTheFullBackupsTime)
{
    add({"F1", 0, 5 * kDay});
    add({"I1", 1, 4 * kDay});
    add({"I2", 1, 3 * kDay});
    // Length 3 (two incrementals and the new one) is allowed at 3, not at 2.
    EXPECT_FALSE(history().isBadChain(settings(1, 3)));
    EXPECT_TRUE(history().isBadChain(settings(1, 2)));
    // 5 days old: too old at 4 days, not at 5.
    EXPECT_FALSE(history().isBadChain(settings(1, -1, 5)));
    EXPECT_TRUE(history().isBadChain(settings(1, -1, 4)));
}

// Which full backups a coming backup makes obsolete.
TEST_F(HistoryTest, ObsoleteBackups)
{
    const std::vector<Backup> fulls = {{"F1", 0, kDay}, {"F2", 0, 2 * kDay}, {"F3", 0, 3 * kDay}};
    const QXL::QXLBackupOperationStuff full = settings(0, 10, 30), incremental = settings(1, 10, 30),
                                       kind2 = settings(2);
    struct Case {
        const char* name;
        QXL::QXLBackupOperationStuff settings;
        int keep;  // -1: not given
        bool replace;
        std::vector<const char*> expect;
    };
    const Case cases[] = {
        {"keep 1, full coming", full, 1, false, {"F1", "F2", "F3"}},
        {"keep 1, incremental coming", incremental, 1, false, {"F2", "F3"}},
        {"keep 2, full coming", full, 2, false, {"F2", "F3"}},
        {"keep 2, incremental coming", incremental, 2, false, {"F3"}},
        {"keep 0, replace, full coming", full, 0, true, {"F1"}},
        {"keep not given, replace, full coming", full, -1, true, {"F1"}},
        {"keep 5, three fulls, replace, full coming", full, 5, true, {"F1"}},
        {"keep 0, no replace", full, 0, false, {}},
        // The base of the coming backup is never collected.
        {"keep 0, replace, incremental coming", incremental, 0, true, {}},
        {"keep 5, replace, incremental coming", incremental, 5, true, {}},
        {"keep 1, differential coming", kind2, 1, false, {"F2", "F3"}},
        {"keep 0, replace, differential coming", kind2, 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage.items.clear();
        server.clear();
        for (const Backup& b : fulls)
            add(b);
        add({"I1", 1, kDay / 2}, "F1");
        QXL::QXLBackupOptions options;
        options.operation = c.settings;
        if (c.keep >= 0)
            options.operation.keepCount = c.keep;
        options.replace = c.replace;
        std::vector<std::string> obsolete;
        EXPECT_EQ(0, QXP::collectObsoleteBackups(history(), obsolete, options));
        std::vector<std::string> expect;
        for (const char* id : c.expect)
            expect.push_back(name(id));
        EXPECT_EQ(expect, obsolete);
    }
}

TEST_F(HistoryTest, NothingIsCollectedWithoutAHistory)
{
    add({"F1", 0, kDay});
    QXL::QXLBackupOptions options;
    options.replace = true;
    options.operation.keepCount = 1;
    std::vector<std::string> obsolete;
    EXPECT_EQ(1, QXP::collectObsoleteBackups(QXPBackupHistory(vm, nullptr, storage, nullptr), obsolete, options));
    EXPECT_TRUE(obsolete.empty());
}

TEST_F(HistoryTest, RenewTargetMustBeABackupOfTheVm)
{
    add({"F1", 0, kDay});
    EXPECT_EQ(0, QXP::checkRenewTarget(history(), name("F1")));
    EXPECT_EQ(-1, QXP::checkRenewTarget(history(), "00000000-0000-4000-8000-000000000001@F1"));
    EXPECT_STREQ("Attempt to renew backup of a different Virtual Machine", QXL::getErrorMessage());
    EXPECT_EQ(-1, QXP::checkRenewTarget(QXPBackupHistory(vm, nullptr, storage, nullptr), name("F1")));
    EXPECT_EQ("Cannot get information about backup " + name("F1"), std::string(QXL::getErrorMessage()));
}

}  // namespace

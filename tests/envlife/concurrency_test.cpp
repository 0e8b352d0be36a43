// Two requests of the agent changing one VM at the same time: each request's
// configuration is written whole, one after the other, under the VM's lock.
#include "envlife_support.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace EnvLifeTest;

class ConcurrentSetTest : public ::EnvLifeTest::EnvLifeTest {};

TEST_F(ConcurrentSetTest, TwoSetsOnOneVmAreSerialisedAndEachIsWrittenWhole)
{
    const QXL::QXLEID id = addVm();
    const int kRounds = 8;
    // Each request sets memory and CPU count as a pair; a mix of the two
    // would show that one request's edit was interleaved with the other's.
    struct Pair {
        int memory, cpus;
    };
    const Pair pairs[2] = {{1024, 2}, {3072, 6}};
    std::atomic<int> failures{0};
    auto requester = [&](const Pair& pair) {
        QXP::QXPEnvMLocal own;  // one manager per request, as the agent makes them
        QXP::QXPEnvConfig config;
        config.setMemorySize(pair.memory);
        config.setCPUCount(pair.cpus);
        for (int round = 0; round < kRounds; ++round)
            if (own.set(id, config, nullptr, {}, false, nullptr) != 0)
                ++failures;
    };
    const uint64_t locks = calls("TvlVm_Lock");
    std::thread first(requester, pairs[0]);
    std::thread second(requester, pairs[1]);
    first.join();
    second.join();

    EXPECT_EQ(0, failures.load()) << errorText();
    EXPECT_EQ(uint64_t(2 * kRounds), calls("TvlVm_Lock") - locks);
    EXPECT_EQ(calls("TvlVm_Lock") - locks, calls("TvlVm_Unlock"));

    QXP::QXPVirtualMachineSP machine = vm(id);
    ASSERT_TRUE(machine);
    ASSERT_EQ(0, machine->refreshConfig());
    QXP::QXPVirtualMachineConfigSP config;
    ASSERT_EQ(0, machine->getConfig(&config));
    int memory = 0, cpus = 0;
    ASSERT_EQ(0, config->getMemorySize(&memory));
    ASSERT_EQ(0, config->getCPUCount(&cpus));
    const bool whole = (memory == pairs[0].memory && cpus == pairs[0].cpus) ||
                       (memory == pairs[1].memory && cpus == pairs[1].cpus);
    EXPECT_TRUE(whole) << memory << " MB with " << cpus << " CPUs";
}

}  // namespace

namespace {

using namespace EnvLifeTest;

// Requests of the agent writing one VM at once through different operations.
// Every request shares the one local session, and the server keeps one edit
// per session and VM: unless the VM's edits are serialised, one request
// commits the other's half-made edit. Each request must answer success only
// when its change is stored, and its change must outlive the other request.
class ConcurrentWritersTest : public ::EnvLifeTest::EnvLifeTest {
protected:
    using Request = std::function<int(QXP::QXPEnvMLocal&)>;

    void SetUp() override
    {
        ::EnvLifeTest::EnvLifeTest::SetUp();
        share.reset(new LocalShare("isos", "disk.iso", "image"));
        id = addVm();
        images = ServerTest::testFolder("envlife-images");
        std::filesystem::create_directories(images);
    }
    void TearDown() override
    {
        QXP::QXPStaticConnections::remove("vm");
        share.reset();
        ::EnvLifeTest::EnvLifeTest::TearDown();
    }

    // Runs both requests at once, each with a manager of its own as the agent
    // makes them; answers their results.
    std::pair<int, int> together(const Request& first, const Request& second)
    {
        std::atomic<int> ready{0};
        int results[2] = {-100, -100};
        auto run = [&](int which, const Request& request) {
            QXP::QXPEnvMLocal own;
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
            results[which] = request(own);
        };
        std::thread a(run, 0, std::cref(first));
        std::thread b(run, 1, std::cref(second));
        a.join();
        b.join();
        return {results[0], results[1]};
    }

    // What the server stores, read through a session of its own (an edit
    // left open on the agent's session does not show there).
    QXP::QXPVirtualMachineConfigSP stored()
    {
        std::unique_ptr<QXP::QXPServer> reader = openLocal();
        QXP::QXPVirtualMachineSP found;
        QXP::QXPVirtualMachineConfigSP config;
        if (reader->findVM(id, found) < 0 || found->getConfig(&config) < 0)
            ADD_FAILURE() << "the VM cannot be read: " << errorText();
        return config;
    }
    int storedMemory()
    {
        int memory = -1;
        QXP::QXPVirtualMachineConfigSP config = stored();
        if (config) {
            EXPECT_EQ(0, config->getMemorySize(&memory));
        }
        return memory;
    }
    std::vector<std::string> storedSysNames(TVL_DEVICE_TYPE type)
    {
        std::vector<std::string> names;
        QXP::QXPVirtualMachineConfigSP config = stored();
        QXP::QXPVirtualMachineDevicesList devices;
        if (!config || config->getDevicesList(&devices) < 0)
            return names;
        for (const QXP::QXPVirtualMachineDeviceSP& device : devices) {
            std::string name;
            if (device->type() == type && device->getSysName(&name) >= 0)
                names.push_back(name);
        }
        return names;
    }

    Request setMemory(int memory) const
    {
        const QXL::QXLEID vmId = id;
        return [memory, vmId](QXP::QXPEnvMLocal& own) {
            QXP::QXPEnvConfig config;
            config.setMemorySize(memory);
            return own.set(vmId, config, nullptr, {}, false, nullptr);
        };
    }

    // A CD/DVD drive with an image: a local file, or a network image in the
    // share form a stopped VM keeps.
    void addCdDrive(const std::string& image)
    {
        edit(id, [&](QXP::QXPVirtualMachineConfig& config) {
            QXP::QXPVirtualMachineDeviceSP cd;
            ASSERT_EQ(0, config.createDevice(TDE_OPTICAL_DISK, &cd)) << errorText();
            ASSERT_EQ(0, cd->setEnabled(true));
            ASSERT_EQ(0, cd->setConnected(true));
            ASSERT_EQ(0, cd->setEmulationType(static_cast<TVL_VM_DEV_EMULATION_TYPE>(1)));
            std::string path = image;
            if (QXP::QXPShareConnection::isSambaPath(image)) {
                ASSERT_EQ(0, cd->setDescription(image));
                path = QXP::QXPShareConnection::convertFromSamba(image).path;
            }
            ASSERT_EQ(0, cd->setSysName(path));
            ASSERT_EQ(0, cd->setFriendlyName(path));
        });
    }
    std::string localImage(int n)
    {
        const std::string path = images + "/image" + std::to_string(n) + ".iso";
        std::ofstream(path) << "image " << n;
        return path;
    }
    // The drive of a started VM points at a local copy of the network image.
    void expectImageConnected()
    {
        const std::vector<std::string> drives = storedSysNames(TDE_OPTICAL_DISK);
        ASSERT_EQ(1u, drives.size());
        std::ifstream file(drives[0]);
        std::string content;
        std::getline(file, content);
        EXPECT_EQ("image", content) << "the drive points at " << drives[0];
    }

    static constexpr const char* kNetworkImage = "smb://guest@files/isos/disk.iso";
    static constexpr int kRounds = 12;
    std::unique_ptr<LocalShare> share;
    QXL::QXLEID id;
    std::string images;
};

TEST_F(ConcurrentWritersTest, SetAndUpdateDeviceBothStoreTheirChanges)
{
    std::string current = localImage(0);
    addCdDrive(current);
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        const int memory = 512 + 64 * round;
        const std::string wanted = localImage(round);
        // The new record is made first, so that both writes start at once.
        QXP::QXPVMDeviceSP record;
        {
            QXP::QXPEnvConfig config;
            QXL::QXLOptionalProperty<QXP::QXPVMDeviceList> devices;
            ASSERT_EQ(0, manager.convertVMConfigToEnv(vm(id), config)) << errorText();
            ASSERT_EQ(0, config.getDevices(devices));
            ASSERT_TRUE(devices.isSpecified());
            for (const QXP::QXPVMDeviceSP& device : devices.get())
                if (device->sysName.isSpecified() && device->sysName.get() == current)
                    record = device;
            ASSERT_TRUE(record);
            record->sysName = wanted;
            record->friendlyName = wanted;
        }
        const Request update = [&](QXP::QXPEnvMLocal& own) { return own.updateDevice(id, current, record); };
        const std::pair<int, int> results = together(setMemory(memory), update);
        EXPECT_EQ(0, results.first) << errorText();
        EXPECT_EQ(0, results.second) << errorText();
        EXPECT_EQ(memory, storedMemory());
        const std::vector<std::string> drives = storedSysNames(TDE_OPTICAL_DISK);
        ASSERT_EQ(std::vector<std::string>{wanted}, drives);
        current = wanted;
    }
}

TEST_F(ConcurrentWritersTest, SetAndAStartThatConnectsANetworkImageBothStoreTheirChanges)
{
    addCdDrive(kNetworkImage);
    const std::string sharePath = QXP::QXPShareConnection::convertFromSamba(kNetworkImage).path;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        const int memory = 512 + 64 * round;
        const std::pair<int, int> results =
            together(setMemory(memory), [&](QXP::QXPEnvMLocal& own) { return own.start(id); });
        EXPECT_EQ(0, results.first) << errorText();
        EXPECT_EQ(0, results.second) << errorText();
        EXPECT_EQ(memory, storedMemory());
        EXPECT_EQ(VMS_RUNNING, state());
        expectImageConnected();

        ASSERT_EQ(0, manager.stop(id, false)) << errorText();
        EXPECT_EQ(std::vector<std::string>{sharePath}, storedSysNames(TDE_OPTICAL_DISK));
    }
}

TEST_F(ConcurrentWritersTest, AWindowsInstallationAndSetBothStoreTheirChanges)
{
    addCdDrive(localImage(0));
    const QXP::Unattended::Windows answers{"ann", "Example Ltd", "KEY-1234"};
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        const int memory = 512 + 64 * round;
        const std::pair<int, int> results = together(
            [&](QXP::QXPEnvMLocal& own) { return own.install(id, answers); }, setMemory(memory));
        EXPECT_EQ(0, results.first) << errorText();
        EXPECT_EQ(0, results.second) << errorText();
        EXPECT_EQ(memory, storedMemory());
        const std::vector<std::string> floppies = storedSysNames(TDE_FLOPPY);
        ASSERT_EQ(1u, floppies.size()) << "the answer floppy";
        EXPECT_NE(std::string::npos, floppies[0].find("unattended.fdd")) << floppies[0];

        // Back to the VM as it was for the next round.
        QXP::QXPVirtualMachineSP machine = vm(id);
        ASSERT_EQ(0, machine->stop(false, nullptr)) << errorText();
        ASSERT_EQ(0, manager.cleanupOnStop(machine)) << errorText();
        ASSERT_TRUE(storedSysNames(TDE_FLOPPY).empty());
    }
}

TEST_F(ConcurrentWritersTest, OfTwoStartsTheOneThatSucceedsLeavesTheImageConnected)
{
    addCdDrive(kNetworkImage);
    const auto start = [&](QXP::QXPEnvMLocal& own) { return own.start(id); };
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::pair<int, int> results = together(start, start);
        EXPECT_TRUE(results.first == 0 || results.second == 0) << errorText();
        EXPECT_EQ(VMS_RUNNING, state());
        expectImageConnected();
        ASSERT_EQ(0, manager.stop(id, false)) << errorText();
    }
}

}  // namespace

// Creating environments: from scratch (with the rollback that leaves no VM
// behind), from a template, with addresses from the IP pool, and the copy of
// templates-storage images into a new VM.
#include "envlife_support.h"

#include "QXPEnvConfigRead.h"
#include "QXPVirtualMachineDevice.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/IPAutoAllocation.h>
#include <QXL/QXLInstance.h>

#include <filesystem>

namespace {

using namespace EnvLifeTest;
using QXP::QXPEnvConfig;
using QXP::QXPVMDeviceList;
using QXP::QXPVMDeviceSP;

// Identity of the VM that addTemplate registers as a template; the clone-layout test also uses it
// for its source VM.
const char* const kTemplate = "{6c6c6c6c-0000-4000-8000-0000000000aa}";
// SetUp makes this the local server's identity, so every environment created or cloned here must
// report it as its parent EID.
const char* const kHost = "{6c6c6c6c-0000-4000-8000-0000000000f0}";
// Identity asked of create for the new VM; the rollback tests look it up afterwards to prove that
// no VM of it remains.
const char* const kChosen = "{6c6c6c6c-0000-4000-8000-0000000000c1}";

// Fixture that gives the local server a fixed identity before each test and empties the IP pool
// after it.
class CreateTest : public ::EnvLifeTest::EnvLifeTest {
protected:
    void SetUp() override
    {
        ::EnvLifeTest::EnvLifeTest::SetUp();
        // This must run before any create call, because create reads the local EID to fill the
        // parent of the record it hands back.
        QXL::QXLConfiguration::setLocalEID(eid(kHost));
    }
    void TearDown() override
    {
        // The pool is reached through instance(), so addresses added by one test would otherwise
        // still be free or taken in the next.
        QXL::QXLIPPool::instance().clear();
        ::EnvLifeTest::EnvLifeTest::TearDown();
    }

    // A request for a VM of that name with 512 MB of memory and a network
    // adapter with the given addresses.
    static QXPEnvConfig request(const char* name, const std::vector<QXL::QXLIPAddress>& addresses = {})
    {
        QXPEnvConfig config;
        // A null name leaves the name unspecified; the clone-without-name test relies on that.
        if (name) {
            EXPECT_EQ(0, config.setName(QXL::QXLOptionalProperty<std::string>(std::string(name))));
        }
        EXPECT_EQ(0, config.setMemorySize(512));
        boost::shared_ptr<QXP::QXPVMNetworkDevice> nic(new QXP::QXPVMNetworkDevice());
        nic->enabled = true;
        // Addresses are set only when some are given, so by default the adapter's addresses stay
        // unspecified rather than an empty list.
        if (!addresses.empty())
            nic->addresses = addresses;
        EXPECT_EQ(0, config.setDevices(QXPVMDeviceList{nic}));
        return config;
    }

    // Answers an empty pointer when the local server cannot find a VM of that name, so tests use
    // it as an existence check.
    QXP::QXPVirtualMachineSP vmNamed(const std::string& name)
    {
        QXP::QXPVirtualMachineSP found;
        if (QXP::QXPEnvMLocal::localServer().findVM(name, found) < 0)
            found.reset();
        return found;
    }

    // A registered template of the local server.
    QXL::QXLEID addTemplate(const char* name = "tpl")
    {
        addVm(kTemplate, name);
        // The VM becomes a template only through this setting; addVm alone registers an ordinary
        // VM.
        EXPECT_EQ(0, sim().SetVmSetting(nullptr, kTemplate, "template", "1"));
        return eid(kTemplate);
    }

    // Asks the simulator for its state folder; length goes in as the buffer size and comes back as
    // what was written.
    std::string serverDir()
    {
        char dir[4096];
        uint32_t length = sizeof dir;
        EXPECT_EQ(0, sim().GetServerStateDir(nullptr, dir, &length));
        return dir;
    }
};

TEST_F(CreateTest, CreatesAVmFromTheConfigurationWithTheChosenId)
{
    QXL::QXLEnvSP env;
    ASSERT_EQ(0, manager.create(&env, request("fresh"), {}, false, eid(kChosen))) << errorText();
    ASSERT_TRUE(env);
    EXPECT_EQ(eid(kChosen), env->getEID());
    EXPECT_EQ(eid(kHost), env->getParentEID());
    // Status is compared only with less-than, so "neither is less than the other" is how equality
    // with the stopped status is checked.
    EXPECT_FALSE(env->getStatus() < QXP::makeEnvStatus(VMS_STOPPED) ||
                 QXP::makeEnvStatus(VMS_STOPPED) < env->getStatus());

    QXP::QXPVirtualMachineSP created = vm(eid(kChosen));
    ASSERT_TRUE(created);
    QXP::QXPVirtualMachineConfigSP config;
    ASSERT_EQ(0, created->getConfig(&config));
    std::string name;
    int memory = 0;
    TVL_VM_REMOTE_DISPLAY_MODE vnc{};
    EXPECT_EQ(0, config->getName(&name));
    EXPECT_EQ("fresh", name);
    EXPECT_EQ(0, config->getMemorySize(&memory));
    EXPECT_EQ(512, memory);
    EXPECT_EQ(0, config->getVNCMode(&vnc));
    EXPECT_EQ(1, static_cast<int>(vnc));
    EXPECT_EQ(1u, devicesOf(eid(kChosen), TDE_GENERIC_NETWORK_ADAPTER).size());
}

// A base template that no server knows does not fail the creation: no clone is attempted and the
// VM is made from scratch under the requested name.
TEST_F(CreateTest, ABaseTemplateThatDoesNotExistIsIgnored)
{
    QXPEnvConfig config = request("fresh");
    ASSERT_EQ(0, config.setBaseSampleId(QXL::QXLOptionalProperty<QXL::QXLGUID>(QXL::QXLGUID(eid(kTemplate)))));
    QXL::QXLEnvSP env;
    ASSERT_EQ(0, manager.create(&env, config, {}, false, QXL::QXLEID())) << errorText();
    EXPECT_EQ(0u, calls("TvlVm_CloneEx"));
    EXPECT_TRUE(vmNamed("fresh"));
}

TEST_F(CreateTest, AFailedDeviceWriteDeletesTheNewVmAndHandsBackNoRecord)
{
    // Every commit fails from the first call on, so the device write inside the creation cannot
    // succeed however often it is retried.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_CommitEx", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
    QXL::QXLEnvSP env(new QXL::QXLEnv());  // a record from before must not survive
    // -6 is the creation's failure answer; the record passed in must be reset to empty, not left
    // as it was.
    EXPECT_EQ(-6, manager.create(&env, request("fresh"), {}, false, eid(kChosen)));
    EXPECT_FALSE(env);
    const std::string failure = errorText();
    EXPECT_NE("", failure);
    EXPECT_FALSE(vmNamed("fresh"));
    QXP::QXPVirtualMachineSP gone;
    EXPECT_LT(QXP::QXPEnvMLocal::localServer().findVM(eid(kChosen), gone), 0);
    // Exactly one delete, and no VM file left in the server's state folder, shows the rollback
    // removed the half-made VM and nothing else.
    EXPECT_EQ(1u, calls("TvlVm_Delete"));
    EXPECT_FALSE(std::filesystem::exists(serverDir() + "/vms/fresh.tvm"));
}

// Whichever call of the job reads or of the settings read fails during a
// creation, a creation that answers a failure leaves no VM behind and answers
// a text; one that succeeds leaves its VM. The registration's job is among
// them: it may have registered the VM although its outcome could not be read.
TEST_F(CreateTest, AFailingSdkCallAnywhereLeavesNoVmBehind)
{
    struct Case {
        const char* function;
        const char* text;  // what the failure's text must hold
    };
    // An empty text is found at position 0 of any string, so for those cases only a non-empty
    // failure text is required.
    const Case cases[] = {
        {"TvlJob_Wait", ""},
        {"TvlJob_GetRetCode", ""},
        {"TvlJob_GetStatus", ""},
        {"TvlVmCfg_GetIoLimit", "Can't get Virtual Machine I/O limit"},
    };
    for (const Case& c : cases) {
        uint32_t failures = 0;
        // Call k of the function fails, for every k the creation reaches.
        for (uint32_t k = 1;; ++k) {
            SCOPED_TRACE(std::string(c.function) + " call " + std::to_string(k));
            ASSERT_LE(k, 80u);
            ASSERT_EQ(0, sim().FailFunction(c.function, TVL_ERR_FAILURE, k, 1));
            const uint64_t before = calls(c.function);
            QXL::QXLEnvSP env;
            const int result = manager.create(&env, request("fresh"), {}, false, eid(kChosen));
            const std::string failure = errorText();
            // If the creation made fewer than k calls of the function, the injected failure never
            // fired, so this pass and all later ones test the plain path.
            const bool reached = calls(c.function) - before >= k;
            // Failures are cleared before the VM is looked up and destroyed, so the cleanup's own
            // calls are not failed as well.
            sim().ClearFailures();
            ASSERT_EQ(0, sim().WaitIdle(30000));  // no job of the creation still on its way
            QXP::QXPVirtualMachineSP found;
            const bool exists = QXP::QXPEnvMLocal::localServer().findVM(eid(kChosen), found) >= 0;
            if (result != 0) {
                ++failures;
                EXPECT_FALSE(exists) << "a failed creation left its VM";
                EXPECT_FALSE(env);
                EXPECT_FALSE(failure.empty());
                EXPECT_NE(std::string::npos, failure.find(c.text)) << failure;
            } else {
                EXPECT_TRUE(exists);
                EXPECT_TRUE(env);
            }
            // Removing any VM left behind frees the chosen id for the next pass; a failed creation
            // that left one has already been reported above.
            if (exists) {
                ASSERT_EQ(0, found->destroy(nullptr)) << errorText();
            }
            if (!reached)
                break;
        }
        // At least one k must have made the creation fail, or the function was never on the
        // creation's path.
        EXPECT_GT(failures, 0u) << c.function;
    }
}

TEST_F(CreateTest, MarkedAddressesOfTheNewVmComeFromThePool)
{
    // A pool of exactly one address, so the marked request can only receive this one and the pool
    // is empty afterwards.
    ASSERT_EQ(0, QXL::QXLIPPool::instance().add("10.2.0.7", "255.255.255.0"));
    QXL::QXLEnvSP env;
    // An address of the mark with an empty mask asks for allocation from the pool instead of
    // naming an address.
    ASSERT_EQ(0, manager.create(&env, request("fresh", {{QXL::IPAutoAllocation::Utility::mark(), ""}}), {}, false,
                                eid(kChosen)))
        << errorText();
    QXP::QXPVirtualMachineDevicesList nics = devicesOf(eid(kChosen), TDE_GENERIC_NETWORK_ADAPTER);
    ASSERT_EQ(1u, nics.size());
    QXL::QXLOptionalProperty<std::vector<QXL::QXLIPAddress>> addresses;
    ASSERT_EQ(0, nics[0]->getNetAddresses(&addresses));
    EXPECT_EQ((std::vector<QXL::QXLIPAddress>{{"10.2.0.7", "255.255.255.0"}}), addresses.get());
    EXPECT_EQ(0u, QXL::QXLIPPool::instance().freeCount());
}

// With an empty pool the marked address cannot be filled: the creation answers -7 before any
// registration call.
TEST_F(CreateTest, AFailedAllocationAnswers7AndCreatesNothing)
{
    QXL::QXLEnvSP env;
    EXPECT_EQ(-7, manager.create(&env, request("fresh", {{QXL::IPAutoAllocation::Utility::mark(), ""}}), {}, false,
                                 QXL::QXLEID()));
    EXPECT_FALSE(env);
    EXPECT_FALSE(vmNamed("fresh"));
    EXPECT_EQ(0u, calls("TvlVm_Reg"));
}

// Cloning a template gives a VM of the requested name with a new UUID, one clone call, and the
// adapter of the request.
TEST_F(CreateTest, ATemplateIsClonedUnderTheRequestedName)
{
    const QXL::QXLEID sample = addTemplate();
    QXPEnvConfig config = request("copy");
    ASSERT_EQ(0, config.setBaseSampleId(QXL::QXLOptionalProperty<QXL::QXLGUID>(QXL::QXLGUID(sample))));
    QXL::QXLEnvSP env;
    ASSERT_EQ(0, manager.create(&env, config, {}, false, QXL::QXLEID())) << errorText();
    ASSERT_TRUE(env);
    QXP::QXPVirtualMachineSP clone = vmNamed("copy");
    ASSERT_TRUE(clone);
    QXL::QXLGUID cloneId;
    ASSERT_EQ(0, clone->getUuid(cloneId));
    EXPECT_EQ(QXL::QXLEID(cloneId), env->getEID());
    EXPECT_NE(sample, env->getEID());
    EXPECT_EQ(eid(kHost), env->getParentEID());
    EXPECT_EQ(1u, calls("TvlVm_CloneEx"));
    EXPECT_EQ(1u, devicesOf(env->getEID(), TDE_GENERIC_NETWORK_ADAPTER).size());
}

// With no requested name the clone takes a fresh id as its name, so the name must parse as a GUID.
TEST_F(CreateTest, ACloneWithoutARequestedNameIsNamedAfterAFreshId)
{
    const QXL::QXLEID sample = addTemplate();
    QXPEnvConfig config = request(nullptr);
    ASSERT_EQ(0, config.setBaseSampleId(QXL::QXLOptionalProperty<QXL::QXLGUID>(QXL::QXLGUID(sample))));
    QXL::QXLEnvSP env;
    ASSERT_EQ(0, manager.create(&env, config, {}, false, QXL::QXLEID())) << errorText();
    ASSERT_TRUE(env);
    QXP::QXPVirtualMachineSP clone = vm(env->getEID());
    ASSERT_TRUE(clone);
    std::string name;
    ASSERT_EQ(0, clone->getName(&name));
    QXL::QXLGUID parsed;
    EXPECT_EQ(0, parsed.fromString(name)) << name;
}

TEST_F(CreateTest, CloningIsRefusedForAChosenIdAndForATakenName)
{
    const QXL::QXLEID sample = addTemplate();
    QXPEnvConfig config = request("copy");
    ASSERT_EQ(0, config.setBaseSampleId(QXL::QXLOptionalProperty<QXL::QXLGUID>(QXL::QXLGUID(sample))));
    QXL::QXLEnvSP env;
    // A chosen id cannot be honoured by a clone, so it is refused with -3.
    EXPECT_EQ(-3, manager.create(&env, config, {}, false, eid(kChosen)));

    // An existing VM of the name would be taken for the clone and rewritten.
    addVm(kOtherVm, "copy");
    // A VM already named "copy" would be taken for the clone, so creation answers -6 with a text
    // that names it.
    EXPECT_EQ(-6, manager.create(&env, config, {}, false, QXL::QXLEID()));
    EXPECT_NE(std::string::npos, errorText().find("copy")) << errorText();
    EXPECT_FALSE(env);
    EXPECT_EQ(0u, calls("TvlVm_CloneEx"));
    // No edit was begun, so the existing VM of that name was left untouched.
    EXPECT_EQ(0u, calls("TvlVm_BeginEdit")) << "the existing VM was changed";
}

TEST_F(CreateTest, AFreshCloneKeepsItsOwnMacAndImagesWhereTheRequestNamesTheSources)
{
    // A source and its clone with the same layout: an adapter and a CD/DVD
    // drive each, with addresses and images of their own.
    auto layout = [this](const QXL::QXLEID& id, const char* mac, const char* image) {
        edit(id, [&](QXP::QXPVirtualMachineConfig& config) {
            QXP::QXPVirtualMachineDeviceSP nic, cd;
            ASSERT_EQ(0, config.createDevice(TDE_GENERIC_NETWORK_ADAPTER, &nic));
            ASSERT_EQ(0, nic->setMacAddress(mac));
            ASSERT_EQ(0, config.createDevice(TDE_OPTICAL_DISK, &cd));
            ASSERT_EQ(0, cd->setEmulationType(static_cast<TVL_VM_DEV_EMULATION_TYPE>(1)));
            ASSERT_EQ(0, cd->setSysName(image));
        });
    };
    const QXL::QXLEID source = addVm(kTemplate, "source");
    const QXL::QXLEID clone = addVm(kVm, "clone");
    layout(source, "00:1C:42:AA:BB:01", "/isos/source.iso");
    layout(clone, "00:1C:42:AA:BB:02", "/isos/clone.iso");

    // The request repeats the source's devices and asks for more memory.
    QXP::QXPEnvConfig read;
    // The request is read from the source, so its devices carry the source's MAC and image rather
    // than the clone's.
    ASSERT_EQ(0, QXP::fillEnvConfig(vm(source), read)) << errorText();
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
    ASSERT_EQ(0, read.getDevices(devices));
    QXPEnvConfig config;
    ASSERT_EQ(0, config.setDevices(devices));
    ASSERT_EQ(0, config.setMemorySize(3000));

    // setCloned applies the request to the clone while keeping the clone's own MAC and image
    // wherever the request names the source's.
    EXPECT_EQ(0, manager.setCloned(clone, source, config)) << errorText();
    std::string mac, image;
    ASSERT_EQ(1u, devicesOf(clone, TDE_GENERIC_NETWORK_ADAPTER).size());
    ASSERT_EQ(0, devicesOf(clone, TDE_GENERIC_NETWORK_ADAPTER)[0]->getMacAddress(&mac));
    EXPECT_EQ("00:1C:42:AA:BB:02", mac);
    ASSERT_EQ(1u, devicesOf(clone, TDE_OPTICAL_DISK).size());
    ASSERT_EQ(0, devicesOf(clone, TDE_OPTICAL_DISK)[0]->getSysName(&image));
    EXPECT_EQ("/isos/clone.iso", image);
    QXP::QXPVirtualMachineConfigSP written;
    int memory = 0;
    ASSERT_EQ(0, vm(clone)->getConfig(&written));
    ASSERT_EQ(0, written->getMemorySize(&memory));
    EXPECT_EQ(3000, memory);

    // With another VM in the clone's place the call answers -8.
    EXPECT_EQ(-8, manager.setCloned(eid(kOtherVm), source, config));
}

// Images on the templates storage, served from a local folder.
class TemplatesStorageTest : public CreateTest {
protected:
    void SetUp() override
    {
        CreateTest::SetUp();
        // A templates-storage share holding a 100000-byte disk image, large enough to show copy
        // progress.
        share.reset(new LocalShare("tpl", "disk.hdd", std::string(100000, 'x')));
        id = addVm();
        char buffer[4096];
        uint32_t length = sizeof buffer;
        // The VM's home folder is where images copied from the storage must land.
        ASSERT_EQ(0, sim().GetVmHome(nullptr, kVm, buffer, &length));
        home = buffer;
    }
    void TearDown() override
    {
        share.reset();
        CreateTest::TearDown();
    }

    static QXPEnvConfig withImage(const std::string& sysName)
    {
        // The request has two hard disks: one default, and one whose sysName points at the storage
        // image.
        boost::shared_ptr<QXP::QXPVMHardDiskDevice> disk(new QXP::QXPVMHardDiskDevice());
        disk->emulationType = 10;
        disk->sysName = sysName;
        QXPEnvConfig config;
        EXPECT_EQ(0, config.setDevices(QXPVMDeviceList{QXPVMDeviceSP(new QXP::QXPVMHardDiskDevice()), disk}));
        return config;
    }

    std::unique_ptr<LocalShare> share;
    std::string home;
    QXL::QXLEID id;
};

TEST_F(TemplatesStorageTest, ImagesOnTheStorageAreCopiedIntoTheHomeFolderWithProgress)
{
    // A full-size file in the home folder and a last progress line at 100 show the whole image was
    // copied.
    EXPECT_EQ(0, manager.updateFromSample(id, withImage("\\\\files\\tpl\\disk.hdd"))) << errorText();
    EXPECT_EQ(100000u, std::filesystem::file_size(home + "/disk.hdd"));
    const std::vector<std::string> percentages = progress->percentages();
    ASSERT_FALSE(percentages.empty());
    EXPECT_EQ("Copying files from Templates Storage for disk.hdd 100", percentages.back());

    // A request without devices has nothing to copy and still succeeds.
    EXPECT_EQ(0, manager.updateFromSample(id, QXPEnvConfig())) << "nothing to copy";
}

TEST_F(TemplatesStorageTest, UnsafeNamesAndUnreachableSharesAnswer6)
{
    // Names that climb out of or stay at the share's root, and an empty name, are refused with -6
    // before any copy.
    for (const char* name : {"\\\\files\\tpl\\..", "\\\\files\\tpl\\.", "\\\\files\\tpl\\sub/..", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(-6, manager.updateFromSample(id, withImage(name)));
    }
    EXPECT_EQ(-6, manager.updateFromSample(id, withImage("\\\\nowhere\\tpl\\disk.hdd")));
    // rfind with position 0 matches only at the start, so this checks that the error text begins
    // with the connection message.
    EXPECT_EQ(0u, errorText().rfind("Failed to establish connection to '", 0)) << errorText();
    // None of the refused requests may leave a copied image behind.
    EXPECT_FALSE(std::filesystem::exists(home + "/disk.hdd"));
}

}  // namespace

// Templates storage transfers and reinstall of the sample manager against the
// simulated host, with a templates storage served from a folder of the
// test's own: what an export uploads and refuses, how a failed upload or
// download cleans up, the refused storage names, the four reinstall
// strategies, and an export or reinstall while another request changes the
// same VM.
#include "samplem_support.h"

#include <QXPFunctionality/QXPCredentialsStore.h>

#include <QXL/QXLEnvCache.h>
#include <QXL/QXLInstance.h>

#include <atomic>
#include <thread>

namespace {

using namespace SampleMTest;
using EnvLifeTest::kVm;

std::string storagePath(const std::string& folder) { return std::string(Storage::kPath) + "\\" + folder; }

class TransferTest : public ::SampleMTest::SampleMTest {
protected:
    void SetUp() override
    {
        ::SampleMTest::SampleMTest::SetUp();
        storeDir = folder + "/store";
        tpl = addTemplate(kTemplate, "tpl");
        tplHome = home(kTemplate);
    }

    // The devices of an exported or stored configuration.
    static QXP::QXPVMDeviceList devicesOf(const QXL::QXLEnvConfig& config)
    {
        QXL::QXLOptionalProperty<QXP::QXPVMDeviceList> devices;
        EXPECT_EQ(0, QXP::QXPEnvConfig(config).getDevices(devices));
        return devices.isSpecified() ? devices.get() : QXP::QXPVMDeviceList();
    }
    // The configuration of the template with the hard disks of these images
    // (emulation 1), for the request.
    static QXP::QXPEnvConfig withDisks(const std::vector<std::string>& images)
    {
        QXP::QXPEnvConfig config;
        QXP::QXPVMDeviceList devices;
        for (const std::string& image : images) {
            boost::shared_ptr<QXP::QXPVMHardDiskDevice> disk(new QXP::QXPVMHardDiskDevice());
            disk->emulationType = 1;
            disk->sysName = image;
            devices.push_back(disk);
        }
        config.setDevices(QXL::QXLOptionalProperty<QXP::QXPVMDeviceList>(devices));
        return config;
    }

    int exportTo(const std::string& where, const QXL::QXLEnvConfig* config, QXL::QXLEnvSample* out,
                 const char* password = Storage::kPassword)
    {
        return samples.exportSample(out, QXL::QXLGUID(tpl), config, storagePath(where), Storage::kUser, password);
    }

    std::string storeDir;
    QXL::QXLEID tpl;
    std::string tplHome;
};

TEST_F(TransferTest, ExportUploadsTheImagesTheConfigurationNamesAndRewritesTheirPaths)
{
    Storage storage(storeDir);
    writeFile(tplHome + "disk1.hdd", "inside");
    const std::string outside = folder + "/images/outside.hdd";
    writeFile(outside, "outside");
    addDisk(tpl, tplHome + "disk1.hdd");
    addDisk(tpl, outside);
    addDisk(tpl, "\\\\other\\share\\remote.hdd");

    QXL::QXLEnvSample out;
    ASSERT_EQ(0, exportTo("tpl", nullptr, &out)) << errorText();
    EXPECT_EQ("inside", readFile(storeDir + "/tpl/disk1.hdd"));
    EXPECT_EQ("outside", readFile(storeDir + "/tpl/outside.hdd"));
    ASSERT_TRUE(out.configuration);
    const QXP::QXPVMDeviceList devices = devicesOf(*out.configuration);
    ASSERT_EQ(3u, devices.size());
    EXPECT_EQ(storagePath("tpl") + "\\disk1.hdd", devices[0]->sysName.get());
    EXPECT_EQ(10, devices[0]->emulationType);
    EXPECT_EQ(storagePath("tpl") + "\\outside.hdd", devices[1]->sysName.get());
    EXPECT_EQ("\\\\other\\share\\remote.hdd", devices[2]->sysName.get());  // on a share already
    EXPECT_EQ(1, devices[2]->emulationType);
    EXPECT_EQ(1u, progress->count("Creating folder on VM Templates Storage"));
    EXPECT_FALSE(progress->percentages().empty());
    EXPECT_EQ("Copying files to VM Templates Storage 100", progress->percentages().back());
    EXPECT_EQ(calls("TvlVm_Lock"), calls("TvlVm_Unlock"));
}

TEST_F(TransferTest, ExportRefusesFilesThatAreNoImageOfTheTemplate)
{
    Storage storage(storeDir);
    writeFile(tplHome + "disk1.hdd", "inside");
    addDisk(tpl, tplHome + "disk1.hdd");
    const std::string secret = folder + "/private/secret.key";
    writeFile(secret, "private key");
    std::filesystem::create_symlink(secret, tplHome + "link.hdd");

    struct Case {
        std::string name;
        std::string image;
    };
    const Case cases[] = {
        {"a file elsewhere", secret},
        {"a path that leaves the home", tplHome + std::filesystem::relative(secret, tplHome).string()},
        {"a link in the home to a file elsewhere", tplHome + "link.hdd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QXP::QXPEnvConfig request = withDisks({tplHome + "disk1.hdd", c.image});
        QXL::QXLEnvSample out;
        EXPECT_EQ(-6, exportTo("tpl", &request, &out));
        EXPECT_EQ("File '" + c.image + "' is not an image of the virtual machine", errorText());
        EXPECT_FALSE(out.configuration);
        EXPECT_FALSE(std::filesystem::exists(storeDir + "/tpl")) << "nothing is uploaded";
    }
    // The image the configuration names is exported.
    const QXP::QXPEnvConfig own = withDisks({tplHome + "disk1.hdd"});
    QXL::QXLEnvSample out;
    EXPECT_EQ(0, exportTo("tpl", &own, &out)) << errorText();
    EXPECT_EQ("inside", readFile(storeDir + "/tpl/disk1.hdd"));
}

TEST_F(TransferTest, ExportRefusesTwoImagesOfOneFileName)
{
    // Each image is stored as <storage>\<file name>: two of one name would
    // keep only one disk's data.
    Storage storage(storeDir);
    writeFile(tplHome + "disk.hdd", "first");
    writeFile(tplHome + "sub/DISK.hdd", "second");
    const QXP::QXPEnvConfig request = withDisks({tplHome + "disk.hdd", tplHome + "sub/DISK.hdd"});
    QXL::QXLEnvSample out;
    EXPECT_EQ(-6, exportTo("tpl", &request, &out));
    EXPECT_EQ("Two image files have the same name 'DISK.hdd' in VM Templates Storage: '" + tplHome + "disk.hdd' and '" +
                  tplHome + "sub/DISK.hdd'",
              errorText());
    EXPECT_FALSE(out.configuration);
    EXPECT_FALSE(std::filesystem::exists(storeDir + "/tpl")) << "nothing is uploaded";
    // One file named twice is one image.
    const QXP::QXPEnvConfig twice = withDisks({tplHome + "disk.hdd", tplHome + "disk.hdd"});
    EXPECT_EQ(0, exportTo("tpl", &twice, &out)) << errorText();
    EXPECT_EQ("first", readFile(storeDir + "/tpl/disk.hdd"));
}

// A device's share password is kept once its share takes it: one the share
// refuses never replaces it, and one for a share that is not there adds nothing.
TEST_F(TransferTest, TheExportAnswerCarriesNoPasswordAndAReinstallFindsThemInTheStore)
{
    QXP::QXPCredentialsStore::setDefaultPath(folder + "/credentials");
    Storage storage(storeDir);
    storage.addShare("media", "isos", folder + "/isos", "iso-user", "iso-Secret-77");
    writeFile(tplHome + "disk1.hdd", "exported");
    QXP::QXPEnvConfig request = withDisks({tplHome + "disk1.hdd"});
    QXL::QXLOptionalProperty<QXP::QXPVMDeviceList> devices;
    ASSERT_EQ(0, request.getDevices(devices));
    const std::pair<const char*, const char*> cds[] = {{"\\\\media\\isos\\cd.iso", "iso-Secret-77"},
                                                       {"\\\\media\\isos\\other.iso", "Wr0ng-77"},
                                                       {"\\\\nowhere\\isos\\cd.iso", "Nowhere-77"}};
    for (const auto& c : cds) {
        boost::shared_ptr<QXP::QXPVMOpticalDiskDevice> cd(new QXP::QXPVMOpticalDiskDevice());
        cd->emulationType = 10;
        cd->sysName = std::string(c.first);
        cd->shareUser = std::string("iso-user");
        cd->sharePassword = std::string(c.second);
        devices.get().push_back(cd);
    }
    request.setDevices(devices);

    QXL::QXLEnvSample out;
    ASSERT_EQ(0, exportTo("tpl", &request, &out)) << errorText();
    ASSERT_TRUE(out.configuration);
    for (const QXP::QXPVMDeviceSP& device : devicesOf(*out.configuration))
        EXPECT_FALSE(device->sharePassword.isSpecified()) << device->sysName.get();
    const QXP::QXPVMDeviceList exported = devicesOf(*out.configuration);
    ASSERT_EQ(4u, exported.size());
    EXPECT_EQ(Storage::kUser, exported[0]->shareUser.get());  // the storage's user
    EXPECT_EQ("iso-user", exported[1]->shareUser.get());
    std::string kept;
    EXPECT_TRUE(QXP::QXPCredentialsStore::instance().get("\\\\media\\isos", "iso-user", kept));
    EXPECT_EQ("iso-Secret-77", kept);
    EXPECT_FALSE(QXP::QXPCredentialsStore::instance().get("\\\\nowhere\\isos", "iso-user", kept));

    // A VM reinstalled from the answer's configuration gets the stored image.
    const QXL::QXLEID vm = addVm(kVm, "vm");
    writeFile(home(kVm) + "disk1.hdd", "old");
    addDisk(vm, home(kVm) + "disk1.hdd");
    EXPECT_EQ(0, samples.reinstall(vm, out)) << errorText();
    // (resized to the VM's own disk size afterwards)
    EXPECT_EQ(0, readFile(home(kVm) + "disk1.hdd").compare(0, 8, "exported"));
    QXP::QXPCredentialsStore::setDefaultPath("");
}

TEST_F(TransferTest, ExportWithoutChangesNeverReachesTheStorage)
{
    // No storage at all: a configuration that needs no upload is answered as it is.
    addDisk(tpl, "\\\\other\\share\\remote.hdd");
    QXL::QXLEnvSample out;
    EXPECT_EQ(0, exportTo("tpl", nullptr, &out)) << errorText();
    ASSERT_TRUE(out.configuration);
    EXPECT_EQ(1u, devicesOf(*out.configuration).size());
    EXPECT_EQ(-8, samples.exportSample(&out, QXL::QXLGUID(1, 1), nullptr, storagePath("x"), "u", "p"));
}

TEST_F(TransferTest, AnUnreachableStorageNamesTheHostAndNeverThePassword)
{
    writeFile(tplHome + "disk1.hdd", "inside");
    addDisk(tpl, tplHome + "disk1.hdd");
    QXL::QXLEnvSample out;
    // Without the agent's environment cache the share connection's text stands.
    EXPECT_EQ(-6, exportTo("tpl", nullptr, &out, "wrong-pass"));
    const std::string plain = errorText();
    EXPECT_EQ(std::string::npos, plain.find("wrong-pass"));

    // With it, this host's record is made and named.
    QXL::setEnvCacheEnabled(true);
    QXL::QXLConfiguration::setLocalEID(QXL::QXLEID(0x1234, 0x5678));
    EXPECT_EQ(-6, exportTo("tpl", nullptr, &out, "wrong-pass"));
    QXL::QXLEnvSP host = QXL::envCache()->getEnvCopy(QXL::QXLEID(0x1234, 0x5678));
    ASSERT_TRUE(host);
    EXPECT_EQ("Failed to establish connection from \"" + host->getTitle() + "\" to \"" + Storage::kPath +
                  "\": " + plain,
              errorText());
    EXPECT_EQ(std::string::npos, errorText().find("wrong-pass"));
    EXPECT_FALSE(out.configuration);
}

TEST_F(TransferTest, AFailedUploadRemovesOnlyAFolderItMade)
{
    writeFile(tplHome + "disk1.hdd", "inside");
    addDisk(tpl, tplHome + "disk1.hdd");
    Storage storage(storeDir, true);
    QXL::QXLEnvSample out;
    EXPECT_EQ(-6, exportTo("new", nullptr, &out));
    EXPECT_NE(std::string::npos, errorText().find("the disk is full")) << errorText();
    EXPECT_FALSE(std::filesystem::exists(storeDir + "/new"));
    EXPECT_FALSE(out.configuration);

    writeFile(storeDir + "/old/other-template.hdd", "kept");
    EXPECT_EQ(-6, exportTo("old", nullptr, &out));
    EXPECT_EQ("kept", readFile(storeDir + "/old/other-template.hdd"));
}

TEST_F(TransferTest, ImportsThatFailLeaveNoTemplate)
{
    Storage storage(storeDir);
    writeFile(storeDir + "/tpl/disk1.hdd", "image");
    boost::shared_ptr<QXL::QXLEnvConfig> config(new QXP::QXPEnvConfig());
    config->setName(std::string("imported"));
    const QXL::QXLEnvSample sample(QXL::QXLGUID(), config);
    const size_t before = templateNames().size();

    // The storage folder is missing: the import stops when it opens it,
    // before a template is made.
    EXPECT_EQ(-6, samples.importSample(sample, storagePath("missing"), Storage::kUser, Storage::kPassword));
    EXPECT_EQ(before, templateNames().size());
    EXPECT_EQ(0u, calls("TvlVm_Delete"));
    // The folder lists a name that cannot land in a home: the template made
    // for it is deleted again.
    writeFile(storeDir + "/odd/disk1.hdd", "image");
    writeFile(storeDir + "/odd/bad\x01name", "?");
    EXPECT_EQ(-6, samples.importSample(sample, storagePath("odd"), Storage::kUser, Storage::kPassword));
    EXPECT_EQ("The share lists an invalid name in 'odd'", errorText());
    EXPECT_EQ(before, templateNames().size());
    EXPECT_EQ(1u, calls("TvlVm_Delete"));

    // Names that are no folder of the storage make nothing at all.
    // Refused as export refuses them, before the storage is reached.
    for (const std::string name : {"..", ".", "", "a:b", "tab\tname", "del\x7f"}) {
        SCOPED_TRACE("'" + name + "'");
        EXPECT_EQ(-6, samples.importSample(sample, std::string(Storage::kPath) + "\\" + name, Storage::kUser,
                                           Storage::kPassword));
        if (!name.empty()) {  // "" leaves "\\files\\store" itself, which is no folder below a share
            EXPECT_EQ(0u, errorText().find("Invalid VM Templates Storage path")) << errorText();
        }
        EXPECT_EQ(before, templateNames().size());
    }
    EXPECT_EQ(-6, samples.importSample(QXL::QXLEnvSample(), storagePath("tpl"), Storage::kUser, Storage::kPassword));
    EXPECT_EQ("Sample configuration is absent", errorText());

    // The folder's files land in the new template's home.
    ASSERT_EQ(0, samples.importSample(sample, storagePath("tpl"), Storage::kUser, Storage::kPassword)) << errorText();
    ASSERT_EQ(before + 1, templateNames().size());
    std::vector<QXL::QXLEnvSample> all;
    ASSERT_EQ(0, samples.get(&all, {}));
    QXP::QXPVirtualMachineSP made = object(QXL::QXLEID(all.back().id));
    ASSERT_TRUE(made);
    QXP::QXPVirtualMachineConfigSP madeConfig;
    std::string madeHome;
    ASSERT_EQ(0, made->getConfig(&madeConfig));
    ASSERT_EQ(0, madeConfig->getHomeDir(&madeHome));
    EXPECT_EQ("image", readFile(madeHome + "disk1.hdd"));
}

class ReinstallTest : public TransferTest {
protected:
    void SetUp() override
    {
        TransferTest::SetUp();
        vmId = addVm(kVm, "vm");
        vmHome = home(kVm);
        writeFile(vmHome + "a.hdd", "old a");
        writeFile(vmHome + "b.hdd", "old b");
        addDisk(vmId, vmHome + "a.hdd", 16);
        addDisk(vmId, vmHome + "b.hdd", 16);
    }

    // A sample whose hard disks lie on the storage folder "tpl", with sizes.
    static QXL::QXLEnvSample storageSample(const std::vector<std::pair<std::string, int>>& disks)
    {
        boost::shared_ptr<QXP::QXPEnvConfig> config(new QXP::QXPEnvConfig());
        QXP::QXPVMDeviceList devices;
        for (const auto& d : disks) {
            boost::shared_ptr<QXP::QXPVMHardDiskDevice> disk(new QXP::QXPVMHardDiskDevice());
            disk->emulationType = 10;
            disk->sysName = storagePath("tpl") + "\\" + d.first;
            disk->diskSize = d.second;
            disk->shareUser = std::string(Storage::kUser);
            disk->sharePassword = std::string(Storage::kPassword);
            devices.push_back(disk);
        }
        config->setDevices(QXL::QXLOptionalProperty<QXP::QXPVMDeviceList>(devices));
        return QXL::QXLEnvSample(QXL::QXLGUID(), config);
    }

    QXL::QXLEID vmId;
    std::string vmHome;
};

TEST_F(ReinstallTest, FromTheStorageMatchingDisksAreReplacedAndARunningVmRunsAgain)
{
    Storage storage(storeDir);
    writeFile(storeDir + "/tpl/a.hdd", "new a");
    writeFile(storeDir + "/tpl/c.hdd", "new c");
    setState(VMS_RUNNING);
    const uint64_t commits = calls("TvlVm_CommitEx");
    EXPECT_EQ(0, samples.reinstall(vmId, storageSample({{"a.hdd", 16}, {"c.hdd", 16}}))) << errorText();
    EXPECT_EQ("new a", readFile(vmHome + "a.hdd"));
    EXPECT_EQ("old b", readFile(vmHome + "b.hdd"));  // no template disk of its name
    EXPECT_FALSE(std::filesystem::exists(vmHome + "c.hdd"));
    EXPECT_EQ(commits, calls("TvlVm_CommitEx")) << "same sizes: nothing to commit";
    EXPECT_EQ(VMS_RUNNING, state(kVm));
    int32_t graceful = 0, acpi = 0;
    ASSERT_EQ(0, sim().GetVmPowerFlags(nullptr, kVm, &graceful, &acpi));
    EXPECT_EQ(0, graceful) << "stopped with force";
    EXPECT_EQ(1u, progress->count("Powering down Virtual Machine 'vm'"));
}

TEST_F(ReinstallTest, ADiskOfAnotherSizeIsResizedInOneCommit)
{
    Storage storage(storeDir);
    writeFile(storeDir + "/tpl/a.hdd", "new a");
    const uint64_t commits = calls("TvlVm_CommitEx");
    EXPECT_EQ(0, samples.reinstall(vmId, storageSample({{"a.hdd", 32}}))) << errorText();
    EXPECT_EQ(commits + 1, calls("TvlVm_CommitEx")) << "one device commit for the disks of another size";
    // The copied image is resized to the VM's own size; the other disk is not touched.
    EXPECT_EQ(16u * 1024 * 1024, std::filesystem::file_size(vmHome + "a.hdd"));
    EXPECT_EQ("old b", readFile(vmHome + "b.hdd"));
    EXPECT_EQ(VMS_STOPPED, state(kVm));
}

TEST_F(ReinstallTest, FailuresOfTheStorageStrategyLeaveTheVmStopped)
{
    setState(VMS_RUNNING);
    // No storage reachable.
    EXPECT_EQ(-1, samples.reinstall(vmId, storageSample({{"a.hdd", 16}})));
    EXPECT_EQ("Failed to establish connection to '" + storagePath("tpl") +
                  "'. Check that VM Templates Storage is accessible from Hardware Node",
              errorText());
    EXPECT_EQ(VMS_STOPPED, state(kVm));
    EXPECT_EQ("old a", readFile(vmHome + "a.hdd"));

    Storage storage(storeDir);
    writeFile(storeDir + "/tpl/other.hdd", "other");
    EXPECT_EQ(-1, samples.reinstall(vmId, storageSample({{"a.hdd", 16}})));  // the file is not there
    EXPECT_EQ("Can't download files from Templates Storage: ", errorText().substr(0, 45));
    EXPECT_EQ(calls("TvlVm_Lock"), calls("TvlVm_Unlock"));
    EXPECT_EQ(-8, samples.reinstall(eid(kTemplate), QXL::QXLEnvSample()));  // a template is no VM
}

TEST_F(ReinstallTest, WithoutAConfigurationTheOriginalTemplateOrTheSystemReinstall)
{
    // The VM was made from the template: its images come from the template's home.
    writeFile(tplHome + "a.hdd", "template a");
    addDisk(tpl, tplHome + "a.hdd", 16);
    edit(vmId, [&](QXP::QXPVirtualMachineConfig& config) { ASSERT_EQ(0, config.setSampleID(QXL::QXLGUID(tpl))); });
    EXPECT_EQ(0, samples.reinstall(vmId, QXL::QXLEnvSample())) << errorText();
    EXPECT_EQ("template a", readFile(vmHome + "a.hdd"));
    EXPECT_EQ("old b", readFile(vmHome + "b.hdd"));
    EXPECT_EQ(0u, calls("TvlVmDev_CreateImage"));

    // The template is gone: -1, and a running VM stays stopped.
    ASSERT_EQ(0, samples.del({QXL::QXLGUID(tpl)}));
    setState(VMS_RUNNING);
    EXPECT_EQ(-1, samples.reinstall(vmId, QXL::QXLEnvSample()));
    EXPECT_EQ("Unable to find original VM Template", errorText());
    EXPECT_EQ(VMS_STOPPED, state(kVm));

    // No template named: the disks are made anew.
    edit(vmId, [&](QXP::QXPVirtualMachineConfig& config) { ASSERT_EQ(0, config.setSampleID(QXL::QXLGUID())); });
    EXPECT_EQ(0, samples.reinstall(vmId, QXL::QXLEnvSample())) << errorText();
    EXPECT_EQ(2u, calls("TvlVmDev_CreateImage"));
}

// An export or a reinstall and a change of the same VM on two threads, in
// rounds: each request holds the VM's gate while it holds the server's lock of
// the VM, so the server's lock (which belongs to the one session all
// requests share) is never taken twice at once.
class BesideASetTest : public ReinstallTest {
protected:
    static void onLock(void* data)
    {
        BesideASetTest* self = static_cast<BesideASetTest*>(data);
        if (self->held.fetch_add(1) != 0)
            ++self->overlaps;
    }
    static void onUnlock(void* data) { --static_cast<BesideASetTest*>(data)->held; }

    void together(const std::function<int(QXP::QXPSampleMLocal&)>& request)
    {
        ASSERT_EQ(0, sim().SetCallHook("TvlVm_Lock", &onLock, this));
        ASSERT_EQ(0, sim().SetCallHook("TvlVm_Unlock", &onUnlock, this));
        std::atomic<int> failures{0};
        std::thread changer([&] {
            QXP::QXPEnvMLocal own;
            for (int round = 0; round < 6; ++round) {
                QXP::QXPEnvConfig config;
                config.setMemorySize(1024 + 256 * round);
                if (own.set(vmId, config, nullptr, {}, false, nullptr) != 0)
                    ++failures;
            }
        });
        for (int round = 0; round < 6; ++round) {
            QXP::QXPSampleMLocal own{QXL::QXLAccessProviderSP()};
            if (request(own) != 0)
                ++failures;
        }
        changer.join();
        sim().SetCallHook("TvlVm_Lock", nullptr, nullptr);
        sim().SetCallHook("TvlVm_Unlock", nullptr, nullptr);
        EXPECT_EQ(0, failures.load()) << errorText();
        EXPECT_EQ(0, overlaps.load());
        EXPECT_EQ(calls("TvlVm_Lock"), calls("TvlVm_Unlock"));
    }

    std::atomic<int> held{0};
    std::atomic<int> overlaps{0};
};

TEST_F(BesideASetTest, AnExport)
{
    Storage storage(storeDir);
    together([&](QXP::QXPSampleMLocal& own) {
        QXL::QXLEnvSample out;
        return own.exportSample(&out, QXL::QXLGUID(vmId), nullptr, storagePath("vm"), Storage::kUser,
                                Storage::kPassword);
    });
    EXPECT_EQ("old a", readFile(storeDir + "/vm/a.hdd"));
}

TEST_F(BesideASetTest, AReinstall)
{
    Storage storage(storeDir);
    writeFile(storeDir + "/tpl/a.hdd", "new a");
    together([&](QXP::QXPSampleMLocal& own) { return own.reinstall(vmId, storageSample({{"a.hdd", 16}})); });
    EXPECT_EQ("new a", readFile(vmHome + "a.hdd"));
}

}  // namespace

// Image files and network CD/DVD images of a configuration write: creating,
// resizing and converting disk images with progress, and connecting CD/DVD
// images that lie on a network share, with the share password kept out of the
// VM, the log and the progress.
#include "envwrite_support.h"

#include <QXPFunctionality/QXPCredentialsStore.h>
#include <QXPFunctionality/QXPShareConnection.h>

#include <QXL/QXLUtils.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace EnvWriteTest {
namespace {

using namespace QXP;

typedef EnvWriteTest ImagesTest;

uintmax_t fileSize(const std::string& path)
{
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

const uintmax_t kMiB = 1024 * 1024;

// A new disk with createImage gets its image file; no resize or conversion
// runs beside it.
TEST_F(ImagesTest, CreatesDiskAndFloppyImages)
{
    auto disk = record<QXPVMHardDiskDevice>(1, "data.hdd");
    disk->createImage = false;
    disk->diskSize = 64;
    disk->diskType = 1;
    auto floppy = record<QXPVMFloppyDiskDevice>(1, "boot.fdd");
    floppy->createImage = false;
    ASSERT_EQ(0, write(withDevices({disk, floppy}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();

    EXPECT_EQ(64 * kMiB, fileSize(home() + "data.hdd"));
    EXPECT_TRUE(std::filesystem::exists(home() + "boot.fdd"));
    EXPECT_EQ(0u, sim().GetCallCount("TvlVmDev_ResizeImage"));
    EXPECT_EQ(0u, sim().GetCallCount("TvlVm_ConvertDisks"));
}

// An existing disk is resized to the requested size and converted to the
// requested format, each only when it differs.
TEST_F(ImagesTest, ResizesAndConvertsExistingDisks)
{
    auto disk = record<QXPVMHardDiskDevice>(1, "data.hdd");
    disk->createImage = false;
    disk->diskSize = 32;
    disk->diskType = 0;
    ASSERT_EQ(0, write(withDevices({disk}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
    ASSERT_EQ(32 * kMiB, fileSize(home() + "data.hdd"));

    auto grown = record<QXPVMHardDiskDevice>(1, "data.hdd");
    grown->diskSize = 48;
    grown->diskType = 1;
    ASSERT_EQ(0, write(withDevices({grown}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
    EXPECT_EQ(48 * kMiB, fileSize(home() + "data.hdd"));
    TVL_HARD_DISK_INTERNAL_FORMAT format = 0;
    ASSERT_EQ(0, devices()[0]->getDiskType(&format));
    EXPECT_EQ(1u, format);
    EXPECT_EQ(1u, sim().GetCallCount("TvlVm_ConvertDisks"));

    // The same request again: nothing to resize or convert.
    ASSERT_EQ(0, write(withDevices({grown}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
    EXPECT_EQ(1u, sim().GetCallCount("TvlVm_ConvertDisks"));
    EXPECT_EQ(48 * kMiB, fileSize(home() + "data.hdd"));
}

// The image jobs' progress reaches the requester while the write waits.
TEST_F(ImagesTest, ImageJobsReportProgressToTheRequester)
{
    auto disk = record<QXPVMHardDiskDevice>(1, "data.hdd");
    disk->createImage = false;
    disk->diskSize = 8;
    disk->diskType = 0;
    ASSERT_EQ(0, write(withDevices({disk}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();

    auto created = record<QXPVMHardDiskDevice>(1, "data.hdd");
    created->createImage = true;
    auto converted = record<QXPVMHardDiskDevice>(1, "data.hdd");
    converted->diskType = 1;
    struct Case {
        const char* function;
        TVL_EVENT_TYPE progress;
        QXPVMDeviceSP record;
    } cases[] = {
        {"TvlVmDev_CreateImage", 100509, created},
        {"TvlVm_ConvertDisks", 100062, converted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        TvlSimJobScript slow{};
        slow.durationMs = 400;
        slow.progressEvents = 4;
        slow.progressEventType = c.progress;
        ASSERT_EQ(0, sim().ScriptJobs(c.function, &slow, 1, 1));
        m_recorder.reset(new Recorder);
        ASSERT_EQ(0, write(withDevices({c.record}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
        EXPECT_FALSE(m_recorder->percentages().empty());
    }
}

// An unknown disk format and a failing image job fail the write with -6.
TEST_F(ImagesTest, FailedImageStepAnswersMinusSix)
{
    auto disk = record<QXPVMHardDiskDevice>(1, "data.hdd");
    disk->createImage = false;
    disk->diskSize = 16;
    ASSERT_EQ(0, write(withDevices({disk}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();

    auto badFormat = record<QXPVMHardDiskDevice>(1, "data.hdd");
    badFormat->diskType = 2;
    EXPECT_EQ(-6, write(withDevices({badFormat}), QXPEnvMLocal::FILTER_DEVICES));

    auto other = record<QXPVMHardDiskDevice>(1, "other.hdd");
    other->createImage = false;
    other->diskSize = 16;
    ASSERT_EQ(0, sim().FailFunction("TvlVmDev_CreateImage", TVL_ERR_FAILURE, 1, 1));
    EXPECT_EQ(-6, write(withDevices({disk, other}), QXPEnvMLocal::FILTER_DEVICES));
    EXPECT_NE(std::string::npos, errorText().find("Can't create Virtual Machine device image file")) << errorText();
    EXPECT_FALSE(std::filesystem::exists(home() + "other.hdd"));
}

// A disk image is made anew, resized or converted only when the file is the
// VM's own: named by one of its devices before the request, or a plain file
// inside its bundle. Any other existing file is refused as already there and
// left exactly as it was.
TEST_F(ImagesTest, OnlyTheVmsOwnImagesAreRecreatedResizedOrConverted)
{
    const std::string victim = m_scratch + "/precious.img";
    ASSERT_EQ(0, QXL::str2file(victim, "precious data"));
    std::filesystem::create_hard_link(victim, home() + "alias.hdd");
    std::filesystem::create_symlink(victim, home() + "link.hdd");
    struct Change {
        const char* name;
        std::function<void(QXPVMHardDiskDevice&)> apply;
    };
    const Change changes[] = {
        {"recreate", [](QXPVMHardDiskDevice& d) { d.createImage = true; }},
        {"create", [](QXPVMHardDiskDevice& d) { d.createImage = false; }},
        {"resize", [](QXPVMHardDiskDevice& d) { d.diskSize = 64; }},
        {"convert", [](QXPVMHardDiskDevice& d) { d.diskType = 1; }},
    };
    for (const std::string& target : {victim, std::string("alias.hdd"), std::string("link.hdd")}) {
        for (const Change& c : changes) {
            SCOPED_TRACE(target + " " + c.name);
            auto disk = record<QXPVMHardDiskDevice>(1, target.c_str());
            c.apply(*disk);
            EXPECT_EQ(-6, write(withDevices({disk}), QXPEnvMLocal::FILTER_DEVICES));
            EXPECT_NE(std::string::npos, errorText().find("already exists")) << errorText();
            std::string content;
            ASSERT_EQ(0, QXL::file2str(victim, content));
            EXPECT_EQ("precious data", content);
        }
    }

    // The VM's own images: one in its bundle, one outside that a device
    // named before the request.
    const std::string outside = m_scratch + "/own.hdd";
    auto inBundle = record<QXPVMHardDiskDevice>(1, "data.hdd");
    inBundle->createImage = false;
    inBundle->diskSize = 8;
    auto elsewhere = record<QXPVMHardDiskDevice>(1, outside.c_str());
    elsewhere->createImage = false;
    elsewhere->diskSize = 8;
    ASSERT_EQ(0, write(withDevices({inBundle, elsewhere}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
    ASSERT_EQ(0, QXL::str2file(home() + "data.hdd", "old contents"));
    auto recreated = record<QXPVMHardDiskDevice>(1, "data.hdd");
    recreated->createImage = true;
    auto resized = record<QXPVMHardDiskDevice>(1, outside.c_str());
    resized->diskSize = 16;
    ASSERT_EQ(0, write(withDevices({recreated, resized}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
    std::string content;
    ASSERT_EQ(0, QXL::file2str(home() + "data.hdd", content));
    EXPECT_NE("old contents", content) << "the VM's own image is made anew";
    EXPECT_EQ(16 * kMiB, fileSize(outside));
}

// A network CD/DVD image: the device's description is the share's address
// without the password, the password is in the credentials store, and the
// device's names are the local path of the connected share.
class NetworkImageTest : public EnvWriteTest {
protected:
    void SetUp() override
    {
        EnvWriteTest::SetUp();
        m_shareDir = m_scratch + "/share";
        std::filesystem::create_directories(m_shareDir);
        std::ofstream(m_shareDir + "/setup.iso") << "iso";
        std::ofstream(m_shareDir + "/setup.dmg") << "dmg";
        auto backend = std::make_shared<QXPLocalShareBackend>();
        backend->addShare("fileserver", "media", m_shareDir, "alice", "s3cret-pw");
        m_previous = QXPShareConnection::setBackend(backend);
    }
    void TearDown() override
    {
        QXPStaticConnections::remove("vm-w");
        QXPShareConnection::setBackend(m_previous);
        EnvWriteTest::TearDown();
    }

    boost::shared_ptr<QXPVMOpticalDiskDevice> shareImage(const char* file, bool enabled = true)
    {
        auto cd = record<QXPVMOpticalDiskDevice>(1, (std::string("\\\\fileserver\\media\\") + file).c_str());
        cd->enabled = enabled;
        cd->shareUser = std::string("alice");
        cd->sharePassword = std::string("s3cret-pw");
        return cd;
    }

    std::string m_shareDir;
    std::shared_ptr<QXPShareBackend> m_previous;
};

TEST_F(NetworkImageTest, ShareImageIsConnectedAndItsPasswordStored)
{
    ServerTest::LogCapture log;
    ASSERT_EQ(0, write(withDevices({shareImage("setup.iso")}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();

    QXPVirtualMachineDevicesList list = devices();
    ASSERT_EQ(1u, list.size());
    std::string description, sysName, friendly;
    ASSERT_EQ(0, list[0]->getDescription(&description));
    ASSERT_EQ(0, list[0]->getSysName(&sysName));
    ASSERT_EQ(0, list[0]->getFriendlyName(&friendly));
    EXPECT_EQ("smb://alice@fileserver/media/setup.iso", description);
    EXPECT_FALSE(sysName.empty());
    EXPECT_EQ(sysName, friendly);
    EXPECT_TRUE(std::filesystem::exists(sysName)) << sysName;
    EXPECT_TRUE(QXPStaticConnections::isExist("vm-w"));

    std::string stored;
    ASSERT_TRUE(QXPCredentialsStore::instance().get("\\\\fileserver\\media", "alice", stored));
    EXPECT_EQ("s3cret-pw", stored);

    // The password is nowhere else: not in the VM's configuration file, the
    // progress or the log.
    const std::string vmHome = home();
    std::ifstream config(vmHome + "config.tvs");
    const std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find("s3cret-pw"));
    for (const std::string& line : m_recorder->texts())
        EXPECT_EQ(std::string::npos, line.find("s3cret-pw")) << line;
    for (const std::string& line : log.lines())
        EXPECT_EQ(std::string::npos, line.find("s3cret-pw")) << line;
    bool connecting = false;
    for (const std::string& line : m_recorder->texts())
        connecting |= line == "Connecting to file '\\\\fileserver\\media\\setup.iso'";
    EXPECT_TRUE(connecting);
}

// An unreachable image is reported and still connected as far as it goes; a
// disabled one gets its address but no connection; a ".dmg" image is refused.
TEST_F(NetworkImageTest, UnreachableDisabledAndDmgImages)
{
    auto disabled = shareImage("setup.iso", false);
    ASSERT_EQ(0, write(withDevices({disabled}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
    std::string description, sysName;
    ASSERT_EQ(0, devices()[0]->getDescription(&description));
    ASSERT_EQ(0, devices()[0]->getSysName(&sysName));
    EXPECT_EQ("smb://alice@fileserver/media/setup.iso", description);
    EXPECT_EQ("", sysName);
    EXPECT_FALSE(QXPStaticConnections::isExist("vm-w"));

    EXPECT_EQ(-6, write(withDevices({shareImage("SETUP.DmG")}), QXPEnvMLocal::FILTER_DEVICES));
    EXPECT_EQ("CD/DVD-ROM dmg images are supported only on MAC OS X hardware platform", errorText());

    EXPECT_EQ(-6, write(withDevices({shareImage("missing.iso")}), QXPEnvMLocal::FILTER_DEVICES));
    bool reported = false;
    for (const std::string& line : m_recorder->texts())
        reported |= line == "Couldn't connect to network CD/DVD Image '\\\\fileserver\\media\\missing.iso'";
    EXPECT_TRUE(reported);
}

// A share address given as a device's description keeps its user only: its
// password goes to the credentials store once the share has taken it. A
// refused one never replaces the stored one, and one for a server or share
// that is not there adds nothing; none of them reaches the VM's configuration.
TEST_F(NetworkImageTest, AGivenAddressPasswordIsStoredOnceTheShareTookIt)
{
    const struct Case {
        const char* description;
        const char* kept;  // description written
        const char* stored;  // the store's password for alice on \\fileserver\media ("" none)
    } cases[] = {
        {"smb://alice:wrong-pw@fileserver/media/setup.iso", "smb://alice@fileserver/media/setup.iso", ""},
        {"smb://alice:s3cret-pw@nowhere/media/setup.iso", "smb://alice@nowhere/media/setup.iso", ""},
        {"smb://alice:s3cret-pw@fileserver/nosuch/setup.iso", "smb://alice@fileserver/nosuch/setup.iso", ""},
        {"smb://alice:s3cret-pw@fileserver/media/setup.iso", "smb://alice@fileserver/media/setup.iso", "s3cret-pw"},
        {"smb://alice:wrong-pw@fileserver/media/setup.iso", "smb://alice@fileserver/media/setup.iso", "s3cret-pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        auto cd = record<QXPVMOpticalDiskDevice>(1, "/isos/local.iso");
        cd->description = std::string(c.description);
        ASSERT_EQ(0, write(withDevices({cd}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
        std::string description, stored;
        ASSERT_EQ(0, devices()[0]->getDescription(&description));
        EXPECT_EQ(c.kept, description);
        EXPECT_EQ(*c.stored != 0, QXPCredentialsStore::instance().get("\\\\fileserver\\media", "alice", stored));
        EXPECT_EQ(c.stored, stored);
        std::string config;
        ASSERT_EQ(0, QXL::file2str(home() + "config.tvs", config));
        EXPECT_EQ(std::string::npos, config.find("-pw")) << config;
    }
    std::string file;
    ASSERT_EQ(0, QXL::file2str(m_scratch + "/credentials", file));
    EXPECT_EQ(2, std::count(file.begin(), file.end(), '\n')) << "one entry besides the header: " << file;
}

// A password that a VM's address still holds from before passwords moved to
// the store is never lost before it is stored: a write while the share refuses
// it (or cannot be reached) keeps it in the address; once the share takes it,
// it is in the store and the address loses it. So for a description written
// back without it, and for a network image given by its share path.
TEST_F(NetworkImageTest, AnOldAddressKeepsItsPasswordUntilTheShareTakesIt)
{
    const std::string old = "smb://alice:s3cret-pw@fileserver/media/setup.iso";
    const auto plantOld = [&] {
        edit([&](QXPVirtualMachineConfig& config) {
            QXPVirtualMachineDevicesList list;
            ASSERT_EQ(0, config.getDevicesList(&list));
            ASSERT_EQ(1u, list.size());
            ASSERT_EQ(0, list[0]->setDescription(old));
        });
    };
    const auto description = [&] {
        std::string text;
        EXPECT_EQ(0, devices()[0]->getDescription(&text));
        return text;
    };
    auto local = record<QXPVMOpticalDiskDevice>(1, "/isos/local.iso");
    local->description = std::string("smb://alice@fileserver/media/setup.iso");
    auto onShare = shareImage("setup.iso");
    onShare->sharePassword.reset();
    onShare->enabled = false;  // not connected: only the address is written
    for (const QXPVMDeviceSP& written : QXPVMDeviceList{local, onShare}) {
        SCOPED_TRACE(written->sysName.get());
        ASSERT_EQ(0, write(withDevices({record<QXPVMOpticalDiskDevice>(1, "/isos/local.iso")}),
                           QXPEnvMLocal::FILTER_DEVICES))
            << errorText();
        plantOld();
        ::unlink((m_scratch + "/credentials").c_str());

        // The share takes another password now: the old one stays.
        auto refusing = std::make_shared<QXPLocalShareBackend>();
        refusing->addShare("fileserver", "media", m_shareDir, "alice", "rotated-pw");
        QXPShareConnection::setBackend(refusing);
        ASSERT_EQ(0, write(withDevices({written}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
        EXPECT_EQ(old, description());
        std::string stored;
        EXPECT_FALSE(QXPCredentialsStore::instance().get("\\\\fileserver\\media", "alice", stored));

        // It takes it again: the next write stores it and drops it from the address.
        auto taking = std::make_shared<QXPLocalShareBackend>();
        taking->addShare("fileserver", "media", m_shareDir, "alice", "s3cret-pw");
        QXPShareConnection::setBackend(taking);
        ASSERT_EQ(0, write(withDevices({written}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
        EXPECT_EQ("smb://alice@fileserver/media/setup.iso", description());
        ASSERT_TRUE(QXPCredentialsStore::instance().get("\\\\fileserver\\media", "alice", stored));
        EXPECT_EQ("s3cret-pw", stored);
    }
}

// Plain local images and host drives pass the network step untouched.
TEST_F(NetworkImageTest, LocalImagesAreNotConnected)
{
    auto local = record<QXPVMOpticalDiskDevice>(1, "/isos/local.iso");
    ASSERT_EQ(0, write(withDevices({local}), QXPEnvMLocal::FILTER_DEVICES)) << errorText();
    std::string sysName;
    ASSERT_EQ(0, devices()[0]->getSysName(&sysName));
    EXPECT_EQ("/isos/local.iso", sysName);
    EXPECT_FALSE(QXPStaticConnections::isExist("vm-w"));
}

// The start-time visitor connects the enabled network images of a VM's
// records and counts the CD/DVD records it saw.
TEST_F(NetworkImageTest, ConnectVisitorConnectsEnabledShareImages)
{
    auto shared = record<QXPVMOpticalDiskDevice>(1, "");
    shared->enabled = true;
    shared->description = std::string("smb://alice@fileserver/media/setup.iso");
    auto off = record<QXPVMOpticalDiskDevice>(1, "");
    off->enabled = false;
    off->description = std::string("smb://alice@fileserver/media/setup.iso");
    auto local = record<QXPVMOpticalDiskDevice>(1, "/isos/local.iso");
    local->enabled = true;
    auto disk = record<QXPVMHardDiskDevice>(1, "disk.hdd");
    // The password comes from the store.
    ASSERT_TRUE(QXPCredentialsStore::instance().put("\\\\fileserver\\media", "alice", "s3cret-pw"));

    QXPEnvMLocal envm;
    Device::Connect connect("vm-w", envm);
    for (const QXPVMDeviceSP& r : QXPVMDeviceList{shared, off, local, disk})
        ASSERT_EQ(0, r->accept(connect)) << errorText();
    EXPECT_TRUE(connect.connected());
    EXPECT_EQ(3, connect.count());
    EXPECT_TRUE(std::filesystem::exists(shared->sysName.get()));
    EXPECT_EQ(shared->sysName.get(), shared->friendlyName.get());
    EXPECT_EQ("", off->sysName.get());
    EXPECT_EQ("/isos/local.iso", local->sysName.get());

    auto dmg = record<QXPVMOpticalDiskDevice>(1, "");
    dmg->enabled = true;
    dmg->description = std::string("smb://alice@fileserver/media/setup.DMG");
    Device::Connect refused("vm-w", envm);
    EXPECT_EQ(-3, dmg->accept(refused));
    EXPECT_FALSE(refused.connected());

    ASSERT_TRUE(QXPCredentialsStore::instance().put("\\\\fileserver\\media", "alice", "wrong"));
    auto unreachable = record<QXPVMOpticalDiskDevice>(1, "");
    unreachable->enabled = true;
    unreachable->description = std::string("smb://alice@fileserver/media/setup.iso");
    Device::Connect failing("vm-other", envm);
    EXPECT_EQ(-6, unreachable->accept(failing));
}

}  // namespace
}  // namespace EnvWriteTest

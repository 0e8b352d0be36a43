// The local device functional: the host device listing (class order, filters,
// sound names, failures part-way), the unsupported operations, and the
// library entry with its two factories.
#include "devm_support.h"

#include "QXPDevMLocal.h"

#include <QXPFunctionality/QXPLibFunctionality.h>

#include <QXL/QXLFunctional.h>

namespace {

using namespace DevMTest;
using QXL::QXLCommonDeviceSP;
using QXL::QXLDeviceList;

// The count function of each class's server query, in listing order.
const char* const kClassQueries[] = {
    "TvlSrvCfg_GetSerialPortsCount", "TvlSrvCfg_GetParallelPortsCount",  "TvlSrvCfg_GetPrintersCount",
    "TvlSrvCfg_GetOpticalDisksCount", "TvlSrvCfg_GetHardDisksCount",     "TvlSrvCfg_GetFloppyDisksCount",
    "TvlSrvCfg_GetSoundOutputDevsCount", "TvlSrvCfg_GetSoundMixerDevsCount",
};

class DevMLocalTest : public ::DevMTest::DevMTest {
protected:
    // Each call builds a new QXPDevMLocal with an empty access provider, so no state carries over
    // in the object between listings. Any caching lives in the simulated server configuration,
    // which seed() and the failure test expire by advancing the fake clock.
    int list(QXLDeviceList* out, const QXLDeviceList& filter = QXLDeviceList())
    {
        QXP::QXPDevMLocal local{QXL::QXLAccessProviderSP()};
        return local.listDevice(out, filter);
    }
    // Which class queries ran since the counters were taken.
    std::vector<std::string> queried(const std::vector<uint64_t>& before) const
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < before.size(); ++i)
            if (calls(kClassQueries[i]) != before[i])
                out.push_back(kClassQueries[i]);
        return out;
    }
    std::vector<uint64_t> counts() const
    {
        std::vector<uint64_t> out;
        for (const char* f : kClassQueries)
            out.push_back(calls(f));
        return out;
    }
};

TEST_F(DevMLocalTest, AnEmptyFilterListsEveryClassInOrderEachInTheServersOrder)
{
    seedEveryKind();
    QXLDeviceList out;
    out.devices.push_back(QXLCommonDeviceSP(new QXL::QXLCommonDevice()));  // cleared first
    const std::vector<uint64_t> before = counts();
    ASSERT_EQ(0, list(&out)) << errorText();
    EXPECT_EQ(everyKindListing(), describe(out));
    // All eight count functions ran, so an empty filter queries every class.
    EXPECT_EQ(8u, queried(before).size());
    for (const QXLCommonDeviceSP& d : out.devices)
        EXPECT_TRUE(d->description.empty()) << "the second text is not set here";
}

TEST_F(DevMLocalTest, AFilterQueriesOnlyTheClassesItNamesAndMatchesBySystemName)
{
    seedEveryKind();
    struct Case {
        const char* what;
        std::vector<QXLCommonDeviceSP> filter;
        std::vector<std::string> listed;
        std::vector<std::string> queried;
    };
    // The class of each filter element decides which count function runs. A non-empty system name
    // must equal the record's system name exactly. Sound output and mixer records carry their
    // friendly name as their system name, so "Headphones" selects a record and "hw:1,0" selects
    // none. Records of a base class query nothing and still succeed with an empty list.
    const std::vector<Case> cases = {
        {"a printer without system name: every printer",
         {element<QXP::QXPPrinterDevice>("")},
         {"printer Laser lp0", "printer Inkjet lp1"},
         {"TvlSrvCfg_GetPrintersCount"}},
        {"a hard disk of no host disk: nothing",
         {element<QXP::QXPHardDiskDevice>("/dev/nope")},
         {},
         {"TvlSrvCfg_GetHardDisksCount"}},
        {"a system name is compared byte for byte",
         {element<QXP::QXPHardDiskDevice>("/dev/SDA"), element<QXP::QXPHardDiskDevice>("/dev/sda")},
         {"hard Disk A /dev/sda"},
         {"TvlSrvCfg_GetHardDisksCount"}},
        {"elements of two classes: listing order, not filter order",
         {element<QXP::QXPFloppyDiskDevice>(""), element<QXP::QXPSerialPortDevice>("/dev/ttyS0")},
         {"serial COM1 /dev/ttyS0", "floppy Floppy /dev/fd0"},
         {"TvlSrvCfg_GetSerialPortsCount", "TvlSrvCfg_GetFloppyDisksCount"}},
        {"a sound output is selected by its friendly name",
         {element<QXP::QXPSoundOutputDevice>("Headphones")},
         {"output Headphones Headphones"},
         {"TvlSrvCfg_GetSoundOutputDevsCount"}},
        {"a sound output's own system id selects nothing",
         {element<QXP::QXPSoundOutputDevice>("hw:1,0")},
         {},
         {"TvlSrvCfg_GetSoundOutputDevsCount"}},
        {"a mixer by its friendly name",
         {element<QXP::QXPSoundMixerDevice>("Mixer A")},
         {"mixer Mixer A Mixer A"},
         {"TvlSrvCfg_GetSoundMixerDevsCount"}},
        {"a plain framework record names no class",
         {QXLCommonDeviceSP(new QXL::QXLCommonDevice())},
         {},
         {}},
        {"the plug-in's base record names no class either",
         {element<QXP::QXPCommonDevice>("")},
         {},
         {}},
    };
    // The counters are snapshotted per case, so each queried list covers only that case's own
    // listing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QXLDeviceList filter;
        filter.devices = c.filter;
        QXLDeviceList out;
        const std::vector<uint64_t> before = counts();
        ASSERT_EQ(0, list(&out, filter)) << errorText();
        EXPECT_EQ(c.listed, describe(out));
        EXPECT_EQ(c.queried, queried(before));
    }
}

TEST_F(DevMLocalTest, AFailingStepEndsTheListingAndKeepsWhatCameBefore)
{
    seedEveryKind();
    // The records of the classes listed before hard disks: serial, parallel, printer and optical.
    const std::vector<std::string> kBeforeHardDisks = {
        "serial COM2 /dev/ttyS1", "serial COM1 /dev/ttyS0", "parallel LPT1 /dev/parport0",
        "printer Laser lp0",      "printer Inkjet lp1",     "optical DVD /dev/sr0",
    };
    struct Case {
        const char* function;  // fails at its first call
        std::vector<QXLCommonDeviceSP> filter;
        std::vector<std::string> kept;
        const char* notQueried;  // the query of the class after the failing one
        const char* text;        // the start of the error text
    };
    // Example: with no filter, the two serial records are read, then the parallel count fails.
    // COM2 and COM1 stay, the printer count never runs, and listDevice returns -1. With a filter,
    // only the serial records that match (COM2) are kept.
    const std::vector<Case> cases = {
        {"TvlSrvCfg_GetParallelPortsCount", {}, {"serial COM2 /dev/ttyS1", "serial COM1 /dev/ttyS0"},
         "TvlSrvCfg_GetPrintersCount", "Can't get devices count"},
        {"TvlSrvCfg_GetParallelPortsCount",
         {element<QXP::QXPSerialPortDevice>("/dev/ttyS1"), element<QXP::QXPParallelPortDevice>(""),
          element<QXP::QXPPrinterDevice>("")},
         {"serial COM2 /dev/ttyS1"},
         "TvlSrvCfg_GetPrintersCount",
         "Can't get devices count"},
        {"TvlSrvCfg_GetSerialPortsCount", {}, {}, "TvlSrvCfg_GetParallelPortsCount", "Can't get devices count"},
        // The first hard disk's names: nothing of the hard disks is kept, and
        // the friendly name is not read after a failed system name.
        {"TvlSrvCfgHdd_GetDevId", {}, kBeforeHardDisks, "TvlSrvCfg_GetFloppyDisksCount", "Can't get device system id"},
        {"TvlSrvCfgHdd_GetDevName", {}, kBeforeHardDisks, "TvlSrvCfg_GetFloppyDisksCount",
         "Can't get device friendly name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Arms the failure before the snapshots, so the listing below is the call that meets it.
        ASSERT_EQ(0, sim().FailFunction(c.function, TVL_ERR_FAILURE, 1, 1));
        const uint64_t friendlyReads = calls("TvlSrvCfgHdd_GetDevName");
        QXLDeviceList filter;
        filter.devices = c.filter;
        QXLDeviceList out;
        // A stale record is put in the output. The kept lists show it is dropped even when the
        // listing fails.
        out.devices.push_back(QXLCommonDeviceSP(new QXL::QXLCommonDevice()));
        const uint64_t after = calls(c.notQueried);
        EXPECT_EQ(-1, list(&out, filter));
        EXPECT_EQ(c.kept, describe(out));
        EXPECT_EQ(after, calls(c.notQueried)) << "the classes after the failure are not queried";
        // rfind(prefix, 0) is 0 only when the error text starts with the expected prefix. Detail
        // after the prefix is allowed.
        EXPECT_EQ(0u, errorText().rfind(c.text, 0)) << errorText();
        if (std::string(c.function) == "TvlSrvCfgHdd_GetDevId") {
            EXPECT_EQ(friendlyReads, calls("TvlSrvCfgHdd_GetDevName"));
        }
        // Clearing the failures and advancing the clock as seed() does makes the next case read a
        // fresh server configuration, not one cached during the failure.
        sim().ClearFailures();
        ServerTest::FakeClock::now += 60;
    }
}

TEST_F(DevMLocalTest, UnsupportedOperationsAnswer424AndTouchNothing)
{
    QXP::QXPDevMLocal local{QXL::QXLAccessProviderSP()};
    const QXL::QXLEID eid(0x1234, 0x5);
    const QXL::QXLDevMountInfo mount("/dev/sdb", "/mnt", "ext4", true, false, 10);
    // A known error text is set before the calls. The last check shows that no unsupported
    // operation writes an error message.
    QXL::setErrorMessage("%s", "untouched");

    // The outputs are filled beforehand. The value and size checks show that -424 comes back
    // without clearing or writing them.
    QXL::QXLDeviceInfo info;
    info.disks.push_back("kept");
    EXPECT_EQ(-424, local.getInfo(&info));
    EXPECT_EQ(std::vector<std::string>{"kept"}, info.disks);
    std::vector<QXL::QXLDevMountInfo> mounts(1, mount);
    EXPECT_EQ(-424, local.getMounts(eid, &mounts));
    EXPECT_EQ(1u, mounts.size());
    std::string created = "kept";
    EXPECT_EQ(-424, local.createDrive(eid, mount, &created));
    EXPECT_EQ("kept", created);
    std::vector<QXL::QXLForwardDevice> forwards(2);
    EXPECT_EQ(-424, local.listForward(&forwards, eid));
    EXPECT_EQ(2u, forwards.size());
    EXPECT_EQ(-424, local.newMount(eid, mount));
    EXPECT_EQ(-424, local.unmount(eid, mount));
    EXPECT_EQ(-424, local.deleteDrive(eid, mount));
    EXPECT_EQ(-424, local.resizeDrive(eid, mount));
    EXPECT_EQ(-424, local.formatDrive("/dev/sdb", "ext4", "", -1));
    EXPECT_EQ(-424, local.forwardDevice(QXL::QXLForwardDevice()));
    EXPECT_EQ(-424, local.removeForward(QXL::QXLForwardDevice(), true));
    EXPECT_EQ("untouched", errorText());
}

// These are the two registries the library entry registers into, each looked up under the name
// "talvane".
typedef QXL::QXLFunctionalMultiplexer<QXL::QXLDevMSP> FrameworkDevM;
typedef QXL::QXLFunctionalMultiplexer<QXP::QXPDevMSP> PluginDevM;
FrameworkDevM& frameworkDevM() { return *QXL::QXLLibFunctionality::kit()->getDevMMultiplexer(); }
PluginDevM& pluginDevM() { return *QXP::QXPLibFunctionality::kit()->getQXPDevMMultiplexer(); }

TEST_F(DevMLocalTest, TheEntryRegistersOnceAndFiniUnregistersBoth)
{
    EXPECT_EQ(0, finiQXPDeviceManagerLocal()) << "fini without init does nothing";
    ASSERT_FALSE(frameworkDevM().localFactory("talvane"));
    ASSERT_FALSE(pluginDevM().localFactory("talvane"));

    ASSERT_EQ(0, initQXPDeviceManagerLocal());
    const auto framework = frameworkDevM().localFactory("talvane");
    const auto plugin = pluginDevM().localFactory("talvane");
    ASSERT_TRUE(framework);
    ASSERT_TRUE(plugin);
    // The factory pointers are compared after the second init. This shows it keeps the first
    // registration and does not replace it.
    EXPECT_EQ(0, initQXPDeviceManagerLocal());
    EXPECT_EQ(framework, frameworkDevM().localFactory("talvane")) << "a second init registers nothing";
    EXPECT_EQ(plugin, pluginDevM().localFactory("talvane"));

    // Both make working device managers on the host.
    seed({{TVLSIM_DEV_PRINTER, "Laser", "lp0"}});
    // Both factories are given an empty access provider. The framework one must yield a
    // QXPDevMLocal, and each must list the seeded printer.
    QXL::QXLDevMSP fromFramework = framework->createNew(QXL::QXLAccessProviderSP());
    QXP::QXPDevMSP fromPlugin = plugin->createNew(QXL::QXLAccessProviderSP());
    ASSERT_TRUE(fromFramework);
    ASSERT_TRUE(fromPlugin);
    EXPECT_TRUE(boost::dynamic_pointer_cast<QXP::QXPDevMLocal>(fromFramework));
    QXLDeviceList out;
    ASSERT_EQ(0, fromFramework->listDevice(&out, QXLDeviceList())) << errorText();
    EXPECT_EQ(std::vector<std::string>{"printer Laser lp0"}, describe(out));
    // out is reused with the framework's record still in it. The single-record result shows that
    // listDevice replaces its output.
    ASSERT_EQ(0, fromPlugin->listDevice(&out, QXLDeviceList())) << errorText();
    EXPECT_EQ(std::vector<std::string>{"printer Laser lp0"}, describe(out));

    EXPECT_EQ(0, finiQXPDeviceManagerLocal());
    EXPECT_FALSE(frameworkDevM().localFactory("talvane"));
    EXPECT_FALSE(pluginDevM().localFactory("talvane"));
    ASSERT_EQ(0, initQXPDeviceManagerLocal());
    EXPECT_TRUE(frameworkDevM().localFactory("talvane")) << "a later init registers again";
    // A different factory after fini and init shows that the later init makes a new registration
    // and does not restore the earlier one.
    EXPECT_NE(framework, frameworkDevM().localFactory("talvane"));
    // Ends with fini so later tests start with both registries empty.
    EXPECT_EQ(0, finiQXPDeviceManagerLocal());
}

}  // namespace

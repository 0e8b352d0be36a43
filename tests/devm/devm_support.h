// Fixture of the device manager tests: the basic locals fixture (a reset
// simulator in the test's own state folder, the binding started on it) with
// the host's devices cleared, and helpers to seed host devices and build
// requests whose elements carry schema types.
#pragma once

#include "basiclocals_support.h"

#include <QXPFunctionality/QXPCommonDevice.h>
#include <QXPFunctionality/QXPTypesMessage.h>

#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>

#include <memory>
#include <string>
#include <vector>

namespace DevMTest {

using ServerTest::sim;

// One host device to seed: its kind (TVLSIM_DEV_*), friendly name and system id.
struct HostDevice {
    uint32_t kind;
    std::string name;
    std::string id;
};

class DevMTest : public ::BasicLocalsTest::BasicLocalsTest {
protected:
    void SetUp() override
    {
        ::BasicLocalsTest::BasicLocalsTest::SetUp();
        ASSERT_EQ(0, sim().ClearHostDevices(nullptr));
    }

    // Adds the devices in order and lets every cached server configuration expire.
    void seed(const std::vector<HostDevice>& devices)
    {
        for (const HostDevice& d : devices) {
            TvlSimHostDevice device{};
            device.kind = d.kind;
            device.name = d.name.c_str();
            device.id = d.id.c_str();
            ASSERT_EQ(0, sim().AddHostDevice(nullptr, &device)) << d.name;
        }
        ServerTest::FakeClock::now += 60;
    }

    // Two devices of every kind a listing reports, seeded in the reverse of
    // the listing's class order, plus kinds it never reports.
    void seedEveryKind()
    {
        seed({
            {TVLSIM_DEV_SOUND_MIXER, "Mixer A", "mixer-a"},
            {TVLSIM_DEV_SOUND_OUTPUT, "Speakers", "hw:0,0"},
            {TVLSIM_DEV_USB, "USB Stick", "usb-1"},
            {TVLSIM_DEV_FLOPPY_DISK, "Floppy", "/dev/fd0"},
            {TVLSIM_DEV_HARD_DISK, "Disk Z", "/dev/sdz"},
            {TVLSIM_DEV_HARD_DISK, "Disk A", "/dev/sda"},
            {TVLSIM_DEV_OPTICAL_DISK, "DVD", "/dev/sr0"},
            {TVLSIM_DEV_NET_ADAPTER, "eth0", "eth0"},
            {TVLSIM_DEV_PRINTER, "Laser", "lp0"},
            {TVLSIM_DEV_PRINTER, "Inkjet", "lp1"},
            {TVLSIM_DEV_PARALLEL_PORT, "LPT1", "/dev/parport0"},
            {TVLSIM_DEV_SERIAL_PORT, "COM2", "/dev/ttyS1"},
            {TVLSIM_DEV_SERIAL_PORT, "COM1", "/dev/ttyS0"},
            {TVLSIM_DEV_SOUND_OUTPUT, "Headphones", "hw:1,0"},
            {TVLSIM_DEV_PCI, "Controller", "0000:00:03.0"},
        });
    }
};

// The listing of seedEveryKind: "class friendly-name system-name" per record.
inline std::vector<std::string> everyKindListing()
{
    return {
        "serial COM2 /dev/ttyS1",        "serial COM1 /dev/ttyS0",   "parallel LPT1 /dev/parport0",
        "printer Laser lp0",             "printer Inkjet lp1",       "optical DVD /dev/sr0",
        "hard Disk Z /dev/sdz",          "hard Disk A /dev/sda",     "floppy Floppy /dev/fd0",
        "output Speakers Speakers",      "output Headphones Headphones", "mixer Mixer A Mixer A",
    };
}

// A short name of a record's class ("?" for a class that is not a host device class).
inline std::string className(const QXL::QXLCommonDevice& d)
{
    if (dynamic_cast<const QXP::QXPSerialPortDevice*>(&d)) return "serial";
    if (dynamic_cast<const QXP::QXPParallelPortDevice*>(&d)) return "parallel";
    if (dynamic_cast<const QXP::QXPPrinterDevice*>(&d)) return "printer";
    if (dynamic_cast<const QXP::QXPOpticalDiskDevice*>(&d)) return "optical";
    if (dynamic_cast<const QXP::QXPHardDiskDevice*>(&d)) return "hard";
    if (dynamic_cast<const QXP::QXPFloppyDiskDevice*>(&d)) return "floppy";
    if (dynamic_cast<const QXP::QXPSoundOutputDevice*>(&d)) return "output";
    if (dynamic_cast<const QXP::QXPSoundMixerDevice*>(&d)) return "mixer";
    return "?";
}

inline std::string describe(const QXL::QXLCommonDevice& d)
{
    const QXP::QXPCommonDevice* host = dynamic_cast<const QXP::QXPCommonDevice*>(&d);
    return className(d) + " " + d.friendlyName + " " + (host ? host->sysName : std::string("<none>"));
}

inline std::vector<std::string> describe(const QXL::QXLDeviceList& list)
{
    std::vector<std::string> out;
    for (const QXL::QXLCommonDeviceSP& d : list.devices)
        out.push_back(describe(*d));
    return out;
}

// A filter element of class C with the system name.
template <class C>
QXL::QXLCommonDeviceSP element(const std::string& sysName)
{
    boost::shared_ptr<C> d(new C());
    d->sysName = sysName;
    return d;
}

}  // namespace DevMTest

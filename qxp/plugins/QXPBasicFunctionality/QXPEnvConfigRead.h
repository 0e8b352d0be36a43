// Reading a VM into the agent's environment configuration: its settings, the
// QoS list of its custom properties, its guest system named after the
// plug-in's vocabulary, the host's architecture, its devices with their boot
// order and addresses, and its CPU limit. Also the map from the SDK's VM state
// to the agent's environment status, and the table between the SDK's guest-OS
// codes and the agent's OS records, which the write direction uses too.
//
// Nothing here takes a lock of its own: a read runs on the requesting thread.
// The guest-OS table and the host's system information are process-wide and
// filled once, thread-safely, on first use.
//
// Values are not converted on the way: numbers keep the SDK's units and SDK
// enumerations pass as their integer codes. A read writes into the
// configuration it is given and never clears it first; after a failure the
// fields written so far stay written. Failures leave their text in the
// thread's error message.
//
// Secrets are not read back: the VM's remote-desktop (VNC) password is not put
// into the configuration (the console request answers it on its own), and the
// password of a network CD/DVD image's share is not put into the device record.
#pragma once

#include "QXPVirtualMachine.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVirtualMachineDevice.h"

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLProperty.h>
#include <QXL/QXLValueTypes.h>

#include <tvl_sdk.h>

#include <map>
#include <string>

namespace QXP {

// ---------------------------------------------------------------------------
// The whole VM.

// Reads every setting of the VM's configuration, its devices and its CPU limit
// into config (the type becomes "talvane"). The first negative result of a
// step ends the read and is returned; 0 when every step passed. A setter of
// config that refuses a value gives 0x80000009. `state` as for
// fillEnvConfigFrom.
TVL_RESULT fillEnvConfig(QXPVirtualMachineSP vm, QXPEnvConfig& config, VIRTUAL_MACHINE_STATE* state = nullptr);
// The same from a configuration the caller already read from the VM (one
// snapshot serves a whole request). The VM's run state is read once for the
// whole record; `state`, when given, receives the state read for it, so the
// caller's status agrees with the record without another read.
TVL_RESULT fillEnvConfigFrom(QXPVirtualMachineConfigSP vmConfig, QXPEnvConfig& config,
                             VIRTUAL_MACHINE_STATE* state = nullptr);

// ---------------------------------------------------------------------------
// Environment status.

// The agent's status and transition codes of an SDK VM state (logged at level
// 4). State 0 and any state the map does not know give status 0,
// transition 1.
void getStateAndTransition(VIRTUAL_MACHINE_STATE state, int& status, int& transition);

// The environment status of an SDK VM state, from getStateAndTransition.
QXL::QXLEnvStatus makeEnvStatus(VIRTUAL_MACHINE_STATE state);

// ---------------------------------------------------------------------------
// Guest systems.

// SDK guest-OS code -> the agent's OS record (platform, name, version).
typedef std::map<unsigned, QXL::QXLOS> GuestOSTypes;

// The guest-OS table, built once per process from the category
// "guest_os_type" of the plug-in's vocabulary "QXPBasicFunctionality" and
// never changed afterwards (empty for the process's life when the vocabulary
// is missing at the first use). A parameter's id is its code (decimal, "0x"
// hexadecimal or leading-zero octal); ids that are 0 or no number are
// skipped. Its attributes "name" and "platform" are the record's texts (given
// also when empty), "version" only when not empty. Thread-safe.
const GuestOSTypes& guestOSTypes();

// The code used for a guest system that the table does not know.
enum : unsigned { GUEST_OS_OTHER = 0xffff };

// The OS record a read gives for a guest-OS code: the table's record, else
// the record of GUEST_OS_OTHER, else a record with no field given. The
// table's own record: it stays as it is for the life of the process.
const QXL::QXLOS& guestOSRecord(unsigned code);

// The smallest code whose record has the same platform and name as os (both
// not given, or both given and equal; the version is not compared);
// GUEST_OS_OTHER when none has.
unsigned findGuestOSCode(const QXL::QXLOS& os);

// The VM's guest-OS code into code. True on failure (the configuration or the
// guest OS could not be read); then code is untouched.
bool readGuestOSCode(QXPVirtualMachineSP vm, unsigned& code);

// Turns a framework result into an SDK-style one: a nonzero qxlResult sets the
// error text "<title>. <SDK description of tvlResult>" and returns tvlResult;
// zero returns 0.
TVL_RESULT checkQXLResult(int qxlResult, const char* title, TVL_RESULT tvlResult);

// ---------------------------------------------------------------------------
// Devices.

// Makes the record of the SDK device's kind (floppy 3, CD/DVD 5, hard disk 6,
// network adapter 8, serial port 10, parallel port 11, sound 12, USB 15) and
// stores it in *device, then reads its fields. Other kinds (SCSI 18, PCI 17,
// unreadable 23) store an empty pointer and answer 0. A negative result of a
// required read (emulation type, system name) is returned; the record made so
// far stays stored. device must not be null (fatal assertion).
//
// A CD/DVD drive whose description is an SMB path takes its system name and
// share user from that path (0x80000009 with "Can't parse smb image path" when
// it does not parse); the share password is not read back, neither as the
// record's share password nor in its description (an address written before
// passwords moved to the credentials store may hold one). A hard disk's
// imageAvailable says whether its image opens locally.
TVL_RESULT setDeviceInfoToEnv(QXPVirtualMachineDeviceSP vmDevice, QXPVMDeviceSP* device);

// The SDK device type of a record (floppy 3, CD/DVD 5, hard disk 6, network
// adapter 8, serial port 10, parallel port 11, sound 12, PCI 17, SCSI 18, USB
// 15). Fatal assertion on a record of no known kind.
TVL_DEVICE_TYPE getVMDeviceType(QXPVMDeviceSP device);

// Fills the record's one-line summary: the emulation's name for network
// adapters and sound devices (an unknown code is logged and leaves the summary
// as it was), the size "<GiB with one decimal> GB" for hard disks, the
// friendly name for every other kind.
void fillDeviceSummaryInfo(QXPVMDeviceSP device);

// The device step of fillEnvConfig: every convertible device of the
// configuration as a record with its index and boot-order fields, and the
// addresses, name servers and search domains of the network adapters (the
// guest's own addresses when the VM runs with its tools active) into the
// environment's address fields. The list is not given when no device was
// converted. Required reads failing end the step with their result.
// `run` is the VM's run state as the record's reader read it.
TVL_RESULT fillEnvDevices(QXPVirtualMachineConfigSP vmConfig, const QXPVirtualMachine::RunState& run,
                          QXPEnvConfig& config);

// The CD/DVD drives of the configuration, in its order, as fillEnvDevices
// makes their records (fields and index; boot-order fields not read): what a
// start or an installation needs to connect their network images, without the
// rest of the record. Their descriptions are as the VM stores them, a password
// written in one included: these records are never answered. The list is not
// given when the VM has no drive. Required reads failing end the step with
// their result.
TVL_RESULT fillEnvOpticalDrives(QXPVirtualMachineConfigSP vmConfig, QXL::QXLOptionalProperty<QXPVMDeviceList>& drives);

// One unattended installation's view of a VM's devices: the VM read once,
// when first needed, and its device list. The installation writes the list
// back with the environment manager and then drops the configuration, so the
// next lookup reads the VM again.
struct InstallContext {
    explicit InstallContext(QXPVirtualMachineSP vm_) : vm(vm_) {}

    QXPVirtualMachineSP vm;
    // Empty until first needed; then the VM read with fillEnvConfig.
    QXPEnvConfigSP configuration;
    // The configuration's device list, taken when the configuration is read.
    QXL::QXLOptionalProperty<QXPVMDeviceList> devices;
};

// The first record of the context's device list whose device type is type, or
// an empty pointer. Reads the VM into the context on the first call (later
// calls reuse it); an empty device list sets the error text "Can't express OS
// install: device list is empty".
QXPVMDeviceSP findEnvDeviceOfType(InstallContext& context, TVL_DEVICE_TYPE type);

}  // namespace QXP

// The task chain of a configuration write (internal to the write's sources).
//
// A write is one chain of tasks, each owning the next: the general settings,
// one task per device (with its image and network-image steps), the boot
// order, the access change and the remote-desktop start after the commit, and
// the commit. execute() answers true when the task or any task after it
// failed. A decorator runs its own step either before the next task (and
// stops on its own failure) or after it (and only when the rest succeeded).
// Nothing undoes an earlier step.
#pragma once

#include "QXPEnvConfigWrite.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <memory>
#include <string>
#include <vector>

namespace QXP {
namespace Set {

class Task {
public:
    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    virtual ~Task();

    // True when this task or one after it failed.
    virtual bool execute(QXPJobProgressReporter& reporter) = 0;
};

typedef std::unique_ptr<Task> TaskPtr;

class Decorator : public Task {
public:
    explicit Decorator(TaskPtr next) : m_next(std::move(next)) {}

    // Runs the next task only.
    bool execute(QXPJobProgressReporter& reporter) override { return m_next->execute(reporter); }

protected:
    bool runNext(QXPJobProgressReporter& reporter) { return m_next->execute(reporter); }

private:
    TaskPtr m_next;
};

namespace Device {

// The image files the VM's devices named before the write (full paths).
typedef std::vector<std::string> ImagePaths;

// The VM configuration under edit and one of its devices.
struct Surrogate {
    QXPVirtualMachineConfigSP config;
    QXPVirtualMachineDeviceSP device;
    std::shared_ptr<const ImagePaths> ownImages;  // never null

    // The VM the configuration belongs to (valid while the configuration lives).
    QXPVirtualMachine* vm() const { return config->vm().get(); }
};

// The share address a device keeps in place of the one it holds now
// (`stored`, its description or system name before the write): `given` (a
// UNC path, a user and a password; empty for none) in the "smb://" form, with
// the user and without the password. A password given, or one the stored
// address holds (written before passwords moved to the credentials store),
// goes to the store once its share takes it (QXPShareConnection::keepPassword),
// and never when the share refuses it or cannot be reached. The stored
// address's password is tried before that address is replaced and comes along
// with an address of the same share and user that gives none; while no share
// has taken it, it stays written in the new address when that names the same
// share and user, so it is never lost before it is stored. "" when `given` is
// empty.
std::string keptShareAddress(const QXPShareParams& given, const std::string& stored);

// The device step of a write's preparation: pairs the requested records with
// the VM's devices (creating and removing VM devices in the configuration
// under edit), and wraps chain in the boot-order task and one task per
// device. devices receives the requested records the tasks point at; it must
// outlive the chain. True on failure (chain is then destroyed).
bool addDeviceTasks(const QXPEnvConfig& env, const QXPVirtualMachineConfigSP& config, TaskPtr& chain,
                    QXPVMDeviceList& devices);

}  // namespace Device

// The image steps of a floppy or hard-disk record around chain: creating the
// image, or resizing and converting it. Empty (chain destroyed) when the VM's
// home folder cannot be read.
TaskPtr buildFddImageSteps(QXPVMFloppyDiskDevice& record, const Device::Surrogate& surrogate, TaskPtr chain);
TaskPtr buildHddImageSteps(QXPVMHardDiskDevice& record, const Device::Surrogate& surrogate, TaskPtr chain);

// The network-image step of a CD/DVD record around chain (the record's unit):
// a UNC image path becomes the record's "smb://" description and the local
// path under which the share is connected.
TaskPtr makeConnectDecorator(QXPVMOpticalDiskDevice& record, const Device::Surrogate& surrogate, TaskPtr chain);

}  // namespace Set
}  // namespace QXP

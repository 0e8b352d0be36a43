#include "QXPVmConfigEdit.h"

#include "QXPSDK.h"

#include <QXL/QXLError.h>
#include <QXL/QXLGUID.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QXP {

namespace {

// The VMs whose gate is held: the holding thread and how often it entered.
struct Gates {
    struct Holder {
        std::thread::id thread;
        int depth = 0;
    };
    std::mutex mutex;
    std::condition_variable released;
    std::map<QXL::QXLGUID, Holder> held;  // by the uuid's 16 bytes: no text made per gate
    // Whom a release is told; its own lock, taken after `mutex` is let go.
    std::mutex noticesMutex;
    std::vector<QXPVmChangeGate::ReleaseNotice*> notices;
};

Gates& gates()
{
    static Gates* instance = new Gates;  // never destroyed: requests may run at exit
    return *instance;
}

}  // namespace

QXPVmChangeGate::QXPVmChangeGate(const QXPVirtualMachine& vm) : QXPVmChangeGate(vm, QXL::QXLGUID()) {}

QXPVmChangeGate::QXPVmChangeGate(const QXPVirtualMachine& vm, const QXL::QXLGUIDBase& uuid) : m_uuid(uuid)
{
    if (!m_uuid.isValid() && vm.getUuid(m_uuid) < 0)
        return;
    enter(true);
}

QXPVmChangeGate::QXPVmChangeGate(const QXPVirtualMachine& vm, NoWait)
{
    if (vm.getUuid(m_uuid) < 0)
        return;
    enter(false);
}

void QXPVmChangeGate::enter(bool wait)
{
    Gates& g = gates();
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(g.mutex);
    const auto free = [&] {
        auto it = g.held.find(m_uuid);
        return it == g.held.end() || it->second.thread == me;
    };
    if (!wait && !free()) {
        m_busy = true;
        return;
    }
    g.released.wait(lock, free);
    m_gated = true;
    Gates::Holder& holder = g.held[m_uuid];
    holder.thread = me;
    ++holder.depth;
}

QXPVmChangeGate::~QXPVmChangeGate()
{
    if (!m_gated)
        return;
    Gates& g = gates();
    bool released = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        auto it = g.held.find(m_uuid);
        if (it != g.held.end() && --it->second.depth == 0) {
            g.held.erase(it);
            released = true;
        }
    }
    if (!released)
        return;
    g.released.notify_all();
    std::lock_guard<std::mutex> lock(g.noticesMutex);
    for (ReleaseNotice* notice : g.notices)
        notice->m_released();
}

QXPVmChangeGate::ReleaseNotice::ReleaseNotice(std::function<void()> released) : m_released(std::move(released))
{
    Gates& g = gates();
    std::lock_guard<std::mutex> lock(g.noticesMutex);
    g.notices.push_back(this);
}

QXPVmChangeGate::ReleaseNotice::~ReleaseNotice()
{
    Gates& g = gates();
    std::lock_guard<std::mutex> lock(g.noticesMutex);
    g.notices.erase(std::find(g.notices.begin(), g.notices.end(), this));
}

QXPVmConfigEdit::QXPVmConfigEdit(QXPVirtualMachine& vm) : m_vm(vm), m_gate(vm) {}

QXPVmConfigEdit::~QXPVmConfigEdit() { drop(); }

TVL_RESULT QXPVmConfigEdit::begin(QXPJobProgressReporter* reporter)
{
    // A begin that fails may still have opened the edit on the server.
    m_open = true;
    const TVL_RESULT result = m_vm.beginConfigEdit(reporter);
    if (result < 0)
        drop();
    return result;
}

TVL_RESULT QXPVmConfigEdit::commit(QXPJobProgressReporter* reporter)
{
    if (!m_open)
        return checkTvlResult(TVL_RESULT_CODE(0x80000009u), "Can't commit changes to virtual machine configuration",
                              "no edit is open");
    // The gate read the VM's id when the edit began; a registered VM's id
    // does not change.
    const TVL_RESULT result = m_vm.commitConfigEdit(reporter, m_gate.uuid());
    if (result < 0)
        drop();  // a commit that failed before the server took the edit leaves it open
    m_open = false;
    return result;
}

void QXPVmConfigEdit::drop()
{
    if (!m_open)
        return;
    m_open = false;
    // Rereading the stored configuration ends the session's edit. The
    // failure that led here is what the caller reports, not the reread's.
    const std::string why = QXL::getErrorMessage();
    m_vm.refreshConfig();
    QXL::setErrorMessage("%s", why.c_str());
}

}  // namespace QXP

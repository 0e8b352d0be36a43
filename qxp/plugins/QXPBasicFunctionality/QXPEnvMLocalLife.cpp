#include "QXPEnvMLocalLife.h"

#include <QXL/QXLUtils.h>

#include <condition_variable>
#include <cstdarg>
#include <map>
#include <mutex>
#include <thread>

namespace QXP {
namespace EnvLife {

void report(QXPEnvMLocal& manager, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = QXL::formatText(format, args);
    va_end(args);
    manager.reportMessage(text);
}

std::string nameOf(const QXPVirtualMachine& vm)
{
    std::string name;
    if (vm.getName(&name) < 0)
        name.clear();
    return name;
}

namespace {

// The VMs whose gate is held: the holding thread and how often it entered.
struct Gates {
    struct Holder {
        std::thread::id thread;
        int depth = 0;
    };
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, Holder> held;
};

Gates& gates()
{
    static Gates* instance = new Gates;  // never destroyed: requests may run at exit
    return *instance;
}

}  // namespace

VmChangeGate::VmChangeGate(const QXPVirtualMachine& vm)
{
    QXL::QXLGUID uuid;
    if (vm.getUuid(uuid) < 0)
        return;
    m_key = uuid.toString();
    Gates& g = gates();
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(g.mutex);
    g.released.wait(lock, [&] {
        auto it = g.held.find(m_key);
        return it == g.held.end() || it->second.thread == me;
    });
    Gates::Holder& holder = g.held[m_key];
    holder.thread = me;
    ++holder.depth;
}

VmChangeGate::~VmChangeGate()
{
    if (m_key.empty())
        return;
    Gates& g = gates();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        auto it = g.held.find(m_key);
        if (it != g.held.end() && --it->second.depth == 0)
            g.held.erase(it);
    }
    g.released.notify_all();
}

}  // namespace EnvLife
}  // namespace QXP

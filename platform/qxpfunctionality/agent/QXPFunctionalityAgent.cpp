#include <QXPFunctionality/QXPFunctionalityAgent.h>

#include <mutex>

namespace QXP {

namespace {
std::mutex g_lock;
int g_inits = 0;
}  // namespace

int initQXPFunctionalityAgent() {
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_inits;
    return 0;
}

int finiQXPFunctionalityAgent() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_inits > 0) --g_inits;
    return 0;
}

}  // namespace QXP

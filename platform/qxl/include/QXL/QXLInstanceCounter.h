// How many times a plug-in file is loaded in the process, so that only its
// first load registers its factories and only its last unload unregisters
// them.
//
// The decision and the work it decides must not be split: a second load that
// hears "not first" must not go on before the first load has registered. So an
// entry point holds the counter's Scope around both:
//
//     extern "C" int initQXLPlugIn() {
//         QXL::QXLInstanceCounter::Scope scope(s_instances);
//         if (s_instances.registerInstance())
//             return 0;                       // loaded before: nothing to do
//         ... register the factories ...
//         return 0;
//     }
#pragma once

#include <QXL/QXLUtils.h>

#include <cstdint>
#include <mutex>

namespace QXL {

class QXLInstanceCounter : private noncopyable_::noncopyable {
public:
    QXLInstanceCounter() = default;

    // Holds the counter for the life of the scope (re-entrant on one thread).
    class Scope {
    public:
        explicit Scope(QXLInstanceCounter& counter) : m_lock(counter.m_mutex) {}

    private:
        std::unique_lock<std::recursive_mutex> m_lock;
    };

    // Adds 1; false exactly for the first registration (the count was 0).
    bool registerInstance();
    // Takes 1 away; false exactly for the last unregistration (the count was
    // 1). Without a registration to take back the count stays 0, the call is
    // logged and answers true (nothing to unregister).
    bool unregisterInstance();

    int32_t count() const;

private:
    mutable std::recursive_mutex m_mutex;
    int32_t m_count = 0;
};

}  // namespace QXL

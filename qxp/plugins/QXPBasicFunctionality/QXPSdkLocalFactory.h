// A local factory whose functionals need the virtualisation SDK: the first
// createNew of each instantiation starts the SDK once and keeps that count
// until process exit; while the SDK is not loaded it yields no functional.
// The network, device and migration libraries instantiate it for their own
// interfaces.
#pragma once

#include "QXPSDK.h"

#include <QXL/QXLFunctional.h>

namespace QXP {

template <class I, class T>
class QXPSdkLocalFactory : public QXL::QXLFunctionalFactoryLocal<I> {
public:
    // One count of the SDK, taken when built and given back at process exit.
    // A failed start is not retried: the count is still taken, and isLoaded()
    // decides each call.
    class SdkGuard {
    public:
        SdkGuard() { SDK.init(); }
        ~SdkGuard() { SDK.deinit(); }
        SdkGuard(const SdkGuard&) = delete;
        SdkGuard& operator=(const SdkGuard&) = delete;
    };

    // A new T on the access provider while the SDK is loaded, else empty
    // (nothing logged, no error text): callers treat it as unavailable.
    I createNew(QXL::QXLAccessProviderSP access) override
    {
        static SdkGuard guard;  // thread-safe one-time start
        (void)guard;
        if (!SDK.isLoaded())
            return I();
        return I(new T(access));
    }
};

// A local factory whose functionals use the SDK but answer their own failure
// without it: the first createNew of each instantiation starts the SDK once,
// as QXPSdkLocalFactory does, and a functional is made either way.
template <class I, class T>
class QXPSdkStartingLocalFactory : public QXL::QXLFunctionalFactoryLocal<I> {
public:
    I createNew(QXL::QXLAccessProviderSP access) override
    {
        static typename QXPSdkLocalFactory<I, T>::SdkGuard guard;  // thread-safe one-time start
        (void)guard;
        return I(new T(access));
    }
};

}  // namespace QXP

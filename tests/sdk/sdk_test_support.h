// Helpers shared by the SDK binding tests.
#pragma once

#include "QXPSDK.h"

#include <string>

namespace QXPTest {

// Puts a fake into one slot of QXP::SDK for the life of the object, then
// restores what the slot held before.
template <class F>
class SlotOverride {
public:
    template <class G>
    SlotOverride(F& slot, G fake) : m_slot(slot), m_saved(slot) { m_slot = fake; }
    ~SlotOverride() { m_slot = m_saved; }
    SlotOverride(const SlotOverride&) = delete;
    SlotOverride& operator=(const SlotOverride&) = delete;

private:
    F& m_slot;
    F m_saved;
};

// Calls a slot with value-initialised arguments, whatever its parameters.
template <class R, class... A>
R callWithDefaults(R (*f)(A...)) {
    return f(A()...);
}

// The build directory that CTest names, where the simulated SDK is built.
std::string buildDir();
// The directory of the simulated SDK ("<build>/sdk") and of one of its variants.
std::string simulatorDir();
std::string variantDir(const std::string& variant);

}  // namespace QXPTest

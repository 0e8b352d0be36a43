/*
 * Builds test paths from the QXP_BUILD_DIR environment variable, or from the current directory
 * when it is unset.
 */
#include "sdk_test_support.h"

#include <cstdlib>

namespace QXPTest {

std::string buildDir() {
    const char* dir = std::getenv("QXP_BUILD_DIR");
    return dir ? dir : ".";
}

std::string simulatorDir() { return buildDir() + "/sdk"; }

std::string variantDir(const std::string& variant) { return buildDir() + "/sdk-variants/" + variant; }

}  // namespace QXPTest

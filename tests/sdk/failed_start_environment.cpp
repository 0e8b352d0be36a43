// The programs that test the binding without the simulator start the SDK from a
// directory that holds none. That start fails, and afterwards every slot holds
// its failure stub, so the tests can replace single slots by fakes and leave
// the rest callable.
#include "sdk_test_support.h"

#include <QXL/QXLLog.h>

#include <gtest/gtest.h>

namespace {

class FailedStartEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const int level = QXL::debugLevel();
        QXL::setDebugLevel(0);  // the failed start logs every missing logged slot
        QXP::SDK.setSearchDirectory("/nonexistent/sdk/directory");
        ASSERT_NE(0, QXP::SDK.init());
        QXL::setDebugLevel(level);
    }
    void TearDown() override { QXP::SDK.deinit(); }
};
const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new FailedStartEnvironment);

}  // namespace

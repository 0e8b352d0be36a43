// Wait times: defaults, reading from a configuration message, and the fatal
// check of the operation.
#include "sdk_test_support.h"

#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using QXP::QXPSDK;

namespace {

// Pairs of a key under /data/qxp/configuration and its value as text.
typedef std::vector<std::pair<std::string, std::string>> Rows;

// A configuration message holding "/data/qxp/configuration/<key>" = value for each row.
class Configuration {
public:
    // Descends to data/qxp/configuration and adds one child per row holding its value. leaveChild
    // steps back after each row, so the rows become siblings under configuration.
    explicit Configuration(const Rows& rows)
        : m_message(QXL::QXLMessage::getFactory()->createNew()) {
        m_message->init(0);
        QXL::QXLMessageIterator it(m_message);
        it.addChild("data");
        it.addChild("qxp");
        it.addChild("configuration");
        for (const auto& row : rows) {
            it.addChild(row.first);
            it.putValue(row.second);
            it.leaveChild();
        }
    }
    // Frees the message that the factory created in the constructor.
    ~Configuration() { m_message->destroy(); }
    // Each call returns a fresh iterator over the whole message.
    QXL::QXLMessageIterator iterator() const { return QXL::QXLMessageIterator(m_message); }

private:
    QXL::QXLMessage* m_message;
};

// Reads the wait time of every operation in enum order, from 0 to WAIT_OPERATIONS_COUNT - 1.
std::vector<int> allWaitTimes(const QXPSDK& sdk) {
    std::vector<int> values;
    for (int op = 0; op < QXPSDK::WAIT_OPERATIONS_COUNT; ++op)
        values.push_back(sdk.getWaitTime(static_cast<QXPSDK::WaitOperation>(op)));
    return values;
}

// A freshly built QXPSDK reports zero for every operation.
TEST(WaitTimes, StartAtZero) {
    QXPSDK sdk;
    EXPECT_EQ(std::vector<int>(QXPSDK::WAIT_OPERATIONS_COUNT, 0), allWaitTimes(sdk));
}

// A value set before reading the configuration survives when its key is absent: only wait_stop
// changes, and WAIT_JOB keeps 7.
TEST(WaitTimes, ConfigurationChangesOnlyItsKeys) {
    QXPSDK sdk;
    sdk.setWaitTime(QXPSDK::WAIT_JOB, 7);
    Configuration config(Rows{{"wait_stop", "30"}});
    QXL::QXLMessageIterator it = config.iterator();
    sdk.initWaitTimes(it);
    std::vector<int> expected(QXPSDK::WAIT_OPERATIONS_COUNT, 0);
    expected[QXPSDK::WAIT_JOB] = 7;
    expected[QXPSDK::WAIT_STOP] = 30;
    EXPECT_EQ(expected, allWaitTimes(sdk));
}

// The assertion ties this list to the enum's 22 operations. Each key gets its own value 100 + i,
// so a key read into the wrong operation shows: wait_stop, at index 6, must give 106.
TEST(WaitTimes, EveryKeyReachesItsOperation) {
    const std::vector<std::pair<std::string, QXPSDK::WaitOperation>> keys = {
        {"wait_job", QXPSDK::WAIT_JOB},
        {"wait_commit_dispatcher_config", QXPSDK::WAIT_COMMIT_DISPATCHER_CONFIG},
        {"wait_commit_user_profile", QXPSDK::WAIT_COMMIT_USER_PROFILE},
        {"wait_commit_vm_config", QXPSDK::WAIT_COMMIT_VM_CONFIG},
        {"wait_set_access_rights", QXPSDK::WAIT_SET_ACCESS_RIGHTS},
        {"wait_start", QXPSDK::WAIT_START},
        {"wait_stop", QXPSDK::WAIT_STOP},
        {"wait_send_shutdown", QXPSDK::WAIT_SEND_SHUTDOWN},
        {"wait_suspend", QXPSDK::WAIT_SUSPEND},
        {"wait_resume", QXPSDK::WAIT_RESUME},
        {"wait_drop_suspend", QXPSDK::WAIT_DROP_SUSPEND},
        {"wait_pause", QXPSDK::WAIT_PAUSE},
        {"wait_reset", QXPSDK::WAIT_RESET},
        {"wait_restart", QXPSDK::WAIT_RESTART},
        {"wait_clone", QXPSDK::WAIT_CLONE},
        {"wait_create_template", QXPSDK::WAIT_CREATE_TEMPLATE},
        {"wait_register_on_server", QXPSDK::WAIT_REGISTER_ON_SERVER},
        {"wait_create_image", QXPSDK::WAIT_CREATE_IMAGE},
        {"wait_register_vm", QXPSDK::WAIT_REGISTER_VM},
        {"wait_migrate_vm", QXPSDK::WAIT_MIGRATE_VM},
        {"wait_auth_user", QXPSDK::WAIT_AUTH_USER},
        {"wait_backup_vm", QXPSDK::WAIT_BACKUP_VM},
    };
    ASSERT_EQ(static_cast<size_t>(QXPSDK::WAIT_OPERATIONS_COUNT), keys.size());
    Rows rows;
    for (size_t i = 0; i < keys.size(); ++i)
        rows.push_back({keys[i].first, std::to_string(100 + i)});
    QXPSDK sdk;
    Configuration config(rows);
    QXL::QXLMessageIterator it = config.iterator();
    sdk.initWaitTimes(it);
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(static_cast<int>(100 + i), sdk.getWaitTime(keys[i].second)) << keys[i].first;
}

// Negative values are accepted (-3). A second read where wait_pause is "soon" and wait_clone is
// missing leaves both earlier values in place.
TEST(WaitTimes, MissingOrUnreadableKeyKeepsEarlierValue) {
    QXPSDK sdk;
    Configuration first(Rows{{"wait_clone", "50"}, {"wait_pause", "-3"}});
    QXL::QXLMessageIterator it1 = first.iterator();
    sdk.initWaitTimes(it1);
    Configuration second(Rows{{"wait_pause", "soon"}});
    QXL::QXLMessageIterator it2 = second.iterator();
    sdk.initWaitTimes(it2);
    EXPECT_EQ(50, sdk.getWaitTime(QXPSDK::WAIT_CLONE));
    EXPECT_EQ(-3, sdk.getWaitTime(QXPSDK::WAIT_PAUSE));
}

// The threadsafe style runs each death check in a fresh child process. Both -1 and 22, which
// equals WAIT_OPERATIONS_COUNT, must stop the process with an assertion for both getting and
// setting.
TEST(WaitTimesDeathTest, OperationOutOfRangeEndsProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    QXPSDK sdk;
    EXPECT_DEATH(sdk.getWaitTime(static_cast<QXPSDK::WaitOperation>(-1)), "Assertion failed");
    EXPECT_DEATH(sdk.getWaitTime(static_cast<QXPSDK::WaitOperation>(22)), "Assertion failed");
    EXPECT_DEATH(sdk.setWaitTime(static_cast<QXPSDK::WaitOperation>(22), 1), "Assertion failed");
    EXPECT_DEATH(sdk.setWaitTime(static_cast<QXPSDK::WaitOperation>(-1), 1), "Assertion failed");
}

}  // namespace

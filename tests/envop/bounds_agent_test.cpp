// The bounds of what a request may store, through the running agent: texts
// longer than their bound and numbers outside their range are refused with
// 400 and nothing is stored, their edges are stored and read back, a record
// read with get_info goes back through set as it is, an argument taken once
// that a request gives twice is refused, and a huge value is quoted by its
// prefix only.
#include "envop_records.h"
#include "../robust/vm_copies.h"

#include <QXPFunctionality/QXPVtInfo.h>

#include <QXL/QXLBase64.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

using namespace envoptest;

namespace {

// The third VM's name is one the host gave, longer than a request may.
const std::string kServerName = "host-made-" + std::string(220, 'h');

class ValueBounds : public SeededAgentTest {
protected:
    ValueBounds() : SeededAgentTest({QXPBF_PLUGIN, AGENT_TEST_PLUGIN}, {"web-01", "db-01", kServerName}, true) {}

    MessageSP info(const std::string& id) { return call("get_info", {{"1866", id}, {"1185!", ""}}).answer.result; }
    size_t vmCount() { return childTexts(*call("get_list").answer.result, 1866).size(); }
    // What the simulated host stores of the VM (its bundle's settings).
    std::map<std::string, std::string> storedOf(const std::string& id)
    {
        std::ifstream list(agent.file("state/local/vms.list"));
        for (std::string bundle; std::getline(list, bundle);) {
            std::map<std::string, std::string> settings = robusttest::storedSettings(bundle);
            if (settings["uuid"] == id)
                return settings;
        }
        return {};
    }

    const std::string& serverName = kServerName;
};

off_t fileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::string refusedLength(int element, const char* name, size_t size, size_t max)
{
    return "Configuration element " + std::to_string(element) + " (" + name + ") holds " + std::to_string(size) +
           " bytes, more than " + std::to_string(max);
}

// Every text a request stores in a VM's configuration has its bound: the
// longest is stored and read back, one byte more is refused by set and create
// with 400 naming the element and the bound, and nothing changes.
TEST_F(ValueBounds, TextsLongerThanTheirBoundAreRefusedAndNothingIsStored)
{
    const std::string id = vms[0].id;
    const struct {
        int element;
        const char* name;
        size_t max;
        bool readBack;  // get_info shows it
    } texts[] = {
        {1500, "name", 200, true},
        {1501, "description", 4096, true},
        {1502, "hostname", 255, true},
        {QXP::QXPEnvConfig::ID_ICON, "icon", 256, true},
        {QXP::QXPEnvConfig::ID_SYSTEM_FLAGS, "system_flags", 4096, true},
        {QXP::QXPEnvConfig::ID_VNC_NETWORK_INTERFACE, "vnc_network_interface", 256, true},
        {QXP::QXPEnvConfig::ID_ORIGIN_SAMPLE, "origin_sample", 256, false},
        {QXP::QXPEnvConfig::ID_VNC_PASSWORD, "vnc_password", 256, false},
    };
    for (const auto& t : texts) {
        const std::string element = "1185/" + std::to_string(t.element);
        const std::string longest(t.max, 'a' + t.element % 26);
        EnvCall stored = call("set", {{"1866", id}, {element, longest}});
        ASSERT_EQ(0, stored.answer.code) << t.name << ": " << stored.answer.text;
        if (t.readBack) {
            EXPECT_EQ(longest, configValue(*info(id), t.element)) << t.name;
        }
        const std::string before = configLines(*info(id));

        EnvCall refused = call("set", {{"1866", id}, {element, longest + "z"}});
        EXPECT_EQ(400, refused.answer.code) << t.name;
        EXPECT_EQ("env is invalid: " + refusedLength(t.element, t.name, t.max + 1, t.max), refused.answer.text);
        EXPECT_EQ(before, configLines(*info(id))) << t.name;

        const size_t count = vmCount();
        std::vector<std::pair<std::string, std::string>> args = {{element, longest + "z"}};
        if (t.element != 1500)
            args.push_back({"1185/1500", "refused-" + std::to_string(t.element)});
        EnvCall created = call("create", args);
        EXPECT_EQ(400, created.answer.code) << t.name << ": " << created.answer.text;
        EXPECT_EQ("config|sample_conf is invalid: " + refusedLength(t.element, t.name, t.max + 1, t.max),
                  created.answer.text);
        EXPECT_EQ(count, vmCount()) << t.name;
    }

    // The longest name makes a VM (the host's folder for it fits a file name)
    // and reads back whole.
    const std::string longestName(200, 'n');
    EnvCall created = call("create", {{"1185/1500", longestName}});
    ASSERT_EQ(0, created.answer.code) << created.answer.text;
    std::unique_ptr<QXL::QXLMessageIterator> made(created.answer.result->createIterator());
    std::string newId;
    ASSERT_EQ(0, made->enterChild(1624));
    ASSERT_EQ(0, made->getValue(newId, 1));
    EXPECT_EQ(longestName, configValue(*info(newId), 1500));
}

// A name of megabytes is refused before anything holds it: the answer names
// the bound only, the events file gets nothing of it, the VM's
// record stays as it was and the agent's heap does not keep it.
TEST_F(ValueBounds, AHugeNameIsRefusedWithoutBeingKept)
{
    const std::string id = vms[0].id;
    const std::string huge(16 * 1024 * 1024, 'x');
    const std::string before = configLines(*info(id));
    const off_t events = fileSize(agent.events());
    ASSERT_GT(heapBytes(*client), 0);
    const long long heap = heapBytes(*client);

    EnvCall set = call("set", {{"1866", id}, {"1185/1500", huge}});
    EXPECT_EQ(400, set.answer.code);
    EXPECT_EQ("env is invalid: " + refusedLength(1500, "name", huge.size(), 200), set.answer.text);
    EnvCall created = call("create", {{"1185/1500", huge}});
    EXPECT_EQ(400, created.answer.code);
    EXPECT_EQ("config|sample_conf is invalid: " + refusedLength(1500, "name", huge.size(), 200),
              created.answer.text);
    // The create's start notice names the VM by at most the bounded text.
    for (const QXLAgent::QXLAgentProgress& p : created.progress) {
        EXPECT_LE(p.data.info.value.size() + p.data.text.size(), QXL::kMaxMessageText + 8);
    }

    MessageSP after = info(id);
    EXPECT_EQ(before, configLines(*after));
    EXPECT_LT(after->toString().size(), 64u * 1024u);
    // The test plug-in's ticker and the performance reports go on meanwhile;
    // none of what comes holds the name.
    std::string written;
    QXL::file2str(agent.events(), written);
    EXPECT_EQ(std::string::npos, written.find(std::string(65, 'x'), static_cast<size_t>(events)));
    // The worker that answered the create lets its request go a moment after
    // the answer left, and another worker may answer the heap's count before
    // that on a busy machine; a heap that keeps the name stays above the bound.
    long long heapAfter = heapBytes(*client);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (heapAfter - heap >= 4 * 1024 * 1024 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        heapAfter = heapBytes(*client);
    }
    ASSERT_GT(heapAfter, 0);
    EXPECT_LT(heapAfter - heap, 4 * 1024 * 1024) << "heap " << heap << " bytes before, " << heapAfter << " after";
}

std::string outOfRange(int element, const char* name, const char* value, const char* range)
{
    return "Configuration element " + std::to_string(element) + " (" + name + ") holds \"" + value +
           "\", which is not a whole number from " + range;
}

// Video memory, the CPU limit (percent, or MHz up to the host's 4 processors
// of 2,400 MHz), the start delay and the I/O priority: values no meaning
// allows are refused by set and create as memory is, and nothing changes; the
// edges are stored and read back.
TEST_F(ValueBounds, NumbersOutsideTheirMeaningAreRefusedAndTheirEdgesStored)
{
    using E = QXP::QXPEnvConfig;
    const std::string id = vms[0].id;
    const struct {
        int element;
        const char* name;
        const char* value;
        const char* range;  // null: stored
    } cases[] = {
        {E::ID_VIDEO_MEMORY_SIZE, "video_memory_size", "-1", "1 to 1024"},
        {E::ID_VIDEO_MEMORY_SIZE, "video_memory_size", "0", "1 to 1024"},
        {E::ID_VIDEO_MEMORY_SIZE, "video_memory_size", "1", nullptr},
        {E::ID_VIDEO_MEMORY_SIZE, "video_memory_size", "1024", nullptr},
        {E::ID_VIDEO_MEMORY_SIZE, "video_memory_size", "1025", "1 to 1024"},
        {E::ID_VIDEO_MEMORY_SIZE, "video_memory_size", "999999", "1 to 1024"},
        {E::ID_CPU_LIMIT, "cpu_limit", "0", nullptr},
        {E::ID_CPU_LIMIT, "cpu_limit", "100", nullptr},
        {E::ID_CPU_LIMIT, "cpu_limit", "101", "0 to 100"},
        {E::ID_CPU_LIMIT, "cpu_limit", "1000", "0 to 100"},
        {E::ID_CPU_LIMIT_MHZ, "cpu_limit_mhz", "0", nullptr},
        {E::ID_CPU_LIMIT_MHZ, "cpu_limit_mhz", "9600", nullptr},
        {E::ID_CPU_LIMIT_MHZ, "cpu_limit_mhz", "9601", "0 to 9600"},
        {E::ID_AUTO_START_DELAY, "auto_start_delay", "-1", "0 to 86400"},
        {E::ID_AUTO_START_DELAY, "auto_start_delay", "0", nullptr},
        {E::ID_AUTO_START_DELAY, "auto_start_delay", "86400", nullptr},
        {E::ID_AUTO_START_DELAY, "auto_start_delay", "86401", "0 to 86400"},
        {E::ID_IO_PRIORITY, "io_priority", "0", nullptr},
        {E::ID_IO_PRIORITY, "io_priority", "7", nullptr},
        {E::ID_IO_PRIORITY, "io_priority", "8", "0 to 7"},
        {E::ID_IO_PRIORITY, "io_priority", "999", "0 to 7"},
        // The enumerations take the host's codes only.
        {E::ID_APP_IN_DOCK_MODE, "app_in_dock_mode", "2", nullptr},
        {E::ID_APP_IN_DOCK_MODE, "app_in_dock_mode", "3", "0 to 2"},
        {E::ID_AUTO_START, "auto_start", "2", nullptr},
        {E::ID_AUTO_START, "auto_start", "-1", "0 to 2"},
        {E::ID_AUTO_STOP, "auto_stop", "2", nullptr},
        {E::ID_AUTO_STOP, "auto_stop", "3", "0 to 2"},
        {E::ID_CPU_ACCEL_LEVEL, "cpu_accel_level", "2", nullptr},
        {E::ID_CPU_ACCEL_LEVEL, "cpu_accel_level", "2147483647", "0 to 2"},
        {E::ID_DOCK_ICON_TYPE, "dock_icon_type", "2", nullptr},
        {E::ID_DOCK_ICON_TYPE, "dock_icon_type", "3", "0 to 2"},
        {E::ID_START_LOGIN_MODE, "start_login_mode", "2", nullptr},
        {E::ID_START_LOGIN_MODE, "start_login_mode", "3", "0 to 2"},
        {E::ID_VNC_MODE, "vnc_mode", "2", nullptr},
        {E::ID_VNC_MODE, "vnc_mode", "3", "0 to 2"},
        {E::ID_WINDOW_MODE, "window_mode", "1", nullptr},
        {E::ID_WINDOW_MODE, "window_mode", "2", "0 to 1"},
        // Units, limits and rates within what the host can mean.
        {E::ID_CPU_UNITS, "cpu_units", "500000", nullptr},
        {E::ID_CPU_UNITS, "cpu_units", "500001", "0 to 500000"},
        {E::ID_CPU_UNITS, "cpu_units", "2147483647", "0 to 500000"},
        {E::ID_IO_LIMIT, "io_limit", "65536", nullptr},
        {E::ID_IO_LIMIT, "io_limit", "65537", "0 to 65536"},
        {E::ID_IOPS_LIMIT, "iops_limit", "1000000", nullptr},
        {E::ID_IOPS_LIMIT, "iops_limit", "1000001", "0 to 1000000"},
        {E::ID_IOPS_LIMIT, "iops_limit", "4294967295", "0 to 1000000"},
    };
    for (const auto& c : cases) {
        const std::string element = "1185/" + std::to_string(c.element);
        const std::string before = configLines(*info(id));
        EnvCall set = call("set", {{"1866", id}, {element, c.value}});
        if (c.range == nullptr) {
            EXPECT_EQ(0, set.answer.code) << element << "=" << c.value << ": " << set.answer.text;
            EXPECT_EQ(c.value, configValue(*info(id), c.element)) << element;
            continue;
        }
        const std::string why = outOfRange(c.element, c.name, c.value, c.range);
        EXPECT_EQ(400, set.answer.code) << element << "=" << c.value;
        EXPECT_EQ("env is invalid: " + why, set.answer.text);
        EXPECT_EQ(before, configLines(*info(id))) << element << "=" << c.value;

        const size_t count = vmCount();
        EnvCall created = call("create", {{"1185/1500", "refused"}, {element, c.value}});
        EXPECT_EQ(400, created.answer.code) << element << "=" << c.value;
        EXPECT_EQ("config|sample_conf is invalid: " + why, created.answer.text);
        EXPECT_EQ(count, vmCount()) << element << "=" << c.value;
    }
    // A VM whose video memory could not be refused would not start; the one
    // left at the edges does.
    EnvCall started = call("start", {{"1866", id}});
    EXPECT_EQ(0, started.answer.code) << started.answer.text;
}

// A number that does not read is refused naming its element and the
// element's own range; the settings the host has no way to write (the host
// sharing's local and global signs, which every VM reads as 0) are refused
// unless they hold that value, by set and create alike, and nothing changes.
TEST_F(ValueBounds, UnreadableNumbersAndReadOnlySettingsAreRefusedByName)
{
    using E = QXP::QXPEnvConfig;
    const std::string id = vms[0].id;
    const std::string readOnly = ") is read-only on this host: it keeps the value the host gave the VM";
    const struct {
        int element;
        const char* value;
        std::string why;  // empty: stored
    } cases[] = {
        {E::ID_CPU_COUNT, "two", outOfRange(E::ID_CPU_COUNT, "cpu_count", "two", "1 to 64")},
        {E::ID_IOPS_LIMIT, "99999999999", outOfRange(E::ID_IOPS_LIMIT, "iops_limit", "99999999999", "0 to 1000000")},
        {E::ID_IO_LIMIT, "-5", outOfRange(E::ID_IO_LIMIT, "io_limit", "-5", "0 to 65536")},
        {E::ID_MEMORY_SIZE, "1e3",
         "Configuration element 4116 (memory_size) holds \"1e3\", which is not a whole number within the host's "
         "minimum to maximum VM memory"},
        {E::ID_CPU_MODE, "x", outOfRange(E::ID_CPU_MODE, "cpu_mode", "x", "0 to 1")},
        {E::ID_BACKGROUND_PRIORITY, "3", outOfRange(E::ID_BACKGROUND_PRIORITY, "background_priority", "3", "0 to 2")},
        {E::ID_HOST_SHARING_GLOBAL, "1", "Configuration element 4148 (host_sharing_global" + readOnly},
        {E::ID_HOST_SHARING_LOCAL, "1", "Configuration element 4149 (host_sharing_local" + readOnly},
        // The value every VM reads goes through (a record read back is set again).
        {E::ID_HOST_SHARING_GLOBAL, "0", ""},
        {E::ID_HOST_SHARING_LOCAL, "0", ""},
    };
    for (const auto& c : cases) {
        const std::string element = "1185/" + std::to_string(c.element);
        const std::string before = configLines(*info(id));
        EnvCall set = call("set", {{"1866", id}, {element, c.value}});
        if (c.why.empty()) {
            EXPECT_EQ(0, set.answer.code) << element << "=" << c.value << ": " << set.answer.text;
            EXPECT_EQ(c.value, configValue(*info(id), c.element));
            continue;
        }
        EXPECT_EQ(400, set.answer.code) << element << "=" << c.value;
        EXPECT_EQ("env is invalid: " + c.why, set.answer.text);
        EXPECT_EQ(before, configLines(*info(id))) << element << "=" << c.value;
    }
    // A new VM takes the value every VM reads and no other.
    const size_t count = vmCount();
    EnvCall refused = call("create", {{"1185/1500", "refused"}, {"1185/4149", "1"}});
    EXPECT_EQ(400, refused.answer.code) << refused.answer.text;
    EXPECT_EQ("config|sample_conf is invalid: Configuration element 4149 (host_sharing_local" + readOnly,
              refused.answer.text);
    EXPECT_EQ(count, vmCount());
    EnvCall created = call("create", {{"1185/1500", "made"}, {"1185/4148", "0"}, {"1185/4149", "0"}});
    ASSERT_EQ(0, created.answer.code) << created.answer.text;
    EXPECT_EQ(count + 1, vmCount());
}

// The settings that set answered 0 and kept as they were are stored: each is
// set and read back by get_info, at both its values (the priorities and the
// CPU mode at their edges), and create stores them too. The start-up login
// and its password, which the host keeps together: both given are stored; the
// password alone goes with the VM's login; the login alone is the VM's own
// (kept, its password too) or refused for an existing VM, and a new VM takes
// it with an empty password. Before, each of these answered 0 and stored
// nothing, and the priorities and the CPU mode were refused as read-only.
TEST_F(ValueBounds, EverySettingSetAnswersIsStoredAndReadBack)
{
    using E = QXP::QXPEnvConfig;
    const std::string id = vms[0].id;
    const struct {
        int element;
        const char* value;
        const char* back;
    } settings[] = {
        {E::ID_CLOSE_APP_ON_SHUTDOWN, "1", "0"},
        {E::ID_GUEST_SHARING_AUTO_MOUNT, "1", "0"},
        {E::ID_GUEST_SHARING_ENABLED, "1", "0"},
        {E::ID_BACKGROUND_PRIORITY, "2", "0"},
        {E::ID_FOREGROUND_PRIORITY, "2", "0"},
        {E::ID_CPU_MODE, "1", "0"},
    };
    std::vector<std::pair<std::string, std::string>> all = {{"1185/1500", "all-set"}};
    for (const auto& s : settings) {
        const std::string element = "1185/" + std::to_string(s.element);
        for (const char* value : {s.value, s.back}) {
            EnvCall set = call("set", {{"1866", id}, {element, value}});
            EXPECT_EQ(0, set.answer.code) << element << "=" << value << ": " << set.answer.text;
            EXPECT_EQ(value, configValue(*info(id), s.element)) << element;
        }
        all.push_back({element, s.value});
    }
    EnvCall created = call("create", all);
    ASSERT_EQ(0, created.answer.code) << created.answer.text;
    std::string made;
    std::unique_ptr<QXL::QXLMessageIterator> record(created.answer.result->createIterator());
    ASSERT_TRUE(record->enterChild(1624) == 0 && record->getValue(made, 1) == 0);
    for (const auto& s : settings) {
        EXPECT_EQ(s.value, configValue(*info("{" + made + "}"), s.element)) << s.element;
    }

    // The start-up login and its password, as the host stores them.
    const auto stored = [&](const std::string& vm) {
        const std::map<std::string, std::string> bundle = storedOf(vm);
        const auto login = bundle.find("start_user_login"), password = bundle.find("start_user_password");
        return (login == bundle.end() ? "" : login->second) + "/" + (password == bundle.end() ? "" : password->second);
    };
    const std::string login = "1185/" + std::to_string(E::ID_START_USER_LOGIN);
    const std::string password = "1185/" + std::to_string(E::ID_START_USER_PASSWORD);
    const struct {
        std::vector<std::pair<std::string, std::string>> args;
        int code;
        const char* after;  // login/password
    } credentials[] = {
        {{{login, "alice"}, {password, "pw-one"}}, 0, "alice/pw-one"},
        {{{password, "pw-two"}}, 0, "alice/pw-two"},
        {{{login, "alice"}}, 0, "alice/pw-two"},
        {{{login, "bob"}}, 400, "alice/pw-two"},
    };
    for (const auto& c : credentials) {
        std::vector<std::pair<std::string, std::string>> args = {{"1866", id}};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EnvCall set = call("set", args);
        EXPECT_EQ(c.code, set.answer.code) << set.answer.text;
        EXPECT_EQ(c.after, stored(id)) << c.args.front().second;
        EXPECT_EQ("alice", configValue(*info(id), E::ID_START_USER_LOGIN));
    }
    EXPECT_EQ("env is invalid: Configuration element 4173 (start_user_login) is written only with 4177 "
              "(start_user_password): the host keeps the two together",
              call("set", {{"1866", id}, {login, "bob"}}).answer.text);
    EnvCall loginOnly = call("create", {{"1185/1500", "login-only"}, {login, "carol"}});
    ASSERT_EQ(0, loginOnly.answer.code) << loginOnly.answer.text;
    std::unique_ptr<QXL::QXLMessageIterator> second(loginOnly.answer.result->createIterator());
    ASSERT_TRUE(second->enterChild(1624) == 0 && second->getValue(made, 1) == 0);
    EXPECT_EQ("carol/", stored("{" + made + "}"));
}

// The offline services a VM keeps are bounded in number (64) as each is in
// length; a device record's texts and a private value have their bounds too:
// the edges are stored and read back, one more is refused and nothing changes.
TEST_F(ValueBounds, ServiceCountsDeviceTextsAndPrivateValuesHaveTheirBounds)
{
    const std::string id = vms[1].id;
    auto services = [&](size_t n, const char* prefix) {
        std::vector<std::pair<std::string, std::string>> args = {{"1866", id}};
        for (size_t i = 0; i < n; ++i)
            args.push_back({"1185/4191", prefix + std::to_string(i)});
        return args;
    };
    auto serviceCount = [&] {
        MessageSP record = info(id);
        std::unique_ptr<QXL::QXLMessageIterator> it(record->createIterator());
        size_t n = 0;
        if (it->enterChild(1624) == 0 && it->enterChild(2) == 0 && it->enterChild(4191) == 0) {
            do {
                ++n;
            } while (it->enterNextSibling(4191) == 0);
        }
        return n;
    };
    EnvCall stored = call("set", services(64, "svc-"));
    ASSERT_EQ(0, stored.answer.code) << stored.answer.text;
    EXPECT_EQ(64u, serviceCount());
    std::string before = configLines(*info(id));
    EnvCall refused = call("set", services(65, "other-"));
    EXPECT_EQ(400, refused.answer.code);
    EXPECT_EQ("env is invalid: Configuration element 4191 (offline_service) holds 65 services, more than 64",
              refused.answer.text);
    EXPECT_EQ(before, configLines(*info(id)));
    EnvCall many = call("set", services(20000, "x"));
    EXPECT_EQ(400, many.answer.code);
    EXPECT_EQ(64u, serviceCount());

    // The hard disk's description in the record get_info answered.
    auto withDescription = [&](const std::string& description) {
        MessageSP args = configArgs(*info(id), id);
        std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
        EXPECT_EQ(0, it->enterChild(1185));
        EXPECT_EQ(0, it->enterChild(4190));
        EXPECT_EQ(0, it->enterChild(1114));
        EXPECT_EQ(0, it->putValue(description, std::string("description")));
        return args;
    };
    auto diskDescription = [&] {
        MessageSP record = info(id);
        std::unique_ptr<QXL::QXLMessageIterator> it(record->createIterator());
        std::string text;
        if (it->enterChild(1624) != 0 || it->enterChild(2) != 0 || it->enterChild(4190) != 0 ||
            it->enterChild(1114) != 0 || it->getValue(text, std::string("description")) != 0)
            return std::string("<none>");
        return text;
    };
    const std::string longest(4096, 'd');
    EnvCall described = callOperator(*client, "qxpenvm", "set", withDescription(longest));
    ASSERT_EQ(0, described.answer.code) << described.answer.text.substr(0, 200);
    EXPECT_EQ(longest, diskDescription());
    // A record read back with it goes through set again.
    EXPECT_EQ(0, callOperator(*client, "qxpenvm", "set", configArgs(*info(id), id)).answer.code);
    before = configLines(*info(id));
    for (size_t size : {size_t(4097), size_t(1024 * 1024)}) {
        EnvCall tooLong = callOperator(*client, "qxpenvm", "set", withDescription(std::string(size, 'e')));
        EXPECT_EQ(400, tooLong.answer.code);
        EXPECT_EQ("env is invalid: Configuration element 4190 (devices) holds a device whose description holds " +
                      std::to_string(size) + " bytes, more than 4096",
                  tooLong.answer.text);
        EXPECT_EQ(before, configLines(*info(id)));
    }

    // update_device bounds the record it is given the same way.
    MessageSP record = info(id);
    std::unique_ptr<QXL::QXLMessageIterator> disk(record->createIterator());
    std::string sysName;
    ASSERT_EQ(0, disk->enterChild(1624));
    ASSERT_EQ(0, disk->enterChild(2));
    ASSERT_EQ(0, disk->enterChild(4190));
    ASSERT_EQ(0, disk->enterChild(1114));
    ASSERT_EQ(0, disk->getValue(sysName, std::string("sys_name")));
    MessageSP update = makeArgs({{"1866", id}, {"sys_name", sysName}});
    std::unique_ptr<QXL::QXLMessageIterator> to(update->createIterator());
    ASSERT_EQ(0, to->addChild(1114));
    const std::string type = disk->getTypeName();  // "namespace:type"
    ASSERT_EQ(0, to->setTypeName(type.substr(0, type.rfind(':')), type.substr(type.rfind(':') + 1)));
    ASSERT_EQ(0, to->copyChildrenFrom(*disk));
    ASSERT_EQ(0, to->putValue(std::string(4097, 'u'), std::string("description")));
    EnvCall updated = callOperator(*client, "qxpenvm", "update_device", update);
    EXPECT_EQ(400, updated.answer.code);
    EXPECT_EQ("device config is invalid: the device's description holds 4097 bytes, more than 4096",
              updated.answer.text);
    EXPECT_EQ(before, configLines(*info(id)));

    // A private value: 8 MiB decoded is stored and read back, a byte more is refused.
    const std::string value(8u << 20, 'v');
    ASSERT_EQ(0, call("put_private", {{"1866", id}, {"1026", "note"}, {"1018", QXL::base64Encode(value)}}).answer.code);
    EnvCall longer = call("put_private", {{"1866", id}, {"1026", "note"}, {"1018", QXL::base64Encode(value + "w")}});
    EXPECT_EQ(400, longer.answer.code);
    EXPECT_EQ("value is invalid: Element 1018 (value) holds 8388609 bytes, more than 8388608", longer.answer.text);
    EnvCall got = call("get_private", {{"1866", id}, {"1026", "note"}});
    ASSERT_EQ(0, got.answer.code) << got.answer.text;
    std::string read;
    std::unique_ptr<QXL::QXLMessageIterator> it(got.answer.result->createIterator());
    EXPECT_EQ(0, it->getValueBase64(read, 1018));
    EXPECT_EQ(value, read);
}

// The lines of a record with its MAC addresses in lower case: the host keeps
// a MAC address in upper case once it was written, whatever case it had.
std::string macFolded(std::string lines)
{
    for (size_t at = lines.find("mac_address"); at != std::string::npos; at = lines.find("mac_address", at + 1)) {
        const size_t end = lines.find('\n', at);
        std::transform(lines.begin() + at, end == std::string::npos ? lines.end() : lines.begin() + end,
                       lines.begin() + at, [](unsigned char c) { return std::tolower(c); });
    }
    return lines;
}

// A set of the VM's list `element` with n items, each written by item.
MessageSP setList(const std::string& id, int element, size_t n,
                  const std::function<void(QXL::QXLMessageIterator&, size_t)>& item)
{
    MessageSP args = makeArgs({{"1866", id}});
    std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
    it->addChild(1185);
    for (size_t i = 0; i < n; ++i) {
        it->addChild(element);
        item(*it, i);
        it->leaveChild();
    }
    return args;
}

// The items of the VM's list `element` as get_info answers it.
size_t listCount(const QXL::QXLMessage& info, int element)
{
    std::unique_ptr<QXL::QXLMessageIterator> it(info.createIterator());
    size_t n = 0;
    if (it->enterChild(1624) == 0 && it->enterChild(2) == 0 && it->enterChild(element) == 0) {
        do {
            n += it->isEmptyList() ? 0 : 1;
        } while (it->enterNextSibling(element) == 0);
    }
    return n;
}

// The network rates (4192) and the QoS entries (1521) are bounded in number
// (1024 each), a rate by the 32 bits the host keeps and an entry's id in
// length: the longest lists are stored and read back whole (the QoS list is
// written in one change of the VM's custom properties, so 1024 entries
// complete), one more item or a value past its edge is refused with 400 and
// nothing changes, and 20,000 items are refused by the count. Before, a rate
// list had no bound (past 65,536 get_info answered part of it), and writing
// 4,000 QoS entries took seconds while the VM's gate was held.
TEST_F(ValueBounds, RatesAndQoSEntriesHaveTheirBounds)
{
    using E = QXP::QXPEnvConfig;
    const std::string id = vms[1].id;
    const auto rates = [&](size_t n, long long last) {
        return setList(id, E::ID_RATE, n, [&](QXL::QXLMessageIterator& it, size_t i) {
            it.putValue(static_cast<unsigned>(i), 1);
            it.putValue(i + 1 == n ? last : static_cast<long long>(i), 2);
        });
    };
    const auto entries = [&](size_t n, size_t idBytes) {
        return setList(id, QXL::QXLVEnvConfig::ID_QOS, n, [&](QXL::QXLMessageIterator& it, size_t i) {
            const std::string number = std::to_string(i);
            it.putValue(i + 1 == n ? std::string(idBytes - number.size(), 'q') + number : "qos-" + number, 1);
            it.putValue(static_cast<long long>(i), 2);
            it.putValue(static_cast<long long>(2 * i + 1), 3);
        });
    };
    const struct {
        const char* what;
        MessageSP args;
        int element;
        size_t count;      // read back when stored
        std::string why;   // empty: stored
    } cases[] = {
        {"1024 rates, the last at the top", rates(1024, 4294967295LL), E::ID_RATE, 1024, ""},
        {"1025 rates", rates(1025, 1), E::ID_RATE, 0,
         "Configuration element 4192 (rate) holds 1025 rates, more than 1024"},
        {"20,000 rates", rates(20000, 1), E::ID_RATE, 0,
         "Configuration element 4192 (rate) holds 20000 rates, more than 1024"},
        {"a rate past 32 bits", rates(2, 4294967296LL), E::ID_RATE, 0,
         "Configuration element 4192 (rate) holds \"4294967296\", which is not a whole number from 0 to 4294967295"},
        {"a negative rate", rates(2, -1), E::ID_RATE, 0,
         "Configuration element 4192 (rate) holds \"-1\", which is not a whole number from 0 to 4294967295"},
        {"1024 QoS entries, the last id 256 bytes", entries(1024, 256), QXL::QXLVEnvConfig::ID_QOS, 1024, ""},
        {"1025 QoS entries", entries(1025, 8), QXL::QXLVEnvConfig::ID_QOS, 0,
         "Configuration element 1521 (qos) holds 1025 entries, more than 1024"},
        {"20,000 QoS entries", entries(20000, 8), QXL::QXLVEnvConfig::ID_QOS, 0,
         "Configuration element 1521 (qos) holds 20000 entries, more than 1024"},
        {"an id of 257 bytes", entries(3, 257), QXL::QXLVEnvConfig::ID_QOS, 0,
         "Configuration element 1521 (qos) holds an entry whose id holds 257 bytes, more than 256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = configLines(*info(id));
        EnvCall set = callOperator(*client, "qxpenvm", "set", c.args);
        if (c.why.empty()) {
            ASSERT_EQ(0, set.answer.code) << set.answer.text;
            MessageSP after = info(id);
            EXPECT_EQ(c.count, listCount(*after, c.element));
            // The record read back goes through set unchanged.
            EnvCall again = callOperator(*client, "qxpenvm", "set", configArgs(*after, id));
            EXPECT_EQ(0, again.answer.code) << again.answer.text;
            EXPECT_TRUE(macFolded(configLines(*after)) == macFolded(configLines(*info(id))))
                << "the record read back changed going through set";
            continue;
        }
        EXPECT_EQ(400, set.answer.code);
        EXPECT_EQ("env is invalid: " + c.why, set.answer.text);
        EXPECT_EQ(before, configLines(*info(id)));
    }
    const std::string lines = configLines(*info(id));
    EXPECT_NE(std::string::npos, lines.find(">4294967295<")) << "the rate at the top is read back";
    EXPECT_NE(std::string::npos, lines.find(std::string(252, 'q') + "1023")) << "the longest id is read back";
}

// The server's settings for VMs: each number at its edges is stored and read
// back, a size below 1 (none negative) or past its top and a port past 65535
// are refused, a text past its bound is refused and quoted by nothing but its
// length, a setting no call writes is taken only with the host's own value
// (so the record get_vt_settings answered goes back whole), and nothing
// changes on a refusal. Before, negative memory sizes were stored and a 16 MB
// value came back in the answer.
TEST_F(ValueBounds, ServerSettingsForVmsHaveTheirRangesAndBounds)
{
    const auto settings = [&] {
        MessageSP answer = call("get_vt_settings").answer.result;
        std::unique_ptr<QXL::QXLMessageIterator> it(answer->createIterator());
        QXP::QXPVtSettings read;
        EXPECT_EQ(0, it->getObj(read, 1892)) << answer->toString();
        return read;
    };
    const auto asRecord = [](const QXP::QXPVtSettings& vt) {
        MessageSP args = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
        EXPECT_EQ(0, it->putObject(vt, QXP::QXPVtSettings::Writer(), 1892));
        return args;
    };
    const auto text = [](const QXP::QXPVtSettings& vt) {
        MessageSP m = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> it(m->createIterator());
        it->putObject(vt, QXP::QXPVtSettings::Writer(), 1892);
        return m->toString();
    };
    const QXP::QXPVtSettings own = settings();
    ASSERT_TRUE(own.commandPort.isSpecified());
    EnvCall back = callOperator(*client, "qxpenvm", "set_vt_settings", asRecord(own));
    EXPECT_EQ(0, back.answer.code) << back.answer.text;
    EXPECT_EQ(text(own), text(settings()));

    using V = QXP::QXPVtSettings;
    const struct {
        const char* name;
        QXL::QXLOptionalProperty<int> V::*field;
        int low, high;
    } numbers[] = {
        {"reserved_memory_size", &V::reservedMemorySize, 1, 16777216},
        {"min_vm_memory_size", &V::minVMMemorySize, 1, 16777216},
        {"max_vm_memory_size", &V::maxVMMemorySize, 1, 16777216},
        {"min_reserved_memory_limit", &V::minReservedMemoryLimit, 1, 16777216},
        {"max_reserved_memory_limit", &V::maxReservedMemoryLimit, 1, 16777216},
        {"default_vnc_port", &V::defaultVNCPort, 1, 65535},
    };
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.name);
        for (int value : {n.low, n.high}) {
            V one;
            one.*n.field = value;
            EnvCall stored = callOperator(*client, "qxpenvm", "set_vt_settings", asRecord(one));
            EXPECT_EQ(0, stored.answer.code) << value << ": " << stored.answer.text;
            EXPECT_EQ(value, (settings().*n.field).get());
        }
        const std::string before = text(settings());
        for (int value : {n.low - 1, -1, n.high + 1}) {
            V one;
            one.*n.field = value;
            EnvCall refused = callOperator(*client, "qxpenvm", "set_vt_settings", asRecord(one));
            EXPECT_EQ(400, refused.answer.code) << value;
            EXPECT_EQ("vt_settings is invalid: " + std::string(n.name) + " holds \"" + std::to_string(value) +
                          "\", which is not a whole number from " + std::to_string(n.low) + " to " +
                          std::to_string(n.high),
                      refused.answer.text);
            EXPECT_EQ(before, text(settings()));
        }
    }
    const struct {
        const char* name;
        QXL::QXLOptionalProperty<std::string> V::*field;
        size_t max;
    } texts[] = {
        {"vm_directory_id", &V::vmDirectoryId, 256},
        {"default_vnc_network_interface", &V::defaultVNCNetworkInterface, 256},
        {"default_user_vm_folder", &V::defaultUserVMFolder, 4096},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        if (t.max == 256) {
            V longest;
            longest.*t.field = std::string(t.max, 'v');
            EnvCall stored = callOperator(*client, "qxpenvm", "set_vt_settings", asRecord(longest));
            EXPECT_EQ(0, stored.answer.code) << stored.answer.text;
            EXPECT_EQ(std::string(t.max, 'v'), (settings().*t.field).get());
        }
        const std::string before = text(settings());
        for (size_t size : {t.max + 1, size_t(16) << 20}) {
            V longer;
            longer.*t.field = std::string(size, 'w');
            EnvCall refused = callOperator(*client, "qxpenvm", "set_vt_settings", asRecord(longer));
            EXPECT_EQ(400, refused.answer.code);
            EXPECT_EQ("vt_settings is invalid: " + std::string(t.name) + " holds " + std::to_string(size) +
                          " bytes, more than " + std::to_string(t.max),
                      refused.answer.text);
            EXPECT_EQ(before, text(settings()));
        }
    }
    V port;
    port.commandPort = own.commandPort.get() + 1;
    EnvCall readOnly = callOperator(*client, "qxpenvm", "set_vt_settings", asRecord(port));
    EXPECT_EQ(400, readOnly.answer.code);
    EXPECT_EQ("vt_settings is invalid: command_port is read-only on this host: it keeps the value the host has",
              readOnly.answer.text);
    EXPECT_EQ(std::string::npos, agent.log().find(std::string(65, 'w'))) << "a log line quotes a whole value";
}

// set_date takes a time zone the host lists (get_zones_info) or its own;
// another, a megabyte one too, is refused (1338) quoting its first 64 bytes,
// and the date and zone stay as they were.
TEST_F(ValueBounds, ADateIsSetOnlyInATimeZoneOfTheHost)
{
    const auto computer = [&](const char* command, MessageSP args) {
        return callOperator(*client, "qxpcomputerm", command, args);
    };
    const auto date = [](const std::string& zone) {
        MessageSP args = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
        it->addChild(1023);
        it->putValue(static_cast<int>(std::time(nullptr)) - 86400, 1);
        it->putValue(zone, 2);
        return args;
    };
    const auto zoneNow = [&] {
        MessageSP answer = computer("get_date", newMessage()).answer.result;
        std::unique_ptr<QXL::QXLMessageIterator> it(answer->createIterator());
        std::string zone;
        EXPECT_EQ(0, it->enterChild(1023));
        it->getValue(zone, 2);
        return zone;
    };
    const std::vector<std::string> zones = [&] {
        std::vector<std::string> names;
        MessageSP answer = computer("get_zones_info", newMessage()).answer.result;
        std::unique_ptr<QXL::QXLMessageIterator> it(answer->createIterator());
        for (int r = it->enterChild(2007); r == 0; r = it->enterNextSibling(2007)) {
            std::string name;
            it->getValue(name, 1);
            names.push_back(name);
        }
        return names;
    }();
    ASSERT_FALSE(zones.empty());
    for (const std::string& zone : {zones.front(), zones.back()}) {
        EnvCall set = computer("set_date", date(zone));
        EXPECT_EQ(0, set.answer.code) << zone << ": " << set.answer.text;
        EXPECT_EQ(zone, zoneNow());
    }
    const std::string kept = zoneNow();
    for (const std::string& zone : {std::string("Mars/Olympus_Mons"), std::string(1 << 20, 'z')}) {
        EnvCall refused = computer("set_date", date(zone));
        EXPECT_EQ(1338, refused.answer.code) << refused.answer.text.substr(0, 200);
        EXPECT_EQ("Can't set the date: The time zone " + QXL::quoted(zone) +
                      " is none of the host's time zones (get_zones_info lists them)",
                  refused.answer.text);
        EXPECT_EQ(kept, zoneNow());
    }
    EXPECT_EQ(std::string::npos, agent.log().find(std::string(65, 'z'))) << "a log line quotes a whole zone";
}

// An element given twice inside a record is refused as one given twice at
// the top is, naming its path, whatever the two hold, and nothing changes:
// a device record's friendly_name (update_device and set), a date's zone
// (set_date), a server setting (set_vt_settings), the guest authentication's
// vm. A list inside a record takes every item. Before, the first of each was
// taken and the request answered 0.
TEST_F(ValueBounds, AnElementGivenTwiceInsideARecordIsRefused)
{
    const std::string id = vms[1].id;
    const std::string before = configLines(*info(id));
    // The VM's first device record, its friendly name given twice.
    MessageSP record = info(id);
    std::unique_ptr<QXL::QXLMessageIterator> disk(record->createIterator());
    std::string sysName;
    ASSERT_EQ(0, disk->enterChild(1624));
    ASSERT_EQ(0, disk->enterChild(2));
    ASSERT_EQ(0, disk->enterChild(4190));
    ASSERT_EQ(0, disk->enterChild(1114));
    ASSERT_EQ(0, disk->getValue(sysName, std::string("sys_name")));
    const std::string type = disk->getTypeName();
    const auto twiceNamed = [&](QXL::QXLMessageIterator& to) {
        EXPECT_EQ(0, to.setTypeName(type.substr(0, type.rfind(':')), type.substr(type.rfind(':') + 1)));
        EXPECT_EQ(0, to.copyChildrenFrom(*disk));
        to.removeChildren(std::string("friendly_name"));
        for (const char* name : {"one", "two"}) {
            to.addChild(std::string("friendly_name"));
            to.putValue(std::string(name));
            to.leaveChild();
        }
    };
    MessageSP update = makeArgs({{"1866", id}, {"sys_name", sysName}});
    {
        std::unique_ptr<QXL::QXLMessageIterator> to(update->createIterator());
        ASSERT_EQ(0, to->addChild(1114));
        twiceNamed(*to);
    }
    MessageSP set = configArgs(*record, id);
    {
        std::unique_ptr<QXL::QXLMessageIterator> to(set->createIterator());
        ASSERT_EQ(0, to->enterChild(1185));
        ASSERT_EQ(0, to->enterChild(4190));
        ASSERT_EQ(0, to->enterChild(1114));
        to->removeAllChildren();
        twiceNamed(*to);
    }
    MessageSP vt = newMessage();
    {
        std::unique_ptr<QXL::QXLMessageIterator> it(vt->createIterator());
        it->addChild(1892);
        for (const char* size : {"2048", "4096"}) {
            it->addChild(std::string("max_vm_memory_size"));
            it->putValue(std::string(size));
            it->leaveChild();
        }
    }
    MessageSP zone = newMessage();
    {
        std::unique_ptr<QXL::QXLMessageIterator> it(zone->createIterator());
        it->addChild(1023);
        it->putValue(946684800, 1);
        it->putValue(std::string("UTC"), 2);
        it->addChild(2);
        it->putValue(std::string("UTC"));
    }
    const struct {
        const char* target;
        const char* command;
        MessageSP args;
        int code;
        const char* text;
    } cases[] = {
        {"qxpenvm", "update_device", update, 400, "device config is invalid: 1114/friendly_name is given twice"},
        {"qxpenvm", "set", set, 400, "env is invalid: 4190/1114/friendly_name is given twice"},
        {"qxpenvm", "set_vt_settings", vt, 400, "vt_settings is invalid: 1892/max_vm_memory_size is given twice"},
        {"qxpcomputerm", "set_date", zone, 400, "invalid date"},
        {"qxlagent", "authenticate", makeArgs({{"realm", "10000"}, {"vm", id.substr(1, 36)}, {"vm", "other"},
                                               {"user", "u"}, {"password", "p"}}),
         400, "vm is given twice"},
    };
    const auto vtSettings = [&] {
        const EnvCall settings = call("get_vt_settings");  // holds the answer the iterator reads
        std::unique_ptr<QXL::QXLMessageIterator> it(settings.answer.result->createIterator());
        std::string text;
        if (it->enterChild(1892) == 0 && it->enterChild(std::string("max_vm_memory_size")) == 0)
            it->getValue(text, 0);
        return text;
    };
    const std::string settings = vtSettings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EnvCall refused = callOperator(*client, c.target, c.command, c.args);
        EXPECT_EQ(c.code, refused.answer.code) << refused.answer.text;
        EXPECT_EQ(c.text, refused.answer.text);
    }
    EXPECT_TRUE(before == configLines(*info(id))) << "a refused record changed the VM";
    EXPECT_EQ(settings, vtSettings());
    // The same device record with one friendly name goes through whole.
    EnvCall whole = callOperator(*client, "qxpenvm", "set", configArgs(*record, id));
    EXPECT_EQ(0, whole.answer.code) << whole.answer.text;
}

// A record get_info answered goes back through set unchanged: for a VM with
// devices, one whose values sit at the edges, and one whose name the host
// made longer than a request may give.
TEST_F(ValueBounds, ARecordReadWithGetInfoGoesBackThroughSetUnchanged)
{
    using E = QXP::QXPEnvConfig;
    ASSERT_EQ(0, call("set", {{"1866", vms[1].id},
                              {"1185/1501", std::string(4096, 'd')},
                              {"1185/" + std::to_string(E::ID_VIDEO_MEMORY_SIZE), "1024"},
                              {"1185/" + std::to_string(E::ID_IO_PRIORITY), "7"},
                              {"1185/" + std::to_string(E::ID_AUTO_START_DELAY), "86400"},
                              {"1185/" + std::to_string(E::ID_CPU_LIMIT), "100"}})
                     .answer.code);
    for (const SeededVm& vm : vms) {
        MessageSP before = info(vm.id);
        MessageSP whole = configArgs(*before, vm.id);
        ASSERT_TRUE(whole) << before->toString();
        EnvCall back = callOperator(*client, "qxpenvm", "set", whole);
        EXPECT_EQ(0, back.answer.code) << vm.name.substr(0, 20) << ": " << back.answer.text;
        EXPECT_EQ(macFolded(configLines(*before)), macFolded(configLines(*info(vm.id)))) << vm.name.substr(0, 20);
    }
    EXPECT_EQ(serverName, configValue(*info(vms[2].id), 1500));
    // Another name of that length is still refused.
    EnvCall renamed = call("set", {{"1866", vms[2].id}, {"1185/1500", serverName + "2"}});
    EXPECT_EQ(400, renamed.answer.code) << renamed.answer.text;
    EXPECT_EQ(serverName, configValue(*info(vms[2].id), 1500));
}

// A snapshot's name and description have their bounds: the longest are
// stored, one byte more is refused with 400 and no snapshot is made.
TEST_F(ValueBounds, SnapshotTextsLongerThanTheirBoundAreRefused)
{
    const std::string id = vms[0].id;
    auto tree = [&] {
        EnvCall got = call("get_snapshot_tree", {{"1866", id}});
        std::string decoded;
        std::unique_ptr<QXL::QXLMessageIterator> it(got.answer.result->createIterator());
        it->getValueBase64(decoded, std::string("snapshot_tree"));
        return decoded;
    };
    const std::string name(256, 's'), description(4096, 'd');
    EnvCall made = call("create_snapshot", {{"1866", id}, {"1026", name}, {"1496", description}});
    ASSERT_EQ(0, made.answer.code) << made.answer.text;
    const std::string stored = tree();
    EXPECT_NE(std::string::npos, stored.find(name));
    EXPECT_NE(std::string::npos, stored.find(description));

    const struct {
        std::string name, description, text;
    } cases[] = {
        {name + "s", "d", "name is invalid: Element 1026 (name) holds 257 bytes, more than 256"},
        {"s", description + "d", "descr is invalid: Element 1496 (descr) holds 4097 bytes, more than 4096"},
    };
    for (const auto& c : cases) {
        EnvCall refused = call("create_snapshot", {{"1866", id}, {"1026", c.name}, {"1496", c.description}});
        EXPECT_EQ(400, refused.answer.code);
        EXPECT_EQ(c.text, refused.answer.text);
        EXPECT_EQ(stored, tree());
    }
}

// An argument a command takes once is refused when a request gives it twice,
// whatever the two hold, and nothing is done; get_info takes every id.
TEST_F(ValueBounds, AnArgumentGivenTwiceIsRefused)
{
    const std::string a = vms[0].id, b = vms[1].id;
    const std::string nameA = configValue(*info(a), 1500);
    const struct {
        std::string command;
        std::vector<std::pair<std::string, std::string>> args;
        std::string text;
    } cases[] = {
        {"start", {{"1866", a}, {"1866", b}}, "eid is given twice"},
        {"start", {{"1866", a}, {"1866", a}}, "eid is given twice"},
        {"stop", {{"1866", a}, {"1866", b}, {"1152!", ""}}, "eid is given twice"},
        {"destroy", {{"1866", a}, {"1866", b}}, "eid is given twice"},
        {"set", {{"1866", a}, {"1866", b}, {"1185/1500", "renamed"}}, "eid is given twice"},
        {"set", {{"1866", a}, {"1185/1500", "one"}, {"1185/1500", "two"}},
         "env is invalid: Configuration element 1500 is given twice"},
        {"set", {{"1866", a}, {"1185/1501", "one"}, {"1185/1501", "one"}},
         "env is invalid: Configuration element 1501 is given twice"},
        {"put_private", {{"1866", a}, {"1866", b}, {"1026", "note"}, {"1018", "eA=="}}, "eid is given twice"},
        {"put_private", {{"1866", a}, {"1026", "note"}, {"1026", "other"}, {"1018", "eA=="}},
         "name is given twice"},
        {"create_snapshot", {{"1866", a}, {"1866", b}, {"1026", "s"}, {"1496", "d"}}, "eid is given twice"},
        {"get_screenshot", {{"1866", a}, {"1866", b}}, "eid is given twice"},
        {"install_os", {{"1866", a}, {"1025", "admin"}, {"1025", "root"}}, "user is given twice"},
        {"install_os", {{"1866", a}, {"1025", "admin"}, {"1591", "K1"}, {"1591", "K2"}}, "product key is given twice"},
        {"determine_env", {{"2047", "10.0.0.1"}, {"2047", "10.0.0.2"}}, "ip is given twice"},
        {"reg", {{"1156", "/a"}, {"1156", "/b"}}, "path is given twice"},
        {"check_share", {{"1156", "Ly9h"}, {"1025", "dQ=="}, {"1025", "dg=="}}, "user is given twice"},
        {"set_user_password", {{"1866", a}, {"1032", "cA=="}, {"1032", "cQ=="}}, "password is given twice"},
        {"update_device", {{"1866", a}, {"sys_name", "x"}, {"1114", ""}, {"1114", ""}}, "device config is given twice"},
    };
    for (const auto& c : cases) {
        EnvCall refused = call(c.command, c.args);
        EXPECT_EQ(400, refused.answer.code) << c.command;
        EXPECT_EQ(c.text, refused.answer.text) << c.command;
        // An argument is refused before anything is reported; a configuration
        // of set is read between its start and finish notices.
        if (c.text.rfind("env is invalid", 0) != 0) {
            EXPECT_TRUE(refused.progress.empty()) << c.command << " reported before it refused";
        }
    }
    EXPECT_EQ(nameA, configValue(*info(a), 1500));
    EXPECT_NE("one", configValue(*info(a), 1501));
    EnvCall note = call("get_private", {{"1866", a}, {"1026", "note"}});
    EXPECT_NE(0, note.answer.code) << "a refused put_private stored its value";
    EXPECT_EQ(vms.size(), vmCount());
    for (const std::string& id : {a, b}) {
        MessageSP record = info(id);
        std::unique_ptr<QXL::QXLMessageIterator> it(record->createIterator());
        std::string status;
        ASSERT_EQ(0, it->enterChild(1624));
        ASSERT_EQ(0, it->enterChild(3));
        it->getValue(status, 1);
        EXPECT_EQ("3", status) << "a refused start or stop changed the VM";
    }

    const size_t count = vmCount();
    EnvCall created = call("create", {{"1185/1500", "one"}, {"1185/1500", "two"}});
    EXPECT_EQ(400, created.answer.code);
    EXPECT_EQ("config|sample_conf is invalid: Configuration element 1500 is given twice", created.answer.text);
    EXPECT_EQ(count, vmCount());

    // The process monitor of the same plug-in takes one VM too.
    for (const char* command : {"get", "start_monitor"}) {
        EnvCall monitor = callOperator(*client, "qxpproc_monitor", command, {{"1866", a}, {"1866", b}});
        EXPECT_EQ(400, monitor.answer.code) << command;
        EXPECT_EQ("eid is given twice", monitor.answer.text) << command;
    }
    // Arguments addressed by name: one monitor, one period, one class.
    const struct {
        const char* target;
        const char* command;
        std::vector<std::pair<std::string, std::string>> args;
        const char* text;
    } named[] = {
        {"qxpproc_monitor", "start_monitor", {{"1866", a}, {"monitor", "m1"}, {"monitor", "m2"}}, "monitor is given twice"},
        {"qxpproc_monitor", "stop_monitor", {{"1866", a}, {"monitor", "m1"}, {"monitor", "m1"}}, "monitor is given twice"},
        {"qxpproc_monitor", "set_period", {{"1866", a}, {"monitor", "m"}, {"period", "5"}, {"period", "6"}},
         "period is given twice"},
        {"qxp_perf", "set_period", {{"class", "counters_qxp_cpu"}, {"class", "counters_qxp_disk"}, {"period", "5"}},
         "class is given twice"},
    };
    for (const auto& c : named) {
        EnvCall refused = callOperator(*client, c.target, c.command, c.args);
        EXPECT_EQ(400, refused.answer.code) << c.target << " " << c.command;
        EXPECT_EQ(c.text, refused.answer.text) << c.target << " " << c.command;
    }

    EnvCall both = call("get_info", {{"1866", a}, {"1866", b}});
    EXPECT_EQ(0, both.answer.code) << both.answer.text;
    EXPECT_EQ(2u, childTexts(*both.answer.result, 1624).size());
}

MessageSP twoRecords(int id, const std::function<void(QXL::QXLMessageIterator&, int)>& write)
{
    MessageSP args = newMessage();
    std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
    for (int i = 0; i < 2; ++i) {
        it->addChild(id);
        write(*it, i);
        it->leaveChild();
    }
    return args;
}

// The frame refuses an element given twice before any command of any
// operator runs, also where the command does not look for it (the first of
// two would have been done): nothing is done. An element a command reads as
// a list takes every item.
TEST_F(ValueBounds, EveryCommandRefusesAnElementGivenTwiceAndTakesItsListsWhole)
{
    const auto maxMemory = [this] {
        MessageSP answer = call("get_vt_settings").answer.result;
        std::unique_ptr<QXL::QXLMessageIterator> it(answer->createIterator());
        std::string value;
        if (it->enterChild(1892) == 0)
            it->getValue(value, std::string("max_vm_memory_size"));
        return value;
    };
    const std::string settings = maxMemory();
    ASSERT_NE("", settings);
    ASSERT_NE("4096", settings);
    const int thisYear = static_cast<int>(std::time(nullptr)) - 3600;
    QXP::QXPVtSettings lower;
    const struct {
        const char* target;
        const char* command;
        MessageSP args;
        const char* text;
    } cases[] = {
        {"qxpenvm", "set_vt_settings", twoRecords(1892, [&](QXL::QXLMessageIterator& it, int i) {
             lower.maxVMMemorySize = i == 0 ? 4096 : 8192;
             ASSERT_EQ(0, QXP::QXPVtSettings::Writer()(it, lower));
         }), "vt_settings is given twice"},
        {"qxpcomputerm", "set_date", twoRecords(1023, [](QXL::QXLMessageIterator& it, int) {
             it.putValue(946684800, 1);
             it.putValue("UTC", 2);
         }), "date is given twice"},
        {"qxpenvm", "get_list", makeArgs({{"1", "1"}, {"1", "5"}}), "1 is given twice"},
        {"qxpproc_monitor", "get", makeArgs({{"1866", vms[0].id}, {"1377", "1"}, {"1377", "2"}}),
         "query_number is given twice"},
        {"qxpenvm", "get_screenshot", makeArgs({{"1866", vms[0].id}, {"thumbnail", ""}, {"thumbnail", ""}}),
         "thumbnail is given twice"},
    };
    for (const auto& c : cases) {
        EnvCall refused = callOperator(*client, c.target, c.command, c.args);
        EXPECT_EQ(400, refused.answer.code) << c.target << " " << c.command;
        EXPECT_EQ(c.text, refused.answer.text) << c.target << " " << c.command;
        EXPECT_TRUE(refused.progress.empty()) << c.command << " ran before it was refused";
    }
    EXPECT_EQ(settings, maxMemory()) << "a refused set_vt_settings stored its first record";
    MessageSP date = callOperator(*client, "qxpcomputerm", "get_date", newMessage()).answer.result;
    std::unique_ptr<QXL::QXLMessageIterator> at(date->createIterator());
    int seconds = 0;
    ASSERT_EQ(0, at->enterChild(1023));
    ASSERT_EQ(0, at->getValue(seconds, 1));
    EXPECT_GT(seconds, thisYear) << "a refused set_date shifted the agent's dates";

    // Statuses of get_list: every VM here is stopped; a running one is listed
    // by neither.
    const auto statuses = [](std::vector<int> codes) {
        MessageSP args = newMessage();
        std::unique_ptr<QXL::QXLMessageIterator> it(args->createIterator());
        for (int code : codes) {
            it->addChild(5);
            it->putValue(code, 1);
            it->putValue(0, 2);
            it->leaveChild();
        }
        return args;
    };
    const size_t all = vmCount();
    ASSERT_LT(0u, all);
    EnvCall running = callOperator(*client, "qxpenvm", "get_list", statuses({6}));
    ASSERT_EQ(0, running.answer.code) << running.answer.text;
    EXPECT_EQ(0u, childTexts(*running.answer.result, 1866).size());
    EnvCall either = callOperator(*client, "qxpenvm", "get_list", statuses({6, 3}));
    ASSERT_EQ(0, either.answer.code) << either.answer.text;
    EXPECT_EQ(all, childTexts(*either.answer.result, 1866).size());
}

// A private name of a megabyte is quoted by its first 64 bytes only, in the
// answer and in every log line.
TEST_F(ValueBounds, AHugePrivateNameIsQuotedByItsPrefix)
{
    const std::string name(1024 * 1024, 'p');
    const std::string shown = "'" + std::string(64, 'p') + "...'";
    const struct {
        const char* command;
        std::vector<std::pair<std::string, std::string>> args;
    } cases[] = {
        {"get_private", {{"1866", vms[0].id}, {"1026", name}}},
        {"put_private", {{"1866", vms[0].id}, {"1026", name}, {"1018", "eA=="}}},
    };
    for (const auto& c : cases) {
        EnvCall answered = call(c.command, c.args);
        EXPECT_TRUE(answered.answer.error) << c.command;
        EXPECT_LT(answered.answer.text.size(), 200u) << c.command << ": " << answered.answer.text.substr(0, 200);
        EXPECT_NE(std::string::npos, answered.answer.text.find(shown)) << answered.answer.text;
    }
    const std::string log = agent.log();
    EXPECT_EQ(std::string::npos, log.find(std::string(65, 'p'))) << "a log line quotes more than 64 bytes";
}

// Every value of a request an answer or a log line quotes is cut to its first
// 64 bytes: an operator's or a command's name of a megabyte, a path the host
// quotes, a monitor's name and a counter class.
TEST_F(ValueBounds, HugeRequestValuesAreQuotedByTheirPrefix)
{
    const std::string huge(1024 * 1024, 'o');
    const std::string shown = std::string(64, 'o') + "...";
    std::string deepFolder;
    for (int i = 0; i < 19; ++i)
        deepFolder += "/" + std::string(200, 'o');
    // A relative default folder of backups is refused, quoting the folder.
    QXP::QXPVtSettings relative;
    relative.defaultBackupFolder = std::string(4000, 'o');
    MessageSP vt = newMessage();
    {
        std::unique_ptr<QXL::QXLMessageIterator> it(vt->createIterator());
        ASSERT_EQ(0, it->putObject(relative, QXP::QXPVtSettings::Writer(), 1892));
    }
    // A device of an unknown kind: the namespace and the kind are each quoted by their prefix.
    const std::string typesNamespace = "http://qxp.localdomain/webservices/qxp/4.0.0/qxptypes";
    MessageSP device = makeArgs({{"1866", vms[0].id}, {"sys_name", "x"}});
    {
        std::unique_ptr<QXL::QXLMessageIterator> it(device->createIterator());
        ASSERT_EQ(0, it->addChild(1114));
        ASSERT_EQ(0, it->setTypeName(typesNamespace, huge));
        ASSERT_EQ(0, it->putValue(std::string("x"), std::string("sys_name")));
    }
    const struct {
        std::string target, command;
        std::vector<std::pair<std::string, std::string>> args;
        MessageSP built;     // the arguments when they carry a record
        std::string quoted;  // how the value is quoted, when built
    } cases[] = {
        {huge, "get_list", {}, nullptr, ""},
        {"qxpenvm", huge, {}, nullptr, ""},
        {"qxpenvm", "reg", {{"1156", "/" + std::string(4000, 'o')}}, nullptr, ""},
        {"qxpenvm", "reg", {{"1156", std::string(4000, 'o')}}, nullptr, ""},  // not absolute
        {"qxpenvm", "reg", {{"1156", deepFolder}}, nullptr, ""},                // no VM there
        {"qxpproc_monitor", "stop_monitor", {{"1866", vms[0].id}, {"monitor", huge}}, nullptr, ""},
        {"qxp_perf", "set_period", {{"period", "5"}, {"class", huge}}, nullptr, ""},
        {"qxpenvm", "set_vt_settings", {}, vt, QXL::quoted(relative.defaultBackupFolder.get())},
        {"qxpenvm", "update_device", {}, device, "'" + typesNamespace + ":" + shown + "'"},
    };
    for (const auto& c : cases) {
        EnvCall answered = c.built ? callOperator(*client, c.target, c.command, c.built)
                                   : callOperator(*client, c.target, c.command, c.args);
        const std::string what = c.target.substr(0, 20) + " " + c.command.substr(0, 20);
        EXPECT_TRUE(answered.answer.error) << what;
        EXPECT_LT(answered.answer.text.size(), 300u) << what << ": " << answered.answer.text.substr(0, 300);
        EXPECT_EQ(std::string::npos, answered.answer.text.find(std::string(65, 'o'))) << what;
        // The value is quoted by its prefix (the last argument, or the operator's name).
        const std::string quoted = c.built ? c.quoted
                                   : c.args.empty() ? shown
                                                    : QXL::shownText(c.args.back().second);
        if (c.command != huge) {
            EXPECT_NE(std::string::npos, answered.answer.text.find(quoted)) << what << ": " << answered.answer.text;
        }
    }
    const std::string log = agent.log();
    const size_t at = log.find(std::string(65, 'o'));
    EXPECT_EQ(std::string::npos, at) << "a log line quotes more than 64 bytes: "
                                     << log.substr(log.rfind('\n', at) + 1, 300);
}

}  // namespace

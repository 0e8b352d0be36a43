// The environment manager's lists: the type and count filters, templates left
// out, VMs that cannot be named skipped; and the refresh of configurations.
#include "envcore_support.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <set>
#include <thread>

namespace {

using namespace EnvCoreTest;

// addFive remembers the registration order in serverOrder. QXLEnvIDList is compared as a set here,
// so the limit cases are what show which VMs come first in server order.
class ListsTest : public ::EnvCoreTest::EnvCoreTest {
protected:
    // Five VMs registered in an order that is not the order of their ids.
    void addFive() {
        // Registration order 4, 2, 0, 3, 1 differs from id order, so serverOrder[0] is kVms[4].
        for (int i : {4, 2, 0, 3, 1})
            serverOrder.push_back(addVm(kVms[i], "vm"));
    }
    QXL::QXLEnvIDList list(const QXL::QXLEnvMListOptions& options, int expected = 0) {
        // The stale id (9, 9) must be gone from the result.
        QXL::QXLEnvIDList ids{QXL::QXLEID(9, 9)};  // stale content goes
        EXPECT_EQ(m_env.getList(&ids, options), expected) << errorText();
        return ids;
    }
    // The type defaults to "", which lists the same VMs as "talvane".
    static QXL::QXLEnvMListOptions options(int limit, const std::string& type = "") {
        QXL::QXLEnvMListOptions o;
        o.limit = limit;
        o.type = type;
        return o;
    }

    std::vector<QXL::QXLEID> serverOrder;
};

TEST_F(ListsTest, OurTypeOrNoTypeListsEveryVmAnyOtherTypeNoneWithoutAsking) {
    addFive();
    const QXL::QXLEnvIDList all(serverOrder.begin(), serverOrder.end());
    for (const char* type : {"talvane", ""})
        EXPECT_EQ(list(options(-1, type)), all) << "type '" << type << "'";

    // The server list calls are counted so any other type, even a case or trailing-space variant,
    // is shown to answer empty without asking the server.
    const uint64_t asked = calls("TvlSrv_GetVmListEx");
    for (const char* type : {"other", "Talvane", "talvane ", "container"}) {
        EXPECT_TRUE(list(options(-1, type)).empty()) << "type '" << type << "'";
    }
    EXPECT_EQ(calls("TvlSrv_GetVmListEx"), asked) << "no server call for another type";
}

TEST_F(ListsTest, TheCountLimitTakesTheFirstVmsInTheServersOrder) {
    addFive();
    const struct {
        int limit;
        size_t count;
    } cases[] = {{-1, 5}, {0, 0}, {-2, 0}, {INT_MIN, 0}, {1, 1}, {2, 2}, {5, 5}, {7, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        const QXL::QXLEnvIDList ids = list(options(c.limit));
        EXPECT_EQ(ids, QXL::QXLEnvIDList(serverOrder.begin(), serverOrder.begin() + c.count));
    }
}

TEST_F(ListsTest, TemplatesAreNeverListed) {
    const QXL::QXLEID a = addVm(kVms[0], "a");
    addTemplate(kVms[1], "template");
    const QXL::QXLEID c = addVm(kVms[2], "c");
    EXPECT_EQ(list(options(-1)), QXL::QXLEnvIDList({a, c}));
    // The limit counts VMs only.
    EXPECT_EQ(list(options(2)), QXL::QXLEnvIDList({a, c}));
}

TEST_F(ListsTest, AVmThatCannotBeNamedIsSkippedAndAFailingServerListAnswersMinusSix) {
    addFive();
    // The last VM's id cannot be read (the last id read by a listing): it is
    // left out and the others stay.
    const uint64_t before = calls("TvlVmCfg_GetUuid");
    // The first full list counts GetUuid calls, at least one per VM; failing the call with that
    // same index on the next list hits the last VM read.
    list(options(-1));
    const uint64_t reads = calls("TvlVmCfg_GetUuid") - before;
    ASSERT_GE(reads, 5u);
    ASSERT_EQ(0, sim().FailFunction("TvlVmCfg_GetUuid", TVL_ERR_FAILURE, static_cast<uint32_t>(reads), 1));
    QXL::QXLEnvIDList expected(serverOrder.begin(), serverOrder.end());
    // serverOrder[4] is kVms[1], the VM registered last.
    expected.erase(serverOrder[4]);
    EXPECT_EQ(list(options(-1)), expected);

    ASSERT_EQ(0, sim().FailFunction("TvlSrv_GetVmListEx", TVL_ERR_FAILURE, 1, 1));
    EXPECT_TRUE(list(options(-1), -6).empty());
    EXPECT_FALSE(errorText().empty());

    // A list whose length cannot be read is a failure, not an empty list.
    ASSERT_EQ(0, sim().FailFunction("TvlResult_GetParamsCount", TVL_ERR_FAILURE, 1, 1));
    EXPECT_TRUE(list(options(-1), -6).empty());
    EXPECT_NE(std::string::npos, errorText().find("Can't get operation result parameters count")) << errorText();
}

TEST_F(ListsTest, EightListsWhileVmsComeAndGoNameEveryStayingVmAndNothingElse) {
    // Lists on eight threads while VMs are unregistered and others registered,
    // some between a list's reads of the same VM: every list succeeds, holds
    // every VM that stays and no id that never was a VM.
    const auto uuidOf = [](int n) {
        char text[64];
        // n=1000 becomes "{000003e8-...}"; the ranges 0..19, 1000..1149 and 2000..2149 never meet,
        // so the ids are distinct.
        std::snprintf(text, sizeof text, "{%08x-0000-4000-8000-00000000abcd}", n);
        return std::string(text);
    };
    constexpr int kGoing = 1000, kComing = 2000, kChurn = 150;
    QXL::QXLEnvIDList staying, coming;
    for (int n = 0; n < 20; ++n)
        staying.insert(addVm(uuidOf(n).c_str(), "stays"));
    // known holds every id that is a VM at any time in this test, including those added only
    // later, so any other id in a list counts as a stranger.
    std::set<QXL::QXLEID> known(staying.begin(), staying.end());
    for (int n = 0; n < kChurn; ++n) {
        known.insert(addVm(uuidOf(kGoing + n).c_str(), "goes"));
        known.insert(eid(uuidOf(kComing + n).c_str()));
        coming.insert(eid(uuidOf(kComing + n).c_str()));
    }

    std::atomic<bool> done{false};
    std::atomic<int> lists{0}, failures{0}, strangers{0}, missing{0};
    std::vector<std::thread> listers;
    for (int t = 0; t < 8; ++t)
        listers.emplace_back([&] {
            // Each thread uses its own manager object, while the churn below goes through m_env
            // and the simulator.
            QXP::QXPEnvMLocal env;
            // do-while lists at least once even if done is already set, so lists ends at 8 or
            // more.
            do {
                QXL::QXLEnvIDList ids;
                if (env.getList(&ids, options(-1)) != 0)
                    ++failures;
                for (const QXL::QXLEID& id : ids)
                    if (known.count(id) == 0)
                        ++strangers;
                for (const QXL::QXLEID& id : staying)
                    if (ids.count(id) == 0)
                        ++missing;
                ++lists;
            } while (!done);
        });
    // Each step unregisters one going VM and adds one coming VM, so the VMs change 300 times while
    // the lists run.
    for (int n = 0; n < kChurn; ++n) {
        EXPECT_EQ(0, m_env.unreg(eid(uuidOf(kGoing + n).c_str()))) << n << errorText();
        EXPECT_EQ(0, sim().AddVm(nullptr, uuidOf(kComing + n).c_str(), "comes")) << n;
    }
    done = true;
    for (std::thread& lister : listers)
        lister.join();

    EXPECT_GE(lists.load(), 8);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(strangers.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    QXL::QXLEnvIDList after = staying;
    after.insert(coming.begin(), coming.end());
    // staying plus coming is the whole expected set once the churn ends.
    EXPECT_EQ(list(options(-1)), after) << "the VMs that went are gone, those that came are listed";
}

TEST_F(ListsTest, ListingOnAServerThatIsGoneAnswersMinusSix) {
    addFive();
    // With the server offline the list answers -6 and stays empty; online again, all five are
    // listed.
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 0));
    EXPECT_TRUE(list(options(-1), -6).empty());
    ASSERT_EQ(0, sim().SetServerOnline(nullptr, 1));
    EXPECT_EQ(list(options(-1)).size(), 5u);
}

// ---------------------------------------------------------------- refresh

TEST_F(ListsTest, RefreshRereadsTheChosenOrEveryVmAndTemplate) {
    addFive();
    const QXL::QXLEID tmpl = addTemplate("{5a5a5a5a-0000-4000-8000-0000000000ff}", "template");
    const char* const refresh = "TvlVm_RefreshConfigEx";

    uint64_t before = calls(refresh);
    // An empty id list refreshes every VM and the template.
    EXPECT_EQ(m_env.refreshConfigs(QXL::QXLEnvIDList()), 0) << errorText();
    EXPECT_EQ(calls(refresh) - before, 6u) << "five VMs and the template";

    before = calls(refresh);
    // serverOrder[0] was seeded from kVms[4], so the three ids name two distinct entries: that VM
    // and the template.
    EXPECT_EQ(m_env.refreshConfigs(QXL::QXLEnvIDList({serverOrder[0], tmpl, eid(kVms[4])})), 0) << errorText();
    EXPECT_EQ(calls(refresh) - before, 2u) << "the same VM named twice is one VM";

    // Unknown ids are skipped.
    before = calls(refresh);
    // The id (1, 1) was never seeded.
    EXPECT_EQ(m_env.refreshConfigs(QXL::QXLEnvIDList({QXL::QXLEID(1, 1)})), 0) << errorText();
    EXPECT_EQ(calls(refresh), before);
}

TEST_F(ListsTest, RefreshStopsAtTheFirstFailure) {
    addFive();
    ASSERT_EQ(0, sim().FailFunction("TvlVm_RefreshConfigEx", TVL_ERR_FAILURE, 2, 1));
    // RefreshConfigEx fails once on its second call and RefreshConfig on every call, so the second
    // VM's refresh fails either way.
    ASSERT_EQ(0, sim().FailFunction("TvlVm_RefreshConfig", TVL_ERR_FAILURE, 1, TVLSIM_ALWAYS));
    const uint64_t before = calls("TvlVm_RefreshConfigEx");
    EXPECT_EQ(m_env.refreshConfigs(QXL::QXLEnvIDList()), -6);
    EXPECT_EQ(calls("TvlVm_RefreshConfigEx") - before, 2u) << "the VMs after the failing one are left";

    ASSERT_EQ(0, sim().FailFunction("TvlSrv_GetVmListEx", TVL_ERR_FAILURE, 1, 1));
    // A failing server list makes the whole refresh answer -6.
    EXPECT_EQ(m_env.refreshConfigs(QXL::QXLEnvIDList()), -6);
}

}  // namespace

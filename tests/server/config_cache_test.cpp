// The 9-second cache of the server configuration, kept per session.
#include "server_support.h"

namespace {

using namespace ServerTest;
using QXP::QXPHandleSP;

class ConfigCacheTest : public ServerModelTest {
protected:
    // Fetches of the configuration by this test so far.
    uint64_t fetches() const { return calls("TvlSrv_GetSrvConfig"); }
    // Reads the configuration through the session's cache and records any non-zero result, with
    // its error text, as a test failure.
    QXPHandleSP config(QXP::QXPServer& server) {
        QXPHandleSP out;
        EXPECT_EQ(0, server.getServerConfig(&out)) << errorText();
        return out;
    }
    // Constructing the clock sets FakeClock::now to 1000000 and hands the server a clock that
    // reads it. Every cache test therefore starts at the same time and moves it by hand.
    FakeClock clock;
};

TEST_F(ConfigCacheTest, ReusedForNineSecondsThenFetchedAgain) {
    QXPHandleSP first = config(*m_server);
    EXPECT_EQ(fetches(), 1u) << "an empty cache always fetches";
    // At 9 s the cached handle is still returned without a fetch; at 10 s it is fetched again. A
    // configuration is therefore fresh for up to 9 s inclusive.
    FakeClock::now += 9;
    EXPECT_EQ(config(*m_server), first);
    EXPECT_EQ(fetches(), 1u);
    FakeClock::now += 1;
    QXPHandleSP second = config(*m_server);
    EXPECT_EQ(fetches(), 2u);
    EXPECT_NE(second, first);
    EXPECT_NE(second->handle(), first->handle()) << "a new snapshot";
}

TEST_F(ConfigCacheTest, EachSessionKeepsItsOwnRefreshTime) {
    std::unique_ptr<QXP::QXPServer> other = openLocal();
    QXPHandleSP mine = config(*m_server);  // t = 0
    FakeClock::now += 5;
    config(*other);  // t = 5
    EXPECT_EQ(fetches(), 2u);
    // With the two sessions fetched 5 s apart, the same moment is stale for one and fresh for the
    // other.
    FakeClock::now += 5;  // t = 10: mine is 10 s old, the other's 5 s
    EXPECT_NE(config(*m_server), mine) << "another session's refresh does not make this cache young";
    EXPECT_EQ(fetches(), 3u);
    config(*other);
    EXPECT_EQ(fetches(), 3u);
}

TEST_F(ConfigCacheTest, AFailedRefreshKeepsTheOldConfigurationAndItsAge) {
    QXPHandleSP first = config(*m_server);
    FakeClock::now += 20;
    // Makes this fetch fail. The call after it fetches again and succeeds.
    ASSERT_EQ(0, sim().FailFunction("TvlSrv_GetSrvConfig", TVL_ERR_FAILURE, 1, 1));
    QXPHandleSP out = first;
    EXPECT_LT(m_server->getServerConfig(&out), 0);
    EXPECT_EQ(errorText().rfind("Can't get server configuration", 0), 0u) << errorText();
    EXPECT_EQ(out, first) << "the out value is untouched";
    EXPECT_NE(config(*m_server), first) << "still too old: fetched on the next call";
    // The three fetches are the first one, the failed one, and the one after it: a failed refresh
    // leaves the cache's age unchanged.
    EXPECT_EQ(fetches(), 3u);
}

TEST_F(ConfigCacheTest, AClockSetBackDoesNotKeepAConfigurationForever) {
    QXPHandleSP first = config(*m_server);
    // The clock moves back an hour, so the cached configuration's age is negative. It is fetched
    // again rather than being treated as fresh.
    FakeClock::now -= 3600;
    EXPECT_NE(config(*m_server), first);
    EXPECT_EQ(fetches(), 2u);
}

}  // namespace

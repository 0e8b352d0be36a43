// One session shared by request threads while another thread loses the
// server and re-opens the session: every call either succeeds or fails with
// an error, none ever finds the session without a handle, and none reaches
// the SDK with a handle the re-login already freed.
#include "server_support.h"

#include "QXPServerDevice.h"
#include "QXPStatistics.h"

#include "QXPVirtualNetworkAdapter.h"

#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace ServerTest;

using SharedSessionTest = ServerModelTest;

// Four request threads make 40 calls each while the owner thread takes the server away and brings
// it back, re-opening the session after each change. The freed-handle count taken first is the
// baseline that the check after the joins compares against.
TEST_F(SharedSessionTest, RequestThreadsSurviveReloginsOfTheSharedSession) {
    const uint64_t freedBefore = sim().GetFreedHandleCalls();
    std::atomic<bool> stop{false};
    std::atomic<int> succeeded{0}, failed{0};
    std::vector<std::thread> requests;
    for (int t = 0; t < 4; ++t) {
        requests.emplace_back([&, t] {
            for (int i = 0; i < 40 && !stop.load(); ++i) {
                TVL_RESULT result = 0;
                // The call kind is (i + t) % 4, so thread t starts at case t and the four threads
                // mostly make four different calls at once. For example, thread 2 at i = 3 takes
                // case 1, the hard-disk list.
                switch ((i + t) % 4) {
                    case 0: {
                        QXP::QXPHandleSP config;
                        result = m_server->getServerConfig(&config);
                        break;
                    }
                    case 1: {
                        QXP::QXPServerDeviceList disks;
                        result = m_server->getHardDisks(&disks);
                        break;
                    }
                    case 2: {
                        boost::shared_ptr<QXP::QXPStatistics> stats;
                        result = m_server->getStatistics(&stats);
                        break;
                    }
                    default: {
                        int port = 0;
                        result = m_server->getCmdPort(&port);
                    }
                }
                (result >= 0 ? succeeded : failed)++;
            }
        });
    }
    // The owner makes six offline/online changes, each followed by ensureConnectionValid, so
    // re-logins overlap the request threads' calls.
    std::thread owner([&] {
        for (int cycle = 0; cycle < 6; ++cycle) {
            // Even cycles pass 0 and take the server away, and odd cycles pass 1 and bring it
            // back, so ensureConnectionValid meets a lost server three times and a returned one
            // three times.
            sim().SetServerOnline(nullptr, cycle % 2 == 0 ? 0 : 1);
            m_server->ensureConnectionValid();
        }
        // Leaves the server online after the cycles, so the re-open and the configuration fetch at
        // the end can succeed.
        sim().SetServerOnline(nullptr, 1);
    });
    owner.join();
    for (std::thread& t : requests)
        t.join();
    // Set only after every thread has joined, so it never shortens a request loop. Each loop runs
    // all 40 iterations, which the total of 4 × 40 = 160 below relies on.
    stop = true;

    EXPECT_EQ(succeeded + failed, 160);
    EXPECT_EQ(freedBefore, sim().GetFreedHandleCalls()) << "an SDK call used a freed server handle";
    // The server is online again here, so ensureConnectionValid can return 0 (the session is still
    // valid) or 2 (it was re-opened), as the session tests show. It should not return 1, which
    // means the server is still away.
    const int reopened = m_server->ensureConnectionValid();
    EXPECT_TRUE(reopened == 0 || reopened == 2) << reopened;
    EXPECT_TRUE(m_server->connectedLocal());
    QXP::QXPHandleSP config;
    EXPECT_EQ(0, m_server->getServerConfig(&config)) << errorText();
}

// The session is replaced at the very start of the SDK call, after the call
// site took the server handle: the call must still own what it passes.
struct ReplaceOnCall {
    // The session the hook re-creates; the hook does not own it.
    QXP::QXPServer* session;
    // How many times the hook has run; the test expects exactly one run per call.
    int fired;
    // The simulator calls this at the start of the hooked SDK function. The post-increment test
    // makes only the first run re-create the session, and fired still counts every run.
    static void hook(void* data) {
        ReplaceOnCall* self = static_cast<ReplaceOnCall*>(data);
        if (self->fired++ == 0)
            self->session->create();
    }
};

// For each SDK function, a fresh local session is re-created from inside that function's own call.
// The freed-handle count must stay unchanged while the call runs.
TEST_F(SharedSessionTest, ACallKeepsItsServerHandleWhileTheSessionIsReplaced) {
    struct Case {
        const char* function;
        std::function<TVL_RESULT(QXP::QXPServer&)> call;
    };
    const Case cases[] = {
        {"TvlSrv_GetServerInfo", [](QXP::QXPServer& s) { int port = 0; return s.getCmdPort(&port); }},
        {"TvlSrv_GetVirtualNetworkList",
         [](QXP::QXPServer& s) { std::vector<QXP::QXPVirtualNetworkSP> nets; return s.listVirtualNets(nets); }},
        {"TvlSrv_CommonPrefsBeginEdit",
         [](QXP::QXPServer& s) { QXP::QXPDispatcherConfigEdit e; return s.beginDispatcherConfigEdit(&e); }},
        {"TvlSrv_UserProfileBeginEdit",
         [](QXP::QXPServer& s) { QXP::QXPHandleSP p; return s.beginUserProfileEdit(&p); }},
        {"TvlSrv_GetBackupTree", [](QXP::QXPServer& s) { std::string tree; return s.getBackups(tree); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        std::unique_ptr<QXP::QXPServer> session = openLocal();
        ASSERT_TRUE(session);
        // The hook data lives only for this iteration, which is why the hook is removed again
        // before the loop moves on.
        ReplaceOnCall replace{session.get(), 0};
        const uint64_t freedBefore = sim().GetFreedHandleCalls();
        // The hook is installed after openLocal, so the login's own SDK calls cannot fire it.
        ASSERT_EQ(0, sim().SetCallHook(c.function, &ReplaceOnCall::hook, &replace));
        // The call's result is not checked: only the single hook run and the unchanged
        // freed-handle count matter.
        c.call(*session);
        sim().SetCallHook(c.function, nullptr, nullptr);
        EXPECT_EQ(1, replace.fired);
        EXPECT_EQ(freedBefore, sim().GetFreedHandleCalls()) << "the call used the handle the re-login freed";
    }
}

}  // namespace

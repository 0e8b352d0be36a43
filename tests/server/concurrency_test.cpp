// One session shared by request threads while another thread loses the
// server and re-opens the session: every call either succeeds or fails with
// an error, none ever finds the session without a handle.
#include "server_support.h"

#include "QXPServerDevice.h"
#include "QXPStatistics.h"

#include <atomic>
#include <thread>

namespace {

using namespace ServerTest;

using SharedSessionTest = ServerModelTest;

TEST_F(SharedSessionTest, RequestThreadsSurviveReloginsOfTheSharedSession) {
    std::atomic<bool> stop{false};
    std::atomic<int> succeeded{0}, failed{0};
    std::vector<std::thread> requests;
    for (int t = 0; t < 4; ++t) {
        requests.emplace_back([&, t] {
            for (int i = 0; i < 40 && !stop.load(); ++i) {
                TVL_RESULT result = 0;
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
    std::thread owner([&] {
        for (int cycle = 0; cycle < 6; ++cycle) {
            sim().SetServerOnline(nullptr, cycle % 2 == 0 ? 0 : 1);
            m_server->ensureConnectionValid();
        }
        sim().SetServerOnline(nullptr, 1);
    });
    owner.join();
    for (std::thread& t : requests)
        t.join();
    stop = true;

    EXPECT_EQ(succeeded + failed, 160);
    const int reopened = m_server->ensureConnectionValid();
    EXPECT_TRUE(reopened == 0 || reopened == 2) << reopened;
    EXPECT_TRUE(m_server->connectedLocal());
    QXP::QXPHandleSP config;
    EXPECT_EQ(0, m_server->getServerConfig(&config)) << errorText();
}

}  // namespace

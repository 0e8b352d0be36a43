// Fixture of the basic local library tests: the server model fixture (reset
// simulator in a state directory of the test's own, the binding started on
// it) with a fake clock for the server configuration cache, and the library's
// registrations undone after every test.
#pragma once

#include "server_support.h"

#include "QXPEnvMLocal.h"

#include <QXL/QXLEnvCache.h>

#include <string>

namespace BasicLocalsTest {

using ServerTest::sim;

// A guest password the tests give users and authenticate with; it must show
// in no log line or error text.
const char* const kPassword = "s3cret-Pa55";

class BasicLocalsTest : public ServerTest::ServerModelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Host hardware of the local server: 8 CPUs of 2400 MHz, "Model Q", 64-bit,
    // 4096 MB, Linux "Distro 5" 5.10.2.
    static TvlSimHostInfo defaultHost();
    // Seeds the host and lets the configuration cache of every session expire.
    void setHost(const TvlSimHostInfo& info);

    // The library's init entry with one SDK count taken first, as the agent's
    // operators hold one: the fini entry gives one back while the SDK is loaded.
    void initLibrary();

    ServerTest::FakeClock m_clock;
};

}  // namespace BasicLocalsTest

/*
 * Checks instance settings. The plug-in folder comes from an explicit setting, then the
 * QXL_PLUGINS_DIR variable, then a built-in default. The local environment id is read consistently
 * while another thread changes it. The agent access address fails, with the output left alone,
 * until one is set.
 */
#include <QXL/QXLError.h>
#include <QXL/QXLInstance.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace QXL;

TEST(Instance, PluginFolderDefaultEnvironmentAndSetting) {
    // Both sources are cleared first, so the built-in default is what plugins() returns.
    QXLInstanceFolders::setPlugins("");
    ::unsetenv("QXL_PLUGINS_DIR");
    EXPECT_EQ("/opt/kro/agent/plugins", QXLInstanceFolders::plugins().str());
    ::setenv("QXL_PLUGINS_DIR", "/srv/agent/plugins", 1);
    EXPECT_EQ("/srv/agent/plugins", QXLInstanceFolders::plugins().str());

    // An explicit setting beats the environment variable.
    QXLInstanceFolders::setPlugins("/var/lib/agent/plugins");
    std::string vocabulary =
        QXLInstanceFolders::plugins().leaf("QXPBasicFunctionality").leaf("QXPBasicFunctionality.voc");
    EXPECT_EQ("/var/lib/agent/plugins/QXPBasicFunctionality/QXPBasicFunctionality.voc", vocabulary);

    // A trailing slash is not doubled when a leaf is joined.
    QXLInstanceFolders::setPlugins("/var/lib/agent/plugins/");  // no doubled slash
    EXPECT_EQ("/var/lib/agent/plugins/vm.png", QXLInstanceFolders::plugins().leaf("vm.png").str());

    // Settings are reset so later tests see the default again.
    QXLInstanceFolders::setPlugins("");
    ::unsetenv("QXL_PLUGINS_DIR");
}

TEST(Instance, LocalEnvironmentIdIsWhatTheHostSet) {
    QXLEID id;
    ASSERT_EQ(0, id.generate());
    QXLConfiguration::setLocalEID(id);
    EXPECT_EQ(id, QXLConfiguration::getLocalEID());

    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([id] {
            for (int k = 0; k < 200; ++k) {
                QXLEID seen = QXLConfiguration::getLocalEID();
                // Readers must only ever see one of the two ids being written, never a mix of
                // their bytes.
                if (seen != id && seen != QXLEID(0, 9)) ADD_FAILURE() << seen.toString();
            }
        });
    for (int k = 0; k < 200; ++k) QXLConfiguration::setLocalEID(k % 2 ? QXLEID(0, 9) : id);
    for (auto& t : readers) t.join();
    // Reset to the invalid id for later tests.
    QXLConfiguration::setLocalEID(QXLEID());
}

TEST(Instance, AccessAddressFailsUntilConfigured) {
    // An empty address counts as not configured: the call fails, sets an error message, and keeps
    // "kept".
    setConfigAgentAccessAddress("");
    std::string address = "kept";
    EXPECT_NE(0, getConfigAgentAccessAddress(address, ""));
    EXPECT_EQ("kept", address);
    EXPECT_STRNE("", getErrorMessage());

    setConfigAgentAccessAddress("127.0.0.1");
    EXPECT_EQ(0, getConfigAgentAccessAddress(address, ""));
    EXPECT_EQ("127.0.0.1", address);
    setConfigAgentAccessAddress("");
}

// Fixture of the install helper tests: the program qxpInstallHelper runs as a
// child process against the simulated host whose state lies in the test's
// own folder, with a plug-in folder of the test's own holding a fresh copy of
// the shipped vocabulary. The simulator is also loaded in the test process
// (the server model fixture), so a test can read back what the program left
// on the host.
#pragma once

#include "server_support.h"

#include <QXL/QXLVocabulary.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace InstallHelperTest {

// What one run of the program gave.
struct Outcome {
    int exitCode = -1;  // -1: it did not end by itself
    std::string out;    // standard output
    std::string err;    // standard error
};

// The text of a file ("" when it cannot be read).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

class InstallHelperTest : public ServerTest::ServerModelTest {
protected:
    void SetUp() override;

    // Runs the program with the arguments. The child's environment is this
    // process's with QXL_PLUGINS_DIR (the test's plug-in folder), QXP_SDK_DIR
    // (the simulator's folder) and TVLSIM_STATE_DIR (the test's simulated
    // host), then the given variables (an empty value removes one).
    Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

    // The test's vocabulary file, its text, and the framework's reading of it.
    std::string vocabularyPath() const;
    std::string vocabulary() const { return readFile(vocabularyPath()); }
    std::shared_ptr<QXL::QXLVocMap> readVocabulary() const;

    std::string m_folder;   // the test's own scratch folder
    std::string m_plugins;  // its plug-in folder
    std::string m_state;    // the simulated host's state root
};

// The parameters of one category, by id, as the framework's reader gives them.
std::map<std::string, QXL::QXLVocItem> parametersOf(const QXL::QXLVocMap& map, const std::string& category);

}  // namespace InstallHelperTest

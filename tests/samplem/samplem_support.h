// Fixture of the sample manager tests: the environment manager fixture (reset
// simulator in the test's own state folder, the library initialised, progress
// recorded) with a sample manager on the same progress log, templates seeded
// on the simulated host, and a templates storage served from a folder of the
// test's own.
#pragma once

#include "envlife_support.h"

#include "QXPSampleMLocal.h"
#include "QXPVirtualMachineConfig.h"
#include "QXPVirtualMachineDevice.h"

#include <QXPFunctionality/QXPShareConnection.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace SampleMTest {

using ServerTest::sim;
using EnvLifeTest::eid;

extern const char* const kTemplate;
extern const char* const kOtherTemplate;

// The templates storage "\\files\store" (user "keeper", password "s3cret:pw")
// served from the folder `dir`, the process's share backend while it lives.
// With failWrites, files cannot be written to it (folders can be made).
class Storage {
public:
    explicit Storage(const std::string& dir, bool failWrites = false);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    static const char* const kPath;  // "\\files\store"
    static const char* const kUser;
    static const char* const kPassword;

    const std::string& dir() const { return m_dir; }
    // Another share beside the storage, served from a local folder.
    void addShare(const std::string& server, const std::string& share, const std::string& dir,
                  const std::string& user, const std::string& password);

private:
    std::string m_dir;
    std::shared_ptr<QXP::QXPLocalShareBackend> m_local;
    std::shared_ptr<QXP::QXPShareBackend> m_previous;
};

// Writes a file (and its folder).
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

class SampleMTest : public ::EnvLifeTest::EnvLifeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Seeds a registered template.
    QXL::QXLEID addTemplate(const char* uuid = kTemplate, const char* name = "tpl");
    // The VM's or template's home folder, with its separator.
    std::string home(const char* uuid);
    // Adds a hard disk with the image path and size (MiB) to a VM or template.
    void addDisk(const QXL::QXLEID& id, const std::string& image, int size = 16);
    // The names of the server's templates, in its order.
    std::vector<std::string> templateNames();
    // Whether the id names a template (false: a VM or nothing).
    bool isTemplate(const QXL::QXLEID& id);
    // A VM or template of the server by id, templates included.
    QXP::QXPVirtualMachineSP object(const QXL::QXLEID& id);

    QXP::QXPSampleMLocal samples{QXL::QXLAccessProviderSP()};
    std::string folder;  // the test's own folder, made
};

}  // namespace SampleMTest

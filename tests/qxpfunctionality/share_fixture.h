// A scratch folder, a credentials store inside it and a local share backend,
// for the tests of share connections.
#pragma once

#include <QXPFunctionality/QXPCredentialsStore.h>
#include <QXPFunctionality/QXPShareConnection.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxpf-XXXXXX").string();
        m_path = ::mkdtemp(&pattern[0]) ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps every percentage a share copy reports.
class Recorder : public QXP::QXPShareConnection::Progress {
public:
    explicit Recorder(int step) : Progress(step) {}
    void progress(double percent) override { seen.push_back(percent); }
    std::vector<double> seen;
};

class ShareFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        QXP::QXPCredentialsStore::setDefaultPath(tmp / "state/credentials");
        backend = std::make_shared<QXP::QXPLocalShareBackend>();
        std::filesystem::create_directories(tmp / "srv/share");
        backend->addShare("srv", "share", tmp / "srv/share", "alice", "s3cret");
        std::filesystem::create_directories(tmp / "open");
        backend->addShare("pub", "open", tmp / "open", "", "");
        previous = QXP::QXPShareConnection::setBackend(backend);
    }
    void TearDown() override {
        QXP::QXPShareConnection::setBackend(previous);
        QXP::QXPCredentialsStore::setDefaultPath("");
    }

    TempDir tmp;
    std::shared_ptr<QXP::QXPLocalShareBackend> backend;
    std::shared_ptr<QXP::QXPShareBackend> previous;
};

// Secrets never leak: a run of qxlagent plants known passwords through the
// operators (a guest account's password, a share's password, the VM's remote
// display and auto-login passwords, the unattended installation's
// administrator password and product key) and the simulated host's session
// ids are noted; afterwards no log, event, stored file of the run folder
// (the share credentials store apart), answer, error or progress text holds
// any of them, plain or Base64-encoded.
#include "robust_agent.h"

#include <QXPFunctionality/QXPEnvConfig.h>

#include <QXL/QXLBase64.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

using namespace envoptest;
using namespace robusttest;

namespace {

struct Secret {
    std::string what;
    std::string text;
};

// The forms a secret could be found in: as it is, and Base64 as requests
// carry it (without padding, so a longer encoded text holding it matches).
std::vector<std::string> forms(const std::string& secret)
{
    std::string encoded = QXL::base64Encode(secret);
    encoded.erase(std::find(encoded.begin(), encoded.end(), '='), encoded.end());
    return {secret, encoded};
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string element(int id) { return std::to_string(id); }

class SecretsAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("", agent.prepare());
        ASSERT_TRUE(agent.useLocalShares());
        vms = agent.seed({"secret-win", "secret-tux"});
        ASSERT_EQ(2u, vms.size());
        // Each VM gets an optical drive with an image, which an unattended
        // installation needs, and its guest system (Windows, Linux), written
        // into its configuration as the host stores it, before the host runs.
        for (const auto& [name, guest] : {std::pair<std::string, std::string>{"secret-win", "1794"},
                                          {"secret-tux", "2305"}}) {
            const std::string bundle = agent.file("state/local/vms/" + name + ".tvm");
            std::ofstream(bundle + "/distro.iso") << "an installation image";
            std::ofstream config(bundle + "/config.tvs", std::ios::app);
            config << "os_version\t" << guest << "\ndev.000001.index\t0\ndev.000001.stack_index\t0\n"
                   << "dev.000001.enabled\t1\ndev.000001.connected\t1\ndev.000001.sys_name\t" << bundle
                   << "/distro.iso\ndev.000001.emulated_type\t1\ndev.000001.type\t5\n";
            ASSERT_TRUE(config.good());
        }
        ASSERT_TRUE(agent.start()) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    }
    void TearDown() override { client.reset(); }

    // Sends a request and keeps every text of its answer and progress.
    EnvCall call(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args)
    {
        EnvCall c = callEnv(*client, command, args);
        EXPECT_EQ(0, c.sent) << command << ": no answer";
        std::string frame;
        EXPECT_EQ(0, QXLAgent::encode(c.answer, frame)) << command;
        answers[command] += frame + "\n" + c.answer.text + "\n";
        std::cout << command << ": " << c.answer.code << " " << c.answer.text << "\n";
        for (const QXLAgent::QXLAgentProgress& p : c.progress)
            answers[command] += p.data.text + "\n" + p.data.info.name + "=" + p.data.info.value + "\n";
        return c;
    }

    PreparedAgent agent;
    std::vector<SeededVm> vms;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
    std::map<std::string, std::string> answers;  // by command
};

TEST_F(SecretsAgent, NoPlantedPasswordOrSessionIdLeavesTheAgent)
{
    const std::vector<Secret> secrets = {
        {"guest password", "Gu3st-planted-7781"},
        {"share password", "Sh4re-planted-1920"},
        {"share password in the path", "Sh4rePath-planted-3311"},
        {"remote display password", "Vnc-planted-5512"},
        {"auto-login password", "L0gin-planted-8824"},
        {"installation administrator password", "Adm1n-planted-2290"},
        {"installation product key", "KEY42-PLANT-ED000-99999"},
    };
    const std::string win = vms[0].id, tux = vms[1].id;

    // A guest account's password, on a running VM with its tools installed.
    ASSERT_EQ(0, call("start", {{"1866", win}}).answer.code) << agent.log();
    call("install_tools", {{"1866", win}});
    call("set_user_password", {{"1866", win}, {"1025", "root"}, {"1032", QXL::base64Encode(secrets[0].text)}});

    // A share checked with a user and password, and one with them in its path.
    const EnvCall share = call("check_share", {{"1156", QXL::base64Encode("\\\\nowhere\\share\\image.iso")},
                                               {"1025", QXL::base64Encode("share-user")},
                                               {"1032", QXL::base64Encode(secrets[1].text)}});
    EXPECT_EQ(0, share.answer.code) << share.answer.text;
    call("check_share", {{"1156", QXL::base64Encode("smb://share-user:" + secrets[2].text + "@nowhere/share/a.iso")}});

    // The remote display and the auto-login passwords, set into the VM's
    // configuration; the stored configuration is read back.
    const std::string config = "1185";  // the configuration element of "set"
    const EnvCall set = call("set", {{"1866", tux},
                                     {config + "/" + element(QXP::QXPEnvConfig::ID_VNC_MODE), "1"},
                                     {config + "/" + element(QXP::QXPEnvConfig::ID_VNC_PORT), "5905"},
                                     {config + "/" + element(QXP::QXPEnvConfig::ID_VNC_PASSWORD), secrets[3].text},
                                     {config + "/" + element(QXP::QXPEnvConfig::ID_START_USER_LOGIN), "auto-user"},
                                     {config + "/" + element(QXP::QXPEnvConfig::ID_START_USER_PASSWORD),
                                      secrets[4].text}});
    EXPECT_EQ(0, set.answer.code) << set.answer.text;
    EXPECT_EQ(0, call("get_info", {{"1866", tux}, {"1185!", ""}}).answer.code);
    call("get_console_info", {{"1866", tux}});

    // An unattended installation with the administrator password and a key.
    EXPECT_EQ(0, call("stop", {{"1866", win}, {"1152!", ""}}).answer.code);
    call("install_os", {{"1866", win}, {"1025", "admin"}, {"1032", secrets[5].text}, {"1591", secrets[6].text}});
    call("install_os", {{"1866", tux}, {"1025", "admin"}, {"1032", secrets[5].text}});
    client.reset();
    ASSERT_EQ(0, agent.stop()) << agent.log();

    // The sessions the agent opened on the simulated host.
    std::vector<Secret> all = secrets;
    std::ifstream sessions(agent.sessionsFile());
    for (std::string id; std::getline(sessions, id);) {
        if (id.empty())
            continue;
        all.push_back({"session id", id});
        std::string bare = id;
        bare.erase(std::remove(bare.begin(), bare.end(), '{'), bare.end());
        bare.erase(std::remove(bare.begin(), bare.end(), '}'), bare.end());
        all.push_back({"session id (bare)", lower(bare)});
    }
    ASSERT_GT(all.size(), secrets.size()) << "the agent opened no session";

    // Everything written under the run folder but the credentials store, the
    // simulated host's own VM configurations (config.tvs: a host keeps a
    // VM's remote display password there) and the installations' answer
    // media; the session list lies outside.
    std::map<std::string, std::string> texts = answers;
    size_t files = 0;
    std::string hostConfigs;
    size_t media = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(agent.run())) {
        if (!entry.is_regular_file())
            continue;
        const std::string path = entry.path().string();
        if (path == agent.file("credentials"))
            continue;
        if (entry.path().filename() == "config.tvs") {
            hostConfigs += PreparedAgent::text(path);
            continue;
        }
        // The answer media of the unattended installations (a floppy, an
        // image) carry the answers to the guest's installer: readable by
        // the owner alone. The installation images (each VM's distro.iso, the
        // host's media.iso of the seeded VMs' CD/DVD drives) are not.
        const std::string extension = entry.path().extension().string();
        if ((extension == ".fdd" || extension == ".iso") && entry.path().filename() != "distro.iso" &&
            path != agent.file("state/media.iso")) {
            const auto others = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
            EXPECT_EQ(std::filesystem::perms::none, entry.status().permissions() & others) << path;
            ++media;
            continue;
        }
        texts[path] = PreparedAgent::text(path);
        ++files;
    }
    ASSERT_NE(std::string::npos, texts[agent.file("agent.log")].find("qxpenvm")) << "the log was not written";
    EXPECT_EQ(2u, media) << "an installation made no answer medium";
    // The passwords set into the configuration did reach the host.
    EXPECT_NE(std::string::npos, hostConfigs.find(secrets[3].text));
    EXPECT_NE(std::string::npos, hostConfigs.find(secrets[4].text));
    for (const auto& [where, text] : texts)
        for (const Secret& secret : all)
            for (const std::string& form : forms(secret.text))
                EXPECT_EQ(std::string::npos, text.find(form))
                    << secret.what << " (" << form << ") found in " << where;
    std::cout << "Checked " << files << " files and " << answers.size() << " kinds of answers for " << all.size()
              << " secrets\n";
}

}  // namespace

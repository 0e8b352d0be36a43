// The templates storage as a user meets it: qxlagent with QXPBasicFunctionality
// and QXPSampleManager on a simulated host of its own, reaching shares over
// SMB (the backend qxlagent installs; only the port and the time-out are
// configured) on a Samba server of the test's own (smb_server.h). Export,
// import and reinstall through the agent's socket, checked by the bytes of
// the disk images on both sides; a CD/DVD image taken from the share; and
// transfers that fail part-way (a server whose writes stop at 1 MiB, an agent
// that can write no file beyond 1 MiB, a read-only share), after which the
// VM's disk and the earlier export are as they were and no part of a file is
// left.
#include "envop_agent.h"

#include "../qxpfunctionality/smb_server.h"
#include "../support/test_dirs.h"

#include <QXPFunctionality/QXPTypesMessage.h>
#include <QXPFunctionality/QXPVMDevice.h>

#include <QXL/QXLBase64.h>
#include <QXL/QXLUtils.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

using namespace envoptest;

namespace {

std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

std::string contentOf(const std::string& path)
{
    std::string text;
    return QXL::file2str(path, text) == 0 ? text : std::string("<missing>");
}

// Names below the folder of the parts a transfer makes on its way.
std::vector<std::string> partsLeftIn(const std::string& folder)
{
    std::vector<std::string> parts;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".part-") != std::string::npos || name.find(".old-") != std::string::npos)
            parts.push_back(it->path().string());
    }
    return parts;
}

// The files of that name below the folder.
std::vector<std::string> filesNamed(const std::string& folder, const std::string& name)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == name)
            found.push_back(it->path().string());
    return found;
}

// A qxlagent on a simulated host seeded with "web" and "db" (each with a
// disk, a CD/DVD drive and a network adapter), whose share backend reaches
// SMB servers on the port.
class Node {
public:
    // wrapper: a program the agent runs under ("" none).
    bool start(uint16_t port, const std::string& credentials = "", const std::string& wrapper = "")
    {
        // Their disks are image files (emulation 1).
        vms = agent.seed({"web", "dev.000001.emulated_type=1", "db", "dev.000001.emulated_type=1"}, true);
        if (vms.size() != 2)
            return false;
        agent.setAgentSettings("<e name=\"shares\"><e name=\"port\">" + std::to_string(port) +
                               "</e><e name=\"timeout\">15</e></e>");
        if (!credentials.empty() && QXL::str2file(agent.file("credentials"), credentials) != 0)
            return false;
        ::chmod(agent.file("credentials").c_str(), 0600);
        ::setenv("QXP_CREDENTIALS_FILE", agent.file("credentials").c_str(), 1);
        if (!wrapper.empty())
            ::setenv("QXP_AGENT_WRAPPER", wrapper.c_str(), 1);
        const bool started = agent.start();
        ::unsetenv("QXP_AGENT_WRAPPER");
        ::unsetenv("QXP_CREDENTIALS_FILE");
        if (started)
            client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
        return started;
    }

    EnvCall call(const std::string& command, MessageSP args)
    {
        EnvCall c = callOperator(*client, "qxpsample_manager", command, args);
        EXPECT_EQ(0, c.sent) << command << ": no answer";
        return c;
    }
    EnvCall call(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args)
    {
        return call(command, makeArgs(args));
    }

    // The disk image of a seeded VM.
    std::string disk(const std::string& vm) const { return agent.file("state/local/vms/" + vm + ".tvm/harddisk.hdd"); }
    std::string home(const std::string& vm) const { return agent.file("state/local/vms/" + vm + ".tvm"); }
    static std::string bare(const std::string& braced) { return braced.substr(1, braced.size() - 2); }

    EnvAgent agent{{QXPBF_PLUGIN, QXPSM_PLUGIN}};
    std::vector<SeededVm> vms;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
};

class SmbAgent : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root = new std::string(qxptest::makeUniqueFolder(qxptest::programStateFolder(), "smbagent-", nullptr));
        server = new smbtest::SmbServer(*root + "/server");
        full = new smbtest::SmbServer(*root + "/full", 1 << 20);
        up = !root->empty() && server->start() && full->start();
    }
    static void TearDownTestSuite()
    {
        delete server;  // smbd is stopped by its process id
        delete full;
        std::error_code ec;
        std::filesystem::remove_all(*root, ec);
        delete root;
    }
    void SetUp() override { ASSERT_TRUE(up) << server->error() << full->error(); }

    static std::string store(const std::string& share, const std::string& folder)
    {
        return "\\\\127.0.0.1\\" + share + "\\" + folder;
    }
    static std::vector<std::pair<std::string, std::string>> exportArgs(const Node& node, const std::string& vm,
                                                                       const std::string& where,
                                                                       const smbtest::SmbServer& to)
    {
        return {{"1010", Node::bare(node.vms[vm == "web" ? 0 : 1].id)},
                {"1156", where},
                {"1025", to.user()},
                {"1032", QXL::base64Encode(to.password())}};
    }
    // A credentials store that holds the server's password for the share.
    static std::string storeFor(const smbtest::SmbServer& s, const std::string& share)
    {
        return "# qxp share credentials 1\n\\\\127.0.0.1\\" + share + "\t" + s.user() + "\t" + s.password() + "\n";
    }

    static std::string* root;
    static smbtest::SmbServer* server;
    static smbtest::SmbServer* full;
    static bool up;
};

std::string* SmbAgent::root = nullptr;
smbtest::SmbServer* SmbAgent::server = nullptr;
smbtest::SmbServer* SmbAgent::full = nullptr;
bool SmbAgent::up = false;

TEST_F(SmbAgent, ExportImportReinstallAndACdImageThroughTheShare)
{
    Node node;
    ASSERT_TRUE(node.start(server->port())) << node.agent.log();
    const std::string image = randomBytes(3 << 20, 1);
    ASSERT_EQ(0, QXL::str2file(node.disk("web"), image));

    // Export: the disk arrives on the share; the answer holds no password.
    EnvCall exported = node.call("export", exportArgs(node, "web", store("tpl", "golden"), *server));
    ASSERT_EQ(0, exported.answer.code) << exported.answer.text;
    EXPECT_TRUE(contentOf(server->shareFolder() + "/golden/harddisk.hdd") == image);
    const std::string answer = exported.answer.result->toString();
    EXPECT_EQ(std::string::npos, answer.find(server->password()));
    EXPECT_EQ(std::string::npos, answer.find(QXL::base64Encode(server->password())));
    EXPECT_NE(std::string::npos, answer.find("\\\\127.0.0.1\\tpl\\golden\\harddisk.hdd")) << answer;

    // Import of the exported configuration under another name: the new
    // template's disk is the exported one.
    std::string request = answer;
    const size_t name = request.find("<e id=\"1500\">web</e>");
    ASSERT_NE(std::string::npos, name) << request;
    request.replace(name, 20, "<e id=\"1500\">golden</e>");
    MessageSP importArgs = newMessage();
    ASSERT_EQ(0, importArgs->load(request, 0));
    addArgument(*importArgs, "1156", store("tpl", "golden"));
    addArgument(*importArgs, "1025", server->user());
    addArgument(*importArgs, "1032", QXL::base64Encode(server->password()));
    EnvCall imported = node.call("import", importArgs);
    ASSERT_EQ(0, imported.answer.code) << imported.answer.text;
    std::vector<std::string> copies = filesNamed(node.agent.file("state"), "harddisk.hdd");
    copies.erase(std::remove_if(copies.begin(), copies.end(),
                                [&](const std::string& f) { return f == node.disk("web") || f == node.disk("db"); }),
                 copies.end());
    ASSERT_EQ(1u, copies.size()) << "the imported template's disk";
    EXPECT_TRUE(contentOf(copies[0]) == image);

    // Reinstall of "db" from the template whose disk is on the share: the
    // configuration as export answered it, without any password (the agent
    // keeps the storage's in its credentials store).
    const std::string before = randomBytes(1 << 20, 2);
    ASSERT_EQ(0, QXL::str2file(node.disk("db"), before));
    MessageSP reinstallArgs = newMessage();
    ASSERT_EQ(0, reinstallArgs->load(answer, 0));
    addArgument(*reinstallArgs, "1866", node.vms[1].id);
    EnvCall reinstalled = node.call("reinstall", reinstallArgs);
    ASSERT_EQ(0, reinstalled.answer.code) << reinstalled.answer.text;
    EXPECT_TRUE(contentOf(node.disk("db")) == image);
    EXPECT_TRUE(partsLeftIn(node.agent.dir()).empty());
    EXPECT_TRUE(partsLeftIn(server->shareFolder()).empty());

    // A network CD/DVD image: a new VM gets the share's image in its home.
    const std::string iso = randomBytes(700 << 10, 3);
    std::filesystem::create_directories(server->shareFolder() + "/media");
    ASSERT_EQ(0, QXL::str2file(server->shareFolder() + "/media/cd.iso", iso));
    MessageSP create = makeArgs({{"1185/1500", "with-cd"}});
    {
        QXP::QXPVMDeviceSP cd(new QXP::QXPVMOpticalDiskDevice());
        cd->sysName = store("tpl", "media\\cd.iso");
        cd->emulationType = 10;
        cd->shareUser = server->user();
        cd->sharePassword = server->password();
        std::unique_ptr<QXL::QXLMessageIterator> it(create->createIterator());
        ASSERT_EQ(0, it->enterChild(1185));
        ASSERT_EQ(0, it->addChild(4190));  // the configuration's devices
        ASSERT_EQ(0, QXP::writeVMDeviceList(*it, 1114, QXP::QXPVMDeviceList{cd}));
    }
    EnvCall made = callOperator(*node.client, "qxpenvm", "create", create);
    ASSERT_EQ(0, made.answer.code) << made.answer.text;
    EXPECT_EQ(std::string::npos, made.answer.result->toString().find(server->password()));
    const std::vector<std::string> cds = filesNamed(node.agent.file("state"), "cd.iso");
    ASSERT_EQ(1u, cds.size()) << "the image in the new VM's home";
    EXPECT_TRUE(contentOf(cds[0]) == iso);

    // No text the agent wrote holds the password.
    for (const char* file : {"agent.log", "events.xml", "agent.out"})
        EXPECT_EQ(std::string::npos, contentOf(node.agent.file(file)).find(server->password())) << file;
}

TEST_F(SmbAgent, TransfersThatFailPartWayDestroyNothing)
{
    // An earlier good export on a server whose writes stop at 1 MiB.
    Node exporter;
    ASSERT_TRUE(exporter.start(full->port())) << exporter.agent.log();
    const std::string good = randomBytes(512 << 10, 4);
    ASSERT_EQ(0, QXL::str2file(exporter.disk("web"), good));
    EnvCall first = exporter.call("export", exportArgs(exporter, "web", store("tpl", "golden"), *full));
    ASSERT_EQ(0, first.answer.code) << first.answer.text;
    ASSERT_TRUE(contentOf(full->shareFolder() + "/golden/harddisk.hdd") == good);

    // A bigger disk does not fit: the earlier export stays, and the answer
    // names the write that failed.
    ASSERT_EQ(0, QXL::str2file(exporter.disk("web"), randomBytes(3 << 20, 5)));
    EnvCall second = exporter.call("export", exportArgs(exporter, "web", store("tpl", "golden"), *full));
    EXPECT_EQ(105, second.answer.code);
    EXPECT_NE(std::string::npos, second.answer.text.find("Can't write")) << second.answer.text;
    EXPECT_EQ(std::string::npos, second.answer.text.find("busy")) << second.answer.text;
    EXPECT_TRUE(contentOf(full->shareFolder() + "/golden/harddisk.hdd") == good);
    EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(full->shareFolder()));

    // A read-only share: the copy already there stays.
    const std::string kept = randomBytes(256 << 10, 6);
    std::filesystem::create_directories(server->readOnlyFolder() + "/golden");
    ASSERT_EQ(0, QXL::str2file(server->readOnlyFolder() + "/golden/harddisk.hdd", kept));
    Node node;
    ASSERT_TRUE(node.start(server->port(), storeFor(*server, "tpl"))) << node.agent.log();
    EnvCall refused = node.call("export", exportArgs(node, "web", store("ro", "golden"), *server));
    EXPECT_EQ(105, refused.answer.code);
    EXPECT_NE(std::string::npos, refused.answer.text.find("access denied")) << refused.answer.text;
    EXPECT_TRUE(contentOf(server->readOnlyFolder() + "/golden/harddisk.hdd") == kept);
    EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(server->readOnlyFolder()));

    // A 3 MiB template disk on the share, reinstalled by an agent that can
    // write no file beyond 1 MiB: the VM's disk stays as it was.
    const std::string image = randomBytes(3 << 20, 7);
    std::filesystem::create_directories(server->shareFolder() + "/big");
    ASSERT_EQ(0, QXL::str2file(server->shareFolder() + "/big/harddisk.hdd", image));
    ASSERT_EQ(0, QXL::str2file(node.disk("web"), image));
    EnvCall big = node.call("export", exportArgs(node, "web", store("tpl", "big"), *server));
    ASSERT_EQ(0, big.answer.code) << big.answer.text;
    EXPECT_TRUE(contentOf(server->shareFolder() + "/big/harddisk.hdd") == image);  // replaced by itself
    EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(server->shareFolder()));
    node.agent.stop();

    Node limited;
    const std::string wrapper = limited.agent.file("limit-files.sh");
    ASSERT_EQ(0, QXL::str2file(wrapper, "#!/bin/bash\ntrap '' XFSZ\nulimit -f 1024\nexec \"$@\"\n"));
    ASSERT_EQ(0, ::chmod(wrapper.c_str(), 0700));
    ASSERT_TRUE(limited.start(server->port(), storeFor(*server, "tpl"), wrapper)) << limited.agent.log();
    const std::string own = randomBytes(600 << 10, 8);
    ASSERT_EQ(0, QXL::str2file(limited.disk("web"), own));
    MessageSP args = newMessage();
    ASSERT_EQ(0, args->load(big.answer.result->toString(), 0));
    addArgument(*args, "1866", limited.vms[0].id);
    EnvCall reinstall = limited.call("reinstall", args);
    EXPECT_EQ(107, reinstall.answer.code);
    EXPECT_NE(std::string::npos, reinstall.answer.text.find("File too large")) << reinstall.answer.text;
    EXPECT_TRUE(contentOf(limited.disk("web")) == own);
    EXPECT_EQ(std::vector<std::string>{}, partsLeftIn(limited.home("web")));
}

// The README's export and import block, run as written with qxlctl against
// this test's agent and server (its first line, which names a server of the
// reader's, is left out: the test sets store, share_user and share_password).
TEST_F(SmbAgent, TheReadmeExportAndImportBlock)
{
    std::string readme;
    ASSERT_EQ(0, QXL::file2str(QXP_SOURCE_DIR "/README.md", readme));
    const size_t marker = readme.find("<!-- not run by the README test: needs an SMB server");
    ASSERT_NE(std::string::npos, marker);
    const size_t from = readme.find("```sh\n", marker) + 6;
    const size_t to = readme.find("```\n", from);
    ASSERT_LT(from, to);
    std::string block = readme.substr(from, to - from);
    ASSERT_EQ(0u, block.find("store="));
    block.erase(0, block.find('\n') + 1);

    Node node;
    ASSERT_TRUE(node.start(server->port())) << node.agent.log();
    const std::string image = randomBytes(1 << 20, 9);
    ASSERT_EQ(0, QXL::str2file(node.disk("web"), image));
    const std::string script = node.agent.file("readme-block.sh");
    ASSERT_EQ(0, QXL::str2file(script, "set -euo pipefail\ncd \"$1\"\n" + block));
    ::setenv("ctl", (std::string(QXLCTL_BINARY) + " --config " + node.agent.config()).c_str(), 1);
    ::setenv("tpl", Node::bare(node.vms[0].id).c_str(), 1);
    ::setenv("store", store("tpl", "web-golden").c_str(), 1);
    ::setenv("share_user", server->user().c_str(), 1);
    ::setenv("share_password", server->password().c_str(), 1);
    const pid_t pid = agenttest::spawn({"/bin/bash", script, node.agent.dir()}, node.agent.file("readme-block.out"));
    const int exit = agenttest::waitExit(pid);
    for (const char* name : {"ctl", "tpl", "store", "share_user", "share_password"})
        ::unsetenv(name);
    const std::string out = contentOf(node.agent.file("readme-block.out"));
    ASSERT_EQ(0, exit) << out;
    EXPECT_EQ(std::string::npos, out.find("name=\"error\" value=\"1\"")) << out;
    EXPECT_TRUE(contentOf(server->shareFolder() + "/web-golden/harddisk.hdd") == image);
    EXPECT_EQ(std::string::npos, contentOf(node.agent.file("exported.xml")).find(server->password()));

    // The new template holds the exported disk.
    EnvCall listed = node.call("get", std::vector<std::pair<std::string, std::string>>{});
    EXPECT_NE(std::string::npos, listed.answer.result->toString().find(">web-golden<"));
    std::vector<std::string> copies = filesNamed(node.agent.file("state"), "harddisk.hdd");
    copies.erase(std::remove_if(copies.begin(), copies.end(),
                                [&](const std::string& f) { return f == node.disk("web") || f == node.disk("db"); }),
                 copies.end());
    ASSERT_EQ(1u, copies.size());
    EXPECT_TRUE(contentOf(copies[0]) == image);
}

// A password written into share addresses (smb://user:<password>@...) of
// requests reaches no answer, log line, event or stored VM configuration: a
// network CD/DVD image and an export whose addresses carry it still work
// (the password goes to the credentials store), the failures name the
// address without it.
TEST_F(SmbAgent, APasswordInAShareAddressIsShownNowhere)
{
    Node node;
    ASSERT_TRUE(node.start(server->port())) << node.agent.log();
    ASSERT_EQ(0, QXL::str2file(node.disk("web"), randomBytes(256 << 10, 10)));
    const std::string planted = server->password();
    const std::string address = "smb://" + server->user() + ":" + planted + "@127.0.0.1/tpl";
    const std::string iso = randomBytes(100 << 10, 11);
    std::filesystem::create_directories(server->shareFolder() + "/media");
    ASSERT_EQ(0, QXL::str2file(server->shareFolder() + "/media/cd.iso", iso));

    std::vector<EnvCall> calls;
    // New VMs with the image: from the storage (emulation 10), and as a share
    // image (emulation 1).
    for (const int emulation : {10, 1}) {
        SCOPED_TRACE(emulation);
        const std::string name = "cd-" + std::to_string(emulation);
        MessageSP create = makeArgs({{"1185/1500", name}});
        QXP::QXPVMDeviceSP cd(new QXP::QXPVMOpticalDiskDevice());
        cd->sysName = address + "/media/cd.iso";
        cd->emulationType = emulation;
        std::unique_ptr<QXL::QXLMessageIterator> it(create->createIterator());
        ASSERT_EQ(0, it->enterChild(1185));
        ASSERT_EQ(0, it->addChild(4190));
        ASSERT_EQ(0, QXP::writeVMDeviceList(*it, 1114, QXP::QXPVMDeviceList{cd}));
        calls.push_back(callOperator(*node.client, "qxpenvm", "create", create));
        ASSERT_EQ(0, calls.back().answer.code) << calls.back().answer.text;
        ASSERT_FALSE(filesNamed(node.agent.file("state/local/vms/" + name + ".tvm"), "config.tvs").empty());
    }
    EXPECT_EQ(1u, filesNamed(node.agent.file("state"), "cd.iso").size());
    EXPECT_TRUE(contentOf(filesNamed(node.agent.file("state"), "cd.iso").front()) == iso);

    // An export and an import whose storage is such an address.
    calls.push_back(node.call("export", {{"1010", Node::bare(node.vms[0].id)}, {"1156", address + "/golden"},
                                         {"1025", server->user()}, {"1032#b64", ""}}));
    EXPECT_EQ(0, calls.back().answer.code) << calls.back().answer.text;
    EXPECT_TRUE(std::filesystem::exists(server->shareFolder() + "/golden/harddisk.hdd"));
    calls.push_back(node.call("import", {{"2291/1872/1500", "imported"}, {"1156", address + "/missing:name"},
                                         {"1025", server->user()}, {"1032#b64", ""}}));
    EXPECT_EQ(104, calls.back().answer.code);
    EXPECT_EQ("Can not import: Invalid VM Templates Storage path '\\\\127.0.0.1\\tpl\\missing:name'",
              calls.back().answer.text);
    // And a storage that can't be reached.
    calls.push_back(node.call("import", {{"2291/1872/1500", "imported"},
                                         {"1156", "smb://" + server->user() + ":" + planted + "@127.0.0.1/nosuch/x"},
                                         {"1025", server->user()}, {"1032#b64", ""}}));
    EXPECT_EQ(104, calls.back().answer.code);

    for (const EnvCall& c : calls) {
        EXPECT_EQ(std::string::npos, c.answer.text.find(planted)) << c.answer.text;
        EXPECT_EQ(std::string::npos, c.answer.result->toString().find(planted));
        for (const QXLAgent::QXLAgentProgress& p : c.progress)
            EXPECT_EQ(std::string::npos, p.data.text.find(planted));
    }
    EXPECT_TRUE(node.agent.stop() == 0);
    for (const char* file : {"agent.log", "events.xml", "agent.out"})
        EXPECT_EQ(std::string::npos, contentOf(node.agent.file(file)).find(planted)) << file;
    for (const std::string& config : filesNamed(node.agent.file("state"), "config.tvs"))
        EXPECT_EQ(std::string::npos, contentOf(config).find(planted)) << config;
}

}  // namespace

// Restart without loss: qxlagent, started with scripts/agent-start on a run
// folder made by scripts/agent-prepare, is killed with SIGKILL in the middle
// of long operations (create, create from a template, a template's clone,
// set, start, snapshot, restore, a large private file) and started again on the same state. The
// simulated host lives inside the agent's process, so the kill ends the "host" too;
// what it left in its state folder is what a host would find after a crash.
// After every restart each VM and template must be there and readable, and
// each operation must have happened wholly or not at all:
// - the host's files: every bundle vms.list names holds a configuration of
//   whole "key<TAB>value" lines with its uuid and a run state; no uuid twice;
// - the agent lists exactly the registered VMs and describes each of them;
// - create: the new VM is either unknown, or registered with its name and its
//   hard disk whose image exists (never registered without them);
// - create from a template: the copy is either gone with its files or
//   registered whole (a VM of its name with the requested values); no other
//   VM is removed; the template's stored files are unchanged; a create that
//   did not complete is made by a retry (once the clone's wait time has
//   passed where the killed creation still holds its name); a VM the user
//   made under the name it held, with a private value, is never deleted;
// - every copy job (create from a template, the template manager's clone
//   and clone_to_sample, the relocator's clone) killed where the host has
//   registered its copy leaves no copy after the restart;
// - a template's clone: the template is unchanged, the clone is gone with its
//   folder or a whole template whose disk holds the template's bytes;
// - set: name, CPU count, memory and the added disk are all old or all new;
// - start: the VM is stopped or running (never in a passing state) and the
//   agent can start it;
// - snapshot: the VM has its former snapshots, or those and the new one,
//   whole, and the agent reads the tree;
// - restore: the VM is as it was before the restore or as it was backed up
//   (stored configuration and disk bytes), no restore's files are left, and
//   a retry restores it;
// - a private file is the old one or the new one, never a part;
// - the agent's own files (configuration, plug-ins' data, the share
//   credentials store) are as before every kill, and a private file written
//   before is read back.
#include "robust_agent.h"

#include <QXPFunctionality/QXPEnvConfig.h>
#include <QXPFunctionality/QXPTypesMessage.h>

#include <QXL/QXLBase64.h>
#include <QXL/QXLTransferTypes.h>

#include "tvl_sdk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

using namespace envoptest;
using namespace robusttest;

namespace {

const std::string kJobMs = "1000";  // each paced host job reports a tenth every 100 ms

std::string bare(std::string id)
{
    id.erase(std::remove(id.begin(), id.end(), '{'), id.end());
    id.erase(std::remove(id.begin(), id.end(), '}'), id.end());
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id;
}

std::string element(int id) { return std::to_string(id); }

// Bytes of random content, new at every call.
std::string randomBytes(size_t size)
{
    static std::mt19937_64 random{std::random_device()()};
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
        const uint64_t word = random();
        std::memcpy(&bytes[at], &word, std::min(sizeof word, size - at));
    }
    return bytes;
}

// One VM as the host stored it.
struct StoredVm {
    std::string bundle;
    std::map<std::string, std::string> settings;  // config.tvs
    std::map<std::string, std::string> run;       // state.tvs, first field -> rest ("snapshot" lines apart)
    std::vector<std::string> snapshots;           // names
    std::string setting(const std::string& key) const
    {
        auto it = settings.find(key);
        return it == settings.end() ? std::string() : it->second;
    }
    // The image files of its hard disks (absolute).
    std::vector<std::string> diskImages() const
    {
        std::vector<std::string> images;
        for (const auto& [key, value] : settings) {
            const std::string suffix = ".type";
            if (key.rfind("dev.", 0) == 0 && key.size() > suffix.size() &&
                key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0 && value == "6") {
                const std::string image = setting(key.substr(0, key.size() - suffix.size()) + ".sys_name");
                images.push_back(image.empty() || image[0] == '/' ? image : bundle + "/" + image);
            }
        }
        return images;
    }
};

// One request sent from a thread of its own, and what came of it.
class Request {
public:
    Request(const std::string& socket, const std::string& target, const std::string& command, MessageSP args)
        : m_client(socket)
    {
        m_request.target = target;
        m_request.command = command;
        m_request.args = args;
        m_thread = std::thread([this] {
            const int sent = m_client.call(
                m_request, m_answer,
                [this](const QXLAgent::QXLAgentProgress&) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_notices;
                    m_changed.notify_all();
                },
                60000);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
            m_answered = sent == 0;
            m_changed.notify_all();
        });
    }
    ~Request() { join(); }

    // Waits until n progress notices came or the request ended, at most ms.
    void waitNotices(int n, int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_done || m_notices >= n; });
    }
    bool done() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // After join: whether an answer came, and it.
    bool answered() const { return m_answered; }
    const QXLAgent::QXLAgentAnswer& answer() const { return m_answer; }
    int notices() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }

private:
    QXLAgent::QXLAgentClient m_client;
    QXLAgent::QXLAgentRequest m_request;
    QXLAgent::QXLAgentAnswer m_answer;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_notices = 0;
    bool m_done = false;
    bool m_answered = false;
    std::thread m_thread;
};

// Where in a request the agent is killed: once this many progress notices
// came (0: at once), then after a further delay.
struct KillPoint {
    int notices;
    int delayMs;
};

std::string describe(const KillPoint& k)
{
    return "killed after " + std::to_string(k.notices) + " notices + " + std::to_string(k.delayMs) + " ms";
}

class RestartAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("", agent.prepare());
        // The share credentials store a former run of the agent left (one
        // share's user and password, in the store's format).
        {
            std::ofstream store(agent.file("credentials"));
            store << "# qxp share credentials 1\n\\\\nowhere\\share\tshare-user\tshare-secret\n";
            ASSERT_TRUE(store.good());
        }
        ASSERT_EQ(0, ::chmod(agent.file("credentials").c_str(), 0600));
        ASSERT_TRUE(agent.startByScript(kJobMs)) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
        // A private file of a VM, written before any kill.
        const std::map<std::string, StoredVm> vms = checkHost();
        ASSERT_FALSE(vms.empty());
        keeper = vms.begin()->first;
        ASSERT_EQ(0, call("put_private", {{"1866", keeper}, {"1026", "note"}, {"1018#b64", "kept across kills"}})
                         .answer.code);
        ownFiles = agentFiles();
    }

    void TearDown() override
    {
        // What the agent keeps of its own survived every kill.
        if (!client)
            return;
        EXPECT_EQ(ownFiles, agentFiles());
        const EnvCall note = call("get_private", {{"1866", keeper}, {"1026", "note"}});
        EXPECT_EQ(0, note.answer.code) << note.answer.text;
        EXPECT_NE(std::string::npos, note.answer.result->toString().find(QXL::base64Encode("kept across kills")))
            << note.answer.result->toString();
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
    }

    EnvCall call(const std::string& command, const std::vector<std::pair<std::string, std::string>>& args)
    {
        EnvCall c = callEnv(*client, command, args);
        EXPECT_EQ(0, c.sent) << command << ": no answer";
        return c;
    }

    EnvCall callOn(const std::string& target, const std::string& command,
                   const std::vector<std::pair<std::string, std::string>>& args)
    {
        EnvCall c = callOperator(*client, target, command, args);
        EXPECT_EQ(0, c.sent) << target << " " << command << ": no answer";
        return c;
    }

    // Seeds VMs (the agent is stopped for it and started again), with
    // devices when asked.
    std::vector<SeededVm> seed(const std::vector<std::string>& namesAndSettings, bool devices = false)
    {
        client.reset();
        EXPECT_EQ(0, agent.stop());
        std::vector<SeededVm> vms = agent.seed(namesAndSettings, devices);
        EXPECT_TRUE(agent.startByScript(kJobMs)) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
        return vms;
    }

    std::vector<SeededVm> seedOnePerPoint(const std::string& prefix);

    // Sends the request, kills the agent at the point, starts it again on the
    // same state. Whether the request was answered 0 before the kill.
    bool killDuring(const std::string& command, MessageSP args, const KillPoint& point)
    {
        return killDuring("qxpenvm", command, args, point);
    }
    bool killDuring(const std::string& target, const std::string& command, MessageSP args, const KillPoint& point)
    {
        client.reset();
        bool succeeded = false;
        {
            Request request(agent.socket(), target, command, args);
            if (point.notices > 0)
                request.waitNotices(point.notices, 30000);
            std::this_thread::sleep_for(std::chrono::milliseconds(point.delayMs));
            EXPECT_TRUE(agent.kill()) << "the agent was not running";
            request.join();
            succeeded = request.answered() && request.answer().code == 0;
            std::cout << command << " " << describe(point) << ": " << request.notices() << " notices, "
                      << (request.answered() ? "answered " + std::to_string(request.answer().code) : "no answer")
                      << "\n";
        }
        EXPECT_TRUE(agent.startByScript(kJobMs)) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
        return succeeded;
    }

    // Sends the request to an agent whose host ends at the point where a copy
    // job has registered its copy (before the job answers it), and starts
    // the agent again on the same state. False when the agent was not killed
    // there.
    bool killAtTheCopy(const std::string& target, const std::string& command, MessageSP args)
    {
        client.reset();
        EXPECT_EQ(0, agent.stop()) << agent.log();
        ::setenv("TVLSIM_KILL_AT", "point:clone-registered", 1);
        const bool started = agent.startByScript(kJobMs);
        ::unsetenv("TVLSIM_KILL_AT");
        if (!started)
            return false;
        bool answered = false;
        {
            QXLAgent::QXLAgentClient once(agent.socket());
            answered = callOperator(once, target, command, args).sent == 0;
        }
        const bool killed = agent.kill();
        EXPECT_TRUE(agent.startByScript(kJobMs)) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
        return !answered && killed;
    }

    // The host's state folder as a host reads it after the restart, checked
    // against what the agent answers: the registered VMs (templates too) by
    // uuid.
    std::map<std::string, StoredVm> checkHost()
    {
        std::map<std::string, StoredVm> vms;
        std::ifstream list(agent.file("state/local/vms.list"));
        EXPECT_TRUE(list.good()) << "no vms.list";
        std::set<std::string> listedVms;
        for (std::string bundle; std::getline(list, bundle);) {
            StoredVm vm;
            vm.bundle = bundle;
            const std::string config = PreparedAgent::text(bundle + "/config.tvs");
            EXPECT_FALSE(config.empty()) << bundle << ": no configuration";
            EXPECT_EQ('\n', config.empty() ? '\n' : config.back()) << bundle << ": configuration cut short";
            std::istringstream lines(config);
            for (std::string line; std::getline(lines, line);) {
                const size_t tab = line.find('\t');
                EXPECT_NE(std::string::npos, tab) << bundle << ": torn configuration line '" << line << "'";
                if (tab != std::string::npos)
                    vm.settings[line.substr(0, tab)] = line.substr(tab + 1);
            }
            std::istringstream run(PreparedAgent::text(bundle + "/state.tvs"));
            for (std::string line; std::getline(run, line);) {
                const size_t tab = line.find('\t');
                const std::string key = line.substr(0, tab), rest = tab == std::string::npos ? "" : line.substr(tab + 1);
                if (key == "snapshot") {
                    std::vector<std::string> fields;
                    std::istringstream in(rest);
                    for (std::string f; std::getline(in, f, '\t');)
                        fields.push_back(f);
                    EXPECT_EQ(4u, fields.size()) << bundle << ": torn snapshot line '" << line << "'";
                    if (fields.size() == 4)
                        vm.snapshots.push_back(fields[2]);
                } else {
                    vm.run[key] = rest;
                }
            }
            EXPECT_TRUE(vm.run.count("state")) << bundle << ": no run state";
            const std::string uuid = vm.setting("uuid");
            EXPECT_EQ(38u, uuid.size()) << bundle << ": uuid '" << uuid << "'";
            EXPECT_FALSE(vms.count(bare(uuid))) << uuid << " registered twice";
            if (vm.setting("template") != "1")
                listedVms.insert(bare(uuid));
            vms[bare(uuid)] = vm;
        }
        // The agent lists the registered VMs, and reads each one.
        const EnvCall listed = call("get_list", {});
        EXPECT_EQ(0, listed.answer.code) << listed.answer.text;
        std::set<std::string> agentVms;
        for (const std::string& id : childTexts(*listed.answer.result, 1866))
            agentVms.insert(bare(id));
        EXPECT_EQ(listedVms, agentVms);
        for (const std::string& id : listedVms) {
            const EnvCall info = call("get_info", {{"1866", id}, {"1185!", ""}});
            EXPECT_EQ(0, info.answer.code) << id << ": " << info.answer.text;
        }
        return vms;
    }

    // The agent's own files: its configuration, the plug-ins' data and the
    // share credentials store, with their content.
    std::map<std::string, std::string> agentFiles() const
    {
        std::map<std::string, std::string> files;
        files[agent.file("agent.xml")] = PreparedAgent::text(agent.file("agent.xml"));
        files[agent.file("agent.env")] = PreparedAgent::text(agent.file("agent.env"));
        if (std::filesystem::exists(agent.file("credentials")))
            files[agent.file("credentials")] = PreparedAgent::text(agent.file("credentials"));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(agent.file("plugins")))
            if (entry.is_regular_file())
                files[entry.path().string()] = PreparedAgent::text(entry.path().string());
        // The note of the creations under way is kept once made; empty, it
        // names none, as no note does.
        const auto note = files.find(agent.file("plugins") + "/QXPBasicFunctionality/creations-under-way");
        if (note != files.end() && note->second.empty())
            files.erase(note);
        return files;
    }

    // A VM configuration argument (element 1185) with these settings and,
    // when disk is given, one hard disk of that image file (made anew, 64 MiB).
    static MessageSP configArgs(const std::vector<std::pair<std::string, std::string>>& args, const std::string& disk)
    {
        MessageSP message = makeArgs(args);
        if (!disk.empty()) {
            boost::shared_ptr<QXP::QXPVMHardDiskDevice> device(new QXP::QXPVMHardDiskDevice());
            device->sysName = disk;
            device->emulationType = 1;
            device->createImage = true;
            device->diskSize = 64;
            std::unique_ptr<QXL::QXLMessageIterator> it(message->createIterator());
            EXPECT_EQ(0, it->enterChild(1185));
            EXPECT_EQ(0, it->addChild(QXP::QXPEnvConfig::ID_DEVICES));
            EXPECT_EQ(0, QXP::writeVMDeviceList(*it, 1114, QXP::QXPVMDeviceList{device}));
        }
        return message;
    }

    // The folders in the host's VM folder whose names begin with prefix and
    // that hold no registered VM.
    std::vector<std::string> foldersOfNoVm(const std::map<std::string, StoredVm>& vms, const std::string& prefix) const
    {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(agent.file("state/local/vms"), ec)) {
            if (entry.path().filename().string().rfind(prefix, 0) != 0)
                continue;
            bool owned = false;
            for (const auto& [id, vm] : vms)
                owned = owned || std::filesystem::equivalent(entry.path(), vm.bundle, ec);
            if (!owned)
                found.push_back(entry.path().string());
        }
        return found;
    }

    // The agent's wait time of that key (milliseconds) from its next start.
    bool setWaitTime(const std::string& key, int ms)
    {
        std::string config = PreparedAgent::text(agent.file("agent.xml"));
        const std::string open = "<e name=\"" + key + "\">";
        const size_t at = config.find(open);
        const size_t end = at == std::string::npos ? at : config.find('<', at + open.size());
        if (end == std::string::npos)
            return false;
        config.replace(at + open.size(), end - at - open.size(), std::to_string(ms));
        ownFiles[agent.file("agent.xml")] = config;  // the test's own configuration
        return QXL::str2file(agent.file("agent.xml"), config) == 0;
    }

    PreparedAgent agent;
    std::unique_ptr<QXLAgent::QXLAgentClient> client;
    std::string keeper;                            // the VM with the private note
    std::map<std::string, std::string> ownFiles;  // the agent's files before any kill
};

// The points each operation is killed at: before its host job reports, at a
// few of the job's tenths, and after its answer.
const std::vector<KillPoint> kPoints = {{0, 30}, {1, 0}, {4, 0}, {8, 50}, {10, 100}, {1, 2500}};

// The points a create from a template is killed at: before its copy job
// (its first three notices come at once), within the job, at the job's last
// notices and between them (where the job has made the copy and the agent
// has not yet noted its id), and after its answer. QXP_KILL_EVERY_NOTICE=1
// kills it at each of its notices and between every two (33 kills instead
// of 6).
std::vector<KillPoint> createFromTemplatePoints()
{
    const char* every = std::getenv("QXP_KILL_EVERY_NOTICE");
    if (every == nullptr || std::string(every) != "1")
        return {{0, 30}, {8, 50}, {12, 0}, {12, 50}, {12, 90}, {1, 2500}};
    std::vector<KillPoint> points = {{0, 30}};
    for (int n = 1; n <= 16; ++n) {
        points.push_back({n, 0});
        points.push_back({n, 50});
    }
    return points;
}

// One VM (prefix + number) for each kill point.
std::vector<SeededVm> RestartAgent::seedOnePerPoint(const std::string& prefix)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < kPoints.size(); ++i)
        names.push_back(prefix + std::to_string(i));
    return seed(names);
}

TEST_F(RestartAgent, CreateIsWholeOrAbsentAfterAKill)
{
    for (size_t i = 0; i < kPoints.size(); ++i) {
        const std::string id = "5e1f0000-0000-4000-8000-00000000000" + std::to_string(i);
        const std::string name = "made-" + std::to_string(i);
        const bool answered = killDuring(
            "create", configArgs({{"1866", id}, {"1185/" + element(QXL::QXLEnvConfig::ID_NAME), name}}, "made.hdd"),
            kPoints[i]);
        const std::map<std::string, StoredVm> vms = checkHost();
        auto it = vms.find(id);
        if (answered) {
            EXPECT_NE(vms.end(), it) << name << " was answered as made";
        }
        if (it == vms.end()) {
            // Unknown to the agent. A host killed while it registered the VM
            // may have made its folder without listing it (reported, not an
            // error: the host never took it).
            const EnvCall info = call("get_info", {{"1866", id}, {"1185!", ""}});
            EXPECT_FALSE(hasChild(*info.answer.result, 1624)) << name << " is described";
            if (std::filesystem::exists(agent.file("state/local/vms/" + name + ".tvm")))
                std::cout << name << ": an unregistered folder was left\n";
            continue;
        }
        // Registered: then whole, with its name and its disk's image.
        const StoredVm& vm = it->second;
        EXPECT_EQ(name, vm.setting("name")) << describe(kPoints[i]);
        const std::vector<std::string> images = vm.diskImages();
        EXPECT_EQ(1u, images.size()) << name << " registered without its disk, " << describe(kPoints[i]);
        for (const std::string& image : images)
            EXPECT_TRUE(std::filesystem::is_regular_file(image)) << image;
    }
}

// Several creations at once share the note of the creations under way (its
// writes carry the changes of all that wait meanwhile): a kill while they
// run, each in another step (started 300 ms apart, host jobs of a second),
// still leaves each VM whole or absent, and an answered one there.
TEST_F(RestartAgent, CreationsAtOnceAreEachWholeOrAbsentAfterAKill)
{
    const size_t together = 5;
    const std::vector<int> delaysMs = {1500, 4000, 6000};  // from the first start
    for (size_t round = 0; round < delaysMs.size(); ++round) {
        client.reset();
        std::vector<std::string> ids, names;
        std::vector<std::unique_ptr<Request>> requests;
        for (size_t i = 0; i < together; ++i) {
            char id[40];
            std::snprintf(id, sizeof(id), "5e1f0000-0000-4000-8000-%012zx", 100 * (round + 1) + i);
            ids.push_back(id);
            names.push_back("together-" + std::to_string(round) + "-" + std::to_string(i));
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            requests.emplace_back(new Request(
                agent.socket(), "qxpenvm", "create",
                configArgs({{"1866", id}, {"1185/" + element(QXL::QXLEnvConfig::ID_NAME), names.back()}},
                           names.back() + ".hdd")));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delaysMs[round] - 300 * int(together - 1)));
        EXPECT_TRUE(agent.kill()) << "the agent was not running";
        std::vector<bool> answered;
        std::string notices;
        for (const auto& request : requests) {
            request->join();
            answered.push_back(request->answered() && request->answer().code == 0);
            notices += " " + std::to_string(request->notices());
        }
        requests.clear();
        ASSERT_TRUE(agent.startByScript(kJobMs)) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
        const std::map<std::string, StoredVm> vms = checkHost();
        size_t made = 0;
        for (size_t i = 0; i < together; ++i) {
            const auto it = vms.find(ids[i]);
            if (answered[i]) {
                EXPECT_NE(vms.end(), it) << names[i] << " was answered as made";
            }
            if (it == vms.end())
                continue;
            ++made;
            EXPECT_EQ(names[i], it->second.setting("name"));
            const std::vector<std::string> images = it->second.diskImages();
            EXPECT_EQ(1u, images.size()) << names[i] << " registered without its disk after "
                                         << delaysMs[round] << " ms";
            for (const std::string& image : images)
                EXPECT_TRUE(std::filesystem::is_regular_file(image)) << image;
        }
        std::cout << "killed after " << delaysMs[round] << " ms (notices of each:" << notices << "): " << made
                  << " of " << together << " made\n";
        // Nothing noted stays behind the restart's clean-up.
        const std::string note = PreparedAgent::text(agent.file("plugins") + "/QXPBasicFunctionality/creations-under-way");
        EXPECT_EQ("", note);
    }
}

// A note of the creations under way that an agent left behind is read as
// its lines say: "+<id>" notes an id, "-<id>" drops it, a bare id (a whole
// list, as the note is also written) notes it; a last line without its end
// (an append a kill cut short) and a line naming no id count for nothing. At
// the next start the VMs still noted are deleted as half made, every other
// VM stays, and the note is left naming none.
TEST_F(RestartAgent, ALeftNoteDeletesExactlyTheVmsItStillNames)
{
    // Each case names two VMs of its own, x and y.
    struct Case {
        std::string what;
        std::function<std::string(const std::string& x, const std::string& y)> note;
        bool xDeleted, yDeleted;
    };
    const std::vector<Case> cases = {
        {"a whole list", [](auto& x, auto& y) { return x + "\n" + bare(y) + "\n"; }, true, true},
        {"a log", [](auto& x, auto& y) { return "+" + x + "\n+" + y + "\n-" + x + "\n"; }, false, true},
        {"a whole list, then changes", [](auto& x, auto& y) { return x + "\n" + y + "\n-" + y + "\n"; }, true, false},
        {"a drop cut short", [](auto& x, auto& y) { return "+" + x + "\n+" + y + "\n-" + y; }, true, true},
        {"an add cut short", [](auto& x, auto& y) { return "+" + x + "\n+" + y.substr(0, 20); }, true, false},
        {"a drop of what was not noted", [](auto& x, auto& y) { return "-" + x + "\n+" + y + "\n"; }, false, true},
        {"lines naming no id", [](auto&, auto& y) { return "junk\n+\n-\n+" + y + "x\n" + y + "\n\n"; }, false, true},
    };
    std::vector<std::string> names = {"left-kept"};
    for (size_t i = 0; i < cases.size(); ++i) {
        names.push_back("left-x" + std::to_string(i));
        names.push_back("left-y" + std::to_string(i));
    }
    const std::vector<SeededVm> seeded = seed(names);
    ASSERT_EQ(names.size(), seeded.size());
    const std::string note = agent.file("plugins") + "/QXPBasicFunctionality/creations-under-way";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& test = cases[i];
        const std::string x = "{" + bare(seeded[1 + 2 * i].id) + "}";
        const std::string y = "{" + bare(seeded[2 + 2 * i].id) + "}";
        client.reset();
        ASSERT_EQ(0, agent.stop()) << agent.log();
        {
            std::ofstream out(note, std::ios::binary | std::ios::trunc);
            out << test.note(x, y);
            ASSERT_TRUE(out.good());
        }
        ASSERT_TRUE(agent.startByScript(kJobMs)) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
        const std::map<std::string, StoredVm> vms = checkHost();
        EXPECT_EQ(!test.xDeleted, vms.count(bare(x)) == 1) << test.what << ": x";
        EXPECT_EQ(!test.yDeleted, vms.count(bare(y)) == 1) << test.what << ": y";
        EXPECT_EQ(1u, vms.count(bare(seeded[0].id))) << test.what << ": a VM never noted";
        EXPECT_EQ("", PreparedAgent::text(note)) << test.what;
    }
}

// A create from a template is killed at each of its progress notices and
// between them. The host's copy job names the copy's id only when it ends,
// so a kill after that and before the agent noted the id is undone by the
// marks the creation noted before the job. A create killed while its job
// ran holds its name until the clone's wait time has passed (a host's job
// may outlive the agent): a retry then is refused, and made after it.
TEST_F(RestartAgent, CreateFromTemplateIsWholeOrAbsentAfterAKill)
{
    // A note deletes nothing once its time has passed: long enough for the
    // restarts of a loaded machine (an agent built with the sanitizers
    // starts several times slower).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int waitCloneMs = 40000;
#else
    const int waitCloneMs = 15000;
#endif
    ASSERT_TRUE(setWaitTime("wait_clone", waitCloneMs));
    const std::vector<SeededVm> seeded = seed({"golden", "template=1"});
    ASSERT_EQ(1u, seeded.size());
    const std::string sample = bare(seeded[0].id);
    std::map<std::string, StoredVm> before = checkHost();
    ASSERT_TRUE(before.count(sample));
    const std::string bundle = before[sample].bundle;
    const std::string config = PreparedAgent::text(bundle + "/config.tvs");
    const std::string state = PreparedAgent::text(bundle + "/state.tvs");
    // The request sets values the template does not have: a copy that has
    // them is one whose creation completed.
    const std::string cpus = "3", memory = "768";
    ASSERT_NE(cpus, before[sample].setting("cpu_count"));
    ASSERT_NE(memory, before[sample].setting("ram"));
    const auto createArgs = [&](const std::string& name) {
        const std::string config = "1185/";
        return std::vector<std::pair<std::string, std::string>>{
            {config + element(QXL::QXLEnvConfig::ID_BASE_SAMPLE_ID), sample},
            {config + element(QXL::QXLEnvConfig::ID_NAME), name},
            {config + element(QXP::QXPEnvConfig::ID_CPU_COUNT), cpus},
            {config + element(QXP::QXPEnvConfig::ID_MEMORY_SIZE), memory}};
    };
    // The copies of that name, each checked whole: a VM (not a template),
    // with the requested values and its disks' images.
    const auto copiesNamed = [&](const std::map<std::string, StoredVm>& vms, const std::string& name,
                                 const std::string& when) {
        size_t copies = 0;
        for (const auto& [id, vm] : vms) {
            if (vm.setting("name") != name)
                continue;
            ++copies;
            EXPECT_NE("1", vm.setting("template")) << name << ", " << when;
            EXPECT_NE(id, sample) << when;
            EXPECT_EQ(cpus, vm.setting("cpu_count")) << name << " left half made, " << when;
            EXPECT_EQ(memory, vm.setting("ram")) << name << " left half made, " << when;
            for (const std::string& image : vm.diskImages())
                EXPECT_TRUE(std::filesystem::is_regular_file(image)) << image << ", " << when;
        }
        return copies;
    };
    // Every VM of the host that is no template's copy: none is ever removed.
    std::set<std::string> others;
    for (const auto& [id, vm] : before)
        others.insert(id);

    std::vector<std::string> held;  // names a killed creation holds
    const std::vector<KillPoint> points = createFromTemplatePoints();
    for (size_t i = 0; i < points.size(); ++i) {
        const std::string name = "copy-" + std::to_string(i);
        const std::string when = describe(points[i]);
        const bool answered = killDuring("create", makeArgs(createArgs(name)), points[i]);
        const std::map<std::string, StoredVm> vms = checkHost();
        // The template: registered, a template still, its files unchanged.
        ASSERT_TRUE(vms.count(sample)) << when;
        EXPECT_EQ(config, PreparedAgent::text(bundle + "/config.tvs")) << when;
        EXPECT_EQ(state, PreparedAgent::text(bundle + "/state.tvs")) << when;
        for (const std::string& id : others)
            EXPECT_EQ(1u, vms.count(id)) << id << " was removed, " << when;
        // The copy: whole and registered, or gone with its files.
        const size_t copies = copiesNamed(vms, name, when);
        EXPECT_GE(1u, copies) << name;
        if (answered) {
            EXPECT_EQ(1u, copies) << name << " was answered as made";
        }
        EXPECT_EQ(std::vector<std::string>(), foldersOfNoVm(vms, name)) << when;
        if (copies != 0)
            continue;
        const EnvCall retry = call("create", createArgs(name));
        if (retry.answer.code != 0) {
            EXPECT_NE(std::string::npos,
                      retry.answer.text.find("may still be made by a creation from a template that did not complete"))
                << retry.answer.text << ", " << when;
            EXPECT_EQ(0u, copiesNamed(checkHost(), name, "after a refused retry")) << name;
            held.push_back(name);
            continue;
        }
        EXPECT_EQ(1u, copiesNamed(checkHost(), name, "after a retry")) << name;
    }
    // The kill in the window the notices only reach by chance: the host has
    // registered the copy and the agent has not learnt its id. The next
    // start deletes the copy by its marks.
    {
        const std::string name = "at-the-copy";
        ASSERT_TRUE(killAtTheCopy("qxpenvm", "create", makeArgs(createArgs(name))))
            << "the agent did not end at the point";
        const std::map<std::string, StoredVm> vms = checkHost();
        EXPECT_EQ(0u, copiesNamed(vms, name, "killed at the copy's registration")) << name;
        for (const std::string& id : others)
            EXPECT_EQ(1u, vms.count(id)) << id << " was removed at the copy's registration";
        EXPECT_EQ(std::vector<std::string>(), foldersOfNoVm(vms, name));
        EXPECT_NE(std::string::npos, agent.log().find("Deleted the copy")) << "no copy deleted by its marks";
        const EnvCall retry = call("create", createArgs(name));
        EXPECT_EQ(0, retry.answer.code) << retry.answer.text;
        EXPECT_EQ(1u, copiesNamed(checkHost(), name, "after a retry")) << name;
    }

    // How the restarts undid what the kills left (the log of every run).
    const auto times = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const std::string log = agent.log();
    std::cout << held.size() << " of " << points.size() << " kills held the name; the restarts deleted "
              << times(log, "Deleted the copy") << " copies by their marks and "
              << times(log, "Deleted the unfinished Virtual Machine") << " by their ids\n";
    if (held.empty())
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(waitCloneMs + 1000));
    for (const std::string& name : held) {
        const EnvCall retry = call("create", createArgs(name));
        EXPECT_EQ(0, retry.answer.code) << name << ": " << retry.answer.text;
        EXPECT_EQ(1u, copiesNamed(checkHost(), name, "after the wait time")) << name;
    }
}

// A creation from a template that an ended agent left noted (by hand here,
// in the note's own form) is undone at the next start by its marks: the one
// VM of its name, not a template, whose home is in the noted folder, that
// was not registered when it was noted, stopped and with the template's
// configuration. A VM that misses any mark stays (one a plain create made,
// one changed since), several that bear them all stay, a note whose time
// has passed deletes nothing, a creation whose copy is not there holds its
// name until its time has passed, and a line a kill cut short names nothing.
TEST_F(RestartAgent, ALeftCreationFromATemplateDeletesOnlyTheVmBearingEveryMark)
{
    const std::vector<SeededVm> seeded =
        seed({"golden", "template=1", "there-before", "a-template", "template=1", "elsewhere", "twice", "twice"});
    ASSERT_EQ(6u, seeded.size());
    const std::string sample = seeded[0].id;
    // A VM as the host's copy job leaves it (the template's copy made a VM
    // and named, nothing else of it changed).
    const auto copyAsTheJobMakesIt = [&](const std::string& name) {
        const EnvCall cloned = callOn("qxpsample_manager", "clone", {{"1010", bare(sample)}});
        EXPECT_EQ(0, cloned.answer.code) << cloned.answer.text;
        const std::vector<std::string> ids = childTexts(*cloned.answer.result, 1010);
        if (ids.size() != 1)
            return std::string();
        EXPECT_EQ(0, callOn("qxpsample_manager", "convert_to_vm", {{"1010", ids[0]}}).answer.code);
        EXPECT_EQ(0, call("set", {{"1866", ids[0]}, {"1185/" + element(QXL::QXLEnvConfig::ID_NAME), name}})
                         .answer.code);
        return bare(ids[0]);
    };
    const std::string nameOfCopy = "made-by-the-job";
    const std::string copy = copyAsTheJobMakesIt(nameOfCopy);
    ASSERT_FALSE(copy.empty());
    // VMs of noted names that are no copy of the template's (or no longer
    // known as one): one whose note's time has passed, one a plain create
    // made, one changed since it was made.
    ASSERT_FALSE(copyAsTheJobMakesIt("made-late").empty());
    ASSERT_EQ(0, call("create", {{"1185/" + element(QXL::QXLEnvConfig::ID_NAME), "made-plainly"}}).answer.code);
    const std::string changed = copyAsTheJobMakesIt("made-changed");
    ASSERT_FALSE(changed.empty());
    ASSERT_EQ(0, call("set", {{"1866", changed}, {"1185/" + element(QXP::QXPEnvConfig::ID_CPU_COUNT), "3"}})
                     .answer.code);

    const std::string folder = agent.file("state/local/vms");
    const std::time_t now = std::time(nullptr);
    const auto line = [&](int n, const std::string& name, const std::string& where, std::time_t deadline,
                          const std::vector<std::string>& before) {
        std::string text = "+5e1f0000-0000-4000-8000-00000000ab0" + std::string(1, "0123456789abcdef"[n]) + "\t" +
                           sample + "\t" +
                           std::to_string(deadline) + "\t" + QXL::base64Encode(where) + "\t" +
                           QXL::base64Encode(name) + "\t";
        for (size_t i = 0; i < before.size(); ++i)
            text += (i ? "," : "") + before[i];
        return text + "\n";
    };
    std::vector<std::string> all;  // what was registered before any creation
    for (const SeededVm& vm : seeded)
        all.push_back(vm.id);
    const std::vector<std::string> notBefore = {seeded[0].id};
    struct Case {
        std::string what;
        std::string name;
        std::string line;
        bool gone;
    };
    const std::vector<Case> cases = {
        {"every mark", nameOfCopy, line(0, nameOfCopy, folder, now + 3600, notBefore), true},
        {"registered before", "there-before", line(1, "there-before", folder, now + 3600, all), false},
        {"a template", "a-template", line(2, "a-template", folder, now + 3600, notBefore), false},
        {"another folder", "elsewhere", line(3, "elsewhere", folder + "/other", now + 3600, notBefore), false},
        {"two bear every mark", "twice", line(4, "twice", folder + "/", now + 3600, notBefore), false},
        {"its time passed", "made-late", line(8, "made-late", folder, now - 1, notBefore), false},
        {"a plain create's", "made-plainly", line(9, "made-plainly", folder, now + 3600, notBefore), false},
        {"changed since", "made-changed", line(10, "made-changed", folder, now + 3600, notBefore), false},
    };
    const std::string note = agent.file("plugins") + "/QXPBasicFunctionality/creations-under-way";
    client.reset();
    ASSERT_EQ(0, agent.stop()) << agent.log();
    {
        std::ofstream out(note, std::ios::binary | std::ios::trunc);
        for (const Case& test : cases)
            out << test.line;
        // A creation whose copy is not there, one whose time has passed, and
        // one whose line a kill cut short (it names nothing).
        const std::string cut = line(7, "cut", folder, now + 3600, notBefore);
        out << line(5, "held", folder, now + 3600, notBefore) << line(6, "past", folder, now - 1, notBefore)
            << cut.substr(0, cut.size() - 1);
        ASSERT_TRUE(out.good());
    }
    ASSERT_TRUE(agent.startByScript(kJobMs)) << agent.log();
    client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    const std::map<std::string, StoredVm> vms = checkHost();
    for (const Case& test : cases) {
        size_t named = 0;
        for (const auto& [id, vm] : vms)
            named += vm.setting("name") == test.name ? 1 : 0;
        EXPECT_EQ(test.gone ? 0u : test.name == "twice" ? 2u : 1u, named) << test.what;
    }
    EXPECT_EQ(0u, vms.count(copy));
    EXPECT_NE(std::string::npos, agent.log().find("Kept the Virtual Machine")) << "a kept VM is not logged";
    EXPECT_NE(std::string::npos, agent.log().find("passed its time at ")) << "a passed note is not logged";
    // The creation whose copy may still come holds its name; the others
    // hold none.
    const auto createNamed = [&](const std::string& name) {
        return call("create", {{"1185/" + element(QXL::QXLEnvConfig::ID_BASE_SAMPLE_ID), bare(sample)},
                               {"1185/" + element(QXL::QXLEnvConfig::ID_NAME), name}});
    };
    const EnvCall held = createNamed("held");
    EXPECT_NE(0, held.answer.code);
    EXPECT_NE(std::string::npos, held.answer.text.find("'held' may still be made")) << held.answer.text;
    for (const char* name : {"past", "cut", nameOfCopy.c_str()}) {
        const EnvCall again = createNamed(name);
        EXPECT_EQ(0, again.answer.code) << name << ": " << again.answer.text;
    }
    // Its time passed, the name is free again and the note names nothing.
    client.reset();
    ASSERT_EQ(0, agent.stop()) << agent.log();
    ASSERT_EQ(0, QXL::str2file(note, line(5, "held", folder, now - 1, notBefore)));
    ASSERT_TRUE(agent.startByScript(kJobMs)) << agent.log();
    client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
    const EnvCall freed = createNamed("held");
    EXPECT_EQ(0, freed.answer.code) << freed.answer.text;

    // While this agent's copy job for a name runs, a second create of that
    // name is refused; the first makes its VM.
    {
        Request first(agent.socket(), "qxpenvm", "create",
                      makeArgs({{"1185/" + element(QXL::QXLEnvConfig::ID_BASE_SAMPLE_ID), bare(sample)},
                                {"1185/" + element(QXL::QXLEnvConfig::ID_NAME), "at-once"}}));
        first.waitNotices(6, 30000);
        const EnvCall second = createNamed("at-once");
        EXPECT_NE(0, second.answer.code);
        EXPECT_NE(std::string::npos, second.answer.text.find("'at-once' is being created from a template"))
            << second.answer.text;
        first.join();
        EXPECT_TRUE(first.answered() && first.answer().code == 0) << first.answer().text;
    }
    size_t atOnce = 0;
    for (const auto& [id, vm] : checkHost())
        atOnce += vm.setting("name") == "at-once" ? 1 : 0;
    EXPECT_EQ(1u, atOnce);
    EXPECT_EQ("", PreparedAgent::text(note));
}

// A create from a template killed in its copy job, or where the job has
// registered the copy, leaves a note of the copy's marks. The user then
// makes a VM of that name with a plain create and puts a private value on
// it; neither a later create from a template (of another name) nor the next
// start deletes it: it is no copy of the template. A note whose copy never
// comes is dropped once its time has passed, with no request.
TEST_F(RestartAgent, ALeftCreationNeverDeletesAVmTheUserMadeUnderItsName)
{
    // A copy's note deletes nothing once its time has passed: long enough for
    // the restarts of a loaded machine.
    ASSERT_TRUE(setWaitTime("wait_clone", 30000));
    const std::vector<SeededVm> seeded = seed({"golden", "template=1"});
    ASSERT_EQ(1u, seeded.size());
    const std::string sample = bare(seeded[0].id);
    const auto fromTemplate = [&](const std::string& name) {
        return makeArgs({{"1185/" + element(QXL::QXLEnvConfig::ID_BASE_SAMPLE_ID), sample},
                         {"1185/" + element(QXL::QXLEnvConfig::ID_NAME), name}});
    };
    const auto idsNamed = [&](const std::string& name) {
        std::vector<std::string> ids;
        for (const auto& [id, vm] : checkHost())
            if (vm.setting("name") == name)
                ids.push_back(id);
        return ids;
    };
    const std::string note = agent.file("plugins") + "/QXPBasicFunctionality/creations-under-way";
    for (const bool atTheCopy : {false, true}) {
        const std::string name = atTheCopy ? "mine-at-the-copy" : "mine-in-the-job";
        SCOPED_TRACE(name);
        if (atTheCopy)
            ASSERT_TRUE(killAtTheCopy("qxpenvm", "create", fromTemplate(name)));
        else
            EXPECT_FALSE(killDuring("create", fromTemplate(name), {8, 50}));
        EXPECT_EQ(std::vector<std::string>{}, idsNamed(name)) << "the copy is left";
        const EnvCall mine = call("create", {{"1185/" + element(QXL::QXLEnvConfig::ID_NAME), name}});
        ASSERT_EQ(0, mine.answer.code) << mine.answer.text;
        const std::vector<std::string> made = idsNamed(name);
        ASSERT_EQ(1u, made.size());
        ASSERT_EQ(0, call("put_private", {{"1866", made[0]}, {"1026", "own"}, {"1018#b64", "the user's own"}})
                         .answer.code);
        const EnvCall other = callOn("qxpenvm", "create", {{"1185/" + element(QXL::QXLEnvConfig::ID_BASE_SAMPLE_ID), sample},
                                                         {"1185/" + element(QXL::QXLEnvConfig::ID_NAME), "other-" + name}});
        EXPECT_EQ(0, other.answer.code) << other.answer.text;
        client.reset();
        ASSERT_EQ(0, agent.stop()) << agent.log();
        ASSERT_TRUE(agent.startByScript(kJobMs)) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
        EXPECT_EQ(made, idsNamed(name)) << "the user's VM was deleted";
        const EnvCall own = call("get_private", {{"1866", made[0]}, {"1026", "own"}});
        EXPECT_EQ(0, own.answer.code) << own.answer.text;
        EXPECT_NE(std::string::npos, own.answer.result->toString().find(QXL::base64Encode("the user's own")))
            << own.answer.result->toString();
        EXPECT_EQ("", PreparedAgent::text(note)) << "a note is left";
    }
    EXPECT_NE(std::string::npos, agent.log().find("its configuration is not its source's")) << "no VM kept by its mark";

    // A copy job killed before its copy, with nothing made under its name
    // since: once its time has passed the note goes, without any request.
    const int waitCloneMs = 10000;
    ASSERT_TRUE(setWaitTime("wait_clone", waitCloneMs));
    client.reset();
    ASSERT_EQ(0, agent.stop()) << agent.log();
    ASSERT_TRUE(agent.startByScript(kJobMs)) << agent.log();
    EXPECT_FALSE(killDuring("create", fromTemplate("never-made"), {8, 50}));
    client.reset();  // no request until the note is gone
    if (PreparedAgent::text(note).find(QXL::base64Encode("never-made")) == std::string::npos)
        std::cout << "the restart took longer than the note's time: the start dropped it\n";
    for (int i = 0; i < (waitCloneMs + 5000) / 100 && PreparedAgent::text(note) != ""; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ("", PreparedAgent::text(note));
    EXPECT_NE(std::string::npos, agent.log().find("An unfinished creation of 'never-made' from ")) << agent.log();
    client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
}

// Each copy job of a request killed where the host has registered its copy
// (a create from a template, the template manager's clone and
// clone_to_sample, the relocator's clone): the next start deletes the copy
// by the marks noted before the job, leaving no folder, and a retry makes
// one copy under the same name (no "(2)").
TEST_F(RestartAgent, EveryCopyJobKilledAtItsCopysRegistrationLeavesNoCopy)
{
    const std::vector<SeededVm> seeded = seed({"golden", "template=1", "source"}, true);
    ASSERT_EQ(2u, seeded.size());
    const std::string golden = bare(seeded[0].id), source = bare(seeded[1].id);
    const auto relocated = [&] {
        MessageSP args = makeArgs({{"1866", source}, {"1259", "1"}, {"1260/name", "relocated"}});
        QXL::QXLMessageIterator it(args.get());
        EXPECT_EQ(0, it.enterChild(1260));
        it.setTypeName(QXP::QXPTypesNamespace, "migrator_clone_optionsType");
        return args;
    };
    struct Path {
        const char* target;
        const char* command;
        std::function<MessageSP()> args;
        std::string copyName;
    } const paths[] = {
        {"qxpenvm", "create",
         [&] {
             return makeArgs({{"1185/" + element(QXL::QXLEnvConfig::ID_BASE_SAMPLE_ID), golden},
                              {"1185/" + element(QXL::QXLEnvConfig::ID_NAME), "made"}});
         },
         "made"},
        {"qxpsample_manager", "clone", [&] { return makeArgs({{"1010", golden}}); }, "Clone of golden"},
        {"qxpsample_manager", "clone_to_sample", [&] { return makeArgs({{"1866", source}, {"1152", ""}}); },
         "Template of source"},
        {"qxprelocator", "clone", relocated, "relocated"},
    };
    const std::map<std::string, StoredVm> before = checkHost();
    const auto named = [](const std::map<std::string, StoredVm>& vms, const std::string& prefix) {
        std::vector<std::string> names;
        for (const auto& [id, vm] : vms)
            if (vm.setting("name").rfind(prefix, 0) == 0)
                names.push_back(vm.setting("name"));
        return names;
    };
    size_t deleted = 0;
    for (const Path& path : paths) {
        SCOPED_TRACE(std::string(path.target) + " " + path.command);
        ASSERT_TRUE(killAtTheCopy(path.target, path.command, path.args())) << "the agent did not end at the point";
        const std::map<std::string, StoredVm> vms = checkHost();
        EXPECT_EQ(std::vector<std::string>{}, named(vms, path.copyName)) << "the copy is left";
        for (const auto& [id, vm] : before)
            EXPECT_EQ(1u, vms.count(id)) << id << " was removed";
        EXPECT_EQ(std::vector<std::string>(), foldersOfNoVm(vms, path.copyName));
        const std::string log = agent.log();
        size_t now = 0;
        for (size_t at = log.find("Deleted the copy "); at != std::string::npos; at = log.find("Deleted the copy ", at + 1))
            ++now;
        EXPECT_EQ(deleted + 1, now) << "the copy was not deleted by its marks";
        deleted = now;
        const EnvCall retry = callOperator(*client, path.target, path.command, path.args());
        EXPECT_EQ(0, retry.answer.code) << retry.answer.text;
        EXPECT_EQ(std::vector<std::string>{path.copyName}, named(checkHost(), path.copyName));
    }
}

// A template whose disk holds random bytes is cloned by the template
// manager while the agent is killed: after the restart the template is
// unchanged, and the clone is either gone with its folder or a whole
// template whose disk holds the template's bytes.
TEST_F(RestartAgent, TemplateCloneIsWholeOrAbsentAfterAKill)
{
    // A clone killed before its copy holds its name until the template's
    // wait time has passed (then its note goes): short here, and long enough
    // for the restarts of a loaded machine.
    const int waitTemplateMs = 15000;
    ASSERT_TRUE(setWaitTime("wait_create_template", waitTemplateMs));
    const std::vector<SeededVm> seeded = seed({"golden", "template=1"}, true);
    ASSERT_EQ(1u, seeded.size());
    const std::string sample = bare(seeded[0].id);
    std::map<std::string, StoredVm> before = checkHost();
    ASSERT_TRUE(before.count(sample));
    const std::string bundle = before[sample].bundle;
    const std::vector<std::string> images = before[sample].diskImages();
    ASSERT_EQ(1u, images.size());
    ASSERT_EQ(0, QXL::str2file(images[0], randomBytes(8u << 20)));
    const std::string config = PreparedAgent::text(bundle + "/config.tvs");
    const std::string disk = PreparedAgent::text(images[0]);

    size_t clones = 0;
    for (size_t i = 0; i < kPoints.size(); ++i) {
        const std::string when = describe(kPoints[i]);
        const bool answered = killDuring("qxpsample_manager", "clone", makeArgs({{"1010", sample}}), kPoints[i]);
        const std::map<std::string, StoredVm> vms = checkHost();
        ASSERT_TRUE(vms.count(sample)) << when;
        EXPECT_EQ(config, PreparedAgent::text(bundle + "/config.tvs")) << when;
        EXPECT_EQ(disk, PreparedAgent::text(images[0])) << when;
        size_t found = 0;
        for (const auto& [id, vm] : vms) {
            if (vm.setting("name").rfind("Clone of golden", 0) != 0)
                continue;
            ++found;
            EXPECT_EQ("1", vm.setting("template")) << vm.bundle << ", " << when;
            const std::vector<std::string> copied = vm.diskImages();
            ASSERT_EQ(1u, copied.size()) << vm.bundle << " without its disk, " << when;
            EXPECT_NE(images[0], copied[0]) << vm.bundle << " uses the template's disk";
            EXPECT_TRUE(PreparedAgent::text(copied[0]) == disk) << copied[0] << " differs, " << when;
        }
        // Each kill adds one whole clone or none, and an answered one is there.
        EXPECT_LE(clones, found) << when;
        EXPECT_GE(clones + 1, found) << when;
        if (answered) {
            EXPECT_EQ(clones + 1, found) << "an answered clone is missing, " << when;
        }
        std::cout << found << " clones after it\n";
        clones = found;
        EXPECT_EQ(std::vector<std::string>(), foldersOfNoVm(vms, "Clone of")) << when;
    }
    // The notes of the clones killed before their copy go once their time
    // has passed, with no request (the agent's own files are compared as
    // the test ends).
    const std::string note = agent.file("plugins") + "/QXPBasicFunctionality/creations-under-way";
    for (int i = 0; i < (waitTemplateMs + 5000) / 100 && PreparedAgent::text(note) != ""; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ("", PreparedAgent::text(note));
}

// A VM whose disk holds random bytes is backed up, then changed (another
// name, other bytes on its disk) and restored from the backup while the
// agent is killed: after the restart the VM is registered and either as it
// was before the restore or as it was backed up (its stored configuration
// and its disk's bytes), no restore's files are left, and a retry restores it.
TEST_F(RestartAgent, RestoreLeavesTheVmAsItWasOrAsBackedUpAfterAKill)
{
    const std::vector<SeededVm> seeded = seed({"restored"}, true);
    ASSERT_EQ(1u, seeded.size());
    const std::string id = bare(seeded[0].id);
    const std::map<std::string, StoredVm> seededVms = checkHost();
    ASSERT_TRUE(seededVms.count(id));
    const std::vector<std::string> images = seededVms.at(id).diskImages();
    ASSERT_EQ(1u, images.size());
    const std::string disk = images[0];
    const size_t diskSize = 24u << 20;  // the restore's transfer reports many steps
    ASSERT_EQ(0, QXL::str2file(disk, randomBytes(diskSize)));

    // What a VM is, as far as a restore goes: its stored settings and its disk.
    struct Content {
        std::map<std::string, std::string> settings;
        std::string disk;
        bool operator==(const Content& o) const { return settings == o.settings && disk == o.disk; }
    };
    const auto contentNow = [&](const std::map<std::string, StoredVm>& vms) {
        Content c;
        if (vms.count(id))
            c.settings = vms.at(id).settings;
        c.disk = PreparedAgent::text(disk);
        return c;
    };

    const EnvCall made = callOn("qxlbackupctl", "backup", {{"1866", id}});
    ASSERT_EQ(0, made.answer.code) << made.answer.text;
    const Content backedUp = contentNow(checkHost());
    ASSERT_EQ(diskSize, backedUp.disk.size());
    std::string backupId;
    const EnvCall listed = callOn("qxpbackupm", "list", {});
    ASSERT_EQ(0, listed.answer.code) << listed.answer.text;
    {
        QXL::QXLMessageIterator it(listed.answer.result.get());
        for (int found = it.enterChild(1006); found == 0; found = it.enterNextSibling(1006)) {
            QXL::QXLBackup record;
            if (QXL::QXLBackup::Reader()(it, record) == 0 && record.name.rfind(id + "@", 0) == 0)
                backupId = record.name;
        }
    }
    ASSERT_FALSE(backupId.empty()) << "the backup is not listed: " << listed.answer.result->toString();

    // The restore reports its start, its stages and each tenth of its
    // transfer: killed before, within and after the transfer.
    const std::vector<KillPoint> points = {{0, 30}, {3, 0}, {12, 0}, {24, 0}, {28, 0}, {1, 2500}};
    for (size_t i = 0; i < points.size(); ++i) {
        // Changed since the backup.
        const EnvCall renamed =
            call("set", {{"1866", id}, {"1185/" + element(QXL::QXLEnvConfig::ID_NAME), "changed-" + std::to_string(i)}});
        ASSERT_EQ(0, renamed.answer.code) << renamed.answer.text;
        ASSERT_EQ(0, QXL::str2file(disk, randomBytes(diskSize)));
        const Content changed = contentNow(checkHost());
        ASSERT_FALSE(changed.settings == backedUp.settings);

        const bool answered = killDuring("qxlbackupctl", "restore", makeArgs({{"1979", backupId}}), points[i]);
        const std::map<std::string, StoredVm> vms = checkHost();
        ASSERT_TRUE(vms.count(id)) << "the VM is gone, " << describe(points[i]);
        const Content now = contentNow(vms);
        const bool restored = now == backedUp;
        EXPECT_TRUE(restored || now == changed)
            << "the VM is neither as before the restore nor as backed up, " << describe(points[i]) << ": name '"
            << vms.at(id).setting("name") << "', disk "
            << (now.disk == backedUp.disk ? "as backed up" : now.disk == changed.disk ? "as before" : "other");
        std::cout << "restore " << describe(points[i]) << ": the VM " << (restored ? "as backed up" : "as before")
                  << "\n";
        if (answered) {
            EXPECT_TRUE(restored) << "answered as restored, " << describe(points[i]);
        }
        EXPECT_EQ(std::vector<std::string>(), foldersOfNoVm(vms, ".restore-")) << describe(points[i]);

        const EnvCall retry = callOn("qxlbackupctl", "restore", {{"1979", backupId}});
        EXPECT_EQ(0, retry.answer.code) << retry.answer.text << ", " << describe(points[i]);
        EXPECT_TRUE(backedUp == contentNow(checkHost())) << "a retry did not restore the VM, " << describe(points[i]);
    }
}

TEST_F(RestartAgent, SetChangesAllOrNothingAfterAKill)
{
    const std::vector<SeededVm> seeded = seedOnePerPoint("changed-");
    ASSERT_EQ(kPoints.size(), seeded.size());
    const std::map<std::string, StoredVm> before = checkHost();

    for (size_t i = 0; i < kPoints.size(); ++i) {
        const std::string id = bare(seeded[i].id);
        ASSERT_TRUE(before.count(id));
        const StoredVm& old = before.at(id);
        const std::string newName = "renamed-" + std::to_string(i);
        const std::string cpus = "3", memory = "768";
        ASSERT_NE(cpus, old.setting("cpu_count"));
        ASSERT_NE(memory, old.setting("ram"));
        const std::string config = "1185/";
        const bool answered = killDuring(
            "set",
            configArgs({{"1866", id},
                        {config + element(QXL::QXLEnvConfig::ID_NAME), newName},
                        {config + element(QXP::QXPEnvConfig::ID_CPU_COUNT), cpus},
                        {config + element(QXP::QXPEnvConfig::ID_MEMORY_SIZE), memory}},
                       "added.hdd"),
            kPoints[i]);
        const std::map<std::string, StoredVm> vms = checkHost();
        ASSERT_TRUE(vms.count(id)) << describe(kPoints[i]);
        const StoredVm& now = vms.at(id);
        const bool changed = now.setting("name") == newName;
        if (answered) {
            EXPECT_TRUE(changed) << "answered as set, " << describe(kPoints[i]);
        }
        EXPECT_EQ(changed ? newName : old.setting("name"), now.setting("name"));
        EXPECT_EQ(changed ? cpus : old.setting("cpu_count"), now.setting("cpu_count")) << describe(kPoints[i]);
        EXPECT_EQ(changed ? memory : old.setting("ram"), now.setting("ram")) << describe(kPoints[i]);
        EXPECT_EQ(changed ? 1u : 0u, now.diskImages().size()) << describe(kPoints[i]);
        for (const std::string& image : now.diskImages())
            EXPECT_TRUE(std::filesystem::is_regular_file(image)) << image;
        if (!changed) {
            EXPECT_EQ(old.settings, now.settings) << describe(kPoints[i]);
        }
    }
}

TEST_F(RestartAgent, StartLeavesASettledVmAfterAKill)
{
    const std::vector<SeededVm> seeded = seedOnePerPoint("started-");
    ASSERT_EQ(kPoints.size(), seeded.size());

    for (size_t i = 0; i < kPoints.size(); ++i) {
        const std::string id = bare(seeded[i].id);
        const bool answered = killDuring("start", makeArgs({{"1866", id}}), kPoints[i]);
        const std::map<std::string, StoredVm> vms = checkHost();
        ASSERT_TRUE(vms.count(id)) << describe(kPoints[i]);
        const std::string state = vms.at(id).run.at("state");
        const std::string stopped = std::to_string(VMS_STOPPED), running = std::to_string(VMS_RUNNING);
        EXPECT_TRUE(state == stopped || state == running) << "state " << state << ", " << describe(kPoints[i]);
        if (answered) {
            EXPECT_EQ(running, state) << "answered as started, " << describe(kPoints[i]);
        }
        // The agent takes the VM on from there.
        const EnvCall start = call("start", {{"1866", id}});
        if (state == stopped) {
            EXPECT_EQ(0, start.answer.code) << start.answer.text;
        }
        EXPECT_EQ(0, call("stop", {{"1866", id}, {"1152!", ""}}).answer.code) << describe(kPoints[i]);
    }
}

TEST_F(RestartAgent, SnapshotIsWholeOrAbsentAfterAKill)
{
    const std::vector<SeededVm> seeded = seed({"snapped"});
    ASSERT_EQ(1u, seeded.size());
    const std::string id = bare(seeded[0].id);
    ASSERT_EQ(0, call("create_snapshot", {{"1866", id}, {"1026", "first"}, {"1496", "before any kill"}}).answer.code);
    std::vector<std::string> expected = {"first"};

    // The request reports no percentages of its own: it is killed at times
    // spread over its host job and after its end.
    const std::vector<KillPoint> points = {{0, 100}, {0, 400}, {0, 700}, {0, 950}, {0, 2000}};
    for (size_t i = 0; i < points.size(); ++i) {
        const std::string name = "snap-" + std::to_string(i);
        const bool answered = killDuring(
            "create_snapshot", makeArgs({{"1866", id}, {"1026", name}, {"1496", "taken while killed"}}), points[i]);
        const std::map<std::string, StoredVm> vms = checkHost();
        ASSERT_TRUE(vms.count(id)) << describe(points[i]);
        const std::vector<std::string>& now = vms.at(id).snapshots;
        std::vector<std::string> taken = expected;
        taken.push_back(name);
        EXPECT_TRUE(now == expected || now == taken) << describe(points[i]);
        if (answered) {
            EXPECT_EQ(taken, now) << "answered as taken, " << describe(points[i]);
        }
        if (now == taken)
            expected = taken;
        const EnvCall tree = call("get_snapshot_tree", {{"1866", id}});
        EXPECT_EQ(0, tree.answer.code) << tree.answer.text;
        std::string text;
        std::unique_ptr<QXL::QXLMessageIterator> it(tree.answer.result->createIterator());
        EXPECT_EQ(0, it->getValueBase64(text, std::string("snapshot_tree")));
        for (const std::string& snapshot : expected)
            EXPECT_NE(std::string::npos, text.find("\"" + snapshot + "\"")) << snapshot << " not in " << text;
    }
}

// A large private file is replaced while the agent is killed the moment the
// file on disk is no longer the whole old one (its replacement under way).
TEST_F(RestartAgent, PrivateFileIsOldOrNewAfterAKill)
{
    const std::map<std::string, StoredVm> vms = checkHost();
    const std::string path = vms.at(keeper).bundle + "/blob";
    const size_t size = 8u << 20;
    ASSERT_EQ(0, call("put_private", {{"1866", keeper}, {"1026", "blob"}, {"1018#b64", std::string(size, 'a')}})
                     .answer.code);
    ASSERT_EQ(std::string(size, 'a'), PreparedAgent::text(path));
    char last = 'a';
    for (char next : {'b', 'c', 'd'}) {
        client.reset();
        bool killed = false;
        {
            Request request(agent.socket(), "qxpenvm", "put_private",
                            makeArgs({{"1866", keeper}, {"1026", "blob"}, {"1018#b64", std::string(size, next)}}));
            // Watches the file until it is cut short or the request ended.
            bool cut = false;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!cut && !request.done() && std::chrono::steady_clock::now() < until) {
                struct stat st {};
                cut = ::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) != size;
            }
            killed = agent.kill();
            request.join();
            std::cout << "put_private killed " << (cut ? "while the file was cut short" : "after the request")
                      << ": " << (request.answered() ? "answered" : "no answer") << "\n";
        }
        EXPECT_TRUE(killed);
        ASSERT_TRUE(agent.startByScript(kJobMs)) << agent.log();
        client.reset(new QXLAgent::QXLAgentClient(agent.socket()));
        checkHost();
        const std::string content = PreparedAgent::text(path);
        const bool old = content == std::string(size, last), replaced = content == std::string(size, next);
        EXPECT_TRUE(old || replaced) << "private file of " << content.size() << " bytes, starting with '"
                                     << content.substr(0, 1) << "'";
        if (replaced)
            last = next;
    }
}

}  // namespace

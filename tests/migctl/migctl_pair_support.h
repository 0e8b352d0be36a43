// What the two-agent migration tests and benchmark share: the "migrate_v2v"
// request, the account configuration, and readers of qxlctl's output and of a
// simulated host's state.
#pragma once

#include "../agent/agent_pair.h"

#include <QXPFunctionality/QXPMigrator.h>

#include <QXL/QXLMessage.h>
#include <QXL/QXLMessageIterator.h>
#include <QXL/QXLTransferTypes.h>
#include <QXL/QXLUtils.h>
#include <QXL/QXLWriterTemplates.h>
#include <QXLAgent/QXLAgentAccounts.h>
#include <QXLAgent/QXLAgentKeys.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <memory>
#include <sstream>
#include <vector>
#include <regex>
#include <functional>
#include <string>
#include <thread>

namespace migctltest {

inline std::shared_ptr<QXL::QXLMessage> newMessage()
{
    QXL::QXLMessage* message = QXL::QXLMessage::getFactory()->createNew();
    message->init(0);
    return std::shared_ptr<QXL::QXLMessage>(message, [](QXL::QXLMessage* m) { m->destroy(); });
}

// The text of the answer element name ("" when absent).
inline std::string element(const std::string& answer, const std::string& name)
{
    std::smatch m;
    return std::regex_search(answer, m, std::regex("<e name=\"" + name + "\">([^<]*)</e>")) ? m[1].str() : "";
}

inline std::string readFile(const std::string& path)
{
    std::string text;
    QXL::file2str(path, text);
    return text;
}

// The VM bundles of the local server of a simulated host's state.
inline std::vector<std::string> bundles(const std::string& stateDir)
{
    std::vector<std::string> found;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(stateDir + "/local/vms", ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().extension() == ".tvm")
            found.push_back(it->path().string());
    return found;
}

// Milliseconds since the epoch of the last log line of path containing text
// (local time "YYYY-MM-DD HH:MM:SS.mmm" at the line's start); -1 when none.
inline double logTime(const std::string& path, const std::string& text)
{
    std::istringstream lines(readFile(path));
    std::string found;
    for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos)
            found = line;
    std::tm tm{};
    int ms = 0;
    if (found.size() < 23 || std::sscanf(found.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                         &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm)) * 1000.0 + ms;
}

inline double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The 1 GiB disk image of random data that writeRandomImage writes, made a
// mebibyte at a time and handed to visit, which says whether to go on; false
// when visit stopped it. A check of the image regenerates it rather than
// holding a copy: a gibibyte read into a string costs a minute of CPU under
// the sanitizers, most of it faulting in fresh memory.
inline bool eachRandomImageBlock(const std::function<bool(const char*, size_t)>& visit)
{
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(1 << 17);
    for (int i = 0; i < 1024; ++i) {
        for (uint64_t& word : block)
            word = random();
        if (!visit(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t)))
            return false;
    }
    return true;
}

// Writes the random image at path (a sparse image would let a transfer skip
// its holes); false when it can't be written.
inline bool writeRandomImage(const std::string& path)
{
    std::ofstream image(path, std::ios::binary);
    eachRandomImageBlock([&](const char* bytes, size_t size) {
        return static_cast<bool>(image.write(bytes, static_cast<std::streamsize>(size)));
    });
    image.close();
    return static_cast<bool>(image);
}

// Whether the file at path holds exactly the random image, no byte more or less.
inline bool holdsRandomImage(const std::string& path)
{
    std::ifstream image(path, std::ios::binary);
    std::vector<char> read;
    const bool same = eachRandomImageBlock([&](const char* bytes, size_t size) {
        read.resize(size);
        return image.read(read.data(), static_cast<std::streamsize>(size)) && std::memcmp(read.data(), bytes, size) == 0;
    });
    return same && image.peek() == std::ifstream::traits_type::eof();
}

// Prepares pair, seeds node a's host with tvlsim-seed and seedArgs (options,
// then the VM names) and starts both agents: empty, with ids the seeded VM
// ids in the order named, or what failed. beforeStart (when given) runs
// after prepare, as for grants that name other nodes.
inline std::string prepareSeedAndStart(agenttest::AgentPair& pair, const std::vector<std::string>& seedArgs,
                                       size_t count, std::vector<std::string>& ids,
                                       const std::function<bool()>& beforeStart = nullptr)
{
    if (!pair.prepare())
        return "prepare: " + pair.why();
    if (beforeStart && !beforeStart())
        return "configure: " + pair.why();
    agenttest::AgentPair::Node& a = pair.a();
    std::vector<std::string> args = {TVLSIM_SEED_BINARY};
    for (const std::string& arg : seedArgs)
        args.push_back(arg == "STATE" ? a.stateDir() : arg);
    const pid_t seed = pair.spawnIn(a, args, a.file("seed.out"));
    if (pair.waitFor(seed) != 0)
        return "seed: " + readFile(a.file("seed.out"));
    std::istringstream seeded(readFile(a.file("seed.out")));
    for (std::string line; std::getline(seeded, line);)
        if (!line.empty())
            ids.push_back(line.substr(0, line.find(' ')));
    if (ids.size() != count)
        return "seeded: " + readFile(a.file("seed.out"));
    if (!pair.start())
        return "start: " + pair.why();
    std::cout << "harness network: " << pair.modeName() << std::endl;
    return std::string();
}

// Holds node n's event loop (the agent test plug-in's "holdloop") until the
// guard goes: its own reads (host events, collector ticks) would otherwise
// take the calls a failure of its simulated host counts. Null (a test
// failure added) when the loop was never held.
struct LoopHeld {
    std::string until;
    ~LoopHeld() { QXL::str2file(until, "free"); }
};
inline std::unique_ptr<LoopHeld> holdLoop(agenttest::AgentPair& pair, agenttest::AgentPair::Node& n)
{
    // Files of this hold's own: an earlier hold may not have seen its free yet.
    static int holds = 0;
    const std::string number = std::to_string(++holds);
    const std::string held = n.file("loop-held-" + number), until = n.file("loop-free-" + number);
    std::string out;
    EXPECT_EQ(0, pair.ctl(n, {"agent_test", "holdloop", "held=" + held, "until=" + until}, &out)) << out;
    std::unique_ptr<LoopHeld> guard(new LoopHeld{until});
    struct stat st;
    for (int i = 0; i < 3000 && ::stat(held.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::stat(held.c_str(), &st) != 0) {
        ADD_FAILURE() << "the event loop was never held";
        return nullptr;
    }
    return guard;
}

// /agent elements: 4 workers and the account "operator" with password
// (empty text when the hash can't be made).
inline std::string withAccount(const std::string& password)
{
    std::string hash;
    if (QXLAgent::QXLAgentAccounts::hashPassword(password, hash) != 0)
        return std::string();
    return "<e name=\"workers\">4</e><e name=\"accounts\"><e name=\"account\"><e name=\"name\">operator</e>" +
           QXLAgent::configElement("hash", hash) + "</e></e>";
}

// "qxprelocator" "migrate_v2v" of the VM id to address as user/password;
// options with mode (-1: not given) and the second flag when either is set.
inline std::shared_ptr<QXL::QXLMessage> migrateRequest(const std::string& id, const std::string& address,
                                                        const std::string& user, const std::string& password,
                                                        int mode, bool second)
{
    std::shared_ptr<QXL::QXLMessage> message = newMessage();
    message->setHeader("target", "qxprelocator");
    message->setHeader("command", "migrate_v2v");
    QXL::QXLMessageIterator it(message.get());
    QXL::QXLEID eid;
    QXL::QXLConnectionInfo connection;
    connection.address = address;
    connection.credentials.name.set(user);
    connection.password = password;
    if (eid.fromString(id) != 0 || it.putObj(eid, 1899) != 0 || it.putObj(connection, 1652) != 0)
        return nullptr;
    if (mode >= 0 || second) {
        boost::shared_ptr<QXL::QXLV2VMigrateOptions> options(new QXP::QXPV2VMigrateOptions);
        if (mode >= 0)
            options->mode.set(mode);
        if (second)
            options->flag2.set(true);
        if (it.putObject(options, QXL::QXLWriterID(QXL::QXLWriterDerived<QXL::QXLV2VMigrateOptions>(), 1260), 0) != 0)
            return nullptr;
    }
    return message;
}

// qxlctl against node n with message in a request file of mode 0600 (it may
// hold a password), removed afterwards: qxlctl's exit code and output.
inline int sendFile(agenttest::AgentPair& pair, agenttest::AgentPair::Node& n, const QXL::QXLMessage& message,
                    std::string* out)
{
    static int requests = 0;
    const std::string file = n.file("request-" + std::to_string(++requests) + ".xml");
    const mode_t old = ::umask(0077);
    const int written = QXL::str2file(file, message.toString());
    ::umask(old);
    if (written != 0)
        return -1;
    const int code = pair.ctl(n, {"--xml", file}, out, 300);
    ::unlink(file.c_str());
    return code;
}

// Whether a VM's record (the answer of "get_info") shows it running: its
// status (3) has the state (1) 6. qxlctl may follow an element with a
// comment naming it.
inline bool running(const std::string& info)
{
    return std::regex_search(info,
                             std::regex("<e id=\"3\"[^>]*>\\s*(<!--[^>]*-->\\s*)?<e id=\"1\"[^>]*>6</e>"));
}

// The first place where the percentages qxlctl printed (its "progress N% text"
// lines, in the order the client received them) go backwards, as "75% then
// 37%"; empty when they never do. A request's next job starts again at 0 or
// reports under another text; a notice without a percentage is skipped.
inline std::string progressGoingBack(const std::string& printed)
{
    static const std::regex line("^progress (-?[0-9]+)% (.*)$");
    std::istringstream in(printed);
    std::string text;
    int previous = -1;
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line))
            continue;
        const int percent = std::stoi(m[1].str());
        if (percent < 0)
            continue;
        if (m[2].str() != text || percent == 0) {
            text = m[2].str();
            previous = percent;
            continue;
        }
        if (percent < previous)
            return std::to_string(previous) + "% then " + std::to_string(percent) + "% (" + text + ")";
        previous = percent;
    }
    return std::string();
}

}  // namespace migctltest

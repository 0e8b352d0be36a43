// The configuration operator "qxp_conf" in a running qxlagent, seen by a
// subscribed client (qxlctl --follow): server events injected from several of
// the simulated host's threads become environment configuration and status
// events and "Talvane Server" alerts, the environment cache follows (guest
// authentication through the agent host finds the VMs), a lost and regained
// server is reported, and the agent stops cleanly while events flow.
#include "events_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

using namespace eventstest;

namespace {

const QXL::QXLEnvStatus ABSENT(1, 0), STOPPED(3, 0), RUNNING(6, 0);
const std::string RUNNING_STATE = std::to_string(0x30000004), STOPPED_STATE = std::to_string(0x30000001);

std::vector<Record> of(const std::vector<Record>& records, Record::Kind kind, const std::string& vm) {
    std::vector<Record> picked;
    for (const Record& record : records)
        if (record.kind == kind && record.vm == vm)
            picked.push_back(record);
    return picked;
}

// The VMs as the agent's environment manager reads them now: id -> record.
std::map<std::string, QXL::QXLEnvSP> serverView(EventsAgent& agent) {
    std::map<std::string, QXL::QXLEnvSP> view;
    const Outcome info = agent.ctl({"qxpenvm", "get_info", "1185="});
    const size_t at = info.out.find("<?xml");
    if (info.exitCode != 0 || at == std::string::npos)
        return view;
    QXL::auto_destroy<QXL::QXLMessage> msg(QXL::QXLMessage::getFactory()->createNew());
    if (msg->load(info.out.substr(at), 0) != 0)
        return view;
    QXL::QXLMessageIterator it(msg.get());
    for (int found = it.enterChild(1624); found == 0; found = it.enterNextSibling(1624)) {
        QXL::QXLEnvSP env;
        if (QXL::QXLReaderDerived<QXL::QXLEnv>(true)(it, env) == 0 && env)
            view[env->getEID().toString()] = env;
    }
    return view;
}

std::string nameOf(const QXL::QXLEnv& env) {
    QXL::QXLOptionalProperty<std::string> name;
    return env.getConfig() && env.getConfig()->getName(name) == 0 && name.isSpecified() ? name.get() : "";
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Starts a request (the test plug-in's holdgate) that holds the VM's change
// gate, as a long request on the VM holds it, until the file `until` exists;
// true once the gate is held. Finish `hold` with the agent's finish().
bool holdGate(EventsAgent& agent, const std::string& vm, const std::string& until,
              std::pair<pid_t, std::string>& hold) {
    const std::string held = agent.dir().file("held");
    hold = agent.startCtl({"agent_test", "holdgate", "vm=" + vm, "held=" + held, "until=" + until});
    struct stat st;
    for (int i = 0; i < 6000 && ::stat(held.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ::stat(held.c_str(), &st) == 0;
}

void ok(EventsAgent& agent, const std::vector<std::string>& args) {
    const Outcome outcome = agent.ctl(args);
    ASSERT_EQ(0, outcome.exitCode) << outcome.out;
}

}  // namespace

class ConfigurationEvents : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(agent.dir().path().empty());
        ids = agent.seed({"web-01", "db-01", "build-01"});
        ASSERT_EQ(3u, ids.size());
        ASSERT_TRUE(agent.start());
        // The first connection reports every VM as new, then the connection.
        ASSERT_TRUE(agent.waitFor([](const std::vector<Record>& r) {
            return countIf(r, [](const Record& x) { return isAlert(x, CONNECTED); }) == 1;
        })) << agent.log();
    }

    // Sends a marker alert and waits until it arrives: every event queued
    // before it has been handled by then (the event loop keeps their order).
    void settle(size_t connectedSoFar) {
        ok(agent, {"agent_test", "simidle"});
        ok(agent, {"agent_test", "simevent", "type=100402"});
        ASSERT_TRUE(agent.waitFor([&](const std::vector<Record>& r) {
            return countIf(r, [](const Record& x) { return isAlert(x, CONNECTED); }) == connectedSoFar + 1;
        })) << agent.log();
    }

    void TearDown() override {
        if (HasFailure())
            std::cerr << "The agent's log:\n" << agent.log() << std::endl;
    }

    EventsAgent agent;
    std::vector<std::string> ids;
};

TEST_F(ConfigurationEvents, InjectedServerEventsReachTheSubscriberAndNothingIsLost) {
    const std::vector<Record> first = agent.records();
    for (const std::string& id : ids) {
        const std::vector<Record> configs = of(first, Record::CONFIG, bare(id));
        const std::vector<Record> statuses = of(first, Record::STATUS, bare(id));
        ASSERT_EQ(1u, configs.size()) << id;
        ASSERT_EQ(1u, statuses.size()) << id;
        EXPECT_EQ(ABSENT, statuses[0].prev);
        EXPECT_EQ(STOPPED, statuses[0].cur);
    }
    EXPECT_EQ(1u, countIf(first, [](const Record& x) { return x.kind == Record::BACKUP; }));

    // A VM appears; the host tells it from several threads at once.
    const std::string app = "{4a1f0c2e-6b7d-4e8f-9a0b-1c2d3e4f5a6b}";
    ok(agent, {"agent_test", "simvm", "action=add", "vm=" + app, "name=app-04"});
    ok(agent, {"agent_test", "simevent", "type=100014", "vm=" + app, "threads=4", "count=5"});
    // Only its configuration changes (memory), events from several threads.
    ok(agent, {"agent_test", "simvm", "action=setting", "vm=" + ids[0], "key=ram", "value=2048"});
    ok(agent, {"agent_test", "simevent", "type=100001", "vm=" + ids[0], "threads=4", "count=5"});
    // Its state flips while events about it come from several threads.
    for (int i = 0; i < 6; ++i) {
        ok(agent, {"agent_test", "simvm", "action=state", "vm=" + ids[1],
                   "state=" + (i % 2 == 0 ? RUNNING_STATE : STOPPED_STATE)});
        ok(agent, {"agent_test", "simevent", "type=100002", "vm=" + ids[1], "threads=3", "count=2"});
    }
    // A VM vanishes.
    ok(agent, {"agent_test", "simvm", "action=remove", "vm=" + ids[2]});
    ok(agent, {"agent_test", "simevent", "type=100006", "threads=4", "count=3"});
    // Alerts, backups and messages, each from several threads.
    ok(agent, {"agent_test", "simevent", "type=100402", "threads=3", "count=2"});
    ok(agent, {"agent_test", "simevent", "type=100403", "threads=2", "count=1"});
    ok(agent, {"agent_test", "simevent", "type=100023", "vm=" + ids[0], "threads=2", "count=2"});
    ok(agent, {"agent_test", "simevent", "type=100049", "threads=2", "count=2"});
    ok(agent, {"agent_test", "simevent", "type=100058", "threads=1", "count=1"});
    ok(agent, {"agent_test", "simevent", "type=100502", "threads=2", "count=2"});
    settle(1 + 6);

    const std::vector<Record> all = agent.records();
    // Each alert event gave exactly one alert, every backup event one refresh.
    EXPECT_EQ(2u, countIf(all, [](const Record& x) { return isAlert(x, LOST) && x.severity == 2; }));
    EXPECT_EQ(8u, countIf(all, [](const Record& x) { return isAlert(x, CONNECTED) && x.severity == 0; }));
    EXPECT_EQ(4u, countIf(all, [&](const Record& x) {
                  return isAlert(x, ERROR_REPORT) && x.severity == 2 && x.vm == bare(ids[0]);
              }));
    EXPECT_EQ(1u + 5u, countIf(all, [](const Record& x) {
                  return x.kind == Record::BACKUP && x.types == std::vector<std::string>{"talvane"};
              }));
    for (const Record& record : all)
        EXPECT_NE(Record::OTHER, record.kind) << record.raw.substr(0, 2000);

    // The new VM: one configuration event, then one status event from (1, 0).
    const std::vector<Record> appConfigs = of(all, Record::CONFIG, bare(app));
    const std::vector<Record> appStatuses = of(all, Record::STATUS, bare(app));
    ASSERT_EQ(1u, appConfigs.size());
    EXPECT_EQ("app-04", appConfigs[0].name);
    ASSERT_EQ(1u, appStatuses.size());
    EXPECT_EQ(ABSENT, appStatuses[0].prev);
    // The configuration-only change: a configuration event and no status event.
    EXPECT_EQ(2u, of(all, Record::CONFIG, bare(ids[0])).size());
    EXPECT_EQ(1u, of(all, Record::STATUS, bare(ids[0])).size());
    // The vanished VM: its last status was its current one, now (1, 0).
    const std::vector<Record> gone = of(all, Record::STATUS, bare(ids[2]));
    ASSERT_EQ(2u, gone.size());
    EXPECT_EQ(STOPPED, gone[1].prev);
    EXPECT_EQ(ABSENT, gone[1].cur);
    // qxlctl --follow shows the codes' words beside them, as answers do: in
    // the information item ("current" 1/0, "previous" 3/0) and the payload.
    for (const char* word : {"<e id=\"2\" ns=\"292\">1/0</e>  <!-- absent, none -->",
                             "<e id=\"2\" ns=\"292\">3/0</e>  <!-- stopped, none -->",
                             "<e id=\"1\" ns=\"292\">1</e>  <!-- status: absent -->",
                             "<e id=\"1\" ns=\"292\">3</e>  <!-- status: stopped -->",
                             "<e id=\"2\" ns=\"292\">0</e>  <!-- transition: none -->"})
        EXPECT_NE(std::string::npos, gone[1].raw.find(word)) << word << "\n" << gone[1].raw;
    // A configuration event's numbers are no statuses: nothing beside them.
    EXPECT_EQ(std::string::npos, appConfigs[0].raw.find("<!--")) << appConfigs[0].raw;

    // No VM's events arrive out of order: each status starts where the
    // previous one ended, and a VM's configuration comes before its status.
    std::set<std::string> vms;
    for (const Record& record : all)
        if (!record.vm.empty() && record.kind != Record::ALERT)
            vms.insert(record.vm);
    for (const std::string& vm : vms) {
        QXL::QXLEnvStatus last = ABSENT;
        bool configured = false;
        for (const Record& record : all) {
            if (record.vm != vm)
                continue;
            configured = configured || record.kind == Record::CONFIG;
            if (record.kind != Record::STATUS)
                continue;
            EXPECT_TRUE(configured) << vm;
            EXPECT_EQ(last, record.prev) << vm;
            last = record.cur;
        }
    }

    // The subscriber's last view of every VM is the server's.
    const std::map<std::string, QXL::QXLEnvSP> server = serverView(agent);
    ASSERT_EQ(3u, server.size());
    EXPECT_EQ(0u, server.count(bare(ids[2])));
    for (const auto& entry : server) {
        const std::vector<Record> configs = of(all, Record::CONFIG, entry.first);
        const std::vector<Record> statuses = of(all, Record::STATUS, entry.first);
        ASSERT_FALSE(configs.empty()) << entry.first;
        ASSERT_FALSE(statuses.empty()) << entry.first;
        EXPECT_EQ(nameOf(*entry.second), configs.back().name);
        EXPECT_EQ(entry.second->getStatus(), statuses.back().cur) << entry.first;
    }
    EXPECT_EQ("2048", of(all, Record::CONFIG, bare(ids[0])).back().memory);
    EXPECT_EQ(STOPPED, of(all, Record::STATUS, bare(ids[1])).back().cur);
}

TEST_F(ConfigurationEvents, AToolsStateThatCannotBeReadIsLeftOutAndChangesNothing) {
    settle(1);
    const auto toolsStates = [&] {
        const Outcome info = agent.ctl({"qxpenvm", "get_info", "1185="});
        EXPECT_EQ(0, info.exitCode) << info.out;
        EXPECT_EQ(3u, countOf(info.out, "<e id=\"1624\"")) << info.out;
        return countOf(info.out, "<e id=\"4181\">");
    };
    const auto configsOf = [&](const std::string& id) { return of(agent.records(), Record::CONFIG, bare(id)).size(); };
    ASSERT_EQ(3u, toolsStates());
    const size_t configs = configsOf(ids[0]), others = configsOf(ids[1]);

    ok(agent, {"agent_test", "simfail", "function=TvlVm_GetToolsState"});
    // A record read now has no tools state: a failed read's 0 would say
    // "possibly installed".
    EXPECT_EQ(0u, toolsStates());
    // An update of an unchanged VM: the failed read alone is no change...
    ok(agent, {"agent_test", "simevent", "type=100001", "vm=" + ids[0]});
    // ...while a VM's real change still is.
    ok(agent, {"agent_test", "simvm", "action=setting", "vm=" + ids[1], "key=ram", "value=3072"});
    ok(agent, {"agent_test", "simevent", "type=100001", "vm=" + ids[1]});
    settle(2);
    EXPECT_EQ(configs, configsOf(ids[0]));
    ASSERT_EQ(others + 1, configsOf(ids[1]));
    EXPECT_EQ("3072", of(agent.records(), Record::CONFIG, bare(ids[1])).back().memory);

    // Read again, the same tools state is no change either.
    ok(agent, {"agent_test", "simfail"});
    EXPECT_EQ(3u, toolsStates());
    ok(agent, {"agent_test", "simevent", "type=100001", "vm=" + ids[0]});
    ok(agent, {"agent_test", "simevent", "type=100001", "vm=" + ids[1]});
    settle(3);
    EXPECT_EQ(configs, configsOf(ids[0]));
    EXPECT_EQ(others + 1, configsOf(ids[1]));
}

TEST_F(ConfigurationEvents, ALostServerIsReportedAndItsReturnBringsOnlyTheDifferences) {
    const size_t before = agent.records().size();
    ok(agent, {"agent_test", "simvm", "action=online", "value=0"});
    ASSERT_TRUE(agent.waitFor([](const std::vector<Record>& r) {
        return countIf(r, [](const Record& x) { return isAlert(x, LOST); }) == 1;
    })) << agent.log();
    // While it is away one VM starts; when it is back the tick logs in again.
    ok(agent, {"agent_test", "simvm", "action=state", "vm=" + ids[1], "state=" + RUNNING_STATE});
    ok(agent, {"agent_test", "simvm", "action=online", "value=1"});
    ASSERT_TRUE(agent.waitFor([](const std::vector<Record>& r) {
        return countIf(r, [](const Record& x) { return isAlert(x, CONNECTED); }) == 2;
    })) << agent.log();
    const std::vector<Record> all = agent.records();
    std::vector<Record> after;
    for (size_t i = before; i < all.size(); ++i)
        if (all[i].kind != Record::TICK)
            after.push_back(all[i]);
    for (const Record& record : after)
        EXPECT_NE(Record::CONFIG, record.kind) << record.vm << " " << record.name;
    const std::vector<Record> statuses = of(after, Record::STATUS, bare(ids[1]));
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ(STOPPED, statuses[0].prev);
    EXPECT_EQ(RUNNING, statuses[0].cur);
    EXPECT_EQ(1u, countIf(after, [](const Record& x) { return x.kind == Record::STATUS; }));
    // The differences come before the connection alert.
    EXPECT_EQ(CONNECTED, after.back().text);
    // The start's event came while the server was away: whether its read
    // failed through the lost session or the operator had let the lost server
    // go already, the status above is what the tick's refresh brought.
}

TEST_F(ConfigurationEvents, UpdatesReceivedBeforeAReconnectionAreDiscardedAlertsBackupsAndMessagesNever) {
    // The event loop is kept busy while events arrive and the server goes
    // away and comes back, and until the 5-second tick is due: when the loop
    // is free, the tick (in it first) reconnects and refreshes, and the
    // events received before are stale.
    const std::string held = agent.dir().file("held"), until = agent.dir().file("until");
    ok(agent, {"agent_test", "holdloop", "held=" + held, "until=" + until});
    struct stat st;
    for (int i = 0; i < 6000 && ::stat(held.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(0, ::stat(held.c_str(), &st));
    const size_t before = agent.records().size();
    ok(agent, {"agent_test", "simvm", "action=state", "vm=" + ids[0], "state=" + RUNNING_STATE});
    ok(agent, {"agent_test", "simevent", "type=100002", "vm=" + ids[0], "threads=3", "count=2"});
    ok(agent, {"agent_test", "simevent", "type=100402", "threads=2", "count=1"});
    ok(agent, {"agent_test", "simevent", "type=100049", "threads=2", "count=1"});
    ok(agent, {"agent_test", "simevent", "type=100502", "threads=2", "count=1"});
    ok(agent, {"agent_test", "simidle"});
    ok(agent, {"agent_test", "simvm", "action=online", "value=0"});
    ok(agent, {"agent_test", "simidle"});
    ok(agent, {"agent_test", "simvm", "action=online", "value=1"});
    std::this_thread::sleep_for(std::chrono::seconds(6));  // the tick comes due meanwhile
    ASSERT_EQ(0, QXL::str2file(until, "go"));
    // refresh + 2 x 100402
    ASSERT_TRUE(agent.waitFor([](const std::vector<Record>& r) {
        return countIf(r, [](const Record& x) { return isAlert(x, CONNECTED); }) == 1 + 3;
    })) << agent.log();
    settle(4);
    const std::vector<Record> all = agent.records();
    const std::vector<Record> after(all.begin() + static_cast<long>(before), all.end());
    // One status event, from the refresh; the seven update events were stale.
    const std::vector<Record> statuses = of(after, Record::STATUS, bare(ids[0]));
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ(RUNNING, statuses[0].cur);
    const std::string log = agent.log();
    EXPECT_EQ(7u, countOf(log, "event has been discarded")) << log;
    EXPECT_EQ(2u, countOf(log, "Talvane VM wants to show message")) << log;
    EXPECT_EQ(1u, countIf(after, [](const Record& x) { return isAlert(x, LOST); }));
    EXPECT_EQ(1u + 2u, countIf(after, [](const Record& x) { return x.kind == Record::BACKUP; }));
}

TEST_F(ConfigurationEvents, GuestAuthenticationThroughTheAgentFindsTheVmsInTheCache) {
    ok(agent, {"agent_test", "simvm", "action=tools", "vm=" + ids[0], "state=" + RUNNING_STATE});
    const Outcome guest = agent.ctlWithSecret(
        "agent_test", "simvm",
        {{"action", "guest"}, {"vm", ids[0]}, {"user", "operator"}, {"password", "s3cret-Word"}});
    ASSERT_EQ(0, guest.exitCode) << guest.out;
    const Outcome good = agent.ctlWithSecret(
        "qxlagent", "authenticate",
        {{"realm", "10000"}, {"vm", bare(ids[0])}, {"user", "operator"}, {"password", "s3cret-Word"}});
    EXPECT_EQ(0, good.exitCode) << good.out;
    EXPECT_NE(std::string::npos, good.out.find("<e name=\"authenticated\">1</e>")) << good.out;

    struct Refused {
        std::string vm, password;
    };
    const std::string unknown = "0e5d2a4c-8f3b-4c71-9a26-5b8e1d7f3c90";
    for (const Refused& refused : {Refused{bare(ids[0]), "wrong-Word"}, Refused{unknown, "s3cret-Word"}}) {
        const Outcome outcome = agent.ctlWithSecret(
            "qxlagent", "authenticate",
            {{"realm", "10000"}, {"vm", refused.vm}, {"user", "operator"}, {"password", refused.password}});
        EXPECT_EQ(1, outcome.exitCode) << outcome.out;
        EXPECT_EQ(std::string::npos, outcome.out.find("authenticated")) << outcome.out;
    }
    const Outcome noRealm = agent.ctlWithSecret(
        "qxlagent", "authenticate",
        {{"realm", "77"}, {"vm", bare(ids[0])}, {"user", "operator"}, {"password", "s3cret-Word"}});
    EXPECT_EQ(1, noRealm.exitCode) << noRealm.out;
    EXPECT_EQ(0, agent.stop());
    const std::string log = agent.log();
    EXPECT_NE(std::string::npos, log.find("Guest authentication on " + bare(ids[0]))) << log;
    for (const char* secret : {"s3cret-Word", "wrong-Word"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

TEST_F(ConfigurationEvents, TheAgentStopsCleanlyWhileEventsFlow) {
    const auto flood = agent.startCtl({"agent_test", "simevent", "type=100002", "vm=" + ids[0], "threads=8",
                                       "count=400"});
    const auto alerts = agent.startCtl({"agent_test", "simevent", "type=100402", "threads=4", "count=100"});
    ASSERT_TRUE(agent.waitFor([](const std::vector<Record>& r) {
        return countIf(r, [](const Record& x) { return isAlert(x, CONNECTED); }) > 10;
    })) << agent.log();
    EXPECT_EQ(0, agent.stop());
    agent.finish(flood);
    agent.finish(alerts);
    std::string out;
    QXL::file2str(agent.dir().file("agent.out"), out);
    EXPECT_EQ(std::string::npos, out.find("ThreadSanitizer")) << out;
    EXPECT_EQ(std::string::npos, out.find("AddressSanitizer")) << out;
    EXPECT_NE(std::string::npos, agent.log().find("Stopped")) << agent.log();
}

// The guest of a VM under an unattended installation stops by itself while a
// long request holds that VM's change gate (the test plug-in's holdgate, as an
// edit holds it). The event loop never waits for that gate: the VM's stop and
// another VM's change reach the subscriber while the gate is held, and the
// installation's clean-up, which edits the VM, follows once the request ends.
TEST(ConfigurationOperatorBesideALongRequest, TheInstallCleanUpFollowsAStopAndTheLoopGoesOnMeanwhile) {
    EventsAgent agent;
    ASSERT_FALSE(agent.dir().path().empty());
    const std::string disk = agent.dir().file("own.hdd"), iso = agent.dir().file("distro.iso");
    ASSERT_EQ(0, QXL::str2file(disk, "own image"));
    ASSERT_EQ(0, QXL::str2file(iso, "an installation image"));
    const std::vector<std::string> ids =
        agent.seed({"web-01", "dev.000001.type=6", "dev.000001.emulated_type=1", "dev.000001.sys_name=" + disk,
                    "dev.000001.enabled=1", "dev.000001.index=0", "dev.000002.type=5", "dev.000002.emulated_type=1",
                    "dev.000002.sys_name=" + iso, "dev.000002.enabled=1", "dev.000002.index=0", "db-01"});
    ASSERT_EQ(2u, ids.size());
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitFor([](const std::vector<Record>& r) {
        return countIf(r, [](const Record& x) { return isAlert(x, CONNECTED); }) == 1;
    })) << agent.log();

    // The installation adds its answer floppy, starts the VM and leaves the
    // clean-up pending in the VM's private file.
    const Outcome installed = agent.ctl({"qxpenvm", "install_os", "1866=" + ids[0], "1025=admin"});
    ASSERT_EQ(0, installed.exitCode) << installed.out << agent.log();
    std::string pendingFile;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(agent.dir().file("state")))
        if (entry.path().filename() == "NeedInstallCleanup")
            pendingFile = entry.path().string();
    ASSERT_FALSE(pendingFile.empty());
    const auto pending = [&pendingFile] {
        std::string text;
        QXL::file2str(pendingFile, text);  // an absent file reads as nothing pending
        return text;
    };
    ASSERT_EQ("1", pending());
    const auto info = [&agent, &ids] { return agent.ctl({"qxpenvm", "get_info", "1866=" + ids[0], "1185="}).out; };
    ASSERT_NE(std::string::npos, info().find("unattended.fdd"));
    ASSERT_TRUE(agent.waitFor([&ids](const std::vector<Record>& r) {
        const std::vector<Record> statuses = of(r, Record::STATUS, bare(ids[0]));
        return !statuses.empty() && statuses.back().cur == RUNNING;
    })) << agent.log();

    const std::string until = agent.dir().file("until");
    std::pair<pid_t, std::string> hold;
    ASSERT_TRUE(holdGate(agent, ids[0], until, hold)) << agent.log();

    // The guest stops by itself; then the other VM starts.
    const size_t before = agent.records().size();
    ok(agent, {"agent_test", "simvm", "action=state", "vm=" + ids[0], "state=" + STOPPED_STATE});
    ok(agent, {"agent_test", "simevent", "type=100008", "vm=" + ids[0]});
    ok(agent, {"agent_test", "simvm", "action=state", "vm=" + ids[1], "state=" + RUNNING_STATE});
    const auto seenSince = [before](const std::vector<Record>& r, const std::string& vm, QXL::QXLEnvStatus cur) {
        return countIf(std::vector<Record>(r.begin() + static_cast<long>(std::min(before, r.size())), r.end()),
                       [&](const Record& x) { return x.kind == Record::STATUS && x.vm == vm && x.cur == cur; });
    };
    EXPECT_TRUE(agent.waitFor([&](const std::vector<Record>& r) {
        return seenSince(r, bare(ids[0]), STOPPED) == 1 && seenSince(r, bare(ids[1]), RUNNING) == 1;
    })) << "the event loop waited for the held gate\n" << agent.log();
    // The clean-up waits for the gate, off the loop.
    EXPECT_EQ("1", pending());

    ASSERT_EQ(0, QXL::str2file(until, "go"));
    const Outcome released = agent.finish(hold);
    EXPECT_EQ(0, released.exitCode) << released.out;
    EXPECT_NE(std::string::npos, released.out.find("<e name=\"released\">1</e>")) << released.out;
    for (int i = 0; i < 3000 && !pending().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ("", pending());
    // The devices the VM had before the installation are back.
    for (int i = 0; i < 500 && info().find("unattended.fdd") != std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string after = info();
    EXPECT_EQ(std::string::npos, after.find("unattended.fdd")) << after;
    EXPECT_NE(std::string::npos, after.find("distro.iso")) << after;
    EXPECT_EQ(0, agent.stop());
    EXPECT_EQ(std::string::npos, agent.log().find("Can't clean up the VM")) << agent.log();
}

// Two VMs under an unattended installation stop by themselves while a long
// request holds the first one's change gate. The second one's clean-up does
// not wait behind the first one's: its devices are back while the first VM's
// gate is still held; the first one's follows once the request ends.
TEST(ConfigurationOperatorBesideALongRequest, AnotherVmsCleanUpFinishesWhileOneVmsGateIsHeld) {
    EventsAgent agent;
    ASSERT_FALSE(agent.dir().path().empty());
    const std::vector<std::string> names = {"web-01", "db-01"};
    std::vector<std::string> seeded;
    for (const std::string& name : names) {
        const std::string disk = agent.dir().file(name + ".hdd"), iso = agent.dir().file(name + "-distro.iso");
        ASSERT_EQ(0, QXL::str2file(disk, "image of " + name));
        ASSERT_EQ(0, QXL::str2file(iso, "an installation image"));
        seeded.insert(seeded.end(), {name, "dev.000001.type=6", "dev.000001.emulated_type=1",
                                     "dev.000001.sys_name=" + disk, "dev.000001.enabled=1", "dev.000001.index=0",
                                     "dev.000002.type=5", "dev.000002.emulated_type=1", "dev.000002.sys_name=" + iso,
                                     "dev.000002.enabled=1", "dev.000002.index=0"});
    }
    const std::vector<std::string> ids = agent.seed(seeded);
    ASSERT_EQ(2u, ids.size());
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitFor([](const std::vector<Record>& r) {
        return countIf(r, [](const Record& x) { return isAlert(x, CONNECTED); }) == 1;
    })) << agent.log();

    const auto info = [&agent](const std::string& id) {
        return agent.ctl({"qxpenvm", "get_info", "1866=" + id, "1185="}).out;
    };
    // Each VM's pending clean-up flag, in its own bundle.
    std::vector<std::string> pendingFiles;
    for (size_t i = 0; i < ids.size(); ++i) {
        const Outcome installed = agent.ctl({"qxpenvm", "install_os", "1866=" + ids[i], "1025=admin"});
        ASSERT_EQ(0, installed.exitCode) << installed.out << agent.log();
        ASSERT_NE(std::string::npos, info(ids[i]).find("unattended.fdd"));
        std::set<std::string> known(pendingFiles.begin(), pendingFiles.end());
        for (const auto& entry : std::filesystem::recursive_directory_iterator(agent.dir().file("state")))
            if (entry.path().filename() == "NeedInstallCleanup" && !known.count(entry.path().string()))
                pendingFiles.push_back(entry.path().string());
        ASSERT_EQ(i + 1, pendingFiles.size());
    }
    const auto pending = [&pendingFiles](size_t vm) {
        std::string text;
        QXL::file2str(pendingFiles[vm], text);  // an absent file reads as nothing pending
        return text;
    };
    ASSERT_EQ("1", pending(0));
    ASSERT_EQ("1", pending(1));

    const std::string until = agent.dir().file("until");
    std::pair<pid_t, std::string> hold;
    ASSERT_TRUE(holdGate(agent, ids[0], until, hold)) << agent.log();

    // The held VM stops first, so its clean-up is the first one queued.
    for (const std::string& id : ids) {
        ok(agent, {"agent_test", "simvm", "action=state", "vm=" + id, "state=" + STOPPED_STATE});
        ok(agent, {"agent_test", "simevent", "type=100008", "vm=" + id});
    }
    // The second VM's clean-up comes while the first one's gate is held (a
    // generous bound: it fails only when that clean-up never comes).
    for (int i = 0; i < 3000 && !pending(1).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ("", pending(1)) << agent.log();
    for (int i = 0; i < 500 && info(ids[1]).find("unattended.fdd") != std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string second = info(ids[1]);
    EXPECT_EQ(std::string::npos, second.find("unattended.fdd")) << second;
    EXPECT_NE(std::string::npos, second.find("db-01-distro.iso")) << second;
    // The first one waits for its own gate (a read of that VM would wait too).
    EXPECT_EQ("1", pending(0));

    ASSERT_EQ(0, QXL::str2file(until, "go"));
    const Outcome released = agent.finish(hold);
    EXPECT_EQ(0, released.exitCode) << released.out;
    EXPECT_NE(std::string::npos, released.out.find("<e name=\"released\">1</e>")) << released.out;
    for (int i = 0; i < 3000 && !pending(0).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ("", pending(0));
    for (int i = 0; i < 500 && info(ids[0]).find("unattended.fdd") != std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string first = info(ids[0]);
    EXPECT_EQ(std::string::npos, first.find("unattended.fdd")) << first;
    EXPECT_NE(std::string::npos, first.find("web-01-distro.iso")) << first;
    EXPECT_EQ(0, agent.stop());
    EXPECT_EQ(std::string::npos, agent.log().find("Can't clean up the VM")) << agent.log();
}

TEST(ConfigurationOperatorWithoutSdk, StaysIdleAndTheAgentStopsCleanly) {
    // The SDK cannot start: the operator never registers a handler, and its
    // end must not unregister one.
    agenttest::TempDir empty;
    EventsAgent agent(empty.path());
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitFor([&agent](const std::vector<Record>&) {
        return agent.log().find("Can't init QXPConfigPeriodicOperator") != std::string::npos;
    })) << agent.log();
    EXPECT_EQ(0, agent.stop());
    const std::string log = agent.log();
    EXPECT_EQ(std::string::npos, log.find("Registered QXPConfigPeriodicOperator")) << log;
    EXPECT_EQ(std::string::npos, log.find("Registering event handler")) << log;
    EXPECT_NE(std::string::npos, log.find("Stopped")) << log;
}

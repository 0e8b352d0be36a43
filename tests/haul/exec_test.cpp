// The process runner: argv without a shell, exit codes, both outputs drained,
// lines, the program's path, the explicit environment and the time limit.
#include <QXL/QXLError.h>
#include <QXL/QXLExec.h>

#include <gtest/gtest.h>

#include "../support/test_dirs.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <signal.h>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

using namespace QXL;

namespace {

// What one run() saw: begin and end hold what execComplexBegin and execComplexEnd returned, each
// -1 until called, so a start that fails leaves end, exitCode and timedOut at their defaults. out
// holds the lines read from the standard output, and err holds the lines given to the callback.
struct Outcome {
    int begin = -1;
    int end = -1;
    int exitCode = -1;
    bool timedOut = false;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// The callback for error output. context is the Outcome's err vector, passed through fromStub, and
// each line is appended in the order it arrives. It always returns 0.
int collectErr(void* context, const char* line)
{
    static_cast<std::vector<std::string>*>(context)->push_back(line);
    return 0;
}

// Runs argv (and envp) to its end the way the conversion does.
Outcome run(std::vector<std::string> argv, unsigned int limit = 0, const char* divider = "\r\n",
        std::vector<std::string> env = {}, int mode = GenExec::EXEC_STDOUT | GenExec::EXEC_STDERR)
{
    Outcome result;
    ExecutionArgs args;
    // Each argument is pushed with true, which makes args keep a copy of its own, as the
    // ExecutionArgs test below shows.
    for (const std::string& arg : argv)
        args.push_back(arg.c_str(), true);
    ExecutionArgs environment;
    for (const std::string& entry : env)
        environment.push_back(entry.c_str(), true);
    HWExec exec;
    exec.startCallback(QXLDelegate1FreeThreaded<int, const char*>::fromStub(&result.err, collectErr));
    exec.setChunkDivider(divider);
    // An empty env passes nullptr rather than an empty list. TheChildGetsOnlyTheEnvironmentGiven
    // shows that the child still inherits nothing of this process then.
    result.begin = exec.execComplexBegin(args.toArgs(), mode, limit, env.empty() ? nullptr : environment.toArgs());
    if (result.begin != 0)
        return result;
    // Standard output is read line by line while execComplexGet is positive, and a null line ends
    // the loop early. Error lines go to the callback meanwhile, so both outputs are drained in the
    // same loop.
    while (exec.execComplexGet() > 0) {
        const char* line = exec.gets(GenExec::EXEC_STDOUT);
        if (line == nullptr)
            break;
        result.out.push_back(line);
    }
    // End is called only after reading stops, and the exit code and time-out flag are read after
    // it.
    result.end = exec.execComplexEnd();
    result.exitCode = exec.exitCode();
    result.timedOut = exec.timedOut();
    return result;
}

// Gives each test a fresh folder named suite.test under the program's state folder. A non-empty
// reason from makeFreshFolder is reported but not fatal, so the path is returned either way.
std::string stateFolder()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path folder =
        qxptest::programStateFolder() / (std::string(test->test_suite_name()) + "." + test->name());
    const std::string why = qxptest::makeFreshFolder(folder);
    EXPECT_EQ("", why);
    return folder.string();
}

TEST(GenExec, RunsProgramsAndTellsHowTheyEnded)
{
    // Every case runs with the default divider "\r\n". In the printf case, "a\r\nb\nc\r\n\r\nd"
    // gives a, b, c, an empty line, and d: a bare LF also ends a line, and a last line without a
    // divider still counts.
    const struct {
        const char* name;
        std::vector<std::string> argv;
        int exitCode;
        std::vector<std::string> out;
        std::vector<std::string> err;
    } cases[] = {
        {"success", {"sh", "-c", "echo one; echo two"}, 0, {"one", "two"}, {}},
        {"exit code", {"sh", "-c", "echo partial; exit 3"}, 3, {"partial"}, {}},
        {"error output to the callback", {"sh", "-c", "echo out; echo bad >&2; echo worse >&2; exit 1"}, 1,
         {"out"}, {"bad", "worse"}},
        {"CRLF and LF lines, a last line without divider",
         {"printf", "a\\r\\nb\\nc\\r\\n\\r\\nd"}, 0, {"a", "b", "c", "", "d"}, {}},
        {"shell characters reach the program unchanged",
         {"printf", "%s\\n", "x; touch pwned", "$(id)", "`id`", "a b", "'q'"}, 0,
         {"x; touch pwned", "$(id)", "`id`", "a b", "'q'"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = run(c.argv);
        ASSERT_EQ(0, r.begin) << getErrorMessage();
        EXPECT_EQ(c.exitCode, r.exitCode);
        // end is 0 exactly when the program exited with 0.
        EXPECT_EQ(c.exitCode == 0, r.end == 0);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_FALSE(r.timedOut);
    }
}

// Both outputs are drained at once: a program that writes much to its error
// output before its standard output ends does not block.
TEST(GenExec, DrainsBothOutputsTogether)
{
    // 3000 lines go to the error output before one line reaches the standard output. The child
    // could only finish if its error output was read while the standard output was still open.
    Outcome r = run({"sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo err-line-$i >&2; i=$((i+1)); done; echo done"});
    ASSERT_EQ(0, r.begin);
    EXPECT_EQ(0, r.end);
    EXPECT_EQ(std::vector<std::string>{"done"}, r.out);
    ASSERT_EQ(3000u, r.err.size());
    EXPECT_EQ("err-line-2999", r.err.back());
}

TEST(GenExec, FindsTheProgramAtItsConfiguredPathElseOnPath)
{
    // A name with no configured path that is not on PATH fails at begin with -1, and the error
    // message names the program.
    Outcome missing = run({"qxl-no-such-program"});
    EXPECT_EQ(-1, missing.begin);
    EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find("qxl-no-such-program"));

    // An empty path forgets the mapping, so the last run fails again at begin.
    GenExec::setProgramPath("qxl-greeter", "/bin/echo");
    Outcome configured = run({"qxl-greeter", "hello"});
    GenExec::setProgramPath("qxl-greeter", "");
    ASSERT_EQ(0, configured.begin) << getErrorMessage();
    EXPECT_EQ(std::vector<std::string>{"hello"}, configured.out);
    EXPECT_EQ(-1, run({"qxl-greeter", "hello"}).begin) << "forgotten again";
}

TEST(GenExec, TheChildGetsOnlyTheEnvironmentGiven)
{
    ::setenv("QXL_EXEC_TEST_SECRET", "parent-only", 1);
    // The divider "\n" matches env's LF lines. The output must be exactly the two given entries,
    // without the variable set in this process.
    Outcome given = run({"/usr/bin/env"}, 0, "\n", {"ONE=1", "TWO=two words"});
    ASSERT_EQ(0, given.begin) << getErrorMessage();
    EXPECT_EQ((std::vector<std::string>{"ONE=1", "TWO=two words"}), given.out);
    Outcome none = run({"/usr/bin/env"});
    ASSERT_EQ(0, none.begin);
    EXPECT_TRUE(none.out.empty());
}

// The agent raises its own soft limit of descriptors to the hard one; the
// programs it runs begin with the limit it was started with.
TEST(GenExec, AChildBeginsWithTheDescriptorLimitThisProcessWasStartedWith)
{
    struct rlimit was;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &was));
    // The test lowers the soft limit to 512 and expects raising to reach the hard limit, so a hard
    // limit that is unlimited or under 600 leaves nothing to check.
    if (was.rlim_max == RLIM_INFINITY || was.rlim_max < 600)
        GTEST_SKIP() << "the hard limit leaves no room to raise";
    struct rlimit low = was;
    low.rlim_cur = 512;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    GenExec::raiseOwnDescriptorLimit();
    struct rlimit raised;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &raised));
    EXPECT_EQ(was.rlim_max, raised.rlim_cur);
    // The limits are restored before any assertion, so a failing ASSERT cannot leave this process
    // lowered. The child must still report 512, the soft limit from before the raise.
    Outcome child = run({"sh", "-c", "ulimit -n"}, 0, "\n");
    ::setrlimit(RLIMIT_NOFILE, &was);
    ASSERT_EQ(0, child.begin) << getErrorMessage();
    EXPECT_EQ(std::vector<std::string>{"512"}, child.out);
}

// The host's source for a program's name adds its entries after the caller's
// (a name the caller gives keeps the caller's value), keeps its hold until the
// child is reaped, and a source that fails stops the start with its text.
TEST(GenExec, TheHostsSourceAddsToTheEnvironmentOfItsProgramOnly)
{
    GenExec::setProgramPath("qxl-exec-test-env", "/usr/bin/env");
    std::weak_ptr<void> hold;
    bool fail = false;
    // Called when that program is started. With fail set, it sets the error text and returns
    // false. Otherwise it gives two entries and a shared hold, which the test watches through a
    // weak_ptr.
    GenExec::setChildEnvironment("qxl-exec-test-env", [&hold, &fail](GenExec::ChildEnvironment& out) {
        if (fail) {
            setErrorMessage("the host has nothing to give");
            return false;
        }
        auto kept = std::make_shared<int>(1);
        hold = kept;
        out.entries = {"ADDED=by the host", "ONE=the host's"};
        out.hold = kept;
        return true;
    });
    Outcome added = run({"qxl-exec-test-env"}, 0, "\n", {"ONE=1"});
    ASSERT_EQ(0, added.begin) << getErrorMessage();
    // The caller's ONE=1 wins over the host's ONE, so only ADDED follows it.
    EXPECT_EQ((std::vector<std::string>{"ONE=1", "ADDED=by the host"}), added.out);
    EXPECT_TRUE(hold.expired()) << "the hold outlived the child";
    Outcome other = run({"/usr/bin/env"}, 0, "\n", {"ONE=1"});
    EXPECT_EQ(std::vector<std::string>{"ONE=1"}, other.out) << "another program gets nothing";

    fail = true;
    Outcome refused = run({"qxl-exec-test-env"});
    EXPECT_NE(0, refused.begin);
    EXPECT_STREQ("the host has nothing to give", getErrorMessage());
    EXPECT_TRUE(refused.out.empty());

    GenExec::setChildEnvironment("qxl-exec-test-env", nullptr);
    Outcome forgotten = run({"qxl-exec-test-env"});
    ASSERT_EQ(0, forgotten.begin);
    EXPECT_TRUE(forgotten.out.empty());
    GenExec::setProgramPath("qxl-exec-test-env", "");
}

// A process counts as gone when its stat can't be read or its state is Z. The state letter comes
// two characters after the last ')', since the name in parentheses may itself hold ')' or spaces:
// in "42 (sleep) Z", close+2 is 'Z'.
bool processGone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content))
        return true;
    const size_t close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

// A program that never ends is killed with everything it started at its time
// limit (a short one here; callers pass their request's time-out).
TEST(GenExec, KillsTheProcessGroupAtTheTimeLimit)
{
    const std::string folder = stateFolder();
    const std::string pidFile = folder + "/sleeper.pid";
    // $1 is pidFile, with "sh" as $0. The background sleep is a grandchild, so only the kill of
    // the whole group at the limit of 1 ends it.
    Outcome r = run({"sh", "-c", "sleep 600 & echo $! > \"$1\"; echo started; wait", "sh", pidFile}, 1);
    ASSERT_EQ(0, r.begin) << getErrorMessage();
    EXPECT_NE(0, r.end);
    EXPECT_TRUE(r.timedOut);
    EXPECT_NE(std::string::npos, std::string(getErrorMessage()).find("time limit")) << getErrorMessage();
    EXPECT_EQ(std::vector<std::string>{"started"}, r.out);

    std::ifstream in(pidFile);
    pid_t sleeper = 0;
    ASSERT_TRUE(in >> sleeper);
    // SIGKILL was sent to the group; its delivery is asynchronous.
    bool gone = false;
    // Waits up to 500 polls of 10 ms each for the grandchild to go.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = processGone(sleeper);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the grandchild " << sleeper << " still runs";
    // A grandchild that was not killed is killed here, so it does not outlive the test.
    if (!gone)
        ::kill(sleeper, SIGKILL);
}

TEST(ExecutionArgs, KeepsCopiesAndEndsWithNull)
{
    ExecutionArgs args;
    std::string composed = "user:pw@host";
    args.push_back("tmigrate", false);
    args.push_back(composed.c_str(), true);
    // Changing composed after push_back shows that args kept its own copy. toArgs ends its array
    // with nullptr.
    composed = "changed";
    char* const* argv = args.toArgs();
    EXPECT_STREQ("tmigrate", argv[0]);
    EXPECT_STREQ("user:pw@host", argv[1]);
    EXPECT_EQ(nullptr, argv[2]);
}

}  // namespace

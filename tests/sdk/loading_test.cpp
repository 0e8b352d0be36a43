// Loading, binding, counted start and stop of QXP::SDK against the simulated
// SDK and its variants.
#include "QXPHandle.h"
#include "sdk_test_support.h"

#include <QXL/QXLError.h>
#include <QXL/QXLLogCapture.h>

#include <tvl_sim_control.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using QXP::SDK;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// File name of the simulator library in the simulator and variant directories, and the name given
// to the link in SymbolicLinkToLibraryIsLoaded.
const char* const LIBRARY = "libtvl_sdk.so.5";

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
    // mkdtemp rewrites the XXXXXX in place, hence the writable buffer; if it fails the path stays
    // empty.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "qxp-sdk-XXXXXX").string();
        m_path = ::mkdtemp(&pattern[0]) ? pattern : std::string();
    }
    // Uses the error_code overload so the destructor never throws, even when removal fails.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    // Joins with '/', giving the full paths used as link targets and in expected messages.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

    // Writes one byte so the entry is a non-empty regular file that is not a loadable library.
    void file(const std::string& name) const { std::ofstream(*this / name).put('x'); }
    void dir(const std::string& name) const { fs::create_directory(*this / name); }
    void link(const std::string& name, const std::string& target) const {
        fs::create_symlink(target, *this / name);
    }

private:
    std::string m_path;
};

// Keeps one simulated SDK library mapped for the test and reaches its control
// functions. The binding loads the same file, so both see one simulator.
class Simulator {
public:
    // The library is opened first so the control functions resolve in that mapping; Reset then
    // zeroes the call counts and settings, so every test starts from a clean simulator.
    explicit Simulator(const std::string& directory) : m_path(directory + "/" + LIBRARY) {
        m_handle = ::dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle)
            m_control = tvlsim::Control::resolve(m_path);
        if (m_control.complete)
            m_control.Reset();
    }
    // Resets again so settings a test changed, such as SetApiVersions, do not carry over into the
    // next test.
    ~Simulator() {
        if (m_control.complete)
            m_control.Reset();
        // Mapped for the rest of the process, as the binding leaves it.
    }
    bool ready() const { return m_control.complete; }
    const tvlsim::Control& control() const { return m_control; }
    const std::string& path() const { return m_path; }
    // Number of calls the simulator saw to the named SDK function since the last Reset.
    uint64_t calls(const char* function) const { return m_control.GetCallCount(function); }

private:
    std::string m_path;
    void* m_handle = nullptr;
    tvlsim::Control m_control;
};

class LoadingTest : public ::testing::Test {
protected:
    // Each test starts from the full simulator's directory; tests that use a variant or a
    // temporary directory point the SDK elsewhere.
    void SetUp() override {
        ASSERT_TRUE(m_sim.ready()) << "simulated SDK not found at " << m_sim.path();
        SDK.setSearchDirectory(QXPTest::simulatorDir());
        QXL::clearErrorMessage();
    }
    void TearDown() override {
        // Give back whatever count a test left, so the next one starts at 0.
        while (SDK.isLoaded())
            SDK.deinit();
        // Several tests raise the debug level; restoring it keeps later tests from logging more
        // records than they expect.
        QXL::setDebugLevel(m_savedLevel);
    }

    Simulator m_sim{QXPTest::simulatorDir()};
    QXL::LogCapture m_log;
    // Read when the fixture is built, before the test body changes the level.
    const int m_savedLevel = QXL::debugLevel();
};

// getFuncPtrWithFailedResult gives the failure stub for the slot's function type, so equality
// means the slot holds its stub.
template <class F>
bool isStub(F slot) {
    return slot == QXP::getFuncPtrWithFailedResult(slot);
}

// The level-2 line of a logged slot that the library lacks.
std::string missingLine(const char* function, const std::string& library) {
    return std::string("Can't find symbol '") + function + "' in Talvane SDK library '" + library + "'";
}

struct Entry {
    enum Kind { FILE, DIR, LINK_TO_FILE, LINK_TO_DIR } kind;
    std::string name;
};

struct SelectionCase {
    std::vector<Entry> entries;
    std::string chosen;  // empty: no candidate
};

// The cases pin down the rule: a name must begin with "libtvl_sdk.so" exactly, case included; a
// directory, or a link to one, never counts. The greatest name in plain string order wins, so
// "so.4.6" beats "so.4.10" ('6' > '1') and "so.bak" beats "so.5" ('b' > '5').
TEST_F(LoadingTest, GreatestMatchingNameIsChosen) {
    const std::vector<SelectionCase> cases = {
        {{{Entry::FILE, "libtvl_sdk.so"}, {Entry::FILE, "libtvl_sdk.so.4"}, {Entry::FILE, "libtvl_sdk.so.5.0.1"}},
         "libtvl_sdk.so.5.0.1"},
        {{{Entry::FILE, "libtvl_sdk.so.4.10"}, {Entry::FILE, "libtvl_sdk.so.4.6"}}, "libtvl_sdk.so.4.6"},
        {{{Entry::FILE, "libtvl_sdk.so.5"}, {Entry::FILE, "libtvl_sdk.so.bak"}}, "libtvl_sdk.so.bak"},
        {{{Entry::DIR, "libtvl_sdk.so.9"}, {Entry::FILE, "libtvl_sdk.so.1"}}, "libtvl_sdk.so.1"},
        {{{Entry::LINK_TO_DIR, "libtvl_sdk.so.9"}, {Entry::FILE, "libtvl_sdk.so.1"}}, "libtvl_sdk.so.1"},
        {{{Entry::LINK_TO_FILE, "libtvl_sdk.so.9"}, {Entry::FILE, "libtvl_sdk.so.1"}}, "libtvl_sdk.so.9"},
        {{{Entry::FILE, "LIBTVL_SDK.so.9"}, {Entry::FILE, "libtvl_SDK.so.9"}, {Entry::FILE, "libtvl_sdk.so.1"}},
         "libtvl_sdk.so.1"},
        {{{Entry::FILE, "tvl_sdk.so.9"}, {Entry::FILE, "libtvl_sd.so"}}, ""},
        {{}, ""},
    };
    for (const SelectionCase& c : cases) {
        // Every case gets a fresh directory with an unrelated file and directory that must never
        // be chosen; they also serve as link targets.
        TempDir dir;
        dir.file("other-file");
        dir.dir("other-dir");
        for (const Entry& e : c.entries) {
            switch (e.kind) {
            case Entry::FILE: dir.file(e.name); break;
            case Entry::DIR: dir.dir(e.name); break;
            case Entry::LINK_TO_FILE: dir.link(e.name, dir / "other-file"); break;
            case Entry::LINK_TO_DIR: dir.link(e.name, dir / "other-dir"); break;
            }
        }
        SCOPED_TRACE(c.chosen.empty() ? "no candidate" : c.chosen);
        SDK.setSearchDirectory(dir.path());
        // None of these files is a library, so the chosen path shows in the failure.
        EXPECT_EQ(-1, SDK.init());
        // With no candidate the path is empty, so the message reads "library : " followed by the
        // reason.
        const std::string expected =
            "Can't load Talvane SDK library " + (c.chosen.empty() ? std::string() : dir / c.chosen) + ": ";
        EXPECT_THAT(QXL::getErrorMessage(), StartsWith(expected));
        EXPECT_TRUE(m_log.contains("[tvl-sdk] " + expected, QXL::LOG_INFO));
        EXPECT_FALSE(SDK.isLoaded());
        // Even a failed start takes a count, so this deinit gives it back and the next case loads
        // afresh.
        SDK.deinit();
        m_log.clear();
    }
}

// The link carries a version-style name; loading through it reaches the same simulator, which sees
// one TvlApi_Init.
TEST_F(LoadingTest, SymbolicLinkToLibraryIsLoaded) {
    TempDir dir;
    dir.link("libtvl_sdk.so.5", m_sim.path());
    SDK.setSearchDirectory(dir.path());
    ASSERT_EQ(0, SDK.init());
    EXPECT_TRUE(SDK.isLoaded());
    EXPECT_EQ(1u, m_sim.calls("TvlApi_Init"));
    SDK.deinit();
    EXPECT_FALSE(SDK.isLoaded());
}

TEST_F(LoadingTest, DirectoryThatCannotBeListedFailsTheStart) {
    SDK.setSearchDirectory("/nonexistent/sdk/directory");
    EXPECT_EQ(-1, SDK.init());
    EXPECT_FALSE(SDK.isLoaded());
    EXPECT_THAT(QXL::getErrorMessage(),
                StartsWith("Can't load Talvane SDK library : can't list directory /nonexistent/sdk/directory: "));
    SDK.deinit();
}

// Only the first init loads and logs; the second just counts. The first deinit logs one line and
// keeps everything loaded; the last calls TvlApi_Deinit once and brings the simulator's API count
// back to 0.
TEST_F(LoadingTest, CountedStartLoadsOnceAndLastStopUnloads) {
    ASSERT_EQ(0, SDK.init());
    EXPECT_TRUE(m_log.contains("Start loading Talvane SDK...", QXL::LOG_INFO));
    EXPECT_TRUE(m_log.contains("Talvane SDK has loaded successfully", QXL::LOG_INFO));
    m_log.clear();
    EXPECT_EQ(0, SDK.init());
    EXPECT_TRUE(m_log.records().empty());
    EXPECT_EQ(1u, m_sim.calls("TvlApi_Init"));
    EXPECT_EQ(1, m_sim.control().GetApiInitCount());

    SDK.deinit();
    ASSERT_EQ(1u, m_log.records().size());
    EXPECT_EQ("QXPSDK::deinit", m_log.records()[0].text);
    EXPECT_TRUE(SDK.isLoaded());
    EXPECT_EQ(0u, m_sim.calls("TvlApi_Deinit"));

    SDK.deinit();
    EXPECT_FALSE(SDK.isLoaded());
    EXPECT_TRUE(m_log.contains("Unloading Talvane SDK...", QXL::LOG_INFO));
    EXPECT_EQ(1u, m_sim.calls("TvlApi_Deinit"));
    EXPECT_EQ(0, m_sim.control().GetApiInitCount());
}

TEST_F(LoadingTest, StopWithoutStartDoesNothing) {
    SDK.deinit();  // count 0: must not call the SDK nor go negative
    EXPECT_TRUE(m_log.contains("QXPSDK::deinit without a matching init", QXL::LOG_WARNING));
    EXPECT_EQ(0u, m_sim.calls("TvlApi_Deinit"));
    ASSERT_EQ(0, SDK.init());  // a full load again, not a count from -1
    EXPECT_TRUE(SDK.isLoaded());
    SDK.deinit();
    EXPECT_FALSE(SDK.isLoaded());

    // A second binding object, separate from QXP::SDK, is enough to check a stop on slots that
    // were never bound.
    QXP::QXPSDK fresh;  // slots never bound: a stop must not touch them
    fresh.deinit();
    EXPECT_FALSE(fresh.isLoaded());
}

// The simulator accepts one API version, so the binding falls back through newer ones: three
// TvlApi_Init calls, of which two fail and are logged. The error text from those failures outlives
// the final success.
TEST_F(LoadingTest, ApiVersionFallsBackToOlderVersions) {
    const TVL_UINT32 only3[] = {0x30000};
    ASSERT_EQ(0, m_sim.control().SetApiVersions(only3, 1));
    ASSERT_EQ(0, SDK.init());
    EXPECT_TRUE(SDK.isLoaded());
    EXPECT_EQ(3u, m_sim.calls("TvlApi_Init"));
    int failures = 0;
    for (const QXL::LogRecord& r : m_log.records())
        if (r.level == QXL::LOG_ERROR && r.text.find("Talvane SDK failure: Can't initialize Talvane SDK") == 0)
            ++failures;
    EXPECT_EQ(2, failures);
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't initialize Talvane SDK. "));
    SDK.deinit();
}

// No version the binding tries is accepted, so all four calls to TvlApi_Init fail. The failed
// state then holds until the count returns to 0.
TEST_F(LoadingTest, FailedApiStartStubsQuietSlotsAndStaysFailed) {
    const TVL_UINT32 none[] = {0x10000};
    ASSERT_EQ(0, m_sim.control().SetApiVersions(none, 1));
    EXPECT_EQ(-1, SDK.init());
    EXPECT_FALSE(SDK.isLoaded());
    EXPECT_EQ(4u, m_sim.calls("TvlApi_Init"));
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't initialize Talvane SDK. "));
    // Quiet slots hold their stubs, the API start among them; logged slots are
    // looked up again and keep what the library has.
    EXPECT_TRUE(isStub(SDK.TvlApi_Init));
    EXPECT_EQ(TVL_ERR_UNSUPPORTED_FUNCTION, SDK.TvlHandle_Free(nullptr));

    // A later start neither retries nor reports success.
    m_log.clear();
    EXPECT_EQ(-1, SDK.init());
    EXPECT_TRUE(m_log.records().empty());
    EXPECT_EQ(4u, m_sim.calls("TvlApi_Init"));

    QXL::setDebugLevel(QXL::LOG_DEBUG);
    // Both inits took a count, so two stops are needed. TvlApi_Deinit is a stub, so the simulator
    // sees no call, and the dump logs -1 for every count.
    SDK.deinit();
    SDK.deinit();
    QXL::setDebugLevel(QXL::LOG_INFO);
    EXPECT_TRUE(m_log.contains("Talvane SDK failure: Can't deinitialize Talvane SDK", QXL::LOG_ERROR));
    EXPECT_TRUE(m_log.contains("Talvane handles count -1.", QXL::LOG_DEBUG));
    EXPECT_TRUE(m_log.contains("THT_HANDLES_LIST -1.", QXL::LOG_DEBUG));
    EXPECT_EQ(0u, m_sim.calls("TvlApi_Deinit"));

    // Once the count is back at 0 the next start loads afresh.
    m_sim.control().Reset();
    ASSERT_EQ(0, SDK.init());
    EXPECT_FALSE(isStub(SDK.TvlApi_Init));
    SDK.deinit();
}

// The message text comes from the simulator's descriptions with the parameters filled in; the
// simple converters return the enum names as text.
TEST_F(LoadingTest, MessagesUseTheSdksDescriptions) {
    ASSERT_EQ(0, SDK.init());
    EXPECT_EQ("Unable to connect the Hard Disk 1. The Hard Disk 1 cannot be connected because its "
              "source is not available",
              QXP::tvlProcessMessageWithParams(TVL_ERR_DEVICE_CANNOT_CONNECT, {"6", "0"}));
    EXPECT_EQ("Unable to perform the operation. The operation cannot be performed on the virtual "
              "machine web while it is Merging",
              QXP::tvlProcessMessageWithParams(TVL_ERR_VM_WRONG_STATE, {"web", "VMS_DELETING_STATE"}));
    EXPECT_STREQ("TVL_ERR_TIMEOUT", QXP::tvlResultToStringSimple(TVL_ERR_TIMEOUT));
    EXPECT_STREQ("TET_VM_CRASHED", QXP::tvlEventTypeToStringSimple(TET_VM_CRASHED));
    SDK.deinit();
}

// The exact record count fixes the length of the dump, so adding a type to the dump or removing
// one changes it.
TEST_F(LoadingTest, HandleDumpCountsLiveHandlesPerType) {
    ASSERT_EQ(0, SDK.init());
    TVL_HANDLE list = nullptr;
    ASSERT_EQ(0, SDK.TvlApi_CreateStringsList(&list));
    QXP::QXPHandleSP owner = QXP::QXPHandle::create(list, false);
    EXPECT_EQ(1, QXP::QXPHandle::getHandlesCount(THT_STRINGS_LIST));
    EXPECT_EQ(0, QXP::QXPHandle::getHandlesCount(THT_VIRTUAL_MACHINE));

    m_log.clear();
    QXL::setDebugLevel(QXL::LOG_DEBUG);
    SDK.dumpHandles();
    QXL::setDebugLevel(QXL::LOG_INFO);
    EXPECT_TRUE(m_log.contains("THT_STRINGS_LIST 1.", QXL::LOG_DEBUG));
    EXPECT_TRUE(m_log.contains("THT_VIRTUAL_MACHINE 0.", QXL::LOG_DEBUG));
    EXPECT_EQ(46u, m_log.records().size());
    owner.reset();
    SDK.deinit();
}

// owner adopts the creator's reference and second adds one (2 refs); copy shares second's object.
// Leaving the scope gives back one Free each, leaving 0 refs after a single AddRef.
TEST_F(LoadingTest, HandleReferencesAreGivenBackOnce) {
    ASSERT_EQ(0, SDK.init());
    TVL_HANDLE list = nullptr;
    ASSERT_EQ(0, SDK.TvlApi_CreateStringsList(&list));
    {
        QXP::QXPHandleSP owner = QXP::QXPHandle::create(list, false);
        QXP::QXPHandleSP second = QXP::QXPHandle::create(list, true);
        QXP::QXPHandleSP copy = second;
        EXPECT_EQ(THT_STRINGS_LIST, owner->type());
        EXPECT_EQ(2u, m_sim.control().GetHandleRefs(list));
    }
    EXPECT_EQ(1u, m_sim.control().GetAddRefCount(list));
    EXPECT_EQ(2u, m_sim.control().GetFreeCount(list));
    EXPECT_EQ(0u, m_sim.control().GetHandleRefs(list));
    SDK.deinit();
}

// The sparse variant lacks some functions. Logged slots get one shared warning plus a debug line
// each; quiet slots log nothing, and the error text names the last miss.
TEST_F(LoadingTest, MissingFunctionsGetStubsAndAreReportedByGroup) {
    Simulator sparse(QXPTest::variantDir("sparse"));
    ASSERT_TRUE(sparse.ready());
    QXL::setDebugLevel(QXL::LOG_DEBUG);
    SDK.setSearchDirectory(QXPTest::variantDir("sparse"));
    ASSERT_EQ(0, SDK.init());  // missing functions never fail the start
    EXPECT_TRUE(SDK.isLoaded());

    // Logged slots: one summary warning naming them all, each one's own line at
    // debug level; quiet slots: no line, only the error text.
    EXPECT_TRUE(m_log.contains(missingLine("TvlVmCfg_GetDefaultGateway", sparse.path()), QXL::LOG_DEBUG));
    EXPECT_FALSE(m_log.contains(missingLine("TvlVmCfg_GetDefaultGateway", sparse.path()), QXL::LOG_WARNING));
    size_t summaries = 0;
    for (const QXL::LogRecord& record : m_log.records()) {
        if (record.level != QXL::LOG_WARNING || record.text.find("Can't find ") == std::string::npos)
            continue;
        ++summaries;
        EXPECT_THAT(record.text, HasSubstr("symbols in Talvane SDK library '" + sparse.path() + "': "));
        EXPECT_THAT(record.text, HasSubstr("'TvlVmCfg_GetDefaultGateway'"));
        EXPECT_THAT(record.text, HasSubstr("'TvlHandle_FromString'"));
    }
    EXPECT_EQ(1u, summaries);
    for (const char* quiet : {"TvlSrv_Login", "TvlApi_Deinit", "TvlDbg_GetHandlesNum"})
        EXPECT_FALSE(m_log.contains(std::string("'") + quiet + "'")) << quiet;
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't find symbol '"));
    EXPECT_THAT(QXL::getErrorMessage(), EndsWith("' in Talvane SDK library '" + sparse.path() + "'"));

    EXPECT_TRUE(isStub(SDK.TvlVmCfg_GetDefaultGateway));
    EXPECT_TRUE(isStub(SDK.TvlSrv_Login));
    // A stub whose result is a handle returns nullptr.
    EXPECT_EQ(nullptr, QXPTest::callWithDefaults(SDK.TvlSrv_Login));
    EXPECT_TRUE(isStub(SDK.TvlApi_Deinit));
    EXPECT_EQ(&QXP::returnFailedResult0<TVL_RESULT>, SDK.TvlApi_Deinit);
    // Slots with the same function type share one stub, so the two FromString slots hold the same
    // address.
    EXPECT_EQ(reinterpret_cast<void*>(SDK.TvlHandle_FromString),
              reinterpret_cast<void*>(SDK.TvlDispCfg_FromString));
    EXPECT_FALSE(isStub(SDK.TvlApi_Init));
    EXPECT_FALSE(isStub(SDK.TvlHandle_Free));

    // The stub only returns TVL_ERR_UNSUPPORTED_FUNCTION; the buffer and the length stay as the
    // caller left them.
    char buffer[8] = "keep";
    TVL_UINT32 length = sizeof buffer;
    EXPECT_EQ(TVL_ERR_UNSUPPORTED_FUNCTION, SDK.TvlVmCfg_GetDefaultGateway(nullptr, buffer, &length));
    EXPECT_STREQ("keep", buffer);
    EXPECT_EQ(sizeof buffer, length);

    // The last stop reports the missing API stop and dumps -1 counts, and
    // still releases everything.
    QXL::setDebugLevel(QXL::LOG_DEBUG);
    SDK.deinit();
    QXL::setDebugLevel(QXL::LOG_INFO);
    EXPECT_TRUE(m_log.contains("Talvane SDK failure: Can't deinitialize Talvane SDK", QXL::LOG_ERROR));
    EXPECT_TRUE(m_log.contains("Talvane handles count -1.", QXL::LOG_DEBUG));
    EXPECT_TRUE(m_log.contains("THT_VIRTUAL_MACHINE -1.", QXL::LOG_DEBUG));
    EXPECT_FALSE(SDK.isLoaded());
}

// The simulator stands for a complete host: it has every logged slot's
// function, so a start logs no missing symbol. A logged slot added to the
// binding without a function of the simulator fails here.
TEST_F(LoadingTest, SimulatorHasEveryLoggedFunction) {
    QXL::setDebugLevel(QXL::LOG_DEBUG);
    ASSERT_EQ(0, SDK.init());
    for (const QXL::LogRecord& record : m_log.records())
        EXPECT_EQ(std::string::npos, record.text.find("Can't find")) << record.text;
    std::vector<std::string> stubbed;
    size_t logged = 0;
// Expands once per slot listed in QXPSDKSlots.def: it counts the logged slots and collects any
// that hold a stub, while quiet slots expand to nothing.
#define QXP_SDK_LOGGED(name)       \
    ++logged;                      \
    if (isStub(SDK.name))          \
        stubbed.push_back(#name);
#define QXP_SDK_QUIET(name)
#include "QXPSDKSlots.def"
#undef QXP_SDK_LOGGED
#undef QXP_SDK_QUIET
    EXPECT_LT(0u, logged);
    EXPECT_THAT(stubbed, ::testing::IsEmpty());
    SDK.deinit();
}

// Every start binds each slot again. A stub left by the sparse start goes away on the next full
// start, so the main simulator sees TvlApi_Deinit from the first and third starts, 2 calls.
TEST_F(LoadingTest, NewStartAfterStopBindsEverySlotAgain) {
    Simulator sparse(QXPTest::variantDir("sparse"));
    ASSERT_TRUE(sparse.ready());
    ASSERT_EQ(0, SDK.init());
    EXPECT_FALSE(isStub(SDK.TvlApi_Deinit));
    SDK.deinit();

    SDK.setSearchDirectory(QXPTest::variantDir("sparse"));
    ASSERT_EQ(0, SDK.init());
    EXPECT_TRUE(isStub(SDK.TvlApi_Deinit));
    EXPECT_EQ(1u, sparse.calls("TvlApi_Init"));
    SDK.deinit();

    SDK.setSearchDirectory(QXPTest::simulatorDir());
    ASSERT_EQ(0, SDK.init());
    EXPECT_FALSE(isStub(SDK.TvlApi_Deinit));
    SDK.deinit();
    EXPECT_EQ(2u, m_sim.calls("TvlApi_Deinit"));
}

// The no-init variant lacks TvlApi_Init. Each logged miss appears twice, once at the first lookup
// and once when the slots are looked up again after the failure.
TEST_F(LoadingTest, LibraryWithoutApiStartFailsToStart) {
    Simulator noInit(QXPTest::variantDir("no-init"));
    ASSERT_TRUE(noInit.ready());
    QXL::setDebugLevel(QXL::LOG_DEBUG);
    SDK.setSearchDirectory(QXPTest::variantDir("no-init"));
    EXPECT_EQ(-1, SDK.init());
    EXPECT_FALSE(SDK.isLoaded());
    EXPECT_THAT(QXL::getErrorMessage(), StartsWith("Can't initialize Talvane SDK. "));
    // The logged slots were looked up again (and their misses logged again);
    // the quiet ones hold stubs even where the library has the function.
    int misses = 0;
    for (const QXL::LogRecord& r : m_log.records())
        misses += r.text == missingLine("TvlVmCfg_GetDefaultGateway", noInit.path());
    EXPECT_EQ(2, misses);
    EXPECT_TRUE(isStub(SDK.TvlHandle_GetType));
    EXPECT_TRUE(isStub(SDK.TvlApi_Init));
    SDK.deinit();
}

// Eight concurrent inits must lead to one load and one TvlApi_Init, with every caller told
// success.
TEST_F(LoadingTest, ConcurrentStartsLoadOnceAndLastStopUnloads) {
    const int threads = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            if (SDK.init() != 0)
                ++failures;
        });
    for (std::thread& t : workers)
        t.join();
    workers.clear();
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(SDK.isLoaded());
    EXPECT_EQ(1u, m_sim.calls("TvlApi_Init"));

    // Each stop thread also reads a wait time, so reads overlap the stops; only the last of the
    // eight stops unloads, with one TvlApi_Deinit.
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            SDK.getWaitTime(QXP::QXPSDK::WAIT_JOB);
            SDK.deinit();
        });
    for (std::thread& t : workers)
        t.join();
    EXPECT_FALSE(SDK.isLoaded());
    EXPECT_EQ(1u, m_sim.calls("TvlApi_Deinit"));
}

}  // namespace

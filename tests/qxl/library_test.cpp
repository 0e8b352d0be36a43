/*
 * Checks QXLLibrary, which keeps a library path, maps it with load() in a binding mode and looks
 * up symbols with getProc(), reporting failures through the QXL error text. The tests cover an
 * empty path, lookups before a load, the loader's reasons, lazy versus immediate binding,
 * destruction and sharing across threads.
 */
#include <QXL/QXLError.h>
#include <QXL/QXLLibrary.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace QXL;

namespace {

// Matches qxlTestAnswer in the answer library; the void pointer from getProc is cast to this type
// before the call.
typedef int (*AnswerFunction)();

// With RTLD_NOLOAD, dlopen returns a handle only for an object already in the process and maps
// nothing. A successful call still adds a reference, which the dlclose gives back so the check
// leaves the count as it was.
bool isMapped(const char* path) {
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);  // drops only the reference just taken
    return handle != nullptr;
}

}  // namespace

TEST(Library, EmptyPathIsRefusedAndFindsNothingOfTheProgram) {
    QXLLibrary library("");
    clearErrorMessage();
    EXPECT_FALSE(library.load(QXLLibrary::LOAD_LAZY));
    EXPECT_FALSE(library.loaded());
    EXPECT_STREQ("the library path is empty", getErrorMessage());
    // Loading "" would give the main program, where the C library's functions are found.
    EXPECT_EQ(nullptr, library.getProc("malloc"));
    EXPECT_EQ(nullptr, library.getProc("qxlTestAnswer"));
}

TEST(Library, UnloadedLibraryFindsNothingAndKeepsTheErrorText) {
    QXLLibrary library(QXL_TEST_ANSWER_LIBRARY);
    EXPECT_EQ(QXL_TEST_ANSWER_LIBRARY, library.getLibPath());
    setErrorMessage("earlier failure");
    EXPECT_FALSE(library.loaded());
    // Lookups before any load return null without touching the text set just above.
    EXPECT_EQ(nullptr, library.getProc("qxlTestAnswer"));
    EXPECT_EQ(nullptr, library.getProc("malloc"));
    EXPECT_STREQ("earlier failure", getErrorMessage());
}

TEST(Library, LoadsAndFindsItsOwnFunctionsOnly) {
    QXLLibrary library(QXL_TEST_ANSWER_LIBRARY);
    ASSERT_TRUE(library.load(QXLLibrary::LOAD_LAZY)) << getErrorMessage();
    EXPECT_TRUE(library.loaded());
    AnswerFunction answer = reinterpret_cast<AnswerFunction>(library.getProc("qxlTestAnswer"));
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(42, answer());

    // A sentinel text set first shows that a missing symbol and a null name both give null without
    // overwriting the error text.
    setErrorMessage("earlier failure");
    EXPECT_EQ(nullptr, library.getProc("qxlTestNoSuchFunction"));
    EXPECT_EQ(nullptr, library.getProc(nullptr));
    EXPECT_STREQ("earlier failure", getErrorMessage());
    EXPECT_TRUE(library.load(0));  // a second load is a success that changes nothing
}

TEST(Library, LoaderReasonReachesTheErrorText) {
    const std::string missing = std::string(QXL_TEST_ANSWER_LIBRARY) + ".missing";
    QXLLibrary library(missing);
    EXPECT_FALSE(library.load(QXLLibrary::LOAD_LAZY));
    EXPECT_FALSE(library.loaded());
    std::string text = getErrorMessage();
    EXPECT_NE(std::string::npos, text.find("No such file")) << text;

    QXLLibrary notALibrary("/proc/self/status");
    EXPECT_FALSE(notALibrary.load(QXLLibrary::LOAD_LAZY));
    EXPECT_STRNE("", getErrorMessage());
}

TEST(Library, ModeOneBindsLazilyAndModeZeroBindsEverythingAtOnce) {
    QXLLibrary now(QXL_TEST_UNRESOLVED_LIBRARY);
    // Mode 0 binds every symbol at load time, so the reference to qxlTestNowhere, which nothing
    // provides, makes the load fail and the text names that symbol.
    EXPECT_FALSE(now.load(0));
    std::string text = getErrorMessage();
    EXPECT_NE(std::string::npos, text.find("qxlTestNowhere")) << text;

    QXLLibrary lazy(QXL_TEST_UNRESOLVED_LIBRARY);
    ASSERT_TRUE(lazy.load(QXLLibrary::LOAD_LAZY)) << getErrorMessage();
    EXPECT_NE(nullptr, lazy.getProc("qxlTestCallsNowhere"));
}

TEST(Library, ReleasingTheObjectNeverUnloadsTheLibrary) {
    AnswerFunction answer = nullptr;
    {
        auto library = std::make_unique<QXLLibrary>(QXL_TEST_ANSWER_LIBRARY);
        ASSERT_TRUE(library->load(QXLLibrary::LOAD_LAZY));
        answer = reinterpret_cast<AnswerFunction>(library->getProc("qxlTestAnswer"));
        ASSERT_NE(nullptr, answer);
    }
    // The object was destroyed at the closing brace; the library must still be mapped and the
    // address taken earlier still callable.
    EXPECT_TRUE(isMapped(QXL_TEST_ANSWER_LIBRARY));
    EXPECT_EQ(42, answer());  // still callable through the kept address
}

TEST(Library, OneObjectLoadedAndSearchedFromManyThreads) {
    QXLLibrary library(QXL_TEST_ANSWER_LIBRARY);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed. A slot left at 0 shows that a
    // thread's load failed or its lookup returned null every time.
    std::vector<int> answers(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&library, &answers, i] {
            for (int k = 0; k < 50; ++k) {
                if (!library.load(QXLLibrary::LOAD_LAZY)) return;
                void* proc = library.getProc("qxlTestAnswer");
                if (proc) answers[i] = reinterpret_cast<AnswerFunction>(proc)();
            }
        });
    for (auto& t : threads) t.join();
    for (int a : answers) EXPECT_EQ(42, a);
}

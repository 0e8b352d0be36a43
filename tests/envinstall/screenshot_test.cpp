// Pictures of a VM's screen: captures cached in the VM's home folder by age
// (with an injected clock), thumbnails, and the stock pictures the plug-in
// ships for VMs without a screen.
#include "envinstall_support.h"

#include <QXL/QXLInstance.h>

#include <sys/stat.h>

namespace {

using namespace EnvInstallTest;

// The two simulated display functions whose call counts show whether a picture was freshly
// captured at full size or as a scaled thumbnail.
const char* const kFullCapture = "TvlDevDisplay_SyncCaptureScreenRegionToFile";
const char* const kScaledCapture = "TvlDevDisplay_SyncCaptureScaledScreenRegionToFile";

class ScreenshotTest : public ::EnvInstallTest::EnvInstallTest {
protected:
    void SetUp() override {
        ::EnvInstallTest::EnvInstallTest::SetUp();
        // When now is 0 the clock gives the real time, otherwise the test's fixed time, so a
        // cached picture's age can be set to the exact second.
        env.setScreenshotClock([this] { return now != 0 ? now : std::time(nullptr); });
    }
    // Fetches the screenshot of vmId through the manager; a non-zero result fails the check but
    // the content read so far is still returned.
    std::string picture(bool thumbnail) {
        std::string content;
        EXPECT_EQ(0, env.getScreenshot(&content, vmId, thumbnail)) << errorText();
        return content;
    }
    // The cached file's modification time, which is the point a capture's age is counted from.
    std::time_t modified(const std::string& path) {
        struct stat st;
        EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
        return st.st_mtime;
    }

    std::time_t now = 0;  // 0: the real time
};

TEST_F(ScreenshotTest, ACapturedPictureIsReusedUntilItIsAsOldAsTheUpdateTime) {
    startVm();
    env.setScreenshotUpdateTime(60);
    const std::string first = picture(false);
    ASSERT_EQ(1u, calls(kFullCapture));
    unsigned width = 0, height = 0;
    ASSERT_TRUE(pngSize(first, width, height));
    EXPECT_EQ(1024u, width);
    EXPECT_EQ(768u, height);
    EXPECT_EQ(first, readFile(homeFile("screenshot.png")));
    const std::time_t captured = modified(homeFile("screenshot.png"));

    // With an update time of 60, ages 0 and 59 reuse screenshot.png (still 1 capture) and age 60
    // captures again (2); the simulated screen gives the same picture each time, so the content
    // always equals the first.
    struct Step {
        std::time_t age;
        uint64_t captures;  // in total after the call
    } steps[] = {{0, 1}, {59, 1}, {60, 2}};
    for (const Step& s : steps) {
        now = captured + s.age;
        EXPECT_EQ(first, picture(false));
        EXPECT_EQ(s.captures, calls(kFullCapture)) << "age " << s.age;
    }
    // A thumbnail is a cache of its own.
    now = captured;
    // At age 0 the full picture would be reused, yet the thumbnail still captures once because it
    // is cached in thumbnail.png apart from screenshot.png.
    picture(true);
    EXPECT_EQ(1u, calls(kScaledCapture));
    // Every picture was taken with the display connected, and let go again.
    EXPECT_EQ(calls("TvlDevDisplay_ConnectToVm"), calls("TvlDevDisplay_DisconnectFromVm"));
}

// No update time is set here, so each request captures again: two thumbnail calls make two scaled
// captures; 1024 x 768 scaled to width 160 gives 160 * 768 / 1024 = 120, and width 100 gives 75.
TEST_F(ScreenshotTest, AFreshManagerCapturesEveryTimeAndMakesThumbnails160Wide) {
    startVm();
    for (int i = 1; i <= 2; ++i) {
        const std::string thumb = picture(true);
        EXPECT_EQ(static_cast<uint64_t>(i), calls(kScaledCapture));
        unsigned width = 0, height = 0;
        ASSERT_TRUE(pngSize(thumb, width, height));
        EXPECT_EQ(160u, width);  // 1024 x 768 at width 160
        EXPECT_EQ(120u, height);
        EXPECT_EQ(thumb, readFile(homeFile("thumbnail.png")));
    }
    env.setThumbnailWidth(100);
    unsigned width = 0, height = 0;
    ASSERT_TRUE(pngSize(picture(true), width, height));
    EXPECT_EQ(100u, width);
    EXPECT_EQ(75u, height);
}

// A width of 0 or below makes getScreenshotFilename answer -6, while getScreenshot still succeeds
// with the stock vm.png and never captures.
TEST_F(ScreenshotTest, AThumbnailWidthOfZeroOrLessShowsTheStockPicture) {
    startVm();
    const std::string stock = readFile(stockPicture("vm.png"));
    ASSERT_FALSE(stock.empty());
    for (int width : {0, -5}) {
        env.setThumbnailWidth(width);
        std::string path;
        EXPECT_EQ(-6, env.getScreenshotFilename(&path, vm, true)) << width;
        EXPECT_EQ(stock, picture(true)) << width;
    }
    EXPECT_EQ(0u, calls(kScaledCapture));
    EXPECT_EQ(calls("TvlDevDisplay_ConnectToVm"), calls("TvlDevDisplay_DisconnectFromVm"));
}

// A VM that was never started shows vm.png for both sizes, and getScreenshotFilename answers -6
// without touching the path it was given.
TEST_F(ScreenshotTest, VMsWithoutAScreenShowTheStockPictures) {
    const std::string stopped = readFile(stockPicture("vm.png"));
    const std::string suspended = readFile(stockPicture("vm_suspended.png"));
    ASSERT_FALSE(stopped.empty());
    ASSERT_FALSE(suspended.empty());
    ASSERT_NE(stopped, suspended);
    for (bool thumbnail : {false, true})
        EXPECT_EQ(stopped, picture(thumbnail)) << thumbnail;
    std::string path = "unchanged";
    EXPECT_EQ(-6, env.getScreenshotFilename(&path, vm, false));
    EXPECT_EQ("unchanged", path);

    // Suspended, both sizes show vm_suspended.png, the file name is the stock picture's own path,
    // and the display is never connected.
    startVm();
    suspendVm();
    for (bool thumbnail : {false, true})
        EXPECT_EQ(suspended, picture(thumbnail)) << thumbnail;
    EXPECT_EQ(0, env.getScreenshotFilename(&path, vm, true));
    EXPECT_EQ(stockPicture("vm_suspended.png"), path);
    EXPECT_EQ(0u, calls("TvlDevDisplay_ConnectToVm"));
}

TEST_F(ScreenshotTest, AFailedCaptureFallsBackAndAMissingStockPictureFails) {
    startVm();
    // Once the full capture fails, the stock picture is answered instead, and the display
    // connection is still let go.
    ASSERT_EQ(0, sim().FailFunction(kFullCapture, TVL_ERR_FAILURE, 1, 1));
    EXPECT_EQ(readFile(stockPicture("vm.png")), picture(false));
    EXPECT_EQ(calls("TvlDevDisplay_ConnectToVm"), calls("TvlDevDisplay_DisconnectFromVm"));

    // The stock pictures are not where the plug-in folder says.
    QXL::QXLInstanceFolders::setPlugins("/nonexistent-plugin-folder");
    // Stopped, the VM needs a stock picture, which cannot be read from the wrong plug-in folder,
    // so getScreenshot answers -6 with this error text.
    ASSERT_EQ(0, vm->stop(false, nullptr)) << errorText();
    std::string content = "kept";
    EXPECT_EQ(-6, env.getScreenshot(&content, vmId, false));
    EXPECT_EQ("Can't get screenshot from cache file", errorText());

    // An id of no known VM answers -8.
    QXL::QXLEID unknown;
    ASSERT_EQ(0, unknown.fromString("{6b6b6b6b-0000-4000-8000-00000000ffff}"));
    EXPECT_EQ(-8, env.getScreenshot(&content, unknown, false));
}

}  // namespace

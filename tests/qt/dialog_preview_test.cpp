// portwise dialog preview draws every dialog template the suite ships, and refuses a template it
// cannot lay out with a reason, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "child_process.h"
#include "png_folder.h"
#include "qt/renderer.h"
#include "test_home.h"

namespace {

using testing_support::binFolder;
using testing_support::runProgram;

std::string pngFolder() {
    return qt_test::pngFolder("/preview");
}

TEST(DialogPreview, DrawsEveryTemplateTheSuiteShips) {
    testing_support::TempHome home;
    auto list = runProgram("portwise", {"dialog", "list"});
    // The loop below takes its work from this output, so a failed listing ends the test here.
    ASSERT_EQ(list.exitCode, 0) << list.err;
    std::istringstream lines(list.out);
    std::string file;
    unsigned id = 0;
    int previewed = 0;
    // An empty listing would skip the loop and pass every check in it; requiring one known
    // template, CLib0409 number 102, rules that out.
    bool sawWaitWindow = false;
    std::string error;
    // The test process loads a renderer of its own to read back the pictures that the child
    // processes write.
    winqt::Renderer* renderer = winqt::loadRenderer(error);
    ASSERT_NE(renderer, nullptr) << error;
    // Each pair is split on whitespace, so a file name with a space would break the parsing. The
    // loop ends at the end of the output or at the first id that is not a number.
    while (lines >> file >> id) {
        std::string base = std::filesystem::path(file).stem().string();
        std::string png = pngFolder() + "/" + base + "-" + std::to_string(id) + ".png";
        // A picture left by an earlier run would let readPng succeed even if this preview wrote
        // nothing.
        std::filesystem::remove(png);
        SCOPED_TRACE(base + " template " + std::to_string(id));
        auto shown =
            runProgram("portwise", {"dialog", "preview", file, std::to_string(id), "--png", png});
        ASSERT_EQ(shown.exitCode, 0) << shown.err;
        int width = 0, height = 0;
        bool drawn = false;
        ASSERT_TRUE(renderer->readPng(png, width, height, drawn, error)) << error;
        // The size the tool reports must match the file: a picture 300 wide and 200 high needs
        // "300 x 200" somewhere in the output.
        EXPECT_NE(shown.out.find(std::to_string(width) + " x " + std::to_string(height)),
                  std::string::npos)
            << shown.out;
        EXPECT_TRUE(drawn);
        sawWaitWindow |= base == "CLib0409" && id == 102;
        ++previewed;
    }
    EXPECT_TRUE(sawWaitWindow) << list.out;
    // A tag names the English library; a child dialog is drawn inside a window of its own.
    auto byTag = runProgram(
        "portwise", {"dialog", "preview", "CLib", "102", "--png", pngFolder() + "/by-tag.png"});
    EXPECT_EQ(byTag.exitCode, 0) << byTag.err;
    auto page =
        runProgram("portwise", {"dialog", "preview", binFolder() + "/testres/UiTest0409.dll", "101",
                                "--png", pngFolder() + "/child-page.png"});
    EXPECT_EQ(page.exitCode, 0) << page.err;
}

TEST(DialogPreview, ABadTemplateOrCommandFailsWithItsReason) {
    testing_support::TempHome home;
    std::string tests = binFolder() + "/testres/UiTest0409.dll";
    std::string png = pngFolder() + "/must-not-exist.png";
    // The args are what follows "dialog preview". The reason is only a fragment to find in stderr,
    // so the wording around it may change. As with reg, 1 is a request that could not be carried
    // out and 2 a badly formed command.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string reason;
    } cases[] = {
        {{tests, "110", "--png", png}, 1, "unknown"},  // a kind no renderer knows
        {{tests, "111", "--png", png}, 1, "outside"},  // a control beyond the dialog
        {{tests, "112", "--png", png}, 1, "9999"},     // a string the library lacks
        {{tests, "999", "--png", png}, 1, "no such template"},
        {{"NoSuchTag", "102", "--png", png}, 1, "cannot load"},
        {{tests, "abc"}, 2, "template number"},
        {{tests}, 2, "usage"},
        // Showing needs a display.
        {{tests, "100"}, 1, "display"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"dialog", "preview"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The trace names the template number, or the file in the row that gives no number, where
        // c.args[1] would be out of range.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        // The blank display settings make the row without --png fail for lack of a display even
        // when the tests run on a desktop.
        auto r = runProgram("portwise", args, {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;  // -1 would be a crash
        // The prefix shows that the tool itself reported the failure.
        EXPECT_NE(r.err.find("portwise: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    // All rows with --png share this one path, so a single check after the loop covers them: a
    // refused preview leaves no picture behind.
    EXPECT_FALSE(std::filesystem::exists(png));
}

}  // namespace

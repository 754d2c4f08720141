// The shared test helpers themselves: each does what its users rely on.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/clock.h"
#include "support/command.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;

// Counts by looks, never by time: the machine may be slow or busy.
TEST(WaitUntil, StopsAtTheFirstLookThatHolds) {
    struct Case {
        int holdsFromLook;
        int timeoutMs;
    } const cases[] = {{1, 10000}, {2, 10000}, {5, 10000}, {1, 0}};
    for (const Case& c : cases) {
        int looks = 0;
        EXPECT_TRUE(WaitUntil([&] { return ++looks >= c.holdsFromLook; }, c.timeoutMs, 1)) << c.holdsFromLook;
        EXPECT_EQ(looks, c.holdsFromLook);
    }
}

TEST(WaitUntil, LooksOnceMoreAfterTheDeadline) {
    // The first look fails and the deadline (0 ms) has passed by the second:
    // a condition that came true meanwhile still counts.
    int looks = 0;
    EXPECT_TRUE(WaitUntil([&] { return ++looks == 2; }, 0, 1));
    EXPECT_EQ(looks, 2);
}

TEST(WaitUntil, FalseWhenItNeverHolds) {
    int looks = 0;
    EXPECT_FALSE(WaitUntil([&] { ++looks; return false; }, 30, 5));
    EXPECT_GE(looks, 2);  // the first look and the one after the deadline at least
}

TEST(Clock, MonotonicAndAdvancesAcrossASleep) {
    double last = NowMs();
    for (int i = 0; i < 1000; ++i) {
        const double now = NowMs();
        ASSERT_GE(now, last);
        last = now;
    }
    const double before = NowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(NowMs() - before, 20.0);  // a sleep lasts at least as long as asked
}

TEST(Files, BytesGoInAndComeBackUnchanged) {
    ScratchDir dir("celsiva-support");
    ASSERT_TRUE(dir.Ok());
    const std::string cases[] = {std::string(""), std::string("N:1;\r\nT1=+21.5C;\n"),
                                 std::string("a\0b", 3), std::string("\xB0\xC5\x82\xFF", 4)};
    for (const std::string& bytes : cases) {
        WriteFileText(dir / "f", bytes);
        EXPECT_EQ(ReadFileText(dir / "f"), bytes);
    }
    // A shorter text replaces a longer one whole.
    WriteFileText(dir / "f", "long text");
    WriteFileText(dir / "f", "ab");
    EXPECT_EQ(ReadFileText(dir / "f"), "ab");
    EXPECT_EQ(ReadFileText(dir / "missing"), "");
}

TEST(Files, TheModeIsSetAsAsked) {
    ScratchDir dir("celsiva-support");
    ASSERT_TRUE(dir.Ok());
    for (unsigned mode : {0600u, 0644u, 0640u}) {
        WriteFileText(dir / "conf", "[mqtt]\n", mode);
        struct stat st {};
        ASSERT_EQ(stat((dir / "conf").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        EXPECT_EQ(ReadFileText(dir / "conf"), "[mqtt]\n");
    }
}

TEST(ScratchDir, FreshUnderTmpdirAndGoneWithItsContents) {
    ScratchDir parent("celsiva-support-parent");
    ASSERT_TRUE(parent.Ok());
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", parent.Path().c_str(), 1);
    std::string made;
    {
        ScratchDir a("celsiva-x");
        ScratchDir b("celsiva-x");
        ASSERT_TRUE(a.Ok());
        ASSERT_TRUE(b.Ok());
        EXPECT_NE(a.Path(), b.Path());
        EXPECT_EQ(fs::path(a.Path()).parent_path(), fs::path(parent.Path()));
        EXPECT_EQ(fs::path(a.Path()).filename().string().rfind("celsiva-x-", 0), 0u);
        EXPECT_TRUE(fs::is_directory(a.Path()));
        EXPECT_TRUE(fs::is_empty(a.Path()));
        EXPECT_EQ(a.File("n"), a.Path() + "/n");
        fs::create_directories(a / "sub/deeper");
        WriteFileText(a / "sub/deeper/file", "x");
        WriteFileText(a / "top", "y");
        made = a.Path();
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::is_empty(parent.Path()));

    // Kept, it stays for a post-mortem.
    {
        ScratchDir kept("celsiva-kept");
        ASSERT_TRUE(kept.Ok());
        WriteFileText(kept / "log", "z");
        kept.Keep();
        made = kept.Path();
    }
    EXPECT_EQ(ReadFileText(made + "/log"), "z");
    fs::remove_all(made);

    // Where no directory can be made it says so, and its end does nothing.
    setenv("TMPDIR", (parent / "absent").c_str(), 1);
    {
        ScratchDir none;
        EXPECT_FALSE(none.Ok());
        EXPECT_EQ(none.Path(), "");
    }
    if (old != nullptr) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_TRUE(fs::exists(parent.Path()));
}

TEST(Shell, OutputAndStatusOfTheCommand) {
    struct Case {
        const char* command;
        const char* output;
        int exit;
    } const cases[] = {
        {"printf 'a\\nb'", "a\nb", 0},
        {"printf x; exit 3", "x", 3},
        {"echo to-err >&2", "", 0},  // standard error is not captured...
        {"echo to-err 2>&1 >&2", "to-err\n", 0},  // ...unless the command sends it
        {"true", "", 0},
    };
    for (const Case& c : cases) {
        std::string out = "kept:";
        const int status = RunShell(c.command, &out);
        EXPECT_EQ(out, std::string("kept:") + c.output) << c.command;  // appended
        ASSERT_TRUE(WIFEXITED(status)) << c.command;
        EXPECT_EQ(WEXITSTATUS(status), c.exit) << c.command;
        EXPECT_EQ(Shell(c.command), c.output) << c.command;
    }
}

}  // namespace

// The alarm command: real small scripts started without a shell, with the
// event in their environment; a hanging one stopped, a missing one logged,
// and the caller never waiting for either.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alarm_command_fixture.h"
#include "core/alarm_command.h"
#include "core/value_text.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

class AlarmCommandTest : public AlarmCommandFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.Ok());
        // A space in the directory: the command line quotes the path.
        dir_ = scratch_ / "with space";
        fs::create_directories(dir_);
    }

    std::string Script(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }
    ScratchDir scratch_{"celsiva-alarm-cmd"};
    std::string dir_;
};

TEST(AlarmCommandLine, Split) {
    struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"/usr/bin/notify", {"/usr/bin/notify"}},
        {"  notify  -t\tops  ", {"notify", "-t", "ops"}},
        {"\"/opt/my alarms/notify\" --to \"ops team\"", {"/opt/my alarms/notify", "--to", "ops team"}},
        {"say a\"b c\"d", {"say", "ab cd"}},
        {"say \"\" x", {"say", "", "x"}},
        {"say \"a \\\"quoted\\\" \\\\ word\"", {"say", "a \"quoted\" \\ word"}},
        // No shell: its characters are plain text.
        {"say $HOME 'a b' | x > y", {"say", "$HOME", "'a", "b'", "|", "x", ">", "y"}},
        {"say back\\slash", {"say", "back\\slash"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_TRUE(SplitCommandLine(c.line, words, error)) << c.line;
        EXPECT_EQ(words, c.words) << c.line;
    }
    for (const char* bad : {"", "   ", "say \"open", "\"\" x"}) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(SplitCommandLine(bad, words, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(AlarmCommandTest, EnvironmentAndWords) {
    const std::string out = dir_ + "/env.txt";
    const std::string script =
        Script("record env", "{ printf '%s|' \"$@\"; echo; env | grep '^CELSIVA_ALARM_' | sort; } > \"$1.tmp\"\n"
                             "mv \"$1.tmp\" \"$1\"\n");
    // Variables of the same names in the process's own environment give way.
    setenv("CELSIVA_ALARM_KIND", "stale", 1);
    setenv("CELSIVA_TEST_KEPT", "yes", 1);
    {
        AlarmCommand command(Settings("\"" + script + "\" \"" + out + "\" second\\ word"));
        command.Post(HighStart());
        ASSERT_TRUE(command.WaitIdle(10000));
        EXPECT_EQ(command.Stats().started, 1u);
        EXPECT_EQ(command.Stats().failed, 0u);
    }
    unsetenv("CELSIVA_ALARM_KIND");
    // Outside quotes a backslash is a plain character.
    const std::string expected = out + "|second\\|word|\n" + HighStartVariables();
    EXPECT_EQ(Read(out), expected);
    EXPECT_EQ(Log(), "");
}

TEST_F(AlarmCommandTest, EventsInOrderAndTheirStates) {
    const std::string out = dir_ + "/events.txt";
    const std::string script = Script("append", "echo \"$CELSIVA_ALARM_SENSOR $CELSIVA_ALARM_KIND $CELSIVA_ALARM_STATE "
                                                "v=$CELSIVA_ALARM_VALUE l=$CELSIVA_ALARM_LIMIT\" >> \"$1\"\n");
    AlarmCommand command(Settings("\"" + script + "\" \"" + out + "\""));
    AlarmEvent quiet;
    quiet.active = true;
    quiet.kind = AlarmKind::kQuiet;
    quiet.sensor = 0;
    quiet.value = std::nan("");
    quiet.limit = 300;
    AlarmEvent missingEnd;
    missingEnd.active = false;
    missingEnd.kind = AlarmKind::kMissing;
    missingEnd.sensor = 8;
    missingEnd.value = std::nan("");
    missingEnd.limit = 3;
    AlarmEvent lowEnd = HighStart();
    lowEnd.active = false;
    lowEnd.kind = AlarmKind::kLow;
    lowEnd.value = -17.5;
    lowEnd.limit = -18;
    command.Post(quiet);
    command.Post(missingEnd);
    command.Post(lowEnd);
    ASSERT_TRUE(command.WaitIdle(10000));
    EXPECT_EQ(Read(out),
              "link quiet start v= l=300\n"
              "t8 missing end v= l=3\n"
              "t3 low end v=-17.5 l=-18\n");
}

// A command that does not end is stopped at its time limit together with
// what it started, and the caller never waits for it.
TEST_F(AlarmCommandTest, HangingCommandStopped) {
    struct Case {
        const char* name;
        const char* body;
        const char* signal;
    } cases[] = {
        {"sleeps", "sleep 60 &\necho $! > \"$1/child\"\nwait\n", "SIGTERM"},
        {"ignores TERM", "trap '' TERM\nsleep 60 &\necho $! > \"$1/child\"\nwhile :; do wait; done\n", "SIGKILL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ + "/child");
        ClearLog();
        const std::string script = Script("hang", c.body);
        AlarmCommandSettings s = Settings("\"" + script + "\" \"" + dir_ + "\"");
        s.timeLimitMs = 500;
        s.killAfterMs = 500;
        s.maxQueued = 4;
        AlarmCommand command(s);
        const auto start = std::chrono::steady_clock::now();
        command.Post(HighStart());
        ASSERT_TRUE(WaitForFile(dir_ + "/child", 5000));
        // Posting more while it hangs returns at once; beyond the queue's
        // bound events are dropped, and that is logged once.
        for (int i = 0; i < 10; ++i) command.Post(HighStart());
        EXPECT_EQ(command.Stats().started, 1u);
        EXPECT_EQ(command.Stats().dropped, 6u);
        const pid_t child = std::stoi(Read(dir_ + "/child"));
        EXPECT_EQ(kill(child, 0), 0);
        // The first run is stopped within its limit and the grace; the four
        // queued ones hang the same way (or are dropped on the way out).
        for (int i = 0; i < 300 && command.Stats().killed == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(command.Stats().killed, 1u);
        EXPECT_GE(took, 0.5);
        EXPECT_LT(took, 2.9);
        // The grandchild went with the group.
        for (int i = 0; i < 200 && kill(child, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(kill(child, 0), 0);
        const std::string log = Log();
        EXPECT_NE(log.find("celsiva: polecenie alarmu: " + script +
                               " (alarm t3: za wysoka temperatura) działało dłużej niż 0.5 s: zatrzymane sygnałem " +
                           c.signal),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("zdarzenia alarmowe czekające na polecenie: 4; kolejne są pomijane"), std::string::npos) << log;
    }
}

// What the command prints goes to the log, never to this process's own
// standard output (the logger's line-protocol stream); and it inherits no
// descriptor but 0 to 2, though this process has some left open across exec.
TEST_F(AlarmCommandTest, OutputGoesToTheLogAndOnlyTheStandardDescriptorsAreInherited) {
    int leaked[2];
    ASSERT_EQ(pipe(leaked), 0);  // without O_CLOEXEC, as a library's socket may be
    const std::string ownOut = dir_ + "/own-stdout.txt";
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int file = open(ownOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDOUT_FILENO);
    close(file);
    const std::string chatty =
        Script("chatty", "i=0; while [ $i -lt 30 ]; do echo \"line $i\"; i=$((i+1)); done; printf tail\n");
    std::string listing, chattyLog;
    {
        AlarmCommand command(Settings("ls -1 /proc/self/fd"));
        command.Post(HighStart());
        ASSERT_TRUE(command.WaitIdle(10000));
        listing = Log();
        ClearLog();
    }
    {
        AlarmCommand command(Settings("\"" + chatty + "\""));
        command.Post(HighStart());
        ASSERT_TRUE(command.WaitIdle(10000));
        chattyLog = Log();
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(leaked[0]);
    close(leaked[1]);
    EXPECT_EQ(Read(ownOut), "");
    // ls's own fourth descriptor is the directory it lists.
    EXPECT_EQ(listing,
              "celsiva: polecenie alarmu: ls: 0\n"
              "celsiva: polecenie alarmu: ls: 1\n"
              "celsiva: polecenie alarmu: ls: 2\n"
              "celsiva: polecenie alarmu: ls: 3\n");
    std::string want;
    for (int i = 0; i < 20; ++i) want += "celsiva: polecenie alarmu: " + chatty + ": line " + std::to_string(i) + "\n";
    want += "celsiva: polecenie alarmu: " + chatty + ": dalsze wiersze wyjścia tego uruchomienia pominięte\n";
    EXPECT_EQ(chattyLog, want);
}

TEST_F(AlarmCommandTest, FailuresLogged) {
    struct Case {
        std::string command;
        std::string logged;
    } cases[] = {
        {"\"" + dir_ + "/not-there\"", "nie można uruchomić " + dir_ + "/not-there (alarm t3: za wysoka temperatura): No such file or directory"},
        {"celsiva-no-such-alarm-program", "nie można uruchomić celsiva-no-such-alarm-program (alarm t3: za wysoka temperatura): No such file"},
        {"\"" + Script("fails", "exit 3\n") + "\"", "/fails (alarm t3: za wysoka temperatura) zakończone z kodem 3"},
        {"\"" + dir_ + "/unclosed", "/unclosed': niezamknięty cudzysłów"},
    };
    for (const Case& c : cases) {
        ClearLog();
        AlarmCommand command(Settings(c.command));
        command.Post(HighStart());
        ASSERT_TRUE(command.WaitIdle(10000));
        EXPECT_EQ(command.Stats().failed, 1u) << c.command;
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
}

}  // namespace

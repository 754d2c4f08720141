// The alarm command on Windows: real programs (cmd.exe and the test's own
// alarm_command_win32_child.exe, found beside this program) started without a
// shell; words with blanks, quotes and backslashes and non-ASCII text arrive
// intact, the event in the environment; a hanging command is ended with what
// it started; failures are logged.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "alarm_command_fixture.h"
#include "core/alarm_command.h"
#include "core/value_text.h"

namespace {

namespace fs = std::filesystem;

std::string Utf8(const fs::path& p) { return p.u8string(); }

class AlarmCommandWin32Test : public AlarmCommandFixture {
protected:
    void SetUp() override {
        wchar_t self[MAX_PATH];
        ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
        wchar_t tmp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
        top_ = fs::path(tmp) / (L"celsiva-alarm-cmd-" + std::to_wstring(GetCurrentProcessId()));
        // Blanks and non-ASCII letters in the directory and the program's name.
        dir_ = top_ / fs::u8path("z spacją ż");
        fs::create_directories(dir_);
        child_ = dir_ / fs::u8path("dziecko alarmu.exe");
        fs::copy_file(fs::path(self).parent_path() / "alarm_command_win32_child.exe", child_,
                      fs::copy_options::overwrite_existing);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(top_, ec);
    }

    std::string Child() const { return "\"" + Utf8(child_) + "\""; }

    fs::path top_, dir_, child_;
};

TEST_F(AlarmCommandWin32Test, WordsAndEnvironmentArriveIntact) {
    const fs::path out = dir_ / fs::u8path("zapis ż.txt");
    // The process's own variable of the event's name, spelt in another case,
    // gives way; its other variables, non-ASCII ones too, are passed on.
    ASSERT_TRUE(SetEnvironmentVariableW(L"celsiva_alarm_kind", L"stale"));
    ASSERT_TRUE(SetEnvironmentVariableW(L"CELSIVA_TEST_KEPT", L"zażółć"));
    // Each word as the command line gives it, and as the child must see it.
    const struct {
        const char* written;
        const char* arrives;
    } words[] = {
        {"plain", "plain"},
        {"\"two words\"", "two words"},
        {"\"a \\\"quoted\\\" word\"", "a \"quoted\" word"},
        {"\"\"", ""},
        {"C:\\dir\\file", "C:\\dir\\file"},
        {"\"C:\\dir with space\\\\\"", "C:\\dir with space\\"},
        {"\"back\\\\\\\\\\\"quote\"", "back\\\\\"quote"},
        {"\"tab\there\"", "tab\there"},
        {"\"zażółć gęślą jaźń\"", "zażółć gęślą jaźń"},
    };
    std::string command = Child() + " record \"" + Utf8(out) + "\"";
    std::string expected;
    for (const auto& w : words) {
        command += std::string(" ") + w.written;
        expected += std::string(w.arrives) + "|\n";
    }
    {
        AlarmCommand alarm(Settings(command));
        alarm.Post(HighStart());
        ASSERT_TRUE(alarm.WaitIdle(20000));
        EXPECT_EQ(alarm.Stats().started, 1u);
        EXPECT_EQ(alarm.Stats().failed, 0u);
    }
    SetEnvironmentVariableW(L"celsiva_alarm_kind", nullptr);
    SetEnvironmentVariableW(L"CELSIVA_TEST_KEPT", nullptr);
    expected += HighStartVariables() + "CELSIVA_TEST_KEPT=zażółć\nstdin: end\n";
    EXPECT_EQ(Read(out), expected);
    EXPECT_EQ(Log(), "");
}

// A command that does not end is ended at its time limit together with what
// it started.
TEST_F(AlarmCommandWin32Test, HangingCommandEndedWithWhatItStarted) {
    const fs::path pidFile = dir_ / "grandchild";
    AlarmCommandSettings s = Settings(Child() + " hang \"" + Utf8(pidFile) + "\"");
    s.timeLimitMs = 1000;
    s.killAfterMs = 500;
    AlarmCommand alarm(s);
    const auto start = std::chrono::steady_clock::now();
    alarm.Post(HighStart());
    ASSERT_TRUE(WaitForFile(pidFile, 10000));
    const DWORD pid = std::stoul(Read(pidFile));
    const HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(grandchild, nullptr);
    EXPECT_EQ(WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(alarm.WaitIdle(20000));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(alarm.Stats().started, 1u);
    EXPECT_EQ(alarm.Stats().killed, 1u);
    EXPECT_EQ(alarm.Stats().failed, 0u);
    EXPECT_GE(took, 1.0);
    EXPECT_EQ(WaitForSingleObject(grandchild, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(grandchild);
    EXPECT_NE(Log().find("celsiva: polecenie alarmu: " + Utf8(child_) +
                         " (alarm t3: za wysoka temperatura) działało dłużej niż 1 s: zatrzymane przymusowo, razem z "
                         "programami, które uruchomiło\n"),
              std::string::npos)
        << Log();
}

TEST_F(AlarmCommandWin32Test, FailuresLogged) {
    const struct {
        std::string command;
        std::string logged;
        bool started;
    } cases[] = {
        {"cmd.exe /c exit 3", "cmd.exe (alarm t3: za wysoka temperatura) zakończone z kodem 3\n", true},
        // Found in the system directory, without its extension.
        {"cmd /c \"exit 7\"", "cmd (alarm t3: za wysoka temperatura) zakończone z kodem 7\n", true},
        {"celsiva-no-such-alarm-program -x",
         "nie można uruchomić celsiva-no-such-alarm-program (alarm t3: za wysoka temperatura): ", false},
        {"\"" + Utf8(dir_ / "not there.exe") + "\"",
         "nie można uruchomić " + Utf8(dir_ / "not there.exe") + " (alarm t3: za wysoka temperatura): ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ClearLog();
        AlarmCommand alarm(Settings(c.command));
        alarm.Post(HighStart());
        ASSERT_TRUE(alarm.WaitIdle(20000));
        EXPECT_EQ(alarm.Stats().failed, 1u);
        EXPECT_EQ(alarm.Stats().started, c.started ? 1u : 0u);
        const std::string log = Log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The system's reason follows, on the same line.
        if (!c.started) {
            EXPECT_GT(log.size(), log.find(c.logged) + c.logged.size() + 1) << log;
        }
    }
}

}  // namespace

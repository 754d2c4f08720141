// The recordings directory (which setting wins, making it) and the retention
// of old recording files, on real directories. Names come from the window's
// own recording code, so the pattern matches what is really written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

#include "core/recording.h"
#include "logger/recordings_dir.h"
#include "test_files.h"

namespace {

// The order tried is command line, configuration, STATE_DIRECTORY, then the logger's own default
// passed in as the last argument. An empty string counts as not given at each step, and the choice
// also names its source so that the text can be checked with the path.
TEST(RecordingsDir, FirstSettingThatIsThereWins) {
    // The logger's own default, beside the window's and not the same: two
    // writers never share a directory by default.
    const std::string window = LoggerRecordingsDirectory();
    ASSERT_FALSE(window.empty());
    EXPECT_NE(window, RecordingsDirectory());
    // Both defaults have the same parent directory, and just the last path component differs.
    EXPECT_EQ(window.substr(0, window.rfind('/')), RecordingsDirectory().substr(0, RecordingsDirectory().rfind('/')));
    struct Case {
        std::optional<std::string> commandLine;
        const char* configured;
        const char* stateDirectory;  // nullptr: unset
        std::string path;
        const char* source;
    };
    // Each row takes away the setting that won before it. STATE_DIRECTORY may hold a
    // colon-separated list: from "/var/lib/celsiva/:/var/lib/other" the first entry is taken, its
    // trailing slash dropped and "/recordings" added. A configured path or one from the command
    // line is used as it stands, with nothing appended.
    const Case cases[] = {
        {std::string("/cli"), "/conf", "/var/lib/celsiva", "/cli", "--recordings"},
        {std::string(""), "/conf", "/var/lib/celsiva", "/conf", "konfiguracja"},
        {std::nullopt, "/conf", "/var/lib/celsiva", "/conf", "konfiguracja"},
        {std::nullopt, "", "/var/lib/celsiva", "/var/lib/celsiva/recordings", "STATE_DIRECTORY"},
        {std::nullopt, "", "/var/lib/celsiva/:/var/lib/other", "/var/lib/celsiva/recordings", "STATE_DIRECTORY"},
        {std::nullopt, "", "", window, "XDG_DATA_HOME"},
        {std::nullopt, "", nullptr, window, "XDG_DATA_HOME"},
    };
    for (const Case& c : cases) {
        // Empty and unset are separate cases here, as getenv gives "" for one and a null pointer
        // for the other; both must fall through to the default.
        if (c.stateDirectory != nullptr) setenv("STATE_DIRECTORY", c.stateDirectory, 1);
        else unsetenv("STATE_DIRECTORY");
        const RecordingsDirChoice choice = ChooseRecordingsDirectory(c.commandLine, c.configured, window);
        EXPECT_EQ(choice.path, c.path);
        EXPECT_EQ(choice.source, c.source);
    }
    // The environment belongs to the whole test process, so the last row's state must not reach
    // the tests that run after this one.
    unsetenv("STATE_DIRECTORY");
}

TEST(RecordingsDir, MadeWithItsParentsOrAClearError) {
    const ScratchDir scratch;
    const std::string& dir = scratch.Path();
    std::string error;
    EXPECT_TRUE(MakeRecordingsDirectory(dir + "/a/b/recordings", error)) << error;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/a/b/recordings").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(MakeRecordingsDirectory(dir + "/a/b/recordings", error)) << error;  // already there

    // A regular file stands in the way, first as a parent and then as the directory itself. Both
    // must give the same "Not a directory" text, with the full path that was asked for.
    std::ofstream(dir + "/file") << "x";
    EXPECT_FALSE(MakeRecordingsDirectory(dir + "/file/recordings", error));
    EXPECT_EQ(error, "nie można użyć " + dir + "/file/recordings jako katalogu nagrań: Not a directory");
    EXPECT_FALSE(MakeRecordingsDirectory(dir + "/file", error));
    EXPECT_EQ(error, "nie można użyć " + dir + "/file jako katalogu nagrań: Not a directory");
    // Not writable, even for root: a file system mounted read-only.
    EXPECT_FALSE(MakeRecordingsDirectory("/proc/celsiva", error));
    EXPECT_EQ(error.rfind("nie można użyć /proc/celsiva jako katalogu nagrań: ", 0), 0u) << error;
    // This directory exists already but takes no new files, so being there is not enough: the call
    // must also fail when nothing can be written inside. The reason after the colon is left
    // unchecked, here and above.
    EXPECT_FALSE(MakeRecordingsDirectory("/proc/self", error));
    EXPECT_EQ(error.rfind("nie można użyć /proc/self jako katalogu nagrań: ", 0), 0u) << error;
}

// Retention deletes by this pattern, so a name it accepts wrongly could cost a foreign file. A
// second file of the same second gets a plain number from 2 up: "-1", "-02" and a bare "-" are
// refused, as are a time without seconds, a letter in the date and anything before or after the
// name.
TEST(Retention, RecordingNamesOnly) {
    const std::time_t t = 1781000000;
    for (const std::string& name : {RecordingFileName(t, 1), RecordingFileName(t, 2), RecordingFileName(t, 10),
                                    RecordingFileName(t, 9999)})
        EXPECT_TRUE(IsRecordingFileName(name)) << name;
    for (const char* name : {"celsiva-20261216-1540.txt", "celsiva-20261216-154044.csv", "celsiva-20261216-154044-1.txt",
                             "celsiva-20261216-154044-02.txt", "celsiva-20261216-154044-.txt",
                             "celsiva-2026121a-154044.txt", "Celsiva_pomiary.txt", "celsiva-20261216-154044.txt~",
                             "xcelsiva-20261216-154044.txt", ".celsiva-save-ab12cd"})
        EXPECT_FALSE(IsRecordingFileName(name)) << name;
}

// A directory of recordings of different ages and sizes, with bystanders that
// look like recordings but are not theirs to delete.
class RetentionDir : public ::testing::Test {
protected:
    // A fixed time, handed to the names, the file times and ApplyRetention alike, so ages do not
    // depend on the day the test runs.
    static constexpr std::time_t kNow = 1781000000;
    static constexpr std::uint64_t kKiB = 1024;

    void SetUp() override {
        scratch_ = std::make_unique<ScratchDir>();
        dir_ = scratch_->Path();
        // name start (days before now), last write (days before now), size
        Add(RecordingFileName(kNow - 40 * 86400, 1), 39, 300 * kKiB);
        Add(RecordingFileName(kNow - 40 * 86400, 2), 38, 300 * kKiB);
        // Three files share one start time and differ in their number, 1, 2 and 10. Sorted as
        // text, 10 would come before 2; the expected lists need numeric order.
        Add(RecordingFileName(kNow - 40 * 86400, 10), 31, 300 * kKiB);
        Add(RecordingFileName(kNow - 20 * 86400, 1), 19, 300 * kKiB);
        Add(RecordingFileName(kNow - 2 * 86400, 1), 1, 300 * kKiB);
        Add(RecordingFileName(kNow - 3600, 1), 0, 300 * kKiB);
        // Bystanders, all old and big.
        AddFile("notes.txt", 100, 5000 * kKiB);
        AddFile("celsiva-20200101-000000.txt.bak", 100, 5000 * kKiB);
        // A directory and a symbolic link whose names are valid recording names: the name alone
        // must not be enough for deletion, the entry has to be a regular file too.
        mkdir((dir_ + "/" + RecordingFileName(kNow - 90 * 86400, 1)).c_str(), 0755);
        symlink((dir_ + "/notes.txt").c_str(), (dir_ + "/" + RecordingFileName(kNow - 80 * 86400, 1)).c_str());
    }

    void TearDown() override {
        scratch_.reset();
        // Add appends, so without this a second SetUp would leave every name in the list twice.
        recordings_.clear();
    }

    void Add(const std::string& name, int daysSinceWrite, std::uint64_t bytes) {
        AddFile(name, daysSinceWrite, bytes);
        recordings_.push_back(name);
    }

    // A failed ASSERT leaves this helper, not the test that called it.
    void AddFile(const std::string& name, int daysSinceWrite, std::uint64_t bytes) {
        const std::string path = dir_ + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        // Sets the size without writing data, so even the 5000 KiB bystanders cost next to no disk
        // space.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        // Access time first, then last write. The extra 60 seconds put a file just past its full
        // number of days, and one of 0 days a minute before now. This has to follow ftruncate,
        // which sets the write time itself.
        const timespec times[2] = {{kNow, 0}, {kNow - daysSinceWrite * 86400 - 60, 0}};
        futimens(fd, times);
        close(fd);
    }

    // Looks up the names from Add, so bystanders do not appear in the result and are checked on
    // their own.
    std::set<std::string> Left() const {
        std::set<std::string> out;
        for (const std::string& n : recordings_)
            if (access((dir_ + "/" + n).c_str(), F_OK) == 0) out.insert(n);
        return out;
    }

    std::unique_ptr<ScratchDir> scratch_;
    std::string dir_;
    std::vector<std::string> recordings_;  // oldest first
};

TEST_F(RetentionDir, DeletesTheOldestBeyondTheLimits) {
    struct Case {
        const char* what;
        int keepDays;
        std::uint64_t keepMb;
        int running;                // index into recordings_, -1: none
        std::vector<int> deleted;   // indexes, oldest first
    };
    // Six files of 300 KiB make 1800 KiB. With 1 MiB (1024 KiB) allowed, three must go: 1200 KiB
    // would still be too much, 900 fits. When file 0 is running it cannot go but still counts, so
    // 1, 2 and 3 are deleted; left out of the sum, it would have spared file 3. With both limits,
    // 10 days takes file 3 as well, though the size alone would have kept it.
    const Case cases[] = {
        {"default keeps everything", 0, 0, -1, {}},
        {"by age", 30, 0, 5, {0, 1, 2}},
        {"by age, the running file stays", 30, 0, 1, {0, 2}},
        {"by size, oldest first with suffixes in numeric order", 0, 1, 5, {0, 1, 2}},
        {"by size, the running file counts but stays", 0, 1, 0, {1, 2, 3}},
        {"both", 10, 1, 5, {0, 1, 2, 3}},
        {"limits that all fit", 40, 2, 5, {}},
    };
    for (const Case& c : cases) {
        // The framework has already called SetUp once, and each case deletes files, so every round
        // drops the old directory and builds a new one.
        TearDown();
        SetUp();
        RecordingsConfig settings;
        settings.keepDays = c.keepDays;
        settings.keepMb = c.keepMb;
        const std::string running = c.running < 0 ? "" : dir_ + "/" + recordings_[c.running];
        const RetentionResult r = ApplyRetention(dir_, running, kNow, settings);
        // Compared as a vector, so the order of deletion is tested along with the choice. The
        // results are bare names, while the running file is passed as a full path.
        std::vector<std::string> deleted;
        for (int i : c.deleted) deleted.push_back(recordings_[i]);
        EXPECT_EQ(r.deleted, deleted) << c.what;
        std::set<std::string> left(recordings_.begin(), recordings_.end());
        for (const std::string& d : deleted) left.erase(d);
        EXPECT_EQ(Left(), left) << c.what;
        EXPECT_EQ(r.files, left.size()) << c.what;
        // The total includes the running file but none of the 5000 KiB bystanders.
        EXPECT_EQ(r.totalBytes, left.size() * 300 * kKiB) << c.what;
        EXPECT_TRUE(r.errors.empty()) << c.what;
        // The bystanders are all still there.
        EXPECT_EQ(access((dir_ + "/notes.txt").c_str(), F_OK), 0) << c.what;
        EXPECT_EQ(access((dir_ + "/celsiva-20200101-000000.txt.bak").c_str(), F_OK), 0) << c.what;
        struct stat st {};
        // lstat looks at the link itself; stat would follow it to notes.txt.
        EXPECT_EQ(lstat((dir_ + "/" + RecordingFileName(kNow - 90 * 86400, 1)).c_str(), &st), 0) << c.what;
        EXPECT_EQ(lstat((dir_ + "/" + RecordingFileName(kNow - 80 * 86400, 1)).c_str(), &st), 0) << c.what;
    }
}

TEST_F(RetentionDir, SummaryAndAnUnreadableDirectory) {
    RecordingsConfig settings;
    settings.keepDays = 30;
    const RetentionResult r = ApplyRetention(dir_, "", kNow, settings);
    // Three files of 300 KiB remain, 900 / 1024 = 0.88, shown as 0.9 MiB.
    EXPECT_EQ(RetentionSummary(dir_, r), "nagrania w " + dir_ + ": 3 pliki, 0.9 MiB (usunięto 3 stare pliki)");
    // A directory that cannot be read comes back as an entry in errors with a count of zero.
    const RetentionResult none = ApplyRetention(dir_ + "/missing", "", kNow, settings);
    EXPECT_EQ(none.files, 0u);
    EXPECT_EQ(none.errors, (std::vector<std::string>{"nie można odczytać katalogu nagrań " + dir_ +
                                                     "/missing: No such file or directory"}));
}

// One schedule for both front ends: due at once, then a day after each run;
// without limits the directory is read only when its total is asked for.
TEST_F(RetentionDir, OneScheduleForBothFrontEnds) {
    RetentionSchedule schedule;
    EXPECT_TRUE(schedule.Due(5000));
    const RecordingsConfig keepAll;
    const RetentionResult quiet = schedule.Run(5000, dir_, "", keepAll);
    // Zero although six recordings lie there: with no limit set and no total asked for, the run
    // does not look. It still counts as a run and moves the next due time.
    EXPECT_EQ(quiet.files, 0u);
    EXPECT_TRUE(quiet.errors.empty());
    EXPECT_FALSE(schedule.Due(5000));
    EXPECT_EQ(schedule.MsUntilDue(6000), RetentionSchedule::kEveryMs - 1000);
    EXPECT_FALSE(schedule.Due(5000 + RetentionSchedule::kEveryMs - 1));
    EXPECT_TRUE(schedule.Due(5000 + RetentionSchedule::kEveryMs));
    // The logger's start-up line counts what is there.
    EXPECT_EQ(schedule.Run(6000, dir_, "", keepAll, true).files, recordings_.size());
    EXPECT_EQ(Left().size(), recordings_.size());
    RecordingsConfig bySize;
    bySize.keepMb = 1;
    const RetentionResult r = schedule.Run(7000, dir_, dir_ + "/" + recordings_.back(), bySize);
    EXPECT_EQ(r.deleted, (std::vector<std::string>{recordings_[0], recordings_[1], recordings_[2]}));
    // The day is counted from the latest run, at 7000, not from the first.
    EXPECT_EQ(schedule.MsUntilDue(7000), RetentionSchedule::kEveryMs);
}

// The counts take the Polish noun forms: 1 plik, 2-4 pliki, 5-21 plików, 22 pliki...
TEST(RetentionSummaryText, CountsTakeTheirForms) {
    // The last digit decides, except for 12 to 14: 22 and 102 take the form of 2, while 12, 14 and
    // 111 take that of 5. The singular is for exactly 1. The adjective changes along with the
    // noun, and with nothing deleted the bracket is left out.
    const struct {
        std::size_t files, deleted;
        const char* text;
    } cases[] = {
        {0, 0, "nagrania w /r: 0 plików, 0.0 MiB"},
        {1, 1, "nagrania w /r: 1 plik, 0.0 MiB (usunięto 1 stary plik)"},
        {4, 2, "nagrania w /r: 4 pliki, 0.0 MiB (usunięto 2 stare pliki)"},
        {5, 12, "nagrania w /r: 5 plików, 0.0 MiB (usunięto 12 starych plików)"},
        {22, 14, "nagrania w /r: 22 pliki, 0.0 MiB (usunięto 14 starych plików)"},
        {111, 102, "nagrania w /r: 111 plików, 0.0 MiB (usunięto 102 stare pliki)"},
    };
    for (const auto& c : cases) {
        RetentionResult r;
        r.files = c.files;
        // The summary needs just the number of deleted names, so the same one repeated will do.
        r.deleted.assign(c.deleted, "celsiva-20200101-000000.txt");
        EXPECT_EQ(RetentionSummary("/r", r), c.text);
    }
}

}  // namespace

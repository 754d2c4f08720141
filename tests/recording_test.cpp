// The recording of readings to disk, without a window: file names and
// places, a new file per link and after the per-file limit, what happens when
// the disk is full, the directory cannot be made or the file is removed.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/measurement_fields.h"
#include "core/recording.h"
#include "recorded_readings.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

// Reading n as the table's cells would be saved: ten tagged cells, each followed by ";".
std::string Reading(int n) {
    std::string r = "N:" + std::to_string(n) + ";Time:12:00:" + std::to_string(n % 60) + ";";
    for (int k = 1; k <= 8; ++k) r += "T" + std::to_string(k) + "=+2" + std::to_string(k) + "." + std::to_string(n % 10) + "C;";
    return r;
}

std::string Readings(int from, int to) {
    std::string all;
    for (int n = from; n < to; ++n) all += Reading(n);
    return all;
}

int CompletedRows(const std::string& bytes) { return CountCompletedRows(bytes.data(), bytes.size()); }

// The index-th reading of a file; empty when the file has no such reading.
std::string ReadingAt(const std::string& path, std::uint32_t index) {
    const std::vector<std::string> readings = RecordedReadings(ReadFileText(path));
    return index < readings.size() ? readings[index] : "";
}

// Whether this process has file open.
bool ProcessHolds(const std::string& file) {
    bool held = false;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[512];
            const ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == file) held = true;
        }
        closedir(d);
    }
    return held;
}

// A recording into a fresh directory, with the failures it reports kept.
class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = std::make_unique<ScratchDir>("celsiva-rec");
        ASSERT_TRUE(scratch->Ok());
        root = scratch->Path();
    }
    void TearDown() override {
        recording.reset();
        scratch.reset();
    }
    std::unique_ptr<ScratchDir> scratch;
    Recording& Make(const std::string& dir, std::uint32_t perFile = 65535, std::size_t maxQueued = 8u << 20,
                    int syncIntervalMs = 20, int batchMs = 100) {
        Recording::Config config;
        config.dir = dir;
        config.readingsPerFile = perFile;
        config.syncIntervalMs = syncIntervalMs;
        config.batchMs = batchMs;
        config.maxQueuedBytes = maxQueued;
        config.onFailure = [this](const RecordingFailure& f) {
            std::lock_guard<std::mutex> lock(mutex);
            failures.push_back(f);
        };
        config.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            logLines.push_back(line);
        };
        recording = std::make_unique<Recording>(config);
        return *recording;
    }
    // Reading n where Append says it goes.
    void Append(int from, int to) {
        for (int n = from; n < to; ++n) {
            const std::string r = Reading(n);
            recording->Append(r.data(), r.size(), &places[n]);
        }
    }
    // Every reading in [from, to) is in the file and at the index told.
    void ExpectPlacesHold(const std::string& dir, int from, int to) {
        for (int n = from; n < to; ++n) {
            const RecordPosition& at = places[n];
            ASSERT_TRUE(at.Known()) << n;
            EXPECT_EQ(at.file.find('/'), std::string::npos) << at.file;
            EXPECT_EQ(ReadingAt(dir + "/" + at.file, at.index), Reading(n)) << n << " at " << at.file << " " << at.index;
        }
    }
    std::vector<RecordingFailure> Failures() {
        std::lock_guard<std::mutex> lock(mutex);
        return failures;
    }
    // The failure and recovery lines of the log, in order.
    std::vector<std::string> EpisodeLines() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> lines;
        for (const std::string& l : logLines)
            if (l.find("nie można zapisać") != std::string::npos) lines.push_back("failure");
            else if (l.find("zapis znów działa") != std::string::npos) lines.push_back("recovery");
        return lines;
    }
    bool WaitWrittenCount(std::uint64_t n, int timeoutMs = 5000) {
        return WaitUntil([&] { return recording->Stats().readingsWritten >= n && !recording->Stats().failing; }, timeoutMs, 2) &&
               recording->WaitWritten(timeoutMs);
    }

    std::string root;
    std::unique_ptr<Recording> recording;
    std::mutex mutex;
    std::vector<RecordingFailure> failures;
    std::vector<std::string> logLines;
    std::map<int, RecordPosition> places;
};

TEST(RecordingNames, FileNameIsTheLocalTimeWithASuffixWhenTaken) {
    setenv("TZ", "UTC", 1);
    tzset();
    const struct {
        std::time_t t;
        int suffix;
        const char* name;
    } cases[] = {
        {0, 1, "celsiva-19700101-000000.txt"},
        {0, 2, "celsiva-19700101-000000-2.txt"},
        {1234567890, 1, "celsiva-20090213-233130.txt"},
        {1234567890, 12, "celsiva-20090213-233130-12.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(RecordingFileName(c.t, c.suffix), c.name) << c.t << " " << c.suffix;
    unsetenv("TZ");
    tzset();
}

TEST(RecordingNames, DirectoryFollowsXdgDataHomeElseHome) {
    const char* oldXdg = std::getenv("XDG_DATA_HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "";
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", "/home/ola", 1);
    const struct {
        const char* xdg;  // null: unset
        const char* dir;
    } cases[] = {
        {"/data/x", "/data/x/celsiva/recordings"},
        {"/data/x/", "/data/x/celsiva/recordings"},
        {"relative/x", "/home/ola/.local/share/celsiva/recordings"},  // not absolute: ignored
        {"", "/home/ola/.local/share/celsiva/recordings"},
        {nullptr, "/home/ola/.local/share/celsiva/recordings"},
    };
    for (const auto& c : cases) {
        if (c.xdg) setenv("XDG_DATA_HOME", c.xdg, 1);
        else unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(RecordingsDirectory(), c.dir) << (c.xdg ? c.xdg : "(unset)");
    }
    if (oldXdg) setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
    else unsetenv("HOME");
}

// A recording cut anywhere (the program killed in the middle of a write)
// loads its whole readings and nothing of the torn one as a reading.
TEST(RecordingTail, EveryCutLoadsTheWholeReadingsBeforeIt) {
    const std::string all = Readings(0, 3);
    std::vector<std::size_t> ends;
    for (int n = 1; n <= 3; ++n) ends.push_back(Readings(0, n).size());
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        int complete = -1;
        const std::vector<LoadedCell> cells = ReadMeasurementText(all.data(), cut, &complete);
        const int whole = static_cast<int>(std::count_if(ends.begin(), ends.end(), [&](std::size_t e) { return e <= cut; }));
        ASSERT_EQ(complete, whole) << "cut at " << cut;
        std::string rebuilt;
        for (const LoadedCell& c : cells)
            if (c.row < complete) rebuilt += c.text + ";";
        EXPECT_EQ(rebuilt, all.substr(0, whole > 0 ? ends[static_cast<std::size_t>(whole - 1)] : 0)) << "cut at " << cut;
    }
}

TEST_F(RecordingTest, NewFileForEachLinkAndAfterThePerFileLimit) {
    const std::string dir = root + "/a/b/recordings";  // made with its parents
    Make(dir, 3);
    recording->StartLink();
    Append(0, 7);
    ASSERT_TRUE(WaitWrittenCount(7));
    recording->StartLink();
    Append(7, 9);
    ASSERT_TRUE(WaitWrittenCount(9));
    ASSERT_TRUE(recording->Close(-1));

    const std::vector<std::string> files = recording->Files();
    ASSERT_EQ(files.size(), 4u);
    const int expected[] = {3, 3, 1, 2};
    const std::regex name(R"(celsiva-\d{8}-\d{6}(-\d+)?\.txt)");
    std::string all;
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].substr(0, dir.size() + 1), dir + "/");
        EXPECT_TRUE(std::regex_match(files[i].substr(dir.size() + 1), name)) << files[i];
        const std::string bytes = ReadFileText(files[i]);
        EXPECT_EQ(CompletedRows(bytes), expected[i]) << files[i];
        all += bytes;
    }
    EXPECT_EQ(all, Readings(0, 9));  // every byte once, in order, nothing between
    ExpectPlacesHold(dir, 0, 9);
    EXPECT_TRUE(Failures().empty());
    EXPECT_GT(recording->Stats().syncs, 0u);
}

TEST_F(RecordingTest, ALinkThatPausesGoesOnInItsFileAfterTheWriterRested) {
    Recording::Config config;
    config.dir = root;
    config.syncIntervalMs = 10;
    config.idleExitMs = 50;
    recording = std::make_unique<Recording>(config);
    recording->StartLink();
    Append(0, 2);
    ASSERT_TRUE(recording->WaitWritten(5000));
    const std::string file = recording->Files().at(0);
    // The writer ends after a rest, and with it the open file.
    EXPECT_TRUE(WaitUntil([&] { return !ProcessHolds(file); }, 5000, 2));
    Append(2, 4);
    ASSERT_TRUE(WaitWrittenCount(4));
    ASSERT_TRUE(recording->Close(-1));
    EXPECT_EQ(recording->Files().size(), 1u);
    EXPECT_EQ(ReadFileText(file), Readings(0, 4));
    ExpectPlacesHold(root, 0, 4);
}

// The recording's name taken over while the writer rested (the file moved
// away, a link or a FIFO put there): nothing goes through the name; the next
// readings go to a new file of the recording's own.
TEST_F(RecordingTest, NameReplacedWhileClosedIsNotFollowed) {
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "symbolic link");
        const std::string dir = root + (fifo ? "/fifo" : "/link");
        const std::string target = root + (fifo ? "/fifo-target" : "/link-target");
        {
            std::ofstream(target) << "secret\n";
        }
        Recording::Config config;
        config.dir = dir;
        config.syncIntervalMs = 10;
        config.idleExitMs = 50;
        config.onFailure = [this](const RecordingFailure& f) {
            std::lock_guard<std::mutex> lock(mutex);
            failures.push_back(f);
        };
        failures.clear();
        recording = std::make_unique<Recording>(config);
        recording->StartLink();
        Append(0, 2);
        ASSERT_TRUE(WaitWrittenCount(2));
        const std::string file = recording->Files().at(0);
        // Once the writer has rested it opens the file again by its name.
        ASSERT_TRUE(WaitUntil([&] { return !ProcessHolds(file); }, 5000, 2));
        ASSERT_EQ(rename(file.c_str(), (file + ".moved").c_str()), 0);
        if (fifo) ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
        else ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
        Append(2, 4);
        ASSERT_TRUE(WaitUntil([&] { return recording->Files().size() == 2 && recording->Stats().readingsWritten == 4; }, 5000, 2));
        ASSERT_TRUE(recording->Close(-1));
        EXPECT_EQ(ReadFileText(target), "secret\n");
        EXPECT_EQ(ReadFileText(file + ".moved"), Readings(0, 2));
        EXPECT_EQ(ReadFileText(recording->Files()[1]), Readings(2, 4));
        ASSERT_EQ(Failures().size(), 1u);
        EXPECT_EQ(Failures()[0].reason, "w miejscu pliku nagrania jest dowiązanie lub plik innego rodzaju");
        recording.reset();
    }
}

TEST_F(RecordingTest, CloseWritesAndSyncsWhatIsQueued) {
    Make(root);
    recording->StartLink();
    Append(0, 200);
    ASSERT_TRUE(recording->Close(5000));
    ASSERT_EQ(recording->Files().size(), 1u);
    EXPECT_EQ(ReadFileText(recording->Files()[0]), Readings(0, 200));
    EXPECT_GT(recording->Stats().syncs, 0u);
}

// Enough readings, coming in bursts, that the queue is trimmed many times
// while the writer writes and syncs: the file is every byte once, in order.
TEST_F(RecordingTest, ManyReadingsInBurstsStayWholeAndInOrder) {
    Make(root);
    recording->StartLink();
    for (int n = 0; n < 3000; n += 50) {
        Append(n, n + 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ASSERT_TRUE(WaitWrittenCount(3000));
    ASSERT_TRUE(recording->Close(-1));
    ASSERT_EQ(recording->Files().size(), 1u);
    EXPECT_EQ(ReadFileText(recording->Files()[0]), Readings(0, 3000));
    EXPECT_GT(recording->Stats().syncs, 1u);
}

// A directory that cannot be made (its parent is a regular file; root could
// write into a directory whatever its mode): one report per link, the
// readings wait in the queue, and all of them are written once it can be made.
TEST_F(RecordingTest, UnwritableDirectoryReportsOncePerLinkAndCatchesUpLater) {
    const std::string blocker = root + "/blocker";
    std::ofstream(blocker) << "x";
    const std::string dir = blocker + "/recordings";
    Make(dir);
    recording->StartLink();
    Append(0, 5);
    ASSERT_TRUE(WaitUntil([&] { return recording->Stats().failing; }, 5000, 2));
    Append(5, 10);  // each tried again, not reported again
    WaitUntil([&] { return recording->Stats().queuedReadings == 10; }, 2000, 2);
    recording->StartLink();
    Append(10, 12);
    ASSERT_TRUE(WaitUntil([&] { return Failures().size() >= 2; }, 5000, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<RecordingFailure> reported = Failures();
    ASSERT_EQ(reported.size(), 2u);  // one per link
    EXPECT_EQ(reported[0].path, dir);
    EXPECT_EQ(reported[0].reason, std::strerror(ENOTDIR));
    EXPECT_EQ(recording->Stats().readingsWritten, 0u);
    EXPECT_EQ(recording->Stats().queuedReadings, 12u);

    unlink(blocker.c_str());
    Append(12, 13);
    ASSERT_TRUE(WaitWrittenCount(13));
    const std::vector<std::string> files = recording->Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(ReadFileText(files[0]), Readings(0, 10));
    EXPECT_EQ(ReadFileText(files[1]), Readings(10, 13));
    ExpectPlacesHold(dir, 0, 13);  // told before the files could be made
    EXPECT_EQ(Failures().size(), 2u);
    EXPECT_FALSE(recording->Stats().failing);
}

// Full disk: a tiny tmpfs where mounting is allowed, and a file size limit
// (SIGXFSZ ignored, so the write fails with EFBIG) for everyone.
TEST_F(RecordingTest, FullDiskKeepsTheReadingsAndTheFileWholeOnceThereIsRoom) {
    struct Case {
        const char* name;
        bool tmpfs;
    };
    for (const Case c : {Case{"tmpfs", true}, Case{"file size limit", false}}) {
        SCOPED_TRACE(c.name);
        const std::string dir = root + "/" + c.name;
        mkdir(dir.c_str(), 0700);
        std::string filler = dir + "/filler";
        rlimit savedLimit{};
        getrlimit(RLIMIT_FSIZE, &savedLimit);
        if (c.tmpfs) {
            if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
                std::printf("  (no tmpfs: mount not allowed here; the size limit case covers it)\n");
                continue;
            }
            // Leaves room for a few readings (one page of data), the line of
            // the order files began in and the writer's lock file (a page each).
            std::ofstream(filler, std::ios::binary) << std::string(52 * 1024, 'x');
        }
        failures.clear();
        logLines.clear();
        Make(dir + "/recordings");
        recording->StartLink();
        Append(0, 3);
        ASSERT_TRUE(WaitWrittenCount(3));
        if (!c.tmpfs) {
            signal(SIGXFSZ, SIG_IGN);
            const std::size_t size = ReadFileText(recording->Files().at(0)).size();
            rlimit small = savedLimit;
            small.rlim_cur = size + 150;  // the next reading goes in part only
            setrlimit(RLIMIT_FSIZE, &small);
        }
        Append(3, 200);
        ASSERT_TRUE(WaitUntil([&] { return recording->Stats().failing; }, 5000, 2));
        ASSERT_EQ(Failures().size(), 1u);
        EXPECT_EQ(Failures()[0].path, recording->Files().at(0));
        EXPECT_EQ(Failures()[0].reason, std::strerror(c.tmpfs ? ENOSPC : EFBIG));
        // Nothing written before is damaged while the disk is full.
        const std::string whileFull = ReadFileText(recording->Files().at(0));
        EXPECT_EQ(whileFull, Readings(0, 200).substr(0, whileFull.size()));
        EXPECT_LT(whileFull.size(), Readings(0, 200).size());

        if (c.tmpfs) unlink(filler.c_str());
        else setrlimit(RLIMIT_FSIZE, &savedLimit);
        Append(200, 201);
        ASSERT_TRUE(WaitWrittenCount(201));
        ASSERT_TRUE(recording->Close(-1));
        ASSERT_EQ(recording->Files().size(), 1u);
        EXPECT_EQ(ReadFileText(recording->Files()[0]), Readings(0, 201));  // the torn reading completed in place
        ExpectPlacesHold(dir + "/recordings", 0, 201);
        EXPECT_EQ(Failures().size(), 1u);
        EXPECT_EQ(EpisodeLines(), (std::vector<std::string>{"failure", "recovery"}));
        recording.reset();
        if (c.tmpfs) umount(dir.c_str());
        signal(SIGXFSZ, SIG_DFL);
    }
}

TEST_F(RecordingTest, FileRemovedWhileOpenIsNoticedAndANewOneStarted) {
    Make(root);
    recording->StartLink();
    Append(0, 3);
    ASSERT_TRUE(WaitWrittenCount(3));
    const std::string first = recording->Files().at(0);
    unlink(first.c_str());
    Append(3, 4);  // goes to the removed file; its sync notices
    ASSERT_TRUE(WaitUntil([&] { return !Failures().empty(); }, 5000, 2));
    EXPECT_EQ(Failures()[0].path, first);
    EXPECT_EQ(Failures()[0].reason, "plik nagrania został usunięty");
    Append(4, 6);
    ASSERT_TRUE(WaitUntil([&] { return recording->Files().size() == 2 && recording->Stats().readingsWritten == 6; }, 5000, 2));
    ASSERT_TRUE(recording->Close(-1));
    // The reading that went into the removed file is written again.
    EXPECT_EQ(ReadFileText(recording->Files()[1]), Readings(3, 6));
    EXPECT_EQ(Failures().size(), 1u);
}

// The places told hold when the link's name is already taken on the disk (an
// earlier run within the same second), and again from the first reading after
// a file removed under the recording was replaced (what went into the removed
// file since its last sync is written again into the new one, whose places
// the next readings get, up to the per-file limit).
TEST_F(RecordingTest, PlacesHoldAfterATakenNameAndAgainAfterARemovedFile) {
    Make(root, 4);
    const std::time_t before = std::time(nullptr);
    recording->StartLink();
    for (std::time_t t = before; t <= std::time(nullptr); ++t)
        for (int suffix = 1; suffix <= 2; ++suffix) std::ofstream(root + "/" + RecordingFileName(t, suffix)) << Reading(-1);
    Append(0, 6);
    ASSERT_TRUE(WaitWrittenCount(6));
    ExpectPlacesHold(root, 0, 6);
    EXPECT_NE(places[0].file.find("-3.txt"), std::string::npos) << places[0].file;
    EXPECT_NE(places[4].file, places[3].file);  // the per-file limit

    const std::string second = recording->Files().at(1);
    unlink(second.c_str());
    Append(6, 7);  // told the removed file's third place; written again elsewhere
    ASSERT_TRUE(WaitUntil([&] { return recording->Files().size() == 3; }, 5000, 2));
    const std::string replacement = recording->Files()[2];
    Append(7, 11);
    ASSERT_TRUE(WaitWrittenCount(11));
    ASSERT_TRUE(recording->Close(-1));
    EXPECT_EQ(root + "/" + places[7].file, replacement);
    EXPECT_EQ(ReadFileText(replacement), Readings(6, 10));
    ExpectPlacesHold(root, 7, 11);
    ASSERT_EQ(recording->Files().size(), 4u);
    EXPECT_EQ(root + "/" + places[10].file, recording->Files()[3]);
}

// Memory stays bounded while nothing can be written: the oldest unwritten
// readings are given up, the newest are written in order once possible.
TEST_F(RecordingTest, QueueIsBoundedAndKeepsTheNewest) {
    const std::string blocker = root + "/blocker";
    std::ofstream(blocker) << "x";
    const std::size_t bound = 20 * Reading(0).size();
    Make(blocker + "/recordings", 65535, bound);
    recording->StartLink();
    for (int n = 0; n < 300; ++n) {
        Append(n, n + 1);
        if (n % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(WaitUntil([&] { return recording->Stats().failing && recording->Stats().queuedReadings <= 21; }, 5000, 2));
    const RecordingStats stats = recording->Stats();
    EXPECT_GT(stats.readingsDropped, 0u);
    EXPECT_LE(stats.queuedReadings * Reading(0).size(), bound + Reading(0).size());

    unlink(blocker.c_str());
    Append(300, 301);
    ASSERT_TRUE(WaitUntil([&] { return !recording->Stats().failing && recording->Stats().queuedReadings == 0; }, 5000, 2));
    ASSERT_TRUE(recording->Close(-1));
    const std::string bytes = ReadFileText(recording->Files().at(0));
    const std::string all = Readings(0, 301);
    ASSERT_GE(all.size(), bytes.size());
    EXPECT_EQ(all.substr(all.size() - bytes.size()), bytes);  // the newest, whole and in order
    EXPECT_EQ(static_cast<std::uint64_t>(CompletedRows(bytes)) + recording->Stats().readingsDropped, 301u);
}

// A directory on failing_sync_fs: writes land in a backing directory, fsync and
// fdatasync fail with EIO while FailSyncs(true) holds.
class FailingSyncDir {
public:
    // False when FUSE cannot be mounted here (no /dev/fuse, no permission).
    bool Mount(const std::string& root) {
        backing_ = root + "/backing";
        mount_ = root + "/mnt";
        control_ = root + "/fail-syncs";
        mkdir(backing_.c_str(), 0700);
        mkdir(mount_.c_str(), 0700);
        struct stat parent {};
        if (stat(root.c_str(), &parent) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            execl(CELSIVA_FAILING_SYNC_FS, CELSIVA_FAILING_SYNC_FS, backing_.c_str(), mount_.c_str(), control_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return WaitUntil([&] {
            struct stat st {};
            if (stat(mount_.c_str(), &st) == 0 && st.st_dev != parent.st_dev) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;  // gave up: not mounted
            }
            return false;
        }, 5000, 2) && pid_ > 0;
    }
    ~FailingSyncDir() { Unmount(); }
    void Unmount() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);  // unmounts and ends
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void FailSyncs(bool fail) {
        if (fail) std::ofstream(control_) << "";
        else unlink(control_.c_str());
    }
    const std::string& Path() const { return mount_; }

private:
    std::string backing_, mount_, control_;
    pid_t pid_ = -1;
};

class RecordingSyncFailureTest : public RecordingTest {
protected:
    void SetUp() override {
        RecordingTest::SetUp();
        if (!fs.Mount(root)) GTEST_SKIP() << "FUSE cannot be mounted here";
    }
    void TearDown() override {
        recording.reset();
        fs.Unmount();
        RecordingTest::TearDown();
    }
    // Written and synced every 5 ms, so that a test sees hundreds of syncs.
    Recording& MakeFast(std::size_t maxQueued) { return Make(fs.Path() + "/recordings", 65535, maxQueued, 5, 5); }
    // Readings [from, to), one a millisecond, a few in each sync interval; the
    // most bytes held seen after any of them.
    std::size_t AppendPaced(int from, int to) {
        std::size_t most = 0;
        for (int n = from; n < to; ++n) {
            Append(n, n + 1);
            most = std::max(most, recording->Stats().heldBytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return most;
    }
    FailingSyncDir fs;
};

// Syncs that keep failing leave every reading written in memory until one
// succeeds; all that is held stays within the bound, and since the writes
// themselves succeed, nothing is given up and the file is every reading once.
TEST_F(RecordingSyncFailureTest, HeldBytesStayWithinTheBoundAndTheFileIsWhole) {
    const std::size_t reading = Reading(1009).size();
    const std::size_t bound = 200 * reading;  // a quarter of it is 50 ms of readings
    MakeFast(bound);
    recording->StartLink();
    Append(0, 10);
    ASSERT_TRUE(WaitWrittenCount(10));

    fs.FailSyncs(true);
    const std::size_t most = AppendPaced(10, 1000);
    ASSERT_TRUE(recording->Stats().failing);
    std::printf("  most bytes held while syncs failed: %zu (bound %zu)\n", most, bound);
    EXPECT_LE(most, bound + reading);
    EXPECT_EQ(recording->Stats().readingsDropped, 0u);

    fs.FailSyncs(false);
    Append(1000, 1010);
    ASSERT_TRUE(WaitWrittenCount(1010));
    ASSERT_TRUE(recording->Close(-1));
    ASSERT_EQ(recording->Files().size(), 1u);
    EXPECT_EQ(ReadFileText(recording->Files()[0]), Readings(0, 1010));
    ASSERT_EQ(Failures().size(), 1u);
    EXPECT_EQ(Failures()[0].reason, std::strerror(EIO));
    EXPECT_EQ(Failures()[0].path, recording->Files()[0]);
}

// Each episode of failing syncs, however many syncs fail in it, is one line
// when it starts and one when a sync succeeds again; the link is reported once.
TEST_F(RecordingSyncFailureTest, OneFailureLineAndOneRecoveryLinePerEpisode) {
    MakeFast(8u << 20);
    recording->StartLink();
    int n = 0;
    for (int episode = 0; episode < 2; ++episode) {
        Append(n, n + 5);
        n += 5;
        ASSERT_TRUE(WaitWrittenCount(static_cast<std::uint64_t>(n)));
        fs.FailSyncs(true);
        const std::uint64_t syncsBefore = recording->Stats().syncs;
        AppendPaced(n, n + 200);  // many sync intervals
        n += 200;
        ASSERT_TRUE(recording->Stats().failing);
        EXPECT_EQ(recording->Stats().syncs, syncsBefore);
        fs.FailSyncs(false);
        Append(n, n + 5);
        n += 5;
        ASSERT_TRUE(WaitWrittenCount(static_cast<std::uint64_t>(n)));
    }
    ASSERT_TRUE(recording->Close(-1));
    const std::vector<std::string> expected = {"failure", "recovery", "failure", "recovery"};
    EXPECT_EQ(EpisodeLines(), expected);
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& l : logLines) std::printf("  log: %s\n", l.c_str());
    }
    EXPECT_EQ(Failures().size(), 1u);
    ASSERT_EQ(recording->Files().size(), 1u);
    EXPECT_EQ(ReadFileText(recording->Files()[0]), Readings(0, n));  // what came after each recovery too, in order
}

}  // namespace

// Whether another process may take dir's lock now.
bool OtherProcessMayLock(const std::string& dir) {
    const pid_t other = fork();
    if (other == 0) {
        // A description of its own (the inherited ones share the parent's lock).
        const int fd = open((dir + "/.celsiva-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = -1;
    if (other < 0 || waitpid(other, &status, 0) != other) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The lock is the recording's: held while it may write, given back with it,
// so that a closed window leaves the directory (and its descriptor) free.
TEST_F(RecordingTest, TheDirectoryIsFreeOnceTheRecordingIsGone) {
    const std::string dir = root + "/freed";
    Make(dir);
    recording->StartLink();
    Append(0, 2);
    ASSERT_TRUE(WaitWrittenCount(2));
    EXPECT_FALSE(OtherProcessMayLock(dir));
    std::string reason;
    ASSERT_TRUE(LockRecordingsDirectory(dir, reason)) << reason;  // a second hold, as the logger takes one
    recording.reset();
    EXPECT_FALSE(OtherProcessMayLock(dir));
    UnlockRecordingsDirectory(dir);
    EXPECT_TRUE(OtherProcessMayLock(dir));
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        EXPECT_EQ(target.find(".celsiva-lock"), std::string::npos) << target;
    }
}

// Another program (a logger) writes the directory: the window's recording
// makes no file there, says why once, and keeps the readings; once the other
// has ended they are written where they were told to go.
TEST_F(RecordingTest, AnotherWriterInTheDirectoryIsRefusedUntilItEnds) {
    const std::string dir = root + "/shared";
    mkdir(dir.c_str(), 0700);
    int ready[2], finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        std::string reason;
        const char ok = LockRecordingsDirectory(dir, reason) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        char c;
        if (read(finish[0], &c, 1) < 0) _exit(2);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    Make(dir);
    recording->StartLink();
    Append(0, 3);
    ASSERT_TRUE(WaitUntil([&] { return !Failures().empty(); }, 5000, 2));
    EXPECT_EQ(Failures()[0].path, dir);
    EXPECT_EQ(Failures()[0].reason, "katalog jest już używany przez inny program Celsiva (PID " + std::to_string(other) +
                                        "); każdy nagrywający program potrzebuje własnego katalogu");
    EXPECT_TRUE(recording->Files().empty());

    ASSERT_EQ(write(finish[1], "x", 1), 1);
    ASSERT_EQ(waitpid(other, nullptr, 0), other);
    Append(3, 4);
    ASSERT_TRUE(WaitWrittenCount(4));
    ASSERT_EQ(recording->Files().size(), 1u);
    ExpectPlacesHold(dir, 0, 4);
    EXPECT_EQ(Failures().size(), 1u);
    for (int fd : {ready[0], ready[1], finish[0], finish[1]}) close(fd);
}

// Readings that come faster than the sync interval: once a megabyte is
// written and unsynced it is synced at once, so that what the writer holds
// until a sync confirms it does not grow with the pace of the line. (The
// interval is an hour here: before, nothing was synced within it.)
TEST_F(RecordingTest, AMegabyteWrittenIsSyncedWithoutWaitingForTheInterval) {
    Recording::Config config;
    config.dir = root;
    config.syncIntervalMs = 3600 * 1000;
    config.idleExitMs = 3600 * 1000;  // nor is the file closed (and synced) for want of readings
    recording = std::make_unique<Recording>(config);
    recording->StartLink();
    const int n = static_cast<int>((1u << 20) / Readings(0, 1).size()) + 1000;
    Append(0, n);
    ASSERT_TRUE(WaitUntil([&] { return recording->Stats().syncs >= 1; }, 30000))
        << "written " << recording->Stats().readingsWritten << ", none synced";
    ASSERT_TRUE(recording->Close(-1));
    EXPECT_EQ(ReadFileText(recording->Files().at(0)), Readings(0, n));
    EXPECT_TRUE(Failures().empty());
}

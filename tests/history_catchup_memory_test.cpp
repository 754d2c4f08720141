// The catch-up's working memory does not grow with the recording it reads: a
// file of 65 535 readings (about 6.5 MB) is read in pieces, not whole. (A
// buffer that size, freed, makes the C library keep as much of the writer
// thread's memory for good: the logger grew by megabytes after each backlog.)
// Its own program: the allocations of the whole program are counted.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "core/history_store.h"
#include "core/recording.h"
#include "outputs/history_catchup.h"

namespace {

// Bytes held through operator new now, and the most held since the last reset.
std::atomic<std::size_t> gHeld{0};
std::atomic<std::size_t> gPeak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Take(std::size_t n) {
    void* p = std::malloc(n + kHeader);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    const std::size_t now = gHeld.fetch_add(n) + n;
    std::size_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + kHeader;
}

void Give(void* q) noexcept {
    if (q == nullptr) return;
    void* p = static_cast<char*>(q) - kHeader;
    gHeld.fetch_sub(*static_cast<std::size_t*>(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return Take(n); }
void* operator new[](std::size_t n) { return Take(n); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }

namespace fs = std::filesystem;

namespace {

struct ScratchDir {
    fs::path path;
    ScratchDir() {
        char tmpl[] = "/tmp/history_catchup_memory_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ScratchDir() { fs::remove_all(path); }
};

void WriteRecording(const fs::path& path, std::uint32_t count, std::time_t mtimeS) {
    std::ofstream out(path, std::ios::trunc);
    char buf[160];
    for (std::uint32_t i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, "N:%u;Time:12:%02u:%02u;", i % 65536, i / 60 % 60, i % 60);
        out << buf;
        for (int k = 1; k <= 8; ++k) {
            std::snprintf(buf, sizeof buf, "T%d=%+.1fC;", k, (i % 400) / 10.0 + k);
            out << buf;
        }
    }
    out.close();
    struct timeval tv[2] = {{mtimeS, 0}, {mtimeS, 0}};
    utimes(path.c_str(), tv);
}

// The most the catch-up of a directory held at once beyond what was held
// before it, and how many readings it added.
std::size_t CatchUpPeak(const fs::path& dir, std::uint64_t* added) {
    HistoryStore store;
    std::string error;
    EXPECT_TRUE(store.Open((dir / kHistoryFileName).string(), &error)) << error;
    const std::size_t before = gHeld.load();
    gPeak.store(before);
    const HistoryCatchUpResult r = CatchUpHistory(store, kDefaultThermometer, dir.string());
    EXPECT_TRUE(r.ok) << r.error;
    *added = r.readingsAdded;
    return gPeak.load() - before;
}

TEST(HistoryCatchUpMemory, DoesNotGrowWithTheFile) {
    const std::time_t start = 1796000000;
    ScratchDir small, full;
    // Two transactions' worth against a full file: the batch is the same,
    // only the file differs.
    const std::uint32_t smallCount = 2 * 8192;
    WriteRecording(small.path / RecordingFileName(start, 1), smallCount, start + 600);
    WriteRecording(full.path / RecordingFileName(start, 1), 65535, start + 3600);
    const std::uintmax_t fullBytes = fs::file_size(full.path / RecordingFileName(start, 1));

    std::uint64_t addedSmall = 0, addedFull = 0;
    const std::size_t peakSmall = CatchUpPeak(small.path, &addedSmall);
    const std::size_t peakFull = CatchUpPeak(full.path, &addedFull);
    EXPECT_EQ(addedSmall, smallCount);
    EXPECT_EQ(addedFull, 65535u);
    std::printf("catch-up peak: %zu bytes for %u readings, %zu bytes for 65535 (a file of %ju bytes)\n", peakSmall,
                smallCount, peakFull, fullBytes);
    // The full file is four times the small one: what it adds to the peak
    // must stay well under a tenth of its size (one piece read, not the file).
    EXPECT_LT(peakFull, peakSmall + fullBytes / 10)
        << "peak " << peakFull << " bytes for a file of " << fullBytes << " bytes, " << peakSmall << " for "
        << smallCount << " readings";
}

}  // namespace

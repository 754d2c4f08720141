// The history store: an SQLite index of the recordings beside them. Every
// reading with the host's time of receipt in UTC, where the recording holds
// it (file and place) and its eight temperatures; and tiers of min, max, sum
// and count per sensor at 10 s, 1 min, 15 min, 1 h and 1 day, kept up to date
// with every batch, so that any range is drawn from a few thousand rows.
//
// The recordings stay the source of truth: the store can always be rebuilt
// from them. A reading is stored once per file and place (adding it again
// does nothing) and never reordered: a clock that jumps is stored as it came.
// One object per thread; several processes may open the same file (WAL).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

constexpr int kHistorySensors = 8;
// The schema's version (PRAGMA user_version); a file of another one is set
// aside and built anew.
constexpr int kHistorySchemaVersion = 1;
// The tiers' bucket widths, in seconds, finest first.
constexpr std::array<std::int64_t, 5> kHistoryTiers = {10, 60, 900, 3600, 86400};

struct HistoryReading {
    std::string file;           // recording file name, no directory
    std::uint32_t place = 0;    // index of the reading in that file
    std::int64_t utcMs = 0;     // host time of receipt (or its estimate)
    bool estimated = false;     // the time was estimated from the file
    std::int64_t number = -1;   // the device's reading number ("N:"); -1: none
    std::array<double, kHistorySensors> t;  // NaN: no temperature
    HistoryReading();
};

// The outcome of a write: busy (another process holds the lock past the busy
// timeout) and full (no room on the disk) are worth trying again later.
// damaged: the file is to be set aside (open it again) and rebuilt.
enum class HistoryWrite { kOk, kBusy, kFull, kDamaged, kFailed };

struct HistoryBucket {
    std::int64_t startMs = 0;  // the bucket is [startMs, startMs + bucketMs)
    double min = 0, max = 0, mean = 0;
    std::uint32_t count = 0;
    // No reading came for longer than the gap limit between this bucket's
    // readings and the bucket before it (a line is not drawn across).
    bool gapBefore = false;
};

struct HistorySeries {
    int sensor = 0;                      // 1..8
    std::vector<HistoryBucket> buckets;  // buckets holding readings, oldest first
};

struct HistoryQuery {
    std::string thermometer;
    unsigned sensors = 0xFF;  // bit k-1: sensor k
    std::int64_t fromMs = 0;  // [fromMs, toMs), UTC
    std::int64_t toMs = 0;
    int widthPx = 1000;        // buckets of (to - from) / width, rounded up
    std::int64_t bucketMs = 0;  // > 0: buckets of this width instead
};

struct HistoryResult {
    bool ok = false;
    std::string error;        // Polish, when !ok
    bool badInput = false;    // !ok for the query's own sake (range, width), not the store's
    std::int64_t bucketMs = 0;
    std::int64_t tierS = 0;   // the tier read; 0: the raw readings
    std::int64_t gapMs = 0;   // the gap limit used
    std::uint64_t readings = 0;  // readings in the range (all sensors together)
    std::vector<HistorySeries> series;
};

// A reading as stored, for the raw listing.
struct HistoryRow {
    std::int64_t utcMs = 0;
    std::string file;
    std::uint32_t place = 0;
    bool estimated = false;
    std::int64_t number = -1;
    std::array<double, kHistorySensors> t;
};

// What the store knows of one recording file, for the catch-up.
struct HistoryFileState {
    std::uint32_t rows = 0;     // highest place stored + 1
    std::uint32_t stored = 0;   // places stored (== rows: no holes)
    std::int64_t bytesRead = -1;  // the file's size when the catch-up last read it whole
    std::int64_t lastMs = 0;    // time of the reading at place rows - 1
};

class HistoryStore {
public:
    struct Options {
        int busyTimeoutMs = 2000;
        // Only reads: nothing is made, set aside or written (a reader beside a writer).
        bool readOnly = false;
        // Set-aside and other notable events, one line each.
        std::function<void(const std::string&)> log;
    };
    HistoryStore();
    explicit HistoryStore(Options options);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Opens or creates the store. A file that is not a store of this
    // version, or is damaged, is renamed to "<path>.odlozona-<UTC time>"
    // with a log line, and an empty store is made in its place (*setAside
    // then true: it is to be rebuilt from the recordings).
    bool Open(const std::string& path, std::string* error, bool* setAside = nullptr);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }
    const std::string& Path() const { return path_; }

    // Adds readings of one thermometer in one transaction, in the order
    // given; those already stored (same file and place) are passed over.
    // *added: how many were new.
    HistoryWrite Add(const std::string& thermometer, const std::vector<HistoryReading>& readings,
                     std::string* error, std::size_t* added = nullptr) {
        return Add(thermometer, readings.data(), readings.size(), error, added);
    }
    HistoryWrite Add(const std::string& thermometer, const HistoryReading* readings, std::size_t count,
                     std::string* error, std::size_t* added = nullptr);

    // The one query (see HistoryQuery): per sensor, per bucket, from the
    // coarsest tier whose buckets are no wider than the asked ones (the raw
    // readings below 10 s).
    HistoryResult Query(const HistoryQuery& q);

    // The stored readings of [fromMs, toMs), by time (then file and place).
    bool Rows(const std::string& thermometer, std::int64_t fromMs, std::int64_t toMs,
              const std::function<void(const HistoryRow&)>& each, std::string* error);

    // The state of every recording file of a thermometer that the store knows.
    std::map<std::string, HistoryFileState> Files(const std::string& thermometer);
    // Notes that the catch-up has read a file up to bytes.
    bool SetBytesRead(const std::string& thermometer, const std::string& file, std::int64_t bytes);
    // The raw readings of recording files that retention deleted go with
    // them; the tiers keep what they held. *removed: readings deleted.
    HistoryWrite ForgetFiles(const std::string& thermometer, const std::vector<std::string>& files,
                             std::string* error, std::size_t* removed = nullptr);
    // The tiers' own retention: the buckets of every thermometer and tier
    // that end at or before beforeMs (UTC) are deleted; the raw readings are
    // not touched. In transactions of a bounded size, so that a first
    // application to a long history neither holds the lock nor grows the
    // log for long; after a failure what is left goes on the next call.
    // *removed: tier rows deleted.
    HistoryWrite ForgetTiersBefore(std::int64_t beforeMs, std::string* error, std::size_t* removed = nullptr);
    // Thermometers in the store, by name.
    std::vector<std::string> Thermometers();
    // Earliest and latest reading time of a thermometer; false when none.
    bool Span(const std::string& thermometer, std::int64_t* firstMs, std::int64_t* lastMs);

    // A limit to the file's size in pages (0: none), as a full disk would set.
    void SetMaxPageCount(std::int64_t pages);
    // Faster bulk loading (a rebuild into a file nobody else reads yet): no
    // sync per transaction, the time index made when it ends.
    void SetBulk(bool bulk);

private:
    struct Agg;  // a tier bucket being filled
    bool Prepare();
    void Finalize();
    bool Exec(const char* sql, std::string* error);
    std::int64_t ThermometerId(const std::string& name, bool create, std::string* error);
    std::int64_t RecordingId(std::int64_t thermometer, const std::string& file, std::string* error);
    HistoryWrite Failure(int rc, std::string* error);
    HistoryResult QueryRaw(std::int64_t thermometer, const HistoryQuery& q, std::int64_t bucketMs);
    HistoryResult QueryTier(std::int64_t thermometer, const HistoryQuery& q, std::int64_t bucketMs, std::int64_t tierS);

    Options options_;
    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* tierPut_ = nullptr;
    sqlite3_stmt* fileTouch_ = nullptr;
    std::map<std::string, std::int64_t> thermometers_;
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> recordings_;
};

// The reading number of an "N:" cell; -1 when it holds none.
std::int64_t HistoryReadingNumber(const char* cell, std::size_t length);

// Milliseconds since the Unix epoch, now (the host's wall clock).
std::int64_t HistoryNowMs();

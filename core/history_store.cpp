/*
 * Keeps thermometer readings in an SQLite file, both raw and summed into tiers of fixed-width time
 * buckets, and answers range queries from either. Open must succeed first: it checks or creates
 * the schema, can set an unusable file aside, and prepares the statements Add reuses. Add writes
 * raw rows, tier figures and per-file totals in one transaction, so they are stored together or
 * not at all. Query picks a tier or the raw rows, and both paths fill a Filler that computes means
 * and marks gaps. Row ids are cached, and Failure empties the caches because a rollback can remove
 * the rows they name.
 */
#include "core/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string SensorColumns(const char* prefix) {
    std::string s;
    for (int k = 1; k <= kHistorySensors; ++k) s += std::string(k > 1 ? ", " : "") + prefix + std::to_string(k);
    return s;
}

// The schema. Readings are keyed by file and place (what makes adding them
// again harmless) and found by time through an index; one tier row holds a
// bucket of every sensor, with NULL min/max/sum where a sensor had none.
std::string SchemaSql() {
    std::string tierCols;
    for (int k = 1; k <= kHistorySensors; ++k) {
        const std::string n = std::to_string(k);
        tierCols += ", n" + n + " INTEGER NOT NULL, min" + n + " REAL, max" + n + " REAL, sum" + n + " REAL";
    }
    std::string readingCols;
    for (int k = 1; k <= kHistorySensors; ++k) readingCols += ", t" + std::to_string(k) + " REAL";
    // Other code leans on these keys: UNIQUE(thermometer, name) is the conflict RecordingId
    // expects, and the tier key is the one TierUpsertSql merges on. A changed table needs a new
    // kHistorySchemaVersion, because Open tells an old file by that number. bytes_read starts at
    // -1, so a count never set differs from 0 bytes read.
    return "CREATE TABLE thermometer(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
           "CREATE TABLE recording(id INTEGER PRIMARY KEY, thermometer INTEGER NOT NULL REFERENCES thermometer(id),"
           " name TEXT NOT NULL, rows INTEGER NOT NULL DEFAULT 0, stored INTEGER NOT NULL DEFAULT 0,"
           " bytes_read INTEGER NOT NULL DEFAULT -1, last_ms INTEGER NOT NULL DEFAULT 0, UNIQUE(thermometer, name));"
           "CREATE TABLE reading(recording INTEGER NOT NULL, place INTEGER NOT NULL, time_ms INTEGER NOT NULL,"
           " estimated INTEGER NOT NULL, n INTEGER" +
           readingCols +
           ", PRIMARY KEY(recording, place)) WITHOUT ROWID;"
           "CREATE INDEX reading_time ON reading(time_ms);"
           "CREATE TABLE tier(thermometer INTEGER NOT NULL, width_s INTEGER NOT NULL, start_ms INTEGER NOT NULL,"
           " first_ms INTEGER NOT NULL, last_ms INTEGER NOT NULL, readings INTEGER NOT NULL" +
           tierCols +
           ", PRIMARY KEY(thermometer, width_s, start_ms)) WITHOUT ROWID;"
           // For people who open the file themselves: local dates beside the stored UTC.
           "CREATE VIEW reading_local AS SELECT t.name AS thermometer,"
           " strftime('%Y-%m-%d %H:%M:%f', r.time_ms / 1000.0, 'unixepoch', 'localtime') AS local_time,"
           " r.time_ms, c.name AS file, r.place, r.estimated, r.n, " +
           SensorColumns("r.t") +
           " FROM reading r JOIN recording c ON c.id = r.recording JOIN thermometer t ON t.id = c.thermometer;"
           "PRAGMA user_version = " +
           std::to_string(kHistorySchemaVersion) + ";";
}

// Adds a bucket's figures to the stored ones (NULL where a side had none).
std::string TierUpsertSql() {
    std::string cols = "thermometer, width_s, start_ms, first_ms, last_ms, readings";
    std::string marks = "?, ?, ?, ?, ?, ?";
    std::string sets =
        "first_ms = min(first_ms, excluded.first_ms), last_ms = max(last_ms, excluded.last_ms),"
        " readings = readings + excluded.readings";
    for (int k = 1; k <= kHistorySensors; ++k) {
        const std::string n = std::to_string(k);
        cols += ", n" + n + ", min" + n + ", max" + n + ", sum" + n;
        marks += ", ?, ?, ?, ?";
        sets += ", n" + n + " = n" + n + " + excluded.n" + n;
        // SQLite's two-argument min and max give NULL when either side is NULL, so coalesce falls
        // back to the side that has a value: stored NULL with a new 3.5 gives min NULL, then
        // stored NULL, then 3.5. With NULL on both sides the column stays NULL.
        sets += ", min" + n + " = coalesce(min(min" + n + ", excluded.min" + n + "), min" + n + ", excluded.min" + n + ")";
        sets += ", max" + n + " = coalesce(max(max" + n + ", excluded.max" + n + "), max" + n + ", excluded.max" + n + ")";
        sets += ", sum" + n + " = CASE WHEN sum" + n + " IS NULL THEN excluded.sum" + n + " WHEN excluded.sum" + n +
                " IS NULL THEN sum" + n + " ELSE sum" + n + " + excluded.sum" + n + " END";
    }
    return "INSERT INTO tier(" + cols + ") VALUES(" + marks + ") ON CONFLICT DO UPDATE SET " + sets;
}

// Rounds down to a multiple of step, also below zero, where C++ division rounds toward zero. With
// step 60000, 125000 gives 120000, and -1 gives quotient 0, lowered to -1, so -60000 rather than
// 0. step must be positive.
std::int64_t FloorTo(std::int64_t v, std::int64_t step) {
    std::int64_t q = v / step;
    if (v % step != 0 && v < 0) --q;
    return q * step;
}

std::string UtcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267
// & 0xFF is 11, SQLITE_CORRUPT.
bool Damaged(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The usual step between readings: the median of the samples given.
std::int64_t Median(std::vector<std::int64_t>& v) {
    if (v.empty()) return 0;
    // For an even count this is the upper of the two middle values: 1000 and 5000 give 5000.
    // nth_element reorders the caller's vector, so the samples are not in time order afterwards.
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace

// A sensor nobody sets stays NaN, which Add stores as NULL; a default of 0 would be recorded as a
// real temperature.
HistoryReading::HistoryReading() { t.fill(kNaN); }

// Finds the first "N:" in the cell and reads the digits right after it: "N:123" gives 123. Without
// the marker i stops at the last character, or at 0, so adding 2 puts it past the end and -1 comes
// back, as it does when no digit follows.
std::int64_t HistoryReadingNumber(const char* cell, std::size_t length) {
    std::size_t i = 0;
    while (i + 1 < length && !(cell[i] == 'N' && cell[i + 1] == ':')) ++i;
    i += 2;
    if (i >= length || cell[i] < '0' || cell[i] > '9') return -1;
    std::int64_t n = 0;
    // The bound is tested before each digit, so n cannot exceed 9999999999, far inside 64 bits;
    // digits after that are ignored.
    for (; i < length && cell[i] >= '0' && cell[i] <= '9' && n < 1000000000; ++i) n = n * 10 + (cell[i] - '0');
    return n;
}

std::int64_t HistoryNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One tier bucket being summed in memory before Add hands it to the upsert. A sensor's min, max
// and sum mean something only while its n is above 0, because they start at 0.
struct HistoryStore::Agg {
    std::int64_t start = 0;
    std::int64_t first = 0, last = 0;
    std::int64_t readings = 0;
    std::array<std::int64_t, kHistorySensors> n{};
    std::array<double, kHistorySensors> min{}, max{}, sum{};

    void Begin(std::int64_t s) { *this = Agg(); start = s; }
    void Take(const HistoryReading& r) {
        // The readings == 0 test lets the first reading set both ends; otherwise the initial 0
        // would stay as the earliest time. Readings may come in any time order.
        if (readings == 0 || r.utcMs < first) first = r.utcMs;
        if (readings == 0 || r.utcMs > last) last = r.utcMs;
        ++readings;
        for (int k = 0; k < kHistorySensors; ++k) {
            const double v = r.t[static_cast<std::size_t>(k)];
            if (std::isnan(v)) continue;
            if (n[k] == 0) {
                min[k] = max[k] = v;
                sum[k] = v;
            } else {
                min[k] = std::min(min[k], v);
                max[k] = std::max(max[k], v);
                sum[k] += v;
            }
            ++n[k];
        }
    }
};

HistoryStore::HistoryStore() = default;
HistoryStore::HistoryStore(Options options) : options_(std::move(options)) {}
HistoryStore::~HistoryStore() { Close(); }

void HistoryStore::Finalize() {
    for (sqlite3_stmt** s : {&insert_, &tierPut_, &fileTouch_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
}

// Statements go before the connection they belong to. The id caches go too, since ids belong to
// one file and Open may continue with another. Calling it on a closed store is harmless.
void HistoryStore::Close() {
    Finalize();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    thermometers_.clear();
    recordings_.clear();
}

// Runs one or more statements, stopping at the first that fails, so those before it have taken
// effect unless a transaction wraps them. SQLite allocates the message, and sqlite3_free must
// release it; it accepts null.
bool HistoryStore::Exec(const char* sql, std::string* error) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        if (error != nullptr) *error = path_ + ": " + (msg != nullptr ? msg : sqlite3_errstr(rc));
        sqlite3_free(msg);
        return false;
    }
    return true;
}

bool HistoryStore::Prepare() {
    // The thirteen marks are five fixed columns plus one per sensor, which fits a kHistorySensors
    // of 8. Another sensor count must change them too: a mismatch fails the prepare, which Open
    // takes for a damaged file.
    const std::string insert = "INSERT OR IGNORE INTO reading(recording, place, time_ms, estimated, n, " +
                               SensorColumns("t") + ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const std::string upsert = TierUpsertSql();
    // In the UPDATE the right-hand sides see the row as it was, so last_ms is decided by the old
    // rows. With rows at 10, a late reading at place 4 sends ?3 = 5: rows stays 10 and last_ms is
    // kept, but stored still grows by one.
    return sqlite3_prepare_v3(db_, insert.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v3(db_, upsert.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &tierPut_, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v3(db_,
                              "UPDATE recording SET stored = stored + ?2,"
                              " last_ms = CASE WHEN ?3 > rows THEN ?4 ELSE last_ms END,"
                              " rows = max(rows, ?3) WHERE id = ?1",
                              -1, SQLITE_PREPARE_PERSISTENT, &fileTouch_, nullptr) == SQLITE_OK;
}

// Makes at most two passes. A second one follows when creating the schema failed, perhaps because
// another process was faster, or when an unusable file was renamed so that a new one can be made.
// If the second pass finds the file unusable again it gives up, so files cannot be renamed in a
// loop. A store already open is closed first.
bool HistoryStore::Open(const std::string& path, std::string* error, bool* setAside) {
    Close();
    path_ = path;
    if (setAside != nullptr) *setAside = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 // One connection per object, used by one thread at a time: no locks of SQLite's own.
                                 (options_.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                                     SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        std::string why;
        bool asideNeeded = false;
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(db_, options_.busyTimeoutMs);
            sqlite3_stmt* st = nullptr;
            // sqlite3_open_v2 does not read the file yet. This query is the first to do so, and
            // thus the place where a file that is no database shows up in rc.
            rc = sqlite3_prepare_v2(db_, "SELECT (SELECT count(*) FROM sqlite_master), (SELECT user_version FROM pragma_user_version)",
                                    -1, &st, nullptr);
            int tables = 0, version = 0;
            if (rc == SQLITE_OK) {
                rc = sqlite3_step(st);
                if (rc == SQLITE_ROW) {
                    tables = sqlite3_column_int(st, 0);
                    version = sqlite3_column_int(st, 1);
                    rc = SQLITE_OK;
                }
            }
            sqlite3_finalize(st);
            if (options_.readOnly && rc == SQLITE_OK && (tables == 0 || version != kHistorySchemaVersion)) {
                if (error != nullptr)
                    *error = path + (tables == 0 ? ": baza historii jest pusta"
                                                 : ": baza historii w innej wersji (" + std::to_string(version) + ")");
                Close();
                return false;
            }
            // Returns without Prepare, so insert_, tierPut_ and fileTouch_ stay null; the queries
            // prepare their own statements.
            if (options_.readOnly && rc == SQLITE_OK) return true;
            if (rc == SQLITE_OK && tables > 0 && version != kHistorySchemaVersion) {
                asideNeeded = true;
                why = "w innej wersji (" + std::to_string(version) + ")";
            } else if (Damaged(rc)) {
                asideNeeded = true;
                why = "uszkodzona";
            } else if (rc == SQLITE_OK) {
                // A small page cache: the live writer touches the newest pages only.
                if (!Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -512;", error)) {
                    Close();
                    return false;
                }
                if (tables == 0) {
                    // One transaction holds the tables and user_version together, so another
                    // process sees either an empty file or the whole schema.
                    const std::string schema = "BEGIN IMMEDIATE;" + SchemaSql() + "COMMIT;";
                    std::string e;
                    if (!Exec(schema.c_str(), &e)) {
                        // The failure may have left the transaction open. If BEGIN itself failed,
                        // this ROLLBACK fails too, and its result is ignored.
                        Exec("ROLLBACK;", nullptr);
                        // Another process may have made it meanwhile.
                        if (attempt == 0) {
                            Close();
                            continue;
                        }
                        if (error != nullptr) *error = e;
                        Close();
                        return false;
                    }
                } else {
                    // A damaged file often reads well until its tables do.
                    std::string e;
                    if (!Exec("SELECT count(*) FROM (SELECT 1 FROM tier LIMIT 1);"
                              "SELECT count(*) FROM (SELECT 1 FROM reading LIMIT 1);"
                              "SELECT count(*) FROM recording;",
                              &e)) {
                        asideNeeded = true;
                        why = "uszkodzona";
                    }
                }
                if (!asideNeeded) {
                    if (!Prepare()) {
                        asideNeeded = true;
                        why = "uszkodzona";
                    } else {
                        return true;
                    }
                }
            }
        }
        if (!asideNeeded || attempt > 0) {
            if (error != nullptr) *error = path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
            Close();
            return false;
        }
        Close();
        const std::string aside = path + ".odlozona-" + UtcStamp();
        if (std::rename(path.c_str(), aside.c_str()) != 0) {
            if (error != nullptr) *error = path + ": baza " + why + ", nie można jej odłożyć";
            return false;
        }
        // Committed pages may still sit in the -wal, which SQLite finds by the database's name, so
        // it moves along with its file; left behind, it would lie beside the new database. The
        // -shm is only an index into the -wal that SQLite can rebuild.
        std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
        std::remove((path + "-shm").c_str());
        if (options_.log)
            options_.log("historia: baza " + path + " " + why + "; odłożona jako " + aside +
                         ", budowana od nowa z nagrań");
        if (setAside != nullptr) *setAside = true;
    }
    return false;
}

// Caps the file's size in pages; a write that would pass the cap gets SQLITE_FULL, which Failure
// reports as kFull. Zero or less sets 4294967294 instead. The limit belongs to the connection, so
// it has to be set again after Open.
void HistoryStore::SetMaxPageCount(std::int64_t pages) {
    if (db_ == nullptr) return;
    const std::string sql = "PRAGMA max_page_count = " + std::to_string(pages > 0 ? pages : 0xFFFFFFFELL) + ";";
    Exec(sql.c_str(), nullptr);
}

// Call with true before a large import and with false after it. In between, synchronous is OFF, so
// a power cut can damage the file, and searches by time have no index. The call with false
// restores both and shrinks the page cache from 64 MiB to 512 KiB.
void HistoryStore::SetBulk(bool bulk) {
    // The time index is made once at the end: faster than growing it reading by reading.
    if (db_ != nullptr)
        Exec(bulk ? "PRAGMA synchronous = OFF; PRAGMA cache_size = -65536; DROP INDEX IF EXISTS reading_time;"
                  : "CREATE INDEX IF NOT EXISTS reading_time ON reading(time_ms); PRAGMA synchronous = NORMAL;"
                    " PRAGMA cache_size = -512;",
             nullptr);
}

// Turns an SQLite code into the answer a caller acts on. It must run before ROLLBACK, since the
// next call on the connection replaces the text sqlite3_errmsg returns. Only the primary code
// counts: SQLITE_IOERR_WRITE is 778, and 778 & 0xFF is 10, SQLITE_IOERR, hence kFull.
HistoryWrite HistoryStore::Failure(int rc, std::string* error) {
    if (error != nullptr) *error = path_ + ": " + sqlite3_errmsg(db_);
    // What the rolled-back transaction made is gone again.
    thermometers_.clear();
    recordings_.clear();
    const int primary = rc & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return HistoryWrite::kBusy;
    if (primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) return HistoryWrite::kFull;
    if (Damaged(rc)) return HistoryWrite::kDamaged;
    return HistoryWrite::kFailed;
}

// Returns the row id, or -1 when the name is unknown and create is false, or when SQLite fails.
// Only found ids are cached, so an unknown name is looked up afresh and is found once someone adds
// it. A row created inside a transaction lasts only if that transaction commits.
std::int64_t HistoryStore::ThermometerId(const std::string& name, bool create, std::string* error) {
    auto it = thermometers_.find(name);
    if (it != thermometers_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    std::int64_t id = -1;
    if (sqlite3_prepare_v2(db_, "SELECT id FROM thermometer WHERE name = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) id = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    if (id < 0 && create) {
        if (sqlite3_prepare_v2(db_, "INSERT INTO thermometer(name) VALUES(?)", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_DONE) id = sqlite3_last_insert_rowid(db_);
        }
        sqlite3_finalize(st);
        if (id < 0 && error != nullptr) *error = path_ + ": " + sqlite3_errmsg(db_);
    }
    if (id >= 0) thermometers_[name] = id;
    return id;
}

// Creates the row if needed, then reads its id back. sqlite3_last_insert_rowid would not do,
// because the INSERT does nothing when the row exists; so its result is not looked at and the
// SELECT decides. The cache key includes the thermometer, as two of them may have files of the
// same name.
std::int64_t HistoryStore::RecordingId(std::int64_t thermometer, const std::string& file, std::string* error) {
    const auto key = std::make_pair(thermometer, file);
    auto it = recordings_.find(key);
    if (it != recordings_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    std::int64_t id = -1;
    if (sqlite3_prepare_v2(db_, "INSERT INTO recording(thermometer, name) VALUES(?, ?) ON CONFLICT DO NOTHING", -1, &st,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, thermometer);
        sqlite3_bind_text(st, 2, file.data(), static_cast<int>(file.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db_, "SELECT id FROM recording WHERE thermometer = ? AND name = ?", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_int64(st, 1, thermometer);
        sqlite3_bind_text(st, 2, file.data(), static_cast<int>(file.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) id = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    if (id < 0 && error != nullptr) *error = path_ + ": " + sqlite3_errmsg(db_);
    if (id >= 0) recordings_[key] = id;
    return id;
}

// Stores a batch whole or not at all, under a BEGIN IMMEDIATE that takes the write lock at the
// start. Each reading goes in as a raw row; the new ones are summed per tier in memory, and the
// sums and file totals are written at the end. added is set only after COMMIT, so a failed batch
// reports 0. Adding the same readings again stores nothing and still returns kOk.
HistoryWrite HistoryStore::Add(const std::string& thermometer, const HistoryReading* readings, std::size_t readingCount,
                               std::string* error, std::size_t* added) {
    if (added != nullptr) *added = 0;
    if (db_ == nullptr) {
        if (error != nullptr) *error = "historia: baza nie jest otwarta";
        return HistoryWrite::kFailed;
    }
    if (readingCount == 0) return HistoryWrite::kOk;
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Failure(rc, error);
    const auto fail = [&](int code) {
        const HistoryWrite w = Failure(code, error);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return w;
    };
    const std::int64_t therm = ThermometerId(thermometer, true, nullptr);
    if (therm < 0) return fail(sqlite3_errcode(db_));

    // Per tier, the bucket being filled; a reading of another bucket sends
    // it to the pending list (a clock that jumps back may list one twice:
    // the upsert adds them up).
    constexpr std::size_t kTiers = kHistoryTiers.size();
    std::array<Agg, kTiers> current{};
    std::array<bool, kTiers> open{};
    std::vector<std::pair<std::size_t, Agg>> pending;
    struct FileTouch {
        std::uint32_t rows = 0;
        std::uint32_t added = 0;
        std::int64_t lastMs = 0;
        bool any = false;
    };
    std::map<std::int64_t, FileTouch> touched;
    std::string lastFile;
    std::int64_t rec = -1;
    std::size_t count = 0;
    for (std::size_t i = 0; i < readingCount; ++i) {
        const HistoryReading& r = readings[i];
        if (rec < 0 || r.file != lastFile) {
            rec = RecordingId(therm, r.file, nullptr);
            if (rec < 0) return fail(sqlite3_errcode(db_));
            lastFile = r.file;
        }
        sqlite3_bind_int64(insert_, 1, rec);
        sqlite3_bind_int64(insert_, 2, r.place);
        sqlite3_bind_int64(insert_, 3, r.utcMs);
        sqlite3_bind_int(insert_, 4, r.estimated ? 1 : 0);
        // sqlite3_reset keeps old bindings, so a missing number or temperature must be bound as
        // NULL explicitly, or the previous reading's value would be stored.
        if (r.number < 0) sqlite3_bind_null(insert_, 5);
        else sqlite3_bind_int64(insert_, 5, r.number);
        for (int k = 0; k < kHistorySensors; ++k) {
            const double v = r.t[static_cast<std::size_t>(k)];
            if (std::isnan(v)) sqlite3_bind_null(insert_, 6 + k);
            else sqlite3_bind_double(insert_, 6 + k, v);
        }
        rc = sqlite3_step(insert_);
        sqlite3_reset(insert_);
        if (rc != SQLITE_DONE) return fail(rc);
        // INSERT OR IGNORE changes no row when the recording and place are known. Going on would
        // add the reading to the tiers and to stored a second time.
        if (sqlite3_changes(db_) == 0) continue;  // stored before
        ++count;
        FileTouch& f = touched[rec];
        ++f.added;
        // rows is one past the highest place seen, and lastMs the time of that reading: places 5,
        // 7, 6 leave rows at 8 with the time of place 7.
        if (!f.any || r.place + 1 > f.rows) {
            f.rows = r.place + 1;
            f.lastMs = r.utcMs;
        }
        f.any = true;
        for (std::size_t t = 0; t < kTiers; ++t) {
            // Tier widths are in seconds, times in milliseconds. For a width of 60, 125000 falls
            // into the bucket that starts at 120000.
            const std::int64_t start = FloorTo(r.utcMs, kHistoryTiers[t] * 1000);
            if (!open[t] || current[t].start != start) {
                if (open[t]) pending.emplace_back(t, current[t]);
                current[t].Begin(start);
                open[t] = true;
            }
            current[t].Take(r);
        }
    }
    for (std::size_t t = 0; t < kTiers; ++t)
        if (open[t]) pending.emplace_back(t, current[t]);
    for (const auto& [t, a] : pending) {
        sqlite3_bind_int64(tierPut_, 1, therm);
        sqlite3_bind_int64(tierPut_, 2, kHistoryTiers[t]);
        sqlite3_bind_int64(tierPut_, 3, a.start);
        sqlite3_bind_int64(tierPut_, 4, a.first);
        sqlite3_bind_int64(tierPut_, 5, a.last);
        sqlite3_bind_int64(tierPut_, 6, a.readings);
        for (int k = 0; k < kHistorySensors; ++k) {
            // The first sensor takes parameters 7 to 10 and the second 11 to 14, in the order n,
            // min, max, sum that TierUpsertSql lays out.
            const int col = 7 + 4 * k;
            sqlite3_bind_int64(tierPut_, col, a.n[k]);
            // An Agg without values holds 0 for min, max and sum; NULL keeps those zeros from
            // being merged as temperatures.
            if (a.n[k] == 0) {
                sqlite3_bind_null(tierPut_, col + 1);
                sqlite3_bind_null(tierPut_, col + 2);
                sqlite3_bind_null(tierPut_, col + 3);
            } else {
                sqlite3_bind_double(tierPut_, col + 1, a.min[k]);
                sqlite3_bind_double(tierPut_, col + 2, a.max[k]);
                sqlite3_bind_double(tierPut_, col + 3, a.sum[k]);
            }
        }
        rc = sqlite3_step(tierPut_);
        sqlite3_reset(tierPut_);
        if (rc != SQLITE_DONE) return fail(rc);
    }
    for (const auto& [id, f] : touched) {
        sqlite3_bind_int64(fileTouch_, 1, id);
        sqlite3_bind_int64(fileTouch_, 2, f.added);
        sqlite3_bind_int64(fileTouch_, 3, f.rows);
        sqlite3_bind_int64(fileTouch_, 4, f.lastMs);
        rc = sqlite3_step(fileTouch_);
        sqlite3_reset(fileTouch_);
        if (rc != SQLITE_DONE) return fail(rc);
    }
    rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    if (added != nullptr) *added = count;
    return HistoryWrite::kOk;
}

// Checks the request, settles the bucket width, then chooses the source. A request that cannot be
// served as asked sets badInput beside the error. The range includes fromMs and excludes toMs. An
// unknown thermometer is no error: it gives ok with an empty series for each asked sensor.
HistoryResult HistoryStore::Query(const HistoryQuery& q) {
    HistoryResult r;
    if (db_ == nullptr) {
        r.error = "baza historii nie jest otwarta";
        return r;
    }
    if (q.fromMs > q.toMs) {
        r.error = "początek zakresu jest po jego końcu";
        r.badInput = true;
        return r;
    }
    if (q.bucketMs <= 0 && q.widthPx <= 0) {
        r.error = "szerokość musi być dodatnia";
        r.badInput = true;
        return r;
    }
    const std::int64_t span = q.toMs - q.fromMs;
    // An explicit step wins; otherwise the width is rounded up so that the range needs no more
    // than widthPx buckets. A span of 10001 ms over 1000 pixels gives (10001 + 999) / 1000 = 11
    // ms; with 10 ms it would need 1001 buckets.
    std::int64_t bucketMs = q.bucketMs > 0 ? q.bucketMs : (span + q.widthPx - 1) / q.widthPx;
    if (bucketMs < 1) bucketMs = 1;
    // Each bucket is held in memory: a step of milliseconds over a year would not fit.
    constexpr std::int64_t kMostBuckets = 1000000;
    // A year of 365 days in steps of 1000 ms would be 31536000 buckets and is refused.
    if (span / bucketMs > kMostBuckets) {
        r.error = "zbyt wiele przedziałów (" + std::to_string(span / bucketMs) + ", najwyżej " +
                  std::to_string(kMostBuckets) + "): dłuższy krok albo krótszy zakres";
        r.badInput = true;
        return r;
    }
    const std::int64_t therm = ThermometerId(q.thermometer, false, nullptr);
    if (therm < 0 || span == 0) {
        r.ok = true;
        r.bucketMs = bucketMs;
        for (int k = 1; k <= kHistorySensors; ++k)
            if (q.sensors & (1u << (k - 1))) r.series.push_back(HistorySeries{k, {}});
        return r;
    }
    // The coarsest tier no wider than a bucket: min and max stay exact to
    // the bucket, and a bucket takes at most a few dozen tier rows.
    std::int64_t tier = 0;
    // The last tier that fits wins, so kHistoryTiers must be in ascending order. A 60 s tier fits
    // a bucket of 60000 ms but not one of 59999; if none fits, tier stays 0 and the raw rows are
    // read.
    for (std::int64_t t : kHistoryTiers)
        if (t * 1000 <= bucketMs) tier = t;
    if (tier != 0) return QueryTier(therm, q, bucketMs, tier);
    HistoryResult raw = QueryRaw(therm, q, bucketMs);
    // Where retention took the raw readings, the finest tier still tells.
    if (raw.ok && raw.readings == 0) {
        // These rows are wider than the buckets, so each lands whole in the bucket where it
        // begins. The result replaces the raw one only when it holds readings, so a failed tier
        // query leaves the empty raw answer.
        HistoryResult fine = QueryTier(therm, q, bucketMs, kHistoryTiers[0]);
        if (fine.ok && fine.readings > 0) return fine;
    }
    return raw;
}

namespace {

// Buckets being filled, for each asked sensor, and the walk that turns them
// into the result with its gaps.
struct Filler {
    struct Cell {
        std::int64_t readings = 0;
        bool gap = false;
        std::array<std::int64_t, kHistorySensors> n{};
        std::array<double, kHistorySensors> min{}, max{}, sum{};
    };
    std::int64_t fromMs, bucketMs;
    // Holds only buckets that something fell into, in time order for Finish. References into a
    // std::map survive later insertions, which the gap checks need when they hold one cell while
    // asking for another.
    std::map<std::int64_t, Cell> cells;  // by bucket index

    Cell& At(std::int64_t timeMs) {
        std::int64_t i = (timeMs - fromMs) / bucketMs;
        if (timeMs < fromMs) i = 0;  // a tier bucket that began before the range
        return cells[i];
    }
    // Merges the figures of n readings; a raw value comes as n = 1 with itself as min, max and
    // sum. The first merge copies, because the zeros a new cell starts with are not temperatures.
    static void Add(Cell& c, int k, std::int64_t n, double mn, double mx, double sm) {
        if (n <= 0) return;
        if (c.n[k] == 0) {
            c.min[k] = mn;
            c.max[k] = mx;
            c.sum[k] = sm;
        } else {
            c.min[k] = std::min(c.min[k], mn);
            c.max[k] = std::max(c.max[k], mx);
            c.sum[k] += sm;
        }
        c.n[k] += n;
    }
    void Finish(unsigned sensors, HistoryResult& r) {
        for (int k = 1; k <= kHistorySensors; ++k) {
            if (!(sensors & (1u << (k - 1)))) continue;
            HistorySeries s;
            s.sensor = k;
            bool had = false;  // the bucket with readings before had a value of this sensor
            bool first = true;
            for (const auto& [i, c] : cells) {
                if (c.readings == 0) continue;
                const std::size_t x = static_cast<std::size_t>(k - 1);
                if (c.n[x] > 0) {
                    HistoryBucket b;
                    b.startMs = fromMs + i * bucketMs;
                    b.min = c.min[x];
                    b.max = c.max[x];
                    b.count = static_cast<std::uint32_t>(c.n[x]);
                    // Dividing the total sum by the total count weights tier rows by their
                    // readings: 3 readings summing to 60 and one of 40 give 100 / 4 = 25, not the
                    // 30 that averaging the two means would give.
                    b.mean = c.sum[x] / static_cast<double>(c.n[x]);
                    // Marks a break when the pause was too long or when the last cell with
                    // readings lacked this sensor: value, none, value marks the third. Buckets
                    // without readings are passed over and make no break by themselves, so narrow
                    // buckets do not tear a series of sparse readings apart.
                    b.gapBefore = !first && (c.gap || !had);
                    s.buckets.push_back(b);
                    had = true;
                } else {
                    had = false;
                }
                first = false;
            }
            r.series.push_back(std::move(s));
        }
    }
};

}  // namespace

// Reads every raw row of the range. The time order matters because steps and gaps come from
// neighbouring times, and the times are kept to the end because the gap limit is known only after
// the median.
HistoryResult HistoryStore::QueryRaw(std::int64_t thermometer, const HistoryQuery& q, std::int64_t bucketMs) {
    HistoryResult r;
    r.bucketMs = bucketMs;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT r.time_ms, " + SensorColumns("r.t") +
                            " FROM reading r JOIN recording c ON c.id = r.recording"
                            " WHERE c.thermometer = ? AND r.time_ms >= ? AND r.time_ms < ? ORDER BY r.time_ms";
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        r.error = path_ + ": " + sqlite3_errmsg(db_);
        return r;
    }
    sqlite3_bind_int64(st, 1, thermometer);
    sqlite3_bind_int64(st, 2, q.fromMs);
    sqlite3_bind_int64(st, 3, q.toMs);
    Filler f{q.fromMs, bucketMs, {}};
    std::vector<std::int64_t> times;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const std::int64_t t = sqlite3_column_int64(st, 0);
        times.push_back(t);
        Filler::Cell& c = f.At(t);
        ++c.readings;
        for (int k = 0; k < kHistorySensors; ++k) {
            if (sqlite3_column_type(st, 1 + k) == SQLITE_NULL) continue;
            const double v = sqlite3_column_double(st, 1 + k);
            Filler::Add(c, k, 1, v, v, v);
        }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        r.error = path_ + ": " + sqlite3_errmsg(db_);
        return r;
    }
    std::vector<std::int64_t> steps;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] > times[i - 1]) steps.push_back(times[i] - times[i - 1]);
    // Readings every 10 s give a median of 10000 and a limit of 30000, so a pause must be longer
    // than three usual steps. With fewer than two distinct times the limit is 0 and no gap is
    // marked.
    r.gapMs = 3 * Median(steps);
    if (r.gapMs > 0)
        for (std::size_t i = 1; i < times.size(); ++i)
            if (times[i] - times[i - 1] > r.gapMs) {
                Filler::Cell& now = f.At(times[i]);
                // A pause inside one bucket cannot be shown between buckets, so only one that
                // crosses into another cell is marked.
                if (&now != &f.At(times[i - 1])) now.gap = true;
            }
    r.readings = times.size();
    f.Finish(q.sensors, r);
    r.ok = true;
    return r;
}

// Answers from tier rows, so a long range reads few rows. Each row goes whole into the cell where
// its start lies, even if it reaches into the next one; one that began before fromMs goes into the
// first, which may thus include readings from before the range.
HistoryResult HistoryStore::QueryTier(std::int64_t thermometer, const HistoryQuery& q, std::int64_t bucketMs,
                                      std::int64_t tierS) {
    HistoryResult r;
    r.bucketMs = bucketMs;
    r.tierS = tierS;
    std::string cols;
    for (int k = 1; k <= kHistorySensors; ++k) {
        const std::string n = std::to_string(k);
        cols += ", n" + n + ", min" + n + ", max" + n + ", sum" + n;
    }
    const std::string sql = "SELECT start_ms, first_ms, last_ms, readings" + cols +
                            " FROM tier WHERE thermometer = ? AND width_s = ? AND start_ms > ? AND start_ms < ?"
                            " ORDER BY start_ms";
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        r.error = path_ + ": " + sqlite3_errmsg(db_);
        return r;
    }
    sqlite3_bind_int64(st, 1, thermometer);
    sqlite3_bind_int64(st, 2, tierS);
    // Lets in the row that straddles the start. With fromMs 150000 and a 60 s tier the bound is
    // 90000: the row at 120000 reaches to 180000 and counts, while the one at 60000 has already
    // ended.
    sqlite3_bind_int64(st, 3, q.fromMs - tierS * 1000);
    sqlite3_bind_int64(st, 4, q.toMs);
    Filler f{q.fromMs, bucketMs, {}};
    struct Span {
        std::int64_t start, first, last, readings;
    };
    std::vector<Span> spans;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Span s{sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
               sqlite3_column_int64(st, 3)};
        spans.push_back(s);
        Filler::Cell& c = f.At(s.start);
        c.readings += s.readings;
        for (int k = 0; k < kHistorySensors; ++k) {
            const int col = 4 + 4 * k;
            const std::int64_t n = sqlite3_column_int64(st, col);
            if (n > 0)
                Filler::Add(c, k, n, sqlite3_column_double(st, col + 1), sqlite3_column_double(st, col + 2),
                            sqlite3_column_double(st, col + 3));
        }
        r.readings += static_cast<std::uint64_t>(s.readings);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        r.error = path_ + ": " + sqlite3_errmsg(db_);
        return r;
    }
    // The usual step: within buckets that hold several readings, else from
    // one bucket's first reading to the next one's.
    std::vector<std::int64_t> steps;
    // Dividing by readings - 1 counts the steps between them: six readings over 50000 ms give
    // 50000 / 5 = 10000.
    for (const Span& s : spans)
        if (s.readings >= 2 && s.last > s.first) steps.push_back((s.last - s.first) / (s.readings - 1));
    if (steps.empty())
        for (std::size_t i = 1; i < spans.size(); ++i)
            if (spans[i].first > spans[i - 1].first) steps.push_back(spans[i].first - spans[i - 1].first);
    r.gapMs = 3 * Median(steps);
    // The pause runs from the last reading of one row to the first of the next; comparing row
    // starts would miss where the readings lie inside them.
    if (r.gapMs > 0)
        for (std::size_t i = 1; i < spans.size(); ++i)
            if (spans[i].first - spans[i - 1].last > r.gapMs) {
                Filler::Cell& now = f.At(spans[i].start);
                if (&now != &f.At(spans[i - 1].start)) now.gap = true;
            }
    f.Finish(q.sensors, r);
    r.ok = true;
    return r;
}

// Passes the raw rows to the callback in time order; recording and place settle equal times, so
// the order is repeatable. An unknown thermometer is a success with no calls. The row object is
// reused, so the callback must copy what it wants to keep.
bool HistoryStore::Rows(const std::string& thermometer, std::int64_t fromMs, std::int64_t toMs,
                        const std::function<void(const HistoryRow&)>& each, std::string* error) {
    if (db_ == nullptr) return false;
    const std::int64_t therm = ThermometerId(thermometer, false, nullptr);
    if (therm < 0) return true;
    const std::string sql = "SELECT r.time_ms, c.name, r.place, r.estimated, r.n, " + SensorColumns("r.t") +
                            " FROM reading r JOIN recording c ON c.id = r.recording"
                            " WHERE c.thermometer = ? AND r.time_ms >= ? AND r.time_ms < ?"
                            " ORDER BY r.time_ms, r.recording, r.place";
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, therm);
        sqlite3_bind_int64(st, 2, fromMs);
        sqlite3_bind_int64(st, 3, toMs);
        HistoryRow row;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            row.utcMs = sqlite3_column_int64(st, 0);
            row.file = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            row.place = static_cast<std::uint32_t>(sqlite3_column_int64(st, 2));
            row.estimated = sqlite3_column_int(st, 3) != 0;
            row.number = sqlite3_column_type(st, 4) == SQLITE_NULL ? -1 : sqlite3_column_int64(st, 4);
            for (int k = 0; k < kHistorySensors; ++k)
                row.t[static_cast<std::size_t>(k)] =
                    sqlite3_column_type(st, 5 + k) == SQLITE_NULL ? kNaN : sqlite3_column_double(st, 5 + k);
            each(row);
        }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        if (error != nullptr) *error = path_ + ": " + sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

std::map<std::string, HistoryFileState> HistoryStore::Files(const std::string& thermometer) {
    std::map<std::string, HistoryFileState> out;
    if (db_ == nullptr) return out;
    const std::int64_t therm = ThermometerId(thermometer, false, nullptr);
    if (therm < 0) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT name, rows, stored, bytes_read, last_ms FROM recording WHERE thermometer = ?",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, therm);
        while (sqlite3_step(st) == SQLITE_ROW) {
            HistoryFileState s;
            s.rows = static_cast<std::uint32_t>(sqlite3_column_int64(st, 1));
            s.stored = static_cast<std::uint32_t>(sqlite3_column_int64(st, 2));
            s.bytesRead = sqlite3_column_int64(st, 3);
            s.lastMs = sqlite3_column_int64(st, 4);
            out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = s;
        }
    }
    sqlite3_finalize(st);
    return out;
}

// Creates the thermometer and recording rows when missing, so a file with no stored reading can
// have its byte count noted too. It opens no transaction of its own. After a failed update the
// cached recording ids are dropped and looked up again.
bool HistoryStore::SetBytesRead(const std::string& thermometer, const std::string& file, std::int64_t bytes) {
    if (db_ == nullptr) return false;
    const std::int64_t therm = ThermometerId(thermometer, true, nullptr);
    if (therm < 0) return false;
    const std::int64_t rec = RecordingId(therm, file, nullptr);
    if (rec < 0) return false;
    sqlite3_stmt* st = nullptr;
    bool ok = false;
    if (sqlite3_prepare_v2(db_, "UPDATE recording SET bytes_read = ? WHERE id = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, bytes);
        sqlite3_bind_int64(st, 2, rec);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    if (!ok) recordings_.clear();
    return ok;
}

// Deletes the raw rows of the named files and their recording rows in one transaction, so a
// failure removes nothing. Tier rows are left alone, which is what lets Query fall back on them.
// removed counts readings, not files, and is set only after COMMIT.
HistoryWrite HistoryStore::ForgetFiles(const std::string& thermometer, const std::vector<std::string>& files,
                                       std::string* error, std::size_t* removed) {
    if (removed != nullptr) *removed = 0;
    if (db_ == nullptr) return HistoryWrite::kFailed;
    const std::int64_t therm = ThermometerId(thermometer, false, nullptr);
    if (therm < 0 || files.empty()) return HistoryWrite::kOk;
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Failure(rc, error);
    sqlite3_stmt* rows = nullptr;
    sqlite3_stmt* file = nullptr;
    rc = sqlite3_prepare_v2(db_,
                            "DELETE FROM reading WHERE recording ="
                            " (SELECT id FROM recording WHERE thermometer = ?1 AND name = ?2)",
                            -1, &rows, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db_, "DELETE FROM recording WHERE thermometer = ?1 AND name = ?2", -1, &file, nullptr);
    std::size_t count = 0;
    for (const std::string& name : files) {
        if (rc != SQLITE_OK) break;
        // Readings go first: their DELETE finds the recording through the row that the second
        // statement removes.
        for (sqlite3_stmt* st : {rows, file}) {
            sqlite3_bind_int64(st, 1, therm);
            sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
            rc = sqlite3_step(st);
            sqlite3_reset(st);
            if (rc != SQLITE_DONE) break;
            rc = SQLITE_OK;
            if (st == rows) count += static_cast<std::size_t>(sqlite3_changes(db_));
        }
        // The id is no longer valid; kept in the cache, it would let a later Add store readings
        // under a recording that does not exist.
        recordings_.erase({therm, name});
    }
    sqlite3_finalize(rows);
    sqlite3_finalize(file);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        const HistoryWrite w = Failure(rc, error);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return w;
    }
    if (removed != nullptr) *removed = count;
    return HistoryWrite::kOk;
}

// Removes tier buckets that ended by beforeMs, for each thermometer and width. Every batch has its
// own transaction, so other connections can write in between, and batches already committed stay
// deleted if a later one fails.
HistoryWrite HistoryStore::ForgetTiersBefore(std::int64_t beforeMs, std::string* error, std::size_t* removed) {
    if (removed != nullptr) *removed = 0;
    if (db_ == nullptr) return HistoryWrite::kFailed;
    constexpr int kRowsPerTransaction = 20000;
    std::vector<std::int64_t> therms;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, "SELECT id FROM thermometer", -1, &st, nullptr);
    while (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) therms.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    st = nullptr;
    // Along the primary key, the oldest first.
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db_,
                                "DELETE FROM tier WHERE thermometer = ?1 AND width_s = ?2 AND start_ms IN"
                                " (SELECT start_ms FROM tier WHERE thermometer = ?1 AND width_s = ?2 AND start_ms <= ?3"
                                " ORDER BY start_ms LIMIT ?4)",
                                -1, &st, nullptr);
    std::size_t count = 0;
    for (const std::int64_t therm : therms) {
        for (const std::int64_t width : kHistoryTiers) {
            // Starts at the full count so that the first batch runs; a batch that deletes fewer
            // was the last for this width.
            int changed = kRowsPerTransaction;
            while (rc == SQLITE_OK && changed == kRowsPerTransaction) {
                rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                if (rc != SQLITE_OK) break;
                sqlite3_bind_int64(st, 1, therm);
                sqlite3_bind_int64(st, 2, width);
                // A bucket goes only when it has wholly ended: with beforeMs 600000 and a width of
                // 60, starts up to 540000 qualify, and the one at 540000 ends exactly at the
                // limit.
                sqlite3_bind_int64(st, 3, beforeMs - width * 1000);
                sqlite3_bind_int(st, 4, kRowsPerTransaction);
                rc = sqlite3_step(st);
                sqlite3_reset(st);
                changed = rc == SQLITE_DONE ? sqlite3_changes(db_) : 0;
                rc = rc == SQLITE_DONE ? sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) : rc;
                if (rc != SQLITE_OK) {
                    const HistoryWrite w = Failure(rc, error);
                    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                    sqlite3_finalize(st);
                    if (removed != nullptr) *removed = count;
                    return w;
                }
                count += static_cast<std::size_t>(changed);
            }
        }
    }
    if (rc != SQLITE_OK) {
        const HistoryWrite w = Failure(rc, error);
        sqlite3_finalize(st);
        return w;
    }
    sqlite3_finalize(st);
    if (removed != nullptr) *removed = count;
    return HistoryWrite::kOk;
}

std::vector<std::string> HistoryStore::Thermometers() {
    std::vector<std::string> out;
    if (db_ == nullptr) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT name FROM thermometer ORDER BY name", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
}

// Both pointers must be valid; they are written only when true is returned. The width 86400 has to
// stay one of kHistoryTiers, or no row would match.
bool HistoryStore::Span(const std::string& thermometer, std::int64_t* firstMs, std::int64_t* lastMs) {
    if (db_ == nullptr) return false;
    const std::int64_t therm = ThermometerId(thermometer, false, nullptr);
    if (therm < 0) return false;
    sqlite3_stmt* st = nullptr;
    bool ok = false;
    // The daily tier holds every reading's time in a few hundred rows.
    if (sqlite3_prepare_v2(db_, "SELECT min(first_ms), max(last_ms) FROM tier WHERE thermometer = ? AND width_s = 86400",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, therm);
        // An aggregate without GROUP BY gives one row even over no data, with NULL in it, so
        // getting a row is not enough.
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
            *firstMs = sqlite3_column_int64(st, 0);
            *lastMs = sqlite3_column_int64(st, 1);
            ok = true;
        }
    }
    sqlite3_finalize(st);
    return ok;
}

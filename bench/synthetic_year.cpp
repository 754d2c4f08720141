/*
 * Prepares the data set the benchmarks share and opens it for reading. Recordings come from an
 * external generator run through the shell, the history store is then rebuilt from them, and later
 * runs reuse whatever is already on disk. A failure to generate, rebuild or open the store prints
 * a message and ends the process.
 */
#include "synthetic_year.h"

#include <cstdio>
#include <filesystem>

#include "outputs/history_catchup.h"
#include "outputs/recording_outbox.h"

#ifndef CELSIVA_SYNTH_PATH
#error "CELSIVA_SYNTH_PATH must name the celsiva-synth-year binary"
#endif

namespace {

HistoryStore::Options ReadOnly() {
    HistoryStore::Options o;
    o.readOnly = true;
    return o;
}

}  // namespace

void SynthesizeRecordings(const std::string& dir, int days, bool plain) {
    if (!ListRecordingFiles(dir).empty()) return;
    std::filesystem::create_directories(dir);
    // The redirection sends the generator's output to stderr, so it does not mix with benchmark
    // results on stdout.
    const std::string cmd = std::string(CELSIVA_SYNTH_PATH) + " --dir '" + dir + "' --days " + std::to_string(days) +
                            " --start 2026-01-01" + (plain ? " --plain" : "") + " >&2";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

SyntheticYear::SyntheticYear() : path(SyntheticYearDir() + "/" + kHistoryFileName), store(ReadOnly()) {
    const std::string dir = SyntheticYearDir();
    SynthesizeRecordings(dir, HistoryBenchDays(), false);
    if (!std::filesystem::exists(path)) {
        std::fprintf(stderr, "building %s ...\n", path.c_str());
        const HistoryCatchUpResult r = RebuildHistory(path, kDefaultThermometer, dir, nullptr);
        if (!r.ok) {
            std::fprintf(stderr, "%s\n", r.error.c_str());
            std::exit(1);
        }
    }
    std::string error;
    if (!store.Open(path, &error) || !store.Span(kDefaultThermometer, &first, &last)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
}

SyntheticYear& TheYear() {
    // Constructed on the first call, so that caller alone waits for any generating and rebuilding.
    static SyntheticYear y;
    return y;
}

// Fills the history store from the recordings: every reading that a
// recording file holds and the store lacks is added, with a time estimated
// from the file (the local time its name carries for its first reading, its
// last change for its last, in proportion between) and flagged as estimated.
// Recordings stay the source of truth: adding is by file and place, so that
// running it again, or over readings the live writer stored, never doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/history_store.h"

// The thermometer of a front end that serves one.
constexpr const char kDefaultThermometer[] = "default";
// The store's file in a recordings directory.
constexpr const char kHistoryFileName[] = "history.sqlite";

struct HistoryCatchUp {
    // Files the live writer is filling: only places below the limit are
    // read from them (the ones from it on come with their own times), and
    // they are read again next time.
    std::function<std::uint32_t(const std::string& file, bool* live)> liveLimit;
    std::size_t batch = 8192;  // readings per transaction (held in memory together)
    // Asked between transactions: true ends the catch-up (what is added stays).
    std::function<bool()> stop;
};

struct HistoryCatchUpResult {
    bool ok = true;
    HistoryWrite write = HistoryWrite::kOk;  // of the write that failed
    std::string error;
    std::size_t filesRead = 0;
    std::uint64_t readingsAdded = 0;
};

HistoryCatchUpResult CatchUpHistory(HistoryStore& store, const std::string& thermometer, const std::string& dir,
                                    const HistoryCatchUp& how = HistoryCatchUp());

// Builds the store at path anew from the recordings in dir: a new file
// beside it, filled in bulk, then put in the old one's place.
HistoryCatchUpResult RebuildHistory(const std::string& path, const std::string& thermometer, const std::string& dir,
                                    const std::function<void(const std::string&)>& log);

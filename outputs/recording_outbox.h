// The recordings as the outbox of an output that must lose nothing: an
// "acknowledged up to" marker kept beside them, and a reader that hands back
// the recorded readings after a position, oldest first, a bounded chunk at a
// time.
//
// A recording file holds readings of ten cells, each cell followed by ";"
// (the engine writes every cell, empty or not), so reading k of a file is the
// k-th group of ten fields. An unfinished group at the end (a reading being
// written, or cut by a crash) is no reading yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "outputs/output.h"

// Order of recording files: by the time in the name, then the "-2", "-3"
// suffix ("celsiva-20261216-093015.txt" before "celsiva-20261216-093015-2.txt").
// Names of another shape sort after those, by their bytes.
bool RecordingFileBefore(const std::string& a, const std::string& b);
// < 0, 0, > 0 as a comes before, is, or comes after b in the recordings.
int ComparePositions(const RecordPosition& a, const RecordPosition& b);
// The recording files in dir (celsiva-YYYYMMDD-HHMMSS[-N].txt), oldest first.
std::vector<std::string> ListRecordingFiles(const std::string& dir);
// The local time a recording file's name gives, in seconds since the epoch; -1 if none.
std::int64_t RecordingFileTime(const std::string& name);

// The marker file: one line "<file> <index>\n", meaning every reading before
// that position has been acknowledged.
bool LoadAckMarker(const std::string& path, RecordPosition* next);
// Written whole or not at all (a temporary file beside it, synced, renamed).
bool SaveAckMarker(const std::string& path, const RecordPosition& next, std::string& reason);

struct ReplayedReading {
    Reading reading;  // receivedNs estimated (see RecordingReplay)
    RecordPosition position;
};

// Reads recorded readings from a position on. The files hold no host time of
// receipt; each replayed reading gets the best estimate the file gives: the
// time its name carries (when its first reading came) moved towards the
// file's last change in proportion to the reading's place in the file's bytes.
class RecordingReplay {
public:
    RecordingReplay(std::string dir, RecordPosition from);

    struct Result {
        std::size_t readings = 0;  // appended to out
        bool atEnd = false;        // the files hold no more before limit (for now)
    };
    // Appends up to max readings from the cursor on, stopping before limit
    // when limit is known. Files removed in the meantime are passed over; a
    // file that cannot be read is passed over with a line in error.
    Result Next(std::size_t max, const RecordPosition& limit, std::vector<ReplayedReading>& out, std::string* error);

    // The position of the next reading to hand out.
    const RecordPosition& Cursor() const { return cursor_; }

    // The first file this process records into: that one and those after it
    // are still being written (the recording writes behind the positions it
    // hands out), so a reading not there yet is waited for; in an older file
    // it is gone (a crash cut the file short) and passed over.
    void SetLiveFrom(const std::string& file) { liveFrom_ = file; }

private:
    enum class Found { kYes, kMissing, kNotYet };
    bool MoveToNextFile();
    Found FindOffset(std::string* error);
    bool Growing(const std::string& file) const;

    std::string dir_;
    std::string liveFrom_;
    RecordPosition cursor_;
    std::uint64_t offset_ = 0;   // byte offset of the cursor's reading in its file
    bool offsetKnown_ = false;
    std::int64_t lastEstimateNs_ = 0;
    std::size_t buffer_ = 256u << 10;
};

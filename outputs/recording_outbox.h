// The recordings as the outbox of an output that must lose nothing: an
// "acknowledged up to" marker kept beside them, and a reader that hands back
// the recorded readings after a position, oldest first, a bounded chunk at a
// time.
//
// A recording file is read by the tag rule, as the window loads it
// (core/measurement_fields.h): reading k of a file is the one the k-th "T8="
// field completes, whatever bytes a reply carried (a ";" inside one does not
// move the readings after it). An unfinished reading at the end (one being
// written, or cut by a crash) is no reading yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "outputs/output.h"

// Order of the names of files from before the numbering (or of one number):
// by the time in the name, then the "-2", "-3" suffix
// ("celsiva-20261216-093015.txt" before "celsiva-20261216-093015-2.txt").
// Names of another shape sort after those, by their bytes.
bool RecordingFileBefore(const std::string& a, const std::string& b);
// < 0, 0, > 0 as a comes before, is, or comes after b in the recordings:
// by the order the files began (core/recording_order.h), never by the clock.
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
    // file that cannot be read is passed over with a line in error. Readings
    // before the limit that the recording of this process has yet to write
    // are waited for (atEnd false, nothing appended). A starting place whose
    // file is not among the recordings starts at the oldest, with a line in error.
    Result Next(std::size_t max, const RecordPosition& limit, std::vector<ReplayedReading>& out, std::string* error);

    // The position of the next reading to hand out.
    const RecordPosition& Cursor() const { return cursor_; }

    // A reading's place and the offset of its bytes in its file.
    struct Mark {
        RecordPosition position;
        std::uint64_t offset = 0;
    };
    // The cursor's mark, once its offset is known.
    bool CursorMark(Mark* mark) const;
    // A mark an earlier replay left: a start in the same file at or after it
    // reads on from there instead of from the file's beginning (files only grow).
    void Hint(const Mark& mark) { hint_ = mark; }

private:
    bool MoveToNextFile();
    bool FindOffset(std::string* error);
    void Place(std::string* error);
    bool Waiting(const RecordPosition& limit) const;

    std::string dir_;
    RecordPosition cursor_;
    std::uint64_t offset_ = 0;   // byte offset of the cursor's reading in its file
    bool offsetKnown_ = false;
    bool placed_ = false;
    Mark hint_;
    std::int64_t lastEstimateNs_ = 0;
    std::size_t buffer_ = 256u << 10;
};

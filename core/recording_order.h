// The order in which recording files began. Their names carry the local
// time, which goes back (the autumn clock change, a new time zone, a clock
// corrected), so the names cannot tell it: the recording numbers each file it
// begins, 1, 2, 3 ... and notes "<number> <name>" in a file beside them
// (.celsiva-order) before the first reading goes in. Files without a number
// (made before the numbering, or whose line never reached the disk) are older
// than every numbered one and keep the order of their names among
// themselves. Every reader that walks the recordings oldest first (the MQTT
// outbox, retention) takes this order. No toolkit here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr char kRecordingOrderFile[] = ".celsiva-order";

struct OrderedRecording {
    std::string name;
    std::uint64_t order = 0;  // 0: no number (older than every numbered file)
};

// By the number, then for files of the same number (or none) by the time in
// the name and its "-2", "-3" suffix. Names of another shape come after
// those of the same number, by their bytes.
bool RecordingNameBefore(const std::string& a, const std::string& b);
bool RecordingBefore(const OrderedRecording& a, const OrderedRecording& b);

// The numbers noted in dir's order file, by name; *last (when given) the
// highest, 0 for none.
std::map<std::string, std::uint64_t> ReadRecordingOrder(const std::string& dir, std::uint64_t* last = nullptr);
// Appends "<order> <name>" to the order file and syncs it; false with the
// system's reason.
bool NoteRecordingOrder(const std::string& dir, const std::string& name, std::uint64_t order, std::string& reason);
// Rewrites the order file with only the lines of files still in dir, when
// most of its lines name files that are gone (retention). Whole or not at all.
void CompactRecordingOrder(const std::string& dir);

// The recording files in dir (regular files with recording names), oldest first.
std::vector<OrderedRecording> ListOrderedRecordings(const std::string& dir);

// The reply parser on arbitrary bytes: no crash, no read outside the input, and
// a found reply always ends inside the input with its fields where they belong.
// Then a stream of well-formed replies, damaged as a line damages them (bytes
// lost, changed or repeated, as the input directs, each reply's "N:" left
// whole): no stored cell holds a second tag's text, so no reading is ever
// mixed into another.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "data/measurement_file.h"
#include "serial/reply_parser.h"

namespace {

// Every found reply in bytes, taken one after the other as the drain does.
template <class Visit>
void EachReply(const std::vector<unsigned char>& bytes, Visit&& visit) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // The rest ends where the exact-size buffer ends, so any read past it is caught.
        const unsigned char* rest = bytes.data() + pos;
        const std::size_t left = bytes.size() - pos;
        ReplyFields fields;
        if (!FindReply(rest, left, fields)) return;
        if (fields.end == 0 || fields.end > left || rest[fields.end - 1] != 'C') std::abort();
        if (!fields.present[kFieldCount - 1]) std::abort();
        visit(fields, left);
        pos += fields.end;
    }
}

void CheckCells(const ReplyFields& fields, std::size_t size) {
    for (int i = 0; i < kFieldCount; ++i) {
        if (!fields.present[i]) continue;
        const std::string& t = fields.text[i];
        // A field opens with its whole tag, and the file loader puts it back
        // into its own column (up to a semicolon, where the file cuts it).
        if (t.compare(0, std::strlen(kFieldTags[i]), kFieldTags[i]) != 0) std::abort();
        if (FieldColumn(std::string_view(t).substr(0, t.find(';'))) != i) std::abort();
        if (t.size() > size) std::abort();
        // A cell never reaches into the next reply.
        if (t.find(kFieldTags[0], 1) != std::string::npos) std::abort();
    }
}

// The reading numbered n as the thermometer sends it, without its "\r\n".
std::string CleanReply(unsigned n) {
    char reply[160];
    std::snprintf(reply, sizeof reply,
                  "N:%u Time:12:%02u:01 T1=+20.5C T2=+20.6C T3=+20.7C T4=+20.8C T5=+20.9C T6=+21.0C "
                  "T7=+21.1C T8=+21.2C",
                  n, n % 60);
    return reply;
}

// A stream of replies built from the input: two input bytes per reply say
// what the line does to it (nothing, a byte lost as in an overrun, a byte
// changed, a byte doubled) and where. One damaged byte at most per reply, and
// never in the "N:" that opens it: where both the end mark of one reply and
// the start of the next are lost, nothing on the line tells them apart.
std::vector<unsigned char> DamagedStream(const std::uint8_t* data, std::size_t size, std::vector<bool>& intact) {
    std::string out;
    for (std::size_t i = 0; i + 1 < size && intact.size() < 64; i += 2) {
        std::string reply = CleanReply(static_cast<unsigned>(intact.size()));
        const std::size_t at = 2 + data[i + 1] * (reply.size() - 2) / 256;
        bool damaged = true;
        switch (data[i] % 4) {
            case 0: damaged = false; break;
            case 1: reply.erase(at, 1); break;
            case 2: reply[at] = reply[at] == 'X' ? 'Y' : 'X'; break;
            default: reply.insert(at, 1, reply[at]); damaged = reply[at] != ' '; break;
        }
        intact.push_back(!damaged);
        out += reply + "\r\n";
    }
    return std::vector<unsigned char>(out.begin(), out.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<unsigned char> raw(data, data + size);
    EachReply(raw, [&](const ReplyFields& fields, std::size_t left) {
        CheckCells(fields, left);
    });

    std::vector<bool> intact;
    const std::vector<unsigned char> stream = DamagedStream(data, size, intact);
    std::vector<bool> stored(intact.size(), false);
    EachReply(stream, [&](const ReplyFields& fields, std::size_t left) {
        CheckCells(fields, left);
        // Damage never puts a second tag into a cell: each holds its own tag
        // once and nothing of any other field or reply.
        for (int i = 0; i < kFieldCount; ++i) {
            if (!fields.present[i]) continue;
            const std::string& t = fields.text[i];
            for (int j = 0; j < kFieldCount; ++j) {
                const std::size_t at = t.find(kFieldTags[j]);
                if (at != std::string::npos && (j != i || at != 0 || t.find(kFieldTags[j], 1) != std::string::npos))
                    std::abort();
            }
        }
        // Note each intact reply that is stored exactly as it was sent.
        if (!fields.present[0]) return;
        const unsigned n = static_cast<unsigned>(std::strtoul(fields.text[0].c_str() + 2, nullptr, 10));
        if (n >= intact.size()) return;
        const std::string clean = CleanReply(n);
        std::size_t from = 0;
        for (int i = 0; i < kFieldCount; ++i) {
            const std::size_t to = i + 1 < kFieldCount ? clean.find(' ', from) : clean.size();
            if (!fields.present[i] || fields.text[i] != clean.substr(from, to - from)) return;
            from = to + 1;
        }
        stored[n] = true;
    });
    // An intact reply is stored as itself, whatever happened around it.
    for (std::size_t n = 0; n < intact.size(); ++n)
        if (intact[n] && !stored[n]) std::abort();
    return 0;
}

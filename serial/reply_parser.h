// Finding one tagged reply of the thermometer in the bytes collected from the
// line. Pure text work: no toolkit, no shared state, so it can be fuzzed and
// benchmarked on its own.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "serial/field_tags.h"

struct ReplyFields {
    // Field texts in column order, tag included, trailing white space removed.
    // Bytes are kept as they came from the line.
    std::array<std::string, kFieldCount> text;
    // present[i]: column i has a field (its tag and, below the last column,
    // the next column's tag were found). Other columns leave their cell alone.
    std::array<bool, kFieldCount> present{};
    // Offset one past the end mark "C" of the reply.
    std::size_t end = 0;
};

// Looks for a complete reply in bytes[0, count). The text stops at the first
// zero byte. A reply starts at the first "N:" (else the first "T1=") and ends
// at its end mark, the first "C" after its "T8=", or where the next reply
// begins (the next "N:", or "T1=" for replies that start there), whichever
// comes first; every field is searched inside its own reply. A reply cut short
// by the next one (its "T8=" or end mark lost on the line) is dropped and the
// next one is taken: end then lies past both. True and the fields in out when
// a complete reply is found; false (out untouched) otherwise, also while the
// last reply may still be arriving. Never reads outside bytes[0, count);
// fields are never cut, however long, and a field too short to hold its whole
// tag is not present.
bool FindReply(const unsigned char* bytes, std::size_t count, ReplyFields& out);

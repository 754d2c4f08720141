// A recording file as the spreadsheet file the window's export writes (CSV,
// RFC 4180, UTF-8, "," between fields): a header line, then one line per
// completed reading with its number, its time and the eight sensors as
// plain numbers.
#pragma once

#include <string>

// Reads the open file fd from its start. False with a Polish reason.
bool ReadRecordingCsv(int fd, std::string* csv, std::string* why);
// The same from the file's bytes.
std::string RecordingCsvText(const char* bytes, std::size_t count);

// Cell texts <-> bytes, one character per byte (ISO 8859-1) both ways, so
// every byte from the line or a file survives into the table and back out.
// Never goes through the locale or UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <wx/string.h>

wxString Latin1ToWx(const char* bytes, std::size_t count);
inline wxString Latin1ToWx(const std::string& bytes) { return Latin1ToWx(bytes.data(), bytes.size()); }

// Appends the bytes of text to out. Characters above U+00FF cannot come from
// the line or a file; should one be there it is written as '?'.
void AppendLatin1(std::string& out, const wxString& text);
std::string WxToLatin1(const wxString& text);

// Appends bytes (ISO 8859-1) to out as UTF-8.
void AppendLatin1AsUtf8(std::string& out, std::string_view latin1);

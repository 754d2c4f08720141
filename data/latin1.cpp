/*
 * Converts between bytes and wxString by code value alone, so byte 0xE9 becomes U+00E9 and comes
 * back as 0xE9. The wchar_t branches index the characters directly; the others go through
 * wxUniChar.
 */
#include "data/latin1.h"

wxString Latin1ToWx(const char* bytes, std::size_t count) {
#if wxUSE_UNICODE_WCHAR
    std::wstring wide(count, L'\0');
    // Without the unsigned char step, a signed char holding 0xB0 would widen to a negative value.
    for (std::size_t i = 0; i < count; ++i) wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    return wxString(wide);
#else
    wxString s;
    s.reserve(count);
    for (std::size_t i = 0; i < count; ++i) s += wxUniChar(static_cast<unsigned char>(bytes[i]));
    return s;
#endif
}

void AppendLatin1(std::string& out, const wxString& text) {
#if wxUSE_UNICODE_WCHAR
    const wxStringCharType* p = text.wx_str();
    const std::size_t n = text.length();
    // What out already holds stays; the text is written from base on.
    const std::size_t base = out.size();
    out.resize(base + n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned long>(p[i]);
        out[base + i] = static_cast<char>(c <= 0xFF ? c : '?');
    }
#else
    for (wxUniChar c : text) {
        const auto v = static_cast<unsigned long>(c.GetValue());
        out.push_back(static_cast<char>(v <= 0xFF ? v : '?'));
    }
#endif
}

std::string WxToLatin1(const wxString& text) {
    std::string out;
    AppendLatin1(out, text);
    return out;
}

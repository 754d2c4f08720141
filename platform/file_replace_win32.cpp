// Replacing a file whole, on Windows: a temporary file beside it, flushed to
// the disk, then put in the old one's place, so a crash leaves the old file
// or the new one, never a part of either.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "platform/win32.h"
#include "platform/file_replace.h"

namespace {

std::string Reason(int err) { return std::strerror(err); }


std::wstring DirectoryOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return L".";
    return path.substr(0, slash == 0 || (slash == 2 && path[1] == L':') ? slash + 1 : slash);
}

HANDLE CreateTemporaryBeside(const std::wstring& dir, std::wstring& temp) {
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring d = dir;
        if (d.back() != L'\\' && d.back() != L'/') d += L'\\';
        temp = d + L".celsiva-save-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial) +
               L"-" + std::to_wstring(std::rand() & 0xFFFF);
        const HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool WriteFileReplacing(const std::string& requested, const std::string& data, std::string& reason, unsigned) {
    const std::wstring path = Wide(requested);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            reason = Reason(EISDIR);
            return false;
        }
        if (attributes & FILE_ATTRIBUTE_READONLY) {
            reason = Reason(EACCES);
            return false;
        }
    }

    // A directory that may not be written refuses the temporary file here, so
    // the caller reports it; the old file is never written in place.
    std::wstring temp;
    const HANDLE h = CreateTemporaryBeside(DirectoryOf(path), temp);
    if (h == INVALID_HANDLE_VALUE) {
        reason = Reason(ErrnoOf(GetLastError()));
        return false;
    }
    auto fail = [&](DWORD err) {
        CloseHandle(h);
        DeleteFileW(temp.c_str());
        reason = Reason(ErrnoOf(err));
        return false;
    };
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) return fail(GetLastError());
        if (written == 0) return fail(ERROR_WRITE_FAULT);
        p += written;
        left -= written;
    }
    if (!FlushFileBuffers(h)) return fail(GetLastError());
    CloseHandle(h);

    // An existing file is replaced keeping its attributes and permissions;
    // a new one is moved into place. Both are written through to the disk.
    BOOL placed = FALSE;
    if (exists) placed = ReplaceFileW(path.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    if (!placed) placed = MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!placed) {
        const DWORD err = GetLastError();
        DeleteFileW(temp.c_str());
        reason = Reason(ErrnoOf(err));
        return false;
    }
    return true;
}

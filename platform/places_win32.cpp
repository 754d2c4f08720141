#include "platform/places.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32.h"

namespace {

std::string KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::string out;
    if (SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path) == S_OK) out = Utf8(path, wcslen(path));
    CoTaskMemFree(path);
    return out;
}

}  // namespace

std::string UserConfigHome() { return KnownFolder(FOLDERID_RoamingAppData); }
std::string SystemConfigHome() { return KnownFolder(FOLDERID_ProgramData); }
std::string UserDataHome() { return KnownFolder(FOLDERID_LocalAppData); }

bool IsAbsolutePath(const std::string& path) {
    if (path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
        (path[2] == '\\' || path[2] == '/'))
        return true;
    return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// The program the Windows alarm command test runs:
//   record FILE ARG...  writes, in UTF-8, its arguments as CommandLineToArgvW
//                       reads them, one per line ending in '|', then its
//                       CELSIVA_ALARM_* and CELSIVA_TEST_* variables sorted,
//                       then what its standard input gives
//   hang FILE           starts "sleep" (a copy of itself), writes that one's
//                       process id to FILE and waits
//   sleep               sleeps a minute
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// Written whole to FILE.tmp and renamed, so the test never reads half of it.
bool WriteFile(const std::wstring& path, const std::string& text) {
    const std::wstring tmp = path + L".tmp";
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    CloseHandle(h);
    return ok && MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int Record(int argc, wchar_t** argv) {
    std::string text;
    for (int i = 3; i < argc; ++i) text += Utf8(argv[i]) + "|\n";
    std::vector<std::string> vars;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1)
        // The alarm's variables and the test's own; not whatever else of ours the
        // environment holds (a build setting, say).
        if (_wcsnicmp(e, L"CELSIVA_ALARM_", 14) == 0 || _wcsnicmp(e, L"CELSIVA_TEST_", 13) == 0)
            vars.push_back(Utf8(e));
    FreeEnvironmentStringsW(block);
    std::sort(vars.begin(), vars.end());
    for (const std::string& v : vars) text += v + "\n";
    char buf[64];
    DWORD got = 0;
    const BOOL read = ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr);
    text += read && got == 0 ? "stdin: end\n" : "stdin: " + std::to_string(got) + " bytes\n";
    return WriteFile(argv[2], text) ? 0 : 2;
}

int Hang(const std::wstring& file) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 2;
    if (!WriteFile(file, std::to_string(pi.dwProcessId))) return 2;
    WaitForSingleObject(pi.hProcess, INFINITE);
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) return 2;
    const std::wstring mode = argv[1];
    if (mode == L"record" && argc >= 3) return Record(argc, argv);
    if (mode == L"hang" && argc == 3) return Hang(argv[2]);
    if (mode == L"sleep") {
        Sleep(60000);
        return 0;
    }
    return 2;
}

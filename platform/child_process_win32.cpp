#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "platform/win32.h"

namespace {

// The exit code a stopped child is given; not reported, the caller knows it
// stopped it.
constexpr UINT kStoppedExitCode = 1;



std::string SystemText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string s = n > 0 ? Utf8(text, n) : std::string();
    LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s.empty() ? "kod " + std::to_string(code) : s;
}

// One argument as the C runtime's parser (and CommandLineToArgvW) reads it
// back: quoted when it holds blanks or quotes or is empty; backslashes are
// literal except before a quote, where each one is doubled and the quote
// escaped.
void AppendArgument(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// The environment block: "NAME=value" strings sorted by name without regard
// to case, as Windows expects, each ended by a null, and a null after the
// last.
std::wstring EnvironmentBlock(std::vector<std::wstring> env) {
    const auto name = [](const std::wstring& s) {
        // "=C:=C:\dir", the current directory per drive, starts with '='.
        const std::size_t eq = s.find(L'=', 1);
        return s.substr(0, eq);
    };
    std::stable_sort(env.begin(), env.end(), [&](const std::wstring& a, const std::wstring& b) {
        const std::wstring na = name(a), nb = name(b);
        return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                    TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& e : env) {
        block += e;
        block += L'\0';
    }
    if (env.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// An inheritable copy of one of the process's standard handles, or the null
// device where the process has none (a GUI program).
HANDLE InheritableOutput(DWORD which, HANDLE nul) {
    const HANDLE h = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        DuplicateHandle(GetCurrentProcess(), nul, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    return copy;
}

void CloseIfOpen(HANDLE& h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

}  // namespace

struct ChildProcess::Os {
    HANDLE process = nullptr;
    HANDLE job = nullptr;  // the child and everything it starts; null if it could not be made one
};

ChildProcess::ChildProcess() : os_(new Os) {}

ChildProcess::~ChildProcess() {
    if (os_->process != nullptr) {
        ForceStop();
        WaitForSingleObject(os_->process, INFINITE);
    }
    CloseIfOpen(os_->process);
    CloseIfOpen(os_->job);
}

bool ChildProcess::Start(const std::vector<std::string>& words, const std::vector<std::string>& env,
                         std::string& error) {
    // The command line: the program as CreateProcess finds it (quoted when it
    // holds blanks; a file name cannot hold a quote), the arguments quoted
    // for the C runtime. Batch files get the line through cmd.exe, whose
    // rules differ; the event reaches the child only in its environment.
    std::wstring line, word;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!Utf16(words[i], word)) {
            error = "niepoprawny tekst UTF-8";
            return false;
        }
        if (i == 0) {
            if (word.find(L'"') != std::wstring::npos) {
                error = SystemText(ERROR_INVALID_NAME);
                return false;
            }
            const bool quote = word.empty() || word.find_first_of(L" \t") != std::wstring::npos;
            line += quote ? L"\"" + word + L"\"" : word;
        } else {
            line += L' ';
            AppendArgument(line, word);
        }
    }
    std::vector<std::wstring> wideEnv;
    for (const std::string& e : env) {
        if (!Utf16(e, word)) {
            error = "niepoprawny tekst UTF-8";
            return false;
        }
        wideEnv.push_back(word);
    }
    std::wstring block = EnvironmentBlock(std::move(wideEnv));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) {
        error = SystemText(GetLastError());
        return false;
    }
    HANDLE out = InheritableOutput(STD_OUTPUT_HANDLE, nul);
    HANDLE err = InheritableOutput(STD_ERROR_HANDLE, nul);
    // Only these three are inherited, not whatever else of the process is
    // inheritable at the moment.
    HANDLE inherited[3] = {nul, out, err};
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<char> attrBuffer(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
    const bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                          UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                    sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = haveList ? attrs : nullptr;
    // Suspended until it is in its job, so that nothing it starts escapes.
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED |
                        (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                                   &si.StartupInfo, &pi);
    const DWORD createError = GetLastError();
    if (haveList) DeleteProcThreadAttributeList(attrs);
    CloseIfOpen(nul);
    CloseIfOpen(out);
    CloseIfOpen(err);
    if (!ok) {
        error = SystemText(createError);
        return false;
    }
    // Without a job (the process's own job forbids one inside it on old
    // systems) the child still runs; stopping it then stops it alone.
    os_->job = CreateJobObjectW(nullptr, nullptr);
    if (os_->job != nullptr && !AssignProcessToJobObject(os_->job, pi.hProcess)) CloseIfOpen(os_->job);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    os_->process = pi.hProcess;
    return true;
}

bool ChildProcess::Ended(ChildEnd& end) {
    if (os_->process == nullptr) return true;
    if (WaitForSingleObject(os_->process, 0) == WAIT_TIMEOUT) return false;
    DWORD code = 0;
    GetExitCodeProcess(os_->process, &code);
    end = ChildEnd{};
    end.code = static_cast<int>(code);
    CloseIfOpen(os_->process);
    CloseIfOpen(os_->job);
    return true;
}

// A console program started without a console window shares no console
// with this process, so there is no Ctrl+Break to send it, and it has no
// window to close: Windows offers no polite stop for it. Asking ends it as
// forcing does.
// Its output is the caller's here.
bool ChildProcess::TakeOutput(std::string&) { return false; }

void ChildProcess::AskToStop() { ForceStop(); }

void ChildProcess::ForceStop() {
    if (os_->job != nullptr)
        TerminateJobObject(os_->job, kStoppedExitCode);
    else if (os_->process != nullptr)
        TerminateProcess(os_->process, kStoppedExitCode);
}

std::vector<std::string> InheritedEnvironment(const std::string& prefix) {
    std::vector<std::string> env;
    std::wstring widePrefix;
    Utf16(prefix, widePrefix);
    wchar_t* const block = GetEnvironmentStringsW();
    if (block == nullptr) return env;
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
        const std::size_t n = wcslen(e);
        // Names are compared without regard to case, as Windows does.
        if (n >= widePrefix.size() &&
            CompareStringOrdinal(e, static_cast<int>(widePrefix.size()), widePrefix.data(),
                                 static_cast<int>(widePrefix.size()), TRUE) == CSTR_EQUAL)
            continue;
        env.push_back(Utf8(e, n));
    }
    FreeEnvironmentStringsW(block);
    return env;
}

std::string ChildStopText(bool) { return "przymusowo, razem z programami, które uruchomiło"; }

// Files on Windows: the recording's files and the save's replacement keep
// every byte as it is (no LF turned into CR LF), the recordings' directory is
// made under %LOCALAPPDATA% with its parents, and a replaced file is whole.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "core/recording.h"
#include "data/measurement_file.h"
#include "support/files.h"

namespace {

// A fresh directory under the temporary folder, with a Polish letter in its
// name: the program's paths are UTF-8 and must reach the system whole.
std::string FreshDir(const char* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    char utf8[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, temp, -1, utf8, sizeof utf8, nullptr, nullptr);
    // Wine gives out process ids again: the clock makes the name new.
    std::string dir = std::string(utf8) + "celsiva-test-\xc5\x82-" + name + "-" + std::to_string(GetCurrentProcessId()) +
                      "-" + std::to_string(GetTickCount64());
    return dir;
}

bool Exists(const std::string& utf8) {
    wchar_t wide[MAX_PATH];
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide, MAX_PATH);
    return GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
}

const char kReading[] = "N:1;Time:12:00:00;T1=+20.5C;T2=-5.5C;T3=+100.0C;T4=+0.0C;T5=+37.2C;T6=+18.0C;"
                        "T7=+25.2C;T8=-0.1C;";

}  // namespace

TEST(WindowsPlaces, RecordingsAreUnderLocalAppData) {
    wchar_t local[MAX_PATH];
    ASSERT_GT(GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH), 0u);
    char utf8[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, local, -1, utf8, sizeof utf8, nullptr, nullptr);
    EXPECT_EQ(RecordingsDirectory(), std::string(utf8) + "/celsiva/recordings");
}

TEST(WindowsRecording, BytesGoToTheFileAsTheyAreInADirectoryMadeWithItsParents) {
    // Both separators in one path, as a user's setting may give it.
    const std::string root = FreshDir("rec");
    const std::string dir = root + "\\a/b";
    Recording::Config config;
    config.dir = dir;
    config.readingsPerFile = 2;
    Recording recording(config);
    recording.StartLink();
    // A line break inside a cell must stay one byte.
    const std::string odd = std::string(kReading) + "N:2;Time:12:00:01;T1=\n\r+1.0C;";
    recording.Append(kReading, sizeof kReading - 1);
    recording.Append(odd.data(), odd.size());
    recording.Append(kReading, sizeof kReading - 1);
    ASSERT_TRUE(recording.Close(10000));
    const std::vector<std::string> files = recording.Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(ReadFileText(files[0]), std::string(kReading) + odd);
    EXPECT_EQ(ReadFileText(files[1]), std::string(kReading));
}

TEST(WindowsSave, ReplacesWholeKeepsBytesAndRefusesWhatItMustNot) {
    const std::string dir = FreshDir("save");
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr) || Exists(dir));
    const std::string path = dir + "\\pomiary \xc5\xbc.txt";
    const std::string first = "N:1;Time:12:00:00;\n";
    const std::string second = std::string(kReading) + "\r\n\n";
    std::string reason;

    struct Case {
        const char* what;
        std::string data;
    } cases[] = {{"a new file", first}, {"over an existing one", second}};
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteFileReplacing(path, c.data, reason)) << c.what << ": " << reason;
        EXPECT_EQ(ReadFileText(path), c.data) << c.what;
    }

    // A directory in the way, and a read-only file: refused, the old file kept.
    const std::string sub = dir + "\\katalog";
    ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
    EXPECT_FALSE(WriteFileReplacing(sub, first, reason));
    EXPECT_FALSE(reason.empty());
    const std::string readOnly = dir + "\\tylko do odczytu.txt";
    WriteFileText(readOnly, "old;");
    ASSERT_TRUE(SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(WriteFileReplacing(readOnly, first, reason));
    EXPECT_EQ(ReadFileText(readOnly), "old;");
    // A folder that does not exist: nothing made, a reason given.
    EXPECT_FALSE(WriteFileReplacing(dir + "\\nie ma\\plik.txt", first, reason));
    EXPECT_FALSE(reason.empty());

    // No temporary file is left beside them.
    WIN32_FIND_DATAA found;
    const HANDLE h = FindFirstFileA((dir + "\\.celsiva-save-*").c_str(), &found);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
}

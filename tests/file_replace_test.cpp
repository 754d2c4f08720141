// Saving a file in place of another: what the old file was (its owner, group,
// mode, the link that named it) survives, and a save that cannot finish
// leaves the old file as it was.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_replace.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Sets or clears an inode flag (immutable, append-only) as chattr does. False
// where the file system does not support it.
bool SetInodeFlag(const std::string& path, int flag, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | flag) : (flags & ~flag);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

class FileReplace : public ::testing::Test {
protected:
    void SetUp() override { dir_ = MakeDir("/tmp"); }
    void TearDown() override {
        for (const std::string& d : made_) {
            SetInodeFlag(d, FS_IMMUTABLE_FL, false);
            for (const std::string& name : Entries(d)) {
                SetInodeFlag(d + "/" + name, FS_APPEND_FL | FS_IMMUTABLE_FL, false);
                unlink((d + "/" + name).c_str());
            }
            rmdir(d.c_str());
        }
    }
    std::string MakeDir(const std::string& under) {
        std::string tmpl = under + "/celsiva-save-test-XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr) return "";
        made_.push_back(tmpl);
        return tmpl;
    }
    bool Save(const std::string& path, const std::string& data, std::string* why = nullptr) {
        std::string reason;
        const bool ok = WriteFileReplacing(path, data, reason);
        if (why != nullptr) *why = reason;
        EXPECT_EQ(ok, reason.empty()) << reason;
        return ok;
    }

    std::string dir_;
    std::vector<std::string> made_;
};

// The saved file holds exactly the data, on a disk file system and on tmpfs,
// and nothing is left beside it.
TEST_F(FileReplace, FileHoldsExactlyTheDataAndNothingIsLeftBeside) {
    std::vector<std::string> dirs = {dir_};
    struct stat shm {};
    if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)) dirs.push_back(MakeDir("/dev/shm"));
    const std::string bytes = [] {
        std::string s;
        for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
        return s;
    }();
    struct Case {
        const char* name;
        const char* old;  // nullptr: no old file
        std::string data;
    };
    const std::vector<Case> cases = {
        {"new file", nullptr, "N:1;Time:1;"},
        {"longer file replaced by a shorter one", "0123456789012345678901234567890123456789", "N:2;"},
        {"empty data", "old", ""},
        {"every byte value", "old", bytes},
    };
    for (const std::string& d : dirs) {
        ASSERT_FALSE(d.empty());
        for (const Case& c : cases) {
            SCOPED_TRACE(d + ": " + c.name);
            const std::string path = d + "/pomiary.txt";
            unlink(path.c_str());
            if (c.old != nullptr) WriteAll(path, c.old);
            ASSERT_TRUE(Save(path, c.data));
            EXPECT_EQ(ReadAll(path), c.data);
            EXPECT_EQ(Entries(d), std::vector<std::string>{"pomiary.txt"});
        }
    }
}

// Saving onto a symbolic link replaces the file it points to; the link stays.
TEST_F(FileReplace, SymbolicLinkStaysAndItsFileIsReplaced) {
    const std::string other = MakeDir("/tmp");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link path, link text
        std::string file;                                         // the file they lead to
        bool fileExists;
    };
    const std::vector<Case> cases = {
        {"relative link in the same directory", {{dir_ + "/link.txt", "real.txt"}}, dir_ + "/real.txt", true},
        {"absolute link into another directory", {{dir_ + "/link.txt", other + "/real.txt"}}, other + "/real.txt", true},
        {"chain of two links",
         {{dir_ + "/link.txt", "middle.txt"}, {dir_ + "/middle.txt", other + "/real.txt"}},
         other + "/real.txt",
         true},
        {"link to a file not there yet", {{dir_ + "/link.txt", "../" + other.substr(5) + "/real.txt"}},
         other + "/real.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [link, text] : c.links) {
            unlink(link.c_str());
            ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0);
        }
        unlink(c.file.c_str());
        if (c.fileExists) WriteAll(c.file, "old text");
        ASSERT_TRUE(Save(c.links.front().first, "N:1;"));
        for (const auto& [link, text] : c.links) {
            struct stat st {};
            ASSERT_EQ(lstat(link.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
            char buf[PATH_MAX] = {};
            ASSERT_GT(readlink(link.c_str(), buf, sizeof buf - 1), 0);
            EXPECT_EQ(std::string(buf), text);
        }
        EXPECT_EQ(ReadAll(c.file), "N:1;");
        for (const std::string& d : {dir_, other})
            for (const std::string& name : Entries(d)) EXPECT_EQ(name.find(".celsiva-save"), std::string::npos) << name;
    }
}

// The new file keeps the old one's owner, group and mode; a new one gets the
// mode the umask allows, and the umask is left as it was.
TEST_F(FileReplace, OwnerGroupAndModeAreKept) {
    const std::string path = dir_ + "/pomiary.txt";
    const mode_t oldMask = umask(027);
    ASSERT_TRUE(Save(path, "new"));
    EXPECT_EQ(umask(oldMask), 027u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    }
    ASSERT_TRUE(Save(path, "newer"));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(ReadAll(path), "newer");
    if (!root) GTEST_SKIP() << "giving a file to another owner needs root; mode checked only";
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
}

// A new file made with a bound on its mode: the umask's mode less what the
// bound leaves out, from its first byte on; an existing file keeps its own.
TEST_F(FileReplace, NewFileModeIsBoundedAnExistingOneKeepsItsOwn) {
    struct Case {
        mode_t umask;
        unsigned atMost;
        unsigned want;
    } cases[] = {{022, 0600, 0600}, {022, 0640, 0640}, {027, 0644, 0640}, {077, 0640, 0600}, {022, 07777, 0644}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = dir_ + "/celsiva-" + std::to_string(n++) + ".conf";
        const mode_t old = umask(c.umask);
        std::string reason;
        const bool ok = WriteFileReplacing(path, "password = x\n", reason, c.atMost);
        umask(old);
        ASSERT_TRUE(ok) << reason;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.umask << " " << c.atMost;
    }
    const std::string existing = dir_ + "/celsiva-0.conf";
    ASSERT_EQ(chmod(existing.c_str(), 0644), 0);
    std::string reason;
    ASSERT_TRUE(WriteFileReplacing(existing, "again\n", reason, 0600)) << reason;
    struct stat st {};
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A rename that fails (the old file is append-only) leaves the old file as it
// was and no temporary file behind, and says why.
TEST_F(FileReplace, FailingRenameKeepsTheOldFile) {
    const std::string path = dir_ + "/pomiary.txt";
    WriteAll(path, "old text");
    if (!SetInodeFlag(path, FS_APPEND_FL, true))
        GTEST_SKIP() << "this file system or user cannot make a file append-only";
    std::string why;
    EXPECT_FALSE(Save(path, "new text", &why));
    EXPECT_FALSE(why.empty());
    SetInodeFlag(path, FS_APPEND_FL, false);
    EXPECT_EQ(ReadAll(path), "old text");
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"pomiary.txt"});
}

// A file that may be written in a directory that may not: refused with a
// reason, the file untouched (never written in place).
TEST_F(FileReplace, WritableFileInReadOnlyDirectoryIsRefused) {
    const std::string path = dir_ + "/pomiary.txt";
    WriteAll(path, "old text");
    // Root passes over permission bits; an immutable directory stops it too.
    const bool locked = geteuid() == 0 ? SetInodeFlag(dir_, FS_IMMUTABLE_FL, true) : chmod(dir_.c_str(), 0555) == 0;
    if (!locked) GTEST_SKIP() << "this file system cannot make a directory immutable";
    ASSERT_EQ(access(path.c_str(), W_OK), 0);
    std::string why;
    EXPECT_FALSE(Save(path, "new text", &why));
    EXPECT_FALSE(why.empty());
    if (geteuid() == 0) {
        SetInodeFlag(dir_, FS_IMMUTABLE_FL, false);
    } else {
        chmod(dir_.c_str(), 0755);
    }
    EXPECT_EQ(ReadAll(path), "old text");
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"pomiary.txt"});
}

}  // namespace

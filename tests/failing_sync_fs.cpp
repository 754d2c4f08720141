// A pass-through FUSE file system for the recording tests: everything under
// the mount point goes to a backing directory, except that fsync and
// fdatasync fail with EIO while the control file exists. The kernel hands the
// program's real fdatasync to it, so the recording meets the failure as it
// would on a failing disk, and writes still land in the backing files.
//
//   failing_sync_fs BACKING MOUNTPOINT CONTROL
//
// Runs in the foreground until unmounted or sent SIGTERM.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string g_backing;
std::string g_control;

std::string Real(const char* path) { return g_backing + path; }

int Err(int result) { return result < 0 ? -errno : result; }

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi != nullptr) return Err(fstat(static_cast<int>(fi->fh), st));
    return Err(lstat(Real(path).c_str(), st));
}

int MkDir(const char* path, mode_t mode) { return Err(mkdir(Real(path).c_str(), mode)); }
int Unlink(const char* path) { return Err(unlink(Real(path).c_str())); }
int RmDir(const char* path) { return Err(rmdir(Real(path).c_str())); }

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi != nullptr) return Err(ftruncate(static_cast<int>(fi->fh), size));
    return Err(truncate(Real(path).c_str(), size));
}

int Open(const char* path, fuse_file_info* fi) {
    const int fd = open(Real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
    const int fd = open(Real(path).c_str(), fi->flags, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    // The kernel resolves O_APPEND to the end of the file it knows of.
    const ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int Release(const char*, fuse_file_info* fi) { return Err(close(static_cast<int>(fi->fh))); }

int FSync(const char*, int datasync, fuse_file_info* fi) {
    if (access(g_control.c_str(), F_OK) == 0) return -EIO;
    const int fd = static_cast<int>(fi->fh);
    return Err(datasync ? fdatasync(fd) : fsync(fd));
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* dir = opendir(Real(path).c_str());
    if (dir == nullptr) return -errno;
    while (dirent* e = readdir(dir)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(dir);
    return 0;
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
    // Every lookup and attribute straight from the backing directory, and a
    // file removed while open really gone (no hidden copy), as on a disk.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->hard_remove = 1;
    cfg->use_ino = 1;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT CONTROL\n", argv[0]);
        return 2;
    }
    g_backing = argv[1];
    g_control = argv[3];
    fuse_operations ops{};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.mkdir = MkDir;
    ops.unlink = Unlink;
    ops.rmdir = RmDir;
    ops.truncate = Truncate;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.release = Release;
    ops.fsync = FSync;
    ops.readdir = ReadDir;
    char foreground[] = "-f";
    char single[] = "-s";
    char* args[] = {argv[0], foreground, single, argv[2], nullptr};
    return fuse_main(4, args, &ops, nullptr);
}

// Replacing a file whole, on POSIX systems: a temporary file beside it,
// synced, then renamed over it, so a crash leaves the old file or the new
// one, never a part of either.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_replace.h"

namespace {

std::string Reason(int err) { return std::strerror(err); }

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file a path names once every symbolic link in its last component is
// followed, also when the final target does not exist yet. False with errno
// on a loop or a link that cannot be read.
bool FollowLinks(std::string& path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), &target[0], target.size());
        if (n < 0) return false;
        target.resize(static_cast<std::size_t>(n));
        path = !target.empty() && target[0] == '/' ? target : DirectoryOf(path) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

// A new file beside the target, created with mode 0666 so that the umask and
// the directory's default ACL apply as to any new file, without touching the
// process-wide umask.
int CreateTemporaryBeside(const std::string& dir, std::string& temp) {
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "/.celsiva-save-%ld-%u-%d", static_cast<long>(::getpid()), ++serial,
                      std::rand() & 0xFFFF);
        temp = dir + name;
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

bool WriteFileReplacing(const std::string& requested, const std::string& data, std::string& reason,
                        unsigned newFileModeAtMost) {
    // Through a symbolic link the file it points to is replaced; the link stays.
    std::string path = requested;
    if (!FollowLinks(path)) {
        reason = Reason(errno);
        return false;
    }
    struct stat target {};
    const bool exists = ::stat(path.c_str(), &target) == 0;
    if (exists) {
        if (S_ISDIR(target.st_mode)) {
            reason = Reason(EISDIR);
            return false;
        }
        if (::access(path.c_str(), W_OK) != 0) {
            reason = Reason(errno);
            return false;
        }
    }

    // A directory that may not be written refuses the temporary file here, so
    // the caller reports it; the old file is never written in place.
    const std::string dir = DirectoryOf(path);
    std::string temp;
    const int fd = CreateTemporaryBeside(dir, temp);
    if (fd < 0) {
        reason = Reason(errno);
        return false;
    }
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        reason = Reason(err);
        return false;
    };
    if (exists) {
        // The new file keeps the old one's owner and group where this user may
        // give them (root; or a group the user belongs to), then its
        // permissions (a change of owner clears set-id bits, so mode comes last).
        if (::fchown(fd, target.st_uid, target.st_gid) != 0) {
            if (::fchown(fd, static_cast<uid_t>(-1), target.st_gid) != 0) {
                // Not permitted: the file becomes this user's, as any new one.
            }
        }
        if (::fchmod(fd, target.st_mode & 07777) != 0) return fail(errno);
    } else if ((newFileModeAtMost & 07777) != 07777) {
        // What the umask gave it, less what it may not have; before any byte is in it.
        struct stat made {};
        if (::fstat(fd, &made) != 0 || ::fchmod(fd, made.st_mode & newFileModeAtMost & 07777) != 0) return fail(errno);
    }

    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        reason = Reason(err);
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        reason = Reason(err);
        return false;
    }
    // The rename itself is on disk only once the directory is: without this a
    // crash could bring back the old file, or no file at all for a new one.
    // (A directory this user may not read cannot be opened for it; the file
    // is in place all the same.)
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return true;
    const bool synced = ::fsync(dirFd) == 0 || errno == EINVAL;  // some file systems cannot sync a directory
    const int err = errno;
    ::close(dirFd);
    if (!synced) {
        reason = Reason(err);
        return false;
    }
    return true;
}

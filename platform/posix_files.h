// The POSIX file calls the program uses (open, read, write, stat, mkdir,
// fsync). MinGW's C runtime has most of them on Windows; this fills in the
// rest there, so the callers stay the same on both systems.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>

// Every file is opened with O_CLOEXEC, and on Windows that is also where
// binary mode comes in: no byte of a recording or a saved file may be
// translated (LF to CR LF).
#define O_CLOEXEC (_O_NOINHERIT | _O_BINARY)
// No terminals, FIFOs or directory descriptors here: an open of a directory
// fails, and the callers treat that as "nothing to sync".
#define O_NOCTTY 0
#define O_NONBLOCK 0
#define O_DIRECTORY 0
// Links in a recordings directory are the administrator's doing there.
#define O_NOFOLLOW 0
#define S_ISLNK(mode) 0

inline int fsync(int fd) { return _commit(fd); }
inline int fdatasync(int fd) { return _commit(fd); }
inline int lstat(const char* path, struct stat* st) { return stat(path, st); }
inline int mkdir(const char* path, int) { return _mkdir(path); }
#endif

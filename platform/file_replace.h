// Replacing a file whole, one file per platform (file_replace_posix.cpp,
// file_replace_win32.cpp).
#pragma once

#include <string>

// Writes data to path so that either the whole new content is there or the
// old file is untouched: a temporary file in the same directory, flushed to
// disk, then renamed over the target, and the directory flushed as well. The
// new file keeps the old one's owner, group (where permitted) and mode; a new
// one gets the usual default. Through a symbolic link the file it points to
// is replaced and the link stays. A target that exists but may not be
// written, or a directory that may not be written, is refused. On failure
// returns false with the system's reason. newFileModeAtMost: the permission
// bits a new file may have at most (a file made from a more private one, or
// holding a secret); POSIX systems only.
bool WriteFileReplacing(const std::string& path, const std::string& data, std::string& reason,
                        unsigned newFileModeAtMost = 07777);

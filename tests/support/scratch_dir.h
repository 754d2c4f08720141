// A fresh directory of a test's own, removed with everything in it when the
// ScratchDir goes out of scope (POSIX).
#pragma once

#include <string>

class ScratchDir {
public:
    // Made under $TMPDIR (else /tmp) as "<prefix>-XXXXXX". Ok() tells
    // whether that worked.
    explicit ScratchDir(const std::string& prefix = "celsiva-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool Ok() const { return !path_.empty(); }
    // "" when the directory could not be made.
    const std::string& Path() const { return path_; }
    // A name inside it.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }
    // Leaves the directory in place after the scope (for a post-mortem).
    void Keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

/*
 * Ties a mkdtemp directory's life to an object.
 */
#include "support/scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

ScratchDir::ScratchDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's inside tmpl, so path_ gets the real name.
    if (mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    if (path_.empty() || keep_) return;
    // With an error_code, a failed removal does not throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

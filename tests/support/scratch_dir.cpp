#include "support/scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <random>
#endif

namespace {

std::string TempParent() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') return tmp;
#ifdef _WIN32
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::temp_directory_path(ec);
    return ec ? std::string(".") : p.string();
#else
    return "/tmp";
#endif
}

}  // namespace

ScratchDir::ScratchDir(const std::string& prefix) {
#ifdef _WIN32
    // No mkdtemp: a random name, made only if it does not exist yet.
    std::random_device seed;
    std::mt19937 gen(seed());
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        std::string name = TempParent() + "/" + prefix + "-";
        for (int i = 0; i < 6; ++i) name += letters[gen() % (sizeof letters - 1)];
        std::error_code ec;
        if (std::filesystem::create_directory(name, ec)) path_ = name;
    }
#else
    std::string tmpl = TempParent() + "/" + prefix + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
#endif
}

ScratchDir::~ScratchDir() {
    if (path_.empty() || keep_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

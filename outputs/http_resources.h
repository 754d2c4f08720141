// The web view's pages, scripts and styles, built into the program.
#pragma once

#include <cstddef>

struct HttpResource {
    const char* path;  // the exact request path
    const char* type;  // Content-Type
    const unsigned char* data;
    std::size_t size;
    const unsigned char* gzipData;  // the same gzip-compressed, or nullptr when that is no smaller
    std::size_t gzipSize;
};

extern const HttpResource kHttpResources[];
extern const std::size_t kHttpResourceCount;

// An allocator for the results model's large arrays (a full table holds a few
// million cells' worth of records, spans and text). Blocks of a megabyte or
// more are mapped on their own and marked for transparent huge pages: filling
// a full table otherwise spends more time in page faults (one per 4 KiB) than
// in copying its bytes. Smaller blocks come from the ordinary heap.
#pragma once

#ifndef _WIN32
#include <malloc.h>
#include <sys/mman.h>
#endif

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace big_block {

constexpr std::size_t kMinBytes = std::size_t(1) << 20;
constexpr std::size_t kHugePage = std::size_t(2) << 20;

inline std::size_t MappedBytes(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Bytes mapped for large blocks now: memory that the heap's own figures do not show.
inline std::atomic<std::size_t>& MappedTotal() {
    static std::atomic<std::size_t> total{0};
    return total;
}

#ifdef _WIN32
// Kept out of this header so that <windows.h> and its macros stay out of the
// toolkit's code (big_block_win32.cpp).
void* WinMap(std::size_t length);
void WinUnmap(void* p);
void WinReturnFreeHeap();
#endif

inline void* Map(std::size_t bytes) {
    const std::size_t length = MappedBytes(bytes);
#ifdef _WIN32
    void* block = WinMap(length);
    if (block == nullptr) throw std::bad_alloc();
    MappedTotal() += length;
    return block;
#else
    // Map one huge page more and trim, so the block starts on a huge-page boundary.
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + length + kHugePage;
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // a hint; fine where unsupported
    MappedTotal() += length;
    return reinterpret_cast<void*>(aligned);
#endif
}

inline void Unmap(void* p, std::size_t bytes) {
#ifdef _WIN32
    WinUnmap(p);
#else
    ::munmap(p, MappedBytes(bytes));
#endif
    MappedTotal() -= MappedBytes(bytes);
}

// Gives the heap's free pages back to the system (after a file's worth of
// bytes was freed), rather than keep them beside the table.
inline void ReturnFreeHeap() {
#ifdef _WIN32
    WinReturnFreeHeap();
#else
    ::malloc_trim(0);
#endif
}

}  // namespace big_block

template <class T>
struct BigBlockAllocator {
    using value_type = T;
    BigBlockAllocator() noexcept = default;
    template <class U>
    BigBlockAllocator(const BigBlockAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= big_block::kMinBytes) return static_cast<T*>(big_block::Map(bytes));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= big_block::kMinBytes)
            big_block::Unmap(p, bytes);
        else
            std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const BigBlockAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const BigBlockAllocator<U>&) const noexcept { return false; }
};

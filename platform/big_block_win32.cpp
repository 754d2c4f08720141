#include <malloc.h>
#include <windows.h>

#include "platform/big_block_allocator.h"

namespace big_block {

// Large pages need a privilege users do not have; committed pages of their
// own still spare the heap its copying when a block grows.
void* WinMap(std::size_t length) { return ::VirtualAlloc(nullptr, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void WinUnmap(void* p) { ::VirtualFree(p, 0, MEM_RELEASE); }

void WinReturnFreeHeap() { ::_heapmin(); }

}  // namespace big_block

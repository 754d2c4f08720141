/*
 * Loads a DLL and looks up its exports through one module handle, so Symbol finds nothing until
 * Open has succeeded.
 */
#include "platform/shared_library.h"

#include <windows.h>

#include "platform/win32.h"

SharedLibrary::~SharedLibrary() {
    // This may unmap the DLL, so addresses from Symbol must not be used after this object is gone.
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

bool SharedLibrary::Open(const std::string& name, std::string* why) {
    handle_ = LoadLibraryW(Wide(name).c_str());
    if (handle_ == nullptr) {
        *why = name + ": " + std::to_string(GetLastError());
        return false;
    }
    return true;
}

void* SharedLibrary::Symbol(const char* symbol, std::string* why) const {
    if (handle_ == nullptr) {
        *why = std::string("no library for ") + symbol;
        return nullptr;
    }
    // GetProcAddress takes a narrow name, so symbol needs no Wide.
    void* address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), symbol));
    if (address == nullptr) *why = std::string(symbol) + ": " + std::to_string(GetLastError());
    return address;
}

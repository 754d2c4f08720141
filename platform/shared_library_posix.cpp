#include "platform/shared_library.h"

#include <dlfcn.h>

SharedLibrary::~SharedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

bool SharedLibrary::Open(const std::string& name, std::string* why) {
    // The library's own dependencies are bound at once, so a missing one is
    // told here and not by a crash at its first call.
    handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* err = dlerror();
        *why = err != nullptr ? err : name;
        return false;
    }
    return true;
}

void* SharedLibrary::Symbol(const char* symbol, std::string* why) const {
    if (handle_ == nullptr) {
        *why = std::string("no library for ") + symbol;
        return nullptr;
    }
    dlerror();
    void* address = dlsym(handle_, symbol);
    if (address == nullptr) {
        const char* err = dlerror();
        *why = err != nullptr ? err : symbol;
    }
    return address;
}

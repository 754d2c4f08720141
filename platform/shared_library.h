// A shared library opened when first needed rather than at the start: what
// only some configurations use (the web view, an MQTT broker) costs a
// process that does not use it no memory.
#pragma once

#include <string>

class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Opens the library by its system name (its soname); false with why.
    bool Open(const std::string& name, std::string* why);
    // The address of a symbol of the opened library; nullptr with why.
    void* Symbol(const char* symbol, std::string* why) const;

private:
    void* handle_ = nullptr;
};

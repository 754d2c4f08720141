/*
 * Reads a popen pipe to its end, then reaps the shell with pclose.
 */
#include "support/command.h"

#include <cstdio>

int RunShell(const std::string& command, std::string* output) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    // The status has waitpid's form: exit code 1 comes back as 256.
    return pclose(p);
}

std::string Shell(const std::string& command) {
    std::string out;
    RunShell(command, &out);
    return out;
}

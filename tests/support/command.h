// A shell command run to its end, its standard output captured (2>&1 in the
// command for its errors too), for the tests that check what a tool says.
#pragma once

#include <string>

// Appends the command's standard output to *output; pclose's status, or -1
// when the command could not be started.
int RunShell(const std::string& command, std::string* output);

// The command's standard output alone ("" when it could not be started).
std::string Shell(const std::string& command);

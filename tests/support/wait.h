// Waiting for something a test has started to be seen: true as soon as done()
// holds, false when it still does not after timeoutMs. It only waits; it never
// asserts a duration. pollMs is how long it sleeps between looks (longer where
// looking costs the program under test time, as reading its recordings does).
#pragma once

#include <functional>

bool WaitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs = 10);

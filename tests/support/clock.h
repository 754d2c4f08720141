// The tests' and benchmarks' one clock: monotonic milliseconds, for deadlines
// and for when something was seen (never for asserting a duration).
#pragma once

// Milliseconds of the monotonic clock (CLOCK_MONOTONIC), with a fraction.
double NowMs();

#ifndef _WIN32
#include <time.h>

// Milliseconds of CPU time of a clock such as CLOCK_PROCESS_CPUTIME_ID,
// CLOCK_THREAD_CPUTIME_ID or another thread's (pthread_getcpuclockid).
double CpuMs(clockid_t clock);

#include <sys/types.h>

// utime + stime of another process (its threads, the ended ones included),
// in seconds, from /proc/PID/stat (to the clock tick); -1 when it is gone.
double ProcessCpuSeconds(pid_t pid);
#endif

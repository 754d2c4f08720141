// One link's working state, shared by the driving thread and the link's
// receive threads: the byte buffers, the link-active flag, the epoch and the
// line's state. The link owns it and lends it to each receive thread it
// starts; a thread keeps it alive until it has ended, so a thread still in a
// slow call when its link (or its engine) is gone never finds it freed.
// Values shared with the receive thread are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os_layer.h"

class MyThread_UART_Rx;

constexpr int kBufferSize = 1024;
// Most bytes the receive ring holds for the parser. The waiting bytes always
// start at the first byte of the storage; the parser takes at most this many.
constexpr int kRingCapacity = kBufferSize - 1;

extern const std::uint32_t kBaudRates[8];

struct LinkBuffers {
    std::atomic<bool> linkActive{false};           // the receive thread should keep the port open
    std::atomic<MyThread_UART_Rx*> rxThread{nullptr};  // latest receive thread; valid only while linkActive
    // Bumped every time the link is started or stopped; a receive thread whose
    // epoch is no longer current ends even if it has not seen the flag go down.
    std::atomic<unsigned> epoch{0};
    // Receive threads that have not left their loop yet (their port may still be open).
    std::atomic<int> threadsAlive{0};
    // Watches on their system threads, which run on past the destruction of
    // their object (the toolkit's own code runs after it); dropped once ended.
    std::mutex systemThreadsMutex;
    std::vector<std::shared_ptr<ThreadEndWatch>> systemThreads;
    // The line is gone (adapter unplugged) and not yet open again: set by
    // the receive thread, told to the front end by the drain.
    std::atomic<bool> lineDown{false};

    // A drain wanted now (a reply completed, the ring full, the line's state
    // changed): the receive thread signals drainWakeFd once, and
    // drainSignalled stays set until the drain has begun. -1: no one waits
    // on it (the drain runs on a fixed tick instead).
    std::atomic<int> drainWakeFd{-1};
    std::atomic<bool> drainSignalled{false};

    // Byte buffers.
    unsigned char rxRing[kBufferSize] = {};
    std::atomic<unsigned char*> ringStart{nullptr};
    std::atomic<unsigned char*> writePos{nullptr};
    std::atomic<unsigned char*> readPos{nullptr};
    unsigned char txBuffer[kBufferSize] = {};
    std::atomic<unsigned char*> txBase{nullptr};
    std::atomic<unsigned char*> sendPos{nullptr};
    std::atomic<unsigned char*> fillPos{nullptr};

    // Guards the receive ring, the transmit buffer positions, the line state
    // and the epoch. A receive thread takes it only to copy bytes, never
    // across a system call, so the driving thread waits on it for
    // microseconds; a thread whose link has ended finds the epoch changed
    // under it and leaves the buffers alone.
    std::mutex bufferMutex;
    // Longest time, in microseconds, a receive thread has waited for the
    // buffer lock since the last reset (benchmarks).
    std::atomic<std::uint64_t> longestLockWaitUs{0};

    // Pauses and wake-ups of the link's receive threads, and the threads
    // whose wake-up descriptors a wake-up of all signals.
    std::mutex wakeMutex;
    std::condition_variable wakeCv;
    std::vector<MyThread_UART_Rx*> living;
};

// A watch on a system thread tells when the thread has ended entirely, also
// when the thread used what leaves clean-up to its end (thread_local objects,
// the threads library's own per-thread state), as a receive thread does.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os_layer.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#endif

namespace {

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<ThreadEndWatch> watch;
    bool open = false;
};

// Takes the watch, hands it over, then waits until the gate opens.
void Body(Gate& gate, bool usesThreadState) {
    std::shared_ptr<ThreadEndWatch> watch = WatchCurrentThreadEnd();
    if (usesThreadState) {
        // Objects destroyed at the thread's end, and a timed wait, which
        // gives the threads library per-thread state to clean up.
        static thread_local std::string text(100, 'x');
        text += "y";
        std::unique_lock<std::mutex> lock(gate.m);
        gate.cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    std::unique_lock<std::mutex> lock(gate.m);
    gate.watch = std::move(watch);
    gate.cv.notify_all();
    gate.cv.wait(lock, [&] { return gate.open; });
}

struct ThreadCase {
    const char* name;
    bool usesThreadState;
    // Starts body on a new system thread and returns what waits for its end.
    std::function<std::function<void()>(std::function<void()>)> start;
};

std::function<void()> StartStd(std::function<void()> body) {
    auto t = std::make_shared<std::thread>(std::move(body));
    return [t] { t->join(); };
}

#ifdef _WIN32
// As the toolkit starts its threads.
unsigned __stdcall RunBody(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return 0;
}
std::function<void()> StartBeginThread(std::function<void()> body) {
    auto* arg = new std::function<void()>(std::move(body));
    const HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RunBody, arg, 0, nullptr));
    if (h == nullptr) {
        delete arg;
        return [] {};
    }
    return [h] {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    };
}
#endif

TEST(ThreadEndWatch, EndsOnlyOnceTheThreadHasEnded) {
    const ThreadCase cases[] = {
        {"std::thread", false, StartStd},
        {"std::thread, thread state", true, StartStd},
#ifdef _WIN32
        {"_beginthreadex", false, StartBeginThread},
        {"_beginthreadex, thread state", true, StartBeginThread},
#endif
    };
    for (const ThreadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        const std::function<void()> join = c.start([&gate, &c] { Body(gate, c.usesThreadState); });
        std::shared_ptr<ThreadEndWatch> watch;
        {
            std::unique_lock<std::mutex> lock(gate.m);
            gate.cv.wait(lock, [&] { return gate.watch != nullptr; });
            watch = gate.watch;
        }
        EXPECT_FALSE(watch->Ended()) << "the thread is still waiting at the gate";
        {
            std::lock_guard<std::mutex> lock(gate.m);
            gate.open = true;
        }
        gate.cv.notify_all();
        join();
        EXPECT_TRUE(watch->Ended()) << "the thread has been joined";
    }
}

}  // namespace

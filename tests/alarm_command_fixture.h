// What the alarm command tests of both platforms share: the event they post,
// the command's log collected, and files the commands write read back.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/alarm_command.h"
#include "core/value_text.h"
#include "support/wait.h"

inline AlarmEvent HighStart() {
    AlarmEvent e;
    e.active = true;
    e.kind = AlarmKind::kHigh;
    e.sensor = 3;
    e.value = 31.2;
    e.limit = 30;
    e.timeNs = 1765877415123000000;
    return e;
}

// The variables a command gets for HighStart(), sorted, a line each.
inline std::string HighStartVariables() {
    return "CELSIVA_ALARM_KIND=high\n"
           "CELSIVA_ALARM_LIMIT=30\n"
           "CELSIVA_ALARM_SENSOR=t3\n"
           "CELSIVA_ALARM_STATE=start\n"
           "CELSIVA_ALARM_TIME=" +
           IsoTime(HighStart().timeNs) + "\nCELSIVA_ALARM_VALUE=31.2\n";
}

class AlarmCommandFixture : public ::testing::Test {
protected:
    // Settings whose log goes to Log().
    AlarmCommandSettings Settings(const std::string& command) {
        AlarmCommandSettings s;
        s.command = command;
        s.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_ += line + "\n";
        };
        return s;
    }
    std::string Log() {
        std::lock_guard<std::mutex> lock(logMutex_);
        return log_;
    }
    void ClearLog() {
        std::lock_guard<std::mutex> lock(logMutex_);
        log_.clear();
    }
    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool WaitForFile(const std::filesystem::path& path, int ms) {
        return WaitUntil([&] { return std::filesystem::exists(path); }, ms);
    }

private:
    std::mutex logMutex_;
    std::string log_;
};

// In-process GUI test harness: the test program is a wx application without
// its own main window; tests build CelsivaFrame themselves and pump events.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "app/celsiva_frame.h"
#include "core/engine.h"
#include "serial/link.h"

// The window's engine and its link.
inline Engine& WindowEngine() { return Engine::Instance(); }
inline Link& WindowLink() { return Engine::Instance().GetLink(); }

// Handles pending events for about ms milliseconds (timers fire meanwhile).
void PumpFor(int ms);
// Pumps until pred() holds or timeoutMs has passed; returns pred().
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs);

// Puts every shared-state variable back to its start value, deleting timers
// left over from an earlier frame.
void ResetSharedState();

// A fresh CelsivaFrame, shown and through its start-up work, for each test.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Sends a tool click as the toolbar would.
    void ClickTool(int id);
    CelsivaFrame* frame = nullptr;
};

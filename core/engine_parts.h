// What the engine's parts (the link, the search) call in the engine itself.
#pragma once

#include "core/reading.h"

// A link starts: its readings go to a new recording file.
void EngineStartRecordingLink();
// One reading from the line goes to the recording; where it goes (valid until
// the next call; unknown when nothing is recorded).
const RecordPosition& EngineRecordReading(const Reading& reading);

// Alarms, when SetAlarms configured any (otherwise each returns at once).
// One reading is evaluated right after it is recorded; true when it caused
// events, which EngineTellAlarms then tells (after the reading's OnReading).
bool EngineEvaluateAlarms(const Reading& reading);
void EngineTellAlarms();
// The link came up (the quiet clock starts) or ended.
void EngineAlarmsLinkUp();
void EngineAlarmsLinkEnded();

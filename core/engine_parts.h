// What the engine's parts (the link, the search) call in the engine itself.
#pragma once

#include "core/reading.h"

// A link starts: its readings go to a new recording file.
void EngineStartRecordingLink();
// One reading from the line goes to the recording; where it goes (valid until
// the next call; unknown when nothing is recorded).
const RecordPosition& EngineRecordReading(const Reading& reading);

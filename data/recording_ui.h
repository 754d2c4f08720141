// The program's recording of the readings from the line (data/recording.h):
// the two calls the link makes, and the message box when recording fails.
#pragma once

#include <wx/string.h>

#include "core/recording.h"

// A search has started a link: its readings go to a new recording file.
void RecordingStartLink();

// The reading just stored in row goes to the recording, as a save would write
// it. Does nothing before the first link was started.
void RecordReading(int row);

// The process leaves without exit-time destructors (a stuck receive thread):
// write and sync what is still queued first, within a bounded wait.
void FinishRecording();

// The process's recording, or null before the first link.
Recording* ProcessRecording();

// What the program records with: the default directory, the message box.
Recording::Config DefaultRecordingConfig();

// Tests and benchmarks: replaces the process's recording (the old one is
// closed first) with one made from config when the next link starts.
void ConfigureProcessRecording(const Recording::Config& config);
// Tests and benchmarks: with false no reading is recorded.
void SetProcessRecordingEnabled(bool on);

// "Nie udało się zapisać nagrania pomiarów\n<path>\n<reason>\nPomiary trwają dalej."
wxString RecordingFailureText(const RecordingFailure& failure);

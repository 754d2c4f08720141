// The window's side of the recording of readings from the line (the
// recording itself is the engine's, core/recording.h): the message box when
// recording fails, and the calls tests and benchmarks make on it.
#pragma once

#include <wx/string.h>

#include "core/recording.h"

// The message box for a failure, shown outside the drain that reported it;
// none once the toolkit has begun to shut down.
void ShowRecordingFailure(const RecordingFailure& failure);

// The process leaves without exit-time destructors (a stuck receive thread):
// write and sync what is still queued first, within a bounded wait.
void FinishRecording();

// The process's recording, or null before the first link.
Recording* ProcessRecording();

// What the program records with: the default directory.
Recording::Config DefaultRecordingConfig();

// Tests and benchmarks: replaces the process's recording (the old one is
// closed first) with one made from config when the next link starts.
void ConfigureProcessRecording(const Recording::Config& config);
// Tests and benchmarks: with false no reading is recorded.
void SetProcessRecordingEnabled(bool on);
// Benchmarks: a new link's file, and the reading in row recorded as the link
// records it.
void RecordingStartLink();
void RecordReading(int row);

// "Nie udało się zapisać nagrania pomiarów\n<path>\n<reason>\nPomiary trwają dalej."
wxString RecordingFailureText(const RecordingFailure& failure);

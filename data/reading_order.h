// The readings the results table holds, in the order they were taken.
//
// The measurement counter names the row the next reading goes to and wraps
// from 65534 to 0, so a long run overwrites the table from the top. Once it
// has wrapped, the rows from the counter on hold the oldest readings and rows
// 0 .. counter-1 the newest. Everything that reads the readings as a series
// (save, chart, export) walks them through here, oldest first, so nothing the
// table holds is left out after a wrap.
#pragma once

// Complete readings in the table: rows 0 .. HeldReadings()-1 each hold one.
int HeldReadings();

// Row of the i-th oldest reading, 0 <= i < HeldReadings().
int HeldReadingRow(int i);

// A reading was completed in row (the parser, before it advances the counter).
void NoteReadingStored(int row);

// The table was emptied (clear, reset before a load).
void ForgetReadings();

// The table holds its readings as the counter and the rows held give them
// (held > counter: the counter has wrapped; held <= counter: rows 0 ..
// counter-1 in order). For tests and benchmarks that fill a table themselves.
void SetReadings(int counter, int held = 0);

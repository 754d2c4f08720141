/*
 * Gives the two process-wide variables their storage and starting values.
 */
#include "data/results_state.h"

wxGrid* g_resultsTable = nullptr;
int g_measureCount = 0;

// The ten field tags, in the column order of the results table. The reply
// parser, the measurement file and the chart all use this one list.
#pragma once

constexpr int kFieldCount = 10;
constexpr const char* kFieldTags[kFieldCount] = {"N:", "Time:", "T1=", "T2=", "T3=",
                                                 "T4=", "T5=", "T6=", "T7=", "T8="};

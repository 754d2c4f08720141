/*
 * Owns the chart's shared state; Chart() builds it on first use.
 */
#include "chart/chart_state.h"

std::uint32_t g_sensorMask = 0;

ChartState& Chart() {
    static ChartState chart;
    return chart;
}

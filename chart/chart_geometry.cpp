/*
 * Defines the chart layout values as globals, with the same starting values as the members of
 * ChartGeometry.
 */
#include "chart/chart_geometry.h"

int g_chartOriginX = 50;
int g_chartOriginY = 0;
ChartPoint g_chartAxisTop = {50, 30};
int g_chartXAxisEnd = 0;
int g_chartHorizontalLines = 0;
int g_chartVerticalLines = 0;
int g_chartRowsToPlot = 0;
double g_chartValueMax = kNoValue;
double g_chartValueMin = kNoValue;
int g_chartXScale = 1;
double g_chartYScale = 0.0;

// The chart: drawn off screen from the results table and copied to the target
// in one step. No data of its own; the computed layout is ChartGeometry.
#pragma once

class wxDC;
class wxColour;

// Curve colour of sensor 0..7.
wxColour CurveColour(int sensor);

class Wykresy {
public:
    virtual ~Wykresy() {}
    void DrawChart(wxDC& target);
    void FindValueRange(int rows, int columns);
    void DrawCurves(wxDC& dc, int count, int mask);
    void DrawSensorCurve(int sensor, wxDC& dc, int columns);
};

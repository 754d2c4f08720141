/*
 * Draws the chart into a kept bitmap, copies that to the panel and lays the cursor and value box
 * on top. PaintChartPanel refreshes the snapshot in Chart().explorer.last; hit testing, the
 * readout and the PNG export take their geometry and image from it, so they agree with the last
 * full drawing. The values in the box are read from the results table at paint time.
 */
#include "chart/chart_explorer.h"

#include <algorithm>

#include <wx/dc.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include "chart/chart_readout.h"
#include "chart/chart_scaling.h"
#include "chart/chart_state.h"
#include "chart/wykresy.h"
#include "data/measurement_file.h"
#include "data/reading_order.h"

namespace {

const wxColour kBoxBackground(24, 24, 24);
const wxColour kBoxBorder(192, 192, 192);
const wxColour kCursor(255, 255, 255);

wxColour Dimmed(const wxColour& c) {
    // A hidden sensor's colour, a third of the way from the box's background.
    auto mix = [](int a, int b) { return static_cast<unsigned char>(b + (a - b) / 3); };
    // Per channel, for example, 255 over the background's 24 gives 24 + 231 / 3 = 101.
    return wxColour(mix(c.Red(), kBoxBackground.Red()), mix(c.Green(), kBoxBackground.Green()),
                    mix(c.Blue(), kBoxBackground.Blue()));
}

}  // namespace

void PaintChartPanel(wxDC& dc, const wxSize& size) {
    ChartExplorer& e = Chart().explorer;
    ChartSnapshot& s = e.last;
    // The kept bitmap serves only if the request was for the readout alone, no new chart is
    // pending and the panel still has the bitmap's size.
    const bool reuse = e.overlayOnly && !e.fullDrawPending && s.drawn && s.image.IsOk() && s.image.GetSize() == size;
    // Both requests are used up here, even when the size turns out empty below; drawn is false in
    // that case, so the next paint still makes a full drawing.
    e.overlayOnly = false;
    e.fullDrawPending = false;
    if (!reuse) {
        s.drawn = false;
        if (size.x <= 0 || size.y <= 0) return;
        if (!s.image.IsOk() || s.image.GetSize() != size) s.image = wxBitmap(size.x, size.y, -1);
        {
            // The scope ends the DC before the bitmap is selected into another one below; a bitmap
            // can be in only one memory DC at a time.
            wxMemoryDC mem(s.image);
            Wykresy().DrawChart(mem);
        }
        s.drawn = Chart().drawn;
        // Taken after the drawing, together with its geometry, so that a pointer position maps
        // back to the readings this image shows.
        s.view = ResolveView(Chart().view, HeldReadings());
        s.originX = Chart().geometry.originX;
        s.originY = Chart().geometry.originY;
        s.axisTopY = Chart().geometry.axisTop.y;
        s.xAxisEnd = Chart().geometry.xAxisEnd;
        s.xScale = Chart().geometry.xScale;
        s.stats = Chart().stats;
    }
    if (!s.drawn) return;  // no temperature: the panel stays as it was
    {
        wxMemoryDC mem(s.image);
        dc.Blit(0, 0, size.x, size.y, &mem, 0, 0, wxCOPY, false);
    }
    if (e.pointerInside && OnPlotArea(e.pointer)) DrawReadout(dc, e.pointer);
}

bool OnPlotArea(const wxPoint& p) {
    const ChartSnapshot& s = Chart().explorer.last;
    return s.drawn && s.view.count > 0 && p.x >= s.originX && p.x <= s.xAxisEnd && p.y >= s.axisTopY &&
           p.y <= s.originY;
}

int ReadingUnder(int x) {
    const ChartSnapshot& s = Chart().explorer.last;
    return ReadingAtX(x, s.view, s.xScale, s.originX);
}

void DrawReadout(wxDC& dc, const wxPoint& pointer) {
    const ChartSnapshot& s = Chart().explorer.last;
    const int reading = ReadingUnder(pointer.x);
    const ChartReadout r = ReadoutOf(reading);
    // The pointer may be over a place with no held reading; then neither cursor nor box appears.
    if (r.reading < 0) return;

    // The cursor on the reading's own x.
    const int x = MapX(reading - s.view.first, s.xScale, s.originX);
    dc.SetPen(wxPen(kCursor, 1, wxPENSTYLE_SOLID));
    dc.DrawLine(x, s.axisTopY, x, s.originY);

    // The low eight bits of the mask stand for the eight sensors.
    const std::vector<ReadoutLine> lines = ReadoutLines(r, g_sensorMask & 0xFFu, s.stats);
    std::vector<wxString> texts;
    // All lines are measured first, because the box is filled before the text goes over it.
    int width = 0, lineHeight = 0;
    for (const ReadoutLine& l : lines) {
        texts.push_back(wxString::FromUTF8(l.text));
        const wxSize ext = dc.GetTextExtent(texts.back());
        width = std::max(width, ext.x);
        lineHeight = std::max(lineHeight, ext.y);
    }
    const int pad = 6;
    const int boxW = width + 2 * pad;
    const int boxH = lineHeight * static_cast<int>(lines.size()) + 2 * pad;
    const wxSize area = dc.GetSize();
    // Beside the cursor, on the side with room, inside the panel.
    int left = x + 12;
    if (left + boxW > area.x - 2) left = x - 12 - boxW;
    // The outer max wins when the box is wider than the panel, so its left edge stays visible at
    // 2.
    left = std::max(2, std::min(left, area.x - 2 - boxW));
    int top = std::max(2, std::min(pointer.y - boxH / 2, area.y - 2 - boxH));
    dc.SetPen(wxPen(kBoxBorder, 1, wxPENSTYLE_SOLID));
    dc.SetBrush(wxBrush(kBoxBackground, wxBRUSHSTYLE_SOLID));
    dc.DrawRectangle(left, top, boxW, boxH);
    dc.SetBackgroundMode(wxTRANSPARENT);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        wxColour c = lines[i].sensor < 0 ? kCursor : CurveColour(lines[i].sensor);
        if (lines[i].dimmed) c = Dimmed(c);
        dc.SetTextForeground(c);
        dc.DrawText(texts[i], left + pad, top + pad + lineHeight * static_cast<int>(i));
    }
}

bool SaveChartPng(const std::string& path, std::string& reason) {
    const ChartSnapshot& s = Chart().explorer.last;
    if (!s.drawn || !s.image.IsOk()) {
        reason = "brak wykresu do zapisu";
        return false;
    }
    // The PNG is encoded in memory first, so a failed encoding never touches the target file.
    wxMemoryOutputStream out;
    if (!s.image.ConvertToImage().SaveFile(out, wxBITMAP_TYPE_PNG)) {
        reason = "nie udało się utworzyć obrazu PNG";
        return false;
    }
    std::string bytes(out.GetLength(), '\0');
    out.CopyTo(&bytes[0], bytes.size());
    return WriteFileReplacing(path, bytes, reason);
}

#include "data/results_table_paint.h"

#include <algorithm>
#include <cstdlib>

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/grid.h>

#ifdef __WXGTK3__
#include <cairo.h>
#endif

namespace {

void Put(std::string& out, long v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void Put(std::string& out, const wxColour& c) { Put(out, c.IsOk() ? static_cast<long>(c.GetRGBA()) : -1L); }

// Text drawn into a picture is rendered by the picture's font options, which
// are not the window's (antialiasing, hinting): the picture takes the
// window's, so that its text looks as the grid's own.
void TakeFontOptions(wxDC& window, wxDC& picture) {
#ifdef __WXGTK3__
    wxGraphicsContext* from = window.GetGraphicsContext();
    wxGraphicsContext* to = picture.GetGraphicsContext();
    if (from == nullptr || to == nullptr) return;
    cairo_t* source = static_cast<cairo_t*>(from->GetNativeContext());
    cairo_t* target = static_cast<cairo_t*>(to->GetNativeContext());
    if (source == nullptr || target == nullptr) return;
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_t* own = cairo_font_options_create();
    cairo_surface_get_font_options(cairo_get_target(source), options);
    cairo_get_font_options(source, own);
    cairo_font_options_merge(options, own);
    cairo_set_font_options(target, options);
    cairo_font_options_destroy(own);
    cairo_font_options_destroy(options);
#else
    (void)window;
    (void)picture;
#endif
}

}  // namespace

RetainedRows::RetainedRows(wxGrid* grid, Part part, RowKey rowKey)
    : m_grid(grid),
      m_part(part),
      m_window(part == Part::kCells ? grid->GetGridWindow() : grid->GetGridRowLabelWindow()),
      m_rowKey(std::move(rowKey)) {
    m_window->Bind(wxEVT_PAINT, &RetainedRows::OnPaint, this);
}

RetainedRows::~RetainedRows() { m_window->Unbind(wxEVT_PAINT, &RetainedRows::OnPaint, this); }

void RetainedRows::Forget() {
    m_picture = wxBitmap();
    m_rowKeys.clear();
    m_validTop = m_validBottom = 0;
}

// Everything the pixels of every row come from besides the row itself.
std::string RetainedRows::ViewKey(int left, int width, int height) const {
    wxGrid* g = m_grid;
    std::string key;
    Put(key, left);
    Put(key, width);
    Put(key, height);
    if (m_part == Part::kRowLabels) {
        Put(key, g->GetLabelBackgroundColour());
        Put(key, g->GetLabelTextColour());
        Put(key, m_window->GetBackgroundColour());
        int h = 0, v = 0;
        g->GetRowLabelAlignment(&h, &v);
        Put(key, h);
        Put(key, v);
        key += g->GetLabelFont().GetNativeFontInfoDesc().utf8_string();
        return key;
    }
    Put(key, g->GetNumberCols());
    for (int c = 0; c < g->GetNumberCols(); ++c) {
        Put(key, g->GetColAt(c));
        Put(key, g->GetColSize(c));
    }
    // Selection colours and the cursor's frame depend on the focus.
    Put(key, wxWindow::FindFocus() == m_window ? 1 : 0);
    Put(key, g->IsCellEditControlShown() ? 1 : 0);
    Put(key, g->GridLinesEnabled() ? 1 : 0);
    Put(key, g->GetGridLineColour());
    Put(key, g->GetSelectionBackground());
    Put(key, g->GetSelectionForeground());
    Put(key, g->GetCellHighlightColour());
    Put(key, g->GetCellHighlightPenWidth());
    Put(key, g->GetCellHighlightROPenWidth());
    Put(key, g->GetDefaultCellBackgroundColour());
    Put(key, g->GetDefaultCellTextColour());
    Put(key, m_window->GetBackgroundColour());
    int h = 0, v = 0;
    g->GetDefaultCellAlignment(&h, &v);
    Put(key, h);
    Put(key, v);
    Put(key, g->GetDefaultCellOverflow() ? 1 : 0);
    key += g->GetDefaultCellFont().GetNativeFontInfoDesc().utf8_string();
    wxGridCellRenderer* renderer = g->GetDefaultRenderer();
    Put(key, static_cast<long>(reinterpret_cast<std::uintptr_t>(renderer)));
    if (renderer != nullptr) renderer->DecRef();
    return key;
}

// A row's key: where it is, its cells as the model knows them, which of them
// are selected and where the cursor is.
void RetainedRows::RowKeyOf(int row, std::string& out) const {
    wxGrid* g = m_grid;
    out.clear();
    const wxRect cell = g->CellToRect(row, 0);
    Put(out, cell.y);
    Put(out, cell.height);
    const int cols = g->GetNumberCols();
    for (int c = 0; c < cols; ++c) out += g->IsInSelection(row, c) ? '1' : '0';
    Put(out, g->GetGridCursorRow() == row ? g->GetGridCursorCol() : -1);
    if (m_part == Part::kRowLabels)
        out += g->GetRowLabelValue(row).utf8_string();
    else
        m_rowKey(row, out);
}

void RetainedRows::OnPaint(wxPaintEvent& event) {
    wxGrid* g = m_grid;
    const wxSize size = m_window->GetClientSize();
    const int rows = g->GetNumberRows();
    // What the picture does not cover is left to the grid's own painting.
    if (g->IsFrozen() || m_window->GetContentScaleFactor() != 1.0 || size.x <= 0 || size.y <= 0 || rows == 0 ||
        g->GetNumberCols() == 0) {
        Forget();
        event.Skip();
        return;
    }
    wxPaintDC screen(m_window);
    int left = 0, top = 0;
    g->CalcUnscrolledPosition(0, 0, &left, &top);
    if (m_part == Part::kRowLabels) left = 0;  // the labels move only up and down
    const std::string view = ViewKey(left, size.x, size.y);
    if (!m_picture.IsOk() || view != m_viewKey) {
        m_picture.Create(size.x, size.y);
        m_viewKey = view;
        m_rowKeys.clear();
        m_validTop = m_validBottom = 0;
    } else if (top != m_top) {
        // Scrolled: the rows still in view move with the picture.
        const int dy = m_top - top;
        if (std::abs(dy) < size.y) {
            wxBitmap moved(size.x, size.y);
            {
                wxMemoryDC to(moved);
                wxMemoryDC from;
                from.SelectObjectAsSource(m_picture);
                to.Blit(0, dy, size.x, size.y, &from, 0, 0);
            }
            m_picture = moved;
        } else {
            m_rowKeys.clear();
        }
    }
    m_top = top;
    // The table's pixel rows the picture still shows rightly.
    m_validTop = std::max(m_validTop, top);
    m_validBottom = std::min(m_validBottom, top + size.y);

    const int first = g->YToRow(top, true);
    const int last = g->YToRow(top + size.y - 1, true);
    std::vector<std::string> keys(static_cast<std::size_t>(std::max(0, last - first + 1)));
    wxArrayInt drawn;
    wxRegion dirty;
    for (int r = first; r <= last; ++r) {
        std::string& key = keys[static_cast<std::size_t>(r - first)];
        RowKeyOf(r, key);
        // The row's band, its grid line below included.
        const wxRect cell = g->CellToRect(r, 0);
        const int rowTop = cell.y, rowBottom = cell.y + g->GetRowSize(r);
        const std::size_t old = static_cast<std::size_t>(r - m_firstKeyed);
        const bool kept = r >= m_firstKeyed && old < m_rowKeys.size() && m_rowKeys[old] == key &&
                          std::max(rowTop, top) >= m_validTop && std::min(rowBottom, top + size.y) <= m_validBottom;
        if (kept) continue;
        dirty.Union(0, rowTop - top, size.x, rowBottom - rowTop);
        drawn.Add(r);
        ++m_rowsDrawn;
    }
    {
        wxMemoryDC picture(m_picture);
        TakeFontOptions(screen, picture);
        Draw(picture, drawn, dirty, top, size);
    }
    m_rowKeys = std::move(keys);
    m_firstKeyed = first;
    m_validTop = top;
    m_validBottom = top + size.y;
    screen.DrawBitmap(m_picture, 0, 0);
}

// The grid's own drawing, as its window paints itself, into the picture.
void RetainedRows::Draw(wxDC& picture, const wxArrayInt& rows, const wxRegion& dirty, int top, const wxSize& size) {
    wxGrid* g = m_grid;
    if (m_part == Part::kRowLabels) {
        // The labels are drawn on the window's background; below the last
        // row there is only that.
        picture.SetBrush(wxBrush(m_window->GetBackgroundColour()));
        picture.SetPen(*wxTRANSPARENT_PEN);
        const wxRect last = g->CellToRect(g->GetNumberRows() - 1, 0);
        const int end = last.y + g->GetRowSize(g->GetNumberRows() - 1) - top;
        if (end < size.y) picture.DrawRectangle(0, std::max(end, 0), size.x, size.y - std::max(end, 0));
        for (wxRegionIterator it(dirty); it; ++it) picture.DrawRectangle(it.GetRect());
        picture.SetDeviceOrigin(0, -top);
        if (!rows.IsEmpty()) g->DrawRowLabels(picture, rows);
        return;
    }
    wxGridCellCoordsArray cells;
    for (int r : rows)
        for (int c = 0; c < g->GetNumberCols(); ++c) cells.Add(wxGridCellCoords(r, c));
    wxGridWindow* cellsWindow = g->CellToGridWindow(0, 0);
    g->PrepareDCFor(picture, cellsWindow);
    if (!cells.IsEmpty()) g->DrawGridCellArea(picture, cells);
    g->DrawGridSpace(picture, cellsWindow);
    if (!dirty.IsEmpty()) {
        // Only over the rows drawn: lines drawn twice are darker where they cross.
        picture.SetDeviceClippingRegion(dirty);
        g->DrawAllGridWindowLines(picture, dirty, cellsWindow);
        picture.DestroyClippingRegion();
    }
    if (!cells.IsEmpty()) g->DrawHighlight(picture, cells);
}

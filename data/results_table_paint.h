// The results grid's cells and row labels, painted from a picture kept
// between paints.
//
// With GTK 3 a scroll moves no pixels: the whole window is invalidated and
// wxGrid draws every cell and label in view again (the text of each through
// pango), and so does telling it of new rows. A view that follows the
// readings does both several times a second. The picture keeps the rows
// drawn, each with a key of everything its pixels come from; a paint moves
// the picture with the scroll, draws only the rows whose key changed or that
// came into view, by wxGrid's own drawing, and copies the picture to the
// window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/dynarray.h>
#include <wx/region.h>

class wxDC;
class wxGrid;
class wxPaintEvent;
class wxWindow;

class RetainedRows {
public:
    enum class Part { kCells, kRowLabels };
    // rowKey appends to out what the model knows of a row's cells (their
    // bytes and looks); the grid's own state (selection, cursor, sizes,
    // colours, labels) is added here.
    using RowKey = std::function<void(int row, std::string& out)>;

    RetainedRows(wxGrid* grid, Part part, RowKey rowKey);
    ~RetainedRows();
    RetainedRows(const RetainedRows&) = delete;
    RetainedRows& operator=(const RetainedRows&) = delete;

    // The picture as the last paint left it (for tests).
    const wxBitmap& Picture() const { return m_picture; }
    // Rows drawn into the picture so far (for tests and benchmarks).
    long RowsDrawn() const { return m_rowsDrawn; }
    // Drops the picture: the next paint draws every row again.
    void Forget();

private:
    void OnPaint(wxPaintEvent& event);
    std::string ViewKey(int left, int width, int height) const;
    void RowKeyOf(int row, std::string& out) const;

    void Draw(wxDC& picture, const wxArrayInt& rows, const wxRegion& dirty, int top, const wxSize& size);

    wxGrid* m_grid;
    Part m_part;
    wxWindow* m_window;  // the grid's window of that part
    RowKey m_rowKey;
    wxBitmap m_picture;
    std::string m_viewKey;
    int m_top = 0;  // the table's pixel row at the picture's top
    // The picture's pixels show the table's pixel rows [m_validTop, m_validBottom).
    int m_validTop = 0;
    int m_validBottom = 0;
    int m_firstKeyed = 0;  // the row of m_rowKeys[0]
    std::vector<std::string> m_rowKeys;
    long m_rowsDrawn = 0;
};

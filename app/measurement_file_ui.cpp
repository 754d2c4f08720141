// Saving the results table to a measurement file and loading one back.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <wx/dirdlg.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/grid.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "app/celsiva_frame.h"
#include "platform/big_block_allocator.h"
#include "ui/file_path.h"
#include "app/message_boxes.h"
#include "app/shared_state.h"
#include "data/csv_export.h"
#include "platform/big_block_allocator.h"
#include "data/measurement_file.h"
#include "app/measurement_file_ui.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "core/engine.h"
#include "app/obsluga_uart.h"

namespace {

const char* const kFileWildcard = "format TXT (*.txt)|*.txt";
// The save dialog also offers the readings for a spreadsheet.
const char* const kSaveWildcard =
    "format TXT (*.txt)|*.txt|CSV (*.csv)|*.csv|CSV – średniki, przecinek dziesiętny (*.csv)|*.csv";
const char* const kDefaultFileName = "Celsiva_pomiary";

// Keeps the save dialog's name in step with its file type while it is open
// (a type chosen after the name changes the name's extension). The toolkit's
// dialog reports no change of type, so the type is looked at a few times a
// second.
class NameFollowsType {
public:
    explicit NameFollowsType(wxFileDialog& dialog) : m_dialog(dialog), m_type(dialog.GetFilterIndex()) {
        m_timer.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Check(); });
        m_timer.Start(200);
    }

    void Check() {
        const int type = m_dialog.GetFilterIndex();
        if (type == m_type) return;
        m_type = type;
        const wxString name = m_dialog.GetFilename();
        const wxString renamed = wxString::FromUTF8(NameForSaveType(type, std::string(name.utf8_str())));
        if (!name.empty() && renamed != name) m_dialog.SetFilename(renamed);
    }

private:
    wxFileDialog& m_dialog;
    int m_type;
    wxTimer m_timer;
};

// Reads a file for loading and checks it; false (after telling the user
// why, where there is something to tell) when the loader refuses it.
// *mostRows: at least the readings it completes (room to reserve).
// A whole file in memory, in the form the table keeps its text in: a load
// into an empty table takes the file's bytes over instead of copying cells.
using FileBytes = ResultsGridTable::TextBlock;

bool ReadMeasurementFile(const wxString& path, FileBytes& bytes, int* mostRows);
// Puts what ReadMeasurementFile read into the table from the counter's row on.
void FillTable(FileBytes& bytes, int mostRows);

}  // namespace

void ObslugaUART::SaveMeasurementFile(const wxString& directory) {
    if (HeldReadings() == 0) {
        wxMessageDialog box(nullptr, "Brak danych do zapisu", "Informacja", wxOK | wxICON_INFORMATION);
        box.ShowModal();
        return;
    }

    // The file holds the table as it stands now; the link goes on as soon as
    // the text is taken, so readings that come while the dialogs are open are
    // not lost. The drain timer is left alone: restarting it would throw away
    // bytes still waiting in the ring.
    LinkHold hold = Engine::Instance().HoldLink();
    const std::string text = BuildMeasurementText(*g_resultsTable);
    hold.Release();

    wxDirDialog dirDialog(g_tablePage, wxString::FromUTF8("Wybór katalogu do zapisu\ndanych pliku z buforu"),
                          directory, 0, wxDefaultPosition, wxDefaultSize, "wxDirCtrl");
    if (dirDialog.ShowModal() != wxID_OK) return;

    wxFileDialog fileDialog(g_tablePage, wxString::FromUTF8("Zapis pomiarów w formacie pliku tekstowego na dysk"),
                            dirDialog.GetPath(), kDefaultFileName, wxString::FromUTF8(kSaveWildcard),
                            wxFD_SAVE | wxFD_OVERWRITE_PROMPT,
                            wxDefaultPosition, wxDefaultSize, "filedlg");
    fileDialog.SetFilterIndex(0);
    {
        NameFollowsType follow(fileDialog);
        if (fileDialog.ShowModal() != wxID_OK) return;
    }

    g_lastUsedDir = fileDialog.GetDirectory();
    const wxString chosen = fileDialog.GetPath();
    const SaveTarget target = ChosenSaveTarget(fileDialog.GetFilterIndex(), std::string(chosen.utf8_str()));
    const wxString path = wxString::FromUTF8(target.path);
    if (!MayWriteTo(path, chosen)) return;
    std::string csv;
    if (target.format != SaveFormat::kMeasurement) {
        // The readings as they stand now, the same ones the measurement text holds.
        const LinkHold holdAgain = Engine::Instance().HoldLink();
        if (ResultsGridTable* model = ResultsModel())
            csv = BuildCsvText(*model, target.format == SaveFormat::kCsvComma ? CsvDialect::kComma : CsvDialect::kSemicolon);
    }
    std::string reason;
    if (!WriteFileReplacing(FilePathBytes(path), target.format == SaveFormat::kMeasurement ? text : csv, reason))
        ShowErrorBox(wxString::FromUTF8("Nie udało się zapisać pliku\n") + path + "\n" + wxString(reason.c_str(), wxConvLibc));
}

void ObslugaUART::OpenMeasurementFile(const wxString& directory) {
    if (g_statusText != nullptr) g_statusText->Clear();

    wxFileDialog fileDialog(g_tablePage, wxString::FromUTF8("Wybór pliku do odczytu"), directory, kDefaultFileName,
                            kFileWildcard, wxFD_OPEN, wxDefaultPosition, wxDefaultSize, "filedlg");
    fileDialog.SetFilterIndex(0);
    // Cancelling keeps the readings: the table is emptied only for a chosen file.
    if (fileDialog.ShowModal() != wxID_OK) return;

    g_lastUsedDir = fileDialog.GetDirectory();
    // A file the loader refuses leaves the table as it was: it is read and
    // checked before anything is emptied.
    FileBytes bytes;
    int mostRows = 0;
    if (!ReadMeasurementFile(fileDialog.GetPath(), bytes, &mostRows)) return;
    ResetResults();
    FillTable(bytes, mostRows);
}

void ObslugaUART::LoadMeasurementFile(const wxString& path) {
    FileBytes bytes;
    int mostRows = 0;
    if (ReadMeasurementFile(path, bytes, &mostRows)) FillTable(bytes, mostRows);
}

namespace {

bool ReadMeasurementFile(const wxString& path, FileBytes& bytes, int* mostRows) {
    // Only a regular file is read: a directory or a device has no length to
    // trust, and opening a pipe would hang the window.
    if (wxFileName::Exists(path) && !wxFileName::FileExists(path)) {
        ShowErrorBox(wxString::FromUTF8("Nie można odczytać pliku\n") + path +
                  wxString::FromUTF8(wxFileName::DirExists(path) ? "\nWskazana ścieżka jest katalogiem."
                                                                  : "\nTo nie jest zwykły plik."));
        return false;
    }

    wxFile file;
    if (!file.Open(path, wxFile::read)) return false;  // the toolkit reports why

    const wxFileOffset length = file.Length();
    if (length == wxInvalidOffset || length < 0) {
        ShowErrorBox(wxString::FromUTF8("Nie można ustalić długości pliku\n") + path);
        return false;
    }
    if (length > kMaxMeasurementFileBytes) {
        ShowErrorBox(wxString::FromUTF8("Plik jest za duży, by go wczytać (ponad 64 MB)\n") + path);
        return false;
    }

    // One byte more than the length: the zero behind the text.
    bytes.resize(static_cast<std::size_t>(length) + 1);
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(length)) {
        const ssize_t n = file.Read(bytes.data() + got, static_cast<std::size_t>(length) - got);
        if (n == wxInvalidOffset || n < 0) {
            file.Close();
            ShowErrorBox(wxString::FromUTF8("Błąd otwarcia pliku"));
            return false;
        }
        if (n == 0) break;  // the file got shorter meanwhile: take what is there
        got += static_cast<std::size_t>(n);
    }
    file.Close();
    if (got == 0) return false;
    bytes.resize(got + 1);
    bytes[got] = '\0';

    const std::size_t total = MeasurementTextLength(bytes.data(), got);
    // The quick bound settles it for any file the program wrote; only a file
    // with more "T8=" than the limit is counted field by field.
    const std::size_t bound = MostCompletedRows(bytes.data(), total);
    if (bound > static_cast<std::size_t>(kMaxLoadedReadings)) {
        const int completed = CountCompletedRows(bytes.data(), total);
        if (completed > kMaxLoadedReadings) {
            ShowErrorBox(wxString::Format(wxString::FromUTF8("Plik zawiera za dużo pomiarów (%d, najwyżej %d)\n"),
                                       completed, kMaxLoadedReadings) +
                      path);
            return false;
        }
        *mostRows = completed;
    } else {
        *mostRows = static_cast<int>(bound);
    }
    return true;
}

// Shows the gauge's new value at once: the load runs without the event loop,
// so a value only set would not be painted before the load ends.
void ShowGauge(wxGauge* gauge, int value) {
    gauge->SetValue(value);
    gauge->Refresh();
    gauge->Update();
}

// The gauge follows every field's value, as before; it is painted a few
// times in all, which costs nothing next to the load. Its value changes at
// known offsets, so it is asked only there: called with the text read so
// far, it returns the offset at which to be called again.
class GaugeFollower {
public:
    GaugeFollower(wxGauge* gauge, std::size_t total)
        : m_gauge(gauge),
          m_range(gauge != nullptr ? gauge->GetRange() : 0),
          m_length(static_cast<long long>(total)),
          m_nextPaint(m_length / kPaints),
          m_shown(gauge != nullptr ? gauge->GetValue() : 0) {}

    std::size_t operator()(std::size_t read) {
        if (m_gauge == nullptr || m_length == 0) return SIZE_MAX;
        const long long consumed = static_cast<long long>(read);
        const int value = static_cast<int>(m_range * consumed / m_length);
        if (value != m_shown) {
            m_shown = value;
            if (consumed >= m_nextPaint) {
                ShowGauge(m_gauge, value);
                m_nextPaint += m_length / kPaints;
            } else {
                m_gauge->SetValue(value);
            }
        }
        // The first offset at which the value is one more.
        if (m_range <= 0) return SIZE_MAX;
        return static_cast<std::size_t>(((value + 1LL) * m_length + m_range - 1) / m_range);
    }

private:
    static constexpr long long kPaints = 8;
    wxGauge* m_gauge;
    long long m_range;
    long long m_length;
    long long m_nextPaint;
    int m_shown;
};

void FillTable(FileBytes& bytes, int mostRows) {
    ResultsGridTable* model = ResultsModel();
    if (model == nullptr) return;
    const std::size_t total = MeasurementTextLength(bytes.data(), bytes.size() - 1);
    const int firstRow = g_measureCount;

    wxGrid* table = g_resultsTable;
    const bool adopted = model->AdoptText(bytes);
    wxGauge* gauge = g_progressGauge;
    table->BeginBatch();
    int completed = 0;
    {
        // Every row the file may need at once (one more than the readings it
        // may complete, for the row that follows them); the grid is told of
        // them at the end, and of any that stay unused. The grid repaints
        // all of itself when the batch ends.
        ResultsUpdate update(model);
        const int rowsBefore = model->GetNumberRows();
        const int rows = std::max(rowsBefore, firstRow + mostRows + 1);
        if (rows > rowsBefore) table->AppendRows(rows - rowsBefore);
        if (!adopted) model->ReserveText(total);

        GaugeFollower follow(gauge, total);
        if (adopted) {
            completed =
                model->FillFromAdoptedText(total, firstRow, [&](std::size_t consumed) { return follow(consumed); });
        } else {
            std::size_t next = 0;
            completed = ForEachMeasurementField(bytes.data(), total, firstRow, [&](const MeasurementField& f) {
                if (f.consumed >= next) next = follow(f.consumed);
                if (f.column >= 0) model->SetCellBytes(f.row, f.column, f.text);
            });
        }
        // The rows appending one whenever a completed reading reaches the
        // end would give; more were added only for a file with more "T8="
        // than readings.
        int rowsNeeded = completed > 0 ? std::max(rowsBefore, firstRow + completed + 1) : rowsBefore;
        rowsNeeded = std::max(rowsNeeded, firstRow + 1);
        model->AnnounceAppendedRows();
        if (rows > rowsNeeded) table->DeleteRows(rowsNeeded, rows - rowsNeeded);
    }
    g_measureCount = firstRow + completed;
    if (completed > 0) NoteReadingStored(g_measureCount - 1);
    table->EndBatch();
    if (gauge != nullptr) gauge->SetValue(0);
    // Where the file's bytes were copied, they were freed just now; give
    // their pages back rather than keep a file's worth of free heap beside
    // the table.
    if (!adopted) big_block::ReturnFreeHeap();

    if (g_pageNotebook != nullptr && g_pageNotebook->GetSelection() == 1) RefreshChartPanel();
}

}  // namespace

// Saving the results table to a measurement file and loading one back.
#include <algorithm>
#include <sys/stat.h>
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

#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "data/csv_export.h"
#include "data/latin1.h"
#include "data/measurement_file.h"
#include "data/measurement_file_ui.h"
#include "data/reading_order.h"
#include "data/results_grid_table.h"
#include "serial/link.h"
#include "serial/obsluga_uart.h"

namespace {

const char* const kFileWildcard = "format TXT (*.txt)|*.txt";
// The save dialog also offers the readings for a spreadsheet.
const char* const kSaveWildcard =
    "format TXT (*.txt)|*.txt|CSV (*.csv)|*.csv|CSV – średniki, przecinek dziesiętny (*.csv)|*.csv";
const char* const kDefaultFileName = "Celsiva_pomiary";

void ShowError(const wxString& text) {
    wxMessageDialog box(nullptr, text, wxString::FromUTF8("BŁĄD"), wxOK | wxICON_ERROR);
    box.ShowModal();
}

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
    const bool paused = PauseLink();
    const std::string text = BuildMeasurementText(*g_resultsTable);
    if (paused) ResumeLink();

    wxDirDialog dirDialog(g_tablePage, wxString::FromUTF8("Wybór katalogu do zapisu\ndanych pliku z buforu"),
                          directory, 0, wxDefaultPosition, wxDefaultSize, "wxDirCtrl");
    if (dirDialog.ShowModal() != wxID_OK) return;

    wxFileDialog fileDialog(g_tablePage, wxString::FromUTF8("Zapis pomiarów w formacie pliku tekstowego na dysk"),
                            dirDialog.GetPath(), kDefaultFileName, wxString::FromUTF8(kSaveWildcard),
                            wxFD_SAVE | wxFD_OVERWRITE_PROMPT,
                            wxDefaultPosition, wxDefaultSize, "filedlg");
    fileDialog.SetFilterIndex(0);
    if (fileDialog.ShowModal() != wxID_OK) return;

    g_lastUsedDir = fileDialog.GetDirectory();
    wxString path = fileDialog.GetPath();
    const SaveFormat format = ChosenSaveFormat(fileDialog.GetFilterIndex(), std::string(path.utf8_str()));
    // The measurement file keeps the name the dialog gives; a spreadsheet
    // file named without an extension gets its type's.
    if (format != SaveFormat::kMeasurement && wxFileName(path).GetExt().empty()) path += ".csv";
    std::string csv;
    if (format != SaveFormat::kMeasurement) {
        // The readings as they stand now, the same ones the measurement text holds.
        const bool pausedAgain = PauseLink();
        if (ResultsGridTable* model = ResultsModel())
            csv = BuildCsvText(*model, format == SaveFormat::kCsvComma ? CsvDialect::kComma : CsvDialect::kSemicolon);
        if (pausedAgain) ResumeLink();
    }
    std::string reason;
    if (!WriteFileReplacing(std::string(path.fn_str()), format == SaveFormat::kMeasurement ? text : csv, reason))
        ShowError(wxString::FromUTF8("Nie udało się zapisać pliku\n") + path + "\n" + wxString(reason.c_str(), wxConvLibc));
}

void ObslugaUART::OpenMeasurementFile(const wxString& directory) {
    if (g_statusText != nullptr) g_statusText->Clear();

    wxFileDialog fileDialog(g_tablePage, wxString::FromUTF8("Wybór pliku do odczytu"), directory, kDefaultFileName,
                            kFileWildcard, wxFD_OPEN, wxDefaultPosition, wxDefaultSize, "filedlg");
    fileDialog.SetFilterIndex(0);
    // Cancelling keeps the readings: the table is emptied only for a chosen file.
    if (fileDialog.ShowModal() != wxID_OK) return;

    ResetResults();
    g_lastUsedDir = fileDialog.GetDirectory();
    LoadMeasurementFile(fileDialog.GetPath());
}

void ObslugaUART::LoadMeasurementFile(const wxString& path) {
    // Only a regular file is read: a directory or a device has no length to
    // trust, and opening a pipe would hang the window.
    struct stat info {};
    if (::stat(path.fn_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        ShowError(wxString::FromUTF8("Nie można odczytać pliku\n") + path +
                  wxString::FromUTF8(S_ISDIR(info.st_mode) ? "\nWskazana ścieżka jest katalogiem."
                                                           : "\nTo nie jest zwykły plik."));
        return;
    }

    wxFile file;
    if (!file.Open(path, wxFile::read)) return;  // the toolkit reports why

    const wxFileOffset length = file.Length();
    if (length == wxInvalidOffset || length < 0) {
        ShowError(wxString::FromUTF8("Nie można ustalić długości pliku\n") + path);
        return;
    }
    if (length > kMaxMeasurementFileBytes) {
        ShowError(wxString::FromUTF8("Plik jest za duży, by go wczytać (ponad 64 MB)\n") + path);
        return;
    }

    std::vector<char> bytes(static_cast<std::size_t>(length) + 1);
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(length)) {
        const ssize_t n = file.Read(bytes.data() + got, static_cast<std::size_t>(length) - got);
        if (n == wxInvalidOffset || n < 0) {
            file.Close();
            ShowError(wxString::FromUTF8("Błąd otwarcia pliku"));
            return;
        }
        if (n == 0) break;  // the file got shorter meanwhile: take what is there
        got += static_cast<std::size_t>(n);
    }
    file.Close();
    if (got == 0) return;
    bytes[got] = '\0';

    const char* text = bytes.data();
    const std::size_t total = MeasurementTextLength(text, got);
    const int firstRow = g_measureCount;
    const int completed = CountCompletedRows(text, total);
    if (completed > kMaxLoadedReadings) {
        ShowError(wxString::Format(wxString::FromUTF8("Plik zawiera za dużo pomiarów (%d, najwyżej %d)\n"), completed,
                                   kMaxLoadedReadings) +
                  path);
        return;
    }

    wxGrid* table = g_resultsTable;
    wxGauge* gauge = g_progressGauge;
    const long long range = gauge != nullptr ? gauge->GetRange() : 0;
    table->BeginBatch();
    // All rows the load needs at once. The count is what appending one row
    // whenever a completed reading reaches the end would give.
    const int rowsBefore = table->GetNumberRows();
    int rowsNeeded = completed > 0 ? std::max(rowsBefore, firstRow + completed + 1) : rowsBefore;
    rowsNeeded = std::max(rowsNeeded, firstRow + 1);
    if (rowsNeeded > rowsBefore) table->AppendRows(rowsNeeded - rowsBefore);

    int shown = gauge != nullptr ? gauge->GetValue() : 0;
    ForEachMeasurementField(text, total, firstRow, [&](const MeasurementField& f) {
        if (gauge != nullptr) {
            const int value = static_cast<int>(range * static_cast<long long>(f.consumed) / static_cast<long long>(total));
            if (value != shown) {
                gauge->SetValue(value);
                shown = value;
            }
        }
        if (f.column >= 0) table->SetCellValue(f.row, f.column, Latin1ToWx(f.text.data(), f.text.size()));
    });
    g_measureCount = firstRow + completed;
    if (completed > 0) NoteReadingStored(g_measureCount - 1);
    table->EndBatch();
    if (gauge != nullptr) gauge->SetValue(0);

    if (g_pageNotebook != nullptr && g_pageNotebook->GetSelection() == 1) RefreshChartPanel();
}

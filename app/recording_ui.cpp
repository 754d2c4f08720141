#include "app/recording_ui.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include <wx/app.h>
#include <wx/module.h>

#include "app/message_boxes.h"
#include "core/engine.h"
#include "data/results_grid_table.h"

namespace {

std::atomic<bool> s_exiting{false};
// Held while a failure is handed to the event loop, and while the toolkit
// starts to shut down, so that no hand-over reaches an application object
// being destroyed.
std::mutex s_reportMutex;

void ShowFailureBox(const RecordingFailure& failure) { ShowErrorBox(RecordingFailureText(failure)); }

// Told by the toolkit when it shuts down, before the application object goes.
class RecordingModule : public wxModule {
public:
    bool OnInit() override { return true; }
    void OnExit() override {
        std::lock_guard<std::mutex> lock(s_reportMutex);
        s_exiting = true;
    }

private:
    wxDECLARE_DYNAMIC_CLASS(RecordingModule);
};
wxIMPLEMENT_DYNAMIC_CLASS(RecordingModule, wxModule);

}  // namespace

void ShowRecordingFailure(const RecordingFailure& failure) {
    std::lock_guard<std::mutex> lock(s_reportMutex);
    if (s_exiting.load() || wxTheApp == nullptr) return;
    wxTheApp->CallAfter([failure] {
        if (!s_exiting.load()) ShowFailureBox(failure);
    });
}

Recording::Config DefaultRecordingConfig() {
    Recording::Config config;
    config.dir = RecordingsDirectory();
    // The window's own log is its standard error; the line carries "celsiva: ".
    config.log = [](const std::string& line) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    };
    return config;
}

wxString RecordingFailureText(const RecordingFailure& failure) {
    return wxString::FromUTF8("Nie udało się zapisać nagrania pomiarów\n") + wxString::FromUTF8(failure.path) + "\n" +
           wxString::FromUTF8(failure.reason) + wxString::FromUTF8("\nPomiary trwają dalej.");
}

void ConfigureProcessRecording(const Recording::Config& config) { Engine::Instance().SetRecording(config); }

void SetProcessRecordingEnabled(bool on) { Engine::Instance().SetRecordingEnabled(on); }

Recording* ProcessRecording() { return Engine::Instance().CurrentRecording(); }

void FinishRecording() {
    s_exiting = true;
    Engine::Instance().FinishRecording();
}

void RecordingStartLink() { Engine::Instance().StartRecordingLink(); }

void RecordReading(int row) {
    ResultsGridTable* const model = ResultsModel();
    if (model == nullptr) return;
    Reading reading;
    std::string cell;
    for (int k = 0; k < model->GetNumberCols() && k < kFieldCount; ++k) {
        cell.clear();
        model->AppendCellBytes(row, k, cell);
        reading.cells[static_cast<std::size_t>(k)] = cell;
    }
    Engine::Instance().RecordReading(reading);
}

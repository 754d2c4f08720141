#include "data/recording_ui.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <wx/app.h>
#include <wx/module.h>
#include <wx/grid.h>

#include "app/message_boxes.h"
#include "app/shared_state.h"
#include "data/results_grid_table.h"

namespace {

// Closing the window is not held up: the queue is written and synced after
// the window is gone, on the way out of the process, and not for longer than this.
constexpr int kExitWaitMs = 1500;

std::atomic<bool> s_exiting{false};
// Held while a failure is handed to the GUI thread, and while the toolkit
// starts to shut down, so that no hand-over reaches an application object
// being destroyed.
std::mutex s_reportMutex;
bool s_enabled = true;

void ShowFailureBox(const RecordingFailure& failure) { ShowErrorBox(RecordingFailureText(failure)); }

// Called on the writer thread: the box comes up on the GUI thread, outside
// the drain that stored the reading.
void ReportFailure(const RecordingFailure& failure) {
    std::lock_guard<std::mutex> lock(s_reportMutex);
    if (s_exiting.load() || wxTheApp == nullptr) return;
    wxTheApp->CallAfter([failure] {
        if (!s_exiting.load()) ShowFailureBox(failure);
    });
}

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

struct ProcessState {
    Recording* recording = nullptr;
    bool haveConfig = false;
    Recording::Config config;
    // At the end of the process: write and sync what is still queued.
    ~ProcessState() { Finish(); }
    void Finish() {
        s_exiting = true;
        // A writer that does not finish in time keeps its object (and the
        // process exits under it).
        if (recording != nullptr && recording->Close(kExitWaitMs)) delete recording;
        recording = nullptr;
    }
};

ProcessState& State() {
    static ProcessState state;
    return state;
}

}  // namespace

Recording::Config DefaultRecordingConfig() {
    Recording::Config config;
    config.dir = RecordingsDirectory();
    config.onFailure = ReportFailure;
    return config;
}

wxString RecordingFailureText(const RecordingFailure& failure) {
    return wxString::FromUTF8("Nie udało się zapisać nagrania pomiarów\n") + wxString::FromUTF8(failure.path) + "\n" +
           wxString::FromUTF8(failure.reason) + wxString::FromUTF8("\nPomiary trwają dalej.");
}

void ConfigureProcessRecording(const Recording::Config& config) {
    ProcessState& state = State();
    if (state.recording != nullptr) {
        state.recording->Close(-1);
        delete state.recording;
        state.recording = nullptr;
    }
    state.config = config;
    if (!state.config.onFailure) state.config.onFailure = ReportFailure;
    state.haveConfig = true;
}

void SetProcessRecordingEnabled(bool on) { s_enabled = on; }

Recording* ProcessRecording() { return State().recording; }

void FinishRecording() { State().Finish(); }

void RecordingStartLink() {
    if (!s_enabled) return;
    ProcessState& state = State();
    if (state.recording == nullptr)
        state.recording = new Recording(state.haveConfig ? state.config : DefaultRecordingConfig());
    state.recording->StartLink();
}

void RecordReading(int row) {
    if (!s_enabled) return;
    Recording* const recording = State().recording;
    ResultsGridTable* const model = ResultsModel();
    if (recording == nullptr || model == nullptr) return;
    static std::string bytes;
    bytes.clear();
    const int cols = model->GetNumberCols();
    for (int k = 0; k < cols; ++k) {
        model->AppendCellBytes(row, k, bytes);
        bytes += ';';
    }
    recording->Append(bytes.data(), bytes.size());
}

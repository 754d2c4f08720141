// The program itself, for tests that must kill it: the real application
// object and window, which presses the search tool once it is up. Point it at
// the simulator with CELSIVA_COM_DIR and at a recordings directory with
// XDG_DATA_HOME.
#include <wx/toolbar.h>

#include "app/celsiva_app.h"
#include "app/celsiva_frame.h"
#include "app/shared_state.h"
#include "ui/gui_frame.h"

namespace {

class DriverApp : public CelsivaApp {
public:
    bool OnInit() override {
        if (!CelsivaApp::OnInit()) return false;
        CallAfter([this] {
            auto* frame = dynamic_cast<CelsivaFrame*>(GetTopWindow());
            if (frame == nullptr) return;
            wxCommandEvent ev(wxEVT_COMMAND_TOOL_CLICKED, kSearchToolId);
            ev.SetEventObject(frame->MainToolbar());
            frame->GetEventHandler()->ProcessEvent(ev);
        });
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP(DriverApp);

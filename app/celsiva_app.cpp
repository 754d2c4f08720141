#include "app/celsiva_app.h"

#include "app/celsiva_frame.h"
#include "app/icon.h"
#include "app/ui_locale.h"

bool CelsivaApp::OnInit() {
    UseUserLanguage();
    CelsivaFrame* frame = new CelsivaFrame(nullptr);
    frame->SetIcons(CelsivaIcons());
    frame->Show(true);
    // A bare X server without a window manager never activates the frame; the
    // start-up work must happen anyway (it runs only once either way).
    frame->DoStartupWork();
    return true;
}

#pragma once

#include <wx/app.h>

class CelsivaApp : public wxApp {
public:
    // Does not call wxApp::OnInit: the program reads no command line.
    bool OnInit() override;
};


// The program's own message boxes that more than one command shows.
#pragma once

#include <wx/string.h>

// The error box: text, caption "BŁĄD", one OK button.
void ShowErrorBox(const wxString& text);

// Whether a save may write to path, its file dialog having confirmed the name
// chosen: yes when path is that name (the dialog asked about replacing it),
// when nothing is there, or when the user says a file there may be replaced.
// Asked only for a name the program changed (an extension added or changed).
bool MayWriteTo(const wxString& path, const wxString& chosen);

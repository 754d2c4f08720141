// The program's own message boxes that more than one command shows.
#pragma once

#include <wx/string.h>

// The error box: text, caption "BŁĄD", one OK button.
void ShowErrorBox(const wxString& text);

// Before a save writes to path under a name its file dialog did not confirm
// (an extension the program added or changed), asks whether an existing file
// there may be replaced. True when nothing is there or the user said yes.
bool MayReplaceFile(const wxString& path);

/*
 * Modal boxes that hold the caller until they are answered: one reports an error, the other turns
 * a yes/no question about an existing file into permission to write.
 */
#include "app/message_boxes.h"

#include <wx/filename.h>
#include <wx/msgdlg.h>

void ShowErrorBox(const wxString& text) {
    wxMessageDialog box(nullptr, text, wxString::FromUTF8("BŁĄD"), wxOK | wxICON_ERROR);
    box.ShowModal();
}

bool MayWriteTo(const wxString& path, const wxString& chosen) {
    if (path == chosen) return true;
    // A directory of that name is not replaced either; the write says why.
    if (!wxFileName::Exists(path, wxFILE_EXISTS_ANY | wxFILE_EXISTS_NO_FOLLOW) || wxFileName::DirExists(path))
        return true;
    // No is the default button, and any answer but Yes leaves the file as it is.
    wxMessageDialog question(nullptr, wxString::FromUTF8("Plik już istnieje:\n") + path + wxString::FromUTF8("\nCzy go zastąpić?"),
                             "Pytanie", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    return question.ShowModal() == wxID_YES;
}

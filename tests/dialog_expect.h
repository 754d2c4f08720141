// wxTEST_DIALOG expectations for the program's message boxes and its native
// (GTK) file and directory dialogs.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include "app/shared_state.h"
#include "gui_harness.h"

// A message box with exactly this text, caption and style, answered with id.
class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
public:
    ExpectMessage(const wxString& text, const wxString& caption, long style, int id)
        : m_text(text), m_caption(caption), m_style(style), m_id(id) {}
    // Only the text's beginning is checked (for texts that name a path and a reason).
    ExpectMessage Prefix() const {
        ExpectMessage e(*this);
        e.m_prefixOnly = true;
        return e;
    }

protected:
    int OnInvoked(wxMessageDialog* dlg) const override {
        if (m_prefixOnly)
            EXPECT_TRUE(dlg->GetMessage().StartsWith(m_text)) << dlg->GetMessage().utf8_string();
        else
            EXPECT_EQ(dlg->GetMessage(), m_text);
        EXPECT_EQ(dlg->GetCaption(), m_caption);
        EXPECT_EQ(dlg->GetMessageDialogStyle() & ~wxCENTRE, m_style);
        lastMessage = dlg->GetMessage();
        return m_id;
    }

private:
    wxString m_text, m_caption;
    long m_style;
    int m_id;
    bool m_prefixOnly = false;

public:
    inline static wxString lastMessage;
};

// The native (GTK) dialogs take a chosen path only as the user would: the
// chooser loads folders in the background, and the directory dialog reads its
// result when accepted. These helpers wait for that.
// The folder a native chooser shows. Its toolkit is already loaded in the
// process; its functions are looked up there rather than compiled against.
inline wxString ChooserFolder(wxDialog* dlg) {
    using GetFolder = char* (*)(void*);
    using Free = void (*)(void*);
    static const auto getFolder = reinterpret_cast<GetFolder>(dlsym(RTLD_DEFAULT, "gtk_file_chooser_get_current_folder"));
    static const auto freeText = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "g_free"));
    if (getFolder == nullptr || freeText == nullptr) {
        ADD_FAILURE() << "no native file chooser in this process";
        return wxString();
    }
    char* folder = nullptr;
    PumpUntil([&] { return (folder = getFolder(dlg->m_widget)) != nullptr; }, 2000);
    const wxString result = folder != nullptr ? wxString::FromUTF8(folder) : wxString();
    freeText(folder);
    return result;
}

inline void ChooseFile(wxFileDialog* dlg, const wxString& path) {
    // The chooser may drop a selection made while it is still loading the
    // folder, so it is made again until it holds.
    int tries = 0;
    EXPECT_TRUE(PumpUntil(
        [&] {
            if (tries++ % 50 == 0) dlg->SetPath(path);
            return dlg->GetPath() == path;
        },
        5000))
        << dlg->GetPath().utf8_string();
}

inline void AcceptDirectory(wxDirDialog* dlg, const wxString& path) {
    dlg->SetPath(path);
    EXPECT_TRUE(PumpUntil([&] { dlg->GTKOnAccept(); return dlg->GetPath() == path; }, 3000))
        << dlg->GetPath().utf8_string();
}

class ExpectDir : public wxExpectModalBase<wxDirDialog, ExpectDir> {
public:
    ExpectDir(const wxString& offered, const wxString& choose, int id) : m_offered(offered), m_choose(choose), m_id(id) {}

protected:
    int OnInvoked(wxDirDialog* dlg) const override {
        EXPECT_EQ(dlg->GetMessage(), wxString::FromUTF8("Wybór katalogu do zapisu\ndanych pliku z buforu"));
        EXPECT_EQ(wxGetTopLevelParent(dlg->GetParent()), wxGetTopLevelParent(g_tablePage));
        EXPECT_EQ(dlg->GetWindowStyle() & (wxDD_NEW_DIR_BUTTON | wxDD_DIR_MUST_EXIST | wxDD_CHANGE_DIR), 0);
        EXPECT_EQ(ChooserFolder(dlg), m_offered);
        if (m_id == wxID_OK) AcceptDirectory(dlg, m_choose);
        return m_id;
    }

private:
    wxString m_offered, m_choose;
    int m_id;
};

class ExpectFile : public wxExpectModalBase<wxFileDialog, ExpectFile> {
public:
    ExpectFile(bool save, const wxString& offeredDir, const wxString& choose, int id)
        : m_save(save), m_offeredDir(offeredDir), m_choose(choose), m_id(id) {}

protected:
    int OnInvoked(wxFileDialog* dlg) const override {
        EXPECT_EQ(dlg->GetMessage(), wxString::FromUTF8(m_save ? "Zapis pomiarów w formacie pliku tekstowego na dysk"
                                                               : "Wybór pliku do odczytu"));
        EXPECT_EQ(wxGetTopLevelParent(dlg->GetParent()), wxGetTopLevelParent(g_tablePage));
        // The save dialog also offers the two spreadsheet types, after the measurement file.
        EXPECT_EQ(dlg->GetWildcard(),
                  m_save ? wxString::FromUTF8("format TXT (*.txt)|*.txt|CSV (*.csv)|*.csv|"
                                              "CSV – średniki, przecinek dziesiętny (*.csv)|*.csv")
                         : wxString("format TXT (*.txt)|*.txt"));
        EXPECT_EQ(dlg->GetFilterIndex(), 0);
        EXPECT_EQ(dlg->GetWindowStyle() & (wxFD_SAVE | wxFD_OPEN | wxFD_OVERWRITE_PROMPT),
                  m_save ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : wxFD_OPEN);
        EXPECT_EQ(ChooserFolder(dlg), m_offeredDir);
        // The save dialog gives the offered name the filter's extension.
        EXPECT_EQ(dlg->GetFilename(), m_save ? "Celsiva_pomiary.txt" : "Celsiva_pomiary");
        if (m_id == wxID_OK) ChooseFile(dlg, m_choose);
        return m_id;
    }

private:
    bool m_save;
    wxString m_offeredDir, m_choose;
    int m_id;
};


// Sets or clears the immutable attribute (needs root and a file system that has it).
inline bool SetImmutable(const wxString& path, bool on) {
    const int fd = ::open(path.fn_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}


#include "app/icon.h"

#include <wx/icon.h>

// Both images are drawn by tools/make_icons.py.
#include "app/celsiva_icon_16.xpm"
#include "app/celsiva_icon_32.xpm"

wxIconBundle CelsivaIcons() {
    wxIconBundle icons;
    icons.AddIcon(wxIcon(celsiva_icon_32_xpm));
    icons.AddIcon(wxIcon(celsiva_icon_16_xpm));
    return icons;
}

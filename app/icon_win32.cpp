#include "app/icon.h"

#include <wx/icon.h>
#include <wx/msw/private.h>

// The program's icon resource (celsiva.rc), in every size it holds.
wxIconBundle CelsivaIcons() { return wxIconBundle("aaaa", wxGetInstance()); }

#pragma once

#include <wx/iconbndl.h>

// The program's icon (32 x 32 and 16 x 16), compiled into the program.
wxIconBundle CelsivaIcons();

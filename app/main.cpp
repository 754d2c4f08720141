/*
 * Supplies the program's entry point, which creates and runs a CelsivaApp.
 */
#include "app/celsiva_app.h"

wxIMPLEMENT_APP(CelsivaApp);

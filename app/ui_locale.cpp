#include "app/ui_locale.h"

#include <clocale>

#include <wx/translation.h>
#include <wx/uilocale.h>

void UseUserLanguage() {
    // False under a locale the system does not have: the texts stay English.
    wxUILocale::UseDefault();
    // The program's own number handling (printf, strtod, wxString::Format
    // and ToDouble behind them) must not take a decimal comma from the user's
    // locale: measurement files, CSV, the chart's scale and the configuration
    // are the same under every language. The Polish decimal comma the alarm
    // dialog offers is its own.
    std::setlocale(LC_NUMERIC, "C");
    auto* translations = new wxTranslations;
    wxTranslations::Set(translations);  // owns it; replaces any earlier one
    translations->AddStdCatalog();      // "wxstd": the stock items' texts
}

// Link, table and file routines. No data of its own: callers make a short-lived
// instance and call one routine; all state is the shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <wx/string.h>

class ObslugaUART {
public:
    virtual ~ObslugaUART() {}

    // Turns the first complete reply in bytes[0, count) into the row at the
    // measurement counter. True when a reply was stored; *consumed (if given)
    // then tells how many bytes the reply used, up to and including its end mark.
    // (app/reading_into_table.cpp)
    bool ParseReply(const unsigned char* bytes, std::uint32_t count, std::size_t* consumed = nullptr);

    // Results table (app/results_table.cpp).
    void ClearResults();
    void ResetResults();

    // Measurement file (app/measurement_file_ui.cpp).
    void SaveMeasurementFile(const wxString& directory);
    void OpenMeasurementFile(const wxString& directory);
    void LoadMeasurementFile(const wxString& path);
};

/*
 * Resolves the MQTT and web server libraries' functions at run time and hands them out as tables
 * of typed pointers. A Load call reaches a function-local static, whose first use opens the
 * library and fills its table symbol by symbol; later calls get the same result, a failure
 * included, so nothing is retried. Mhd and Mosquitto return the table without reporting failure,
 * so a successful Load must come first.
 */
#include "outputs/output_libraries.h"

#include "platform/shared_library.h"

namespace {

template <typename Functions>
struct Loaded {
    SharedLibrary library;
    Functions functions;
    std::string why;
    bool ok = false;
};

// Does nothing once *ok is false, so after a failed open or lookup the remaining slots stay null
// and why keeps the first error.
template <typename T>
void Bind(const SharedLibrary& library, T& slot, const char* symbol, std::string* why, bool* ok) {
    if (!*ok) return;
    void* const address = library.Symbol(symbol, why);
    if (address == nullptr) {
        *ok = false;
        return;
    }
    slot = reinterpret_cast<T>(address);
}

// Opens soname and binds its functions (bind(loaded, &why) fills the table);
// never freed: the library stays open for the life of the process.
template <typename Functions, typename BindAll>
const Loaded<Functions>* OpenLibrary(const char* soname, BindAll bindAll) {
    auto* l = new Loaded<Functions>();
    std::string why;
    l->ok = l->library.Open(soname, &why);
    bindAll(*l, &why);
    if (!l->ok) l->why = std::string("nie można załadować biblioteki ") + soname + ": " + why;
    return l;
}

const Loaded<MhdFunctions>& MhdLoaded() {
    // C++ runs a local static's initialiser once even when threads race here; the others wait for
    // it to finish.
    static const Loaded<MhdFunctions>* const loaded =
        OpenLibrary<MhdFunctions>(CELSIVA_MICROHTTPD_SONAME, [](Loaded<MhdFunctions>& l, std::string* why) {
#define CELSIVA_BIND(name) Bind(l.library, l.functions.name, "MHD_" #name, why, &l.ok);
            CELSIVA_MHD_FUNCTIONS(CELSIVA_BIND)
#undef CELSIVA_BIND
        });
    return *loaded;
}

const Loaded<MosquittoFunctions>& MosquittoLoaded() {
    static const Loaded<MosquittoFunctions>* const loaded =
        OpenLibrary<MosquittoFunctions>(CELSIVA_MOSQUITTO_SONAME, [](Loaded<MosquittoFunctions>& l, std::string* why) {
#define CELSIVA_BIND(name) Bind(l.library, l.functions.name, "mosquitto_" #name, why, &l.ok);
            CELSIVA_MOSQUITTO_FUNCTIONS(CELSIVA_BIND)
#undef CELSIVA_BIND
            Bind(l.library, l.functions.new_client, "mosquitto_new", why, &l.ok);
            // Runs inside the static's initialiser, so the library is initialised once, before a
            // caller can get the table.
            if (l.ok) l.functions.lib_init();
        });
    return *loaded;
}

}  // namespace

const MhdFunctions* LoadMhd(std::string* why) {
    const Loaded<MhdFunctions>& l = MhdLoaded();
    if (!l.ok) *why = l.why;
    return l.ok ? &l.functions : nullptr;
}

const MosquittoFunctions* LoadMosquitto(std::string* why) {
    const Loaded<MosquittoFunctions>& l = MosquittoLoaded();
    if (!l.ok) *why = l.why;
    return l.ok ? &l.functions : nullptr;
}

const MhdFunctions& Mhd() { return MhdLoaded().functions; }
const MosquittoFunctions& Mosquitto() { return MosquittoLoaded().functions; }

// Which device path each COM number stands for.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/os_layer.h"

namespace {

// Changes CELSIVA_COM_DIR for one scope; the destructor puts the earlier state back, so no case
// affects the next.
class ComDirEnv {
public:
    explicit ComDirEnv(const char* value) {
        const char* old = std::getenv("CELSIVA_COM_DIR");
        had_ = old != nullptr;
        // Copied because the setenv or unsetenv below may invalidate the pointer getenv returned.
        if (old) old_ = old;
        // The final 1 overwrites an existing value; an empty string is still set here, and only
        // nullptr removes the variable.
        if (value) setenv("CELSIVA_COM_DIR", value, 1);
        else unsetenv("CELSIVA_COM_DIR");
    }
    ~ComDirEnv() {
        if (had_) setenv("CELSIVA_COM_DIR", old_.c_str(), 1);
        else unsetenv("CELSIVA_COM_DIR");
    }

private:
    // Tells a variable that was unset from one that was set but empty, since old_ is empty in both
    // cases.
    bool had_ = false;
    std::string old_;
};

struct MappingCase {
    const char* comDir;  // nullptr: variable not set
    int com;
    const char* path;    // "" = no device
};

// Without a directory, numbering restarts at each range: COM33 is ttyUSB0, COM96 is ttyUSB63 and
// COM97 is ttyACM0. With one, 1 to 255 all map.
TEST(ComDevicePath, MapsEveryRangeAndItsEdges) {
    const MappingCase cases[] = {
        {nullptr, -1, ""},
        {nullptr, 0, ""},
        {nullptr, 1, "/dev/ttyS0"},
        {nullptr, 2, "/dev/ttyS1"},
        {nullptr, 32, "/dev/ttyS31"},
        {nullptr, 33, "/dev/ttyUSB0"},
        {nullptr, 34, "/dev/ttyUSB1"},
        {nullptr, 96, "/dev/ttyUSB63"},
        {nullptr, 97, "/dev/ttyACM0"},
        {nullptr, 160, "/dev/ttyACM63"},
        {nullptr, 161, ""},
        {nullptr, 254, ""},
        {nullptr, 255, ""},
        {nullptr, 256, ""},
        // An empty variable counts as not set.
        {"", 1, "/dev/ttyS0"},
        {"", 33, "/dev/ttyUSB0"},
        {"/tmp/sim", 0, ""},
        {"/tmp/sim", 1, "/tmp/sim/COM1"},
        {"/tmp/sim", 10, "/tmp/sim/COM10"},
        {"/tmp/sim", 161, "/tmp/sim/COM161"},
        {"/tmp/sim", 254, "/tmp/sim/COM254"},
        {"/tmp/sim", 255, "/tmp/sim/COM255"},
        {"/tmp/sim", 256, ""},
        {"/tmp/sim/", 3, "/tmp/sim/COM3"},
    };
    for (const MappingCase& c : cases) {
        // Must stay a named object: a temporary would restore the variable before ComDevicePath is
        // called.
        ComDirEnv env(c.comDir);
        EXPECT_EQ(ComDevicePath(c.com), c.path)
            << "CELSIVA_COM_DIR=" << (c.comDir ? c.comDir : "(unset)") << " COM" << c.com;
    }
}

}  // namespace

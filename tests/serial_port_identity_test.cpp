// Finding a USB serial adapter again by its identity, on fixture directories
// laid out like sysfs and /dev (no hardware needed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/device_id.h"
#include "platform/os_layer.h"

namespace {

// A throw-away tree with a "sys" and a "dev" root.
class Fixture {
public:
    Fixture() {
        char tmpl[] = "/tmp/celsiva-identity-XXXXXX";
        root_ = mkdtemp(tmpl);
        Dir("sys/class/tty");
        Dir("dev/serial/by-id");
    }
    ~Fixture() { std::filesystem::remove_all(root_); }
    std::string Sys() const { return root_ + "/sys"; }
    std::string Dev() const { return root_ + "/dev"; }

    void Dir(const std::string& rel) { std::filesystem::create_directories(root_ + "/" + rel); }
    void File(const std::string& rel, const std::string& text) {
        const std::string path = root_ + "/" + rel;
        Dir(rel.substr(0, rel.rfind('/')));
        std::ofstream(path) << text;
    }
    void Link(const std::string& rel, const std::string& target) {
        const std::string path = root_ + "/" + rel;
        Dir(rel.substr(0, rel.rfind('/')));
        unlink(path.c_str());
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }
    void Remove(const std::string& rel) { std::filesystem::remove_all(root_ + "/" + rel); }

    // A USB device with one serial interface whose tty is `tty`, as the
    // kernel shows it: the tty's device link leads into the interface below
    // the USB device, which carries idVendor, idProduct and (maybe) serial.
    void UsbAdapter(const std::string& usbPath, const std::string& tty, const std::string& vendor,
                    const std::string& product, const std::string& serial) {
        const std::string dev = "sys/devices/pci0000:00/" + usbPath;
        File(dev + "/idVendor", vendor + "\n");
        File(dev + "/idProduct", product + "\n");
        if (!serial.empty()) File(dev + "/serial", serial + "\n");
        const std::string port = dev + "/" + usbPath.substr(usbPath.rfind('/') + 1) + ":1.0/" + tty;
        Dir(port + "/tty/" + tty);
        Link("sys/class/tty/" + tty, "../../devices/pci0000:00/" + usbPath + "/" +
                                         usbPath.substr(usbPath.rfind('/') + 1) + ":1.0/" + tty + "/tty/" + tty);
        Link(port + "/tty/" + tty + "/device", "../../../" + tty);
        File("dev/" + tty, "");
    }
    // An on-board UART: no USB device above it.
    void Uart(const std::string& tty) {
        const std::string dev = "sys/devices/platform/serial8250/tty/" + tty;
        Dir(dev);
        Link("sys/class/tty/" + tty, "../../devices/platform/serial8250/tty/" + tty);
        Link(dev + "/device", "../../../serial8250");
        File("dev/" + tty, "");
    }

private:
    std::string root_;
};

TEST(PortIdentity, AdapterIsIdentifiedAndFoundUnderItsNewNode) {
    struct Case {
        const char* what;
        bool byId;              // udev made a by-id link
        std::string serial;     // the adapter's USB serial ("" none)
        bool twin;              // a second adapter of the same kind stays plugged in
        std::string backAt;     // USB socket it is replugged into ("" left out)
        std::string expectNode; // where the lookup finds it afterwards, relative to dev ("" not found)
    };
    const std::string byId = "usb-Celsiva_Sim_A1B2-if00-port0";
    const Case cases[] = {
        {"by-id link", true, "A1B2", false, "usb1/1-3", "serial/by-id/" + byId},
        {"sysfs identity only", false, "A1B2", false, "usb1/1-3", "ttyUSB1"},
        {"twin told apart by its serial", false, "A1B2", true, "usb1/1-3", "ttyUSB1"},
        {"no serial, same socket", false, "", false, "usb1/1-1", "ttyUSB1"},
        {"no serial, same socket, twin elsewhere", false, "", true, "usb1/1-1", "ttyUSB1"},
        {"no serial, another socket", false, "", false, "usb1/1-3", ""},
        {"no serial, gone, only the twin is left", false, "", true, "", ""},
        {"unplugged and not back", true, "A1B2", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.UsbAdapter("usb1/1-1", "ttyUSB0", "0403", "6001", c.serial);
        if (c.twin) f.UsbAdapter("usb1/1-2", "ttyUSB2", "0403", "6001", c.serial.empty() ? "" : "Z9");
        if (c.byId) f.Link("dev/serial/by-id/" + byId, "../../ttyUSB0");

        const PortIdentity id = IdentifyPort(f.Dev() + "/ttyUSB0", f.Sys(), f.Dev());
        EXPECT_TRUE(id.Known());
        EXPECT_EQ(id.byId, c.byId ? byId : "");
        EXPECT_EQ(id.vendor, "0403");
        EXPECT_EQ(id.product, "6001");
        EXPECT_EQ(id.serial, c.serial);

        // Unplugged: the node, its sysfs entry and its by-id link go.
        f.Remove("dev/ttyUSB0");
        f.Remove("sys/class/tty/ttyUSB0");
        f.Remove("sys/devices/pci0000:00/usb1/1-1");
        f.Remove("dev/serial/by-id/" + byId);
        EXPECT_EQ(FindPortNode(id, f.Sys(), f.Dev()), "");
        if (!c.backAt.empty()) {
            f.UsbAdapter(c.backAt, "ttyUSB1", "0403", "6001", c.serial);
            if (c.byId) f.Link("dev/serial/by-id/" + byId, "../../ttyUSB1");
        }
        const std::string found = FindPortNode(id, f.Sys(), f.Dev());
        EXPECT_EQ(found, c.expectNode.empty() ? "" : f.Dev() + "/" + c.expectNode);
        if (!found.empty()) {
            char* real = realpath(found.c_str(), nullptr);
            ASSERT_NE(real, nullptr);
            EXPECT_EQ(std::string(real), f.Dev() + "/ttyUSB1");
            std::free(real);
        }
    }
}

TEST(PortIdentity, WhatIsNoAdapterHasNoIdentity) {
    Fixture f;
    f.Uart("ttyS0");
    f.UsbAdapter("usb1/1-1", "ttyUSB0", "0403", "6001", "A1B2");
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"on-board UART", f.Dev() + "/ttyS0"},
        {"missing node", f.Dev() + "/ttyUSB7"},
        {"empty path", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PortIdentity id = IdentifyPort(c.path, f.Sys(), f.Dev());
        EXPECT_FALSE(id.Known());
        EXPECT_EQ(FindPortNode(id, f.Sys(), f.Dev()), "");
    }
}

// A port named by a link elsewhere (a COMn link to the node) is the same
// device and has the same identity.
TEST(PortIdentity, LinkToTheNodeHasTheNodesIdentity) {
    Fixture f;
    f.UsbAdapter("usb1/1-1", "ttyUSB0", "10c4", "ea60", "0001");
    f.Link("com/COM33", f.Dev() + "/ttyUSB0");
    const PortIdentity id = IdentifyPort(f.Dev() + "/../com/COM33", f.Sys(), f.Dev());
    EXPECT_EQ(id.vendor, "10c4");
    EXPECT_EQ(id.product, "ea60");
    EXPECT_EQ(id.serial, "0001");
    EXPECT_EQ(FindPortNode(id, f.Sys(), f.Dev()), f.Dev() + "/ttyUSB0");
}

// A node or a by-id link that comes or goes changes the stamp of the device
// directories; while nothing comes or goes, the stamp stays, and is settled
// once the last change is old.
TEST(PortIdentity, DeviceDirsStampChangesWhenAnAdapterComesOrGoes) {
    Fixture f;
    f.UsbAdapter("usb1/1-1", "ttyUSB0", "0403", "6001", "A1B2");
    // Both directories as if last changed a minute ago.
    const auto age = [&] {
        const timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        for (const std::string& dir : {f.Dev(), f.Dev() + "/serial/by-id"}) utimensat(AT_FDCWD, dir.c_str(), old, 0);
    };
    const struct {
        const char* what;
        std::function<void()> change;
        bool changes;
    } cases[] = {
        {"nothing", [] {}, false},
        {"a sysfs entry alone", [&] { f.Dir("sys/class/tty/ttyS9"); }, false},
        {"a new node", [&] { f.File("dev/ttyUSB1", ""); }, true},
        {"a node gone", [&] { f.Remove("dev/ttyUSB1"); }, true},
        {"a by-id link", [&] { f.Link("dev/serial/by-id/usb-x", "../../ttyUSB0"); }, true},
        {"a by-id link gone", [&] { f.Remove("dev/serial/by-id/usb-x"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        age();
        const DeviceDirsStamp before = StampDeviceDirs(f.Dev());
        EXPECT_TRUE(before.settled);
        c.change();
        const DeviceDirsStamp after = StampDeviceDirs(f.Dev());
        EXPECT_EQ(!(after == before), c.changes);
        EXPECT_EQ(after.settled, !c.changes);
    }
}

}  // namespace

// The default name of a thermometer: its adapter's USB serial number, else
// the host and the port, lower case; never the same for two ports.
TEST(PortIdentity, DefaultDeviceNameIsTheSerialElseHostAndPort) {
    Fixture f;
    f.UsbAdapter("usb1/1-1", "ttyUSB0", "0403", "6001", "A50285BI");
    f.UsbAdapter("usb1/1-2", "ttyUSB1", "1a86", "7523", "");
    f.Uart("ttyS0");
    f.Link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
    const struct {
        std::string port;
        std::string name;
        std::string serial;
    } cases[] = {
        {f.Dev() + "/ttyUSB0", "a50285bi", "A50285BI"},
        {f.Dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "a50285bi", "A50285BI"},
        {f.Dev() + "/ttyUSB1", "lab-pi-ttyusb1", ""},
        {f.Dev() + "/ttyS0", "lab-pi-ttys0", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DefaultDeviceName(c.port, "Lab-Pi", f.Sys(), f.Dev()), c.name) << c.port;
        EXPECT_EQ(AdapterSerial(c.port, f.Sys(), f.Dev()), c.serial) << c.port;
    }
    EXPECT_EQ(HostName().find('.'), std::string::npos);
    EXPECT_FALSE(HostName().empty());
}

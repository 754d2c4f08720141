// A USB serial adapter as the kernel and udev lay it out, in fake sysfs and
// /dev roots under a directory of the test's (the link reads them when
// CELSIVA_SYSFS_ROOT and CELSIVA_DEV_ROOT name them): its USB device with
// vendor, product and serial, its tty entry, the node and its by-id link.
// The tests play udev: Plug() when the adapter appears as ttyUSBn on a pty
// node, Unplug() when it goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

class FakeUsbAdapter {
public:
    explicit FakeUsbAdapter(const std::filesystem::path& root)
        : sys_(root / "sys"), dev_(root / "dev"), usb_(sys_ / "devices/pci0000:00/usb1/1-1") {}

    std::string SysRoot() const { return sys_.string(); }
    std::string DevRoot() const { return dev_.string(); }
    // The adapter's /dev/serial/by-id link (under the fake /dev).
    std::string ById() const { return (dev_ / "serial/by-id" / kById).string(); }

    // The adapter's tty `name` (ttyUSB0) appears, its node under the fake /dev pointing at `node`.
    void Plug(const std::string& name, const std::string& node) const {
        namespace fs = std::filesystem;
        fs::create_directories(usb_ / ("1-1:1.0/" + name + "/tty/" + name));
        std::ofstream(usb_ / "idVendor") << "0403\n";
        std::ofstream(usb_ / "idProduct") << "6001\n";
        std::ofstream(usb_ / "serial") << "0001\n";
        fs::create_directories(sys_ / "class/tty");
        fs::create_symlink("../../devices/pci0000:00/usb1/1-1/1-1:1.0/" + name + "/tty/" + name,
                           sys_ / "class/tty" / name);
        fs::create_symlink("../../../" + name, usb_ / ("1-1:1.0/" + name + "/tty/" + name + "/device"));
        fs::create_directories(dev_ / "serial/by-id");
        fs::create_symlink(node, dev_ / name);
        fs::create_symlink("../../" + name, dev_ / "serial/by-id" / kById);
    }
    void Unplug(const std::string& name) const {
        namespace fs = std::filesystem;
        fs::remove(dev_ / "serial/by-id" / kById);
        fs::remove(dev_ / name);
        fs::remove(sys_ / "class/tty" / name);
        fs::remove_all(usb_ / ("1-1:1.0/" + name));
    }

private:
    static constexpr const char* kById = "usb-Celsiva_Sim_0001-if00-port0";
    std::filesystem::path sys_, dev_, usb_;
};

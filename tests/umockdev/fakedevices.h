#pragma once
// Emulated sysfs trees and device nodes for the Linux backend tests, on top of umockdev.
// Every test builds its own testbed before any udev monitor exists.

// Before any Qt header: GLib names struct members "signals", a Qt keyword macro.
#include <umockdev.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

namespace fake {

inline const QString kXhci = QStringLiteral("/devices/pci0000:00/0000:00:14.0");

// One camera: a USB device with a HID interface (hidraw), a UVC function (capture node and
// metadata node) and an audio card.
struct Camera {
    QString hub = QStringLiteral("usb2"); // parent hub's kernel name (a root hub here)
    QString devpath = QStringLiteral("1");
    QString pid = QStringLiteral("4068");
    QString product = QStringLiteral("Lumo K4");
    QString serial = QStringLiteral("SN-A1");
    QString speed = QStringLiteral("5000");
    QString bcdDevice = QStringLiteral("0102");
    int hidraw = 0;
    int hidInstance = 0; // number of the hid device ("0003:3F5B:4068.0001"); 0 = hidraw + 1
    int video = 0; // capture node; the metadata node is video + 1
    int card = 1;
    bool portLink = false; // the device has a "port" link to its hub port

    QString name() const; // kernel name, "2-1"
    QString syspath() const; // under /sys
    QString devicesPath() const; // under /devices, as umockdev wants it
    QString hidDevicePath() const;
    QString hidrawPath() const;
    QString videoPath(int node) const;
    QString cardPath() const;
    QString description() const; // umockdev text format, parents first
};

// The two root hubs of one xHCI controller: usb1 (USB 2.0) and usb2 (SuperSpeed).
QString rootHubs();

// Report descriptor with two vendor collections: usage pages 0xFF00 and 0xFF01.
QByteArray vendorReportDescriptor();

// State behind one emulated node, shared with umockdev's worker thread.
struct NodeState {
    std::mutex mutex;
    // hidraw
    QByteArray reportDescriptor;
    std::uint32_t bustype = 3;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    // V4L2
    std::uint32_t capabilities = 0;
    struct Control {
        int min, max, step, def, value;
    };
    QMap<std::uint32_t, Control> controls;
};

// A umockdev testbed plus the ioctl handlers attached to it. Destroying it removes the tree.
class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    UMockdevTestbed *tb() const { return m_tb; }
    bool add(const QString &description);
    // Creates a directory or a symbolic link inside the emulated /sys (path starts with /sys).
    bool mkdirs(const QString &sysPath);
    bool symlink(const QString &target, const QString &sysLinkPath);
    // Attaches an ioctl handler answering hidraw or V4L2 requests from state.
    bool attach(const QString &devnode, std::shared_ptr<NodeState> state);
    // Fake device end of a node: the pty master.
    int deviceFd(const QString &devnode) const;
    // Unplugs the camera: remove events child first, then the tree, so that its names and
    // node numbers can be used again.
    void unplug(const Camera &cam);

private:
    UMockdevTestbed *m_tb = nullptr;
    QList<UMockdevIoctlBase *> m_handlers;
    QList<std::shared_ptr<NodeState>> m_states;
};

// A camera ready for HID transfers on its hidraw node.
std::shared_ptr<NodeState> hidState(const Camera &cam);

} // namespace fake

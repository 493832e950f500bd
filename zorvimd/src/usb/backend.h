#pragma once
// The platform seam. Enumeration, the device monitor, the HID layer and the UVC layer sit on
// this interface; everything above it is the same code for every backend. Backends:
// os/linux (libudev, hidapi-hidraw, V4L2) and os/virtual (client of a device emulator).

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace usb {

// One physical USB device with the interfaces it owns, as interface records. The platform
// knows which USB device owns each interface, so no guessing by VID/PID happens above.
struct PlatformDevice {
    QJsonObject usb;        // USB device record: path, vid, pid, hardware_id, location, device_id,
                            // name, usb_speed, serial_number, pairing_key_0/1, children
    QList<QJsonObject> hid; // HID interface records (no location; device_id = vid:pid)
    QList<QJsonObject> uvc; // video capture interfaces
    QList<QJsonObject> uac; // audio functions
    // Differs each time the device is plugged again (0: the backend cannot tell). A device
    // that restarts between two enumerations keeps its paths; this tells it from one that stayed.
    quint64 instance = 0;
};

// One HID top-level collection: a node path may carry several usage pages.
struct HidCollection {
    QString path;
    quint16 usagePage = 0;
};

// An open HID node. Used by one thread at a time.
class HidHandle {
public:
    virtual ~HidHandle() = default;
    // Bytes written (> 0) or <= 0 on failure. data[0] is the report ID.
    virtual int write(const std::uint8_t *data, std::size_t length) = 0;
    // Writes the reports in order; answers how many of them, from the first, were written
    // (the count stops at the first failure). A platform may keep several in flight meanwhile.
    virtual int writeReports(const QList<QByteArray> &reports);
    // One input report: > 0 its length, 0 on timeout, < 0 on error.
    virtual int read(std::uint8_t *buffer, std::size_t length, int timeoutMs) = 0;
    // Identifies the physical device behind the node, so that a reopen by path can tell a
    // reused node name from the same device.
    virtual QString identity() const = 0;
};

// Answer of one UVC control query; a field that is not supported stays unset.
struct UvcControl {
    bool hasValue = false;
    int value = 0;
    bool hasRange = false;
    int min = 0;
    int max = 0;
    int step = 0;
    bool hasDefault = false;
    int defaultValue = 0;
};

// An open UVC video node. Controls are named as V4L2 names them ("brightness",
// "white_balance_temperature", "white_balance_automatic", "zoom_absolute", ...).
class UvcHandle {
public:
    virtual ~UvcHandle() = default;
    virtual bool query(const QString &control, UvcControl &out) = 0;
    virtual bool set(const QString &control, int value) = 0;
};

class Backend : public QObject {
    Q_OBJECT
public:
    virtual QString name() const = 0;
    // Whether the platform can be reached at all (the virtual bus answered). A backend that
    // cannot be reached lists no devices, which must not pass for "nothing plugged in".
    virtual bool isAvailable() { return true; }
    // Why it cannot be reached, when there is more to say than that (empty otherwise).
    virtual QString unavailableReason() { return {}; }
    // Present devices of the given vendors (empty = all) with their interfaces.
    virtual QList<PlatformDevice> enumerate(const QStringList &vids) = 0;
    // Every HID collection of every vendor, in the platform's order.
    virtual QList<HidCollection> hidCollections() = 0;
    // nullptr when the node cannot be opened.
    virtual std::unique_ptr<HidHandle> hidOpen(const QString &path) = 0;
    virtual std::unique_ptr<UvcHandle> uvcOpen(const QString &path) = 0;
    // Starts hot-plug notifications (changed()); idempotent.
    virtual void startMonitoring() = 0;
    // What a diagnostics view shows of a USB device beyond its record (a PlatformDevice::usb
    // record of enumerate()). Keys, each absent when the platform cannot tell:
    //   "speed_mbps" (number, as Linux reports it: 1.5, 12, 480, 5000...), "manufacturer",
    //   "class_code" (bDeviceClass), "bcd_device" (4 hex digits), "parent_hub" (the hub's
    //   kernel name, "2-1" or "usb2"), "port_number", "depth" (0 = root hub),
    //   "max_power_ma".
    virtual QJsonObject usbDeviceFacts(const QJsonObject &usbRecord)
    {
        Q_UNUSED(usbRecord);
        return {};
    }

signals:
    // Something was plugged or unplugged: enumerate again. May be coalesced.
    void changed();

protected:
    using QObject::QObject;
};

// The virtual bus client when vbusPath is non-empty, else the real platform.
std::unique_ptr<Backend> makeBackend(const QString &vbusPath);

} // namespace usb

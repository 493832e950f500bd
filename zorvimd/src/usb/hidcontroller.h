#pragma once
// The single gateway to HID interfaces: a cache of the HID collections present (path and
// usage page), opening checks, and blocking report writes and timed report reads.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace usb {
class Backend;
class HidHandle;
} // namespace usb

namespace usb::hid {

struct InterfaceDesc {
    QString path;
    quint16 usagePage = 0;

    bool operator==(const InterfaceDesc &) const = default;
};

// An open connection to one collection. Used by one thread at a time; needsReopen may be set
// by a failing transfer while another thread checks it.
class HIDDevice {
public:
    // Opens at once; on failure the handle stays null and the next transfer tries again.
    // The backend is not owned and must outlive the device.
    HIDDevice(const InterfaceDesc &desc, usb::Backend &backend);
    ~HIDDevice();
    HIDDevice(const HIDDevice &) = delete;
    HIDDevice &operator=(const HIDDevice &) = delete;

    bool isOpen() const { return handle != nullptr; }

    std::unique_ptr<usb::HidHandle> handle;
    QString path;
    quint16 usagePage = 0;
    std::atomic<bool> needsReopen{true};

    // Backend the handle came from, and the identity of the physical device seen at the
    // first successful open: a reopen by path must reach the same device.
    usb::Backend *backend = nullptr;
    QString identity;
};

class Controller : public QObject {
    Q_OBJECT
public:
    // The backend is not owned and must outlive the controller.
    explicit Controller(usb::Backend &backend, QObject *parent = nullptr);
    ~Controller() override;

    // Refreshes the cache of every HID collection present.
    void enumerate();
    // Usage pages of the cached collections with this path (case-insensitive), cache order.
    QList<quint16> getUsagePages(const QString &path) const;
    // The collections with this path that can be opened; empty = unusable.
    QList<InterfaceDesc> open(const QString &path) const;
    bool canOpen(const InterfaceDesc &desc) const;

    // Blocking transfers. They throw std::runtime_error on failure (callers catch it) and
    // mark the device for reopening.
    int write(HIDDevice &device, const std::uint8_t *data, std::size_t length);
    int write(HIDDevice &device, const QByteArray &data);
    // The reports in order, as many in flight as the platform allows; answers how many, from
    // the first, were written. Throws only when the device cannot be opened.
    int writeReports(HIDDevice &device, const QList<QByteArray> &reports);
    QByteArray read(HIDDevice &device, int timeoutMs);

    usb::Backend &backend() const;

    class Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace usb::hid

/*
 * Opens HID collections by path through the backend and runs blocking writes and timed reads on
 * them, turning failures into std::runtime_error. Controller keeps a cache of path and usage-page
 * pairs: enumerate replaces it under an exclusive lock, and the lookups copy it under a shared
 * lock. HIDDevice holds the handle. Each transfer first calls ensureOpen, and a failed transfer
 * sets needsReopen so that the next one reopens the path. The new handle is kept only if its
 * identity matches the one recorded at the first successful open.
 */
#include "usb/hidcontroller.h"

#include "usb/backend.h"
#include "zorvimd/logging.h"

#include <QVector>

#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace usb::hid {

namespace {

const char kInvalidHandle[] = "Invalid HID device handle or device disconnected.";

// The path is cut to 25 characters and appended straight after the text, and the usage page is
// printed as four lowercase hex digits, so usage page 0xff00 ends the message with " at usage page
// 0xff00".
std::string transferError(const char *what, const HIDDevice &device)
{
    const QString text = QString::fromLatin1(what) + device.path.left(25) + QStringLiteral(" at usage page")
                         + QStringLiteral(" 0x") + QStringLiteral("%1").arg(device.usagePage, 4, 16, QLatin1Char('0'));
    return text.toStdString();
}

// Opens the device's path again unless its handle is usable. A node that now belongs to a
// different physical device (node names are reused after an unplug) is refused.
void ensureOpen(HIDDevice &device)
{
    if (device.handle && !device.needsReopen.load())
        return;
    // The old handle is dropped before the reopen, so the node is closed first, and the device is
    // left without a handle if the open or the identity check throws.
    device.handle.reset();
    std::unique_ptr<usb::HidHandle> handle = device.backend ? device.backend->hidOpen(device.path) : nullptr;
    if (!handle)
        throw std::runtime_error(kInvalidHandle);
    const QString identity = handle->identity();
    // The first successful open, here or in the constructor, fixes the identity that every later
    // reopen must match.
    if (device.identity.isEmpty()) {
        device.identity = identity;
    } else if (identity != device.identity) {
        qCWarning(lcHid) << "Refusing" << device.path << "- it now belongs to another device";
        throw std::runtime_error(kInvalidHandle);
    }
    device.handle = std::move(handle);
    // The flag is cleared only after the identity check passes, so a refused node keeps the device
    // closed and marked, and the next transfer tries again.
    device.needsReopen = false;
}

} // namespace

HIDDevice::HIDDevice(const InterfaceDesc &desc, usb::Backend &b)
    : path(desc.path), usagePage(desc.usagePage), backend(&b)
{
    handle = backend ? backend->hidOpen(path) : nullptr;
    if (!handle) {
        qCDebug(lcHid) << "Can't open device - usage page:" << usagePage;
        return;
    }
    // When the open fails, identity stays empty and needsReopen keeps its default of true, so the
    // first transfer goes through ensureOpen and adopts whatever identity it finds.
    identity = handle->identity();
    // Freshly opened: the first transfer uses this handle instead of opening again.
    needsReopen = false;
}

HIDDevice::~HIDDevice() = default;

class Controller::Impl {
public:
    struct HIDDeviceInfo {
        QString path;
        quint16 usagePage = 0;
    };

    explicit Impl(usb::Backend *b) : backend(b) {}

    // The copy is taken under a shared lock, so callers iterate without holding the lock while
    // enumerate may be replacing the cache.
    QVector<HIDDeviceInfo> snapshot() const
    {
        std::shared_lock lock(cacheLock);
        return cache;
    }

    usb::Backend *backend;
    mutable std::shared_mutex cacheLock;
    QVector<HIDDeviceInfo> cache;
};

Controller::Controller(usb::Backend &backend, QObject *parent)
    : QObject(parent), d(std::make_unique<Impl>(&backend))
{
}

Controller::~Controller() = default;

usb::Backend &Controller::backend() const
{
    return *d->backend;
}

void Controller::enumerate()
{
    // The backend is queried before the exclusive lock is taken, so readers are held up only while
    // the list is copied in. Without a backend, the cache ends up empty.
    const QList<usb::HidCollection> collections = d->backend ? d->backend->hidCollections() : QList<usb::HidCollection>{};
    std::unique_lock lock(d->cacheLock);
    d->cache.clear();
    d->cache.reserve(collections.size());
    for (const usb::HidCollection &c : collections)
        d->cache.append({c.path, c.usagePage});
}

QList<quint16> Controller::getUsagePages(const QString &path) const
{
    QList<quint16> pages;
    // Every matching entry is appended, so a path cached for several usage pages gives several
    // pages, and repeated pages are kept.
    for (const Impl::HIDDeviceInfo &info : d->snapshot()) {
        if (info.path.compare(path, Qt::CaseInsensitive) == 0)
            pages.append(info.usagePage);
    }
    return pages;
}

QList<InterfaceDesc> Controller::open(const QString &path) const
{
    QList<InterfaceDesc> result;
    for (const Impl::HIDDeviceInfo &info : d->snapshot()) {
        if (info.path.compare(path, Qt::CaseInsensitive) != 0)
            continue;
        // The handle from hidOpen is a temporary that is destroyed at the end of this expression.
        // The test open is therefore closed again at once, and the returned descriptors carry no
        // open handle.
        if (d->backend && d->backend->hidOpen(info.path))
            result.append({info.path, info.usagePage});
        else
            qCDebug(lcHid) << "Can't open device at usage page" << info.usagePage;
    }
    return result;
}

bool Controller::canOpen(const InterfaceDesc &desc) const
{
    // Building the device opens the collection, and its destructor closes it again when this call
    // returns.
    const HIDDevice device(desc, *d->backend);
    return device.isOpen();
}

int Controller::write(HIDDevice &device, const std::uint8_t *data, std::size_t length)
{
    ensureOpen(device);
    // Firmware-transfer packets (0xBB) come by the thousand: no line for them.
    if (length > 0 && data && data[0] != 0xBB)
        qCDebug(lcHid) << "Writing" << length << "bytes to" << device.path;
    // Only a positive count counts as success. A result of zero or below marks the device for
    // reopening and throws.
    const int written = device.handle->write(data, length);
    if (written > 0)
        return written;
    device.needsReopen = true;
    throw std::runtime_error(transferError("Unable to write to the device", device));
}

int Controller::write(HIDDevice &device, const QByteArray &data)
{
    return write(device, reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size()));
}

int Controller::writeReports(HIDDevice &device, const QList<QByteArray> &reports)
{
    ensureOpen(device);
    // A short count does not throw: the device is marked for reopening and the caller gets the
    // number written. For example, 3 of 5 reports returns 3.
    const int written = device.handle->writeReports(reports);
    if (written < reports.size()) {
        device.needsReopen = true;
        qCDebug(lcHid).noquote() << QString::fromStdString(transferError("Unable to write to the device", device))
                                 << "after" << written
                                 << "of" << reports.size() << "reports";
    }
    return written;
}

QByteArray Controller::read(HIDDevice &device, int timeoutMs)
{
    ensureOpen(device);
    // The read is capped at 1024 bytes, and on success the buffer is cut down to the number of
    // bytes actually read.
    QByteArray buffer(1024, '\0');
    const int n = device.handle->read(reinterpret_cast<std::uint8_t *>(buffer.data()), std::size_t(buffer.size()),
                                      timeoutMs);
    if (n > 0) {
        buffer.truncate(n);
        qCDebug(lcHid) << "Read" << n << "bytes from" << device.path;
        return buffer;
    }
    // A timeout fails the read like an error does, but only an error reopens: a new handle
    // would lose the reports the device queues while it is closed.
    if (n < 0)
        device.needsReopen = true;
    throw std::runtime_error(transferError("Unable to read from the device", device));
}

} // namespace usb::hid

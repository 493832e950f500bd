#include "usb/devicemonitor.h"
#include "usb/interfacerecord.h"

#include "usb/backend.h"
#include "zorvimd/logging.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <algorithm>

namespace {

const QString kUsbSpeed = QString::fromLatin1(usb::record::kUsbSpeed);
const QString kDeviceId = QString::fromLatin1(usb::record::kDeviceId);

struct Known {
    usb::InterfaceType type = usb::InterfaceType::Unsupported;
    QJsonObject record;
    quint64 instance = 0; // of the owning USB device
};

bool hasKnownSpeed(const QJsonObject &record)
{
    return record.contains(kUsbSpeed) && record.value(kUsbSpeed).toInt() != usb::kSpeedUnknown;
}

// Gives an interface record the identity of the USB device that owns it.
void copyOwnerIdentity(QJsonObject &record, const QJsonObject &owner)
{
    for (const char *key : {usb::record::kSerialNumber, usb::record::kDfuPortPath, usb::record::kPairingKey0,
                            usb::record::kPairingKey1}) {
        const QString k = QString::fromLatin1(key);
        if (owner.contains(k))
            record.insert(k, owner.value(k));
    }
}

void takeOwnerSpeed(QJsonObject &record, const QJsonObject &owner)
{
    if (owner.contains(kUsbSpeed))
        record.insert(kUsbSpeed, owner.value(kUsbSpeed));
    else
        record.remove(kUsbSpeed);
}

// Path as it appears in log lines: class GUIDs and everything up to the PID part dropped.
QString shortPath(const QString &path)
{
    static const QRegularExpression guid(
        QStringLiteral("\\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\}"));
    static const QRegularExpression prefix(QStringLiteral(".*pid_[0-9a-fA-F]{4}&"));
    QString s = path;
    s.remove(guid);
    s.remove(prefix);
    return s;
}

} // namespace

class DeviceMonitor::Impl {
public:
    explicit Impl(usb::Backend *b) : backend(b) {}

    usb::Backend *backend;
    // One enumeration and comparison at a time. Recursive so that a slot connected directly to
    // the signals may read knownInterfaces().
    mutable QRecursiveMutex mutex;
    QStringList knownPaths;
    QHash<QString, Known> knownInterfaces;
    QTimer *coalesce = nullptr;
    bool monitoring = false;
};

DeviceMonitor::DeviceMonitor(usb::Backend &backend, QObject *parent)
    : QObject(parent), m_blockedPids{QStringLiteral("4001")}, d(std::make_unique<Impl>(&backend))
{
}

DeviceMonitor::~DeviceMonitor() = default;

void DeviceMonitor::setSupportedVids(const QStringList &vids)
{
    QMutexLocker lock(&d->mutex);
    m_supportedVids = vids;
}

QStringList DeviceMonitor::supportedVids() const
{
    QMutexLocker lock(&d->mutex);
    return m_supportedVids;
}

void DeviceMonitor::setSupportedPids(const QStringList &pids)
{
    QMutexLocker lock(&d->mutex);
    m_supportedPids = pids;
}

QStringList DeviceMonitor::supportedPids() const
{
    QMutexLocker lock(&d->mutex);
    return m_supportedPids;
}

QStringList DeviceMonitor::blockedPids() const
{
    return m_blockedPids;
}

void DeviceMonitor::clearDeviceState()
{
    qCDebug(lcDmon).noquote() << "clearDeviceState called (no-op on Linux)";
}

void DeviceMonitor::startMonitoring()
{
    if (d->monitoring || !d->backend)
        return;
    d->monitoring = true;
    // One plug produces a burst of notifications; one enumeration for the burst is enough.
    // The first notification arms the timer and later ones do not re-arm it: a steady stream
    // of changes (a bus full of devices restarting) must not postpone the enumeration for good.
    d->coalesce = new QTimer(this);
    d->coalesce->setSingleShot(true);
    d->coalesce->setInterval(50);
    connect(d->coalesce, &QTimer::timeout, this, &DeviceMonitor::enumerateDevices);
    QTimer *coalesce = d->coalesce;
    connect(d->backend, &usb::Backend::changed, coalesce, [coalesce] {
        if (!coalesce->isActive())
            coalesce->start();
    }, Qt::QueuedConnection);
    d->backend->startMonitoring();
}

QList<QPair<usb::InterfaceType, QJsonObject>> DeviceMonitor::knownInterfaces() const
{
    QMutexLocker lock(&d->mutex);
    QList<QPair<usb::InterfaceType, QJsonObject>> out;
    out.reserve(d->knownPaths.size());
    for (const QString &path : std::as_const(d->knownPaths)) {
        const Known &k = d->knownInterfaces[path];
        out.append({k.type, k.record});
    }
    return out;
}

void DeviceMonitor::enumerateDevices()
{
    QMutexLocker lock(&d->mutex);
    if (!d->backend)
        return;

    const QList<usb::PlatformDevice> devices = d->backend->enumerate(m_supportedVids);

    QStringList paths;
    QHash<QString, Known> interfaces;
    paths.reserve(d->knownPaths.size() + 8);
    interfaces.reserve(d->knownPaths.size() + 8);
    auto store = [&](const QString &path, usb::InterfaceType type, const QJsonObject &record, quint64 instance) {
        // A path is one interface even if a backend lists it twice.
        if (interfaces.contains(path))
            return;
        paths.append(path);
        interfaces.insert(path, Known{type, record, instance});
    };

    auto pidAccepted = [this](const QString &pid) {
        return m_supportedPids.isEmpty() || m_supportedPids.contains(pid);
    };

    // Video and audio functions, each merged with the USB device that owns it.
    for (const usb::PlatformDevice &dev : devices) {
        const QString pid = dev.usb.value(usb::record::kPid).toString();
        if (!pidAccepted(pid)) {
            qCDebug(lcDmon).noquote() << "Skipping device with unsupported PID:" << pid;
            continue;
        }
        if (m_blockedPids.contains(pid)) {
            qCDebug(lcDmon).noquote() << "Skipping blacklisted device with PID:" << pid;
            continue;
        }
        const QString ownerId = dev.usb.value(kDeviceId).toString();

        for (const QJsonObject &uac : dev.uac) {
            QJsonObject rec = uac;
            rec.insert(kDeviceId, ownerId);
            copyOwnerIdentity(rec, dev.usb);
            if (hasKnownSpeed(uac))
                qCDebug(lcDmon).noquote() << "Using UAC interface-specific USB speed:" << uac.value(kUsbSpeed).toInt()
                                << "for" << ownerId;
            else
                takeOwnerSpeed(rec, dev.usb);
            store(uac.value(usb::record::kPath).toString(), usb::InterfaceType::UAC, rec, dev.instance);
        }

        for (const QJsonObject &uvc : dev.uvc) {
            QJsonObject rec = uvc;
            rec.insert(kDeviceId, ownerId);
            copyOwnerIdentity(rec, dev.usb);
            if (uvc.contains(kUsbSpeed)) {
                qCDebug(lcDmon).noquote() << "Using UVC interface-specific USB speed:" << uvc.value(kUsbSpeed).toInt()
                                << "for" << ownerId;
            } else {
                takeOwnerSpeed(rec, dev.usb);
                qCDebug(lcDmon).noquote() << "Using composite device USB speed for UVC:"
                                << rec.value(kUsbSpeed).toInt(usb::kSpeedUnknown) << "for" << ownerId;
            }
            store(uvc.value(usb::record::kPath).toString(), usb::InterfaceType::UVC, rec, dev.instance);
        }
    }

    // HID interfaces. The backend knows the USB device behind every HID node, so each one is
    // merged with its own device: identical devices never share or swap HID channels.
    for (const usb::PlatformDevice &dev : devices) {
        const QString devPid = dev.usb.value(usb::record::kPid).toString();
        if (!pidAccepted(devPid))
            continue;
        for (const QJsonObject &hid : dev.hid) {
            const QString pid = hid.value(usb::record::kPid).toString();
            if (!pidAccepted(pid))
                continue;
            if (m_blockedPids.contains(pid) || m_blockedPids.contains(devPid)) {
                qCDebug(lcDmon).noquote() << "Skipping blacklisted HID device with PID:" << pid;
                continue;
            }
            QJsonObject rec = hid;
            if (!dev.usb.isEmpty()) {
                rec.insert(kDeviceId, dev.usb.value(kDeviceId));
                copyOwnerIdentity(rec, dev.usb);
                if (hasKnownSpeed(hid))
                    qCDebug(lcDmon).nospace()
                        << "Using HID interface-specific USB speed: " << hid.value(kUsbSpeed).toInt() << " for "
                        << hid.value(usb::record::kVid).toString() << ":" << pid;
                else
                    takeOwnerSpeed(rec, dev.usb);
            }
            store(hid.value(usb::record::kPath).toString(), usb::InterfaceType::HID, rec, dev.instance);
        }
    }

    if (paths.size() != d->knownPaths.size())
        emit devicesChanged();

    std::sort(paths.begin(), paths.end());
    QStringList added;
    QStringList removed;
    std::set_difference(paths.cbegin(), paths.cend(), d->knownPaths.cbegin(), d->knownPaths.cend(),
                        std::back_inserter(added));
    std::set_difference(d->knownPaths.cbegin(), d->knownPaths.cend(), paths.cbegin(), paths.cend(),
                        std::back_inserter(removed));
    // Gone and back between two enumerations (a restart faster than the notifications were
    // handled): reported as the removal and the addition it was, or its return goes unseen.
    QSet<QString> replugged;
    for (auto it = interfaces.cbegin(); it != interfaces.cend(); ++it) {
        const auto known = d->knownInterfaces.constFind(it.key());
        if (known != d->knownInterfaces.cend() && known->instance != 0 && it->instance != 0
            && known->instance != it->instance)
            replugged.insert(it.key());
    }
    // All of the device goes before any of it comes back, as a real unplug would report it.
    for (const QString &path : std::as_const(paths)) {
        if (!replugged.contains(path))
            continue;
        const Known &old = d->knownInterfaces[path];
        qCDebug(lcDmon).noquote() << "-" << usb::interfaceTypeName(old.type) << old.record.value(kDeviceId).toString()
                                  << shortPath(path) << "(plugged again)";
        emit interfaceRemoved(old.type, old.record);
    }
    for (const QString &path : std::as_const(paths)) {
        if (!replugged.contains(path))
            continue;
        const Known &now = interfaces[path];
        qCDebug(lcDmon).noquote() << "+" << usb::interfaceTypeName(now.type) << now.record.value(kDeviceId).toString()
                                  << shortPath(path) << "(plugged again)";
        emit interfaceAdded(now.type, now.record);
    }

    for (const QString &path : std::as_const(added)) {
        const Known &k = interfaces[path];
        qCDebug(lcDmon).noquote() << "+" << usb::interfaceTypeName(k.type) << k.record.value(kDeviceId).toString()
                                  << shortPath(path);
        emit interfaceAdded(k.type, k.record);
    }
    for (const QString &path : std::as_const(removed)) {
        const Known &k = d->knownInterfaces[path];
        qCDebug(lcDmon).noquote() << "-" << usb::interfaceTypeName(k.type) << k.record.value(kDeviceId).toString()
                                  << shortPath(path);
        emit interfaceRemoved(k.type, k.record);
    }

    // An interface that stays keeps the record it was announced with: its removal must carry
    // what the receivers filed it under.
    for (auto it = interfaces.begin(); it != interfaces.end(); ++it) {
        const auto known = d->knownInterfaces.constFind(it.key());
        if (known != d->knownInterfaces.cend() && !replugged.contains(it.key()))
            it.value() = known.value();
    }
    d->knownPaths = std::move(paths);
    d->knownInterfaces = std::move(interfaces);
}

/*
 * Models one USB device made of several interfaces (HID collections, UVC, UAC) that arrive as JSON
 * records. addInterface and removeInterface keep per-type maps and m_interfaceTypes under
 * m_interfacesLock, map HID usage types to collections by usage page, and pick up the name, serial
 * number and USB speed. Device work runs on two per-device pools through runOnHidPool and
 * runOnUvcPool, gated by m_poolGate and isAlive, so nothing new is queued once stopWorkers has
 * begun. Firmware info and settings are read and written on the HID pool and published through
 * signals. hidWaitForAck reads until a reply starts with the expected bytes.
 */
#include "devices/compositedevice.h"
#include "usb/interfacerecord.h"

#include "devices/logicaldevice.h"
#include "zorvimd/logging.h"
#include "base/pooltask.h"

#include <QMetaObject>

#include <exception>
#include <future>

// Space-separated lowercase hex, for example bytes 0x01 0xAB give "01 ab".
QString toHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

QString toHex(const std::vector<unsigned char> &bytes)
{
    return toHex(QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())));
}

CompositeDevice::CompositeDevice(const QString &id, usb::hid::Controller *hid, usb::uvc::Controller *uvc,
                                 QObject *parent)
    : QObject(parent), m_hidController(hid), m_uvcController(uvc), m_id(id)
{
    // Every usageTypeAdded also emits detailsChanged, directly on the emitting thread.
    connect(this, &CompositeDevice::usageTypeAdded, this, &CompositeDevice::detailsChanged, Qt::DirectConnection);
}

CompositeDevice::~CompositeDevice()
{
    // Workers are stopped before the interfaces are removed, so no pool task is still using an
    // interface while it is closed.
    stopWorkers();
    removeAllInterfaces();
}

void DeviceGuard::close()
{
    // The exclusive lock waits for any current holder of the guard to finish; after that the
    // guarded pointer is null.
    std::unique_lock l(m_lock);
    m_device = nullptr;
}

void CompositeDevice::stopWorkers()
{
    // stopWorkers runs only once; the destructor's call after an explicit stop returns here.
    if (m_workersStopped)
        return;
    m_workersStopped = true;
    {
        // Done under the same gate runOnHidPool and runOnUvcPool check, so no task can be queued
        // after isAlive turns false. Tasks that are queued but not yet started are cleared.
        QMutexLocker gate(&m_poolGate);
        m_alive.exchange(false);
        m_destroying.exchange(true);
        m_hidPool.clear();
        m_uvcPool.clear();
    }
    cancelWaits();
    // The 5 s waits exist only to log a slow pool. The unbounded waits below still block until
    // every task has ended.
    if (!m_hidPool.waitForDone(5000)) {
        qCWarning(lcCdev) << "HID thread pool did not complete within timeout for device" << m_id;
        qCWarning(lcCdev) << "Proceeding with destruction - this may indicate a thread safety issue";
    }
    if (!m_uvcPool.waitForDone(5000)) {
        qCWarning(lcCdev) << "UVC thread pool did not complete within timeout for device" << m_id;
        qCWarning(lcCdev) << "Proceeding with destruction - this may indicate a thread safety issue";
    }
    // A task still running uses this object's members: it ends at its next destroying check,
    // and nothing may be freed before it has.
    m_hidPool.waitForDone();
    m_uvcPool.waitForDone();
    // Another device's worker may be inside a call to this one: it finishes before we go.
    m_guard->close();
}

QString CompositeDevice::name() const
{
    // Identity fields are guarded because addInterface writes them from other threads.
    QMutexLocker l(&m_identityLock);
    return m_name;
}

QString CompositeDevice::serialNumber() const
{
    QMutexLocker l(&m_identityLock);
    return m_serialNumber;
}

QString CompositeDevice::dfuPortPath() const
{
    QMutexLocker l(&m_identityLock);
    return m_dfuPortPath;
}

void CompositeDevice::setName(const QString &name)
{
    {
        QMutexLocker l(&m_identityLock);
        // An unchanged name emits nothing. The signal is sent only after the lock is released.
        if (m_name == name)
            return;
        m_name = name;
    }
    emit detailsChanged();
}

void CompositeDevice::setLogicalDevice(LogicalDevice *ld)
{
    m_logicalDevice = ld;
    // The previous connection is dropped, so only the current logical device updates m_upgrading.
    if (m_upgradeConnection)
        disconnect(m_upgradeConnection);
    // Only the logical device's primary member tracks upgrade state, and attaching it resets that
    // state to None.
    if (ld && ld->primaryDevice() == this) {
        m_upgradeConnection = connect(ld, &LogicalDevice::fwUpgradeStateChanged, this,
                                      [this](zmd::fw::UpgradeState state) {
                                          m_upgrading = state != zmd::fw::UpgradeState::None;
                                      });
        ld->setFwUpgradeState(zmd::fw::UpgradeState::None);
    }
}

bool CompositeDevice::addInterface(usb::InterfaceType type, const QJsonObject &record)
{
    try {
        std::unique_lock locker(m_interfacesLock);
        // Only one UVC and one UAC interface are accepted per device; HID interfaces may be added
        // repeatedly.
        if ((type == usb::InterfaceType::UVC || type == usb::InterfaceType::UAC) && m_interfaceTypes.contains(type)) {
            qCDebug(lcCdev) << "Interface type" << type << "already exists for device" << m_id;
            return false;
        }
        const QString path = record.value(usb::record::kPath).toString();
        const QString entryId = record.value(QStringLiteral("entry_id")).toString();
        if (path.isEmpty()) {
            qCWarning(lcCdev) << "Empty path provided for interface type" << type;
            return false;
        }
        // A UVC record always sets the speed; other types set it only while it is unknown.
        // Example: HID reports 3, then UVC reports 4, giving 4. UVC reports 4, then HID reports 3,
        // and it stays 4.
        if (record.contains(usb::record::kUsbSpeed)) {
            const int speed = record.value(usb::record::kUsbSpeed).toInt(usb::kSpeedUnknown);
            const QString typeName = usb::interfaceTypeName(type);
            if (type != usb::InterfaceType::UVC && m_usbSpeed.load() != usb::kSpeedUnknown) {
                qCDebug(lcCdev) << "Skipping USB speed from" << typeName << "interface for" << m_id
                                << "(already have speed" << m_usbSpeed.load() << ")";
            } else {
                m_usbSpeed = speed;
                qCDebug(lcCdev) << "USB speed stored for device" << m_id << ":" << speed << "from" << typeName
                                << "interface";
            }
        }

        QList<usb::hid::UsageType> newlyMapped;
        bool ok = false;
        switch (type) {
        case usb::InterfaceType::HID: {
            const QList<usb::hid::InterfaceDesc> collections = m_hidController->open(path);
            if (collections.isEmpty()) {
                qCDebug(lcCdev) << "Failed to open HID interface" << path;
                break;
            }
            // Keyed by entry id plus path, the same form removeInterface uses to find the entry.
            m_hidInterfaces.insert(entryId + path, collections);
            const QList<quint16> pages = m_hidController->getUsagePages(path);
            // For each usage type not yet mapped, its pages are tried in their listed order. The
            // first page this interface offers wins. desc starts as path plus page and is replaced
            // by the last collection on that page.
            for (auto it = m_usagePages.cbegin(); it != m_usagePages.cend(); ++it) {
                if (m_usageDevices.contains(it.key()))
                    continue;
                for (quint16 page : it.value()) {
                    if (pages.contains(page)) {
                        usb::hid::InterfaceDesc desc{path, page};
                        for (const auto &c : collections)
                            if (c.usagePage == page)
                                desc = c;
                        m_usageDevices.insert(it.key(), desc);
                        newlyMapped.append(it.key());
                        // One mapping per usage type: the remaining pages are not tried.
                        break;
                    }
                }
            }
            ok = true;
            break;
        }
        case usb::InterfaceType::UVC: {
            // Without a UVC controller, adding a UVC interface fails.
            if (!m_uvcController)
                break;
            usb::uvc::InterfaceDesc desc = m_uvcController->open(path);
            if (!desc.isOpen())
                break;
            m_uvcInterfaces.insert(path, desc);
            ok = true;
            break;
        }
        case usb::InterfaceType::UAC:
            // A UAC interface is recorded by its path only; nothing is opened.
            m_uacInterfaces.insert(path, path);
            ok = true;
            break;
        default:
            break;
        }
        if (!ok) {
            qCDebug(lcCdev) << "Failed to add interface" << type << "to device" << m_id;
            return false;
        }

        bool changed = false;
        // Only UVC and UAC records supply name, serial number and DFU port path. A present but
        // equal value is not a change, and the DFU port path never counts as one.
        if (type == usb::InterfaceType::UVC || type == usb::InterfaceType::UAC) {
            QMutexLocker l(&m_identityLock);
            const QString name = record.value(usb::record::kName).toString();
            if (record.contains(usb::record::kName) && name != m_name) {
                m_name = name;
                changed = true;
            }
            const QString serial = record.value(usb::record::kSerialNumber).toString();
            if (record.contains(usb::record::kSerialNumber) && serial != m_serialNumber) {
                m_serialNumber = serial;
                changed = true;
            }
            if (record.contains(usb::record::kDfuPortPath))
                m_dfuPortPath = record.value(usb::record::kDfuPortPath).toString();
        }
        if (!m_interfaceTypes.contains(type)) {
            m_interfaceTypes.insert(type);
            changed = true;
        }
        // The lock is released before emitting, so slots can call the locked accessors without
        // deadlocking on the non-recursive lock.
        locker.unlock();
        for (auto usage : newlyMapped)
            emit usageTypeAdded(usage);
        if (changed)
            emit detailsChanged();
        return true;
    } catch (const std::exception &e) {
        qCWarning(lcCdev) << "Exception while adding interface" << type << "to device" << m_id << ":" << e.what();
    } catch (...) {
        qCWarning(lcCdev) << "Exception while adding interface" << type << "to device" << m_id;
    }
    return false;
}

bool CompositeDevice::removeInterface(usb::InterfaceType type, const QJsonObject &record)
{
    std::unique_lock locker(m_interfacesLock);
    const QString path = record.value(usb::record::kPath).toString();
    const QString entryId = record.value(QStringLiteral("entry_id")).toString();
    bool removed = false;
    bool noneLeft = false;
    switch (type) {
    case usb::InterfaceType::HID:
        // The HID key matches addInterface's entry id plus path.
        removed = m_hidInterfaces.remove(entryId + path) > 0;
        noneLeft = m_hidInterfaces.isEmpty();
        break;
    case usb::InterfaceType::UVC: {
        auto it = m_uvcInterfaces.find(path);
        if (it != m_uvcInterfaces.end()) {
            if (m_uvcController)
                m_uvcController->close(it.value());
            m_uvcInterfaces.erase(it);
            removed = true;
        }
        noneLeft = m_uvcInterfaces.isEmpty();
        break;
    }
    case usb::InterfaceType::UAC:
        removed = m_uacInterfaces.remove(path) > 0;
        noneLeft = m_uacInterfaces.isEmpty();
        break;
    default:
        break;
    }
    // A type leaves m_interfaceTypes only when its last interface goes.
    if (removed && noneLeft && m_interfaceTypes.remove(type))
        qCDebug(lcCdev) << "Removing interface type" << type << "from device" << m_id
                        << "as it has no remaining interfaces";
    locker.unlock();
    if (removed)
        emit detailsChanged();
    return removed;
}

void CompositeDevice::removeAllInterfaces()
{
    std::unique_lock locker(m_interfacesLock);
    // Each close is guarded on its own, so one throwing close does not skip the rest.
    for (auto it = m_uvcInterfaces.begin(); it != m_uvcInterfaces.end(); ++it) {
        try {
            if (m_uvcController)
                m_uvcController->close(it.value());
        } catch (const std::exception &e) {
            qCWarning(lcCdev) << "Exception closing UVC interface: " << e.what();
        } catch (...) {
            qCWarning(lcCdev) << "Exception closing UVC interface: " << "unknown";
        }
    }
    m_uvcInterfaces.clear();
    m_hidInterfaces.clear();
    m_uacInterfaces.clear();
    m_interfaceTypes.clear();
}

bool CompositeDevice::hasInterfaces() const
{
    std::shared_lock l(m_interfacesLock);
    return !m_interfaceTypes.isEmpty();
}

QSet<usb::InterfaceType> CompositeDevice::interfaceTypes() const
{
    std::shared_lock l(m_interfacesLock);
    return m_interfaceTypes;
}

QVariantMap CompositeDevice::getDetails(bool startReads)
{
    QVariantMap fwInfo;
    {
        QMutexLocker l(&m_fwInfoLock);
        fwInfo = m_fwInfo;
    }
    // usage0 is true when a HID collection is mapped to the Primary usage type.
    bool usage0;
    {
        std::shared_lock l(m_interfacesLock);
        usage0 = m_usageDevices.contains(usb::hid::Primary);
    }
    if (startReads && usage0 && fwInfo.isEmpty() && !m_fwInfoRequested.exchange(true))
        runOnHidPool([this] { get_fwInfo(); });

    QStringList caps;
    if (!fwInfo.isEmpty()) {
        m_fwInfoRequested = false;
        // Capabilities list the firmware upgrade entry first, then the lowercase interface type
        // names in enum order.
        caps << QString::fromLatin1(details::kCapFwUpgrade);
    }
    // The shared lock stays held until the end of the function, covering the firstKey read below.
    // name() and serialNumber() take a different mutex.
    std::shared_lock l(m_interfacesLock);
    QList<usb::InterfaceType> types(m_interfaceTypes.cbegin(), m_interfaceTypes.cend());
    std::sort(types.begin(), types.end());
    for (auto t : types)
        caps << usb::interfaceTypeName(t).toLower();

    const DeviceId did(m_id);
    QVariantMap d;
    d.insert(QString::fromLatin1(details::kId), m_id);
    d.insert(QString::fromLatin1(details::kName), name());
    d.insert(QString::fromLatin1(details::kFwInfo), fwInfo);
    d.insert(QString::fromLatin1(details::kCaps), caps);
    d.insert(QString::fromLatin1(details::kUvcPath),
             m_uvcInterfaces.isEmpty() ? QString() : m_uvcInterfaces.firstKey());
    d.insert(QString::fromLatin1(details::kIsRecovery), isRecovery());
    d.insert(QString::fromLatin1(details::kSerialNumber), serialNumber());
    d.insert(QString::fromLatin1(details::kUsbSpeed), usbSpeed());
    // Formatted as vid, a colon, then pid, both taken from the DeviceId parsed from m_id.
    d.insert(QString::fromLatin1(details::kVidPid), did.vid + QLatin1Char(':') + did.pid);
    return d;
}

usb::hid::InterfaceDesc CompositeDevice::hidInterface(usb::hid::UsageType type) const
{
    std::shared_lock l(m_interfacesLock);
    const auto pages = m_usagePages.value(type);
    // Pages are tried in the usage type's order, and the first collection on a page the controller
    // can open is returned; otherwise an empty descriptor.
    for (quint16 page : pages)
        for (const auto &collections : m_hidInterfaces)
            for (const auto &c : collections)
                if (c.usagePage == page && m_hidController->canOpen(c))
                    return c;
    return {};
}

bool CompositeDevice::hidWrite(usb::hid::HIDDevice &dev, const unsigned char *data, size_t length) noexcept
{
    try {
        qCDebug(lcCdev) << "Writing to HID interface:" << dev.usagePage << "(" << length << "bytes )";
        // Success means the controller wrote more than zero bytes. Exceptions are caught and
        // logged, giving false, since the method is noexcept.
        return m_hidController->write(dev, data, length) > 0;
    } catch (const std::exception &e) {
        qCDebug(lcCdev) << "Exception writing to HID interface:" << e.what();
    } catch (...) {
        qCDebug(lcCdev) << "Exception writing to HID interface:" << "unknown";
    }
    return false;
}

int CompositeDevice::hidWriteReports(usb::hid::HIDDevice &dev, const QList<QByteArray> &reports) noexcept
{
    try {
        // Returns the controller's count, or 0 when an exception was caught.
        return m_hidController->writeReports(dev, reports);
    } catch (const std::exception &e) {
        qCDebug(lcCdev) << "Exception writing to HID interface:" << e.what();
    } catch (...) {
        qCDebug(lcCdev) << "Exception writing to HID interface:" << "unknown";
    }
    return 0;
}

bool CompositeDevice::hidRead(usb::hid::HIDDevice &dev, QByteArray &out, int timeoutMs) noexcept
{
    try {
        // True only means no exception was thrown; out may still be empty.
        out = m_hidController->read(dev, timeoutMs);
        return true;
    } catch (const std::exception &e) {
        qCDebug(lcCdev) << "Exception reading from HID interface:" << e.what();
    } catch (...) {
        qCDebug(lcCdev) << "Exception reading from HID interface:" << "unknown";
    }
    // After an exception, out is cleared, so callers see the same empty reply as a timeout.
    out.clear();
    return false;
}

QByteArray CompositeDevice::hidWaitForAck(usb::hid::HIDDevice &dev, const std::vector<unsigned char> &expected,
                                          int timeoutMs, const QString &what,
                                          const std::function<QString(const QByteArray &)> &describeReply) noexcept
{
    try {
        const QString tag = QStringLiteral("[%1]").arg(QString::fromLatin1(metaObject()->className()));
        const QString suffix = what.isEmpty() ? QString() : QStringLiteral(" for %1").arg(what);
        const QByteArray prefix(reinterpret_cast<const char *>(expected.data()), qsizetype(expected.size()));
        qCDebug(lcCdev).noquote() << tag << QStringLiteral("Waiting for ACK: %1%2").arg(toHex(expected), suffix);
        // Up to three reads, each waiting up to timeoutMs; a reply without the prefix uses up a
        // try. Example: 1000 ms allows about 3 s in all.
        constexpr int kTries = 3;
        for (int attempt = 0; attempt < kTries; ++attempt) {
            // A device going away (often a restart the command itself caused) waits no longer,
            // but an acknowledgement that already arrived still counts.
            const bool going = m_destroying.load();
            QByteArray response;
            // While the device is being destroyed, the read waits 0 ms and only picks up a reply
            // that is already queued.
            const bool ok = hidRead(dev, response, going ? 0 : timeoutMs);
            if (ok && !response.isEmpty() && response.size() >= prefix.size() && response.startsWith(prefix)) {
                // The matching reply goes to the processAckResponse hook, which the base class
                // leaves empty.
                processAckResponse(response);
                if (describeReply)
                    qCDebug(lcCdev).noquote() << QStringLiteral("Reply received: %1 for %2").arg(describeReply(response), what);
                else
                    qCDebug(lcCdev).noquote() << tag << QStringLiteral("ACK received (bytes: %1)%2").arg(toHex(response), suffix);
                return response;
            }
            // A device being destroyed gets a single immediate read, and no further tries.
            if (going) {
                qCWarning(lcCdev) << "Device is being destroyed.";
                return {};
            }
            if (!ok || response.isEmpty())
                qCDebug(lcCdev) << "Failed to read from device or device disconnected.";
        }
        if (!what.isEmpty())
            qCWarning(lcCdev).noquote() << QStringLiteral("ACK timeout for %1 (expected: %2, tries: %3)")
                                               .arg(what, toHex(expected)).arg(kTries);
        else
            qCWarning(lcCdev).noquote()
                << QStringLiteral("ACK not received (bytes: %1, tries: %2)").arg(toHex(expected)).arg(kTries);
    } catch (...) {
    }
    // Every failure path, including a caught exception, returns an empty array.
    return {};
}

// Does nothing in the base class; subclasses may override it to act on an acknowledgement.
void CompositeDevice::processAckResponse(QByteArray &) {}

namespace {
// The device whose HID task the current thread is running, if any.
thread_local const CompositeDevice *t_hidTaskOf = nullptr;
} // namespace

void CompositeDevice::runOnHidPool(std::function<void()> task)
{
    // This is the gate stopWorkers holds while clearing isAlive, so the check and the queueing
    // cannot overlap with shutdown.
    QMutexLocker gate(&m_poolGate);
    if (!isAlive())
        return;
    zmd::startOnPool(m_hidPool, [this, task = std::move(task)] {
        // Checked again inside the task, since it may start only after shutdown has begun.
        if (!isAlive())
            return;
        // Marks the thread for the task's duration, so onOwnHidWorker is true only inside it.
        t_hidTaskOf = this;
        task();
        t_hidTaskOf = nullptr;
    });
}

void CompositeDevice::runOnUvcPool(std::function<void()> task)
{
    QMutexLocker gate(&m_poolGate);
    if (!isAlive())
        return;
    zmd::startOnPool(m_uvcPool, [this, task = std::move(task)] {
        // UVC tasks are not marked, so onOwnHidWorker stays false in them.
        if (isAlive())
            task();
    });
}

bool CompositeDevice::onOwnHidWorker() const
{
    // True only on a thread currently running one of this device's HID pool tasks.
    return t_hidTaskOf == this;
}

void CompositeDevice::get_fwInfo()
{
    if (!isAlive())
        return;
    QVariantMap info = get_fwInfo_();
    {
        QMutexLocker l(&m_fwInfoLock);
        // The info is stored under its lock before detailsChanged is emitted, so a getDetails call
        // from a slot sees it and lists the firmware upgrade capability.
        m_fwInfo = info;
    }
    emit detailsChanged();
}

void CompositeDevice::get_fwAutoUpdate()
{
    runOnHidPool([this] {
        // Runs on the HID pool, so the signal is emitted from a pool thread.
        m_fwAutoUpdate = get_fwAutoUpdate_();
        emit fwAutoUpdateChanged(m_fwAutoUpdate.load());
    });
}

void CompositeDevice::set_fwAutoUpdate(const int &value)
{
    // The value is copied because the lambda runs later, after the caller's reference may be gone.
    const int v = value;
    runOnHidPool([this, v] {
        // The cached value and the signal change only when the device accepts the setting.
        if (set_fwAutoUpdate_(v)) {
            m_fwAutoUpdate = v;
            emit fwAutoUpdateChanged(v);
        }
    });
}

void CompositeDevice::get_ucProfile()
{
    runOnHidPool([this] {
        m_ucProfile = get_ucProfile_();
        emit ucProfileChanged(m_ucProfile.load());
    });
}

void CompositeDevice::set_ucProfile(const int &value)
{
    const int v = value;
    runOnHidPool([this, v] {
        if (set_ucProfile_(v)) {
            m_ucProfile = v;
            emit ucProfileChanged(v);
        }
    });
}

int CompositeDevice::fwAutoUpdateNow()
{
    // Reads the setting synchronously on the caller's thread, not on the HID pool.
    m_fwAutoUpdate = get_fwAutoUpdate_();
    return m_fwAutoUpdate.load();
}

int CompositeDevice::ucProfileNow()
{
    m_ucProfile = get_ucProfile_();
    return m_ucProfile.load();
}

LogicalDevice *CompositeDevice::logicalDevice() const
{
    return m_logicalDevice.data();
}

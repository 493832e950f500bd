/*
 * Groups up to two composite devices into one logical device and merges their details; with two
 * members, a camera member always sits second. A member that announces a restart locks the logical
 * device per USB location, and its return through addMediaDevice or a watchdog releases those
 * locks, emitting lockIncremented and lockDecremented, which bar members follow. An unlock
 * callback counts lockDecremented signals, so an upgrade session or a factory reset learns when
 * its expected reconnections have happened. m_devicesLock guards only the member list, which other
 * threads read through the accessors.
 */
#include "devices/logicaldevice.h"

#include "devices/bar/bardevice.h"
#include "devices/camera/cameradevice.h"
#include "devices/compositedevice.h"
#include "zorvimd/logging.h"
#include "base/pooltask.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSet>

#include <memory>
#include <utility>

namespace {
// Single-shot pairing window, scaled by zmd::scaledMs like the two watchdogs below.
constexpr int kPairingTimeoutMs = 12999;
// Lock watchdog used only when a restart is announced with timeoutRestore; otherwise the lock
// waits for the return alone.
constexpr int kRestartWatchdogMs = 25000;
// Install watchdog, started when a bar member reaches Blackboxed during an upgrade; if it expires
// first, the session fails.
constexpr int kInstallWatchdogMs = 240000;
} // namespace

LogicalDevice::LogicalDevice(const QString &id, const QString &serialNumber, const QList<QString> &pairingKeys,
                             QObject *parent)
    : QObject(parent), m_id(id), m_serialNumber(serialNumber), m_pairingKeys(pairingKeys)
{
    qCDebug(lcLdev) << "Creating LogicalDevice:" << id << "SN:" << serialNumber;
    m_pairingTimer.setSingleShot(true);
    m_pairingTimer.setInterval(zmd::scaledMs(kPairingTimeoutMs));
    // When the window closes before a second member joins, the device stops pairing and is marked
    // incomplete; addMediaDevice stops the timer when the second member arrives.
    connect(&m_pairingTimer, &QTimer::timeout, this, [this] {
        qCDebug(lcLdev) << "Device pairing timeout for" << m_id;
        m_isPairing = false;
        m_isIncomplete = true;
        emit deviceDetailsChanged();
    });
}

LogicalDevice::~LogicalDevice()
{
    // Queued pool tasks are dropped and the running one is awaited before any member is touched.
    m_pool.clear();
    m_pool.waitForDone();
    std::unique_lock l(m_devicesLock);
    // Members are detached, not destroyed: bars lose their camera partner, and a member's back
    // pointer is cleared only if it still points here.
    for (CompositeDevice *d : std::as_const(m_mediaDevices)) {
        if (auto *bar = qobject_cast<BarDevice *>(d))
            bar->setPartnerCamera(nullptr);
        if (d->logicalDevice() == this)
            d->setLogicalDevice(nullptr);
    }
    m_mediaDevices.clear();
}

CompositeDevice *LogicalDevice::primaryDevice() const
{
    std::shared_lock l(m_devicesLock);
    // Index 0 is the primary; value() gives null on an empty list.
    return m_mediaDevices.value(0, nullptr);
}

CompositeDevice *LogicalDevice::secondaryDevice() const
{
    std::shared_lock l(m_devicesLock);
    return m_mediaDevices.value(1, nullptr);
}

QList<CompositeDevice *> LogicalDevice::mediaDevices() const
{
    std::shared_lock l(m_devicesLock);
    return m_mediaDevices;
}

CameraDevice *LogicalDevice::cameraMember() const
{
    std::shared_lock l(m_devicesLock);
    for (CompositeDevice *d : m_mediaDevices)
        if (auto *c = qobject_cast<CameraDevice *>(d))
            return c;
    return nullptr;
}

bool LogicalDevice::addMediaDevice(CompositeDevice *device)
{
    qCDebug(lcLdev) << "Attempting to add device" << (device ? device->id() : QString()) << "to logical device" << m_id;
    if (!device) {
        qCDebug(lcLdev) << "Failed to add device: " << "null device";
        return false;
    }
    CompositeDevice *oldPrimary = nullptr;
    {
        std::unique_lock l(m_devicesLock);
        // At most two members: a third is refused, as are a device already present and a second
        // camera.
        if (m_mediaDevices.size() >= 2) {
            qCDebug(lcLdev) << "Failed to add device: " << "secondary device exists";
            return false;
        }
        if (m_mediaDevices.contains(device))
            return false;
        CompositeDevice *primary = m_mediaDevices.value(0, nullptr);
        oldPrimary = primary;
        const bool primaryIsCamera = qobject_cast<CameraDevice *>(primary) != nullptr;
        if (qobject_cast<CameraDevice *>(device) && primaryIsCamera) {
            qCDebug(lcLdev) << "Failed to add device: device type already exists";
            return false;
        }
        // Ordering example: camera present and bar added gives bar then camera; bar present and
        // camera added also gives bar then camera.
        if (primaryIsCamera)
            m_mediaDevices.insert(0, device);
        else
            m_mediaDevices.append(device);
    }
    // A member that rejoins is no longer a former member.
    m_formerMembers.removeIf([&](const pairing::FormerMember &f) { return f.id == device->id(); });
    device->setLogicalDevice(this);
    // The ordering may have made the new device primary: the old one, now secondary, no longer
    // mirrors the upgrade state. Only a device that becomes primary resets that state.
    if (oldPrimary && primaryDevice() != oldPrimary)
        oldPrimary->setLogicalDevice(this);
    // Joining counts as a return: this releases the locks held at the device's location, or one
    // lock if that location holds none and any lock exists.
    unlockDevice(device->id());

    // Connections are kept per member so removeMediaDevice cuts exactly these.
    QList<QMetaObject::Connection> conns;
    conns << connect(device, &CompositeDevice::deviceWillRestart, this,
                     [this, device](bool timeoutRestore) { onDeviceWillRestart(device, timeoutRestore); });
    // The second member completes pairing: the timer stops and the incomplete mark clears.
    if (mediaDevices().size() == 2) {
        qCDebug(lcLdev) << "Second device added to" << m_id << "- stopping pairing timer";
        m_pairingTimer.stop();
        m_isPairing = false;
        m_isIncomplete = false;
    }
    conns << connect(device, &CompositeDevice::detailsChanged, this, &LogicalDevice::deviceDetailsChanged);
    if (auto *bar = qobject_cast<BarDevice *>(device)) {
        // A bar command that restarts the camera waits for it to go and come back.
        conns << connect(this, &LogicalDevice::lockIncremented, bar, [bar] { bar->partnerLocked(); });
        conns << connect(this, &LogicalDevice::lockDecremented, bar, [this, bar] { bar->partnerUnlocked(lockCount()); });
    }
    m_memberConnections.insert(device, conns);
    // Run after every change so each bar holds the current camera's guard, or null.
    updatePartners();
    emit deviceDetailsChanged();
    return true;
}

void LogicalDevice::updatePartners()
{
    CameraDevice *camera = cameraMember();
    for (CompositeDevice *d : mediaDevices())
        if (auto *bar = qobject_cast<BarDevice *>(d))
            bar->setPartnerCamera(camera ? camera->guard() : nullptr);
}

bool LogicalDevice::removeMediaDevice(const QString &deviceId)
{
    qCDebug(lcLdev) << "Attempting to remove device" << deviceId << "from logical device" << m_id;
    CompositeDevice *found = nullptr;
    {
        std::unique_lock l(m_devicesLock);
        for (CompositeDevice *d : std::as_const(m_mediaDevices))
            if (d->id() == deviceId)
                found = d;
        if (found)
            m_mediaDevices.removeOne(found);
    }
    if (!found) {
        qCDebug(lcLdev) << "Device" << deviceId << "not found in logical device" << m_id;
        return false;
    }
    // The member's restart and details signals stop reaching this object, and bars stop following
    // its lock changes.
    for (const auto &c : m_memberConnections.take(found))
        disconnect(c);
    if (auto *bar = qobject_cast<BarDevice *>(found))
        bar->setPartnerCamera(nullptr);
    updatePartners();
    m_formerMembers.removeIf([&](const pairing::FormerMember &f) { return f.id == deviceId; });
    // Recorded once, newest last, with whether it was a camera; pairing::mayReuseEmpty uses this
    // to keep an emptied logical device for its own members.
    m_formerMembers.append({deviceId, qobject_cast<CameraDevice *>(found) != nullptr});
    qCDebug(lcLdev) << "Successfully removed device" << deviceId << "from logical device" << m_id;
    return true;
}

void LogicalDevice::startPairingTimer()
{
    m_isPairing = true;
    m_pairingTimer.start();
}

QVariantMap LogicalDevice::getDetails(bool startReads)
{
    CompositeDevice *primary = primaryDevice();
    CompositeDevice *secondary = secondaryDevice();
    // The primary's details are the base. A secondary adds its id, name and firmware info under
    // the attached keys, and replaces the UVC path, recovery flag and serial number, and the USB
    // speed when it has one.
    QVariantMap d = primary ? primary->getDetails(startReads) : QVariantMap{};
    // The last non-empty primary name is kept for name().
    const QString name = d.value(QString::fromLatin1(details::kName)).toString();
    if (!name.isEmpty())
        m_name = name;
    if (secondary) {
        const QVariantMap s = secondary->getDetails(startReads);
        d.insert(QString::fromLatin1(details::kAttachedId), s.value(QString::fromLatin1(details::kId)));
        d.insert(QString::fromLatin1(details::kAttachedName), s.value(QString::fromLatin1(details::kName)));
        d.insert(QString::fromLatin1(details::kAttachedFwInfo), s.value(QString::fromLatin1(details::kFwInfo)));
        for (const char *key : {details::kUvcPath, details::kIsRecovery, details::kSerialNumber})
            d.insert(QString::fromLatin1(key), s.value(QString::fromLatin1(key)));
        if (s.contains(QString::fromLatin1(details::kUsbSpeed))) {
            const QVariant speed = s.value(QString::fromLatin1(details::kUsbSpeed));
            qCDebug(lcLdev) << "Using USB speed from secondary device (camera):" << speed.toInt();
            d.insert(QString::fromLatin1(details::kUsbSpeed), speed);
        }
        // Caps become a union with the primary's first: for example, a and b with b and c give a,
        // b, c.
        QStringList caps = d.value(QString::fromLatin1(details::kCaps)).toStringList();
        for (const QString &c : s.value(QString::fromLatin1(details::kCaps)).toStringList())
            if (!caps.contains(c))
                caps << c;
        d.insert(QString::fromLatin1(details::kCaps), caps);
    }
    d.insert(QString::fromLatin1(details::kIsPairing), m_isPairing.load());
    d.insert(QString::fromLatin1(details::kIsIncomplete), m_isIncomplete.load());
    return d;
}

void LogicalDevice::onDeviceWillRestart(CompositeDevice *sender, bool timeoutRestore)
{
    // timeoutRestore arms a watchdog per location; a zero timeout arms none.
    const int timeout = timeoutRestore ? kRestartWatchdogMs : 0;
    CompositeDevice *primary = primaryDevice();
    CompositeDevice *secondary = secondaryDevice();
    // A restart from the secondary locks only the secondary. One from any other sender locks both
    // members, secondary first. Example: with a bar primary and a camera secondary, a camera
    // restart takes one lock and a bar restart takes two.
    if (sender != secondary) {
        if (secondary) {
            qCDebug(lcLdev) << "Locking secondary device" << secondary->id();
            lock(secondary->id(), timeout);
        }
        if (primary) {
            qCDebug(lcLdev) << "Locking primary device" << primary->id();
            lock(primary->id(), timeout);
        }
    } else {
        qCDebug(lcLdev) << "Locking secondary device alone" << secondary->id();
        lock(secondary->id(), timeout);
    }
}

void LogicalDevice::lock(const QString &deviceId, int timeoutMs)
{
    // The count is capped at two: a further lock is ignored and gets neither a watchdog nor a
    // per-location count.
    if (m_lockCount.load() >= 2)
        return;
    if (timeoutMs == 0) {
        qCDebug(lcLdev) << "Locking device" << deviceId;
    } else {
        qCDebug(lcLdev) << "Locking device" << deviceId << "for" << timeoutMs << "ms";
        const QString location = DeviceId(deviceId).location;
        // One watchdog per location: a second lock there restarts the existing timer with the new
        // interval, and the timer keeps the device id it was created with.
        QTimer *timer = m_unlockers.value(location, nullptr);
        if (!timer) {
            timer = new QTimer(this);
            timer->setSingleShot(true);
            connect(timer, &QTimer::timeout, this, [this, deviceId, location] { onWatchdog(deviceId, location); });
            m_unlockers.insert(location, timer);
        }
        timer->setInterval(zmd::scaledMs(timeoutMs));
        qCDebug(lcLdev) << "Starting/adding unlocker for device" << location;
        timer->start();
    }
    // Counted even without a watchdog, so a return at this location knows how many locks it
    // releases.
    ++m_locksAt[DeviceId(deviceId).location];
    const int count = ++m_lockCount;
    emit lockIncremented();
    // lockChanged fires only when the count goes from zero to one.
    if (count == 1)
        emit lockChanged(true);
}

void LogicalDevice::onWatchdog(const QString &deviceId, const QString &location)
{
    CompositeDevice *primary = primaryDevice();
    if (primary && primary->id() == deviceId && !secondaryDevice()) {
        // The device is present: its drop-off was too short to be seen, so no return will
        // ever consume the lock. Release it rather than keep the device locked for good.
        qCDebug(lcLdev) << "Device" << deviceId << "present after restart - releasing its lock";
        unlockDevice(deviceId);
    } else {
        qCWarning(lcLdev) << "Forcing unlock for device" << deviceId;
        unlockDevice(deviceId);
    }
    // An unlock with no lock left does not reach the timer.
    removeUnlocker(location);
}

void LogicalDevice::unlockDevice(const QString &deviceId)
{
    if (m_lockCount.load() < 1)
        return;
    // The device is back (or its watchdog gave up): every lock its location holds goes, or a
    // second announcement of the same restart would keep the device locked with no watchdog left.
    // A return from a location that holds none still releases one, as a return always did.
    const QString location = DeviceId(deviceId).location;
    // Example: two locks at location L and none elsewhere (count 2): a return at L releases both;
    // with one lock at another place instead, a return from an unlocked location releases one. The
    // loop also stops at zero, and reaching zero clears every location's count.
    int release = qMax(1, m_locksAt.take(location));
    while (release-- > 0 && m_lockCount.load() > 0) {
        const int count = --m_lockCount;
        if (count == 0)
            m_locksAt.clear();
        // Each released lock emits lockDecremented, which feeds the unlock callback and the bars'
        // partnerUnlocked.
        emit lockDecremented();
        if (count == 0)
            emit lockChanged(false);
    }
    removeUnlocker(location);
}

void LogicalDevice::removeUnlocker(const QString &location)
{
    auto it = m_unlockers.find(location);
    if (it == m_unlockers.end())
        return;
    qCDebug(lcLdev) << "Removing unlocker for device" << location;
    // deleteLater rather than delete, since this also runs from inside the timer's own timeout
    // through onWatchdog.
    it.value()->stop();
    it.value()->deleteLater();
    m_unlockers.erase(it);
}

void LogicalDevice::setUnlockCallback(int count, std::function<void()> callback)
{
    qCDebug(lcLdev) << "******** Setting unlock counter to" << count;
    // The counter is set even when no callback is given.
    m_unlockCounter = count;
    // Only one callback is active at a time: a new one replaces the previous connection.
    if (m_unlockConnection)
        disconnect(m_unlockConnection);
    if (!callback)
        return;
    // The callback runs once, when the counter reaches exactly zero; later decrements go below
    // zero without calling it again.
    m_unlockConnection = connect(this, &LogicalDevice::lockDecremented, this, [this, callback] {
        const int left = --m_unlockCounter;
        qCDebug(lcLdev) << "******** Decrementing unlock counter to" << left;
        if (left == 0)
            callback();
    });
}

void LogicalDevice::setDeviceState(zmd::DeviceState state)
{
    m_deviceState = state;
    emit deviceStateChanged(state);
}

void LogicalDevice::reportFwUpgradeError(const QString &message)
{
    // Changes the state only when needed, so deviceStateChanged is not repeated for Idle.
    if (m_deviceState != zmd::DeviceState::Idle)
        setDeviceState(zmd::DeviceState::Idle);
    emit errorStringChanged(message);
    emit fwUpgradeErrorOccured();
    // The session is over: a later install time-out would report a second failure.
    if (m_installTimer)
        m_installTimer->stop();
    // Drops the pending locks and the unlock callback, so a later return cannot complete the
    // failed session.
    releaseLocks();
}

void LogicalDevice::releaseLocks()
{
    setUnlockCallback(0, {});
    disconnect(m_unlockConnection);
    // Every watchdog is stopped and deferred-deleted, and no per-location count survives.
    for (QTimer *t : std::as_const(m_unlockers)) {
        t->stop();
        t->deleteLater();
    }
    m_unlockers.clear();
    m_locksAt.clear();
    // A member still away comes back through addMediaDevice, which finds nothing to release;
    // a lock kept for it would leave the device locked for good if it never does.
    if (m_lockCount.exchange(0) > 0) {
        qCDebug(lcLdev) << "Releasing the locks of" << m_id << "after a failed session";
        emit lockChanged(false);
    }
}

void LogicalDevice::setFwUpgradeState(zmd::fw::UpgradeState state)
{
    // The change signal fires only on a real change, but progress is reset on every call: 0 for
    // Uploading, and -1 for VerifyingArchive, StartingDFUMode and Blackboxed.
    if (state != m_fwUpgradeState) {
        qCDebug(lcLdev) << "Firmware upgrade state changed for" << m_id << "from" << m_fwUpgradeState << "to" << state;
        m_fwUpgradeState = state;
        emit fwUpgradeStateChanged(state);
    }
    using S = zmd::fw::UpgradeState;
    if (state == S::Uploading)
        emit fwUpgradeProgressChanged(0);
    else if (state == S::VerifyingArchive || state == S::StartingDFUMode || state == S::Blackboxed)
        emit fwUpgradeProgressChanged(-1);
}

void LogicalDevice::setFwUpdateComponent(const QString &component)
{
    qCDebug(lcLdev) << "Setting firmware update component for" << m_id << "to:" << component;
    emit fwUpdateComponentChanged(component);
}

void LogicalDevice::startFirmwareUpgradeSession()
{
    qCDebug(lcLdev) << "Starting firmware upgrade session for logical device" << m_id;
    // A second start while upgrading is ignored and keeps the first session's counter and
    // callback.
    if (m_deviceState == zmd::DeviceState::Upgrading) {
        qCDebug(lcLdev) << "Firmware upgrade already in progress for" << m_id;
        return;
    }
    // The shared flag lets the install watchdog see that the session has already ended.
    auto finished = std::make_shared<bool>(false);
    const QList<CompositeDevice *> members = mediaDevices();
    // Expected reconnections are one per member plus one for a pair: a single device expects 1
    // lockDecremented and a two-member device expects 3.
    const int expected = members.size() + (members.size() > 1 ? 1 : 0);

    // Called with true by the unlock callback, or with false by the install watchdog when the
    // session has not finished.
    auto finish = [this, finished](bool ok) {
        *finished = true;
        if (m_installTimer)
            m_installTimer->stop();
        setDeviceState(zmd::DeviceState::Idle);
        if (ok) {
            qCDebug(lcLdev) << "******** All devices unlocked after upgrade.";
            emit errorStringChanged(QString());
            emit fwUpgradeCompleted();
        } else {
            qCDebug(lcLdev) << "******** Timed out before expected reconnections";
            // A late return must not complete the failed session, nor find it still locked.
            releaseLocks();
            emit errorStringChanged(QStringLiteral("A device failed to connect after upgrade."));
            emit fwUpgradeErrorOccured();
        }
    };

    bool hasBar = false;
    for (CompositeDevice *d : members)
        hasBar = hasBar || qobject_cast<BarDevice *>(d);
    // Only a session with a bar member gets the install watchdog, and it starts only when the
    // state reaches Blackboxed; otherwise completion rests on the reconnections alone.
    if (hasBar) {
        if (m_stateConnection)
            disconnect(m_stateConnection);
        if (!m_installTimer) {
            m_installTimer = new QTimer(this);
            m_installTimer->setSingleShot(true);
        }
        // Drops the connections from an earlier session so only this session's finish is attached.
        m_installTimer->disconnect();
        connect(m_installTimer, &QTimer::timeout, this, [finished, finish] {
            if (!*finished)
                finish(false);
        });
        m_stateConnection = connect(this, &LogicalDevice::fwUpgradeStateChanged, this,
                                    [this](zmd::fw::UpgradeState s) {
                                        if (s != zmd::fw::UpgradeState::Blackboxed)
                                            return;
                                        qCDebug(lcLdev) << "******** Starting install unlock timer for audio device";
                                        m_installTimer->start(zmd::scaledMs(kInstallWatchdogMs));
                                    });
    }
    // Replaces any earlier unlock callback, such as a factory reset's.
    setUnlockCallback(expected, [finish] { finish(true); });
    setDeviceState(zmd::DeviceState::Upgrading);
}

namespace {
// Carries a worker's answer back to the logical device's thread, once; a task dropped unrun
// (the camera went away) answers "failed".
class QueuedAnswer {
public:
    explicit QueuedAnswer(std::function<void(bool)> deliver) : m_deliver(std::move(deliver)) {}
    ~QueuedAnswer()
    {
        if (m_deliver)
            m_deliver(false);
    }
    // exchange empties the function, so after the first answer a second call and the destructor do
    // nothing.
    void operator()(bool ok)
    {
        auto deliver = std::exchange(m_deliver, {});
        if (deliver)
            deliver(ok);
    }

private:
    std::function<void(bool)> m_deliver;
};
} // namespace

bool LogicalDevice::resetFactoryParameters()
{
    CameraDevice *camera = cameraMember();
    // During an update the camera's worker carries the transfer: a reset would wait behind
    // it, or cut into it.
    if (!camera || m_deviceState == zmd::DeviceState::Upgrading) {
        qCDebug(lcLdev) << "Failed to start reset to factory parameters";
        return false;
    }
    // The answer is posted through the application object with a guarded pointer, so it is dropped
    // if this logical device is destroyed meanwhile.
    QPointer<LogicalDevice> self(this);
    // Shared so every copy of the task carries one answer; when the last copy goes without
    // answering, its destructor delivers false.
    auto answer = std::make_shared<QueuedAnswer>([self](bool ok) {
        QMetaObject::invokeMethod(
            qApp, [self, ok] {
                if (self)
                    self->onFactoryResetAnswer(ok);
            },
            Qt::QueuedConnection);
    });
    // Both commands take their turn on the camera's HID worker like every other command; the
    // GUI thread does not wait for them.
    camera->runOnHidPool([camera, answer] {
        // The aging-complete result is only logged; the reset's result alone is the answer.
        if (!camera->executeAgingComplete())
            qCDebug(lcLdev) << "Failed to execute aging complete command";
        else
            qCDebug(lcLdev) << "Aging complete state set";
        (*answer)(camera->resetToFactoryParameters());
    });
    return true;
}

void LogicalDevice::onFactoryResetAnswer(bool ok)
{
    if (!ok) {
        qCDebug(lcLdev) << "Failed to start reset to factory parameters";
        emit factoryResetFinished(false);
        return;
    }
    if (m_deviceState != zmd::DeviceState::FactoryResetting)
        setDeviceState(zmd::DeviceState::FactoryResetting);
    // The reset counts as complete at the next lockDecremented, which puts the state back to Idle.
    setUnlockCallback(1, [this] {
        qCDebug(lcLdev) << "Factory reset complete";
        setDeviceState(zmd::DeviceState::Idle);
    });
    emit factoryResetFinished(true);
}

void LogicalDevice::runTask(std::function<void()> task)
{
    // Runs on this device's own pool, which the destructor clears and waits for.
    zmd::startOnPool(m_pool, std::move(task));
}

/*
 * Drives a bar device over its HID interfaces: reading and writing settings, detecting the schema
 * version, one-byte profile commands and firmware update. Blocking HID work runs on the device's
 * HID pool through HidSession, which opens each channel's interface once per operation and feeds
 * BarSettingsProtocol. Settings, schema and firmware version are guarded by m_stateLock, the
 * settings cache by m_cacheLock, and schema detection itself by m_schemaMutex. Commands that must
 * also reach the paired camera go first to the camera's own worker through a DeviceGuard,
 * optionally waiting for it to restart.
 */
#include "devices/bar/bardevice.h"

#include "wire/barframing.h"
#include "wire/barsettingsmessages.h"
#include "devices/camera/cameradevice.h"
#include "devices/logicaldevice.h"
#include "firmware/bardfu.h"
#include "zorvimd/logging.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <climits>
#include <future>
#include <map>
#include <memory>

using namespace zmd::bar;

// The bar's HID interfaces for one operation. A channel's device stays open from the request to
// its reply: a reply that arrives between two opens would be lost.
class BarDevice::HidSession final : public Transport
{
public:
    explicit HidSession(BarDevice &bar) : m_bar(bar) {}

    QString deviceId() const override { return m_bar.id(); }
    // Reports the bar's liveness to the protocol, true once the bar is no longer alive.
    bool stopping() const override { return !m_bar.isAlive(); }

    bool writeReport(usb::hid::UsageType channel, const QByteArray &report) override
    {
        // Fails when the bar has no interface for the channel.
        usb::hid::HIDDevice *dev = device(channel);
        return dev && m_bar.hidWrite(*dev, reinterpret_cast<const unsigned char *>(report.constData()),
                                     size_t(report.size()));
    }

    QByteArray waitForReport(usb::hid::UsageType channel, const QByteArray &prefix, int timeoutMs,
                             const QString &tag) override
    {
        usb::hid::HIDDevice *dev = device(channel);
        if (!dev)
            return {};
        const std::vector<unsigned char> expected(prefix.begin(), prefix.end());
        // A reply must start with prefix; only Aux replies are logged through describeFrame.
        if (channel != usb::hid::Aux)
            return m_bar.hidWaitForAck(*dev, expected, timeoutMs, tag);
        // Settings replies may carry credentials: the log describes them instead of printing them.
        return m_bar.hidWaitForAck(*dev, expected, timeoutMs, tag, [](const QByteArray &r) { return describeFrame(r); });
    }

private:
    usb::hid::HIDDevice *device(usb::hid::UsageType channel)
    {
        // The reply is read from the device the request went to, even when the bar has dropped
        // off meanwhile (a restart the request caused): looking the channel up again would find
        // nothing and lose an answer that already arrived.
        if (auto known = m_byChannel.find(channel); known != m_byChannel.end())
            return known->second;
        // Looked up by usage type; an empty path means the bar has no such interface at the
        // moment.
        const usb::hid::InterfaceDesc desc = m_bar.hidInterface(channel);
        if (desc.path.isEmpty()) {
            qCDebug(lcBar) << "No HID interface for usage type" << int(channel) << "on" << m_bar.id();
            return nullptr;
        }
        // Keyed by path and usage page, so channels that resolve to the same interface share one
        // opened device.
        auto &slot = m_devices[{desc.path, desc.usagePage}];
        if (!slot)
            slot = std::make_unique<usb::hid::HIDDevice>(desc, m_bar.m_hidController->backend());
        // Remembered for the rest of the session, so later requests on the channel skip the
        // lookup.
        m_byChannel[channel] = slot.get();
        return slot.get();
    }

    BarDevice &m_bar;
    // Owns the opened devices, which are freed together with the session.
    std::map<std::pair<QString, quint16>, std::unique_ptr<usb::hid::HIDDevice>> m_devices;
    std::map<usb::hid::UsageType, usb::hid::HIDDevice *> m_byChannel;
};

BarDevice::BarDevice(const QString &id, usb::hid::Controller *hid, int startDelayMs, QObject *parent)
    : CompositeDevice(id, hid, nullptr, parent), m_startDelayMs(startDelayMs)
{
    // Each channel is matched to its HID interface by these usage pages.
    m_usagePages.insert(usb::hid::Primary, {0xFF00});
    m_usagePages.insert(usb::hid::Secondary, {0xFF02});
    m_usagePages.insert(usb::hid::Aux, {0xFFAA});
    // m_age measures time since construction; schema detection uses it through hooks.ageMs to
    // judge the boot window.
    m_age.start();

    m_schemaRefreshTimer.setInterval(zmd::scaledMs(kSchemaRefreshMs));
    connect(&m_schemaRefreshTimer, &QTimer::timeout, this, &BarDevice::onSchemaRefreshTimer_);
    // A negative start delay leaves the refresh timer stopped and skips the initial probe.
    if (startDelayMs < 0)
        return;
    m_schemaRefreshTimer.start();

    // After the delay, schema detection and feature logging run on the HID pool, since both block
    // on HID replies.
    QTimer::singleShot(zmd::scaledMs(startDelayMs), this, [this] {
        runOnHidPool([this] {
            detectSchemaVersion();
            detectSupportedFeatures();
        });
    });
}

BarDevice::~BarDevice()
{
    // The timer is stopped first, so no refresh can queue new HID work while the workers are being
    // stopped.
    m_schemaRefreshTimer.stop();
    stopWorkers();
}

void BarDevice::cancelWaits()
{
    // A command waiting for the paired camera must not hold up the destruction.
    m_restartWait.cancel();
}

void BarDevice::setPartnerCamera(std::shared_ptr<DeviceGuard> camera)
{
    // Guarded because invokeForSecondaryDevice copies the partner from the HID pool thread.
    QMutexLocker lock(&m_partnerLock);
    m_partner = std::move(camera);
}

void BarDevice::partnerLocked()
{
    // The paired camera's lock changes feed m_restartWait, which a command waiting for the camera
    // to restart relies on.
    m_restartWait.deviceLocked();
}

void BarDevice::partnerUnlocked(int locksLeft)
{
    m_restartWait.deviceUnlocked(locksLeft);
}

// ---- settings ------------------------------------------------------------------------------

QJsonObject BarDevice::hidSettings() const
{
    // Holds the settings from the last successful read or write.
    QMutexLocker lock(&m_stateLock);
    return m_hidSettings;
}

QVariantMap BarDevice::flattenedHidSettings() const
{
    return flattenSettings(hidSettings());
}

QJsonObject BarDevice::getHidSettingsObject() const
{
    // Filled only by a non-empty read, whereas a successful write also updates m_hidSettings.
    std::shared_lock lock(m_cacheLock);
    return m_settingsCache;
}

QString BarDevice::getRawHidSettingsJson() const
{
    const QJsonObject cache = getHidSettingsObject();
    // An empty cache gives "{}" rather than an empty string, so the result is always valid JSON.
    if (cache.isEmpty())
        return QStringLiteral("{}");
    return QString::fromUtf8(QJsonDocument(cache).toJson(QJsonDocument::Compact));
}

QString BarDevice::schemaVersion() const
{
    QMutexLocker lock(&m_stateLock);
    return m_schemaVersion;
}

bool BarDevice::isSchemaDetected() const
{
    QMutexLocker lock(&m_stateLock);
    return m_schemaDetected;
}

void BarDevice::get_hidSettings()
{
    // Runs on the HID pool and emits from that thread. The settings are empty when the bar is
    // gone, and they are stored and emitted even then.
    runOnHidPool([this] {
        const QJsonObject settings = get_hidSettings_();
        {
            QMutexLocker lock(&m_stateLock);
            m_hidSettings = settings;
        }
        emit hidSettingsChanged(settings);
    });
}

void BarDevice::set_hidSettings(const QJsonObject &settings)
{
    runOnHidPool([this, settings] {
        QString error;
        const bool ok = set_hidSettings_(settings, &error);
        // Only a successful write updates the stored settings and emits hidSettingsChanged; the
        // finished signal is always emitted, carrying the error text on failure.
        if (ok) {
            {
                QMutexLocker lock(&m_stateLock);
                m_hidSettings = settings;
            }
            emit hidSettingsChanged(settings);
        }
        emit hidSettingsWriteFinished(ok, ok ? QString() : error);
    });
}

QJsonObject BarDevice::get_hidSettings_()
{
    // The schema is settled first because the protocol is built with the detected version.
    detectSchemaVersion();
    if (!isAlive())
        return {};
    HidSession session(*this);
    BarSettingsProtocol protocol(session, schemaVersion());
    const QJsonObject result = protocol.getSettings();
    // An empty result leaves the previous cache in place.
    if (!result.isEmpty()) {
        std::unique_lock lock(m_cacheLock);
        m_settingsCache = result;
        qCDebug(lcBar) << "Settings cached for device" << id();
    }
    return result;
}

bool BarDevice::set_hidSettings_(const QJsonObject &settings, QString *error)
{
    detectSchemaVersion();
    if (!isAlive()) {
        if (error)
            *error = QStringLiteral("the device is going away");
        return false;
    }
    HidSession session(*this);
    BarSettingsProtocol protocol(session, schemaVersion());
    return protocol.setSettings(settings, error);
}

void BarDevice::logSettingsContent_(const QString &operation, const QJsonObject &settings) const
{
    logSettingsContent(lcBar(), operation, settings);
}

// ---- schema --------------------------------------------------------------------------------

bool BarDevice::pauseUnlessStopping(int ms) const
{
    // Sleeps in slices of at most 50 ms (and at least 1 ms), checking liveness between them. A
    // 1000 ms pause on a bar that is going away therefore ends within about 50 ms, returning
    // false.
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (!isAlive())
            return false;
        QThread::msleep(qMin<qint64>(50, qMax<qint64>(1, deadline.remainingTime())));
    }
    return isAlive();
}

BarDevice::SchemaTestResult BarDevice::testSchemaVersion_(const QString &version)
{
    HidSession session(*this);
    BarSettingsProtocol protocol(session);
    return protocol.testSchemaVersion(version);
}

void BarDevice::detectSchemaVersion()
{
    // Serialises detections: a second caller waits here, then returns at once if the first one
    // succeeded.
    QMutexLocker schemaLock(&m_schemaMutex);
    if (isSchemaDetected() || !isAlive())
        return;

    SchemaDetectionHooks hooks;
    hooks.probe = [this](const QString &version) { return testSchemaVersion_(version); };
    hooks.ageMs = [this] { return m_age.elapsed(); };
    hooks.pause = [this](int ms) { return pauseUnlessStopping(ms); };
    hooks.bootWindowMs = zmd::scaledMs(kBootWindowMs);
    hooks.retryPauseMs = zmd::scaledMs(kSchemaRetryPauseMs);
    hooks.deviceId = id();

    // A schema the bar confirmed under this firmware holds until the firmware changes.
    QString serial;
    QString firmware;
    // A refresh forces one fresh probe; exchange clears the flag, so the next detection may use
    // the cache again.
    const bool askBar = m_askBarAgain.exchange(false);
    if (m_schemaCache) {
        serial = serialNumber();
        firmware = getFirmwareVersion();
        // A missing firmware version is fetched first, because the cache is keyed by serial and
        // firmware.
        if (firmware.isEmpty()) {
            get_fwInfo();
            firmware = getFirmwareVersion();
        }
        const QString kept = askBar ? QString() : m_schemaCache->lookup(serial, firmware);
        if (!kept.isEmpty()) {
            qCInfo(lcBar) << "Device" << id() << "speaks schema version" << kept << "as found before under firmware"
                          << firmware;
            adoptSchema(kept);
            return;
        }
    }

    bool confirmed = false;
    // confirmed tells whether the bar itself confirmed the version; only confirmed results are
    // stored in the cache.
    const QString version = detectSchema(hooks, &confirmed);
    if (version.isEmpty())
        return;
    // Not stored when the bar went away during detection, since the result may be incomplete.
    if (m_schemaCache && confirmed && isAlive())
        m_schemaCache->store(serial, firmware, version);
    adoptSchema(version);
}

void BarDevice::adoptSchema(const QString &version)
{
    {
        QMutexLocker lock(&m_stateLock);
        m_schemaVersion = version;
        m_schemaDetected = true;
    }
    // Only kSchema110 stops the refreshing. The timer belongs to the object's thread, so the pool
    // thread stops it with a queued call.
    if (version == QLatin1String(kSchema110)) {
        // Final for the life of the object.
        QMetaObject::invokeMethod(&m_schemaRefreshTimer, &QTimer::stop, Qt::QueuedConnection);
    }
    qCInfo(lcBar) << "Schema version detection completed for device" << id() << "- detected version:" << version;
    emit schemaVersionDetected(version);
}

void BarDevice::onSchemaRefreshTimer_()
{
    {
        QMutexLocker lock(&m_stateLock);
        // Only a bar at kSchema100 is re-checked. Clearing m_schemaDetected and setting
        // m_askBarAgain make the next detection probe the bar instead of the cache.
        if (m_schemaVersion != QLatin1String(kSchema100))
            return;
        m_schemaDetected = false;
    }
    m_askBarAgain = true;
    qCDebug(lcBar) << "Schema refresh timer fired - re-checking schema for device" << id();
    // The settings read runs detectSchemaVersion on the HID pool before reading.
    get_hidSettings();
}

void BarDevice::detectSupportedFeatures()
{
    qCDebug(lcBar) << "=== Feature Detection for Device" << id();
    qCDebug(lcBar) << "IEEE 802.1x Authentication:"
                   << (supportsFeature(Ieee8021xAuthentication) ? "SUPPORTED" : "NOT SUPPORTED");
    qCDebug(lcBar) << "=== End Feature Detection ===";
}

bool BarDevice::supportsFeature(BarFeature feature) const
{
    if (feature != Ieee8021xAuthentication) {
        qCWarning(lcBar) << "Unknown device feature requested:" << int(feature);
        return false;
    }
    std::shared_lock lock(m_cacheLock);
    // Support is inferred from the cached settings: true when "network" has an "auth_mode" key,
    // and false while nothing is cached.
    return m_settingsCache.value(QLatin1String("network")).toObject().contains(QLatin1String("auth_mode"));
}

// ---- byte commands -------------------------------------------------------------------------

QVariantMap BarDevice::get_fwInfo_()
{
    HidSession session(*this);
    BarSettingsProtocol protocol(session);
    const QVariantMap info = protocol.getFwInfo();
    // Stored for getFirmwareVersion and the schema cache key; it becomes empty when the reply
    // lacks "fw_version".
    QMutexLocker lock(&m_stateLock);
    m_fwVersion = info.value(QStringLiteral("fw_version")).toString();
    return info;
}

QString BarDevice::getFirmwareVersion() const
{
    QMutexLocker lock(&m_stateLock);
    return m_fwVersion;
}

int BarDevice::get_ucProfile_()
{
    HidSession session(*this);
    return BarSettingsProtocol(session).getUcProfile();
}

int BarDevice::get_fwAutoUpdate_()
{
    HidSession session(*this);
    return BarSettingsProtocol(session).getWuStatus();
}

bool BarDevice::ucProfileChangeNeedsRestart(int profile)
{
    // Decided from the cached profile and auto-update values, without a fresh read.
    return zmd::bar::ucProfileChangeNeedsRestart(profile, cachedUcProfile(), cachedFwAutoUpdate());
}

bool BarDevice::set_ucProfile_(const int &value)
{
    const int v = value;
    // Refused before the paired camera is asked to change.
    if (v < 0 || v > 0xFF) {
        qCWarning(lcBar) << "Value out of range for a one-byte command:" << v;
        return false;
    }
    // The camera goes first. The wait function returns -1 when the camera already has v (skip it),
    // 0 to just send, or the restart wait in ms. The camera step's result is not checked: the bar
    // is written either way.
    invokeForSecondaryDevice([v](CameraDevice *camera) { return camera->set_ucProfile_(v); },
                             [v](CameraDevice *camera) {
                                 if (camera->ucProfileNow() == v)
                                     return -1;
                                 return camera->ucProfileChangeNeedsRestart(v) ? kSecondaryRestartWaitMs : 0;
                             });
    // The camera step may block for a long time; a bar that went away meanwhile is not written.
    if (!isAlive())
        return false;
    HidSession session(*this);
    if (!BarSettingsProtocol(session).writeUcProfile(v))
        return false;
    // deviceWillRestart(true) is emitted only when the change needs a restart.
    if (ucProfileChangeNeedsRestart(v))
        emit deviceWillRestart(true);
    return true;
}

bool BarDevice::set_fwAutoUpdate_(const int &value)
{
    const bool on = value != 0;
    invokeForSecondaryDevice([value](CameraDevice *camera) { return camera->set_fwAutoUpdate_(value); },
                             [on](CameraDevice *camera) {
                                 // With on true and the camera reporting 1, the camera is skipped;
                                 // a negative (unknown) value always sends the command and waits
                                 // for a restart.
                                 const int current = camera->fwAutoUpdateNow();
                                 if (current >= 0 && (current != 0) == on)
                                     return -1;
                                 return kSecondaryRestartWaitMs;
                             });
    if (!isAlive())
        return false;
    HidSession session(*this);
    bool acknowledged = false;
    if (!BarSettingsProtocol(session).writeWuStatus(on, &acknowledged))
        return false;
    // The restart is announced only when the bar acknowledged the write.
    if (acknowledged)
        emit deviceWillRestart(true);
    return true;
}

namespace {

// Runs fn on the camera's own HID worker, so that its I/O never interleaves with the camera's
// queued work, and waits for the result; fallback when the camera is gone or dropped the task.
// The guard keeps the camera from being freed until this returns.
template <class T>
T runOnCamera(DeviceGuard &guard, std::function<T(CameraDevice *)> fn, T fallback)
{
    // Holding the lock for the whole call keeps the camera alive; device() is null when the camera
    // is gone.
    const DeviceGuard::Lock held = guard.lock();
    auto *camera = static_cast<CameraDevice *>(held.device());
    if (!camera)
        return fallback;
    // Blocks this thread until the camera's worker has run fn, or returns fallback.
    return camera->runOnHidPoolAndWait<T>([camera, fn = std::move(fn)] { return fn(camera); }, fallback);
}

} // namespace

bool BarDevice::invokeForSecondaryDevice(const std::function<bool(CameraDevice *)> &command,
                                         const std::function<int(CameraDevice *)> &waitTime)
{
    std::shared_ptr<DeviceGuard> camera;
    {
        QMutexLocker lock(&m_partnerLock);
        // Copied under the lock, so the partner can be replaced while the command runs.
        camera = m_partner;
    }
    if (!camera) {
        qCDebug(lcBar) << "No logical device or secondary device.";
        return false;
    }

    // Without a waitTime function the full restart wait applies. A camera that is gone gives -1,
    // which counts as nothing to do and returns true.
    const int w = waitTime ? runOnCamera<int>(*camera, waitTime, -1) : kSecondaryRestartWaitMs;
    if (w < 0) {
        qCDebug(lcBar) << "Secondary device command execution not required.";
        return true;
    }
    if (w == 0) {
        qCDebug(lcBar) << "Excecuting command for secondary device. No restart required.";
        return runOnCamera<bool>(*camera, command, false);
    }

    // Armed before the command: the camera may go and come back before the wait starts.
    m_restartWait.arm();
    bool result = false;
    if (runOnCamera<bool>(*camera, command, false)) {
        qCDebug(lcBar) << "Waiting for secondary device to restart.";
        // True only when the camera restarted; any other outcome gives false, and only a timeout
        // is logged as a warning.
        const auto outcome = m_restartWait.wait(zmd::scaledMs(w));
        result = outcome == zmd::bar::RestartWait::Result::Restarted;
        if (outcome == zmd::bar::RestartWait::Result::TimedOut)
            qCWarning(lcBar) << "Secondary device did not come back within" << zmd::scaledMs(w) << "ms";
    } else {
        qCDebug(lcBar) << "Failed to execute command for secondary device. Moving on.";
    }
    return result;
}

// ---- others --------------------------------------------------------------------------------

void BarDevice::startFwUpgrade(const QString &path)
{
    qCDebug(lcBar) << "Starting upgrade to image:" << path;
    startFwUpgradeImpl(path);
}

bool BarDevice::startFwUpgradeImpl(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcBar) << "FW upgrade file can't be opened for read.";
        return false;
    }
    // The size must fit in 32 bits, so a 5 GB file is refused.
    if (file.size() > qint64(UINT32_MAX)) {
        qCWarning(lcBar) << "FW upgrade file is too large.";
        return false;
    }
    // Only remembered here; sendFwUpgrade reads the path later and starts the actual update.
    m_fwImagePath = path;
    if (LogicalDevice *ld = logicalDevice())
        ld->setFwUpgradeState(zmd::fw::UpgradeState::Pending);
    return true;
}

bool BarDevice::startDFUMode()
{
    qCDebug(lcAudioFirmware) << ">>> Starting DFU mode";
    // Blocks the caller until the pool has sent the command, and returns whether it succeeded.
    return runOnHidPoolAndWait([this] {
        HidSession session(*this);
        return BarSettingsProtocol(session).writeStartDfuMode();
    });
}

void BarDevice::sendFwUpgrade()
{
    LogicalDevice *ld = logicalDevice();
    if (!ld) {
        qCWarning(lcBar) << "No logical device for the firmware update of" << id();
        return;
    }
    fwupdate::BarDfuJob job;
    job.bundlePath = m_fwImagePath;
    // Takes the text after the first ':' of the id's part before the first '-': the id "x:y-z"
    // gives "y".
    job.pid = id().section(QLatin1Char('-'), 0, 0).section(QLatin1Char(':'), 1, 1);
    CompositeDevice *secondary = ld->secondaryDevice();
    // A secondary that is this bar itself does not count.
    job.hasSecondary = secondary && secondary != this;
    job.secondaryName = job.hasSecondary ? secondary->name() : QString();
    // Serial first; otherwise the port path in the form the platform's dfu-util takes (none
    // known: the one bootloader that shows up, refused when there are several).
    job.pin = zmd::fw::DfuPin{serialNumber(), dfuPortPath()};

    // The procedure outlives this composite device (the bar leaves the bus for DFU): only the
    // logical device, which owns the worker, is used after the DFU command.
    QPointer<BarDevice> self(this);
    fwupdate::BarDfuHooks hooks;
    hooks.setState = [ld](zmd::fw::UpgradeState state) { ld->setFwUpgradeState(state); };
    hooks.setComponent = [ld](const QString &component) { ld->setFwUpdateComponent(component); };
    hooks.progress = [ld](int percent) { emit ld->fwUpgradeProgressChanged(percent); };
    // Session and error handling own timers of the logical device: they run on its thread.
    auto willRestart = std::make_shared<std::atomic<bool>>(false);
    // willRestart, shared with the deviceWillRestart hook, tells the error path whether the bar
    // was locked for its DFU restart. The error handling itself is queued onto the logical
    // device's thread.
    hooks.reportError = [ld, self, willRestart](const QString &message) {
        QMetaObject::invokeMethod(ld, [ld, self, willRestart, message] {
            ld->reportFwUpgradeError(message);
            // A bar that was locked for its DFU restart but never left the bus would stay
            // locked: nothing else unlocks it.
            if (*willRestart && self && ld->mediaDevices().contains(self.data())) {
                qCInfo(lcBar) << "Unlocking" << self->id() << "after the failed update";
                // Releases every lock the logical device holds, however many were taken.
                while (ld->isLocked())
                    ld->unlockDevice(self->id());
            }
        }, Qt::QueuedConnection);
    };
    hooks.startSession = [ld] {
        QMetaObject::invokeMethod(ld, [ld] { ld->startFirmwareUpgradeSession(); }, Qt::QueuedConnection);
    };
    hooks.deviceWillRestart = [self, willRestart] {
        if (!self)
            return;
        *willRestart = true;
        emit self->deviceWillRestart(false);
    };
    // Each hook checks self, since the bar may be destroyed once it leaves the bus; the hook then
    // fails or does nothing.
    hooks.startDfuMode = [self] { return self && self->startDFUMode(); };
    hooks.updateCamera = [self](const QString &image) {
        if (!self)
            return false;
        return self->invokeForSecondaryDevice([image](CameraDevice *camera) {
            const bool ok = camera->startFwUpgrade_blocking(image) && camera->sendFwUpgrade_blocking();
            if (!ok)
                qCCritical(lcBar) << "Camera upgrade failed.";
            return ok;
        });
    };
    // The timer is created from a queued call on ld's thread, so it fires there.
    hooks.later = [ld](int ms, std::function<void()> fn) {
        QMetaObject::invokeMethod(ld, [ld, ms, fn] { QTimer::singleShot(ms, ld, fn); }, Qt::QueuedConnection);
    };
    // The job and hooks are copied into the task, which runs on the logical device's worker and
    // does not depend on this bar staying alive.
    ld->runTask([job, hooks] { fwupdate::runBarDfuUpdate(job, hooks); });
}

CameraFencing *BarDevice::getCameraFencing() const
{
    LogicalDevice *ld = logicalDevice();
    CameraDevice *camera = ld ? ld->cameraMember() : nullptr;
    // Null when there is no logical device, no camera member, or no fencing on the camera.
    return camera ? camera->getCameraFencing() : nullptr;
}

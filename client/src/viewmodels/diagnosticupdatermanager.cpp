/*
 * Coordinates three kinds of firmware update for the window: an audio update run by
 * AudioUpdateStep, a camera update run by CameraFirmwareUpdater, and a bar update that chains the
 * two (camera first, then polling for the device's reboot, then the audio step). Each start checks
 * for a running update and takes a per-device update lock without waiting, and most starts also
 * read the firmware file's facts off this thread before touching the device. The callback drops
 * its result when a run counter (m_audioRun or m_barRun) has moved on, which is how stops and
 * restarts cancel work still in flight. The two updaters' signals are translated here into
 * numbered phases, progress and status signals, and m_audioForBar and m_cameraOwner decide whether
 * those feed the audio and camera signals or the bar's. Bar steps follow one another through
 * single-shot timers tied to m_barRun, so ending a bar run disarms every pending step, while a
 * debounced timer relists bars sitting in their bootloader.
 */
#include "viewmodels/diagnosticupdatermanager.h"

#include "viewmodels/audioupdatestep.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"

#include "zorvimd/diagnosticfirmwareupdater.h"

#include <QDateTime>
#include <QFileInfo>
#include <QVersionNumber>

namespace {
// Capability tags looked up in a device's "caps" list: the audio list takes uac devices, the
// camera list uvc devices, and the bar checks need uac plus, except for kT1Pid devices, uvc.
const QString kUac = QStringLiteral("uac");
const QString kUvc = QStringLiteral("uvc");

// Gives an empty list when the details have no "caps" entry, which the list builders and the
// poller treat as a device still initializing.
QStringList capsOf(const QVariantMap &details)
{
    return details.value(QStringLiteral("caps")).toStringList();
}

// Takes the text before the first '-' and then the text after the first ':', lowercased; an id
// "1234:ABCD-3.2" gives "abcd". It falls back to the passed id when the details carry no "id", and
// an id without ':' yields an empty PID.
QString pidOf(const QString &compositeOrLogicalId, const QVariantMap &details)
{
    // The primary device's identifier "vid:pid-location" names the PID.
    const QString primary = details.value(QStringLiteral("id")).toString();
    const QString id = primary.isEmpty() ? compositeOrLogicalId : primary;
    return id.section(QLatin1Char('-'), 0, 0).section(QLatin1Char(':'), 1, 1).toLower();
}

// Same split as pidOf but keeps "vid:pid" whole, lowercased; it is empty when the details have no
// "id" and does not fall back to another id.
QString vidPidOf(const QVariantMap &details)
{
    return details.value(QStringLiteral("id")).toString().section(QLatin1Char('-'), 0, 0).toLower();
}

// Whole seconds since the epoch; every elapsed figure here is a difference of two such readings,
// so it has one-second resolution.
qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}
} // namespace

// Without a USB backend, bootloaders() always returns an empty list and refreshBootloaders returns
// at once, so no bootloader listing ever happens.
DiagnosticUpdaterManager::DiagnosticUpdaterManager(DeviceController *controller, QObject *viewModel, QObject *parent)
    : DiagnosticUpdaterManager(controller, viewModel, nullptr, parent)
{
}

// Both updaters get this object as parent, so Qt destroys them with it. All wiring is done once
// here; nothing is connected later.
DiagnosticUpdaterManager::DiagnosticUpdaterManager(DeviceController *controller, QObject *viewModel,
                                                   usb::Backend *backend, QObject *parent)
    : QObject(parent), m_controller(controller), m_viewModel(viewModel), m_backend(backend)
{
    m_cameraUpdater = new CameraFirmwareUpdater(controller, this);
    m_audio = new AudioUpdateStep(backend, this);

    // One forwarder serves both updaters: it writes each line to the bar update log category and
    // re-emits it with the timestamp, level and text unchanged.
    auto forward = [this](const QString &ts, const QString &level, const QString &message) {
        qCDebug(lcBarFirmwareUpdate).noquote() << QStringLiteral("[%1] %2").arg(level, message);
        emit logMessageReceived(ts, level, message);
    };
    connect(m_cameraUpdater, &CameraFirmwareUpdater::logMessage, this, forward);
    connect(m_audio, &AudioUpdateStep::logMessage, this, forward);
    // canStop() is derived from the audio step's isCommitted(), so each commit change is
    // re-announced as canStopChanged.
    connect(m_audio, &AudioUpdateStep::committedChanged, this, &DiagnosticUpdaterManager::canStopChanged);
    connect(m_audio, &AudioUpdateStep::stopDeferred, this, &DiagnosticUpdaterManager::stopDeferred);
    // Camera phases go through onCameraPhase, which picks camera or bar signals from
    // m_cameraOwner; camera progress is forwarded without that routing.
    connect(m_cameraUpdater, &CameraFirmwareUpdater::phaseChanged, this, &DiagnosticUpdaterManager::onCameraPhase);
    connect(m_cameraUpdater, &CameraFirmwareUpdater::progressChanged, this,
            &DiagnosticUpdaterManager::cameraProgressChanged);
    connect(m_cameraUpdater, &CameraFirmwareUpdater::updateComplete, this, &DiagnosticUpdaterManager::onCameraComplete);
    // The failed phase is dropped; only the message reaches onCameraFailed, which decides by
    // owner.
    connect(m_cameraUpdater, &CameraFirmwareUpdater::updateFailed, this,
            [this](const QString &message, CameraFirmwareUpdater::Phase) { onCameraFailed(message); });

    // Audio updater: drives the audio properties, and the bar signals while a bar update
    // runs its audio step.
    connect(m_audio, &AudioUpdateStep::phaseChanged, this, [this](int phase, const QString &status) {
        // Maps the step's phase enum to the 1 to 5 numbering (-1 failed, 0 anything else) that the
        // phase signals carry, and stores it as m_currentPhase.
        const int number = audioPhaseNumber(phase);
        setCurrentPhase(number);
        setStatusMessage(status);
        emit phaseStatusChanged(number, status);
        // The same phase is echoed on the bar signals only while the audio step runs as the last
        // step of a bar update.
        if (m_audioForBar)
            emit barPhaseStatusChanged(number, status);
    });
    // Overall progress is stored as given; only while the current phase is 2 and the value lies in
    // the transfer window is a transfer percentage emitted, e.g. progress 50 emits "Transferring
    // firmware (50%)".
    connect(m_audio, &AudioUpdateStep::progressChanged, this, [this](int p) {
        setProgress(p);
        const auto share = audioTransferPercent(p);
        // Outside the window, or in another phase, no transfer line is emitted, so the phase 2
        // text keeps its last percentage until phaseCompleted writes the final one.
        if (m_currentPhase == 2 && share) {
            emit phaseStatusChanged(2, QStringLiteral("Transferring firmware (%1%)").arg(*share));
            if (m_audioForBar)
                emit barAudioProgressChanged(*share);
        }
    });
    // Phase 2 is forced to 100% here because audioTransferPercent stops at 98 (progress 74) and
    // returns nothing from 75 up.
    connect(m_audio, &AudioUpdateStep::phaseCompleted, this, [this](int phase, int seconds) {
        const int number = audioPhaseNumber(phase);
        if (number == 2)
            emit phaseStatusChanged(2, QStringLiteral("Transferring firmware (100%)"));
        // Each completed phase reports its measured seconds together with the fixed expectation
        // from expectedSecondsForAudioPhase; phase 5 and unknown phases get 0 as the expectation.
        emit phaseTimeUpdated(number, seconds, expectedSecondsForAudioPhase(number));
        if (m_audioForBar)
            emit barPhaseTimeUpdated(number, seconds, expectedSecondsForAudioPhase(number));
    });
    // A standalone run ends through endAudioRun, which bumps the run counter and frees
    // m_audioLock; a bar run's audio step never took that lock and ends through endBarRun further
    // down instead.
    connect(m_audio, &AudioUpdateStep::updateComplete, this, [this](int seconds) {
        if (!m_audioForBar)
            endAudioRun();
        setRunning(false);
        setStatusMessage(QStringLiteral("Update completed successfully!"));
        // m_audioForBar is cleared first so later audio signals are no longer echoed as bar
        // signals; the bar total counts from m_barStartTime, so it includes the camera step,
        // polling and waits.
        if (m_audioForBar) {
            m_audioForBar = false;
            const int total = int(nowSeconds() - m_barStartTime);
            qCInfo(lcBarFirmwareUpdate) << "Bar firmware update completed successfully in" << total << "seconds";
            endBarRun();
            emit barUpdateCompleted(total);
            emit barUpdateStatusChanged(QStringLiteral("Bar update completed successfully!"));
            // Bar runs return here, so updateCompleted is only emitted for standalone audio
            // updates; the step's own seconds are not used for the bar total.
            return;
        }
        emit updateCompleted(seconds);
    });
    // The step's failure code is ignored. As on completion, standalone runs end through
    // endAudioRun and emit updateErrorOccurred, while bar runs end through endBarRun and emit
    // barUpdateErrorOccurred; this path does not call abortFwUpgrade, unlike barFail.
    connect(m_audio, &AudioUpdateStep::updateFailed, this, [this](const QString &message, int) {
        if (!m_audioForBar)
            endAudioRun();
        setRunning(false);
        setStatusMessage(QStringLiteral("Error: %1").arg(message));
        if (m_audioForBar) {
            m_audioForBar = false;
            qCWarning(lcBarFirmwareUpdate) << "Bar audio update failed:" << message;
            endBarRun();
            emit barUpdateErrorOccurred(message);
            return;
        }
        emit updateErrorOccurred(message);
    });

    // A bar that leaves may be in its bootloader now, and one plugged in may be one.
    m_bootloaderRefresh.setSingleShot(true);
    // Bus changes are coalesced: refreshBootloaders only starts this 200 ms single-shot when it is
    // idle, so a burst of changes produces one listBootloaders call 200 ms after the first change.
    m_bootloaderRefresh.setInterval(200);
    connect(&m_bootloaderRefresh, &QTimer::timeout, this, &DiagnosticUpdaterManager::listBootloaders);
    if (backend) {
        // The first listing is asked for by whoever shows the list (the window).
        DiagnosticFirmwareUpdater::onBusChanged(*backend, this, [this] { refreshBootloaders(); });
    }
    // Each change of the audio running state also schedules a relist through the same debounce,
    // and so does every device removal below.
    connect(this, &DiagnosticUpdaterManager::isRunningChanged, this, &DiagnosticUpdaterManager::refreshBootloaders);
    if (controller) {
        // Lists change with the devices.
        connect(controller, &DeviceController::deviceAdded, this, &DiagnosticUpdaterManager::deviceListChanged);
        connect(controller, &DeviceController::deviceRemoved, this, &DiagnosticUpdaterManager::deviceListChanged);
        connect(controller, &DeviceController::deviceRemoved, this, &DiagnosticUpdaterManager::refreshBootloaders);
        // Queued, so the upgrade state is handled after the controller's emitting call has
        // returned; the handle is kept in m_stateConnection.
        m_stateConnection = connect(controller, &DeviceController::fwUpgradeStateChanged, this,
                                    &DiagnosticUpdaterManager::onUpgradeState, Qt::QueuedConnection);
        // The camera's reboot locks the bar's logical device until the camera is back. A reboot
        // faster than the pause before polling would otherwise never be seen as a disconnect.
        connect(controller, &DeviceController::deviceLockChanged, this, [this](const QString &id, bool locked) {
            // Only lock changes of the bar being updated matter. m_barLocked then keeps
            // pollForBarDevice from taking the old id as reconnected while it is still locked.
            if (!m_isBarUpdateRunning || id != m_barId)
                return;
            m_barLocked = locked;
            // A lock seen before polling noticed the device missing counts as the disconnect, so
            // the next poll goes straight to waiting for reconnection.
            if (locked && !m_disconnectSeen) {
                logLine(QStringLiteral("Bar device %1 is restarting (locked by the device model)").arg(id));
                m_disconnectSeen = true;
                emit barUpdateStatusChanged(QStringLiteral("Device rebooting, waiting for reconnection..."));
            }
        });
    }
}

DiagnosticUpdaterManager::~DiagnosticUpdaterManager() = default;

// ---- mappings -------------------------------------------------------------------------------

int DiagnosticUpdaterManager::audioPhaseNumber(int audioPhase)
{
    // Unlisted phases map to 0, which the phase signals pass on as is.
    switch (audioPhase) {
    case AudioUpdateStep::EnteringDFU: return 1;
    case AudioUpdateStep::TransferringFirmware: return 2;
    case AudioUpdateStep::ApplyingFirmware: return 3;
    case AudioUpdateStep::WaitingForReconnect: return 4;
    case AudioUpdateStep::Complete: return 5;
    case AudioUpdateStep::Failed: return -1;
    default: return 0;
    }
}

int DiagnosticUpdaterManager::expectedSecondsForAudioPhase(int number)
{
    // Fixed expectations in seconds for phases 1 to 4; phase 2, for example, is shown against 120
    // s. Phase 5 and any other number give 0.
    switch (number) {
    case 1: return 25;
    case 2: return 120;
    case 3: return 65;
    case 4: return 150;
    default: return 0;
    }
}

std::pair<int, QString> DiagnosticUpdaterManager::cameraPhaseDisplay(CameraFirmwareUpdater::Phase phase,
                                                                      const QString &status)
{
    using P = CameraFirmwareUpdater;
    // Extracting and Preparing share phase 1 and Complete becomes 4 ("Device rebooting..."); the
    // updater's own status text is only shown for Failed (-1) and for Idle or any phase not listed
    // (0).
    switch (phase) {
    case P::Extracting:
    case P::Preparing: return {1, QStringLiteral("Extracting firmware...")};
    case P::Transferring: return {2, QStringLiteral("Transferring to device")};
    case P::Applying: return {3, QStringLiteral("Installing firmware")};
    case P::Complete: return {4, QStringLiteral("Device rebooting...")};
    case P::Failed: return {-1, status};
    case P::Idle: break;
    }
    return {0, status};
}

std::optional<int> DiagnosticUpdaterManager::audioTransferPercent(int progress)
{
    // Maps overall progress 25 to 74 linearly onto 0 to 98 percent of the transfer, e.g. 25 gives
    // 0 and 60 gives 70. Below 25 or from 75 up there is no transfer share.
    if (progress >= 25 && progress < 75)
        return (progress - 25) * 2;
    return std::nullopt;
}

// Returns an empty string when the update may go on, otherwise the text to show. Existence and
// regular-file checks come first, then the device's current version against the bundle's version,
// with m_allowOlder and m_allowReinstall passed to checkVersion.
QString DiagnosticUpdaterManager::refusalFor(const QString &firmwarePath, const zmd::fw::FirmwareFileFacts &facts,
                                             const QString &deviceId)
{
    // A FIFO or device node would block the reader for good: only regular files are read.
    if (!facts.exists)
        return QStringLiteral("Firmware file does not exist");
    if (!facts.regular)
        return QStringLiteral("The firmware file %1 is not a regular file; give the path of a firmware file").arg(firmwarePath);
    // Without a controller, or without "fw_info" / "fw_version" in the details, current is empty
    // and the outcome is left to checkVersion.
    const QString current = m_controller ? m_controller->getDetails(deviceId)
                                               .value(QStringLiteral("fw_info"))
                                               .toMap()
                                               .value(QStringLiteral("fw_version"))
                                               .toString()
                                         : QString();
    const QString candidate = facts.bundleVersion;
    const zmd::fw::VersionDecision decision = zmd::fw::checkVersion(current, candidate, m_allowOlder, m_allowReinstall);
    if (decision.allowed) {
        // An allowed decision may still carry a note, which is logged; with no note, an older
        // candidate is logged explicitly. QVersionNumber compares segment by segment as numbers,
        // so 1.10 counts as newer than 1.9.
        if (!decision.message.isEmpty())
            logLine(decision.message);
        else if (QVersionNumber::fromString(candidate) < QVersionNumber::fromString(current))
            logLine(QStringLiteral("Installing older firmware %1 over %2 (--allow-older)").arg(candidate, current));
        return {};
    }
    qCWarning(lcBarFirmwareUpdate) << "Version rule: refusing" << candidate << "over" << current;
    // The refusal text is the decision's message and hint joined by one space.
    return decision.message + QLatin1Char(' ') + decision.hint;
}

bool DiagnosticUpdaterManager::isDowngradeBlocked(const QString &current, const QString &bundle)
{
    // suffix receives the index where version parsing stopped, so a current string that does not
    // start with a number leaves it 0. Only a parsed current version at or above
    // kDowngradeThreshold together with a parsed bundle below it blocks; downgrades on one side of
    // the threshold pass.
    qsizetype suffix = 0;
    const QVersionNumber cur = QVersionNumber::fromString(current.trimmed(), &suffix);
    // Empty or not a version number: never blocks.
    if (current.trimmed().isEmpty() || cur.isNull() || suffix == 0)
        return false;
    const QVersionNumber next = QVersionNumber::fromString(bundle.trimmed());
    if (next.isNull())
        return false;
    const QVersionNumber threshold = QVersionNumber::fromString(QLatin1String(kDowngradeThreshold));
    // With threshold T: current T and bundle below T blocks; current above T and bundle at T
    // passes; both below T passes.
    return cur >= threshold && next < threshold;
}

// ---- update lock ----------------------------------------------------------------------------

QString DiagnosticUpdaterManager::lockRefusal(const QString &deviceName, const zmd::DeviceLock &lock,
                                              zmd::DeviceLock::Result result)
{
    // Busy gets a wait-and-retry message that names the holding process when its pid is known
    // (above 0); any other result that is not Acquired is reported as a failure to take the lock,
    // with the lock's error text and its folder.
    if (result == zmd::DeviceLock::Result::Busy)
        return lock.holderPid() > 0
            ? QStringLiteral("%1 is busy: another firmware update (process %2) is updating it. Wait for it to finish, "
                             "then try again.")
                  .arg(deviceName)
                  .arg(lock.holderPid())
            : QStringLiteral("%1 is busy: another firmware update is updating it. Wait for it to finish, then try "
                             "again.")
                  .arg(deviceName);
    return QStringLiteral("Cannot take the update lock of %1: %2. Check that %3 is writable.")
        .arg(deviceName, lock.errorString(), zmd::DeviceLock::lockFolder());
}

QString DiagnosticUpdaterManager::lockFor(const QString &key, const QString &name, zmd::DeviceLock *lock)
{
    // When m_callerHoldsLock is set no lock is taken here and the start is allowed.
    if (m_callerHoldsLock)
        return {};
    // Whatever this member held before is released first, so taking it for a new key never keeps
    // the old one as well.
    lock->release();
    // Never waits: this is the window thread.
    const zmd::DeviceLock::Result result = lock->acquire(key, 0);
    if (result == zmd::DeviceLock::Result::Acquired)
        return {};
    qCWarning(lcBarFirmwareUpdate) << "Update lock of" << key << "not taken:" << lock->errorString()
                                   << "holder" << lock->holderPid();
    return lockRefusal(name, *lock, result);
}

QString DiagnosticUpdaterManager::lockForDevice(const QString &deviceId, zmd::DeviceLock *lock)
{
    const QVariantMap details = m_controller ? m_controller->getVolatileDetails(deviceId) : QVariantMap();
    const QString serial = details.value(QStringLiteral("serial_number")).toString();
    const QString name = details.value(QStringLiteral("name")).toString();
    // The key is the device's serial when it has one, the same key startRecovery uses for a bar in
    // its bootloader; the name in messages falls back to the id.
    return lockFor(serial.isEmpty() ? deviceId : serial, name.isEmpty() ? deviceId : name, lock);
}

// ---- properties -----------------------------------------------------------------------------

void DiagnosticUpdaterManager::setRunning(bool running)
{
    // Each property setter emits its change signal only on an actual change, so setting the same
    // value twice emits nothing; isRunningChanged also schedules a bootloader relist.
    if (m_isRunning == running)
        return;
    m_isRunning = running;
    emit isRunningChanged();
}

void DiagnosticUpdaterManager::setStatusMessage(const QString &status)
{
    if (m_statusMessage == status)
        return;
    m_statusMessage = status;
    emit statusMessageChanged();
}

void DiagnosticUpdaterManager::setCurrentPhase(int phase)
{
    if (m_currentPhase == phase)
        return;
    m_currentPhase = phase;
    emit currentPhaseChanged();
}

void DiagnosticUpdaterManager::setProgress(int progress)
{
    if (m_progress == progress)
        return;
    m_progress = progress;
    emit progressChanged();
}

void DiagnosticUpdaterManager::setBarRunning(bool running)
{
    // Same change-only rule for the bar running flag, which gates every bar timer, poll and lock
    // callback.
    if (m_isBarUpdateRunning == running)
        return;
    m_isBarUpdateRunning = running;
    emit isBarUpdateRunningChanged();
}

void DiagnosticUpdaterManager::setCameraRunning(bool running)
{
    if (m_isCameraUpdateRunning == running)
        return;
    m_isCameraUpdateRunning = running;
    emit isCameraUpdateRunningChanged();
}

void DiagnosticUpdaterManager::logLine(const QString &message)
{
    qCInfo(lcBarFirmwareUpdate).noquote() << message;
}

QString DiagnosticUpdaterManager::selectedDeviceId() const
{
    // The selected device is whatever the view model's "id" property holds; empty when there is no
    // view model or nothing is selected.
    return m_viewModel ? m_viewModel->property("id").toString() : QString();
}

// ---- device lists ---------------------------------------------------------------------------

QStringList DiagnosticUpdaterManager::buildList(const QString &kind, QStringList *ids)
{
    // ids is filled in step with the entries but one place behind: entry 0 is the "Select
    // device..." header, so entry i maps to ids[i - 1], which the getDeviceIdByIndex family relies
    // on.
    ids->clear();
    QStringList entries;
    if (m_controller) {
        for (const QString &id : m_controller->getDeviceIds()) {
            const QVariantMap details = m_controller->getVolatileDetails(id);
            const QStringList caps = capsOf(details);
            // Devices whose capabilities are not populated yet are left out of every list.
            if (caps.isEmpty()) {
                qCDebug(lcBarFirmwareUpdate) << "Device" << id << "capabilities not populated yet (still initializing)";
                continue;
            }
            const QString name = details.value(QStringLiteral("name")).toString();
            bool take = false;
            // Audio takes any uac device and camera any uvc device; any other kind takes uac
            // devices whose name contains a fixed text, compared case-insensitively.
            if (kind == QLatin1String("audio"))
                take = caps.contains(kUac);
            else if (kind == QLatin1String("camera"))
                take = caps.contains(kUvc);
            else
                take = caps.contains(kUac) && name.contains(QLatin1String("Sonra"), Qt::CaseInsensitive);
            if (!take)
                continue;
            // Entries read "name (id)".
            entries << QStringLiteral("%1 (%2)").arg(name, id);
            ids->append(id);
        }
    }
    // With no match the list is a single placeholder with no header and ids stays empty, so every
    // index lookup then returns an empty id.
    if (entries.isEmpty()) {
        if (kind == QLatin1String("audio"))
            return {QStringLiteral("No audio devices available")};
        if (kind == QLatin1String("camera"))
            return {QStringLiteral("No video devices available")};
        return {QStringLiteral("No bar devices available")};
    }
    entries.prepend(QStringLiteral("Select device..."));
    return entries;
}

QStringList DiagnosticUpdaterManager::getAvailableDevices()
{
    // Each getter rebuilds and caches both the shown list and its ids; index lookups use the ids
    // of the latest call, so a getter must run before its indexes are mapped.
    m_audioList = buildList(QStringLiteral("audio"), &m_audioIds);
    return m_audioList;
}

QStringList DiagnosticUpdaterManager::getAvailableCameraDevices()
{
    m_cameraList = buildList(QStringLiteral("camera"), &m_cameraIds);
    return m_cameraList;
}

QStringList DiagnosticUpdaterManager::getAvailableBarDevices()
{
    m_barList = buildList(QStringLiteral("bar"), &m_barIds);
    return m_barList;
}

QString DiagnosticUpdaterManager::getDeviceIdByIndex(int index) const
{
    // Index 0 is the header and gives an empty id; an index past the end also gives an empty id
    // through QList::value.
    return index >= 1 ? m_audioIds.value(index - 1) : QString();
}

QString DiagnosticUpdaterManager::getCameraDeviceIdByIndex(int index) const
{
    return index >= 1 ? m_cameraIds.value(index - 1) : QString();
}

QString DiagnosticUpdaterManager::getBarDeviceIdByIndex(int index) const
{
    return index >= 1 ? m_barIds.value(index - 1) : QString();
}

// ---- audio update ---------------------------------------------------------------------------

void DiagnosticUpdaterManager::startUpdate(const QString &pfaFilePath)
{
    // Resolves the target from the view model's selection and hands over to the two-argument
    // overload; a missing view model or selection is reported through updateErrorOccurred.
    if (!m_viewModel) {
        qCWarning(lcBarFirmwareUpdate) << "Cannot start update: DeviceViewModel is null";
        emit updateErrorOccurred(QStringLiteral("Cannot start update: DeviceViewModel is null"));
        return;
    }
    const QString id = selectedDeviceId();
    if (id.isEmpty()) {
        qCWarning(lcBarFirmwareUpdate) << "Cannot start update: No device selected";
        emit updateErrorOccurred(QStringLiteral("Cannot start update: No device selected"));
        return;
    }
    startUpdate(pfaFilePath, id);
}

void DiagnosticUpdaterManager::startUpdate(const QString &pfaFilePath, const QString &deviceId)
{
    // Reset on each attempt, so m_lastStartRefused only reflects the latest start; it becomes true
    // only when the file or version check refuses, not for busy or lock errors.
    m_lastStartRefused = false;
    if (m_isRunning) {
        qCWarning(lcBarFirmwareUpdate) << "Update already in progress";
        emit updateErrorOccurred(QStringLiteral("Update already in progress"));
        return;
    }
    // The lock is taken before the running flag is set, so a busy device leaves no state behind.
    const QString busy = lockForDevice(deviceId, &m_audioLock);
    if (!busy.isEmpty()) {
        emit updateErrorOccurred(busy);
        return;
    }
    setRunning(true);
    setStatusMessage(QStringLiteral("Checking the firmware file..."));
    setProgress(0);
    setCurrentPhase(0);
    m_audioForBar = false;
    // The counter identifies this run: endAudioRun and startRecovery advance it, so a facts
    // callback arriving after a stop or a newer start sees another value and returns.
    const quint64 run = ++m_audioRun;
    zmd::fw::inspectFirmwareFileLater(pfaFilePath, this, [this, run, pfaFilePath, deviceId](const zmd::fw::FirmwareFileFacts &facts) {
        if (run != m_audioRun || !m_isRunning)
            return; // stopped meanwhile
        // A refusal ends the run through endAudioRun, which also frees m_audioLock, and shows the
        // refusal as the status.
        const QString refusal = refusalFor(pfaFilePath, facts, deviceId);
        if (!refusal.isEmpty()) {
            m_lastStartRefused = true;
            endAudioRun();
            setStatusMessage(QStringLiteral("Error: %1").arg(refusal));
            emit updateErrorOccurred(refusal);
            return;
        }
        // The "vid_pid" detail is passed on as is; when it is empty the audio step is started with
        // an empty VID:PID.
        QString vidPid = m_controller
            ? m_controller->getVolatileDetails(deviceId).value(QStringLiteral("vid_pid")).toString()
            : QString();
        if (vidPid.isEmpty())
            qCWarning(lcBarFirmwareUpdate) << "Could not retrieve VID:PID for device" << deviceId << "- using default";
        setStatusMessage(QStringLiteral("Starting update..."));
        m_audio->start(pfaFilePath, deviceId, vidPid);
    });
}

// Advancing m_audioRun first invalidates any pending facts callback; then the running flag falls
// and the audio lock is freed. The audio step itself is not stopped here.
void DiagnosticUpdaterManager::endAudioRun()
{
    ++m_audioRun;
    setRunning(false);
    m_audioLock.release();
}

bool DiagnosticUpdaterManager::canStop() const
{
    // Stopping is offered only while the audio step has not committed; canStopChanged follows
    // every committedChanged.
    return !m_audio->isCommitted();
}

bool DiagnosticUpdaterManager::isStranded() const
{
    return m_audio->isStranded();
}

namespace {
// Each bootloader becomes a map with id, serial, port_path and vid_pid, the form the list and
// startRecovery read.
QVariantList bootloaderMaps(usb::Backend &backend)
{
    QVariantList list;
    for (const auto &b : DiagnosticFirmwareUpdater::findBootloaders(backend))
        list.append(QVariantMap{{QStringLiteral("id"), b.id}, {QStringLiteral("serial"), b.serial},
                                {QStringLiteral("port_path"), b.portPath}, {QStringLiteral("vid_pid"), b.vidPid}});
    return list;
}
} // namespace

QVariantList DiagnosticUpdaterManager::bootloaders() const
{
    return m_backend ? bootloaderMaps(*m_backend) : QVariantList{};
}

void DiagnosticUpdaterManager::refreshBootloaders()
{
    // One listing per burst of bus changes. Listing reads the system's device list (cached by
    // the virtual bus), never a device.
    if (!m_backend || m_bootloaderRefresh.isActive())
        return;
    // The timer is single-shot, so the first change after it fires starts a new 200 ms wait.
    m_bootloaderRefresh.start();
}

void DiagnosticUpdaterManager::listBootloaders()
{
    // The lists are compared as a whole, so bootloaderListChanged fires only when an entry, a
    // field or the order differs.
    const QVariantList list = bootloaders();
    if (list == m_bootloaderList)
        return;
    m_bootloaderList = list;
    emit bootloaderListChanged();
}

void DiagnosticUpdaterManager::startRecovery(const QString &pfaFilePath, const QString &bootloaderId)
{
    // Refused while an audio or a bar update runs; a camera-only update does not block recovery.
    if (m_isRunning || m_isBarUpdateRunning) {
        emit updateErrorOccurred(QStringLiteral("Update already in progress"));
        return;
    }
    // Returns the first map whose id matches, or an empty map when none does.
    auto findIn = [&bootloaderId](const QVariantList &list) {
        for (const QVariant &v : list)
            if (v.toMap().value(QStringLiteral("id")).toString() == bootloaderId)
                return v.toMap();
        return QVariantMap{};
    };
    // The list the window shows first; a fresh one (the command line) when it is not there.
    QVariantMap found = findIn(m_bootloaderList);
    if (found.isEmpty())
        found = findIn(bootloaders());
    if (found.isEmpty()) {
        emit updateErrorOccurred(QStringLiteral("No bar in its bootloader has the ID %1").arg(bootloaderId));
        return;
    }
    // The key its bar's updates take: the serial, else the id (the bar's location).
    const QString serial = found.value(QStringLiteral("serial")).toString();
    // The lock is taken on m_audioLock, the same member standalone audio updates use, with a name
    // built from the same serial-or-id choice.
    const QString busy = lockFor(serial.isEmpty() ? bootloaderId : serial,
                                 QStringLiteral("The bar in its bootloader (%1)").arg(serial.isEmpty() ? bootloaderId : serial),
                                 &m_audioLock);
    if (!busy.isEmpty()) {
        emit updateErrorOccurred(busy);
        return;
    }
    // Unlike startUpdate there is no file or version check: the run counter is advanced, which
    // drops any pending facts callback, and the step starts at once with the bootloader's serial
    // and port path.
    ++m_audioRun;
    setRunning(true);
    setStatusMessage(QStringLiteral("Starting recovery..."));
    setProgress(0);
    setCurrentPhase(0);
    m_audioForBar = false;
    m_audio->startRecovery(pfaFilePath, found.value(QStringLiteral("serial")).toString(),
                           found.value(QStringLiteral("port_path")).toString());
}

void DiagnosticUpdaterManager::stopUpdate()
{
    // Does nothing while the audio step belongs to a bar update; that is stopped through
    // stopAllUpdates.
    if (!m_isRunning || m_audioForBar)
        return;
    // Once committed, the run stays marked as running and the lock stays held; it ends through the
    // step's own completion or failure signal.
    if (m_audio->isCommitted()) {
        m_audio->stop(); // deferred: says why through stopDeferred
        return;
    }
    // Before commit the step is stopped and the run ended right away, which frees the lock and
    // drops any pending facts check.
    m_audio->stop();
    endAudioRun();
    setStatusMessage(QStringLiteral("Stopped by user"));
}

// ---- camera update --------------------------------------------------------------------------

void DiagnosticUpdaterManager::startCameraUpdate(const QString &firmwarePath)
{
    if (!m_viewModel) {
        emit cameraUpdateErrorOccurred(QStringLiteral("Cannot start camera update: DeviceViewModel is null"));
        return;
    }
    const QString id = selectedDeviceId();
    if (id.isEmpty()) {
        emit cameraUpdateErrorOccurred(QStringLiteral("Cannot start camera update: No device selected"));
        return;
    }
    startCameraUpdate(firmwarePath, id);
}

void DiagnosticUpdaterManager::startCameraUpdate(const QString &firmwarePath, const QString &deviceId)
{
    // Both the manager's flag and the updater's own state are checked, so a camera step driven by
    // a bar update also blocks a separate camera update.
    if (m_isCameraUpdateRunning || m_cameraUpdater->isRunning()) {
        emit cameraUpdateErrorOccurred(QStringLiteral("Camera update already in progress"));
        return;
    }
    const QString busy = lockForDevice(deviceId, &m_cameraLock);
    if (!busy.isEmpty()) {
        emit cameraUpdateErrorOccurred(busy);
        return;
    }
    setCameraRunning(true);
    // m_cameraOwner routes the updater's phase, completion and failure signals to the camera
    // signals rather than the bar's.
    m_cameraOwner = CameraOwner::Camera;
    m_cameraComponentId = deviceId;
    m_cameraPhaseNumber = 0;
    m_cameraPhaseCompleted = 0;
    m_cameraPhaseStatus.clear();
    // m_phaseChanges counts the phase reports of this run; only a camera-only start resets it.
    m_phaseChanges = 0;
    emit cameraUpdateStatusChanged(QStringLiteral("Starting camera update..."));
    m_cameraUpdater->startUpdate(firmwarePath, deviceId);
}

void DiagnosticUpdaterManager::onCameraPhase(CameraFirmwareUpdater::Phase phase, const QString &status)
{
    // When the phase number moves on from 1, 2 or 3, the phase being left is marked complete
    // first; going from 2 (Transferring) to 3 (Applying) emits 2 as Complete, then 3 with its
    // label.
    const auto [number, text] = cameraPhaseDisplay(phase, status);
    const bool forBar = m_cameraOwner == CameraOwner::Bar;
    if (m_cameraPhaseNumber >= 1 && m_cameraPhaseNumber <= 3 && m_cameraPhaseNumber != number)
        cameraPhaseComplete(m_cameraPhaseNumber, forBar);
    ++m_phaseChanges;
    m_cameraPhaseNumber = number;
    m_cameraPhaseStatus = text;
    if (forBar) {
        // The last argument is 0 here and -1 when cameraPhaseComplete reports a phase as Complete.
        emit barCameraPhaseStatusChanged(number, text, 0);
    } else {
        emit cameraPhaseStatusChanged(number, text, 0);
        emit cameraUpdateStatusChanged(text);
    }
}

void DiagnosticUpdaterManager::cameraPhaseComplete(int number, bool forBar)
{
    // The transfer's end is heard from the device and from the updater: said once.
    if (number <= m_cameraPhaseCompleted)
        return;
    // m_cameraPhaseCompleted only rises, so a phase at or below the last completed one is never
    // reported again.
    m_cameraPhaseCompleted = number;
    if (forBar)
        emit barCameraPhaseStatusChanged(number, QStringLiteral("Complete"), -1);
    else
        emit cameraPhaseStatusChanged(number, QStringLiteral("Complete"), -1);
}

void DiagnosticUpdaterManager::onUpgradeState(const QString &id, zmd::fw::UpgradeState state)
{
    // Installing from the controller marks transfer phase 2 complete for whichever owner targets
    // that id; cameraPhaseComplete drops the repeat when the updater's phase change reports it
    // too.
    if (state == zmd::fw::UpgradeState::Installing) {
        if (m_cameraOwner == CameraOwner::Camera && id == m_cameraComponentId)
            cameraPhaseComplete(2, false);
        else if (m_cameraOwner == CameraOwner::Bar && m_isBarUpdateRunning && id == m_barId)
            cameraPhaseComplete(2, true);
        return;
    }
    // The camera of the bar being updated has applied its image: it reboots now.
    if (state == zmd::fw::UpgradeState::Done && m_isBarUpdateRunning && !m_cameraStepDone && id == m_barId) {
        qCInfo(lcBarFirmwareUpdate) << "***** CAMERA FIRMWARE DONE - STARTING POLLING PROCESS *****";
        // With pollNow false, polling waits kAfterCameraDoneMs. m_cameraStepDone is set there, so
        // a later updateComplete from the camera updater does not run the step again.
        barCameraStepDone(QStringLiteral("Camera firmware applied, rebooting..."), false);
    }
}

void DiagnosticUpdaterManager::onCameraComplete(int seconds)
{
    // The owner is read and cleared first, so a second completion or failure signal for the same
    // run falls through both branches.
    const CameraOwner owner = m_cameraOwner;
    m_cameraOwner = CameraOwner::None;
    if (owner == CameraOwner::Camera) {
        setCameraRunning(false);
        m_cameraLock.release();
        emit cameraUpdateCompleted(seconds);
        emit cameraUpdateStatusChanged(QStringLiteral("Completed successfully"));
        return;
    }
    // For a bar run, completion from the updater starts polling at once; when the controller's
    // Done state came first, m_cameraStepDone is already set and this is skipped.
    if (owner == CameraOwner::Bar && m_isBarUpdateRunning && !m_cameraStepDone)
        barCameraStepDone(QStringLiteral("Camera update complete"), true);
}

void DiagnosticUpdaterManager::onCameraFailed(const QString &message)
{
    // Same owner handoff as on completion; a camera-only failure frees the camera lock before the
    // error is emitted.
    const CameraOwner owner = m_cameraOwner;
    m_cameraOwner = CameraOwner::None;
    if (owner == CameraOwner::Camera) {
        setCameraRunning(false);
        m_cameraLock.release();
        emit cameraUpdateErrorOccurred(message);
        emit cameraUpdateStatusChanged(QStringLiteral("Error: ") + message);
        return;
    }
    if (owner == CameraOwner::Bar && m_isBarUpdateRunning && !m_cameraStepDone) {
        // The bar itself has not been touched: its audio step never starts after this.
        qCWarning(lcBarFirmwareUpdate) << "Bar camera update failed:" << message;
        barFail(QStringLiteral("Error: ") + message);
    }
}

// ---- bar update -----------------------------------------------------------------------------

void DiagnosticUpdaterManager::refuseBar(const QString &text)
{
    // Marks the start as refused for device-type and file checks; lock, running and controller
    // errors are emitted without it.
    m_lastStartRefused = true;
    emit barUpdateErrorOccurred(text);
}

void DiagnosticUpdaterManager::startBarUpdate(const QString &firmwarePath)
{
    if (!m_viewModel) {
        emit barUpdateErrorOccurred(QStringLiteral("Cannot start bar update: DeviceViewModel is null"));
        return;
    }
    const QString id = selectedDeviceId();
    if (id.isEmpty()) {
        emit barUpdateErrorOccurred(QStringLiteral("Cannot start bar update: No device selected"));
        return;
    }
    startBarUpdate(firmwarePath, id);
}

void DiagnosticUpdaterManager::startBarUpdate(const QString &firmwarePath, const QString &deviceId)
{
    m_lastStartRefused = false;
    // Only the bar flag is checked here; a camera update already running is caught in
    // continueBarUpdate.
    if (m_isBarUpdateRunning) {
        emit barUpdateErrorOccurred(QStringLiteral("Bar update already in progress"));
        return;
    }
    if (!m_controller) {
        emit barUpdateErrorOccurred(QStringLiteral("Controller not initialized"));
        return;
    }
    const QVariantMap details = m_controller->getDetails(deviceId);
    const QStringList caps = capsOf(details);
    // Every bar needs the audio capability; the camera capability and an "attached_id" are only
    // required when the PID is not kT1Pid.
    if (!caps.contains(kUac)) {
        refuseBar(QStringLiteral("Selected device is not a bar device (missing audio capability)"));
        return;
    }
    const QString primaryId = details.value(QStringLiteral("id")).toString();
    // The PID comes from the primary "id" through pidOf, falling back to the passed id.
    const bool isT1 = pidOf(deviceId, details) == QLatin1String(kT1Pid);
    if (isT1) {
        qCInfo(lcBarFirmwareUpdate) << "T1 device detected (audio-only bar) - VID:PID:" << vidPidOf(details);
    } else {
        if (!caps.contains(kUvc)) {
            refuseBar(QStringLiteral("Selected device is not a bar device (missing camera capability)"));
            return;
        }
        if (details.value(QStringLiteral("attached_id")).toString().isEmpty()) {
            emit barUpdateErrorOccurred(QStringLiteral("Camera component ID not found"));
            return;
        }
    }
    // Polling finds the rebooted device by this serial; an empty serial is only warned about, and
    // polling then matches no device at all.
    const QString serial = details.value(QStringLiteral("serial_number")).toString();
    if (serial.isEmpty())
        qCWarning(lcBarFirmwareUpdate)
            << "Warning: Device serial number not available, may have issues tracking device across reboot";
    // These checks run on this thread before the lock is taken; the file's content is read later,
    // off this thread.
    if (!QFileInfo::exists(firmwarePath)) {
        refuseBar(QStringLiteral("Firmware file does not exist"));
        return;
    }
    // The extension check ignores case, so ".PFA" passes.
    if (!firmwarePath.endsWith(QLatin1String(".pfa"), Qt::CaseInsensitive)) {
        refuseBar(QStringLiteral("Bar firmware updates require .pfa files"));
        return;
    }
    const QString busy = lockForDevice(deviceId, &m_barLock);
    if (!busy.isEmpty()) {
        emit barUpdateErrorOccurred(busy);
        return;
    }
    // The run counter is advanced before the flags are set, so timers and callbacks of an earlier
    // bar run are dropped.
    ++m_barRun;
    setBarRunning(true);
    // m_barChecking marks the file-reading stage, which stopAllUpdates ends without touching the
    // device.
    m_barChecking = true;
    m_barId = deviceId;
    m_barSerial = serial;
    // m_barVidPid keeps the primary id's text before the first '-', compared lowercased while
    // polling.
    m_barVidPid = primaryId.section(QLatin1Char('-'), 0, 0);
    const quint64 run = m_barRun;
    // The bundle is read through for its version on the pool, never on this thread.
    zmd::fw::inspectFirmwareFileLater(firmwarePath, this, [this, run, firmwarePath, deviceId, isT1](
                                                              const zmd::fw::FirmwareFileFacts &facts) {
        if (run != m_barRun || !m_isBarUpdateRunning)
            return; // stopped meanwhile
        m_barChecking = false;
        continueBarUpdate(firmwarePath, deviceId, isT1, facts);
    });
}

void DiagnosticUpdaterManager::continueBarUpdate(const QString &firmwarePath, const QString &deviceId, bool isT1,
                                                 const zmd::fw::FirmwareFileFacts &facts)
{
    // A regular file without a bundle version is only logged; the empty candidate still goes to
    // refusalFor, which leaves the outcome to checkVersion.
    if (facts.regular && facts.bundleVersion.isEmpty()) {
        qCInfo(lcBarFirmwareUpdate) << "Downgrade protection: FW_VERSION absent from PFA metadata,";
        qCInfo(lcBarFirmwareUpdate) << "skipping version check (fail-open)";
    }
    // The version rule every path shares (downgrades across the threshold included).
    const QString refusal = refusalFor(firmwarePath, facts, deviceId);
    if (!refusal.isEmpty()) {
        m_lastStartRefused = true;
        // A refusal ends the run without barFail, so the controller is not asked to abort: nothing
        // has been sent to the device yet.
        endBarRun();
        emit barUpdateErrorOccurred(refusal);
        return;
    }

    // Per-run state is reset only after the version check passes.
    m_cameraStepDone = false;
    m_disconnectSeen = false;
    m_barLocked = false;
    m_pollAttempts = 0;
    m_barStartTime = nowSeconds();
    m_firmwarePath = firmwarePath;
    // The camera is addressed through the bar's own logical device, of which it is a member.
    m_cameraComponentId = deviceId;
    logLine(QStringLiteral("BAR FIRMWARE UPDATE STARTED"));
    logLine(QStringLiteral("Using independent camera + audio updaters"));
    logLine(QStringLiteral("  Step 1: Update camera firmware (using CameraFirmwareUpdater)"));
    logLine(QStringLiteral("  Step 2: Wait 10 seconds"));
    logLine(QStringLiteral("  Step 3: Update audio firmware (using DiagnosticFirmwareUpdater)"));
    emit barUpdateStatusChanged(QStringLiteral("Starting camera update..."));
    // The camera step timeout is armed for T1 bars too; with m_cameraStepDone already set it
    // returns without effect.
    barTimer(kCameraStepTimeoutMs, &DiagnosticUpdaterManager::onCameraStepTimeout);

    if (isT1) {
        logLine(QStringLiteral("T1 device detected - skipping camera firmware update"));
        logLine(QStringLiteral("Going directly to audio firmware update"));
        // T1 bars skip the camera and the reboot polling, report 0 s for the camera and go
        // straight to the audio step.
        m_cameraStepDone = true;
        emit barCameraStatusChanged(QStringLiteral("Camera update skipped (audio-only device)"));
        emit barCameraTimeUpdated(0);
        startBarAudioUpdate();
        return;
    }
    // A camera update already running elsewhere fails the bar run through barFail, which also asks
    // the controller to abort this bar's upgrade.
    if (m_cameraUpdater->isRunning()) {
        barFail(QStringLiteral("Error: Camera update already in progress"));
        return;
    }
    emit barCameraStatusChanged(QStringLiteral("Updating camera firmware..."));
    m_cameraOwner = CameraOwner::Bar;
    m_cameraPhaseNumber = 0;
    m_cameraPhaseCompleted = 0;
    m_cameraPhaseStatus.clear();
    // m_cameraOwner is set before startUpdate so that phase signals emitted during the call are
    // already routed to the bar.
    m_cameraUpdater->startUpdate(firmwarePath, m_cameraComponentId);
}

void DiagnosticUpdaterManager::barTimer(int ms, void (DiagnosticUpdaterManager::*fn)())
{
    // The delay goes through zmd::scaledMs; the call is skipped when the bar run has ended or a
    // newer one has started meanwhile, which is how every bar step is cancelled.
    const quint64 run = m_barRun;
    QTimer::singleShot(zmd::scaledMs(ms), this, [this, run, fn] {
        if (m_isBarUpdateRunning && run == m_barRun)
            (this->*fn)();
    });
}

void DiagnosticUpdaterManager::endBarRun()
{
    // Advancing the counter disarms every pending barTimer and facts callback, and the bar lock is
    // freed. The camera and audio steps themselves are not stopped here.
    ++m_barRun;
    m_barChecking = false;
    setBarRunning(false);
    m_barLock.release();
}

void DiagnosticUpdaterManager::barFail(const QString &message)
{
    // Ignored once the bar run has ended, so a second failure emits nothing.
    if (!m_isBarUpdateRunning)
        return;
    endBarRun();
    // Nothing of the failed update stays armed on the device: its session ends and the
    // controller lifts its protection.
    if (m_controller && !m_barId.isEmpty())
        m_controller->abortFwUpgrade(m_barId, message);
    emit barUpdateErrorOccurred(message);
}

void DiagnosticUpdaterManager::barCameraStepDone(const QString &status, bool pollNow)
{
    // Elapsed seconds count from m_barStartTime, so the camera time includes the version check's
    // end and the camera transfer.
    m_cameraStepDone = true;
    const int elapsed = int(nowSeconds() - m_barStartTime);
    emit barCameraStatusChanged(status);
    emit barCameraTimeUpdated(elapsed);
    // pollNow true (the updater completed) polls at once; false (the controller reported Done)
    // shows "Camera rebooting..." and waits kAfterCameraDoneMs first.
    if (pollNow) {
        emit barUpdateStatusChanged(QStringLiteral("Waiting for device to come back online..."));
        startPolling();
        return;
    }
    emit barUpdateStatusChanged(QStringLiteral("Camera rebooting..."));
    barTimer(kAfterCameraDoneMs, &DiagnosticUpdaterManager::startPolling);
}

void DiagnosticUpdaterManager::onCameraStepTimeout()
{
    // Returns without rearming once the step is done, so at most one extension chain runs.
    if (m_cameraStepDone)
        return;
    // A transfer still under way is supervised by the camera's own stall watchdog; starting
    // on the bar beside a camera that is still writing its flash could leave both halves on
    // different firmware.
    if (m_cameraOwner == CameraOwner::Bar && m_cameraUpdater->isRunning()) {
        logLine(QStringLiteral("Camera update still running after 90 s - waiting for it"));
        barTimer(kCameraStepTimeoutMs, &DiagnosticUpdaterManager::onCameraStepTimeout);
        return;
    }
    // When the updater is no longer running, or the camera is not owned by the bar, the step
    // counts as done and polling starts at once.
    qCWarning(lcBarFirmwareUpdate) << "Camera update timeout - proceeding anyway";
    m_cameraStepDone = true;
    emit barCameraStatusChanged(QStringLiteral("Camera update timeout"));
    emit barCameraTimeUpdated(int(nowSeconds() - m_barStartTime));
    startPolling();
}

void DiagnosticUpdaterManager::startPolling()
{
    if (!m_isBarUpdateRunning)
        return;
    // m_pollAttempts restarts at 0 on each call, so the attempt count and the timeout count from
    // here.
    if (m_pollAttempts == 0 && !m_disconnectSeen)
        logLine(QStringLiteral("STARTING DEVICE POLLING"));
    emit barUpdateStatusChanged(QStringLiteral("Waiting for camera to come back online..."));
    m_pollAttempts = 0;
    pollForBarDevice();
}

void DiagnosticUpdaterManager::pollForBarDevice()
{
    // Each call is one attempt: it scans for a device with the saved serial that has audio and
    // either a T1 PID or the camera, then advances the disconnect and reconnect stages.
    ++m_pollAttempts;
    const int elapsed = int(nowSeconds() - m_barStartTime);
    logLine(QStringLiteral("POLLING FOR BAR DEVICE - Attempt %1/%2 (%3s elapsed) - %4")
                .arg(m_pollAttempts)
                .arg(kMaxPollAttempts)
                .arg(elapsed)
                .arg(m_disconnectSeen ? QStringLiteral("Waiting for RECONNECTION")
                                      : QStringLiteral("Waiting for DISCONNECTION")));
    if (!m_controller) {
        barFail(QStringLiteral("Internal error: controller unavailable"));
        return;
    }
    QString foundId;
    QVariantMap found;
    // Details are read for every id on each attempt; the first qualifying device wins.
    for (const QString &id : m_controller->getDeviceIds()) {
        const QVariantMap details = m_controller->getDetails(id);
        const QString serial = details.value(QStringLiteral("serial_number")).toString();
        if (serial.isEmpty() || serial != m_barSerial)
            continue;
        const QStringList caps = capsOf(details);
        if (caps.isEmpty()) {
            logLine(QStringLiteral("Found device with matching serial but capabilities not populated yet (still "
                                   "initializing)"));
            continue;
        }
        const QString vidPid = vidPidOf(details);
        // A VID:PID mismatch is only logged; the device still qualifies by serial and
        // capabilities.
        if (!vidPid.isEmpty() && vidPid != m_barVidPid.toLower()) {
            qCWarning(lcBarFirmwareUpdate) << "Found device with matching serial but different VID:PID"
                                           << "Expected:" << m_barVidPid << "Got:" << vidPid;
        }
        const bool qualifies =
            caps.contains(kUac) && (pidOf(id, details) == QLatin1String(kT1Pid) || caps.contains(kUvc));
        if (qualifies) {
            foundId = id;
            found = details;
            break;
        }
    }

    // Two stages: until the bar is seen gone (absent here, or locked through deviceLockChanged),
    // presence means still waiting for the disconnect; after that, presence means reconnected.
    if (!m_disconnectSeen) {
        if (!foundId.isEmpty()) {
            logLine(QStringLiteral("Device with serial %1 still present (device ID: %2)").arg(m_barSerial, foundId));
        } else {
            logLine(QStringLiteral("DEVICE DISCONNECTED after %1 seconds!").arg(m_pollAttempts));
            m_disconnectSeen = true;
            emit barUpdateStatusChanged(QStringLiteral("Device rebooting, waiting for reconnection..."));
        }
    } else if (!foundId.isEmpty() && !(m_barLocked && foundId == m_barId)) {
        logLine(QStringLiteral("BAR DEVICE RECONNECTED after %1 seconds (old ID: %2, new ID: %3, serial: %4, name: %5, "
                               "caps: %6, VID:PID: %7)")
                    .arg(m_pollAttempts)
                    .arg(m_barId, foundId, m_barSerial, found.value(QStringLiteral("name")).toString(),
                         capsOf(found).join(QLatin1String(", ")), vidPidOf(found)));
        // The new id replaces m_barId, so the audio step, the controller disconnect and any abort
        // address the reconnected device.
        m_barId = foundId;
        emit barUpdateStatusChanged(QStringLiteral("Device found, waiting %1s for HID readiness...").arg(15));
        barTimer(kHidReadinessMs, &DiagnosticUpdaterManager::startBarAudioUpdate);
        return;
    }

    // Another poll is scheduled kPollPeriodMs later until kMaxPollAttempts attempts have run; the
    // last one fails the run, naming the stage it was stuck in.
    if (m_pollAttempts < kMaxPollAttempts) {
        emit barUpdateStatusChanged(QStringLiteral("Waiting for device to reconnect... (%1s)").arg(elapsed));
        barTimer(kPollPeriodMs, &DiagnosticUpdaterManager::pollForBarDevice);
        return;
    }
    qCCritical(lcBarFirmwareUpdate) << "TIMEOUT after" << kMaxPollAttempts << "seconds of polling";
    barFail(QStringLiteral("Timeout after %1s - device %2")
                .arg(kMaxPollAttempts)
                .arg(m_disconnectSeen ? QStringLiteral("did not reconnect") : QStringLiteral("did not disconnect")));
}

void DiagnosticUpdaterManager::startBarAudioUpdate()
{
    if (!m_isBarUpdateRunning) {
        qCWarning(lcBarFirmwareUpdate) << "Bar update not running, cannot start audio update";
        return;
    }
    emit barUpdateStatusChanged(QStringLiteral("Starting audio update..."));
    QString vidPid;
    // VID:PID is the primary id's text before the first '-', read from the possibly new m_barId; a
    // dash at position 0 or none leaves it empty.
    const QString primary = m_controller ? m_controller->getDetails(m_barId).value(QStringLiteral("id")).toString()
                                         : QString();
    const qsizetype dash = primary.indexOf(QLatin1Char('-'));
    if (dash >= 1) {
        vidPid = primary.left(dash);
        logLine(QStringLiteral("Extracted audio VID:PID from primary device: %1").arg(vidPid));
    } else {
        logLine(QStringLiteral("Could not determine VID:PID for audio device"));
        logLine(QStringLiteral("DiagnosticFirmwareUpdater will use default VID:PID (may fail for T2)"));
    }
    logLine(QStringLiteral("STARTING AUDIO FIRMWARE UPDATE"));
    if (m_controller) {
        logLine(QStringLiteral("Disconnecting bar device from controller to release HID handle..."));
        // The controller drops the bar before the audio step starts, so the step can open the HID
        // handle itself.
        m_controller->disconnectDevice(m_barId);
        logLine(QStringLiteral("Bar device disconnected, HID handle released"));
    }
    // From here the audio step's signals also drive the bar signals, and its completion or failure
    // ends the bar run.
    m_audioForBar = true;
    setRunning(true);
    m_audio->start(m_firmwarePath, m_barId, vidPid);
}

void DiagnosticUpdaterManager::stopAllUpdates(const QString &reason)
{
    if (m_audio->isCommitted()) {
        // The bar is in its bootloader: the update must run on until the bar is back.
        m_audio->stop();
        // Returning here leaves camera, bar and standalone audio state untouched as well, whatever
        // else is running.
        return;
    }
    if (m_isCameraUpdateRunning || m_cameraOwner != CameraOwner::None) {
        m_cameraUpdater->stopUpdate();
        // The owner is cleared, so the updater's later failure or completion signal for this run
        // is ignored; only a camera-only run emits its error here, since a bar's camera is ended
        // by barFail below.
        const CameraOwner owner = m_cameraOwner;
        m_cameraOwner = CameraOwner::None;
        if (owner == CameraOwner::Camera) {
            setCameraRunning(false);
            m_cameraLock.release();
            emit cameraUpdateErrorOccurred(reason);
        }
    }
    if (m_isBarUpdateRunning && m_barChecking) {
        // Only its file was being read: nothing on the device to end.
        endBarRun();
        // After endBarRun the bar flag is false, so the next block does not fail the run a second
        // time or call abortFwUpgrade.
        emit barUpdateErrorOccurred(reason);
    }
    if (m_isBarUpdateRunning) {
        // A bar in its audio step has that step stopped and the running flag cleared directly,
        // without endAudioRun, so m_audioRun and m_audioLock stay as they are; barFail then ends
        // the bar run and aborts the controller's session.
        if (m_audioForBar) {
            m_audioForBar = false;
            m_audio->stop();
            setRunning(false);
        }
        barFail(reason);
    }
    // A standalone audio run still going is stopped and ended, which frees its lock and drops any
    // pending facts check.
    if (m_isRunning) {
        m_audio->stop();
        endAudioRun();
        setStatusMessage(QStringLiteral("Stopped by user"));
        emit updateErrorOccurred(reason);
    }
}

/*
 * Holds the view of the one selected logical device. It copies the controller's details into
 * properties, polls HID and UVC settings into two QQmlPropertyMaps and writes user edits in them
 * back to the device. It also runs the camera preview through a VideoBackend source, fetches the
 * three preset thumbnails, and watches firmware upgrade progress for stalls. Every controller
 * signal carries a device id, and its handler runs only when that id is the selected one. Delayed
 * work re-checks the id, so it never acts on a device selected later. selectDevice resets the
 * state, replaces both settings maps and restarts the timers; window focus and visibility switch
 * polling and capture on and off.
 */
#include "viewmodels/deviceviewmodel.h"

#include "shell/appsettingsmanager.h"
#include "viewmodels/diagnosticupdatermanager.h"
#include "viewmodels/videosource.h"

#include <zorvimd/barsettings.h>
#include <zorvimd/devicecontroller.h>
#include <zorvimd/logging.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QVideoSink>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <utility>

namespace {
// Poll period after the first poll; each poll rearms its single-shot timer with this value.
constexpr int kPollMs = 2500;
// Delay of the first poll after a selection, shorter than the regular period.
constexpr int kFirstPollMs = 750;
// The three preset thumbnails are fetched again once a minute.
constexpr int kThumbnailRefreshMs = 60000;
// Spacing between the three fetches of one round: at 1000 ms they go out at 0, 1000 and 2000 ms.
constexpr int kFirstThumbnailDelayMs = 1000;
// A HID write with no answer within this time, after scaling, stops counting as pending.
constexpr int kHidWriteTimeoutMs = 5000;
// The stall check runs every 10 s and reports once progress has been unchanged for more than 60 s,
// both after scaledMs.
constexpr int kStallCheckMs = 10000;
constexpr int kStallLimitMs = 60000;
// How long after a selection a device without a camera keeps the Initializing state before showing
// NoDevice.
constexpr int kNoCameraDecisionMs = 100;
// The camera search looks for the video input every 100 ms and gives up after 30 tries, about
// three seconds.
constexpr int kCameraSearchTickMs = 100;
constexpr int kCameraSearchTicks = 30;

// Network addresses the bar reports as "not set".
const char *const kAddressKeys[] = {"network__gw", "network__ip", "network__nm", "network__pri_dns",
                                    "network__sec_dns"};

// Entries are lower-case hex product ids, compared with pidOfDeviceId's lower-cased result.
const QStringList kDot1xUnsupportedPids = {QStringLiteral("4060"), QStringLiteral("4061"), QStringLiteral("4062"),
                                           QStringLiteral("4063"), QStringLiteral("4064"), QStringLiteral("4065"),
                                           QStringLiteral("406d"), QStringLiteral("406e")};

bool isUpgradeRunning(zmd::fw::UpgradeState s)
{
    // Every state other than None and Done counts as an upgrade in progress.
    return s != zmd::fw::UpgradeState::None && s != zmd::fw::UpgradeState::Done;
}

// "3f5b:4074-loc" -> "4074".
QString pidOfDeviceId(const QString &deviceId)
{
    const int colon = int(deviceId.indexOf(QLatin1Char(':')));
    // An id without a colon gives an empty pid, which matches no list entry.
    if (colon < 0)
        return {};
    const int dash = int(deviceId.indexOf(QLatin1Char('-'), colon + 1));
    // The dash is searched only after the colon. "ABCD:406E" with no dash gives the rest, "406e";
    // "3f5b:4074-loc" stops at the dash.
    return deviceId.mid(colon + 1, dash < 0 ? -1 : dash - colon - 1).toLower();
}

double fractionInRange(const QQmlPropertyMap *map, const QString &key)
{
    // The bounds come from sibling keys: "zoom_abs" reads "zoom_abs_range__min" and
    // "zoom_abs_range__max". A missing bound reads as 0.
    const double min = map->value(key + QStringLiteral("_range__min")).toDouble();
    const double max = map->value(key + QStringLiteral("_range__max")).toDouble();
    // A missing value or an empty or inverted range gives 0. The result is not clamped: with min
    // 100, max 500 and value 300 it is 0.5.
    if (!map->contains(key) || max <= min)
        return 0.0;
    return (map->value(key).toDouble() - min) / (max - min);
}
} // namespace

// Stores the value and emits the given notify signal only on a real change. The return value tells
// callers whether anything changed.
template <class T>
bool DeviceViewModel::assign(T &member, const T &value, void (DeviceViewModel::*changed)())
{
    if (member == value)
        return false;
    member = value;
    emit(this->*changed)();
    return true;
}

// Calls a controller operation for the selected device, passing m_id ahead of the other arguments.
// With no selection nothing is sent.
template <class Op, class... Args>
void DeviceViewModel::forward(Op op, Args &&...args)
{
    if (!m_id.isEmpty())
        (m_controller->*op)(m_id, std::forward<Args>(args)...);
}

// Runs f after ms only if the device id given here is still the selected one. A selection changed
// or cleared in between drops the call, and the timer's context of this drops it if the view model
// is gone.
template <class F>
void DeviceViewModel::afterForSelected(int ms, const QString &id, F f)
{
    QTimer::singleShot(ms, this, [this, id, f = std::move(f)]() mutable {
        if (m_id != id || id.isEmpty())
            return;
        f();
    });
}

DeviceViewModel::DeviceViewModel(DeviceController *controller, AppSettingsManager *settings, VideoBackend *videoBackend,
                                 QObject *parent)
    : QObject(parent),
      m_controller(controller),
      m_settings(settings),
      m_videoBackend(videoBackend),
      m_downloadPath(QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation))),
      m_hidSettings(new QQmlPropertyMap(this)),
      m_uvcSettings(new QQmlPropertyMap(this))
{
    // Every timer is single-shot, except the camera search, which is switched to repeating just
    // below. The poll handlers rearm their own timer, so a poll is scheduled only after the
    // previous one has run, and stop() ends the chain.
    for (QTimer *t : {&m_hidPollTimer, &m_uvcPollTimer, &m_thumbnailRefreshTimer, &m_hidWriteTimeoutTimer,
                      &m_thumbnailFetchTimer, &m_cameraSearchTimer})
        t->setSingleShot(true);
    m_cameraSearchTimer.setSingleShot(false);
    m_cameraSearchTimer.setInterval(kCameraSearchTickMs);
    // start() without an argument reuses this interval, so every write restarts the same timeout.
    m_hidWriteTimeoutTimer.setInterval(zmd::scaledMs(kHidWriteTimeoutMs));

    connect(&m_hidPollTimer, &QTimer::timeout, this, [this] {
        // The HID poll rearms itself after each run at the regular period, whatever
        // updateHidSettings decided to send.
        updateHidSettings();
        m_hidPollTimer.start(kPollMs);
    });
    connect(&m_uvcPollTimer, &QTimer::timeout, this, [this] {
        requestUvcSettingsIfAllowed();
        m_uvcPollTimer.start(kPollMs);
    });
    connect(&m_thumbnailRefreshTimer, &QTimer::timeout, this, [this] {
        // The periodic refresh goes through fetchThumbnails, the same path a selection uses, so a
        // round already running is not doubled.
        emit fetchThumbnails(kFirstThumbnailDelayMs);
        m_thumbnailRefreshTimer.start(kThumbnailRefreshMs);
    });
    // Without an answer in time the write stops counting as pending, and the next poll may read
    // the HID settings again.
    connect(&m_hidWriteTimeoutTimer, &QTimer::timeout, this, &DeviceViewModel::onHidSettingsWriteComplete);
    connect(&m_thumbnailFetchTimer, &QTimer::timeout, this, &DeviceViewModel::runThumbnailFetch);
    connect(&m_cameraSearchTimer, &QTimer::timeout, this, &DeviceViewModel::searchCameraTick);

    // The latest delay wins. A round already running (next index 0 or more) is not restarted: the
    // pending flag makes runThumbnailFetch start one more round when it ends.
    connect(this, &DeviceViewModel::fetchThumbnails, this, [this](uint delay) {
        qCDebug(lcDvm) << " Thumbnail scheduler received fetch signal with delay: " << delay;
        m_thumbnailDelayMs = delay;
        m_thumbnailRequestPending = true;
        if (!m_thumbnailFetchTimer.isActive() && m_thumbnailNextIndex < 0)
            m_thumbnailFetchTimer.start(0);
    });
    // Queued: a reselection asked for from inside a handler runs on a later turn, after that
    // handler has finished.
    connect(this, &DeviceViewModel::deviceSelected, this, &DeviceViewModel::selectDevice, Qt::QueuedConnection);
    connect(this, &DeviceViewModel::retryStream, this, [this] { setupCamera(true); });
    connect(this, &DeviceViewModel::faceOverlayEnabledChanged, this, &DeviceViewModel::updateFaceOverlayVisibility);
    // Entering upgrade mode stops capture; leaving it asks for capture again, which
    // setCaptureActive allows only with a focused window.
    connect(this, &DeviceViewModel::fwUpgradeModeActiveChanged, this,
            [this] { setCaptureActive(!m_fwUpgradeModeActive); });
    connect(this, &DeviceViewModel::uvcPathChanged, this, [this] {
        // A changed camera path restarts or stops capture to match the window's current state.
        if (hasCamera())
            setCaptureActive(windowVisibleAndActive());
    });
    // What the user edits in the settings maps goes to the device.
    connect(m_hidSettings, &QQmlPropertyMap::valueChanged, this, &DeviceViewModel::onHidSettingsValueChanged);
    connect(m_uvcSettings, &QQmlPropertyMap::valueChanged, this, &DeviceViewModel::onUvcSettingsValueChanged);
    // The generated picture follows the lens settings.
    for (auto sig : {&DeviceViewModel::uvcSettingsChanged, &DeviceViewModel::ePtzHMirroringChanged,
                     &DeviceViewModel::ePtzRotate180Changed, &DeviceViewModel::friendlyNameChanged})
        connect(this, sig, this, &DeviceViewModel::pushPictureState);

    // Controller signals are wired before the initial values are set; all of them are filtered by
    // m_id, which is still empty here.
    connectController();
    if (m_settings)
        connect(m_settings, &AppSettingsManager::pollingEnabledChanged, this, &DeviceViewModel::updatePollingTimers);

    initializeModelValues();
    // No device is selected yet, so the camera shows NoDevice from the start.
    setCameraState(NoDevice);
}

DeviceViewModel::~DeviceViewModel()
{
    // Set first, so setupCamera and updateFaceOverlayVisibility do nothing while the rest is torn
    // down.
    m_isClosing = true;
    for (QTimer *t : {&m_hidPollTimer, &m_uvcPollTimer, &m_thumbnailRefreshTimer, &m_hidWriteTimeoutTimer,
                      &m_cameraSearchTimer})
        t->stop();
    stopStallMonitor();
    // Stops the thumbnail fetch timer, which the list above leaves out, and marks no round
    // running.
    stopThumbnailFetches();
    cleanupCamera();
}

void DeviceViewModel::connectController()
{
    // own() wraps a handler so that it runs only for the selected id and receives the signal's
    // arguments after the id. storeInt builds such a handler that only copies an int into a member
    // through assign.
    DeviceController *c = m_controller;
    // Connects a controller signal (id, value) to a handler that runs for the selected id only.
    auto own = [this, c](auto signal, auto handler) {
        connect(c, signal, this, [this, handler](const QString &id, auto... args) {
            if (id == m_id && !m_id.isEmpty())
                handler(args...);
        });
    };
    auto storeInt = [this, own](auto signal, int DeviceViewModel::*member, void (DeviceViewModel::*changed)()) {
        own(signal, [this, member, changed](int v) { assign(this->*member, v, changed); });
    };

    // The selected device went away: the selection is cleared, which stops the camera, polling and
    // thumbnails.
    own(&DeviceController::deviceRemoved, [this](const QString &) { selectDevice(QString(), false); });
    own(&DeviceController::deviceLockChanged, [this](bool locked) { onLockChanged(locked); });
    own(&DeviceController::deviceStateChanged, [this](zmd::DeviceState s) {
        qCDebug(lcDvm) << "Device state changed to:" << s;
        setDeviceState(s);
    });
    // Details are taken at once. Camera fencing is looked up one event-loop turn later, and only
    // if the same device is still selected then.
    own(&DeviceController::deviceDetailsChanged, [this] {
        updateDetailsValues();
        const QString id = m_id;
        QTimer::singleShot(0, this, [this, id] {
            if (id == m_id)
                updateCameraFencing();
        });
    });
    own(&DeviceController::hidSettingsChanged, [this](const QJsonObject &s) { onHidSettingsReceived(s); });
    // A successful write is not handled here: the pending flag ends when the next HID answer
    // arrives in onHidSettingsReceived, or when the write timeout fires.
    own(&DeviceController::hidSettingsWriteFinished, [this](bool ok, const QString &error) {
        // The bar refused or dropped the write: the shown values are re-read by the next poll.
        if (!ok) {
            qCWarning(lcDvm) << "HID settings write failed:" << error;
            setLastErrorString(error);
            onHidSettingsWriteComplete();
        }
    });
    own(&DeviceController::uvcSettingsChanged, [this](const QJsonObject &s) { onUvcSettingsReceived(s); });
    for (auto signal : {&DeviceController::ePtzAutoFramingChanged, &DeviceController::ePtzTilingChanged}) {
        // One handler serves both signals; the flag picks the member and its notify signal. Either
        // value changing recomputes the ePTZ control lock.
        const bool autoFraming = signal == &DeviceController::ePtzAutoFramingChanged;
        own(signal, [this, autoFraming](int v) {
            int &member = autoFraming ? m_ePtzAutoFraming : m_ePtzTiling;
            // The old value is kept to see the switch from on to off, which schedules a second
            // lock check once the camera has settled.
            const int old = member;
            assign(member, v, autoFraming ? &DeviceViewModel::ePtzAutoFramingChanged : &DeviceViewModel::ePtzTilingChanged);
            updateEPtzControlsLock();
            // The camera takes a moment to settle back after auto-framing or tiling ends.
            if (v == 0 && old != 0)
                afterForSelected(1000, m_id, [this] { updateEPtzControlsLock(); });
        });
    }
    // These values are taken from the device as they are, with no further logic.
    storeInt(&DeviceController::ePtzMaxZoomChanged, &DeviceViewModel::m_ePtzMaxZoom, &DeviceViewModel::ePtzMaxZoomChanged);
    storeInt(&DeviceController::ePtzHMirroringChanged, &DeviceViewModel::m_ePtzHMirroring,
             &DeviceViewModel::ePtzHMirroringChanged);
    storeInt(&DeviceController::ePtzRotate180Changed, &DeviceViewModel::m_ePtzRotate180,
             &DeviceViewModel::ePtzRotate180Changed);
    storeInt(&DeviceController::microphoneActiveChanged, &DeviceViewModel::m_microphoneActive,
             &DeviceViewModel::microphoneActiveChanged);
    storeInt(&DeviceController::maxMaxZoomChanged, &DeviceViewModel::m_maxMaxZoom, &DeviceViewModel::maxMaxZoomChanged);
    storeInt(&DeviceController::usbStandardChanged, &DeviceViewModel::m_usbStandard, &DeviceViewModel::usbStandardChanged);
    storeInt(&DeviceController::lensOptionsChanged, &DeviceViewModel::m_lensOptions, &DeviceViewModel::lensOptionsChanged);
    storeInt(&DeviceController::lensPositionChanged, &DeviceViewModel::m_lensPosition,
             &DeviceViewModel::lensPositionChanged);
    storeInt(&DeviceController::peopleCountChanged, &DeviceViewModel::m_peopleCount, &DeviceViewModel::peopleCountChanged);
    own(&DeviceController::ePtzMirroringChanged, [this](int v) {
        // The device reports mirroring and rotation as one value, 0 to 3. The row at that index
        // gives the horizontal mirroring flag first and the rotate-180 flag second, so 1 gives
        // mirroring 1 and rotation 0. Other values are ignored.
        static const int kMirror[4][2] = {{0, 1}, {1, 0}, {1, 1}, {0, 0}};
        if (v < 0 || v > 3)
            return;
        assign(m_ePtzHMirroring, kMirror[v][0], &DeviceViewModel::ePtzHMirroringChanged);
        assign(m_ePtzRotate180, kMirror[v][1], &DeviceViewModel::ePtzRotate180Changed);
    });
    own(&DeviceController::ucProfileChanged, [this](int v) {
        // A new profile also decides whether auto-update can be toggled. The auto-update value is
        // then read again for that profile.
        assign(m_ucProfile, v, &DeviceViewModel::ucProfileChanged);
        assign(m_ucProfileCanToggleAutoUpdate, int(m_controller->ucProfileCanToggleAutoUpdate(m_id, v)),
               &DeviceViewModel::ucProfileCanToggleAutoUpdateChanged);
        m_controller->getFwAutoUpdate(m_id);
    });
    own(&DeviceController::fwAutoUpdateChanged, [this](int v) {
        // kNotAvailable leaves the last known value in place.
        if (v != kNotAvailable)
            assign(m_fwAutoUpdate, v, &DeviceViewModel::fwAutoUpdateChanged);
    });
    own(&DeviceController::goToEPtzPositionChanged, [this](int location) {
        // The ePTZ controls stay locked while the camera travels to the preset. After the delay
        // the lock is recomputed from auto-framing and tiling, and the preset no longer counts as
        // dirty.
        emit ePtzPositionChanged(location);
        assign(m_ePtzControlsLocked, true, &DeviceViewModel::ePtzControlsLockedChanged);
        // Travelling from the widest view takes the camera longer.
        const bool fromWidest = m_uvcSettings->value(QStringLiteral("zoom_abs"))
                                == m_uvcSettings->value(QStringLiteral("zoom_abs_range__min"));
        afterForSelected(fromWidest ? 1700 : 1200, m_id, [this] {
            updateEPtzControlsLock();
            setPresetIsDirty(false);
        });
    });
    own(&DeviceController::saveToEPtzPositionChanged, [this](int location) { emit ePtzPositionSaved(location); });
    // The index is handed on as an unsigned byte.
    own(&DeviceController::snapshotReady, [this](int index) { emit snapshotReady(uchar(index)); });
    own(&DeviceController::fwUpgradeStateChanged, [this](zmd::fw::UpgradeState s) { onFwUpgradeStateChanged(s); });
    own(&DeviceController::fwUpgradeProgressChanged, [this](int p) { onFwUpgradeProgressChanged(p); });
    own(&DeviceController::errorStringChanged, [this](const QString &e) { setLastErrorString(e); });
    own(&DeviceController::fwUpgradeErrorOccured, [this] {
        // The firmware lock is released whether or not upgrade mode is active; the signal is
        // passed on only in that mode.
        m_fwLock.release();
        if (m_fwUpgradeModeActive)
            emit fwUpgradeErrorOccured();
    });
    own(&DeviceController::fwUpgradeCompleted, [this] {
        m_fwLock.release();
        if (m_fwUpgradeModeActive)
            emit fwUpgradeCompleted();
    });
    // The name of the firmware component being updated, as the controller reports it.
    own(&DeviceController::fwUpdateComponentChanged,
        [this](const QString &c) { assign(m_fwUpdateComponent, c, &DeviceViewModel::fwUpdateComponentChanged); });
}

// ---- setters ---------------------------------------------------------------------------------

void DeviceViewModel::setUpgradeState(zmd::fw::UpgradeState state)
{
    // Only a changed state emits; onFwUpgradeStateChanged handles what a state means for the
    // monitors.
    assign(m_upgradeState, state, &DeviceViewModel::upgradeStateChanged);
}

void DeviceViewModel::setDeviceState(zmd::DeviceState state)
{
    assign(m_deviceState, state, &DeviceViewModel::deviceStateChanged);
}

void DeviceViewModel::setLastErrorString(const QString &text)
{
    assign(m_lastErrorString, text, &DeviceViewModel::lastErrorStringChanged);
}

void DeviceViewModel::setShowPeopleCountOverlay(bool value)
{
    assign(m_showPeopleCountOverlay, value, &DeviceViewModel::showPeopleCountOverlayChanged);
}

void DeviceViewModel::setFwUpgradeModeActive(bool value)
{
    // Leaving upgrade mode always gives up the firmware lock, even when the mode was already off.
    if (!value)
        m_fwLock.release();
    assign(m_fwUpgradeModeActive, value, &DeviceViewModel::fwUpgradeModeActiveChanged);
}

void DeviceViewModel::setIsClosing(bool value)
{
    // Only a change to true stops the camera search and the camera; setting it again or back to
    // false does nothing more.
    if (assign(m_isClosing, value, &DeviceViewModel::isClosingChanged) && value) {
        m_cameraSearchTimer.stop();
        cleanupCamera();
    }
}

void DeviceViewModel::setPresetIsDirty(bool value)
{
    // A dirty preset means the camera view may no longer match a saved preset; locking the ePTZ
    // controls sets it as well.
    assign(m_presetIsDirty, value, &DeviceViewModel::presetIsDirtyChanged);
}

void DeviceViewModel::setFaceOverlayEnabled(bool value)
{
    // The face overlay toggle; its change signal is connected to updateFaceOverlayVisibility.
    assign(m_faceOverlayEnabled, value, &DeviceViewModel::faceOverlayEnabledChanged);
}

void DeviceViewModel::setHidSettingsInitialized(bool value)
{
    // False until the first HID settings answer after a selection arrives; that answer sets it and
    // reads the details again.
    assign(m_hidSettingsInitialized, value, &DeviceViewModel::hidSettingsInitializedChanged);
}

void DeviceViewModel::setHidSettingsWritePending(bool value)
{
    // While true, full HID reads are held back and the next HID answer ends the write instead of
    // filling the map.
    assign(m_hidSettingsWritePending, value, &DeviceViewModel::hidSettingsWritePendingChanged);
}

// The ePTZ and audio setters forward to the device; the property follows the device's echo.
// After a setter the value is read back from the camera: the shown value is what the camera
// holds, whether it took the change, refused it or answered nothing.
void DeviceViewModel::setEPtzAutoFraming(int value)
{
    // The device takes auto-framing as on or off, so any value above 0 means on. Both values are
    // read back because each handler recomputes the control lock from the two of them.
    forward(&DeviceController::setEPtzAutoFraming, value > 0);
    forward(&DeviceController::getEPtzAutoFraming);
    forward(&DeviceController::getEPtzTiling);
}

void DeviceViewModel::setEPtzTiling(int value)
{
    // Tiling and auto-framing are read back together, as after setEPtzAutoFraming.
    forward(&DeviceController::setEPtzTiling, value);
    forward(&DeviceController::getEPtzTiling);
    forward(&DeviceController::getEPtzAutoFraming);
}

void DeviceViewModel::setEPtzMaxZoom(int value)
{
    // No read-back is asked for here.
    forward(&DeviceController::setEPtzMaxZoom, value);
}

void DeviceViewModel::setEPtzHMirroring(int value)
{
    // The device answers with one combined mirroring value, which the ePtzMirroringChanged handler
    // splits into the two flags.
    forward(&DeviceController::setEPtzHMirroring, value);
    forward(&DeviceController::getEPtzMirroring);
}

void DeviceViewModel::setEPtzRotate180(int value)
{
    // Rotation shares the combined mirroring value, so it is read back the same way.
    forward(&DeviceController::setEPtzRotate180, value);
    forward(&DeviceController::getEPtzMirroring);
}

void DeviceViewModel::setMicrophoneActive(int value)
{
    // Read back, so the switch shows what the device actually holds.
    forward(&DeviceController::setMicrophoneActive, value);
    forward(&DeviceController::getMicrophoneActive);
}

void DeviceViewModel::setUcProfile(int value)
{
    // Not read back here; the profile shows once the device reports it, for example on the regular
    // HID poll.
    forward(&DeviceController::setUcProfile, value);
}

void DeviceViewModel::setFwAutoUpdate(int value)
{
    // Not read back here; the ucProfileChanged handler reads auto-update again whenever a profile
    // arrives.
    forward(&DeviceController::setFwAutoUpdate, value);
}

void DeviceViewModel::setLensPosition(int value)
{
    // The position is read back so the shown value is what the lens holds.
    forward(&DeviceController::setLensPosition, value);
    forward(&DeviceController::getLensPosition);
}

// ---- computed properties -----------------------------------------------------------------------

bool DeviceViewModel::supports802_1x() const
{
    // Bars only, from firmware 1.7.0 on.
    return supportsBarFeatureAtFirmware(QStringLiteral("1.7.0"), QStringLiteral("802.1x"));
}

bool DeviceViewModel::supportsEnhancedAudio() const
{
    // Bars only, from firmware 1.9.0 on.
    return supportsBarFeatureAtFirmware(QStringLiteral("1.9.0"), QStringLiteral("Enhanced Audio"));
}

bool DeviceViewModel::dot1xUnsupportedDevice() const
{
    // Decided by the product id in the USB device id, not by firmware.
    return kDot1xUnsupportedPids.contains(pidOfDeviceId(m_usbDeviceId));
}

bool DeviceViewModel::supportsBarFeatureAtFirmware(const QString &minimum, const QString &feature) const
{
    // Cameras, and a state with no selection, never support these bar features.
    if (m_id.isEmpty() || m_type != zmd::DeviceType::Bar)
        return false;
    // fwv1 is the main firmware version that updateDetailsValues copies from fw_info.
    const QString current = m_info.value(QStringLiteral("fwv1")).toString();
    if (current.isEmpty()) {
        qCDebug(lcDvm).noquote() << feature + QStringLiteral(": Firmware version is empty, feature not supported");
        return false;
    }
    const bool supported = checkFirmwareVersionSupport(current, minimum);
    qCDebug(lcDvm).noquote() << feature + QStringLiteral(": Current firmware:") << current << ", Min version:" << minimum
                             << ", Supported:" << supported;
    return supported;
}

// Compares the first x.y.z group found in each string number by number, so text around it is
// ignored. "v1.10.0-rc" against "1.9.0" gives true, since 10 > 9. Equal versions count as
// supported, and a string without such a group gives false.
bool DeviceViewModel::checkFirmwareVersionSupport(const QString &current, const QString &minimum)
{
    static const QRegularExpression re(QStringLiteral("(\\d+)\\.(\\d+)\\.(\\d+)"));
    const auto a = re.match(current);
    const auto b = re.match(minimum);
    if (!a.hasMatch() || !b.hasMatch()) {
        qCDebug(lcDvm) << "Failed to parse version strings: current=" << current << "min=" << minimum;
        return false;
    }
    for (int i = 1; i <= 3; ++i) {
        const qulonglong x = a.captured(i).toULongLong();
        const qulonglong y = b.captured(i).toULongLong();
        // The first differing part decides; later parts are not looked at.
        if (x != y)
            return x > y;
    }
    return true;
}

// The device name must contain one of the listed model names, ignoring case. Then the firmware of
// the camera itself must be 1.2.0 or newer: fw_info for a camera, attached_fw_info for the camera
// attached to a bar. Any other device type gives false.
bool DeviceViewModel::supportsCameraFeature(const char *what) const
{
    const QVariantMap details = m_info;
    const QString name = details.value(QStringLiteral("name")).toString();
    const bool knownModel = name.contains(QLatin1String("Lumo K5"), Qt::CaseInsensitive)
                            || name.contains(QLatin1String("T3"), Qt::CaseInsensitive)
                            || name.contains(QLatin1String("Sonra T3"), Qt::CaseInsensitive);
    if (!knownModel) {
        qCDebug(lcDvm).noquote() << "Device" << name << QStringLiteral("is not a supported %1 device").arg(QLatin1String(what));
        return false;
    }
    if (m_type == zmd::DeviceType::Camera) {
        const QString fw = details.value(QStringLiteral("fw_info")).toMap().value(QStringLiteral("fw_version")).toString();
        const bool ok = checkFirmwareVersionSupport(fw, QStringLiteral("1.2.0"));
        qCDebug(lcDvm).noquote() << "Camera" << name << "firmware:" << fw << QStringLiteral("supports %1:").arg(QLatin1String(what)) << ok;
        return ok;
    }
    if (m_type == zmd::DeviceType::Bar) {
        const QString fw =
            details.value(QStringLiteral("attached_fw_info")).toMap().value(QStringLiteral("fw_version")).toString();
        const bool ok = checkFirmwareVersionSupport(fw, QStringLiteral("1.2.0"));
        qCDebug(lcDvm).noquote() << "Bar" << name << "attached camera firmware:" << fw
                                 << QStringLiteral("supports %1:").arg(QLatin1String(what)) << ok;
        return ok;
    }
    return false;
}

void DeviceViewModel::updateTilingSupport()
{
    // Recomputed from the details each time they are read; a device without the feature shows
    // false.
    assign(m_supportsTiling, supportsCameraFeature("tiling"), &DeviceViewModel::supportsTilingChanged);
}

void DeviceViewModel::updatePeopleCountSupport()
{
    // Recomputed with the details, like tiling support.
    assign(m_supportsPeopleCount, supportsCameraFeature("people count"), &DeviceViewModel::supportsPeopleCountChanged);
}

void DeviceViewModel::updateEPtzControlsLock()
{
    // Only a value above 0 locks the controls; -1, not read yet, leaves them free.
    const bool lock = m_ePtzAutoFraming > 0 || m_ePtzTiling > 0;
    qCDebug(lcDvm) << "updateEPtzControlsLock: autoframe=" << m_ePtzAutoFraming << "tiling=" << m_ePtzTiling
                   << "shouldLock=" << lock;
    if (lock) {
        assign(m_ePtzControlsLocked, true, &DeviceViewModel::ePtzControlsLockedChanged);
        // Locking also marks the preset dirty; unlocking leaves the dirty flag as it is.
        setPresetIsDirty(true);
    } else {
        assign(m_ePtzControlsLocked, false, &DeviceViewModel::ePtzControlsLockedChanged);
    }
}

bool DeviceViewModel::pollingEnabled() const
{
    // Without a settings manager, polling is on.
    return !m_settings || m_settings->getPollingEnabled();
}

// ---- selection and details ------------------------------------------------------------------

void DeviceViewModel::initializeModelValues()
{
    qCInfo(lcDvm) << "Initializing device model";
    // Fencing signals of the previous device stop reaching this object before anything else is
    // reset.
    if (m_cameraFencing) {
        disconnect(m_cameraFencing, nullptr, this, nullptr);
        m_cameraFencing = nullptr;
        emit cameraFencingChanged();
    }
    assign(m_friendlyName, QString(), &DeviceViewModel::friendlyNameChanged);
    assign(m_info, QVariantMap(), &DeviceViewModel::infoChanged);
    assign(m_uvcPath, QString(), &DeviceViewModel::uvcPathChanged);
    assign(m_cameraInfo, QVariantMap(), &DeviceViewModel::cameraInfoChanged);
    assign(m_caps, QStringList(), &DeviceViewModel::capsChanged);
    assign(m_detectedFaces, QVariantList(), &DeviceViewModel::detectedFacesChanged);
    setUpgradeState(zmd::fw::UpgradeState::None);
    assign(m_upgradeProgress, 0, &DeviceViewModel::upgradeProgressChanged);
    assign(m_isRecovery, false, &DeviceViewModel::isRecoveryChanged);
    // -1 is the value for "not read yet" for every device value below.
    assign(m_ucProfileCanToggleAutoUpdate, -1, &DeviceViewModel::ucProfileCanToggleAutoUpdateChanged);
    assign(m_ePtzAutoFraming, -1, &DeviceViewModel::ePtzAutoFramingChanged);
    assign(m_ePtzTiling, -1, &DeviceViewModel::ePtzTilingChanged);
    assign(m_ePtzMaxZoom, -1, &DeviceViewModel::ePtzMaxZoomChanged);
    assign(m_ePtzHMirroring, -1, &DeviceViewModel::ePtzHMirroringChanged);
    assign(m_ePtzRotate180, -1, &DeviceViewModel::ePtzRotate180Changed);
    assign(m_microphoneActive, -1, &DeviceViewModel::microphoneActiveChanged);
    assign(m_ucProfile, -1, &DeviceViewModel::ucProfileChanged);
    assign(m_fwAutoUpdate, -1, &DeviceViewModel::fwAutoUpdateChanged);
    assign(m_maxMaxZoom, -1, &DeviceViewModel::maxMaxZoomChanged);
    assign(m_lensOptions, -1, &DeviceViewModel::lensOptionsChanged);
    assign(m_lensPosition, -1, &DeviceViewModel::lensPositionChanged);
    assign(m_peopleCount, -1, &DeviceViewModel::peopleCountChanged);
    assign(m_usbStandard, -1, &DeviceViewModel::usbStandardChanged);
    assign(m_supportsPeopleCount, false, &DeviceViewModel::supportsPeopleCountChanged);
    assign(m_showPeopleCountOverlay, false, &DeviceViewModel::showPeopleCountOverlayChanged);
    assign(m_supportsTiling, false, &DeviceViewModel::supportsTilingChanged);
    assign(m_faceOverlayEnabled, false, &DeviceViewModel::faceOverlayEnabledChanged);
    assign(m_faceOverlayVisible, false, &DeviceViewModel::faceOverlayVisibleChanged);
    // Reset without a notify signal; the fencing dialog counts as closed until
    // setFencingDialogOpen reports otherwise.
    m_fencingDialogOpen = false;
}

void DeviceViewModel::selectDevice(const QString &id, bool force)
{
    qCDebug(lcDvm) << "Selecting device" << id << "force:" << force;
    // Selecting the current device again does nothing unless forced. A forced call rebuilds
    // everything: it is used after an unlock, after a finished upgrade and after a restore from
    // the tray.
    if (id == m_id && !force)
        return;

    if (m_cameraFencing) {
        qCDebug(lcDvm) << "Stopping face polling before device switch";
        // Face polling is stopped on the old device's fencing object before the camera goes.
        m_cameraFencing->stopFacePolling();
    }
    cleanupCamera();
    m_cameraSearchTimer.stop();

    // A forced reselect keeps the restarting flag that a device lock set; an ordinary selection
    // clears it.
    if (!force)
        assign(m_isRestarting, false, &DeviceViewModel::isRestartingChanged);
    assign(m_isPairing, false, &DeviceViewModel::isPairingChanged);

    if (!m_currentInput.isNull()) {
        m_currentInput = {};
        emit currentCameraDeviceChanged();
    }
    setCameraState(Initializing);
    // Runs only if this id is still selected after 100 ms. A device that has shown no camera by
    // then, and is still Initializing, shows NoDevice.
    afterForSelected(kNoCameraDecisionMs, id, [this] {
        if (!hasCamera() && m_cameraState == Initializing)
            setCameraState(NoDevice);
    });

    // No timer of the previous device may fire for the new one.
    m_hidPollTimer.stop();
    m_uvcPollTimer.stop();
    m_thumbnailRefreshTimer.stop();
    m_hidWriteTimeoutTimer.stop();
    stopThumbnailFetches();
    stopStallMonitor();

    initializeModelValues();
    // The old maps are deleted when control returns to the event loop, not at once.
    // hidSettingsChanged and uvcSettingsChanged below point bindings at the new maps.
    m_hidSettings->deleteLater();
    m_uvcSettings->deleteLater();
    // Fresh maps: a key of the previous device must not show for the new one.
    m_hidSettings = new QQmlPropertyMap(this);
    m_uvcSettings = new QQmlPropertyMap(this);
    connect(m_hidSettings, &QQmlPropertyMap::valueChanged, this, &DeviceViewModel::onHidSettingsValueChanged);
    connect(m_uvcSettings, &QQmlPropertyMap::valueChanged, this, &DeviceViewModel::onUvcSettingsValueChanged);
    emit hidSettingsChanged();
    emit uvcSettingsChanged();

    // m_id changes only after the reset, so the handlers filtered by id now accept the new device.
    m_id = id;
    emit idChanged();

    // An empty id only clears the view: no camera, no polling and no thumbnails.
    if (id.isEmpty()) {
        qCInfo(lcDvm) << "Removed logical device from view";
        setCameraState(NoDevice);
        return;
    }

    qCInfo(lcDvm) << "Setting logical device in view to" << id;
    // Details come first: the camera and recovery checks below use the new device's details.
    updateDetailsValues();
    updateCameraFencing();

    // The camera starts only in a focused window, and a hidden or unfocused window shows NoFocus.
    // A restarting device or upgrade mode leaves the state at Initializing.
    if (hasCamera() && !m_isRestarting && !m_fwUpgradeModeActive) {
        if (m_windowFocused)
            setupCamera(true);
        else
            setCameraState(NoFocus);
    }

    // Cached thumbnails of the three presets show at once, before the fetch round below asks the
    // device.
    for (int index = 0; index < 3; ++index)
        m_controller->loadThumbnailFromCache(id, index);

    // A device in recovery gets no polling and no thumbnail fetches.
    if (m_isRecovery) {
        setHidSettingsInitialized(false);
        return;
    }

    // Flags of the previous device are cleared so the first poll sends a full HID read.
    m_hidReadPending = false;
    setHidSettingsWritePending(false);
    m_hidPollTimer.start(kFirstPollMs);
    m_uvcPollTimer.start(kFirstPollMs);
    // UVC settings are asked for at once; the first HID poll waits kFirstPollMs.
    requestUvcSettingsIfAllowed();

    emit fetchThumbnails(kFirstThumbnailDelayMs);
    m_thumbnailRefreshTimer.start(kThumbnailRefreshMs);
    // The first HID answer sets this back and reads the details again.
    setHidSettingsInitialized(false);
}

// Copies the controller's details for the selected device into the properties, builds the info map
// with firmware versions, notices a camera that went away, and asks the device for its feature
// values when it has a camera and a HID channel.
void DeviceViewModel::updateDetailsValues()
{
    if (m_id.isEmpty())
        return;
    const QVariantMap details = m_controller->getVolatileDetails(m_id);
    qCInfo(lcDvm) << "Updating device model with details" << details;

    assign(m_type, m_controller->getDeviceType(m_id), &DeviceViewModel::typeChanged);
    assign(m_isRecovery, details.value(QStringLiteral("is_recovery")).toBool(), &DeviceViewModel::isRecoveryChanged);
    assign(m_isPairing, details.value(QStringLiteral("is_pairing")).toBool(), &DeviceViewModel::isPairingChanged);
    assign(m_isIncomplete, details.value(QStringLiteral("is_incomplete")).toBool(), &DeviceViewModel::isIncompleteChanged);
    assign(m_friendlyName, details.value(QStringLiteral("name")).toString(), &DeviceViewModel::friendlyNameChanged);
    assign(m_serialNumber, details.value(QStringLiteral("serial_number")).toString(),
           &DeviceViewModel::serialNumberChanged);
    assign(m_usbDeviceId, details.value(QStringLiteral("id")).toString(), &DeviceViewModel::usbDeviceIdChanged);

    // info is the raw details plus derived keys: fw_info {fw_version "1.7.2"} gives fwv1 "1.7.2",
    // and attached_fw_info gives fwv2. The minor keys are added only when present.
    QVariantMap info = details;
    const QVariantMap fwInfo = details.value(QStringLiteral("fw_info")).toMap();
    info.insert(QStringLiteral("git_sha"), fwInfo.value(QStringLiteral("git_sha")));
    info.insert(QStringLiteral("fwv1"), fwInfo.value(QStringLiteral("fw_version")));
    if (fwInfo.contains(QStringLiteral("fw_version_minor"))) {
        info.insert(QStringLiteral("fwv1_minor"), fwInfo.value(QStringLiteral("fw_version_minor")));
        qCDebug(lcDvm) << "Added fwv1_minor:" << fwInfo.value(QStringLiteral("fw_version_minor")) << "for device" << m_id;
    }
    const QVariantMap attachedFw = details.value(QStringLiteral("attached_fw_info")).toMap();
    info.insert(QStringLiteral("fwv2"), attachedFw.value(QStringLiteral("fw_version")));
    if (attachedFw.contains(QStringLiteral("fw_version_minor"))) {
        info.insert(QStringLiteral("fwv2_minor"), attachedFw.value(QStringLiteral("fw_version_minor")));
        qCDebug(lcDvm) << "Added fwv2_minor:" << attachedFw.value(QStringLiteral("fw_version_minor")) << "for device"
                       << m_id;
    }
    // Once HID settings have arrived with device information, the firmware text and sha from HID
    // are added to info as well.
    if (m_hidSettings->contains(QStringLiteral("device__info__eng_fw"))) {
        // A release build reports its firmware in "fw"; engineering builds in "eng_fw".
        const QString buildSuffix = QStringLiteral("-release");
        const QString text = buildSuffix.contains(QLatin1String("FOC"))
                                 ? m_hidSettings->value(QStringLiteral("device__info__eng_fw")).toString()
                                 : m_hidSettings->value(QStringLiteral("device__info__fw")).toString();
        info.insert(QStringLiteral("git_sha"), m_hidSettings->value(QStringLiteral("device__info__sha")));
        static const QRegularExpression re(QStringLiteral("(\\d+\\.\\d+\\.\\d+)(.*)"));
        // The text is split at the first x.y.z: "1.9.0 beta" gives fwv_hid "1.9.0" and
        // fwv_info_hid "beta". Text without a version adds neither key.
        const auto m = re.match(text);
        if (m.hasMatch()) {
            info.insert(QStringLiteral("fwv_hid"), m.captured(1));
            info.insert(QStringLiteral("fwv_info_hid"), m.captured(2).trimmed());
        }
    }
    assign(m_info, info, &DeviceViewModel::infoChanged);

    const bool hasSpeed = details.contains(QStringLiteral("usb_speed"));
    qCDebug(lcDvm) << (hasSpeed ? "USB speed from enumeration for" : "USB speed NOT in details for") << m_id;
    // Without usb_speed in the details, the USB standard shows kNotAvailable.
    assign(m_usbStandard, hasSpeed ? details.value(QStringLiteral("usb_speed")).toInt() : kNotAvailable,
           &DeviceViewModel::usbStandardChanged);

    // hasCamera() is asked before and after the new camera path is stored, to catch a camera that
    // has just gone.
    const bool hadCamera = hasCamera();
    assign(m_uvcPath, details.value(QStringLiteral("uvc_path")).toString(), &DeviceViewModel::uvcPathChanged);
    if (hadCamera && !hasCamera()) {
        // The camera half of a bar went: no picture, count or faces stay on a camera that is gone.
        qCInfo(lcDvm) << "Camera of" << m_id << "gone";
        cleanupCamera();
        if (!m_currentInput.isNull()) {
            m_currentInput = {};
            emit currentCameraDeviceChanged();
        }
        setCameraState(NoDevice);
        assign(m_peopleCount, kNotAvailable, &DeviceViewModel::peopleCountChanged);
        assign(m_detectedFaces, QVariantList(), &DeviceViewModel::detectedFacesChanged);
    }

    // The old caps are kept to see when the HID channel first appears.
    const QStringList oldCaps = m_caps;
    const QStringList caps = details.value(QStringLiteral("caps")).toStringList();
    assign(m_caps, caps, &DeviceViewModel::capsChanged);
    const bool hid = caps.contains(QStringLiteral("hid"));
    // With a camera and a HID channel outside recovery, every ePTZ, microphone and lens value is
    // read at once, and the preset is marked dirty until the controls are checked.
    if (hasCamera() && !m_isRecovery && hid) {
        setPresetIsDirty(true);
        m_controller->getEPtzAutoFraming(m_id);
        m_controller->getEPtzTiling(m_id);
        m_controller->getEPtzMaxZoom(m_id);
        m_controller->getEPtzMirroring(m_id);
        m_controller->getMaxMaxZoom(m_id);
        m_controller->getMicrophoneActive(m_id);
        m_controller->getLensOptions(m_id);
        m_controller->getLensPosition(m_id);
    }

    // Both support flags depend on the name and firmware just read, so they are recomputed each
    // time.
    updatePeopleCountSupport();
    updateTilingSupport();

    // Only on the change to having a HID channel, not on every details update.
    if (hid && !oldCaps.contains(QStringLiteral("hid")) && !m_isRecovery) {
        qCDebug(lcDvm) << "Device" << m_friendlyName << "new caps:" << caps;
        // A camera answers at once; a bar's settings channel needs longer to come up.
        afterForSelected(m_type == zmd::DeviceType::Camera ? 500 : 3000, m_id,
                         [this] { m_controller->getUcProfile(m_id); });
    }
}

void DeviceViewModel::updateCameraFencing()
{
    // The previous fencing object is only disconnected, not deleted.
    if (m_cameraFencing)
        disconnect(m_cameraFencing, nullptr, this, nullptr);
    // With no selection there is no fencing object; otherwise the controller supplies the device's
    // own.
    m_cameraFencing = m_id.isEmpty() ? nullptr : m_controller->getCameraFencing(m_id);
    if (m_cameraFencing) {
        connect(m_cameraFencing, &CameraFencing::facesUpdated, this, &DeviceViewModel::onFacesUpdated);
        connect(m_cameraFencing, &CameraFencing::enabledChanged, this, &DeviceViewModel::updateFaceOverlayVisibility);
    }
    qCInfo(lcDvm) << "Updated camera fencing for device" << m_id;
    emit cameraFencingChanged();
}

void DeviceViewModel::onLockChanged(bool locked)
{
    // A lock outside an upgrade means the device is restarting: its caps are cleared so no HID or
    // camera feature shows meanwhile. A lock during an upgrade changes nothing.
    if (locked) {
        qCInfo(lcDvm) << "Device locked id:" << m_id;
        if (m_upgradeState == zmd::fw::UpgradeState::None) {
            assign(m_caps, QStringList(), &DeviceViewModel::capsChanged);
            assign(m_isRestarting, true, &DeviceViewModel::isRestartingChanged);
        }
        return;
    }
    qCInfo(lcDvm) << "Device unlocked id:" << m_id;
    // An unlock while an upgrade is still running is ignored; otherwise a forced reselect rebuilds
    // the whole view.
    if (!isUpgradeRunning(m_upgradeState)) {
        assign(m_isRestarting, false, &DeviceViewModel::isRestartingChanged);
        selectDevice(m_id, true);
    }
}

// ---- settings ----------------------------------------------------------------------------------

void DeviceViewModel::requestUvcSettingsIfAllowed()
{
    // UVC settings are read only with polling on, outside upgrade mode, and for a selected device
    // with a camera.
    if (pollingEnabled() && !m_fwUpgradeModeActive && hasCamera() && !m_id.isEmpty())
        m_controller->getUvcSettings(m_id);
}

void DeviceViewModel::updateHidSettings()
{
    // Nothing is polled without a selection, with polling off or during an upgrade.
    if (m_id.isEmpty() || !pollingEnabled() || m_fwUpgradeModeActive)
        return;
    const auto featureValues = [this] {
        m_controller->getEPtzAutoFraming(m_id);
        m_controller->getEPtzTiling(m_id);
        m_controller->getEPtzMaxZoom(m_id);
        m_controller->getEPtzMirroring(m_id);
        m_controller->getMaxMaxZoom(m_id);
        m_controller->getMicrophoneActive(m_id);
        m_controller->getLensOptions(m_id);
        m_controller->getLensPosition(m_id);
    };
    // Devices other than bars get only the feature values. A bar also gets a full HID read, but
    // never while a read or a write is still pending, so that a read cannot cross a pending write.
    if (m_type != zmd::DeviceType::Bar) {
        featureValues();
    } else if (!m_hidReadPending && !m_hidSettingsWritePending) {
        // Cleared when any HID answer arrives; selectDevice also clears it.
        m_hidReadPending = true;
        m_controller->getHidSettings(m_id);
        featureValues();
    }
    // The profile is read on every poll, whatever else was sent.
    m_controller->getUcProfile(m_id);
}

void DeviceViewModel::updateUvcSettings()
{
    // The same guarded request as the regular UVC poll.
    requestUvcSettingsIfAllowed();
}

void DeviceViewModel::logJson(const char *what, const QJsonObject &document) const
{
    // Pretty printing follows the app setting; without settings the JSON is compact.
    const bool pretty = m_settings && m_settings->getPrettyPrintJson();
    // Credentials never reach a log file.
    const QJsonObject shown = zmd::bar::redactSecrets(document);
    qCDebug(lcDvm).noquote() << what
                             << QString::fromUtf8(QJsonDocument(shown).toJson(pretty ? QJsonDocument::Indented
                                                                                      : QJsonDocument::Compact));
}

QVariantMap DeviceViewModel::flatten(const QJsonObject &document)
{
    // Nested settings become one level of keys joined with "__", such as "network__ssh";
    // insertFlattenedKey reverses this for writes.
    return zmd::bar::flattenSettings(document);
}

void DeviceViewModel::insertFlattenedKey(QJsonObject &document, const QString &key, const QJsonValue &value)
{
    // "network__ssh" with true gives {"network": {"ssh": true}}. Siblings already in the document
    // are kept, and a key without "__" goes in at the top level.
    const QStringList path = key.split(QStringLiteral("__"));
    // Rebuild the branch from the leaf up, keeping what the document already holds.
    std::function<void(QJsonObject &, int)> put = [&](QJsonObject &obj, int i) {
        if (i == path.size() - 1) {
            obj.insert(path.at(i), value);
            return;
        }
        // QJsonObject values are copies, so each child is taken out, changed and put back.
        QJsonObject child = obj.value(path.at(i)).toObject();
        put(child, i + 1);
        obj.insert(path.at(i), child);
    };
    // An empty key adds nothing.
    if (!key.isEmpty())
        put(document, 0);
}

void DeviceViewModel::onHidSettingsReceived(const QJsonObject &settings)
{
    // Any answer, even an empty one, ends the pending read.
    m_hidReadPending = false;
    if (settings.isEmpty()) {
        qCDebug(lcDvm) << "Empty HID settings";
        return;
    }
    // While a write is pending the answer only ends it: its values may predate the write and would
    // undo what the user just set.
    if (m_hidSettingsWritePending) {
        // The answer to our write (or a read that crossed it): the values the user set stay.
        m_hidWriteTimeoutTimer.stop();
        setHidSettingsWritePending(false);
        return;
    }
    logJson("Updated HID settings", settings);
    QVariantMap flat = flatten(settings);
    for (const char *key : kAddressKeys) {
        const QString k = QLatin1String(key);
        if (!flat.contains(k))
            continue;
        const QString v = flat.value(k).toString();
        if (v.isEmpty() || v == QLatin1String("0") || v == QLatin1String("-.-.-.-"))
            flat.insert(k, QStringLiteral("0.0.0.0"));
    }
    // QQmlPropertyMap::insert from C++ does not emit valueChanged, so these values are not written
    // back to the device. The flag tells bindings that an update is going on.
    assign(m_updateInProgress, true, &DeviceViewModel::updateInProgressChanged);
    for (auto it = flat.cbegin(); it != flat.cend(); ++it)
        m_hidSettings->insert(it.key(), it.value());
    assign(m_updateInProgress, false, &DeviceViewModel::updateInProgressChanged);
    // Only the first answer after a selection reads the details again, so that the HID firmware
    // keys reach info.
    if (!m_hidSettingsInitialized) {
        setHidSettingsInitialized(true);
        updateDetailsValues();
    }
    emit hidSettingsChanged();
}

void DeviceViewModel::onUvcSettingsReceived(const QJsonObject &settings)
{
    // UVC answers are merged straight in; no write is ever pending for them.
    logJson("Updated UVC settings", settings);
    const QVariantMap flat = flatten(settings);
    // Keys are added or overwritten, never removed; only a new selection starts with an empty map.
    for (auto it = flat.cbegin(); it != flat.cend(); ++it)
        m_uvcSettings->insert(it.key(), it.value());
    emit uvcSettingsChanged();
}

void DeviceViewModel::onHidSettingsValueChanged(const QString &key, const QVariant &value)
{
    // Edits to a map while nothing is selected go nowhere.
    if (m_id.isEmpty())
        return;
    // Held until the device answers or the timeout fires, so no poll reads old values over the
    // edit.
    setHidSettingsWritePending(true);
    QJsonObject document;
    insertFlattenedKey(document, key, QJsonValue::fromVariant(value));
    // Remote control needs a way in: with both SSH and Telnet off it is switched off too.
    const bool off = !value.toBool();
    // Example: switching SSH off while Telnet is already off sends {"network": {"ssh": false},
    // "control": {"enabled": false}} in one write, and the map shows control off at once.
    if (off
        && ((key == QLatin1String("network__ssh") && !m_hidSettings->value(QStringLiteral("network__telnet")).toBool())
            || (key == QLatin1String("network__telnet")
                && !m_hidSettings->value(QStringLiteral("network__ssh")).toBool()))) {
        insertFlattenedKey(document, QStringLiteral("control__enabled"), false);
        m_hidSettings->insert(QStringLiteral("control__enabled"), false);
    }
    // The timeout starts before the write goes out, so a write that never answers still ends.
    m_hidWriteTimeoutTimer.start();
    m_hidSettings->insert(key, value);
    logJson("Interface-set HID settings", document);
    m_controller->setHidSettings(m_id, document);
}

// Writes several flattened keys as one document and one write. The map is updated from C++, which
// does not emit valueChanged, so onHidSettingsValueChanged does not send them again one by one.
// Empty input or no selection sends nothing.
void DeviceViewModel::setHidSettingsValues(const QVariantMap &values)
{
    if (m_id.isEmpty() || values.isEmpty())
        return;
    // Secrets are removed from the logged copy only; the document sent keeps them.
    qCDebug(lcDvm) << "Setting HID settings" << zmd::bar::redactSecrets(QJsonObject::fromVariantMap(values));
    setHidSettingsWritePending(true);
    QJsonObject document;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        insertFlattenedKey(document, it.key(), QJsonValue::fromVariant(it.value()));
    m_hidWriteTimeoutTimer.start();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        m_hidSettings->insert(it.key(), it.value());
    m_controller->setHidSettings(m_id, document);
}

void DeviceViewModel::onHidSettingsWriteComplete()
{
    // Called on success (through the next answer), on failure and on timeout alike.
    m_hidWriteTimeoutTimer.stop();
    setHidSettingsWritePending(false);
}

// UVC edits have no pending state or timeout; the next UVC poll shows what the camera took.
void DeviceViewModel::onUvcSettingsValueChanged(const QString &key, const QVariant &value)
{
    if (m_id.isEmpty())
        return;
    QJsonObject document;
    insertFlattenedKey(document, key, QJsonValue::fromVariant(value));
    logJson("Interface-set UVC settings", document);
    m_controller->setUvcSettings(m_id, document);
}

QString DeviceViewModel::getRawHidSettingsJson() const
{
    // The keys stay flat, such as "network__ssh", rather than nested as the device sends them.
    QJsonObject document;
    const QStringList keys = m_hidSettings->keys();
    for (const QString &key : keys)
        document.insert(key, QJsonValue::fromVariant(m_hidSettings->value(key)));
    return QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented));
}

QVariantMap DeviceViewModel::getEnhancedAudioSettings() const
{
    // Read from the controller's HID object rather than the map. No selection, or no
    // audio_advanced object, gives an empty map; fields the object lacks read as false or 0.
    if (m_id.isEmpty())
        return {};
    const QJsonObject settings = m_controller->getHidSettingsObject(m_id);
    if (!settings.value(QStringLiteral("audio_advanced")).isObject())
        return {};
    const QJsonObject a = settings.value(QStringLiteral("audio_advanced")).toObject();
    return {{QStringLiteral("supported"), true},
            {QStringLiteral("enabled"), a.value(QStringLiteral("enabled")).toBool(false)},
            {QStringLiteral("nlpLevel"), a.value(QStringLiteral("nlpLevel")).toInt(0)},
            {QStringLiteral("nrdMode"), a.value(QStringLiteral("nrdMode")).toInt(0)},
            {QStringLiteral("deverbStrength"), a.value(QStringLiteral("deverbStrength")).toInt(0)}};
}

void DeviceViewModel::updatePollingTimers()
{
    // Polling runs only with polling on and a focused window, for a selected device outside
    // recovery.
    const bool active = pollingEnabled() && m_windowFocused;
    qCDebug(lcDvm) << "Updating polling timers" << active;
    if (!active || m_id.isEmpty() || m_isRecovery) {
        m_hidPollTimer.stop();
        m_uvcPollTimer.stop();
        return;
    }
    // Both timers restart at the full period and one poll goes out at once, so a refocused window
    // shows fresh values.
    m_hidPollTimer.start(kPollMs);
    m_uvcPollTimer.start(kPollMs);
    updateHidSettings();
    requestUvcSettingsIfAllowed();
}

// ---- forwarded operations ----------------------------------------------------------------------

void DeviceViewModel::startFwUpgrade(const QUrl &fileUrl)
{
    if (m_id.isEmpty())
        return;
    // Upgrade mode comes first, which stops capture, even when the lock below is refused.
    setFwUpgradeModeActive(true);
    // One updater per device on the machine: a command line (any user's) may hold it.
    const QVariantMap details = m_controller->getVolatileDetails(m_id);
    const QString serial = details.value(QStringLiteral("serial_number")).toString();
    // A lock kept from an earlier start is given up before the new attempt.
    m_fwLock.release();
    // Keyed by serial number so that every process uses the same key for one device; the device id
    // is used only when the serial is missing.
    const auto result = m_fwLock.acquire(serial.isEmpty() ? m_id : serial, 0);
    if (result != zmd::DeviceLock::Result::Acquired) {
        const QString name = details.value(QStringLiteral("name")).toString();
        setLastErrorString(DiagnosticUpdaterManager::lockRefusal(name.isEmpty() ? m_id : name, m_fwLock, result));
        emit fwUpgradeErrorOccured();
        return;
    }
    QVariantMap info = m_info;
    // Old version keys are removed from info; updateDetailsValues fills them again from the
    // device's next details.
    for (const char *key : {"fwv_hid", "fwv_info_hid", "fwv1", "fwv1_minor", "fwv2", "fwv2_minor", "git_sha"})
        info.remove(QLatin1String(key));
    assign(m_info, info, &DeviceViewModel::infoChanged);
    // A local file URL is passed as a path, and any other URL as its text.
    m_controller->startFwUpgrade(m_id, fileUrl.isLocalFile() ? fileUrl.toLocalFile() : fileUrl.toString());
}

void DeviceViewModel::sendFwUpgrade()
{
    // A start the lock refused sends nothing.
    if (!m_fwLock.isHeld())
        return;
    // Sent for the selected device only, like every forwarded operation.
    forward(&DeviceController::sendFwUpgrade);
}

void DeviceViewModel::reconnectDevice()
{
    forward(&DeviceController::reconnectDevice);
}

void DeviceViewModel::disconnectDevice()
{
    forward(&DeviceController::disconnectDevice);
}

void DeviceViewModel::resetFactoryParameters()
{
    forward(&DeviceController::resetFactoryParameters);
}

void DeviceViewModel::saveToEPtzPresetLocation(int location)
{
    // The location is handed on as an unsigned byte, so values beyond 255 wrap.
    forward(&DeviceController::saveToEPtzPosition, uchar(location));
}

void DeviceViewModel::goToEPtzPresetLocation(int location)
{
    forward(&DeviceController::goToEPtzPosition, uchar(location));
}

void DeviceViewModel::loadEPtzPresetThumbnail(int location)
{
    // Asks the device for one preset's thumbnail; runThumbnailFetch calls this for indexes 0 to 2.
    forward(&DeviceController::presetDownload, location);
}

void DeviceViewModel::scanDevices()
{
    m_controller->enumerateDevices();
}

void DeviceViewModel::queryPeopleCount()
{
    // Only a device with a HID channel outside recovery is asked.
    if (!m_id.isEmpty() && m_caps.contains(QStringLiteral("hid")) && !m_isRecovery)
        m_controller->getPeopleCount(m_id);
}

void DeviceViewModel::setUvcImageSettingsToDefault()
{
    if (m_id.isEmpty())
        return;
    m_controller->setUvcImageSettingsToDefault(m_id);
    // Read back at once, so the sliders show the defaults the camera now holds.
    requestUvcSettingsIfAllowed();
}

bool DeviceViewModel::ucProfileChangeNeedsRestart(int index)
{
    // With no selection the answer is false.
    return !m_id.isEmpty() && m_controller->ucProfileChangeNeedsRestart(m_id, index);
}

// ---- firmware progress -------------------------------------------------------------------------

void DeviceViewModel::onFwUpgradeStateChanged(zmd::fw::UpgradeState state)
{
    using zmd::fw::UpgradeState;
    // During Uploading or Installing the stall monitor runs; every other state stops and deletes
    // it.
    setUpgradeState(state);
    if (state == UpgradeState::Uploading || state == UpgradeState::Installing) {
        // The stall timer is made on first use and reused while the monitor runs.
        if (!m_stallTimer) {
            m_stallTimer = new QTimer(this);
            m_stallTimer->setInterval(zmd::scaledMs(kStallCheckMs));
            connect(m_stallTimer, &QTimer::timeout, this, &DeviceViewModel::checkProgressStall);
        }
        // -1 makes the first progress report count as a change, and the baseline time starts now.
        m_lastProgress = -1;
        m_lastProgressChangeMs = QDateTime::currentMSecsSinceEpoch();
        m_stallReported = false;
        m_stallTimer->start();
        qCDebug(lcDvm) << "Started firmware progress monitoring for state:" << state;
    } else {
        stopStallMonitor();
    }

    // While an upgrade runs, thumbnail refreshes pause; fetches would compete with the firmware
    // transfer.
    if (isUpgradeRunning(state)) {
        if (m_thumbnailRefreshTimer.isActive()) {
            qCDebug(lcDvm) << "Pausing thumbnail requests during firmware update";
            m_thumbnailRefreshTimer.stop();
        }
        return;
    }
    // A cleared selection or a device in recovery gets neither the reselect nor the refresh.
    if (m_id.isEmpty() || m_isRecovery)
        return;
    if (state == UpgradeState::Done) {
        qCDebug(lcDvm) << "Resuming thumbnail requests after successful firmware update";
        const QString id = m_id;
        // After a finished upgrade the device is reselected, forced, after 500 ms, if it is still
        // the selected one. deviceSelected is queued, so this runs on a later turn.
        QTimer::singleShot(500, this, [this, id] {
            if (id == m_id)
                emit deviceSelected(id, true);
        });
    } else {
        qCDebug(lcDvm) << "Resuming thumbnail requests after firmware update ended (possibly with error)";
    }
    m_thumbnailRefreshTimer.start(kThumbnailRefreshMs);
}

void DeviceViewModel::onFwUpgradeProgressChanged(int progress)
{
    // Progress is shown as reported. Only a different value moves the stall baseline, so a
    // repeated value does not hide a stall.
    assign(m_upgradeProgress, progress, &DeviceViewModel::upgradeProgressChanged);
    if (progress != m_lastProgress) {
        m_lastProgress = progress;
        m_lastProgressChangeMs = QDateTime::currentMSecsSinceEpoch();
        m_stallReported = false;
        qCDebug(lcDvm) << "Firmware progress updated to" << progress;
    }
}

void DeviceViewModel::stopStallMonitor()
{
    // The timer is deleted later and rebuilt at the next upload or install.
    if (m_stallTimer) {
        m_stallTimer->stop();
        m_stallTimer->deleteLater();
        m_stallTimer = nullptr;
    }
    m_stallReported = false;
}

void DeviceViewModel::checkProgressStall()
{
    using zmd::fw::UpgradeState;
    // Checks only run during Uploading or Installing.
    if (m_upgradeState != UpgradeState::Uploading && m_upgradeState != UpgradeState::Installing)
        return;
    // A zero time means no baseline: reset after a report or not yet set.
    if (m_lastProgressChangeMs == 0) {
        qCDebug(lcDvm) << "Progress monitoring not yet initialized, skipping stall check";
        return;
    }
    const qint64 since = QDateTime::currentMSecsSinceEpoch() - m_lastProgressChangeMs;
    // Example: with a scaled limit of 60000 ms and the last change 70000 ms ago, the stall is
    // reported. A second check before a new change does nothing.
    if (since <= zmd::scaledMs(kStallLimitMs) || m_stallReported)
        return;
    m_stallReported = true;
    if (m_stallTimer)
        m_stallTimer->stop();
    // Once reported, the baseline is cleared, the upgrade state falls back to None and the error
    // text is shown.
    const int progress = m_upgradeProgress;
    m_lastProgress = -1;
    m_lastProgressChangeMs = 0;
    qCWarning(lcDvm) << "Firmware update stalled at" << progress << "% for over 1 minute";
    emit fwUpgradeErrorOccured();
    setLastErrorString(QStringLiteral("Firmware update stalled. Please try again."));
    setUpgradeState(UpgradeState::None);
}

// ---- thumbnails --------------------------------------------------------------------------------

void DeviceViewModel::stopThumbnailFetches()
{
    // A next index of -1 marks no round running.
    m_thumbnailFetchTimer.stop();
    m_thumbnailRequestPending = false;
    m_thumbnailNextIndex = -1;
}

// One step of the three preset fetches: each timer shot asks for one thumbnail and arms the next
// after the requested delay. Nothing sleeps and nothing waits for a thread.
void DeviceViewModel::runThumbnailFetch()
{
    // A round fetches the presets 0, 1 and 2 one timer shot apart. With a 1000 ms delay the
    // requests go out at 0, 1000 and 2000 ms. A cleared selection stops everything.
    if (m_id.isEmpty()) {
        stopThumbnailFetches();
        return;
    }
    if (m_thumbnailNextIndex < 0) {
        // No round running and nothing asked for: a stray timer shot does nothing.
        if (!m_thumbnailRequestPending)
            return;
        // A request made during an upgrade is dropped, not kept for later.
        if (isUpgradeRunning(m_upgradeState)) {
            qCDebug(lcDvm) << "Skipping thumbnail fetch - firmware update in progress";
            m_thumbnailRequestPending = false;
            return;
        }
        m_thumbnailRequestPending = false;
        m_thumbnailNextIndex = 0;
    }
    // An upgrade that starts during a round ends it before the next fetch.
    if (isUpgradeRunning(m_upgradeState)) {
        qCDebug(lcDvm) << "Breaking thumbnail fetch loop - firmware update started";
        m_thumbnailNextIndex = -1;
        return;
    }
    loadEPtzPresetThumbnail(m_thumbnailNextIndex);
    // The timer is rearmed only between fetches; after index 2 the round ends.
    if (++m_thumbnailNextIndex < 3) {
        m_thumbnailFetchTimer.start(int(m_thumbnailDelayMs));
        return;
    }
    m_thumbnailNextIndex = -1;
    // A request that came in during the round starts the next one.
    if (m_thumbnailRequestPending)
        m_thumbnailFetchTimer.start(0);
}

// ---- face overlay ------------------------------------------------------------------------------

void DeviceViewModel::onFacesUpdated(const QVariantList &faces)
{
    // Each face is logged with its index and whether it is inside the fence; the list is then
    // stored as it came.
    qCDebug(lcDvm) << "DeviceViewModel::onFacesUpdated called with" << faces.size();
    for (const QVariant &f : faces) {
        const QVariantMap face = f.toMap();
        qCDebug(lcDvm) << "index" << face.value(QStringLiteral("index")) << "insideFence"
                       << face.value(QStringLiteral("insideFence"));
    }
    assign(m_detectedFaces, faces, &DeviceViewModel::detectedFacesChanged);
}

void DeviceViewModel::updateFaceOverlayVisibility()
{
    // Nothing changes while the camera is being cleaned up or the object is closing.
    if (m_cameraCleaning || m_isClosing)
        return;
    if (!m_cameraFencing) {
        qCDebug(lcDvm) << "updateFaceOverlayVisibility - cameraFencing object no longer exists, bailing out";
        assign(m_faceOverlayVisible, false, &DeviceViewModel::faceOverlayVisibleChanged);
        return;
    }
    // The overlay shows only while the fencing dialog is open and either the user's toggle or the
    // device's fencing is on. Face polling follows the overlay.
    const bool visible = m_fencingDialogOpen && (m_faceOverlayEnabled || m_cameraFencing->isEnabled());
    assign(m_faceOverlayVisible, visible, &DeviceViewModel::faceOverlayVisibleChanged);
    if (visible) {
        qCDebug(lcDvm) << "Starting face polling";
        m_cameraFencing->startFacePolling();
    } else {
        qCDebug(lcDvm) << "Stopping face polling";
        m_cameraFencing->stopFacePolling();
    }
}

void DeviceViewModel::toggleFaceOverlay()
{
    // setFaceOverlayEnabled emits faceOverlayEnabledChanged, which recomputes visibility.
    setFaceOverlayEnabled(!m_faceOverlayEnabled);
}

void DeviceViewModel::setFencingDialogOpen(bool open)
{
    qCDebug(lcDvm) << "setFencingDialogOpen:" << open;
    if (m_fencingDialogOpen == open)
        return;
    m_fencingDialogOpen = open;
    // Closing the dialog also switches the user's overlay toggle off, so the next opening starts
    // with it off.
    if (!open && m_faceOverlayEnabled) {
        qCDebug(lcDvm) << "Auto-resetting face overlay toggle on dialog close";
        setFaceOverlayEnabled(false);
    }
    updateFaceOverlayVisibility();
}

// ---- window and tray ---------------------------------------------------------------------------

void DeviceViewModel::setRootWindow(QObject *window)
{
    // Only a QWindow is accepted; anything else leaves the current window in place.
    auto *w = qobject_cast<QWindow *>(window);
    if (!w) {
        qCWarning(lcDvm) << "setRootWindow called with invalid window object";
        return;
    }
    // Signals of a previous window no longer reach this object.
    if (m_rootWindow)
        disconnect(m_rootWindow, nullptr, this, nullptr);
    m_rootWindow = w;
    // Focus counts only when the window is both visible and active, so either signal recomputes
    // it.
    connect(w, &QWindow::activeChanged, this, [this] { setWindowFocused(windowVisibleAndActive()); });
    connect(w, &QWindow::visibleChanged, this, [this](bool visible) {
        setWindowFocused(windowVisibleAndActive());
        onWindowVisibleChanged(visible);
    });
    // The window may already be shown (or still hidden, when started minimised).
    setWindowFocused(windowVisibleAndActive());
}

bool DeviceViewModel::windowVisibleAndActive() const
{
    // Without a window, the window counts as unfocused.
    return m_rootWindow && m_rootWindow->isVisible() && m_rootWindow->isActive();
}

void DeviceViewModel::setWindowFocused(bool focused)
{
    qCDebug(lcDvm) << "Window focus changed" << focused;
    if (m_windowFocused == focused)
        return;
    m_windowFocused = focused;
    // A camera device reacts only outside closing and restarting. Losing focus shows NoFocus and
    // stops the camera. Gaining it starts the camera, except in upgrade mode.
    if (!m_isClosing && !m_id.isEmpty() && hasCamera() && !m_isRestarting) {
        if (!focused)
            setCameraState(NoFocus);
        if (!(focused && m_fwUpgradeModeActive))
            setupCamera(focused);
    }
    // Runs on every focus change, whether or not the camera was touched.
    updatePollingTimers();
}

void DeviceViewModel::onWindowVisibleChanged(bool visible)
{
    // Hiding to the tray remembers the device and clears the selection, which stops the camera,
    // polling and thumbnails.
    if (!visible) {
        if (m_id.isEmpty())
            return;
        m_trayId = m_id;
        selectDevice(QString(), true);
        qCDebug(lcDvm) << "Device" << m_trayId << "minimized to tray";
        return;
    }
    const QStringList ids = m_controller->getDeviceIds();
    qCDebug(lcDvm) << "Device" << m_trayId << "restored from tray" << ids;
    if (!m_trayId.isEmpty()) {
        // The remembered id is taken and cleared in one step, so a second restore does not select
        // it again.
        const QString wanted = std::exchange(m_trayId, QString());
        // The first listed id that contains the remembered one is taken; if none does, the first
        // listed device is selected instead.
        auto it = std::find_if(ids.cbegin(), ids.cend(), [&](const QString &id) { return id.contains(wanted); });
        if (it != ids.cend()) {
            qCInfo(lcDvm) << "Re-selecting device" << *it;
            selectDevice(*it, true);
        } else if (!ids.isEmpty()) {
            qCDebug(lcDvm) << "Device" << wanted << "is no longer available. Selecting first available device";
            selectDevice(ids.first(), true);
        }
    }
    // Enumeration runs on every restore, even when no device was remembered.
    m_controller->enumerateDevices();
}

// ---- camera ------------------------------------------------------------------------------------

void DeviceViewModel::setCameraState(CameraState state)
{
    // Only a real change is logged and emitted.
    if (m_cameraState == state)
        return;
    m_cameraState = state;
    qCDebug(lcDvm) << "Camera state changed to:" << state;
    emit cameraStateChanged();
}

void DeviceViewModel::setCaptureActive(bool state)
{
    // Capture is never touched for a missing, camera-less or restarting device, and never started
    // in upgrade mode.
    if (m_id.isEmpty() || !hasCamera() || m_isRestarting)
        return;
    if (state && m_fwUpgradeModeActive)
        return;
    // Without focus the state shows NoFocus. A start request ends there, but a stop request goes
    // on to cleanupCamera.
    if (!m_windowFocused) {
        setCameraState(NoFocus);
        if (state)
            return;
    }
    setupCamera(state);
}

// The output can be a QVideoSink itself, or an object with a "videoSink" property; neither gives
// null.
QVideoSink *DeviceViewModel::captureSink() const
{
    if (!m_captureOutput)
        return nullptr;
    if (auto *sink = qobject_cast<QVideoSink *>(m_captureOutput.data()))
        return sink;
    // A QML VideoOutput exposes its sink.
    return m_captureOutput->property("videoSink").value<QVideoSink *>();
}

void DeviceViewModel::setCaptureOutput(QObject *output)
{
    // The output is kept even without a source, and setupCamera uses it when the camera starts.
    m_captureOutput = output;
    if (!m_source)
        return;
    // The first-frame watch is rewired to the new sink, but only while the camera is still Active
    // and no frame has been shown.
    disconnect(m_frameConnection);
    QVideoSink *sink = captureSink();
    m_source->setVideoSink(sink);
    if (sink && m_cameraState == Active)
        m_frameConnection = connect(sink, &QVideoSink::videoFrameChanged, this, &DeviceViewModel::onVideoFrame);
}

// Starts the preview for the selected device. Without a known video input it starts the camera
// search and returns; searchCameraTick calls back here once the input is found. A running source
// is cleaned up first, and stop requests go straight to cleanupCamera.
void DeviceViewModel::setupCamera(bool start)
{
    if (!start) {
        cleanupCamera();
        return;
    }
    // m_cameraStarting guards against a start from inside a start; cleaning, a missing camera, no
    // selection and closing also end the attempt.
    if (m_cameraStarting || m_cameraCleaning || !hasCamera() || m_id.isEmpty() || m_isClosing)
        return;
    m_cameraStarting = true;
    if (m_currentInput.isNull()) {
        // A search already running is not restarted, so its try count keeps going.
        if (!m_cameraSearchTimer.isActive()) {
            m_cameraSearchTicks = 0;
            m_cameraSearchTimer.start();
        }
        m_cameraStarting = false;
        return;
    }
    if (m_source)
        cleanupCamera();
    if (!m_videoBackend) {
        m_cameraStarting = false;
        return;
    }
    m_source = m_videoBackend->createSource({m_currentInput.id, m_currentInput.description, m_currentInput.device}, this);
    // Errors are queued and checked against the current source, so a late error from a source
    // already replaced or deleted is ignored.
    const QPointer<VideoSource> source = m_source;
    // Queued: an error raised while the source starts is handled after start() has returned.
    connect(m_source, &VideoSource::errorOccurred, this,
            [this, source](const QString &text) {
                if (source && source == m_source)
                    onCameraError(text);
            },
            Qt::QueuedConnection);
    QVideoSink *sink = captureSink();
    m_source->setVideoSink(sink);
    // The picture state is set before start() so the first frame already has the current lens
    // values.
    pushPictureState();
    qCInfo(lcDvm) << "Starting camera" << m_currentInput.description;
    disconnect(m_frameConnection);
    // The first frame moves the state from Active to Rendering.
    if (sink)
        m_frameConnection = connect(sink, &QVideoSink::videoFrameChanged, this, &DeviceViewModel::onVideoFrame);
    m_source->start();
    // Active means started and waiting for a frame.
    setCameraState(Active);
    m_cameraStarting = false;
}

void DeviceViewModel::searchCameraTick()
{
    // The search stops once the selection is cleared or the device has no camera any more.
    if (m_id.isEmpty() || !hasCamera()) {
        m_cameraSearchTimer.stop();
        return;
    }
    const QList<VideoInput> inputs = m_videoBackend ? m_videoBackend->videoInputs() : QList<VideoInput>();
    qCDebug(lcDvm) << "Found" << inputs.size() << "camera devices:";
    for (const VideoInput &input : inputs) {
        qCDebug(lcDvm) << "  -" << input.description << input.id;
        // The input whose id equals the device's camera path is the one used.
        if (input.id == m_uvcPath) {
            m_cameraSearchTimer.stop();
            m_currentInput = {input.id, input.description, input.device};
            emit currentCameraDeviceChanged();
            const QString id = m_id;
            // The camera starts one event-loop turn later, outside the timer handler, and only if
            // the same device is still selected.
            QTimer::singleShot(0, this, [this, id] {
                if (id == m_id)
                    setupCamera(true);
            });
            return;
        }
    }
    // After 30 ticks without a match the search gives up and the state stays as it was.
    if (++m_cameraSearchTicks >= kCameraSearchTicks) {
        m_cameraSearchTimer.stop();
        qCWarning(lcDvm) << "Failed to find camera device after" << kCameraSearchTicks
                         << "attempts. Looking for path:" << m_uvcPath;
    }
}

void DeviceViewModel::onVideoFrame()
{
    // Only the first frame after a start counts; the connection is removed below, so later frames
    // cost nothing here.
    if (m_cameraState != Active)
        return;
    disconnect(m_frameConnection);
    qCInfo(lcDvm) << "Started rendering" << m_friendlyName;
    setCameraState(Rendering);
    // With a profile of 4 or more, the profile is read again once the picture shows.
    if (m_ucProfile >= 4 && !m_id.isEmpty())
        m_controller->getUcProfile(m_id);
}

void DeviceViewModel::onCameraError(const QString &errorString)
{
    // Every error shows the Error state and its text.
    qCWarning(lcDvm) << "Camera error occurred:" << errorString;
    setCameraState(Error);
    assign(m_cameraErrorString, errorString, &DeviceViewModel::cameraErrorStringChanged);
    // An error that mentions "resources" is marked ResourceBusy and keeps the source; any other
    // error is Generic and tears the camera down.
    if (errorString.contains(QLatin1String("resources"))) {
        assign(m_cameraError, ResourceBusy, &DeviceViewModel::cameraErrorChanged);
        return;
    }
    assign(m_cameraError, Generic, &DeviceViewModel::cameraErrorChanged);
    cleanupCamera();
}

void DeviceViewModel::cleanupCamera()
{
    // The search stops even when there is no source to clean up.
    m_cameraSearchTimer.stop();
    // Only one cleanup runs at a time; while it runs, setupCamera and updateFaceOverlayVisibility
    // also do nothing.
    if (!m_source || m_cameraCleaning)
        return;
    m_cameraCleaning = true;
    qCInfo(lcDvm) << "Cleaning up camera";
    // m_source is cleared before the source is stopped, so a queued error from it no longer
    // matches and is ignored.
    VideoSource *source = std::exchange(m_source, nullptr);
    disconnect(m_frameConnection);
    disconnect(source, nullptr, this, nullptr);
    source->stop();
    source->setVideoSink(nullptr);
    // The source is deleted when control returns to the event loop, not inside this call.
    source->deleteLater();
    // Clearing the input means the next start searches for the camera again.
    if (!m_currentInput.isNull()) {
        m_currentInput = {};
        emit currentCameraDeviceChanged();
    }
    m_cameraCleaning = false;
}

// With no running source there is nothing to update.
void DeviceViewModel::pushPictureState()
{
    if (!m_source)
        return;
    VideoSource::PictureState s;
    s.productName = m_friendlyName;
    // Zoom is the fraction of its range, from 0 to 1.
    s.zoom = fractionInRange(m_uvcSettings, QStringLiteral("zoom_abs"));
    // Pan and tilt are mapped to -1 to 1: with a range of -180 to 180 and pan 90, the fraction
    // 0.75 gives 0.5.
    s.pan = 2.0 * fractionInRange(m_uvcSettings, QStringLiteral("pan_abs")) - 1.0;
    s.tilt = 2.0 * fractionInRange(m_uvcSettings, QStringLiteral("tilt_abs")) - 1.0;
    // A missing key would give the fraction 0 and so -1, the far edge; it is centred at 0 instead.
    if (!m_uvcSettings->contains(QStringLiteral("pan_abs")))
        s.pan = 0.0;
    if (!m_uvcSettings->contains(QStringLiteral("tilt_abs")))
        s.tilt = 0.0;
    // Only the value 1 counts as on; -1, not read yet, shows the picture unmirrored and unrotated.
    s.mirrored = m_ePtzHMirroring == 1;
    s.rotated = m_ePtzRotate180 == 1;
    m_source->setPictureState(s);
}

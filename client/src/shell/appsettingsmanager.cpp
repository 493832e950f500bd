/*
 * Reads and writes the user's preferences through QSettings, using the application's organization
 * and name, and opens the store afresh on every access. The logging switches share readSwitch and
 * writeSwitch. A setter compares the new value with the stored one and writes only on a change. It
 * then emits its own signal followed by loggingSettingsChanged, so a listener to either finds the
 * new value already stored. Overlay and polling choices live in members and are lost at exit.
 * Launch at sign-in is handed to utils, and every stored write goes through writeValue's check on
 * the settings file.
 */
#include "shell/appsettingsmanager.h"

#include "zorvimd/logging.h"
#include "zorvimd/userfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "shell/launchonstart.h"

namespace {
// Every access opens the store afresh, so a value changed elsewhere is never stale here.
QVariant readValue(const QString &key, const QVariant &fallback)
{
    // A key never stored yields the fallback. Callers convert with toBool or toInt, because a
    // value read back from the settings file may come as text rather than as the type that was
    // written.
    return QSettings().value(key, fallback);
}

// The store replaces its file through whatever link is there: a file or folder that is not the
// user's own is left alone.
void writeValue(const QString &key, const QVariant &value)
{
    // QSettings writes pending changes back when it is destroyed, so the value reaches the file
    // when this object leaves scope.
    QSettings settings;
    // The folder is made before the check, so the first write in a fresh profile has somewhere to
    // go; mkpath succeeds without change when the folder already exists.
    QDir().mkpath(QFileInfo(settings.fileName()).absolutePath());
    // An empty text means the file may be written; any other text is the reason it may not, and
    // the value is dropped.
    const QString refusal = zmd::userfiles::refusalFor(settings.fileName());
    if (!refusal.isEmpty()) {
        // noquote prints the reason as plain text, without the quotes QDebug would add around a
        // string.
        qCWarning(lcApp).noquote() << "Setting" << key << "not saved:" << refusal;
        return;
    }
    settings.setValue(key, value);
}
} // namespace

// With a parent, Qt's object tree deletes the manager; with none, whoever created it must.
AppSettingsManager::AppSettingsManager(QObject *parent) : QObject(parent) {}

bool AppSettingsManager::getLaunchOnStart() const
{
    // Not cached: each call asks the system again through utils.
    return utils::launchOnStart();
}

void AppSettingsManager::setAppLaunchesOnStart(bool enable)
{
    // A failure is only logged, and no signal is emitted either way, so a view showing the flag
    // must call getLaunchOnStart again to see the outcome.
    const bool ok = utils::setLaunchOnStart(enable);
    if (!ok)
        qCWarning(lcApp) << "Couldn't access launch on start attribute.";
}

bool AppSettingsManager::getLogDebugToFile() const
{
    // Defaults to false, so file logging stays off until chosen. The setter below emits no signal,
    // and any listener learns of a change only by reading again.
    return readValue(QStringLiteral("LogDebugToFile"), false).toBool();
}

void AppSettingsManager::setLogDebugToFile(bool value)
{
    writeValue(QStringLiteral("LogDebugToFile"), value);
}

int AppSettingsManager::getLogLevel() const
{
    // Level 0 when nothing is stored.
    return readValue(QStringLiteral("LogLevel"), 0).toInt();
}

void AppSettingsManager::setLogLevel(int value)
{
    // Setting the stored level again returns here. For example, with 2 stored, setLogLevel(2)
    // neither writes nor emits, while setLogLevel(3) writes 3 and emits logLevelChanged.
    if (value == getLogLevel())
        return;
    writeValue(QStringLiteral("LogLevel"), value);
    emit logLevelChanged();
}

QString AppSettingsManager::getDebugCategories() const
{
    // An empty string when no categories were ever saved; the setter below stores any text
    // unchecked and emits nothing.
    return readValue(QStringLiteral("DebugCategories"), QString()).toString();
}

void AppSettingsManager::setDebugCategories(const QString &categories)
{
    writeValue(QStringLiteral("DebugCategories"), categories);
}

bool AppSettingsManager::getUseCustomCategories() const
{
    // Like the other plain preferences here, this one has no change signal; its setter only
    // writes.
    return readValue(QStringLiteral("UseCustomCategories"), false).toBool();
}

void AppSettingsManager::setUseCustomCategories(bool enable)
{
    writeValue(QStringLiteral("UseCustomCategories"), enable);
}

bool AppSettingsManager::getPrettyPrintJson() const
{
    return readValue(QStringLiteral("PrettyPrintJson"), false).toBool();
}

void AppSettingsManager::setPrettyPrintJson(bool prettyPrint)
{
    writeValue(QStringLiteral("PrettyPrintJson"), prettyPrint);
}

bool AppSettingsManager::getPollingEnabled() const
{
    // A member and not a stored key: it starts true on each run, as the header sets it.
    return m_pollingEnabled;
}

void AppSettingsManager::setPollingEnabled(bool enabled)
{
    // The early return keeps a binding that writes back the value it just read from emitting again
    // and looping.
    if (m_pollingEnabled == enabled)
        return;
    m_pollingEnabled = enabled;
    emit pollingEnabledChanged();
}

bool AppSettingsManager::getShowFaceLabels() const
{
    return m_showFaceLabels;
}

void AppSettingsManager::setShowFaceLabels(bool value)
{
    // Same guard as polling: a repeated value is silent.
    if (m_showFaceLabels == value)
        return;
    m_showFaceLabels = value;
    emit showFaceLabelsChanged();
}

bool AppSettingsManager::getShowDistance() const
{
    return m_showDistance;
}

void AppSettingsManager::setShowDistance(bool value)
{
    // Same guard: only a real change emits showDistanceChanged.
    if (m_showDistance == value)
        return;
    m_showDistance = value;
    emit showDistanceChanged();
}

bool AppSettingsManager::getUsePercentageUnits() const
{
    return m_usePercentageUnits;
}

void AppSettingsManager::setUsePercentageUnits(bool usePercentage)
{
    // Same guard: only a real change emits, and the value is never written to the store.
    if (m_usePercentageUnits == usePercentage)
        return;
    m_usePercentageUnits = usePercentage;
    emit usePercentageUnitsChanged();
}

// The defaults differ by key. In a fresh profile, getApplicationLogging and
// getSystemApplicationLogging return true, while every other area, such as getUsbLogging, returns
// false.
bool AppSettingsManager::readSwitch(const QString &key) const
{
    // Only the application areas log out of the box.
    const bool fallback =
        key == QLatin1String("ApplicationLogging") || key == QLatin1String("SystemApplicationLogging");
    return readValue(key, fallback).toBool();
}

void AppSettingsManager::writeSwitch(const QString &key, bool value, void (AppSettingsManager::*changed)())
{
    // The comparison uses the stored value or its default. For example, in a fresh profile
    // setApplicationLogging(true) writes nothing and emits nothing, while setUsbLogging(true)
    // writes the key and emits both signals.
    if (readSwitch(key) == value)
        return;
    writeValue(key, value);
    // The member-function pointer lets one routine emit whichever area signal the caller names; it
    // must be a parameterless signal of this class.
    emit(this->*changed)();
    // Emitted once per real change and after the area's own signal, so code that rebuilds logging
    // rules from every switch runs once per change.
    emit loggingSettingsChanged();
}

bool AppSettingsManager::getApplicationLogging() const
{
    return readSwitch(QStringLiteral("ApplicationLogging"));
}

void AppSettingsManager::setApplicationLogging(bool value)
{
    // ApplicationLogging is one of the two keys that default to true, so turning it off is what
    // first stores it.
    writeSwitch(QStringLiteral("ApplicationLogging"), value,
                &AppSettingsManager::applicationLoggingChanged);
}

bool AppSettingsManager::getBarDeviceLogging() const
{
    return readSwitch(QStringLiteral("BarDeviceLogging"));
}

void AppSettingsManager::setBarDeviceLogging(bool value)
{
    writeSwitch(QStringLiteral("BarDeviceLogging"), value,
                &AppSettingsManager::barDeviceLoggingChanged);
}

bool AppSettingsManager::getCameraDeviceLogging() const
{
    return readSwitch(QStringLiteral("CameraDeviceLogging"));
}

void AppSettingsManager::setCameraDeviceLogging(bool value)
{
    // Like every area except the two application ones, this starts false until stored true.
    writeSwitch(QStringLiteral("CameraDeviceLogging"), value,
                &AppSettingsManager::cameraDeviceLoggingChanged);
}

bool AppSettingsManager::getDeviceManagementLogging() const
{
    return readSwitch(QStringLiteral("DeviceManagementLogging"));
}

void AppSettingsManager::setDeviceManagementLogging(bool value)
{
    writeSwitch(QStringLiteral("DeviceManagementLogging"), value,
                &AppSettingsManager::deviceManagementLoggingChanged);
}

bool AppSettingsManager::getUsbLogging() const
{
    return readSwitch(QStringLiteral("UsbLogging"));
}

void AppSettingsManager::setUsbLogging(bool value)
{
    writeSwitch(QStringLiteral("UsbLogging"), value,
                &AppSettingsManager::usbLoggingChanged);
}

bool AppSettingsManager::getViewModelLogging() const
{
    return readSwitch(QStringLiteral("ViewModelLogging"));
}

void AppSettingsManager::setViewModelLogging(bool value)
{
    writeSwitch(QStringLiteral("ViewModelLogging"), value,
                &AppSettingsManager::viewModelLoggingChanged);
}

bool AppSettingsManager::getCameraPollingLogging() const
{
    return readSwitch(QStringLiteral("CameraPollingLogging"));
}

void AppSettingsManager::setCameraPollingLogging(bool value)
{
    writeSwitch(QStringLiteral("CameraPollingLogging"), value,
                &AppSettingsManager::cameraPollingLoggingChanged);
}

bool AppSettingsManager::getQmlLogging() const
{
    return readSwitch(QStringLiteral("QmlLogging"));
}

void AppSettingsManager::setQmlLogging(bool value)
{
    writeSwitch(QStringLiteral("QmlLogging"), value,
                &AppSettingsManager::qmlLoggingChanged);
}

bool AppSettingsManager::getFirmwareUpdateLogging() const
{
    return readSwitch(QStringLiteral("FirmwareUpdateLogging"));
}

void AppSettingsManager::setFirmwareUpdateLogging(bool value)
{
    writeSwitch(QStringLiteral("FirmwareUpdateLogging"), value,
                &AppSettingsManager::firmwareUpdateLoggingChanged);
}

bool AppSettingsManager::getCameraThumbnailsLogging() const
{
    return readSwitch(QStringLiteral("CameraThumbnailsLogging"));
}

void AppSettingsManager::setCameraThumbnailsLogging(bool value)
{
    writeSwitch(QStringLiteral("CameraThumbnailsLogging"), value,
                &AppSettingsManager::cameraThumbnailsLoggingChanged);
}

bool AppSettingsManager::getCameraVideoStreamingLogging() const
{
    return readSwitch(QStringLiteral("CameraVideoStreamingLogging"));
}

void AppSettingsManager::setCameraVideoStreamingLogging(bool value)
{
    // The signal passed must belong to the same area as the key; a mismatch would notify the wrong
    // property.
    writeSwitch(QStringLiteral("CameraVideoStreamingLogging"), value,
                &AppSettingsManager::cameraVideoStreamingLoggingChanged);
}

bool AppSettingsManager::getCameraLifecycleLogging() const
{
    return readSwitch(QStringLiteral("CameraLifecycleLogging"));
}

void AppSettingsManager::setCameraLifecycleLogging(bool value)
{
    writeSwitch(QStringLiteral("CameraLifecycleLogging"), value,
                &AppSettingsManager::cameraLifecycleLoggingChanged);
}

bool AppSettingsManager::getCameraFirmwareLogging() const
{
    return readSwitch(QStringLiteral("CameraFirmwareLogging"));
}

void AppSettingsManager::setCameraFirmwareLogging(bool value)
{
    writeSwitch(QStringLiteral("CameraFirmwareLogging"), value,
                &AppSettingsManager::cameraFirmwareLoggingChanged);
}

bool AppSettingsManager::getCameraVideoLogging() const
{
    return readSwitch(QStringLiteral("CameraVideoLogging"));
}

void AppSettingsManager::setCameraVideoLogging(bool value)
{
    writeSwitch(QStringLiteral("CameraVideoLogging"), value,
                &AppSettingsManager::cameraVideoLoggingChanged);
}

bool AppSettingsManager::getCameraSettingsLogging() const
{
    return readSwitch(QStringLiteral("CameraSettingsLogging"));
}

void AppSettingsManager::setCameraSettingsLogging(bool value)
{
    writeSwitch(QStringLiteral("CameraSettingsLogging"), value,
                &AppSettingsManager::cameraSettingsLoggingChanged);
}

bool AppSettingsManager::getCameraFencingLogging() const
{
    return readSwitch(QStringLiteral("CameraFencingLogging"));
}

void AppSettingsManager::setCameraFencingLogging(bool value)
{
    writeSwitch(QStringLiteral("CameraFencingLogging"), value,
                &AppSettingsManager::cameraFencingLoggingChanged);
}

bool AppSettingsManager::getCameraEPtzLogging() const
{
    return readSwitch(QStringLiteral("CameraEPtzLogging"));
}

void AppSettingsManager::setCameraEPtzLogging(bool value)
{
    // Getter and setter spell the key separately; the two strings must stay identical, or one key
    // would be read and another written.
    writeSwitch(QStringLiteral("CameraEPtzLogging"), value,
                &AppSettingsManager::cameraEPtzLoggingChanged);
}

bool AppSettingsManager::getCameraTilingLogging() const
{
    return readSwitch(QStringLiteral("CameraTilingLogging"));
}

void AppSettingsManager::setCameraTilingLogging(bool value)
{
    writeSwitch(QStringLiteral("CameraTilingLogging"), value,
                &AppSettingsManager::cameraTilingLoggingChanged);
}

bool AppSettingsManager::getCameraAutoframingLogging() const
{
    return readSwitch(QStringLiteral("CameraAutoframingLogging"));
}

void AppSettingsManager::setCameraAutoframingLogging(bool value)
{
    writeSwitch(QStringLiteral("CameraAutoframingLogging"), value,
                &AppSettingsManager::cameraAutoframingLoggingChanged);
}

bool AppSettingsManager::getCameraPeopleCountLogging() const
{
    return readSwitch(QStringLiteral("CameraPeopleCountLogging"));
}

void AppSettingsManager::setCameraPeopleCountLogging(bool value)
{
    writeSwitch(QStringLiteral("CameraPeopleCountLogging"), value,
                &AppSettingsManager::cameraPeopleCountLoggingChanged);
}

bool AppSettingsManager::getAudioLifecycleLogging() const
{
    return readSwitch(QStringLiteral("AudioLifecycleLogging"));
}

void AppSettingsManager::setAudioLifecycleLogging(bool value)
{
    writeSwitch(QStringLiteral("AudioLifecycleLogging"), value,
                &AppSettingsManager::audioLifecycleLoggingChanged);
}

bool AppSettingsManager::getAudioFirmwareLogging() const
{
    return readSwitch(QStringLiteral("AudioFirmwareLogging"));
}

void AppSettingsManager::setAudioFirmwareLogging(bool value)
{
    writeSwitch(QStringLiteral("AudioFirmwareLogging"), value,
                &AppSettingsManager::audioFirmwareLoggingChanged);
}

bool AppSettingsManager::getAudioSettingsLogging() const
{
    return readSwitch(QStringLiteral("AudioSettingsLogging"));
}

void AppSettingsManager::setAudioSettingsLogging(bool value)
{
    writeSwitch(QStringLiteral("AudioSettingsLogging"), value,
                &AppSettingsManager::audioSettingsLoggingChanged);
}

bool AppSettingsManager::getDeviceEnumerationLogging() const
{
    return readSwitch(QStringLiteral("DeviceEnumerationLogging"));
}

void AppSettingsManager::setDeviceEnumerationLogging(bool value)
{
    // Each area setter is only a call to writeSwitch with its key and signal; behaviour on an
    // unchanged value is the same for all.
    writeSwitch(QStringLiteral("DeviceEnumerationLogging"), value,
                &AppSettingsManager::deviceEnumerationLoggingChanged);
}

bool AppSettingsManager::getDeviceMonitoringLogging() const
{
    return readSwitch(QStringLiteral("DeviceMonitoringLogging"));
}

void AppSettingsManager::setDeviceMonitoringLogging(bool value)
{
    writeSwitch(QStringLiteral("DeviceMonitoringLogging"), value,
                &AppSettingsManager::deviceMonitoringLoggingChanged);
}

bool AppSettingsManager::getLogicalDeviceLogging() const
{
    return readSwitch(QStringLiteral("LogicalDeviceLogging"));
}

void AppSettingsManager::setLogicalDeviceLogging(bool value)
{
    writeSwitch(QStringLiteral("LogicalDeviceLogging"), value,
                &AppSettingsManager::logicalDeviceLoggingChanged);
}

bool AppSettingsManager::getBarPairingLogging() const
{
    return readSwitch(QStringLiteral("BarPairingLogging"));
}

void AppSettingsManager::setBarPairingLogging(bool value)
{
    writeSwitch(QStringLiteral("BarPairingLogging"), value,
                &AppSettingsManager::barPairingLoggingChanged);
}

bool AppSettingsManager::getBarCoordinationLogging() const
{
    return readSwitch(QStringLiteral("BarCoordinationLogging"));
}

void AppSettingsManager::setBarCoordinationLogging(bool value)
{
    writeSwitch(QStringLiteral("BarCoordinationLogging"), value,
                &AppSettingsManager::barCoordinationLoggingChanged);
}

bool AppSettingsManager::getSystemApplicationLogging() const
{
    return readSwitch(QStringLiteral("SystemApplicationLogging"));
}

void AppSettingsManager::setSystemApplicationLogging(bool value)
{
    // The second key that defaults to true; on a fresh profile, setting it true is a no-op.
    writeSwitch(QStringLiteral("SystemApplicationLogging"), value,
                &AppSettingsManager::systemApplicationLoggingChanged);
}

bool AppSettingsManager::getSystemDeviceManagementLogging() const
{
    return readSwitch(QStringLiteral("SystemDeviceManagementLogging"));
}

void AppSettingsManager::setSystemDeviceManagementLogging(bool value)
{
    writeSwitch(QStringLiteral("SystemDeviceManagementLogging"), value,
                &AppSettingsManager::systemDeviceManagementLoggingChanged);
}

bool AppSettingsManager::getSystemUsbLogging() const
{
    return readSwitch(QStringLiteral("SystemUsbLogging"));
}

void AppSettingsManager::setSystemUsbLogging(bool value)
{
    writeSwitch(QStringLiteral("SystemUsbLogging"), value,
                &AppSettingsManager::systemUsbLoggingChanged);
}

bool AppSettingsManager::getSystemUiLogging() const
{
    return readSwitch(QStringLiteral("SystemUiLogging"));
}

void AppSettingsManager::setSystemUiLogging(bool value)
{
    writeSwitch(QStringLiteral("SystemUiLogging"), value,
                &AppSettingsManager::systemUiLoggingChanged);
}

bool AppSettingsManager::getUsbDiagnosticsLogging() const
{
    return readSwitch(QStringLiteral("UsbDiagnosticsLogging"));
}

void AppSettingsManager::setUsbDiagnosticsLogging(bool value)
{
    // The last area switch; a new area needs a key here, its exact twin in the getter, and a
    // signal declared in the header.
    writeSwitch(QStringLiteral("UsbDiagnosticsLogging"), value,
                &AppSettingsManager::usbDiagnosticsLoggingChanged);
}

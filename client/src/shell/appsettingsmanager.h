/*
 * Declares the QObject that QML reaches as the singleton AppSettingsManager for user preferences.
 * Three overlay choices are Q_PROPERTYs with notify signals, so bindings follow them. Every other
 * preference is a Q_INVOKABLE getter and setter pair that QML calls directly. The logging areas
 * each have a stored switch with its own change signal plus the shared loggingSettingsChanged. The
 * per-run members at the end hold what is never written to the store.
 */
#pragma once
// User preferences: persisted logging choices, per-run overlay and polling choices, and the
// launch-at-sign-in flag that lives in the operating system.

#include <QObject>
#include <QString>
#include <QVariant>

// Only these three are bindable. pollingEnabled and logLevel have signals but no property, so QML
// must connect to the signal and call the getter itself.
class AppSettingsManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showFaceLabels READ getShowFaceLabels WRITE setShowFaceLabels NOTIFY showFaceLabelsChanged)
    Q_PROPERTY(bool showDistance READ getShowDistance WRITE setShowDistance NOTIFY showDistanceChanged)
    Q_PROPERTY(bool usePercentageUnits READ getUsePercentageUnits WRITE setUsePercentageUnits
                   NOTIFY usePercentageUnitsChanged)

public:
    // The constructor reads nothing; each getter goes to the store, the system or a member at call
    // time.
    explicit AppSettingsManager(QObject *parent = nullptr);

    // The getter and setter are named differently, and no signal announces a change to launch at
    // sign-in.
    Q_INVOKABLE bool getLaunchOnStart() const;
    Q_INVOKABLE void setAppLaunchesOnStart(bool enable);
    // LogDebugToFile, DebugCategories, UseCustomCategories and PrettyPrintJson are stored, but
    // their setters emit nothing; a change is seen only on the next read.
    Q_INVOKABLE bool getLogDebugToFile() const;
    Q_INVOKABLE void setLogDebugToFile(bool value);
    // Stored as an int; the setter writes and notifies only when the value differs from the stored
    // one.
    Q_INVOKABLE int getLogLevel() const;
    Q_INVOKABLE void setLogLevel(int value);
    Q_INVOKABLE QString getDebugCategories() const;
    Q_INVOKABLE void setDebugCategories(const QString &categories);
    Q_INVOKABLE bool getUseCustomCategories() const;
    Q_INVOKABLE void setUseCustomCategories(bool enable);
    Q_INVOKABLE bool getPrettyPrintJson() const;
    Q_INVOKABLE void setPrettyPrintJson(bool prettyPrint);
    // Not stored: it starts true on each run, and its setter emits pollingEnabledChanged only on a
    // real change.
    Q_INVOKABLE bool getPollingEnabled() const;
    Q_INVOKABLE void setPollingEnabled(bool enabled);
    Q_INVOKABLE bool getShowFaceLabels() const;
    Q_INVOKABLE void setShowFaceLabels(bool value);
    Q_INVOKABLE bool getShowDistance() const;
    Q_INVOKABLE void setShowDistance(bool value);
    Q_INVOKABLE bool getUsePercentageUnits() const;
    Q_INVOKABLE void setUsePercentageUnits(bool usePercentage);

    // One switch per logging area; each setter also emits loggingSettingsChanged.
    Q_INVOKABLE bool getApplicationLogging() const;
    // Each area setter writes only when the value differs from what is stored, counting the
    // default for a key never written.
    Q_INVOKABLE void setApplicationLogging(bool value);
    Q_INVOKABLE bool getBarDeviceLogging() const;
    Q_INVOKABLE void setBarDeviceLogging(bool value);
    Q_INVOKABLE bool getCameraDeviceLogging() const;
    Q_INVOKABLE void setCameraDeviceLogging(bool value);
    Q_INVOKABLE bool getDeviceManagementLogging() const;
    Q_INVOKABLE void setDeviceManagementLogging(bool value);
    Q_INVOKABLE bool getUsbLogging() const;
    Q_INVOKABLE void setUsbLogging(bool value);
    Q_INVOKABLE bool getViewModelLogging() const;
    Q_INVOKABLE void setViewModelLogging(bool value);
    Q_INVOKABLE bool getCameraPollingLogging() const;
    Q_INVOKABLE void setCameraPollingLogging(bool value);
    Q_INVOKABLE bool getQmlLogging() const;
    Q_INVOKABLE void setQmlLogging(bool value);
    Q_INVOKABLE bool getFirmwareUpdateLogging() const;
    Q_INVOKABLE void setFirmwareUpdateLogging(bool value);
    Q_INVOKABLE bool getCameraThumbnailsLogging() const;
    Q_INVOKABLE void setCameraThumbnailsLogging(bool value);
    Q_INVOKABLE bool getCameraVideoStreamingLogging() const;
    Q_INVOKABLE void setCameraVideoStreamingLogging(bool value);
    Q_INVOKABLE bool getCameraLifecycleLogging() const;
    Q_INVOKABLE void setCameraLifecycleLogging(bool value);
    Q_INVOKABLE bool getCameraFirmwareLogging() const;
    Q_INVOKABLE void setCameraFirmwareLogging(bool value);
    Q_INVOKABLE bool getCameraVideoLogging() const;
    Q_INVOKABLE void setCameraVideoLogging(bool value);
    Q_INVOKABLE bool getCameraSettingsLogging() const;
    Q_INVOKABLE void setCameraSettingsLogging(bool value);
    Q_INVOKABLE bool getCameraFencingLogging() const;
    Q_INVOKABLE void setCameraFencingLogging(bool value);
    Q_INVOKABLE bool getCameraEPtzLogging() const;
    Q_INVOKABLE void setCameraEPtzLogging(bool value);
    Q_INVOKABLE bool getCameraTilingLogging() const;
    Q_INVOKABLE void setCameraTilingLogging(bool value);
    Q_INVOKABLE bool getCameraAutoframingLogging() const;
    Q_INVOKABLE void setCameraAutoframingLogging(bool value);
    Q_INVOKABLE bool getCameraPeopleCountLogging() const;
    Q_INVOKABLE void setCameraPeopleCountLogging(bool value);
    Q_INVOKABLE bool getAudioLifecycleLogging() const;
    Q_INVOKABLE void setAudioLifecycleLogging(bool value);
    Q_INVOKABLE bool getAudioFirmwareLogging() const;
    Q_INVOKABLE void setAudioFirmwareLogging(bool value);
    Q_INVOKABLE bool getAudioSettingsLogging() const;
    Q_INVOKABLE void setAudioSettingsLogging(bool value);
    Q_INVOKABLE bool getDeviceEnumerationLogging() const;
    Q_INVOKABLE void setDeviceEnumerationLogging(bool value);
    Q_INVOKABLE bool getDeviceMonitoringLogging() const;
    Q_INVOKABLE void setDeviceMonitoringLogging(bool value);
    Q_INVOKABLE bool getLogicalDeviceLogging() const;
    Q_INVOKABLE void setLogicalDeviceLogging(bool value);
    Q_INVOKABLE bool getBarPairingLogging() const;
    Q_INVOKABLE void setBarPairingLogging(bool value);
    Q_INVOKABLE bool getBarCoordinationLogging() const;
    Q_INVOKABLE void setBarCoordinationLogging(bool value);
    Q_INVOKABLE bool getSystemApplicationLogging() const;
    Q_INVOKABLE void setSystemApplicationLogging(bool value);
    Q_INVOKABLE bool getSystemDeviceManagementLogging() const;
    Q_INVOKABLE void setSystemDeviceManagementLogging(bool value);
    Q_INVOKABLE bool getSystemUsbLogging() const;
    Q_INVOKABLE void setSystemUsbLogging(bool value);
    Q_INVOKABLE bool getSystemUiLogging() const;
    Q_INVOKABLE void setSystemUiLogging(bool value);
    Q_INVOKABLE bool getUsbDiagnosticsLogging() const;
    Q_INVOKABLE void setUsbDiagnosticsLogging(bool value);

signals:
    // Emitted by setPollingEnabled and setLogLevel; neither is the notifier of a property.
    void pollingEnabledChanged();
    void logLevelChanged();
    void showFaceLabelsChanged();
    void showDistanceChanged();
    void usePercentageUnitsChanged();
    void applicationLoggingChanged();
    void barDeviceLoggingChanged();
    void cameraDeviceLoggingChanged();
    void deviceManagementLoggingChanged();
    void usbLoggingChanged();
    void viewModelLoggingChanged();
    void cameraPollingLoggingChanged();
    void qmlLoggingChanged();
    void firmwareUpdateLoggingChanged();
    void cameraThumbnailsLoggingChanged();
    void cameraVideoStreamingLoggingChanged();
    void cameraLifecycleLoggingChanged();
    void cameraFirmwareLoggingChanged();
    void cameraVideoLoggingChanged();
    void cameraSettingsLoggingChanged();
    void cameraFencingLoggingChanged();
    void cameraEPtzLoggingChanged();
    void cameraTilingLoggingChanged();
    void cameraAutoframingLoggingChanged();
    void cameraPeopleCountLoggingChanged();
    void audioLifecycleLoggingChanged();
    void audioFirmwareLoggingChanged();
    void audioSettingsLoggingChanged();
    void deviceEnumerationLoggingChanged();
    void deviceMonitoringLoggingChanged();
    void logicalDeviceLoggingChanged();
    void barPairingLoggingChanged();
    void barCoordinationLoggingChanged();
    void systemApplicationLoggingChanged();
    void systemDeviceManagementLoggingChanged();
    void systemUsbLoggingChanged();
    void systemUiLoggingChanged();
    void usbDiagnosticsLoggingChanged();
    // Emitted only by the logging-area setters, never by setLogLevel or the category setters.
    void loggingSettingsChanged();

private:
    // Defaults to true only for ApplicationLogging and SystemApplicationLogging; every other key
    // defaults to false.
    bool readSwitch(const QString &key) const;
    // changed must name one of the parameterless signals declared above.
    void writeSwitch(const QString &key, bool value, void (AppSettingsManager::*changed)());

    // Per-run display and polling choices: never persisted.
    bool m_pollingEnabled = true;
    bool m_showFaceLabels = false;
    bool m_showDistance = false;
    // Percentage units start on while the two overlays start off; since nothing stores them, each
    // run begins from these values.
    bool m_usePercentageUnits = true;
};

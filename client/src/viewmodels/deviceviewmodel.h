/*
 * Declares DeviceViewModel, whose QML-visible state is a long list of Q_PROPERTY entries, each
 * backed by an m_ field below and its own Changed signal. Device data arrives through the private
 * on...Received and update... members, and user input leaves through the WRITE setters, the
 * Q_INVOKABLE actions and the two QQmlPropertyMap settings maps. Two private templates shape
 * device calls: forward passes a controller operation for the selected device, and
 * afterForSelected schedules a delayed one. Several QTimer members held by value drive polling,
 * camera search, thumbnail fetches and the HID write timeout, while the stall timer is held by
 * pointer.
 */
#pragma once
// The QML-facing object for the one device the user has selected: its details, settings and
// feature values as properties, the live picture, polling, firmware-progress watch and the
// face overlay. Every read and write goes to the device controller by logical id; every answer
// comes back as a controller signal and is ignored unless it carries the selected id.
//
// Threading: lives on the GUI thread and never waits there: device work is the controller's
// (answers come by signal), the picture runs behind VideoSource, and every delayed action is a
// timer on this thread that first checks its device is still the selected one.

#include <zorvimd/camerafencing.h>
#include <zorvimd/common.h>
#include <zorvimd/devicelock.h>

#include <QCameraDevice>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QQmlPropertyMap>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

// Forward declarations are enough because this header uses these types only through pointers; any
// file that calls into them must include their full headers.
class AppSettingsManager;
class DeviceController;
class VideoBackend;
class VideoSource;
class QVideoSink;
class QWindow;

// Derives from QObject with Q_OBJECT, so it needs moc to produce its properties, signals and
// slots.
class DeviceViewModel : public QObject {
    Q_OBJECT
public:
    // Initializing is 0 and the others count up from it in the order written. m_cameraState starts
    // at NoDevice, not Initializing. Q_ENUM gives the meta-object system, and through it QML, the
    // value names.
    enum CameraState { Initializing = 0, NoDevice, NoFocus, Active, Rendering, AccessDenied, Error };
    Q_ENUM(CameraState)
    enum CameraError { Generic = 0, ResourceBusy };
    // Generic is 0 and ResourceBusy is 1; m_cameraError starts at Generic.
    Q_ENUM(CameraError)

private:
    // Q_PROPERTY entries work the same under private:, because moc reads them regardless of
    // access, and the getters and setters they name are public below. Properties without WRITE are
    // read-only from QML, and their private fields can be changed only by this class's own code.
    Q_PROPERTY(QString id READ id NOTIFY idChanged)
    Q_PROPERTY(QString usbDeviceId READ usbDeviceId NOTIFY usbDeviceIdChanged)
    Q_PROPERTY(zmd::DeviceType type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString friendlyName READ friendlyName NOTIFY friendlyNameChanged)
    Q_PROPERTY(QString serialNumber READ serialNumber NOTIFY serialNumberChanged)
    Q_PROPERTY(QStringList caps READ caps NOTIFY capsChanged)
    Q_PROPERTY(QVariantMap info READ info NOTIFY infoChanged)
    Q_PROPERTY(zmd::fw::UpgradeState upgradeState READ upgradeState WRITE setUpgradeState NOTIFY upgradeStateChanged)
    Q_PROPERTY(zmd::DeviceState deviceState READ deviceState WRITE setDeviceState NOTIFY deviceStateChanged)
    Q_PROPERTY(int upgradeProgress READ upgradeProgress NOTIFY upgradeProgressChanged)
    Q_PROPERTY(QString fwUpdateComponent READ fwUpdateComponent NOTIFY fwUpdateComponentChanged)
    Q_PROPERTY(CameraState cameraState READ cameraState NOTIFY cameraStateChanged)
    Q_PROPERTY(CameraError cameraError READ cameraError NOTIFY cameraErrorChanged)
    Q_PROPERTY(QString cameraErrorString READ cameraErrorString NOTIFY cameraErrorStringChanged)
    Q_PROPERTY(QString lastErrorString READ lastErrorString WRITE setLastErrorString NOTIFY lastErrorStringChanged)
    Q_PROPERTY(bool isRestarting READ isRestarting NOTIFY isRestartingChanged)
    Q_PROPERTY(bool isRecovery READ isRecovery NOTIFY isRecoveryChanged)
    Q_PROPERTY(int ucProfileCanToggleAutoUpdate READ ucProfileCanToggleAutoUpdate NOTIFY ucProfileCanToggleAutoUpdateChanged)
    Q_PROPERTY(bool isPairing READ isPairing NOTIFY isPairingChanged)
    Q_PROPERTY(bool isIncomplete READ isIncomplete NOTIFY isIncompleteChanged)
    Q_PROPERTY(bool supportsPeopleCount READ supportsPeopleCount NOTIFY supportsPeopleCountChanged)
    Q_PROPERTY(bool showPeopleCountOverlay READ showPeopleCountOverlay WRITE setShowPeopleCountOverlay NOTIFY showPeopleCountOverlayChanged)
    Q_PROPERTY(bool supportsTiling READ supportsTiling NOTIFY supportsTilingChanged)
    Q_PROPERTY(CameraFencing *cameraFencing READ cameraFencing NOTIFY cameraFencingChanged)
    Q_PROPERTY(QUrl downloadPath READ downloadPath NOTIFY downloadPathChanged)
    Q_PROPERTY(bool fwUpgradeModeActive READ fwUpgradeModeActive WRITE setFwUpgradeModeActive NOTIFY fwUpgradeModeActiveChanged)
    Q_PROPERTY(QCameraDevice currentCameraDevice READ currentCameraDevice NOTIFY currentCameraDeviceChanged)
    Q_PROPERTY(bool isClosing READ isClosing WRITE setIsClosing NOTIFY isClosingChanged)
    Q_PROPERTY(bool supports802_1x READ supports802_1x NOTIFY infoChanged)
    Q_PROPERTY(bool dot1xUnsupportedDevice READ dot1xUnsupportedDevice NOTIFY usbDeviceIdChanged)
    Q_PROPERTY(bool supportsEnhancedAudio READ supportsEnhancedAudio NOTIFY infoChanged)
    Q_PROPERTY(bool presetIsDirty READ presetIsDirty WRITE setPresetIsDirty NOTIFY presetIsDirtyChanged)
    Q_PROPERTY(QString uvcPath READ uvcPath NOTIFY uvcPathChanged)
    Q_PROPERTY(bool ePtzControlsLocked READ ePtzControlsLocked NOTIFY ePtzControlsLockedChanged)
    Q_PROPERTY(QString cameraId READ cameraId NOTIFY cameraIdChanged)
    Q_PROPERTY(QVariantMap cameraInfo READ cameraInfo NOTIFY cameraInfoChanged)
    Q_PROPERTY(bool faceOverlayEnabled READ faceOverlayEnabled WRITE setFaceOverlayEnabled NOTIFY faceOverlayEnabledChanged)
    Q_PROPERTY(bool faceOverlayVisible READ faceOverlayVisible NOTIFY faceOverlayVisibleChanged)
    Q_PROPERTY(QVariantList detectedFaces READ detectedFaces NOTIFY detectedFacesChanged)
    Q_PROPERTY(QQmlPropertyMap *hidSettings READ hidSettings NOTIFY hidSettingsChanged)
    Q_PROPERTY(bool updateInProgress READ updateInProgress NOTIFY updateInProgressChanged)
    Q_PROPERTY(bool hidSettingsInitialized READ hidSettingsInitialized WRITE setHidSettingsInitialized NOTIFY hidSettingsInitializedChanged)
    Q_PROPERTY(bool hidSettingsWritePending READ hidSettingsWritePending WRITE setHidSettingsWritePending NOTIFY hidSettingsWritePendingChanged)
    Q_PROPERTY(QQmlPropertyMap *uvcSettings READ uvcSettings NOTIFY uvcSettingsChanged)
    Q_PROPERTY(int ePtzAutoFraming READ ePtzAutoFraming WRITE setEPtzAutoFraming NOTIFY ePtzAutoFramingChanged)
    Q_PROPERTY(int ePtzTiling READ ePtzTiling WRITE setEPtzTiling NOTIFY ePtzTilingChanged)
    Q_PROPERTY(int ePtzMaxZoom READ ePtzMaxZoom WRITE setEPtzMaxZoom NOTIFY ePtzMaxZoomChanged)
    Q_PROPERTY(int ePtzHMirroring READ ePtzHMirroring WRITE setEPtzHMirroring NOTIFY ePtzHMirroringChanged)
    Q_PROPERTY(int ePtzRotate180 READ ePtzRotate180 WRITE setEPtzRotate180 NOTIFY ePtzRotate180Changed)
    Q_PROPERTY(int microphoneActive READ microphoneActive WRITE setMicrophoneActive NOTIFY microphoneActiveChanged)
    Q_PROPERTY(int ucProfile READ ucProfile WRITE setUcProfile NOTIFY ucProfileChanged)
    Q_PROPERTY(int fwAutoUpdate READ fwAutoUpdate WRITE setFwAutoUpdate NOTIFY fwAutoUpdateChanged)
    Q_PROPERTY(int maxMaxZoom READ maxMaxZoom NOTIFY maxMaxZoomChanged)
    Q_PROPERTY(int usbStandard READ usbStandard NOTIFY usbStandardChanged)
    Q_PROPERTY(int lensOptions READ lensOptions NOTIFY lensOptionsChanged)
    Q_PROPERTY(int lensPosition READ lensPosition WRITE setLensPosition NOTIFY lensPositionChanged)
    Q_PROPERTY(int peopleCount READ peopleCount NOTIFY peopleCountChanged)

public:
    // videoBackend: where the live picture comes from (not owned; null = no live picture).
    DeviceViewModel(DeviceController *controller, AppSettingsManager *settings, VideoBackend *videoBackend,
                    QObject *parent = nullptr);
    ~DeviceViewModel() override;

    QString id() const { return m_id; }
    QString usbDeviceId() const { return m_usbDeviceId; }
    zmd::DeviceType type() const { return m_type; }
    QString friendlyName() const { return m_friendlyName; }
    QString serialNumber() const { return m_serialNumber; }
    QStringList caps() const { return m_caps; }
    QVariantMap info() const { return m_info; }
    zmd::fw::UpgradeState upgradeState() const { return m_upgradeState; }
    void setUpgradeState(zmd::fw::UpgradeState state);
    zmd::DeviceState deviceState() const { return m_deviceState; }
    void setDeviceState(zmd::DeviceState state);
    int upgradeProgress() const { return m_upgradeProgress; }
    QString fwUpdateComponent() const { return m_fwUpdateComponent; }
    CameraState cameraState() const { return m_cameraState; }
    CameraError cameraError() const { return m_cameraError; }
    QString cameraErrorString() const { return m_cameraErrorString; }
    QString lastErrorString() const { return m_lastErrorString; }
    void setLastErrorString(const QString &text);
    bool isRestarting() const { return m_isRestarting; }
    bool isRecovery() const { return m_isRecovery; }
    // The value is an int rather than a bool, and the field starts at -1, so it holds a value
    // besides 0 and 1 until it is assigned.
    int ucProfileCanToggleAutoUpdate() const { return m_ucProfileCanToggleAutoUpdate; }
    bool isPairing() const { return m_isPairing; }
    bool isIncomplete() const { return m_isIncomplete; }
    bool supportsPeopleCount() const { return m_supportsPeopleCount; }
    bool showPeopleCountOverlay() const { return m_showPeopleCountOverlay; }
    void setShowPeopleCountOverlay(bool value);
    bool supportsTiling() const { return m_supportsTiling; }
    CameraFencing *cameraFencing() const { return m_cameraFencing; }
    QUrl downloadPath() const { return m_downloadPath; }
    bool fwUpgradeModeActive() const { return m_fwUpgradeModeActive; }
    void setFwUpgradeModeActive(bool value);
    // Returns the device of m_currentInput. When no input is recorded, this is a
    // default-constructed QCameraDevice, whose isNull() is true.
    QCameraDevice currentCameraDevice() const { return m_currentInput.device; }
    bool isClosing() const { return m_isClosing; }
    void setIsClosing(bool value);
    // supports802_1x and supportsEnhancedAudio have no fields of their own and notify on
    // infoChanged, so QML re-reads them whenever info changes. dot1xUnsupportedDevice notifies on
    // usbDeviceIdChanged instead.
    bool supports802_1x() const;
    bool dot1xUnsupportedDevice() const;
    bool supportsEnhancedAudio() const;
    bool presetIsDirty() const { return m_presetIsDirty; }
    void setPresetIsDirty(bool value);
    QString uvcPath() const { return m_uvcPath; }
    bool ePtzControlsLocked() const { return m_ePtzControlsLocked; }
    QString cameraId() const { return m_cameraId; }
    QVariantMap cameraInfo() const { return m_cameraInfo; }
    bool faceOverlayEnabled() const { return m_faceOverlayEnabled; }
    void setFaceOverlayEnabled(bool value);
    bool faceOverlayVisible() const { return m_faceOverlayVisible; }
    QVariantList detectedFaces() const { return m_detectedFaces; }
    QQmlPropertyMap *hidSettings() const { return m_hidSettings; }
    bool updateInProgress() const { return m_updateInProgress; }
    bool hidSettingsInitialized() const { return m_hidSettingsInitialized; }
    void setHidSettingsInitialized(bool value);
    bool hidSettingsWritePending() const { return m_hidSettingsWritePending; }
    void setHidSettingsWritePending(bool value);
    QQmlPropertyMap *uvcSettings() const { return m_uvcSettings; }
    // The int-valued device settings from here down all start at -1 in their fields until this
    // class assigns them.
    int ePtzAutoFraming() const { return m_ePtzAutoFraming; }
    void setEPtzAutoFraming(int value);
    int ePtzTiling() const { return m_ePtzTiling; }
    void setEPtzTiling(int value);
    int ePtzMaxZoom() const { return m_ePtzMaxZoom; }
    void setEPtzMaxZoom(int value);
    int ePtzHMirroring() const { return m_ePtzHMirroring; }
    void setEPtzHMirroring(int value);
    int ePtzRotate180() const { return m_ePtzRotate180; }
    void setEPtzRotate180(int value);
    int microphoneActive() const { return m_microphoneActive; }
    void setMicrophoneActive(int value);
    int ucProfile() const { return m_ucProfile; }
    void setUcProfile(int value);
    int fwAutoUpdate() const { return m_fwAutoUpdate; }
    void setFwAutoUpdate(int value);
    int maxMaxZoom() const { return m_maxMaxZoom; }
    int usbStandard() const { return m_usbStandard; }
    int lensOptions() const { return m_lensOptions; }
    int lensPosition() const { return m_lensPosition; }
    void setLensPosition(int value);
    int peopleCount() const { return m_peopleCount; }

    // Version texts "a.b.c[...]": current >= minimum; false when either does not parse.
    static bool checkFirmwareVersionSupport(const QString &current, const QString &minimum);
    // Nested document for a flattened key: "network__ip" -> {"network": {"ip": value}}.
    static void insertFlattenedKey(QJsonObject &document, const QString &key, const QJsonValue &value);
    // Like its two neighbours, it is static, so it can be called without a view-model instance. It
    // turns a QJsonObject into a QVariantMap.
    static QVariantMap flatten(const QJsonObject &document);

public slots:
    // Takes the same (id, force) pair that the deviceSelected signal carries.
    void selectDevice(const QString &id, bool force);
    void updateHidSettings();
    // The (key, value) signature matches QQmlPropertyMap::valueChanged. Qt emits that signal only
    // for changes made from QML, not for insert() calls from C++, so this slot can receive user
    // edits to hidSettings without also seeing this class's own updates.
    void onHidSettingsValueChanged(const QString &key, const QVariant &value);
    void onHidSettingsWriteComplete();
    void onFacesUpdated(const QVariantList &faces);
    void updateFaceOverlayVisibility();
    void updateUvcSettings();
    // Has the same signature match as onHidSettingsValueChanged, here for the uvcSettings map.
    void onUvcSettingsValueChanged(const QString &key, const QVariant &value);
    void updatePollingTimers();
    void onCameraError(const QString &errorString);
    // Takes a plain QObject so QML can pass its window. The field stores it as QPointer<QWindow>,
    // which reads as null once the window is destroyed.
    void setRootWindow(QObject *window);
    // Focus of the main window (active and visible); the window's signals call it.
    void setWindowFocused(bool focused);

    // QML can call every Q_INVOKABLE below. The three that return values
    // (ucProfileChangeNeedsRestart, getRawHidSettingsJson and getEnhancedAudioSettings) hand their
    // result back within the QML call, and the rest return nothing.
    Q_INVOKABLE void startFwUpgrade(const QUrl &fileUrl);
    Q_INVOKABLE void sendFwUpgrade();
    Q_INVOKABLE void reconnectDevice();
    Q_INVOKABLE void disconnectDevice();
    Q_INVOKABLE void resetFactoryParameters();
    Q_INVOKABLE void saveToEPtzPresetLocation(int location);
    Q_INVOKABLE void goToEPtzPresetLocation(int location);
    Q_INVOKABLE void loadEPtzPresetThumbnail(int location);
    Q_INVOKABLE void scanDevices();
    Q_INVOKABLE void queryPeopleCount();
    Q_INVOKABLE void setUvcImageSettingsToDefault();
    Q_INVOKABLE bool ucProfileChangeNeedsRestart(int index);
    Q_INVOKABLE void setCaptureActive(bool state);
    Q_INVOKABLE void setCaptureOutput(QObject *output);
    Q_INVOKABLE void setHidSettingsValues(const QVariantMap &values);
    Q_INVOKABLE QString getRawHidSettingsJson() const;
    Q_INVOKABLE QVariantMap getEnhancedAudioSettings() const;
    Q_INVOKABLE void toggleFaceOverlay();
    Q_INVOKABLE void setFencingDialogOpen(bool open);

signals:
    // Each NOTIFY signal carries no arguments; QML reacts by calling the matching getter again.
    void idChanged();
    void usbDeviceIdChanged();
    void typeChanged();
    void friendlyNameChanged();
    void serialNumberChanged();
    void capsChanged();
    void infoChanged();
    void upgradeStateChanged();
    void deviceStateChanged();
    void upgradeProgressChanged();
    void fwUpdateComponentChanged();
    void cameraStateChanged();
    void cameraErrorChanged();
    void cameraErrorStringChanged();
    void lastErrorStringChanged();
    void isRestartingChanged();
    void isRecoveryChanged();
    void ucProfileCanToggleAutoUpdateChanged();
    void isPairingChanged();
    void isIncompleteChanged();
    void supportsPeopleCountChanged();
    void showPeopleCountOverlayChanged();
    void supportsTilingChanged();
    void cameraFencingChanged();
    void downloadPathChanged();
    void fwUpgradeModeActiveChanged();
    void currentCameraDeviceChanged();
    void isClosingChanged();
    void presetIsDirtyChanged();
    void uvcPathChanged();
    void ePtzControlsLockedChanged();
    void cameraIdChanged();
    void cameraInfoChanged();
    void faceOverlayEnabledChanged();
    void faceOverlayVisibleChanged();
    void detectedFacesChanged();
    void hidSettingsChanged();
    void updateInProgressChanged();
    void hidSettingsInitializedChanged();
    void hidSettingsWritePendingChanged();
    void uvcSettingsChanged();
    void ePtzAutoFramingChanged();
    void ePtzTilingChanged();
    void ePtzMaxZoomChanged();
    void ePtzHMirroringChanged();
    void ePtzRotate180Changed();
    void microphoneActiveChanged();
    void ucProfileChanged();
    void fwAutoUpdateChanged();
    void maxMaxZoomChanged();
    void usbStandardChanged();
    void lensOptionsChanged();
    void lensPositionChanged();
    void peopleCountChanged();

    // From here down the signals are not property notifications: they carry events and requests to
    // whoever connects to them.
    void deviceSelected(QString id, bool force);
    void retryStream();
    void ePtzPositionChanged(int location);
    void ePtzPositionSaved(int location);
    void requestCameraStart();
    void requestCameraStop();
    void infoQueriesCompleted();
    void fwUpgradeErrorOccured();
    void fwUpgradeCompleted();
    // The index is a uchar, so it can reach at most 255.
    void snapshotReady(uchar index);
    // The delay is a uint, the same type as m_thumbnailDelayMs, which the thumbnail fields keep
    // for the spaced fetches.
    void fetchThumbnails(uint delay);

private:
    // Identifies one video input. Only an empty id makes the record count as none through
    // isNull(), whatever description or device it holds.
    struct VideoInputRecord {
        QString id;
        QString description;
        QCameraDevice device;
        bool isNull() const { return id.isEmpty(); }
    };

    void connectController();
    void initializeModelValues();
    void updateDetailsValues();
    void updateCameraFencing();
    void updatePeopleCountSupport();
    void updateTilingSupport();
    bool supportsCameraFeature(const char *what) const;
    bool supportsBarFeatureAtFirmware(const QString &minimum, const QString &feature) const;
    void updateEPtzControlsLock();
    // A camera counts as present exactly when m_uvcPath is non-empty, so emptying uvcPath is what
    // makes hasCamera() false.
    bool hasCamera() const { return !m_uvcPath.isEmpty(); }
    bool pollingEnabled() const;
    void requestUvcSettingsIfAllowed();
    void logJson(const char *what, const QJsonObject &document) const;

    void onHidSettingsReceived(const QJsonObject &settings);
    void onUvcSettingsReceived(const QJsonObject &settings);
    void onFwUpgradeStateChanged(zmd::fw::UpgradeState state);
    void onFwUpgradeProgressChanged(int progress);
    void onLockChanged(bool locked);
    void checkProgressStall();
    void stopStallMonitor();

    void runThumbnailFetch();
    void stopThumbnailFetches();

    void setCameraState(CameraState state);
    void setupCamera(bool start);
    void cleanupCamera();
    void searchCameraTick();
    void onVideoFrame();
    void pushPictureState();
    QVideoSink *captureSink() const;
    void onWindowVisibleChanged(bool visible);
    bool windowVisibleAndActive() const;

    // Runs a controller operation for the selected device; nothing when none is selected.
    template <class Op, class... Args>
    void forward(Op op, Args &&...args);
    // Runs f after ms on this thread, only if id is still the selected device then.
    template <class F>
    void afterForSelected(int ms, const QString &id, F f);

    // Generic over the field type T, with the matching Changed signal passed as a
    // pointer-to-member, for example assign(m_peopleCount, n,
    // &DeviceViewModel::peopleCountChanged). It returns a bool to the caller.
    template <class T>
    bool assign(T &member, const T &value, void (DeviceViewModel::*changed)());

    // m_controller and m_settings are raw pointers, unlike m_videoBackend. A QPointer reads as
    // null after its object is destroyed, but these two keep their old address.
    DeviceController *m_controller;
    AppSettingsManager *m_settings;
    // Being a QPointer, it becomes null if the backend is destroyed, and live-picture code can
    // test for that.
    QPointer<VideoBackend> m_videoBackend;

    QString m_id;
    QString m_usbDeviceId;
    zmd::DeviceType m_type = zmd::DeviceType::Unknown;
    QString m_friendlyName;
    QString m_serialNumber;
    QStringList m_caps;
    QVariantMap m_info;
    zmd::fw::UpgradeState m_upgradeState = zmd::fw::UpgradeState::None;
    zmd::DeviceState m_deviceState = zmd::DeviceState::Idle;
    int m_upgradeProgress = 0;
    QString m_fwUpdateComponent;
    // Starts at NoDevice, so before any selection the picture state already reports that no device
    // is present.
    CameraState m_cameraState = NoDevice;
    CameraError m_cameraError = Generic;
    QString m_cameraErrorString;
    QString m_lastErrorString;
    bool m_isRestarting = false;
    bool m_isRecovery = false;
    int m_ucProfileCanToggleAutoUpdate = -1;
    bool m_isPairing = false;
    bool m_isIncomplete = false;
    bool m_supportsPeopleCount = false;
    bool m_showPeopleCountOverlay = false;
    bool m_supportsTiling = false;
    // Held as a guarded pointer. cameraFencing() converts it to a raw pointer, which is null once
    // the fencing object is gone.
    QPointer<CameraFencing> m_cameraFencing;
    QUrl m_downloadPath;
    bool m_fwUpgradeModeActive = false;
    // The device's machine-wide update lock, held from an accepted start to the end of the update.
    zmd::DeviceLock m_fwLock;
    bool m_isClosing = false;
    bool m_presetIsDirty = false;
    QString m_uvcPath;
    bool m_ePtzControlsLocked = false;
    QString m_cameraId;
    QVariantMap m_cameraInfo;
    bool m_faceOverlayEnabled = false;
    bool m_faceOverlayVisible = false;
    QVariantList m_detectedFaces;
    // m_hidSettings and m_uvcSettings have no default initializer here, unlike the other pointer
    // fields, so they hold no defined value until the constructor sets them.
    QQmlPropertyMap *m_hidSettings;
    bool m_updateInProgress = false;
    bool m_hidSettingsInitialized = false;
    bool m_hidSettingsWritePending = false;
    QQmlPropertyMap *m_uvcSettings;
    int m_ePtzAutoFraming = -1;
    int m_ePtzTiling = -1;
    int m_ePtzMaxZoom = -1;
    int m_ePtzHMirroring = -1;
    int m_ePtzRotate180 = -1;
    int m_microphoneActive = -1;
    int m_ucProfile = -1;
    int m_fwAutoUpdate = -1;
    int m_maxMaxZoom = -1;
    int m_usbStandard = -1;
    int m_lensOptions = -1;
    int m_lensPosition = -1;
    int m_peopleCount = -1;

    // Window and tray.
    QPointer<QWindow> m_rootWindow;
    // Defaults to true, so the window counts as focused until setWindowFocused reports otherwise.
    bool m_windowFocused = true;
    bool m_fencingDialogOpen = false;
    QString m_trayId;

    // Live picture.
    VideoSource *m_source = nullptr;
    // A QPointer, so an output object destroyed elsewhere, such as on the QML side, reads as null
    // here.
    QPointer<QObject> m_captureOutput;
    VideoInputRecord m_currentInput;
    // Holding the handle lets this one connection be broken with QObject::disconnect on the
    // handle, without touching any other connections of the sender.
    QMetaObject::Connection m_frameConnection;
    bool m_cameraStarting = false;
    bool m_cameraCleaning = false;
    // The search timer and its tick counter work as a pair; the counter starts at 0.
    QTimer m_cameraSearchTimer;
    int m_cameraSearchTicks = 0;

    // Settings.
    bool m_hidReadPending = false;

    // Firmware progress monitor.
    QTimer *m_stallTimer = nullptr;
    // Starts at -1, while m_upgradeProgress starts at 0, so even a first report of 0 differs from
    // it.
    int m_lastProgress = -1;
    // Measured in qint64 milliseconds, the type QElapsedTimer::elapsed() returns.
    qint64 m_lastProgressChangeMs = 0;
    // A flag kept apart from the timer, so it can stay set while the timer goes on running.
    bool m_stallReported = false;

    // Thumbnails: three fetches spaced by the requested delay, driven by one timer.
    QTimer m_thumbnailFetchTimer;
    // The pending flag, the uint delay and the next index together form the state of the one fetch
    // timer. The index starts at -1.
    bool m_thumbnailRequestPending = false;
    uint m_thumbnailDelayMs = 0;
    int m_thumbnailNextIndex = -1;

    // These timers are members held by value. QTimer's destructor stops a running timer, so none
    // of them can fire after the view model is destroyed.
    QTimer m_hidPollTimer;
    QTimer m_uvcPollTimer;
    QTimer m_thumbnailRefreshTimer;
    QTimer m_hidWriteTimeoutTimer;
};

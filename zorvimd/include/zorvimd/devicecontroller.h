#pragma once
// The single entry point of the device library: builds composite devices from interface
// events, pairs them into logical devices, forwards operations by logical id and relays the
// devices' signals with that id.

#include "zorvimd/common.h"
#include "zorvimd/devicecatalog.h"

#include <QJsonObject>
#include <QImage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class CameraDevice;
class CameraFencing;
namespace usb {
class Backend;
}

class DeviceController : public QObject {
    Q_OBJECT
public:
    // The platform backend is not owned and must outlive the controller (see zmd::Platform).
    explicit DeviceController(usb::Backend &backend, QObject *parent = nullptr);
    ~DeviceController() override;

    const DeviceCatalog &catalog() const;

    void setSupportedVids(const QStringList &vids);
    QStringList supportedVids() const;

    // Logical device ids in the controller's order.
    QStringList getDeviceIds() const;
    // Details of a logical device; empty while an update or restart is under way.
    QVariantMap getVolatileDetails(const QString &id) const;
    // As getVolatileDetails, but starts no read of the device: the firmware information is
    // there only when something read it already. For choosing among devices without talking
    // to every one of them.
    QVariantMap getKnownDetails(const QString &id) const;
    // Details of a logical device also while an update or restart is under way: for the
    // update manager, which follows its device across the restarts it causes.
    QVariantMap getDetails(const QString &id) const;
    zmd::DeviceType getDeviceType(const QString &id) const;
    CameraDevice *getCameraDevice(const QString &id) const;
    QString getSerialNumber(const QString &id) const;
    // Device nodes of a logical device that exist but could not be opened for lack of
    // permission (no udev rules installed).
    QStringList getInaccessibleNodes(const QString &id) const;
    // Queues the reset on the camera's worker: true means queued, the outcome follows as
    // factoryResetFinished.
    bool resetFactoryParameters(const QString &id);
    // Background reads are suspended while this is true (update or restart under way).
    bool isFwUpdateInProgress() const;

    void reconnectDevice(const QString &id);
    void disconnectDevice(const QString &id);

    // Device operations (results come back as signals).
    void getUvcSettings(const QString &id);
    void setUvcSettings(const QString &id, const QJsonObject &settings);
    void setUvcImageSettingsToDefault(const QString &id);
    void getEPtzAutoFraming(const QString &id);
    void setEPtzAutoFraming(const QString &id, bool value);
    void getEPtzTiling(const QString &id);
    void setEPtzTiling(const QString &id, int value);
    void getEPtzMaxZoom(const QString &id);
    void setEPtzMaxZoom(const QString &id, int value);
    void getEPtzMirroring(const QString &id);
    void setEPtzHMirroring(const QString &id, int value);
    void setEPtzRotate180(const QString &id, int value);
    void goToEPtzPosition(const QString &id, const unsigned char &preset);
    void saveToEPtzPosition(const QString &id, const unsigned char &preset);
    void getMaxMaxZoom(const QString &id);
    void getMicrophoneActive(const QString &id);
    void setMicrophoneActive(const QString &id, int value);
    void getLensOptions(const QString &id);
    void getLensPosition(const QString &id);
    void setLensPosition(const QString &id, int value);
    void getPeopleCount(const QString &id);
    CameraFencing *getCameraFencing(const QString &id);
    // Preset snapshots (0..2): a download answers by snapshotReady or thumbnailDownloadFailed.
    void presetDownload(const QString &id, int index);
    QImage getThumbnail(const QString &id, int index);
    // The JPEG bytes of the last snapshot downloaded or loaded from the cache.
    QByteArray getThumbnailFile(const QString &id, int index);
    bool loadThumbnailFromCache(const QString &id, int index);
    void getHidSettings(const QString &id);
    void setHidSettings(const QString &id, const QJsonObject &settings);
    QJsonObject getHidSettingsObject(const QString &id);
    QString getRawHidSettingsJson(const QString &id);
    // Flat entries of the bar's last settings ("network__ip", ...), empty for other devices.
    QVariantMap getFlattenedHidSettings(const QString &id);
    void getUcProfile(const QString &id);
    void setUcProfile(const QString &id, int value);
    void getFwAutoUpdate(const QString &id);
    void setFwAutoUpdate(const QString &id, int value);
    bool ucProfileCanToggleAutoUpdate(const QString &id, int profile);
    bool ucProfileChangeNeedsRestart(const QString &id, int profile);
    void startFwUpgrade(const QString &id, const QString &path);
    void sendFwUpgrade(const QString &id);
    // Ends the firmware session of a logical device: a running camera transfer stops, the
    // session ends with `message` (lifting the protection) and the upgrade state returns to
    // None. Nothing happens when no session runs.
    void abortFwUpgrade(const QString &id, const QString &message);

    // Starts hot-plug notifications; the application calls it when its window is first
    // activated (or at once for tools and tests).
    void startMonitoring();
    // Off: devices found later start no reads of their own (a bar's schema detection and its
    // refresh); they read only what is asked of them. For a command line run that addresses one
    // device among many. Set before the first scan.
    void setBackgroundReads(bool enabled);
    // The file where bars keep the settings schema they confirmed, per serial and firmware, so
    // that later runs skip the probes; empty (the default): every run probes. Set before the
    // first scan.
    void setSchemaCacheFile(const QString &path);

    // Private side; declared here for the pointer below only.
    class Impl;

public slots:
    void enumerateDevices();

signals:
    void deviceAdded(QString id);
    void deviceRemoved(QString id, QString friendlyName);
    void deviceLockChanged(QString id, bool locked);
    void deviceStateChanged(QString id, zmd::DeviceState state);
    void deviceDetailsChanged(QString id);
    void hidSettingsChanged(QString id, QJsonObject settings);
    // Outcome of setHidSettings (error empty on success).
    void hidSettingsWriteFinished(QString id, bool ok, QString error);
    void ePtzAutoFramingChanged(QString id, int value);
    void ePtzTilingChanged(QString id, int value);
    void ePtzMaxZoomChanged(QString id, int value);
    void ePtzMirroringChanged(QString id, int value);
    void ePtzHMirroringChanged(QString id, int value);
    void ePtzRotate180Changed(QString id, int value);
    void goToEPtzPositionChanged(QString id, int value);
    void saveToEPtzPositionChanged(QString id, int value);
    void microphoneActiveChanged(QString id, int value);
    void ucProfileChanged(QString id, int value);
    void fwAutoUpdateChanged(QString id, int value);
    void maxMaxZoomChanged(QString id, int value);
    void usbStandardChanged(QString id, int value);
    void lensOptionsChanged(QString id, int value);
    void lensPositionChanged(QString id, int value);
    void peopleCountChanged(QString id, int value);
    void snapshotReady(QString id, int index);
    // missing: the camera keeps no snapshot for that preset.
    void thumbnailDownloadFailed(QString id, int index, bool missing);
    void uvcSettingsChanged(QString id, QJsonObject settings);
    void fwUpgradeStateChanged(QString id, zmd::fw::UpgradeState state);
    // Percent, or -1 while the step has no measurable progress.
    void fwUpgradeProgressChanged(QString id, int progress);
    void errorStringChanged(QString id, QString error);
    void fwUpgradeErrorOccured(QString id);
    void fwUpgradeCompleted(QString id);
    void fwUpdateComponentChanged(QString id, QString component);
    // Whether the camera accepted a queued factory reset (it then restarts).
    void factoryResetFinished(QString id, bool ok);
    // A full scan has delivered all of its interface events.
    void enumerationFinished();
    // An interface's node exists but could not be opened for lack of permission.
    void nodeAccessDenied(QString node);

private:
    // The library's own code reaches the private side through devices/devicecontroller_p.h.
    friend Impl *controllerImpl(const DeviceController &controller);
    std::unique_ptr<Impl> d;
};

namespace zmd {
// Stops every device's services; the application calls it once, while its devices still exist.
void shutdownDeviceServices();
} // namespace zmd

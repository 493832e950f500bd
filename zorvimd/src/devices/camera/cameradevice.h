#pragma once
// One USB camera (or the camera half of a video bar): UVC image controls and the vendor
// features reached over the camera's HID command channel.

#include "devices/compositedevice.h"
#include "zorvimd/camerafencing.h"

#include <QImage>

#include <QJsonObject>
#include <QVariantMap>

#include "wire/cameraframe.h"

#include <atomic>
#include <functional>
#include <optional>

class QTimer;
class ThumbnailReader;

class CameraDevice : public CompositeDevice {
    Q_OBJECT
    Q_PROPERTY(QJsonObject uvcSettings READ uvcSettings NOTIFY uvcSettingsChanged)
    Q_PROPERTY(int ePtzAutoFraming READ ePtzAutoFraming NOTIFY ePtzAutoFramingChanged)
    Q_PROPERTY(int ePtzTiling READ ePtzTiling NOTIFY ePtzTilingChanged)
    Q_PROPERTY(int ePtzMaxZoom READ ePtzMaxZoom NOTIFY ePtzMaxZoomChanged)
    Q_PROPERTY(int ePtzMirroring READ ePtzMirroring NOTIFY ePtzMirroringChanged)
    Q_PROPERTY(int microphoneActive READ microphoneActive NOTIFY microphoneActiveChanged)
    Q_PROPERTY(int ePtzHMirroring READ ePtzHMirroring NOTIFY ePtzHMirroringChanged)
    Q_PROPERTY(int ePtzRotate180 READ ePtzRotate180 NOTIFY ePtzRotate180Changed)
    Q_PROPERTY(int goToEPtzPosition READ goToEPtzPosition NOTIFY goToEPtzPositionChanged)
    Q_PROPERTY(int saveToEPtzPosition READ saveToEPtzPosition NOTIFY saveToEPtzPositionChanged)
    Q_PROPERTY(int thumbnailDownload READ thumbnailDownload NOTIFY thumbnailDownloadChanged)
    Q_PROPERTY(int maxMaxZoom READ maxMaxZoom NOTIFY maxMaxZoomChanged)
    Q_PROPERTY(int usbStandard READ usbStandard NOTIFY usbStandardChanged)
    Q_PROPERTY(int lensOptions READ lensOptions NOTIFY lensOptionsChanged)
    Q_PROPERTY(int lensPosition READ lensPosition NOTIFY lensPositionChanged)
    Q_PROPERTY(int peopleCount READ peopleCount NOTIFY peopleCountChanged)
public:
    CameraDevice(const QString &id, usb::hid::Controller *hid, usb::uvc::Controller *uvc, QObject *parent = nullptr);
    ~CameraDevice() override;

    QJsonObject uvcSettings() const;
    int ePtzAutoFraming() const { return m_ePtzAutoFraming; }
    int ePtzTiling() const { return m_ePtzTiling; }
    int ePtzMaxZoom() const { return m_ePtzMaxZoom; }
    int ePtzMirroring() const { return m_ePtzMirroring; }
    int microphoneActive() const { return m_microphoneActive; }
    int ePtzHMirroring() const { return m_ePtzHMirroring; }
    int ePtzRotate180() const { return m_ePtzRotate180; }
    int goToEPtzPosition() const { return m_goToEPtzPosition; }
    int saveToEPtzPosition() const { return m_saveToEPtzPosition; }
    int thumbnailDownload() const { return m_thumbnailDownload; }
    int maxMaxZoom() const { return m_maxMaxZoom; }
    int usbStandard() const { return m_usbStandard; }
    int lensOptions() const { return m_lensOptions; }
    int lensPosition() const { return m_lensPosition; }
    int peopleCount() const { return m_peopleCount; }
    bool mirrorFlag() const { return m_mirror; }
    bool rotateFlag() const { return m_rotate; }

    // Asynchronous accessors: queued on the device's pools, answered by the change signals.
    void get_uvcSettings();
    void set_uvcSettings(const QJsonObject &settings);
    void get_ePtzAutoFraming();
    void set_ePtzAutoFraming(const int &value);
    void get_ePtzTiling();
    void set_ePtzTiling(const int &value);
    void get_ePtzMaxZoom();
    void set_ePtzMaxZoom(const int &value);
    void get_ePtzMirroring();
    void set_ePtzHMirroring(const int &value);
    void set_ePtzRotate180(const int &value);
    void set_goToEPtzPosition(const int &value);
    void set_saveToEPtzPosition(const int &value);
    void get_microphoneActive();
    void set_microphoneActive(const int &value);
    void get_maxMaxZoom();
    void get_lensOptions();
    void get_lensPosition();
    void set_lensPosition(const int &value);
    void get_peopleCount();

    // Blocking operations, run on a worker.
    QJsonObject get_uvcSettings_();
    bool set_uvcSettings_(const QJsonObject &settings);
    void setUvcImageSettingsToDefault();
    bool setAutoWhiteBalance(int enabled);
    QVariantMap getWhiteBalanceRange();
    int get_ePtzMode_();
    bool set_ePtzMode_(int mode);
    int get_ePtzAutoFraming_();
    int get_ePtzTiling_();
    int get_ePtzMaxZoom_();
    int get_ePtzMirroring_();
    int get_microphoneActive_();
    int get_maxMaxZoom_();
    int get_lensOptions_();
    int get_lensPosition_();
    int get_fenceFaceCount_();
    int get_peopleCount_();
    bool set_ePtzAutoFraming_(const int &value);
    bool set_ePtzTiling_(const int &value);
    bool set_ePtzMaxZoom_(const int &value);
    bool set_ePtzHMirroring_(const int &value);
    bool set_ePtzRotate180_(const int &value);
    bool set_goToEPtzPosition_(const int &value);
    bool set_saveToEPtzPosition_(const int &value);
    bool set_microphoneActive_(const int &value);
    bool set_lensPosition_(const int &value);
    bool supportsMinorFwVersion() const;
    QString getMinorFirmwareVersion() const;
    // Preset snapshots (camerathumbnails.cpp). setDownloadFileName answers the file size, or
    // -1 (*missing tells a preset without snapshot).
    static QString thumbnailFileName(int index);
    qint64 setDownloadFileName(int index, bool *missing = nullptr);
    bool set_thumbnailDownload_(int index);
    void set_thumbnailDownload(int index);
    QImage getThumbnail(int index) const;
    QByteArray getThumbnailFile(int index) const;
    bool loadThumbnailFromCache(int index);
    ThumbnailReader *thumbnailReader() const { return m_thumbnailReader; }
    // A firmware transfer holds the thumbnail reader and face polling off meanwhile.
    void suspendBackgroundReads();
    void resumeBackgroundReads();

    // Factory reset steps used by the logical device.
    bool executeAgingComplete();
    bool resetToFactoryParameters();

    // Low-level command exchange, exposed for the logical device and tests: writes one frame
    // on usage type 0 and, when ackCommand >= 0, waits for the acknowledgement's payload.
    // Empty result on failure; *written tells whether the write went through.
    QByteArray command(quint8 group, quint8 request, const QByteArray &payload, int ackCommand, int timeoutMs,
                       const QString &what, bool *written = nullptr) const;
    // The same for a command of the codec's table.
    QByteArray command(const zmd::camera::Command &c, const QByteArray &payload = {}, bool *written = nullptr) const;
    static QByteArray buildFrame(quint8 group, quint8 request, const QByteArray &payload);
    static int whiteBalanceValue(int temperature, int step);

    // Orientation code for a mirror/rotate pair, and back.
    static int orientationCode(bool mirror, bool rotate);

    // Overrides of the composite device's blocking operations, public for direct use on a worker.
    QVariantMap get_fwInfo_() override;
    int get_ucProfile_() override;
    bool set_ucProfile_(const int &value) override;
    int get_fwAutoUpdate_() override;
    bool set_fwAutoUpdate_(const int &value) override;

    // Firmware transfer (devices/camera/camerafirmwaretransfer.cpp), run on the HID worker.
    bool startFwUpgrade_blocking(const QString &path);
    bool sendFwUpgrade_blocking();
    // Ends a running transfer at its next report, ending the session as stopped; any thread.
    void abortFwUpgrade();
    bool isFwTransferRunning() const { return m_fwRunning.load(); }

public slots:
    void startFwUpgrade(const QString &path) override;
    void sendFwUpgrade() override;
    bool ucProfileChangeNeedsRestart(int profile) override;
    bool isSupportedDevice() override { return true; }
    QString getFirmwareVersion() const override;
    CameraFencing *getCameraFencing() const override { return m_fencing; }

signals:
    void uvcSettingsChanged(QJsonObject settings);
    void ePtzAutoFramingChanged(int value);
    void ePtzTilingChanged(int value);
    void ePtzMaxZoomChanged(int value);
    void ePtzMirroringChanged(int value);
    void microphoneActiveChanged(int value);
    void ePtzHMirroringChanged(int value);
    void ePtzRotate180Changed(int value);
    void goToEPtzPositionChanged(int value);
    void saveToEPtzPositionChanged(int value);
    void thumbnailDownloadChanged(int value);
    void maxMaxZoomChanged(int value);
    void usbStandardChanged(int value);
    void lensOptionsChanged(int value);
    void lensPositionChanged(int value);
    void peopleCountChanged(int value);
    void snapshotReady(int selectedIndex);
    // A download that ends without an image; missing = the camera has no snapshot there.
    void thumbnailDownloadFailed(int index, bool missing);

protected:
    void processAckResponse(QByteArray &response) override;

private slots:
    void onFwProgressTimeout();

private:
    bool startFwUpgradeImpl(const QString &path);
    bool confirmUploadComplete(quint8 checksum);
    void stopReadersForTransfer();
    void resetProgressTimer(int progress);
    void stopProgressTimer();
    // The first of the worker's failure, the watchdog and an abort ends the transfer; the
    // others find it ended and report nothing.
    bool claimFwEnd();
    void failTransfer(const QString &message);
    void emitFwProgress(int percent);
    void withLogicalDevice(std::function<void(LogicalDevice *)> fn);
    qint64 fwNowNs() const;


    std::optional<usb::uvc::InterfaceDesc> firstUvc() const;
    // The first payload byte of a getter's answer, or the command's failure value (logged on
    // category as "<function> <notImplemented>").
    int readByte(const zmd::camera::Command &c, const QLoggingCategory &(*category)(), const char *notImplemented,
                 const char *function) const;
    bool writeOnly(const zmd::camera::Command &c, int value) const;
    bool writeAcked(const zmd::camera::Command &c, int value) const;
    QString readText(const zmd::camera::Command &c) const;

    QJsonObject m_uvcSettings;
    mutable QMutex m_uvcSettingsLock;
    std::atomic<int> m_ePtzAutoFraming{0}, m_ePtzTiling{0}, m_ePtzMaxZoom{0}, m_ePtzMirroring{0},
        m_microphoneActive{0}, m_ePtzHMirroring{0}, m_ePtzRotate180{0}, m_goToEPtzPosition{0},
        m_saveToEPtzPosition{0}, m_thumbnailDownload{0}, m_maxMaxZoom{0}, m_usbStandard{0}, m_lensOptions{0},
        m_lensPosition{0}, m_peopleCount{0};
    std::atomic<bool> m_mirror{false};
    std::atomic<bool> m_rotate{false};
    std::atomic<int> m_whiteBalanceTemperature{0};
    QJsonObject m_rangeCache; // UVC worker only

    // Firmware transfer bookkeeping. The watchdog belongs to this object's thread; the worker
    // rearms it through queued calls so that it can expire while the worker is blocked.
    QTimer *m_progressTimer = nullptr;
    QString m_fwImagePath; // HID worker only
    std::atomic<int> m_lastProgress{0};
    std::atomic<qint64> m_lastProgressTime{0};
    std::atomic<qint64> m_lastReportTime{0};
    std::atomic<qint64> m_transferStartTime{0};
    std::atomic<bool> m_fwStarted{false};
    std::atomic<bool> m_fwRunning{false};
    std::atomic<bool> m_fwEnded{false};
    std::atomic<bool> m_fwAborted{false};
    std::atomic<bool> m_fwInstalling{false};
    std::atomic<qint64> m_fwImageSize{-1};
    void setupCameraFeatures();
    void teardownCameraFeatures();
    void releaseThumbnailReader();
    bool downloadThumbnail(int index, bool *missing);
    CameraFencing *m_fencing = nullptr;           // child
    ThumbnailReader *m_thumbnailReader = nullptr; // owned; joined before the workers stop
};

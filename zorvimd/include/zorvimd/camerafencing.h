#pragma once
// The people fence of a fencing-capable camera (a floor rectangle in cm in front of it), and
// the faces the camera detects. One per camera, a child of it, living on the camera's thread.
//
// Threading: every exchange with the camera runs on the camera's HID worker, one at a time
// with its other commands. What QML and the view model call returns at once with cached
// values; results come back through the signals on this object's thread. The operations
// ending in '_' are the blocking exchanges themselves: call them only on the HID worker.

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointF>
#include <QVariantList>
#include <QVersionNumber>

#include <atomic>
#include <functional>

class CameraDevice;
class QTimer;

class CameraFencing : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool supportsFeature READ supportsFeature NOTIFY supportsFeatureChanged)
    Q_PROPERTY(int distanceRangeMinimum READ distanceRangeMinimum CONSTANT)
    Q_PROPERTY(int distanceRangeMaximum READ distanceRangeMaximum CONSTANT)
    Q_PROPERTY(int leftWidthRangeMaximum READ leftWidthRangeMaximum CONSTANT)
    Q_PROPERTY(int rightWidthRangeMaximum READ rightWidthRangeMaximum CONSTANT)
    Q_PROPERTY(int distanceCurrentMinimum READ distanceCurrentMinimum WRITE setDistanceCurrentMinimum NOTIFY
                   distanceCurrentMinimumChanged)
    Q_PROPERTY(int distanceCurrentMaximum READ distanceCurrentMaximum WRITE setDistanceCurrentMaximum NOTIFY
                   distanceCurrentMaximumChanged)
    Q_PROPERTY(int leftWidthCurrent READ leftWidthCurrent WRITE setLeftWidthCurrent NOTIFY leftWidthCurrentChanged)
    Q_PROPERTY(int rightWidthCurrent READ rightWidthCurrent WRITE setRightWidthCurrent NOTIFY rightWidthCurrentChanged)
public:
    static constexpr int kPollIntervalMs = 3000;

    explicit CameraFencing(CameraDevice *camera);
    ~CameraFencing() override;

    // Cached answer for the camera's PID and firmware version as last read (no device I/O).
    Q_INVOKABLE bool supportsFeature();
    Q_INVOKABLE int distanceRangeMinimum() const { return 1; }
    Q_INVOKABLE int distanceRangeMaximum() const { return 600; }
    Q_INVOKABLE int distanceCurrentMinimum() const { return distanceCurrentMin_; }
    Q_INVOKABLE int distanceCurrentMaximum() const { return distanceCurrentMax_; }
    Q_INVOKABLE void setDistanceCurrentMinimum(int value);
    Q_INVOKABLE void setDistanceCurrentMaximum(int value);
    Q_INVOKABLE int leftWidthRangeMaximum() const { return 300; }
    Q_INVOKABLE int leftWidthCurrent() const { return leftWidthCurrentMax_; }
    Q_INVOKABLE void setLeftWidthCurrent(int value);
    Q_INVOKABLE int rightWidthRangeMaximum() const { return 300; }
    Q_INVOKABLE int rightWidthCurrent() const { return rightWidthCurrentMax_; }
    Q_INVOKABLE void setRightWidthCurrent(int value);
    // The cached switch; a fresh read from the camera follows through enabledChanged.
    Q_INVOKABLE bool isEnabled();
    Q_INVOKABLE void setEnabled(bool enabled);
    Q_INVOKABLE void testEmitSignals();
    Q_INVOKABLE void testSetValuesFromCamera();
    Q_INVOKABLE void refreshFromDevice();
    Q_INVOKABLE void initializeFromDevice();
    // Queue the switch; true when queued. A failure to disable is reported by communicationError.
    Q_INVOKABLE bool enableMeasurementMode();
    Q_INVOKABLE bool disableMeasurementMode();
    Q_INVOKABLE void logCurrentFenceSettings();
    Q_INVOKABLE void testGetVerticesFromDevice();
    // Face polling; callable from any thread.
    Q_INVOKABLE void startFacePolling();
    Q_INVOKABLE void stopFacePolling();
    Q_INVOKABLE void setOverlayEnabled(bool enabled);
    Q_INVOKABLE bool isOverlayEnabled() const { return overlayEnabled_; }
    // From the faces last polled (no device I/O on the caller's thread).
    Q_INVOKABLE int getFaceCount() const;
    Q_INVOKABLE QVariantList getFacePositions(int startIndex = 0, int totalExpectedFaces = -1) const;
    Q_INVOKABLE QVariantList currentDetectedFaces() const { return currentFaces_; }
    Q_INVOKABLE QList<QPointF> debugCurrentVertices() const { return vertices_; }
    Q_INVOKABLE float debugCurrentDepthMin() const { return depthMinF_; }
    Q_INVOKABLE float debugCurrentDepthMax() const { return depthMaxF_; }
    Q_INVOKABLE float debugCurrentLeftWidthMax() const { return leftWidthF_; }
    Q_INVOKABLE float debugCurrentRightWidthMax() const { return rightWidthF_; }

    bool isFacePollingActive() const { return polling_.load(); }
    // A camera firmware transfer holds polling off; resume restarts it when it was running.
    void suspendFacePolling();
    void resumeFacePolling();

    // Called by the camera after it re-read its firmware information.
    void invalidateFirmwareCache();
    bool calculateFenceDimensionsFromVertices(const QList<QPointF> &vertices);
    QList<QPointF> calculateVerticesFromSliders() const;
    static QByteArray buildHidCommand(quint8 command, const QByteArray &payload);

    // ---- blocking exchanges: HID worker only ------------------------------------------
    bool checkFirmwareSupport_(const QString &version);
    // Reads the firmware version from the camera and answers through the cache.
    bool supportsFeature_();
    // Reads the switch, updates the cache (enabledChanged follows on the object's thread).
    bool getFenceEnable_();
    bool isEnabled_();
    bool sendHidCommand(const QByteArray &bytes);
    bool sendHidQuery(quint8 command, QByteArray &answer);
    bool setDeviceVertices_(const QList<QPointF> &vertices);
    bool setDeviceMeasurementMode_(int mode);
    bool setDeviceFenceEnabled_(bool enabled);
    int getDeviceVertexCount_();
    QList<QPointF> queryDeviceVertices_();
    int getFaceCount_();
    QVariantList getFacePositions_(int startIndex = 0, int totalExpectedFaces = -1);
    // One polling pass: the faces collected, or Skipped (camera busy: keep what is shown),
    // or Gone (camera destroyed: polling stops).
    enum class PassResult { Done, Skipped, Gone };
    PassResult pollFaceData_(QVariantList &faces);

signals:
    void supportsFeatureChanged();
    void distanceCurrentMinimumChanged(int value);
    void distanceCurrentMaximumChanged(int value);
    void leftWidthCurrentChanged(int value);
    void rightWidthCurrentChanged(int value);
    void enabledChanged(bool enabled);
    void communicationError(QString message);
    void facesUpdated(QVariantList faces);
    void overlayEnabledChanged(bool enabled);

private:
    struct Dims {
        int distanceMin, distanceMax, leftWidth, rightWidth;
    };
    Dims dims() const { return {distanceCurrentMin_, distanceCurrentMax_, leftWidthCurrentMax_, rightWidthCurrentMax_}; }
    void setDimension(int &member, float &copy, int value, const char *name, void (CameraFencing::*signal)(int));
    void emitDimensions();
    void refreshFloatCopies();
    void logSettingChange(const QString &name, int value) const;
    bool supportsFeatureFor(const QString &version);
    void updateSupportFromDetails();
    // Queues a task on the camera's HID worker; false without a camera.
    bool onWorker(std::function<void()> task);
    // Runs on this object's thread (queued; dropped when this object is gone).
    void onOwnThread(std::function<void()> task);
    void requestPollPass();
    void applyPolledFaces(quint64 generation, PassResult result, const QVariantList &faces);
    void clearFaces();
    void logFenceSummary(const Dims &d, bool enabled, const QList<QPointF> &device, int mode) const;

    CameraDevice *cameraDevice_ = nullptr;
    int distanceCurrentMin_ = 1;
    int distanceCurrentMax_ = 600;
    int leftWidthCurrentMax_ = 300;
    int rightWidthCurrentMax_ = 300;
    std::atomic<bool> enabled_{false};
    QList<QPointF> vertices_;
    float depthMinF_ = 1.0f, depthMaxF_ = 600.0f, leftWidthF_ = 300.0f, rightWidthF_ = 300.0f;
    std::atomic<int> measurementMode_{0};
    std::atomic<bool> deviceFenceEnabled_{false};
    // Firmware support cache, shared by the worker and the object's thread.
    mutable QMutex firmwareLock_;
    bool firmwareCacheValid_ = false;
    bool firmwareSupported_ = false;
    QVersionNumber cachedFirmwareVersion_;
    bool lastReportedSupport_ = false;

    QTimer *facePollTimer_ = nullptr;
    QVariantList currentFaces_;
    bool overlayEnabled_ = false;
    std::atomic<bool> polling_{false};
    std::atomic<bool> passInFlight_{false};
    std::atomic<quint64> pollGeneration_{0};
    bool resumeAfterSuspend_ = false;
    quint64 enableSequence_ = 0;
    // Switch changes queued and not yet written: a read of the camera's switch that ran
    // before them must not overwrite the cache.
    std::atomic<int> pendingSwitches_{0};
};

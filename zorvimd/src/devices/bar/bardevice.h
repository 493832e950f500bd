#pragma once
// The audio half of a bar: the settings document over the JSON channel (schema detection,
// GET and SET in one frame or as packets), the byte commands (firmware information, UC profile,
// auto-update) and the paired camera's part in UC-profile and auto-update changes.

#include "devices/bar/barexchange.h"
#include "devices/bar/barschema.h"
#include "devices/bar/schemacache.h"
#include "devices/compositedevice.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QMutex>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

class CameraDevice;

class BarDevice : public CompositeDevice {
    Q_OBJECT
    Q_PROPERTY(QJsonObject hidSettings READ hidSettings NOTIFY hidSettingsChanged)
public:
    using SchemaTestResult = zmd::bar::SchemaTestResult;
    enum BarFeature { Ieee8021xAuthentication = 0 };
    Q_ENUM(BarFeature)

    static constexpr int kSchemaRefreshMs = 60000;
    static constexpr int kSecondaryRestartWaitMs = 25000;

    // startDelayMs: delay before the first schema detection (the controller passes 5000 while
    // a firmware update is protected, 100 otherwise); negative: none, and no refresh either,
    // the schema is detected when the settings are first asked for.
    BarDevice(const QString &id, usb::hid::Controller *hid, int startDelayMs, QObject *parent = nullptr);
    ~BarDevice() override;

    int startDelayMs() const { return m_startDelayMs; }
    // Where a confirmed schema is kept across runs (shared by the controller's bars); set right
    // after construction, before the device is used. None: every run probes.
    void setSchemaCache(std::shared_ptr<zmd::bar::SchemaCache> cache) { m_schemaCache = std::move(cache); }

    // Last settings read or written successfully (empty after a failed GET).
    QJsonObject hidSettings() const;
    // Flat entries of hidSettings for the view model ("network__ip", ...).
    QVariantMap flattenedHidSettings() const;

    // Queued on the HID pool; both answer with hidSettingsChanged (the SET only on success)
    // and the SET also with hidSettingsWriteFinished.
    void get_hidSettings();
    void set_hidSettings(const QJsonObject &settings);

    // The settings cache (the last GET result) and its compact JSON text ("{}" when empty).
    QJsonObject getHidSettingsObject() const;
    QString getRawHidSettingsJson() const;
    bool supportsFeature(BarFeature feature) const;

    // The camera of the same bar, set by the logical device on the GUI thread (null when none);
    // the bar's worker reaches the camera only through it.
    void setPartnerCamera(std::shared_ptr<DeviceGuard> camera);
    // The logical device's lock count went up or down (the camera going and coming back).
    void partnerLocked();
    void partnerUnlocked(int locksLeft);

    // "1.0.0", "1.1.0" or empty before the first detection.
    QString schemaVersion() const;
    bool isSchemaDetected() const;

public slots:
    void startFwUpgrade(const QString &path) override;
    void sendFwUpgrade() override;
    bool ucProfileChangeNeedsRestart(int profile) override;
    bool isSupportedDevice() override { return true; }
    QString getFirmwareVersion() const override;
    CameraFencing *getCameraFencing() const override;

signals:
    void hidSettingsChanged(QJsonObject hidSettings);
    // Outcome of set_hidSettings; error is empty on success.
    void hidSettingsWriteFinished(bool ok, QString error);
    // A detection run has ended with this version.
    void schemaVersionDetected(QString version);

protected:
    void cancelWaits() override;
    QVariantMap get_fwInfo_() override;
    int get_ucProfile_() override;
    bool set_ucProfile_(const int &value) override;
    int get_fwAutoUpdate_() override;
    bool set_fwAutoUpdate_(const int &value) override;

private slots:
    void onSchemaRefreshTimer_();

private:
    class HidSession;

    QJsonObject get_hidSettings_();
    bool set_hidSettings_(const QJsonObject &settings, QString *error);
    void detectSchemaVersion();
    // Takes version as the bar's schema (detected or kept from an earlier run).
    void adoptSchema(const QString &version);
    SchemaTestResult testSchemaVersion_(const QString &version);
    void detectSupportedFeatures();
    void logSettingsContent_(const QString &operation, const QJsonObject &settings) const;
    // Runs command on the paired camera first; waitTime says how long to wait for the camera's
    // restart afterwards (< 0: nothing to do, 0: no restart, > 0: wait up to that many ms).
    bool invokeForSecondaryDevice(const std::function<bool(CameraDevice *)> &command,
                                  const std::function<int(CameraDevice *)> &waitTime = {});
    // Sleeps in small steps; false when the device is going away.
    bool pauseUnlessStopping(int ms) const;
    // The checks of startFwUpgrade: the file opens and fits the transfer's 32-bit size.
    bool startFwUpgradeImpl(const QString &path);
    // 03 01 on the command channel, in its turn on the HID pool.
    bool startDFUMode();

    // The bundle startFwUpgrade accepted; read when sendFwUpgrade queues the update.
    QString m_fwImagePath;

    // Guarded by m_stateLock.
    QJsonObject m_hidSettings;
    QString m_schemaVersion;
    bool m_schemaDetected = false;
    QString m_fwVersion;
    mutable QMutex m_stateLock;

    QMutex m_schemaMutex;
    std::shared_ptr<zmd::bar::SchemaCache> m_schemaCache;
    // The periodic re-check of a 1.0.0 result asks the bar, not the cache.
    std::atomic<bool> m_askBarAgain{false};
    QElapsedTimer m_age;
    QTimer m_schemaRefreshTimer;

    QJsonObject m_settingsCache;
    mutable std::shared_mutex m_cacheLock;

    zmd::bar::RestartWait m_restartWait;
    std::shared_ptr<DeviceGuard> m_partner;
    mutable QMutex m_partnerLock;
    int m_startDelayMs;
};

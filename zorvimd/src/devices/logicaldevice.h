#pragma once
// What the user sees as one device: one composite device, or the two halves of a video bar.

#include "base/limitedthreadpool.h"
#include "devices/pairing.h"
#include "zorvimd/common.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>

class CompositeDevice;
class CameraDevice;

class LogicalDevice : public QObject {
    Q_OBJECT
public:
    LogicalDevice(const QString &id, const QString &serialNumber, const QList<QString> &pairingKeys,
                  QObject *parent = nullptr);
    ~LogicalDevice() override;

    QString id() const { return m_id; }
    QString name() const { return m_name; }
    QString serialNumber() const { return m_serialNumber; }
    QStringList pairingKeys() const { return m_pairingKeys; }

    CompositeDevice *primaryDevice() const;
    CompositeDevice *secondaryDevice() const;
    QList<CompositeDevice *> mediaDevices() const;
    CameraDevice *cameraMember() const;

    bool addMediaDevice(CompositeDevice *device);
    bool removeMediaDevice(const QString &deviceId);
    // Members that have left (and not come back), oldest first.
    QList<pairing::FormerMember> formerMembers() const { return m_formerMembers; }

    void startPairingTimer();
    bool isPairing() const { return m_isPairing.load(); }
    bool isIncomplete() const { return m_isIncomplete.load(); }

    // startReads: as CompositeDevice::getDetails, for both members.
    QVariantMap getDetails(bool startReads = true);

    void lock(const QString &deviceId, int timeoutMs);
    void unlockDevice(const QString &deviceId);
    void removeUnlocker(const QString &location);
    bool isLocked() const { return m_lockCount.load() > 0; }
    int lockCount() const { return m_lockCount.load(); }
    bool hasUnlocker(const QString &location) const { return m_unlockers.contains(location); }

    void setUnlockCallback(int count, std::function<void()> callback);

    void startFirmwareUpgradeSession();
    void setFwUpgradeState(zmd::fw::UpgradeState state);
    zmd::fw::UpgradeState fwUpgradeState() const { return m_fwUpgradeState; }
    void setFwUpdateComponent(const QString &component);
    void reportFwUpgradeError(const QString &message);
    zmd::DeviceState deviceState() const { return m_deviceState; }

    // Queues the reset on the camera's HID worker; false when it cannot start at all. The
    // camera's answer arrives as factoryResetFinished.
    bool resetFactoryParameters();

    void runTask(std::function<void()> task);

signals:
    void lockIncremented();
    void lockDecremented();
    void lockChanged(bool locked);
    void deviceDetailsChanged();
    void fwUpgradeStateChanged(zmd::fw::UpgradeState state);
    void fwUpgradeProgressChanged(int progress);
    void errorStringChanged(QString error);
    void fwUpgradeErrorOccured();
    void fwUpgradeCompleted();
    void fwUpdateComponentChanged(QString component);
    void deviceStateChanged(zmd::DeviceState state);
    void factoryResetFinished(bool ok);

private:
    void onDeviceWillRestart(CompositeDevice *sender, bool timeoutRestore);
    void onWatchdog(const QString &deviceId, const QString &location);
    // Ends a failed session: no member's return is awaited any more.
    void releaseLocks();
    void setDeviceState(zmd::DeviceState state);
    void onFactoryResetAnswer(bool ok);
    // Hands every bar member its camera partner (the bar's worker never reads the members).
    void updatePartners();

    QString m_id;
    QString m_name;
    QString m_serialNumber;
    QStringList m_pairingKeys;
    std::atomic<bool> m_isPairing{false};
    std::atomic<bool> m_isIncomplete{false};
    QTimer m_pairingTimer;
    QList<CompositeDevice *> m_mediaDevices;
    QList<pairing::FormerMember> m_formerMembers; // GUI thread
    mutable std::shared_mutex m_devicesLock;
    std::atomic<int> m_lockCount{0};
    QMap<QString, QTimer *> m_unlockers;
    // Locks taken per location (GUI thread): one restart can be announced twice, by the device
    // and by its partner, and its one return must release both.
    QMap<QString, int> m_locksAt;
    std::atomic<int> m_unlockCounter{0};
    QMetaObject::Connection m_unlockConnection;
    QMetaObject::Connection m_stateConnection;
    QTimer *m_installTimer = nullptr;
    zmd::fw::UpgradeState m_fwUpgradeState = zmd::fw::UpgradeState::None;
    zmd::DeviceState m_deviceState = zmd::DeviceState::Idle;
    QMap<CompositeDevice *, QList<QMetaObject::Connection>> m_memberConnections;
    LimitedThreadPool<1> m_pool;
};

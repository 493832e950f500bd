#pragma once
// One physical USB device: its HID, video and audio functions that share one identifier.
// All blocking device I/O of the device runs on its two single-thread pools.

#include "base/limitedthreadpool.h"
#include "usb/hidcontroller.h"
#include "usb/uvccontroller.h"
#include "zorvimd/common.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

class LogicalDevice;
class CameraFencing;
class CompositeDevice;

// What another device's worker holds to reach this device. lock() gives the device, or null
// once it has begun to go; the device is not freed while a lock is held. The device closes
// its guard after its workers have stopped, so a holder waiting for one of them returns.
class DeviceGuard {
public:
    class Lock {
    public:
        // The device is read under the lock (members in this order): read before it, it could
        // be a device that close() let go meanwhile.
        Lock(std::shared_mutex &lock, const std::atomic<CompositeDevice *> &device)
            : m_locker(lock), m_device(device.load())
        {
        }
        CompositeDevice *device() const { return m_device; }
        explicit operator bool() const { return m_device != nullptr; }

    private:
        std::shared_lock<std::shared_mutex> m_locker;
        CompositeDevice *m_device;
    };

    explicit DeviceGuard(CompositeDevice *device) : m_device(device) {}
    Lock lock() { return Lock(m_lock, m_device); }
    // Waits for every lock to be released; later locks give null.
    void close();

private:
    std::shared_mutex m_lock;
    std::atomic<CompositeDevice *> m_device;
};

class CompositeDevice : public QObject {
    Q_OBJECT
public:
    CompositeDevice(const QString &id, usb::hid::Controller *hid, usb::uvc::Controller *uvc,
                    QObject *parent = nullptr);
    ~CompositeDevice() override;

    QString id() const { return m_id; }
    QString name() const;
    void setName(const QString &name);
    QString serialNumber() const;
    // How dfu-util's "-p" names this USB device ("1-1.2"; the port chain on the virtual bus).
    QString dfuPortPath() const;
    bool isRecovery() const { return m_recovery.load(); }
    void setRecovery(bool recovery) { m_recovery = recovery; }
    LogicalDevice *logicalDevice() const;
    void setLogicalDevice(LogicalDevice *ld);
    bool isDestroying() const { return m_destroying.load(); }
    bool isUpgrading() const { return m_upgrading.load(); }
    // Held by the per-device services while they start.
    QMutex &deviceMutex() { return m_mutex; }

    bool addInterface(usb::InterfaceType type, const QJsonObject &record);
    bool removeInterface(usb::InterfaceType type, const QJsonObject &record);
    void removeAllInterfaces();
    bool hasInterfaces() const;
    QSet<usb::InterfaceType> interfaceTypes() const;

    // Details from what the device described when it arrived, and its firmware information
    // once read. startReads: the first call also starts that read (on the HID worker).
    QVariantMap getDetails(bool startReads = true);

    usb::hid::InterfaceDesc hidInterface(usb::hid::UsageType type) const;
    bool hidWrite(usb::hid::HIDDevice &dev, const unsigned char *data, size_t length) noexcept;
    // Reports written back to back; how many, from the first, went out.
    int hidWriteReports(usb::hid::HIDDevice &dev, const QList<QByteArray> &reports) noexcept;
    bool hidRead(usb::hid::HIDDevice &dev, QByteArray &out, int timeoutMs) noexcept;
    // describeReply, when given, stands for the reply in the log instead of its bytes (settings
    // replies may carry credentials).
    QByteArray hidWaitForAck(usb::hid::HIDDevice &dev, const std::vector<unsigned char> &expected,
                             int timeoutMs, const QString &what,
                             const std::function<QString(const QByteArray &)> &describeReply = {}) noexcept;

    void get_fwAutoUpdate();
    void set_fwAutoUpdate(const int &value);
    void get_ucProfile();
    void set_ucProfile(const int &value);

    int fwAutoUpdateNow();
    int ucProfileNow();
    int cachedUcProfile() const { return m_ucProfile.load(); }
    int cachedFwAutoUpdate() const { return m_fwAutoUpdate.load(); }
    bool ucProfileCanToggleAutoUpdate(int profile) const { return profile != 2; }
    int usbSpeed() const { return m_usbSpeed.load(); }

    // Shared with the workers of other devices that call into this one (the bar's camera).
    std::shared_ptr<DeviceGuard> guard() const { return m_guard; }

    // Marks the device as going, drops queued work, waits for running tasks and then closes
    // the guard. The controller calls it before it lets the device go; subclasses call it first
    // in their destructors, before any of their members is destroyed.
    void stopWorkers();

    // Queue work on the device's pools; the task is skipped once destruction has begun.
    void runOnHidPool(std::function<void()> task);
    void runOnUvcPool(std::function<void()> task);
    // Runs a blocking exchange in its turn on the HID pool and waits for its answer, so that
    // it never interleaves with queued work on the wire; fallback when the device is going and
    // dropped it. Called from a task of the same pool, it runs the exchange at once. Used for
    // this device's own exchanges and by the bar for its camera.
    template <class T>
    T runOnHidPoolAndWait(std::function<T()> task, T fallback)
    {
        // Already on this device's HID worker: waiting for the queue would wait for ourselves.
        if (onOwnHidWorker())
            return task();
        auto promise = std::make_shared<std::promise<T>>();
        std::future<T> answer = promise->get_future();
        // The pool holds the only reference: a task dropped unrun breaks the promise.
        runOnHidPool([promise = std::move(promise), task = std::move(task)] { promise->set_value(task()); });
        try {
            return answer.get();
        } catch (const std::future_error &) {
            return fallback;
        }
    }
    bool runOnHidPoolAndWait(std::function<bool()> task) { return runOnHidPoolAndWait<bool>(std::move(task), false); }

public slots:
    virtual void startFwUpgrade(const QString &path) = 0;
    virtual void sendFwUpgrade() = 0;
    virtual bool ucProfileChangeNeedsRestart(int profile) = 0;
    virtual bool isSupportedDevice() = 0;
    virtual QString getFirmwareVersion() const = 0;
    virtual CameraFencing *getCameraFencing() const = 0;

signals:
    void detailsChanged();
    void usageTypeAdded(usb::hid::UsageType usageType);
    void ucProfileChanged(int value);
    void fwAutoUpdateChanged(int value);
    void deviceWillRestart(bool timeoutRestore = true);

protected:
    void get_fwInfo();
    virtual QVariantMap get_fwInfo_() = 0;
    virtual int get_ucProfile_() = 0;
    virtual bool set_ucProfile_(const int &value) = 0;
    virtual int get_fwAutoUpdate_() = 0;
    virtual bool set_fwAutoUpdate_(const int &value) = 0;
    virtual void processAckResponse(QByteArray &response);

    // Whether the calling thread is running one of this device's HID tasks.
    bool onOwnHidWorker() const;
    // Ends waits of running tasks that would hold up stopWorkers (a wait for another device).
    virtual void cancelWaits() {}
    bool isAlive() const { return m_alive.load() && !m_destroying.load(); }

    // Filled by the subclass constructor: HID usage pages that count as each usage type.
    QMap<usb::hid::UsageType, QList<quint16>> m_usagePages;

    mutable std::shared_mutex m_interfacesLock;
    usb::hid::Controller *m_hidController = nullptr;
    usb::uvc::Controller *m_uvcController = nullptr;
    QMap<QString, usb::uvc::InterfaceDesc> m_uvcInterfaces;

private:
    QVariantMap m_fwInfo;
    mutable QMutex m_fwInfoLock;
    std::atomic<bool> m_fwInfoRequested{false};
    std::atomic<int> m_ucProfile{0};
    std::atomic<int> m_fwAutoUpdate{0};
    std::atomic<int> m_usbSpeed{kSpeedUnknownValue()};
    QMutex m_mutex;
    const QString m_id;
    QString m_name;
    QString m_serialNumber;
    QString m_dfuPortPath;
    mutable QMutex m_identityLock;
    std::atomic<bool> m_alive{true};
    std::atomic<bool> m_destroying{false};
    std::atomic<bool> m_upgrading{false};
    std::atomic<bool> m_recovery{false};
    bool m_workersStopped = false;
    // Makes "still alive" and "queued" one step for callers on other threads.
    QMutex m_poolGate;
    std::shared_ptr<DeviceGuard> m_guard = std::make_shared<DeviceGuard>(this);
    QSet<usb::InterfaceType> m_interfaceTypes;
    QPointer<LogicalDevice> m_logicalDevice;
    QMetaObject::Connection m_upgradeConnection;
    QMap<QString, QList<usb::hid::InterfaceDesc>> m_hidInterfaces;
    QMap<usb::hid::UsageType, usb::hid::InterfaceDesc> m_usageDevices;
    QMap<QString, QString> m_uacInterfaces;

    static constexpr int kSpeedUnknownValue() { return usb::kSpeedUnknown; }

    // Declared last so that they are destroyed first, after every task has ended.
    LimitedThreadPool<1> m_hidPool;
    LimitedThreadPool<1> m_uvcPool;
};

QString toHex(const QByteArray &bytes);
QString toHex(const std::vector<unsigned char> &bytes);

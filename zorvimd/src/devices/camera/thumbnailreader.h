#pragma once
// Downloads the JPEG snapshots the camera keeps for its three ePTZ presets. The camera's HID
// worker sends the file-name command; this thread then reads the file's data reports
// (0xBB 0x02 + data, usage page 0xFF01) under the camera's lock, validates the JPEG, caches
// it on disk per serial number and keeps it in memory.
//
// Threading: startRead/cancelRead/kill/suspend come from any thread; the read state, size and
// flags are guarded by one lock and the idle thread sleeps on a condition (no polling).
// getThumbnail, loadThumbnailFromCache and removeCachedThumbnail run on the caller's thread;
// the images are guarded by their own lock.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QThread>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>

class CameraDevice;
namespace usb::hid {
class HIDDevice;
}

class ThumbnailReader : public QThread {
    Q_OBJECT
public:
    // Larger files are refused before a byte is read: no preview is that big.
    static constexpr qint64 kMaxFileSize = 4 * 1024 * 1024;
    static constexpr int kPresets = 3;
    static constexpr int kReadTimeoutMs = 100;
    static constexpr int kStallTimeoutMs = 5000; // 50 reads without a report

    explicit ThumbnailReader(CameraDevice *camera);
    ~ThumbnailReader() override; // kill, cancel and join

    // handle: opened on the data channel before the file-name command went out, so that no
    // report is lost. Ignored once killed or suspended, or for an index outside 0..2, or a
    // size outside 1..kMaxFileSize (logged).
    bool startRead(int index, qint64 fileSize, std::unique_ptr<usb::hid::HIDDevice> handle);
    void cancelRead();
    // Final: the thread ends and never reads again.
    void kill();
    bool isKilled() const { return m_killed.load(); }
    void disconnectDevice();
    // A camera firmware transfer holds downloads off: the current one is cancelled and
    // startRead refuses until resume().
    void suspend();
    void resume();
    bool isSuspended() const { return m_suspended.load(); }
    bool isReading() const;

    QImage getThumbnail(int index) const;
    bool loadThumbnailFromCache(int index);
    bool cacheThumbnail(int index, const QByteArray &data);
    bool removeCachedThumbnail(int index);
    // The cache file of a preset; empty when the camera has no usable serial number.
    QString cachePath(int index) const;
    // The last file downloaded completely and valid, for callers that want the bytes.
    QByteArray lastFile(int index) const;

    // Cache base folder: the application's local data folder.
    static QString cacheBase();

signals:
    void snapshotReady(int selectedIndex);
    // A transfer ended without a valid image (stalled, corrupted, refused).
    void readFailed(int selectedIndex);

protected:
    void run() override;

private:
    enum State { Idle = 0, Reading = 1, Complete = 2, Exit = 3 };
    bool processFile(int index, const QByteArray &data, CameraDevice *camera);
    void setImage(int index, const QImage &image, const QByteArray &file);
    CameraDevice *camera() const;

    mutable QMutex m_lock; // state, index, size, handle, camera
    // A std condition over the QMutex: its unlock and relock happen in our own (instrumented)
    // code, so thread checkers see the lock released while the thread sleeps.
    std::condition_variable_any m_wake;
    // Set last in run() and read after wait(): the join inside QThread is invisible to thread
    // checkers, this pair states the order the join gives.
    std::atomic<bool> m_runEnded{false};
    State m_state = Idle;
    int m_selectedIndex = -1;
    qint64 m_fileSize = 0x7FFFFFFF;
    std::unique_ptr<usb::hid::HIDDevice> m_handle;
    QPointer<CameraDevice> m_camera;
    std::atomic<bool> m_killed{false};
    std::atomic<bool> m_suspended{false};

    mutable QMutex m_imagesLock;
    std::array<QImage, kPresets> m_thumbnails;
    std::array<QByteArray, kPresets> m_files;
};

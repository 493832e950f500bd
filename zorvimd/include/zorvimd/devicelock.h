#pragma once
// A machine-wide advisory lock per device, so that two updaters (from any user, any runtime
// folder) never write to one device at once. The lock is flock() on a file in a folder every
// user can reach; the holder's pid is written into the file so that a refused second updater
// can name it. The lock is released when the object is destroyed or its process dies.

#include <QString>
#include <QtGlobal>

namespace zmd {

class DeviceLock {
public:
    enum class Result { Acquired, Busy, Error };

    DeviceLock() = default;
    ~DeviceLock();
    DeviceLock(DeviceLock &&other) noexcept;
    DeviceLock &operator=(DeviceLock &&other) noexcept;
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

    // key: the device's serial, or its path when it reports none. Tries for up to waitMs
    // (0: once). Blocks the calling thread for that long, so the window thread passes 0.
    Result acquire(const QString &key, int waitMs);
    void release();

    bool isHeld() const { return m_fd >= 0 && m_held; }
    // After Busy: the holder's pid as it wrote it, 0 when unknown.
    qint64 holderPid() const { return m_holderPid; }
    QString errorString() const { return m_error; }
    QString filePath() const { return m_path; }

    // The folder of the lock files: $ZVX_LOCK_DIR when set (tests), /run/lock when this user
    // can write there, else a sticky, world-writable "zvx-lock" folder in the temporary folder.
    static QString lockFolder();
    // File name for a key: safe characters kept, others replaced, plus a digest of the key when
    // anything was replaced or cut so that distinct keys never share a file.
    static QString fileNameFor(const QString &key);

private:
    int m_fd = -1;
    bool m_held = false;
    bool m_writable = false;
    qint64 m_holderPid = 0;
    QString m_error;
    QString m_path;
};

} // namespace zmd

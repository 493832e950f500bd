/*
 * Runs a worker thread that downloads one preset's JPEG snapshot at a time over a HID handle
 * passed in by startRead. Callers drive a small state kept under m_lock: startRead sets Reading,
 * cancelRead returns to Idle and kill sets the final Exit. run() sleeps on m_wake until one of
 * these wakes it. A finished transfer goes to processFile, which checks size and JPEG markers,
 * writes the cache file and stores the decoded image and bytes under m_imagesLock, then emits
 * snapshotReady. Any failed transfer emits readFailed. The cache helpers run on the caller's
 * thread against the same per-serial folder.
 */
#include "devices/camera/thumbnailreader.h"

#include "zorvimd/userfiles.h"

#include "devices/camera/cameradevice.h"
#include "usb/hidcontroller.h"
#include "wire/thumbnailwire.h"
#include "zorvimd/common.h"
#include "zorvimd/logging.h"
#include "zorvimd/thumbnailcache.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>

#include <mutex>

namespace {
bool validIndex(int index)
{
    // Valid presets are 0, 1 and 2 (kPresets is 3); every public index check goes through here.
    return index >= 0 && index < ThumbnailReader::kPresets;
}

} // namespace

// The thread has no QObject parent. The camera is held through a QPointer, so it reads as null
// once the camera object is gone.
ThumbnailReader::ThumbnailReader(CameraDevice *camera) : QThread(nullptr), m_camera(camera)
{
    setObjectName(QStringLiteral("ThumbnailReader"));
}

ThumbnailReader::~ThumbnailReader()
{
    // Order matters here: kill sets Exit and wakes the thread, cancelRead wakes it again (Exit is
    // kept), and wait joins. Without the wake, wait would block on a thread sleeping in Idle.
    kill();
    cancelRead();
    wait();
    (void)m_runEnded.load(std::memory_order_acquire);
}

QString ThumbnailReader::cacheBase()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

CameraDevice *ThumbnailReader::camera() const
{
    // The camera pointer is read under m_lock because disconnectDevice clears it from another
    // thread.
    QMutexLocker l(&m_lock);
    return m_camera.data();
}

bool ThumbnailReader::startRead(int index, qint64 fileSize, std::unique_ptr<usb::hid::HIDDevice> handle)
{
    // Both flags are atomics, so they are checked before the lock is taken.
    if (m_killed || m_suspended)
        return false;
    if (!validIndex(index)) {
        qCWarning(lcThumb) << "Requested thumbnail index out of range:" << index;
        return false;
    }
    // For example, a size of 0, or 5 MiB (5242880 bytes, above the 4194304-byte limit), is
    // refused.
    if (fileSize <= 0 || fileSize > kMaxFileSize) {
        qCWarning(lcThumb) << "Refusing thumbnail of" << fileSize << "bytes for preset" << index << "(limit"
                           << kMaxFileSize << "bytes)";
        return false;
    }
    QMutexLocker l(&m_lock);
    m_selectedIndex = index;
    m_fileSize = fileSize;
    // Ownership of the handle moves into the reader. A handle still waiting here from an earlier
    // request is destroyed by this assignment.
    m_handle = std::move(handle);
    m_state = Reading;
    m_wake.notify_all();
    return true;
}

void ThumbnailReader::cancelRead()
{
    QMutexLocker l(&m_lock);
    // Exit is final: a cancel never undoes a kill.
    if (m_state != Exit)
        m_state = Idle;
    m_wake.notify_all();
}

void ThumbnailReader::kill()
{
    qCDebug(lcThumb) << "ThumbnailReader kill() called";
    // The atomic flag is set before the lock, so checks that read m_killed without the lock
    // (processFile, cacheThumbnail) see it at once.
    m_killed = true;
    QMutexLocker l(&m_lock);
    m_state = Exit;
    m_wake.notify_all();
}

void ThumbnailReader::disconnectDevice()
{
    qCDebug(lcThumb) << "ThumbnailReader disconnecting from camera device";
    QMutexLocker l(&m_lock);
    // After this, camera() returns null: processFile and the cache helpers refuse, and run() drops
    // the next request.
    m_camera.clear();
}

void ThumbnailReader::suspend()
{
    // startRead refuses from now on. The cancel turns a running transfer's state to Idle, so its
    // loop ends at the next stillReading check.
    m_suspended = true;
    cancelRead();
}

void ThumbnailReader::resume()
{
    m_suspended = false;
}

bool ThumbnailReader::isReading() const
{
    QMutexLocker l(&m_lock);
    return m_state == Reading;
}

void ThumbnailReader::run()
{
    qCDebug(lcThumb) << "ThumbnailReader thread started";
    // A stalled transfer is given up after this many reads without a report.
    const int maxFailures = std::max(10, zmd::scaledMs(kStallTimeoutMs) / kReadTimeoutMs);
    for (;;) {
        std::unique_lock<QMutex> l(m_lock);
        // The loop guards against spurious wakeups and also exits on the atomic kill flag.
        while (m_state != Reading && m_state != Exit && !m_killed)
            m_wake.wait(l);
        if (m_state == Exit || m_killed)
            break;
        const int index = m_selectedIndex;
        const qint64 size = m_fileSize;
        // The handle is moved out of the member so a new startRead can store its own while this
        // transfer runs.
        std::unique_ptr<usb::hid::HIDDevice> handle = std::move(m_handle);
        CameraDevice *cam = m_camera.data();
        // The lock is released before the transfer so cancelRead, kill and isReading are not
        // blocked by it.
        l.unlock();

        // Resetting to Idle stops the loop from retrying the same Reading state, for example after
        // a second wake with no new handle.
        if (!cam || cam->isDestroying() || !handle) {
            qCDebug(lcThumb) << "Camera device no longer valid or being destroyed, stopping read";
            cancelRead();
            continue;
        }
        QByteArray data;
        bool complete = false;
        {
            // Held for the whole transfer, as a polling pass or a service start holds it.
            QMutexLocker cameraLock(&cam->deviceMutex());
            // failures counts only consecutive empty reads; any report resets it.
            int failures = 0;
            // Checked before every read, so a cancel, a kill or the camera's teardown ends the
            // transfer within one 100 ms read timeout.
            auto stillReading = [&] {
                QMutexLocker sl(&m_lock);
                return m_state == Reading && !m_killed && !cam->isDestroying();
            };
            while (stillReading()) {
                QByteArray report;
                cam->hidRead(*handle, report, kReadTimeoutMs);
                // An empty report, whether from a timeout or a failed read, counts toward the
                // stall limit.
                if (report.isEmpty()) {
                    if (++failures >= maxFailures) {
                        qCWarning(lcThumb).noquote()
                            << QStringLiteral("Too many consecutive read timeouts (%1), aborting thumbnail download")
                                   .arg(failures);
                        break;
                    }
                    continue;
                }
                failures = 0;
                // A report appendDataReport does not accept is skipped, but it has already reset
                // the stall count.
                if (!thumbnailwire::appendDataReport(data, report, size))
                    continue;
                // The transfer is complete once the collected bytes reach the announced size.
                if (data.size() >= size) {
                    complete = true;
                    break;
                }
            }
            handle.reset(); // released before the lock
        }
        {
            QMutexLocker sl(&m_lock);
            // Killed during the transfer: the thread ends with no processing and no signal.
            if (m_state == Exit || m_killed)
                break;
            // Back to Idle, so the next pass sleeps until a new startRead. A transfer cancelled
            // partway is incomplete and still emits readFailed.
            m_state = Idle;
        }
        if (!complete || !processFile(index, data, cam))
            emit readFailed(index);
    }
    qCDebug(lcThumb) << "ThumbnailReader thread exiting";
    m_runEnded.store(true, std::memory_order_release);
}

bool ThumbnailReader::processFile(int index, const QByteArray &data, CameraDevice *cam)
{
    // Both the guarded pointer and the raw camera the transfer used are checked; either one ends
    // processing.
    if (!camera() || cam->isDestroying()) {
        qCDebug(lcThumb) << "Shutdown detected, skipping image processing";
        return false;
    }
    if (data.size() < thumbnailwire::kMinJpegSize) {
        qCWarning(lcThumb).noquote() << QStringLiteral("Image data too small to be valid JPEG (%1 bytes)").arg(data.size());
        return false;
    }
    if (!thumbnailwire::hasJpegMarkers(data)) {
        qCWarning(lcThumb) << "Corrupted JPEG data detected (invalid markers), skipping processing";
        return false;
    }
    // The result of caching is ignored: if the disk write fails, the image is still decoded and
    // kept in memory.
    cacheThumbnail(index, data);
    if (m_killed) {
        qCDebug(lcThumb) << "Shutdown detected during image caching, aborting";
        return false;
    }
    QImage image;
    if (!image.loadFromData(data, "JPG")) {
        qCWarning(lcThumb) << "Failed to load JPEG image data for preset" << index << "- data may be corrupted";
        return false;
    }
    setImage(index, image, data);
    qCDebug(lcThumb).noquote() << QStringLiteral("Thumbnail for preset %1 downloaded.").arg(index);
    if (!m_killed && camera())
        emit snapshotReady(index);
    return true;
}

void ThumbnailReader::setImage(int index, const QImage &image, const QByteArray &file)
{
    QMutexLocker l(&m_imagesLock);
    // index is not checked here; every caller has already validated it.
    m_thumbnails[size_t(index)] = image;
    m_files[size_t(index)] = file;
}

QString ThumbnailReader::cachePath(int index) const
{
    CameraDevice *cam = camera();
    if (!cam || !validIndex(index))
        return {};
    // The serial comes from the device: encoded, it names one folder below the base and no other.
    const QString folder = thumbnailcache::folderPath(cacheBase(), cam->serialNumber());
    // An empty folder from folderPath (no usable serial) gives an empty path, which callers treat
    // as "no cache".
    if (folder.isEmpty())
        return {};
    // Example: preset 2 maps to the folder plus "/thumbpreset_2.jpg".
    return folder + QStringLiteral("/thumbpreset_%1.jpg").arg(index);
}

bool ThumbnailReader::cacheThumbnail(int index, const QByteArray &data)
{
    if (m_killed || !camera()) {
        qCDebug(lcThumb) << "Shutting down or device invalid, skipping cache operation";
        return false;
    }
    if (data.size() < thumbnailwire::kMinJpegSize) {
        qCWarning(lcThumb).noquote() << QStringLiteral("Invalid image data provided for caching (%1 bytes)").arg(data.size());
        return false;
    }
    const QString path = cachePath(index);
    if (path.isEmpty()) {
        qCWarning(lcThumb) << "No cache location for preset" << index << "(no usable serial number)";
        return false;
    }
    if (m_killed) {
        qCDebug(lcThumb) << "Shutdown detected before file write, canceling";
        return false;
    }
    QString error;
    // The file is created with mode 0600, owner read and write only; on failure, error holds the
    // reason that gets logged.
    if (!zmd::userfiles::writeFile(path, data, 0600, &error)) {
        qCWarning(lcThumb).noquote() << "Failed to save thumbnail:" << error;
        return false;
    }
    qCDebug(lcThumb).noquote() << path + QStringLiteral(" cached.");
    return true;
}

bool ThumbnailReader::loadThumbnailFromCache(int index)
{
    if (m_killed || !camera()) {
        qCDebug(lcThumb) << "Shutting down or device invalid, skipping cache load operation";
        return false;
    }
    if (!validIndex(index)) {
        qCWarning(lcThumb) << "Requested thumbnail index out of range:" << index;
        return false;
    }
    const QString path = cachePath(index);
    // A cache file is ours, but it is still a file: bounded like a download, and not followed
    // through a link.
    const std::optional<QByteArray> data = path.isEmpty() ? std::nullopt : zmd::userfiles::readFile(path, kMaxFileSize);
    if (!data) {
        qCDebug(lcThumb).noquote() << QStringLiteral("Failed to open thumbnail from cache at: ") + path;
        return false;
    }
    QImage image;
    if (!image.loadFromData(*data, "JPG")) {
        qCWarning(lcThumb).noquote() << QStringLiteral("Failed to load thumbnail from cache at: ") + path;
        return false;
    }
    setImage(index, image, *data);
    qCDebug(lcThumb).noquote() << QStringLiteral("Thumbnail for preset %1 loaded from cache.").arg(index);
    if (!m_killed && camera())
        emit snapshotReady(index);
    return true;
}

bool ThumbnailReader::removeCachedThumbnail(int index)
{
    if (!camera()) {
        qCDebug(lcThumb) << "Camera device no longer valid";
        return false;
    }
    if (!validIndex(index)) {
        qCWarning(lcThumb) << "Requested thumbnail index out of range:" << index;
        return false;
    }
    const QString path = cachePath(index);
    // A missing file counts as removed: it returns true without clearing memory or signalling.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return true;
    if (!QFile::remove(path)) {
        qCCritical(lcThumb) << "Failed to remove image file:" << path;
        return false;
    }
    qCDebug(lcThumb).noquote() << path + QStringLiteral(" removed from cache.");
    // The in-memory copy is cleared and snapshotReady fires only after an actual file removal, so
    // listeners can show the empty preset.
    setImage(index, QImage(), QByteArray());
    emit snapshotReady(index);
    return true;
}

QImage ThumbnailReader::getThumbnail(int index) const
{
    if (!validIndex(index)) {
        qCWarning(lcThumb) << "Requested thumbnail index out of range:" << index;
        return {};
    }
    QMutexLocker l(&m_imagesLock);
    // A preset that was never loaded returns a null QImage.
    return m_thumbnails[size_t(index)];
}

QByteArray ThumbnailReader::lastFile(int index) const
{
    if (!validIndex(index))
        return {};
    QMutexLocker l(&m_imagesLock);
    // This stays empty until a download or cache load succeeds, or again after
    // removeCachedThumbnail.
    return m_files[size_t(index)];
}

// The camera's side of the preset snapshots: the file-name command on the HID worker and the
// forwarders to its thumbnail reader.

#include "devices/camera/cameradevice.h"
#include "devices/camera/thumbnailreader.h"
#include "wire/thumbnailwire.h"
#include "zorvimd/logging.h"

namespace {
// Reference to the command descriptor. Its payloadSize bounds the file name that is sent.
constexpr auto &kSetFileName = zmd::camera::cmd::SetFileName;
} // namespace

// For example, index 3 gives /mnt/app/thumb/thumb_preset_3.jpg.
QString CameraDevice::thumbnailFileName(int index)
{
    return QStringLiteral("/mnt/app/thumb/thumb_preset_%1.jpg").arg(index);
}

// Returns the file size the camera reports for the preset's snapshot, or -1 on any failure.
// *missing is cleared first and set only when the camera says the file does not exist.
qint64 CameraDevice::setDownloadFileName(int index, bool *missing)
{
    if (missing)
        *missing = false;
    const QString name = thumbnailFileName(index);
    // Latin-1 bytes are what goes on the wire, so their length is what the payload limit checks.
    const QByteArray bytes = name.toLatin1();
    if (bytes.size() > kSetFileName.payloadSize) {
        qCWarning(lcCameraThumbnails) << "Filename exceeds maximum length:" << name;
        return -1;
    }
    bool written = false;
    const QByteArray answer = command(kSetFileName, bytes, &written);
    if (!written) {
        qCWarning(lcCameraThumbnails) << "Error setting name for file download";
        return -1;
    }
    using thumbnailwire::FileNameAnswer;
    const FileNameAnswer a = thumbnailwire::parseFileNameAnswer(answer);
    switch (a.status) {
    case FileNameAnswer::Ok:
        break;
    case FileNameAnswer::Empty:
        qCWarning(lcCameraThumbnails) << "Thumbnail download: Empty response received";
        return -1;
    case FileNameAnswer::Missing:
        // A missing file also drops the reader's cached copy, so a stale thumbnail is not shown
        // for that preset.
        if (missing)
            *missing = true;
        if (m_thumbnailReader && !isDestroying())
            m_thumbnailReader->removeCachedThumbnail(index);
        qCInfo(lcCameraThumbnails).noquote()
            << QStringLiteral("Thumbnail download: Thumbnail preset file %1 not found on device").arg(name);
        return -1;
    case FileNameAnswer::Busy:
        qCWarning(lcCameraThumbnails) << "Thumbnail download: Previous transaction not completed, hint: Restart device";
        return -1;
    case FileNameAnswer::Unknown:
        qCWarning(lcCameraThumbnails).noquote()
            << QStringLiteral("Thumbnail download: Error code not supported: %1").arg(a.code);
        return -1;
    case FileNameAnswer::NoSize:
        qCWarning(lcCameraThumbnails) << "Thumbnail download: Invalid response size for file size";
        return -1;
    }
    const qint64 size = a.size;
    qCDebug(lcCameraThumbnails).noquote() << QStringLiteral("Thumbnail download: File size is %1").arg(size);
    return size;
}

// Same download without reporting whether the file was missing.
bool CameraDevice::set_thumbnailDownload_(int index)
{
    return downloadThumbnail(index, nullptr);
}

// Hands a download to the thumbnail reader. It checks that the reader is usable and not held off,
// opens the Secondary data channel, sets the file name, checks the size, then passes the channel
// handle to startRead. Every failure after the name is set cancels the reader's read.
bool CameraDevice::downloadThumbnail(int index, bool *missingOut)
{
    if (isDestroying()) {
        qCDebug(lcCameraThumbnails) << "Device is shutting down, skipping thumbnail download";
        return false;
    }
    if (!m_thumbnailReader || m_thumbnailReader->isKilled()) {
        qCWarning(lcCameraThumbnails) << "Thumbnail reader not available";
        return false;
    }
    if (m_thumbnailReader->isSuspended()) {
        qCDebug(lcCameraThumbnails) << "Thumbnail downloads are held off, skipping preset" << index;
        return false;
    }
    // The data channel is open before the command goes out: reports sent before anyone
    // listens would be lost.
    auto handle = std::make_unique<usb::hid::HIDDevice>(hidInterface(usb::hid::Secondary), m_hidController->backend());
    if (!handle->isOpen()) {
        qCWarning(lcCameraThumbnails) << "Thumbnail download: cannot open the camera's data channel";
        return false;
    }
    const qint64 size = setDownloadFileName(index, missingOut);
    // Checked before startRead, so an oversized file never starts. A -1 from a failed name is
    // below the limit and is caught by the size > 0 test below.
    if (size > ThumbnailReader::kMaxFileSize) {
        qCWarning(lcCameraThumbnails) << "Thumbnail download: refusing a file of" << size << "bytes for preset" << index
                                      << "(limit" << ThumbnailReader::kMaxFileSize << "bytes)";
        m_thumbnailReader->cancelRead();
        return false;
    }
    // Short-circuit evaluation means the handle is moved only when the size is positive. A size of
    // 0, a size of -1 or a refused startRead all fall through to the cancel.
    if (size > 0 && m_thumbnailReader->startRead(index, size, std::move(handle))) {
        qCDebug(lcCameraThumbnails) << "Thumbnail download: Succeded to set File Name";
        return true;
    }
    qCDebug(lcCameraThumbnails) << "Thumbnail download: Failed to set File Name";
    m_thumbnailReader->cancelRead();
    return false;
}

// Runs on the HID worker. The success signal carries the index, and the failure signal carries
// whether the camera said the file was missing.
void CameraDevice::set_thumbnailDownload(int index)
{
    runOnHidPool([this, index] {
        bool missing = false;
        if (downloadThumbnail(index, &missing)) {
            m_thumbnailDownload = index;
            emit thumbnailDownloadChanged(index);
        } else {
            emit thumbnailDownloadFailed(index, missing);
        }
    });
}

QImage CameraDevice::getThumbnail(int index) const
{
    return m_thumbnailReader ? m_thumbnailReader->getThumbnail(index) : QImage();
}

QByteArray CameraDevice::getThumbnailFile(int index) const
{
    return m_thumbnailReader ? m_thumbnailReader->lastFile(index) : QByteArray();
}

bool CameraDevice::loadThumbnailFromCache(int index)
{
    return m_thumbnailReader && m_thumbnailReader->loadThumbnailFromCache(index);
}

void CameraDevice::setupCameraFeatures()
{
    m_fencing = new CameraFencing(this);
    m_thumbnailReader = new ThumbnailReader(this);
    connect(m_thumbnailReader, &ThumbnailReader::snapshotReady, this, &CameraDevice::snapshotReady,
            Qt::QueuedConnection);
    // A read failure reported by the reader is passed on as a failure with missing set to false.
    connect(m_thumbnailReader, &ThumbnailReader::readFailed, this,
            [this](int index) { emit thumbnailDownloadFailed(index, false); }, Qt::QueuedConnection);
    // Queued connections deliver the reader's signals on the device object's thread.
    m_thumbnailReader->start();
}

// Face polling is stopped and its signals blocked. The reader is disconnected before it is killed
// and cancelled, so no signal it emits while stopping reaches the device.
void CameraDevice::teardownCameraFeatures()
{
    if (m_fencing) {
        m_fencing->stopFacePolling();
        m_fencing->blockSignals(true);
    }
    if (m_thumbnailReader) {
        m_thumbnailReader->disconnect();
        m_thumbnailReader->disconnectDevice();
        m_thumbnailReader->kill();
        m_thumbnailReader->cancelRead();
    }
}

void CameraDevice::releaseThumbnailReader()
{
    // After the workers: a download task on the HID worker may still use the reader.
    if (m_thumbnailReader) {
        // Waits for the reader to finish before deleting it. The pointer is cleared so the null
        // checks elsewhere see it as gone.
        m_thumbnailReader->wait();
        delete m_thumbnailReader;
        m_thumbnailReader = nullptr;
    }
}

// Each reader is checked for null separately, so a device with only one of them still suspends
// that one. Used while a firmware transfer holds the HID channel.
void CameraDevice::suspendBackgroundReads()
{
    if (m_thumbnailReader)
        m_thumbnailReader->suspend();
    if (m_fencing)
        m_fencing->suspendFacePolling();
}

void CameraDevice::resumeBackgroundReads()
{
    if (m_thumbnailReader)
        m_thumbnailReader->resume();
    if (m_fencing)
        m_fencing->resumeFacePolling();
}

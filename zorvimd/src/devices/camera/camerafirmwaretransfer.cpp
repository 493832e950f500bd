// The camera's firmware transfer over HID: start, 512-byte data reports, checksum confirm,
// install progress, and the 60 s stall watchdog. Runs on the camera's HID worker; everything
// the logical device sees is posted to its thread in order.

#include "devices/camera/cameradevice.h"
#include "devices/logicaldevice.h"
#include "firmware/pfafile.h"
#include "wire/camerafirmwarewire.h"
#include "zorvimd/logging.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QScopeGuard>
#include <QTimer>

#include <chrono>

namespace camfw = zmd::wire::camfw;

namespace {
// Stall watchdog length, passed through zmd::scaledMs when armed. resetProgressTimer restarts it
// only when the percentage changes, so it also fires when blocks keep going out but the upload
// percentage stays put for that long.
constexpr int kStallTimeoutMs = 60000;
// How long the start and confirm commands wait for their acknowledgement before command() hands
// back an empty answer.
constexpr int kCommandAckMs = 100;
// Longest wait for each install progress report, also scaled. A single empty read ends the install
// as failed, so this bounds the camera's silence between reports.
constexpr int kInstallReadMs = 20000;
// Minimum gap between two "Still at" log lines while the percentage is unchanged: 5 s in
// steady-clock nanoseconds.
constexpr qint64 kStillAtLogNs = 5'000'000'000LL;
// Divisor from fwNowNs nanoseconds to milliseconds. For example, 7,500,000,000 ns / 1,000,000
// gives 7500 ms in the logs.
constexpr qint64 kNsPerMs = 1'000'000LL;
// Data reports handed to the HID layer at once: the platform may keep them in flight together.
constexpr int kReportsPerBatch = 64;

// The last confirm on this worker was written but got no answer (set by confirmUploadComplete,
// read right after it on the same HID worker).
thread_local bool t_confirmUnanswered = false;

// Why a file is not sent at all: a FIFO would hold the worker for good, and an archive or a
// DFU image names another product. Empty when it may be sent.
QString refusalOf(const QString &path)
{
    // QFileInfo::isFile is false for a directory, a FIFO, a device node and a path that does not
    // exist, so all of them are refused here with one message.
    if (!QFileInfo(path).isFile())
        return QStringLiteral("The firmware file is not a regular file");
    // An empty string from the image check means the file passes both tests.
    return zmd::fw::foreignCameraImageReason(path);
}

// The phase a stalled transfer was in. An upload percentage says nothing about the install,
// so the phase itself decides; the percentage only tells a finished install.
QString phaseFor(bool installing, int progress, bool forState)
{
    // The install flag decides the phase. An upload at 100% still reads "Upload", an install at 40
    // reads "Install", and only an install at 100 or above reads "Complete". forState picks the
    // longer state label over the short phase name.
    if (!installing)
        return forState ? QStringLiteral("Camera: Uploading") : QStringLiteral("Upload");
    if (progress < 100)
        return forState ? QStringLiteral("Camera: Installing") : QStringLiteral("Install");
    return forState ? QStringLiteral("Camera: Done") : QStringLiteral("Complete");
}
} // namespace

// Steady clock, so wall-clock changes do not bend the intervals. m_transferStartTime,
// m_lastReportTime and m_lastProgressTime all hold values from this function and are only ever
// subtracted from each other.
qint64 CameraDevice::fwNowNs() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Does nothing when there is no logical device. Calls made from one thread run in the order they
// were made, which is what keeps progress, errors and state changes from overtaking each other.
void CameraDevice::withLogicalDevice(std::function<void(LogicalDevice *)> fn)
{
    LogicalDevice *ld = logicalDevice();
    if (!ld)
        return;
    // The QPointer becomes null if the logical device is destroyed before the queued call runs,
    // and the call is then skipped.
    QPointer<LogicalDevice> guard(ld);
    // Posted in order to the logical device's thread: its timers and connections live there.
    QMetaObject::invokeMethod(ld, [guard, fn = std::move(fn)] {
        if (guard)
            fn(guard.data());
    }, Qt::QueuedConnection);
}

// The destroying and alive checks run when the HID worker picks the task up, not when it is
// posted. A device torn down in between is still caught.
void CameraDevice::startFwUpgrade(const QString &path)
{
    runOnHidPool([this, path] {
        if (isDestroying() || !isAlive()) {
            qCWarning(lcCameraFirmware) << "Device is being destroyed, aborting firmware upgrade";
            return;
        }
        startFwUpgrade_blocking(path);
    });
}

// The component name is posted before the send is queued, so the logical device has it before any
// state or progress from the send arrives.
void CameraDevice::sendFwUpgrade()
{
    withLogicalDevice([](LogicalDevice *ld) { ld->setFwUpdateComponent(QStringLiteral("Camera")); });
    runOnHidPool([this] {
        if (isDestroying() || !isAlive()) {
            qCWarning(lcCameraFirmware) << "Device is being destroyed, aborting firmware send";
            return;
        }
        sendFwUpgrade_blocking();
    });
}

// Returns true only when the file passes the checks, fits a 32-bit size, the start command was
// written, and the camera answered with a first byte of 0. Each failure is logged and leaves the
// camera's state untouched by this call.
bool CameraDevice::startFwUpgradeImpl(const QString &path)
{
    qCInfo(lcCameraFirmware) << "Starting FW upgrade";
    // Checked before the camera hears anything (the send names the reason, see below).
    m_fwImagePath = path;
    const QString refusal = refusalOf(path);
    if (!refusal.isEmpty()) {
        qCWarning(lcCameraFirmware).noquote() << refusal;
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcCameraFirmware) << "FW upgrade file can't be opened for read.";
        return false;
    }
    // Only the size is needed here. The file is closed again and reopened by the send.
    const qint64 size = file.size();
    file.close();
    // The start payload carries the size as a quint32, so anything above 0xFFFFFFFF bytes could
    // not be described to the camera.
    if (size > qint64(0xFFFFFFFFLL)) {
        qCWarning(lcCameraFirmware) << "FW upgrade file is too large.";
        return false;
    }
    m_fwImagePath = path;
    m_fwImageSize = size;
    bool written = false;
    // The written flag separates a failed write from an unanswered command, because both leave the
    // answer empty.
    const QByteArray answer = command(camfw::kGroup, camfw::kStartRequest, camfw::startPayload(quint32(size)),
                                      camfw::kStartAck, kCommandAckMs, QStringLiteral("startFwUpgrade"), &written);
    if (!written) {
        qCWarning(lcCameraFirmware) << "Could not write the FW upgrade command.";
        return false;
    }
    if (answer.isEmpty()) {
        qCWarning(lcCameraFirmware) << "No response from startFwUpgrade command.";
        return false;
    }
    // A non-zero first byte is the camera's refusal. The whole answer is logged in hex.
    if (answer.at(0) != 0) {
        qCWarning(lcCameraFirmware) << "Failed to start FW upgrade procedure:" << toHex(answer);
        return false;
    }
    return true;
}

// The logs only note which readers exist. suspendBackgroundReads itself skips absent ones, and
// m_readersHeld records that a resume is owed.
void CameraDevice::stopReadersForTransfer()
{
    // Face polling and the thumbnail reader share the HID channel with the transfer; they stay
    // off from the accepted start until the transfer has ended.
    if (getCameraFencing())
        qCInfo(lcCameraFirmware) << "Stopping face polling for firmware update";
    if (thumbnailReader())
        qCInfo(lcCameraFirmware) << "Stopping thumbnail operations for firmware update";
    suspendBackgroundReads();
    m_readersHeld = true;
}

void CameraDevice::resumeReadersAfterTransfer()
{
    // exchange makes the resume happen at most once per hold. Both the queued task in
    // abortFwUpgrade and the send's scope guard may call this, and the second call returns here.
    if (!m_readersHeld.exchange(false))
        return;
    qCInfo(lcCameraFirmware) << "Resuming face polling and thumbnail operations after firmware update";
    resumeBackgroundReads();
}

// Clears a leftover stop so it cannot cancel this upgrade. m_fwStarted becomes true only after the
// camera accepts the start. The readers are held only then, so a refused start leaves polling
// running, and m_fwEnded is reset so that exactly one later claimFwEnd can win.
bool CameraDevice::startFwUpgrade_blocking(const QString &path)
{
    m_fwStarted = false;
    m_fwAborted = false;
    if (!startFwUpgradeImpl(path))
        return false;
    m_fwStarted = true;
    m_fwEnded = false;
    stopReadersForTransfer();
    withLogicalDevice([](LogicalDevice *ld) { ld->setFwUpgradeState(zmd::fw::UpgradeState::Pending); });

    // Size re-read only for the log lines. For example, 3,145,728 bytes prints as 3 MB.
    const qint64 size = QFileInfo(path).size();
    qCInfo(lcCameraFirmware) << "Starting upgrade to image:" << path;
    qCInfo(lcCameraFirmware).noquote() << QString(60, QLatin1Char('='));
    qCInfo(lcCameraFirmware) << "CAMERA FIRMWARE UPDATE INITIATED";
    qCInfo(lcCameraFirmware) << "Firmware file:" << path;
    qCInfo(lcCameraFirmware) << "File size:" << (double(size) / 1024 / 1024) << "MB" << "(" << size << "bytes)";
    qCInfo(lcCameraFirmware) << "Camera firmware update uses HID transfer (not DFU)";
    qCInfo(lcCameraFirmware) << "Expected phases:";
    qCInfo(lcCameraFirmware) << "  1. Upload Phase - Transfer firmware chunks over HID";
    qCInfo(lcCameraFirmware) << "  2. Install Phase - Device applies firmware with progress reporting";
    qCInfo(lcCameraFirmware) << "  3. Device Restart - Automatic reboot with new firmware";
    return true;
}

// Compare-and-swap from false to true. Of the worker, the watchdog and a user stop, only the first
// caller gets true and reports the end; every later caller gets false and must not report again.
bool CameraDevice::claimFwEnd()
{
    bool expected = false;
    return m_fwEnded.compare_exchange_strong(expected, true);
}

// Callers first win claimFwEnd. The error and the None state go out in one queued call so they
// arrive together, then the watchdog is stopped and the transfer is marked not running.
void CameraDevice::failTransfer(const QString &message)
{
    // A failed transfer leaves nothing behind: the session ends, the protection and the
    // upgrading state are lifted.
    withLogicalDevice([message](LogicalDevice *ld) {
        ld->reportFwUpgradeError(message);
        ld->setFwUpgradeState(zmd::fw::UpgradeState::None);
    });
    stopProgressTimer();
    m_fwRunning = false;
}

// Queued like every other notice, so a percentage cannot land after a state change that was posted
// later from the same thread.
void CameraDevice::emitFwProgress(int percent)
{
    withLogicalDevice([percent](LogicalDevice *ld) { emit ld->fwUpgradeProgressChanged(percent); });
}

// If no send is running yet, only flags are set: the queued send sees m_fwAborted and skips. If a
// send is running, the stop claims the end and reports it, and the worker notices m_fwEnded at its
// next batch or install read.
void CameraDevice::abortFwUpgrade()
{
    // Also cancels a send that is queued behind an accepted start.
    m_fwAborted = true;
    if (!m_fwRunning.load()) {
        // Stopped between the start and the send: no send may ever come to bring the readers
        // back. Queued behind a pending send, so that one still finds the stop.
        runOnHidPool([this] {
            // If a send started running in the meantime, its own scope guard brings the readers
            // back, so this task leaves them alone.
            if (!m_fwRunning.load())
                resumeReadersAfterTransfer();
        });
        return;
    }
    // A lost claim means the worker or the watchdog already ended and reported the transfer.
    if (!claimFwEnd())
        return;
    qCInfo(lcCameraFirmware) << "Firmware transfer stopped by user";
    failTransfer(QStringLiteral("Firmware update stopped by user"));
}

// Runs the whole transfer on the HID worker. It consumes the stop and start flags, sends the image
// in batches while tracking the checksum, confirms the checksum, then follows the camera's install
// reports until 100 or a negative value. Each failure path claims the end before reporting.
// Returns true only after a finished install.
bool CameraDevice::sendFwUpgrade_blocking()
{
    // However the transfer ends, the readers come back once this worker leaves the channel.
    const auto releaseReaders = qScopeGuard([this] { resumeReadersAfterTransfer(); });
    // Set before the early exits, so the watchdog summary and the "Still at" timing always have a
    // current base.
    const qint64 now = fwNowNs();
    m_transferStartTime = now;
    m_lastReportTime = now;
    // exchange consumes the stop, so it cancels this one send only. m_fwStarted is cleared so a
    // later send cannot reuse the cancelled start.
    if (m_fwAborted.exchange(false)) {
        m_fwStarted = false;
        qCInfo(lcCameraFirmware) << "Firmware send skipped: the update was stopped";
        return false;
    }
    // Without an accepted start there is nothing to send; the session must still end, or the
    // updater would wait for a result that never comes.
    if (!m_fwStarted.exchange(false)) {
        const QString refused = refusalOf(m_fwImagePath);
        const QString why = refused.isEmpty() ? QStringLiteral("The camera did not accept the firmware update") : refused;
        qCCritical(lcCameraFirmware).noquote() << "ERROR:" << why;
        // Cleared first so that the claim below succeeds even when an earlier transfer left
        // m_fwEnded set, and the failure is always reported.
        m_fwEnded = false;
        if (claimFwEnd())
            failTransfer(why);
        return false;
    }
    // From here abortFwUpgrade takes its claim-and-report path instead of only setting flags.
    m_fwRunning = true;
    m_fwInstalling = false;

    QFile file(m_fwImagePath);
    const qint64 size = QFileInfo(m_fwImagePath).size();
    qCInfo(lcFw) << "Upload Phase: Starting with file size" << size << "bytes - Progress monitoring active";
    qCInfo(lcCameraFirmware) << "PHASE 1: UPLOAD FIRMWARE VIA HID";
    qCInfo(lcCameraFirmware) << "Expected time: Varies by file size (HID transfer is slower than USB bulk)";
    qCInfo(lcCameraFirmware) << "What happens: Firmware sent in chunks over HID interface";
    qCInfo(lcCameraFirmware) << "Chunk size:" << camfw::kBlockSize << "bytes";
    qCInfo(lcCameraFirmware) << "Expected chunks:" << (size / camfw::kBlockSize + 1);
    qCInfo(lcCameraFirmware) << "Starting HID transfer...";

    // The session starts before the file is opened, so an open failure still ends it through
    // failTransfer.
    withLogicalDevice([](LogicalDevice *ld) { ld->startFirmwareUpgradeSession(); });

    if (!file.open(QIODevice::ReadOnly)) {
        qCCritical(lcCameraFirmware) << "ERROR: Failed to open firmware file";
        if (claimFwEnd())
            failTransfer(QStringLiteral("Failed to open firmware file"));
        return false;
    }

    withLogicalDevice([](LogicalDevice *ld) { ld->setFwUpgradeState(zmd::fw::UpgradeState::Uploading); });
    // Arms the watchdog at 0%. Only a change of percentage rearms it later.
    resetProgressTimer(0);
    // Data reports go out on the Combined interface. Install progress is read later on the Primary
    // one.
    usb::hid::HIDDevice dataDev(hidInterface(usb::hid::Combined), m_hidController->backend());

    quint64 sent = 0;
    quint8 checksum = 0;
    bool uploadOk = true;
    // Counted per block that went out: a failed write leaves sent and the checksum at the last
    // block the camera took.
    auto blockSent = [&](const QByteArray &block) {
        checksum = camfw::addToChecksum(checksum, block.constData(), int(block.size()));
        sent += camfw::kBlockSize;
        const int percent = camfw::uploadPercent(sent, quint64(size));
        const qint64 t = fwNowNs();
        // An unchanged percentage neither rearms the watchdog nor notifies anyone; it only logs
        // every 5 s. A new percentage rearms the watchdog and is posted.
        if (percent == m_lastProgress.load()) {
            if (t - m_lastReportTime.load() >= kStillAtLogNs) {
                qCInfo(lcFw).nospace() << "Progress: Still at " << m_lastProgress.load() << "% - ("
                                       << (t - m_lastProgressTime.load()) / kNsPerMs << "ms at current %)";
                m_lastReportTime = t;
            }
        } else {
            resetProgressTimer(percent);
            m_lastReportTime = t;
            qCDebug(lcFw) << "CameraDevice emitting fwUpgradeProgressChanged (UPLOAD):" << percent
                          << "% on LogicalDevice:" << id();
            emitFwProgress(percent);
        }
    };
    QList<QByteArray> blocks;
    QList<QByteArray> reports;
    // The batch loop ends on a write or read error, at end of file, or when a stop or the watchdog
    // has claimed the end. That last check runs once per batch of up to 64 reports.
    while (uploadOk && !file.atEnd()) {
        if (m_fwEnded.load())
            break;
        blocks.clear();
        reports.clear();
        while (blocks.size() < kReportsPerBatch && !file.atEnd()) {
            const QByteArray block = file.read(camfw::kBlockSize);
            // An empty read before end of file is a read error. An empty read at end of file is
            // simply the finish.
            if (block.isEmpty()) {
                uploadOk = file.atEnd();
                break;
            }
            blocks.append(block);
            reports.append(camfw::dataReport(block.constData(), int(block.size())));
        }
        // hidWriteReports returns how many reports went out. Only those blocks enter the checksum
        // and the count, and a short count fails the upload.
        const int written = reports.isEmpty() ? 0 : hidWriteReports(dataDev, reports);
        for (int i = 0; i < written; ++i)
            blockSent(blocks.at(i));
        if (written < reports.size())
            uploadOk = false;
    }
    file.close();

    // Whoever claimed the end has already reported it, so this path only clears the running flag.
    if (m_fwEnded.load()) {
        // The watchdog or a stop already ended and reported this transfer.
        qCInfo(lcCameraFirmware) << "Upload ended after" << sent << "bytes: the transfer was already ended";
        m_fwRunning = false;
        return false;
    }
    // A write or read failure. Reporting happens only if this path wins the claim; the logs are
    // written either way.
    if (!uploadOk) {
        qCCritical(lcCameraFirmware).nospace() << "Upload Phase: TIMEOUT at " << m_lastProgress.load() << "% ("
                                               << sent << " bytes sent)";
        qCCritical(lcCameraFirmware) << "Error during firmware upload.";
        if (claimFwEnd())
            failTransfer(QStringLiteral("Error during firmware upload"));
        qCCritical(lcCameraFirmware) << "FIRMWARE UPDATE FAILED - UPLOAD TIMEOUT";
        qCCritical(lcCameraFirmware).nospace() << "Upload stalled at " << m_lastProgress.load() << "%";
        qCCritical(lcCameraFirmware) << "Bytes sent:" << sent << "/" << size;
        qCCritical(lcCameraFirmware) << "Failed to send firmware chunk via HID";
        qCCritical(lcCameraFirmware) << "Possible causes:";
        qCCritical(lcCameraFirmware) << "  - HID communication failure";
        qCCritical(lcCameraFirmware) << "  - Device not responding";
        qCCritical(lcCameraFirmware) << "  - USB connection issue";
        qCCritical(lcCameraFirmware) << "Recovery: Power cycle the device and try again";
        return false;
    }

    const double seconds = double(fwNowNs() - m_transferStartTime.load()) / 1e9;
    qCInfo(lcCameraFirmware) << "Upload phase completed in" << seconds << "seconds";
    qCInfo(lcCameraFirmware) << "Total bytes sent:" << sent;
    // Below one second the rate is not logged.
    if (seconds >= 1.0)
        qCInfo(lcCameraFirmware) << "Transfer rate:" << (double(sent) / 1024 / seconds) << "KB/s";
    qCInfo(lcCameraFirmware) << "SUCCESS - All firmware chunks uploaded successfully!";
    // Resets the shown percentage to 0 before the install reports start from the beginning.
    emitFwProgress(0);

    // Opened before the confirm: the camera starts reporting install progress right after it.
    usb::hid::HIDDevice progressDev(hidInterface(usb::hid::Primary), m_hidController->backend());
    // Cleared here because confirmUploadComplete only ever sets it, and only when the command was
    // written but got no answer.
    t_confirmUnanswered = false;
    const bool confirmed = confirmUploadComplete(checksum);
    // An unanswered confirm continues into the install. Silence from the camera there ends the
    // transfer through the read time-out.
    if (!confirmed && t_confirmUnanswered) {
        // A lost answer says nothing about the image: the camera's install progress (or its
        // silence, which the install phase's read time-out reports) decides.
        qCWarning(lcCameraFirmware) << "The camera did not answer the upload's confirmation; following its install "
                                       "progress to see whether it took the image";
    } else if (!confirmed) {
        // Reached both when the confirm could not be written and when the camera answered
        // non-zero. Both are reported as a CRC mismatch with the locally computed checksum.
        const QString message =
            QStringLiteral("Firmware CRC mismatch (CRC 0x%1)").arg(checksum, 2, 16, QLatin1Char('0'));
        qCCritical(lcCameraFirmware).noquote() << message;
        if (claimFwEnd())
            failTransfer(message);
        qCCritical(lcCameraFirmware) << "FIRMWARE UPDATE FAILED - CRC MISMATCH";
        qCCritical(lcCameraFirmware).noquote()
            << QStringLiteral("Expected CRC: 0x%1").arg(checksum, 2, 16, QLatin1Char('0'));
        qCCritical(lcCameraFirmware) << "The firmware file may be corrupted or transfer had errors";
        return false;
    }

    // From here the watchdog summary names the install phase instead of the upload.
    m_fwInstalling = true;
    withLogicalDevice([](LogicalDevice *ld) { ld->setFwUpgradeState(zmd::fw::UpgradeState::Installing); });
    qCInfo(lcCameraFirmware) << "Install Phase: Starting device installation - Progress monitoring active";
    qCInfo(lcCameraFirmware) << "PHASE 2: INSTALL FIRMWARE TO FLASH";
    qCInfo(lcCameraFirmware) << "Expected time: Varies by device (typically 30-120s)";
    qCInfo(lcCameraFirmware) << "What happens: Device writes firmware to flash memory";
    qCInfo(lcCameraFirmware) << "The device will report installation progress from 0-100%";
    qCInfo(lcCameraFirmware) << "Progress is read via HID commands";
    qCInfo(lcCameraFirmware) << "Waiting for device installation progress...";
    resetProgressTimer(0);

    int progress = 0;
    // quint8 keeps 0 to 99 looping, and any value from 100 to 127 ends the loop as finished.
    // Negative values leave earlier through the break below.
    while (quint8(progress) < 100) {
        // Waits for a report starting with the progress prefix. An empty answer means nothing
        // arrived within the scaled 20 s.
        const QByteArray answer = hidWaitForAck(progressDev, camfw::progressPrefix(),
                                                zmd::scaledMs(kInstallReadMs), QStringLiteral("readUpgradeProgress"));
        // Checked after every read, so a stop or the watchdog ends the wait within one read
        // time-out.
        if (m_fwEnded.load()) {
            qCInfo(lcCameraFirmware) << "Install wait ended: the transfer was already ended";
            m_fwRunning = false;
            return false;
        }
        if (answer.isEmpty()) {
            const int last = m_lastProgress.load();
            qCWarning(lcCameraFirmware) << "No response from readUpgradeProgress command.";
            qCCritical(lcCameraFirmware).nospace() << "Install Phase: TIMEOUT at " << last << "% (device not responding)";
            qCCritical(lcCameraFirmware) << "Error during firmware install." << last;
            if (claimFwEnd())
                failTransfer(QStringLiteral("Error during firmware install"));
            qCCritical(lcCameraFirmware) << "FIRMWARE UPDATE FAILED - INSTALL TIMEOUT";
            qCCritical(lcCameraFirmware).nospace() << "Installation stalled at " << last << "%";
            qCCritical(lcCameraFirmware) << "Device not responding to progress queries";
            qCCritical(lcCameraFirmware) << "Possible causes:";
            qCCritical(lcCameraFirmware) << "  - Device encountered an error during flash write";
            qCCritical(lcCameraFirmware) << "  - Insufficient power or hardware issue";
            qCCritical(lcCameraFirmware) << "Recovery: Power cycle the device and try again";
            return false;
        }
        // The first byte is read as signed. For example, 0x40 gives 64 and 0xFF gives -1, which
        // ends the install as done.
        progress = int(qint8(answer.at(0)));
        if (progress < 0)
            break; // the camera ends its report stream with a negative value: done
        const qint64 t = fwNowNs();
        if (progress == m_lastProgress.load()) {
            if (t - m_lastReportTime.load() >= kStillAtLogNs) {
                qCInfo(lcFw).nospace() << "Progress: Still at " << m_lastProgress.load() << "% - ("
                                       << (t - m_lastProgressTime.load()) / kNsPerMs << "ms at current %)";
                m_lastReportTime = t;
            }
        } else {
            resetProgressTimer(progress);
            m_lastReportTime = t;
            qCDebug(lcFw) << "CameraDevice emitting fwUpgradeProgressChanged (INSTALL):" << progress
                          << "% on LogicalDevice:" << id();
            emitFwProgress(progress);
        }
    }

    // Losing the claim here means a stop or the watchdog already reported the end. Success is then
    // not reported.
    if (!claimFwEnd()) {
        m_fwRunning = false;
        return false;
    }
    stopProgressTimer();
    const qint64 totalMs = (fwNowNs() - m_transferStartTime.load()) / kNsPerMs;
    qCInfo(lcCameraFirmware) << "Firmware update completed successfully in" << totalMs << "ms";
    qCInfo(lcCameraFirmware) << "PHASE 3: FIRMWARE UPDATE COMPLETE";
    qCInfo(lcCameraFirmware) << "Installation completed at 100%";
    qCInfo(lcCameraFirmware) << "Total update time:" << (double(totalMs) / 1000) << "seconds";
    qCInfo(lcCameraFirmware) << "Device will now restart automatically";
    qCInfo(lcCameraFirmware) << "Expected device state:";
    qCInfo(lcCameraFirmware) << "  - Device reboots with new firmware";
    qCInfo(lcCameraFirmware) << "  - Device will reconnect to ZVX automatically";
    qCInfo(lcCameraFirmware) << "  - New firmware version will be visible in device info";
    qCInfo(lcCameraFirmware) << "NOTE: Device reconnection is handled by device management subsystem";
    qCInfo(lcCameraFirmware) << "      Enable 'Device Management Logging' to see reconnection details";
    qCInfo(lcCameraFirmware) << "Camera firmware update completed successfully!";
    m_fwRunning = false;
    // Success is posted last, after every progress value, so Done and fwUpgradeCompleted are the
    // final notices of the transfer.
    emit deviceWillRestart(false);
    withLogicalDevice([](LogicalDevice *ld) {
        ld->setFwUpgradeState(zmd::fw::UpgradeState::Done);
        emit ld->fwUpgradeCompleted();
    });
    return true;
}

// Returns true only when the confirm was written and the camera's first byte is 0. A failed write
// returns false without setting t_confirmUnanswered, which the caller uses to tell the write
// failure apart from a lost answer.
bool CameraDevice::confirmUploadComplete(quint8 checksum)
{
    qCInfo(lcCameraFirmware).noquote()
        << QStringLiteral("Confirming upload complete with CRC: 0x%1").arg(checksum, 2, 16, QLatin1Char('0'));
    bool written = false;
    const QByteArray answer = command(camfw::kGroup, camfw::kConfirmRequest, camfw::confirmPayload(checksum),
                                      camfw::kConfirmAck, kCommandAckMs, QStringLiteral("reportUploadComplete"),
                                      &written);
    if (!written)
        return false;
    if (answer.isEmpty()) {
        qCWarning(lcCameraFirmware) << "No response from reportUploadComplete command.";
        t_confirmUnanswered = true;
        return false;
    }
    if (answer.at(0) != 0) {
        // With a zero checksum the camera's refusal is logged as an abort rather than a failure.
        if (checksum == 0)
            qCWarning(lcCameraFirmware) << "FW upgrade procedure aborted.";
        else
            qCWarning(lcCameraFirmware) << "Failed to complete FW upgrade procedure:" << toHex(answer);
        return false;
    }
    return true;
}

// The percentage and its time are stored at once on the calling thread. The timer is created and
// started on the device object's thread through the queued call. Because it is single-shot, each
// call restarts the full 60 s (scaled).
void CameraDevice::resetProgressTimer(int progress)
{
    m_lastProgress = progress;
    m_lastProgressTime = fwNowNs();
    QMetaObject::invokeMethod(this, [this] {
        if (!m_progressTimer) {
            m_progressTimer = new QTimer(this);
            m_progressTimer->setSingleShot(true);
            connect(m_progressTimer, &QTimer::timeout, this, &CameraDevice::onFwProgressTimeout);
        }
        // A rearm that arrives after the transfer ended must not start a new watchdog.
        if (m_fwEnded.load())
            return;
        m_progressTimer->start(zmd::scaledMs(kStallTimeoutMs));
    }, Qt::QueuedConnection);
    qCInfo(lcFw) << "Progress Timer: Started/Reset - Progress:" << progress << "% - Timeout set to 60 seconds";
}

// Queued like the rearms, so a stop posted after them from the same thread also runs after them.
void CameraDevice::stopProgressTimer()
{
    QMetaObject::invokeMethod(this, [this] {
        if (m_progressTimer)
            m_progressTimer->stop();
    }, Qt::QueuedConnection);
    qCInfo(lcFw) << "Progress Timer: Stopped - Update completed successfully";
}

// Runs on the device object's thread. It does not stop the worker directly: it claims the end,
// logs a summary, and posts the error and the None state. The worker sees m_fwEnded at its next
// batch or read.
void CameraDevice::onFwProgressTimeout()
{
    if (!claimFwEnd())
        return; // the transfer ended on the worker while the expiry was queued
    const int last = m_lastProgress.load();
    const qint64 now = fwNowNs();
    LogicalDevice *ld = logicalDevice();
    qCWarning(lcFw) << "Progress Timer: TIMEOUT - No progress change for 60 seconds";
    qCWarning(lcFw).nospace() << "Last progress: " << last << "%";
    // Without a logical device the state and phase are logged as None and Unknown instead of being
    // derived.
    qCWarning(lcFw).noquote() << "Current state:" << (ld ? phaseFor(m_fwInstalling.load(), last, true) : QStringLiteral("None"));
    qCWarning(lcFw) << "=== FIRMWARE UPDATE TIMEOUT SUMMARY ===";
    qCWarning(lcFw).noquote() << "Device:" << id();
    qCWarning(lcFw).noquote() << "Update Phase:" << (ld ? phaseFor(m_fwInstalling.load(), last, false) : QStringLiteral("Unknown"));
    qCWarning(lcFw).nospace() << "Progress Stuck At: " << last << "%";
    qCWarning(lcFw).nospace() << "Time Since Last Progress: " << (now - m_lastProgressTime.load()) / kNsPerMs << "ms";
    qCWarning(lcFw).nospace() << "Total Update Duration: " << (now - m_transferStartTime.load()) / kNsPerMs << "ms";
    if (m_fwImageSize.load() >= 0)
        qCWarning(lcFw) << "File Size:" << m_fwImageSize.load() << "bytes";
    qCWarning(lcFw) << "=== END TIMEOUT SUMMARY ===";
    // Queued behind whatever the worker posted before it stalled, so that nothing older
    // lands after the end.
    withLogicalDevice([](LogicalDevice *l) {
        l->reportFwUpgradeError(QStringLiteral("Firmware update stalled. Please try again."));
        l->setFwUpgradeState(zmd::fw::UpgradeState::None);
    });
    // The single-shot timer has already fired, so this stop only matters if a rearm restarted it
    // in the meantime.
    if (m_progressTimer)
        m_progressTimer->stop();
    m_fwRunning = false;
}

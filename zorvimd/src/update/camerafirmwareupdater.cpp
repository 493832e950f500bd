/*
 * Runs one camera firmware update as a chain of steps on this object's thread: startUpdate checks
 * the device, extract inspects the file on the thread pool, onInspected picks the image, prepare
 * checks it, and transfer and send hand it to the camera until complete or fail ends the run. Each
 * step is scheduled through later(), which drops the call once the run has ended or a newer one
 * has begun, because m_run grows at every start and finish. m_mutex guards m_bundle and
 * m_transferConnections. Progress reads 20 after prepare, 20 to 90 during the transfer and 100 at
 * the end.
 */
#include "zorvimd/camerafirmwareupdater.h"

#include "devices/camera/cameradevice.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"

#include "firmware/pfafile.h"

#include "base/pooltask.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>

namespace {
// kStepDelayMs is the pause between phases; kSendDelayMs is the pause between startFwUpgrade and
// sendFwUpgrade. Both go through zmd::scaledMs in later().
constexpr int kStepDelayMs = 500;
constexpr int kSendDelayMs = 100;

// Product ids that mark a T3, as lower-case hex. Callers lower-case their input first, so "407A"
// matches.
const QStringList &t3Pids()
{
    static const QStringList pids{QStringLiteral("4074"), QStringLiteral("4075"), QStringLiteral("4076"),
                                  QStringLiteral("4077"), QStringLiteral("4079"), QStringLiteral("407a")};
    return pids;
}

// Whole kilobytes are truncated, e.g. 2500 bytes gives "Size: 2 KB (2500 bytes)".
QString sizeText(qint64 bytes)
{
    return QStringLiteral("Size: %1 KB (%2 bytes)").arg(bytes / 1024).arg(bytes);
}
} // namespace

// Any pid not in the list, the empty one included, counts as a T2.
QString CameraFirmwareUpdater::modelName(const QString &pid)
{
    return t3Pids().contains(pid.toLower()) ? QStringLiteral("T3") : QStringLiteral("T2");
}

// Metadata key in a bundle that names the camera image for this model.
QString CameraFirmwareUpdater::cameraImageKey(const QString &pid)
{
    return t3Pids().contains(pid.toLower()) ? QStringLiteral("CAMERAIMAGE_T3") : QStringLiteral("CAMERAIMAGE");
}

// Maps camera progress 0..100 onto 20..90, e.g. 50 gives 20 + 35 = 55. Values below 0 clamp to 20
// and values above 100 clamp to 90, which leaves 100 for complete().
int CameraFirmwareUpdater::overallProgress(int cameraProgress)
{
    return 20 + qBound(0, cameraProgress, 100) * 70 / 100;
}

CameraFirmwareUpdater::CameraFirmwareUpdater(DeviceController *controller, QObject *parent)
    : QObject(parent), m_controller(controller)
{
}

// Drops the controller connections of a transfer that is still running when the updater goes away.
CameraFirmwareUpdater::~CameraFirmwareUpdater()
{
    for (const auto &c : std::as_const(m_transferConnections))
        disconnect(c);
}

// The timestamp goes only to the signal; the debug line carries the level and the message.
void CameraFirmwareUpdater::log(const QString &level, const QString &message)
{
    const QString ts = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    qCDebug(lcCameraFirmware).noquote() << QStringLiteral("[%1] %2").arg(level, message);
    emit logMessage(ts, level, message);
}

void CameraFirmwareUpdater::setPhase(Phase phase, const QString &status)
{
    m_phase = phase;
    emit phaseChanged(phase, status);
}

// Ends a run under the mutex. It disconnects the transfer handlers and releases this object's
// reference to the bundle, together with the extracted directory the bundle owns. Raising m_run
// makes pending later() callbacks and pool results of this run stale.
void CameraFirmwareUpdater::finishRun()
{
    QMutexLocker l(&m_mutex);
    for (const auto &c : std::as_const(m_transferConnections))
        disconnect(c);
    m_transferConnections.clear();
    m_bundle.reset();
    m_running = false;
    ++m_run;
}

// Does nothing when no run is active, so a second error or an error after completion emits
// nothing. finishRun comes before the signals, so a slot that starts a new update sees m_running
// false.
void CameraFirmwareUpdater::fail(const QString &message)
{
    if (!m_running)
        return;
    log(QStringLiteral("ERROR"), message);
    finishRun();
    setPhase(Failed, message);
    emit updateFailed(message, Failed);
}

// The timer takes this as its context, so it is dropped if the updater is destroyed. The captured
// run number stops stale calls. For example, a call queued in run 3 does nothing once a stop
// (m_run 4) and a new start (m_run 5) have happened.
void CameraFirmwareUpdater::later(int ms, void (CameraFirmwareUpdater::*fn)())
{
    const quint64 run = m_run;
    QTimer::singleShot(zmd::scaledMs(ms), this, [this, run, fn] {
        if (m_running && run == m_run)
            (this->*fn)();
    });
}

void CameraFirmwareUpdater::startUpdate(const QString &firmwarePath, const QString &deviceId)
{
    if (m_running) {
        log(QStringLiteral("ERROR"), QStringLiteral("Camera update already in progress"));
        return;
    }
    // Must be set before any check below, because fail() does nothing while m_running is false.
    m_running = true;
    ++m_run;
    m_sourcePath = firmwarePath;
    m_firmwarePath.clear();
    m_targetId = deviceId;
    m_componentId = deviceId;
    m_lastProgress = 0;
    m_totalTimer.start();
    log(QStringLiteral("INFO"), QStringLiteral("=== CAMERA FIRMWARE UPDATE STARTED ==="));
    log(QStringLiteral("INFO"), QStringLiteral("Firmware file: %1").arg(QFileInfo(firmwarePath).fileName()));
    log(QStringLiteral("INFO"), QStringLiteral("Target device: %1").arg(deviceId));

    if (!m_controller) {
        fail(QStringLiteral("Device controller not available"));
        return;
    }
    const QVariantMap details = m_controller->getVolatileDetails(deviceId);
    const QStringList caps = details.value(QStringLiteral("caps")).toStringList();
    // A device counts as a bar when its caps list holds both "uac" and "uvc".
    m_barCamera = caps.contains(QStringLiteral("uac")) && caps.contains(QStringLiteral("uvc"));
    m_vidPid = details.value(QStringLiteral("vid_pid")).toString();
    if (m_barCamera) {
        log(QStringLiteral("WARN"),
            QStringLiteral("Detected bar device - will extract camera firmware and update camera component only"));
        // The bar's camera is a member of the bar's logical device: its transfer is addressed,
        // and its signals arrive, under the bar's logical identifier. "attached_id" names the
        // camera's USB function and only documents which camera that is.
        const QString attached = details.value(QStringLiteral("attached_id")).toString();
        if (attached.isEmpty())
            log(QStringLiteral("WARN"),
                QStringLiteral("Camera component ID not found in attached_id, using bar logical device ID"));
        else
            log(QStringLiteral("INFO"), QStringLiteral("Camera component ID: %1").arg(attached));
    }
    // m_componentId is the given deviceId for a bar and for a standalone camera alike.
    CameraDevice *camera = m_controller->getCameraDevice(m_componentId);
    if (!camera) {
        fail(QStringLiteral("Could not access camera device"));
        return;
    }
    log(QStringLiteral("INFO"), QStringLiteral("Current camera firmware version: %1").arg(camera->getFirmwareVersion()));
    const QString minor = camera->getMinorFirmwareVersion();
    if (!minor.isEmpty())
        log(QStringLiteral("INFO"), QStringLiteral("Extended firmware version: %1").arg(minor));
    // Even with a 0 ms delay, extract runs from the event loop after startUpdate returns, and a
    // stop before then cancels it.
    later(0, &CameraFirmwareUpdater::extract);
}

void CameraFirmwareUpdater::extract()
{
    setPhase(Extracting, QStringLiteral("Extracting firmware..."));
    log(QStringLiteral("INFO"), QStringLiteral("PHASE 1: EXTRACT FIRMWARE"));
    // The extension check ignores case, so "X.PFA" is treated as a bundle.
    const QString lower = m_sourcePath.toLower();
    const bool bundle = lower.endsWith(QLatin1String(".pfa"));
    if (!bundle && !lower.endsWith(QLatin1String(".bin"))) {
        fail(QStringLiteral("Unsupported file format (must be .pfa or .bin)"));
        return;
    }
    // A FIFO or a device node would hold its reader for good.
    const QFileInfo info(m_sourcePath);
    // A path that does not exist passes here. A bundle then fails validation, and a .bin reaches
    // prepare(), which reports the missing file.
    if (info.exists() && !info.isFile()) {
        fail(QStringLiteral("The firmware file %1 is not a regular file; give the path of a firmware file")
                 .arg(m_sourcePath));
        return;
    }
    if (bundle)
        log(QStringLiteral("INFO"), QStringLiteral("Extracting camera firmware from PFA..."));
    // Unpacking, hashing and even reading a large file must not hold up this thread: the file
    // is looked at on the pool and the answer comes back here.
    const quint64 run = m_run;
    // The promise is shared with the pool task so it outlives this call. The watcher is owned by
    // this object and deletes itself once it reports.
    auto promise = std::make_shared<QPromise<Inspected>>();
    auto *watcher = new QFutureWatcher<Inspected>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, run] {
        watcher->deleteLater();
        const auto results = watcher->future().results();
        // results stays empty only if the task never added a result.
        if (!m_running || run != m_run || results.isEmpty())
            return; // stopped meanwhile; an unpacked bundle goes with the result
        onInspected(results.first());
    });
    watcher->setFuture(promise->future());
    const QString path = m_sourcePath;
    // The task captures copies and the promise, never this, so it may finish after a stop or after
    // the updater is gone.
    zmd::startOnPool(*QThreadPool::globalInstance(), [promise, path, bundle] {
        promise->start();
        Inspected r;
        if (bundle) {
            // Constructing the PfaFile unpacks the archive and blocks this pool thread. isValid()
            // then checks the digests and fills the verified set that verifiedFileForKey reads.
            r.bundle = std::make_shared<zmd::fw::PfaFile>(path);
            r.valid = r.bundle->isValid();
            r.error = r.bundle->errorString();
        } else if (QFileInfo(path).isFile()) {
            r.valid = true;
            r.foreign = zmd::fw::foreignCameraImageReason(path);
        }
        promise->addResult(r);
        promise->finish();
    });
}

void CameraFirmwareUpdater::onInspected(const Inspected &r)
{
    // r.valid is not checked for a direct file; a missing file is caught in prepare().
    if (!r.bundle) {
        log(QStringLiteral("INFO"), QStringLiteral("Using direct firmware file"));
        log(QStringLiteral("INFO"), QStringLiteral("File: %1").arg(m_sourcePath));
        log(QStringLiteral("INFO"), sizeText(QFileInfo(m_sourcePath).size()));
        // Nothing in a camera image names its product; a bundle or a DFU image does, and is refused.
        if (!r.foreign.isEmpty()) {
            fail(r.foreign);
            return;
        }
        m_firmwarePath = m_sourcePath;
        later(kStepDelayMs, &CameraFirmwareUpdater::prepare);
        return;
    }
    if (!r.valid) {
        // errorString is empty when unpacking worked but the manifest checks failed, hence the
        // plain message.
        fail(r.error.isEmpty() ? QStringLiteral("Invalid PFA file") : QStringLiteral("Invalid PFA file (%1)").arg(r.error));
        return;
    }
    // A bundle's camera images are a bar's camera halves: a standalone camera never takes one.
    if (!m_barCamera) {
        fail(QStringLiteral("A firmware bundle (.pfa) holds a bar's firmware and is not for a standalone camera; "
                            "use the camera's .bin firmware file"));
        return;
    }
    // Without its product id the bar's model is unknown, and the bundle's default image would be
    // another model's.
    const QString pid = m_vidPid.section(QLatin1Char(':'), 1, 1);
    if (pid.isEmpty()) {
        fail(QStringLiteral("Cannot tell which bar this is (its USB product id is unknown); nothing was sent"));
        return;
    }
    log(QStringLiteral("INFO"), QStringLiteral("Device VID:PID: %1 (PID: %2)").arg(m_vidPid, pid));
    log(QStringLiteral("INFO"), QStringLiteral("Detected model: %1").arg(modelName(pid)));
    // Only an image the manifest lists and whose digest matched is ever handed on.
    const QString image = r.bundle->verifiedFileForKey(cameraImageKey(pid));
    if (image.isEmpty()) {
        fail(QStringLiteral("No camera firmware found in PFA for this device model"));
        return;
    }
    {
        // Holding the bundle keeps the extracted image on disk for the transfer; finishRun
        // releases it.
        QMutexLocker l(&m_mutex);
        m_bundle = r.bundle;
    }
    m_firmwarePath = image;
    log(QStringLiteral("SUCCESS"), QStringLiteral("Camera firmware extracted"));
    log(QStringLiteral("INFO"), QStringLiteral("File: %1").arg(QFileInfo(image).fileName()));
    log(QStringLiteral("INFO"), sizeText(QFileInfo(image).size()));
    later(kStepDelayMs, &CameraFirmwareUpdater::prepare);
}

void CameraFirmwareUpdater::prepare()
{
    setPhase(Preparing, QStringLiteral("Preparing device for update..."));
    log(QStringLiteral("INFO"), QStringLiteral("PHASE 2: PREPARE DEVICE"));
    log(QStringLiteral("INFO"), QStringLiteral("Validating firmware compatibility..."));
    // Checked again because the file may have changed during the delay.
    const QFileInfo info(m_firmwarePath);
    QString problem;
    if (!info.exists())
        problem = QStringLiteral("Firmware file does not exist");
    else if (info.size() == 0)
        problem = QStringLiteral("Firmware file is empty");
    if (!problem.isEmpty()) {
        log(QStringLiteral("ERROR"), problem);
        log(QStringLiteral("ERROR"), QStringLiteral("Firmware validation failed"));
        fail(problem);
        return;
    }
    log(QStringLiteral("SUCCESS"), QStringLiteral("Firmware validated"));
    // 20 equals overallProgress(0), so the bar does not jump back when the transfer starts.
    emit progressChanged(20);
    later(kStepDelayMs, &CameraFirmwareUpdater::transfer);
}

void CameraFirmwareUpdater::transfer()
{
    setPhase(Transferring, QStringLiteral("Transferring firmware to device..."));
    log(QStringLiteral("INFO"), QStringLiteral("PHASE 3: TRANSFER FIRMWARE"));
    log(QStringLiteral("INFO"), QStringLiteral("Starting HID firmware transfer..."));
    // Started before the checks, so a failure here still leaves a time for complete() to read.
    m_transferTimer.start();
    if (!m_controller) {
        fail(QStringLiteral("Device controller not available"));
        return;
    }
    CameraDevice *camera = m_controller->getCameraDevice(m_componentId);
    if (!camera) {
        fail(QStringLiteral("Could not access camera device"));
        return;
    }
    const QString id = m_componentId;
    DeviceController *c = m_controller.data();
    // Queued delivery runs the handlers on this thread after the controller's emit returns.
    const auto q = Qt::QueuedConnection;
    QList<QMetaObject::Connection> conns;
    // The controller reports for every device, so each handler filters on this run's id. A
    // progress value that repeats is logged again when it is a nonzero multiple of 10.
    conns << connect(c, &DeviceController::fwUpgradeProgressChanged, this, [this, id](const QString &from, int p) {
        if (from != id)
            return;
        emit progressChanged(overallProgress(p));
        m_lastProgress = p;
        if (p > 0 && p % 10 == 0)
            log(QStringLiteral("INFO"), QStringLiteral("Transfer progress: %1%").arg(p));
    }, q);
    conns << connect(c, &DeviceController::fwUpdateComponentChanged, this,
                     [this, id](const QString &from, const QString &component) {
                         if (from == id)
                             log(QStringLiteral("INFO"), QStringLiteral("Updating component: %1").arg(component));
                     }, q);
    conns << connect(c, &DeviceController::fwUpgradeCompleted, this, [this, id](const QString &from) {
        if (from == id)
            complete();
    }, q);
    conns << connect(c, &DeviceController::fwUpgradeErrorOccured, this, [this, id](const QString &from) {
        if (from == id)
            fail(QStringLiteral("Firmware transfer failed"));
    }, q);
    // A camera that leaves during the transfer sends nothing more: its update has failed.
    conns << connect(c, &DeviceController::deviceRemoved, this, [this, id](const QString &from, const QString &) {
        if (from == id)
            fail(QStringLiteral("Could not access camera device"));
    }, q);
    {
        QMutexLocker l(&m_mutex);
        // Stored under the mutex so that stopUpdate and finishRun can disconnect them.
        m_transferConnections = conns;
    }
    // The handlers are connected before the upgrade starts, so no early signal is lost. A stop
    // before the send delay ends cancels send() through later().
    camera->startFwUpgrade(m_firmwarePath);
    later(kSendDelayMs, &CameraFirmwareUpdater::send);
}

void CameraFirmwareUpdater::send()
{
    log(QStringLiteral("INFO"), QStringLiteral("Initiating firmware transfer..."));
    // Looked up again because the camera may have gone during the delay.
    CameraDevice *camera = m_controller ? m_controller->getCameraDevice(m_componentId) : nullptr;
    if (!camera) {
        fail(QStringLiteral("Could not access camera device"));
        return;
    }
    camera->sendFwUpgrade();
}

void CameraFirmwareUpdater::complete()
{
    // Ignores a completion signal that arrives after a stop or a failure.
    if (!m_running)
        return;
    const qint64 transferS = m_transferTimer.elapsed() / 1000;
    // Whole seconds, e.g. 125 gives "125s (2m 5s)".
    const int total = int(m_totalTimer.elapsed() / 1000);
    log(QStringLiteral("SUCCESS"), QStringLiteral("Firmware transfer complete in %1s").arg(transferS));
    log(QStringLiteral("SUCCESS"), QStringLiteral("CAMERA FIRMWARE UPDATE COMPLETE"));
    log(QStringLiteral("INFO"), QStringLiteral("Total time: %1s (%2m %3s)").arg(total).arg(total / 60).arg(total % 60));
    log(QStringLiteral("SUCCESS"), QStringLiteral("Camera updated successfully!"));
    // finishRun comes before the signals, so listeners already see a stopped updater.
    finishRun();
    setPhase(Complete, QStringLiteral("Update completed successfully!"));
    emit progressChanged(100);
    emit updateComplete(total);
}

void CameraFirmwareUpdater::stopUpdate()
{
    // A stop emits neither updateFailed nor a Failed phase; it ends in Idle.
    if (!m_running)
        return;
    log(QStringLiteral("INFO"), QStringLiteral("Camera update stopped by user"));
    {
        QMutexLocker l(&m_mutex);
        // Disconnected before the abort, so no error the abort may raise reaches fail().
        for (const auto &c : std::as_const(m_transferConnections))
            disconnect(c);
        m_transferConnections.clear();
    }
    // The camera's transfer ends too: left running it would keep the device busy and
    // protected with nobody waiting for it.
    if (m_controller && !m_componentId.isEmpty())
        m_controller->abortFwUpgrade(m_componentId, QStringLiteral("Firmware update stopped by user"));
    finishRun();
    setPhase(Idle, QStringLiteral("Stopped"));
}

/*
 * Runs a bar's firmware update synchronously from a PFA bundle. It checks the bundle, optionally
 * flashes the camera half through a hook, then sends the bar into its DFU bootloader, waits for it
 * by polling "dfu-util -l", pins the transfer to that one bootloader and relays dfu-util's
 * progress through the hooks. Each failure path calls reportError once and returns. A successful
 * transfer ends in the Blackboxed state, and Done is set later through hooks.later, once the bar
 * has had time to apply the image. Every link to the device model goes through the BarDfuHooks
 * functions.
 */
#include "firmware/bardfu.h"

#include "firmware/pfafile.h"
#include "zorvimd/logging.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <optional>

using zmd::fw::DfuListEntry;
using zmd::fw::DfuUtil;
using zmd::fw::PfaFile;
using State = zmd::fw::UpgradeState;

namespace fwupdate {

namespace {
const QString kAudio = QStringLiteral("Audio");
// The bootloader's "vid:pid" text, built from the shared constants; it is used for dfu-util's -d
// option and in log and error texts.
const QString kBootloaderId = QStringLiteral("%1:%2").arg(QLatin1String(zmd::fw::kDfuBootloaderVid),
                                                           QLatin1String(zmd::fw::kDfuBootloaderPid));

struct Listing {
    bool ok = false;
    QString text;
    QList<DfuListEntry> bootloaders;
};

// Runs "dfu-util -l" once. On timeout the process is killed and an empty, not-ok listing is
// returned. Otherwise text and bootloaders are filled even when the exit is not clean, and ok
// records whether it was.
Listing listDfu(const QString &program)
{
    Listing out;
    QProcess p;
    p.setProcessEnvironment(DfuUtil::environment());
    p.start(program, {QStringLiteral("-l")});
    if (!p.waitForFinished(zmd::scaledMs(kDfuListTimeoutMs))) {
        p.kill();
        // Reaps the killed process before the QProcess goes out of scope.
        p.waitForFinished(1000);
        return out;
    }
    out.text = QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
    out.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    out.bootloaders = DfuUtil::bootloaders(DfuUtil::parseListing(out.text));
    return out;
}
} // namespace

QString barModelText(const QString &secondaryName)
{
    // Only the first digit run counts: "Cam 12 v3" gives "T12", and a name without digits gives an
    // empty model.
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    const auto m = digits.match(secondaryName);
    return m.hasMatch() ? QStringLiteral("T") + m.captured(0) : QString();
}

void runBarDfuUpdate(const BarDfuJob &job, const BarDfuHooks &hooks)
{
    hooks.setState(State::VerifyingArchive);
    PfaFile pfa(job.bundlePath);
    if (!pfa.isValid()) {
        qCCritical(lcBar) << "Invalid PFA file:" << job.bundlePath;
        hooks.reportError(QStringLiteral("Invalid PFA file"));
        return;
    }
    // PID "4060" marks a T1, which skips both the camera step and the model check below.
    const bool t1 = job.pid == QLatin1String("4060");
    if (t1)
        qCInfo(lcBar).nospace() << "T1 device detected (PID:" << job.pid << ") - skipping camera firmware update";
    const QString model = barModelText(job.secondaryName);
    // Stops before anything is sent to the device when the camera half's model can't be read,
    // since the choice of camera image depends on it.
    if (job.hasSecondary && model.isEmpty() && !t1) {
        qCCritical(lcBar) << "Couldn't determine the secondary device model.";
        hooks.reportError(QStringLiteral("Couldn't determine the device model."));
        return;
    }
    // Only an image the manifest lists and whose digest matched.
    const QString cameraImage =
        pfa.verifiedFileForKey(model == QLatin1String("T3") ? QStringLiteral("CAMERAIMAGE_T3") : QStringLiteral("CAMERAIMAGE"));
    // isValid succeeded, so pfa.image() names a file whose checksum matched, and the verified path
    // is non-empty.
    const QString barImage = pfa.verifiedFilePath(pfa.image());

    // The session starts only after the bundle has passed its checks, so an invalid bundle never
    // opens one.
    hooks.startSession();

    // A bundle without a verified camera image skips the camera step silently and goes on to the
    // audio update.
    if (job.hasSecondary && !cameraImage.isEmpty() && !t1) {
        hooks.setComponent(QStringLiteral("Camera"));
        if (!hooks.updateCamera(cameraImage)) {
            // The bar itself has not been touched.
            qCCritical(lcBar) << "Couldn't complete camera upgrade.";
            hooks.reportError(QStringLiteral("Couldn't complete camera upgrade. Please try again."));
            return;
        }
        qCInfo(lcBar) << "Camera firmware uploaded, waiting for device stabilization...";
        // Pause between the camera upload and the command that sends the bar into DFU.
        QThread::msleep(zmd::scaledMs(kBarCameraPauseMs));
        qCInfo(lcBar) << "Device stabilized, starting audio firmware update";
    } else if (t1) {
        qCInfo(lcBar) << "Starting audio firmware update for T1 device";
    }

    // Checked before the bar is sent into its bootloader, where it would otherwise be stranded.
    const QString program = DfuUtil::program();
    if (program.isEmpty()) {
        qCCritical(lcAudioFirmware) << "The dfu-util executable is missing.";
        hooks.reportError(QStringLiteral("The dfu-util executable is missing."));
        return;
    }
    // A bootloader seen before the bar is told to enter DFU must be a different device. With an
    // empty pin any such bootloader blocks the update, since the pin could not tell it apart from
    // this bar's.
    const Listing before = listDfu(program);
    for (const DfuListEntry &e : before.bootloaders) {
        if (job.pin.isEmpty() || job.pin.matches(e)) {
            qCCritical(lcAudioFirmware).noquote() << "A device answering" << kBootloaderId << "is already attached (path" << e.path
                                                  << "serial" << e.serial << ") and cannot be told apart from this bar's bootloader ("
                                                  << job.pin.describe() << ")";
            hooks.reportError(QStringLiteral("Another DFU device (3f5b:4061) is attached. Disconnect it and try again."));
            return;
        }
    }

    hooks.setComponent(kAudio);
    hooks.setState(State::StartingDFUMode);
    // Called before the DFU command, so the receiver expects the device to drop off the bus.
    hooks.deviceWillRestart();
    qCInfo(lcAudioFirmware) << "Starting DFU mode";
    if (!hooks.startDfuMode()) {
        qCWarning(lcAudioFirmware) << "Couldn't signal the device to enter DFU mode.";
        hooks.reportError(QStringLiteral("Couldn't signal the device to enter DFU mode\nPlease power cycle the device."));
        return;
    }

    // Wait for this bar's bootloader.
    const QString wanted = QStringLiteral("[%1]").arg(kBootloaderId);
    QElapsedTimer waited;
    waited.start();
    int polls = 0;
    std::optional<DfuListEntry> bootloader;
    // Each poll runs a full listing, which can itself take up to kDfuListTimeoutMs, so the real
    // wait can exceed kBootloaderWaitMs by one listing.
    while (!bootloader) {
        ++polls;
        const Listing now = listDfu(program);
        // Only a listing with a clean exit that shows the bootloader id is searched; the pin then
        // narrows the entries to this bar's.
        if (now.ok && now.text.contains(wanted)) {
            QList<DfuListEntry> ours;
            for (const DfuListEntry &e : now.bootloaders)
                if (job.pin.isEmpty() || job.pin.matches(e))
                    ours.append(e);
            // Two matching bootloaders would leave the transfer target ambiguous, so the update
            // stops rather than pick one.
            if (ours.size() > 1) {
                qCCritical(lcAudioFirmware) << "More than one DFU device matches" << job.pin.describe();
                hooks.reportError(QStringLiteral("More than one DFU device matches this bar.\nPlease disconnect the others and power cycle the device."));
                return;
            }
            if (ours.size() == 1)
                bootloader = ours.first();
        }
        if (bootloader)
            break;
        // The deadline is checked only after a poll has failed, so at least one poll always runs.
        if (waited.elapsed() >= zmd::scaledMs(kBootloaderWaitMs)) {
            qCCritical(lcAudioFirmware) << "USB download gadget hasn't connected";
            hooks.reportError(QStringLiteral("The USB download gadget hasn't connected\nWait a few minutes, then power cycle the device"));
            return;
        }
        QThread::msleep(zmd::scaledMs(kBootloaderPollMs));
    }
    qCInfo(lcAudioFirmware).noquote() << "Found matching DFU device with VID:PID" << wanted << "after"
                                      << waited.elapsed() / 1000 << "seconds (" << polls << "poll attempts)";
    qCInfo(lcAudioFirmware) << "USB download gadget connected";

    // The transfer, pinned to the bootloader just seen.
    const zmd::fw::DfuPin pin = job.pin.isEmpty() ? zmd::fw::DfuPin{bootloader->serial, bootloader->path} : job.pin;
    // "-a mender" selects the alternate setting by name; "-R" asks dfu-util to reset the device
    // after the download.
    QStringList args{QStringLiteral("-d"), kBootloaderId, QStringLiteral("-a"), QStringLiteral("mender")};
    args += pin.arguments();
    args += {QStringLiteral("-D"), barImage, QStringLiteral("-R")};
    const double mb = double(QFileInfo(barImage).size()) / (1024.0 * 1024.0);
    // Rough estimates only: a 300 MB image logs 15 + 3 = 18 s on USB 3.x and 45 + 10 = 55 s on USB
    // 2.0, truncated to whole seconds.
    qCInfo(lcAudioFirmware) << "Estimated transfer time:" << int(15 + mb / 100) << "s on USB 3.x," << int(45 + mb / 30)
                            << "s on USB 2.0";
    hooks.setState(State::Uploading);
    qCInfo(lcAudioFirmware) << "State changed to: Uploading";

    QProcess p;
    p.setProcessEnvironment(DfuUtil::environment());
    QElapsedTimer transferClock;
    transferClock.start();
    p.start(program, args);
    QByteArray outBuffer;
    QByteArray errText;
    int lastPercent = -1;
    // Takes only complete lines off the stdout buffer and leaves a partial line for the next call.
    // Only a changed percentage is reported. Stderr is collected for the reset-error check after
    // the process ends.
    auto drain = [&] {
        outBuffer += p.readAllStandardOutput();
        const QStringList lines = DfuUtil::takeLines(outBuffer);
        for (const QString &line : lines) {
            qCDebug(lcAudioFirmware).noquote() << "[dfu-util stdout]" << line;
            const int percent = DfuUtil::progressPercent(line);
            if (percent >= 0 && percent != lastPercent) {
                lastPercent = percent;
                hooks.setComponent(kAudio);
                hooks.progress(percent);
                qCDebug(lcAudioFirmware) << "DFU progress:" << percent << "%";
            }
        }
        const QByteArray err = p.readAllStandardError();
        if (!err.isEmpty()) {
            qCDebug(lcAudioFirmware).noquote() << "[dfu-util stderr]" << QString::fromUtf8(err).trimmed();
            errText += err;
        }
    };
    const QDeadlineTimer deadline(zmd::scaledMs(kDfuTransferTimeoutMs));
    bool finished = false;
    // Waits in 100 ms slices so progress is drained while dfu-util runs; the deadline covers the
    // whole transfer.
    while (!finished && !deadline.hasExpired()) {
        // NotRunning also ends the loop for a process that never started, where waitForFinished
        // returns false at once.
        finished = p.waitForFinished(100) || p.state() == QProcess::NotRunning;
        drain();
    }
    // On timeout the bar stays in its bootloader, so the user is told to power cycle it.
    if (!finished) {
        qCCritical(lcAudioFirmware) << "DFU process timeout after" << kDfuTransferTimeoutMs / 1000 << "seconds; state"
                                    << p.state() << "error" << p.errorString();
        qCCritical(lcAudioFirmware) << "FIRMWARE UPDATE TIMEOUT: the bar stays in its bootloader; power cycle it and try again";
        p.kill();
        p.waitForFinished(kDfuKillWaitMs);
        hooks.reportError(QStringLiteral("Firmware upload timed out after %1 seconds. Please power cycle the device and try again.")
                              .arg(kDfuTransferTimeoutMs / 1000));
        return;
    }
    // The added newline pushes out a final line that dfu-util did not terminate, so its last
    // percentage is still reported.
    outBuffer += '\n';
    drain();
    // A crash counts as exit code -1.
    const int exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // dfu-util reports this text when the reset after the download fails; it is accepted as
    // success even with a non-zero exit code.
    const bool resetError = QString::fromUtf8(errText).contains(QLatin1String("error resetting after download"));
    if (exitCode != 0 && !resetError) {
        qCCritical(lcAudioFirmware).noquote() << "=== DFU TRANSFER FAILED === exit code" << exitCode << "after"
                                              << transferClock.elapsed() << "ms:" << QString::fromUtf8(errText).trimmed();
        qCCritical(lcAudioFirmware) << "FIRMWARE UPDATE FAILED";
        hooks.reportError(QStringLiteral("An error occurred during download (exit code %1)\nPlease power cycle the device.").arg(exitCode));
        return;
    }
    if (resetError)
        qCInfo(lcAudioFirmware) << "Reset error detected - this is EXPECTED during device reset";
    // At least 1 ms avoids dividing by zero. For example, 120 MB in 3000 ms is 40 MB/s, which logs
    // the USB 2.0 message.
    const double seconds = qMax<qint64>(1, transferClock.elapsed()) / 1000.0;
    const double speed = mb / seconds;
    if (speed > 50)
        qCInfo(lcAudioFirmware) << "Transfer speed indicates USB 3.x connection (excellent!)";
    else if (speed > 20)
        qCInfo(lcAudioFirmware) << "Transfer speed indicates USB 2.0 connection (acceptable)";
    else
        qCInfo(lcAudioFirmware) << "NOTE: Transfer speed slower than expected - possible USB issues or system load";

    hooks.setComponent(kAudio);
    hooks.setState(State::Blackboxed);
    qCInfo(lcAudioFirmware) << "State changed to: Blackboxed (device applying firmware)";
    qCInfo(lcAudioFirmware) << "The bar applies the firmware and reboots";
    // Copies of the functions are captured by value because the callback runs after this function
    // has returned, when hooks may no longer exist.
    const auto setComponent = hooks.setComponent;
    const auto setState = hooks.setState;
    hooks.later(zmd::scaledMs(kBarApplyMs), [setComponent, setState] {
        setComponent(kAudio);
        setState(State::Done);
        qCInfo(lcAudioFirmware) << "State changed to: Done";
        qCInfo(lcAudioFirmware) << "Firmware update process completed successfully!";
    });
}

} // namespace fwupdate

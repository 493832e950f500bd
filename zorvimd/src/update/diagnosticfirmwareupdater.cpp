/*
 * Runs a firmware update of a bar as a chain of timed phases. An audio image is unpacked and
 * checked from a PFA bundle on the thread pool. A HID command sends the bar to its DFU bootloader,
 * and dfu-util listings poll until that bootloader appears. dfu-util then downloads the image, and
 * the code waits for the bootloader to vanish and for the bar to come back on the bus. All run
 * state lives in Impl: each phase hands the next step to one single-shot timer, and callbacks
 * capture a generation counter that endRun bumps, so nothing from an ended run reaches the
 * machine. A recovery run starts from a bar already in its bootloader and skips the DFU command.
 * Once the bar may be in its bootloader the run is committed: a stop is deferred and a failure
 * checks whether the bar is left stranded.
 */
#include "zorvimd/diagnosticfirmwareupdater.h"
#include "usb/interfacerecord.h"

#include "firmware/dfuutil.h"
#include "firmware/pfafile.h"
#include "usb/backend.h"
#include "zorvimd/common.h"
#include "zorvimd/logging.h"
#include "base/pooltask.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPointer>
#include <QProcess>
#include <QPromise>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <functional>

using zmd::fw::DfuListEntry;
using zmd::fw::DfuPin;
using zmd::fw::DfuUtil;
using zmd::fw::PfaFile;

namespace {
// Used when the caller gives no VID:PID; vidPidGiven records that case so extract does not narrow
// the image check to it.
constexpr auto kDefaultTarget = "3f5b:4074";
// sendDfuCommand takes the first of the bar's HID collections reporting this usage page.
constexpr quint16 kCommandUsagePage = 0xFF00;
// Interval between listings in entry and apply, and between bus scans in reconnect, always passed
// through scaledMs.
constexpr int kPollMs = 5000;
constexpr int kPauseMs = 1000;
// The Expected values only decide whether a NOTE line is logged; the Max values bound each polling
// phase through withinScaled or the watchdog.
constexpr int kEntryExpectedS = 25;
constexpr int kEntryMaxS = 60;
constexpr int kTransferExpectedS = 120;
constexpr int kTransferMaxS = 240;
constexpr int kApplyExpectedS = 65;
constexpr int kApplyMaxS = 120;
constexpr int kReconnectExpectedS = 150;
constexpr int kReconnectMaxS = 300;
// Time after which a dfu-util listing is killed; the minimum keeps scaling from shrinking it below
// 10 s.
constexpr int kListTimeoutMs = 30000;
constexpr int kMinListTimeoutMs = 10000;
// Used by stop: terminate, then after 3 s kill, then after 1 s more report a process that will not
// end.
constexpr int kTerminateWaitMs = 3000;
constexpr int kKillWaitMs = 1000;
// transferAttempts counts each startTransfer, so with 2 the second failure goes to failCommitted.
constexpr int kTransferAttempts = 2; // a failed transfer is retried once, from offset 0

// log() sends kError and kTimeout lines as warnings and every other level as info.
const QString kInfo = QStringLiteral("INFO");
const QString kSuccess = QStringLiteral("SUCCESS");
const QString kNote = QStringLiteral("NOTE");
const QString kTimeout = QStringLiteral("TIMEOUT");
const QString kError = QStringLiteral("ERROR");
const QString kDfu = QStringLiteral("DFU");

// Result handed from the pool thread to onExtracted; a null bundle, valid false or a non-empty
// foreign reason each refuse the file.
struct Extracted {
    std::shared_ptr<PfaFile> bundle;
    bool valid = false;
    QString error;
    QString foreign; // why the audio image is not for this bar
};

int seconds(const QElapsedTimer &t)
{
    // Whole seconds, truncated: 1999 ms elapsed gives 1.
    return int(t.elapsed() / 1000);
}

bool withinScaled(const QElapsedTimer &t, int limitSeconds)
{
    // True while elapsed is below the limit after the test time factor of scaledMs; kEntryMaxS of
    // 60 is 60000 ms before scaling.
    return t.elapsed() < zmd::scaledMs(limitSeconds * 1000);
}
} // namespace

struct DiagnosticFirmwareUpdater::Impl {
    DiagnosticFirmwareUpdater *q;
    usb::Backend &backend;
    QTimer *stepTimer;  // every pause and poll of the phase machine
    QTimer *watchdog;   // the transfer's
    // The one pending step: a new schedule overwrites it, so only the latest scheduled step can
    // run.
    std::function<void()> nextStep;
    // Bumped by endRun; every deferred callback compares its captured value and does nothing once
    // it has changed.
    quint64 generation = 0;

    QString firmwarePath;
    QString deviceId;
    QString vidPid;
    bool vidPidGiven = false; // else vidPid is the default, which says nothing of this bar
    // Path of the verified image in the bundle; empty until onExtracted sets it.
    QString imagePath;
    // total runs from beginRun for the final report; phaseClock restarts at each phase and at the
    // entry extension.
    QElapsedTimer total;
    QElapsedTimer phaseClock;
    // Reset at the start of each polling phase; only used in log lines.
    int pollCount = 0;
    // Held so imagePath stays valid during the transfer; endRun releases it.
    std::shared_ptr<PfaFile> bundle;

    // The bar as found at DFU entry, and the pin for its bootloader.
    quint16 vid = 0;
    quint16 pid = 0;
    QString barSerial;
    // -1 when unknown; startTransfer gives estimates only for 0 and 1.
    int barSpeed = -1;
    // Empty in an update until identifyBar fills it; pollEntry treats an empty pin as matching any
    // bootloader.
    DfuPin pin;

    // Recovery of a bar found in its bootloader: no DFU command, any runtime pid on return.
    bool recovery = false;
    // Set only by a stop while committed; the run goes on and completion just reports it.
    bool stopRequested = false;
    // The entry phase is extended at most once per run.
    bool entryExtended = false;
    int transferAttempts = 0;
    // Together with resetErrorSeen, lets a nonzero dfu-util exit count as a finished download.
    bool downloadDone = false;
    bool resetErrorSeen = false;

    // Both are children of q; endRun, onWatchdog and stop detach and dispose of them.
    QProcess *transfer = nullptr;
    QProcess *listing = nullptr;
    // Hold partial output until DfuUtil::takeLines hands back whole lines.
    QByteArray stdoutBuffer;
    QByteArray stderrBuffer;

    Impl(DiagnosticFirmwareUpdater *owner, usb::Backend &b) : q(owner), backend(b)
    {
        stepTimer = new QTimer(q);
        stepTimer->setSingleShot(true);
        QObject::connect(stepTimer, &QTimer::timeout, q, [this] {
            // Moved out before the call, so fn can schedule a new step without replacing the
            // closure that is running.
            auto fn = std::move(nextStep);
            nextStep = nullptr;
            if (fn)
                fn();
        });
        watchdog = new QTimer(q);
        watchdog->setSingleShot(true);
        QObject::connect(watchdog, &QTimer::timeout, q, [this] { onWatchdog(); });
    }

    usb::Backend *usbBackend() const { return &backend; }

    // Per-run flags only; progress, image path and speed are reset in beginRun, pin and serial by
    // the start methods.
    void resetRun()
    {
        recovery = false;
        stopRequested = false;
        entryExtended = false;
        transferAttempts = 0;
        downloadDone = false;
        resetErrorSeen = false;
        q->m_stranded = false;
    }

    void log(const QString &level, const QString &message)
    {
        // The timestamp only travels with the logMessage signal; the category log gets level and
        // message.
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (level == kError || level == kTimeout)
            qCWarning(lcAudioFirmware).noquote() << level << message;
        else
            qCInfo(lcAudioFirmware).noquote() << level << message;
        emit q->logMessage(stamp, level, message);
    }

    void setPhase(Phase phase, const QString &status)
    {
        q->m_phase = phase;
        emit q->phaseChanged(phase, status);
    }

    // Never backwards within a run: a retried transfer starts its percentage again.
    void setProgress(int value)
    {
        // Equal values return too, so progressChanged fires only on a rise: after a first transfer
        // reached 60, a retry stays silent until its mapped value passes 60.
        if (value <= q->m_progress)
            return;
        q->m_progress = value;
        emit q->progressChanged(value);
    }

    void setCommitted(bool committed)
    {
        // committedChanged is emitted only on a real change.
        if (q->m_committed == committed)
            return;
        q->m_committed = committed;
        emit q->committedChanged(committed);
    }

    // Runs fn after ms on this thread, unless the run ends first.
    void schedule(int ms, std::function<void()> fn)
    {
        // Captured now: a step scheduled before an endRun or a later run does nothing when the
        // timer fires.
        const quint64 gen = generation;
        nextStep = [this, gen, fn = std::move(fn)] {
            if (gen == generation && q->m_running)
                fn();
        };
        // Restarting the single-shot timer drops any step still pending.
        stepTimer->start(ms);
    }

    // The start an update and a recovery share: one run at a time, a file that is there, and
    // nothing left of an earlier run. False (with the failure reported) when it cannot start.
    bool beginRun(const QString &firmwareFilePath)
    {
        if (q->m_running) {
            // No fail here: that would end the run already going.
            log(kError, QStringLiteral("Update already in progress"));
            return false;
        }
        const QFileInfo file(firmwareFilePath);
        if (!file.exists()) {
            log(kError, QStringLiteral("Firmware file not found: %1").arg(firmwareFilePath));
            // beforeStart lets fail report while no run is marked running; otherwise it would
            // return at once.
            fail(QStringLiteral("Firmware file not found"), true);
            return false;
        }
        // A FIFO or a device node would hold its reader for good.
        if (!file.isFile()) {
            const QString message = QStringLiteral("The firmware file %1 is not a regular file").arg(firmwareFilePath);
            log(kError, message);
            fail(message, true);
            return false;
        }
        // Kills anything a previous run left and bumps the generation before the new run's flags
        // are set.
        endRun(); // leftovers of an earlier run
        resetRun();
        firmwarePath = firmwareFilePath;
        imagePath.clear();
        barSpeed = -1;
        q->m_running = true;
        // Set directly, without a signal, so setProgress rises again from 10 in this run.
        q->m_progress = 0;
        total.start();
        return true;
    }

    // Ends whatever runs: timers, listing, transfer (killed without waiting). After this no
    // signal of the old run reaches the phase machine.
    void endRun()
    {
        // Bumped first, so any callback running during the kills below already sees the old run as
        // ended.
        ++generation;
        stepTimer->stop();
        nextStep = nullptr;
        watchdog->stop();
        if (listing) {
            // Detached from q so its finished no longer reaches the phase machine; it deletes
            // itself once killed.
            listing->disconnect(q);
            listing->kill();
            QObject::connect(listing, &QProcess::finished, listing, &QObject::deleteLater);
            listing = nullptr;
        }
        if (transfer) {
            transfer->disconnect(q);
            // A process that is not running emits no finished, so it is deleted directly.
            if (transfer->state() != QProcess::NotRunning) {
                transfer->kill();
                QObject::connect(transfer, &QProcess::finished, transfer, &QObject::deleteLater);
            } else {
                transfer->deleteLater();
            }
            transfer = nullptr;
        }
        bundle.reset();
        q->m_running = false;
        // Emits committedChanged(false) if the run was committed.
        setCommitted(false);
    }

    // Ends the run with an error, once: a stop or failure that came first wins (a stop may
    // even arrive from a handler of the log line that precedes this failure).
    void fail(const QString &message, bool beforeStart = false)
    {
        // A run that ended already (by stop or an earlier fail) keeps its first outcome.
        if (!q->m_running && !beforeStart)
            return;
        // The run is ended before the error is logged and signalled, so handlers of those signals
        // find no running run.
        endRun();
        log(kError, message);
        setPhase(Failed, message);
        emit q->updateFailed(message, Failed);
    }

    // A failure after the DFU command: whether the bar is left in its bootloader decides what
    // the person is told to do.
    void failCommitted(const QString &message)
    {
        // Not committed means the bar never left its firmware, so a plain failure is reported.
        if (!q->m_running)
            return;
        if (!q->m_committed) {
            fail(message);
            return;
        }
        // One more listing before the error: stranded only when the listing succeeded and an entry
        // matches the pin; a failed listing counts as not stranded.
        listBootloaders([this, message](bool ok, const QList<DfuListEntry> &found) {
            const bool stranded =
                ok && std::any_of(found.cbegin(), found.cend(), [this](const DfuListEntry &e) { return pin.matches(e); });
            // Set before fail so it is readable when updateFailed is emitted; resetRun clears it
            // at the next start.
            q->m_stranded = stranded;
            if (!stranded) {
                fail(message);
                return;
            }
            log(kError, QStringLiteral("The bar is still in its DFU bootloader (%1)").arg(pin.describe()));
            fail(QStringLiteral("%1. The bar is still in its bootloader (%2:%3, serial %4) and stays there until its "
                                "firmware is written again")
                     .arg(message, QLatin1String(zmd::fw::kDfuBootloaderVid), QLatin1String(zmd::fw::kDfuBootloaderPid),
                          pin.serial.isEmpty() ? QStringLiteral("none, port ") + pin.path : pin.serial));
        });
    }

    // ---- phases --------------------------------------------------------------------------

    void extract()
    {
        setPhase(ExtractingFirmware, QStringLiteral("Extracting firmware from PFA file..."));
        phaseClock.start();
        // The watcher's handler drops the result when the run ended or another began meanwhile.
        const quint64 gen = generation;
        // Shared by the pool task and the watcher's future, so it lives until both are done.
        auto promise = std::make_shared<QPromise<Extracted>>();
        auto *watcher = new QFutureWatcher<Extracted>(q);
        QObject::connect(watcher, &QFutureWatcherBase::finished, q, [this, watcher, gen] {
            watcher->deleteLater();
            if (gen != generation || !q->m_running)
                return; // stopped meanwhile; the bundle goes with the future
            const auto results = watcher->future().results();
            // A task that added no result gives a default Extracted with a null bundle, which
            // onExtracted refuses.
            onExtracted(results.isEmpty() ? Extracted{} : results.first());
        });
        watcher->setFuture(promise->future());
        const QString path = firmwarePath;
        // The product the audio image must be for: this bar when the caller named it (a recovery,
        // or a start without the bar's VID:PID, knows only the maker).
        const quint16 bootVid = quint16(QString::fromLatin1(zmd::fw::kDfuBootloaderVid).toUInt(nullptr, 16));
        const quint16 bootPid = quint16(QString::fromLatin1(zmd::fw::kDfuBootloaderPid).toUInt(nullptr, 16));
        // By default only the maker's vendor with product 0; a given VID:PID such as "abcd:1234"
        // narrows it to 0xabcd and 0x1234.
        quint16 wantVid = bootVid;
        quint16 wantPid = 0;
        // A VID:PID without exactly one colon leaves the default; identifyBar reports the bad
        // format later.
        if (!recovery && vidPidGiven && vidPid.count(QLatin1Char(':')) == 1) {
            wantVid = quint16(vidPid.section(QLatin1Char(':'), 0, 0).toUInt(nullptr, 16));
            wantPid = quint16(vidPid.section(QLatin1Char(':'), 1, 1).toUInt(nullptr, 16));
        }
        // Unpacking and hashing a large bundle must not hold up this thread.
        zmd::startOnPool(*QThreadPool::globalInstance(), [promise, path, wantVid, wantPid, bootPid] {
            promise->start();
            Extracted r;
            r.bundle = std::make_shared<PfaFile>(path);
            r.valid = r.bundle->isValid();
            r.error = r.bundle->errorString();
            if (r.valid)
                r.foreign = zmd::fw::foreignAudioImageReason(r.bundle->verifiedFilePath(r.bundle->image()), wantVid,
                                                             wantPid, bootPid);
            promise->addResult(r);
            promise->finish();
        });
    }

    void onExtracted(const Extracted &r)
    {
        if (!r.bundle || !r.valid) {
            // Why it was refused is what the person needs to pick another file.
            fail(r.error.isEmpty() ? QStringLiteral("Invalid PFA file")
                                   : QStringLiteral("Invalid PFA file (%1)").arg(r.error));
            return;
        }
        if (!r.foreign.isEmpty()) {
            fail(r.foreign);
            return;
        }
        bundle = r.bundle;
        // Only an image the manifest lists and whose digest matched.
        imagePath = bundle->verifiedFilePath(bundle->image());
        if (imagePath.isEmpty()) {
            fail(QStringLiteral("Failed to extract audio firmware from PFA file"));
            return;
        }
        const qint64 size = QFileInfo(imagePath).size();
        log(kInfo, QStringLiteral("Firmware extracted successfully"));
        log(kInfo, QStringLiteral("Extracted file: %1").arg(QFileInfo(imagePath).fileName()));
        // KB is truncated: 1536000 bytes shows as 1500 KB.
        log(kInfo, QStringLiteral("File size: %1 KB (%2 bytes)").arg(size / 1024).arg(size));
        emit q->phaseCompleted(ExtractingFirmware, seconds(phaseClock));
        // Progress milestones: 10 extracted, 25 in bootloader, 25 to 75 during transfer, 75
        // transferred, 85 applied, 100 done.
        setProgress(10);
        if (recovery)
            findBootloader();
        else
            enterDfu();
    }

    // Recovery: the bar is in its bootloader already; from here on it must not be left there.
    void findBootloader()
    {
        // The tool is checked before committing so a missing dfu-util is a plain failure; after
        // that every failure goes through the stranded check.
        setPhase(EnteringDFU, QStringLiteral("Looking for the bar's DFU bootloader..."));
        phaseClock.start();
        pollCount = 0;
        if (!requireProgram())
            return;
        setCommitted(true);
        log(kInfo, QStringLiteral("Recovering the bar in its bootloader (%1)").arg(pin.describe()));
        pollEntry();
    }

    // Finds the bar among the devices answering the target VID:PID; fills the pin.
    bool identifyBar(QStringList *hidPaths)
    {
        // "abcd:1234" splits into two parts; any other count is refused.
        const QStringList parts = vidPid.split(QLatin1Char(':'));
        if (parts.size() != 2) {
            log(kError, QStringLiteral("Invalid VID:PID format: %1").arg(vidPid));
            return false;
        }
        bool ok = false;
        const uint v = parts.at(0).toUInt(&ok, 16);
        // toUInt accepts more than 16 bits, so the range is checked as well.
        if (!ok || v > 0xFFFF) {
            log(kError, QStringLiteral("Invalid VID: %1").arg(parts.at(0)));
            return false;
        }
        const uint p = parts.at(1).toUInt(&ok, 16);
        if (!ok || p > 0xFFFF) {
            log(kError, QStringLiteral("Invalid PID: %1").arg(parts.at(1)));
            return false;
        }
        vid = quint16(v);
        pid = quint16(p);
        // Lowercase, four digits, zero-padded: pid 0xa1 becomes "00a1", compared with the record's
        // pid case-insensitively.
        const QString vidText = QStringLiteral("%1").arg(vid, 4, 16, QLatin1Char('0'));
        const QString pidText = QStringLiteral("%1").arg(pid, 4, 16, QLatin1Char('0'));
        QList<usb::PlatformDevice> candidates;
        for (const usb::PlatformDevice &dev : usbBackend()->enumerate({vidText}))
            if (dev.usb.value(usb::record::kPid).toString().compare(pidText, Qt::CaseInsensitive) == 0)
                candidates.append(dev);
        const usb::PlatformDevice *bar = nullptr;
        // deviceId is matched against the location field; the last match wins and an empty
        // deviceId matches none.
        for (const usb::PlatformDevice &dev : std::as_const(candidates))
            if (!deviceId.isEmpty() && dev.usb.value(usb::record::kLocation).toString() == deviceId)
                bar = &dev;
        // A lone candidate is taken even when deviceId names another location.
        if (!bar && candidates.size() == 1)
            bar = &candidates.first();
        // No candidates fail without a log line of their own; the caller reports the failure.
        if (!bar) {
            if (candidates.size() > 1)
                log(kError, QStringLiteral("%1 devices answer %2 and none is %3").arg(candidates.size()).arg(vidPid, deviceId));
            return false;
        }
        barSerial = bar->usb.value(usb::record::kSerialNumber).toString();
        barSpeed = bar->usb.value(usb::record::kUsbSpeed).toInt(-1);
        const QString path = bar->usb.value(usb::record::kPath).toString();
        // The pin keeps the serial and the last component of the device path, so ".../1-2.3" gives
        // "1-2.3".
        pin = DfuPin{barSerial, path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)};
        // Only these interfaces are searched by sendDfuCommand, so a collection of another device
        // is never written.
        for (const QJsonObject &rec : bar->hid)
            hidPaths->append(rec.value(usb::record::kPath).toString());
        return true;
    }

    bool sendDfuCommand(const QStringList &hidPaths)
    {
        // Hex without padding, so the page shows as "ff00".
        const QString page = QStringLiteral("%1").arg(kCommandUsagePage, 0, 16);
        log(kInfo, QStringLiteral("Searching for HID interface with usage page 0x%1...").arg(page));
        QString path;
        for (const usb::HidCollection &c : usbBackend()->hidCollections()) {
            if (!hidPaths.contains(c.path, Qt::CaseInsensitive))
                continue;
            log(kInfo, QStringLiteral("  Found interface - Usage Page: 0x%1, Path: %2").arg(c.usagePage, 0, 16).arg(c.path));
            if (c.usagePage == kCommandUsagePage) {
                log(kInfo, QStringLiteral("  ✓ Matched usage page 0x%1").arg(page));
                path = c.path;
                break;
            }
        }
        if (path.isEmpty()) {
            log(kError, QStringLiteral("Could not find HID interface with usage page 0x%1").arg(page));
            return false;
        }
        std::unique_ptr<usb::HidHandle> handle = usbBackend()->hidOpen(path);
        if (!handle) {
            log(kError, QStringLiteral("Failed to open HID device"));
            return false;
        }
        log(kInfo, QStringLiteral("Sending HID command: 0x03 0x01"));
        const std::uint8_t command[2] = {0x03, 0x01};
        // From the write on, the bar may be on its way to its bootloader.
        setCommitted(true);
        const int written = handle->write(command, sizeof command);
        // Zero bytes written counts as failure, as does a negative result.
        if (written <= 0) {
            setCommitted(false);
            log(kError, QStringLiteral("Failed to send HID command"));
            return false;
        }
        log(kSuccess, QStringLiteral("✓ DFU command sent successfully (%1 bytes written)").arg(written));
        return true;
    }

    // dfu-util -l for the bootloader; done(ok, entries) on this thread unless the run ends.
    void listBootloaders(std::function<void(bool, const QList<DfuListEntry> &)> done)
    {
        const QString program = DfuUtil::program();
        const quint64 gen = generation;
        auto *p = new QProcess(q);
        // Only the latest listing is tracked, so endRun kills just that one.
        listing = p;
        p->setProcessEnvironment(DfuUtil::environment());
        // Runs once per listing: Qt emits no finished when the process fails to start, which
        // errorOccurred covers.
        auto finish = [this, p, gen, done](bool ok) {
            // Output is parsed even when ok is false; the callers check ok before trusting the
            // entries.
            const QString text = QString::fromUtf8(p->readAllStandardOutput());
            p->disconnect(q);
            p->deleteLater();
            if (listing == p)
                listing = nullptr;
            // Cleanup comes first, so the process is released even when the run ended.
            if (gen != generation || !q->m_running)
                return;
            done(ok, DfuUtil::bootloaders(DfuUtil::parseListing(text)));
        };
        QObject::connect(p, &QProcess::finished, q, [finish](int code, QProcess::ExitStatus status) {
            finish(status == QProcess::NormalExit && code == 0);
        });
        QObject::connect(p, &QProcess::errorOccurred, q, [finish](QProcess::ProcessError e) {
            if (e == QProcess::FailedToStart)
                finish(false);
        });
        // Starting a process is no device wait: on a loaded machine it takes its time whatever
        // the test time factor says.
        QTimer::singleShot(qMax(zmd::scaledMs(kListTimeoutMs), kMinListTimeoutMs), p, [p] { p->kill(); });
        // dfu-util -l lists devices, and -d limits the listing to the bootloader's VID:PID.
        p->start(program, {QStringLiteral("-l"), QStringLiteral("-d"),
                           QStringLiteral("%1:%2").arg(zmd::fw::kDfuBootloaderVid, zmd::fw::kDfuBootloaderPid)});
    }

    bool requireProgram()
    {
        // An empty program path means dfu-util was not found.
        if (!DfuUtil::program().isEmpty())
            return true;
        // The place named depends on whether the virtual bus is in use.
        log(kError, QStringLiteral("dfu-util not found at: %1")
                        .arg(DfuUtil::virtualBus().isEmpty() ? QStringLiteral("3rdparty/dfu-util/dfu-util or the search path")
                                                             : QStringLiteral("zvx-dfu-util beside the program or in /usr/libexec/zvx")));
        fail(QStringLiteral("Could not locate dfu-util executable"));
        return false;
    }

    void enterDfu()
    {
        setPhase(EnteringDFU, QStringLiteral("Entering DFU bootloader mode..."));
        phaseClock.start();
        pollCount = 0;
        // Without dfu-util the bar would be left in its bootloader: check before sending.
        if (!requireProgram())
            return;
        // Any bootloader already present must be one the pin can tell from this bar's.
        listBootloaders([this](bool ok, const QList<DfuListEntry> &before) {
            if (!ok) {
                fail(QStringLiteral("Could not list DFU devices"));
                return;
            }
            // Reports its own failure, so this just stops.
            if (!sendDfuCommandChecked(before))
                return;
            log(kInfo, QStringLiteral("Command sent - waiting for device to enter DFU bootloader mode..."));
            log(kInfo, QStringLiteral("Looking for DFU device with VID:PID [%1:%2]").arg(zmd::fw::kDfuBootloaderVid, zmd::fw::kDfuBootloaderPid));
            pollEntry();
        });
    }

    bool sendDfuCommandChecked(const QList<DfuListEntry> &before)
    {
        QStringList hidPaths;
        // The bar is identified first, since its pin is needed to judge the bootloaders listed
        // before.
        if (!identifyBar(&hidPaths)) {
            fail(QStringLiteral("Failed to send DFU mode command to device"));
            return false;
        }
        for (const DfuListEntry &e : before) {
            // With an empty pin any bootloader already present is a conflict, since none could be
            // told apart.
            if (pin.isEmpty() || pin.matches(e)) {
                log(kError, QStringLiteral("Another device answering %1:%2 is attached (path %3, serial \"%4\") and cannot be "
                                           "told apart from this bar's bootloader (%5)")
                                .arg(zmd::fw::kDfuBootloaderVid, zmd::fw::kDfuBootloaderPid, e.path, e.serial, pin.describe()));
                // A plain fail: the command has not been sent, so the bar is not committed.
                fail(QStringLiteral("Another DFU device (3f5b:4061) is attached. Disconnect it and try again."));
                return false;
            }
        }
        if (!sendDfuCommand(hidPaths)) {
            fail(QStringLiteral("Failed to send DFU mode command to device"));
            return false;
        }
        return true;
    }

    void pollEntry()
    {
        ++pollCount;
        log(kInfo, QStringLiteral("  Poll attempt #%1 (%2s elapsed)...").arg(pollCount).arg(seconds(phaseClock)));
        emit q->phaseProgress(EnteringDFU, seconds(phaseClock));
        listBootloaders([this](bool ok, const QList<DfuListEntry> &found) {
            // Entries the pin matches, or every entry when the pin is empty.
            QList<DfuListEntry> ours;
            for (const DfuListEntry &e : found)
                if (pin.isEmpty() || pin.matches(e))
                    ours.append(e);
            // Several matches leave the target unclear; failCommitted still checks whether the bar
            // is stranded.
            if (ok && ours.size() > 1) {
                failCommitted(QStringLiteral("More than one DFU device matches this bar (%1)").arg(pin.describe()));
                return;
            }
            if (ok && ours.size() == 1) {
                // An empty pin adopts the found entry's serial and path, so the transfer and apply
                // checks target this one device.
                if (pin.isEmpty())
                    pin = DfuPin{ours.first().serial, ours.first().path};
                const int secs = seconds(phaseClock);
                if (secs > kEntryExpectedS)
                    log(kNote, QStringLiteral("DFU entry took %1s (expected <%2s for typical connection)").arg(secs).arg(kEntryExpectedS));
                log(kSuccess, QStringLiteral("Device in DFU bootloader mode after %1s (%2 polls)").arg(secs).arg(pollCount));
                emit q->phaseCompleted(EnteringDFU, secs);
                setProgress(25);
                // A 1 s pause before the transfer.
                schedule(kPauseMs, [this] { startTransfer(); });
                return;
            }
            // Unscaled, this polls about every 5 s plus listing time until 60 s have passed.
            if (withinScaled(phaseClock, kEntryMaxS)) {
                schedule(zmd::scaledMs(kPollMs), [this] { pollEntry(); });
                return;
            }
            // The bar may still be on its way: once gone from the bus it is given as long
            // again, so that a late bootloader still gets its image instead of being left.
            if (!recovery && !entryExtended && !targetPresent()) {
                entryExtended = true;
                phaseClock.start();
                log(kNote, QStringLiteral("The bar left the bus but its bootloader has not appeared yet - waiting up to %1s more").arg(kEntryMaxS));
                schedule(zmd::scaledMs(kPollMs), [this] { pollEntry(); });
                return;
            }
            log(kTimeout, QStringLiteral("Device did not enter DFU mode within %1s").arg(kEntryMaxS));
            // A bar still on the bus did not act on the command, so a plain fail is used even
            // though the run is committed.
            if (!recovery && targetPresent()) {
                fail(QStringLiteral("DFU mode entry timeout. The bar did not enter its bootloader and still runs its "
                                    "firmware; run the update again"));
                return;
            }
            failCommitted(recovery ? QStringLiteral("The bar's bootloader (%1) was not found").arg(pin.describe())
                                   : QStringLiteral("DFU mode entry timeout. The bar left the bus and did not come "
                                                    "back; power-cycle it and run the update again"));
        });
    }

    void startTransfer()
    {
        setPhase(TransferringFirmware, QStringLiteral("Transferring firmware via USB..."));
        phaseClock.start();
        // Counts the first try and each retry.
        ++transferAttempts;
        downloadDone = false;
        resetErrorSeen = false;
        if (!requireProgram())
            return;
        const QString program = DfuUtil::program();
        const qint64 size = QFileInfo(imagePath).size();
        log(kInfo, QStringLiteral("Firmware file: %1 (%2 bytes)").arg(QFileInfo(imagePath).fileName()).arg(size));
        const double mb = double(size) / (1024.0 * 1024.0);
        // Estimates only: a 2 MB image gives int(15 + 0.02) = 15 s on USB 3.x and int(45 + 0.067)
        // = 45 s on USB 2.0.
        if (barSpeed == 0)
            log(kInfo, QStringLiteral("USB 3.x - estimated transfer time: %1s").arg(int(15 + mb / 100)));
        else if (barSpeed == 1)
            log(kInfo, QStringLiteral("USB 2.0 - estimated transfer time: %1s").arg(int(45 + mb / 30)));
        else
            log(kInfo, QStringLiteral("USB Speed: Could not detect (assuming USB 2.0 speeds)"));
        log(kInfo, QStringLiteral("Expected time: <%1s | Maximum timeout: %2s").arg(kTransferExpectedS).arg(kTransferMaxS));

        // dfu-util arguments: -d bootloader VID:PID, -a alt setting 0, the pin's selector, -D
        // image to download, -R reset after.
        QStringList args{QStringLiteral("-d"),
                         QStringLiteral("%1:%2").arg(zmd::fw::kDfuBootloaderVid, zmd::fw::kDfuBootloaderPid),
                         QStringLiteral("-a"), QStringLiteral("0")};
        args += pin.arguments();
        args += {QStringLiteral("-D"), imagePath, QStringLiteral("-R")};
        log(kInfo, QStringLiteral("Command: %1 %2").arg(program, args.join(QLatin1Char(' '))));
        log(kInfo, QStringLiteral("--- dfu-util output ---"));

        // Cleared so a retry does not inherit text from the failed attempt.
        stdoutBuffer.clear();
        stderrBuffer.clear();
        auto *p = new QProcess(q);
        transfer = p;
        p->setProcessEnvironment(DfuUtil::environment());
        // Each handler captures its process; endRun and onWatchdog disconnect an abandoned one
        // from q.
        QObject::connect(p, &QProcess::readyReadStandardOutput, q, [this, p] {
            stdoutBuffer += p->readAllStandardOutput();
            handleOutput(DfuUtil::takeLines(stdoutBuffer));
        });
        QObject::connect(p, &QProcess::readyReadStandardError, q, [this, p] {
            stderrBuffer += p->readAllStandardError();
            for (const QString &line : DfuUtil::takeLines(stderrBuffer))
                logDfuError(line);
        });
        QObject::connect(p, &QProcess::finished, q, [this, p](int code, QProcess::ExitStatus status) {
            // A crash exit becomes -1, so it fails even when its code reads 0.
            onTransferFinished(p, status == QProcess::NormalExit ? code : -1);
        });
        QObject::connect(p, &QProcess::errorOccurred, q, [this, p](QProcess::ProcessError e) {
            // A process that fails to start emits no finished, so it is handled here as exit -1.
            if (e == QProcess::FailedToStart)
                onTransferFinished(p, -1);
        });
        // Armed before start; onWatchdog ignores a transfer that is no longer running.
        watchdog->start(zmd::scaledMs(kTransferMaxS * 1000));
        p->start(program, args);
    }

    void handleOutput(const QStringList &lines)
    {
        for (const QString &line : lines) {
            log(kDfu, line);
            // Case-sensitive substring, seen only on standard output.
            if (line.contains(QLatin1String("Download done")))
                downloadDone = true;
            // Negative for a line that carries no percentage.
            const int percent = DfuUtil::progressPercent(line);
            if (percent >= 0)
                setProgress(transferProgressOf(percent));
        }
    }

    void logDfuError(const QString &line)
    {
        log(kDfu, line);
        // Case-insensitive, seen only on standard error.
        if (line.contains(QLatin1String("error resetting after download"), Qt::CaseInsensitive))
            resetErrorSeen = true;
    }

    // Maps dfu-util's 0..100 onto 25..75: 50 gives 25 + 25 = 50, and 150 is clamped to 100, giving
    // 75.
    static int transferProgressOf(int percent) { return 25 + qBound(0, percent, 100) * 50 / 100; }

    void onWatchdog()
    {
        // A timeout arriving after the transfer ended does nothing.
        if (!q->m_running || !transfer || transfer->state() == QProcess::NotRunning)
            return;
        log(kTimeout, QStringLiteral("Firmware transfer did not complete within %1s").arg(kTransferMaxS));
        QProcess *p = transfer;
        // Cleared first, so a later finished from this process fails the p != transfer check.
        transfer = nullptr;
        p->disconnect(q);
        p->kill();
        QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
        transferFailed(QStringLiteral("Firmware transfer timeout"));
    }

    // The bootloader takes a new download from offset 0: one more try before giving up.
    void transferFailed(const QString &message)
    {
        // The first failure (attempts 1) retries after a pause; the second (attempts 2) goes to
        // failCommitted.
        if (transferAttempts < kTransferAttempts) {
            log(kNote, QStringLiteral("%1 - retrying the transfer once from the start").arg(message));
            schedule(kPauseMs, [this] { startTransfer(); });
            return;
        }
        failCommitted(message);
    }

    void onTransferFinished(QProcess *p, int exitCode)
    {
        // A process the run no longer tracks (timed out or stopped) is ignored.
        if (p != transfer)
            return;
        watchdog->stop();
        stdoutBuffer += p->readAllStandardOutput();
        // The added line end lets takeLines hand out a last line that has none.
        stdoutBuffer += '\n';
        handleOutput(DfuUtil::takeLines(stdoutBuffer));
        stderrBuffer += p->readAllStandardError();
        stderrBuffer += '\n';
        for (const QString &line : DfuUtil::takeLines(stderrBuffer))
            logDfuError(line);
        p->disconnect(q);
        p->deleteLater();
        transfer = nullptr;
        log(kInfo, QStringLiteral("--- end dfu-util output ---"));
        log(kInfo, QStringLiteral("Transfer end time: %1").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
        // The bar's own procedure counts a failed reset after a complete download as done: the
        // bar resets itself. Whether it worked shows when it comes back.
        if (exitCode != 0 && downloadDone && resetErrorSeen) {
            log(kNote, QStringLiteral("dfu-util could not reset the bar after a complete download; the bar resets itself"));
        } else if (exitCode != 0) {
            log(kError, QStringLiteral("DFU transfer failed with exit code %1").arg(exitCode));
            transferFailed(QStringLiteral("Firmware transfer failed"));
            return;
        }
        const int secs = seconds(phaseClock);
        log(kSuccess, QStringLiteral("Firmware transfer complete in %1s").arg(secs));
        if (secs > kTransferExpectedS) {
            log(kNote, QStringLiteral("Transfer took %1s (expected <%2s for USB 2.0)").arg(secs).arg(kTransferExpectedS));
            log(kNote, QStringLiteral("This is still within acceptable range - may be USB 2.0 connection"));
        }
        emit q->phaseCompleted(TransferringFirmware, secs);
        // Set to 75 even if the percentage lines stopped short of it.
        setProgress(75);
        log(kInfo, QStringLiteral("Device will now apply firmware internally..."));
        schedule(kPauseMs, [this] { startApply(); });
    }

    void startApply()
    {
        setPhase(ApplyingFirmware, QStringLiteral("Device applying firmware to flash..."));
        log(kInfo, QStringLiteral("Expected time: <%1s | Maximum timeout: %2s").arg(kApplyExpectedS).arg(kApplyMaxS));
        log(kInfo, QStringLiteral("Waiting for DFU device to disappear..."));
        phaseClock.start();
        pollCount = 0;
        pollApply();
    }

    void pollApply()
    {
        ++pollCount;
        log(kInfo, QStringLiteral("  Poll attempt #%1 (%2s elapsed)...").arg(pollCount).arg(seconds(phaseClock)));
        emit q->phaseProgress(ApplyingFirmware, seconds(phaseClock));
        listBootloaders([this](bool ok, const QList<DfuListEntry> &found) {
            // Only entries the pin matches count; a failed listing counts as still present and
            // polls again until the limit.
            const bool present = std::any_of(found.cbegin(), found.cend(), [this](const DfuListEntry &e) { return pin.matches(e); });
            if (ok && !present) {
                const int secs = seconds(phaseClock);
                log(kInfo, QStringLiteral("DFU device disappeared after %1s - firmware being applied (%2 polls)").arg(secs).arg(pollCount));
                if (secs > kApplyExpectedS)
                    log(kNote, QStringLiteral("Firmware application took %1s (expected <%2s typically)").arg(secs).arg(kApplyExpectedS));
                emit q->phaseCompleted(ApplyingFirmware, secs);
                setProgress(85);
                schedule(kPauseMs, [this] { startReconnect(); });
                return;
            }
            // Unscaled, about every 5 s plus listing time for up to 120 s.
            if (withinScaled(phaseClock, kApplyMaxS)) {
                schedule(zmd::scaledMs(kPollMs), [this] { pollApply(); });
                return;
            }
            log(kTimeout, QStringLiteral("DFU device did not disappear within %1s").arg(kApplyMaxS));
            failCommitted(QStringLiteral("Firmware application timeout"));
        });
    }

    void startReconnect()
    {
        setPhase(WaitingForReconnect, QStringLiteral("Waiting for device to reboot and reconnect..."));
        log(kInfo, QStringLiteral("Expected time: <%1s | Maximum timeout: %2s").arg(kReconnectExpectedS).arg(kReconnectMaxS));
        phaseClock.start();
        pollCount = 0;
        pollReconnect();
    }

    // The bar is back: its VID:PID, and its serial when it has one.
    bool targetPresent()
    {
        const QString vidText = QStringLiteral("%1").arg(vid, 4, 16, QLatin1Char('0'));
        const QString pidText = QStringLiteral("%1").arg(pid, 4, 16, QLatin1Char('0'));
        // In recovery vid is the bootloader's vendor and pid is 0, so any product of that vendor
        // with HID counts.
        for (const usb::PlatformDevice &dev : usbBackend()->enumerate({vidText})) {
            // The bootloader shares the bar's serial (and a T2's pid) but has no HID.
            if (dev.hid.isEmpty())
                continue;
            if (pid != 0 && dev.usb.value(usb::record::kPid).toString().compare(pidText, Qt::CaseInsensitive) != 0)
                continue;
            // An empty barSerial accepts the first HID device with the VID:PID.
            if (barSerial.isEmpty() || dev.usb.value(usb::record::kSerialNumber).toString() == barSerial)
                return true;
        }
        return false;
    }

    void pollReconnect()
    {
        ++pollCount;
        log(kInfo, QStringLiteral("  Poll attempt #%1 (%2s elapsed)...").arg(pollCount).arg(seconds(phaseClock)));
        emit q->phaseProgress(WaitingForReconnect, seconds(phaseClock));
        // Scans the bus directly; no dfu-util run is needed for this check.
        if (targetPresent()) {
            const int secs = seconds(phaseClock);
            log(kSuccess, QStringLiteral("Device reconnected after %1s (%2 polls)").arg(secs).arg(pollCount));
            if (secs > kReconnectExpectedS)
                log(kNote, QStringLiteral("Reconnect took %1s (expected <%2s typically)").arg(secs).arg(kReconnectExpectedS));
            const int totalSecs = seconds(total);
            log(kSuccess, QStringLiteral("FIRMWARE UPDATE COMPLETE"));
            log(kInfo, QStringLiteral("Total time: %1s (%2m %3s)").arg(totalSecs).arg(totalSecs / 60).arg(totalSecs % 60));
            log(kSuccess, QStringLiteral("Device updated successfully and is operational!"));
            // A deferred stop only gets a log line: the run ends as a success.
            if (stopRequested)
                log(kInfo, QStringLiteral("The stop requested during the update ends here, with the bar back"));
            emit q->phaseCompleted(WaitingForReconnect, secs);
            // Ending first makes updateComplete arrive with the run no longer running or
            // committed; setProgress still works after it.
            endRun();
            setPhase(Complete, QStringLiteral("Update completed successfully!"));
            setProgress(100);
            emit q->updateComplete(totalSecs);
            return;
        }
        if (withinScaled(phaseClock, kReconnectMaxS)) {
            schedule(zmd::scaledMs(kPollMs), [this] { pollReconnect(); });
            return;
        }
        log(kTimeout, QStringLiteral("Device did not reconnect within %1s").arg(kReconnectMaxS));
        failCommitted(QStringLiteral("Device reconnect timeout"));
    }

    // Stop: the transfer gets a polite end first; it is followed without holding this thread.
    void stop()
    {
        // While committed the run is not ended; repeated stops log once but emit stopDeferred each
        // time.
        if (q->m_committed) {
            // Ending now would leave the bar in its bootloader, possibly with half an image.
            const QString reason = QStringLiteral(
                "The bar is in its DFU bootloader: stopping now would leave it unusable. The update continues until "
                "the bar is back.");
            if (!stopRequested)
                log(kNote, QStringLiteral("Stop requested - %1").arg(reason));
            stopRequested = true;
            emit q->stopDeferred(reason);
            return;
        }
        // Taken out of Impl first so endRun does not kill it; here it gets terminate before any
        // kill.
        QProcess *p = transfer;
        transfer = nullptr;
        endRun();
        log(kInfo, QStringLiteral("Update stopped by user"));
        if (p && p->state() != QProcess::NotRunning) {
            log(kInfo, QStringLiteral("Terminating dfu-util process..."));
            p->disconnect(q);
            // Shared between the kill timer and the finished handler so the final message tells
            // which ending it was.
            auto forced = std::make_shared<bool>(false);
            // Lets the handlers skip logging once the updater is gone.
            QPointer<DiagnosticFirmwareUpdater> owner(q);
            QObject::connect(p, &QProcess::finished, p, [this, p, forced, owner] {
                if (owner)
                    log(kInfo, *forced ? QStringLiteral("Process terminated successfully after forceful termination")
                                       : QStringLiteral("Process terminated successfully"));
                p->deleteLater();
            });
            // Tied to p, so the timer never fires after p is deleted.
            QTimer::singleShot(kTerminateWaitMs, p, [this, p, forced, owner] {
                if (p->state() == QProcess::NotRunning)
                    return;
                if (owner) {
                    log(kError, QStringLiteral("Process did not terminate within 3 seconds"));
                    log(kError, QStringLiteral("Attempting forceful termination..."));
                }
                *forced = true;
                p->kill();
                QTimer::singleShot(kKillWaitMs, p, [this, p, owner] {
                    if (p->state() != QProcess::NotRunning && owner) {
                        log(kError, QStringLiteral("Process could not be terminated"));
                        log(kError, QStringLiteral("Process will be cleaned up by OS"));
                    }
                });
            });
            // Sent after the handlers are connected, so the process's finished cannot be missed.
            p->terminate();
        } else if (p) {
            // A process that is not running is deleted directly.
            p->disconnect(q);
            p->deleteLater();
        }
        // A stopped run ends in Idle, and updateFailed is not emitted.
        setPhase(Idle, QStringLiteral("Stopped"));
    }
};

DiagnosticFirmwareUpdater::DiagnosticFirmwareUpdater(usb::Backend &backend, QObject *parent)
    : QObject(parent), d(std::make_unique<Impl>(this, backend))
{
}

DiagnosticFirmwareUpdater::~DiagnosticFirmwareUpdater()
{
    // A transfer still running is killed; its QProcess is a child and goes with us.
    d->endRun();
}

// Same mapping as the one used during the transfer, so callers can reproduce the progress value.
int DiagnosticFirmwareUpdater::transferProgress(int dfuPercent)
{
    return Impl::transferProgressOf(dfuPercent);
}

// Lists devices with the bootloader's VID:PID and no HID interfaces, each with its location,
// serial, last path component and VID:PID text.
QList<DiagnosticFirmwareUpdater::Bootloader> DiagnosticFirmwareUpdater::findBootloaders(usb::Backend &backend)
{
    QList<Bootloader> found;
    const QString pidText = QString::fromLatin1(zmd::fw::kDfuBootloaderPid);
    for (const usb::PlatformDevice &dev : backend.enumerate({QString::fromLatin1(zmd::fw::kDfuBootloaderVid)})) {
        if (!dev.hid.isEmpty() || dev.usb.value(usb::record::kPid).toString().compare(pidText, Qt::CaseInsensitive) != 0)
            continue;
        const QString path = dev.usb.value(usb::record::kPath).toString();
        found.append(Bootloader{dev.usb.value(usb::record::kLocation).toString(),
                                dev.usb.value(usb::record::kSerialNumber).toString(),
                                path.mid(path.lastIndexOf(QLatin1Char('/')) + 1),
                                QStringLiteral("%1:%2").arg(QLatin1String(zmd::fw::kDfuBootloaderVid), pidText)});
    }
    return found;
}

// Queued, so onChange runs later in context's thread, never inside the backend's emission.
void DiagnosticFirmwareUpdater::onBusChanged(usb::Backend &backend, QObject *context, std::function<void()> onChange)
{
    QObject::connect(&backend, &usb::Backend::changed, context, std::move(onChange), Qt::QueuedConnection);
}

void DiagnosticFirmwareUpdater::startUpdate(const QString &firmwareFilePath, const QString &deviceId, const QString &vidPid)
{
    // From another thread the call is queued to this object's thread with copied arguments and the
    // method returns at once.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, firmwareFilePath, deviceId, vidPid] { startUpdate(firmwareFilePath, deviceId, vidPid); },
            Qt::QueuedConnection);
        return;
    }
    if (!d->beginRun(firmwareFilePath))
        return;
    d->deviceId = deviceId;
    // An empty VID:PID falls back to the default, and vidPidGiven stays false so the image check
    // keeps only the maker.
    d->vidPid = vidPid.isEmpty() ? QString::fromLatin1(kDefaultTarget) : vidPid;
    d->vidPidGiven = !vidPid.isEmpty();
    // Cleared here; identifyBar fills them during DFU entry.
    d->pin = {};
    d->barSerial.clear();
    d->log(kInfo, QStringLiteral("=== DIAGNOSTIC FIRMWARE UPDATE STARTED ==="));
    d->log(kInfo, QStringLiteral("Firmware file: %1").arg(QFileInfo(firmwareFilePath).fileName()));
    d->log(kInfo, QStringLiteral("Target device: %1 (VID:PID %2)").arg(deviceId, d->vidPid));
    d->log(kInfo, QStringLiteral("This update will perform 4 phases:"));
    d->log(kInfo, QStringLiteral("  1. Enter DFU Mode       (expected <%1s)").arg(kEntryExpectedS));
    d->log(kInfo, QStringLiteral("  2. Transfer Firmware    (expected <%1s for USB 2.0)").arg(kTransferExpectedS));
    d->log(kInfo, QStringLiteral("  3. Apply Firmware       (expected <%1s)").arg(kApplyExpectedS));
    d->log(kInfo, QStringLiteral("  4. Reboot & Reconnect   (expected <%1s)").arg(kReconnectExpectedS));
    // Extraction starts on a later pass of the event loop, so the caller returns first and a stop
    // before then cancels it.
    d->schedule(0, [this] { d->extract(); });
}

void DiagnosticFirmwareUpdater::startRecovery(const QString &firmwareFilePath, const QString &bootloaderSerial,
                                              const QString &portPath)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [=, this] { startRecovery(firmwareFilePath, bootloaderSerial, portPath); }, Qt::QueuedConnection);
        return;
    }
    if (!d->beginRun(firmwareFilePath))
        return;
    d->recovery = true;
    d->deviceId.clear();
    // A serial alone pins the bootloader; the port path is used only when there is no serial.
    d->pin = DfuPin{bootloaderSerial, bootloaderSerial.isEmpty() ? portPath : QString()};
    d->barSerial = bootloaderSerial;
    // pid 0 makes targetPresent accept any product of this vendor when the bar comes back.
    d->vid = quint16(QString::fromLatin1(zmd::fw::kDfuBootloaderVid).toUInt(nullptr, 16));
    d->pid = 0; // whichever bar this bootloader belongs to
    d->log(kInfo, QStringLiteral("=== FIRMWARE RECOVERY STARTED ==="));
    d->log(kInfo, QStringLiteral("Firmware file: %1").arg(QFileInfo(firmwareFilePath).fileName()));
    d->log(kInfo, QStringLiteral("Bootloader: %1").arg(d->pin.describe()));
    d->schedule(0, [this] { d->extract(); });
}

// Filled by identifyBar or by the bootloader pollEntry found, and by startRecovery in a recovery.
QString DiagnosticFirmwareUpdater::bootloaderSerial() const
{
    return d->pin.serial;
}

void DiagnosticFirmwareUpdater::stopUpdate()
{
    // Queued to the object's thread like the start methods; a stop while nothing runs does
    // nothing.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, &DiagnosticFirmwareUpdater::stopUpdate, Qt::QueuedConnection);
        return;
    }
    if (!m_running)
        return;
    d->stop();
}

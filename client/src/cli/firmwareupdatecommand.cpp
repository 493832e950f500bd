/*
 * Drives a firmware update, or the recovery of a bar in its DFU bootloader, from the command line,
 * and reports it as plain lines, as a redrawn terminal progress line, or as JSON events, as
 * modeFor chooses. start waits briefly for the current version and checks the file and the device
 * type, then takes the device lock through lockDeviceThen; begin then opens a history entry and
 * hands the work to DiagnosticUpdaterManager, and startRecovery follows the same lock path.
 * connectManager turns the manager's and the controller's signals into phase labels, one overall
 * percent and log output. It routes completion to onCompleted, which polls in waitForReturn until
 * the device is back, and failure to onFailed. m_ended is the shared flag that lets each ending
 * happen only once, onSignal decides whether a signal may stop the update, and finish emits
 * finished after a short delay.
 */
#include "cli/firmwareupdatecommand.h"

#include "cli/cliout.h"
#include "cli/lockwait.h"
#include "shell/logsetup.h"

#include "cli/sleepinhibitor.h"
#include "cli/updatehistory.h"
#include "shell/appoptions.h"
#include "shell/quitsignals.h"
#include "viewmodels/diagnosticupdatermanager.h"
#include "zorvimd/common.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <unistd.h>

namespace {
constexpr int kExitDelayMs = 500;
// The bound for waitForReturn after a completed update, passed through zmd::scaledMs;
// kMinReturnWaitMs below is its floor, so the wait lasts at least 10 seconds whatever the scaling
// gives.
constexpr int kReturnWaitMs = 60000;
constexpr int kMinReturnWaitMs = 10000;
// The version rule needs the current version; a bar reads it after its settings probes.
constexpr int kInfoWaitMs = 20000;
// The interval of m_returnPoll, which calls waitForReturn; it is scaled like the wait itself.
constexpr int kReturnPollMs = 500;

// "Error: Error: x" reads as a fault of its own.
QString withoutErrorPrefix(QString message)
{
    // Strips every leading copy, not just one: "Error: Error: x" loses 7 characters twice and
    // becomes "x", so callers can add exactly one prefix back.
    while (message.startsWith(QLatin1String("Error: ")))
        message.remove(0, 7);
    return message;
}

void writeLine(FILE *stream, const QString &line)
{
    // Each line is written and flushed at once, so a reading pipe or script sees it as it happens
    // rather than when the buffer fills.
    const QByteArray bytes = line.toUtf8() + '\n';
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    fflush(stream);
}

// Derives the update kind from the capability names: uac with uvc is a bar, uvc alone a camera,
// uac alone audio. Anything else gives an empty string, which start reports as an unsupported
// device type.
QString typeOf(const QStringList &caps)
{
    const bool uac = caps.contains(QLatin1String("uac"));
    const bool uvc = caps.contains(QLatin1String("uvc"));
    if (uac && uvc)
        return QStringLiteral("bar");
    if (uvc)
        return QStringLiteral("camera");
    if (uac)
        return QStringLiteral("audio");
    return {};
}
} // namespace

// --json always wins; otherwise a terminal on standard output gets the redrawn progress line, and
// a pipe or a file gets plain lines.
FirmwareUpdateCommand::Mode FirmwareUpdateCommand::modeFor(bool json)
{
    if (json)
        return Mode::Json;
    return ::isatty(STDOUT_FILENO) ? Mode::Terminal : Mode::Plain;
}

void FirmwareUpdateCommand::printJson(const QJsonObject &event)
{
    writeLine(stdout, QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
}

void FirmwareUpdateCommand::printError(Mode mode, const QString &message, cli::ErrorCode code)
{
    // Through the command line's one error path: once, with its code, and once in the log.
    const QString text = message.startsWith(QLatin1String("Error: ")) ? message.mid(7) : message;
    // JSON mode writes the error as one event that carries the code's name, and RecordOnly keeps
    // the log copy off the console; the other modes go through cli::printError.
    if (mode == Mode::Json) {
        printJson({{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("error"), text},
                   {QStringLiteral("code"), cli::errorCodeName(code)}});
        logsetup::RecordOnly recordOnly;
        qCCritical(lcApp).noquote() << "Error:" << text;
    } else {
        cli::printError(code, text);
    }
}

QString FirmwareUpdateCommand::progressLine(const QString &phase, int percent, qint64 elapsedMs, int width)
{
    // Out-of-range percents are clamped first, so filled stays within 0..width. For example, with
    // width 20, percent 57 fills 57*20/100 = 11 cells, giving 11 '#' and 9 '-', and an elapsed
    // 125000 ms gives s = 125, shown as 02:05. The phase is cut to 40 characters and padded to 40
    // on the right (negative field width), so the bar starts in the same column on every redraw.
    const int p = qBound(0, percent, 100);
    const int filled = p * width / 100;
    const qint64 s = elapsedMs / 1000;
    return QStringLiteral("%1 [%2%3] %4%  %5:%6")
        .arg(phase.left(40), -40)
        .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('-')))
        .arg(p, 3)
        .arg(s / 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

FirmwareUpdateCommand::FirmwareUpdateCommand(DeviceController *controller, DiagnosticUpdaterManager *manager,
                                             Mode mode, QObject *parent)
    : QObject(parent), m_controller(controller), m_manager(manager), m_mode(mode)
{
    // The inhibitor is acquired in begin or startRecovery, and released when the update completes,
    // fails or is forced to quit.
    m_inhibitor = new SleepInhibitor(this);
    // SIGINT, SIGTERM and SIGHUP arrive through the relay on the event loop, so onSignal can weigh
    // whether the update may stop instead of the process dying at once.
    m_signals = new shell::SignalRelay({SIGINT, SIGTERM, SIGHUP}, this);
    connect(m_signals, &shell::SignalRelay::received, this, &FirmwareUpdateCommand::onSignal);
    // A reader that goes away (a script stopped, an ssh session dropped, | head) must not end
    // the update with the bar in its bootloader: the lost output is only lost.
    ::signal(SIGPIPE, SIG_IGN);
    // Redrawn each second even without progress, so the elapsed time on the terminal line keeps
    // moving.
    m_redraw.setInterval(1000);
    connect(&m_redraw, &QTimer::timeout, this, &FirmwareUpdateCommand::redraw);
    m_returnPoll.setInterval(zmd::scaledMs(kReturnPollMs));
    connect(&m_returnPoll, &QTimer::timeout, this, &FirmwareUpdateCommand::waitForReturn);
}

FirmwareUpdateCommand::~FirmwareUpdateCommand()
{
    // Resumes console logging in case the object goes away before finish has run, so later log
    // lines reach the console again.
    logsetup::setConsolePaused(false);
}

void FirmwareUpdateCommand::setHistoryPath(const QString &path)
{
    // Without this call, start or startRecovery creates an UpdateHistory at its default location.
    m_history = std::make_unique<UpdateHistory>(path);
}

void FirmwareUpdateCommand::out(const QString &line)
{
    // A line written while the progress line is open would be appended to the bar; ending it first
    // puts the message on a line of its own.
    endProgressLine();
    writeLine(stdout, line);
}

void FirmwareUpdateCommand::err(const QString &line)
{
    endProgressLine();
    writeLine(stderr, line);
}

void FirmwareUpdateCommand::endProgressLine()
{
    // m_lineOpen is set only by redraw, so plain and JSON output never get a stray newline here.
    if (!m_lineOpen)
        return;
    m_lineOpen = false;
    fputs("\n", stdout);
    fflush(stdout);
}

void FirmwareUpdateCommand::redraw()
{
    // Only terminal mode draws, and nothing is drawn once the command has ended, so a closed
    // progress line is not reopened.
    if (m_mode != Mode::Terminal || m_ended)
        return;
    // \r returns to the start of the line and ESC [K erases to its end, so each redraw replaces
    // the previous bar in place.
    const QByteArray line = "\r\x1b[K" + progressLine(m_phase, m_percent, m_elapsed.elapsed()).toUtf8();
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    fflush(stdout);
    m_lineOpen = true;
}

void FirmwareUpdateCommand::setPhase(const QString &phase, const QString &status)
{
    // The label joins step and status, e.g. "Audio: Writing". An unchanged label returns early, so
    // repeated status reports emit no duplicate JSON phase events and cause no extra redraws.
    const QString label = status.isEmpty() ? phase : QStringLiteral("%1: %2").arg(phase, status);
    if (label == m_phase)
        return;
    m_phase = label;
    if (m_mode == Mode::Json)
        printJson({{QStringLiteral("event"), QStringLiteral("phase")}, {QStringLiteral("step"), phase},
                   {QStringLiteral("status"), status}});
    redraw();
}

void FirmwareUpdateCommand::setStagePercent(int base, int span, int raw)
{
    // A negative raw value carries no percent and leaves the bar as it is.
    if (raw < 0)
        return;
    // Maps a stage's 0-100 onto its share of the overall bar. The audio half of a bar uses base 50
    // and span 45, so raw 60 becomes 50 + 60*45/100 = 77. No stage goes above 95; the rest is left
    // for the device's return.
    setPercent(base + qBound(0, raw, 100) * span / 100);
}

// One overall percent: never backwards, 100 only once the device is back.
void FirmwareUpdateCommand::setPercent(int percent)
{
    // Until waitForReturn sets m_done, everything is capped at 99, so a stage reporting 100 shows
    // 99. Any value not above the current one, such as a stage that starts its count again, is
    // ignored.
    const int capped = qMin(percent, m_done ? 100 : 99);
    if (capped <= m_percent)
        return;
    m_percent = capped;
    if (m_mode == Mode::Json)
        printJson({{QStringLiteral("event"), QStringLiteral("progress")}, {QStringLiteral("step"), m_phase},
                   {QStringLiteral("percent"), m_percent}});
    redraw();
}

bool FirmwareUpdateCommand::checkRegularFile(const QString &file)
{
    // A FIFO or a device node would hold the reader (and the program) for good.
    if (QFileInfo(file).isFile())
        return true;
    const QString message =
        QStringLiteral("Error: %1 is not a regular file. Give the path of a firmware file (.bin or .pfa).").arg(file);
    // On failure the command has already been finished with exit code 1, so callers must return at
    // once when this answers false.
    printError(m_mode, message);
    finish(1);
    return false;
}

void FirmwareUpdateCommand::start(const QString &file, const QString &id)
{
    if (m_ended) // a signal stopped it while the version was awaited
        return;
    // m_infoWait starts only after the first pass, so the file is checked once and not again on
    // every 100 ms retry.
    if (!m_infoWait.isValid() && !checkRegularFile(file))
        return;
    // The current version is read in the background when the details are first asked for;
    // the history, the downgrade protection and the result need it, so it is awaited (briefly).
    if (!m_infoWait.isValid())
        m_infoWait.start();
    const QVariantMap first = m_controller ? m_controller->getDetails(id) : QVariantMap();
    // Asking for the details starts the version read. This retries every 100 ms while the device
    // has caps but no fw_info yet, until kInfoWaitMs has passed since the first call. A device
    // with no caps, including one whose details come back empty, does not wait.
    if (first.value(QStringLiteral("fw_info")).toMap().isEmpty()
        && !first.value(QStringLiteral("caps")).toStringList().isEmpty() && m_infoWait.elapsed() < kInfoWaitMs) {
        QTimer::singleShot(100, this, [this, file, id] { start(file, id); });
        return;
    }
    if (!m_history)
        m_history = std::make_unique<UpdateHistory>();
    // Elapsed time on the terminal line counts from here, after the version wait.
    m_elapsed.start();
    m_id = id;
    const QVariantMap details = m_controller ? m_controller->getVolatileDetails(id) : QVariantMap();
    m_name = details.value(QStringLiteral("name"), QStringLiteral("Unknown")).toString();
    m_serial = details.value(QStringLiteral("serial_number")).toString();
    m_fromVersion = details.value(QStringLiteral("fw_info")).toMap().value(QStringLiteral("fw_version")).toString();
    // A bar's attached camera has its own version, kept as camera_from in the history entry and in
    // the final JSON event.
    m_cameraFromVersion = details.value(QString::fromLatin1(details::kAttachedFwInfo))
                              .toMap()
                              .value(QStringLiteral("fw_version"))
                              .toString();
    QString kind = typeOf(details.value(QStringLiteral("caps")).toStringList());
    // A camera in recovery mode shows only its HID; named by its id it is updated as a camera
    // (as the window's recovery dialog does), never picked by type.
    if (kind.isEmpty() && details.value(QString::fromLatin1(details::kIsRecovery)).toBool()
        && appOptions().deviceId == id)
        kind = QStringLiteral("camera");
    m_kind = kind;

    // The start event or header is printed before the type and manager checks, so a failure below
    // still follows the device and file it concerns.
    if (m_mode == Mode::Json) {
        printJson({{QStringLiteral("event"), QStringLiteral("phase")}, {QStringLiteral("step"), QStringLiteral("start")},
                   {QStringLiteral("status"), QStringLiteral("Starting firmware update")},
                   {QStringLiteral("device"), m_name}, {QStringLiteral("id"), id},
                   {QStringLiteral("serial"), m_serial}, {QStringLiteral("from"), m_fromVersion},
                   {QStringLiteral("file"), file}});
    } else {
        out(QStringLiteral("\n=== Starting Firmware Update ==="));
        out(QStringLiteral("  Device:      %1").arg(m_name));
        out(QStringLiteral("  ID:          %1").arg(id));
        out(QStringLiteral("  Firmware:    %1").arg(file));
        out(QString());
    }
    if (kind.isEmpty()) {
        printError(m_mode, QStringLiteral("Error: Device type not supported for firmware update"));
        finish(1);
        return;
    }
    if (!m_manager) {
        printError(m_mode, QStringLiteral("Error: Diagnostic updater manager not available"), cli::ErrorCode::Io);
        finish(1);
        return;
    }

    // The lock is keyed by the serial when there is one, else by the id; begin runs only once the
    // lock is held.
    lockDeviceThen(m_serial.isEmpty() ? id : m_serial, [this, file, id, kind] { begin(file, id, kind); });
}

void FirmwareUpdateCommand::begin(const QString &file, const QString &id, const QString &kind)
{
    // m_file feeds recoveryCommand in case the update strands the device.
    m_file = file;
    // The entry opens with an empty "to"; waitForReturn, onFailed or a forced quit in onSignal
    // closes it with the result.
    QJsonObject entry{{QStringLiteral("device"), m_name}, {QStringLiteral("id"), id},
                      {QStringLiteral("serial"), m_serial}, {QStringLiteral("type"), kind},
                      {QStringLiteral("file"), QFileInfo(file).absoluteFilePath()},
                      {QStringLiteral("from"), m_fromVersion}, {QStringLiteral("to"), QString()}};
    // A bar's camera half has its own version: from/to for it too.
    if (kind == QLatin1String("bar")) {
        entry.insert(QStringLiteral("camera_from"), m_cameraFromVersion);
        entry.insert(QStringLiteral("camera_to"), QString());
    }
    // A non-empty m_historyKey marks the update as begun; while it is empty, onSignal ends the
    // command without asking the manager to stop anything.
    m_historyKey = m_history->begin(entry);
    m_inhibitor->acquire(QStringLiteral("Firmware update of %1").arg(m_name));
    connectManager();
    DiagnosticUpdaterManager *m = m_manager;
    // Set before the start call, so the version checks made when it starts see the overrides.
    m->setVersionOverrides(appOptions().allowOlder, appOptions().allowReinstall);
    // Kind "audio" takes the generic startUpdate path, whose phases and percent arrive through
    // phaseStatusChanged and progressChanged.
    if (kind == QLatin1String("bar"))
        m->startBarUpdate(file, id);
    else if (kind == QLatin1String("camera"))
        m->startCameraUpdate(file, id);
    else
        m->startUpdate(file, id);
}

void FirmwareUpdateCommand::startRecovery(const QString &file, const QVariantMap &bootloader)
{
    // Unlike start, recovery does not wait for a version: the history records "bootloader" as the
    // from version.
    if (!checkRegularFile(file))
        return;
    if (!m_history)
        m_history = std::make_unique<UpdateHistory>();
    m_elapsed.start();
    m_recovery = true;
    m_file = file;
    // The bootloader map supplies the id, serial and vid_pid; an empty serial makes the id both
    // the lock key and the way waitForReturn finds the device again.
    m_id = bootloader.value(QStringLiteral("id")).toString();
    m_serial = bootloader.value(QStringLiteral("serial")).toString();
    m_name = QStringLiteral("Bar in its DFU bootloader");
    if (m_mode == Mode::Json) {
        printJson({{QStringLiteral("event"), QStringLiteral("phase")}, {QStringLiteral("step"), QStringLiteral("start")},
                   {QStringLiteral("status"), QStringLiteral("Starting firmware recovery")},
                   {QStringLiteral("device"), m_name}, {QStringLiteral("id"), m_id},
                   {QStringLiteral("serial"), m_serial}, {QStringLiteral("from"), QString()},
                   {QStringLiteral("file"), file}});
    } else {
        out(QStringLiteral("\n=== Starting Firmware Recovery ==="));
        out(QStringLiteral("  Device:      %1 (%2)").arg(m_name, bootloader.value(QStringLiteral("vid_pid")).toString()));
        out(QStringLiteral("  ID:          %1").arg(m_id));
        if (!m_serial.isEmpty())
            out(QStringLiteral("  Serial:      %1").arg(m_serial));
        out(QStringLiteral("  Firmware:    %1").arg(file));
        out(QString());
    }
    if (!m_manager) {
        printError(m_mode, QStringLiteral("Error: Diagnostic updater manager not available"), cli::ErrorCode::Io);
        finish(1);
        return;
    }
    // The history entry, the inhibitor and the manager connections are set up only after the lock
    // is held, so a busy device leaves no history entry behind.
    lockDeviceThen(m_serial.isEmpty() ? m_id : m_serial, [this, file] {
        m_historyKey = m_history->begin({{QStringLiteral("device"), m_name}, {QStringLiteral("id"), m_id},
                                         {QStringLiteral("serial"), m_serial},
                                         {QStringLiteral("type"), QStringLiteral("bootloader")},
                                         {QStringLiteral("file"), QFileInfo(file).absoluteFilePath()},
                                         {QStringLiteral("from"), QStringLiteral("bootloader")},
                                         {QStringLiteral("to"), QString()}});
        m_inhibitor->acquire(QStringLiteral("Firmware recovery of %1").arg(m_serial.isEmpty() ? m_id : m_serial));
        connectManager();
        m_manager->startRecovery(file, m_id);
    });
}

void FirmwareUpdateCommand::lockDeviceThen(const QString &key, std::function<void()> then)
{
    // Waits up to the option's waitSeconds for another holder to let go of the device.
    cli::acquireDeviceLock(this, m_lock, key, appOptions().waitSeconds, [this, then](zmd::DeviceLock::Result result) {
        if (m_ended) // stopped by a signal while another program held the device
            return;
        if (result == zmd::DeviceLock::Result::Acquired) {
            // Held for the whole command, the device's return included: the manager takes none.
            if (m_manager)
                m_manager->setCallerHoldsLock(true);
            then();
            return;
        }
        // Busy names the holding process when its pid is known and reports the Busy code. Any
        // other result is a lock-file problem, reported with the Io code and the lock folder to
        // check.
        const QString message = result == zmd::DeviceLock::Result::Busy
            ? (m_lock.holderPid() > 0
                   ? QStringLiteral("Error: %1 is busy: another firmware update (process %2) is updating it. Wait for "
                                    "it to finish, then check the device with --list-devices.")
                         .arg(m_name)
                         .arg(m_lock.holderPid())
                   : QStringLiteral("Error: %1 is busy: another firmware update is updating it. Wait for it to "
                                    "finish, then check the device with --list-devices.")
                         .arg(m_name))
            : QStringLiteral("Error: cannot take the update lock of %1: %2. Check that %3 is writable.")
                  .arg(m_name, m_lock.errorString(), zmd::DeviceLock::lockFolder());
        printError(m_mode, message,
                   result == zmd::DeviceLock::Result::Busy ? cli::ErrorCode::Busy : cli::ErrorCode::Io);
        finish(1);
    });
}

QString FirmwareUpdateCommand::recoveryCommand() const
{
    // The absolute, quoted path keeps the command usable from any working directory and with
    // spaces in the path.
    return QStringLiteral("zvx --update-firmware \"%1\" --device-id %2")
        .arg(QFileInfo(m_file).absoluteFilePath(), m_id);
}

bool FirmwareUpdateCommand::mustFinish() const
{
    // True while stopping would leave the device unusable: the camera is installing, the bar is in
    // its DFU write or apply phase, or the manager cannot stop. onSignal uses this to choose
    // between stopping and deferring.
    return m_cameraInstalling || m_dfuWriting || (m_manager && !m_manager->canStop());
}

void FirmwareUpdateCommand::connectManager()
{
    DiagnosticUpdaterManager *m = m_manager;
    connect(m, &DiagnosticUpdaterManager::stopDeferred, this, [this](const QString &reason) {
        // Said at most once per command, and not at all when onSignal has already printed the same
        // warning.
        if (m_deferredSaid)
            return;
        m_deferredSaid = true;
        qCWarning(lcApp).noquote() << "Stop deferred:" << reason;
        err(QStringLiteral("The firmware update cannot be stopped now: %1 A third signal forces the program to quit "
                           "anyway.")
                .arg(reason));
    });
    connect(m, &DiagnosticUpdaterManager::logMessageReceived, this,
            [this](const QString &ts, const QString &level, const QString &message) {
                // dfu-util's progress lines are one per block: the percent lines stand for them.
                const bool dfuProgress = level == QLatin1String("DFU") && message.contains(QLatin1Char('%'));
                // Plain mode prints every line except dfu-util percent lines, and JSON emits every
                // line as a log event. Terminal mode sends them to the debug category, which while
                // the console is paused reaches only the log file.
                if (m_mode == Mode::Plain && !dfuProgress)
                    out(QStringLiteral("[%1] %2: %3").arg(ts, level, message));
                else if (m_mode == Mode::Json)
                    printJson({{QStringLiteral("event"), QStringLiteral("log")}, {QStringLiteral("timestamp"), ts},
                               {QStringLiteral("level"), level}, {QStringLiteral("message"), message}});
                else
                    qCDebug(lcApp).noquote() << QStringLiteral("[%1] %2: %3").arg(ts, level, message);
            });
    connect(m, &DiagnosticUpdaterManager::barCameraPhaseStatusChanged, this,
            [this](int phase, const QString &status, int percent) {
                // Reports with a negative percent are printed in plain mode but never change the
                // phase label.
                if (m_mode == Mode::Plain)
                    out(percent < 0 ? QStringLiteral("Camera Phase %1: %2").arg(phase).arg(status)
                                    : QStringLiteral("Camera Phase %1: %2 - %3%").arg(phase).arg(status).arg(percent));
                if (percent >= 0)
                    setPhase(QStringLiteral("Camera"), status);
            });
    connect(m, &DiagnosticUpdaterManager::cameraPhaseStatusChanged, this,
            [this](int, const QString &status, int percent) {
                if (percent >= 0)
                    setPhase(QStringLiteral("Camera"), status);
            });
    // A bar's camera half takes the first half of the bar, its audio the second.
    connect(m, &DiagnosticUpdaterManager::cameraProgressChanged, this, [this](int percent) {
        // In a bar the camera stage fills 0-45 and the audio 50-95; a lone camera fills 0-95. For
        // example, a bar's camera at 50% gives 50*45/100 = 22 overall.
        if (m_kind == QLatin1String("bar"))
            setStagePercent(0, 45, percent);
        else
            setStagePercent(0, 95, percent);
    });
    connect(m, &DiagnosticUpdaterManager::barPhaseStatusChanged, this, [this](int phase, const QString &status) {
        // Records whether this phase must not be cut before anything is printed, so a signal that
        // arrives next sees it.
        setAudioPhase(phase);
        if (m_mode == Mode::Plain)
            out(QStringLiteral("Audio Phase %1: %2").arg(phase).arg(status));
        setPhase(QStringLiteral("Audio"), status);
    });
    connect(m, &DiagnosticUpdaterManager::barAudioProgressChanged, this, [this](int percent) {
        // In a pipe, one line per tenth at most.
        if (m_mode == Mode::Plain && percent / 10 != m_audioTenth) {
            m_audioTenth = percent / 10;
            out(QStringLiteral("Audio Transfer Progress: %1%").arg(percent));
        }
        setStagePercent(50, 45, percent);
    });
    connect(m, &DiagnosticUpdaterManager::phaseStatusChanged, this, [this](int phase, const QString &status) {
        // These generic signals serve the non-bar paths; during a bar update the bar's own signals
        // above drive the phase and the percent.
        if (m_manager && !m_manager->isBarUpdateRunning()) {
            setAudioPhase(phase);
            setPhase(QStringLiteral("Audio"), status);
        }
    });
    connect(m, &DiagnosticUpdaterManager::progressChanged, this, [this] {
        if (m_manager && !m_manager->isBarUpdateRunning())
            setStagePercent(0, 95, m_manager->progress());
    });
    // Each update kind has its own completion and failure signal; all of them lead to onCompleted
    // or onFailed, which act only on the first.
    connect(m, &DiagnosticUpdaterManager::updateCompleted, this,
            [this](int s) { onCompleted(QStringLiteral("\n=== Firmware Update Complete ==="), s); });
    connect(m, &DiagnosticUpdaterManager::updateErrorOccurred, this,
            [this](const QString &e) { onFailed(QStringLiteral("\n=== Firmware Update Failed ==="), e); });
    connect(m, &DiagnosticUpdaterManager::barUpdateCompleted, this,
            [this](int s) { onCompleted(QStringLiteral("\n=== Bar Firmware Update Complete ==="), s); });
    connect(m, &DiagnosticUpdaterManager::barUpdateErrorOccurred, this,
            [this](const QString &e) { onFailed(QStringLiteral("\n=== Bar Firmware Update Failed ==="), e); });
    connect(m, &DiagnosticUpdaterManager::cameraUpdateCompleted, this,
            [this](int s) { onCompleted(QStringLiteral("\n=== Camera Firmware Update Complete ==="), s); });
    connect(m, &DiagnosticUpdaterManager::cameraUpdateErrorOccurred, this,
            [this](const QString &e) { onFailed(QStringLiteral("\n=== Camera Firmware Update Failed ==="), e); });

    // The camera's progress runs through the upload and again through the install: the
    // step's name tells which one the percentage belongs to.
    if (m_controller) {
        // Whichever device reports it (the camera of a bar has its own identifier): only this
        // update runs here.
        connect(m_controller, &DeviceController::fwUpgradeStateChanged, this,
                [this](const QString &, zmd::fw::UpgradeState state) {
                    // Set from any device's state, including a bar's camera with its own id, and
                    // cleared by any other state; mustFinish reads it.
                    m_cameraInstalling = state == zmd::fw::UpgradeState::Installing;
                });
        connect(m_controller, &DeviceController::fwUpgradeStateChanged, this,
                [this](const QString &from, zmd::fw::UpgradeState state) {
                    // Phase labels follow only this device, and stop once the command has ended.
                    if (from != m_id || m_ended)
                        return;
                    if (state == zmd::fw::UpgradeState::Uploading)
                        setPhase(QStringLiteral("Camera"), QStringLiteral("Uploading firmware"));
                    else if (state == zmd::fw::UpgradeState::Installing)
                        setPhase(QStringLiteral("Camera"), QStringLiteral("Installing firmware"));
                });
    }
    if (m_mode == Mode::Terminal) {
        // Terminal mode starts drawing at once, with a placeholder phase until the first report.
        m_phase = QStringLiteral("Starting");
        // Log lines would break the progress line: they go to the log file only meanwhile.
        logsetup::setConsolePaused(true);
        m_redraw.start();
        redraw();
    }
}

void FirmwareUpdateCommand::onCompleted(const QString &title, int totalSeconds)
{
    // The m_ended guard makes a second completion, or a late failure signal, do nothing.
    if (m_ended)
        return;
    // From here on, a signal no longer stops the update; onSignal can only cut short the wait for
    // the device.
    m_ended = true;
    m_redraw.stop();
    m_totalSeconds = totalSeconds;
    m_inhibitor->release();
    if (m_mode != Mode::Json) {
        out(title);
        out(QStringLiteral("Total time: %1 seconds").arg(totalSeconds));
        out(QStringLiteral("Waiting for the device to restart..."));
    }
    // The update is recorded once the device is back with its new version (or the wait ends).
    // An audio update ends only once the bar is back from its bootloader: what the controller
    // shows now is after the restart, even when the version is the same (a reinstall).
    if (m_kind != QLatin1String("camera"))
        m_seenGone = true;
    // The bound in waitForReturn counts from here, and the first poll runs immediately rather than
    // after one interval.
    m_returnWait.start();
    m_returnPoll.start();
    waitForReturn();
}

void FirmwareUpdateCommand::waitForReturn()
{
    QString version;
    QString cameraVersion;
    bool back = false;
    bool present = false;
    if (m_controller) {
        // Matching by serial rather than by m_id lets an entry listed under another id count as
        // the same device.
        for (const QString &id : m_controller->getDeviceIds()) {
            const QVariantMap d = m_controller->getDetails(id);
            // By serial; a device without one (a camera in recovery) comes back at its place.
            const bool same = m_serial.isEmpty() ? id == m_id
                                                 : d.value(QStringLiteral("serial_number")).toString() == m_serial;
            // Entries without caps are skipped, so a device still listed but without capabilities
            // counts as absent.
            if (!same || d.value(QStringLiteral("caps")).toStringList().isEmpty())
                continue;
            present = true;
            version = d.value(QStringLiteral("fw_info")).toMap().value(QStringLiteral("fw_version")).toString();
            cameraVersion = d.value(QString::fromLatin1(details::kAttachedFwInfo))
                                .toMap()
                                .value(QStringLiteral("fw_version"))
                                .toString();
            // Until the device has gone once, what it shows is from before the restart.
            back = !version.isEmpty() && (version != m_fromVersion || m_seenGone);
            if (back)
                break;
        }
    }
    // A poll that finds no usable entry marks the device as gone, so its next appearance counts as
    // back even with an unchanged version. For example, when a camera reinstalls 1.2, the 1.2
    // shown before the restart is not back, a poll without the device sets m_seenGone, and the 1.2
    // shown afterwards is back.
    if (!present)
        m_seenGone = true;
    // A bar's camera half reports its version a little after the bar: waited for within the same bound.
    const bool whole = back && (m_kind != QLatin1String("bar") || !cameraVersion.isEmpty());
    // Polling continues until the whole device is back, a signal gives up the wait, or max(10000,
    // scaledMs(60000)) ms have passed.
    if (!whole && !m_giveUpReturnWait && m_returnWait.elapsed() < qMax(kMinReturnWaitMs, zmd::scaledMs(kReturnWaitMs)))
        return;
    m_returnPoll.stop();
    // Versions seen before the device was back belong to the old firmware; clearing them leaves
    // the recorded and printed "to" empty.
    if (!back) {
        version.clear();
        cameraVersion.clear();
    }
    // m_done lifts the 99 cap, so only here can the percent reach 100.
    m_done = true;
    setPercent(100);
    const bool bar = m_kind == QLatin1String("bar");
    // A completed update is recorded as success even when the device did not come back in time,
    // with an empty version in that case.
    m_history->finish(m_historyKey, QStringLiteral("success"), version, QString(),
                      bar ? QJsonObject{{QStringLiteral("camera_to"), cameraVersion}} : QJsonObject{});
    if (m_mode == Mode::Json) {
        QJsonObject done{{QStringLiteral("event"), QStringLiteral("done")}, {QStringLiteral("result"), QStringLiteral("success")},
                         {QStringLiteral("device"), m_name}, {QStringLiteral("id"), m_id},
                         {QStringLiteral("from"), m_fromVersion}, {QStringLiteral("to"), version},
                         {QStringLiteral("seconds"), m_totalSeconds}};
        if (bar) {
            done.insert(QStringLiteral("camera_from"), m_cameraFromVersion);
            done.insert(QStringLiteral("camera_to"), cameraVersion);
        }
        printJson(done);
    } else if (back) {
        out(QStringLiteral("Firmware:    %1 (was %2)").arg(version, m_fromVersion.isEmpty() ? QStringLiteral("unknown")
                                                                                            : m_fromVersion));
    } else {
        out(QStringLiteral("The device has not come back yet; check it with --list-devices"));
    }
    // Completion exits with 0 whether or not the device came back; only the printed line differs.
    finish(0);
}

void FirmwareUpdateCommand::onFailed(const QString &title, const QString &message)
{
    if (m_ended)
        return;
    m_ended = true;
    m_redraw.stop();
    m_inhibitor->release();
    // m_stopSignal is set only when onSignal chose to stop the update, so a failure after that is
    // reported as stopped rather than failed.
    const bool stopped = m_stopSignal != 0;
    m_history->finish(m_historyKey, stopped ? QStringLiteral("stopped") : QStringLiteral("failed"), QString(), message);
    if (stopped) {
        qCWarning(lcApp).noquote() << message;
        if (m_mode == Mode::Json)
            printJson({{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("error"), message},
                       {QStringLiteral("code"), cli::errorCodeName(cli::ErrorCode::Interrupted)},
                       {QStringLiteral("result"), QStringLiteral("stopped")}, {QStringLiteral("device"), m_name},
                       {QStringLiteral("id"), m_id}});
        err(QStringLiteral("Firmware update stopped (%1): nothing is being written to %2 now. Run --update-firmware "
                           "again to update it.")
                .arg(shell::SignalRelay::signalName(m_stopSignal), m_name));
        // The exit code is 128 plus the signal number, the way shells report a process ended by a
        // signal: SIGINT (2) gives 130.
        finish(128 + m_stopSignal);
        return;
    }
    // The recovery command is offered only when the manager reports the device as stranded.
    const bool stranded = m_manager && m_manager->isStranded();
    if (stranded) {
        // The entry stays open (a warning at every start) until the bar is recovered.
        m_history->finish(m_historyKey, QStringLiteral("stranded"), QString(), message);
    }
    const QString text = withoutErrorPrefix(message);
    // The version rule and the file checks refuse before anything is sent.
    const bool refused = m_manager && m_manager->lastStartRefused();
    const QString next = stranded ? QStringLiteral("Recover it with: %1").arg(recoveryCommand()) : QString();
    {
        // The terminal gets the lines below; the log keeps them without repeating them there.
        logsetup::RecordOnly recordOnly;
        qCCritical(lcApp).noquote() << title.trimmed() << text;
    }
    // A start the manager refused exits with the Refused code; any other failure uses Io.
    if (m_mode == Mode::Json) {
        QJsonObject event{{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("error"), text},
                          {QStringLiteral("code"), cli::errorCodeName(refused ? cli::ErrorCode::Refused
                                                                              : cli::ErrorCode::Io)},
                          {QStringLiteral("device"), m_name}, {QStringLiteral("id"), m_id}};
        if (stranded) {
            event.insert(QStringLiteral("result"), QStringLiteral("stranded"));
            event.insert(QStringLiteral("recovery"), recoveryCommand());
        }
        printJson(event);
    } else {
        err(title);
        err(QStringLiteral("Error: %1").arg(text));
        if (stranded)
            err(next);
    }
    finish(1);
}

void FirmwareUpdateCommand::setAudioPhase(int number)
{
    // The DFU write (2) and the bar applying it (3) must not be cut.
    m_dfuWriting = number == 2 || number == 3;
}

void FirmwareUpdateCommand::onSignal(int number)
{
    const QString name = shell::SignalRelay::signalName(number);
    // After completion, the first signal during the return wait ends it now with the usual success
    // handling. Later signals, and those that arrive after a failure, are ignored.
    if (m_ended) {
        // Completed and waiting for the device to come back: nothing left to protect.
        if (m_returnPoll.isActive() && !m_giveUpReturnWait) {
            err(QStringLiteral("%1: no longer waiting for the device to restart").arg(name));
            m_giveUpReturnWait = true;
            waitForReturn();
        }
        return;
    }
    // While the update may still stop, the first signal stops it.
    if (!mustFinish()) {
        m_stopSignal = number;
        const QString message = QStringLiteral("Firmware update stopped by %1").arg(name);
        if (m_historyKey.isEmpty()) {
            // Not begun yet: there is nothing to undo.
            m_ended = true;
            const QString text = QStringLiteral("Firmware update stopped (%1) before it started").arg(name);
            if (m_mode == Mode::Json)
                printJson({{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("error"), text},
                           {QStringLiteral("code"), cli::errorCodeName(cli::ErrorCode::Interrupted)},
                           {QStringLiteral("result"), QStringLiteral("stopped")}});
            err(text);
            finish(128 + number);
            return;
        }
        // The manager ends the update through its failure signals (handled by onFailed).
        if (m_manager)
            m_manager->stopAllUpdates(message);
        // If no failure signal reached onFailed during the stop call, it is called here, so the
        // command still ends.
        if (!m_ended)
            onFailed(QString(), message);
        return;
    }
    // Only signals that arrive while the update must finish are counted: the first warns, the
    // second is ignored, the third forces the exit.
    ++m_signalsWhileCritical;
    const bool inBootloader = m_manager && !m_manager->canStop();
    if (m_signalsWhileCritical == 1) {
        const QString what = m_cameraInstalling
            ? QStringLiteral("the camera is installing its firmware")
            : QStringLiteral("the bar is in its DFU bootloader and only comes back once its firmware is written");
        const QString line = QStringLiteral("%1: the firmware update cannot be stopped now (%2); it will finish. "
                                            "Stopping it would leave the device unusable; a third signal forces the "
                                            "program to quit anyway.")
                                 .arg(name, what);
        qCWarning(lcApp).noquote() << QStringLiteral("%1 received while the update must finish; waiting for it").arg(name);
        err(line);
        // In the bootloader the stop request still goes to the manager, which only notes it;
        // setting m_deferredSaid first keeps the stopDeferred handler from repeating the warning
        // printed above.
        if (inBootloader && m_manager) {
            m_deferredSaid = true; // said above
            m_manager->stopAllUpdates(QStringLiteral("Firmware update stopped by %1").arg(name)); // only noted
        }
        return;
    }
    if (m_signalsWhileCritical < 3)
        return;
    // Forced: the device is left as it is.
    const QString message = QStringLiteral("Forced to quit by %1 while the update could not be stopped").arg(name);
    // A forced quit in the bootloader is recorded as stranded, any other as interrupted.
    m_history->finish(m_historyKey, inBootloader ? QStringLiteral("stranded") : QStringLiteral("interrupted"), QString(),
                      message);
    m_inhibitor->release();
    if (inBootloader)
        err(QStringLiteral("Warning: forced to quit during the firmware update of %1; it may stay in its DFU "
                           "bootloader until its firmware is written again. Recover it with: %2")
                .arg(m_name, recoveryCommand()));
    else
        err(QStringLiteral("Warning: forced to quit during the firmware update of %1; the device may not work until it "
                           "is power-cycled and updated again.")
                .arg(m_name));
    // Every C stream is flushed by hand, because _exit skips the flushing a normal exit does.
    std::fflush(nullptr);
    // No orderly shutdown: it would wait for the device workers that are still busy.
    ::_exit(128 + number);
}

void FirmwareUpdateCommand::finish(int code)
{
    // Setting m_ended here makes each exit path, including errors before anything began, stop
    // later callbacks such as the start retry and the lock result.
    m_ended = true;
    m_redraw.stop();
    endProgressLine();
    // Log lines that were paused in terminal mode reach the console again for whatever runs after
    // the command.
    logsetup::setConsolePaused(false);
    // The last lines reach the console before the process ends.
    QTimer::singleShot(kExitDelayMs, this, [this, code] { emit finished(code); });
}

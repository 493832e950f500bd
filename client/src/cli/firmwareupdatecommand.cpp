#include "cli/firmwareupdatecommand.h"

#include "cli/cliout.h"
#include "shell/logsetup.h"

#include "cli/sleepinhibitor.h"
#include "cli/updatehistory.h"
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
constexpr int kReturnWaitMs = 60000;
constexpr int kMinReturnWaitMs = 10000;
constexpr int kInfoWaitMs = 5000;
constexpr int kReturnPollMs = 500;

void writeLine(FILE *stream, const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    fflush(stream);
}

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

void FirmwareUpdateCommand::printError(Mode mode, const QString &message)
{
    // Through the command line's one error path: once, with its code.
    const QString text = message.startsWith(QLatin1String("Error: ")) ? message.mid(7) : message;
    if (mode == Mode::Json)
        printJson({{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("error"), text},
                   {QStringLiteral("code"), cli::errorCodeName(cli::ErrorCode::Unsupported)}});
    else
        cli::printError(cli::ErrorCode::Unsupported, text);
}

QString FirmwareUpdateCommand::progressLine(const QString &phase, int percent, qint64 elapsedMs, int width)
{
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
    m_inhibitor = new SleepInhibitor(this);
    m_signals = new shell::SignalRelay({SIGINT, SIGTERM, SIGHUP}, this);
    connect(m_signals, &shell::SignalRelay::received, this, &FirmwareUpdateCommand::onSignal);
    m_redraw.setInterval(1000);
    connect(&m_redraw, &QTimer::timeout, this, &FirmwareUpdateCommand::redraw);
    m_returnPoll.setInterval(zmd::scaledMs(kReturnPollMs));
    connect(&m_returnPoll, &QTimer::timeout, this, &FirmwareUpdateCommand::waitForReturn);
}

FirmwareUpdateCommand::~FirmwareUpdateCommand() = default;

void FirmwareUpdateCommand::setHistoryPath(const QString &path)
{
    m_history = std::make_unique<UpdateHistory>(path);
}

void FirmwareUpdateCommand::out(const QString &line)
{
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
    if (!m_lineOpen)
        return;
    m_lineOpen = false;
    fputs("\n", stdout);
    fflush(stdout);
}

void FirmwareUpdateCommand::redraw()
{
    if (m_mode != Mode::Terminal || m_ended)
        return;
    const QByteArray line = "\r\x1b[K" + progressLine(m_phase, m_percent, m_elapsed.elapsed()).toUtf8();
    fwrite(line.constData(), 1, size_t(line.size()), stdout);
    fflush(stdout);
    m_lineOpen = true;
}

void FirmwareUpdateCommand::setPhase(const QString &phase, const QString &status)
{
    const QString label = status.isEmpty() ? phase : QStringLiteral("%1: %2").arg(phase, status);
    if (label == m_phase)
        return;
    m_phase = label;
    if (m_mode == Mode::Json)
        printJson({{QStringLiteral("event"), QStringLiteral("phase")}, {QStringLiteral("step"), phase},
                   {QStringLiteral("status"), status}});
    redraw();
}

void FirmwareUpdateCommand::setPercent(int percent)
{
    if (percent < 0 || percent == m_percent)
        return;
    m_percent = qMin(percent, 100);
    if (m_mode == Mode::Json)
        printJson({{QStringLiteral("event"), QStringLiteral("progress")}, {QStringLiteral("step"), m_phase},
                   {QStringLiteral("percent"), m_percent}});
    redraw();
}

void FirmwareUpdateCommand::start(const QString &file, const QString &id)
{
    // The current version is read in the background when the details are first asked for;
    // the history, the downgrade protection and the result need it, so it is awaited (briefly).
    if (!m_infoWait.isValid())
        m_infoWait.start();
    const QVariantMap first = m_controller ? m_controller->getDetails(id) : QVariantMap();
    if (first.value(QStringLiteral("fw_info")).toMap().isEmpty()
        && !first.value(QStringLiteral("caps")).toStringList().isEmpty() && m_infoWait.elapsed() < kInfoWaitMs) {
        QTimer::singleShot(100, this, [this, file, id] { start(file, id); });
        return;
    }
    if (!m_history)
        m_history = std::make_unique<UpdateHistory>();
    m_elapsed.start();
    m_id = id;
    const QVariantMap details = m_controller ? m_controller->getVolatileDetails(id) : QVariantMap();
    m_name = details.value(QStringLiteral("name"), QStringLiteral("Unknown")).toString();
    m_serial = details.value(QStringLiteral("serial_number")).toString();
    m_fromVersion = details.value(QStringLiteral("fw_info")).toMap().value(QStringLiteral("fw_version")).toString();
    const QString kind = typeOf(details.value(QStringLiteral("caps")).toStringList());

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
        printError(m_mode, QStringLiteral("Error: Diagnostic updater manager not available"));
        finish(1);
        return;
    }

    m_historyKey = m_history->begin({{QStringLiteral("device"), m_name}, {QStringLiteral("id"), id},
                                     {QStringLiteral("serial"), m_serial}, {QStringLiteral("type"), kind},
                                     {QStringLiteral("file"), QFileInfo(file).absoluteFilePath()},
                                     {QStringLiteral("from"), m_fromVersion}, {QStringLiteral("to"), QString()}});
    m_inhibitor->acquire(QStringLiteral("Firmware update of %1").arg(m_name));

    DiagnosticUpdaterManager *m = m_manager;
    connect(m, &DiagnosticUpdaterManager::logMessageReceived, this,
            [this](const QString &ts, const QString &level, const QString &message) {
                if (m_mode == Mode::Plain)
                    out(QStringLiteral("[%1] %2: %3").arg(ts, level, message));
                else if (m_mode == Mode::Json)
                    printJson({{QStringLiteral("event"), QStringLiteral("log")}, {QStringLiteral("timestamp"), ts},
                               {QStringLiteral("level"), level}, {QStringLiteral("message"), message}});
                else
                    qCDebug(lcApp).noquote() << QStringLiteral("[%1] %2: %3").arg(ts, level, message);
            });
    connect(m, &DiagnosticUpdaterManager::barCameraPhaseStatusChanged, this,
            [this](int phase, const QString &status, int percent) {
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
    connect(m, &DiagnosticUpdaterManager::cameraProgressChanged, this, &FirmwareUpdateCommand::setPercent);
    connect(m, &DiagnosticUpdaterManager::barPhaseStatusChanged, this, [this](int phase, const QString &status) {
        setAudioPhase(phase);
        if (m_mode == Mode::Plain)
            out(QStringLiteral("Audio Phase %1: %2").arg(phase).arg(status));
        setPhase(QStringLiteral("Audio"), status);
    });
    connect(m, &DiagnosticUpdaterManager::barAudioProgressChanged, this, [this](int percent) {
        if (m_mode == Mode::Plain)
            out(QStringLiteral("Audio Transfer Progress: %1%").arg(percent));
        setPercent(percent);
    });
    connect(m, &DiagnosticUpdaterManager::phaseStatusChanged, this, [this](int phase, const QString &status) {
        if (m_manager && !m_manager->isBarUpdateRunning()) {
            setAudioPhase(phase);
            setPhase(QStringLiteral("Audio"), status);
        }
    });
    connect(m, &DiagnosticUpdaterManager::progressChanged, this, [this] {
        if (m_manager && !m_manager->isBarUpdateRunning())
            setPercent(m_manager->progress());
    });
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
                    m_cameraInstalling = state == zmd::fw::UpgradeState::Installing;
                });
        connect(m_controller, &DeviceController::fwUpgradeStateChanged, this,
                [this](const QString &from, zmd::fw::UpgradeState state) {
                    if (from != m_id || m_ended)
                        return;
                    if (state == zmd::fw::UpgradeState::Uploading)
                        setPhase(QStringLiteral("Camera"), QStringLiteral("Uploading firmware"));
                    else if (state == zmd::fw::UpgradeState::Installing)
                        setPhase(QStringLiteral("Camera"), QStringLiteral("Installing firmware"));
                });
    }
    if (m_mode == Mode::Terminal) {
        m_phase = QStringLiteral("Starting");
        m_redraw.start();
        redraw();
    }
    if (kind == QLatin1String("bar"))
        m->startBarUpdate(file, id);
    else if (kind == QLatin1String("camera"))
        m->startCameraUpdate(file, id);
    else
        m->startUpdate(file, id);
}

void FirmwareUpdateCommand::onCompleted(const QString &title, int totalSeconds)
{
    if (m_ended)
        return;
    m_ended = true;
    m_redraw.stop();
    m_percent = 100;
    m_totalSeconds = totalSeconds;
    m_inhibitor->release();
    if (m_mode != Mode::Json) {
        out(title);
        out(QStringLiteral("Total time: %1 seconds").arg(totalSeconds));
        out(QStringLiteral("Waiting for the device to restart..."));
    }
    // The update is recorded once the device is back with its new version (or the wait ends).
    m_returnWait.start();
    m_returnPoll.start();
    waitForReturn();
}

void FirmwareUpdateCommand::waitForReturn()
{
    QString version;
    bool back = false;
    bool present = false;
    if (m_controller && !m_serial.isEmpty()) {
        for (const QString &id : m_controller->getDeviceIds()) {
            const QVariantMap d = m_controller->getDetails(id);
            if (d.value(QStringLiteral("serial_number")).toString() != m_serial
                || d.value(QStringLiteral("caps")).toStringList().isEmpty())
                continue;
            present = true;
            version = d.value(QStringLiteral("fw_info")).toMap().value(QStringLiteral("fw_version")).toString();
            // Until the device has gone once, what it shows is from before the restart.
            back = !version.isEmpty() && (version != m_fromVersion || m_seenGone);
            if (back)
                break;
        }
    }
    if (!present)
        m_seenGone = true;
    if (!back && !m_giveUpReturnWait && m_returnWait.elapsed() < qMax(kMinReturnWaitMs, zmd::scaledMs(kReturnWaitMs)))
        return;
    m_returnPoll.stop();
    if (!back)
        version.clear();
    m_history->finish(m_historyKey, QStringLiteral("success"), version, QString());
    if (m_mode == Mode::Json) {
        printJson({{QStringLiteral("event"), QStringLiteral("done")}, {QStringLiteral("result"), QStringLiteral("success")},
                   {QStringLiteral("device"), m_name}, {QStringLiteral("id"), m_id},
                   {QStringLiteral("from"), m_fromVersion}, {QStringLiteral("to"), version},
                   {QStringLiteral("seconds"), m_totalSeconds}});
    } else if (back) {
        out(QStringLiteral("Firmware:    %1 (was %2)").arg(version, m_fromVersion.isEmpty() ? QStringLiteral("unknown")
                                                                                            : m_fromVersion));
    } else {
        out(QStringLiteral("The device has not come back yet; check it with --list-devices"));
    }
    finish(0);
}

void FirmwareUpdateCommand::onFailed(const QString &title, const QString &message)
{
    if (m_ended)
        return;
    m_ended = true;
    m_redraw.stop();
    m_inhibitor->release();
    const bool stopped = m_stopSignal != 0;
    m_history->finish(m_historyKey, stopped ? QStringLiteral("stopped") : QStringLiteral("failed"), QString(), message);
    if (stopped) {
        qCWarning(lcApp).noquote() << message;
        if (m_mode == Mode::Json)
            printJson({{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("error"), message},
                       {QStringLiteral("result"), QStringLiteral("stopped")}, {QStringLiteral("device"), m_name},
                       {QStringLiteral("id"), m_id}});
        err(QStringLiteral("Firmware update stopped (%1): nothing is being written to %2 now. Run --update-firmware "
                           "again to update it.")
                .arg(shell::SignalRelay::signalName(m_stopSignal), m_name));
        finish(128 + m_stopSignal);
        return;
    }
    {
        // The terminal gets the lines below; the log keeps them without repeating them there.
        logsetup::RecordOnly recordOnly;
        qCCritical(lcApp).noquote() << title.trimmed() << message;
    }
    if (m_mode == Mode::Json) {
        printJson({{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("error"), message},
                   {QStringLiteral("code"), cli::errorCodeName(cli::ErrorCode::Io)},
                   {QStringLiteral("device"), m_name}, {QStringLiteral("id"), m_id}});
    } else {
        err(title);
        err(QStringLiteral("Error: %1").arg(message));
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
    if (m_ended) {
        // Completed and waiting for the device to come back: nothing left to protect.
        if (m_returnPoll.isActive() && !m_giveUpReturnWait) {
            err(QStringLiteral("%1: no longer waiting for the device to restart").arg(name));
            m_giveUpReturnWait = true;
            waitForReturn();
        }
        return;
    }
    if (!mustFinish()) {
        m_stopSignal = number;
        const QString message = QStringLiteral("Firmware update stopped by %1").arg(name);
        if (m_historyKey.isEmpty()) {
            // Not begun yet: there is nothing to undo.
            m_ended = true;
            err(QStringLiteral("Firmware update stopped (%1) before it started").arg(name));
            finish(128 + number);
            return;
        }
        // The manager ends the update through its failure signals (handled by onFailed).
        if (m_manager)
            m_manager->stopAllUpdates(message);
        if (!m_ended)
            onFailed(QString(), message);
        return;
    }
    ++m_signalsWhileCritical;
    if (m_signalsWhileCritical == 1) {
        const QString what = m_cameraInstalling ? QStringLiteral("the camera is installing its firmware")
                                                : QStringLiteral("the firmware is being written to the device");
        err(QStringLiteral("%1: the firmware update cannot be stopped now (%2); it will finish. Stopping it would leave "
                           "the device unusable; a third signal forces the program to quit anyway.")
                .arg(name, what));
        return;
    }
    if (m_signalsWhileCritical < 3)
        return;
    // Forced: recorded as interrupted, the device is left as it is.
    const QString message = QStringLiteral("Forced to quit by %1 while the update could not be stopped").arg(name);
    m_history->finish(m_historyKey, QStringLiteral("interrupted"), QString(), message);
    m_inhibitor->release();
    err(QStringLiteral("Warning: forced to quit during the firmware update of %1; the device may not work until it "
                       "is power-cycled and updated again.")
            .arg(m_name));
    std::fflush(nullptr);
    // No orderly shutdown: it would wait for the device workers that are still busy.
    ::_exit(128 + number);
}

void FirmwareUpdateCommand::finish(int code)
{
    m_ended = true;
    m_redraw.stop();
    endProgressLine();
    // The last lines reach the console before the process ends.
    QTimer::singleShot(kExitDelayMs, this, [this, code] { emit finished(code); });
}

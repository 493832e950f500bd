/*
 * Runs the headless command-line commands. A table maps each command name to its argument, help
 * text, extra options and handler. start() looks the chosen command up, installs a signal handler
 * for every command but the firmware update, waits for the first device scan to settle, and then
 * calls the handler. Handlers find their target, take the device's update lock through
 * withDeviceLock, do their work through the DeviceController or a helper command object, and end
 * through exit(), which quits the event loop after the current event. The settings commands read
 * the bar's own document first and check the wanted members against it before anything is sent.
 */
#include "cli/headlesscommands.h"

#include "cli/cliout.h"
#include "cli/commandline.h"
#include "cli/controlscommands.h"
#include "cli/firmwareupdatecommand.h"
#include "cli/listdevices.h"
#include "cli/lockwait.h"
#include "cli/settingsfile.h"
#include "cli/targeting.h"
#include "cli/updatehistory.h"
#include "cli/usbtree.h"
#include "shell/appoptions.h"
#include "viewmodels/diagnosticupdatermanager.h"
#include "shell/quitsignals.h"

#include "zorvimd/barsettings.h"
#include "zorvimd/common.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/devicelock.h"
#include "zorvimd/logging.h"
#include "zorvimd/platform.h"
#include "zorvimd/userfiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>

namespace cli {

namespace {
// The longest wait for the first scan to report the devices and for them to settle.
constexpr int kFirstScanWaitMs = 2000;

// The targeting options every device command accepts; targetsAnd appends a command's own options,
// so targetsAnd({"wait"}) gives the five targeting options followed by "wait".
const QStringList kTargets{"device-name", "device-id", "device-type", "device-vidpid", "device-serial"};
QStringList targetsAnd(const QStringList &more)
{
    return kTargets + more;
}
} // namespace

// Built once as a function-local static and returned by reference. Entries whose handler is
// nullptr ("term", "exec") cannot be run from here: start() refuses them with "No command to run".
const QList<Command> &commandTable()
{
    using H = HeadlessCommands;
    static const QList<Command> table = {
        {"list-devices", {}, "List the connected devices (the targeting options filter them) and exit.", kTargets,
         &H::listDevices},
        {"usb-tree", {}, "Print every USB device of the system as a tree and exit.", {}, &H::usbTree},
        {"dump-interfaces", {}, "Print the USB interface records found and exit.", {}, &H::dumpInterfacesCommand},
        {"update-firmware", "file", "Update firmware on target device using <file>.",
         targetsAnd({"wait", "allow-older", "allow-reinstall"}),
         &H::updateFirmware},
        {"get-settings", {}, "Print the target bar's settings as JSON on standard output and exit.",
         targetsAnd({"show-secrets", "wait"}), &H::getSettings},
        {"set-settings", "file",
         "Apply the settings in the JSON <file> to the target bar and exit (members checked against the bar's).",
         targetsAnd({"force", "dry-run", "wait"}), &H::setSettings},
        {"get-controls", {}, "Print the target camera's controls as JSON on standard output and exit.",
         targetsAnd({"wait"}), &H::getControls},
        {"get-control", "name", "Print the value of one camera control and exit.", targetsAnd({"wait"}), &H::getControl},
        {"set-control", "name=value",
         "Change a camera control (repeatable; all are checked before the first is sent).",
         targetsAnd({"dry-run", "wait"}), &H::setControl},
        {"set-controls", "file", "Apply the controls of a JSON <file> as --get-controls --json prints them.",
         targetsAnd({"dry-run", "wait"}), &H::setControlsFromFile},
        {"get-thumbnail", "index", "Download the snapshot of preset <index> (0-2) into the --output file.",
         targetsAnd({"output", "wait"}), &H::getThumbnail},
        {"term", {}, "Terminate all instances.", {}, nullptr, false},
        {"exec", "task", "Execute a <task> (elevated): enable_los or disable_los.", {}, nullptr, false},
    };
    return table;
}

// Prints the interface records one device-monitor enumeration reports, as a JSON array of
// {"type", "record"}; a diagnostic of the platform backend in use.
void dumpInterfaces(const zmd::Platform &platform, const DeviceCatalog &catalog)
{
    // Options given on the command line replace the catalog's vendor IDs; the product IDs always
    // come from the catalog.
    const QJsonArray out = platform.dumpInterfaces(
        appOptions().vidsGiven ? appOptions().supportedVids : catalog.supportedVids, catalog.supportedPids);
    QTextStream(stdout) << QJsonDocument(out).toJson(QJsonDocument::Indented);
}

// Walks the wanted document against the bar's document, with dotted paths for nested members. A
// member the bar lacks goes to unknown and is not descended into. Objects on both sides are
// compared member by member. A type difference counts only when neither side is null. Example:
// wanted {"net":{"port":"80"}} against {"net":{"port":8080}} gives wrongType "net.port (a number
// expected)". Arrays are compared by type only, never element by element.
SettingsCheck checkSettingsAgainst(const QJsonObject &wanted, const QJsonObject &schema)
{
    SettingsCheck check;
    // A std::function rather than a plain lambda, so that walk can call itself for nested objects.
    std::function<void(const QJsonObject &, const QJsonObject &, const QString &)> walk =
        [&](const QJsonObject &w, const QJsonObject &s, const QString &prefix) {
            for (auto it = w.begin(); it != w.end(); ++it) {
                const QString path = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key();
                // Skipping here means the children of an unknown member are never listed; only its
                // own path is reported.
                if (!s.contains(it.key())) {
                    check.unknown << path;
                    continue;
                }
                const QJsonValue have = s.value(it.key());
                if (it.value().isObject() && have.isObject()) {
                    walk(it.value().toObject(), have.toObject(), path);
                } else if (it.value().type() != have.type() && !have.isNull() && !it.value().isNull()) {
                    auto typeName = [](const QJsonValue &v) {
                        switch (v.type()) {
                        case QJsonValue::Bool: return QStringLiteral("true or false");
                        case QJsonValue::Double: return QStringLiteral("a number");
                        case QJsonValue::String: return QStringLiteral("text");
                        case QJsonValue::Array: return QStringLiteral("a list");
                        case QJsonValue::Object: return QStringLiteral("an object");
                        default: return QStringLiteral("null");
                        }
                    };
                    // The expected type is named from the bar's value (have), not from the file's
                    // value.
                    check.wrongType << QStringLiteral("%1 (%2 expected)").arg(path, typeName(have));
                }
            }
        };
    walk(wanted, schema, {});
    return check;
}

HeadlessCommands::HeadlessCommands(DeviceController *controller, QObject *parent)
    : QObject(parent), m_deviceController(controller)
{
}

HeadlessCommands::~HeadlessCommands() = default;

// Runs then once this device's update lock is held, so the command cannot overlap a firmware
// update of the same device. It uses the same key that update uses.
void HeadlessCommands::withDeviceLock(const QString &id, std::function<void()> then)
{
    // The key a firmware update of this device takes: the serial as the device reports it.
    QString key = detailsOf(m_deviceController, id).value(QString::fromLatin1(details::kSerialNumber)).toString();
    if (key.isEmpty())
        key = id;
    // The lock is kept in a member so it outlives this call and the asynchronous wait; a later
    // call replaces it.
    m_lock = std::make_unique<zmd::DeviceLock>();
    // Acquired runs the command. Error, where no lock could be taken at all, warns and runs the
    // command anyway. Any other result is reported as busy, naming the holder's pid when it is
    // known, and ends with exit code 1.
    acquireDeviceLock(this, *m_lock, key, appOptions().waitSeconds, [this, id, then](zmd::DeviceLock::Result result) {
        if (result == zmd::DeviceLock::Result::Acquired) {
            then();
            return;
        }
        if (result == zmd::DeviceLock::Result::Error) {
            // Without a lock folder nothing can be serialised; the command still runs.
            qCWarning(lcApp).noquote() << "Cannot take the device lock:" << m_lock->errorString();
            then();
            return;
        }
        const qint64 pid = m_lock->holderPid();
        // The pid is shown only when positive; 0 or less means the holder is unknown.
        printError(ErrorCode::Busy,
                   pid > 0 ? QStringLiteral("Another program (pid %1) is using %2").arg(pid).arg(id)
                           : QStringLiteral("Another program is using %1").arg(id),
                   QStringLiteral("Try again when it has finished, or wait longer with --wait SECONDS."));
        exit(1);
    });
}

void HeadlessCommands::setUsbDebugManager(USBDebugManager *manager)
{
    m_usbDebugManager = manager;
}

// Runs the command named in the options. With no such command, or one without a handler, it prints
// a usage error and exits with 1.
void HeadlessCommands::start()
{
    const Command *command = findCommand(appOptions().command);
    if (!command || !command->run) {
        printError(ErrorCode::Usage, QStringLiteral("No command to run"), QStringLiteral("Try --help."));
        exit(1);
        return;
    }
    // Stopped by a signal, a command says so and ends with 128 + its number; the firmware
    // update has its own rules for the moments it must not be cut.
    if (command->name != QLatin1String("update-firmware")) {
        // Parented to this, so the handlers stay installed for the rest of the run. SIGINT, for
        // example, exits with 128 + 2 = 130.
        m_signals = new shell::SignalRelay({SIGINT, SIGTERM, SIGHUP}, this);
        connect(m_signals, &shell::SignalRelay::received, this, [](int number) {
            printError(ErrorCode::Interrupted,
                       QStringLiteral("Stopped by %1").arg(shell::SignalRelay::signalName(number)),
                       QStringLiteral("Run the command again; what was already sent to the device stays."));
            exit(128 + number);
        });
    }
    // These three handlers run at once; calling them after the wait below would make them wait
    // twice.
    const auto run = command->run;
    // The listing and the tree wait for the scan themselves; the others wait here, only until
    // the devices have settled (the bound is for devices that never do).
    if (run == &HeadlessCommands::listDevices || run == &HeadlessCommands::usbTree
        || run == &HeadlessCommands::dumpInterfacesCommand) {
        (this->*run)();
        return;
    }
    // Waits at most kFirstScanWaitMs for the first scan to report the devices and for them to
    // settle.
    auto *wait = new SettledScanWait(m_deviceController, kFirstScanWaitMs, this);
    // A command that addresses one device waits for that one only and reads no other; a
    // firmware update keeps waiting for all (a bar in its bootloader is found among them).
    const bool forBar = run == &HeadlessCommands::getSettings || run == &HeadlessCommands::setSettings;
    // Write commands pass writes to the targeting, as their handlers do through findTarget or
    // cameraTarget(true).
    const bool writes = run == &HeadlessCommands::setSettings || run == &HeadlessCommands::setControl
        || run == &HeadlessCommands::setControlsFromFile;
    // The firmware update gets no scope, so it waits for every device; a bar in its bootloader has
    // to be among those found.
    if (run != &HeadlessCommands::updateFirmware)
        wait->setScope([controller = m_deviceController, forBar, writes] {
            return targetToSettle(controller, forBar ? Need::Bar : Need::Camera, writes);
        });
    // The wait is deleted later rather than at once, because this lambda runs inside its signal.
    connect(wait, &SettledScanWait::settled, this, [this, wait, run] {
        wait->deleteLater();
        (this->*run)();
    });
    wait->start();
}

// Static, so lambdas and helper objects call it without a HeadlessCommands. It is queued on qApp
// with a zero timer, so output written before the call is finished first.
void HeadlessCommands::exit(int code)
{
    // The exit code reaches the event loop after the current event.
    QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
}

// Reads the default update history and writes two warnings for each entry it marks unresolved:
// what happened, then how to recover. A "stranded" result is described as a bar left in its DFU
// bootloader; any other result as an interrupted update. Nothing is returned and the history is
// not changed here.
void HeadlessCommands::warnInterruptedUpdates()
{
    // An update whose process died mid-transfer leaves its device on unknown firmware.
    for (const QJsonObject &e : UpdateHistory().unresolvedInterrupted()) {
        const bool stranded = e.value(QStringLiteral("result")).toString() == QLatin1String("stranded");
        qCWarning(lcApp).noquote()
            << QStringLiteral("Warning: the firmware update of %1 (serial %2, ID %3) started %4 %5.")
                   .arg(e.value(QStringLiteral("device")).toString(), e.value(QStringLiteral("serial")).toString(),
                        e.value(QStringLiteral("id")).toString(), e.value(QStringLiteral("start")).toString(),
                        stranded ? QStringLiteral("left the bar in its DFU bootloader") : QStringLiteral("was interrupted"));
        qCWarning(lcApp).noquote()
            << QStringLiteral("To recover: power-cycle the device, then run zvx --update-firmware \"%1\" --device-id %2 "
                              "again.")
                   .arg(e.value(QStringLiteral("file")).toString(), e.value(QStringLiteral("id")).toString());
    }
}

// Lists the devices through a DeviceListing that waits for the scan itself.
void HeadlessCommands::listDevices()
{
    auto *listing = new DeviceListing(m_deviceController, kFirstScanWaitMs, this);
    // The QPointer lets the source return an empty list once the manager is gone, instead of
    // calling a deleted object.
    listing->setBootloaderSource([manager = QPointer<DiagnosticUpdaterManager>(m_updaterManager)] {
        return manager ? manager->bootloaders() : QVariantList();
    });
    connect(listing, &DeviceListing::finished, this, [this, listing](int code) {
        listing->deleteLater();
        // Only a successful listing with no devices at all adds the hint about the vendor-ID
        // filter, and only when vidsFilterNote has something to say.
        if (code == 0 && m_deviceController && m_deviceController->getDeviceIds().isEmpty()) {
            const QString note = vidsFilterNote(appOptions(), m_deviceController->catalog().supportedVids);
            if (!note.isEmpty())
                printHint(note);
        }
        exit(code);
    });
    listing->start();
}

void HeadlessCommands::usbTree()
{
    // The tree command waits for the scan itself, with the same bound as the listing.
    auto *command = new UsbTreeCommand(m_deviceController, m_usbDebugManager, kFirstScanWaitMs, this);
    connect(command, &UsbTreeCommand::finished, this, [command](int code) {
        command->deleteLater();
        exit(code);
    });
    command->start();
}

void HeadlessCommands::dumpInterfacesCommand()
{
    // Without a platform backend there is nothing to enumerate: exit code 1.
    if (!m_platform) {
        printError(ErrorCode::Io, QStringLiteral("No USB platform"));
        exit(1);
        return;
    }
    dumpInterfaces(*m_platform, m_deviceController->catalog());
    exit(0);
}

// Checks that the firmware file exists, then chooses between two update paths. A bar in its DFU
// bootloader that matches the targeting takes the recovery path at once, without a device target.
// Otherwise one device must be named, and the update runs through FirmwareUpdateCommand.
void HeadlessCommands::updateFirmware()
{
    const QString file = appOptions().firmwareFile;
    if (!QFileInfo::exists(file)) {
        printError(ErrorCode::NotFound, QStringLiteral("Firmware file not found: %1").arg(file),
                   QStringLiteral("Check the path and try again."));
        exit(1);
        return;
    }
    qCInfo(lcApp).noquote() << "Firmware file:" << file;
    // A null manager means no bootloaders, so the normal path is taken and fails at the manager
    // check below.
    const QVariantMap bootloader =
        m_updaterManager ? cli::findTargetBootloader(m_updaterManager->bootloaders()) : QVariantMap();
    if (!bootloader.isEmpty()) {
        // Parented to this; its single finished(exitCode) becomes the program's exit code.
        auto *command = new FirmwareUpdateCommand(m_deviceController, m_updaterManager,
                                                  FirmwareUpdateCommand::modeFor(appOptions().json), this);
        connect(command, &FirmwareUpdateCommand::finished, this, [](int code) { exit(code); });
        command->startRecovery(file, bootloader);
        return;
    }
    // A firmware update never guesses its device.
    const QString target = findTarget(m_deviceController, Need::Any, true, true);
    if (target.isEmpty()) {
        exit(1);
        return;
    }
    qCInfo(lcApp).noquote() << "Target device:" << target;
    // Checked after targeting, so a targeting error is reported before a missing manager is.
    if (!m_updaterManager) {
        printError(ErrorCode::Io, QStringLiteral("Diagnostic updater manager not available"));
        exit(1);
        return;
    }
    auto *command = new FirmwareUpdateCommand(m_deviceController, m_updaterManager,
                                              FirmwareUpdateCommand::modeFor(appOptions().json), this);
    connect(command, &FirmwareUpdateCommand::finished, this, [](int code) { exit(code); });
    command->start(file, target);
}

namespace {

// How long the settings commands wait for the bar: schema detection (up to ten probes with
// pauses), then a GET or SET whose exchange gives up after 20 s, and packets.
constexpr int kBarSettingsWaitMs = 120000;

} // namespace

// Calls done exactly once: with the bar's settings document, or with an empty object after the
// time-out. The shared flag guards against both the signal and the timer firing. Because context
// owns the connection and the timer, deleting it drops whichever is left. Callers read an empty
// object as "no answer", so an empty document from the bar reads the same way.
void HeadlessCommands::readBarSettings(const QString &id, std::function<void(const QJsonObject &)> done)
{
    // One answer only: the signal, or the time-out, whichever comes first.
    auto fired = std::make_shared<bool>(false);
    auto finish = [fired, done](const QJsonObject &doc) {
        if (*fired)
            return;
        *fired = true;
        done(doc);
    };
    auto *context = new QObject(this);
    // Answers from other devices are ignored, and they leave the connection in place.
    connect(m_deviceController, &DeviceController::hidSettingsChanged, context,
            [id, finish, context](const QString &from, const QJsonObject &doc) {
                if (from != id)
                    return;
                context->deleteLater();
                finish(doc);
            });
    // zmd::scaledMs adjusts kBarSettingsWaitMs (120000 ms) before the timer is armed.
    QTimer::singleShot(zmd::scaledMs(kBarSettingsWaitMs), context, [finish, context] {
        context->deleteLater();
        finish(QJsonObject());
    });
    // Sent only after the connection and the timer are in place, so an answer that arrives at once
    // is still caught.
    m_deviceController->getHidSettings(id);
}

// Prints the target bar's settings as indented JSON on standard output. Secrets are redacted
// unless --show-secrets is given.
void HeadlessCommands::getSettings()
{
    // false: a read, so the targeting is not asked to be strict about writes.
    const QString target = findTarget(m_deviceController, Need::Bar, false);
    if (target.isEmpty()) {
        exit(1);
        return;
    }
    qCInfo(lcApp).noquote() << "Reading settings of" << target;
    withDeviceLock(target, [this, target] { readBarSettings(target, [](const QJsonObject &doc) {
        if (doc.isEmpty()) {
            printError(ErrorCode::Timeout, QStringLiteral("The bar did not answer the settings request"),
                       QStringLiteral("Check its connection and try again."));
            exit(1);
            return;
        }
        const QJsonObject shown = appOptions().showSecrets ? doc : zmd::bar::redactSecrets(doc);
        const QByteArray text = QJsonDocument(shown).toJson(QJsonDocument::Indented);
        // Raw bytes through stdio, flushed before the queued exit, so the document reaches a pipe
        // complete.
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
        exit(0);
    }); });
}

// Applies a JSON settings file to the target bar. The file must parse and hold at least one
// setting. Its members are checked against the bar's current document. Then it either prints what
// would be applied (--dry-run) or sends it and waits for the bar's verdict.
void HeadlessCommands::setSettings()
{
    const QString path = appOptions().setSettingsFile;
    QString error;
    const auto document = readSettingsFile(path, &error);
    if (!document) {
        // A path that does not exist is reported as not found; any other read or parse error as a
        // usage error.
        printError(QFileInfo::exists(path) ? ErrorCode::Usage : ErrorCode::NotFound, error);
        exit(1);
        return;
    }
    // Redacted members were already dropped by readSettingsFile; they are only named here.
    for (const QString &member : document->redacted)
        qCWarning(lcApp).noquote() << "Skipping redacted member:" << member;
    const QJsonObject settings = document->settings;
    if (settings.isEmpty()) {
        printError(ErrorCode::Usage, QStringLiteral("Settings file holds no settings to apply"));
        exit(1);
        return;
    }
    const QString target = findTarget(m_deviceController, Need::Bar, true);
    if (target.isEmpty()) {
        exit(1);
        return;
    }
    // The bar's own document says which members it has and of which type: a misspelt member
    // is refused before anything is sent.
    withDeviceLock(target, [this, target, settings, path] { readBarSettings(target, [this, target, settings, path](const QJsonObject &current) {
        if (current.isEmpty()) {
            printError(ErrorCode::Timeout, QStringLiteral("The bar did not answer the settings request"),
                       QStringLiteral("Nothing was changed."));
            exit(1);
            return;
        }
        const SettingsCheck check = checkSettingsAgainst(settings, current);
        // Wrong types refuse the write even with --force; only unknown members can be forced
        // through.
        if (!check.wrongType.isEmpty()) {
            printError(ErrorCode::Refused,
                       QStringLiteral("Members of the wrong type: %1").arg(check.wrongType.join(QStringLiteral(", "))),
                       QStringLiteral("Nothing was changed."));
            exit(1);
            return;
        }
        if (!check.unknown.isEmpty() && !appOptions().force) {
            printError(ErrorCode::Refused,
                       QStringLiteral("The bar has no member %1").arg(check.unknown.join(QStringLiteral(", "))),
                       QStringLiteral("Nothing was changed. Check the spelling, or use --force to send them anyway."));
            exit(1);
            return;
        }
        // A dry run prints the redacted settings and the unknown members, then exits with 0
        // without sending anything.
        if (appOptions().dryRun) {
            if (jsonOutput())
                printJson(QJsonObject{{QStringLiteral("applied"), zmd::bar::redactSecrets(settings)},
                                      {QStringLiteral("unknown"), QJsonArray::fromStringList(check.unknown)},
                                      {QStringLiteral("dry_run"), true}});
            else
                print(QStringLiteral("Would apply to %1:\n%2").arg(target, QString::fromUtf8(QJsonDocument(zmd::bar::redactSecrets(settings)).toJson(QJsonDocument::Indented)).trimmed()));
            exit(0);
            return;
        }
        qCInfo(lcApp).noquote() << "Applying settings from" << path << "to" << target;
        // The same pattern as readBarSettings: context owns both the write-result connection and
        // the time-out, and whichever runs first schedules context's deletion.
        auto *context = new QObject(this);
        connect(m_deviceController, &DeviceController::hidSettingsWriteFinished, context,
                [target, context, settings](const QString &from, bool ok, const QString &error) {
                    // A result from another device is ignored and the wait goes on.
                    if (from != target)
                        return;
                    context->deleteLater();
                    if (ok) {
                        if (jsonOutput())
                            printJson(QJsonObject{{QStringLiteral("applied"), zmd::bar::redactSecrets(settings)}, {QStringLiteral("dry_run"), false}});
                        else
                            print(QStringLiteral("Settings applied to %1:\n%2").arg(target, QString::fromUtf8(QJsonDocument(zmd::bar::redactSecrets(settings)).toJson(QJsonDocument::Indented)).trimmed()));
                        exit(0);
                    } else {
                        printError(ErrorCode::Refused, QStringLiteral("The bar refused the settings: %1").arg(error));
                        exit(1);
                    }
                });
        QTimer::singleShot(zmd::scaledMs(kBarSettingsWaitMs), context, [context] {
            context->deleteLater();
            printError(ErrorCode::Timeout, QStringLiteral("Timed out waiting for the bar to apply the settings"),
                       QStringLiteral("Read them back with --get-settings to see what it holds."));
            exit(1);
        });
        // Sent only after the result connection and the timer are in place.
        m_deviceController->setHidSettings(target, settings);
    }); });
}

// Finds the camera a controls command addresses; writes is passed on to the targeting.
QString HeadlessCommands::cameraTarget(bool writes)
{
    return findTarget(m_deviceController, Need::Camera, writes);
}

void HeadlessCommands::getControls()
{
    const QString target = cameraTarget(false);
    if (target.isEmpty()) {
        exit(1);
        return;
    }
    // The ControlsCommands object is parented to this, and it gets the static exit as its
    // completion callback for the exit code.
    withDeviceLock(target, [this, target] {
        (new ControlsCommands(m_deviceController, target, this))->getControls(&HeadlessCommands::exit);
    });
}

void HeadlessCommands::getControl()
{
    const QString target = cameraTarget(false);
    if (target.isEmpty()) {
        exit(1);
        return;
    }
    withDeviceLock(target, [this, target] {
        (new ControlsCommands(m_deviceController, target, this))->getControl(appOptions().getControlName, &HeadlessCommands::exit);
    });
}

// Shared by --set-control and --set-controls. All the changes are already parsed, so a bad one
// never reaches the device.
void HeadlessCommands::applyChanges(const QList<ControlChange> &changes)
{
    const QString target = cameraTarget(true);
    if (target.isEmpty()) {
        exit(1);
        return;
    }
    withDeviceLock(target, [this, target, changes] {
        (new ControlsCommands(m_deviceController, target, this))->setControls(changes, &HeadlessCommands::exit);
    });
}

void HeadlessCommands::setControl()
{
    QString error;
    // Every name=value is checked before any is sent; on failure nothing changes.
    const auto changes = parseControlChanges(appOptions().setControls, &error);
    if (!changes) {
        printError(ErrorCode::Usage, error, QStringLiteral("Nothing was changed. zvx --help lists the control names."));
        exit(1);
        return;
    }
    applyChanges(*changes);
}

// Turns a file in the form --get-controls --json prints into name=value items and applies them
// like --set-control. Reading is capped at kMaxSettingsFileBytes. Example:
// {"uvc":{"gain":5,"gain_range":[0,10]},"fence":{"supported":true,"on":true},"zoom":3} gives
// "uvc.gain=5", "fence.on=1", and "zoom=3" if zoom is not a read-only control.
void HeadlessCommands::setControlsFromFile()
{
    const QString path = appOptions().setControlsFile;
    QString why;
    const std::optional<QByteArray> bytes = zmd::userfiles::readGivenFile(path, kMaxSettingsFileBytes, &why);
    if (!bytes) {
        // An existing file that cannot be read is reported as an I/O error; a missing one as not
        // found.
        printError(QFileInfo::exists(path) ? ErrorCode::Io : ErrorCode::NotFound, QStringLiteral("Cannot read %1").arg(why));
        exit(1);
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &parseError);
    // Anything but a JSON object is refused, including a valid array; parseError then has no error
    // to report.
    if (!doc.isObject()) {
        printError(ErrorCode::Usage, QStringLiteral("%1 is not a JSON object as --get-controls --json prints: %2")
                                         .arg(path, parseError.errorString()));
        exit(1);
        return;
    }
    // What --get-controls printed: read-only values, ranges and nulls are not changes.
    QStringList items;
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (it.key() == QLatin1String("uvc")) {
            const QJsonObject uvc = it.value().toObject();
            for (auto u = uvc.begin(); u != uvc.end(); ++u)
                if (!u.key().endsWith(QLatin1String("_range")) && u.value().isDouble())
                    items << QStringLiteral("uvc.%1=%2").arg(u.key()).arg(u.value().toInt());
        } else if (it.key() == QLatin1String("fence")) {
            const QJsonObject fence = it.value().toObject();
            for (auto f = fence.begin(); f != fence.end(); ++f) {
                if (f.key() == QLatin1String("supported") || f.value().isNull())
                    continue;
                // Booleans are sent as 0 or 1; "supported" and null members are skipped.
                items << QStringLiteral("fence.%1=%2").arg(f.key()).arg(f.value().isBool() ? int(f.value().toBool()) : f.value().toInt());
            }
        } else if (!it.value().isNull() && !isReadOnlyControl(it.key())) {
            items << QStringLiteral("%1=%2").arg(it.key()).arg(it.value().isBool() ? int(it.value().toBool()) : it.value().toInt());
        }
    }
    QString error;
    // The items are parsed like --set-control arguments, so unknown names and bad values are
    // refused before anything is sent.
    const auto changes = parseControlChanges(items, &error);
    if (!changes) {
        printError(ErrorCode::Usage, QStringLiteral("%1: %2").arg(path, error), QStringLiteral("Nothing was changed."));
        exit(1);
        return;
    }
    applyChanges(*changes);
}

// Saves the snapshot of one preset to the --output file. The index and the output option are
// checked before any device lookup, so a usage error never waits on the device lock.
void HeadlessCommands::getThumbnail()
{
    bool ok = false;
    const int index = appOptions().thumbnailIndex.toInt(&ok);
    // The text must parse as an integer from 0 to 2; "3", "-1" and "x" are all refused.
    if (!ok || index < 0 || index > 2) {
        printError(ErrorCode::Usage, QStringLiteral("Preset index must be 0, 1 or 2, got \"%1\"").arg(appOptions().thumbnailIndex));
        exit(1);
        return;
    }
    if (appOptions().outputFile.isEmpty()) {
        printError(ErrorCode::Usage, QStringLiteral("--get-thumbnail needs --output FILE"));
        exit(1);
        return;
    }
    const QString target = cameraTarget(false);
    if (target.isEmpty()) {
        exit(1);
        return;
    }
    withDeviceLock(target, [this, target, index] {
        (new ControlsCommands(m_deviceController, target, this))->getThumbnail(index, appOptions().outputFile, &HeadlessCommands::exit);
    });
}

} // namespace cli

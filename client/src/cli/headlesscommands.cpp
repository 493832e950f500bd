#include "cli/headlesscommands.h"

#include "cli/cliout.h"
#include "cli/firmwareupdatecommand.h"
#include "cli/listdevices.h"
#include "cli/settingsfile.h"
#include "cli/controlscommands.h"
#include "cli/targeting.h"
#include "cli/updatehistory.h"
#include "cli/usbtree.h"
#include "shell/appoptions.h"
#include "viewmodels/diagnosticupdatermanager.h"

#include "zorvimd/barsettings.h"
#include "zorvimd/common.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"
#include "zorvimd/platform.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace cli {

namespace {
// The longest wait for the first scan to report the devices.
constexpr int kFirstScanWaitMs = 2000;
} // namespace

// Prints the interface records one device-monitor enumeration reports, as a JSON array of
// {"type", "record"}; a diagnostic of the platform backend in use.
void dumpInterfaces(const zmd::Platform &platform, const DeviceCatalog &catalog)
{
    const QJsonArray out = platform.dumpInterfaces(
        appOptions().vidsGiven ? appOptions().supportedVids : catalog.supportedVids, catalog.supportedPids);
    QTextStream(stdout) << QJsonDocument(out).toJson(QJsonDocument::Indented);
}

HeadlessCommands::HeadlessCommands(DeviceController *controller, QObject *parent)
    : QObject(parent), m_deviceController(controller)
{
}

void HeadlessCommands::setUsbDebugManager(USBDebugManager *manager)
{
    m_usbDebugManager = manager;
}

void HeadlessCommands::start()
{
    // The listing and the tree answer as soon as the first scan has settled; the other
    // commands give the first scan the fixed time to report devices.
    if (appOptions().listDevices) {
        handleListDevices();
    } else if (appOptions().usbTree) {
        auto *command = new UsbTreeCommand(m_deviceController, m_usbDebugManager, kFirstScanWaitMs, this);
        connect(command, &UsbTreeCommand::finished, this, [command](int code) {
            command->deleteLater();
            exit(code);
        });
        command->start();
    } else {
        QTimer::singleShot(kFirstScanWaitMs, this, &HeadlessCommands::run);
    }
}

void HeadlessCommands::run()
{
    if (appOptions().listDevices)
        handleListDevices();
    else if (appOptions().getSettings)
        handleGetSettings();
    else if (!appOptions().setSettingsFile.isEmpty())
        handleSetSettings();
    else if (wantsCameraControls())
        runCameraControls(m_deviceController, this, &HeadlessCommands::exit);
    else
        handleFirmwareUpdate();
}

void HeadlessCommands::exit(int code)
{
    QCoreApplication::exit(code);
}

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

void HeadlessCommands::handleListDevices()
{
    auto *listing = new DeviceListing(m_deviceController, kFirstScanWaitMs, this);
    listing->setBootloaderSource([manager = QPointer<DiagnosticUpdaterManager>(m_updaterManager)] {
        return manager ? manager->bootloaders() : QVariantList();
    });
    connect(listing, &DeviceListing::finished, this, [this, listing](int code) {
        listing->deleteLater();
        if (code == 0 && m_deviceController && m_deviceController->getDeviceIds().isEmpty()) {
            const QString note = vidsFilterNote(appOptions(), m_deviceController->catalog().supportedVids);
            if (!note.isEmpty())
                printHint(note);
        }
        exit(code);
    });
    listing->start();
}

void HeadlessCommands::handleFirmwareUpdate()
{
    const QString file = appOptions().firmwareFile;
    if (!QFileInfo::exists(file)) {
        printError(QStringLiteral("Firmware file not found: %1").arg(file));
        exit(1);
        return;
    }
    qCInfo(lcApp).noquote() << "Firmware file:" << file;
    const QVariantMap bootloader =
        m_updaterManager ? cli::findTargetBootloader(m_updaterManager->bootloaders()) : QVariantMap();
    if (!bootloader.isEmpty()) {
        auto *command = new FirmwareUpdateCommand(m_deviceController, m_updaterManager,
                                                  FirmwareUpdateCommand::modeFor(appOptions().json), this);
        connect(command, &FirmwareUpdateCommand::finished, this, [](int code) { exit(code); });
        command->startRecovery(file, bootloader);
        return;
    }
    const QString target = cli::findTargetDevice(m_deviceController);
    if (target.isEmpty()) {
        printError(QStringLiteral("Could not find target device"));
        printHint(QStringLiteral("Use --list-devices to see all connected devices"));
        exit(1);
        return;
    }
    qCInfo(lcApp).noquote() << "Target device:" << target;
    triggerFirmwareUpdate(target);
}

void HeadlessCommands::triggerFirmwareUpdate(const QString &id)
{
    const auto mode = FirmwareUpdateCommand::modeFor(appOptions().json);
    if (id.isEmpty()) {
        printError(QStringLiteral("Invalid device ID"));
        exit(1);
        return;
    }
    if (!m_updaterManager) {
        printError(QStringLiteral("Diagnostic updater manager not available"));
        exit(1);
        return;
    }
    auto *command = new FirmwareUpdateCommand(m_deviceController, m_updaterManager, mode, this);
    connect(command, &FirmwareUpdateCommand::finished, this, [](int code) { exit(code); });
    command->start(appOptions().firmwareFile, id);
}

namespace {

// How long the settings commands wait for the bar: schema detection (up to ten probes with
// pauses), then a GET or SET whose exchange gives up after 20 s, and packets.
constexpr int kBarSettingsWaitMs = 120000;

} // namespace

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
    connect(m_deviceController, &DeviceController::hidSettingsChanged, context,
            [id, finish, context](const QString &from, const QJsonObject &doc) {
                if (from != id)
                    return;
                context->deleteLater();
                finish(doc);
            });
    QTimer::singleShot(zmd::scaledMs(kBarSettingsWaitMs), context, [finish, context] {
        context->deleteLater();
        printError(QStringLiteral("Timed out waiting for the bar's settings"));
        finish(QJsonObject());
    });
    m_deviceController->getHidSettings(id);
}

void HeadlessCommands::handleGetSettings()
{
    const QString target = cli::findTargetBar(m_deviceController);
    if (target.isEmpty()) {
        exit(1);
        return;
    }
    qCInfo(lcApp).noquote() << "Reading settings of" << target;
    readBarSettings(target, [this](const QJsonObject &doc) {
        if (doc.isEmpty()) {
            printError(QStringLiteral("The bar did not answer the settings request"));
            exit(1);
            return;
        }
        const QJsonObject shown = appOptions().showSecrets ? doc : zmd::bar::redactSecrets(doc);
        const QByteArray text = QJsonDocument(shown).toJson(QJsonDocument::Indented);
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
        exit(0);
    });
}

void HeadlessCommands::handleSetSettings()
{
    const QString path = appOptions().setSettingsFile;
    QString error;
    const auto document = readSettingsFile(path, &error);
    if (!document) {
        printError(error);
        exit(1);
        return;
    }
    for (const QString &member : document->redacted)
        qCWarning(lcApp).noquote() << "Skipping redacted member:" << member;
    const QJsonObject &settings = document->settings;
    if (settings.isEmpty()) {
        printError(QStringLiteral("Settings file holds no settings to apply"));
        exit(1);
        return;
    }

    const QString target = cli::findTargetBar(m_deviceController);
    if (target.isEmpty()) {
        exit(1);
        return;
    }
    qCInfo(lcApp).noquote() << "Applying settings from" << path << "to" << target;
    auto *context = new QObject(this);
    connect(m_deviceController, &DeviceController::hidSettingsWriteFinished, context,
            [this, target, context](const QString &from, bool ok, const QString &error) {
                if (from != target)
                    return;
                context->deleteLater();
                if (ok) {
                    print(QStringLiteral("Settings applied."));
                    exit(0);
                } else {
                    printError(QStringLiteral("The bar refused the settings: %1").arg(error));
                    exit(1);
                }
            });
    QTimer::singleShot(zmd::scaledMs(kBarSettingsWaitMs), context, [this, context] {
        context->deleteLater();
        printError(QStringLiteral("Timed out waiting for the bar to apply the settings"));
        exit(1);
    });
    m_deviceController->setHidSettings(target, settings);
}

} // namespace cli

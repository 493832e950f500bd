#include "cli/headlesscommands.h"

#include "cli/controlscommands.h"
#include "cli/cliout.h"
#include "cli/listdevices.h"
#include "cli/targeting.h"
#include "cli/usbtree.h"
#include "shell/appoptions.h"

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

void HeadlessCommands::handleListDevices()
{
    auto *listing = new DeviceListing(m_deviceController, kFirstScanWaitMs, this);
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
    if (id.isEmpty()) {
        printError(QStringLiteral("Invalid device ID"));
        exit(1);
        return;
    }
    const QVariantMap details = cli::detailsOf(m_deviceController, id);
    const QString name = details.value(QStringLiteral("name"), QStringLiteral("Unknown")).toString();
    // "bar" goes to the bar update, "camera" to the camera update, "audio" to the audio-only
    // update; a device without video or audio (a camera in recovery) has no update path.
    const QString kind = cli::typeFromCaps(details.value(QStringLiteral("caps")).toStringList());

    // The firmware update manager is not part of this build yet.
    const bool haveUpdater = false;
    if (!kind.isEmpty() && !haveUpdater) {
        printError(QStringLiteral("Diagnostic updater manager not available"));
        exit(1);
        return;
    }

    print(QStringLiteral("\n=== Starting Firmware Update ==="));
    print(QStringLiteral("  Device:      %1").arg(name));
    print(QStringLiteral("  ID:          %1").arg(id));
    print(QStringLiteral("  Firmware:    %1").arg(appOptions().firmwareFile));
    print(QString());

    if (kind.isEmpty()) {
        printError(QStringLiteral("Device type not supported for firmware update"));
        exit(1);
        return;
    }
}

namespace {

// How long the settings commands wait for the bar: schema detection (up to ten probes with
// pauses), then a GET or SET whose exchange gives up after 20 s, and packets.
constexpr int kBarSettingsWaitMs = 120000;

constexpr char kRedacted[] = "[REDACTED]";

// Drops members whose value is the redaction marker (a --get-settings document edited and
// sent back must not overwrite a secret with the marker); returns their dotted paths.
QStringList dropRedacted(QJsonObject &object, const QString &prefix = QString())
{
    QStringList dropped;
    for (const QString &key : object.keys()) {
        const QJsonValue v = object.value(key);
        const QString path = prefix.isEmpty() ? key : prefix + QLatin1Char('.') + key;
        if (v.isString() && v.toString() == QLatin1String(kRedacted)) {
            object.remove(key);
            dropped << path;
        } else if (v.isObject()) {
            QJsonObject inner = v.toObject();
            dropped << dropRedacted(inner, path);
            object.insert(key, inner);
        }
    }
    return dropped;
}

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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("Cannot read settings file: %1 - %2").arg(path, file.errorString()));
        exit(1);
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        printError(QStringLiteral("Settings file is not valid JSON: %1 (at offset %2)")
                       .arg(parseError.errorString())
                       .arg(parseError.offset));
        exit(1);
        return;
    }
    if (!parsed.isObject()) {
        printError(QStringLiteral("Settings file must hold a JSON object"));
        exit(1);
        return;
    }
    QJsonObject settings = parsed.object();
    for (const QString &member : dropRedacted(settings))
        qCWarning(lcApp).noquote() << "Skipping redacted member:" << member;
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

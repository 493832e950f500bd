#include "cli/headlesscommands.h"

#include "cli/firmwareupdatecommand.h"
#include "cli/targeting.h"
#include "cli/updatehistory.h"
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
// "1.2.3", for a bar with its camera "1.2.3 (camera 1.1.4)", or "unknown" before it is read.
QString firmwareText(const QVariantMap &details)
{
    const QString own = details.value(QStringLiteral("fw_info")).toMap().value(QStringLiteral("fw_version")).toString();
    const QString camera =
        details.value(QStringLiteral("attached_fw_info")).toMap().value(QStringLiteral("fw_version")).toString();
    QString text = own.isEmpty() ? QStringLiteral("unknown") : own;
    if (!camera.isEmpty())
        text += QStringLiteral(" (camera %1)").arg(camera);
    return text;
}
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

void HeadlessCommands::run()
{
    if (appOptions().listDevices)
        whenFirmwareInfoRead([this] { handleListDevices(); });
    else if (appOptions().getSettings)
        handleGetSettings();
    else if (!appOptions().setSettingsFile.isEmpty())
        handleSetSettings();
    else
        handleFirmwareUpdate();
}

void HeadlessCommands::exit(int code)
{
    QCoreApplication::exit(code);
}

void HeadlessCommands::whenFirmwareInfoRead(std::function<void()> then, int waitedMs)
{
    // Devices read their firmware information in the background once their details are
    // first asked for; the listing shows it, so it waits for it (a bounded time).
    constexpr int kMaxWaitMs = 3000;
    constexpr int kStepMs = 100;
    bool missing = false;
    if (m_deviceController) {
        for (const QString &id : m_deviceController->getDeviceIds()) {
            const QVariantMap d = m_deviceController->getDetails(id);
            if (!d.value(QStringLiteral("caps")).toStringList().isEmpty()
                && d.value(QStringLiteral("fw_info")).toMap().isEmpty())
                missing = true;
        }
    }
    if (!missing || waitedMs >= kMaxWaitMs) {
        then();
        return;
    }
    QTimer::singleShot(kStepMs, this, [this, then, waitedMs] { whenFirmwareInfoRead(then, waitedMs + kStepMs); });
}

void HeadlessCommands::warnInterruptedUpdates()
{
    // An update whose process died mid-transfer leaves its device on unknown firmware.
    for (const QJsonObject &e : UpdateHistory().unresolvedInterrupted()) {
        qCWarning(lcApp).noquote()
            << QStringLiteral("Warning: the firmware update of %1 (serial %2, ID %3) started %4 was interrupted.")
                   .arg(e.value(QStringLiteral("device")).toString(), e.value(QStringLiteral("serial")).toString(),
                        e.value(QStringLiteral("id")).toString(), e.value(QStringLiteral("start")).toString());
        qCWarning(lcApp).noquote()
            << QStringLiteral("To recover: power-cycle the device, then run zvx --update-firmware \"%1\" --device-id %2 "
                              "again.")
                   .arg(e.value(QStringLiteral("file")).toString(), e.value(QStringLiteral("id")).toString());
    }
}

void HeadlessCommands::handleListDevices()
{
    qCInfo(lcApp).noquote() << "\n=== Connected Devices ===\n";
    if (!m_deviceController) {
        qCCritical(lcApp).noquote() << "Error: Device controller not available";
        exit(1);
        return;
    }
    const QStringList ids = m_deviceController->getDeviceIds();
    if (ids.isEmpty()) {
        qCInfo(lcApp).noquote() << "No devices connected.";
        exit(0);
        return;
    }
    qCInfo(lcApp).noquote() << QStringLiteral("Found %1 device(s):\n").arg(ids.size());
    const QList<QJsonObject> interruptedUpdates = UpdateHistory().unresolvedInterrupted();
    for (const QString &id : ids) {
        const QVariantMap d = m_deviceController->getVolatileDetails(id);
        const QStringList caps = d.value(QStringLiteral("caps")).toStringList();
        QString type = cli::typeFromCaps(caps);
        if (type.isEmpty())
            type = QStringLiteral("unknown");
        qCInfo(lcApp).noquote() << QStringLiteral("  Name:        %1").arg(d.value(QStringLiteral("name"), QStringLiteral("Unknown")).toString());
        qCInfo(lcApp).noquote() << QStringLiteral("  ID:          %1").arg(id);
        qCInfo(lcApp).noquote() << QStringLiteral("  Type:        %1").arg(type);
        qCInfo(lcApp).noquote() << QStringLiteral("  VID:PID:     %1").arg(d.value(QStringLiteral("vid_pid")).toString());
        qCInfo(lcApp).noquote() << QStringLiteral("  Serial:      %1").arg(d.value(QStringLiteral("serial_number")).toString());
        qCInfo(lcApp).noquote() << QStringLiteral("  Caps:        %1").arg(caps.join(QStringLiteral(", ")));
        qCInfo(lcApp).noquote() << QStringLiteral("  Firmware:    %1").arg(firmwareText(d));
        const QJsonObject interrupted =
            UpdateHistory::interruptedFor(interruptedUpdates, d.value(QStringLiteral("serial_number")).toString());
        if (!interrupted.isEmpty())
            qCInfo(lcApp).noquote() << QStringLiteral("  Warning:     firmware update interrupted (started %1)")
                                           .arg(interrupted.value(QStringLiteral("start")).toString());
        qCInfo(lcApp).noquote() << "";
    }
    exit(0);
}

void HeadlessCommands::handleFirmwareUpdate()
{
    const QString file = appOptions().firmwareFile;
    const auto mode = FirmwareUpdateCommand::modeFor(appOptions().json);
    if (!QFileInfo::exists(file)) {
        qCCritical(lcApp).noquote() << "Error: Firmware file not found:" << file;
        if (mode == FirmwareUpdateCommand::Mode::Json)
            FirmwareUpdateCommand::printError(mode, QStringLiteral("Error: Firmware file not found: %1").arg(file));
        exit(1);
        return;
    }
    qCInfo(lcApp).noquote() << "Firmware file:" << file;
    const QString target = cli::findTargetDevice(m_deviceController);
    if (target.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: Could not find target device";
        qCCritical(lcApp).noquote() << "Hint: Use --list-devices to see all connected devices";
        if (mode == FirmwareUpdateCommand::Mode::Json)
            FirmwareUpdateCommand::printError(mode, QStringLiteral("Error: Could not find target device"));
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
        qCCritical(lcApp).noquote() << "Error: Invalid device ID";
        FirmwareUpdateCommand::printError(mode, QStringLiteral("Error: Invalid device ID"));
        exit(1);
        return;
    }
    if (!m_updaterManager) {
        qCCritical(lcApp).noquote() << "Error: Diagnostic updater manager not available";
        FirmwareUpdateCommand::printError(mode, QStringLiteral("Error: Diagnostic updater manager not available"));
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
        qCCritical(lcApp).noquote() << "Error: Timed out waiting for the bar's settings";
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
            qCCritical(lcApp).noquote() << "Error: The bar did not answer the settings request";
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
        qCCritical(lcApp).noquote() << "Error: Cannot read settings file:" << path << "-" << file.errorString();
        exit(1);
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCCritical(lcApp).noquote() << QStringLiteral("Error: Settings file is not valid JSON: %1 (at offset %2)")
                                           .arg(parseError.errorString())
                                           .arg(parseError.offset);
        exit(1);
        return;
    }
    if (!parsed.isObject()) {
        qCCritical(lcApp).noquote() << "Error: Settings file must hold a JSON object";
        exit(1);
        return;
    }
    QJsonObject settings = parsed.object();
    for (const QString &member : dropRedacted(settings))
        qCWarning(lcApp).noquote() << "Skipping redacted member:" << member;
    if (settings.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: Settings file holds no settings to apply";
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
                    qCInfo(lcApp).noquote() << "Settings applied.";
                    exit(0);
                } else {
                    qCCritical(lcApp).noquote() << "Error: The bar refused the settings:" << error;
                    exit(1);
                }
            });
    QTimer::singleShot(zmd::scaledMs(kBarSettingsWaitMs), context, [this, context] {
        context->deleteLater();
        qCCritical(lcApp).noquote() << "Error: Timed out waiting for the bar to apply the settings";
        exit(1);
    });
    m_deviceController->setHidSettings(target, settings);
}

} // namespace cli

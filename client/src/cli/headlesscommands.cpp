#include "cli/headlesscommands.h"

#include "cli/controlscommands.h"
#include "cli/targeting.h"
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
        qCInfo(lcApp).noquote() << "";
    }
    exit(0);
}

void HeadlessCommands::handleFirmwareUpdate()
{
    const QString file = appOptions().firmwareFile;
    if (!QFileInfo::exists(file)) {
        qCCritical(lcApp).noquote() << "Error: Firmware file not found:" << file;
        exit(1);
        return;
    }
    qCInfo(lcApp).noquote() << "Firmware file:" << file;
    const QString target = cli::findTargetDevice(m_deviceController);
    if (target.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: Could not find target device";
        qCCritical(lcApp).noquote() << "Hint: Use --list-devices to see all connected devices";
        exit(1);
        return;
    }
    qCInfo(lcApp).noquote() << "Target device:" << target;
    triggerFirmwareUpdate(target);
}

void HeadlessCommands::triggerFirmwareUpdate(const QString &id)
{
    if (id.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: Invalid device ID";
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
        qCCritical(lcApp).noquote() << "Error: Diagnostic updater manager not available";
        exit(1);
        return;
    }

    qCInfo(lcApp).noquote() << "\n=== Starting Firmware Update ===";
    qCInfo(lcApp).noquote() << QStringLiteral("  Device:      %1").arg(name);
    qCInfo(lcApp).noquote() << QStringLiteral("  ID:          %1").arg(id);
    qCInfo(lcApp).noquote() << QStringLiteral("  Firmware:    %1").arg(appOptions().firmwareFile);
    qCInfo(lcApp).noquote() << "";

    if (kind.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: Device type not supported for firmware update";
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

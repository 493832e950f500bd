#include "mainapplication.h"

#include "cli/controlscommands.h"
#include "viewmodels/thumbnailimageprovider.h"

#include "appoptions.h"
#include "appsettingsmanager.h"
#include "buildstamp.h"
#include "logsetup.h"
#include "certificatehelper.h"
#include "timezonehelper.h"
#include "devsimlauncher.h"
#include "zorvimd/thumbnailcache.h"
#include "servicecoordinator.h"

#include "zorvimd/common.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"
#include "usb/backend.h"
#include "usb/devicemonitor.h"
#include "barsettingsmessages.h"

#include <QClipboard>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <QTimer>

#include <optional>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <memory>

AppOptions &appOptions()
{
    static AppOptions options;
    return options;
}

namespace {
MainApplication *g_app = nullptr;

QVariantMap detailsOf(DeviceController *controller, const QString &id)
{
    return controller ? controller->getVolatileDetails(id) : QVariantMap{};
}

// "bar", "audio", "camera" or "" from the caps of a details map.
QString typeFromCaps(const QStringList &caps)
{
    const bool uac = caps.contains(QLatin1String("uac"));
    const bool uvc = caps.contains(QLatin1String("uvc"));
    if (uac && uvc)
        return QStringLiteral("bar");
    if (uac)
        return QStringLiteral("audio");
    if (uvc)
        return QStringLiteral("camera");
    return {};
}
// Prints the interface records one device-monitor enumeration reports, as a JSON array of
// {"type", "record"}; a diagnostic of the platform backend in use.
void dumpInterfaces(const DeviceCatalog &catalog)
{
    DeviceMonitor monitor(usb::Backend::instance());
    monitor.setSupportedVids(appOptions().vidsGiven ? appOptions().supportedVids : catalog.supportedVids);
    monitor.setSupportedPids(catalog.supportedPids);
    QJsonArray out;
    QObject::connect(&monitor, &DeviceMonitor::interfaceAdded, [&out](usb::InterfaceType type, const QJsonObject &record) {
        out.append(QJsonObject{{QStringLiteral("type"), usb::interfaceTypeName(type)}, {QStringLiteral("record"), record}});
    });
    monitor.enumerateDevices();
    QTextStream(stdout) << QJsonDocument(out).toJson(QJsonDocument::Indented);
}
} // namespace

MainApplication::MainApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // The run-time Qt must be the one the program was built against.
    if (std::strcmp(qVersion(), QT_VERSION_STR) != 0)
        ZVX_FATAL(lcApp, QStringLiteral("Qt runtime version mismatch"));

    // Until the handler knows the parsed options nothing may reach the terminal: outside the
    // headless commands the console carries no output at all.
    logsetup::installMessageHandler({});
    parseOptions();

    m_settings = new AppSettingsManager(this);

    logsetup::setConsole(true);
    logsetup::installMessageHandler(
        {appOptions().syslog, appOptions().headless(), appOptions().logFilePath});
    qSetMessagePattern(QStringLiteral("%{message}"));

    updateLoggingRules();
    connect(m_settings, &AppSettingsManager::logLevelChanged, this, &MainApplication::updateLoggingRules);
    connect(m_settings, &AppSettingsManager::loggingSettingsChanged, this, &MainApplication::updateLoggingRules);

    qCInfo(lcApp).noquote() << applicationName() << getFullVersionString();
    qCInfo(lcApp) << "Using Qt version:" << qVersion();

    updateLogFile();

    m_licenses = QDir(QStringLiteral(":/resources/Licenses/")).entryList(QDir::Files);
    emit licensesChanged();

    // The platform backend is chosen once, before any device code runs.
    DevsimLauncher::startIfRequested(this);
    usb::Backend::configure(appOptions().vbusPath);
    m_deviceController = new DeviceController(this);
    m_timezoneHelper = new utils::TimezoneHelper(this);
    if (appOptions().vidsGiven)
        m_deviceController->setSupportedVids(appOptions().supportedVids);

    g_app = this;

    connect(m_deviceController, &DeviceController::deviceAdded, this,
            [this](const QString &id) { notifyDevice(true, id, QString()); });
    connect(m_deviceController, &DeviceController::deviceRemoved, this,
            [this](const QString &id, const QString &name) { notifyDevice(false, id, name); });
}

MainApplication::~MainApplication()
{
    // Services stop while the devices they use still exist.
    ServiceCoordinator::instance().shutdown();
    delete m_engine;
    m_engine = nullptr;
    qCInfo(lcApp) << "Done";
    g_app = nullptr;
}

MainApplication *MainApplication::instance()
{
    return g_app;
}

void MainApplication::parseOptions()
{
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();

    const QCommandLineOption console({"c", "console"}, "Start new console window if needed.");
    const QCommandLineOption syslog({"s", "syslog"}, "Route logs to syslog.");
    const QCommandLineOption file({"f", "file"}, "Route logs to <file>.", "file");
    const QCommandLineOption term({"t", "term"}, "Terminate all instances.");
    const QCommandLineOption exec({"e", "exec"}, "Execute a <task> (elevated).", "task");
    const QCommandLineOption minimized({"m", "minimized"}, "Start application minimized.");
    const QCommandLineOption testmode({"o", "testmode"},
                                      "Unblocks features when a device may not yet support them.");
    const QCommandLineOption debug({"d", "debug"}, "Enable debug mode.");
    const QCommandLineOption vids({"vf", "vids"}, "Comma-separated list of supported VIDs.", "vids");
    const QCommandLineOption update("update-firmware", "Update firmware on target device using <file>.", "file");
    const QCommandLineOption devName("device-name", "Target device by friendly <name> (supports partial match).", "name");
    const QCommandLineOption devId("device-id", "Target device by device <id>.", "id");
    const QCommandLineOption devType("device-type", "Target first device of <type> (audio/camera/bar).", "type");
    const QCommandLineOption devVidPid("device-vidpid", "Target device by USB <vid:pid>.", "vid:pid");
    const QCommandLineOption list("list-devices", "List all connected devices and exit.");
    const QCommandLineOption getSettings("get-settings",
                                         "Print the target bar's settings as JSON on standard output and exit.");
    const QCommandLineOption setSettings("set-settings",
                                         "Apply the settings in the JSON <file> to the target bar and exit.", "file");
    const QCommandLineOption showSecrets("show-secrets", "Show passwords and other secrets in --get-settings output.");
    // Linux additions: the virtual USB bus and the built-in device emulator.
    const QCommandLineOption vbus("vbus", "Use the virtual USB bus at <path> instead of real devices.", "path");
    const QCommandLineOption simulate("simulate", "Run against the device emulator's default scene.");
    const QCommandLineOption getControls("get-controls", "Print the target camera's controls as JSON on standard output and exit.");
    const QCommandLineOption setControl("set-control",
                                        "Change a camera control: <name=value> (repeatable, applied in order).", "name=value");
    const QCommandLineOption getThumbnail("get-thumbnail", "Download the snapshot of preset <index> (0-2) to --output.", "index");
    const QCommandLineOption output("output", "File to write (--get-thumbnail).", "file");
    const QCommandLineOption scene("scene", "Run the device emulator with scene <name> (implies --simulate).", "name");
    const QCommandLineOption dump("dump-interfaces", "Print the USB interface records found and exit.");

    for (const auto &o : {console, syslog, file, term, exec, minimized, testmode, debug, vids, update,
                          devName, devId, devType, devVidPid, list, getSettings, setSettings, showSecrets, vbus, simulate, scene, dump,
                          getControls, setControl, getThumbnail, output})
        parser.addOption(o);

    parser.process(*this);

    AppOptions &opt = appOptions();
    opt.console = parser.isSet(console);
    opt.syslog = parser.isSet(syslog);
    opt.logFilePath = parser.value(file);
    opt.terminate = parser.isSet(term);
    opt.execTask = parser.value(exec);
    if (parser.isSet(minimized)) {
        m_startMinimized = true;
        emit startMinimizedChanged();
    }
    if (parser.isSet(testmode)) {
        m_testmode = true;
        emit testmodeChanged();
    }
    if (parser.isSet(debug)) {
        m_debugMode = true;
        emit debugModeChanged();
        qCInfo(lcApp) << "Debug mode is ENABLED";
    }
    if (parser.isSet(vids)) {
        opt.vidsGiven = true;
        opt.supportedVids = parser.value(vids).split(QLatin1Char(','), Qt::KeepEmptyParts);
    }
    opt.firmwareFile = parser.value(update);
    opt.deviceName = parser.value(devName);
    opt.deviceId = parser.value(devId);
    opt.deviceType = parser.value(devType);
    opt.deviceVidPid = parser.value(devVidPid);
    opt.listDevices = parser.isSet(list);
    opt.getSettings = parser.isSet(getSettings);
    opt.setSettingsFile = parser.value(setSettings);
    opt.showSecrets = parser.isSet(showSecrets);
    opt.vbusPath = parser.isSet(vbus) ? parser.value(vbus) : qEnvironmentVariable("ZVX_VBUS");
    opt.getControls = parser.isSet(getControls);
    opt.setControls = parser.values(setControl);
    if (parser.isSet(getThumbnail))
        opt.thumbnailIndex = parser.value(getThumbnail);
    opt.outputFile = parser.value(output);
    opt.simulateScene = parser.value(scene);
    opt.simulate = parser.isSet(simulate) || parser.isSet(scene);
    opt.dumpInterfaces = parser.isSet(dump);
}

void MainApplication::start()
{
    if (!usb::Backend::instance()->isAvailable()) {
        qCCritical(lcApp).noquote() << "Error: Cannot reach the virtual USB bus at" << appOptions().vbusPath;
        if (appOptions().headless()) {
            // An unreachable bus lists no devices; that must not read as "nothing connected".
            QTimer::singleShot(0, this, [] { QCoreApplication::exit(1); });
            return;
        }
    }
    if (appOptions().dumpInterfaces) {
        dumpInterfaces(m_deviceController->catalog());
        QTimer::singleShot(0, this, [] { QCoreApplication::exit(0); });
        return;
    }

    setWindowIcon(QIcon(QStringLiteral(":/resources/zorvi.ico")));
    setupTrayIcon();

    qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/src/constant/Theme.qml")), "ZORVI", 1, 0, "Theme");
    qmlRegisterSingletonInstance("ZORVI", 1, 0, "MainApplication", this);
    qmlRegisterSingletonInstance("ZORVI", 1, 0, "AppSettingsManager", m_settings);
    qmlRegisterSingletonInstance("ZORVI", 1, 0, "TimezoneHelper", m_timezoneHelper);
    qmlRegisterUncreatableMetaObject(zmd::fw::staticMetaObject, "ZORVI", 1, 0, "FirmWare", QStringLiteral("enumerations only"));
    qmlRegisterUncreatableMetaObject(zmd::staticMetaObject, "ZORVI", 1, 0, "ZorviDevice", QStringLiteral("enumerations only"));
    qmlRegisterType<CertificateHelper>("ZORVI", 1, 0, "CertificateHelper");
    m_engine = new QQmlApplicationEngine();
    m_engine->addImageProvider(QStringLiteral("thumbnail"), new ThumbnailImageProvider(m_deviceController));
    m_engine->rootContext()->setContextProperty(QStringLiteral("CURRENT_YEAR"), 2026);
    m_engine->rootContext()->setContextProperty(QStringLiteral("USE_QML_CAMERA"), QVariant::fromValue<QObject *>(nullptr));
    m_engine->load(QUrl(QStringLiteral("qrc:/src/main.qml")));
    watchRootWindow();

    if (appOptions().headless()) {
        // The window never becomes visible here, so the first scan is started by the command.
        m_deviceController->enumerateDevices();
        QTimer::singleShot(2000, this, [this] {
            if (appOptions().listDevices)
                handleListDevices();
            else if (appOptions().getSettings)
                handleGetSettings();
            else if (!appOptions().setSettingsFile.isEmpty())
                handleSetSettings();
            else if (appOptions().getControls || !appOptions().setControls.isEmpty() || !appOptions().thumbnailIndex.isNull())
                handleCameraControls();
            else
                handleFirmwareUpdate();
        });
    }
}

void MainApplication::watchRootWindow()
{
    QWindow *window = rootWindow();
    if (!window)
        return;
    // Hot-plug notifications start when a window of the process is first activated; the first
    // scan runs when the main window is first shown. A window started minimised therefore
    // finds its devices when it is first shown.
    connect(window, &QWindow::activeChanged, this, [this, window] {
        if (window->isActive() && !m_monitoringStarted) {
            m_monitoringStarted = true;
            m_deviceController->startMonitoring();
        }
    });
    auto firstShow = [this, window] {
        if (window->isVisible() && !m_firstScanDone && !appOptions().headless()) {
            m_firstScanDone = true;
            m_deviceController->enumerateDevices();
        }
    };
    connect(window, &QWindow::visibleChanged, this, firstShow);
    firstShow();
}

void MainApplication::setupTrayIcon()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/resources/zorvi.png")), this);
    m_trayIcon->setToolTip(getAppInfo().value(QStringLiteral("name")).toString());
    auto *menu = new QMenu();
    connect(m_trayIcon, &QObject::destroyed, menu, &QObject::deleteLater);
    menu->addAction(QStringLiteral("&About"), this, &MainApplication::aboutRequested);
    menu->addAction(QStringLiteral("&Quit"), this, &QCoreApplication::quit);
    m_trayIcon->setContextMenu(menu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Context)
            emit restoreRequested();
    });
    m_trayIcon->setVisible(true);
}

QWindow *MainApplication::rootWindow() const
{
    if (!m_engine)
        return nullptr;
    for (QObject *obj : m_engine->rootObjects())
        if (auto *w = qobject_cast<QWindow *>(obj))
            return w;
    return nullptr;
}

void MainApplication::notifyDevice(bool connected, const QString &id, const QString &friendlyName)
{
    QWindow *window = rootWindow();
    if (window && window->isVisible()) {
        // No device view model yet, so no device is selected: a visible window shows nothing.
        return;
    }
    if (!m_trayIcon)
        return;
    QString title = friendlyName;
    if (title.isEmpty())
        title = detailsOf(m_deviceController, id).value(QStringLiteral("name")).toString();
    m_trayIcon->showMessage(title, connected ? QStringLiteral("connected") : QStringLiteral("disconnected"),
                            QSystemTrayIcon::Information, 5000);
}

void MainApplication::setRootWindow(QObject *window)
{
    if (!window || !qobject_cast<QWindow *>(window)) {
        qCCritical(lcApp) << "Failed to get root window.";
        return;
    }
}

void MainApplication::enumerateDevices()
{
    m_deviceController->enumerateDevices();
}

void MainApplication::refreshDevices()
{
    enumerateDevices();
}

QVariantMap MainApplication::getAppInfo() const
{
    return {{QStringLiteral("name"), applicationName()}, {QStringLiteral("version"), applicationVersion()}};
}

QVariantMap MainApplication::getVersionInfo() const
{
    return {{QStringLiteral("build_num"), QString::fromLatin1(buildstamp::kBuildNum)},
            {QStringLiteral("branch_name"), QString::fromLatin1(buildstamp::kBranchName)},
            {QStringLiteral("commit_info"), QString::fromLatin1(buildstamp::kCommitInfo)}};
}

QString MainApplication::getFullVersionString() const
{
    return QStringLiteral("Version %1%2%3%4")
        .arg(QString::fromLatin1(buildstamp::kVersion), QString::fromLatin1(buildstamp::kBranchName),
             QString::fromLatin1(buildstamp::kBuildNum), QString::fromLatin1(buildstamp::kCommitInfo));
}

QString MainApplication::getLicenseText(const QString &fileName) const
{
    QFile file(QStringLiteral(":/resources/Licenses/") + fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcApp) << "Can't open license file:" << fileName;
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

void MainApplication::copyLicenseToClipboard(const QString &fileName) const
{
    setClipboardText(getLicenseText(fileName));
}

void MainApplication::setClipboardText(const QString &text) const
{
    clipboard()->setText(text);
}

QString MainApplication::getClipboardText() const
{
    return clipboard()->text();
}

QString MainApplication::getAppLocalDataLocation() const
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

void MainApplication::createDirectoryIfNotExists(const QString &path) const
{
    QDir dir(path);
    if (!dir.exists())
        dir.mkpath(QStringLiteral("."));
}

bool MainApplication::fileExists(const QString &path) const
{
    return QFileInfo::exists(path);
}

void MainApplication::removeDeviceThumbnails(const QString &serialNumber) const
{
    thumbnailcache::removeForSerial(getAppLocalDataLocation(), serialNumber);
}

void MainApplication::updateLogFile()
{
    const QString path = logsetup::openLogFile(m_settings->getLogDebugToFile(), logsetup::logsFolder(),
                                               logsetup::fallbackLogFile());
    appOptions().logFilePath = path;
    logsetup::setLogFilePath(path);
}

void MainApplication::updateLoggingRules()
{
    QLoggingCategory::setFilterRules(
        logsetup::buildLoggingRules(*m_settings, m_debugMode, appOptions().headless()));
}

void MainApplication::handleListDevices()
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
        QString type = typeFromCaps(caps);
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

QString MainApplication::findTargetDevice() const
{
    if (!m_deviceController) {
        qCCritical(lcApp).noquote() << "Error: Device controller not available";
        return {};
    }
    const QStringList ids = m_deviceController->getDeviceIds();
    if (ids.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: No devices connected";
        return {};
    }
    const AppOptions &opt = appOptions();
    auto name = [this](const QString &id) {
        return detailsOf(m_deviceController, id).value(QStringLiteral("name")).toString();
    };

    // An option given with an empty value still counts as given (the parser keeps unset values
    // null): a script whose variable came out empty gets an error, not some other device.
    if (!opt.deviceId.isNull()) {
        if (ids.contains(opt.deviceId)) {
            qCInfo(lcApp).noquote() << "Found device by ID:" << opt.deviceId;
            return opt.deviceId;
        }
        qCCritical(lcApp).noquote() << "Error: Device ID not found:" << opt.deviceId;
        return {};
    }
    if (!opt.deviceVidPid.isNull()) {
        for (const QString &id : ids) {
            if (detailsOf(m_deviceController, id).value(QStringLiteral("vid_pid")).toString() == opt.deviceVidPid) {
                qCInfo(lcApp).noquote() << "Found device by VID:PID:" << opt.deviceVidPid << "-" << name(id);
                return id;
            }
        }
        qCCritical(lcApp).noquote() << "Error: No device found with VID:PID:" << opt.deviceVidPid;
        return {};
    }
    if (!opt.deviceName.isNull()) {
        for (const QString &id : ids) {
            const QString n = name(id);
            // Every name contains the empty text; it must not pick the first device.
            if (!opt.deviceName.isEmpty() && n.contains(opt.deviceName, Qt::CaseInsensitive)) {
                qCInfo(lcApp).noquote() << "Found device by name:" << n;
                return id;
            }
        }
        qCCritical(lcApp).noquote() << "Error: No device found matching name:" << opt.deviceName;
        return {};
    }
    if (!opt.deviceType.isNull()) {
        const QString wanted = opt.deviceType.toLower();
        for (const QString &id : ids) {
            const QStringList caps = detailsOf(m_deviceController, id).value(QStringLiteral("caps")).toStringList();
            if (!wanted.isEmpty() && typeFromCaps(caps) == wanted) {
                qCInfo(lcApp).noquote() << "Found first" << wanted << "device:" << name(id);
                return id;
            }
        }
        qCCritical(lcApp).noquote() << "Error: No device found of type:" << opt.deviceType;
        return {};
    }
    qCCritical(lcApp).noquote()
        << "Error: No target device specified. Use --device-name, --device-id, --device-type, or --device-vidpid";
    return {};
}

void MainApplication::handleFirmwareUpdate()
{
    const QString file = appOptions().firmwareFile;
    if (!QFileInfo::exists(file)) {
        qCCritical(lcApp).noquote() << "Error: Firmware file not found:" << file;
        exit(1);
        return;
    }
    qCInfo(lcApp).noquote() << "Firmware file:" << file;
    const QString target = findTargetDevice();
    if (target.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: Could not find target device";
        qCCritical(lcApp).noquote() << "Hint: Use --list-devices to see all connected devices";
        exit(1);
        return;
    }
    triggerFirmwareUpdate(target);
}

void MainApplication::triggerFirmwareUpdate(const QString &id)
{
    if (id.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: Invalid device ID";
        exit(1);
        return;
    }
    const QVariantMap details = detailsOf(m_deviceController, id);
    const QString name = details.value(QStringLiteral("name"), QStringLiteral("Unknown")).toString();
    // "bar" goes to the bar update, "camera" to the camera update, "audio" to the audio-only
    // update; a device without video or audio (a camera in recovery) has no update path.
    const QString kind = typeFromCaps(details.value(QStringLiteral("caps")).toStringList());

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

void MainApplication::handleCameraControls()
{
    const AppOptions &opt = appOptions();
    auto finish = [](int code) { QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); }); };
    std::optional<QList<cli::ControlChange>> changes;
    if (!opt.setControls.isEmpty()) {
        QString error;
        changes = cli::parseControlChanges(opt.setControls, &error);
        if (!changes) {
            qCCritical(lcApp).noquote() << error;
            finish(1);
            return;
        }
    }
    const QString target = cli::findTargetCamera(m_deviceController, [this] { return findTargetDevice(); });
    if (target.isEmpty()) {
        finish(1);
        return;
    }
    auto *commands = new cli::ControlsCommands(m_deviceController, target, this);
    if (!opt.thumbnailIndex.isNull()) {
        bool ok = false;
        const int index = opt.thumbnailIndex.toInt(&ok);
        commands->getThumbnail(ok ? index : -1, opt.outputFile, finish);
    } else if (changes) {
        commands->setControls(*changes, finish);
    } else {
        commands->getControls(finish);
    }
}

QString MainApplication::findTargetBar() const
{
    const QString target = findTargetDevice();
    if (target.isEmpty()) {
        qCCritical(lcApp).noquote() << "Error: Could not find target device";
        qCCritical(lcApp).noquote() << "Hint: Use --list-devices to see all connected devices";
        return {};
    }
    if (m_deviceController->getDeviceType(target) != zmd::DeviceType::Bar) {
        qCCritical(lcApp).noquote() << "Error: Target device is not a bar:" << target;
        return {};
    }
    return target;
}

void MainApplication::readBarSettings(const QString &id, std::function<void(const QJsonObject &)> done)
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

void MainApplication::handleGetSettings()
{
    const QString target = findTargetBar();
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

void MainApplication::handleSetSettings()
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

    const QString target = findTargetBar();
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

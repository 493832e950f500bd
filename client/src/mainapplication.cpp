#include "mainapplication.h"

#include "cli/cliout.h"
#include "cli/commandline.h"
#include "cli/headlesscommands.h"
#include "cli/settingsfile.h"
#include "viewmodels/diagnosticupdatermanager.h"
#include "cli/listdevices.h"
#include "cli/targeting.h"
#include "qmlregistration.h"
#include "shell/appoptions.h"
#include "shell/appsettingsmanager.h"
#include "shell/buildstamp.h"
#include "shell/logsetup.h"
#include "shell/timezonehelper.h"
#include "shell/devsimlauncher.h"
#include "shell/uidriver.h"
#include "viewmodels/devicelistmodel.h"
#include "viewmodels/deviceviewmodel.h"
#include "viewmodels/videosource.h"
#include "shell/quitsignals.h"
#include "viewmodels/usbdebugmanager.h"

#include "zorvimd/common.h"
#include "zorvimd/devicecontroller.h"
#include "zorvimd/logging.h"
#include "zorvimd/platform.h"
#include "zorvimd/thumbnailcache.h"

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
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <QTimer>
#include <QWindow>

#include <csignal>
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
        {appOptions().syslog, appOptions().headless() && !appOptions().quiet, appOptions().logFilePath});
    qSetMessagePattern(QStringLiteral("%{message}"));

    updateLoggingRules();
    connect(m_settings, &AppSettingsManager::logLevelChanged, this, &MainApplication::updateLoggingRules);
    connect(m_settings, &AppSettingsManager::loggingSettingsChanged, this, &MainApplication::updateLoggingRules);

    qCInfo(lcApp).noquote() << applicationName() << getFullVersionString();
    qCInfo(lcApp) << "Using Qt version:" << qVersion();

    updateLogFile();
    // Told only now: before the handler and the log file were in place it reached no output.
    if (m_debugMode)
        qCInfo(lcApp) << "Debug mode is ENABLED";

    m_licenses = QDir(QStringLiteral(":/resources/Licenses/")).entryList(QDir::Files);
    emit licensesChanged();

    // The platform is chosen once, before any device code runs, and lent to the controller.
    // Killed or interrupted, the program still stops its emulator and removes its folder: the
    // handlers are in place before the folder exists.
    if (appOptions().simulate)
        shell::quitOnSignals({SIGTERM, SIGINT, SIGHUP, SIGPIPE});
    QString emulatorError;
    if (!DevsimLauncher::startIfRequested(this, &emulatorError) && !emulatorError.isEmpty()) {
        // Real devices are no stand-in for the emulator that was asked for.
        m_startupError = QStringLiteral("Error: Couldn't start the device emulator: ") + emulatorError;
    }
    m_platform = std::make_unique<zmd::Platform>(appOptions().vbusPath);
    // Firmware tools run as child processes (the dfu-util stand-in) find the bus here too.
    if (!appOptions().vbusPath.isEmpty())
        qputenv("ZVX_VBUS", QFile::encodeName(appOptions().vbusPath));
    m_deviceController = new DeviceController(m_platform->backend(), this);
    // A bar's settings schema is probed once per firmware, not at every run.
    const QString cacheDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (!cacheDir.isEmpty())
        m_deviceController->setSchemaCacheFile(cacheDir + QStringLiteral("/bar-schemas.json"));
    // The virtual bus's cameras have no V4L2 node: their picture is generated.
    m_videoBackend = makeVideoBackend(m_deviceController, !appOptions().vbusPath.isEmpty(), this);
    m_deviceViewModel = new DeviceViewModel(m_deviceController, m_settings, m_videoBackend, this);
    m_deviceListModel = new DeviceListModel(m_deviceController, this);
    connect(this, &QCoreApplication::aboutToQuit, m_deviceViewModel, [this] { m_deviceViewModel->setIsClosing(true); });
    // The one-argument starts of the update manager update the view model's selected device.
    m_updaterManager =
        new DiagnosticUpdaterManager(m_deviceController, m_deviceViewModel, &m_platform->backend(), this);
    m_usbDebugManager = new USBDebugManager(m_deviceController, m_platform->backend(), this);
    m_headless = new cli::HeadlessCommands(m_deviceController, this);
    m_headless->setUsbDebugManager(m_usbDebugManager);
    m_headless->setUpdaterManager(m_updaterManager);
    m_headless->setPlatform(m_platform.get());
    m_timezoneHelper = new utils::TimezoneHelper(this);
    if (appOptions().vidsGiven)
        m_deviceController->setSupportedVids(appOptions().supportedVids);

    g_app = this;

    connect(m_deviceController, &DeviceController::deviceAdded, this,
            [this](const QString &id) { notifyDevice(true, id, QString()); });
    connect(m_deviceController, &DeviceController::deviceRemoved, this,
            [this](const QString &id, const QString &name) { notifyDevice(false, id, name); });
    // Without the udev rules every device shows up without access; say so once, not per node.
    connect(m_deviceController, &DeviceController::nodeAccessDenied, this, [this](const QString &node) {
        if (m_accessProblemShown || appOptions().headless())
            return;
        m_accessProblemShown = true;
        const QString message = cli::accessProblemText(node);
        emit deviceAccessProblem(message);
        if (m_trayIcon)
            m_trayIcon->showMessage(applicationName(), message, QSystemTrayIcon::Warning, 5000);
    });
}

MainApplication::~MainApplication()
{
    // Services stop while the devices they use still exist.
    zmd::shutdownDeviceServices();
    delete m_engine;
    m_engine = nullptr;
    // The controller and its workers go before the platform they were lent.
    delete m_deviceController;
    m_deviceController = nullptr;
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

    const cli::CommandLine o;
    o.addTo(parser);
    // main has refused what does not parse, or names two commands, before the application.
    parser.parse(arguments());
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        const QByteArray text = (parser.helpText() + cli::helpEpilogue()).toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
        ::exit(0);
    }
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();

    AppOptions &opt = appOptions();
    QString usage;
    const cli::Command *command = cli::chosenCommand(parser, &usage);
    opt.command = command ? command->name : QString();
    auto value = [&parser](const char *name) { return parser.value(QLatin1String(name)); };
    opt.console = parser.isSet(o.console);
    opt.syslog = parser.isSet(o.syslog);
    opt.logFilePath = parser.value(o.file);
    opt.userLogFile = opt.logFilePath;
    opt.quiet = parser.isSet(o.quiet);
    opt.terminate = parser.isSet(QStringLiteral("term"));
    opt.execTask = value("exec");
    if (parser.isSet(o.minimized)) {
        m_startMinimized = true;
        emit startMinimizedChanged();
    }
    if (parser.isSet(o.testmode)) {
        m_testmode = true;
        emit testmodeChanged();
    }
    if (parser.isSet(o.debug)) {
        m_debugMode = true;
        emit debugModeChanged();
    }
    if (parser.isSet(o.vids)) {
        opt.vidsGiven = true;
        opt.supportedVids = parser.value(o.vids).split(QLatin1Char(','), Qt::KeepEmptyParts);
        // Vendor ids are hexadecimal: 3F5B is 3f5b, and spaces around them do not count.
        QString bad;
        const QStringList vids = cli::normalisedVids(opt.supportedVids, &bad);
        if (!vids.isEmpty())
            opt.supportedVids = vids;
    }
    opt.firmwareFile = value("update-firmware");
    opt.deviceName = parser.value(o.devName);
    opt.deviceId = parser.value(o.devId);
    opt.deviceType = parser.value(o.devType);
    opt.deviceVidPid = parser.value(o.devVidPid);
    opt.deviceSerial = parser.value(o.devSerial);
    opt.listDevices = parser.isSet(QStringLiteral("list-devices"));
    opt.getSettings = parser.isSet(QStringLiteral("get-settings"));
    opt.setSettingsFile = value("set-settings");
    opt.showSecrets = parser.isSet(o.showSecrets);
    opt.allowOlder = parser.isSet(o.allowOlder);
    opt.allowReinstall = parser.isSet(o.allowReinstall);
    opt.vbusPath = parser.isSet(o.vbus) ? parser.value(o.vbus) : qEnvironmentVariable("ZVX_VBUS");
    opt.getControls = parser.isSet(QStringLiteral("get-controls"));
    opt.setControls = parser.values(QStringLiteral("set-control"));
    opt.getControlName = value("get-control");
    opt.setControlsFile = value("set-controls");
    if (parser.isSet(QStringLiteral("get-thumbnail")))
        opt.thumbnailIndex = value("get-thumbnail");
    opt.outputFile = parser.value(o.output);
    opt.force = parser.isSet(o.force);
    opt.dryRun = parser.isSet(o.dryRun);
    if (parser.isSet(o.wait)) {
        bool ok = false;
        const int seconds = parser.value(o.wait).toInt(&ok);
        opt.waitSeconds = ok && seconds >= 0 ? seconds : -1;
    }
    opt.simulateScene = parser.value(o.scene);
    opt.simulate = parser.isSet(o.simulate) || parser.isSet(o.scene);
    opt.dumpInterfaces = parser.isSet(QStringLiteral("dump-interfaces"));
    opt.json = parser.isSet(o.json);
    opt.usbTree = parser.isSet(QStringLiteral("usb-tree"));
    cli::setJsonOutput(opt.json);
}

void MainApplication::start()
{
    if (!m_startupError.isEmpty()) {
        if (appOptions().headless()) {
            cli::printError(m_startupError.contains(QLatin1String("no scene")) ? cli::ErrorCode::NotFound
                                                                               : cli::ErrorCode::Io,
                            m_startupError.mid(QStringLiteral("Error: ").size()));
        } else {
            qCCritical(lcApp).noquote() << m_startupError;
            // Outside the headless commands the log does not reach the terminal.
            std::fprintf(stderr, "%s\n", qPrintable(m_startupError));
        }
        QTimer::singleShot(0, this, [] { QCoreApplication::exit(1); });
        return;
    }
    if (!m_platform->isAvailable()) {
        const QString reason = m_platform->unavailableReason();
        const QString error = QStringLiteral("Cannot reach the virtual USB bus at %1").arg(appOptions().vbusPath)
                              + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason);
        if (appOptions().headless())
            cli::printError(reason.isEmpty() ? cli::ErrorCode::Io : cli::ErrorCode::Refused, error,
                            reason.isEmpty() ? QStringLiteral("Start the emulator on that socket, or leave out --vbus.")
                                             : QStringLiteral("Start your own emulator in a folder of yours."));
        else
            qCCritical(lcApp).noquote() << "Error:" << error;
        if (appOptions().headless()) {
            // An unreachable bus lists no devices; that must not read as "nothing connected".
            QTimer::singleShot(0, this, [] { QCoreApplication::exit(1); });
            return;
        }
    }
    if (appOptions().headless() && !cli::checkOptionValues(appOptions())) {
        QTimer::singleShot(0, this, [] { QCoreApplication::exit(1); });
        return;
    }
    if (appOptions().headless() && appOptions().waitSeconds < 0) {
        cli::printError(cli::ErrorCode::Usage, QStringLiteral("--wait takes a number of seconds, 0 or more"));
        QTimer::singleShot(0, this, [] { QCoreApplication::exit(1); });
        return;
    }
    // A command's answer does not wait for a window that is never shown.
    cli::HeadlessCommands::warnInterruptedUpdates();
    if (appOptions().headless()) {
        if (appOptions().getSettings || !appOptions().setSettingsFile.isEmpty())
            cli::keepSecretsOutOfCoreDumps();
        // The window never becomes visible here, so the first scan is started by the command.
        // A command follows its device across the restarts it causes (an update, a control
        // that restarts the camera): hot-plug is on. The listings are a snapshot and need none.
        if (!appOptions().dumpInterfaces && !appOptions().listDevices && !appOptions().usbTree) {
            m_monitoringStarted = true;
            m_deviceController->startMonitoring();
        }
        // A command talks to the device it addresses only, not to every device on the bus; a
        // firmware update keeps the devices' own start-up reads.
        if (appOptions().firmwareFile.isEmpty())
            m_deviceController->setBackgroundReads(false);
        // The interface dump reads the platform directly and answers at once: a scan of the
        // controller's would still run on its workers while the program ends.
        if (!appOptions().dumpInterfaces)
            m_deviceController->enumerateDevices();
        m_headless->start();
        return;
    }

    setWindowIcon(QIcon(QStringLiteral(":/resources/zorvi.ico")));
    setupTrayIcon();

    registerQmlTypes();
    m_engine = new QQmlApplicationEngine();
    prepareEngine(m_engine);
    m_engine->load(QUrl(QStringLiteral("qrc:/src/main.qml")));
    watchRootWindow();
    UiDriver::startIfRequested(m_engine);
}

void MainApplication::registerQmlTypes()
{
    qml::registerTypes(this, m_settings, m_timezoneHelper);
}

void MainApplication::prepareEngine(QQmlEngine *engine)
{
    // Qt 6.4 dereferences a null implementation when its drawn file dialog fails to load
    // (no folder-list module): probe the import once instead of letting open() crash.
    QQmlComponent probe(engine);
    probe.setData("import Qt.labs.folderlistmodel\nimport QtQml\nQtObject {}\n", QUrl());
    const bool available = probe.isReady();
    if (!available)
        qCWarning(lcApp) << "Qt.labs.folderlistmodel is missing: files are chosen by typing their path"
                         << probe.errorString().trimmed();
    if (available != m_fileDialogAvailable) {
        m_fileDialogAvailable = available;
        emit fileDialogAvailableChanged();
    }
    qml::setContextProperties(*engine);
    // Providers belong to one engine; every engine that shows the window needs its own.
    qml::addImageProviders(*engine, m_deviceController);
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
        // A visible window shows its own device; a balloon tells only of the others, and only
        // once the user has one selected.
        const QString selected = m_deviceViewModel ? m_deviceViewModel->id() : QString();
        if (selected.isEmpty() || selected == id)
            return;
    }
    if (!m_trayIcon)
        return;
    QString title = friendlyName;
    if (title.isEmpty())
        title = cli::detailsOf(m_deviceController, id).value(QLatin1String(details::kName)).toString();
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

QUrl MainApplication::existingFileUrl(const QString &path) const
{
    const QString local = QDir::cleanPath(QDir::fromNativeSeparators(path.trimmed()));
    if (local.isEmpty() || !QFileInfo(local).isFile())
        return {};
    return QUrl::fromLocalFile(QFileInfo(local).absoluteFilePath());
}

void MainApplication::removeDeviceThumbnails(const QString &serialNumber) const
{
    thumbnailcache::removeForSerial(getAppLocalDataLocation(), serialNumber);
}

void MainApplication::updateLogFile()
{
    // -f FILE, and every headless run, append to their log: a script's earlier runs stay.
    const QString wanted = !appOptions().userLogFile.isEmpty() ? appOptions().userLogFile
                           : appOptions().headless()          ? logsetup::fallbackLogFile()
                                                              : QString();
    if (!wanted.isEmpty()) {
        const QString path = logsetup::openAppendedLog(wanted);
        if (!path.isEmpty()) {
            appOptions().logFilePath = path;
            logsetup::setLogFilePath(path);
            return;
        }
        qCWarning(lcApp).noquote() << "Cannot open the log file" << wanted;
        // A script that asked for its log there must learn that it is not there.
        if (!appOptions().userLogFile.isEmpty() && appOptions().headless())
            m_startupError = QStringLiteral("Error: Cannot open the log file %1: give a regular file you can write "
                                            "(a link is not followed)")
                                 .arg(wanted);
    }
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


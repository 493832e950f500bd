#pragma once

#include "zorvimd/platform.h"

#include <QApplication>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class AppSettingsManager;
class DeviceController;
class DeviceListModel;
class DeviceViewModel;
class DiagnosticUpdaterManager;
class VideoBackend;
namespace cli {
class HeadlessCommands;
}
namespace utils {
class TimezoneHelper;
}
class QQmlApplicationEngine;
class QQmlEngine;
class USBDebugManager;
class QSystemTrayIcon;
class QWindow;

class MainApplication : public QApplication {
    Q_OBJECT
    Q_PROPERTY(QVariantMap appInfo READ getAppInfo CONSTANT)
    Q_PROPERTY(QStringList licenses MEMBER m_licenses NOTIFY licensesChanged)
    Q_PROPERTY(bool startMinimized READ startMinimized NOTIFY startMinimizedChanged)
    Q_PROPERTY(bool devMode READ devMode NOTIFY devModeChanged)
    Q_PROPERTY(bool auInstallType READ auInstallType NOTIFY auInstallTypeChanged)
    Q_PROPERTY(bool testmode READ testmode NOTIFY testmodeChanged)
    Q_PROPERTY(bool debugMode READ debugMode NOTIFY debugModeChanged)
    // Whether Qt's file dialog can be shown: its window-drawn version needs a QML module that
    // may be missing, and opening it then crashes. Where false, the window asks for a path.
    Q_PROPERTY(bool fileDialogAvailable READ fileDialogAvailable NOTIFY fileDialogAvailableChanged)

public:
    MainApplication(int &argc, char **argv);
    ~MainApplication() override;

    static MainApplication *instance();
    USBDebugManager *usbDebugManager() const { return m_usbDebugManager; }
    DiagnosticUpdaterManager *updaterManager() const { return m_updaterManager; }

    // Registers QML types, loads the window, arms the headless commands.
    void start();
    // The QML types and singletons of module "ZORVI" (process-wide; tests use them too).
    void registerQmlTypes();
    // What every engine showing the window's QML needs (context properties, image providers).
    void prepareEngine(QQmlEngine *engine);

    // Flags set from the command line; QML reads them only.
    bool startMinimized() const { return m_startMinimized; }
    bool devMode() const { return m_devMode; }
    bool auInstallType() const { return m_auInstallType; }
    bool testmode() const { return m_testmode; }
    bool debugMode() const { return m_debugMode; }
    bool fileDialogAvailable() const { return m_fileDialogAvailable; }

    DeviceController *deviceController() const { return m_deviceController; }
    AppSettingsManager *settings() const { return m_settings; }
    DeviceViewModel *deviceViewModel() const { return m_deviceViewModel; }
    DeviceListModel *deviceListModel() const { return m_deviceListModel; }

    Q_INVOKABLE void setRootWindow(QObject *window);
    Q_INVOKABLE void enumerateDevices();
    Q_INVOKABLE void refreshDevices();
    Q_INVOKABLE QVariantMap getAppInfo() const;
    Q_INVOKABLE QVariantMap getVersionInfo() const;
    Q_INVOKABLE QString getFullVersionString() const;
    Q_INVOKABLE QString getLicenseText(const QString &fileName) const;
    Q_INVOKABLE void copyLicenseToClipboard(const QString &fileName) const;
    Q_INVOKABLE void setClipboardText(const QString &text) const;
    Q_INVOKABLE QString getClipboardText() const;
    Q_INVOKABLE QString getAppLocalDataLocation() const;
    Q_INVOKABLE void createDirectoryIfNotExists(const QString &path) const;
    Q_INVOKABLE bool fileExists(const QString &path) const;
    // The file: URL of a regular file at path, empty where there is none.
    Q_INVOKABLE QUrl existingFileUrl(const QString &path) const;
    Q_INVOKABLE void removeDeviceThumbnails(const QString &serialNumber) const;
    Q_INVOKABLE void updateLogFile();
    Q_INVOKABLE void updateLoggingRules();

signals:
    void licensesChanged();
    void startMinimizedChanged();
    void devModeChanged();
    void auInstallTypeChanged();
    void testmodeChanged();
    void debugModeChanged();
    void fileDialogAvailableChanged();
    void aboutRequested();
    void restoreRequested();
    // A device node could not be opened for lack of permission: the text for the window's
    // notification, once per run.
    void deviceAccessProblem(QString message);

private:
    void parseOptions();
    void setupTrayIcon();
    void watchRootWindow();
    void notifyDevice(bool connected, const QString &id, const QString &friendlyName);
    QWindow *rootWindow() const;

    QStringList m_licenses;
    bool m_startMinimized = false;
    bool m_devMode = false;
    bool m_auInstallType = false;
    bool m_testmode = false;
    bool m_debugMode = false;
    bool m_fileDialogAvailable = false;
    QString m_startupError; // set by the constructor, reported by start()
    QQmlApplicationEngine *m_engine = nullptr;
    bool m_monitoringStarted = false;
    bool m_firstScanDone = false;
    QSystemTrayIcon *m_trayIcon = nullptr;
    std::unique_ptr<zmd::Platform> m_platform; // outlives the controller it is lent to
    DeviceController *m_deviceController = nullptr;
    cli::HeadlessCommands *m_headless = nullptr;
    DiagnosticUpdaterManager *m_updaterManager = nullptr;
    AppSettingsManager *m_settings = nullptr;
    VideoBackend *m_videoBackend = nullptr;
    DeviceViewModel *m_deviceViewModel = nullptr;
    DeviceListModel *m_deviceListModel = nullptr;
    utils::TimezoneHelper *m_timezoneHelper = nullptr;
    USBDebugManager *m_usbDebugManager = nullptr;
    bool m_accessProblemShown = false;
};

#pragma once
// Options parsed from the command line: one set per process, read by main, the message
// handler and the headless commands.

#include <QString>
#include <QStringList>

struct AppOptions {
    bool console = false;
    bool syslog = false;
    QString logFilePath;
    bool terminate = false;
    QString execTask;
    QStringList supportedVids;
    bool vidsGiven = false;
    QString firmwareFile;
    QString deviceName;
    QString deviceId;
    QString deviceType;
    QString deviceVidPid;
    bool listDevices = false;
    QString vbusPath;
    bool simulate = false;
    QString simulateScene; // emulator scene for --simulate; empty = "default"
    bool dumpInterfaces = false;
    bool getSettings = false;
    QString setSettingsFile;
    bool showSecrets = false;
    bool allowOlder = false;     // --allow-older
    bool allowReinstall = false; // --allow-reinstall
    bool json = false;    // --json: answers in JSON
    bool usbTree = false; // --usb-tree
    // Camera controls (cli/controlscommands).
    bool getControls = false;
    QStringList setControls;
    QString thumbnailIndex; // null: not asked
    QString outputFile;

    bool headless() const
    {
        return listDevices || dumpInterfaces || usbTree || !firmwareFile.isEmpty() || getSettings
            || !setSettingsFile.isEmpty() || getControls || !setControls.isEmpty() || !thumbnailIndex.isNull();
    }
};

AppOptions &appOptions();

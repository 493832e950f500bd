#pragma once
// Options parsed from the command line: one set per process, read by main, the message
// handler and the headless commands.

#include <QString>
#include <QStringList>

struct AppOptions {
    bool console = false;
    bool syslog = false;
    QString logFilePath;
    QString userLogFile; // -f FILE
    bool terminate = false;
    QString execTask;
    QStringList supportedVids;
    bool vidsGiven = false;
    QString firmwareFile;
    QString deviceName;
    QString deviceId;
    QString deviceType;
    QString deviceVidPid;
    QString deviceSerial;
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
    QString getControlName;  // --get-control
    QString setControlsFile; // --set-controls
    bool force = false;      // --force
    bool dryRun = false;     // --dry-run
    bool quiet = false;      // -q: only errors on standard error
    int waitSeconds = 5;     // --wait: for another program using the device
    QString command;         // the command of this run (its option's long name); empty: the window

    // A command that answers without a window (not --term or --exec).
    bool headless() const
    {
        return !command.isEmpty() && command != QLatin1String("term") && command != QLatin1String("exec");
    }
};

AppOptions &appOptions();

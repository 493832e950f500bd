#pragma once
// The program's command-line options, defined once: main looks at them before the application
// object exists (to pick the platform and refuse what cannot run), MainApplication reads them.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace cli {

struct CommandLine {
    CommandLine();

    QCommandLineOption console, syslog, file, term, exec, minimized, testmode, debug, vids, update, devName, devId,
        devType, devVidPid, list, getSettings, setSettings, showSecrets, vbus, simulate, dump, json, usbTree, scene,
        getControls, setControl, getThumbnail, output;
    // Overrides of the firmware version rule.
    QCommandLineOption allowOlder, allowReinstall;

    void addTo(QCommandLineParser &parser) const;
    // "--name" of every option given with an empty value: a given option counts as given.
    QStringList givenEmpty(const QCommandLineParser &parser) const;
    // A headless command, --term, --exec, --help or --version: nothing needs a window.
    bool runsWithoutWindow(const QCommandLineParser &parser) const;
};

// What main decides before the application object exists.
struct EarlyLook {
    QString error;            // the line to print; the process then ends with 1
    bool needsWindow = false; // a windowed start
};
EarlyLook lookAhead(const QStringList &arguments);

} // namespace cli

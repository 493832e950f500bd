#pragma once
// The program's command-line options, defined once: main looks at them before the application
// object exists (to pick the platform and refuse what cannot run), MainApplication reads them.
// The commands themselves (one per run) are declared in the command table of
// cli/headlesscommands.cpp; this file adds the options every command shares.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

namespace cli {

class HeadlessCommands;

// One command: the option that names it, its value, what it does, the options it takes beyond
// the shared ones, and what runs it (null: main runs it before any device is looked at).
struct Command {
    QString name;
    QString valueName; // empty: takes no value
    QString description;
    QStringList options;
    void (HeadlessCommands::*run)() = nullptr;
    bool headless = true; // false: --term and --exec, which look at no device
};
const QList<Command> &commandTable();
const Command *findCommand(const QString &name);

struct CommandLine {
    CommandLine();

    QCommandLineOption console, syslog, file, quiet, minimized, testmode, debug, vids, devName, devId, devType,
        devVidPid, devSerial, showSecrets, vbus, simulate, json, scene, output, force, dryRun, wait;
    // Overrides of the firmware version rule.
    QCommandLineOption allowOlder, allowReinstall;

    void addTo(QCommandLineParser &parser) const;
    // "--name" of every option given with an empty value: a given option counts as given.
    QStringList givenEmpty(const QCommandLineParser &parser) const;
};

// The command a parsed command line names: null for the window. Two commands, or an option
// the command does not take, is a usage error in *error.
const Command *chosenCommand(const QCommandLineParser &parser, QString *error);

// The end of --help: the commands' rules, the control names, the exit codes.
QString helpEpilogue();

// What main decides before the application object exists.
struct EarlyLook {
    QString error;            // the message (without "Error: "); the process then ends with 1
    QString hint;             // what to do next, after the error
    bool json = false;        // --json was asked for: the error goes out as JSON
    bool needsWindow = false; // a windowed start
    bool headless = false;    // a headless command runs
};
EarlyLook lookAhead(const QStringList &arguments);

} // namespace cli

/*
 * Declares the program's options and checks one parse of them. CommandLine holds the shared
 * options, and addTo registers them together with one option per commandTable entry. lookAhead
 * builds its own parser and checks in order: parse errors, options given with an empty value, then
 * an early return for help or version. Only after that does it use chosenCommand to demand at most
 * one command and only options that command takes. The result says whether a window is needed,
 * which happens when no command was given, and whether the command runs headless.
 */
#include "cli/commandline.h"

#include "cli/controlscommands.h"

namespace cli {

// Options built with a third argument take a value named by it; the others are flags, and only
// value-taking ones are checked by givenEmpty.
CommandLine::CommandLine()
    : console({"c", "console"}, "Start new console window if needed."),
      syslog({"s", "syslog"}, "Route logs to syslog."),
      file({"f", "file"}, "Route logs to <file> (appended to, rotated by size).", "file"),
      quiet({"q", "quiet"}, "Print only errors on standard error."),
      minimized({"m", "minimized"}, "Start application minimized."),
      testmode({"o", "testmode"}, "Unblocks features when a device may not yet support them."),
      debug({"d", "debug"}, "Enable debug mode."),
      vids({"vf", "vids"}, "Comma-separated list of supported VIDs.", "vids"),
      devName("device-name", "Target device by friendly <name> (supports partial match).", "name"),
      devId("device-id", "Target device by device <id> (any id --list-devices --json prints).", "id"),
      devType("device-type", "Target first device of <type> (audio/camera/bar).", "type"),
      devVidPid("device-vidpid", "Target device by USB <vid:pid>.", "vid:pid"),
      devSerial("device-serial", "Target device by <serial> number (a bar's halves share one).", "serial"),
      showSecrets("show-secrets", "Show passwords and other secrets in --get-settings output."),
      // Linux additions: the virtual USB bus and the built-in device emulator.
      vbus("vbus", "Use the virtual USB bus at <path> instead of real devices.", "path"),
      simulate("simulate", "Run against the device emulator's default scene."),
      json("json", "Answer the command in JSON on standard output (errors as {\"error\": ..., \"code\": ...})."),
      scene("scene", "Run the device emulator with scene <name> (implies --simulate).", "name"),
      output("output", "File to write (--get-thumbnail).", "file"),
      force("force", "Apply --set-settings members the bar's schema does not know."),
      dryRun("dry-run", "Check and print the change a set command would make, without making it."),
      wait("wait", "Wait up to <seconds> for another program using the device (default 5).", "seconds"),
      allowOlder("allow-older", "Let --update-firmware install firmware older than the device runs."),
      allowReinstall("allow-reinstall", "Let --update-firmware install the version the device runs again.")
{
}

void CommandLine::addTo(QCommandLineParser &parser) const
{
    // Every option member must appear here or just below, or the parser will not know it and parse
    // fails on it.
    for (const auto *o : {&console, &syslog, &file, &quiet, &minimized, &testmode, &debug, &vids, &devName, &devId,
                          &devType, &devVidPid, &devSerial, &showSecrets, &vbus, &simulate, &json, &scene, &output,
                          &force, &dryRun, &wait})
        parser.addOption(*o);
    parser.addOption(allowOlder);
    parser.addOption(allowReinstall);
    for (const Command &c : commandTable()) {
        QStringList names{c.name};
        // The term and exec commands also get the short names -t and -e; chosenCommand's
        // shortNames table maps these back, so the two must agree.
        if (c.name == QLatin1String("term"))
            names = QStringList{QStringLiteral("t"), c.name};
        else if (c.name == QLatin1String("exec"))
            names = QStringList{QStringLiteral("e"), c.name};
        parser.addOption(QCommandLineOption(names, c.description, c.valueName));
    }
}

QStringList CommandLine::givenEmpty(const QCommandLineParser &parser) const
{
    QStringList empty;
    // An option given with an empty value, as in --file=, is reported by its long name, here the
    // last of its names because short names come first.
    for (const auto *o : {&file, &vids, &devName, &devId, &devType, &devVidPid, &devSerial, &vbus, &scene, &output, &wait})
        if (parser.isSet(*o) && parser.value(*o).isEmpty())
            empty << QStringLiteral("--") + o->names().constLast();
    // Commands with a valueName take a value and get the same check, e.g. "--output" style reports
    // with the command's long name.
    for (const Command &c : commandTable())
        if (!c.valueName.isEmpty() && parser.isSet(c.name) && parser.value(c.name).isEmpty())
            empty << QStringLiteral("--") + c.name;
    return empty;
}

// Linear search by long name; returns nullptr when no command has that name.
const Command *findCommand(const QString &name)
{
    for (const Command &c : commandTable())
        if (c.name == name)
            return &c;
    return nullptr;
}

namespace {
// Options every command takes, and the window too.
const QStringList kShared{"console", "syslog", "file", "quiet", "testmode", "debug", "vids", "vbus", "simulate",
                          "json", "scene", "help", "version", "help-all"};
} // namespace

// Two commands give "One command per run: --a, --b were given". optionNames lists names as typed,
// short or long and repeated, so they are mapped to long names and deduplicated first; -q -q
// counts once.
const Command *chosenCommand(const QCommandLineParser &parser, QString *error)
{
    QList<const Command *> given;
    for (const Command &c : commandTable())
        if (parser.isSet(c.name))
            given << &c;
    if (given.size() > 1) {
        QStringList names;
        for (const Command *c : given)
            names << QStringLiteral("--") + c->name;
        *error = QStringLiteral("One command per run: %1 were given").arg(names.join(QStringLiteral(", ")));
        return nullptr;
    }
    const Command *command = given.isEmpty() ? nullptr : given.first();
    // Long names of the options given, once each.
    QStringList used;
    for (const QString &name : parser.optionNames()) {
        QString longName = name;
        // Must mirror the short names given in the constructor, addTo and the parser's help and
        // version options; a short name missing here stays short and fails below, so -q would read
        // "--q needs a command".
        static const QList<QPair<QString, QString>> shortNames{
            {"c", "console"}, {"s", "syslog"}, {"f", "file"}, {"q", "quiet"}, {"m", "minimized"}, {"o", "testmode"},
            {"d", "debug"}, {"vf", "vids"}, {"t", "term"}, {"e", "exec"}, {"h", "help"}, {"?", "help"}, {"v", "version"}};
        for (const auto &[s, l] : shortNames)
            if (name == s)
                longName = l;
        if (!used.contains(longName))
            used << longName;
    }
    // The first offending option stops the check: --output without a command gives "--output needs
    // a command", and --minimized with a command gives "--minimized does not go with --<command>".
    for (const QString &name : std::as_const(used)) {
        if (kShared.contains(name) || (command && (name == command->name || command->options.contains(name))))
            continue;
        if (!command && name == QLatin1String("minimized"))
            continue;
        if (command)
            *error = QStringLiteral("--%1 does not go with --%2").arg(name, command->name);
        else
            *error = QStringLiteral("--%1 needs a command").arg(name);
        return nullptr;
    }
    return command;
}

QString helpEpilogue()
{
    QString text = QStringLiteral(
        "\nOne command per run; an option the command does not take is a usage error.\n"
        "Exit codes: 0 success, 1 failure, 128+N stopped by signal N.\n"
        "Error codes (--json): usage, not_found, ambiguous, unsupported, refused, timeout, busy, io, interrupted.\n"
        "\nControl names (--get-control, --set-control):\n");
    QStringList names = settableControlNames();
    // Four control names per line, so ten names print as lines of 4, 4 and 2.
    for (qsizetype i = 0; i < names.size(); i += 4)
        text += QStringLiteral("  ") + names.mid(i, 4).join(QStringLiteral(", ")) + QLatin1Char('\n');
    text += QStringLiteral("  uvc.<image setting> as --get-controls prints them, like uvc.brightness\n");
    return text;
}

EarlyLook lookAhead(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const CommandLine options;
    options.addTo(parser);
    EarlyLook look;
    // Guessed from the raw text first so that a parse error can still be answered in JSON, then
    // replaced by the parser's own reading once parsing succeeds.
    look.json = arguments.contains(QStringLiteral("--json"));
    if (!parser.parse(arguments)) {
        look.error = parser.errorText();
        look.hint = QStringLiteral("Try --help.");
        return look;
    }
    look.json = parser.isSet(options.json);
    const QStringList empty = options.givenEmpty(parser);
    if (!empty.isEmpty()) {
        // Only the first empty option is named, as in "--file needs a value.", and unlike the
        // other errors no hint is set.
        look.error = QStringLiteral("%1 needs a value.").arg(empty.first());
        return look;
    }
    // Help and version skip the command checks, so they are accepted whatever command or command
    // options come with them.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))
        || parser.isSet(QStringLiteral("version")))
        return look;
    QString error;
    const Command *command = chosenCommand(parser, &error);
    if (!error.isEmpty()) {
        look.error = error;
        look.hint = QStringLiteral("Try --help.");
        return look;
    }
    // With no command the window starts; headless comes from the command table entry.
    look.needsWindow = !command;
    look.headless = command && command->headless;
    return look;
}

} // namespace cli

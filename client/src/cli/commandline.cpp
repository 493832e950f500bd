#include "cli/commandline.h"

namespace cli {

CommandLine::CommandLine()
    : console({"c", "console"}, "Start new console window if needed."),
      syslog({"s", "syslog"}, "Route logs to syslog."),
      file({"f", "file"}, "Route logs to <file>.", "file"),
      term({"t", "term"}, "Terminate all instances."),
      exec({"e", "exec"}, "Execute a <task> (elevated).", "task"),
      minimized({"m", "minimized"}, "Start application minimized."),
      testmode({"o", "testmode"}, "Unblocks features when a device may not yet support them."),
      debug({"d", "debug"}, "Enable debug mode."),
      vids({"vf", "vids"}, "Comma-separated list of supported VIDs.", "vids"),
      update("update-firmware", "Update firmware on target device using <file>.", "file"),
      devName("device-name", "Target device by friendly <name> (supports partial match).", "name"),
      devId("device-id", "Target device by device <id>.", "id"),
      devType("device-type", "Target first device of <type> (audio/camera/bar).", "type"),
      devVidPid("device-vidpid", "Target device by USB <vid:pid>.", "vid:pid"),
      list("list-devices", "List all connected devices and exit."),
      getSettings("get-settings", "Print the target bar's settings as JSON on standard output and exit."),
      setSettings("set-settings", "Apply the settings in the JSON <file> to the target bar and exit.", "file"),
      showSecrets("show-secrets", "Show passwords and other secrets in --get-settings output."),
      // Linux additions: the virtual USB bus and the built-in device emulator.
      vbus("vbus", "Use the virtual USB bus at <path> instead of real devices.", "path"),
      simulate("simulate", "Run against the device emulator's default scene."),
      dump("dump-interfaces", "Print the USB interface records found and exit."),
      json("json", "Answer the command in JSON on standard output (errors as {\"error\": ...})."),
      usbTree("usb-tree", "Print every USB device of the system as a tree and exit."),
      scene("scene", "Run the device emulator with scene <name> (implies --simulate).", "name"),
      getControls("get-controls", "Print the target camera's controls as JSON on standard output and exit."),
      setControl("set-control", "Change a camera control: <name=value> (repeatable, applied in order).", "name=value"),
      getThumbnail("get-thumbnail", "Download the snapshot of preset <index> (0-2) into the --output file.", "index"),
      output("output", "File to write (--get-thumbnail).", "file"),
      allowOlder("allow-older", "Let --update-firmware install firmware older than the device runs."),
      allowReinstall("allow-reinstall", "Let --update-firmware install the version the device runs again.")
{
}

void CommandLine::addTo(QCommandLineParser &parser) const
{
    for (const auto *o : {&console, &syslog, &file, &term, &exec, &minimized, &testmode, &debug, &vids, &update,
                          &devName, &devId, &devType, &devVidPid, &list, &getSettings, &setSettings, &showSecrets,
                          &vbus, &simulate, &dump, &json, &usbTree, &scene, &getControls, &setControl,
                          &getThumbnail, &output})
        parser.addOption(*o);
    parser.addOption(allowOlder);
    parser.addOption(allowReinstall);
}

QStringList CommandLine::givenEmpty(const QCommandLineParser &parser) const
{
    QStringList empty;
    for (const auto *o : {&file, &exec, &vids, &update, &devName, &devId, &devType, &devVidPid, &setSettings, &vbus,
                          &scene, &setControl, &getThumbnail, &output})
        if (parser.isSet(*o) && parser.value(*o).isEmpty())
            empty << QStringLiteral("--") + o->names().constLast();
    return empty;
}

bool CommandLine::runsWithoutWindow(const QCommandLineParser &parser) const
{
    for (const auto *o : {&list, &update, &getSettings, &setSettings, &dump, &usbTree, &term, &exec, &getControls,
                          &setControl, &getThumbnail})
        if (parser.isSet(*o))
            return true;
    return parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))
        || parser.isSet(QStringLiteral("version"));
}

EarlyLook lookAhead(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const CommandLine options;
    options.addTo(parser);
    EarlyLook look;
    // Unknown options are reported by the full parse, which needs no window either.
    if (!parser.parse(arguments))
        return look;
    const QStringList empty = options.givenEmpty(parser);
    if (!empty.isEmpty()) {
        look.error = QStringLiteral("Error: %1 needs a value.").arg(empty.first());
        return look;
    }
    look.needsWindow = !options.runsWithoutWindow(parser);
    return look;
}

} // namespace cli

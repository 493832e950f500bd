#pragma once
// Launch at sign-in through an XDG autostart entry, and the elevated tasks of "--exec".

#include <QString>

namespace utils {

// The process runs with an effective user id of 0.
bool isElevated();
// The program is installed for the whole machine (under /usr or /opt). Decided once.
bool isPerMachineInstall();

// Autostart entry of the current user ($XDG_CONFIG_HOME/autostart/...).
QString userAutostartPath();
// Autostart entry for every user of the machine (/etc/xdg/autostart/...).
QString machineAutostartPath();

// The entry at path exists and is not hidden: a missing "Hidden" key reads as enabled,
// any value but "false" as disabled.
bool autostartEntryEnabled(const QString &path);
// Sets "Hidden" in the entry at path, creating the entry (starting program --minimized)
// when it is missing. Other lines of an existing entry are kept.
bool writeAutostartEntry(const QString &path, bool enable, const QString &program);

// Whether the program starts at sign-in for this user: the user's entry when it exists
// (it overrides the machine's), else the machine's entry.
bool launchOnStart();
// Changes launch at sign-in; false on any failure. The machine entry is written only by an
// elevated process of a per-machine installation, and enabled only for a program only root can
// replace; otherwise the user's own entry is written.
bool setLaunchOnStart(bool enable);

// Runs the task of "--exec <task>" and gives the process exit code: 1, with the reason in error,
// for an unknown task or when the machine's entry is refused or cannot be written.
int runElevatedTask(const QString &task, QString *error = nullptr);

} // namespace utils

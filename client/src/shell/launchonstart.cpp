#include "shell/launchonstart.h"

#include "zorvimd/logging.h"
#include "zorvimd/userfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

namespace utils {

namespace {
const QString kEntryFileName = QStringLiteral("zorvi-camera-controller.desktop");
const QString kMainGroup = QStringLiteral("[Desktop Entry]");
const QString kHiddenKey = QStringLiteral("Hidden");

QString programPath()
{
    return QCoreApplication::applicationFilePath();
}

// Exec value that starts program minimised. The path is quoted, so the characters the
// desktop-entry format treats specially inside quotes are escaped, then every backslash is
// escaped again for the string level; "%" would start a field code.
QString execValue(const QString &program)
{
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    quoted.replace(QLatin1String("%"), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QStringLiteral("\" --minimized");
}

bool isGroupHeader(const QString &trimmed)
{
    return trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'));
}

// Key of a "Key = value" line, or empty for comments, blanks and headers.
QString keyOf(const QString &trimmed, QString *value = nullptr)
{
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')) || isGroupHeader(trimmed))
        return {};
    const qsizetype eq = trimmed.indexOf(QLatin1Char('='));
    if (eq < 0)
        return {};
    if (value)
        *value = trimmed.mid(eq + 1).trimmed();
    return trimmed.left(eq).trimmed();
}

bool readLines(const QString &path, QStringList *lines)
{
    // An entry is a few lines; a link is not followed.
    constexpr qint64 kMaxEntryBytes = 1024 * 1024;
    const std::optional<QByteArray> data = zmd::userfiles::readFile(path, kMaxEntryBytes);
    if (!data)
        return false;
    *lines = QString::fromUtf8(*data).split(QLatin1Char('\n'));
    if (!lines->isEmpty() && lines->constLast().isEmpty())
        lines->removeLast();
    return true;
}
} // namespace

bool isElevated()
{
    return ::geteuid() == 0;
}

bool isPerMachineInstall()
{
    static const bool perMachine = [] {
        const QString path = QFileInfo(programPath()).canonicalFilePath();
        return path.startsWith(QLatin1String("/usr/")) || path.startsWith(QLatin1String("/opt/"));
    }();
    return perMachine;
}

QString userAutostartPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/")
        + kEntryFileName;
}

QString machineAutostartPath()
{
    return QStringLiteral("/etc/xdg/autostart/") + kEntryFileName;
}

bool autostartEntryEnabled(const QString &path)
{
    QStringList lines;
    if (!QFileInfo(path).isFile() || !readLines(path, &lines))
        return false;
    bool inMain = false;
    for (const QString &line : std::as_const(lines)) {
        const QString trimmed = line.trimmed();
        if (isGroupHeader(trimmed)) {
            inMain = trimmed == kMainGroup;
            continue;
        }
        QString value;
        if (inMain && keyOf(trimmed, &value) == kHiddenKey)
            return value == QLatin1String("false");
    }
    return true;
}

bool writeAutostartEntry(const QString &path, bool enable, const QString &program)
{
    const QString hiddenLine = kHiddenKey + (enable ? QStringLiteral("=false") : QStringLiteral("=true"));
    QStringList lines;
    if (QFileInfo::exists(path)) {
        if (!readLines(path, &lines)) {
            qCWarning(lcApp) << "Failed to read autostart entry" << path;
            return false;
        }
        // Replace the key in the main group, or add it at the end of that group.
        qsizetype mainStart = -1;
        qsizetype insertAt = -1;
        bool replaced = false;
        for (qsizetype i = 0; i < lines.size() && !replaced; ++i) {
            const QString trimmed = lines.at(i).trimmed();
            if (isGroupHeader(trimmed)) {
                if (mainStart >= 0)
                    break;
                if (trimmed == kMainGroup)
                    mainStart = insertAt = i + 1;
                continue;
            }
            if (mainStart < 0)
                continue;
            if (keyOf(trimmed) == kHiddenKey) {
                lines[i] = hiddenLine;
                replaced = true;
            } else if (!trimmed.isEmpty()) {
                insertAt = i + 1;
            }
        }
        if (!replaced) {
            if (mainStart < 0) {
                lines.prepend(hiddenLine);
                lines.prepend(kMainGroup);
            } else {
                lines.insert(insertAt, hiddenLine);
            }
        }
    } else {
        if (program.contains(QLatin1Char('\n')) || program.contains(QLatin1Char('\r'))) {
            qCWarning(lcApp) << "Program path cannot be written to an autostart entry:" << program;
            return false;
        }
        lines = {kMainGroup,
                 QStringLiteral("Type=Application"),
                 QStringLiteral("Name=") + QCoreApplication::applicationName(),
                 QStringLiteral("Exec=") + execValue(program),
                 QStringLiteral("Terminal=false"),
                 hiddenLine};
    }

    // Readable by the desktop session of every user the entry is for.
    QString error;
    if (!zmd::userfiles::writeFile(path, (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(), 0644, &error)) {
        qCWarning(lcApp).noquote() << "Failed to write autostart entry:" << error;
        return false;
    }
    return true;
}

bool launchOnStart()
{
    const QString user = userAutostartPath();
    if (QFileInfo::exists(user))
        return autostartEntryEnabled(user);
    return autostartEntryEnabled(machineAutostartPath());
}

bool setLaunchOnStart(bool enable)
{
    // A user's entry overrides the machine's, so only the machine-wide task needs root.
    if (!(isPerMachineInstall() && isElevated()))
        return writeAutostartEntry(userAutostartPath(), enable, programPath());
    // Every user who signs in runs what the machine entry names: only a program nobody but
    // root can replace is put there.
    if (enable) {
        const QString refusal = zmd::userfiles::rootOnlyRefusal(programPath());
        if (!refusal.isEmpty()) {
            qCWarning(lcApp).noquote() << "Not starting" << programPath() << "at every sign-in:" << refusal;
            return false;
        }
    }
    return writeAutostartEntry(machineAutostartPath(), enable, programPath());
}

int runElevatedTask(const QString &task, QString *error)
{
    const bool enable = task == QLatin1String("enable_los");
    if (!enable && task != QLatin1String("disable_los")) {
        if (error)
            *error = QStringLiteral("Unknown task: %1 (the tasks are enable_los and disable_los)").arg(task);
        return 1;
    }
    // The machine-wide entry is the elevated task's; elsewhere the user's own setting rules.
    if (!isElevated() || !isPerMachineInstall())
        return 0;
    const QString refusal = enable ? zmd::userfiles::rootOnlyRefusal(programPath()) : QString();
    if (!refusal.isEmpty()) {
        if (error)
            *error = QStringLiteral("Not starting %1 at every sign-in: %2").arg(programPath(), refusal);
        return 1;
    }
    if (!writeAutostartEntry(machineAutostartPath(), enable, programPath())) {
        if (error)
            *error = QStringLiteral("Could not write the autostart entry %1").arg(machineAutostartPath());
        return 1;
    }
    return 0;
}

} // namespace utils

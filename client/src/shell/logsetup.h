#pragma once
// Process-wide logging: the message handler and its line format, the filter-rule text built
// from the user's logging settings, the log file choice with rotation, the system
// information block, and syslog output.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

class AppSettingsManager;

namespace logsetup {

inline constexpr char kSyslogIdent[] = "Zorvi_Camera_Controller";
inline constexpr qsizetype kSyslogMaxBytes = 1024;
inline constexpr int kKeptLogFiles = 5;

// "DBG", "INF", "WRN", "CRT" or "FTL".
QString levelName(QtMsgType type);

// "[time][level][category:line][thread]: message"; category "default" when null and no
// ":line" when the line is unknown (below 1).
QString formatLine(QtMsgType type, const char *category, int line, const QString &threadId,
                   const QDateTime &time, const QString &message);

// Messages that the camera stack repeats endlessly and that never reach any output.
bool isSuppressed(const QString &message);

// The filter-rule text for the current settings. During headless commands the console lines
// of "app_" must come out whatever the user's choice, so their levels are switched on last.
QString buildLoggingRules(const AppSettingsManager &settings, bool debugMode, bool headless = false);

// Longest prefix of at most maxBytes bytes that does not split a UTF-8 sequence.
QByteArray cutUtf8(const QByteArray &text, qsizetype maxBytes);
// syslog(3) priority (facility LOG_USER included) for a message type.
int syslogPriority(QtMsgType type);
// "[level][category:line]: message", cut to kSyslogMaxBytes.
QByteArray syslogText(QtMsgType type, const char *category, int line, const QString &message);
using SyslogWriter = void (*)(int priority, const char *text);
// Replaces the syslog(3) writer; nullptr restores it. For tests.
void setSyslogWriter(SyslogWriter writer);

struct HandlerOptions {
    bool syslog = false;      // --syslog
    bool consoleEcho = false; // a headless command runs: lines also go to the previous handler
    QString logFilePath;      // empty: no file output
};

// Installs the handler and remembers the one it replaces, which prints headless lines.
void installMessageHandler(const HandlerOptions &options);
// While one lives on a thread, that thread's messages reach the log file and syslog but not
// the console: for lines the command line has already printed on standard output.
class RecordOnly {
public:
    RecordOnly();
    ~RecordOnly();
    RecordOnly(const RecordOnly &) = delete;
    RecordOnly &operator=(const RecordOnly &) = delete;

private:
    bool m_was;
};

// While paused, no thread's messages reach the console (a terminal progress line is being
// drawn there); they still reach the log file and syslog.
void setConsolePaused(bool paused);

void setLogFilePath(const QString &path);
QString logFilePath();

// The console belongs to the terminal that started the process on Linux: nothing to do.
void setConsole(bool on);

// Desktop folder + "/zvx-logs".
QString logsFolder();
// "zvx.log" in a per-user folder: $XDG_RUNTIME_DIR, else the user's cache folder.
QString fallbackLogFile();

// Deletes the oldest "*.log" files of dir until fewer than keep remain, making room for one.
// A file that a running process still logs to is kept.
void rotateLogs(const QString &dir, int keep = kKeptLogFiles);

// Chooses and truncates the log file: a new timestamped file in logsDir when toFile, else
// fallbackFile; falls back to fallbackFile when the timestamped one cannot be opened. The
// process keeps a shared lock on the file while it runs; a file that another process holds
// that way is appended to, not truncated.
// Writes the system information block to a file that opened. Returns the path to log to.
QString openLogFile(bool toFile, const QString &logsDir, const QString &fallbackFile);

// The log file of -f FILE and of the headless commands: appended to, never truncated; moved
// to "<path>.1" first when it has grown past maxBytes. Returns the path, or "" when it cannot
// be opened.
inline constexpr qint64 kAppendedLogMaxBytes = 5 * 1024 * 1024;
QString openAppendedLog(const QString &path, qint64 maxBytes = kAppendedLogMaxBytes);

bool writeSystemInfoToLog(const QString &path);

// Appends bytes to path with one write, creating it with mode 0600 and never following a
// symbolic link.
bool appendToFile(const QString &path, const QByteArray &bytes);

struct MemoryInfo {
    quint64 totalBytes = 0;
    quint64 availableBytes = 0;
};
// MemTotal and MemAvailable of a /proc/meminfo style file.
bool readMemoryInfo(MemoryInfo &info, const QString &path = QStringLiteral("/proc/meminfo"));

} // namespace logsetup

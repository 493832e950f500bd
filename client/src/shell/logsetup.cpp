/*
 * Routes every Qt log message through one handler that formats it and sends it to syslog, a log
 * file, and optionally the previously installed handler as the console. It also builds the
 * category filter rules. Shared state lives in a global HandlerState: the file path, guarded by a
 * mutex, and flags set by installMessageHandler. Each message reopens the file by path, refusing
 * links and non-regular files, and appends. Separately, g_heldLogFd keeps a shared flock on the
 * chosen file for the process's lifetime, so other runs neither truncate, rotate nor delete a file
 * in use. openLogFile, openAppendedLog and rotateLogs all rely on that lock.
 */
#include "shell/logsetup.h"

#include "shell/appsettingsmanager.h"
#include "zorvimd/logging.h"
#include "zorvimd/userfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QScreen>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTextStream>
#include <QThread>

#include <atomic>

#include <initializer_list>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace logsetup {
namespace {

// Holds the settings the handler reads on every thread.
struct HandlerState {
    QMutex mutex; // guards path only: it changes on the GUI thread while others log
    QString path;
    bool syslog = false;
    bool consoleEcho = false;
    // Handler that was installed before this one, used as the console echo.
    QtMessageHandler previous = nullptr;
    // Test hook; null means messages go to ::syslog.
    SyslogWriter syslogWriter = nullptr;
};
// Created on first use. After static destruction, g_state() returns null, which messageHandler
// checks for.
Q_GLOBAL_STATIC(HandlerState, g_state)

void writeToSyslog(int priority, const char *text)
{
    ::syslog(priority, "%s", text);
}

using Categories = std::initializer_list<const char *>;

// Writes four rules; for example ("app_", "true") turns on debug, info, warning and critical for
// app_.
void appendLevels(QString &rules, const char *category, const char *value)
{
    for (const char *level : {"debug", "info", "warning", "critical"})
        rules += QStringLiteral("%1.%2=%3\n").arg(QLatin1String(category), QLatin1String(level), QLatin1String(value));
}

void appendAllOn(QString &rules, Categories categories)
{
    for (const char *c : categories)
        appendLevels(rules, c, "true");
}

// Only debug and info are enabled, so warnings and criticals stay as the silenced base set left
// them.
void appendDebugInfo(QString &rules, Categories categories)
{
    for (const char *c : categories)
        rules += QStringLiteral("%1.debug=true\n%1.info=true\n").arg(QLatin1String(c));
}

// Every category that starts switched off; the firmware ones keep their criticals.
constexpr const char *kSilenced[] = {
    "app_", "bar_", "cam_", "cdev", "ctrl", "enm_", "dmon", "hid_", "uvc_", "dvm_", "ldev", "campoll", "qml",
    "fw_", "fwup", "thumb", "zorvi.camerafencing", "Camera.Lifecycle", "Camera.Firmware", "Camera.Video",
    "Camera.Settings", "Camera.Thumbnails", "Camera.Fencing", "Camera.EPtz", "Camera.Tiling",
    "Camera.Autoframing", "Camera.PeopleCount", "Camera.Polling", "Audio.Lifecycle", "Audio.Firmware",
    "DiagnosticUpdater", "Audio.Settings", "Bar.Pairing", "Bar.Coordination", "System.Application",
    "System.DeviceManagement", "System.Enumeration", "System.Monitoring", "System.LogicalDevice",
    "System.USB", "System.UI", "Diagnostics.USB", "USB.Enumeration"};

// These three categories keep criticals on even though they start silenced.
bool keepsCritical(const char *category)
{
    const QLatin1String c(category);
    return c == QLatin1String("Camera.Firmware") || c == QLatin1String("Audio.Firmware")
        || c == QLatin1String("DiagnosticUpdater");
}

constexpr char kVideoWarnings[] = "default.warning=true\nqt.multimedia.camera.warning=true\n";
constexpr char kThumbPreset[] = "thumb.debug=true\nthumb.info=true\nthumb.critical=true\n";

// isOn is a getter of the settings object; allOn categories get all four levels, and extra is
// appended verbatim afterwards.
struct SwitchRule {
    bool (AppSettingsManager::*isOn)() const;
    Categories allOn;
    const char *extra; // raw rules after the blocks, or nullptr
};

// What each logging switch turns on in debug mode, in the order the rules are appended.
const SwitchRule kSwitchRules[] = {
    {&AppSettingsManager::getApplicationLogging, {"app_"}, nullptr},
    {&AppSettingsManager::getBarDeviceLogging, {"bar_"}, nullptr},
    {&AppSettingsManager::getCameraDeviceLogging, {"cam_", "cdev"}, nullptr},
    {&AppSettingsManager::getDeviceManagementLogging, {"ctrl", "enm_", "ldev"}, nullptr},
    {&AppSettingsManager::getUsbLogging, {"dmon", "hid_", "uvc_"}, nullptr},
    {&AppSettingsManager::getUsbDiagnosticsLogging, {"Diagnostics.USB", "USB.Enumeration"}, nullptr},
    {&AppSettingsManager::getViewModelLogging, {"dvm_"}, nullptr},
    {&AppSettingsManager::getCameraPollingLogging, {"campoll"}, nullptr},
    {&AppSettingsManager::getQmlLogging, {"qml"}, nullptr},
    {&AppSettingsManager::getFirmwareUpdateLogging, {"fwup", "fw_"}, nullptr},
    {&AppSettingsManager::getCameraThumbnailsLogging, {"Camera.Thumbnails", "thumb"}, nullptr},
    {&AppSettingsManager::getCameraVideoStreamingLogging, {}, kVideoWarnings},
    {&AppSettingsManager::getCameraLifecycleLogging, {"Camera.Lifecycle", "cdev"}, nullptr},
    {&AppSettingsManager::getCameraFirmwareLogging, {"Camera.Firmware", "fwup", "fw_"}, nullptr},
    {&AppSettingsManager::getCameraVideoLogging, {"Camera.Video"}, kVideoWarnings},
    {&AppSettingsManager::getCameraSettingsLogging, {"Camera.Settings", "uvc_"}, nullptr},
    {&AppSettingsManager::getCameraFencingLogging, {"Camera.Fencing", "zorvi.camerafencing"}, nullptr},
    {&AppSettingsManager::getCameraEPtzLogging, {"Camera.EPtz"}, nullptr},
    {&AppSettingsManager::getCameraTilingLogging, {"Camera.Tiling"}, nullptr},
    {&AppSettingsManager::getCameraAutoframingLogging, {"Camera.Autoframing"}, nullptr},
    {&AppSettingsManager::getCameraPeopleCountLogging, {"Camera.PeopleCount"}, nullptr},
    {&AppSettingsManager::getAudioLifecycleLogging, {"Audio.Lifecycle", "bar_"}, nullptr},
    {&AppSettingsManager::getAudioFirmwareLogging, {"Audio.Firmware", "DiagnosticUpdater"}, nullptr},
    {&AppSettingsManager::getAudioSettingsLogging, {"Audio.Settings", "bar_"}, nullptr},
    {&AppSettingsManager::getDeviceEnumerationLogging, {"System.Enumeration", "ctrl", "enm_"}, nullptr},
    {&AppSettingsManager::getDeviceMonitoringLogging, {"System.Monitoring", "dmon"}, nullptr},
    {&AppSettingsManager::getLogicalDeviceLogging, {"System.LogicalDevice", "ldev"}, nullptr},
    {&AppSettingsManager::getBarPairingLogging, {"Bar.Pairing", "ldev"}, nullptr},
    {&AppSettingsManager::getBarCoordinationLogging, {"Bar.Coordination", "ldev"}, nullptr},
    {&AppSettingsManager::getSystemApplicationLogging, {"System.Application", "app_"}, nullptr},
    {&AppSettingsManager::getSystemDeviceManagementLogging,
     {"System.DeviceManagement", "ctrl", "enm_", "dmon", "ldev"},
     nullptr},
    {&AppSettingsManager::getSystemUsbLogging, {"System.USB", "hid_", "uvc_"}, nullptr},
    {&AppSettingsManager::getSystemUiLogging, {"System.UI", "dvm_", "qml"}, nullptr},
};

// Presets 1–7 enable debug and info for fixed category groups; for example, 3 covers app_, ctrl,
// enm_, dmon and ldev. Any other level adds nothing, leaving only the base silencing.
void appendLogLevelPreset(QString &rules, int level)
{
    switch (level) {
    case 1:
        appendDebugInfo(rules, {"app_"});
        break;
    case 2:
        appendDebugInfo(rules, {"System.Application", "app_", "Camera.Firmware", "Audio.Firmware", "fwup", "fw_",
                                "bar_", "cam_"});
        break;
    case 3:
        appendDebugInfo(rules, {"app_", "ctrl", "enm_", "dmon", "ldev"});
        break;
    case 4:
        appendDebugInfo(rules, {"app_", "cam_", "cdev"});
        rules += QLatin1String(kThumbPreset);
        appendDebugInfo(rules, {"dvm_"});
        break;
    case 5:
        appendDebugInfo(rules, {"app_", "bar_"});
        break;
    case 6:
        appendDebugInfo(rules, {"app_", "hid_", "uvc_", "dmon"});
        break;
    case 7:
        appendDebugInfo(rules, {"app_", "bar_", "cam_", "cdev", "ctrl", "enm_", "dmon", "hid_", "uvc_", "dvm_",
                                "ldev", "campoll", "qml", "fw_", "fwup"});
        rules += QLatin1String(kThumbPreset);
        break;
    default:
        break;
    }
}

// One descriptor opened for a single append or truncation. O_NOFOLLOW refuses a planted
// symbolic link, O_NONBLOCK keeps a planted FIFO from blocking the logger.
int openLogDescriptor(const QString &path, bool truncate)
{
    const QByteArray native = QFile::encodeName(path);
    // Append mode is used unless truncating. The 0600 mode applies only when the file is created,
    // which is why truncateLogFile tightens an existing file.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND);
    int fd;
    // open is retried when a signal interrupts it.
    do {
        fd = ::open(native.constData(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st {};
    // The check runs on the open descriptor, so it concerns the very file that was opened, not
    // whatever the path names later.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    // Handles partial writes: if 100 bytes are asked and 60 are written, the loop writes the
    // remaining 40. Any error other than EINTR, including EAGAIN from the non-blocking descriptor,
    // gives false.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

// Every process keeps a shared lock on the log file it chose for as long as it runs. A later
// start (a second instance knocking, --term, --exec, a refused headless command) shares the
// same fallback file: it must not wipe the lines of the instance that is running.
int g_heldLogFd = -1;

void releaseHeldLog()
{
    if (g_heldLogFd >= 0) {
        ::close(g_heldLogFd); // drops the lock with it
        g_heldLogFd = -1;
    }
}

// A log file that another living process holds.
bool inUseElsewhere(const QString &path)
{
    // A file that cannot be opened, for instance a missing one, counts as not in use.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    // flock locks from separate opens conflict even within one process, so this process's own held
    // log also reads as busy. The probe's lock goes away with the close.
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

// Starts a fresh log at path, unless another process still logs there: then this process
// adds its lines after the other's.
bool truncateLogFile(const QString &path)
{
    // The file is opened without O_TRUNC, so nothing is wiped until the exclusive lock below
    // proves no other process holds it.
    const int fd = openLogDescriptor(path, false);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    // The earlier hold is dropped first; otherwise it would block this process's own exclusive
    // lock on the same file.
    releaseHeldLog();
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return false;
        }
    }
    ::flock(fd, LOCK_SH | LOCK_NB);
    // The descriptor is never written to; it exists only to hold the lock.
    g_heldLogFd = fd;
    return true;
}

// A log past maxBytes becomes "<path>.1" (replacing the one before), unless another process
// still logs to it. Two runs starting together: the exclusive lock lets one rotate, and a run
// whose lock came after the rename sees that path names another file now and leaves it.
void rotateAppendedLog(const QString &path, qint64 maxBytes)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat held {};
    struct stat named {};
    // Each condition must pass in order. The exclusive lock proves no holder, the size must exceed
    // maxBytes (for example 1.2 MB against 1 MB), and the inode check against lstat proves the
    // path still names the locked file.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode)
        && held.st_size > maxBytes && ::lstat(native.constData(), &named) == 0 && named.st_ino == held.st_ino
        && named.st_dev == held.st_dev) {
        // rename atomically replaces any earlier .1 file.
        if (::rename(native.constData(), QFile::encodeName(path + QStringLiteral(".1")).constData()) != 0)
            qCWarning(lcApp).noquote() << "Cannot move the full log" << path << "aside:" << std::strerror(errno);
    }
    ::close(fd);
}

QString currentThreadId()
{
    QString text;
    // Prints the native thread handle.
    QTextStream(&text) << QThread::currentThreadId();
    return text;
}

// Set while a line the command line already printed for the person is recorded: it goes to
// the log file and syslog, not a second time to the terminal.
thread_local bool t_recordOnly = false;
// Relaxed ordering suffices because the flag only gates the console echo.
std::atomic<bool> g_consolePaused{false};

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (isSuppressed(message))
        return;
    HandlerState *state = g_state();
    if (!state) // logging during static destruction
        return;

    // The timestamp is taken when the message is handled.
    const QString line = formatLine(type, context.category, context.line, currentThreadId(),
                                    QDateTime::currentDateTime(), message);

    if (state->syslog) {
        const SyslogWriter writer = state->syslogWriter ? state->syslogWriter : &writeToSyslog;
        writer(syslogPriority(type), syslogText(type, context.category, context.line, message).constData());
    }

    // The path is copied under the lock and written outside it, so file I/O never holds the mutex.
    QString path;
    {
        QMutexLocker lock(&state->mutex);
        path = state->path;
    }
    // An empty path disables file output.
    if (!path.isEmpty())
        appendToFile(path, (line + QLatin1Char('\n')).toUtf8());

    // The echo passes the formatted line, not the raw message. It is skipped when echo is off, no
    // previous handler exists, a RecordOnly is active on this thread, or the console is paused.
    if (state->consoleEcho && state->previous && !t_recordOnly && !g_consolePaused.load(std::memory_order_relaxed))
        state->previous(type, context, line);
}

QString lineSuffix(int line)
{
    return line >= 1 ? QStringLiteral(":%1").arg(line) : QString();
}

QLatin1String categoryName(const char *category)
{
    // A null category prints as "default".
    return QLatin1String(category ? category : "default");
}

} // namespace

QString levelName(QtMsgType type)
{
    // Three-letter codes; QtInfoMsg falls through to "INF".
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("DBG");
    case QtWarningMsg:
        return QStringLiteral("WRN");
    case QtCriticalMsg:
        return QStringLiteral("CRT");
    case QtFatalMsg:
        return QStringLiteral("FTL");
    case QtInfoMsg:
        break;
    }
    return QStringLiteral("INF");
}

QString formatLine(QtMsgType type, const char *category, int line, const QString &threadId, const QDateTime &time,
                   const QString &message)
{
    // Produces "[time][WRN][app_:42][thread]: text".
    return QStringLiteral("[%1][%2][%3%4][%5]: %6")
        .arg(time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz")), levelName(type), categoryName(category),
             lineSuffix(line), threadId, message);
}

bool isSuppressed(const QString &message)
{
    // The match is case-sensitive, and a matching message is dropped before any output.
    return message.contains(QLatin1String("Unsupported media type"), Qt::CaseSensitive);
}

// Qt applies later rules over earlier ones, so the order matters: base silencing, then switches,
// then presets or custom categories, then the headless overrides.
QString buildLoggingRules(const AppSettingsManager &settings, bool debugMode, bool headless)
{
    QString rules = QStringLiteral("\n*.debug=false\nqt.qpa.fonts.warning=false\n");
    for (const char *category : kSilenced) {
        for (const char *level : {"debug", "info", "warning"})
            rules += QStringLiteral("%1.%2=false\n").arg(QLatin1String(category), QLatin1String(level));
        // Criticals stay false except for the categories keepsCritical names.
        rules += QStringLiteral("%1.critical=%2\n")
                     .arg(QLatin1String(category), keepsCritical(category) ? QLatin1String("true")
                                                                           : QLatin1String("false"));
    }
    rules += QLatin1String("default.warning=false\nqt.multimedia.camera.warning=false\n");

    if (debugMode) {
        for (const SwitchRule &rule : kSwitchRules) {
            // Calls the getter through the member pointer on settings.
            if (!(settings.*rule.isOn)())
                continue;
            appendAllOn(rules, rule.allOn);
            if (rule.extra)
                rules += QLatin1String(rule.extra);
        }
    }

    // Presets apply only outside debug mode and only without custom categories; custom categories
    // apply in both modes.
    if (!settings.getUseCustomCategories()) {
        if (!debugMode)
            appendLogLevelPreset(rules, settings.getLogLevel());
    } else {
        const QStringList parts = settings.getDebugCategories().split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &part : parts)
            rules += QStringLiteral("%1.debug=true\n").arg(part.trimmed().leftJustified(4, QLatin1Char('_')));
    }

    rules += QLatin1Char('\n');
    // Headless runs always show app_ info, warnings and criticals, whatever came before.
    if (headless)
        rules += QLatin1String("app_.info=true\napp_.warning=true\napp_.critical=true\n");
    return rules;
}

QByteArray cutUtf8(const QByteArray &text, qsizetype maxBytes)
{
    if (maxBytes <= 0)
        return {};
    if (text.size() <= maxBytes)
        return text;
    // For "aé" (61 C3 A9) with maxBytes 2, byte 2 (A9) is a continuation byte, so end drops to 1
    // and the result is "a".
    qsizetype end = maxBytes;
    // text[end] is the first byte left out; when it continues a sequence, drop that sequence.
    while (end > 0 && (uchar(text.at(end)) & 0xC0) == 0x80)
        --end;
    return text.left(end);
}

int syslogPriority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        return LOG_USER | LOG_INFO;
    case QtWarningMsg:
        return LOG_USER | LOG_WARNING;
    case QtCriticalMsg:
    case QtFatalMsg:
        break;
    }
    // Critical, fatal and any unlisted type map to LOG_ERR.
    return LOG_USER | LOG_ERR;
}

QByteArray syslogText(QtMsgType type, const char *category, int line, const QString &message)
{
    // Same layout as the file line, without time and thread, then cut on a character boundary to
    // kSyslogMaxBytes.
    const QString text = QStringLiteral("[%1][%2%3]: %4").arg(levelName(type), categoryName(category),
                                                               lineSuffix(line), message);
    return cutUtf8(text.toUtf8(), kSyslogMaxBytes);
}

void setSyslogWriter(SyslogWriter writer)
{
    g_state()->syslogWriter = writer;
}

void installMessageHandler(const HandlerOptions &options)
{
    HandlerState *state = g_state();
    state->syslog = options.syslog;
    state->consoleEcho = options.consoleEcho;
    // The path is set before the handler is installed, so the first message can already reach the
    // file.
    setLogFilePath(options.logFilePath);
    if (options.syslog)
        ::openlog(kSyslogIdent, LOG_PID, LOG_USER);
    const QtMessageHandler previous = qInstallMessageHandler(&messageHandler);
    // Installing twice must not make the handler its own console.
    if (previous != &messageHandler)
        state->previous = previous;
}

void setConsolePaused(bool paused)
{
    g_consolePaused.store(paused, std::memory_order_relaxed);
}

// Saves the previous value, so nested guards restore correctly; the flag affects only the current
// thread.
RecordOnly::RecordOnly() : m_was(t_recordOnly)
{
    t_recordOnly = true;
}

RecordOnly::~RecordOnly()
{
    t_recordOnly = m_was;
}

void setLogFilePath(const QString &path)
{
    HandlerState *state = g_state();
    QMutexLocker lock(&state->mutex);
    // An empty path stops file output but leaves the held lock in place.
    state->path = path;
}

QString logFilePath()
{
    HandlerState *state = g_state();
    QMutexLocker lock(&state->mutex);
    return state->path;
}

void setConsole(bool on)
{
    Q_UNUSED(on);
}

QString logsFolder()
{
    // Logs go to a zvx-logs folder on the user's desktop.
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QStringLiteral("/zvx-logs");
}

QString fallbackLogFile()
{
    // A runtime folder kept by sudo is the invoking user's: root's log does not go there.
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A runtime folder that is not private to this user is skipped in favour of the cache
    // location.
    if (dir.isEmpty() || !zmd::userfiles::isPrivateFolder(dir)) {
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        // Owner-only permissions are set only when this call created the folder.
        if (!QFileInfo(dir).isDir() && QDir().mkpath(dir))
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return dir + QDir::separator() + QStringLiteral("zvx.log");
}

void rotateLogs(const QString &dir, int keep)
{
    // QDir::Time sorts newest first, so walking from the end visits the oldest first.
    QFileInfoList logs = QDir(dir).entryInfoList({QStringLiteral("*.log")}, QDir::Files, QDir::Time);
    // Oldest first; the log of a process that still runs is left alone.
    qsizetype count = logs.size();
    // Deletion stops once fewer than keep remain. With keep 10 and 12 logs, three go and the new
    // log makes ten; logs in use are skipped, so more may remain.
    for (qsizetype i = logs.size() - 1; i >= 0 && count >= keep; --i) {
        const QString path = logs.at(i).absoluteFilePath();
        if (!inUseElsewhere(path) && QFile::remove(path))
            --count;
    }
}

QString openLogFile(bool toFile, const QString &logsDir, const QString &fallbackFile)
{
    QString path;
    if (toFile) {
        QDir().mkpath(logsDir);
        rotateLogs(logsDir);
        // The stamp has one-second resolution; a second start in the same second gets the same
        // name, and truncateLogFile then appends instead of wiping.
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
        path = logsDir + QLatin1Char('/') + QStringLiteral("%1.log").arg(stamp);
        qCInfo(lcApp).noquote() << "Debug logging enabled to:" << path;
    } else {
        path = fallbackFile;
    }

    // On failure the fallback path is returned without being opened, truncated or given the system
    // header. When toFile is false, the failed fallback itself is returned.
    if (!truncateLogFile(path)) {
        qCWarning(lcApp).noquote() << "Failed to open log file:" << path << "Falling back to temp directory.";
        if (toFile) {
            path = fallbackFile;
            qCInfo(lcApp).noquote() << "Falling back to:" << path;
        }
    } else {
        writeSystemInfoToLog(path);
    }
    return path;
}

QString openAppendedLog(const QString &path, qint64 maxBytes)
{
    const QFileInfo info(path);
    if (!info.absoluteDir().exists())
        QDir().mkpath(info.absolutePath());
    // This process's own hold on its earlier log does not count as another run's.
    releaseHeldLog();
    // Rotation happens before opening, so the descriptor below refers to the fresh file when the
    // old one was moved aside.
    rotateAppendedLog(path, maxBytes);
    const int fd = openLogDescriptor(path, false);
    if (fd < 0)
        return {};
    // Held shared while the process runs: another run's rotation leaves it alone.
    ::flock(fd, LOCK_SH | LOCK_NB);
    g_heldLogFd = fd;
    writeSystemInfoToLog(path);
    return path;
}

bool appendToFile(const QString &path, const QByteArray &bytes)
{
    // Each call opens and closes the file, so a rotation or path change takes effect with the next
    // message.
    const int fd = openLogDescriptor(path, false);
    if (fd < 0)
        return false;
    const bool ok = writeAll(fd, bytes);
    ::close(fd);
    return ok;
}

bool readMemoryInfo(MemoryInfo &info, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    bool haveTotal = false;
    bool haveAvailable = false;
    // Lines look like "MemTotal:       16318452 kB".
    for (const QByteArray &line : file.readAll().split('\n')) {
        // simplified collapses runs of spaces, so "MemTotal:   16318452 kB" splits into
        // "MemTotal:", "16318452" and "kB".
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        bool ok = false;
        const quint64 kib = fields.at(1).toULongLong(&ok);
        if (!ok)
            continue;
        if (fields.at(0) == "MemTotal:") {
            // Values are in KiB, so multiplying by 1024 gives bytes.
            info.totalBytes = kib * 1024;
            haveTotal = true;
        } else if (fields.at(0) == "MemAvailable:") {
            info.availableBytes = kib * 1024;
            haveAvailable = true;
        }
    }
    // Both values must be present and the total nonzero, which keeps the percentage division below
    // from dividing by zero.
    return haveTotal && haveAvailable && info.totalBytes > 0;
}

bool writeSystemInfoToLog(const QString &path)
{
    QStringList lines;
    lines << QStringLiteral("=== Application Information ===")
          << QStringLiteral("Application: %1 %2").arg(QCoreApplication::applicationName(),
                                                       QCoreApplication::applicationVersion())
          << QStringLiteral("Qt Runtime Version: %1").arg(QLatin1String(qVersion()))
          << QStringLiteral("\n=== System Information ===")
          << QStringLiteral("OS: %1").arg(QSysInfo::prettyProductName())
          << QStringLiteral("Kernel: %1 %2").arg(QSysInfo::kernelType(), QSysInfo::kernelVersion())
          << QStringLiteral("CPU Architecture: %1").arg(QSysInfo::currentCpuArchitecture())
          << QStringLiteral("\n=== Hardware Information ===")
          << QStringLiteral("Logical CPU Cores: %1").arg(QThread::idealThreadCount())
          << QStringLiteral("\n=== Display Information ===");
    // Screens are listed only when a GUI application exists; a plain QCoreApplication skips this
    // block.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        for (const QScreen *screen : QGuiApplication::screens()) {
            lines << QStringLiteral("Screen %1:").arg(screen->name())
                  << QStringLiteral("  Resolution: %1x%2").arg(screen->size().width()).arg(screen->size().height())
                  << QStringLiteral("  Physical DPI: %1x%2")
                         .arg(screen->physicalDotsPerInchX())
                         .arg(screen->physicalDotsPerInchY())
                  << QStringLiteral("  Refresh Rate: %1Hz").arg(screen->refreshRate());
        }
    }
    MemoryInfo memory;
    if (readMemoryInfo(memory)) {
        // available is clamped to total so the unsigned subtraction cannot wrap. With 16 GiB total
        // and 4 GiB available, the load is 75%.
        const quint64 used = memory.totalBytes - qMin(memory.availableBytes, memory.totalBytes);
        lines << QStringLiteral("\n=== Memory Information ===")
              << QStringLiteral("Total Physical Memory: %1 GB").arg(memory.totalBytes >> 30)
              << QStringLiteral("Available Physical Memory: %1 GB").arg(memory.availableBytes >> 30)
              << QStringLiteral("Memory Load: %1%").arg(used * 100 / memory.totalBytes);
    }
    // The empty string leaves a blank line before the first message.
    lines << QStringLiteral("\n=== Log Start ===") << QString();

    // Goes through appendToFile, with the same link and regular-file checks as ordinary messages.
    if (!appendToFile(path, (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8())) {
        qCWarning(lcApp).noquote() << "Failed to write system info to log file:" << path;
        return false;
    }
    return true;
}

} // namespace logsetup

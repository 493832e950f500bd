/*
 * Exercises logsetup inside a temporary profile. It covers the exact text of filter rules built
 * from settings, the layout of one log line, and the message handler's console, file and
 * replaceable syslog outputs. It also covers log-file opening with rotation, permissions, symlink
 * and lock checks, size-based rotation of an appended log, UTF-8-safe truncation and meminfo
 * parsing. The rules test compares the whole string, so baseRules() and each row's tail must
 * follow the builder's exact order. handlerOutputsAndSuppression fills the global capture lists
 * and puts back the default handler and syslog writer at its end.
 */
#include "shell/appsettingsmanager.h"
#include "shell/logsetup.h"

#include "isolatedprofile.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSettings>

#include <syslog.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The category the handler test logs through; it appears nowhere in the built rules.
Q_LOGGING_CATEGORY(lcProbe, "probe")

namespace {

// Categories the rules switch off first, in order; the firmware ones keep criticals.
const QStringList kSilenced = {
    "app_", "bar_", "cam_", "cdev", "ctrl", "enm_", "dmon", "hid_", "uvc_", "dvm_", "ldev", "campoll", "qml",
    "fw_", "fwup", "thumb", "zorvi.camerafencing", "Camera.Lifecycle", "Camera.Firmware", "Camera.Video",
    "Camera.Settings", "Camera.Thumbnails", "Camera.Fencing", "Camera.EPtz", "Camera.Tiling",
    "Camera.Autoframing", "Camera.PeopleCount", "Camera.Polling", "Audio.Lifecycle", "Audio.Firmware",
    "DiagnosticUpdater", "Audio.Settings", "Bar.Pairing", "Bar.Coordination", "System.Application",
    "System.DeviceManagement", "System.Enumeration", "System.Monitoring", "System.LogicalDevice", "System.USB",
    "System.UI", "Diagnostics.USB", "USB.Enumeration"};

// Emits four lines for one category. For example, block("qml", "false", "false", "false", "true")
// gives qml.debug=false through qml.critical=true, in the order debug, info, warning, critical.
QString block(const QString &c, const QString &d, const QString &i, const QString &w, const QString &cr)
{
    return QString("%1.debug=%2\n%1.info=%3\n%1.warning=%4\n%1.critical=%5\n").arg(c, d, i, w, cr);
}

// All four levels on for each category, in the order given; repeated names are repeated in the
// text.
QString on(const QStringList &cats)
{
    QString s;
    for (const QString &c : cats)
        s += block(c, "true", "true", "true", "true");
    return s;
}

// Only debug and info lines, which is how the log-level presets are written.
QString di(const QStringList &cats)
{
    QString s;
    for (const QString &c : cats)
        s += c + ".debug=true\n" + c + ".info=true\n";
    return s;
}

// The head that every rule set starts with: a blank line, all debug off, font warnings off, and
// each silenced category fully off except for the criticals of the three firmware categories. It
// ends with default and camera warnings off. Each row's tail is appended directly after it.
QString baseRules()
{
    QString s = "\n*.debug=false\nqt.qpa.fonts.warning=false\n";
    for (const QString &c : kSilenced) {
        // These three keep critical messages even when everything else of theirs is silenced.
        const bool keep = c == "Camera.Firmware" || c == "Audio.Firmware" || c == "DiagnosticUpdater";
        s += block(c, "false", "false", "false", keep ? "true" : "false");
    }
    return s + "default.warning=false\nqt.multimedia.camera.warning=false\n";
}

// thumb gets debug, info and critical but no warning line.
const char kThumb[] = "thumb.debug=true\nthumb.info=true\nthumb.critical=true\n";
// Turns default and camera warnings back on after the base text switched them off. It is expected
// once for each video switch that is set.
const char kVideo[] = "default.warning=true\nqt.multimedia.camera.warning=true\n";

// Installed before logsetup's handler; collects the formatted lines that handler passes on for the
// console.
QStringList g_console;
void captureConsole(QtMsgType, const QMessageLogContext &, const QString &line)
{
    g_console << line;
}

// Priority and text for each call made to the replaced syslog writer, in call order.
QList<QPair<int, QByteArray>> g_syslog;
void captureSyslog(int priority, const char *text)
{
    g_syslog.append({priority, QByteArray(text)});
}

// Returns empty when the file is missing or unreadable, so checks treat an absent file like an
// empty one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes "old\n", truncating any file already there, and back-dates its modification time. A
// failing QVERIFY here returns only from this helper, not from the calling test.
void touch(const QString &path, const QDateTime &modified)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("old\n");
    // Written out first: a write at close would make the file new again.
    QVERIFY(f.flush());
    // Set after the flush, so that the data is already on disk and the close does not bump the
    // time again.
    QVERIFY(f.setFileTime(modified, QFileDevice::FileModificationTime));
}

} // namespace

class TestLogSetup : public QObject {
    Q_OBJECT
private slots:
    void filterRules_data();
    void filterRules();
    void lineFormat_data();
    void lineFormat();
    void handlerOutputsAndSuppression();
    void rotationKeepsFive_data();
    void rotationKeepsFive();
    void fallbackFileIsPrivate();
    void unopenableLogFolderFallsBack();
    void logOfRunningProcessIsKept();
    void appendedLogRotatesBySize();
    void cutUtf8_data();
    void cutUtf8();
    void syslogTextIsCut();
    void memoryInfo();
};

// Each row gives the debug flag, the settings written to the store, the headless flag, and the
// text expected after baseRules().
void TestLogSetup::filterRules_data()
{
    QTest::addColumn<bool>("debugMode");
    QTest::addColumn<QVariantMap>("store");
    QTest::addColumn<bool>("headless");
    QTest::addColumn<QString>("tail"); // what follows the base text

    const QVariantMap fresh;
    // A fresh profile outside debug adds only a closing newline.
    QTest::newRow("fresh") << false << fresh << false << "\n";
    // In debug, the two switches that start on add their blocks. ApplicationLogging turns on app_,
    // and SystemApplicationLogging turns on System.Application and app_ again.
    QTest::newRow("fresh debug") << true << fresh << false
                                 << on({"app_"}) + on({"System.Application", "app_"}) + "\n";
    // Switches count only in debug mode.
    QTest::newRow("switches ignored outside debug")
        << false << QVariantMap{{"UsbLogging", true}, {"QmlLogging", true}} << false << "\n";
    // Blocks follow the builder's own table, not the map order or the signal order.
    // UsbDiagnosticsLogging's block comes straight after UsbLogging's, and with both video
    // switches on, kVideo appears twice.
    QTest::newRow("switches in table order")
        << true
        << QVariantMap{{"ApplicationLogging", false}, {"SystemApplicationLogging", false},
                       {"UsbDiagnosticsLogging", true}, {"UsbLogging", true}, {"CameraVideoLogging", true},
                       {"CameraVideoStreamingLogging", true}, {"SystemUiLogging", true}}
        << false
        << on({"dmon", "hid_", "uvc_"}) + on({"Diagnostics.USB", "USB.Enumeration"}) + kVideo
               + on({"Camera.Video"}) + kVideo + on({"System.UI", "dvm_", "qml"}) + "\n";
    // Every switch except the two that start on, which stay at their default of on, so app_ leads.
    // Categories recur freely: ldev, for instance, is switched on by five separate blocks.
    QTest::newRow("every switch")
        << true
        << [] {
               QVariantMap m;
               for (const char *k :
                    {"BarDeviceLogging", "CameraDeviceLogging", "DeviceManagementLogging", "ViewModelLogging",
                     "CameraPollingLogging", "FirmwareUpdateLogging", "CameraThumbnailsLogging",
                     "CameraLifecycleLogging", "CameraFirmwareLogging", "CameraSettingsLogging",
                     "CameraFencingLogging", "CameraEPtzLogging", "CameraTilingLogging", "CameraAutoframingLogging",
                     "CameraPeopleCountLogging", "AudioLifecycleLogging", "AudioFirmwareLogging",
                     "AudioSettingsLogging", "DeviceEnumerationLogging", "DeviceMonitoringLogging",
                     "LogicalDeviceLogging", "BarPairingLogging", "BarCoordinationLogging",
                     "SystemDeviceManagementLogging", "SystemUsbLogging"})
                   m.insert(k, true);
               return m;
           }()
        << false
        << on({"app_"}) + on({"bar_"}) + on({"cam_", "cdev"}) + on({"ctrl", "enm_", "ldev"}) + on({"dvm_"})
               + on({"campoll"}) + on({"fwup", "fw_"}) + on({"Camera.Thumbnails", "thumb"})
               + on({"Camera.Lifecycle", "cdev"}) + on({"Camera.Firmware", "fwup", "fw_"})
               + on({"Camera.Settings", "uvc_"}) + on({"Camera.Fencing", "zorvi.camerafencing"})
               + on({"Camera.EPtz"}) + on({"Camera.Tiling"}) + on({"Camera.Autoframing"})
               + on({"Camera.PeopleCount"}) + on({"Audio.Lifecycle", "bar_"})
               + on({"Audio.Firmware", "DiagnosticUpdater"}) + on({"Audio.Settings", "bar_"})
               + on({"System.Enumeration", "ctrl", "enm_"}) + on({"System.Monitoring", "dmon"})
               + on({"System.LogicalDevice", "ldev"}) + on({"Bar.Pairing", "ldev"})
               + on({"Bar.Coordination", "ldev"}) + on({"System.Application", "app_"})
               + on({"System.DeviceManagement", "ctrl", "enm_", "dmon", "ldev"})
               + on({"System.USB", "hid_", "uvc_"}) + "\n";

    // The first fifteen categories of kSilenced, in the same order; level 7 adds kThumb after
    // them.
    const QStringList level7 = {"app_", "bar_", "cam_", "cdev", "ctrl", "enm_", "dmon", "hid_",
                                "uvc_", "dvm_", "ldev", "campoll", "qml", "fw_", "fwup"};
    // Levels 1 to 7 each map to a preset of debug/info lines. Levels 8 and -1 add nothing, as does
    // the default level 0 in the "fresh" row.
    const QList<QPair<int, QString>> presets = {
        {1, di({"app_"})},
        {2, di({"System.Application", "app_", "Camera.Firmware", "Audio.Firmware", "fwup", "fw_", "bar_", "cam_"})},
        {3, di({"app_", "ctrl", "enm_", "dmon", "ldev"})},
        {4, di({"app_", "cam_", "cdev"}) + kThumb + di({"dvm_"})},
        {5, di({"app_", "bar_"})},
        {6, di({"app_", "hid_", "uvc_", "dmon"})},
        {7, di(level7) + kThumb},
        {8, QString()},
        {-1, QString()}};
    for (const auto &[level, text] : presets)
        QTest::newRow(qPrintable(QString("log level %1").arg(level)))
            << false << QVariantMap{{"LogLevel", level}} << false << text + "\n";
    // Debug mode overrides the level. With both default switches off, level 7 contributes nothing.
    QTest::newRow("log level ignored in debug")
        << true << QVariantMap{{"LogLevel", 7}, {"ApplicationLogging", false}, {"SystemApplicationLogging", false}}
        << false << "\n";

    // Entries are trimmed and empty ones are dropped, so ", app , ctrl,," yields just app_ and
    // ctrl. LogLevel 3 is ignored in custom mode.
    const QVariantMap custom{{"UseCustomCategories", true}, {"DebugCategories", ", app , ctrl,,"}, {"LogLevel", 3}};
    // Custom mode writes a debug line for each named category and nothing from the level preset.
    QTest::newRow("custom categories") << false << custom << false << "app_.debug=true\nctrl.debug=true\n\n";
    // In debug, the default switch blocks come first and the custom lines follow them.
    QTest::newRow("custom categories in debug")
        << true << custom << false
        << on({"app_"}) + on({"System.Application", "app_"}) + "app_.debug=true\nctrl.debug=true\n\n";
    // Names shorter than four characters are padded with underscores to four: "fw" becomes "fw__"
    // and "app" becomes "app_". Longer names are kept as given.
    QTest::newRow("custom categories padded")
        << false << QVariantMap{{"UseCustomCategories", true}, {"DebugCategories", "fw,Camera.EPtz"}} << false
        << "fw__.debug=true\nCamera.EPtz.debug=true\n\n";
    // Custom mode without a DebugCategories key adds nothing.
    QTest::newRow("custom categories empty")
        << false << QVariantMap{{"UseCustomCategories", true}} << false << "\n";

    // A headless run turns app_ info, warning and critical back on, but not its debug level.
    QTest::newRow("headless keeps app_ console lines")
        << false << fresh << true << "\napp_.info=true\napp_.warning=true\napp_.critical=true\n";
}

// Writes the row's settings and then builds the rules through a fresh manager, which reads those
// settings back from the store.
void TestLogSetup::filterRules()
{
    QFETCH(bool, debugMode);
    QFETCH(QVariantMap, store);
    QFETCH(bool, headless);
    QFETCH(QString, tail);

    QSettings settings;
    // This class has no init(), so the previous row's keys are dropped here.
    settings.clear();
    for (auto it = store.cbegin(); it != store.cend(); ++it)
        settings.setValue(it.key(), it.value());

    AppSettingsManager manager;
    const QString rules = logsetup::buildLoggingRules(manager, debugMode, headless);
    QCOMPARE(rules, baseRules() + tail);
}

void TestLogSetup::lineFormat_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("expected");

    const QString stamp = "[2026-03-04 05:06:07:089]";
    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("hid_") << 42 << stamp + "[DBG][hid_:42][0x1c]: hi";
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray("app_") << 0 << stamp + "[INF][app_][0x1c]: hi";
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("Camera.EPtz") << 1
                             << stamp + "[WRN][Camera.EPtz:1][0x1c]: hi";
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("ctrl") << -3 << stamp + "[CRT][ctrl][0x1c]: hi";
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("fw_") << 7 << stamp + "[FTL][fw_:7][0x1c]: hi";
    QTest::newRow("no category") << int(QtInfoMsg) << QByteArray() << 0 << stamp + "[INF][default][0x1c]: hi";
}

void TestLogSetup::lineFormat()
{
    QFETCH(int, type);
    QFETCH(QByteArray, category);
    QFETCH(int, line);
    QFETCH(QString, expected);
    // The 89 ms is expected as ":089", zero-padded to three digits.
    const QDateTime time(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
    // The null QByteArray of the "no category" row is passed as nullptr.
    QCOMPARE(logsetup::formatLine(QtMsgType(type), category.isNull() ? nullptr : category.constData(), line, "0x1c",
                                  time, "hi"),
             expected);
}

// The first handler call turns console and syslog output on with a file path; the later call turns
// both off. Console lines reach g_console through the previously installed capture handler.
void TestLogSetup::handlerOutputsAndSuppression()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("run.log");
    qInstallMessageHandler(&captureConsole); // stands in for the console handler
    // Sends syslog output into g_syslog instead of the system log.
    logsetup::setSyslogWriter(&captureSyslog);
    logsetup::installMessageHandler({true, true, path});

    // The non-ASCII character checks that UTF-8 text survives on every output.
    qCWarning(lcProbe).noquote() << "hello wörld";
    const QRegularExpression shape(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\]\[WRN\]\[probe(:\d+)?\]\[0x[0-9a-f]+\]: hello wörld$)");
    // The file receives exactly the console line plus a newline. Syslog receives the same message
    // without timestamp and thread id, at LOG_USER | LOG_WARNING.
    QCOMPARE(g_console.size(), 1);
    QVERIFY2(shape.match(g_console.first()).hasMatch(), qPrintable(g_console.first()));
    QCOMPARE(QString::fromUtf8(readAll(path)), g_console.first() + "\n");
    QCOMPARE(g_syslog.size(), 1);
    QCOMPARE(g_syslog.first().first, LOG_USER | LOG_WARNING);
    QVERIFY2(QRegularExpression(R"(^\[WRN\]\[probe(:\d+)?\]: hello wörld$)")
                 .match(QString::fromUtf8(g_syslog.first().second))
                 .hasMatch(),
             g_syslog.first().second.constData());

    // Severity reaches syslog with its mapped priority.
    qCDebug(lcProbe) << "d";
    // Debug and info both map to LOG_INFO, and critical maps to LOG_ERR.
    qCInfo(lcProbe) << "i";
    qCCritical(lcProbe) << "c";
    QCOMPARE(g_syslog.size(), 4);
    QCOMPARE(g_syslog.at(1).first, LOG_USER | LOG_INFO);
    QCOMPARE(g_syslog.at(2).first, LOG_USER | LOG_INFO);
    QCOMPARE(g_syslog.at(3).first, LOG_USER | LOG_ERR);

    // The camera stack's noise never reaches any output, whatever its level.
    const QByteArray fileBefore = readAll(path);
    // Any message containing "Unsupported media type", at any position and any level,
    // uncategorised qWarning included, is dropped before every output.
    qCDebug(lcProbe) << "GStreamer: Unsupported media type video/x-raw";
    qCInfo(lcProbe) << "Unsupported media type";
    qCWarning(lcProbe) << "pipeline: Unsupported media type (-5)";
    qCCritical(lcProbe) << "xUnsupported media typex";
    qWarning() << "Unsupported media type";
    QCOMPARE(readAll(path), fileBefore);
    // The counts stay at the four messages logged before the noise.
    QCOMPARE(g_console.size(), 4);
    QCOMPARE(g_syslog.size(), 4);

    // Outside the headless commands nothing goes to the console.
    logsetup::installMessageHandler({false, false, path});
    // With both flags off, only the file receives the line.
    qCInfo(lcProbe) << "quiet";
    QCOMPARE(g_console.size(), 4);
    QCOMPARE(g_syslog.size(), 4);
    QVERIFY(readAll(path).endsWith(": quiet\n"));

    // An empty path ends file output, so the next message is not appended anywhere.
    logsetup::setLogFilePath(QString());
    qCInfo(lcProbe) << "nowhere";
    QVERIFY(readAll(path).endsWith(": quiet\n"));

    // Puts back the default handler and syslog writer so that later tests log normally.
    qInstallMessageHandler(nullptr);
    logsetup::setSyslogWriter(nullptr);
}

// Rotation leaves at most four old logs, so five remain together with the new one; four or fewer
// are all kept.
void TestLogSetup::rotationKeepsFive_data()
{
    QTest::addColumn<int>("existing");
    QTest::addColumn<int>("remaining"); // old files left beside the new one
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("four") << 4 << 4;
    QTest::newRow("five") << 5 << 4;
    QTest::newRow("seven") << 7 << 4;
}

void TestLogSetup::rotationKeepsFive()
{
    QFETCH(int, existing);
    QFETCH(int, remaining);
    QTemporaryDir root;
    const QString logs = root.filePath("Desktop/zvx-logs");
    QVERIFY(QDir().mkpath(logs));
    const QDateTime base = QDateTime::currentDateTime().addDays(-10);
    QStringList olds;
    // Each file's age rises with i, so the highest-numbered name is the oldest. With seven files,
    // i = 0, 1, 2 (z-7, z-6, z-5) are expected to be deleted.
    for (int i = 0; i < existing; ++i) {
        // Names sort the other way round from their age: rotation must go by time.
        const QString name = logs + QString("/z-%1.log").arg(existing - i);
        touch(name, base.addSecs(60 * i));
        olds << name;
    }
    // Older than every log but not matching *.log, so rotation must leave it alone.
    touch(logs + "/notes.txt", base.addDays(-1));

    // With the first argument true, the log folder is used, and the new file is named after its
    // start time.
    const QString path = logsetup::openLogFile(true, logs, root.filePath("fallback.log"));
    QVERIFY2(QRegularExpression(R"(/zvx-logs/\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log$)").match(path).hasMatch(),
             qPrintable(path));
    const QStringList after = QDir(logs).entryList({"*.log"}, QDir::Files);
    QCOMPARE(after.size(), remaining + 1);
    for (int i = 0; i < existing; ++i)
        QCOMPARE(QFileInfo::exists(olds.at(i)), i >= existing - remaining);
    QVERIFY(QFileInfo::exists(logs + "/notes.txt"));

    const QByteArray text = readAll(path);
    // A new log opens with the information block, including the application name and version set
    // by the profile, and ends with the start marker.
    QVERIFY(text.startsWith("=== Application Information ===\nApplication: Zorvi Camera Controller v1.11.1\n"));
    QVERIFY(text.contains("\nLogical CPU Cores: "));
    QVERIFY(text.endsWith("\n=== Log Start ===\n\n"));
}

void TestLogSetup::fallbackFileIsPrivate()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The fallback file is zvx.log in the runtime folder.
    QCOMPARE(logsetup::fallbackLogFile(), runtime + "/zvx.log");

    const QString fallback = logsetup::fallbackLogFile();
    touch(fallback, QDateTime::currentDateTime());
    // A pre-existing fallback with old content and other-readable permissions.
    QFile::setPermissions(fallback, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    // With the first argument false, the fallback path is returned; the file is truncated and
    // rewritten.
    QCOMPARE(logsetup::openLogFile(false, "/nonexistent-logs", fallback), fallback);
    QVERIFY(readAll(fallback).startsWith("=== Application Information ===")); // truncated, then the block
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(fallback).constData(), &st), 0);
    // Whatever its mode was before, the reopened file is left at 0600.
    QCOMPARE(int(st.st_mode & 0777), 0600);

    // A planted link is never followed, neither when starting the file nor when appending.
    QTemporaryDir other;
    const QString victim = other.filePath("victim");
    touch(victim, QDateTime::currentDateTime());
    QFile::remove(fallback);
    // The fallback is replaced by a symlink to another file. Neither opening nor appending may
    // write through it, so the target keeps "old\n".
    QVERIFY(QFile::link(victim, fallback));
    logsetup::openLogFile(false, "/nonexistent-logs", fallback);
    QVERIFY(!logsetup::appendToFile(fallback, "x\n"));
    QCOMPARE(readAll(victim), QByteArray("old\n"));
    QFile::remove(fallback);

    // Without a runtime folder the user's cache folder takes its place, never /tmp.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    // The variable is restored before the comparison, so a failing check does not leave it unset
    // for later tests.
    qunsetenv("XDG_RUNTIME_DIR");
    const QString cached = logsetup::fallbackLogFile();
    qputenv("XDG_RUNTIME_DIR", saved);
    QCOMPARE(cached, qEnvironmentVariable("XDG_CACHE_HOME") + "/zvx.log");
}

void TestLogSetup::unopenableLogFolderFallsBack()
{
    QTemporaryDir root;
    const QString blocker = root.filePath("Desktop");
    // A regular file where the Desktop folder should be means the log folder cannot be created.
    touch(blocker, QDateTime::currentDateTime()); // a file where the folder should be
    const QString fallback = root.filePath("zvx.log");
    // The fallback path is returned instead of a path inside the log folder.
    QCOMPARE(logsetup::openLogFile(true, blocker + "/zvx-logs", fallback), fallback);
}

void TestLogSetup::logOfRunningProcessIsKept()
{
    QTemporaryDir root;
    const QString fallback = root.filePath("zvx.log");
    touch(fallback, QDateTime::currentDateTime());
    // Another process still logs to the file: a later start adds its block after those lines.
    int other = ::open(QFile::encodeName(fallback).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(other >= 0);
    QCOMPARE(::flock(other, LOCK_SH), 0);
    QCOMPARE(logsetup::openLogFile(false, "/nonexistent-logs", fallback), fallback);
    // While it is locked, the file is appended to rather than truncated, so "old\n" stays in front
    // of the new block.
    QVERIFY(readAll(fallback).startsWith("old\n=== Application Information ==="));
    ::close(other);
    // Once it has gone, the next start begins afresh.
    QCOMPARE(logsetup::openLogFile(false, "/nonexistent-logs", fallback), fallback);
    // Once the lock is released, the next open truncates the file.
    QVERIFY(readAll(fallback).startsWith("=== Application Information ==="));

    // Rotation passes over a log in use and deletes the next oldest instead.
    const QString logs = root.filePath("Desktop/zvx-logs");
    QVERIFY(QDir().mkpath(logs));
    const QDateTime base = QDateTime::currentDateTime().addDays(-1);
    // Five old logs, with old-0 the oldest.
    for (int i = 0; i < 5; ++i)
        touch(logs + QString("/old-%1.log").arg(i), base.addSecs(60 * i));
    other = ::open(QFile::encodeName(logs + "/old-0.log").constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(other >= 0);
    QCOMPARE(::flock(other, LOCK_SH), 0);
    // old-0 would be deleted as the oldest but is locked, so old-1 goes instead. That leaves four
    // old logs plus the new one.
    const QString path = logsetup::openLogFile(true, logs, fallback);
    ::close(other);
    QVERIFY(path.startsWith(logs));
    QVERIFY(QFileInfo::exists(logs + "/old-0.log"));
    QVERIFY(!QFileInfo::exists(logs + "/old-1.log"));
    QCOMPARE(QDir(logs).entryList({"*.log"}, QDir::Files).size(), 5);
}

void TestLogSetup::appendedLogRotatesBySize()
{
    QTemporaryDir root;
    // openAppendedLog creates the missing folder and, after the first run, appends a fresh
    // information block on every call.
    const QString log = root.filePath("runs/zvx-script.log"); // its folder is made
    // Each run adds its block after the earlier runs' lines.
    QCOMPARE(logsetup::openAppendedLog(log, 4096), log);
    QVERIFY(logsetup::appendToFile(log, "first run\n"));
    QCOMPARE(logsetup::openAppendedLog(log, 4096), log);
    QByteArray text = readAll(log);
    QCOMPARE(text.count("=== Application Information ==="), 2);
    QVERIFY(text.indexOf("first run") < text.lastIndexOf("=== Application Information ==="));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(log).constData(), &st), 0);
    // Mode 0600 with no setuid, setgid or sticky bit.
    QCOMPARE(st.st_mode & 07777, mode_t(0600));

    // Past its size, but another run still logs to it: left whole.
    QVERIFY(logsetup::appendToFile(log, QByteArray(5000, 'x') + "\n"));
    const int other = ::open(QFile::encodeName(log).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(other >= 0);
    QCOMPARE(::flock(other, LOCK_SH), 0);
    // Another holder of the lock prevents rotation, so the file is kept whole.
    QCOMPARE(logsetup::openAppendedLog(log, 4096), log);
    ::close(other);
    QVERIFY(!QFileInfo::exists(log + ".1"));
    QVERIFY(readAll(log).contains("first run"));

    // Alone: moved to .1 (replacing the one before) and begun afresh.
    QVERIFY(logsetup::appendToFile(log + ".1", "older\n"));
    QCOMPARE(logsetup::openAppendedLog(log, 4096), log);
    QVERIFY(readAll(log + ".1").contains("first run"));
    QVERIFY(!readAll(log + ".1").contains("older"));
    text = readAll(log);
    QVERIFY(text.startsWith("=== Application Information ==="));
    QVERIFY(!text.contains("first run"));

    // A link is neither followed nor rotated.
    const QString target = root.filePath("elsewhere.txt");
    QVERIFY(logsetup::appendToFile(target, QByteArray(5000, 'y')));
    const QString link = root.filePath("link.log");
    QVERIFY(QFile::link(target, link));
    // A symlink yields an empty path: nothing is written to the target and no .1 file is created.
    QCOMPARE(logsetup::openAppendedLog(link, 4096), QString());
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(readAll(target), QByteArray(5000, 'y'));
    QVERIFY(!QFileInfo::exists(link + ".1"));
}

// Cuts to at most max bytes, backing off to the start of any multi-byte sequence that would be
// split. For example, "abcd" followed by a two-byte character with max 5 keeps only "abcd".
void TestLogSetup::cutUtf8_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("max");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("short") << QByteArray("abc") << 5 << QByteArray("abc");
    QTest::newRow("exact") << QByteArray("abcde") << 5 << QByteArray("abcde");
    QTest::newRow("ascii cut") << QByteArray("abcdef") << 5 << QByteArray("abcde");
    QTest::newRow("two-byte whole") << QByteArray("abc\xc3\xa9") << 5 << QByteArray("abc\xc3\xa9");
    QTest::newRow("two-byte split") << QByteArray("abcd\xc3\xa9") << 5 << QByteArray("abcd");
    QTest::newRow("three-byte split") << QByteArray("ab\xe2\x82\xac") << 4 << QByteArray("ab");
    // The four-byte sequence occupies bytes 1 to 4. With max 4 it is dropped, leaving "a"; with
    // max 5 it is kept and "z" is dropped.
    QTest::newRow("four-byte split") << QByteArray("a\xf0\x9f\x98\x80z") << 4 << QByteArray("a");
    QTest::newRow("four-byte whole") << QByteArray("a\xf0\x9f\x98\x80z") << 5 << QByteArray("a\xf0\x9f\x98\x80");
    // A max of zero gives an empty array.
    QTest::newRow("zero") << QByteArray("abc") << 0 << QByteArray();
}

void TestLogSetup::cutUtf8()
{
    QFETCH(QByteArray, text);
    QFETCH(int, max);
    QFETCH(QByteArray, expected);
    QCOMPARE(logsetup::cutUtf8(text, max), expected);
}

void TestLogSetup::syslogTextIsCut()
{
    // 13 bytes of prefix, then two-byte characters: byte 1024 falls inside one.
    const QString message = QString(600, QChar(0xE9));
    const QByteArray text = logsetup::syslogText(QtWarningMsg, "hid_", 0, message);
    QVERIFY(text.startsWith("[WRN][hid_]: "));
    QVERIFY(text.size() <= logsetup::kSyslogMaxBytes);
    // 13 + 2 × 505 = 1023. One more character would end at byte 1025, so the cut backs off by one
    // byte below the limit.
    QCOMPARE(text.size(), 1023);
    QCOMPARE(QString::fromUtf8(text).toUtf8(), text); // no broken sequence
}

// MemTotal and MemAvailable are read in kB and converted to bytes by multiplying by 1024;
// availableBytes comes from MemAvailable, not MemFree.
void TestLogSetup::memoryInfo()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("meminfo");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("MemTotal:       16318452 kB\nMemFree:         1000000 kB\nMemAvailable:    8159226 kB\n");
    f.close();
    logsetup::MemoryInfo info;
    QVERIFY(logsetup::readMemoryInfo(info, path));
    QCOMPARE(info.totalBytes, quint64(16318452) * 1024);
    QCOMPARE(info.availableBytes, quint64(8159226) * 1024);
    // 16318452 kB is about 15.6 GiB, so shifting right by 30 gives 15.
    QCOMPARE(info.totalBytes >> 30, quint64(15));

    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("MemTotal:       16318452 kB\n");
    f.close();
    // Without a MemAvailable line, the read reports failure.
    QVERIFY(!logsetup::readMemoryInfo(info, path));
}

// Runs in the temporary profile, which also supplies the application name and version that the
// information block prints.
ZVX_ISOLATED_TEST_MAIN(TestLogSetup)
#include "test_logsetup.moc"

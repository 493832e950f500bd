/*
 * Loads a QML script into the running application's engine and hands it a UiDriver, reachable as
 * "driver" in a child context of the root context. The script can save the main window to PNG
 * files, send synthetic key presses and text, read environment variables and process figures from
 * getrusage and /proc, and end the program with a chosen exit code. startIfRequested is the only
 * way in. The driver is parented to the engine and the script's object to the driver, so both live
 * exactly as long as the engine. A failure to start schedules exit code 2.
 */
#include "shell/uidriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTimer>

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#include "zorvimd/userfiles.h"

namespace {
// Set while the program is loaded, before main(): the start of the start-up time.
const QElapsedTimer g_sinceStart = [] {
    // Runs during static initialisation, so the timer counts from program load rather than from
    // the first call to msSinceStart.
    QElapsedTimer t;
    t.start();
    return t;
}();
} // namespace

UiDriver::UiDriver(QQuickWindow *window, QString outputDir, QObject *parent)
    : QObject(parent), m_window(window), m_outputDir(std::move(outputDir))
{
}

// Called before the event loop runs: the exit must wait for it.
static void fail()
{
    // Exit code 2 marks a driver that could not be set up, apart from whatever code a running
    // script passes to finish().
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(2); });
}

void UiDriver::startIfRequested(QQmlApplicationEngine *engine)
{
    const QString file = qEnvironmentVariable("ZVX_UI_DRIVER");
    // An unset or empty variable, or no engine, means no driver and no message: normal runs take
    // this path.
    if (file.isEmpty() || !engine)
        return;
    // A driver runs as code of the program: as root only one nobody else could have written.
    if (::geteuid() == 0) {
        // A non-empty refusal text means the file is not accepted under root. The driver is then
        // skipped rather than failed, so the program keeps running without it.
        const QString refusal = zmd::userfiles::rootOnlyRefusal(file);
        if (!refusal.isEmpty()) {
            std::fprintf(stderr, "ui driver: ignored when running as root: %s\n", qPrintable(refusal));
            return;
        }
    }
    QQuickWindow *window = nullptr;
    // Takes the first root object that is a QQuickWindow; the assignment inside the condition
    // keeps it when the loop breaks.
    for (QObject *obj : engine->rootObjects())
        if ((window = qobject_cast<QQuickWindow *>(obj)))
            break;
    if (!window) {
        std::fprintf(stderr, "ui driver: no main window to drive\n");
        fail();
        return;
    }
    QString out = qEnvironmentVariable("ZVX_SCREENSHOT_DIR");
    // Without ZVX_SCREENSHOT_DIR, pictures go to the working directory the program was started in.
    if (out.isEmpty())
        out = QDir::currentPath();
    auto *driver = new UiDriver(window, out, engine);
    // A child of the root context: the script still sees the application's own context properties,
    // with "driver" added. The context is parented to the driver and goes away with it.
    auto *context = new QQmlContext(engine->rootContext(), driver);
    context->setContextProperty(QStringLiteral("driver"), driver);
    // A local file is loaded at once; on a syntax or type error create() returns null and
    // errorString() says why.
    QQmlComponent component(engine, QUrl::fromLocalFile(file));
    QObject *object = component.create(context);
    if (!object) {
        std::fprintf(stderr, "ui driver: %s\n", qPrintable(component.errorString()));
        fail();
        return;
    }
    // Reparented so the script's object is destroyed with the driver, and so with the engine.
    object->setParent(driver);
}

QObject *UiDriver::window() const
{
    // QPointer gives null once the window has been destroyed; the script then sees no window.
    return m_window.data();
}

bool UiDriver::grab(const QString &name)
{
    if (!m_window) {
        qWarning("ui driver: the window is gone");
        return false;
    }
    // The window is grabbed before the directory is made. Each of the three steps can fail, and
    // any failure yields false. Example: name "main" with outputDir "/tmp/shots" writes
    // "/tmp/shots/main.png", creating missing parent directories first.
    const QImage image = m_window->grabWindow();
    const QString path = QDir(m_outputDir).filePath(name + QStringLiteral(".png"));
    if (image.isNull() || !QDir().mkpath(m_outputDir) || !image.save(path)) {
        qWarning("ui driver: could not save %s", qPrintable(path));
        return false;
    }
    std::fprintf(stderr, "ui driver: wrote %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
    return true;
}

void UiDriver::log(const QString &message) const
{
    std::fprintf(stderr, "ui driver: %s\n", qPrintable(message));
}

QString UiDriver::environment(const QString &name) const
{
    return qEnvironmentVariable(qPrintable(name));
}

namespace {
void sendKey(QQuickWindow *window, int key, Qt::KeyboardModifiers modifiers, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    // sendEvent delivers at once, so the press and the release are both handled before sendKey
    // returns.
    QGuiApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QGuiApplication::sendEvent(window, &release);
}
} // namespace

bool UiDriver::pressKeys(const QString &sequence)
{
    // QKeySequence parses the text into up to four combinations separated by commas; text it
    // cannot parse gives an empty sequence and a false result.
    const QKeySequence keys(sequence);
    if (!m_window || keys.isEmpty()) {
        qWarning("ui driver: cannot press \"%s\"", qPrintable(sequence));
        return false;
    }
    for (int i = 0; i < keys.count(); ++i) {
        const QKeyCombination k = keys[i];
        // Only a printable ASCII key with no modifier other than Shift gets event text, in lower
        // case. "L" gives key L with text "l"; "Ctrl+L" gives the same key with no text, as a real
        // keyboard shortcut would.
        const bool plain = (k.keyboardModifiers() & ~Qt::ShiftModifier) == 0 && k.key() >= 0x20 && k.key() < 0x7f;
        sendKey(m_window, k.key(), k.keyboardModifiers(), plain ? QString(QChar(k.key())).toLower() : QString());
    }
    return true;
}

void UiDriver::typeText(const QString &text)
{
    if (!m_window)
        return;
    for (const QChar c : text) {
        // Qt's key codes for ASCII letters match the upper-case character codes, so 'a' and 'A'
        // both send key A, with Shift added for 'A'. Characters outside ASCII send key 0 and rely
        // on their event text alone.
        const int key = c.unicode() < 0x7f ? c.toUpper().unicode() : 0;
        sendKey(m_window, key, c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier, QString(c));
    }
}

void UiDriver::finish(int code)
{
    QCoreApplication::exit(code);
}

double UiDriver::cpuSeconds() const
{
    rusage usage{};
    // -1 tells the script the figure could not be read.
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return -1;
    // Seconds and microseconds are summed separately across user and system time: 1 s + 500000 µs
    // of user time and 0 s + 250000 µs of system time give 1.75.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A "VmRSS:"-style line of /proc/self/status, in MiB; -1 when it cannot be read.
static double statusMiB(const char *key)
{
    // /proc/self/status gives these lines in kB, for example "VmRSS:    20480 kB". The first field
    // after the key is divided by 1024, giving 20.0 here.
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

double UiDriver::residentMiB() const
{
    return statusMiB("VmRSS:");
}

double UiDriver::peakResidentMiB() const
{
    return statusMiB("VmHWM:");
}

double UiDriver::residentOfFilesMiB(const QStringList &pathParts) const
{
    // Mappings come in blocks: a header line with the address range and the mapped path, then
    // field lines such as "Rss:". A missing file gives -1; no matching mapping gives 0.
    QFile f(QStringLiteral("/proc/self/smaps"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // Each mapping's header line names its file; its "Rss:" line follows.
    bool counted = false;
    double kib = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        // Field names such as "Anonymous:" also begin with a hex letter, so the '-' of the address
        // range is what marks a header line.
        if (!line.isEmpty() && std::isxdigit(static_cast<unsigned char>(line.at(0))) && line.contains('-')) {
            const QString path = QString::fromLocal8Bit(line.mid(line.lastIndexOf(' ') + 1));
            // counted stays set for the whole block, so only the Rss line of a matching mapping is
            // added. A mapping without a path (its last field is not a file name) usually matches
            // no part.
            counted = std::any_of(pathParts.cbegin(), pathParts.cend(),
                                  [&](const QString &part) { return path.contains(part); });
        } else if (counted && line.startsWith("Rss:")) {
            // Rss values are in kB, like "Rss:   1024 kB"; the sum is turned into MiB on return.
            kib += line.mid(4).trimmed().split(' ').value(0).toDouble();
        }
    }
    return kib / 1024.0;
}

double UiDriver::msSinceStart() const
{
    // The elapsed time is kept in nanoseconds and reported in milliseconds.
    return double(g_sinceStart.nsecsElapsed()) / 1e6;
}

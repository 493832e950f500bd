// Qt Quick Test runner for the window's QML. The QML runs against the real application
// objects (view models, settings, helpers) on the device emulator's default scene. Any QML
// warning (binding error, type error, failed load) fails the run.

#include "mainapplication.h"

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QThread>
#include <QtQuickTest>

#include <cstdio>

namespace {

int g_qmlWarnings = 0;

// What assistive technology reads of an item: its accessible name and role, as the
// accessibility bridge reports them (a control's text unless the QML names it otherwise).
class AccessibleProbe : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE QString name(QObject *item) const
    {
        QAccessibleInterface *iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
        return iface ? iface->text(QAccessible::Name) : QString();
    }
};

class Setup : public QObject {
    Q_OBJECT
public:
    explicit Setup(MainApplication *app) : m_app(app) {}

public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        m_app->prepareEngine(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("AccessibleProbe"), new AccessibleProbe(engine));
        connect(engine, &QQmlEngine::warnings, engine, [](const QList<QQmlError> &warnings) {
            for (const QQmlError &w : warnings) {
                ++g_qmlWarnings;
                std::fprintf(stderr, "QML WARNING (fatal): %s\n", qPrintable(w.toString()));
            }
        });
    }

private:
    MainApplication *m_app;
};

} // namespace

int main(int argc, char **argv)
{
    // A private runtime and settings folder: nothing of the user's is read or written.
    QTemporaryDir home;
    qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("runtime")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                        | QFileDevice::ExeOwner);

    const QString devsim = qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/zvx-devsim");
    const QString socket = home.filePath(QStringLiteral("runtime/vbus.sock"));
    QProcess emulator;
    emulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    emulator.setStandardOutputFile(QProcess::nullDevice());
    emulator.start(devsim, {QStringLiteral("--socket"), socket, QStringLiteral("--scene"), QStringLiteral("default")});
    QElapsedTimer t;
    t.start();
    while (!QFileInfo::exists(socket) && t.elapsed() < 10000 && emulator.state() != QProcess::NotRunning)
        QThread::msleep(20);
    if (!QFileInfo::exists(socket)) {
        std::fprintf(stderr, "emulator did not start: %s\n", qPrintable(devsim));
        return 1;
    }

    // The application object sees only its own options; the test runner's go to Quick Test.
    QByteArray program(argv[0]);
    QByteArray vbus("--vbus");
    QByteArray path = socket.toUtf8();
    char *appArgv[] = {program.data(), vbus.data(), path.data(), nullptr};
    int appArgc = 3;
    int code = 0;
    {
        MainApplication app(appArgc, appArgv);
        app.registerQmlTypes();
        Setup setup(&app);
        code = quick_test_main_with_setup(argc, argv, "window", ZVX_QML_TEST_DIR, &setup);
    }
    emulator.terminate();
    emulator.waitForFinished(3000);
    if (g_qmlWarnings > 0) {
        std::fprintf(stderr, "%d QML warning(s): failing the run\n", g_qmlWarnings);
        return code ? code : 1;
    }
    return code;
}

#include "tst_window.moc"

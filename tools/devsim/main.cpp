// zvx-devsim: the device emulator on the virtual USB bus.
//   zvx-devsim --socket PATH [--scene NAME|FILE] [--trace] [--exit-when-idle]

#include "busserver.h"
#include "devsimlog.h"
#include "scene.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A socket pair: the handler writes to [0], and the event loop reads [1] through a notifier.
int g_signalFds[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    // The handler only calls write(), which may be called from a signal handler; the actual
    // quitting happens in the event loop.
    [[maybe_unused]] const auto n = ::write(g_signalFds[0], &c, 1);
}

// SIGTERM and SIGINT end the event loop, so the socket file is removed on the way out.
void quitOnSignals(QCoreApplication &app)
{
    // If the pair cannot be made, no handlers are installed and both signals keep their default
    // action.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalFds) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char c;
        // Drains the byte so that the notifier does not fire again for it.
        [[maybe_unused]] const auto n = ::read(g_signalFds[1], &c, 1);
        app.quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART resumes interrupted system calls instead of failing them with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zvx-devsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Device emulator on the virtual USB bus."));
    parser.addHelpOption();
    const QCommandLineOption socket(QStringLiteral("socket"), QStringLiteral("Listen on the local socket <path>."),
                                    QStringLiteral("path"));
    const QCommandLineOption scene(QStringLiteral("scene"),
                                   QStringLiteral("Load the scene <file> (or the installed or built-in scene of that name)."),
                                   QStringLiteral("file"));
    const QCommandLineOption trace(QStringLiteral("trace"), QStringLiteral("Log every report in both directions."));
    const QCommandLineOption exitWhenIdle(QStringLiteral("exit-when-idle"),
                                          QStringLiteral("Exit when the last host disconnects."));
    parser.addOptions({socket, scene, trace, exitWhenIdle});
    parser.process(app);

    if (!parser.isSet(socket)) {
        qCCritical(lcDevsim) << "--socket is required";
        // Exit code 2 marks bad invocation or a bad scene; 1 marks a socket that cannot be
        // listened on.
        return 2;
    }

    BusServer server;
    server.setTrace(parser.isSet(trace));
    server.setExitWhenIdle(parser.isSet(exitWhenIdle));
    QObject::connect(&server, &BusServer::idle, &app, &QCoreApplication::quit);

    Scene sceneData;
    // Without --scene, an empty Scene is started.
    if (parser.isSet(scene)) {
        QString error;
        // The scene is loaded before listening, so a bad scene fails before the socket is created.
        if (!sceneData.load(parser.value(scene), &error)) {
            qCCritical(lcDevsim).noquote() << error;
            return 2;
        }
    }

    QString error;
    if (!server.listen(parser.value(socket), &error)) {
        qCCritical(lcDevsim).noquote() << "cannot listen:" << error;
        return 1;
    }
    // Devices go on the bus only once clients can connect, so a timeline counts from here.
    sceneData.start(&server);
    // Installed only after the scene has started; a signal arriving earlier gets its default
    // action.
    quitOnSignals(app);
    // The count reflects whatever start() attached by this point.
    qCInfo(lcDevsim).noquote() << "listening on" << parser.value(socket) << "with" << server.attachedIds().size()
                               << "device(s)";
    return app.exec();
}

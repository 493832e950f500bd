#include "cli/cliout.h"
#include "cli/commandline.h"
#include "mainapplication.h"
#include "shell/appoptions.h"
#include "shell/launchonstart.h"
#include "shell/runguard.h"

#include "zorvimd/logging.h"
#include "zorvimd/userfiles.h"

#include <QGuiApplication>
#include <QJsonDocument>

#include <clocale>
#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    if (!std::setlocale(LC_ALL, "en_US.utf8"))
        std::setlocale(LC_ALL, "C.UTF-8");

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const cli::EarlyLook look = cli::lookAhead(arguments);
    if (!look.error.isEmpty()) {
        // Before the application exists nothing is logged: the error goes out once, here.
        if (look.json) {
            const QByteArray json =
                QJsonDocument(cli::errorJson(cli::ErrorCode::Usage, look.error, look.hint)).toJson(QJsonDocument::Compact);
            std::fprintf(stdout, "%s\n", json.constData());
            std::fflush(stdout);
        }
        std::fprintf(stderr, "%s\n", qPrintable(cli::errorLine(look.error, look.hint)));
        return 1;
    }
    // Whatever DISPLAY holds (a stale one from an old SSH or tmux session), what runs without a
    // window runs on the offscreen platform. A window nobody can see would run until --term.
    if (!look.needsWindow) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
               && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("Error: No display available. Use --list-devices or another command-line option, or start "
                   "it in a desktop session.\n",
                   stderr);
        return 1;
    }

    QCoreApplication::setApplicationName(QStringLiteral("Zorvi Camera Controller"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("zorvi"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setApplicationVersion(QStringLiteral("v1.11.1"));
    zmd::userfiles::keepRootInOwnHome();

    int code = 0;
    {
        MainApplication app(argc, argv);
        const AppOptions &options = appOptions();
        if (options.headless()) {
            // A command runs beside the window: it neither takes nor knocks on its lock.
            app.start();
            code = app.exec();
        } else if (!options.execTask.isNull()) {
            QString error;
            code = utils::runElevatedTask(options.execTask, &error);
            if (code != 0)
                cli::printError(error.startsWith(QLatin1String("Unknown"))        ? cli::ErrorCode::Usage
                                : error.startsWith(QLatin1String("Not starting")) ? cli::ErrorCode::Refused
                                                                                  : cli::ErrorCode::Io,
                                error);
        } else {
            RunGuard guard;
            QObject::connect(&guard, &RunGuard::restoreRequested, &app, &MainApplication::restoreRequested);
            if (options.terminate) {
                qCInfo(lcApp) << "Attempting to terminate other instances.";
                // Either way the request is done: the user is told which.
                if (guard.terminateOthers())
                    std::puts("Asked the running instance to stop.");
                else
                    std::puts("No instance is running.");
            } else if (guard.tryToRun()) {
                app.start();
                code = app.exec();
            } else {
                qCDebug(lcApp) << "Another instance is running.";
            }
        }
        // Leaving the scope destroys the guard before the application.
    }
    return code;
}

#include "cli/cliout.h"
#include "cli/commandline.h"
#include "mainapplication.h"
#include "shell/appoptions.h"
#include "shell/launchonstart.h"
#include "shell/runguard.h"

#include "zorvimd/logging.h"
#include "zorvimd/userfiles.h"

#include <QGuiApplication>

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
        std::fprintf(stderr, "%s\n", qPrintable(look.error));
        return 1;
    }
    // Only what runs without a window may use the offscreen platform: a window nobody can see
    // would run until --term.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        if (look.needsWindow) {
            std::fputs("Error: No display available. Use --list-devices or another command-line option, or start "
                       "it in a desktop session.\n",
                       stderr);
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }

    QCoreApplication::setApplicationName(QStringLiteral("Zorvi Camera Controller"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("zorvi"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setApplicationVersion(QStringLiteral("v1.11.1"));
    zmd::userfiles::keepRootInOwnHome();

    int code = 0;
    {
        MainApplication app(argc, argv);
        RunGuard guard;
        QObject::connect(&guard, &RunGuard::restoreRequested, &app, &MainApplication::restoreRequested);
        const AppOptions &options = appOptions();
        if (!options.execTask.isEmpty()) {
            code = utils::runElevatedTask(options.execTask);
        } else if (options.terminate) {
            qCInfo(lcApp) << "Attempting to terminate other instances.";
            // Either way the request is done: the user is told which.
            if (guard.terminateOthers())
                std::puts("Asked the running instance to stop.");
            else
                std::puts("No instance is running.");
        } else if (guard.tryToRun()) {
            app.start();
            code = app.exec();
        } else if (options.headless()) {
            // A command line that did nothing must not report success.
            cli::printError(QStringLiteral("Another instance is running. Close it and try again."));
            code = 1;
        } else {
            qCDebug(lcApp) << "Another instance is running.";
        }
        // Leaving the scope destroys the guard before the application.
    }
    return code;
}

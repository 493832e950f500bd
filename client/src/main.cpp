#include "mainapplication.h"
#include "shell/appoptions.h"
#include "shell/launchonstart.h"
#include "shell/runguard.h"

#include "zorvimd/logging.h"

#include <QGuiApplication>

#include <clocale>

int main(int argc, char *argv[])
{
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    if (!std::setlocale(LC_ALL, "en_US.utf8"))
        std::setlocale(LC_ALL, "C.UTF-8");

    // Headless commands and machines without a display run on the offscreen platform.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QCoreApplication::setApplicationName(QStringLiteral("Zorvi Camera Controller"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("zorvi"));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setApplicationVersion(QStringLiteral("v1.11.1"));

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
            guard.terminateOthers();
        } else if (guard.tryToRun()) {
            app.start();
            code = app.exec();
        } else if (options.headless()) {
            // A command line that did nothing must not report success.
            qCCritical(lcApp).noquote() << "Error: Another instance is running. Close it and try again.";
            code = 1;
        } else {
            qCDebug(lcApp) << "Another instance is running.";
        }
        // Leaving the scope destroys the guard before the application.
    }
    return code;
}

#include "mainapplication.h"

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
        app.start();
        code = app.exec();
    }
    return code;
}

// Emulator scene files: the scene is loaded, its devices are put on a bus server that listens
// nowhere, and its timeline steps run as control requests, as the emulator runs them.

#include "busserver.h"
#include "fuzzcommon.h"
#include "scene.h"

#include <QCoreApplication>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_scene";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    Scene scene;
    QString error;
    if (!scene.loadJson(bytesOf(data, size), &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    BusServer server;
    for (const QJsonValue &v : scene.devices()) {
        const QJsonObject entry = v.toObject();
        QString addError;
        if (!server.addDevice(entry, entry.value(QLatin1String("plugged")).toBool(true), &addError))
            FUZZ_CHECK(!addError.isEmpty());
    }
    for (const QJsonValue &v : scene.timeline()) {
        QJsonObject reply;
        QString stepError;
        if (!server.control(v.toObject(), &reply, &stepError))
            FUZZ_CHECK(!stepError.isEmpty());
    }
    // Timers the steps armed (restarts, faults) fire at their scaled times; only those due now run.
    QCoreApplication::processEvents();
    return 0;
}

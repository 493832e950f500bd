/*
 * Lists the classes and namespaces the QML sees, each with its QML name, whether it is a singleton
 * or creatable, and an optional C++ name. The entry helper fills every field except prototype,
 * which keeps its default; isDescribed searches the list by class name.
 */
#include "qmlexposed.h"

#include "shell/appsettingsmanager.h"
#include "shell/certificatehelper.h"
#include "mainapplication.h"
#include "shell/timezonehelper.h"
#include "viewmodels/devicelistmodel.h"
#include "viewmodels/diagnosticupdatermanager.h"
#include "viewmodels/deviceviewmodel.h"
#include "viewmodels/usbdebugmanager.h"

#include <zorvimd/camerafencing.h>
#include <zorvimd/common.h>

namespace qmlexposed {

namespace {
// Unless given, creatable stays false and the C++ name stays empty.
Entry entry(const QMetaObject *mo, const QString &qmlName, bool singleton, bool creatable = false,
            const QString &cppName = {})
{
    Entry e;
    e.metaObject = mo;
    e.qmlName = qmlName;
    e.singleton = singleton;
    e.creatable = creatable;
    e.cppName = cppName;
    return e;
}
} // namespace

QList<Entry> entries()
{
    // Built anew on each call. DeviceListModel appears twice and DeviceViewModel three times, the
    // extra entries under other QML names with C++ names of their own; zmd and zmd::fw are passed
    // in through their namespace meta-objects.
    return {
        entry(&MainApplication::staticMetaObject, QStringLiteral("MainApplication"), true),
        entry(&DeviceViewModel::staticMetaObject, QStringLiteral("DeviceViewModel"), true),
        entry(&DeviceListModel::staticMetaObject, QStringLiteral("DeviceListModel"), true),
        entry(&USBDebugManager::staticMetaObject, QStringLiteral("USBDebugManager"), true),
        entry(&DiagnosticUpdaterManager::staticMetaObject, QStringLiteral("DiagnosticUpdaterManager"), true),
        // Not registered by name: reached as DeviceViewModel.cameraFencing.
        entry(&CameraFencing::staticMetaObject, QString(), false),
        entry(&DeviceListModel::staticMetaObject, QStringLiteral("DeviceList"), false, false,
              QStringLiteral("DeviceListRoles")),
        entry(&DeviceViewModel::staticMetaObject, QStringLiteral("CameraState"), false, false,
              QStringLiteral("DeviceViewModelCameraState")),
        entry(&DeviceViewModel::staticMetaObject, QStringLiteral("CameraError"), false, false,
              QStringLiteral("DeviceViewModelCameraError")),
        entry(&AppSettingsManager::staticMetaObject, QStringLiteral("AppSettingsManager"), true),
        entry(&utils::TimezoneHelper::staticMetaObject, QStringLiteral("TimezoneHelper"), true),
        entry(&CertificateHelper::staticMetaObject, QStringLiteral("CertificateHelper"), false, true),
        entry(&zmd::staticMetaObject, QStringLiteral("ZorviDevice"), false),
        entry(&zmd::fw::staticMetaObject, QStringLiteral("FirmWare"), false, false, QStringLiteral("fw")),
    };
}

// A suffix test on the full class name, so the bare name TimezoneHelper matches
// utils::TimezoneHelper; each call rebuilds the list through entries().
bool isDescribed(const QByteArray &bareName)
{
    for (const Entry &e : entries())
        if (QByteArray(e.metaObject->className()).endsWith(bareName))
            return true;
    return false;
}

} // namespace qmlexposed

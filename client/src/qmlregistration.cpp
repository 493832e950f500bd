/*
 * Registers what QML imports as module "ZORVI" 1.0: singletons backed by the application's C++
 * objects, enumeration-only types and one creatable type. It also fills one engine's root context
 * and image providers. registerTypes is process-wide and must run before any QML that imports the
 * module is loaded. setContextProperties and addImageProviders act on the engine they are given,
 * so each engine that shows the window's QML needs both calls. The singleton factories keep raw
 * pointers, so those objects must outlive every engine that resolves them.
 */
#include "qmlregistration.h"

#include "viewmodels/thumbnailimageprovider.h"

#include "mainapplication.h"
#include "shell/appsettingsmanager.h"
#include "shell/certificatehelper.h"
#include "shell/timezonehelper.h"
#include "viewmodels/devicelistmodel.h"
#include "viewmodels/diagnosticupdatermanager.h"
#include "viewmodels/deviceviewmodel.h"
#include "viewmodels/usbdebugmanager.h"

#include "zorvimd/common.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>

namespace qml {

namespace {
// One object for every engine that asks: the window's engine and any other (tests, tools).
// qmlRegisterSingletonInstance would hand it to the first engine only.
template <class T>
void registerInstance(const char *name, T *object)
{
    // The factory runs once for each engine that first uses the name, and every call returns the
    // same pointer. Marking it CppOwnership stops an engine from taking a factory-returned object
    // as its own and deleting it.
    qmlRegisterSingletonType<T>("ZORVI", 1, 0, name, [object](QQmlEngine *, QJSEngine *) -> QObject * {
        QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
        return object;
    });
}
} // namespace

void registerTypes(MainApplication *app, AppSettingsManager *settings, utils::TimezoneHelper *timezones)
{
    // A QML-file singleton: unlike the C++ objects below, each engine builds its own instance from
    // the resource.
    qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/src/constant/Theme.qml")), "ZORVI", 1, 0, "Theme");
    // The getters are read now and the pointers are captured, so the application's objects must
    // already exist; one created later is never seen by QML.
    registerInstance("MainApplication", app);
    registerInstance("DeviceViewModel", app->deviceViewModel());
    registerInstance("DeviceListModel", app->deviceListModel());
    registerInstance("AppSettingsManager", settings);
    registerInstance("TimezoneHelper", timezones);
    registerInstance("USBDebugManager", app->usbDebugManager());
    registerInstance("DiagnosticUpdaterManager", app->updaterManager());
    const QString enumsOnly = QStringLiteral("enumerations only");
    // Uncreatable: QML may read the enumeration values, but creating the type fails with the
    // enumsOnly text.
    qmlRegisterUncreatableMetaObject(zmd::fw::staticMetaObject, "ZORVI", 1, 0, "FirmWare", enumsOnly);
    qmlRegisterUncreatableType<DeviceListModel>("ZORVI", 1, 0, "DeviceList", enumsOnly);
    qmlRegisterUncreatableMetaObject(zmd::staticMetaObject, "ZORVI", 1, 0, "ZorviDevice", enumsOnly);
    // The view model's two enumerations, as QML names them: CameraState.Rendering, CameraError.ResourceBusy.
    qmlRegisterUncreatableType<DeviceViewModel>("ZORVI", 1, 0, "CameraState", enumsOnly);
    // Both names register the same class, so each of them exposes all of DeviceViewModel's
    // enumerations; the split exists only in how QML spells them.
    qmlRegisterUncreatableType<DeviceViewModel>("ZORVI", 1, 0, "CameraError", enumsOnly);
    // The only type QML may instantiate; each instance belongs to the QML object that declares it.
    qmlRegisterType<CertificateHelper>("ZORVI", 1, 0, "CertificateHelper");
}

void setContextProperties(QQmlEngine &engine)
{
    engine.rootContext()->setContextProperty(QStringLiteral("CURRENT_YEAR"), 2026);
    // A null object pointer, so QML reads USE_QML_CAMERA as null, which tests false.
    engine.rootContext()->setContextProperty(QStringLiteral("USE_QML_CAMERA"), QVariant::fromValue<QObject *>(nullptr));
}

void addImageProviders(QQmlEngine &engine, DeviceController *controller)
{
    // The engine takes ownership of the provider and deletes it with itself; a new provider is
    // made on every call, while the controller is only lent and must outlive the engine.
    engine.addImageProvider(QStringLiteral("thumbnail"), new ThumbnailImageProvider(controller));
}

} // namespace qml

#include "qmlregistration.h"

#include "viewmodels/thumbnailimageprovider.h"

#include "mainapplication.h"
#include "shell/appsettingsmanager.h"
#include "shell/certificatehelper.h"
#include "shell/timezonehelper.h"
#include "viewmodels/devicelistmodel.h"
#include "viewmodels/deviceviewmodel.h"
#include "viewmodels/usbdebugmanager.h"

#include "zorvimd/common.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>

namespace qml {

void registerTypes(MainApplication *app, AppSettingsManager *settings, utils::TimezoneHelper *timezones)
{
    qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/src/constant/Theme.qml")), "ZORVI", 1, 0, "Theme");
    qmlRegisterSingletonInstance("ZORVI", 1, 0, "MainApplication", app);
    qmlRegisterSingletonInstance("ZORVI", 1, 0, "DeviceViewModel", app->deviceViewModel());
    qmlRegisterSingletonInstance("ZORVI", 1, 0, "DeviceListModel", app->deviceListModel());
    qmlRegisterSingletonInstance("ZORVI", 1, 0, "AppSettingsManager", settings);
    qmlRegisterSingletonInstance("ZORVI", 1, 0, "TimezoneHelper", timezones);
    qmlRegisterSingletonInstance("ZORVI", 1, 0, "USBDebugManager", app->usbDebugManager());
    const QString enumsOnly = QStringLiteral("enumerations only");
    qmlRegisterUncreatableMetaObject(zmd::fw::staticMetaObject, "ZORVI", 1, 0, "FirmWare", enumsOnly);
    qmlRegisterUncreatableType<DeviceListModel>("ZORVI", 1, 0, "DeviceList", enumsOnly);
    qmlRegisterUncreatableMetaObject(zmd::staticMetaObject, "ZORVI", 1, 0, "ZorviDevice", enumsOnly);
    // The view model's two enumerations, as QML names them: CameraState.Rendering, CameraError.ResourceBusy.
    qmlRegisterUncreatableType<DeviceViewModel>("ZORVI", 1, 0, "CameraState", enumsOnly);
    qmlRegisterUncreatableType<DeviceViewModel>("ZORVI", 1, 0, "CameraError", enumsOnly);
    qmlRegisterType<CertificateHelper>("ZORVI", 1, 0, "CertificateHelper");
}

void setContextProperties(QQmlEngine &engine)
{
    engine.rootContext()->setContextProperty(QStringLiteral("CURRENT_YEAR"), 2026);
    engine.rootContext()->setContextProperty(QStringLiteral("USE_QML_CAMERA"), QVariant::fromValue<QObject *>(nullptr));
}

void addImageProviders(QQmlEngine &engine, DeviceController *controller)
{
    engine.addImageProvider(QStringLiteral("thumbnail"), new ThumbnailImageProvider(controller));
}

} // namespace qml

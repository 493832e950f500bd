#pragma once
// Everything the QML sees under "ZORVI 1.0", registered in one place.

class AppSettingsManager;
class DeviceController;
class MainApplication;
class QQmlEngine;
namespace utils {
class TimezoneHelper;
}

namespace qml {

// Singletons, enumerations and creatable types; the objects are not owned.
void registerTypes(MainApplication *app, AppSettingsManager *settings, utils::TimezoneHelper *timezones);
// The engine's root context properties.
void setContextProperties(QQmlEngine &engine);
// Image providers: "thumbnail" (preset snapshots through the controller, not owned).
void addImageProviders(QQmlEngine &engine, DeviceController *controller);

} // namespace qml

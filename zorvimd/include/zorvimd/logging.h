#pragma once
// Every logging category of the program, defined once in the device library so that the
// application and the library share them.

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcApp)                // "app_"
Q_DECLARE_LOGGING_CATEGORY(lcDvm)                // "dvm_"
Q_DECLARE_LOGGING_CATEGORY(lcCtrl)               // "ctrl"
Q_DECLARE_LOGGING_CATEGORY(lcCdev)               // "cdev"
Q_DECLARE_LOGGING_CATEGORY(lcLdev)               // "ldev"
Q_DECLARE_LOGGING_CATEGORY(lcEnm)                // "enm_"
Q_DECLARE_LOGGING_CATEGORY(lcDmon)               // "dmon"
Q_DECLARE_LOGGING_CATEGORY(lcHid)                // "hid_"
Q_DECLARE_LOGGING_CATEGORY(lcUvc)                // "uvc_"
Q_DECLARE_LOGGING_CATEGORY(lcBar)                // "bar_"
Q_DECLARE_LOGGING_CATEGORY(lcLargePacket)        // "largePacket"
Q_DECLARE_LOGGING_CATEGORY(lcFw)                 // "fw_"
Q_DECLARE_LOGGING_CATEGORY(lcCameraFirmware)     // "Camera.Firmware"
Q_DECLARE_LOGGING_CATEGORY(lcAudioFirmware)      // "Audio.Firmware"
Q_DECLARE_LOGGING_CATEGORY(lcBarFirmwareUpdate)  // "Bar.FirmwareUpdate"
Q_DECLARE_LOGGING_CATEGORY(lcCameraFencing)      // "zorvi.camerafencing"
Q_DECLARE_LOGGING_CATEGORY(lcCamPoll)            // "campoll"
Q_DECLARE_LOGGING_CATEGORY(lcThumb)              // "thumb"
Q_DECLARE_LOGGING_CATEGORY(lcCameraThumbnails)   // "Camera.Thumbnails"
Q_DECLARE_LOGGING_CATEGORY(lcDeviceManagement)   // "deviceManagement"
Q_DECLARE_LOGGING_CATEGORY(lcCameraLifecycle)    // "Camera.Lifecycle"
Q_DECLARE_LOGGING_CATEGORY(lcCameraSettings)     // "Camera.Settings"
Q_DECLARE_LOGGING_CATEGORY(lcCameraEPtz)         // "Camera.EPtz"
Q_DECLARE_LOGGING_CATEGORY(lcCameraTiling)       // "Camera.Tiling"
Q_DECLARE_LOGGING_CATEGORY(lcCameraAutoframing)  // "Camera.Autoframing"
Q_DECLARE_LOGGING_CATEGORY(lcCameraPeopleCount)  // "Camera.PeopleCount"
Q_DECLARE_LOGGING_CATEGORY(lcUsbEnumeration)     // "USB.Enumeration"
Q_DECLARE_LOGGING_CATEGORY(lcSystemUsb)          // "System.USB"
Q_DECLARE_LOGGING_CATEGORY(lcSystemDeviceManagement) // "System.DeviceManagement"
Q_DECLARE_LOGGING_CATEGORY(lcDiagnosticsUsb)     // "Diagnostics.USB"

// Qt 6.4 has no qCFatal: a fatal message in a category, which ends the process.
[[noreturn]] void zvxFatal(const QLoggingCategory &category, const QString &message, const char *file,
                           int line, const char *function);
#define ZVX_FATAL(category, message) zvxFatal(category(), message, __FILE__, __LINE__, Q_FUNC_INFO)

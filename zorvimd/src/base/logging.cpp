/*
 * Defines the program's logging categories, each under the name that logging rules select it by.
 * Also defines a fatal-error helper that logs the message through a chosen category, with the
 * caller's file, line and function, and then ends the process.
 */
#include "zorvimd/logging.h"

#include <cstdlib>

// Names are matched verbatim by Qt's logging rules, e.g. the rule "Camera.Tiling.debug=true" turns
// on qCDebug(lcCameraTiling) output.
Q_LOGGING_CATEGORY(lcApp, "app_")
Q_LOGGING_CATEGORY(lcDvm, "dvm_")
Q_LOGGING_CATEGORY(lcCtrl, "ctrl")
Q_LOGGING_CATEGORY(lcCdev, "cdev")
Q_LOGGING_CATEGORY(lcLdev, "ldev")
Q_LOGGING_CATEGORY(lcEnm, "enm_")
Q_LOGGING_CATEGORY(lcDmon, "dmon")
Q_LOGGING_CATEGORY(lcHid, "hid_")
Q_LOGGING_CATEGORY(lcUvc, "uvc_")
Q_LOGGING_CATEGORY(lcBar, "bar_")
Q_LOGGING_CATEGORY(lcLargePacket, "largePacket")
Q_LOGGING_CATEGORY(lcFw, "fw_")
Q_LOGGING_CATEGORY(lcCameraFirmware, "Camera.Firmware")
Q_LOGGING_CATEGORY(lcAudioFirmware, "Audio.Firmware")
Q_LOGGING_CATEGORY(lcBarFirmwareUpdate, "Bar.FirmwareUpdate")
Q_LOGGING_CATEGORY(lcCameraFencing, "zorvi.camerafencing")
Q_LOGGING_CATEGORY(lcCamPoll, "campoll")
Q_LOGGING_CATEGORY(lcThumb, "thumb")
Q_LOGGING_CATEGORY(lcCameraThumbnails, "Camera.Thumbnails")
Q_LOGGING_CATEGORY(lcDeviceManagement, "deviceManagement")
Q_LOGGING_CATEGORY(lcCameraLifecycle, "Camera.Lifecycle")
Q_LOGGING_CATEGORY(lcCameraSettings, "Camera.Settings")
Q_LOGGING_CATEGORY(lcCameraEPtz, "Camera.EPtz")
Q_LOGGING_CATEGORY(lcCameraTiling, "Camera.Tiling")
Q_LOGGING_CATEGORY(lcCameraAutoframing, "Camera.Autoframing")
Q_LOGGING_CATEGORY(lcCameraPeopleCount, "Camera.PeopleCount")
Q_LOGGING_CATEGORY(lcUsbEnumeration, "USB.Enumeration")
Q_LOGGING_CATEGORY(lcSystemUsb, "System.USB")
Q_LOGGING_CATEGORY(lcSystemDeviceManagement, "System.DeviceManagement")
Q_LOGGING_CATEGORY(lcDiagnosticsUsb, "Diagnostics.USB")

void zvxFatal(const QLoggingCategory &category, const QString &message, const char *file, int line,
              const char *function)
{
    // The message is passed through "%s" so that percent signs inside it are printed as they are
    // rather than read as format directives.
    QMessageLogger(file, line, function, category.categoryName()).fatal("%s", qUtf8Printable(message));
    std::abort(); // not reached: fatal() does not return
}

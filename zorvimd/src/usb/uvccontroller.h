#pragma once
// Standard UVC image controls (V4L2 controls on this platform) of an open video interface.

#include <QObject>
#include <QString>

#include <memory>

namespace usb {
class Backend;
class UvcHandle;
} // namespace usb

namespace usb::uvc {

struct InterfaceDesc {
    QString path;
    std::shared_ptr<usb::UvcHandle> handle; // null when the device could not be opened

    bool isOpen() const { return handle != nullptr; }
};

struct Range {
    int min = 0;
    int max = 0;
    int step = 0;
};

enum class ControlProp : int {
    Zoom = 0,
    Pan = 1,
    Tilt = 2,
    PowerLineFrequency = 3,
    AutoWhiteBalance = 4,
    WhiteBalance = 5,
    BacklightCompensation = 6,
    Brightness = 7,
    Contrast = 8,
    Hue = 9,
    Saturation = 10,
    Sharpness = 11,
    Gamma = 12
};

// Name used in log lines ("Zoom", "WhiteBalance", ...); "Unknown(%1)" for other values.
QString controlLogName(ControlProp prop);
// The V4L2 control name ("zoom_absolute", ...); empty for other values.
QString controlV4l2Name(ControlProp prop);

class Controller : public QObject {
    Q_OBJECT
public:
    // The backend is not owned and must outlive the controller.
    explicit Controller(usb::Backend &backend, QObject *parent = nullptr);
    ~Controller() override;

    // The result always carries the path; its handle is null when the device cannot be opened.
    InterfaceDesc open(const QString &path);
    void close(InterfaceDesc &desc);

    // All return false on failure (logged), never throw. getRange answers false for the
    // power-line frequency and automatic white balance.
    bool getRange(const InterfaceDesc &desc, ControlProp prop, Range &range);
    bool getValue(const InterfaceDesc &desc, ControlProp prop, int &value);
    bool setValue(const InterfaceDesc &desc, ControlProp prop, int value);
    bool setToDefault(const InterfaceDesc &desc, ControlProp prop);

    class Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace usb::uvc

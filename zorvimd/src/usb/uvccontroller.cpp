/*
 * Maps the image controls in ControlProp to V4L2 control names and reads or writes them through a
 * UvcHandle opened by the backend. Controller::open wraps the backend's handle in an
 * InterfaceDesc, and every later call takes that descriptor; Impl::handleFor runs the shared
 * checks first, then Impl's static helpers do the query or set and log failures. Automatic white
 * balance and white balance temperature are coupled: writing a temperature always switches
 * automatic off first. These two and power line frequency are treated as properties without a
 * range.
 */
#include "usb/uvccontroller.h"

#include "usb/backend.h"
#include "zorvimd/logging.h"

namespace usb::uvc {

namespace {

const QString kAutoWb = QStringLiteral("white_balance_automatic");
const QString kWbTemperature = QStringLiteral("white_balance_temperature");

// The two controls that the amplifier carries as kernel-streaming properties elsewhere: they
// have no range and follow their own automatic/manual rule.
bool isKsProperty(ControlProp prop)
{
    return prop == ControlProp::PowerLineFrequency || prop == ControlProp::AutoWhiteBalance;
}

// Known means inside the enum's span Zoom..Gamma (0..12); any other cast value is rejected.
bool isKnown(ControlProp prop)
{
    const int v = int(prop);
    return v >= int(ControlProp::Zoom) && v <= int(ControlProp::Gamma);
}

} // namespace

QString controlLogName(ControlProp prop)
{
    switch (prop) {
    case ControlProp::Zoom: return QStringLiteral("Zoom");
    case ControlProp::Pan: return QStringLiteral("Pan");
    case ControlProp::Tilt: return QStringLiteral("Tilt");
    case ControlProp::PowerLineFrequency: return QStringLiteral("PowerLineFrequency");
    case ControlProp::AutoWhiteBalance: return QStringLiteral("AutoWhiteBalance");
    case ControlProp::WhiteBalance: return QStringLiteral("WhiteBalance");
    case ControlProp::BacklightCompensation: return QStringLiteral("BacklightCompensation");
    case ControlProp::Brightness: return QStringLiteral("Brightness");
    case ControlProp::Contrast: return QStringLiteral("Contrast");
    case ControlProp::Hue: return QStringLiteral("Hue");
    case ControlProp::Saturation: return QStringLiteral("Saturation");
    case ControlProp::Sharpness: return QStringLiteral("Sharpness");
    case ControlProp::Gamma: return QStringLiteral("Gamma");
    }
    // Reached only for values outside the enum, e.g. ControlProp(20) gives "Unknown(20)".
    return QStringLiteral("Unknown(%1)").arg(int(prop));
}

QString controlV4l2Name(ControlProp prop)
{
    switch (prop) {
    case ControlProp::Zoom: return QStringLiteral("zoom_absolute");
    case ControlProp::Pan: return QStringLiteral("pan_absolute");
    case ControlProp::Tilt: return QStringLiteral("tilt_absolute");
    case ControlProp::PowerLineFrequency: return QStringLiteral("power_line_frequency");
    case ControlProp::AutoWhiteBalance: return kAutoWb;
    case ControlProp::WhiteBalance: return kWbTemperature;
    case ControlProp::BacklightCompensation: return QStringLiteral("backlight_compensation");
    case ControlProp::Brightness: return QStringLiteral("brightness");
    case ControlProp::Contrast: return QStringLiteral("contrast");
    case ControlProp::Hue: return QStringLiteral("hue");
    case ControlProp::Saturation: return QStringLiteral("saturation");
    case ControlProp::Sharpness: return QStringLiteral("sharpness");
    case ControlProp::Gamma: return QStringLiteral("gamma");
    }
    // An empty name for values outside the enum.
    return {};
}

class Controller::Impl {
public:
    explicit Impl(usb::Backend *b) : backend(b) {}

    // Common checks of every operation; logs and answers null when the call cannot proceed.
    usb::UvcHandle *handleFor(const InterfaceDesc &desc, ControlProp prop) const
    {
        // An unknown property fails without a log line; only a missing handle is reported.
        if (!isKnown(prop))
            return nullptr;
        if (!desc.handle) {
            qCWarning(lcUvc) << "Invalid handle";
            return nullptr;
        }
        // The raw pointer stays valid only while desc holds its shared handle.
        return desc.handle.get();
    }

    static bool query(usb::UvcHandle *h, const QString &ctrl, UvcControl &out, const char *op, ControlProp prop)
    {
        // Reset first so fields from an earlier query never survive a partial or failed one.
        out = UvcControl{};
        if (h->query(ctrl, out))
            return true;
        qCWarning(lcUvc).noquote() << QStringLiteral("%1 failed for %2: %3")
                                           .arg(QLatin1String(op), controlLogName(prop), QStringLiteral("query of ") + ctrl);
        return false;
    }

    static bool set(usb::UvcHandle *h, const QString &ctrl, int value, ControlProp prop)
    {
        if (h->set(ctrl, value)) {
            qCDebug(lcUvc).noquote() << QStringLiteral("%1 %2: %3").arg(QStringLiteral("Set"), controlLogName(prop)).arg(value);
            return true;
        }
        qCWarning(lcUvc).noquote()
            << QStringLiteral("%1 failed for %2: %3").arg(QStringLiteral("Set"), controlLogName(prop), ctrl);
        return false;
    }

    // Automatic white balance: 0 switches automatic on; any other value switches it off and
    // sets that temperature.
    static bool setAutoWhiteBalance(usb::UvcHandle *h, int value)
    {
        // Note the inverted convention: value 0 writes 1 (automatic on) to the automatic control.
        if (value == 0)
            return set(h, kAutoWb, 1, ControlProp::AutoWhiteBalance);
        // Short-circuit: if switching automatic off fails, the temperature is not written.
        return set(h, kAutoWb, 0, ControlProp::AutoWhiteBalance)
               && set(h, kWbTemperature, value, ControlProp::WhiteBalance);
    }

    // A temperature written while automatic is on would be rejected: manual first.
    static bool setTemperature(usb::UvcHandle *h, int value)
    {
        return set(h, kAutoWb, 0, ControlProp::AutoWhiteBalance) && set(h, kWbTemperature, value, ControlProp::WhiteBalance);
    }

    // Taken from a reference in the constructor, so never null in practice, though open still
    // checks it.
    usb::Backend *backend;
};

Controller::Controller(usb::Backend &backend, QObject *parent)
    : QObject(parent), d(std::make_unique<Impl>(&backend))
{
}

Controller::~Controller() = default;

InterfaceDesc Controller::open(const QString &path)
{
    InterfaceDesc desc;
    desc.path = path;
    // The handle returned by uvcOpen is adopted by the shared_ptr, so every copy of the descriptor
    // shares it and it is released when the last copy goes.
    if (d->backend)
        desc.handle = std::shared_ptr<usb::UvcHandle>(d->backend->uvcOpen(path));
    if (!desc.handle)
        qCWarning(lcUvc) << "open" << "Couldn't open device" << path;
    return desc;
}

void Controller::close(InterfaceDesc &desc)
{
    // Drops only this descriptor's share; other copies of the same InterfaceDesc keep the device
    // open.
    desc.handle.reset();
}

bool Controller::getRange(const InterfaceDesc &desc, ControlProp prop, Range &range)
{
    // Checked before the handle, so these two properties fail with this warning even on a
    // descriptor that never opened.
    if (isKsProperty(prop)) {
        qCWarning(lcUvc) << "Value ranges are not supported for all properties";
        return false;
    }
    usb::UvcHandle *h = d->handleFor(desc, prop);
    if (!h)
        return false;
    UvcControl c;
    if (!Impl::query(h, controlV4l2Name(prop), c, "GetRange", prop))
        return false;
    if (!c.hasRange) {
        qCWarning(lcUvc).noquote()
            << QStringLiteral("%1 failed for %2: %3").arg(QStringLiteral("GetRange"), controlLogName(prop), QStringLiteral("no range"));
        return false;
    }
    // Copied only after every check passed, so range is left untouched on any failure.
    range = Range{c.min, c.max, c.step};
    qCDebug(lcUvc).noquote() << "GetRange" << controlLogName(prop) << "min:" << c.min << "max:" << c.max
                             << "step:" << c.step;
    return true;
}

bool Controller::getValue(const InterfaceDesc &desc, ControlProp prop, int &value)
{
    usb::UvcHandle *h = d->handleFor(desc, prop);
    if (!h)
        return false;
    UvcControl c;
    if (!Impl::query(h, controlV4l2Name(prop), c, "Get", prop))
        return false;
    if (!c.hasValue) {
        qCWarning(lcUvc).noquote()
            << QStringLiteral("%1 failed for %2: %3").arg(QStringLiteral("Get"), controlLogName(prop), QStringLiteral("no value"));
        return false;
    }
    // The automatic flag is normalised to 0 or 1: only a raw 1 reads as on, any other raw value as
    // off.
    value = prop == ControlProp::AutoWhiteBalance ? (c.value == 1 ? 1 : 0) : c.value;
    qCDebug(lcUvc).noquote() << QStringLiteral("%1 %2: %3").arg(QStringLiteral("Get"), controlLogName(prop)).arg(value);
    return true;
}

bool Controller::setValue(const InterfaceDesc &desc, ControlProp prop, int value)
{
    usb::UvcHandle *h = d->handleFor(desc, prop);
    if (!h)
        return false;
    switch (prop) {
    case ControlProp::AutoWhiteBalance: return Impl::setAutoWhiteBalance(h, value);
    // Routed so a temperature is never written while automatic is still on.
    case ControlProp::WhiteBalance: return Impl::setTemperature(h, value);
    // Every other known property writes its V4L2 control name directly.
    default: return Impl::set(h, controlV4l2Name(prop), value, prop);
    }
}

bool Controller::setToDefault(const InterfaceDesc &desc, ControlProp prop)
{
    usb::UvcHandle *h = d->handleFor(desc, prop);
    if (!h)
        return false;
    const QString ctrl = controlV4l2Name(prop);
    UvcControl c;
    // Queried directly rather than through Impl::query, so the failure message depends on the
    // property: debug only for the two range-less properties, a warning otherwise.
    if (!h->query(ctrl, c) || !c.hasDefault) {
        if (isKsProperty(prop))
            qCDebug(lcUvc) << "Unable to get default value for" << ctrl;
        else
            qCWarning(lcUvc).noquote() << QStringLiteral("%1 failed for %2: %3")
                                               .arg(QStringLiteral("GetRange"), controlLogName(prop), QStringLiteral("no default"));
        return false;
    }
    if (isKsProperty(prop))
        qCDebug(lcUvc) << "Get property" << ctrl << "value:" << c.defaultValue << "flags:"
                       << (prop == ControlProp::AutoWhiteBalance && c.defaultValue != 0 ? 1 : 2);
    switch (prop) {
    case ControlProp::AutoWhiteBalance:
        // Default automatic -> automatic on; default manual -> automatic off.
        if (c.defaultValue != 0)
            return Impl::setAutoWhiteBalance(h, 0);
        // A manual default writes 0 straight to the automatic control; the temperature is left as
        // it is.
        return Impl::set(h, kAutoWb, 0, prop);
    // The default temperature also goes through setTemperature, so automatic is switched off
    // first.
    case ControlProp::WhiteBalance: return Impl::setTemperature(h, c.defaultValue);
    default: return Impl::set(h, ctrl, c.defaultValue, prop);
    }
}

} // namespace usb::uvc

#include "usb/os/linux/sysfsinfo.h"

#include "zorvimd/common.h"

#include <QRegularExpression>

#include <linux/videodev2.h>

namespace usb::lnx {

QString hubNameFromPortName(const QString &portName)
{
    static const QRegularExpression re(QStringLiteral("^(.+)-port\\d+$"));
    const auto m = re.match(portName);
    return m.hasMatch() ? m.captured(1) : QString();
}

unsigned int v4l2ControlId(const QString &name)
{
    struct Entry {
        const char *name;
        unsigned int id;
    };
    static constexpr Entry table[] = {
        {"brightness", V4L2_CID_BRIGHTNESS},
        {"contrast", V4L2_CID_CONTRAST},
        {"hue", V4L2_CID_HUE},
        {"saturation", V4L2_CID_SATURATION},
        {"sharpness", V4L2_CID_SHARPNESS},
        {"gamma", V4L2_CID_GAMMA},
        {"white_balance_temperature", V4L2_CID_WHITE_BALANCE_TEMPERATURE},
        {"white_balance_automatic", V4L2_CID_AUTO_WHITE_BALANCE},
        {"backlight_compensation", V4L2_CID_BACKLIGHT_COMPENSATION},
        {"power_line_frequency", V4L2_CID_POWER_LINE_FREQUENCY},
        {"zoom_absolute", V4L2_CID_ZOOM_ABSOLUTE},
        {"pan_absolute", V4L2_CID_PAN_ABSOLUTE},
        {"tilt_absolute", V4L2_CID_TILT_ABSOLUTE},
    };
    for (const auto &e : table) {
        if (name == QLatin1String(e.name))
            return e.id;
    }
    return 0;
}

} // namespace usb::lnx

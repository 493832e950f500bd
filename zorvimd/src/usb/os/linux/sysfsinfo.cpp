/*
 * Reads the attribute files of a USB device's sysfs directory and turns them into the same fact
 * keys that the virtual bus builds from its JSON descriptions. Each fact is added only when its
 * attribute exists and parses, so a missing or odd file leaves that key out instead of failing.
 * The file also holds two lookups that need no device: the hub name taken from a port directory's
 * name, and a V4L2 control id found by its name.
 */
#include "usb/os/linux/sysfsinfo.h"

#include "usb/interfacerecord.h"

#include "zorvimd/common.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <linux/videodev2.h>

namespace usb::lnx {

QString hubNameFromPortName(const QString &portName)
{
    // The greedy group takes everything up to the last "-port<digits>", so "2-1-port3" yields
    // "2-1" and "usb3-port1" yields "usb3".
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
    // This is a linear search over a small fixed table. Names must match exactly, including case,
    // and 0 is the only sign that a name is unknown.
    for (const auto &e : table) {
        if (name == QLatin1String(e.name))
            return e.id;
    }
    return 0;
}

namespace {
// One attribute's text, trimmed; null when the file is missing or unreadable.
QString attribute(const QString &dir, const char *name)
{
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // At most 4096 bytes are read. Trimming drops the newline that sysfs writes after each value,
    // so the parses below see bare text.
    return QString::fromUtf8(f.read(4096)).trimmed();
}
} // namespace

QJsonObject usbDeviceFactsFromSysfs(const QString &syspath)
{
    QJsonObject facts;
    bool ok = false;
    // The speed file holds Mbit/s as text, for example "480", which becomes 480.0. A zero or
    // unparsable value is left out.
    const double speed = attribute(syspath, "speed").toDouble(&ok);
    if (ok && speed > 0)
        facts.insert(QStringLiteral("speed_mbps"), speed);
    const QString manufacturer = attribute(syspath, "manufacturer");
    if (!manufacturer.isEmpty())
        facts.insert(QStringLiteral("manufacturer"), manufacturer);
    // The class file holds hex text, so "09" parses to 9. The range check keeps only a one-byte
    // class code.
    const int cls = attribute(syspath, "bDeviceClass").toInt(&ok, 16);
    if (ok && cls >= 0 && cls <= 0xff)
        facts.insert(QStringLiteral("class_code"), cls);
    const QString bcd = attribute(syspath, "bcdDevice");
    if (!bcd.isEmpty())
        facts.insert(QStringLiteral("bcd_device"), bcd.toLower());
    // "500mA"
    static const QRegularExpression power(QStringLiteral("^(\\d+)\\s*mA$"));
    const auto pm = power.match(attribute(syspath, "bMaxPower"));
    if (pm.hasMatch())
        facts.insert(QStringLiteral("max_power_ma"), pm.captured(1).toInt());
    // devpath: "0" for a root hub, else the port chain from the root hub ("2.1").
    const QString devpath = attribute(syspath, "devpath");
    if (devpath == QLatin1String("0")) {
        facts.insert(QStringLiteral("depth"), 0);
        facts.insert(QStringLiteral("port_number"), 0);
    } else {
        // Any devpath other than "0" goes to the shared helper that derives the port and depth
        // facts from the port chain.
        insertPortChainFacts(devpath, facts);
    }
    // cleanPath strips a trailing slash first. Without it, dir() would return the device's own
    // directory instead of its parent.
    const QString parent = QFileInfo(QDir::cleanPath(syspath)).dir().path();
    // A root hub's parent is the host controller, not a hub.
    if (QFileInfo::exists(parent + QStringLiteral("/bDeviceClass")))
        facts.insert(QStringLiteral("parent_hub"), QFileInfo(parent).fileName());
    return facts;
}

} // namespace usb::lnx

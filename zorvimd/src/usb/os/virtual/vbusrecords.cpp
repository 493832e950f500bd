#include "usb/os/virtual/vbusrecords.h"

#include "usb/interfacerecord.h"

#include <QJsonArray>

namespace usb::vbus {

QString nodePath(const QString &deviceId, const QString &node)
{
    return deviceId + QLatin1Char('/') + node;
}

QString devicePath(const QJsonObject &device)
{
    return QStringLiteral("vbus:") + device.value(QStringLiteral("controller")).toString() + QLatin1Char('/')
           + device.value(QStringLiteral("port_chain")).toString();
}

PlatformDevice platformDeviceFromDescription(const QJsonObject &device)
{
    const QString id = device.value(QStringLiteral("id")).toString();
    const QString vid = device.value(QStringLiteral("vid")).toString().toLower();
    const QString pid = device.value(QStringLiteral("pid")).toString().toLower();
    const QString location = makeLocationId(device.value(QStringLiteral("controller")).toString(),
                                            device.value(QStringLiteral("port_chain")).toString());
    const QString hardwareId = makeHardwareId(vid, pid, device.value(QStringLiteral("rev")).toString());
    const QString vidPid = vid + QLatin1Char(':') + pid;
    const QString deviceId = vidPid + QLatin1Char('-') + location;
    const int speed = usbSpeedFromMbps(device.value(QStringLiteral("speed")));
    const QJsonArray interfaces = device.value(QStringLiteral("interfaces")).toArray();

    PlatformDevice out;
    QJsonObject &usbRec = out.usb;
    usbRec.insert(QStringLiteral("path"), devicePath(device));
    usbRec.insert(QStringLiteral("vid"), vid);
    usbRec.insert(QStringLiteral("pid"), pid);
    usbRec.insert(QStringLiteral("hardware_id"), hardwareId);
    usbRec.insert(QStringLiteral("location"), location);
    usbRec.insert(QStringLiteral("device_id"), deviceId);
    const QString product = device.value(QStringLiteral("product")).toString();
    if (!product.isEmpty())
        usbRec.insert(QStringLiteral("name"), product);
    usbRec.insert(QStringLiteral("usb_speed"), speed);
    const QString serial = device.value(QStringLiteral("serial")).toString();
    if (!serial.isEmpty())
        usbRec.insert(QStringLiteral("serial_number"), serial);
    usbRec.insert(QStringLiteral("pairing_key_0"), device.value(QStringLiteral("hub")).toString());
    usbRec.insert(QStringLiteral("pairing_key_1"), device.value(QStringLiteral("companion_hub")).toString());

    QJsonArray children;
    for (const QJsonValue &v : interfaces) {
        const QJsonObject itf = v.toObject();
        const QString node = itf.value(QStringLiteral("node")).toString();
        if (node.isEmpty())
            continue;
        const QString path = nodePath(id, node);
        children.append(path.toLower());
        const QString kind = itf.value(QStringLiteral("kind")).toString();

        QJsonObject rec;
        rec.insert(QStringLiteral("path"), path);
        rec.insert(QStringLiteral("vid"), vid);
        rec.insert(QStringLiteral("pid"), pid);
        rec.insert(QStringLiteral("hardware_id"), hardwareId);
        if (kind == QLatin1String("hid")) {
            rec.insert(QStringLiteral("device_id"), vidPid);
            out.hid.append(rec);
            continue;
        }
        if (kind != QLatin1String("uvc") && kind != QLatin1String("uac"))
            continue;
        rec.insert(QStringLiteral("location"), location);
        rec.insert(QStringLiteral("device_id"), deviceId);
        const QString name = itf.value(QStringLiteral("name")).toString();
        if (!name.isEmpty())
            rec.insert(QStringLiteral("name"), name);
        rec.insert(QStringLiteral("usb_speed"), speed);
        (kind == QLatin1String("uvc") ? out.uvc : out.uac).append(rec);
    }
    usbRec.insert(QStringLiteral("children"), children);
    return out;
}

QJsonObject usbDeviceFactsFromDescription(const QJsonObject &device)
{
    QJsonObject facts;
    const QJsonValue speed = device.value(QStringLiteral("speed"));
    if (speed.isDouble() && speed.toDouble() > 0)
        facts.insert(QStringLiteral("speed_mbps"), speed.toDouble());
    const QString manufacturer = device.value(QStringLiteral("manufacturer")).toString();
    if (!manufacturer.isEmpty())
        facts.insert(QStringLiteral("manufacturer"), manufacturer);
    const int cls = device.value(QStringLiteral("class")).toInt(-1);
    if (cls >= 0 && cls <= 0xff)
        facts.insert(QStringLiteral("class_code"), cls);
    const QString rev = device.value(QStringLiteral("rev")).toString();
    if (!rev.isEmpty())
        facts.insert(QStringLiteral("bcd_device"), rev.toLower());
    const int power = device.value(QStringLiteral("max_power")).toInt(-1);
    if (power >= 0)
        facts.insert(QStringLiteral("max_power_ma"), power);
    insertPortChainFacts(device.value(QStringLiteral("port_chain")).toString(), facts);
    // "usb2-port2" is port 2 of hub usb2.
    QString hub = device.value(QStringLiteral("hub")).toString();
    const qsizetype port = hub.lastIndexOf(QLatin1String("-port"));
    if (port > 0)
        hub.truncate(port);
    if (!hub.isEmpty())
        facts.insert(QStringLiteral("parent_hub"), hub);
    return facts;
}

} // namespace usb::vbus

/*
 * Turns the emulator's JSON into the structures the virtual backend works with. decodeMessage
 * sorts each received protocol line into a Message kind. platformDeviceFromDescription builds one
 * PlatformDevice from a device description: a USB record plus HID, UVC and UAC interface records.
 * The IDs come from the helpers in interfacerecord.h that the Linux side also uses, so keys match
 * between backends. usbDeviceFactsFromDescription produces the same fact keys as the sysfs reader.
 */
#include "usb/os/virtual/vbusrecords.h"

#include "usb/interfacerecord.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace usb::vbus {

// The backend's nodeOwner splits such a path at its first '/' to recover the device id and the
// node.
QString nodePath(const QString &deviceId, const QString &node)
{
    return deviceId + QLatin1Char('/') + node;
}

QString devicePath(const QJsonObject &device)
{
    // Controller "usb2" and port chain "2.1" give "vbus:usb2/2.1". A missing key yields an empty
    // part.
    return QStringLiteral("vbus:") + device.value(QStringLiteral("controller")).toString() + QLatin1Char('/')
           + device.value(QStringLiteral("port_chain")).toString();
}

PlatformDevice platformDeviceFromDescription(const QJsonObject &device)
{
    const QString id = device.value(QStringLiteral("id")).toString();
    // VID and PID are lowercased, which is also how the backend's enumerate compares its filter
    // list.
    const QString vid = device.value(QStringLiteral("vid")).toString().toLower();
    const QString pid = device.value(QStringLiteral("pid")).toString().toLower();
    const QString location = makeLocationId(device.value(QStringLiteral("controller")).toString(),
                                            device.value(QStringLiteral("port_chain")).toString());
    const QString hardwareId = makeHardwareId(vid, pid, device.value(QStringLiteral("rev")).toString());
    const QString vidPid = vid + QLatin1Char(':') + pid;
    // VID "ABCD" and PID "12ef" give "abcd:12ef", then "-" and the location id.
    const QString deviceId = vidPid + QLatin1Char('-') + location;
    const int speed = usbSpeedFromMbps(device.value(QStringLiteral("speed")));
    const QJsonArray interfaces = device.value(QStringLiteral("interfaces")).toArray();

    PlatformDevice out;
    QJsonObject &usbRec = out.usb;
    usbRec.insert(usb::record::kPath, devicePath(device));
    usbRec.insert(usb::record::kVid, vid);
    usbRec.insert(usb::record::kPid, pid);
    usbRec.insert(usb::record::kHardwareId, hardwareId);
    usbRec.insert(usb::record::kLocation, location);
    usbRec.insert(usb::record::kDeviceId, deviceId);
    const QString product = device.value(QStringLiteral("product")).toString();
    if (!product.isEmpty())
        usbRec.insert(usb::record::kName, product);
    usbRec.insert(usb::record::kUsbSpeed, speed);
    const QString serial = device.value(QStringLiteral("serial")).toString();
    if (!serial.isEmpty())
        usbRec.insert(usb::record::kSerialNumber, serial);
    // Unlike product and serial, the pairing keys are always inserted. A missing hub key stores an
    // empty string.
    usbRec.insert(usb::record::kPairingKey0, device.value(QStringLiteral("hub")).toString());
    usbRec.insert(usb::record::kPairingKey1, device.value(QStringLiteral("companion_hub")).toString());

    QJsonArray children;
    for (const QJsonValue &v : interfaces) {
        const QJsonObject itf = v.toObject();
        const QString node = itf.value(QStringLiteral("node")).toString();
        // A nameless node gets neither a record nor a place in the children list.
        if (node.isEmpty())
            continue;
        const QString path = nodePath(id, node);
        // Children hold the lowercased path, while each interface record keeps the path as given.
        // Every named node is listed here, even one whose kind gets no record below.
        children.append(path.toLower());
        const QString kind = itf.value(QStringLiteral("kind")).toString();

        QJsonObject rec;
        rec.insert(usb::record::kPath, path);
        rec.insert(usb::record::kVid, vid);
        rec.insert(usb::record::kPid, pid);
        rec.insert(usb::record::kHardwareId, hardwareId);
        // HID records carry only "vid:pid" as the device id, with no location, name or speed.
        if (kind == QLatin1String("hid")) {
            rec.insert(usb::record::kDeviceId, vidPid);
            out.hid.append(rec);
            continue;
        }
        if (kind != QLatin1String("uvc") && kind != QLatin1String("uac"))
            continue;
        rec.insert(usb::record::kLocation, location);
        rec.insert(usb::record::kDeviceId, deviceId);
        const QString name = itf.value(QStringLiteral("name")).toString();
        if (!name.isEmpty())
            rec.insert(usb::record::kName, name);
        rec.insert(usb::record::kUsbSpeed, speed);
        (kind == QLatin1String("uvc") ? out.uvc : out.uac).append(rec);
    }
    usbRec.insert(usb::record::kChildren, children);
    return out;
}

Message decodeMessage(QByteArrayView line)
{
    Message m;
    // A blank or whitespace-only line returns the Message as default-constructed, without error
    // text.
    if (line.trimmed().isEmpty())
        return m;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &error);
    // Valid JSON that is not an object, such as an array, leaves the parse error at NoError, hence
    // the second message.
    if (!doc.isObject()) {
        m.kind = Message::Kind::Malformed;
        m.error = error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not a JSON object");
        return m;
    }
    m.object = doc.object();
    const QString op = m.object.value(QStringLiteral("op")).toString();
    if (op == QLatin1String("reply")) {
        m.kind = Message::Kind::Reply;
        m.req = m.object.value(QStringLiteral("req"));
    } else if (op == QLatin1String("hid_input")) {
        // With AbortOnBase64DecodingErrors, any invalid character fails the whole decode instead
        // of being skipped.
        const auto decoded = QByteArray::fromBase64Encoding(
            m.object.value(QStringLiteral("data")).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            m.kind = Message::Kind::Malformed;
            m.error = QStringLiteral("report data is not Base64");
            return m;
        }
        m.kind = Message::Kind::Input;
        m.node = m.object.value(QStringLiteral("node")).toString();
        m.data = *decoded;
    } else if (op == QLatin1String("attach")) {
        m.kind = Message::Kind::Attach;
        m.device = m.object.value(QStringLiteral("device")).toObject();
        m.id = m.device.value(QStringLiteral("id")).toString();
    } else if (op == QLatin1String("detach")) {
        m.kind = Message::Kind::Detach;
        m.id = m.object.value(QStringLiteral("id")).toString();
    } else if (op == QLatin1String("welcome")) {
        m.kind = Message::Kind::Welcome;
        m.version = m.object.value(QStringLiteral("version"));
        // Devices without an id are dropped here, so handleWelcome never stores one.
        for (const QJsonValue &v : m.object.value(QStringLiteral("devices")).toArray()) {
            const QJsonObject d = v.toObject();
            if (!d.value(QStringLiteral("id")).toString().isEmpty())
                m.devices.append(d);
        }
    } else if (m.object.contains(QStringLiteral("req"))) {
        m.kind = Message::Kind::UnknownRequest;
        m.req = m.object.value(QStringLiteral("req"));
    } else {
        m.kind = Message::Kind::Ignored;
    }
    return m;
}

QJsonObject usbDeviceFactsFromDescription(const QJsonObject &device)
{
    QJsonObject facts;
    const QJsonValue speed = device.value(QStringLiteral("speed"));
    // Here the speed must be a JSON number, not text as in sysfs.
    if (speed.isDouble() && speed.toDouble() > 0)
        facts.insert(QStringLiteral("speed_mbps"), speed.toDouble());
    const QString manufacturer = device.value(QStringLiteral("manufacturer")).toString();
    if (!manufacturer.isEmpty())
        facts.insert(QStringLiteral("manufacturer"), manufacturer);
    // A missing or non-integer value becomes -1, which the range check rejects.
    const int cls = device.value(QStringLiteral("class")).toInt(-1);
    if (cls >= 0 && cls <= 0xff)
        facts.insert(QStringLiteral("class_code"), cls);
    const QString rev = device.value(QStringLiteral("rev")).toString();
    if (!rev.isEmpty())
        facts.insert(QStringLiteral("bcd_device"), rev.toLower());
    const int power = device.value(QStringLiteral("max_power")).toInt(-1);
    // Zero mA is kept, and only a missing or negative value is left out.
    if (power >= 0)
        facts.insert(QStringLiteral("max_power_ma"), power);
    insertPortChainFacts(device.value(QStringLiteral("port_chain")).toString(), facts);
    // "usb2-port2" is port 2 of hub usb2.
    QString hub = device.value(QStringLiteral("hub")).toString();
    // "usb2-port2" has "-port" at index 4, so the hub becomes "usb2". A name without "-port", or
    // one that starts with it, is used whole.
    const qsizetype port = hub.lastIndexOf(QLatin1String("-port"));
    if (port > 0)
        hub.truncate(port);
    if (!hub.isEmpty())
        facts.insert(QStringLiteral("parent_hub"), hub);
    return facts;
}

} // namespace usb::vbus

#pragma once
// Interface records of the virtual bus: a DEVICE description of the emulator becomes the same
// records the real backend builds from sysfs.

#include "usb/backend.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace usb::vbus {

// "<id>/<node>", the address of one node on the bus.
QString nodePath(const QString &deviceId, const QString &node);
// The USB device's own path: "vbus:<controller>/<port_chain>".
QString devicePath(const QJsonObject &device);
// Records of one DEVICE description; nodes of kinds other than hid, uvc and uac are not
// interfaces of this layer and are left out.
PlatformDevice platformDeviceFromDescription(const QJsonObject &device);
// Backend::usbDeviceFacts of a DEVICE description: speed, the hub, port and depth from the
// port chain, and the optional "manufacturer", "class" (bDeviceClass), "rev" (bcdDevice) and
// "max_power" (mA) keys.
QJsonObject usbDeviceFactsFromDescription(const QJsonObject &device);

// One line the emulator sent, decoded. Only the fields of its kind are set.
struct Message {
    enum class Kind {
        Empty,          // a blank line
        Malformed,      // not a JSON object; error says why
        Reply,          // req, object
        Input,          // node, data (a report that is not valid Base64 is Malformed)
        Attach,         // device (id may be empty: such a device is ignored)
        Detach,         // id
        Welcome,        // version, devices (entries without an id are left out)
        UnknownRequest, // req: an op this side does not know, that wants an answer
        Ignored,        // an unknown event
    };
    Kind kind = Kind::Empty;
    QJsonObject object;
    QJsonValue req;
    QString node;
    QByteArray data;
    QString id;
    QJsonObject device;
    QList<QJsonObject> devices;
    QJsonValue version;
    QString error;
};
Message decodeMessage(QByteArrayView line);

} // namespace usb::vbus

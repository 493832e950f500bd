// Lines the virtual backend receives from the emulator: every line is decoded as the backend
// decodes it, and every device it would attach becomes interface records.

#include "fuzzcommon.h"
#include "usb/os/virtual/vbusrecords.h"

#include <QJsonArray>

using usb::vbus::Message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = bytesOf(data, size);
    for (const QByteArray &line : bytes.split('\n')) {
        const Message m = usb::vbus::decodeMessage(line);
        switch (m.kind) {
        case Message::Kind::Empty:
            FUZZ_CHECK(line.trimmed().isEmpty());
            break;
        case Message::Kind::Malformed:
            FUZZ_CHECK(!m.error.isEmpty());
            break;
        case Message::Kind::Input:
            FUZZ_CHECK(QByteArray::fromBase64(m.object.value(QLatin1String("data")).toString().toLatin1()) == m.data);
            break;
        case Message::Kind::Attach:
        case Message::Kind::Welcome: {
            QList<QJsonObject> devices = m.devices;
            if (m.kind == Message::Kind::Attach)
                devices = {m.device};
            for (const QJsonObject &d : devices) {
                const usb::PlatformDevice p = usb::vbus::platformDeviceFromDescription(d);
                // One child path per named node; only hid, uvc and uac nodes become records.
                const qsizetype children = p.usb.value(QLatin1String("children")).toArray().size();
                FUZZ_CHECK(p.hid.size() + p.uvc.size() + p.uac.size() <= children);
                FUZZ_CHECK(p.usb.value(QLatin1String("path")).toString().startsWith(QLatin1String("vbus:")));
            }
            break;
        }
        case Message::Kind::Reply:
        case Message::Kind::UnknownRequest:
            FUZZ_CHECK(m.object.contains(QLatin1String("req")) == !m.req.isUndefined());
            break;
        case Message::Kind::Detach:
        case Message::Kind::Ignored:
            break;
        }
    }
    return 0;
}

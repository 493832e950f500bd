// What the USB diagnostics read from outside: a DEVICE description from the virtual bus
// (JSON off a socket) and the attribute files of a USB device in sysfs. Both must give facts
// of the documented kinds and ranges, or none, whatever the bytes.
//
// First byte even: the rest is a DEVICE description. Odd: the rest, split at newlines, fills
// speed, manufacturer, bDeviceClass, bcdDevice, bMaxPower and devpath.

#include "fuzzcommon.h"

#include "usb/interfacerecord.h"
#include "usb/os/linux/sysfsinfo.h"
#include "usb/os/virtual/vbusrecords.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

void checkFacts(const QJsonObject &facts)
{
    static const QStringList keys{"speed_mbps", "manufacturer", "class_code", "bcd_device",
                                  "parent_hub", "port_number", "depth", "max_power_ma"};
    for (auto it = facts.constBegin(); it != facts.constEnd(); ++it)
        FUZZ_CHECK(keys.contains(it.key()));
    if (facts.contains("class_code"))
        FUZZ_CHECK(facts.value("class_code").toInt() >= 0 && facts.value("class_code").toInt() <= 0xff);
    if (facts.contains("depth"))
        FUZZ_CHECK(facts.value("depth").toInt() >= 0 && facts.contains("port_number"));
    if (facts.contains("port_number"))
        FUZZ_CHECK(facts.value("port_number").toInt() >= 0 && facts.value("port_number").toInt() <= 255);
    if (facts.contains("max_power_ma"))
        FUZZ_CHECK(facts.value("max_power_ma").toInt() >= 0);
    if (facts.contains("speed_mbps"))
        FUZZ_CHECK(facts.value("speed_mbps").toDouble() > 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    if (data[0] % 2 == 0) {
        const QJsonObject device = QJsonDocument::fromJson(rest).object();
        const usb::PlatformDevice records = usb::vbus::platformDeviceFromDescription(device);
        FUZZ_CHECK(records.usb.value("path").toString().startsWith("vbus:"));
        checkFacts(usb::vbus::usbDeviceFactsFromDescription(device));
        return 0;
    }
    static QTemporaryDir dir;
    static const char *const names[] = {"speed", "manufacturer", "bDeviceClass", "bcdDevice", "bMaxPower", "devpath"};
    const QList<QByteArray> values = rest.split('\n');
    for (size_t i = 0; i < std::size(names); ++i) {
        QFile f(dir.filePath(QLatin1String(names[i])));
        if (qsizetype(i) < values.size()) {
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.write(values.at(qsizetype(i)));
        } else {
            f.remove();
        }
    }
    checkFacts(usb::lnx::usbDeviceFactsFromSysfs(dir.path()));
    return 0;
}

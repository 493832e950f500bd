#pragma once
// DEVICE descriptions (the virtual bus's format) for the fixtures and benchmarks.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace fake {

// Interface nodes of a description.
inline QJsonObject hidNode(const QJsonArray &usagePages, const QString &node = QStringLiteral("hid0"))
{
    return {{"node", node}, {"kind", "hid"}, {"usage_pages", usagePages}};
}
inline QJsonObject uvcNode(const QString &name, const QString &node = QStringLiteral("video0"))
{
    return {{"node", node}, {"kind", "uvc"}, {"name", name}};
}
inline QJsonObject uacNode(const QString &name, const QString &node = QStringLiteral("audio0"))
{
    return {{"node", node}, {"kind", "uac"}, {"name", name}};
}

// One USB device on the bus. Empty product, serial and companion hub are left out, as a
// device without those strings would be described.
struct DeviceSpec {
    QString id;
    QString pid;
    QString serial;
    QString portChain;
    QJsonArray interfaces;
    QString hub;
    QString companion;
    QString product;
    QString vid = QStringLiteral("3f5b");
    int speed = 5000;
};

inline QJsonObject device(const DeviceSpec &d)
{
    QJsonObject o{{"id", d.id},           {"vid", d.vid}, {"pid", d.pid}, {"controller", "pci-0000:00:14.0"},
                  {"port_chain", d.portChain}, {"hub", d.hub}, {"speed", d.speed}, {"interfaces", d.interfaces}};
    if (!d.serial.isEmpty())
        o.insert("serial", d.serial);
    if (!d.product.isEmpty())
        o.insert("product", d.product);
    if (!d.companion.isEmpty())
        o.insert("companion_hub", d.companion);
    return o;
}

// A Lumo camera: one HID node with the camera's two usage pages and one video node.
inline QJsonObject camera(const QString &id, const QString &pid, const QString &serial, const QString &portChain,
                          const QString &hub = {}, const QString &companion = {})
{
    return device({.id = id, .pid = pid, .serial = serial, .portChain = portChain,
                   .interfaces = {hidNode({0xFF00, 0xFF01}), uvcNode("Cam")}, .hub = hub, .companion = companion,
                   .product = "Zorvi Lumo Camera"});
}

// The audio function of a Sonra bar: one HID node with the bar's usage pages and one audio node.
inline QJsonObject barAudio(const QString &id, const QString &pid, const QString &serial, const QString &portChain,
                            const QString &hub = {}, const QString &companion = {})
{
    return device({.id = id, .pid = pid, .serial = serial, .portChain = portChain,
                   .interfaces = {hidNode({0xFF00, 0xFF02, 0xFFAA}), uacNode("Bar")}, .hub = hub,
                   .companion = companion, .product = "Zorvi Sonra Audio", .speed = 480});
}

} // namespace fake

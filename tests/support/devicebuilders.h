#pragma once
// DEVICE descriptions (the virtual bus's format) for the fixtures.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace fake {

// A Lumo camera: one HID node with the camera's two usage pages and one video node.
inline QJsonObject camera(const QString &id, const QString &pid, const QString &serial, const QString &portChain,
                          const QString &hub = {}, const QString &companion = {})
{
    return QJsonObject{{"id", id}, {"vid", "3f5b"}, {"pid", pid}, {"product", "Zorvi Lumo Camera"},
                       {"serial", serial}, {"controller", "pci-0000:00:14.0"}, {"port_chain", portChain},
                       {"hub", hub}, {"companion_hub", companion}, {"speed", 5000},
                       {"interfaces", QJsonArray{QJsonObject{{"node", "hid0"}, {"kind", "hid"},
                                                              {"usage_pages", QJsonArray{0xFF00, 0xFF01}}},
                                                 QJsonObject{{"node", "video0"}, {"kind", "uvc"}, {"name", "Cam"}}}}};
}

// The audio function of a Sonra bar: one HID node with the bar's usage pages and one audio node.
inline QJsonObject barAudio(const QString &id, const QString &pid, const QString &serial, const QString &portChain,
                            const QString &hub = {}, const QString &companion = {})
{
    return QJsonObject{{"id", id}, {"vid", "3f5b"}, {"pid", pid}, {"product", "Zorvi Sonra Audio"},
                       {"serial", serial}, {"controller", "pci-0000:00:14.0"}, {"port_chain", portChain},
                       {"hub", hub}, {"companion_hub", companion}, {"speed", 480},
                       {"interfaces", QJsonArray{QJsonObject{{"node", "hid0"}, {"kind", "hid"},
                                                              {"usage_pages", QJsonArray{0xFF00, 0xFF02, 0xFFAA}}},
                                                 QJsonObject{{"node", "audio0"}, {"kind", "uac"}, {"name", "Bar"}}}}};
}

} // namespace fake

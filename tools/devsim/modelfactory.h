#pragma once
// Creates the device model a scene entry or a control "plug" asks for.
//
// "model": "camera"  a Lumo camera or the camera half of a bar (recovery PIDs included)
//          anything else is offered to the bar models (tools/devsim/bar) when they are built:
//          "sonra-t1", "sonra-t2-audio", "sonra-t3-audio".
// Without "model" the PID decides: camera PIDs make a "camera", 4060 a "sonra-t1", the T2 and
// T3 audio PIDs their bar models.

#include <QJsonObject>
#include <QString>

class DeviceModel;
class QObject;

namespace devsim {
// The entry with "model" filled in.
QJsonObject normalizedEntry(const QJsonObject &entry);
// nullptr with *error when no model knows the entry.
DeviceModel *createDeviceModel(const QJsonObject &entry, QObject *parent, QString *error);
} // namespace devsim

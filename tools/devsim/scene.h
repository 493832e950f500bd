#pragma once
// A scene: the devices on the bus at start and a timeline of control steps.
//
// {
//   "name": "default",
//   "devices": [ { DEVICE fields, "model", model options, "plugged": true }, ... ],
//   "timeline": [ { "t": 1500, "op": "unplug", "id": "cam1" },
//                 { "t": 3000, "op": "plug", "id": "cam1" },
//                 { "t": 4000, "op": "fault", "id": "cam1", "kind": "drop_ack", "count": 2 } ]
// }
// Timeline steps are control requests with a time "t" in ms from the scene start (scaled by
// ZVX_TIME_FACTOR). "plugged": false declares a device that a later "plug" brings in.

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class BusServer;

class Scene : public QObject {
    Q_OBJECT
public:
    explicit Scene(QObject *parent = nullptr) : QObject(parent) {}

    // A file path, or a scene name looked up in the installed scene folder next to the
    // executable (../share/zvx-devsim/scenes) and then among the built-in scenes.
    static QString resolve(const QString &nameOrPath);

    bool load(const QString &nameOrPath, QString *error);
    bool loadJson(const QByteArray &json, QString *error);
    QString name() const { return m_name; }
    const QJsonArray &devices() const { return m_devices; }
    const QJsonArray &timeline() const { return m_timeline; }

    // Puts the devices on the bus (a device that no model knows is skipped with a warning)
    // and starts the timeline.
    void start(BusServer *server);

signals:
    void stepDone(int index, bool ok);
    void finished();

private:
    QString m_name;
    QJsonArray m_devices;
    QJsonArray m_timeline;
    int m_pending = 0;
};

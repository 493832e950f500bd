#pragma once
// The emulator's side of the virtual USB bus: a local socket server speaking the bus's
// line-delimited JSON. It owns the device models, routes host requests to them, turns their
// signals into events and runs the generic faults (disconnect_after, refuse_open) itself.

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class DeviceModel;
class QLocalServer;
class QLocalSocket;
class QTimer;

class BusServer : public QObject {
    Q_OBJECT
public:
    explicit BusServer(QObject *parent = nullptr);
    ~BusServer() override;

    bool listen(const QString &path, QString *error);
    void setTrace(bool on) { m_trace = on; }
    bool trace() const { return m_trace; }
    // Emit idle() when the last host has gone, once at least one host has said hello.
    void setExitWhenIdle(bool on) { m_exitWhenIdle = on; }

    // Creates the model of a scene entry; attaches it at once when attach is true.
    bool addDevice(const QJsonObject &entry, bool attach, QString *error);
    // One control request (plug, unplug, fault, set, state, trace, devices): used by control
    // clients and by the scene timeline. Fills the reply's extra fields.
    bool control(const QJsonObject &request, QJsonObject *reply, QString *error);

    QStringList attachedIds() const;
    DeviceModel *model(const QString &id) const;

signals:
    void idle();
    void attached(const QString &id);
    void detached(const QString &id);

private:
    struct Client {
        QLocalSocket *socket = nullptr;
        QByteArray buffer;
        QString role; // empty until hello
        QHash<QString, int> open; // "<id>/<node>" -> open count
    };
    struct Device {
        DeviceModel *model = nullptr;
        QJsonObject description;
        bool attached = false;
        QTimer *restartTimer = nullptr;
        // Generic faults.
        qint64 disconnectReports = -1;
        qint64 disconnectBytes = -1;
        int reattachMs = -1;
        int refuseOpen = 0; // > 0: refuse that many opens; < 0: refuse every open
        // >= 0: writes still answered before every further write goes unanswered (the
        // device stops taking reports, as a stalled endpoint does); -1: off.
        qint64 holdWritesAfter = -1;
        qint64 heldWrites = 0; // writes left unanswered by a stall, for tests to wait on
        // DFU: a bootloader knows the runtime device it stands in for; a runtime device
        // knows the companions (its camera half) that left the bus with it.
        QString dfuOf;
        QStringList dfuCompanions;
        int dfuEnterMs = 1500;
        int dfuApplyMs = 4000;
        // One-shot DFU faults, used up by the next DFU round.
        bool dfuNeverEnter = false;
        bool dfuNeverBack = false;
        qint64 dfuTransferErrorAt = -1;
        int dfuTransferErrorCount = -1; // -1: every download of that round fails
        qint64 dfuStallAt = -1;
    };

    void onNewConnection();
    void onReadyRead(Client *client);
    void onDisconnected(Client *client);
    void handleMessage(Client *client, const QByteArray &line);
    void handleRequest(Client *client, const QString &op, const QJsonObject &msg, QJsonObject *reply, QString *error,
                       bool *ok);

    void send(Client *client, const QByteArray &line);
    void broadcast(const QJsonObject &event);
    static QByteArray encode(const QJsonObject &obj);

    bool attach(const QString &id, QString *error);
    bool detach(const QString &id, QString *error);
    void closeNodesOf(const QString &id);
    void connectModel(const QString &id, DeviceModel *model);
    void onModelInput(const QString &id, const QString &node, const QByteArray &data);
    void onModelRestart(const QString &id, int delayMs);
    void countReport(const QString &id, int bytes);
    void runLater(std::function<void()> fn);
    void traceReport(const char *direction, const QString &path, const QByteArray &data) const;

    // DFU: the runtime device leaves for its bootloader, the bootloader leaves with an image.
    void onDfuRequested(const QString &id);
    void enterBootloader(const QString &id);
    void onBootloaderLeft(const QString &bootId, const QByteArray &image, bool complete);
    void removeDevice(const QString &id);
    // The one attached DFU device a dfu_download/dfu_reset names; refuses to guess.
    Device *resolveDfu(const QJsonObject &msg, QString *error);

    // Splits "<id>/<node>"; checks that the device is attached and the node has that kind.
    Device *resolveNode(const QString &path, const QString &kind, QString *node, QString *error);

    QLocalServer *m_server = nullptr;
    QList<Client *> m_clients;
    QHash<QString, Device> m_devices;
    QStringList m_order; // ids in the order they were added
    bool m_trace = false;
    bool m_exitWhenIdle = false;
    bool m_hadHost = false;
    int m_writeDepth = 0;
    bool m_noReply = false; // the request just handled stays unanswered (a stalled device)
    QList<std::function<void()>> m_deferred;
};

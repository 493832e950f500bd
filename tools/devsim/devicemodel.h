#pragma once
// One emulated physical USB device. The bus server owns the models, routes host requests to
// them and turns their signals into bus events. Cameras and bars implement it; each speaks its
// device's real HID protocol with its own small codec (this tool links no protocol code of
// the program, so the two sides check each other).

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class DeviceModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DeviceModel() override = default;

    // The DEVICE description of the virtual bus (id, vid, pid, product, serial, controller,
    // port_chain, hub, companion_hub, speed, interfaces). Stable across restarts.
    virtual QJsonObject describe() const = 0;

    // The host opened or closed one node ("hid0"...); a model may keep per-open state.
    virtual void hidOpened(const QString &node) { Q_UNUSED(node); }
    virtual void hidClosed(const QString &node) { Q_UNUSED(node); }
    // One output report written by the host, report-ID byte first. Answers go out through
    // hidInput(), never before the write's reply. Return false with *error to fail the write.
    virtual bool hidWrite(const QString &node, const QByteArray &report, QString *error) = 0;

    // UVC controls by V4L2 name. query fills value/min/max/step/default; false = unsupported.
    virtual bool uvcQuery(const QString &node, const QString &control, QJsonObject &reply)
    {
        Q_UNUSED(node); Q_UNUSED(control); Q_UNUSED(reply);
        return false;
    }
    virtual bool uvcSet(const QString &node, const QString &control, int value, QString *error)
    {
        Q_UNUSED(node); Q_UNUSED(control); Q_UNUSED(value);
        *error = QStringLiteral("not supported");
        return false;
    }

    // Model-specific faults (drop_ack, nack, corrupt_crc, stall_progress...). Faults handled by
    // the bus itself (disconnect_after, refuse_open) never reach the model.
    virtual bool armFault(const QString &kind, const QJsonObject &options, QString *error)
    {
        Q_UNUSED(kind); Q_UNUSED(options);
        *error = QStringLiteral("unknown fault");
        return false;
    }

    // The model's state for the control role's "state" request.
    virtual QJsonObject state() const = 0;

    // DFU download side (a device in its DFU bootloader). Chunks come in order from offset 0;
    // *received is the byte count so far.
    virtual bool dfuDownload(qint64 offset, const QByteArray &chunk, bool last, qint64 *received, QString *error)
    {
        Q_UNUSED(offset); Q_UNUSED(chunk); Q_UNUSED(last); Q_UNUSED(received);
        *error = QStringLiteral("not in DFU mode");
        return false;
    }
    virtual bool dfuReset(QString *error)
    {
        *error = QStringLiteral("not in DFU mode");
        return false;
    }
    // The runtime device got a whole image through its bootloader: it runs it after the reboot.
    virtual void dfuApplied(const QByteArray &image) { Q_UNUSED(image); }
    // Unplugged (by a control request or a disconnect fault): the device lost power, and
    // whatever it was doing ends; it boots afresh when plugged back.
    virtual void powerLost() {}

signals:
    // One input report for the host on a node, report-ID byte first.
    void hidInput(const QString &node, const QByteArray &data);
    // The device restarts: detach now, attach again after delayMs with the same description.
    void restartRequested(int delayMs);
    // The device was asked to enter its DFU bootloader (the bus takes it from there).
    void dfuRequested();
    // A bootloader was reset by the host: it leaves the bus with what it received.
    void dfuLeft(const QByteArray &image, bool complete);
};

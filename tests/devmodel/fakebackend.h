/*
 * Implements usb::Backend entirely in memory from JSON device descriptions in the virtual bus's
 * format. enumerate and hidCollections walk the same `devices` list: each description becomes a
 * platform device, and each usage page of each HID interface becomes one collection keyed by the
 * interface's node path. hidOpen and uvcOpen return handles that keep a raw pointer back to the
 * backend, so the backend has to outlive them. A HID write is logged in `written` and passed to
 * `responder`, whose replies wait on that handle until read. UVC handles query and change entries
 * in the `uvc` table that setControl fills, and `mutex` guards the shared lists and tables.
 */
#pragma once
// A platform backend made of DEVICE descriptions (the virtual bus's format) held in memory:
// HID nodes answer through a responder function, UVC nodes keep a control table.

#include "usb/backend.h"
#include "usb/os/virtual/vbusrecords.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>

#include <functional>
#include <memory>

// Nothing here checks that an opened path belongs to a described device; the data a handle sees
// comes only from `responder` and `uvc`.
class FakeBackend : public usb::Backend {
public:
    // Answers one written report with zero or more input reports.
    using Responder = std::function<QList<QByteArray>(const QString &path, const QByteArray &report)>;

    // One UVC control as the fake holds it: the reported state plus whether writes are accepted.
    struct Control {
        usb::UvcControl c;
        bool settable = true;
        // When set, a written value is stored as adjust(value) instead of the value itself; when
        // empty, it is stored unchanged.
        std::function<int(int)> adjust; // what the camera makes of a written value
    };

    // Read by both enumerate and hidCollections, so both views stay consistent while the list is
    // edited under `mutex`.
    QList<QJsonObject> devices;
    // Called under `mutex` on every HID write; left empty, writes succeed and nothing ever becomes
    // readable.
    Responder responder;
    QHash<QString, QHash<QString, Control>> uvc; // path -> control name -> control
    // Every report written through any HID handle, in write order, so tests can inspect the bytes
    // sent.
    QList<QByteArray> written;
    // Mutable so the lock can be taken through const access as well.
    mutable QMutex mutex;

    QString name() const override { return QStringLiteral("fake"); }

    // The argument is ignored: every description is returned, whatever filter the caller passes.
    QList<usb::PlatformDevice> enumerate(const QStringList &) override
    {
        QMutexLocker l(&mutex);
        QList<usb::PlatformDevice> out;
        for (const auto &d : devices)
            out << usb::vbus::platformDeviceFromDescription(d);
        return out;
    }

    // A HID interface listing two usage pages gives two collections with the same path;
    // fakeCamera's interface, with pages 0xFF00 and 0xFF01, yields two entries for its hid0 node.
    QList<usb::HidCollection> hidCollections() override
    {
        QMutexLocker l(&mutex);
        QList<usb::HidCollection> out;
        for (const auto &d : devices)
            for (const auto &v : d.value("interfaces").toArray()) {
                const QJsonObject itf = v.toObject();
                // UVC and UAC interfaces carry no usage pages here, so they add nothing.
                if (itf.value("kind").toString() != "hid")
                    continue;
                for (const auto &p : itf.value("usage_pages").toArray())
                    out.append({usb::vbus::nodePath(d.value("id").toString(), itf.value("node").toString()),
                                quint16(p.toInt())});
            }
        return out;
    }

    class Hid : public usb::HidHandle {
    public:
        Hid(FakeBackend *b, QString p) : backend(b), path(std::move(p)) {}
        // Always reports the full length as written; replies are appended to this handle's own
        // queue, not to a shared one.
        int write(const std::uint8_t *data, std::size_t length) override
        {
            const QByteArray report(reinterpret_cast<const char *>(data), qsizetype(length));
            QMutexLocker l(&backend->mutex);
            backend->written << report;
            if (backend->responder)
                pending += backend->responder(path, report);
            return int(length);
        }
        // The timeout is ignored: with nothing queued it returns 0 at once instead of waiting.
        int read(std::uint8_t *buffer, std::size_t length, int) override
        {
            if (pending.isEmpty())
                return 0;
            const QByteArray r = pending.takeFirst();
            // A reply longer than the buffer is cut, and the rest is lost: a 64-byte reply read
            // into 16 bytes yields 16, the other 48 are dropped with the report.
            const int n = int(qMin<std::size_t>(length, std::size_t(r.size())));
            memcpy(buffer, r.constData(), size_t(n));
            return n;
        }
        QString identity() const override { return path; }
        FakeBackend *backend;
        QString path;
        QList<QByteArray> pending;
    };

    // Any path opens, including one no description mentions.
    std::unique_ptr<usb::HidHandle> hidOpen(const QString &path) override
    {
        return std::make_unique<Hid>(this, path);
    }

    class Uvc : public usb::UvcHandle {
    public:
        Uvc(FakeBackend *b, QString p) : backend(b), path(std::move(p)) {}
        bool query(const QString &control, usb::UvcControl &out) override
        {
            QMutexLocker l(&backend->mutex);
            // operator[] creates an empty table for an unknown path, so the lookup below fails
            // without an error.
            auto &table = backend->uvc[path];
            if (!table.contains(control))
                return false;
            out = table[control].c;
            return true;
        }
        bool set(const QString &control, int value) override
        {
            QMutexLocker l(&backend->mutex);
            auto &table = backend->uvc[path];
            // A control that was never set up and one marked not settable are refused alike, with
            // the stored value untouched.
            if (!table.contains(control) || !table[control].settable)
                return false;
            // With an adjust that rounds to steps of 10, writing 5005 stores 5010 and marks the
            // value present.
            table[control].c.value = table[control].adjust ? table[control].adjust(value) : value;
            table[control].c.hasValue = true;
            return true;
        }
        FakeBackend *backend;
        QString path;
    };

    std::unique_ptr<usb::UvcHandle> uvcOpen(const QString &path) override
    {
        return std::make_unique<Uvc>(this, path);
    }

    // No hot-plug events are produced; the device list changes only when a test edits `devices`.
    void startMonitoring() override {}

    // Replaces the whole control: settable goes back to true, any adjust function is dropped, and
    // the default is set to min.
    void setControl(const QString &path, const QString &name, int value, int min, int max, int step)
    {
        Control c;
        c.c.hasValue = true;
        c.c.value = value;
        c.c.hasRange = true;
        c.c.min = min;
        c.c.max = max;
        c.c.step = step;
        c.c.hasDefault = true;
        c.c.defaultValue = min;
        QMutexLocker l(&mutex);
        uvc[path][name] = c;
    }
};

// DEVICE descriptions for the fixtures.
inline QJsonObject fakeCamera(const QString &id, const QString &pid, const QString &serial, const QString &portChain,
                              const QString &hub = {}, const QString &companion = {})
{
    // A camera description: vendor 3f5b, speed 5000, a HID node with two vendor usage pages and a
    // UVC video node.
    return QJsonObject{{"id", id}, {"vid", "3f5b"}, {"pid", pid}, {"product", "Zorvi Lumo Camera"},
                       {"serial", serial}, {"controller", "pci-0000:00:14.0"}, {"port_chain", portChain},
                       {"hub", hub}, {"companion_hub", companion}, {"speed", 5000},
                       {"interfaces", QJsonArray{QJsonObject{{"node", "hid0"}, {"kind", "hid"},
                                                              {"usage_pages", QJsonArray{0xFF00, 0xFF01}}},
                                                 QJsonObject{{"node", "video0"}, {"kind", "uvc"}, {"name", "Cam"}}}}};
}

// An audio bar description: speed 480, a HID node with three usage pages and a UAC node instead of
// video.
inline QJsonObject fakeBarAudio(const QString &id, const QString &pid, const QString &serial, const QString &portChain,
                                const QString &hub = {}, const QString &companion = {})
{
    return QJsonObject{{"id", id}, {"vid", "3f5b"}, {"pid", pid}, {"product", "Zorvi Sonra Audio"},
                       {"serial", serial}, {"controller", "pci-0000:00:14.0"}, {"port_chain", portChain},
                       {"hub", hub}, {"companion_hub", companion}, {"speed", 480},
                       {"interfaces", QJsonArray{QJsonObject{{"node", "hid0"}, {"kind", "hid"},
                                                              {"usage_pages", QJsonArray{0xFF00, 0xFF02, 0xFFAA}}},
                                                 QJsonObject{{"node", "audio0"}, {"kind", "uac"}, {"name", "Bar"}}}}};
}

/*
 * An in-memory usb::Backend that tests fill by hand through its public devices, collections, hid
 * and uvc members. enumerate() filters devices by vendor id. hidOpen() and uvcOpen() hand out
 * handles that hold the same node object the test holds through a shared_ptr. Writes made through
 * a handle therefore land in the node the test inspects, and input the test queues there is what
 * reads return. The enumerations and opens counters let tests count calls, and fireChanged() emits
 * changed only when a test asks.
 */
#pragma once
// A backend fixture implementing the platform seam in memory.

#include "usb/backend.h"

#include <QHash>
#include <QMap>
#include <QSet>

#include <deque>
#include <memory>

namespace fake {

// Shared state of one fake HID node: what was written, what is to be read, how it fails.
struct HidNode {
    // This is copied into each handle when it is opened, so changing it later affects only handles
    // opened afterwards.
    QString identity = QStringLiteral("dev|serial");
    bool openable = true;
    int failWrites = 0; // the next N writes fail
    std::deque<QByteArray> input;
    QList<QByteArray> written;
    int opens = 0;
};

class HidHandle final : public usb::HidHandle {
public:
    HidHandle(std::shared_ptr<HidNode> node, QString identity) : m_node(std::move(node)), m_identity(std::move(identity)) {}
    // Each failing write uses up one of failWrites and returns -1 without recording anything.
    // Later writes are appended whole to written.
    int write(const std::uint8_t *data, std::size_t length) override
    {
        if (m_node->failWrites > 0) {
            --m_node->failWrites;
            return -1;
        }
        m_node->written.append(QByteArray(reinterpret_cast<const char *>(data), qsizetype(length)));
        return int(length);
    }
    // Each call takes exactly one queued report. If the buffer is shorter, the rest of that report
    // is lost. An empty queue returns 0 at once; the timeout is ignored.
    int read(std::uint8_t *buffer, std::size_t length, int) override
    {
        if (m_node->input.empty())
            return 0;
        const QByteArray r = m_node->input.front();
        m_node->input.pop_front();
        const auto n = std::min(length, std::size_t(r.size()));
        memcpy(buffer, r.constData(), n);
        return int(n);
    }
    QString identity() const override { return m_identity; }

private:
    std::shared_ptr<HidNode> m_node;
    QString m_identity;
};

struct UvcNode {
    QMap<QString, usb::UvcControl> controls;
    QStringList setLog; // "name=value" in call order
};

class UvcHandle final : public usb::UvcHandle {
public:
    explicit UvcHandle(std::shared_ptr<UvcNode> node) : m_node(std::move(node)) {}
    // An unknown control is a failure and leaves out untouched.
    bool query(const QString &control, usb::UvcControl &out) override
    {
        if (!m_node->controls.contains(control))
            return false;
        out = m_node->controls.value(control);
        return true;
    }
    // Only successful sets change the value and reach setLog, so refused and unknown controls
    // leave both as they were.
    bool set(const QString &control, int value) override
    {
        if (!m_node->controls.contains(control))
            return false;
        // As V4L2 does: the temperature is refused while automatic white balance is on.
        if (control == QLatin1String("white_balance_temperature")
            && m_node->controls.value(QStringLiteral("white_balance_automatic")).value == 1)
            return false;
        m_node->controls[control].value = value;
        m_node->setLog.append(control + QLatin1Char('=') + QString::number(value));
        return true;
    }

private:
    std::shared_ptr<UvcNode> m_node;
};

class Backend final : public usb::Backend {
public:
    QString name() const override { return QStringLiteral("fake"); }
    // An empty vids list returns every device. Otherwise the vid string in the device's usb map
    // must match exactly. Every call counts, even when nothing is returned.
    QList<usb::PlatformDevice> enumerate(const QStringList &vids) override
    {
        ++enumerations;
        QList<usb::PlatformDevice> out;
        for (const auto &d : devices)
            if (vids.isEmpty() || vids.contains(d.usb.value(QStringLiteral("vid")).toString()))
                out.append(d);
        return out;
    }
    QList<usb::HidCollection> hidCollections() override { return collections; }
    // Returns null for an unknown path or a node marked unopenable. opens counts only successful
    // opens.
    std::unique_ptr<usb::HidHandle> hidOpen(const QString &path) override
    {
        auto it = hid.find(path);
        if (it == hid.end() || !(*it)->openable)
            return nullptr;
        ++(*it)->opens;
        return std::make_unique<HidHandle>(*it, (*it)->identity);
    }
    std::unique_ptr<usb::UvcHandle> uvcOpen(const QString &path) override
    {
        auto it = uvc.find(path);
        if (it == uvc.end())
            return nullptr;
        return std::make_unique<UvcHandle>(*it);
    }
    // Only records the request; changed is emitted solely through fireChanged().
    void startMonitoring() override { monitoring = true; }
    void fireChanged() { emit changed(); }

    QList<usb::PlatformDevice> devices;
    QList<usb::HidCollection> collections;
    QHash<QString, std::shared_ptr<HidNode>> hid;
    QHash<QString, std::shared_ptr<UvcNode>> uvc;
    bool monitoring = false;
    int enumerations = 0;
};

} // namespace fake

#pragma once
// The platform seam in memory. Devices are given either as platform records (devices,
// collections: what the monitor and the HID cache see) or as DEVICE descriptions in the virtual
// bus's format (descriptions: records, collections and openable nodes derived from them).
// HID nodes keep what was written and what is to be read; a responder answers written reports.
// UVC nodes keep a control table. Shared state is guarded by one mutex, for device workers.

#include "usb/backend.h"
#include "usb/os/virtual/vbusrecords.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QSet>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>

namespace fake {

// One HID node: what was written, what is to be read, how it fails.
struct HidNode {
    QString identity = QStringLiteral("dev|serial");
    bool openable = true;
    int failWrites = 0; // the next N writes fail
    int failReads = 0;  // the next N reads fail (an error, not a timeout)
    std::deque<QByteArray> input;
    QList<QByteArray> written;
    int opens = 0;
};

// One UVC node: controls by V4L2 name; a control in readOnly refuses writes.
struct UvcNode {
    QMap<QString, usb::UvcControl> controls;
    QSet<QString> readOnly;
    QStringList setLog; // "name=value" in call order
    QHash<QString, std::function<int(int)>> adjust; // what the camera makes of a written value
};

class Backend;

class HidHandle final : public usb::HidHandle {
public:
    HidHandle(Backend *backend, QString path, std::shared_ptr<HidNode> node);
    int write(const std::uint8_t *data, std::size_t length) override;
    int read(std::uint8_t *buffer, std::size_t length, int timeoutMs) override;
    QString identity() const override { return m_node->identity; }

private:
    Backend *m_backend;
    QString m_path;
    std::shared_ptr<HidNode> m_node;
    QList<QByteArray> m_answers; // the responder's answers to this handle's writes
};

class UvcHandle final : public usb::UvcHandle {
public:
    UvcHandle(Backend *backend, std::shared_ptr<UvcNode> node) : m_backend(backend), m_node(std::move(node)) {}
    bool query(const QString &control, usb::UvcControl &out) override;
    bool set(const QString &control, int value) override;

private:
    Backend *m_backend;
    std::shared_ptr<UvcNode> m_node;
};

class Backend final : public usb::Backend {
public:
    // Answers one written report with zero or more input reports.
    using Responder = std::function<QList<QByteArray>(const QString &path, const QByteArray &report)>;

    QString name() const override { return QStringLiteral("fake"); }

    QList<usb::PlatformDevice> enumerate(const QStringList &vids) override
    {
        QMutexLocker l(&mutex);
        ++enumerations;
        QList<usb::PlatformDevice> out;
        for (const auto &d : devices)
            if (vids.isEmpty() || vids.contains(d.usb.value(QStringLiteral("vid")).toString()))
                out.append(d);
        for (const auto &d : descriptions)
            out << usb::vbus::platformDeviceFromDescription(d);
        return out;
    }

    QList<usb::HidCollection> hidCollections() override
    {
        QMutexLocker l(&mutex);
        QList<usb::HidCollection> out = collections;
        for (const auto &d : descriptions)
            for (const auto &v : d.value(QStringLiteral("interfaces")).toArray()) {
                const QJsonObject itf = v.toObject();
                if (itf.value(QStringLiteral("kind")).toString() != QLatin1String("hid"))
                    continue;
                for (const auto &p : itf.value(QStringLiteral("usage_pages")).toArray())
                    out.append({nodePath(d, itf), quint16(p.toInt())});
            }
        return out;
    }

    std::unique_ptr<usb::HidHandle> hidOpen(const QString &path) override
    {
        QMutexLocker l(&mutex);
        std::shared_ptr<HidNode> node = hid.value(path);
        if (!node && (anyNodeOpens || describes(path, "hid"))) {
            node = std::make_shared<HidNode>();
            node->identity = path;
            hid.insert(path, node);
        }
        if (!node || !node->openable)
            return nullptr;
        ++node->opens;
        return std::make_unique<HidHandle>(this, path, node);
    }

    std::unique_ptr<usb::UvcHandle> uvcOpen(const QString &path) override
    {
        QMutexLocker l(&mutex);
        std::shared_ptr<UvcNode> node = uvc.value(path);
        if (!node && (anyNodeOpens || describes(path, "uvc"))) {
            node = std::make_shared<UvcNode>();
            uvc.insert(path, node);
        }
        if (!node)
            return nullptr;
        return std::make_unique<UvcHandle>(this, node);
    }

    void startMonitoring() override { monitoring = true; }
    void fireChanged() { emit changed(); }

    // The UVC node at path, created when missing.
    std::shared_ptr<UvcNode> uvcNode(const QString &path)
    {
        QMutexLocker l(&mutex);
        auto &node = uvc[path];
        if (!node)
            node = std::make_shared<UvcNode>();
        return node;
    }

    // A control with a value, a range and its minimum as the default.
    void setControl(const QString &path, const QString &control, int value, int min, int max, int step)
    {
        usb::UvcControl c;
        c.hasValue = true;
        c.value = value;
        c.hasRange = true;
        c.min = min;
        c.max = max;
        c.step = step;
        c.hasDefault = true;
        c.defaultValue = min;
        const auto node = uvcNode(path);
        QMutexLocker l(&mutex);
        node->controls[control] = c;
    }

    // The current value of a control (-1 when there is none).
    int controlValue(const QString &path, const QString &control)
    {
        const auto node = uvcNode(path);
        QMutexLocker l(&mutex);
        return node->controls.contains(control) ? node->controls.value(control).value : -1;
    }

    QList<usb::PlatformDevice> devices;
    QList<QJsonObject> descriptions;
    QList<usb::HidCollection> collections;
    QHash<QString, std::shared_ptr<HidNode>> hid;
    QHash<QString, std::shared_ptr<UvcNode>> uvc;
    Responder responder;
    QList<QByteArray> written; // every report written to any node, in order
    // Paths neither configured nor described open as fresh nodes (for interface records made
    // up by hand); otherwise they fail to open.
    bool anyNodeOpens = false;
    bool monitoring = false;
    int enumerations = 0;
    QMutex mutex;

private:
    static QString nodePath(const QJsonObject &description, const QJsonObject &itf)
    {
        return usb::vbus::nodePath(description.value(QStringLiteral("id")).toString(),
                                   itf.value(QStringLiteral("node")).toString());
    }

    bool describes(const QString &path, const char *kind) const
    {
        for (const auto &d : descriptions)
            for (const auto &v : d.value(QStringLiteral("interfaces")).toArray()) {
                const QJsonObject itf = v.toObject();
                if (itf.value(QStringLiteral("kind")).toString() == QLatin1String(kind) && nodePath(d, itf) == path)
                    return true;
            }
        return false;
    }
};

inline HidHandle::HidHandle(Backend *backend, QString path, std::shared_ptr<HidNode> node)
    : m_backend(backend), m_path(std::move(path)), m_node(std::move(node))
{
}

inline int HidHandle::write(const std::uint8_t *data, std::size_t length)
{
    const QByteArray report(reinterpret_cast<const char *>(data), qsizetype(length));
    Backend::Responder responder;
    {
        QMutexLocker l(&m_backend->mutex);
        if (m_node->failWrites > 0) {
            --m_node->failWrites;
            return -1;
        }
        m_node->written.append(report);
        m_backend->written.append(report);
        responder = m_backend->responder;
    }
    if (responder)
        m_answers += responder(m_path, report);
    return int(length);
}

inline int HidHandle::read(std::uint8_t *buffer, std::size_t length, int)
{
    QByteArray r;
    if (!m_answers.isEmpty()) {
        r = m_answers.takeFirst();
    } else {
        QMutexLocker l(&m_backend->mutex);
        if (m_node->failReads > 0) {
            --m_node->failReads;
            return -1;
        }
        if (m_node->input.empty())
            return 0;
        r = m_node->input.front();
        m_node->input.pop_front();
    }
    const auto n = std::min(length, std::size_t(r.size()));
    std::memcpy(buffer, r.constData(), n);
    return int(n);
}

inline bool UvcHandle::query(const QString &control, usb::UvcControl &out)
{
    QMutexLocker l(&m_backend->mutex);
    if (!m_node->controls.contains(control))
        return false;
    out = m_node->controls.value(control);
    return true;
}

inline bool UvcHandle::set(const QString &control, int value)
{
    QMutexLocker l(&m_backend->mutex);
    if (!m_node->controls.contains(control) || m_node->readOnly.contains(control))
        return false;
    // As V4L2 does: the temperature is refused while automatic white balance is on.
    if (control == QLatin1String("white_balance_temperature")
        && m_node->controls.value(QStringLiteral("white_balance_automatic")).value == 1)
        return false;
    const auto adjusted = m_node->adjust.constFind(control);
    m_node->controls[control].value = adjusted != m_node->adjust.cend() ? (*adjusted)(value) : value;
    m_node->controls[control].hasValue = true;
    m_node->setLog.append(control + QLatin1Char('=') + QString::number(value));
    return true;
}

} // namespace fake

#pragma once
// The platform the device code runs on. The application creates one, real or virtual, and
// lends its backend to the device controller; it must outlive every object it was lent to.

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace usb {
class Backend;
}

namespace zmd {

class Platform {
public:
    // The virtual USB bus at vbusPath when it is non-empty, else the real devices.
    explicit Platform(const QString &vbusPath);
    ~Platform();
    Platform(const Platform &) = delete;
    Platform &operator=(const Platform &) = delete;

    usb::Backend &backend() const { return *m_backend; }
    // Whether the platform can be reached at all (the virtual bus answered).
    bool isAvailable() const;
    // Why not, when the backend says more than that (a bus served by another user).
    QString unavailableReason() const;
    // The interface records one enumeration reports, as [{"type", "record"}]: a diagnostic
    // of the backend in use.
    QJsonArray dumpInterfaces(const QStringList &vids, const QStringList &pids) const;

private:
    std::unique_ptr<usb::Backend> m_backend;
};

} // namespace zmd

#pragma once
// Keeps the machine from suspending while a firmware update runs: a logind "sleep" inhibitor
// lock taken over D-Bus and held as a file descriptor until release() or destruction. Without
// logind (no system bus, no login1 service) it does nothing and says so at debug level.
// The request is asynchronous: the GUI thread never waits for the bus.

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

class SleepInhibitor : public QObject {
    Q_OBJECT
public:
    explicit SleepInhibitor(QObject *parent = nullptr);
    ~SleepInhibitor() override;

    void acquire(const QString &why);
    void release();
    bool isHeld() const { return m_fd.isValid(); }

signals:
    // The lock is held (true) or could not be taken (false, with logind's or the bus's reason).
    void acquired(bool held, QString reason);

private:
    QDBusUnixFileDescriptor m_fd;
    bool m_wanted = false;
};

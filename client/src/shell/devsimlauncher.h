#pragma once
// --simulate: runs the device emulator (zvx-devsim, beside the executable or in libexec/zvx) with its default
// scene (or the one --scene names) on a private socket for as long as the program runs, and points the virtual
// bus at it.

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class QTemporaryDir;

class DevsimLauncher : public QObject {
    Q_OBJECT
public:
    explicit DevsimLauncher(QObject *parent = nullptr);
    ~DevsimLauncher() override; // stops the emulator

    // With --simulate and no bus given (--vbus, ZVX_VBUS): starts the emulator and sets
    // appOptions().vbusPath. Returns the running launcher (owned by parent) or nullptr; when the
    // emulator was asked for and could not start, *error says why.
    static DevsimLauncher *startIfRequested(QObject *parent, QString *error = nullptr);

    // Starts program on a socket in a private runtime folder and waits (bounded) until the
    // socket accepts connections.
    bool start(const QString &program, const QString &scene, QString *error);
    // Names of the scenes installed beside the emulator program.
    static QStringList sceneNames(const QString &program);
    void stop();
    QString socketPath() const { return m_socketPath; }
    bool isRunning() const;

private:
    QProcess *m_process = nullptr;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_socketPath;
};

/*
 * Starts the emulator process on a socket in a private temporary directory, waits for the socket
 * file, connects and exchanges hello and welcome before start() reports success. Requests are
 * one-line JSON messages, each numbered with a rising req, and waitFor() reads replies off the
 * same socket. plug, unplug, fault and state are thin wrappers over request(). stop() runs from
 * the destructor, so a test need not call it. The free functions build the DEVICE descriptions
 * that plug() sends.
 */
#pragma once
// Runs the device emulator for one test and talks to it in the control role.

#include "support/devicebuilders.h"
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <QJsonArray>

#include <optional>

class Emulator {
public:
    ~Emulator() { stop(); }

    // args: more emulator arguments, e.g. {"--scene", "fleet"}.
    bool start(const QStringList &args = {})
    {
        // The socket lives inside m_dir, so it is deleted with the Emulator.
        m_socketPath = m_dir.path() + QStringLiteral("/vbus.sock");
        const QString bin = qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/zvx-devsim");
        if (!QFileInfo::exists(bin)) {
            qWarning() << "emulator not built:" << bin;
            return false;
        }
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.setStandardOutputFile(QProcess::nullDevice());
        m_proc.start(bin, QStringList{QStringLiteral("--socket"), m_socketPath} + args);
        // Generous bounds: an instrumented emulator on a loaded machine starts slowly.
        if (!m_proc.waitForStarted(20000))
            return false;
        QElapsedTimer t;
        t.start();
        // Ends early if the process exits. If the socket never appears, connectToServer fails and
        // start() returns false.
        while (!QFileInfo::exists(m_socketPath) && t.elapsed() < 20000 && m_proc.state() == QProcess::Running)
            QTest::qWait(10);
        m_control.connectToServer(m_socketPath);
        if (!m_control.waitForConnected(20000))
            return false;
        send(QJsonObject{{"op", "hello"}, {"role", "control"}, {"version", 1}});
        // Any message read before the welcome is dropped, because waitFor consumes every line it
        // reads.
        return waitFor([](const QJsonObject &m) { return m.value("op").toString() == "welcome"; }).has_value();
    }

    void stop()
    {
        // The socket is dropped first, so a waitFor still running sees the disconnect and returns
        // at once.
        m_control.abort();
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.terminate();
            // Three seconds to exit on SIGTERM, then SIGKILL with one more second. Calling stop()
            // a second time does nothing, since the process is no longer running.
            if (!m_proc.waitForFinished(3000)) {
                m_proc.kill();
                m_proc.waitForFinished(1000);
            }
        }
    }

    QString socketPath() const { return m_socketPath; }
    bool isRunning() const { return m_proc.state() == QProcess::Running; }

    QJsonObject request(QJsonObject msg)
    {
        // Numbers start at 1 and rise with each request, so a late reply to an earlier request
        // never matches this one.
        const int req = ++m_req;
        msg.insert("req", req);
        send(msg);
        // Lines that are not this reply, such as events, are read and discarded.
        const auto reply = waitFor([req](const QJsonObject &m) {
            return m.value("op").toString() == "reply" && m.value("req").toInt() == req;
        });
        // On timeout or disconnect the caller gets a failed reply, so ok() warns "no reply" and
        // returns false.
        return reply.value_or(QJsonObject{{"ok", false}, {"error", "no reply"}});
    }

    // The id is taken from the description, so the description must carry one.
    bool plug(const QJsonObject &device) { return ok(request({{"op", "plug"}, {"id", device.value("id")}, {"device", device}})); }
    // Sends only the id, with no description.
    bool plugBack(const QString &id) { return ok(request({{"op", "plug"}, {"id", id}})); }
    bool unplug(const QString &id) { return ok(request({{"op", "unplug"}, {"id", id}})); }
    // op, id and kind are inserted last, so they replace any keys of the same name in options.
    bool fault(const QString &id, const QString &kind, QJsonObject options = {})
    {
        options.insert("op", "fault");
        options.insert("id", id);
        options.insert("kind", kind);
        return ok(request(options));
    }
    // Empty when the request failed or the reply carries no state object.
    QJsonObject state(const QString &id) { return request({{"op", "state"}, {"id", id}}).value("state").toObject(); }

private:
    static bool ok(const QJsonObject &reply)
    {
        if (!reply.value("ok").toBool())
            qWarning() << "emulator refused:" << reply.value("error").toString();
        return reply.value("ok").toBool();
    }

    void send(const QJsonObject &msg)
    {
        // Compact JSON has no newlines inside it, so each message is exactly one line. That is the
        // framing canReadLine relies on.
        m_control.write(QJsonDocument(msg).toJson(QJsonDocument::Compact) + '\n');
        m_control.flush();
    }

    // Returns the first complete line that pred accepts. A line that is not a JSON object reaches
    // pred as an empty object.
    template <class Pred>
    std::optional<QJsonObject> waitFor(Pred pred, int timeoutMs = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            while (m_control.canReadLine()) {
                const QJsonObject m = QJsonDocument::fromJson(m_control.readLine()).object();
                if (pred(m))
                    return m;
            }
            // Checked after buffered lines are drained, so a reply that arrived before the
            // disconnect is still returned.
            if (m_control.state() != QLocalSocket::ConnectedState)
                return std::nullopt; // stopped or gone: no reply will come
            // Waits up to 50 ms per round. When nothing arrives, events are processed so the
            // test's own objects keep running.
            if (!m_control.waitForReadyRead(50))
                QCoreApplication::processEvents();
        }
        return std::nullopt;
    }

    QTemporaryDir m_dir;
    QString m_socketPath;
    QProcess m_proc;
    QLocalSocket m_control;
    int m_req = 0;
};

// DEVICE descriptions of the products the tests plug.
inline QJsonObject cameraDevice(const QString &id, const QString &pid, const QString &serial, const QString &portChain,
                                const QString &hub = {}, const QString &companion = {})
{
    // The hub and companion keys are always present, empty by default. serial is left out entirely
    // when it is empty. For example, cameraDevice("c1", pid, "", chain) has no "serial" key.
    QJsonObject d{{"model", "camera"}, {"id", id}, {"vid", "3f5b"}, {"pid", pid}, {"controller", "pci-0000:00:14.0"},
                  {"port_chain", portChain}, {"hub", hub}, {"companion_hub", companion}, {"speed", 5000}};
    if (!serial.isEmpty())
        d.insert("serial", serial);
    return d;
}

// The audio half of a bar: enumerates with its HID and audio functions (no settings protocol).
inline QJsonObject barAudioDevice(const QString &id, const QString &pid, const QString &serial,
                                  const QString &portChain, const QString &hub = {}, const QString &companion = {})
{
    // Starts from the camera description, then replaces product and speed and adds interfaces: one
    // HID node with three usage pages and one audio node.
    QJsonObject d = cameraDevice(id, pid, serial, portChain, hub, companion);
    d.insert("product", "Zorvi Sonra Audio");
    d.insert("speed", 480);
    d.insert("interfaces", QJsonArray{fake::hidNode({0xFF00, 0xFF02, 0xFFAA}), fake::uacNode("Sonra Audio")});
    return d;
}

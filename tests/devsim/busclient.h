/*
 * Lets tests drive the emulator's bus as blocking clients. BusClient writes each message as one
 * line of compact JSON. It parses incoming lines into a pending queue and a full log. request tags
 * a message with a fresh req number and waits for the reply carrying it, while take and event pull
 * any queued or later message that matches. connectTo must come first, since it sends the hello
 * and keeps the welcome. Emulator starts the emulator binary with its socket in a temporary
 * directory, returns once that socket accepts a connection, and stops the process when destroyed.
 */
#pragma once
// A blocking client of the virtual bus for tests and benchmarks: one request at a time,
// events kept in arrival order until a test takes them.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <optional>

class BusClient {
public:
    // Without a role no hello is sent, so the server sees a client that has not introduced itself.
    // With a role, the welcome must arrive within the same timeout used for the connection, or
    // false is returned.
    bool connectTo(const QString &path, const QString &role = QStringLiteral("host"), int timeoutMs = 3000)
    {
        m_socket.connectToServer(path);
        if (!m_socket.waitForConnected(timeoutMs))
            return false;
        if (role.isEmpty())
            return true;
        send(QJsonObject{{"op", "hello"}, {"role", role}, {"version", 1}});
        const auto w = take([](const QJsonObject &m) { return m.value("op") == "welcome"; }, timeoutMs);
        if (!w)
            return false;
        welcome = *w;
        return true;
    }

    void send(const QJsonObject &msg)
    {
        // Each message is exactly one line: Compact keeps the JSON free of line breaks, so the
        // appended newline is its only terminator.
        m_socket.write(QJsonDocument(msg).toJson(QJsonDocument::Compact) + '\n');
        m_socket.flush();
    }

    // Sends a request and waits for its reply; an empty object on timeout.
    QJsonObject request(QJsonObject msg, int timeoutMs = 3000)
    {
        // Numbers start at 1 and grow per client, so a late reply to an earlier request that timed
        // out cannot be taken for this one's.
        const int req = m_nextReq++;
        msg.insert("req", req);
        send(msg);
        return take([req](const QJsonObject &m) { return m.value("op") == "reply" && m.value("req").toInt() == req; },
                    timeoutMs)
            .value_or(QJsonObject());
    }

    // The first message (old or new) matching pred, removed from the queue.
    std::optional<QJsonObject> take(const std::function<bool(const QJsonObject &)> &pred, int timeoutMs = 3000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            for (int i = 0; i < m_pending.size(); ++i)
                if (pred(m_pending.at(i)))
                    return m_pending.takeAt(i);
            // The queue is rescanned after every read, so a match already waiting returns at once.
            // Each wait is at least 1 ms, because a 0 timeout would not wait and a negative one
            // waits forever. A read that brings nothing within the remaining time ends the search
            // with nullopt.
            if (deadline.hasExpired() || !readSome(int(qMax<qint64>(1, deadline.remainingTime()))))
                return std::nullopt;
        }
    }

    std::optional<QJsonObject> event(const QString &op, int timeoutMs = 3000)
    {
        return take([op](const QJsonObject &m) { return m.value("op") == op; }, timeoutMs);
    }

    // Reads whatever arrives within ms.
    void drain(int ms)
    {
        const QDeadlineTimer deadline(ms);
        // Each readSome waits for the rest of the deadline, so the loop ends either when the
        // deadline expires or when a wait brings nothing.
        while (!deadline.hasExpired() && readSome(int(qMax<qint64>(1, deadline.remainingTime()))))
            ;
    }

    // Tests may edit the queue directly, as the test helper write does to drop stale input
    // reports; the log is unaffected.
    QList<QJsonObject> &pending() { return m_pending; }
    QList<QJsonObject> log; // every message in arrival order
    // Empty until connectTo receives a welcome.
    QJsonObject welcome;
    QLocalSocket &socket() { return m_socket; }

private:
    bool readSome(int timeoutMs)
    {
        // Bytes the socket has already buffered are read without waiting.
        if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(timeoutMs))
            return false;
        m_buffer.append(m_socket.readAll());
        qsizetype start = 0;
        // Only complete lines are parsed. With "{A}\n{B" buffered, one message is queued and "{B"
        // stays for the next read. A line that is not a JSON object becomes an empty object, which
        // is still queued and logged.
        for (qsizetype end; (end = m_buffer.indexOf('\n', start)) >= 0; start = end + 1) {
            const QJsonObject m = QJsonDocument::fromJson(m_buffer.mid(start, end - start)).object();
            m_pending.append(m);
            log.append(m);
        }
        // Drops the parsed lines in one step and keeps the unfinished tail at the front of the
        // buffer.
        m_buffer.remove(0, start);
        return true;
    }

    QLocalSocket m_socket;
    QByteArray m_buffer;
    QList<QJsonObject> m_pending;
    int m_nextReq = 1;
};

// One zvx-devsim process on a private socket.
class Emulator {
public:
    ~Emulator() { stop(); }

    // When ZVX_BINARY_DIR is unset, the path begins at /bin.
    static QString program() { return qEnvironmentVariable("ZVX_BINARY_DIR") + QStringLiteral("/bin/zvx-devsim"); }

    // scene: JSON text written to a file and passed with --scene (none when empty).
    bool start(const QByteArray &scene = {}, const QStringList &extra = {}, const QString &timeFactor = "0.05")
    {
        // The temporary directory holds both the socket and the scene file and is removed together
        // with the Emulator.
        if (!m_dir.isValid())
            return false;
        socketPath = m_dir.filePath("bus.sock");
        QStringList args{"--socket", socketPath};
        if (!scene.isEmpty()) {
            QFile f(m_dir.filePath("scene.json"));
            if (!f.open(QIODevice::WriteOnly) || f.write(scene) != scene.size())
                return false;
            f.close();
            args << "--scene" << f.fileName();
        }
        args << extra;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The time factor goes through the environment, not the arguments. Tests pass 0.05 to run
        // fast or 5 to stretch a timeline.
        env.insert("ZVX_TIME_FACTOR", timeFactor);
        process.setProcessEnvironment(env);
        process.start(program(), args);
        // Generous: an instrumented emulator on a loaded machine starts slowly.
        if (!process.waitForStarted(20000))
            return false;
        const QDeadlineTimer deadline(20000);
        // A started process is not yet listening. The loop therefore probes the socket roughly
        // every 60 ms (a 50 ms connect plus a 10 ms sleep) until a connection succeeds, and gives
        // up if the process exits or 20 s pass.
        while (!deadline.hasExpired() && process.state() == QProcess::Running) {
            QLocalSocket probe;
            probe.connectToServer(socketPath);
            if (probe.waitForConnected(50))
                return true;
            QThread::msleep(10);
        }
        return false;
    }

    void stop()
    {
        // Asks politely first and kills after 3 s. Both waits keep the destructor from leaving a
        // running child behind.
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(3000)) {
                process.kill();
                process.waitForFinished(3000);
            }
        }
    }

    QProcess process;
    QString socketPath;

private:
    QTemporaryDir m_dir;
};

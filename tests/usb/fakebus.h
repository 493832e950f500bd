/*
 * The bus object lives on its own thread, and every change a test makes runs through call(), which
 * blocks until the bus thread has run it. The wire format is one compact JSON object per line.
 * onRead() answers hello with a welcome carrying the devices given at construction. Every other
 * request is logged for requests() and ops() and answered with a reply carrying the same req. HID
 * open counts in m_open decide whether echoes and test input are sent. Stored UVC fields in m_uvc
 * answer queries. m_requests is the one member read from other threads, guarded by m_mutex.
 */
#pragma once
// A minimal emulator side of the virtual USB bus, served on its own thread: it welcomes one
// host, plugs and unplugs DEVICE descriptions, answers HID and UVC requests and can drop the
// connection. Drive it with call(), which runs a function on the bus thread and waits.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class FakeBus : public QObject {
    Q_OBJECT
public:
    // The object moves to the bus thread before that thread starts. The server is then created
    // inside call(), so it gets the bus thread and this object as its parent. removeServer clears
    // any stale socket file at the path so listen() can bind.
    explicit FakeBus(const QString &path, const QJsonArray &devices) : m_path(path), m_devices(devices)
    {
        moveToThread(&m_thread);
        // QThread's join happens inside Qt, out of thread checkers' sight: this pair states it.
        connect(&m_thread, &QThread::finished, this, [this] { m_threadDone.store(true, std::memory_order_release); },
                Qt::DirectConnection);
        m_thread.start();
        call([this] {
            m_server = new QLocalServer(this);
            QLocalServer::removeServer(m_path);
            m_server->listen(m_path);
            connect(m_server, &QLocalServer::newConnection, this, &FakeBus::onConnection);
        });
    }
    // The socket and server are deleted on the bus thread they belong to, before the thread is
    // asked to quit and joined.
    ~FakeBus() override
    {
        call([this] {
            delete m_client;
            delete m_server;
        });
        m_thread.quit();
        m_thread.wait();
        (void)m_threadDone.load(std::memory_order_acquire);
    }

    // Hands f over through a queue guarded by std primitives rather than a blocking queued
    // call: Qt's hand-over synchronises inside Qt, where thread checkers cannot see it.
    void call(const std::function<void()> &f)
    {
        // The job captures these caller-stack locals by reference. That is sound only because
        // call() does not return until done is set. Calling call() from the bus thread itself
        // would wait forever, since runJobs could never run.
        std::mutex doneMutex;
        std::condition_variable doneCv;
        bool done = false;
        {
            std::lock_guard lock(m_jobsMutex);
            m_jobs.push_back([&] {
                f();
                std::lock_guard g(doneMutex);
                done = true;
                doneCv.notify_all();
            });
        }
        // A by-name queued invocation, so runJobs must stay Q_INVOKABLE.
        QMetaObject::invokeMethod(this, "runJobs", Qt::QueuedConnection);
        std::unique_lock lock(doneMutex);
        doneCv.wait(lock, [&] { return done; });
    }

    void attach(const QJsonObject &dev)
    {
        // send() drops the message when no client is connected. The device is also not added to
        // m_devices, so a later hello does not list it.
        call([=, this] { send({{"op", "attach"}, {"device", dev}}); });
    }
    void detach(const QString &id)
    {
        call([=, this] {
            // Open counts for every node under "id/" are forgotten, so input for a detached device
            // is no longer forwarded.
            m_open.removeIf([&](QMap<QString, int>::iterator it) { return it.key().startsWith(id + "/"); });
            send({{"op", "detach"}, {"id", id}});
        });
    }
    // An input report, sent only while the host has the node open (as the emulator does).
    void input(const QString &node, const QByteArray &data)
    {
        call([=, this] {
            // Input for a node the host has not opened is silently dropped.
            if (m_open.value(node) > 0)
                send({{"op", "hid_input"}, {"node", node}, {"data", QString::fromLatin1(data.toBase64())}});
        });
    }
    void drop()
    {
        call([this] {
            if (m_client)
                m_client->abort();
        });
    }
    void setUvc(const QString &node, const QString &ctrl, const QJsonObject &fields)
    {
        // Fields are stored under "node|ctrl" and replace any earlier ones for that control.
        call([=, this] { m_uvc[node + "|" + ctrl] = fields; });
    }
    QList<QJsonObject> requests() const
    {
        QMutexLocker lock(&m_mutex);
        return m_requests;
    }
    QStringList ops() const
    {
        QStringList out;
        // Each entry is "op node"; requests without a node leave a trailing space.
        for (const auto &r : requests())
            out << r.value("op").toString() + " " + r.value("node").toString();
        return out;
    }

    // When true, each accepted write is sent back as input on the same node, but only while the
    // host has that node open.
    bool echoWrites = true;
    // Writes after this many accepted ones are refused (ok:false); -1: none is.
    int acceptWrites = -1;

private:
    // Drains the queue until it is empty. Each job is popped under the lock but run outside it, so
    // a caller can queue more work while a job runs.
    Q_INVOKABLE void runJobs()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(m_jobsMutex);
                if (m_jobs.empty())
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    void onConnection()
    {
        // Only the newest connection is served: send() writes to m_client alone.
        m_client = m_server->nextPendingConnection();
        connect(m_client, &QLocalSocket::readyRead, this, &FakeBus::onRead);
    }

    void onRead()
    {
        // Only complete lines are handled; a partial line waits for the next readyRead.
        while (m_client && m_client->canReadLine()) {
            const QJsonObject msg = QJsonDocument::fromJson(m_client->readLine()).object();
            const QString op = msg.value("op").toString();
            // hello is answered but not logged, so requests() shows only what the host asked after
            // the handshake.
            if (op == "hello") {
                send({{"op", "welcome"}, {"version", 1}, {"devices", m_devices}});
                continue;
            }
            {
                QMutexLocker lock(&m_mutex);
                m_requests.append(msg);
            }
            const QString node = msg.value("node").toString();
            QJsonObject reply{{"op", "reply"}, {"req", msg.value("req")}, {"ok", true}};
            if (op == "hid_open") {
                ++m_open[node];
            } else if (op == "hid_close") {
                // One close removes the node outright, whatever number of opens preceded it.
                m_open.remove(node);
            } else if (op == "hid_write") {
                const QByteArray data = QByteArray::fromBase64(msg.value("data").toString().toLatin1());
                // A refused write is neither counted nor echoed.
                if (acceptWrites == 0) {
                    send({{"op", "reply"}, {"req", msg.value("req")}, {"ok", false}, {"error", "endpoint stalled"}});
                    continue;
                }
                if (acceptWrites > 0)
                    --acceptWrites;
                reply.insert("written", int(data.size()));
                send(reply);
                if (echoWrites && m_open.value(node) > 0)
                    send({{"op", "hid_input"}, {"node", node}, {"data", msg.value("data")}});
                continue;
            } else if (op == "uvc_query") {
                // An unknown control still answers ok:true, only without any fields.
                const QJsonObject fields = m_uvc.value(node + "|" + msg.value("ctrl").toString());
                for (auto it = fields.begin(); it != fields.end(); ++it)
                    reply.insert(it.key(), it.value());
            } else if (op == "uvc_set") {
                // Creates the entry if the control was never set up, keeping any other stored
                // fields.
                m_uvc[node + "|" + msg.value("ctrl").toString()].insert("value", msg.value("value"));
            } else {
                reply = {{"op", "reply"}, {"req", msg.value("req")}, {"ok", false}, {"error", "unknown op"}};
            }
            send(reply);
        }
    }

    void send(const QJsonObject &msg)
    {
        if (!m_client)
            return;
        m_client->write(QJsonDocument(msg).toJson(QJsonDocument::Compact) + "\n");
        m_client->flush();
    }

    QThread m_thread;
    std::atomic<bool> m_threadDone{false};
    std::mutex m_jobsMutex;
    std::deque<std::function<void()>> m_jobs;
    QString m_path;
    QJsonArray m_devices;
    QLocalServer *m_server = nullptr;
    QLocalSocket *m_client = nullptr;
    QMap<QString, int> m_open;
    QMap<QString, QJsonObject> m_uvc;
    mutable QMutex m_mutex;
    QList<QJsonObject> m_requests;
};

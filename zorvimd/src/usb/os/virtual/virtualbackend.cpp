/*
 * Implements the USB backend over a Unix stream socket to a bus emulator that exchanges
 * newline-terminated JSON lines. The constructor starts one socket thread, which connects, sends
 * hello and then handles each received line. Welcome brings the session up with the first device
 * list, attach and detach edit the device list, hid_input fills the report queues of open handles,
 * and replies complete waiting requests. Caller threads write their own requests under
 * m_writeMutex, then sleep on m_cv until the socket thread stores the reply, the session is lost
 * or a deadline passes. HID and UVC handles hold a raw pointer to the backend and route every call
 * through it, so the backend must outlive them.
 */
#include "usb/os/virtual/virtualbackend.h"
#include "usb/interfacerecord.h"

#include "usb/os/virtual/vbusrecords.h"
#include "zorvimd/common.h"
#include "zorvimd/logging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace usb {
namespace {

using namespace std::chrono_literals;

// Bounded waits: a peer that stops answering must not hang a worker.
constexpr auto kConnectTimeout = 5000ms;
// Measured from the moment the request is registered in send, not from when its line is written.
constexpr auto kRequestTimeout = 5000ms;
// hidraw keeps at most this many unread input reports per open handle.
constexpr std::size_t kMaxQueuedReports = 64;
// A line longer than this is not a protocol message.
constexpr qsizetype kMaxLineBytes = 64 * 1024 * 1024;

// Input reports of one open handle.
struct ReportQueue {
    // Oldest report first. handleInput drops the front once more than kMaxQueuedReports are
    // waiting.
    std::deque<QByteArray> reports;
    // Also set by hidRelease. Once the queue is dead, hidRead still drains what is left and then
    // returns -1.
    bool dead = false; // node closed (unplug, lost bus)
};

struct NodeState {
    // Counts the handles the emulator has been told about. hid_open is sent only on 0→1 and
    // hid_close only on 1→0.
    int openCount = 0;
    // Each open handle has its own queue, and every input report is copied into all of them.
    std::vector<std::shared_ptr<ReportQueue>> queues;
};

struct Pending {
    // Set together with reply by handleReply under m_mutex, before m_cv is notified.
    bool done = false;
    QJsonObject reply;
};

// A request on its way: sent (or not) and waiting for its reply.
struct InFlight {
    // Stays 0 and pending stays null when the session was not up at send time.
    int id = 0;
    std::shared_ptr<Pending> pending;
    std::chrono::steady_clock::time_point deadline;
    QString op;
    QString error; // set when it never left: the reply to give
};

struct AttachedDevice {
    QString id;
    QString vid;
    // Device id, '|' and serial: id "d1" with serial "S9" gives "d1|S9", and with no serial "d1|".
    QString identity;
    QJsonObject description;
    PlatformDevice records;
};

class VirtualBackend;

class VirtualHidHandle final : public HidHandle {
public:
    VirtualHidHandle(VirtualBackend *backend, QString node, QString identity, std::shared_ptr<ReportQueue> queue)
        : m_backend(backend), m_node(std::move(node)), m_identity(std::move(identity)), m_queue(std::move(queue))
    {
    }
    ~VirtualHidHandle() override;
    int write(const std::uint8_t *data, std::size_t length) override;
    int writeReports(const QList<QByteArray> &reports) override;
    int read(std::uint8_t *buffer, std::size_t length, int timeoutMs) override;
    QString identity() const override { return m_identity; }

private:
    VirtualBackend *m_backend;
    QString m_node;
    QString m_identity;
    std::shared_ptr<ReportQueue> m_queue;
};

class VirtualUvcHandle final : public UvcHandle {
public:
    VirtualUvcHandle(VirtualBackend *backend, QString node) : m_backend(backend), m_node(std::move(node)) {}
    bool query(const QString &control, UvcControl &out) override;
    bool set(const QString &control, int value) override;

private:
    VirtualBackend *m_backend;
    QString m_node;
};

class VirtualBackend final : public Backend {
public:
    explicit VirtualBackend(const QString &path) : m_path(path)
    {
        // If the wake pipe cannot be made, no thread starts and the session is Lost at once, so
        // every wait returns immediately.
        if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_wake[0] = m_wake[1] = -1;
            qCWarning(lcEnm) << "Virtual USB bus: cannot create wake pipe:" << strerror(errno);
            m_session = Session::Lost;
            return;
        }
        // The thread starts in the body, so every member, including those declared after m_thread,
        // is already constructed.
        m_thread = std::thread([this] { run(); });
    }

    ~VirtualBackend() override
    {
        if (m_thread.joinable()) {
            const char c = 'q';
            // One byte on the wake pipe makes run's poll see fds[1] and leave its loop, which lets
            // join return.
            [[maybe_unused]] const auto n = ::write(m_wake[1], &c, 1);
            m_thread.join();
        }
        for (int fd : m_wake)
            if (fd >= 0)
                ::close(fd);
    }

    QString name() const override { return QStringLiteral("virtual"); }

    QJsonObject usbDeviceFacts(const QJsonObject &usbRecord) override
    {
        const QString path = usbRecord.value(usb::record::kPath).toString();
        // This does not wait for the session. An unknown path yields an empty object.
        std::unique_lock lock(m_mutex);
        for (const AttachedDevice &dev : m_devices)
            if (dev.records.usb.value(usb::record::kPath).toString() == path)
                return vbus::usbDeviceFactsFromDescription(dev.description);
        return {};
    }

    bool isAvailable() override
    {
        std::unique_lock lock(m_mutex);
        // Without this wait, a call made right after construction would see an empty device list
        // before the welcome arrives.
        waitForSession(lock);
        return m_session == Session::Up;
    }

    QString unavailableReason() override
    {
        std::unique_lock lock(m_mutex);
        waitForSession(lock);
        // Only set when the peer-uid check in connectSocket refuses the socket, and empty
        // otherwise.
        return m_refusal;
    }

    QList<PlatformDevice> enumerate(const QStringList &vids) override
    {
        std::unique_lock lock(m_mutex);
        waitForSession(lock);
        QList<PlatformDevice> out;
        out.reserve(qsizetype(m_devices.size()));
        for (const AttachedDevice &dev : m_devices) {
            // An empty filter means every device. Stored VIDs are lowercase, so the filter must be
            // lowercase too.
            if (vids.isEmpty() || vids.contains(dev.vid))
                out.append(dev.records);
        }
        return out;
    }

    QList<HidCollection> hidCollections() override
    {
        std::unique_lock lock(m_mutex);
        waitForSession(lock);
        QList<HidCollection> out;
        for (const AttachedDevice &dev : m_devices) {
            for (const QJsonValue &v : dev.description.value(QStringLiteral("interfaces")).toArray()) {
                const QJsonObject itf = v.toObject();
                if (itf.value(QStringLiteral("kind")).toString() != QLatin1String("hid"))
                    continue;
                const QString path = vbus::nodePath(dev.id, itf.value(QStringLiteral("node")).toString());
                // Each usage page becomes its own collection with the same path. The page number
                // is cut to 16 bits.
                for (const QJsonValue &page : itf.value(QStringLiteral("usage_pages")).toArray())
                    out.append({path, quint16(page.toInt())});
            }
        }
        return out;
    }

    std::unique_ptr<HidHandle> hidOpen(const QString &path) override
    {
        // Opens and closes are serialised so that the node's open count matches what the
        // emulator was told.
        std::lock_guard openLock(m_openMutex);
        auto queue = std::make_shared<ReportQueue>();
        QString identity;
        bool first = false;
        {
            std::unique_lock lock(m_mutex);
            waitForSession(lock);
            const AttachedDevice *dev = nodeOwner(path, QStringLiteral("hid"));
            if (!dev)
                return nullptr;
            identity = dev->identity;
            // operator[] creates the node entry when this is its first handle.
            NodeState &state = m_nodes[path];
            state.queues.push_back(queue);
            // Only the first opener asks the emulator. Later handles join the open node and its
            // reports without a request.
            first = state.openCount == 0;
            if (!first) {
                ++state.openCount;
                return std::make_unique<VirtualHidHandle>(this, path, identity, queue);
            }
        }
        // The queue is registered before asking, so no report sent right after the reply is lost.
        const QJsonObject reply = request({{QStringLiteral("op"), QStringLiteral("hid_open")}, {QStringLiteral("node"), path}});
        std::unique_lock lock(m_mutex);
        // A dead queue means closeNodesOf or markLost ran during the request and already removed
        // the node entry.
        if (!reply.value(QStringLiteral("ok")).toBool() || queue->dead) {
            if (!queue->dead)
                m_nodes.erase(path);
            qCDebug(lcEnm) << "Virtual USB bus: cannot open" << path << reply.value(QStringLiteral("error")).toString();
            return nullptr;
        }
        // The count becomes 1 only after the emulator confirmed the open, so a failed first open
        // leaves no entry behind.
        ++m_nodes[path].openCount;
        return std::make_unique<VirtualHidHandle>(this, path, identity, queue);
    }

    std::unique_ptr<UvcHandle> uvcOpen(const QString &path) override
    {
        std::unique_lock lock(m_mutex);
        waitForSession(lock);
        // Nothing is sent to the emulator here. The open only checks that the node exists with
        // kind "uvc".
        if (!nodeOwner(path, QStringLiteral("uvc")))
            return nullptr;
        return std::make_unique<VirtualUvcHandle>(this, path);
    }

    // Until this is called, notifyChanged emits nothing.
    void startMonitoring() override { m_monitoring = true; }

    // --- used by the handles ---

    void hidRelease(const QString &node, const std::shared_ptr<ReportQueue> &queue)
    {
        // Holding the same lock as hidOpen keeps a hid_close from interleaving with a hid_open on
        // the same node.
        std::lock_guard openLock(m_openMutex);
        {
            std::lock_guard lock(m_mutex);
            if (queue->dead)
                return; // the node was closed for us (unplug or lost bus)
            queue->dead = true;
            auto it = m_nodes.find(node);
            if (it == m_nodes.end())
                return;
            auto &queues = it->second.queues;
            std::erase(queues, queue);
            // Only the last handle of the node goes on to send hid_close. Earlier ones just remove
            // their queue.
            if (--it->second.openCount > 0)
                return;
            m_nodes.erase(it);
        }
        // The reply is ignored. The call runs outside m_mutex, because request waits on m_cv with
        // m_mutex held.
        request({{QStringLiteral("op"), QStringLiteral("hid_close")}, {QStringLiteral("node"), node}});
    }

    int hidWrite(const QString &node, const ReportQueue &queue, const std::uint8_t *data, std::size_t length)
    {
        {
            std::lock_guard lock(m_mutex);
            if (queue.dead)
                return -1;
        }
        const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(length));
        // writtenBy gives -1 for any failure, otherwise the emulator's "written" count.
        return writtenBy(request(writeRequest(node, bytes)));
    }

    // The reports are sent without waiting for each reply (the bus keeps them in order and
    // answers each write before anything the device sends in answer); the replies are then
    // taken in order. Every request is waited for, so none is left pending.
    int hidWriteReports(const QString &node, const ReportQueue &queue, const QList<QByteArray> &reports)
    {
        {
            std::lock_guard lock(m_mutex);
            // A closed handle reports 0 reports written here, whereas hidWrite returns -1.
            if (queue.dead)
                return 0;
        }
        std::vector<InFlight> inFlight;
        inFlight.reserve(std::size_t(reports.size()));
        for (const QByteArray &report : reports) {
            inFlight.push_back(send(writeRequest(node, report)));
            // Sending stops after the first failure. That entry is still awaited, and it returns
            // its failure without waiting.
            if (!inFlight.back().error.isEmpty())
                break;
        }
        int written = 0;
        bool failed = false;
        for (const InFlight &f : inFlight) {
            // Three reports with a failing reply on the second give written = 1. The third is
            // still awaited, so its m_pending entry is removed.
            const bool ok = writtenBy(awaitReply(f)) > 0;
            failed = failed || !ok;
            if (!failed)
                ++written;
        }
        return written;
    }

    int hidRead(ReportQueue &queue, std::uint8_t *buffer, std::size_t length, int timeoutMs)
    {
        std::unique_lock lock(m_mutex);
        auto ready = [&] { return !queue.reports.empty() || queue.dead || m_session == Session::Lost; };
        // A negative timeout waits with no limit, until a report arrives, the node closes or the
        // bus is lost.
        if (timeoutMs < 0)
            m_cv.wait(lock, ready);
        else
            m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        // Reports that arrived before the node closed are still delivered, as hidraw does.
        if (queue.reports.empty())
            return (queue.dead || m_session == Session::Lost) ? -1 : 0;
        const QByteArray report = std::move(queue.reports.front());
        queue.reports.pop_front();
        // A report longer than the buffer is cut: a 64-byte report read into 16 bytes returns 16,
        // and the rest is lost.
        const std::size_t n = std::min(length, std::size_t(report.size()));
        std::memcpy(buffer, report.constData(), n);
        return int(n);
    }

    QJsonObject uvcRequest(const QString &node, QJsonObject req) { return request(std::move(req), node); }

private:
    enum class Session { Connecting, Up, Lost };

    // Waits (bounded) until the session is up or has failed.
    void waitForSession(std::unique_lock<std::mutex> &lock)
    {
        // Returns as soon as the session is Up or Lost. If it is still Connecting after
        // kConnectTimeout, the caller goes on with the current, possibly empty, state.
        m_cv.wait_for(lock, kConnectTimeout, [this] { return m_session != Session::Connecting; });
    }

    // The attached device owning "<id>/<node>" when that node exists with the given kind.
    const AttachedDevice *nodeOwner(const QString &path, const QString &kind) const
    {
        const qsizetype slash = path.indexOf(QLatin1Char('/'));
        // Rejects paths with no '/' and those with an empty device id.
        if (slash <= 0)
            return nullptr;
        const QString id = path.left(slash);
        const QString node = path.mid(slash + 1);
        for (const AttachedDevice &dev : m_devices) {
            if (dev.id != id)
                continue;
            for (const QJsonValue &v : dev.description.value(QStringLiteral("interfaces")).toArray()) {
                const QJsonObject itf = v.toObject();
                if (itf.value(QStringLiteral("node")).toString() == node
                    && itf.value(QStringLiteral("kind")).toString() == kind)
                    return &dev;
            }
            // handleAttach keeps device ids unique, so the first device with this id is the only
            // candidate.
            return nullptr;
        }
        return nullptr;
    }

    // Sends one request and waits (bounded) for its reply. A failure of any kind comes back
    // as {"ok": false, "error": ...}.
    QJsonObject request(QJsonObject req, const QString &node = QString())
    {
        if (!node.isEmpty())
            req.insert(QStringLiteral("node"), node);
        return awaitReply(send(std::move(req)));
    }

    InFlight send(QJsonObject req)
    {
        InFlight f;
        f.op = req.value(QStringLiteral("op")).toString();
        {
            std::lock_guard lock(m_mutex);
            if (m_session != Session::Up) {
                f.error = QStringLiteral("virtual USB bus not connected");
                return f;
            }
            // Request ids start at 1, so the -1 that handleReply uses for a missing "req" never
            // matches.
            f.id = ++m_nextReq;
            f.pending = std::make_shared<Pending>();
            // The entry is registered before the line is written, so even an immediate reply finds
            // it.
            m_pending[f.id] = f.pending;
        }
        req.insert(QStringLiteral("req"), f.id);
        f.deadline = std::chrono::steady_clock::now() + kRequestTimeout;
        // Only m_writeMutex is held while sending, so the socket thread can keep handling replies
        // meanwhile.
        if (!sendLine(req))
            f.error = QStringLiteral("virtual USB bus connection lost");
        return f;
    }

    QJsonObject awaitReply(const InFlight &f)
    {
        // A null pending means the session was not up at send time, and f.error holds the reason.
        if (!f.pending)
            return failure(f.error);
        std::unique_lock lock(m_mutex);
        if (f.error.isEmpty())
            m_cv.wait_until(lock, f.deadline, [&] { return f.pending->done || m_session == Session::Lost; });
        // The entry is removed in every outcome. A reply that arrives later is then dropped by
        // handleReply.
        m_pending.erase(f.id);
        if (f.pending->done)
            return f.pending->reply;
        if (!f.error.isEmpty() || m_session == Session::Lost)
            return failure(QStringLiteral("virtual USB bus connection lost"));
        qCWarning(lcEnm) << "Virtual USB bus: no reply to" << f.op;
        return failure(QStringLiteral("timeout"));
    }

    static QJsonObject writeRequest(const QString &node, const QByteArray &bytes)
    {
        return {{QStringLiteral("op"), QStringLiteral("hid_write")},
                {QStringLiteral("node"), node},
                {QStringLiteral("data"), QString::fromLatin1(bytes.toBase64())}};
    }

    static int writtenBy(const QJsonObject &reply)
    {
        if (!reply.value(QStringLiteral("ok")).toBool())
            return -1;
        // An ok reply without "written" still counts as a failure, -1.
        return reply.value(QStringLiteral("written")).toInt(-1);
    }

    static QJsonObject failure(const QString &text)
    {
        return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
    }

    bool sendLine(const QJsonObject &message)
    {
        // Compact JSON contains no raw newline, so the appended '\n' is the only line delimiter.
        QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
        line.append('\n');
        // The whole line is written under the lock, so lines from concurrent callers never
        // interleave.
        std::lock_guard lock(m_writeMutex);
        if (m_fd < 0)
            return false;
        const char *p = line.constData();
        qsizetype left = line.size();
        while (left > 0) {
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. Partial
            // sends loop until every byte is out.
            const ssize_t n = ::send(m_fd, p, std::size_t(left), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            p += n;
            left -= n;
        }
        return true;
    }

    // --- the socket thread ---

    void run()
    {
        const int fd = connectSocket();
        if (fd < 0) {
            // Marking the session Lost wakes callers that are waiting in waitForSession.
            markLost();
            return;
        }
        {
            std::lock_guard lock(m_writeMutex);
            m_fd = fd;
        }
        // After hello the session stays Connecting until the welcome line arrives.
        if (!sendLine({{QStringLiteral("op"), QStringLiteral("hello")},
                       {QStringLiteral("role"), QStringLiteral("host")},
                       {QStringLiteral("version"), 1}})) {
            closeSocket();
            markLost();
            return;
        }

        QByteArray buffer;
        char chunk[65536];
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents)
                break; // shutting down
            // Hang-up or error falls through to recv, which then returns 0 or fails and ends the
            // loop.
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                qCWarning(lcEnm) << "Virtual USB bus: connection closed";
                break;
            }
            buffer.append(chunk, n);
            qsizetype start = 0;
            for (qsizetype nl = buffer.indexOf('\n', start); nl >= 0; nl = buffer.indexOf('\n', start)) {
                // The views point into buffer, which is not changed until every complete line has
                // been handled.
                handleLine(QByteArrayView(buffer.constData() + start, nl - start));
                start = nl + 1;
            }
            // A buffer of "a\nbc" handles "a" and keeps "bc" for the next chunk.
            buffer.remove(0, start);
            // Only the unterminated remainder is checked, so the limit applies to a single line.
            if (buffer.size() > kMaxLineBytes) {
                qCWarning(lcEnm) << "Virtual USB bus: oversized message, dropping the connection";
                break;
            }
        }
        closeSocket();
        markLost();
    }

    int connectSocket()
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = m_path.toLocal8Bit();
        // addr is zeroed and the path must be strictly shorter than sun_path, so a terminating NUL
        // is always left.
        if (path.isEmpty() || std::size_t(path.size()) >= sizeof addr.sun_path) {
            qCWarning(lcEnm) << "Virtual USB bus: invalid socket path" << m_path;
            return -1;
        }
        std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            qCWarning(lcEnm) << "Virtual USB bus: cannot connect to" << m_path << "-" << strerror(errno);
            ::close(fd);
            return -1;
        }
        // What the program sends on the bus (settings with their passwords, firmware) goes only to
        // an emulator of this user's or root's, never to a relay another user laid there.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) {
            qCWarning(lcEnm) << "Virtual USB bus: cannot tell who serves" << m_path << "-" << strerror(errno);
            ::close(fd);
            return -1;
        }
        // The refusal text is kept for unavailableReason, and the session ends Lost.
        if (peer.uid != ::geteuid() && peer.uid != 0) {
            const QString why = QStringLiteral("it is served by user %1, not by this user or root").arg(peer.uid);
            qCWarning(lcEnm).noquote() << "Virtual USB bus: refusing" << m_path << "-" << why;
            {
                std::lock_guard lock(m_mutex);
                m_refusal = why;
            }
            ::close(fd);
            return -1;
        }
        qCInfo(lcEnm) << "Virtual USB bus: connected to" << m_path;
        return fd;
    }

    void closeSocket()
    {
        std::lock_guard lock(m_writeMutex);
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // Every device is gone; every waiter wakes up with an error.
    void markLost()
    {
        bool hadDevices = false;
        {
            std::lock_guard lock(m_mutex);
            // Only the first call changes anything, so run and the constructor's failure path can
            // both reach here.
            if (m_session == Session::Lost)
                return;
            hadDevices = !m_devices.empty();
            m_session = Session::Lost;
            m_devices.clear();
            // Marking the queues dead makes pending reads return -1 once they are empty.
            for (auto &[node, state] : m_nodes)
                for (auto &q : state.queues)
                    q->dead = true;
            m_nodes.clear();
        }
        // Notifying outside the lock lets woken threads take m_mutex at once.
        m_cv.notify_all();
        if (hadDevices)
            notifyChanged();
    }

    void notifyChanged()
    {
        if (m_monitoring)
            emit changed();
    }

    void handleLine(QByteArrayView line)
    {
        const vbus::Message msg = vbus::decodeMessage(line);
        switch (msg.kind) {
        case vbus::Message::Kind::Empty:
        case vbus::Message::Kind::Ignored:
            return;
        case vbus::Message::Kind::Malformed:
            qCWarning(lcEnm) << "Virtual USB bus: malformed message:" << msg.error;
            return;
        case vbus::Message::Kind::Reply:
            handleReply(msg);
            return;
        case vbus::Message::Kind::Input:
            handleInput(msg);
            return;
        case vbus::Message::Kind::Attach:
            handleAttach(msg.device);
            return;
        case vbus::Message::Kind::Detach:
            handleDetach(msg.id);
            return;
        case vbus::Message::Kind::Welcome:
            handleWelcome(msg);
            return;
        case vbus::Message::Kind::UnknownRequest:
            // The emulator gets an answer instead of waiting for one that never comes.
            sendLine({{QStringLiteral("op"), QStringLiteral("reply")},
                      {QStringLiteral("req"), msg.req},
                      {QStringLiteral("ok"), false},
                      {QStringLiteral("error"), QStringLiteral("unknown op")}});
            return;
        }
    }

    void handleReply(const vbus::Message &msg)
    {
        {
            std::lock_guard lock(m_mutex);
            // A missing or non-numeric "req" becomes -1, which no entry uses.
            const auto it = m_pending.find(msg.req.toInt(-1));
            if (it == m_pending.end())
                return; // late reply to a request that timed out
            it->second->done = true;
            it->second->reply = msg.object;
        }
        m_cv.notify_all();
    }

    void handleInput(const vbus::Message &msg)
    {
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_nodes.find(msg.node);
            if (it == m_nodes.end())
                return; // nobody has the node open: the report is lost, as with hidraw
            for (auto &q : it->second.queues) {
                q->reports.push_back(msg.data);
                // Each queue keeps only its newest kMaxQueuedReports reports.
                while (q->reports.size() > kMaxQueuedReports)
                    q->reports.pop_front();
            }
        }
        m_cv.notify_all();
    }

    AttachedDevice makeAttached(const QJsonObject &description)
    {
        AttachedDevice dev;
        dev.id = description.value(QStringLiteral("id")).toString();
        dev.vid = description.value(QStringLiteral("vid")).toString().toLower();
        dev.identity = dev.id + QLatin1Char('|') + description.value(QStringLiteral("serial")).toString();
        dev.description = description;
        dev.records = vbus::platformDeviceFromDescription(description);
        // Every attach is a new instance, as a real re-enumeration gets a new device number.
        dev.records.instance = ++m_attachCount;
        return dev;
    }

    // Closes every open node of the device for its handles. Caller holds m_mutex.
    void closeNodesOf(const QString &id)
    {
        // The trailing '/' keeps id "d1" from matching the nodes of "d10".
        const QString prefix = id + QLatin1Char('/');
        for (auto it = m_nodes.begin(); it != m_nodes.end();) {
            if (it->first.startsWith(prefix)) {
                for (auto &q : it->second.queues)
                    q->dead = true;
                it = m_nodes.erase(it);
            } else {
                ++it;
            }
        }
    }

    void handleWelcome(const vbus::Message &msg)
    {
        // A mismatch is only logged, and the welcome is still applied.
        if (msg.version.toInt() != 1)
            qCWarning(lcEnm) << "Virtual USB bus: unexpected protocol version" << msg.version;
        bool any = false;
        {
            std::lock_guard lock(m_mutex);
            // A second welcome, or one after the session was lost, is ignored.
            if (m_session != Session::Connecting)
                return;
            for (const QJsonObject &d : msg.devices)
                m_devices.push_back(makeAttached(d));
            any = !m_devices.empty();
            m_session = Session::Up;
        }
        m_cv.notify_all();
        if (any)
            notifyChanged();
    }

    void handleAttach(const QJsonObject &description)
    {
        AttachedDevice dev = makeAttached(description);
        // A description without an id is dropped, even though makeAttached has already used up an
        // instance number.
        if (dev.id.isEmpty())
            return;
        {
            std::lock_guard lock(m_mutex);
            // Attached again without a detach: the old instance is gone.
            std::erase_if(m_devices, [&](const AttachedDevice &d) { return d.id == dev.id; });
            // Closing the nodes makes handles of the old instance fail instead of reading from the
            // new one.
            closeNodesOf(dev.id);
            m_devices.push_back(std::move(dev));
        }
        m_cv.notify_all();
        notifyChanged();
    }

    void handleDetach(const QString &id)
    {
        {
            std::lock_guard lock(m_mutex);
            const auto removed = std::erase_if(m_devices, [&](const AttachedDevice &d) { return d.id == id; });
            // Nodes are closed even when no device was removed, and no change is signalled in that
            // case.
            closeNodesOf(id);
            if (removed == 0)
                return;
        }
        m_cv.notify_all();
        notifyChanged();
    }

    const QString m_path;
    // The read end is polled by run, and the destructor writes the write end.
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_monitoring{false};
    std::atomic<quint64> m_attachCount{0};

    std::mutex m_writeMutex; // guards m_fd and whole-line writes
    int m_fd = -1;

    std::mutex m_openMutex; // serialises opens and closes of HID nodes

    std::mutex m_mutex; // everything below
    std::condition_variable m_cv;
    Session m_session = Session::Connecting;
    QString m_refusal; // why the bus was refused, under m_mutex
    std::vector<AttachedDevice> m_devices; // attach order
    // Keyed by node path "<id>/<node>", holding only nodes that have at least one open handle.
    std::map<QString, NodeState> m_nodes;
    // Request id to its waiting slot. Entries are removed by awaitReply, never by handleReply.
    std::map<int, std::shared_ptr<Pending>> m_pending;
    int m_nextReq = 0;
};

VirtualHidHandle::~VirtualHidHandle()
{
    // Releasing the last handle of a node sends hid_close and may block for up to kRequestTimeout.
    m_backend->hidRelease(m_node, m_queue);
}

int VirtualHidHandle::write(const std::uint8_t *data, std::size_t length)
{
    return m_backend->hidWrite(m_node, *m_queue, data, length);
}

int VirtualHidHandle::writeReports(const QList<QByteArray> &reports)
{
    return m_backend->hidWriteReports(m_node, *m_queue, reports);
}

int VirtualHidHandle::read(std::uint8_t *buffer, std::size_t length, int timeoutMs)
{
    return m_backend->hidRead(*m_queue, buffer, length, timeoutMs);
}

bool VirtualUvcHandle::query(const QString &control, UvcControl &out)
{
    const QJsonObject reply = m_backend->uvcRequest(
        m_node, {{QStringLiteral("op"), QStringLiteral("uvc_query")}, {QStringLiteral("ctrl"), control}});
    if (!reply.value(QStringLiteral("ok")).toBool())
        return false;
    // Reset so that no field from an earlier query survives.
    out = UvcControl{};
    if (reply.contains(QStringLiteral("value"))) {
        out.hasValue = true;
        out.value = reply.value(QStringLiteral("value")).toInt();
    }
    if (reply.contains(QStringLiteral("min")) && reply.contains(QStringLiteral("max"))) {
        out.hasRange = true;
        out.min = reply.value(QStringLiteral("min")).toInt();
        out.max = reply.value(QStringLiteral("max")).toInt();
        // A missing step defaults to 1.
        out.step = reply.value(QStringLiteral("step")).toInt(1);
    }
    if (reply.contains(QStringLiteral("default"))) {
        out.hasDefault = true;
        out.defaultValue = reply.value(QStringLiteral("default")).toInt();
    }
    // No key at all: the control is not supported.
    return out.hasValue || out.hasRange || out.hasDefault;
}

bool VirtualUvcHandle::set(const QString &control, int value)
{
    const QJsonObject reply = m_backend->uvcRequest(m_node, {{QStringLiteral("op"), QStringLiteral("uvc_set")},
                                                             {QStringLiteral("ctrl"), control},
                                                             {QStringLiteral("value"), value}});
    // Success depends only on the reply's "ok". A lost bus or a timeout also gives false.
    return reply.value(QStringLiteral("ok")).toBool();
}

} // namespace

std::unique_ptr<Backend> makeVirtualBackend(const QString &socketPath)
{
    // The emulator's clock runs at the test time factor: so do the program's waits.
    zmd::allowTimeFactor();
    // The connection starts at once in the background, and the first query waits for it.
    return std::make_unique<VirtualBackend>(socketPath);
}
} // namespace usb

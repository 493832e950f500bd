/*
 * Runs a local-socket bus that carries one compact JSON object per line between clients and
 * emulated devices. Each client must first send "hello" with a role of host, dfu or control; after
 * that, every message that carries "req" gets a reply that echoes it, with "ok" and either result
 * fields or "error". Devices live in m_devices, keyed by id, and m_order keeps their listing
 * order; attach and detach broadcast events to every client that has said hello. HID writes are
 * passed into the device models. Input or restarts that a model emits during a write are deferred
 * until that write's reply has gone out, and DFU transitions are always queued for later. A DFU
 * request detaches the bar and its companions, then plugs in an "<id>-dfu" bootloader device after
 * a scaled delay. When that bootloader leaves, it is removed, and the bar and its companions are
 * attached again. Control ops arm one-shot fault counters that the write, open, report and DFU
 * paths consume.
 */
#include "busserver.h"

#include "devicemodel.h"
#include "devsimlog.h"
#include "dfubootloader.h"
#include "modelfactory.h"
#include "timefactor.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Sent in the "welcome" reply to every hello.
constexpr int kProtocolVersion = 1;
// Far above any report; a peer that never ends its line must not grow the buffer forever.
constexpr qsizetype kMaxLineBytes = 16 * 1024 * 1024;

// Reply skeleton. "req" is copied unchanged so the client can match the reply to its request;
// handleMessage only builds replies for messages that contain it.
QJsonObject replyHead(const QJsonObject &msg, bool ok)
{
    return QJsonObject{{QStringLiteral("op"), QStringLiteral("reply")},
                       {QStringLiteral("req"), msg.value(QLatin1String("req"))},
                       {QStringLiteral("ok"), ok}};
}

// The Base64 "data" field of a request.
bool decodeData(const QJsonObject &msg, QByteArray *out, QString *error)
{
    // AbortOnBase64DecodingErrors makes any invalid character fail the request instead of being
    // skipped. A missing "data" field reads as empty text and decodes to an empty array.
    const auto decoded = QByteArray::fromBase64Encoding(msg.value(QLatin1String("data")).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        *error = QStringLiteral("bad data");
        return false;
    }
    *out = *decoded;
    return true;
}

// These ops are answered only for the control role; handleRequest rejects them for host and dfu
// clients.
bool isControlOp(const QString &op)
{
    static const QStringList ops = {QStringLiteral("plug"),  QStringLiteral("unplug"), QStringLiteral("fault"),
                                    QStringLiteral("set"),   QStringLiteral("state"),  QStringLiteral("trace"),
                                    QStringLiteral("devices")};
    return ops.contains(op);
}
} // namespace

BusServer::BusServer(QObject *parent) : QObject(parent) {}

// Each socket's signals to this object are cut before its Client is freed, so a late disconnected
// signal cannot run onDisconnected with a dangling pointer.
BusServer::~BusServer()
{
    for (Client *c : std::as_const(m_clients)) {
        c->socket->disconnect(this);
        delete c;
    }
    m_clients.clear();
}

// The server is created on the first call and reused on later ones. UserAccessOption limits the
// socket file to the current user.
bool BusServer::listen(const QString &path, QString *error)
{
    if (!m_server) {
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_server, &QLocalServer::newConnection, this, &BusServer::onNewConnection);
    }
    // Only in a folder of this user's that no one else may write to: there nobody can take the
    // name, and the program finds the socket it was pointed at.
    const QByteArray name = QFile::encodeName(path);
    const QString folder = QFileInfo(path).absolutePath();
    struct stat st {};
    // Fails when the parent folder is missing or is not a directory.
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 is not a folder").arg(folder);
        return false;
    }
    // The folder must be owned by the effective user and must not be writable by others. The mode
    // is printed as four octal digits: a sticky, world-writable folder with mode 01777 is reported
    // as "1777" and rejected because S_IWOTH is set.
    if (st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH)) {
        *error = QStringLiteral("%1 is not a private folder of this user (owner %2, mode %3)")
                     .arg(folder)
                     .arg(st.st_uid)
                     .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return false;
    }
    // A socket left by an emulator of ours that died is removed; a live one is not taken over,
    // and anything else at the path is left alone.
    if (::lstat(name.constData(), &st) == 0) {
        // lstat does not follow links, so a symlink at the path fails S_ISSOCK and is refused
        // instead of being unlinked.
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            *error = QStringLiteral("%1 exists and is not a socket of this user").arg(path);
            return false;
        }
        // A connection within 200 ms means another server is live. Otherwise the socket counts as
        // stale and is unlinked so that listen can bind the name. This wait is not scaled by the
        // time factor.
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(200)) {
            *error = QStringLiteral("another emulator listens on %1").arg(path);
            return false;
        }
        ::unlink(name.constData());
    }
    // On failure, the reason comes from QLocalServer.
    if (!m_server->listen(path)) {
        *error = m_server->errorString();
        return false;
    }
    return true;
}

// Compact JSON escapes any newline inside strings, so the trailing '\n' is the only one in the
// line and can frame it without ambiguity.
QByteArray BusServer::encode(const QJsonObject &obj)
{
    QByteArray line = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}

// Writes to a socket that is already closing are dropped silently. flush pushes the line out now
// instead of waiting for the event loop.
void BusServer::send(Client *client, const QByteArray &line)
{
    if (client->socket->state() != QLocalSocket::ConnectedState)
        return;
    client->socket->write(line);
    client->socket->flush();
}

// Clients that have not said hello yet get no attach or detach events.
void BusServer::broadcast(const QJsonObject &event)
{
    const QByteArray line = encode(event);
    for (Client *c : std::as_const(m_clients))
        if (!c->role.isEmpty())
            send(c, line);
}

// Drains every pending connection. The lambdas capture the raw Client pointer; onDisconnected's
// removeOne check keeps a second signal from using it after it has been freed.
void BusServer::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        auto *client = new Client;
        client->socket = socket;
        m_clients.append(client);
        connect(socket, &QLocalSocket::readyRead, this, [this, client] { onReadyRead(client); });
        connect(socket, &QLocalSocket::disconnected, this, [this, client] { onDisconnected(client); });
    }
}

void BusServer::onDisconnected(Client *client)
{
    // A client that is no longer in the list has already been handled, so this call does nothing.
    if (!m_clients.removeOne(client))
        return;
    // Keys of open are "id/node" and values are open counts. The model gets one hidClosed per
    // open, so a node opened twice gets two closes, and its own counting stays balanced.
    for (auto it = client->open.cbegin(); it != client->open.cend(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        const auto dev = m_devices.constFind(it.key().left(slash));
        if (dev != m_devices.constEnd())
            for (int i = 0; i < it.value(); ++i)
                dev->model->hidClosed(it.key().mid(slash + 1));
    }
    // The role is read before the Client is deleted.
    const bool wasHost = client->role == QLatin1String("host");
    // deleteLater, because this runs inside the socket's own disconnected signal.
    client->socket->deleteLater();
    delete client;
    // Idle is emitted only when exit-on-idle is set, some host has said hello at some point, and
    // no host remains. Clients with the dfu or control role do not keep the server alive.
    if (wasHost && m_exitWhenIdle && m_hadHost) {
        const bool anyHost = std::any_of(m_clients.cbegin(), m_clients.cend(),
                                         [](const Client *c) { return c->role == QLatin1String("host"); });
        if (!anyHost) {
            qCInfo(lcDevsim) << "last host gone";
            emit idle();
        }
    }
}

// Splits the buffer at '\n' and handles each complete line; the unterminated rest waits for more
// data. For example, a buffer of "a\nb" handles "a" and keeps "b".
void BusServer::onReadyRead(Client *client)
{
    client->buffer.append(client->socket->readAll());
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = client->buffer.indexOf('\n', start);
        if (end < 0)
            break;
        const QByteArray line = client->buffer.mid(start, end - start);
        start = end + 1;
        if (!line.trimmed().isEmpty())
            handleMessage(client, line);
        // A handler can disconnect the client, which may delete it synchronously. Only the pointer
        // is compared here, and reading stops at once so the freed buffer is never touched.
        if (!m_clients.contains(client))
            return; // the handler closed it
    }
    // Drops the lines that were consumed in one step.
    client->buffer.remove(0, start);
    // Checked after complete lines are removed, so only a single unterminated line can hit the
    // limit.
    if (client->buffer.size() > kMaxLineBytes) {
        qCWarning(lcDevsim) << "closing a client whose line exceeds" << kMaxLineBytes << "bytes";
        client->buffer.clear();
        client->socket->disconnectFromServer();
    }
}

void BusServer::handleMessage(Client *client, const QByteArray &line)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    // Lines that do not parse to an object are logged and get no reply, even if they carry a
    // "req".
    if (!doc.isObject()) {
        qCWarning(lcDevsim) << "ignoring a line that is not a JSON object:" << parseError.errorString();
        return;
    }
    const QJsonObject msg = doc.object();
    const QString op = msg.value(QLatin1String("op")).toString();

    // A repeated hello replaces the role. The welcome lists only attached devices, in m_order
    // order.
    if (op == QLatin1String("hello")) {
        const QString role = msg.value(QLatin1String("role")).toString();
        if (role != QLatin1String("host") && role != QLatin1String("dfu") && role != QLatin1String("control")) {
            qCWarning(lcDevsim) << "closing a client with unknown role" << role;
            client->socket->disconnectFromServer();
            return;
        }
        client->role = role;
        // Never reset. It records that a host has been seen, which onDisconnected requires before
        // emitting idle.
        if (role == QLatin1String("host"))
            m_hadHost = true;
        QJsonArray devices;
        for (const QString &id : std::as_const(m_order)) {
            const Device &d = m_devices[id];
            if (d.attached)
                devices.append(d.description);
        }
        send(client, encode(QJsonObject{{QStringLiteral("op"), QStringLiteral("welcome")},
                                        {QStringLiteral("version"), kProtocolVersion},
                                        {QStringLiteral("devices"), devices}}));
        return;
    }

    // Without "req" the client expects no answer, so none is sent.
    if (!msg.contains(QLatin1String("req")))
        return; // an event or an unknown message from the client: nothing to answer

    QJsonObject reply;
    QString error;
    bool ok = false;
    // Reset for each request. handleRequest sets it for a stalled write, and then no reply is sent
    // at all, leaving the client waiting for one.
    m_noReply = false;
    if (client->role.isEmpty())
        error = QStringLiteral("hello first");
    else
        handleRequest(client, op, msg, &reply, &error, &ok);
    if (m_noReply)
        return;

    // Result fields are inserted over the skeleton, so a result key named op, req or ok would
    // replace the head value.
    QJsonObject out = replyHead(msg, ok);
    if (ok) {
        for (auto it = reply.begin(); it != reply.end(); ++it)
            out.insert(it.key(), it.value());
    } else {
        out.insert(QStringLiteral("error"), error);
    }
    send(client, encode(out));

    // What the device did in answer to a write goes out only after the write's reply.
    while (!m_deferred.isEmpty() && m_writeDepth == 0) {
        // Runs the callbacks in the order they were queued, and only once no write is in progress.
        // A callback may queue more, and this loop picks those up as well.
        const auto fn = m_deferred.takeFirst();
        fn();
    }
}

// Splits "id/node" at the first slash; a missing slash or a leading slash is a bad node. The
// device must be attached, and the node must be listed among its interfaces with the requested
// kind. For example, "bar1/hid0" resolves to device bar1 and node hid0.
BusServer::Device *BusServer::resolveNode(const QString &path, const QString &kind, QString *node, QString *error)
{
    const int slash = path.indexOf(QLatin1Char('/'));
    if (slash <= 0) {
        *error = QStringLiteral("bad node");
        return nullptr;
    }
    auto it = m_devices.find(path.left(slash));
    if (it == m_devices.end() || !it->attached) {
        *error = QStringLiteral("no such node");
        return nullptr;
    }
    *node = path.mid(slash + 1);
    for (const QJsonValue &v : it->description.value(QLatin1String("interfaces")).toArray()) {
        const QJsonObject iface = v.toObject();
        if (iface.value(QLatin1String("node")).toString() == *node) {
            if (iface.value(QLatin1String("kind")).toString() != kind) {
                *error = QStringLiteral("node is not %1").arg(kind);
                return nullptr;
            }
            return &it.value();
        }
    }
    *error = QStringLiteral("no such node");
    return nullptr;
}

// Each branch sets either *ok or *error. *ok starts out false in the caller, so a branch that
// returns early after writing *error yields a failed reply.
void BusServer::handleRequest(Client *client, const QString &op, const QJsonObject &msg, QJsonObject *reply,
                              QString *error, bool *ok)
{
    const QString path = msg.value(QLatin1String("node")).toString();
    QString node;

    if (op == QLatin1String("hid_open")) {
        Device *dev = resolveNode(path, QStringLiteral("hid"), &node, error);
        if (!dev)
            return;
        // Zero allows opens. A positive count refuses that many opens and counts down each time,
        // so with 2 the first two opens fail and the third succeeds. A negative value is never
        // decremented and refuses every open.
        if (dev->refuseOpen != 0) {
            if (dev->refuseOpen > 0)
                --dev->refuseOpen;
            *error = QStringLiteral("open refused");
            return;
        }
        // Opens are counted per client and per path, and the model is told about each one.
        ++client->open[path];
        dev->model->hidOpened(node);
        *ok = true;
    } else if (op == QLatin1String("hid_close")) {
        // The node is not resolved here, so closing also works after a detach. A detach has
        // already erased the entries, though, so such a close finds nothing and just succeeds.
        auto it = client->open.find(path);
        if (it != client->open.end()) {
            if (--it.value() <= 0)
                client->open.erase(it);
            const auto dev = m_devices.constFind(path.left(path.indexOf(QLatin1Char('/'))));
            if (dev != m_devices.constEnd())
                dev->model->hidClosed(path.mid(path.indexOf(QLatin1Char('/')) + 1));
        }
        *ok = true; // closing what is already gone is not an error
    } else if (op == QLatin1String("hid_write")) {
        // Only a client that has this path open may write to it.
        if (client->open.value(path) <= 0) {
            *error = QStringLiteral("node not open");
            return;
        }
        Device *dev = resolveNode(path, QStringLiteral("hid"), &node, error);
        if (!dev)
            return;
        QByteArray data;
        if (!decodeData(msg, &data, error))
            return;
        // -1 means no hold. A positive value lets that many more writes through and counts down. 0
        // stalls every write and counts it in heldWrites. With after_reports 2, two writes pass
        // (2, then 1, then 0) and every later write is held until a detach resets the value to -1.
        if (dev->holdWritesAfter == 0) {
            m_noReply = true; // stalled: the write never completes
            ++dev->heldWrites;
            return;
        }
        if (dev->holdWritesAfter > 0)
            --dev->holdWritesAfter;
        // Logged before the model sees the data, so the trace shows the write ahead of any input
        // it causes.
        traceReport("->", path, data);
        const QString id = path.left(path.indexOf(QLatin1Char('/')));
        // While the depth is above zero, the hidInput and restartRequested signals that hidWrite
        // may emit are queued in m_deferred. They run only after this write's reply is sent.
        ++m_writeDepth;
        *ok = dev->model->hidWrite(node, data, error);
        --m_writeDepth;
        if (*ok) {
            // Reports the full length of the decoded data.
            reply->insert(QStringLiteral("written"), data.size());
            // Counts the write toward an armed disconnect_after limit.
            countReport(id, int(data.size()));
        }
    } else if (op == QLatin1String("uvc_query")) {
        Device *dev = resolveNode(path, QStringLiteral("uvc"), &node, error);
        if (!dev)
            return;
        // The model writes its result fields straight into the reply.
        if (!dev->model->uvcQuery(node, msg.value(QLatin1String("ctrl")).toString(), *reply)) {
            *error = QStringLiteral("unsupported control");
            return;
        }
        *ok = true;
    } else if (op == QLatin1String("uvc_set")) {
        Device *dev = resolveNode(path, QStringLiteral("uvc"), &node, error);
        if (!dev)
            return;
        const QJsonValue value = msg.value(QLatin1String("value"));
        if (!value.isDouble()) {
            *error = QStringLiteral("value is not a number");
            return;
        }
        *ok = dev->model->uvcSet(node, msg.value(QLatin1String("ctrl")).toString(), value.toInt(), error);
    } else if (op == QLatin1String("dfu_list")) {
        // One entry per DFU interface of each attached device. The location fields are copied from
        // the description as strings, and "alt" comes from the interface.
        QJsonArray list;
        for (const QString &id : std::as_const(m_order)) {
            const Device &d = m_devices[id];
            if (!d.attached)
                continue;
            for (const QJsonValue &v : d.description.value(QLatin1String("interfaces")).toArray()) {
                const QJsonObject iface = v.toObject();
                if (iface.value(QLatin1String("kind")).toString() != QLatin1String("dfu"))
                    continue;
                QJsonObject entry;
                for (const char *k : {"vid", "pid", "serial", "controller", "port_chain"})
                    entry.insert(QLatin1String(k), d.description.value(QLatin1String(k)).toString());
                entry.insert(QStringLiteral("alt"), iface.value(QLatin1String("alt")).toString());
                list.append(entry);
            }
        }
        reply->insert(QStringLiteral("devices"), list);
        *ok = true;
    } else if (op == QLatin1String("dfu_download")) {
        Device *dev = resolveDfu(msg, error);
        if (!dev)
            return;
        QByteArray chunk;
        if (!decodeData(msg, &chunk, error))
            return;
        // Only bootloader models can stall a download. A missing offset reads as -1. A stalled
        // chunk gets no reply and is counted in heldWrites.
        const auto *boot = qobject_cast<DfuBootloaderModel *>(dev->model);
        if (boot && boot->stallsAt(msg.value(QLatin1String("offset")).toInteger(-1))) {
            m_noReply = true;
            ++dev->heldWrites;
            return;
        }
        // The model reports how many bytes it has taken in.
        qint64 received = 0;
        *ok = dev->model->dfuDownload(msg.value(QLatin1String("offset")).toInteger(-1), chunk,
                                      msg.value(QLatin1String("last")).toBool(), &received, error);
        if (*ok)
            reply->insert(QStringLiteral("received"), received);
    } else if (op == QLatin1String("dfu_reset")) {
        Device *dev = resolveDfu(msg, error);
        if (!dev)
            return;
        *ok = dev->model->dfuReset(error);
    } else if (isControlOp(op)) {
        // Control ops from host or dfu clients are refused with an error.
        if (client->role != QLatin1String("control")) {
            *error = QStringLiteral("control role only");
            return;
        }
        *ok = control(msg, reply, error);
    } else {
        *error = QStringLiteral("unknown op");
    }
}

// vid and pid are compared without regard to case. serial and port_chain constrain the match only
// when the request carries them. Exactly one attached device must match: none and several are both
// errors.
BusServer::Device *BusServer::resolveDfu(const QJsonObject &msg, QString *error)
{
    auto field = [&msg](const char *k) { return msg.value(QLatin1String(k)).toString(); };
    const QString vid = field("vid").toLower();
    const QString pid = field("pid").toLower();
    const QString alt = field("alt");
    Device *found = nullptr;
    int matches = 0;
    for (const QString &id : std::as_const(m_order)) {
        Device &d = m_devices[id];
        if (!d.attached)
            continue;
        const QJsonObject desc = d.description;
        if (desc.value(QLatin1String("vid")).toString().toLower() != vid
            || desc.value(QLatin1String("pid")).toString().toLower() != pid)
            continue;
        if (msg.contains(QLatin1String("serial")) && desc.value(QLatin1String("serial")).toString() != field("serial"))
            continue;
        if (msg.contains(QLatin1String("port_chain"))
            && desc.value(QLatin1String("port_chain")).toString() != field("port_chain"))
            continue;
        // The alternate setting by number or by name, as dfu-util takes it.
        int index = 0;
        bool altMatches = false, isDfu = false;
        for (const QJsonValue &v : desc.value(QLatin1String("interfaces")).toArray()) {
            const QJsonObject iface = v.toObject();
            if (iface.value(QLatin1String("kind")).toString() != QLatin1String("dfu"))
                continue;
            isDfu = true;
            // An empty alt matches any DFU interface. Otherwise alt may be the position among this
            // device's DFU interfaces or the interface's alt name, so alt "1" picks the second DFU
            // interface.
            if (alt.isEmpty() || alt == QString::number(index) || alt == iface.value(QLatin1String("alt")).toString())
                altMatches = true;
            ++index;
        }
        if (!isDfu || !altMatches)
            continue;
        ++matches;
        found = &d;
    }
    if (matches == 0) {
        *error = QStringLiteral("no such device in DFU mode");
        return nullptr;
    }
    if (matches > 1) {
        *error = QStringLiteral("more than one DFU device matches");
        return nullptr;
    }
    return found;
}

// Reached through runLater, after the call that asked for DFU has returned.
void BusServer::onDfuRequested(const QString &id)
{
    auto it = m_devices.find(id);
    if (it == m_devices.end() || !it->attached)
        return;
    // The fault is consumed here, so it ignores only one request.
    if (it->dfuNeverEnter) {
        it->dfuNeverEnter = false;
        qCInfo(lcDevsim).noquote() << id << "ignores the DFU request (fault)";
        return;
    }
    // The camera half of a bar shares its serial and goes down with it.
    const QString serial = it->description.value(QLatin1String("serial")).toString();
    QStringList companions;
    if (!serial.isEmpty()) {
        for (const QString &other : std::as_const(m_order)) {
            const Device &d = m_devices[other];
            // Companions are other attached devices that are not bootloaders and share both the
            // serial and the controller value. An empty serial gives no companions.
            if (other != id && d.attached && d.dfuOf.isEmpty()
                && d.description.value(QLatin1String("serial")).toString() == serial
                && d.description.value(QLatin1String("controller")) == it->description.value(QLatin1String("controller")))
                companions.append(other);
        }
    }
    // Stored so that onBootloaderLeft can bring the companions back with the bar.
    it->dfuCompanions = companions;
    // Scaled by the emulator's time factor.
    const int enterMs = devsim::scaledMs(it->dfuEnterMs);
    QString error;
    // Each detach broadcasts its own event; errors are ignored because the devices were checked as
    // attached.
    detach(id, &error);
    for (const QString &c : companions)
        detach(c, &error);
    qCInfo(lcDevsim).noquote() << id << "enters its DFU bootloader in" << enterMs << "ms";
    // The timer captures the id instead of an iterator, because the map may change before it
    // fires.
    QTimer::singleShot(enterMs, this, [this, id] { enterBootloader(id); });
}

// Does nothing if the bar has been removed, or plugged back in by hand while the timer ran.
void BusServer::enterBootloader(const QString &id)
{
    const auto bar = m_devices.constFind(id);
    if (bar == m_devices.constEnd() || bar->attached)
        return; // plugged back by hand meanwhile
    const QString bootId = id + QStringLiteral("-dfu");
    // Any earlier bootloader with this id is removed first, so a fresh model takes its place.
    removeDevice(bootId);
    QJsonObject entry{{QStringLiteral("id"), bootId}};
    // Only keys present on the bar are copied, so the bootloader shows up in the same place on the
    // bus.
    for (const char *k : {"serial", "controller", "port_chain", "hub", "companion_hub", "speed"})
        if (bar->description.contains(QLatin1String(k)))
            entry.insert(QLatin1String(k), bar->description.value(QLatin1String(k)));
    auto *model = new DfuBootloaderModel(entry, this);
    QString ignored;
    // Armed DFU faults move to the new bootloader model and are cleared on the bar, so each one
    // fires in a single bootloader session. A count is passed on only when it is positive.
    if (bar->dfuTransferErrorAt >= 0) {
        QJsonObject options{{QStringLiteral("at"), bar->dfuTransferErrorAt}};
        if (bar->dfuTransferErrorCount > 0)
            options.insert(QStringLiteral("count"), bar->dfuTransferErrorCount);
        model->armFault(QStringLiteral("transfer_error"), options, &ignored);
        // The bar entry is written through m_devices[id] because the bar iterator is const; the id
        // was found above.
        m_devices[id].dfuTransferErrorAt = -1;
        m_devices[id].dfuTransferErrorCount = -1;
    }
    if (bar->dfuStallAt >= 0) {
        model->armFault(QStringLiteral("stall"), QJsonObject{{QStringLiteral("at"), bar->dfuStallAt}}, &ignored);
        m_devices[id].dfuStallAt = -1;
    }
    // dfuOf links the bootloader back to its bar; onBootloaderLeft uses it.
    Device d;
    d.model = model;
    d.description = model->describe();
    d.dfuOf = id;
    m_devices.insert(bootId, d);
    m_order.append(bootId);
    connectModel(bootId, model);
    QString error;
    attach(bootId, &error);
}

// Reached through runLater. It reads dfuOf before detaching, since the entry is removed
// afterwards.
void BusServer::onBootloaderLeft(const QString &bootId, const QByteArray &image, bool complete)
{
    const QString id = m_devices.value(bootId).dfuOf;
    QString error;
    detach(bootId, &error);
    // An empty dfuOf means the bootloader was plugged on its own, so it stays registered and is
    // merely detached.
    if (id.isEmpty())
        return; // a bootloader of its own: it just leaves
    removeDevice(bootId);
    auto it = m_devices.find(id);
    if (it == m_devices.end())
        return;
    // The bar receives the image only when the bootloader reported it complete.
    if (complete)
        it->model->dfuApplied(image);
    qCInfo(lcDevsim).noquote() << id << (complete ? "applies a new image" : "reboots without a whole image");
    // One-shot fault: the bar stays away this time, and the flag is cleared for the next update.
    if (it->dfuNeverBack) {
        it->dfuNeverBack = false;
        qCInfo(lcDevsim).noquote() << id << "does not come back (fault)";
        return;
    }
    // After the scaled apply delay, the bar and any companions still present and detached are
    // attached again.
    QTimer::singleShot(devsim::scaledMs(it->dfuApplyMs), this, [this, id] {
        const auto d = m_devices.constFind(id);
        if (d == m_devices.constEnd() || d->attached)
            return;
        QString e;
        attach(id, &e);
        for (const QString &c : d->dfuCompanions) {
            const auto cd = m_devices.constFind(c);
            if (cd != m_devices.constEnd() && !cd->attached)
                attach(c, &e);
        }
    });
}

// Detaches first, so clients get the detach event and their open nodes are closed.
void BusServer::removeDevice(const QString &id)
{
    auto it = m_devices.find(id);
    if (it == m_devices.end())
        return;
    if (it->attached) {
        QString error;
        detach(id, &error);
        // Looked up again because detach emits a signal before it returns.
        it = m_devices.find(id);
    }
    // The restart timer is deleted along with the entry.
    delete it->restartTimer;
    // Signals still in flight from the old model no longer reach the server, and deleteLater lets
    // a model that is inside its own call finish first.
    it->model->disconnect(this);
    it->model->deleteLater();
    m_devices.erase(it);
    m_order.removeAll(id);
}

// Replaces an existing detached entry with the same id; an attached one is refused. The new model
// is built before the old entry is removed, so a failed creation leaves the old one intact.
bool BusServer::addDevice(const QJsonObject &entry, bool attachNow, QString *error)
{
    const QString id = entry.value(QLatin1String("id")).toString();
    auto existing = m_devices.find(id);
    if (existing != m_devices.end() && existing->attached) {
        *error = QStringLiteral("device %1 is attached").arg(id);
        return false;
    }
    DeviceModel *model = devsim::createDeviceModel(entry, this, error);
    if (!model)
        return false;
    // The replacement starts from a fresh Device, so fault counters armed on the old entry are
    // dropped.
    if (existing != m_devices.end()) {
        delete existing->restartTimer;
        // Nothing the old model still has in flight may speak for the new one.
        existing->model->disconnect(this);
        existing->model->deleteLater();
        m_devices.erase(existing);
        m_order.removeAll(id);
    }
    Device d;
    d.model = model;
    d.description = model->describe();
    // Keys that are absent keep the Device defaults.
    d.dfuEnterMs = entry.value(QLatin1String("dfu_enter_ms")).toInt(d.dfuEnterMs);
    d.dfuApplyMs = entry.value(QLatin1String("dfu_apply_ms")).toInt(d.dfuApplyMs);
    // A bootloader plugged by a scene may stand in for a bar that a failed update left there.
    d.dfuOf = entry.value(QLatin1String("dfu_of")).toString();
    m_devices.insert(id, d);
    m_order.append(id);
    connectModel(id, model);
    return attachNow ? attach(id, error) : true;
}

// The lambdas capture the id, not the model, and look the device up again when they run. DFU
// transitions are always queued; input and restarts are deferred only while a write is in
// progress.
void BusServer::connectModel(const QString &id, DeviceModel *model)
{
    connect(model, &DeviceModel::hidInput, this, [this, id](const QString &node, const QByteArray &data) {
        if (m_writeDepth > 0)
            m_deferred.append([this, id, node, data] { onModelInput(id, node, data); });
        else
            onModelInput(id, node, data);
    });
    connect(model, &DeviceModel::restartRequested, this, [this, id](int delayMs) {
        if (m_writeDepth > 0)
            m_deferred.append([this, id, delayMs] { onModelRestart(id, delayMs); });
        else
            onModelRestart(id, delayMs);
    });
    // Queued, so the detach and re-plug happen after the triggering call and its reply have
    // completed.
    connect(model, &DeviceModel::dfuRequested, this, [this, id] { runLater([this, id] { onDfuRequested(id); }); });
    connect(model, &DeviceModel::dfuLeft, this, [this, id](const QByteArray &image, bool complete) {
        runLater([this, id, image, complete] { onBootloaderLeft(id, image, complete); });
    });
}

// The description is taken from the model again, because the model may describe itself differently
// after a restart or an update.
bool BusServer::attach(const QString &id, QString *error)
{
    auto it = m_devices.find(id);
    if (it == m_devices.end()) {
        *error = QStringLiteral("unknown device %1").arg(id);
        return false;
    }
    if (it->attached) {
        *error = QStringLiteral("device %1 is attached").arg(id);
        return false;
    }
    // Stops a pending restart, so its timer cannot later attach a device that is already plugged
    // in.
    if (it->restartTimer)
        it->restartTimer->stop();
    it->description = it->model->describe();
    it->attached = true;
    qCInfo(lcDevsim).noquote() << "attach" << id;
    broadcast(QJsonObject{{QStringLiteral("op"), QStringLiteral("attach")}, {QStringLiteral("device"), it->description}});
    emit attached(id);
    return true;
}

// Stopping the restart timer here means a device that is unplugged during a restart stays away.
// That case returns true even though the device is not attached.
bool BusServer::detach(const QString &id, QString *error)
{
    auto it = m_devices.find(id);
    if (it == m_devices.end()) {
        *error = QStringLiteral("unknown device %1").arg(id);
        return false;
    }
    const bool restarting = it->restartTimer && it->restartTimer->isActive();
    if (it->restartTimer)
        it->restartTimer->stop();
    // Reset even for a device that is not attached.
    it->holdWritesAfter = -1; // a stalled endpoint comes back working after a replug
    if (!it->attached) {
        if (restarting)
            return true; // unplugged while it was restarting: it stays away
        *error = QStringLiteral("device %1 is not attached").arg(id);
        return false;
    }
    it->attached = false;
    // Open nodes are closed before the detach event is broadcast.
    closeNodesOf(id);
    qCInfo(lcDevsim).noquote() << "detach" << id;
    broadcast(QJsonObject{{QStringLiteral("op"), QStringLiteral("detach")}, {QStringLiteral("id"), id}});
    emit detached(id);
    return true;
}

// The prefix includes the slash, so "bar1" does not match nodes of "bar10". Every matching entry
// is erased from every client, with one hidClosed per open count.
void BusServer::closeNodesOf(const QString &id)
{
    const QString prefix = id + QLatin1Char('/');
    DeviceModel *model = m_devices.value(id).model;
    for (Client *c : std::as_const(m_clients)) {
        for (auto it = c->open.begin(); it != c->open.end();) {
            if (it.key().startsWith(prefix)) {
                for (int i = 0; i < it.value(); ++i)
                    model->hidClosed(it.key().mid(prefix.size()));
                it = c->open.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Hex with spaces between bytes, for example "30 81 a3".
void BusServer::traceReport(const char *direction, const QString &path, const QByteArray &data) const
{
    if (m_trace)
        qCInfo(lcDevsim).noquote() << direction << path << data.toHex(' ');
}

// Input goes only to clients that have the node open; a device that is attached but not opened
// reaches no one. Each input report counts toward disconnect_after.
void BusServer::onModelInput(const QString &id, const QString &node, const QByteArray &data)
{
    const auto dev = m_devices.constFind(id);
    if (dev == m_devices.constEnd() || !dev->attached)
        return; // a device that is off the bus sends nothing
    const QString path = id + QLatin1Char('/') + node;
    traceReport("<-", path, data);
    const QByteArray line = encode(QJsonObject{{QStringLiteral("op"), QStringLiteral("hid_input")},
                                               {QStringLiteral("node"), path},
                                               {QStringLiteral("data"), QString::fromLatin1(data.toBase64())}});
    for (Client *c : std::as_const(m_clients))
        if (c->open.value(path) > 0)
            send(c, line);
    countReport(id, int(data.size()));
}

// Two independent limits, each -1 when off; either one trips the disconnect. With reports 3, the
// third report trips. With bytes 1000, reports of 600 and 500 leave 400 and then -100, so the
// second report trips.
void BusServer::countReport(const QString &id, int bytes)
{
    auto it = m_devices.find(id);
    if (it == m_devices.end())
        return;
    bool trip = false;
    if (it->disconnectReports > 0 && --it->disconnectReports == 0)
        trip = true;
    if (it->disconnectBytes > 0) {
        it->disconnectBytes -= bytes;
        if (it->disconnectBytes <= 0)
            trip = true;
    }
    if (!trip)
        return;
    // Both limits and reattachMs are consumed, so the fault fires only once.
    it->disconnectReports = -1;
    it->disconnectBytes = -1;
    const int reattachMs = it->reattachMs;
    it->reattachMs = -1;
    // After the report that hit the limit and everything already queued with it.
    runLater([this, id, reattachMs] {
        QString error;
        // If the device is already unplugged, the detach fails, and both the power loss and the
        // reattach are skipped.
        if (!detach(id, &error))
            return;
        // The model learns it lost power only after it is off the bus.
        if (DeviceModel *model = m_devices.value(id).model)
            model->powerLost();
        // A negative reattach_ms, the default, leaves the device unplugged.
        if (reattachMs >= 0)
            QTimer::singleShot(devsim::scaledMs(reattachMs), this, [this, id] {
                QString e;
                const auto d = m_devices.constFind(id);
                if (d != m_devices.constEnd() && !d->attached)
                    attach(id, &e);
            });
    });
}

// A queued invocation on this object's event loop. It runs after the current handler returns and
// the data already queued has been handled.
void BusServer::runLater(std::function<void()> fn)
{
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

// Detaches the device, then attaches it again after the model's delay. A single timer per device
// is created once and reused; restarting it replaces any pending attach.
void BusServer::onModelRestart(const QString &id, int delayMs)
{
    auto it = m_devices.find(id);
    if (it == m_devices.end() || !it->attached)
        return;
    QString error;
    detach(id, &error);
    // Looked up again because detach emits a signal before it returns.
    it = m_devices.find(id);
    if (!it->restartTimer) {
        it->restartTimer = new QTimer(this);
        it->restartTimer->setSingleShot(true);
        connect(it->restartTimer, &QTimer::timeout, this, [this, id] {
            QString e;
            if (!attach(id, &e))
                qCWarning(lcDevsim) << "restart of" << id << "failed:" << e;
        });
    }
    // The model's delay is real time: a model scales its own waits.
    it->restartTimer->start(qMax(0, delayMs));
    // The logged delay is the model's value before the negative clamp.
    qCInfo(lcDevsim).noquote() << "restart" << id << "back in" << delayMs << "ms";
}

// The device id comes from "id", or else from "device"."id".
bool BusServer::control(const QJsonObject &msg, QJsonObject *reply, QString *error)
{
    const QString op = msg.value(QLatin1String("op")).toString();
    const QString id = msg.contains(QLatin1String("id")) ? msg.value(QLatin1String("id")).toString()
                                                         : msg.value(QLatin1String("device")).toObject().value(QLatin1String("id")).toString();

    if (op == QLatin1String("trace")) {
        m_trace = msg.value(QLatin1String("on")).toBool();
        return true;
    }
    if (op == QLatin1String("devices")) {
        QJsonArray list;
        for (const QString &d : std::as_const(m_order))
            list.append(QJsonObject{{QStringLiteral("id"), d}, {QStringLiteral("attached"), m_devices[d].attached}});
        reply->insert(QStringLiteral("devices"), list);
        return true;
    }
    // A plug with no "model" and no "pid" is bare. A bare plug for a known id attaches the
    // existing model with its state kept. A full entry builds a new model through addDevice,
    // replacing any detached entry with that id.
    if (op == QLatin1String("plug")) {
        QJsonObject entry = msg.value(QLatin1String("device")).toObject();
        // With no device object, the entry is just the id, which makes it bare.
        if (entry.isEmpty())
            entry.insert(QStringLiteral("id"), id);
        // A bare id plugs a known device back in, with the state it had.
        const bool known = m_devices.contains(id);
        const bool bare = !entry.contains(QLatin1String("model")) && !entry.contains(QLatin1String("pid"));
        if (bare && known)
            return attach(id, error);
        if (bare) {
            *error = QStringLiteral("unknown device %1").arg(id);
            return false;
        }
        return addDevice(entry, true, error);
    }

    auto it = m_devices.find(id);
    if (it == m_devices.end()) {
        *error = QStringLiteral("unknown device %1").arg(id);
        return false;
    }
    // The model loses power only when the detach succeeded; unplugging a device that is not
    // attached fails.
    if (op == QLatin1String("unplug")) {
        if (!detach(id, error))
            return false;
        it->model->powerLost();
        return true;
    }
    if (op == QLatin1String("state")) {
        reply->insert(QStringLiteral("state"), it->model->state());
        reply->insert(QStringLiteral("attached"), it->attached);
        reply->insert(QStringLiteral("held_writes"), it->heldWrites);
        reply->insert(QStringLiteral("device"), it->description);
        return true;
    }
    // The whole message goes to the model as a "set" fault.
    if (op == QLatin1String("set"))
        return it->model->armFault(QStringLiteral("set"), msg, error);
    if (op == QLatin1String("fault")) {
        const QString kind = msg.value(QLatin1String("kind")).toString();
        // At least one of reports or bytes must be positive; a value that is not positive turns
        // that limit off (-1).
        if (kind == QLatin1String("disconnect_after")) {
            const qint64 reports = msg.value(QLatin1String("reports")).toInteger(-1);
            const qint64 bytes = msg.value(QLatin1String("bytes")).toInteger(-1);
            if (reports <= 0 && bytes <= 0) {
                *error = QStringLiteral("disconnect_after needs reports or bytes");
                return false;
            }
            it->disconnectReports = reports > 0 ? reports : -1;
            it->disconnectBytes = bytes > 0 ? bytes : -1;
            it->reattachMs = msg.value(QLatin1String("reattach_ms")).toInt(-1);
            return true;
        }
        if (kind == QLatin1String("dfu_never_enter")) {
            it->dfuNeverEnter = true;
            return true;
        }
        if (kind == QLatin1String("dfu_never_back")) {
            it->dfuNeverBack = true;
            return true;
        }
        if (kind == QLatin1String("dfu_stall")) {
            // A negative or missing "at" becomes offset 0.
            it->dfuStallAt = qMax<qint64>(0, msg.value(QLatin1String("at")).toInteger(0));
            return true;
        }
        if (kind == QLatin1String("dfu_transfer_error")) {
            it->dfuTransferErrorAt = qMax<qint64>(0, msg.value(QLatin1String("at")).toInteger(0));
            // The default -1 means no count is passed to the bootloader.
            it->dfuTransferErrorCount = msg.value(QLatin1String("count")).toInt(-1);
            return true;
        }
        if (kind == QLatin1String("refuse_open")) {
            // Defaults to refusing one open; a negative count refuses until it is armed again.
            it->refuseOpen = msg.value(QLatin1String("count")).toInt(1);
            return true;
        }
        if (kind == QLatin1String("hold_writes")) {
            // The default 0 stalls writes at once; a negative value turns holding off.
            it->holdWritesAfter = msg.value(QLatin1String("after_reports")).toInteger(0);
            return true;
        }
        // Other kinds are the model's own faults.
        return it->model->armFault(kind, msg, error);
    }
    *error = QStringLiteral("unknown op");
    return false;
}

// Listed in m_order order.
QStringList BusServer::attachedIds() const
{
    QStringList ids;
    for (const QString &id : m_order)
        if (m_devices.value(id).attached)
            ids.append(id);
    return ids;
}

DeviceModel *BusServer::model(const QString &id) const
{
    return m_devices.value(id).model;
}

// zvx-dfu-util: a dfu-util stand-in for the virtual USB bus. Same arguments (-l, -d, -a, -D,
// -R, -S, -p), same listing lines, progress line and exit codes as dfu-util 0.11, but the
// device is reached through the bus's "dfu" role (socket from ZVX_VBUS). Like dfu-util it
// refuses to guess between two matching devices.
//
// Progress counts whole transfer blocks, as dfu-util does, so a short last block can show a
// little more than 100 %.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sysexits values: 64 for bad arguments, 74 for bus, file and device failures.
constexpr int kExitUsage = 64;   // EX_USAGE
constexpr int kExitIo = 74;      // EX_IOERR
// Bytes per dfu_download request. It is also the transfer size printed, and the progress line
// counts in units of it.
constexpr qint64 kTransferSize = 1024;
// The longest wait for one matching reply; next() gives up after this or on disconnect.
constexpr int kReplyTimeoutMs = 30000;

void out(const QByteArray &text)
{
    // Flushed at once so that the \r progress updates appear as they are written, in order with
    // stderr.
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

void err(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

[[noreturn]] void fail(int code, const QByteArray &text)
{
    // Prefixes the message as dfu-util does and exits the process. It is also used inside
    // Bus::connect, which then never returns false.
    err("dfu-util: " + text + '\n');
    std::exit(code);
}

// A line-delimited JSON client over the bus's local socket. connect() must succeed before
// request(), and replies are matched to requests by their "req" number.
class Bus {
public:
    bool connect(const QString &path)
    {
        m_socket.connectToServer(path);
        if (!m_socket.waitForConnected(5000))
            return false;
        // Images go only to a bus served by this user or root.
        ucred peer{};
        socklen_t len = sizeof peer;
        // SO_PEERCRED gives the uid of the serving process. A failing getsockopt is treated like a
        // foreign user.
        if (::getsockopt(int(m_socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0
            || (peer.uid != ::geteuid() && peer.uid != 0))
            fail(kExitIo, "the bus " + QFile::encodeName(path) + " is served by another user");
        // Handshake: announce the "dfu" role, then wait for "welcome", discarding any other lines.
        send(QJsonObject{{"op", "hello"}, {"role", "dfu"}, {"version", 1}});
        return next([](const QJsonObject &m) { return m.value("op").toString() == "welcome"; }).has_value();
    }

    QJsonObject request(QJsonObject msg)
    {
        // Numbers start at 1 and only grow. Replies carrying other numbers that arrive meanwhile
        // are dropped by next().
        const int req = ++m_req;
        msg.insert("req", req);
        send(msg);
        const auto reply = next([req](const QJsonObject &m) {
            return m.value("op").toString() == "reply" && m.value("req").toInt() == req;
        });
        // A timeout or disconnect becomes a failed reply, so callers check a single "ok" shape.
        return reply.value_or(QJsonObject{{"ok", false}, {"error", "no answer from the bus"}});
    }

private:
    void send(const QJsonObject &msg)
    {
        // Compact JSON contains no raw newlines, which lets the reader split messages on '\n'.
        m_socket.write(QJsonDocument(msg).toJson(QJsonDocument::Compact) + '\n');
        m_socket.flush();
    }

    template <typename Pred>
    std::optional<QJsonObject> next(Pred pred)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            // Whole buffered lines are consumed before any more reading. Non-matching lines are
            // discarded, and an unparsable line yields an empty object that no predicate here
            // accepts.
            const qsizetype nl = m_buffer.indexOf('\n');
            if (nl >= 0) {
                const QByteArray line = m_buffer.left(nl);
                m_buffer.remove(0, nl + 1);
                const QJsonObject m = QJsonDocument::fromJson(line).object();
                if (pred(m))
                    return m;
                continue;
            }
            // Checked only when no full line is buffered, so lines already received are still used
            // after a disconnect.
            if (t.elapsed() > kReplyTimeoutMs || m_socket.state() != QLocalSocket::ConnectedState)
                return std::nullopt;
            // Waits in 100 ms slices so that the timeout and socket state are rechecked.
            if (m_socket.waitForReadyRead(100))
                m_buffer += m_socket.readAll();
        }
    }

    QLocalSocket m_socket;
    QByteArray m_buffer;
    int m_req = 0;
};

struct Options {
    bool list = false;
    bool reset = false;
    // An empty string means that filter was not given.
    QString vid, pid, alt, serial, path, download;
};

void usage()
{
    err("Usage: zvx-dfu-util [options] ...\n"
        "  -l --list\t\t\tList currently attached DFU capable devices\n"
        "  -d --device <vendor>:<product>\tSpecify Vendor/Product ID(s) of DFU device\n"
        "  -p --path <bus-port. ... .port>\tSpecify path to DFU device\n"
        "  -S --serial <serial_string>\tSpecify Serial String of DFU device\n"
        "  -a --alt <alternate>\t\tSpecify the Altsetting of the DFU Interface\n"
        "  -D --download <file>\t\tWrite firmware from <file> into device\n"
        "  -R --reset\t\t\tIssue USB Reset signalling once we're finished\n");
}

Options parse(const QStringList &args)
{
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args.at(i);
        // Consumes the following argument. A missing one prints usage and exits with 64.
        auto value = [&]() -> QString {
            if (i + 1 >= args.size()) {
                usage();
                std::exit(kExitUsage);
            }
            return args.at(++i);
        };
        if (a == "-l" || a == "--list") {
            o.list = true;
        } else if (a == "-R" || a == "--reset") {
            o.reset = true;
        } else if (a == "-d" || a == "--device") {
            // "runtime,dfu" pairs: the DFU-mode pair is the one that counts here.
            const QString pair = value().split(',').last();
            // For example, "aaaa:1111,bbbb:2222" keeps "bbbb:2222", and a value with no comma is
            // used whole. A piece without exactly one colon is rejected. Both IDs are lowercased
            // for case-insensitive matching.
            const QStringList parts = pair.split(':');
            if (parts.size() != 2)
                fail(kExitUsage, "Invalid vendor/product ID " + pair.toUtf8());
            o.vid = parts.at(0).toLower();
            o.pid = parts.at(1).toLower();
        } else if (a == "-a" || a == "--alt") {
            o.alt = value();
        } else if (a == "-S" || a == "--serial") {
            o.serial = value();
        } else if (a == "-p" || a == "--path") {
            o.path = value();
        } else if (a == "-D" || a == "--download") {
            o.download = value();
        } else if (a == "-V" || a == "--version") {
            // Prints and exits at once, before the banner and without parsing later arguments.
            out("dfu-util 0.11\n");
            std::exit(0);
        } else {
            usage();
            std::exit(kExitUsage);
        }
    }
    return o;
}

bool matches(const Options &o, const QJsonObject &d)
{
    // Every given filter must equal the device's field. Vid and pid are compared lowercased;
    // serial and path are compared exactly.
    if (!o.vid.isEmpty() && d.value("vid").toString().toLower() != o.vid)
        return false;
    if (!o.pid.isEmpty() && d.value("pid").toString().toLower() != o.pid)
        return false;
    if (!o.serial.isEmpty() && d.value("serial").toString() != o.serial)
        return false;
    if (!o.path.isEmpty() && d.value("port_chain").toString() != o.path)
        return false;
    // An alt of "0" matches every device; any other value must equal the device's alt name.
    if (!o.alt.isEmpty() && o.alt != "0" && d.value("alt").toString() != o.alt)
        return false;
    return true;
}

QByteArray listingLine(const QJsonObject &d, int devnum)
{
    // devnum is the device's position in the bus's full list, not among matches, so a device keeps
    // its number whatever the filters.
    return QStringLiteral("Found DFU: [%1:%2] ver=0100, devnum=%3, cfg=1, intf=0, path=\"%4\", alt=0, name=\"%5\", "
                          "serial=\"%6\", controller=\"%7\"\n")
        .arg(d.value("vid").toString(), d.value("pid").toString())
        .arg(devnum)
        .arg(d.value("port_chain").toString(), d.value("alt").toString(), d.value("serial").toString(),
             d.value("controller").toString())
        .toUtf8();
}

QByteArray progressLine(qint64 sent, qint64 total)
{
    // Integer percent; a total of 0 shows 100. For example, 50 % fills 12 '=' and 13 spaces. The
    // clamp keeps the bar at 25 cells above 100 %.
    const qint64 percent = total > 0 ? sent * 100 / total : 100;
    const int filled = int(std::clamp<long long>(percent / 4, 0, 25));
    const QByteArray bar = QByteArray(filled, '=') + QByteArray(25 - filled, ' ');
    char line[128];
    // The leading \r moves back to the line start, so each call overwrites the previous progress
    // line.
    std::snprintf(line, sizeof line, "\r%s\t[%s] %3lld%% %12lld bytes", "Download", bar.constData(),
                  static_cast<long long>(percent), static_cast<long long>(sent));
    return QByteArray(line);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options o = parse(app.arguments());
    out("dfu-util 0.11 (virtual bus)\n\n");
    // Nothing to do: this exits just as bad arguments do.
    if (!o.list && o.download.isEmpty() && !o.reset) {
        usage();
        return kExitUsage;
    }
    const QString socket = qEnvironmentVariable("ZVX_VBUS");
    if (socket.isEmpty())
        fail(kExitIo, "No virtual USB bus: ZVX_VBUS is not set");
    Bus bus;
    if (!bus.connect(socket))
        fail(kExitIo, "Cannot reach the virtual USB bus at " + socket.toUtf8());

    // The listing is fetched for downloads and resets too, since it is how the device gets chosen.
    const QJsonObject listReply = bus.request(QJsonObject{{"op", "dfu_list"}});
    if (!listReply.value("ok").toBool())
        fail(kExitIo, "Cannot list DFU devices: " + listReply.value("error").toString().toUtf8());
    QList<QJsonObject> found;
    int devnum = 0;
    for (const QJsonValue &v : listReply.value("devices").toArray()) {
        // Counted before filtering, to match the numbering of listingLine.
        ++devnum;
        const QJsonObject d = v.toObject();
        if (!matches(o, d))
            continue;
        found.append(d);
        if (o.list)
            out(listingLine(d, devnum));
    }
    // -l lists and exits 0 even if -D or -R was given, and also when nothing matched.
    if (o.list)
        return 0;

    if (found.isEmpty())
        fail(kExitIo, "No DFU capable USB device available");
    if (found.size() > 1)
        fail(kExitIo, "More than one DFU capable USB device found! Try `--list' and specify the serial number "
                      "or disconnect all but one device");
    const QJsonObject dev = found.first();
    // Pin the request to the device chosen here, whatever else appears meanwhile.
    QJsonObject target{{"vid", dev.value("vid")}, {"pid", dev.value("pid")}, {"serial", dev.value("serial")},
                       {"port_chain", dev.value("port_chain")}};

    if (!o.download.isEmpty()) {
        QFile file(o.download);
        if (!file.open(QIODevice::ReadOnly))
            fail(kExitIo, "Cannot open file " + o.download.toUtf8() + " for reading");
        // The size is taken once, and the file is then read in kTransferSize pieces.
        const qint64 total = file.size();
        out("Opening DFU capable USB device...\n");
        out(QStringLiteral("Device ID %1:%2\n").arg(dev.value("vid").toString(), dev.value("pid").toString()).toUtf8());
        // Fixed text in dfu-util's format; none of it comes from the device.
        out("Device DFU version 0110\nClaiming USB DFU Interface...\nSetting Alternate Interface #0 ...\n"
            "Determining device status...\nDFU state(2) = dfuIDLE, status(0) = No error condition is present\n"
            "DFU mode device DFU version 0110\n");
        out(QStringLiteral("Device returned transfer size %1\nCopying data from PC to DFU device\n").arg(kTransferSize).toUtf8());
        qint64 offset = 0;
        qint64 blocks = 0;
        out(progressLine(0, total));
        // A do/while so that an empty file still sends one empty chunk, at offset 0 and flagged
        // last.
        do {
            const QByteArray chunk = file.read(kTransferSize);
            // A short read before the recorded size is reached is an error. An empty chunk from an
            // empty file is not.
            if (chunk.isEmpty() && total > 0 && offset < total)
                fail(kExitIo, "Error reading " + o.download.toUtf8());
            // With a total of 2500, the chunks are 1024, 1024 and 452. The third ends at 2500, so
            // it is flagged last.
            const bool last = offset + chunk.size() >= total;
            QJsonObject req = target;
            req.insert("op", "dfu_download");
            // An explicit -a is passed as given; otherwise the device's own alt name is sent.
            req.insert("alt", o.alt.isEmpty() ? dev.value("alt").toString() : o.alt);
            req.insert("offset", offset);
            // Base64, because the JSON message carries the bytes as text.
            req.insert("data", QString::fromLatin1(chunk.toBase64()));
            req.insert("last", last);
            const QJsonObject reply = bus.request(req);
            if (!reply.value("ok").toBool()) {
                // The newline ends the \r progress line before the error is printed.
                out("\n");
                fail(kExitIo, "Error during download: " + reply.value("error").toString().toUtf8());
            }
            offset += chunk.size();
            ++blocks;
            // With a total of 2500, the final line shows 3072 bytes and 122 %.
            out(progressLine(blocks * kTransferSize, total));
        } while (offset < total);
        out("\nDownload done.\nDFU state(7) = dfuMANIFEST, status(0) = No error condition is present\nDone!\n");
    }

    // Runs after a download when both are asked for, or on its own.
    if (o.reset) {
        out("Resetting USB to switch back to Run-Time mode\n");
        QJsonObject req = target;
        req.insert("op", "dfu_reset");
        const QJsonObject reply = bus.request(req);
        if (!reply.value("ok").toBool())
            fail(kExitIo, "error resetting after download");
    }
    return 0;
}

// The emulator end to end over its socket: how fast it answers one HID report (write to the
// answering input report) and how many 512-byte reports per second it takes in.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

const char *kScene = R"({"devices": [{"model": "camera", "id": "cam", "pid": "407b", "serial": "B1", "port_chain": "1"}]})";

// Owns one emulator process, its scene directory and the socket to it. start() must succeed before
// send or readLine are used. The destructor disconnects and stops the process.
class Session {
public:
    bool start()
    {
        QString program = qEnvironmentVariable("ZVX_BINARY_DIR");
        program = (program.isEmpty() ? QStringLiteral(ZVX_DEFAULT_BINARY_DIR) : program) + QStringLiteral("/bin/zvx-devsim");
        QFile scene(m_dir.filePath("scene.json"));
        if (!scene.open(QIODevice::WriteOnly) || scene.write(kScene) <= 0)
            return false;
        scene.close();
        const QString socket = m_dir.filePath("bus.sock");
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_LOGGING_RULES", "devsim.info=false");
        m_process.setProcessEnvironment(env);
        m_process.start(program, {"--socket", socket, "--scene", scene.fileName()});
        if (!m_process.waitForStarted(5000))
            return false;
        const QDeadlineTimer deadline(5000);
        // Retries about every 110 ms for up to 5 s, because the emulator may not be listening on
        // the socket yet right after it starts.
        while (!deadline.hasExpired()) {
            m_socket.connectToServer(socket);
            if (m_socket.waitForConnected(100))
                break;
            QThread::msleep(10);
        }
        if (m_socket.state() != QLocalSocket::ConnectedState)
            return false;
        // Any non-empty reply to the hello is accepted.
        send("{\"op\":\"hello\",\"role\":\"host\",\"version\":1}\n");
        if (readLine().isEmpty())
            return false;
        send("{\"op\":\"hid_open\",\"req\":1,\"node\":\"cam/hid0\"}\n");
        // The session is usable only if the reply to opening cam/hid0 contains "ok":true.
        return readLine().contains("\"ok\":true");
    }

    ~Session()
    {
        m_socket.disconnectFromServer();
        m_process.terminate();
        m_process.waitForFinished(3000);
    }

    void send(const QByteArray &line)
    {
        m_socket.write(line);
        m_socket.flush();
    }

    QByteArray readLine()
    {
        // Returns an empty array if no full line arrives within 3 s. Callers treat empty as
        // failure.
        while (!m_socket.canReadLine())
            if (!m_socket.waitForReadyRead(3000))
                return {};
        return m_socket.readLine();
    }

    static QByteArray writeLine(const QByteArray &report)
    {
        // Each write is one newline-terminated JSON line with the report in base64. Every write
        // carries req 2.
        return "{\"op\":\"hid_write\",\"req\":2,\"node\":\"cam/hid0\",\"data\":\"" + report.toBase64() + "\"}\n";
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QLocalSocket m_socket;
};

QByteArray getModeFrame()
{
    // A 64-byte report with only its first five bytes set; the rest stay zero.
    QByteArray f(64, '\0');
    f[0] = char(0xAA);
    f[1] = char(0xBB);
    f[2] = char(0xCC);
    f[3] = 0x20;
    f[4] = char(0xB0);
    return f;
}

// Write one command, wait for the write's reply and the acknowledgement.
void BM_HidAnswer(benchmark::State &state)
{
    Session s;
    if (!s.start()) {
        state.SkipWithError("emulator did not start");
        return;
    }
    const QByteArray line = Session::writeLine(getModeFrame());
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        s.send(line);
        // Skips other lines, such as the write's own reply, until a hid_input line arrives.
        for (;;) {
            const QByteArray in = s.readLine();
            if (in.isEmpty()) {
                state.SkipWithError("no answer");
                return;
            }
            if (in.contains("\"hid_input\""))
                break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["median_us"] = us[us.size() / 2];
        // Index size × 99 / 100. For example, 1000 samples give index 990. The min keeps the index
        // in range.
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}
// Runs for at least one second of iterations, so the median and p99 rest on many samples.
BENCHMARK(BM_HidAnswer)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

// 512-byte output reports, pipelined in batches of 256; every write is confirmed.
void BM_OneWay512(benchmark::State &state)
{
    Session s;
    if (!s.start()) {
        state.SkipWithError("emulator did not start");
        return;
    }
    // Not a command frame: the camera takes it in and stays silent.
    const QByteArray line = Session::writeLine(QByteArray(512, '\x5a'));
    constexpr int kBatch = 256;
    QByteArray batch;
    // The 256 lines go out as one write, so the emulator sees them back to back.
    for (int i = 0; i < kBatch; ++i)
        batch += line;
    for (auto _ : state) {
        s.send(batch);
        for (int i = 0; i < kBatch; ++i)
            if (!s.readLine().contains("\"written\":512")) {
                state.SkipWithError("write failed");
                return;
            }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    // Each iteration moves 256 × 512 = 131,072 bytes.
    state.SetBytesProcessed(state.iterations() * kBatch * 512);
}
BENCHMARK(BM_OneWay512)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

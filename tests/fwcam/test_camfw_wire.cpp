// Camera firmware transfer byte layouts against golden bytes, and the progress mappings of
// the camera updater.

#include "devices/camera/cameradevice.h"
#include "wire/camerafirmwarewire.h"
#include "zorvimd/camerafirmwareupdater.h"

#include <QtTest>

namespace camfw = zmd::wire::camfw;

namespace {
// QByteArray::fromHex skips characters that are not hex digits, so the golden rows can split bytes
// with spaces.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}
} // namespace

// Each _data slot fills a table of rows, and QtTest runs the slot of the same name once per row.
class TestCamFwWire : public QObject {
    Q_OBJECT
private slots:
    void commandFrames_data();
    void commandFrames();
    void dataReports_data();
    void dataReports();
    void checksum_data();
    void checksum();
    void progressReport_data();
    void progressReport();
    void uploadPercent_data();
    void uploadPercent();
    void overallProgress_data();
    void overallProgress();
    void imageKeyByPid_data();
    void imageKeyByPid();
};

// Each row pairs a frame from CameraDevice::buildFrame with the bytes it must start with. In every
// row the byte after the two command bytes matches the payload length: 04 for the size and 01 for
// the checksum. For 1020 = 0x3fc, the size reads 00 00 03 fc.
void TestCamFwWire::commandFrames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("head");
    // Start: 22 00, 4-byte big-endian size; confirm: 22 02, the checksum byte.
    QTest::newRow("start 1020 bytes") << CameraDevice::buildFrame(0x22, 0x00, camfw::startPayload(1020))
                                      << hex("aabbcc2200040000 0003fc");
    // 16u << 20 is 16,777,216 = 0x01000000, so the big-endian size is 01 00 00 00.
    QTest::newRow("start 16 MiB") << CameraDevice::buildFrame(0x22, 0x00, camfw::startPayload(16u << 20))
                                  << hex("aabbcc2200040001000000");
    // The largest 32-bit size must come out as four ff bytes, with nothing cut off.
    QTest::newRow("start 0xffffffff") << CameraDevice::buildFrame(0x22, 0x00, camfw::startPayload(0xFFFFFFFFu))
                                      << hex("aabbcc22000400ffffffff");
    QTest::newRow("confirm 0x5a") << CameraDevice::buildFrame(0x22, 0x02, camfw::confirmPayload(0x5a))
                                  << hex("aabbcc220201005a");
}

// Every frame is 64 bytes. The head is compared as spaced hex so that a failure prints readable
// bytes, and every byte after the head must be zero.
void TestCamFwWire::commandFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, head);
    QCOMPARE(frame.size(), 64);
    QCOMPARE(frame.left(head.size()).toHex(' '), head.toHex(' '));
    QCOMPARE(frame.mid(head.size()), QByteArray(64 - head.size(), '\0'));
}

// The sizes sit around the 510 image bytes a report carries: 1021 = 2 × 510 + 1, so a third report
// carries a single byte.
void TestCamFwWire::dataReports_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("reports");
    QTest::addColumn<int>("lastImageBytes");
    QTest::newRow("one byte") << 1 << 1 << 1;
    QTest::newRow("exactly one block") << 510 << 1 << 510;
    QTest::newRow("1020: two full reports") << 1020 << 2 << 510;
    QTest::newRow("1021: third report with one byte") << 1021 << 3 << 1;
}

void TestCamFwWire::dataReports()
{
    QFETCH(int, imageSize);
    QFETCH(int, reports);
    QFETCH(int, lastImageBytes);
    QByteArray image(imageSize, '\0');
    // The pattern runs from 0x30 to 0xf7 and repeats every 200 bytes, not every 510, so a block
    // put at the wrong offset changes the reassembled bytes.
    for (int i = 0; i < imageSize; ++i)
        image[i] = char(0x30 + i % 200);
    // blockCount rounds up: 510 gives 1 and 1021 gives 3.
    QCOMPARE(int(camfw::blockCount(quint64(imageSize))), reports);
    QByteArray reassembled;
    for (int r = 0; r < reports; ++r) {
        const int offset = r * camfw::kBlockSize;
        // Only the last report gets fewer than kBlockSize bytes: for 1021 that is 1021 − 1020 = 1.
        const int n = qMin(camfw::kBlockSize, imageSize - offset);
        const QByteArray report = camfw::dataReport(image.constData() + offset, n);
        // A report is 512 bytes: bb 00, then up to 510 image bytes.
        QCOMPARE(report.size(), 512);
        QCOMPARE(quint8(report.at(0)), quint8(0xBB));
        QCOMPARE(quint8(report.at(1)), quint8(0x00));
        if (r == reports - 1) {
            QCOMPARE(n, lastImageBytes);
            // The unused tail of the last report is zero-filled, for example 509 zero bytes when
            // it carries one image byte.
            QCOMPARE(report.mid(2 + n), QByteArray(510 - n, '\0'));
        }
        reassembled += report.mid(2, n);
    }
    QCOMPARE(reassembled, image);
}

// The checksum is the byte sum modulo 256: 256 × 1 wraps to 0, ff + 02 = 0x101 gives 01, and 1000
// × 0xab = 171000 gives 248.
void TestCamFwWire::checksum_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("sum");
    QTest::newRow("256 x 0x01 wraps to 0") << QByteArray(256, '\x01') << 0;
    QTest::newRow("ff + 02") << hex("ff02") << 0x01;
    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("1000 x 0xab") << QByteArray(1000, '\xab') << int(quint8(1000 * 0xab % 256));
}

void TestCamFwWire::checksum()
{
    QFETCH(QByteArray, image);
    QFETCH(int, sum);
    // Summing block by block gives the same as one pass.
    quint8 s = 0;
    // Chunks of 7 bytes leave a short last chunk (1000 = 142 × 7 + 6), which checks that the
    // running sum carries across calls. An empty image makes no call and keeps 0.
    for (int off = 0; off < image.size(); off += 7)
        s = camfw::addToChecksum(s, image.constData() + off, qMin(7, int(image.size()) - off));
    QCOMPARE(int(s), sum);
}

// parseProgressReport returns an optional. Byte ff yields -1, so the value byte is read as signed.
// An 8-byte report with no padding still parses, while a 7-byte one without the value byte gives
// no value.
void TestCamFwWire::progressReport_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<int>("progress"); // -1000: not a progress report
    QTest::newRow("50 %") << hex("aabbcc22040100 32") + QByteArray(56, '\0') << 50;
    QTest::newRow("100 %") << hex("aabbcc22040100 64") << 100;
    QTest::newRow("-1 ends the install") << hex("aabbcc22040100 ff") << -1;
    QTest::newRow("other command") << hex("aabbcc22030100 00") << -1000;
    QTest::newRow("cut before payload") << hex("aabbcc22040100") << -1000;
    QTest::newRow("empty") << QByteArray() << -1000;
}

void TestCamFwWire::progressReport()
{
    QFETCH(QByteArray, report);
    QFETCH(int, progress);
    const auto p = camfw::parseProgressReport(report);
    QCOMPARE(p.value_or(-1000), progress);
}

// 510 of 1000 gives 51. 510 × 100 / 16 MiB truncates to 0, and 5100 of 10200 gives 50.
void TestCamFwWire::uploadPercent_data()
{
    QTest::addColumn<qulonglong>("sent");
    QTest::addColumn<qulonglong>("size");
    QTest::addColumn<int>("percent");
    QTest::newRow("1000-byte image, first block") << 510ull << 1000ull << 51;
    // The padded count reaches 1020 of 1000: clamped instead of 102.
    QTest::newRow("1000-byte image, last block") << 1020ull << 1000ull << 100;
    // The padded count equals the image size here, so no clamping is involved.
    QTest::newRow("exact end") << 1020ull << 1020ull << 100;
    QTest::newRow("16 MiB, first block") << 510ull << quint64(16 << 20) << 0;
    QTest::newRow("half") << 5100ull << 10200ull << 50;
}

void TestCamFwWire::uploadPercent()
{
    QFETCH(qulonglong, sent);
    QFETCH(qulonglong, size);
    QFETCH(int, percent);
    QCOMPARE(camfw::uploadPercent(sent, size), percent);
}

// The camera's 0 to 100 maps linearly onto 20 to 90 and truncates: 55 gives 20 + 38.5, so 58.
// Values below 0 clamp to 20 and values above 100 clamp to 90.
void TestCamFwWire::overallProgress_data()
{
    QTest::addColumn<int>("camera");
    QTest::addColumn<int>("overall");
    QTest::newRow("0") << 0 << 20;
    QTest::newRow("50") << 50 << 55;
    QTest::newRow("55") << 55 << 58;
    QTest::newRow("100") << 100 << 90;
    QTest::newRow("indeterminate -1") << -1 << 20;
    QTest::newRow("over 100") << 102 << 90;
}

void TestCamFwWire::overallProgress()
{
    QFETCH(int, camera);
    QFETCH(int, overall);
    QCOMPARE(CameraFirmwareUpdater::overallProgress(camera), overall);
}

void TestCamFwWire::imageKeyByPid_data()
{
    QTest::addColumn<QString>("pid");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("model");
    for (const char *pid : {"4074", "4075", "4076", "4077", "4079", "407a", "407A"})
        QTest::newRow(pid) << pid << "CAMERAIMAGE_T3" << "T3";
    // 4078 is not among the T3 rows. 4063 and an empty pid both get the plain key and T2.
    QTest::newRow("T2 camera half") << "4063" << "CAMERAIMAGE" << "T2";
    QTest::newRow("unknown") << "" << "CAMERAIMAGE" << "T2";
}

void TestCamFwWire::imageKeyByPid()
{
    QFETCH(QString, pid);
    QFETCH(QString, key);
    QFETCH(QString, model);
    QCOMPARE(CameraFirmwareUpdater::cameraImageKey(pid), key);
    QCOMPARE(CameraFirmwareUpdater::modelName(pid), model);
}

QTEST_GUILESS_MAIN(TestCamFwWire)
#include "test_camfw_wire.moc"

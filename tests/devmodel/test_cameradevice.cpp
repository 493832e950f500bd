// Camera rules on a fake HID/UVC backend: command frames, ePTZ mode and orientation codes,
// ACK handling and failure values, UC profile restarts, image settings and white balance.

#include "devices/camera/cameradevice.h"
#include "wire/cameraframe.h"
#include "zorvimd/common.h"
#include "support/devicebuilders.h"
#include "support/fakebackend.h"
#include "support/threadspy.h"

#include <QSignalSpy>
#include <QtTest>

#include <climits>
#include <functional>
#include <cmath>

namespace {
// A small camera: answers (group, request) with (ack, payload); unknown commands are silent.
struct Answers {
    // Keyed by (group, request) as the responder reads them from bytes 3 and 4 of a written
    // report; the value is the acknowledge code and its payload.
    QMap<QPair<int, int>, QPair<int, QByteArray>> table;
    // Sent ahead of the acknowledgement on every answered command, to show how the camera copes
    // with reports that are not its answer.
    QList<QByteArray> extraBeforeAck; // unrelated reports sent before every answer
    // Overwrites any earlier answer for the same command, which the tests use to change what the
    // camera reports mid-test.
    void set(int group, int req, int ack, QByteArray payload) { table[{group, req}] = {ack, payload}; }
};

// Builds a reply laid out like a command frame: three marker bytes, group, acknowledge, payload
// length, a zero, then the payload from byte 7, zero-padded to size. Byte 5 keeps the full payload
// length even when size cuts the payload short, which peopleCountWord uses to send a header
// claiming more than it carries.
QByteArray ackReport(int group, int ack, const QByteArray &payload, int size = 64)
{
    QByteArray r(size, '\0');
    const char head[] = {char(0xAA), char(0xBB), char(0xCC), char(group), char(ack), char(payload.size()), 0};
    for (int i = 0; i < 7 && i < size; ++i)
        r[i] = head[i];
    for (int i = 0; i < payload.size() && 7 + i < size; ++i)
        r[7 + i] = payload[i];
    return r;
}
} // namespace

class TestCameraDevice : public QObject {
    Q_OBJECT
private slots:
    // These fakes stand in for the virtual bus: ZVX_TIME_FACTOR applies as it does there.
    void initTestCase() { zmd::allowTimeFactor(); }
    // Each test gets a new backend, controllers and camera, so answers and written reports never
    // carry over.
    void init();
    void cleanup();
    void commandFrame();
    void orientationCodes_data();
    void orientationCodes();
    void orientationUnknownKeepsFlags();
    void ePtzModeRules();
    void failureValues();
    void commandTableGoldenBytes();
    void firmwareTexts();
    void peopleCountWord();
    void ucProfileRestart_data();
    void ucProfileRestart();
    void minorVersionSupport_data();
    void minorVersionSupport();
    void imageSettingsRead();
    void imageSettingsWriteStopsAtFirstOutOfRange();
    void imageSettingsWriteValues_data();
    void imageSettingsWriteValues();
    void whiteBalanceWithoutStep();
    void whiteBalanceNearestStep_data();
    void whiteBalanceNearestStep();
    void imageSettingsShowWhatTheCameraHolds();

private:
    // Filters the backend's written reports by group and request, so a test can count and inspect
    // one command's frames.
    QList<QByteArray> writesOf(int group, int request) const;
    std::unique_ptr<fake::Backend> backend;
    std::unique_ptr<usb::hid::Controller> hid;
    std::unique_ptr<usb::uvc::Controller> uvc;
    std::unique_ptr<CameraDevice> cam;
    Answers answers;
};

void TestCameraDevice::init()
{
    answers = {};
    backend = std::make_unique<fake::Backend>();
    // Applied before the description and responder are set up, ahead of any open by the
    // controllers.
    backend->anyNodeOpens = true;
    backend->descriptions << fake::camera("cam", "4068", "s", "1");
    // Commands whose key is not in the table get no reply at all, which is how tests make a getter
    // or setter time out.
    backend->responder = [this](const QString &, const QByteArray &report) -> QList<QByteArray> {
        // Shorter reports cannot hold group and request, so they are never answered.
        if (report.size() < 7)
            return {};
        const auto key = qMakePair(int(quint8(report[3])), int(quint8(report[4])));
        if (!answers.table.contains(key))
            return {};
        // Like a camera, it then holds the orientation it accepted (the setter reads it back).
        if (key == qMakePair(0x20, 0xA2) && report.size() > 7 && answers.table.value(key).first == 0xA3)
            answers.set(0x20, 0xA4, 0xA5, QByteArray(1, report[7]));
        // Unrelated reports first, then the acknowledgement, all queued on the handle that wrote
        // the command.
        QList<QByteArray> out = answers.extraBeforeAck;
        const auto [ack, payload] = answers.table.value(key);
        out << ackReport(key.first, ack, payload);
        return out;
    };
    // The HID controller enumerates before the camera exists, so the node path given to
    // addInterface is already known to it.
    hid = std::make_unique<usb::hid::Controller>(*backend);
    uvc = std::make_unique<usb::uvc::Controller>(*backend);
    hid->enumerate();
    // The id's product part 4068 makes this a camera without minor firmware versions, as
    // minorVersionSupport shows.
    cam = std::make_unique<CameraDevice>("3f5b:4068-aa_1", hid.get(), uvc.get());
    QVERIFY(cam->addInterface(usb::InterfaceType::HID, {{"path", "cam/hid0"}}));
    QVERIFY(cam->addInterface(usb::InterfaceType::UVC, {{"path", "cam/video0"}, {"name", "Cam"}}));
}

void TestCameraDevice::cleanup()
{
    // The camera got raw controller pointers and the controllers were built on the backend, so
    // each is destroyed before what it uses.
    cam.reset();
    uvc.reset();
    hid.reset();
    backend.reset();
}

QList<QByteArray> TestCameraDevice::writesOf(int group, int request) const
{
    QList<QByteArray> out;
    for (const QByteArray &w : backend->written)
        if (w.size() >= 5 && quint8(w[3]) == group && quint8(w[4]) == request)
            out << w;
    return out;
}

// The frame is the three marker bytes, group, request, payload length, a zero, then the payload;
// the single payload byte 8 lands at index 7.
void TestCameraDevice::commandFrame()
{
    QByteArray expected(64, '\0');
    const char head[] = {char(0xAA), char(0xBB), char(0xCC), 0x20, char(0x96), 0x01, 0x00, 0x08};
    for (int i = 0; i < 8; ++i)
        expected[i] = head[i];
    QCOMPARE(CameraDevice::buildFrame(0x20, 0x96, QByteArray(1, 8)), expected);
    // Longer payloads make the frame longer, never shorter than 64.
    QCOMPARE(CameraDevice::buildFrame(0x26, 0x02, QByteArray(60, 'x')).size(), 67);
    QCOMPARE(CameraDevice::buildFrame(0x20, 0xB0, {}).size(), 64);
}

// From the rows: code 3 is neither flag, 1 mirrored only, 0 rotated only, 2 both; a setter changes
// one flag and keeps the other, so mirror on from 0 sends 2.
void TestCameraDevice::orientationCodes_data()
{
    QTest::addColumn<int>("initialCode");
    QTest::addColumn<bool>("mirrorOp"); // true = set_ePtzHMirroring_, false = set_ePtzRotate180_
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("sentCode");
    QTest::newRow("rotated, mirror on") << 0 << true << 1 << 2;
    QTest::newRow("rotated, mirror off") << 0 << true << 0 << 0;
    QTest::newRow("plain, rotate on") << 3 << false << 1 << 0;
    QTest::newRow("plain, mirror on") << 3 << true << 1 << 1;
    QTest::newRow("mirrored, rotate on") << 1 << false << 1 << 2;
    QTest::newRow("both, rotate off") << 2 << false << 0 << 1;
    QTest::newRow("both, mirror off") << 2 << true << 0 << 0;
}

// Reading the orientation first sets the camera's flags that the setter combines with the
// requested change.
void TestCameraDevice::orientationCodes()
{
    QFETCH(int, initialCode);
    QFETCH(bool, mirrorOp);
    QFETCH(int, value);
    QFETCH(int, sentCode);
    answers.set(0x20, 0xA4, 0xA5, QByteArray(1, char(initialCode)));
    answers.set(0x20, 0xA2, 0xA3, QByteArray(1, 0));
    // Each orientation setter must write exactly one 0xA2 frame whose byte 7 is the combined code.
    QCOMPARE(cam->get_ePtzMirroring_(), initialCode);
    QVERIFY(mirrorOp ? cam->set_ePtzHMirroring_(value) : cam->set_ePtzRotate180_(value));
    const auto sent = writesOf(0x20, 0xA2);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(int(quint8(sent[0][7])), sentCode);
    QCOMPARE(mirrorOp ? cam->mirrorFlag() : cam->rotateFlag(), value != 0);
}

// Starting from 3 leaves both flags off, so the later mirror-only write must send code 1.
void TestCameraDevice::orientationUnknownKeepsFlags()
{
    answers.set(0x20, 0xA2, 0xA3, QByteArray(1, 0));
    answers.set(0x20, 0xA4, 0xA5, QByteArray(1, 3)); // neither mirrored nor rotated
    QCOMPARE(cam->get_ePtzMirroring_(), 3);
    // No answer, then a code outside 0..3: unavailable, and the flags stay as they were.
    answers.table.remove({0x20, 0xA4});
    QCOMPARE(cam->get_ePtzMirroring_(), INT_MIN);
    answers.set(0x20, 0xA4, 0xA5, QByteArray(1, 9));
    QCOMPARE(cam->get_ePtzMirroring_(), INT_MIN);
    QVERIFY(!cam->mirrorFlag());
    QVERIFY(!cam->rotateFlag());
    // So mirroring alone does not also rotate the picture.
    QVERIFY(cam->set_ePtzHMirroring_(1));
    QCOMPARE(int(quint8(writesOf(0x20, 0xA2).last()[7])), 1);
}

// Mode byte 1 reads as auto framing and 8 as tiling; any nonzero tiling argument sends 8, as the 5
// below shows.
void TestCameraDevice::ePtzModeRules()
{
    answers.set(0x20, 0x96, 0x97, QByteArray(1, 0));
    answers.set(0x20, 0xB0, 0xB1, QByteArray(1, 1));
    QCOMPARE(cam->get_ePtzAutoFraming_(), 1);
    QCOMPARE(cam->get_ePtzTiling_(), 0);
    // Tiling off while not tiling: no mode command at all.
    QVERIFY(cam->set_ePtzTiling_(0));
    // Turning tiling off when the mode read shows none sends no 0x96 frame at all.
    QVERIFY(writesOf(0x20, 0x96).isEmpty());

    answers.set(0x20, 0xB0, 0xB1, QByteArray(1, 8));
    QCOMPARE(cam->get_ePtzAutoFraming_(), 0);
    QCOMPARE(cam->get_ePtzTiling_(), 1);
    QVERIFY(cam->set_ePtzAutoFraming_(1)); // leaves tiling: mode 8 -> 1
    QCOMPARE(writesOf(0x20, 0x96).last().at(7), char(1));
    QVERIFY(cam->set_ePtzTiling_(0));
    QCOMPARE(writesOf(0x20, 0x96).last().at(7), char(0));
    QVERIFY(cam->set_ePtzTiling_(5));
    QCOMPARE(writesOf(0x20, 0x96).last().at(7), char(8));

    // Tiling off on a camera whose mode cannot be read fails instead of claiming success.
    answers.table.remove({0x20, 0xB0});
    const int modeWrites = writesOf(0x20, 0x96).size();
    QVERIFY(!cam->set_ePtzTiling_(0));
    // The failed call must not have written a mode frame.
    QCOMPARE(writesOf(0x20, 0x96).size(), modeWrites);
}

// The failure values differ per getter: 0, -1 or INT_MIN, matching the codec table checked in
// commandTableGoldenBytes.
void TestCameraDevice::failureValues()
{
    // Nothing answers: every getter gives its failure value.
    QCOMPARE(cam->get_ePtzMode_(), 0);
    QCOMPARE(cam->get_ePtzMaxZoom_(), -1);
    QCOMPARE(cam->get_microphoneActive_(), INT_MIN);
    QCOMPARE(cam->get_maxMaxZoom_(), INT_MIN);
    QCOMPARE(cam->get_lensOptions_(), INT_MIN);
    QCOMPARE(cam->get_fenceFaceCount_(), -1);
    QCOMPARE(cam->get_peopleCount_(), -1);
    QVERIFY(!cam->set_goToEPtzPosition_(1));

    // Unrelated reports use up the three reads.
    answers.extraBeforeAck = {ackReport(0x20, 0x55, {}), ackReport(0x20, 0x56, {}), ackReport(0x31, 0x17, {})};
    answers.set(0x20, 0x17, 0x17, QByteArray(1, 1));
    QCOMPARE(cam->get_microphoneActive_(), INT_MIN);
    answers.extraBeforeAck = {ackReport(0x20, 0x55, {})};
    QCOMPARE(cam->get_microphoneActive_(), 1);

    // Write-only setters succeed on the write and announce the restart.
    QSignalSpy restart(cam.get(), &CompositeDevice::deviceWillRestart);
    QVERIFY(cam->set_ePtzMaxZoom_(3));
    QCOMPARE(restart.count(), 1);
    QCOMPARE(restart.at(0).at(0).toBool(), true);
    // The max zoom setter sends its argument in byte 7 of a 0x20/0xAB frame.
    QCOMPARE(writesOf(0x20, 0xAB).last().at(7), char(3));

    // Arguments a byte cannot hold are refused before anything is sent.
    const int writes = backend->written.size();
    QVERIFY(!cam->set_ePtzMaxZoom_(300));
    QVERIFY(!cam->set_lensPosition_(-1));
    QVERIFY(!cam->set_ucProfile_(256));
    QVERIFY(!cam->set_goToEPtzPosition_(1000));
    QCOMPARE(backend->written.size(), writes);
    QCOMPARE(restart.count(), 1);

    // A signed face count.
    answers.set(0x20, 0x24, 0x25, QByteArray(1, char(0xFF)));
    // Byte 0xFF reads as the signed value -1, which here equals the no-answer failure value.
    QCOMPARE(cam->get_fenceFaceCount_(), -1);
    answers.set(0x20, 0x24, 0x25, QByteArray(1, char(4)));
    QCOMPARE(cam->get_fenceFaceCount_(), 4);
}

// The rows are walked in order because the orientation setters combine with flags left by the rows
// before them.
void TestCameraDevice::commandTableGoldenBytes()
{
    // Every camera command: the frame it writes (header, group, request, payload length, payload),
    // the acknowledge it waits for and how it reads the answer. Walked in order: the
    // orientation rows depend on the flags the rows before them left.
    struct Row {
        const char *name;
        std::function<int(CameraDevice &)> call;
        // Hex for the frame's first eight bytes: markers, group, request, payload length, a zero
        // and the first payload byte.
        const char *request; // first 8 bytes of the frame
        // -1 rows are write-only: no answer is installed, the call still succeeds and a restart is
        // expected.
        int ack;             // -1: nothing awaited
        const char *reply;   // payload of the acknowledgement
        int result;
        bool restarts;
    };
    // Replies are read as follows: ff gives 255 for max zoom, fe gives -2 as a signed face count,
    // and 0a010000 gives 266 as a little-endian people count.
    const Row rows[] = {
        {"get_ePtzMode_", [](CameraDevice &c) { return c.get_ePtzMode_(); }, "aabbcc20b0000000", 0xB1, "05", 5, false},
        {"set_ePtzMode_", [](CameraDevice &c) { return int(c.set_ePtzMode_(2)); }, "aabbcc2096010002", 0x97, "00", 1, false},
        {"get_ePtzMaxZoom_", [](CameraDevice &c) { return c.get_ePtzMaxZoom_(); }, "aabbcc20ad000000", 0xAF, "ff", 255, false},
        {"set_ePtzMaxZoom_", [](CameraDevice &c) { return int(c.set_ePtzMaxZoom_(3)); }, "aabbcc20ab010003", -1, "", 1, true},
        {"get_ePtzMirroring_", [](CameraDevice &c) { return c.get_ePtzMirroring_(); }, "aabbcc20a4000000", 0xA5, "03", 3, false},
        {"set_ePtzRotate180_", [](CameraDevice &c) { return int(c.set_ePtzRotate180_(1)); }, "aabbcc20a2010000", 0xA3, "00", 1, false},
        {"set_ePtzHMirroring_", [](CameraDevice &c) { return int(c.set_ePtzHMirroring_(1)); }, "aabbcc20a2010002", 0xA3, "00", 1, false},
        {"set_goToEPtzPosition_", [](CameraDevice &c) { return int(c.set_goToEPtzPosition_(2)); }, "aabbcc209e010002", 0x9F, "00", 1, false},
        {"set_saveToEPtzPosition_", [](CameraDevice &c) { return int(c.set_saveToEPtzPosition_(1)); }, "aabbcc209c010001", 0x9D, "00", 1, false},
        {"get_microphoneActive_", [](CameraDevice &c) { return c.get_microphoneActive_(); }, "aabbcc2017000000", 0x17, "01", 1, false},
        {"set_microphoneActive_", [](CameraDevice &c) { return int(c.set_microphoneActive_(5)); }, "aabbcc2016010001", -1, "", 1, true},
        {"get_ucProfile_", [](CameraDevice &c) { return c.get_ucProfile_(); }, "aabbcc20e2000000", 0xE3, "02", 2, false},
        {"set_ucProfile_", [](CameraDevice &c) { return int(c.set_ucProfile_(1)); }, "aabbcc20e0010001", 0xE1, "00", 1, false},
        {"get_fwAutoUpdate_", [](CameraDevice &c) { return c.get_fwAutoUpdate_(); }, "aabbcc20e8000000", 0xE9, "01", 1, false},
        {"set_fwAutoUpdate_", [](CameraDevice &c) { return int(c.set_fwAutoUpdate_(7)); }, "aabbcc20e6010001", -1, "", 1, true},
        {"get_maxMaxZoom_", [](CameraDevice &c) { return c.get_maxMaxZoom_(); }, "aabbcc2056000000", 0x57, "04", 4, false},
        {"get_lensOptions_", [](CameraDevice &c) { return c.get_lensOptions_(); }, "aabbcc31c6000000", 0xC7, "03", 3, false},
        {"get_lensPosition_", [](CameraDevice &c) { return c.get_lensPosition_(); }, "aabbcc3104000000", 0x05, "01", 1, false},
        {"set_lensPosition_", [](CameraDevice &c) { return int(c.set_lensPosition_(2)); }, "aabbcc3106010002", -1, "", 1, true},
        {"get_fenceFaceCount_", [](CameraDevice &c) { return c.get_fenceFaceCount_(); }, "aabbcc2024000000", 0x25, "fe", -2, false},
        {"get_peopleCount_", [](CameraDevice &c) { return c.get_peopleCount_(); }, "aabbcc3108000000", 0x09, "0a010000", 266, false},
        {"executeAgingComplete", [](CameraDevice &c) { return int(c.executeAgingComplete()); }, "aabbcc2498010001", 0x99, "00", 1, false},
        {"resetToFactoryParameters", [](CameraDevice &c) { return int(c.resetToFactoryParameters()); }, "aabbcc20a0000000", 0xA1, "00", 1, true},
    };
    QSignalSpy restart(cam.get(), &CompositeDevice::deviceWillRestart);
    for (const Row &row : rows) {
        const QByteArray request = QByteArray::fromHex(row.request);
        // Only this row's command is answered, so any other command the call sends would go
        // unanswered.
        answers = {};
        if (row.ack >= 0)
            answers.set(quint8(request[3]), quint8(request[4]), row.ack, QByteArray::fromHex(row.reply));
        backend->written.clear();
        restart.clear();
        const int got = row.call(*cam);
        QVERIFY2(got == row.result, qPrintable(QString("%1 gave %2").arg(row.name).arg(got)));
        // An orientation change is confirmed by reading the orientation back.
        const bool readsBack = QByteArray(row.name).startsWith("set_ePtzRotate180_")
            || QByteArray(row.name).startsWith("set_ePtzHMirroring_");
        // Orientation setters send a second frame, the 0xA4 read-back; every other row writes one
        // frame.
        QVERIFY2(backend->written.size() == (readsBack ? 2 : 1), row.name);
        if (readsBack)
            QVERIFY2(backend->written.at(1).left(8) == QByteArray::fromHex("aabbcc20a4000000"), row.name);
        const QByteArray frame = backend->written.at(0);
        QVERIFY2(frame.size() == 64, row.name);
        QVERIFY2(frame.left(8) == request, qPrintable(QString("%1: %2").arg(row.name, QString(frame.left(8).toHex()))));
        // Every frame is 64 bytes with nothing after the first payload byte.
        QVERIFY2(frame.mid(8) == QByteArray(56, '\0'), row.name);
        QVERIFY2(restart.count() == (row.restarts ? 1 : 0), row.name);
        // The same command, unanswered, gives its failure value and no restart.
        if (row.ack >= 0) {
            answers = {};
            restart.clear();
            const int failed = row.call(*cam);
            QVERIFY2(failed != row.result, row.name);
            QVERIFY2(restart.isEmpty(), row.name);
        }
    }
    // The codec's table itself, row by row: request header (group, request, payload length),
    // acknowledge, timeout and failure value.
    const char *const table[] = {
        "aabbcc200a00 0b 500 0",         "aabbcc201400 15 500 0",         "aabbcc200600 07 500 0",
        "aabbcc202200 23 500 0",         "aabbcc20b000 b1 100 0",         "aabbcc209601 97 100 0",
        "aabbcc20ad00 af 100 -1",        "aabbcc20ab01 -- 0 0",           "aabbcc205600 57 100 -2147483648",
        "aabbcc20a400 a5 250 -2147483648", "aabbcc20a201 a3 250 0",       "aabbcc209e01 9f 100 0",
        "aabbcc209c01 9d 100 0",         "aabbcc201700 17 100 -2147483648", "aabbcc201601 -- 0 0",
        "aabbcc20e200 e3 100 -2147483648", "aabbcc20e001 e1 250 0",       "aabbcc20e800 e9 100 -2147483648",
        "aabbcc20e601 -- 0 0",           "aabbcc202400 25 100 -1",        "aabbcc20a000 a1 100 0",
        "aabbcc31c600 c7 100 -2147483648", "aabbcc310400 05 100 -2147483648", "aabbcc310601 -- 0 0",
        "aabbcc310800 09 100 -1",        "aabbcc249801 99 100 0",         "aabbcc260238 03 100 -1",
    };
    // Counts must match, so a command added to kAll fails this test until it gets a row here.
    QCOMPARE(std::size(zmd::camera::cmd::kAll), std::size(table));
    for (size_t i = 0; i < std::size(table); ++i) {
        const zmd::camera::Command &c = *zmd::camera::cmd::kAll[i];
        // A zero payload of the command's size yields the header with its real payload length
        // byte.
        const QByteArray header = zmd::camera::buildFrame(c.group, c.request, QByteArray(c.payloadSize, '\0')).left(6);
        const QString got = QString("%1 %2 %3 %4")
                                .arg(QString(header.toHex()),
                                     c.ack < 0 ? QString("--") : QString("%1").arg(c.ack, 2, 16, QChar('0')))
                                .arg(c.timeoutMs)
                                .arg(c.failure);
        QCOMPARE(got, QString(table[i]));
    }
}

// Both NULs in "LK\0 4A" and "1.2.\0 3" vanish, leaving LK4A and 1.2.3.
void TestCameraDevice::firmwareTexts()
{
    // Texts come as a whole 56-byte payload; NULs anywhere in it are dropped.
    answers.set(0x20, 0x0A, 0x0B, QByteArray("LK\0" "4A", 5));
    answers.set(0x20, 0x14, 0x15, QByteArray("1.2.\0" "3", 6));
    answers.set(0x20, 0x22, 0x23, QByteArray("\0" "b7", 3));
    QVariantMap info = cam->get_fwInfo_();
    QCOMPARE(info.value("machine_type").toString(), QString("LK4A"));
    QCOMPARE(info.value("fw_version").toString(), QString("1.2.3"));
    QVERIFY(!info.contains("fw_version_minor")); // a K4 is not asked
    QVERIFY(writesOf(0x20, 0x22).isEmpty());

    // A T3 id on the same controller and node path shares the responder, so the same table answers
    // it.
    CameraDevice t3("3f5b:4079-aa_1", hid.get(), uvc.get());
    QVERIFY(t3.addInterface(usb::InterfaceType::HID, {{"path", "cam/hid0"}}));
    info = t3.get_fwInfo_();
    QCOMPARE(info.value("fw_version_minor").toString(), QString("b7"));
    QCOMPARE(writesOf(0x20, 0x22).size(), 1);
    // An empty minor version is left out.
    answers.set(0x20, 0x22, 0x23, QByteArray(4, '\0'));
    QVERIFY(!t3.get_fwInfo_().contains("fw_version_minor"));
    // The fallback command answers when the main one does not.
    answers.table.remove({0x20, 0x14});
    answers.set(0x20, 0x06, 0x07, QByteArray("0.0.1\0", 6));
    QCOMPARE(cam->get_fwInfo_().value("fw_version").toString(), QString("0.0.1"));
}

void TestCameraDevice::peopleCountWord()
{
    // 05 01 00 00 read little-endian is 0x0105, which is 261.
    answers.set(0x31, 0x08, 0x09, QByteArray("\x05\x01\x00\x00", 4));
    QCOMPARE(cam->get_peopleCount_(), 261);
    // A report cut short after two payload bytes is not a count.
    backend->responder = [](const QString &, const QByteArray &) {
        return QList<QByteArray>{ackReport(0x31, 0x09, QByteArray("\x05\x01", 2), 9)};
    };
    QCOMPARE(cam->get_peopleCount_(), -1);
}

// Changing profile needs a restart, except 1 to 2 with auto-update on; the same profile or a
// target outside 0..3 needs none.
void TestCameraDevice::ucProfileRestart_data()
{
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("autoUpdate");
    QTest::addColumn<int>("target");
    QTest::addColumn<bool>("restart");
    QTest::newRow("1->2, auto-update off") << 1 << 0 << 2 << true;
    QTest::newRow("1->2, auto-update on") << 1 << 1 << 2 << false;
    QTest::newRow("0->3") << 0 << 1 << 3 << true;
    QTest::newRow("3->0") << 3 << 1 << 0 << true;
    QTest::newRow("same profile") << 2 << 0 << 2 << false;
    QTest::newRow("out of range") << 1 << 0 << 4 << false;
    QTest::newRow("negative") << 1 << 0 << -1 << false;
}

void TestCameraDevice::ucProfileRestart()
{
    QFETCH(int, current);
    QFETCH(int, autoUpdate);
    QFETCH(int, target);
    QFETCH(bool, restart);
    answers.set(0x20, 0xE2, 0xE3, QByteArray(1, char(current)));
    // Both the current profile and the auto-update setting are answered and read before the
    // restart question is asked.
    answers.set(0x20, 0xE8, 0xE9, QByteArray(1, char(autoUpdate)));
    answers.set(0x20, 0xE0, 0xE1, QByteArray(1, 0));
    QCOMPARE(cam->ucProfileNow(), current);
    QCOMPARE(cam->fwAutoUpdateNow(), autoUpdate);
    QCOMPARE(cam->ucProfileChangeNeedsRestart(target), restart);
    // Targets outside 0..3 stop here, since set_ucProfile_ would refuse them without writing.
    if (target < 0 || target > 3)
        return;
    QSignalSpy willRestart(cam.get(), &CompositeDevice::deviceWillRestart);
    // Written in every case (the same profile too), acknowledged or announced as a restart.
    QVERIFY(cam->set_ucProfile_(target));
    QCOMPARE(writesOf(0x20, 0xE0).size(), 1);
    // Byte 7 of the single 0xE0 frame carries the target profile.
    QCOMPARE(int(writesOf(0x20, 0xE0).at(0).at(7)), target);
    QCOMPARE(willRestart.count(), restart ? 1 : 0);
}

// Product 4079 and 407B, the latter in upper case, support minor versions; 4068 does not, and an
// id with a second colon or no id at all is refused.
void TestCameraDevice::minorVersionSupport_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("supported");
    QTest::newRow("T3 camera") << "3f5b:4079-aa_1" << true;
    QTest::newRow("K5 upper case") << "3f5b:407B-aa_1" << true;
    QTest::newRow("K4") << "3f5b:4068-aa_1" << false;
    QTest::newRow("second colon in location") << "3f5b:4079-aa:1" << false;
    QTest::newRow("empty") << "" << false;
}

void TestCameraDevice::minorVersionSupport()
{
    QFETCH(QString, id);
    QFETCH(bool, supported);
    CameraDevice c(id, hid.get(), uvc.get());
    QCOMPARE(c.supportsMinorFwVersion(), supported);
}

// A value outside its range is dropped but the range kept, step 0 is reported as 1, min above max
// drops the range, and zoom_absolute is reported under zoom_abs_range.
void TestCameraDevice::imageSettingsRead()
{
    backend->setControl("cam/video0", "brightness", 128, 0, 255, 1);
    backend->setControl("cam/video0", "contrast", 300, 0, 255, 1); // reads outside its range
    backend->setControl("cam/video0", "zoom_absolute", 100, 100, 500, 0); // step 0 is stored as 1
    backend->setControl("cam/video0", "gamma", 100, 500, 72, 1);          // min > max: no range kept
    backend->setControl("cam/video0", "power_line_frequency", 1, 0, 2, 1);
    const QJsonObject s = cam->get_uvcSettings_();
    QCOMPARE(s.value("brightness").toInt(), 128);
    QCOMPARE(s.value("brightness_range").toObject(), (QJsonObject{{"min", 0}, {"max", 255}, {"step", 1}}));
    QVERIFY(!s.contains("contrast"));
    QVERIFY(s.contains("contrast_range"));
    QCOMPARE(s.value("zoom_abs_range").toObject().value("step").toInt(), 1);
    QVERIFY(!s.contains("gamma_range"));
    QCOMPARE(s.value("gamma").toInt(), 100);
    QCOMPARE(s.value("power_line_frequency").toInt(), 1);
    QVERIFY(!s.contains("power_line_frequency_range"));
}

// brightness 10 is applied, contrast 999 is refused and saturation is never tried, leaving 128.
void TestCameraDevice::imageSettingsWriteStopsAtFirstOutOfRange()
{
    backend->setControl("cam/video0", "brightness", 128, 0, 255, 1);
    backend->setControl("cam/video0", "contrast", 128, 0, 255, 1);
    backend->setControl("cam/video0", "saturation", 128, 0, 255, 1);
    cam->get_uvcSettings_();
    // Keys apply in the object's order: brightness, contrast, saturation.
    QVERIFY(!cam->set_uvcSettings_(QJsonObject{{"brightness", 10}, {"contrast", 999}, {"saturation", 20}}));
    QCOMPARE(backend->controlValue("cam/video0", "brightness"), 10);
    QCOMPARE(backend->controlValue("cam/video0", "contrast"), 128);
    QCOMPARE(backend->controlValue("cam/video0", "saturation"), 128);
    // A control that fails is reported but the rest still applies.
    backend->uvcNode("cam/video0")->readOnly.insert("contrast");
    QVERIFY(!cam->set_uvcSettings_(QJsonObject{{"contrast", 5}, {"saturation", 20}}));
    QCOMPARE(backend->controlValue("cam/video0", "saturation"), 20);
    QVERIFY(cam->set_uvcSettings_(QJsonObject{{"brightness", 11}}));
}

// 10.6 rounds to 11; a range object is ignored; text, objects and 1e12 are refused; an unknown key
// is ignored without failing the call.
void TestCameraDevice::imageSettingsWriteValues_data()
{
    QTest::addColumn<QJsonObject>("settings");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("brightness"); // value on the device afterwards
    QTest::newRow("whole number") << QJsonObject{{"brightness", 12}} << true << 12;
    QTest::newRow("fraction rounds") << QJsonObject{{"brightness", 10.6}} << true << 11;
    QTest::newRow("range object rides along")
        << QJsonObject{{"brightness", 13}, {"brightness_range", QJsonObject{{"min", 0}, {"max", 255}, {"step", 1}}}}
        << true << 13;
    QTest::newRow("text refused") << QJsonObject{{"brightness", "bright"}} << false << 128;
    QTest::newRow("object refused") << QJsonObject{{"brightness", QJsonObject{}}} << false << 128;
    QTest::newRow("huge refused") << QJsonObject{{"brightness", 1e12}} << false << 128;
    QTest::newRow("unknown key ignored") << QJsonObject{{"focus", 3}} << true << 128;
}

void TestCameraDevice::imageSettingsWriteValues()
{
    QFETCH(QJsonObject, settings);
    QFETCH(bool, ok);
    QFETCH(int, brightness);
    backend->setControl("cam/video0", "brightness", 128, 0, 255, 1);
    QCOMPARE(cam->set_uvcSettings_(settings), ok);
    QCOMPARE(backend->controlValue("cam/video0", "brightness"), brightness);
}

// whiteBalanceValue rounds to the nearest step multiple: 2147483642 with step 100 gives
// 2147483600, while the nearest 1000 multiple would exceed int and yields INT_MAX; steps of 0 or
// below leave the value unchanged.
void TestCameraDevice::whiteBalanceWithoutStep()
{
    // Device values at the end of int do not overflow the rounding.
    QCOMPARE(CameraDevice::whiteBalanceValue(INT_MAX - 5, 1000), INT_MAX);
    QCOMPARE(CameraDevice::whiteBalanceValue(INT_MAX - 5, 100), 2147483600);
    QCOMPARE(CameraDevice::whiteBalanceValue(1 << 30, 1 << 30), 1 << 30);
    QCOMPARE(CameraDevice::whiteBalanceValue(4600, 10), 4600);
    QCOMPARE(CameraDevice::whiteBalanceValue(4600, 0), 4600);
    QCOMPARE(CameraDevice::whiteBalanceValue(4600, -5), 4600);

    backend->setControl("cam/video0", "white_balance_automatic", 1, 0, 1, 1);
    // No temperature control at all: the range cannot be read and nothing is known to write.
    QVERIFY(!cam->setAutoWhiteBalance(0));
    QCOMPARE(backend->controlValue("cam/video0", "white_balance_automatic"), 1);

    // Step 0 in the device's range: no division, and the value stays inside the range.
    backend->setControl("cam/video0", "white_balance_temperature", 6500, 2800, 6500, 0);
    QVERIFY(cam->setAutoWhiteBalance(0));
    QCOMPARE(backend->controlValue("cam/video0", "white_balance_automatic"), 0);
    QCOMPARE(backend->controlValue("cam/video0", "white_balance_temperature"), 6500);
    QVERIFY(cam->setAutoWhiteBalance(1));
    QCOMPARE(backend->controlValue("cam/video0", "white_balance_automatic"), 1);

    // A range whose ends are swapped is no range.
    backend->setControl("cam/video0", "white_balance_temperature", 5000, 6500, 2800, 10);
    QVERIFY(cam->getWhiteBalanceRange().isEmpty());
}

// Halves round up: 5005 with step 10 lies exactly between 5000 and 5010 and gives 5010.
void TestCameraDevice::whiteBalanceNearestStep_data()
{
    QTest::addColumn<int>("temperature");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("expected");
    QTest::newRow("on a step stays") << 5010 << 10 << 5010;
    QTest::newRow("below half rounds down") << 5004 << 10 << 5000;
    QTest::newRow("half rounds up") << 5005 << 10 << 5010;
    QTest::newRow("above half rounds up") << 5007 << 10 << 5010;
    QTest::newRow("step 100, on a step") << 6500 << 100 << 6500;
}

// Each row also checks that three off/on toggles write back the same on-step temperature every
// time.
void TestCameraDevice::whiteBalanceNearestStep()
{
    QFETCH(int, temperature);
    QFETCH(int, step);
    QFETCH(int, expected);
    QCOMPARE(CameraDevice::whiteBalanceValue(temperature, step), expected);

    // Switching automatic off keeps the temperature the camera has, toggle after toggle.
    backend->setControl("cam/video0", "white_balance_automatic", 1, 0, 1, 1);
    backend->setControl("cam/video0", "white_balance_temperature", expected, 2800, 6500, step);
    cam->get_uvcSettings_();
    for (int i = 0; i < 3; ++i) {
        QVERIFY(cam->setAutoWhiteBalance(0));
        QCOMPARE(backend->controlValue("cam/video0", "white_balance_temperature"), expected);
        QVERIFY(cam->setAutoWhiteBalance(1));
    }
}

// The emitted settings and uvcSettings must show what the camera stored after snapping, not the
// values requested.
void TestCameraDevice::imageSettingsShowWhatTheCameraHolds()
{
    backend->setControl("cam/video0", "white_balance_automatic", 0, 0, 1, 1);
    backend->setControl("cam/video0", "white_balance_temperature", 4000, 2800, 6500, 10);
    backend->setControl("cam/video0", "pan_absolute", 0, -36000, 36000, 3600);
    backend->setControl("cam/video0", "brightness", 128, 0, 255, 1);
    // This camera snaps to its steps, rounding halves up.
    auto snap = [](int step) { return [step](int v) { return int(std::floor(double(v) / step + 0.5)) * step; }; };
    backend->uvcNode("cam/video0")->adjust.insert("white_balance_temperature", snap(10));
    backend->uvcNode("cam/video0")->adjust.insert("pan_absolute", snap(3600));
    cam->get_uvcSettings_();
    // set_uvcSettings works on another thread, so the spy waits up to ten seconds for the signal.
    ThreadSpy changed(cam.get(), &CameraDevice::uvcSettingsChanged); // emitted on the worker
    cam->set_uvcSettings(QJsonObject{{"white_balance_temperature", 5005}, {"pan_abs", 1800}, {"brightness", 40}});
    QVERIFY(changed.wait(10000));
    const QJsonObject shown = changed.at(0).at(0).toJsonObject();
    QCOMPARE(shown.value("white_balance_temperature").toInt(), 5010);
    // The request uses the key pan_abs, and the shown settings report the pan control under that
    // same key.
    QCOMPARE(shown.value("pan_abs").toInt(), 3600);
    QCOMPARE(shown.value("brightness").toInt(), 40);
    QCOMPARE(cam->uvcSettings(), shown);
}

QTEST_GUILESS_MAIN(TestCameraDevice)
#include "test_cameradevice.moc"

// Golden bytes of the emulator's camera frame codec and the scene file checks.

#include "cameraframe.h"
#include "devicemodel.h"
#include "modelfactory.h"
#include "scene.h"

#include <QtTest>

using namespace devsim::camera;

namespace {
// Hex text (spaces allowed), zero-padded to `size` bytes when size > 0.
QByteArray bytes(const char *hex, int size = 64)
{
    // Spaces are stripped before fromHex, so the groups in the tables are only for reading. Zeros
    // are appended up to `size`, which gives 64-byte reports by default. A size of 0, or any size
    // not above the hex length, leaves the bytes as given.
    QByteArray b = QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
    if (size > b.size())
        b.append(QByteArray(size - b.size(), '\0'));
    return b;
}
} // namespace

// Each *_data slot builds named rows, and the slot of the same name without the suffix runs once
// per row, reading the columns with QFETCH.
class TestDevsimCodec : public QObject {
    Q_OBJECT
private slots:
    void decodeRequest_data();
    void decodeRequest();
    void decodeMalformed_data();
    void decodeMalformed();
    void encode_data();
    void encode();
    void oversizedPayloadIsRefused();
    void sceneErrors_data();
    void sceneErrors();
    void builtInDefaultScene();
    void shippedScenes_data();
    void shippedScenes();
};

void TestDevsimCodec::decodeRequest_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("payload");

    // Every row has the same layout: three magic bytes, the group at offset 3, the command at 4,
    // the payload length at 5, a byte 6 that must be zero, and then the payload from offset 7. The
    // padded rows show that zeros past the declared length are ignored.
    QTest::newRow("get ePTZ mode") << bytes("aabbcc 20 b0 00 00") << 0x20 << 0xB0 << QByteArray();
    QTest::newRow("set tiling") << bytes("aabbcc 20 96 01 00 08") << 0x20 << 0x96 << bytes("08", 0);
    QTest::newRow("set orientation 2") << bytes("aabbcc 20 a2 01 00 02") << 0x20 << 0xA2 << bytes("02", 0);
    QTest::newRow("people count") << bytes("aabbcc 31 08 00 00") << 0x31 << 0x08 << QByteArray();
    QTest::newRow("aging") << bytes("aabbcc 24 98 01 00 01") << 0x24 << 0x98 << bytes("01", 0);
    // Seven bytes is the shortest report that decodes; the malformed rows show that six bytes are
    // refused.
    QTest::newRow("header only, 7 bytes") << bytes("aabbcc 20 14 00 00", 0) << 0x20 << 0x14 << QByteArray();
    const QByteArray name("/mnt/app/thumb/thumb_preset_2.jpg");
    // The length 0x21 is 33, the length of the name, so replace(7, 33, name) overwrites exactly
    // the bytes the length covers and the report stays 64 bytes.
    QTest::newRow("file name, 33 bytes") << bytes("aabbcc 26 02 21 00") .replace(7, 33, name) << 0x26 << 0x02 << name;
    // The header plus 0x3c = 60 payload bytes makes a 67-byte report, so decoding must not stop at
    // 64 bytes.
    QByteArray big = bytes("aabbcc 22 00 3c 00", 0) + QByteArray(60, '\x5a');
    QTest::newRow("frame longer than 64") << big << 0x22 << 0x00 << QByteArray(60, '\x5a');
}

void TestDevsimCodec::decodeRequest()
{
    QFETCH(QByteArray, report);
    QFETCH(int, group);
    QFETCH(int, command);
    QFETCH(QByteArray, payload);
    QString error;
    const auto frame = decodeFrame(report, &error);
    QVERIFY2(frame.has_value(), qPrintable(error));
    QCOMPARE(int(frame->group), group);
    QCOMPARE(int(frame->command), command);
    QCOMPARE(frame->payload, payload);
}

void TestDevsimCodec::decodeMalformed_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << QByteArray() << "too short";
    QTest::newRow("6 bytes") << bytes("aabbcc 20 14 00", 0) << "too short";
    QTest::newRow("bad magic") << bytes("aabbcd 20 14 00 00") << "magic";
    // A leading zero report ID moves the magic one place to the right, so the report is refused
    // rather than skipped over.
    QTest::newRow("report ID 0 first") << bytes("00 aabbcc 20 14 00 00") << "magic";
    QTest::newRow("byte 6 set") << bytes("aabbcc 20 14 00 01") << "byte 6";
    // These nine bytes hold only two payload bytes after the header, fewer than the declared 5, so
    // the length runs past the end.
    QTest::newRow("length past the end") << bytes("aabbcc 20 96 05 00 01 02", 9) << "exceeds";
}

void TestDevsimCodec::decodeMalformed()
{
    QFETCH(QByteArray, report);
    QFETCH(QString, error);
    QString why;
    QVERIFY(!decodeFrame(report, &why).has_value());
    // Only a fragment of the message is fixed, so the wording around it may change.
    QVERIFY2(why.contains(error), qPrintable(why));
}

void TestDevsimCodec::encode_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("golden");

    QTest::newRow("mode ack 8") << encodeAnswer(0x20, 0xB1, byteAnswer(8)) << bytes("aabbcc 20 b1 01 00 08");
    // 0x108 does not fit in a byte, so only its low byte 0x08 is sent.
    QTest::newRow("byte answer keeps the low byte") << encodeAnswer(0x20, 0x57, byteAnswer(0x108))
                                                    << bytes("aabbcc 20 57 01 00 08");
    QTest::newRow("mic ack reuses 17") << encodeAnswer(0x20, 0x17, byteAnswer(1)) << bytes("aabbcc 20 17 01 00 01");
    // The 32-bit value goes out least significant byte first: 0x01020304 becomes 04 03 02 01, and
    // -1 becomes four 0xff bytes.
    QTest::newRow("people count LE") << encodeAnswer(0x31, 0x09, int32Answer(0x01020304))
                                     << bytes("aabbcc 31 09 04 00 04030201");
    QTest::newRow("people count -1") << encodeAnswer(0x31, 0x09, int32Answer(-1)) << bytes("aabbcc 31 09 04 00 ffffffff");
    // Text answers always declare 0x38 = 56 payload bytes whatever the text length, and zeros
    // follow the five text bytes to the end of the 64-byte report.
    QTest::newRow("firmware text") << encodeAnswer(0x20, 0x15, textAnswer(QStringLiteral("1.3.0")))
                                   << bytes("aabbcc 20 15 38 00 312e332e30");
    // Seventy characters are cut to the 56 the length allows, which fills offsets 7 to 62.
    QTest::newRow("text cut at 56") << encodeAnswer(0x20, 0x0b, textAnswer(QString(70, QLatin1Char('A'))))
                                    << bytes("aabbcc 20 0b 38 00").replace(7, 56, QByteArray(56, 'A'));
    // encodeFrame pads a short request to 64 bytes but leaves the 67-byte frame in the next row
    // unpadded.
    QTest::newRow("request frame") << encodeFrame(0x20, 0xAB, bytes("06", 0)) << bytes("aabbcc 20 ab 01 00 06");
    QTest::newRow("frame longer than 64") << encodeFrame(0x22, 0x00, QByteArray(60, '\x5a'))
                                          << bytes("aabbcc 22 00 3c 00", 0) + QByteArray(60, '\x5a');
}

void TestDevsimCodec::encode()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, golden);
    // Comparing hex text rather than raw arrays makes a failure print readable bytes separated by
    // spaces.
    QCOMPARE(encoded.toHex(' '), golden.toHex(' '));
    // Whatever the emulator sends decodes back to the same group, command and payload.
    const auto back = decodeFrame(encoded);
    QVERIFY(back.has_value());
    QCOMPARE(int(back->group), int(quint8(golden.at(3))));
    QCOMPARE(int(back->command), int(quint8(golden.at(4))));
    // The expected payload is cut from the golden bytes using their own length byte, so for text
    // answers it includes the trailing zeros up to 56 bytes.
    QCOMPARE(back->payload, golden.mid(7, quint8(golden.at(5))));
}

void TestDevsimCodec::oversizedPayloadIsRefused()
{
    // The length field is a single byte, so 255 is the largest payload: 7 header bytes plus 255
    // give 262. A 256-byte payload yields an empty array instead of a frame.
    QVERIFY(encodeFrame(0x22, 0x00, QByteArray(256, 'x')).isEmpty());
    QCOMPARE(encodeFrame(0x22, 0x00, QByteArray(255, 'x')).size(), 262);
}

void TestDevsimCodec::sceneErrors_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    // An empty expected text matches any message, so for invalid JSON only the non-empty check in
    // sceneErrors applies.
    QTest::newRow("not JSON") << QByteArray("{\"devices\": [") << "";
    QTest::newRow("array root") << QByteArray("[]") << "not a JSON object";
    QTest::newRow("devices not array") << QByteArray(R"({"devices": {}})") << "\"devices\" is not an array";
    QTest::newRow("device without id") << QByteArray(R"({"devices": [{"pid": "4068"}]})") << "no \"id\"";
    // Timeline steps are validated too: a step with op and id but no t is refused.
    QTest::newRow("step without t") << QByteArray(R"({"timeline": [{"op": "plug", "id": "a"}]})") << "\"t\"";
}

void TestDevsimCodec::sceneErrors()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    Scene scene;
    QString why;
    QVERIFY(!scene.loadJson(json, &why));
    QVERIFY(!why.isEmpty());
    QVERIFY2(why.contains(error), qPrintable(why));
}

void TestDevsimCodec::builtInDefaultScene()
{
    // The default scene is built in, so it resolves even with no installed copy.
    const QString path = Scene::resolve(QStringLiteral("default"));
    QVERIFY(!path.isEmpty());
    Scene scene;
    QString error;
    QVERIFY2(scene.load(QStringLiteral("default"), &error), qPrintable(error));
    QStringList pids;
    // The pids are collected in file order, so the comparison fixes both which devices exist and
    // their order.
    for (const QJsonValue &d : scene.devices())
        pids << d.toObject().value(QLatin1String("pid")).toString();
    QCOMPARE(pids, (QStringList{"4068", "4074", "4079", "4060"}));
    // The two halves of the T3 share a serial and have crossed hub keys.
    const QJsonObject audio = scene.devices().at(1).toObject();
    const QJsonObject camera = scene.devices().at(2).toObject();
    QCOMPARE(audio.value("serial"), camera.value("serial"));
    QCOMPARE(audio.value("hub"), camera.value("companion_hub"));
    QCOMPARE(audio.value("companion_hub"), camera.value("hub"));
}

void TestDevsimCodec::shippedScenes_data()
{
    QTest::addColumn<QString>("path");
    // If ZVX_SOURCE_DIR is unset, the path starts at the root and the default.json check below
    // fails.
    const QDir dir(qEnvironmentVariable("ZVX_SOURCE_DIR") + QStringLiteral("/tools/devsim/scenes"));
    const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files);
    // A failed check in a _data slot fails the whole test function, so a wrong folder cannot pass
    // by producing zero rows.
    QVERIFY(files.contains(QStringLiteral("default.json")));
    for (const QString &f : files)
        QTest::newRow(qPrintable(f)) << dir.filePath(f);
}

void TestDevsimCodec::shippedScenes()
{
    QFETCH(QString, path);
    Scene scene;
    QString error;
    QVERIFY2(scene.load(path, &error), qPrintable(error));
    QSet<QString> ids;
    for (const QJsonValue &v : scene.devices()) {
        const QJsonObject entry = v.toObject();
        const QString id = entry.value("id").toString();
        // Device ids must be unique within a scene; the repeated id is printed on failure.
        QVERIFY2(!ids.contains(id), qPrintable(id));
        ids.insert(id);
        // The model is read from the normalized entry, not the raw one, and every model other than
        // camera is skipped.
        if (devsim::normalizedEntry(entry).value("model").toString() != QLatin1String("camera"))
            continue; // bar models live in their own folder
        // The unique_ptr owns the model and deletes it at the end of each pass; error carries the
        // reason if creation returns null.
        std::unique_ptr<DeviceModel> model(devsim::createDeviceModel(entry, nullptr, &error));
        QVERIFY2(model, qPrintable(error));
        const QJsonObject d = model->describe();
        QCOMPARE(d.value("id").toString(), id);
        QCOMPARE(d.value("pid").toString().size(), 4);
        QVERIFY(!d.value("interfaces").toArray().isEmpty());
    }
    for (const QJsonValue &v : scene.timeline())
        QVERIFY2(ids.contains(v.toObject().value("id").toString()), qPrintable(v.toObject().value("id").toString()));
}

QTEST_GUILESS_MAIN(TestDevsimCodec)
#include "test_devsim_codec.moc"

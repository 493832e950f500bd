// Fence and face wire formats: golden bytes for every command, the record layouts, the
// dimension/vertex conversion and the refusal of records no camera can mean.

#include "wire/fencewire.h"

#include <QtTest>

#include <cmath>
#include <limits>

using namespace fencewire;

namespace {
// Spaces are stripped before decoding, so golden values can be grouped by field: "20 58 01"
// becomes three bytes.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(QByteArray(h).replace(' ', ""));
}

// Takes float bytes from the encoder under test: a vertex payload is an index byte followed by x
// and then y, so bytes 1 to 4 are x exactly as the wire writes it. The golden rows in
// commands_data pin that float encoding on their own.
QByteArray floatLe(float v)
{
    return vertexPositionPayload(0, v, 0).mid(1, 4);
}

// Builds an 18-byte face record (1 + 1 + 8 + 4 + 4): the index, the inside flag, four 16-bit box
// fields, then the two overhead floats.
QByteArray faceRecord(quint8 idx, quint8 inside, const char *boxHex, float ox, float oy)
{
    return QByteArray(1, char(idx)) + char(inside) + hex(boxHex) + floatLe(ox) + floatLe(oy);
}
} // namespace

class TestFenceWire : public QObject {
    Q_OBJECT
private slots:
    void commands_data();
    void commands();
    void vertexRecords();
    void faceRecords();
    void faceBatches_data();
    void faceBatches();
    void dimensions();
    void refusesInsaneCoordinates_data();
    void refusesInsaneCoordinates();
};

// All rows share the same four leading bytes, then the command byte, then the payload appended
// unchanged. A vertex position adds nine bytes: its index, then x and y at four bytes each.
void TestFenceWire::commands_data()
{
    QTest::addColumn<QByteArray>("built");
    QTest::addColumn<QByteArray>("golden");
    QTest::newRow("measurement mode 1") << buildCommand(SetMeasurementMode, QByteArray(1, 1)) << hex("aabbcc 20 58 01");
    QTest::newRow("fence on") << buildCommand(SetFenceEnabled, QByteArray(1, 1)) << hex("aabbcc 20 5c 01");
    QTest::newRow("fence off") << buildCommand(SetFenceEnabled, QByteArray(1, 0)) << hex("aabbcc 20 5c 00");
    QTest::newRow("vertex count 4") << buildCommand(SetVertexCount, QByteArray(1, 4)) << hex("aabbcc 20 76 04");
    QTest::newRow("vertex 0 (-84, 113)") << buildCommand(SetVertexPosition, vertexPositionPayload(0, -84.f, 113.f))
                                         << hex("aabbcc 20 60 00 0000a8c2 0000e242");
    QTest::newRow("vertex 2 (61, 482)") << buildCommand(SetVertexPosition, vertexPositionPayload(2, 61.f, 482.f))
                                        << hex("aabbcc 20 60 02 00007442 0000f143");
    QTest::newRow("get enable") << buildCommand(GetFenceEnable) << hex("aabbcc 20 5e");
    QTest::newRow("get vertex count") << buildCommand(GetVertexCount) << hex("aabbcc 20 78");
    QTest::newRow("get vertices") << buildCommand(GetVertexPositions) << hex("aabbcc 20 62");
    QTest::newRow("get fence state") << buildCommand(GetFenceState) << hex("aabbcc 20 35");
    QTest::newRow("get measurement mode") << buildCommand(GetMeasurementMode) << hex("aabbcc 20 30");
    QTest::newRow("face count") << buildCommand(GetFaceCount) << hex("aabbcc 20 6c");
    QTest::newRow("face positions from 3") << buildCommand(GetFacePositions, QByteArray(1, 3)) << hex("aabbcc 20 6e 03");
}

void TestFenceWire::commands()
{
    QFETCH(QByteArray, built);
    QFETCH(QByteArray, golden);
    // Hex forms are compared instead of raw arrays, so a mismatch prints as spaced, readable
    // bytes.
    QCOMPARE(built.toHex(' '), golden.toHex(' '));
}

void TestFenceWire::vertexRecords()
{
    const QByteArray answer = hex("00 0000a8c2 0000e242  01 00007442 0000e242  02 00007442 0000f143"
                                  "03 0000a8c2 0000f143  04 00000000 00000000  05 00000000 00000000  06 00");
    // There are six nine-byte records plus two stray bytes (6 × 9 + 2 = 56), so the last index
    // byte starts a record that is cut short.
    QCOMPARE(answer.size(), 56);
    // min(56 / 9, count): six at most, however many the camera claims.
    QCOMPARE(parseVertexRecords(answer, 10).size(), 6);
    const auto four = parseVertexRecords(answer, 4);
    QCOMPARE(four.size(), 4);
    QCOMPARE(four[0].index, quint8(0));
    QCOMPARE(four[0].x, -84.f);
    QCOMPARE(four[3].y, 482.f);
    // Eight bytes are less than one nine-byte record, so nothing is returned even though four were
    // asked for.
    QCOMPARE(parseVertexRecords(answer.left(8), 4).size(), 0);
}

void TestFenceWire::faceRecords()
{
    // Box x = 3840 (00 0F) is the picture's width; overhead 00 00 48 42 is 50 cm.
    const QByteArray rec = faceRecord(7, 1, "000f 6400 c800 2c01", 50.f, -20.f);
    QCOMPARE(rec.toHex(' '), QByteArray("07 01 00 0f 64 00 c8 00 2c 01 00 00 48 42 00 00 a0 c1"));
    const auto f = parseFaceRecord(rec, 0);
    QVERIFY(f);
    QCOMPARE(f->rawIndex, quint8(7));
    QVERIFY(f->inside);
    // The index in the map comes from the second argument, not from rawIndex: the record says 7,
    // but 258 gives 2.
    const QVariantMap m = faceToVariant(*f, 258);
    QCOMPARE(m.value("index").toInt(), 2); // low eight bits
    QCOMPARE(m.value("insideFence").toBool(), true);
    const QVariantMap box = m.value("bbox").toMap();
    // Box fields are normalised to a 3840 × 2160 picture: x 3840/3840 = 1.0, y 100/2160, width
    // 200/3840, height 300/2160.
    QCOMPARE(box.value("x").toDouble(), 1.0);
    QCOMPARE(box.value("y").toDouble(), 100 / 2160.0);
    QCOMPARE(box.value("width").toDouble(), 200 / 3840.0);
    QCOMPARE(box.value("height").toDouble(), 300 / 2160.0);
    QCOMPARE(m.value("overhead").toMap().value("x").toFloat(), 50.f);
    // Only 1 means inside.
    QVERIFY(!parseFaceRecord(faceRecord(0, 2, "0000 0000 0000 0000", 0, 0), 0)->inside);
    // A 17-byte answer is one byte short of a record, and position 1 of an answer holding a single
    // record is past its end, so neither yields a face.
    QVERIFY(!parseFaceRecord(rec.left(17), 0));
    QVERIFY(!parseFaceRecord(rec, 1));

    // The count is read from a bare answer or from one that still carries the command header; an
    // empty answer gives −1.
    QCOMPARE(parseFaceCount(hex("04 00 00")), 4);
    QCOMPARE(parseFaceCount(hex("aabbcc 20 6d 05 00")), 5);
    QCOMPARE(parseFaceCount({}), -1);
}

void TestFenceWire::faceBatches_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("parsed");
    // With 18-byte records, 56 bytes hold three faces. Starting at face 3 of 4 leaves one. Rows
    // with total −1 get the byte count alone: 40 / 18 = 2, 17 / 18 = 0. A start past the total
    // gives −2.
    QTest::newRow("full batch") << 56 << 0 << 4 << 3;
    QTest::newRow("second batch of four") << 56 << 3 << 4 << 1;
    QTest::newRow("40 bytes") << 40 << 0 << -1 << 2;
    QTest::newRow("17 bytes") << 17 << 0 << -1 << 0;
    QTest::newRow("start past total") << 56 << 6 << 4 << -2;
}

void TestFenceWire::faceBatches()
{
    QFETCH(int, size);
    QFETCH(int, start);
    QFETCH(int, total);
    QFETCH(int, parsed);
    QCOMPARE(facesInBatch(size, start, total), parsed);
}

void TestFenceWire::dimensions()
{
    // The corners give the smaller and larger y, the left extent as a positive distance and the
    // right x: x −84 and 61 with y 113 and 482 give {113, 482, 84, 61}.
    const auto d = dimensionsFromVertices({QPointF(-84, 113), QPointF(61, 113), QPointF(61, 482), QPointF(-84, 482)});
    QVERIFY(d);
    QCOMPARE(*d, (Dimensions{113, 482, 84, 61}));
    // Round half away from zero, whatever the order of the corners.
    const auto r = dimensionsFromVertices({QPointF(60.5, 482.5), QPointF(-83.5, 112.5), QPointF(60.5, 112.5),
                                           QPointF(-83.5, 482.5)});
    // Traced: y 112.5 gives 113, y 482.5 gives 483, x −83.5 gives a left extent of 84, and x 60.5
    // gives 61, even though the corners are shuffled.
    QCOMPARE(*r, (Dimensions{113, 483, 84, 61}));
    // Three corners are refused rather than completed into a rectangle.
    QVERIFY(!dimensionsFromVertices({QPointF(0, 1), QPointF(1, 1), QPointF(1, 2)}));

    // The inverse lists the corners in a fixed order, (−left, min y), (right, min y), (right, max
    // y), (−left, max y), and converting them back returns the same four values.
    const QList<QPointF> v = verticesFromDimensions({1, 600, 300, 250});
    QCOMPARE(v, (QList<QPointF>{QPointF(-300, 1), QPointF(250, 1), QPointF(250, 600), QPointF(-300, 600)}));
    QCOMPARE(*dimensionsFromVertices(v), (Dimensions{1, 600, 300, 250}));
}

void TestFenceWire::refusesInsaneCoordinates_data()
{
    QTest::addColumn<float>("bad");
    QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN();
    QTest::newRow("+inf") << std::numeric_limits<float>::infinity();
    QTest::newRow("-inf") << -std::numeric_limits<float>::infinity();
    QTest::newRow("huge") << 3.0e9f;
    // Scaling the limit by 1.01 tests the bound itself, not only absurd values such as 3e9.
    QTest::newRow("just too far") << kMaxCoordinateCm * 1.01f;
}

void TestFenceWire::refusesInsaneCoordinates()
{
    QFETCH(float, bad);
    // One good vertex goes first, then one bad in x and one bad in y, so each coordinate is
    // checked on its own and a refused record does not stop the ones after it.
    const QByteArray vertices = vertexPositionPayload(0, -84.f, 113.f) + vertexPositionPayload(1, bad, 113.f)
        + vertexPositionPayload(2, 61.f, bad);
    int refused = 0;
    // The optional counter reports the dropped records: three records give 1 parsed and 2 refused.
    const auto parsed = parseVertexRecords(vertices, 3, &refused);
    QCOMPARE(parsed.size(), 1);
    QCOMPARE(refused, 2);
    QVERIFY(!parseFaceRecord(faceRecord(0, 1, "0000 0000 0000 0000", bad, 10.f), 0));
    QVERIFY(!parseFaceRecord(faceRecord(0, 1, "0000 0000 0000 0000", 10.f, bad), 0));
    // Dimensions are refused as soon as any corner is bad, even with a full set of four.
    QVERIFY(!dimensionsFromVertices({QPointF(bad, 1), QPointF(1, 1), QPointF(1, 2), QPointF(0, 2)}));
}

QTEST_GUILESS_MAIN(TestFenceWire)
#include "test_fencewire.moc"

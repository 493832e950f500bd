/*
 * Encodes and decodes the byte layouts of the people-fence and face commands. Builders produce
 * outgoing command bytes and vertex payloads. Parsers read vertex records, face records and face
 * counts from answers, and refuse any float that fails isSaneCoordinate before it reaches integer
 * rounding or a caller. Dimensions and the four-corner vertex list convert both ways. facesInBatch
 * sizes the number of face records to read from one batch answer.
 */
#include "wire/fencewire.h"

#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

namespace fencewire {

namespace {
// Reinterprets four little-endian bytes as a float; memcpy copies the bit pattern without a
// pointer cast.
float readFloat(const char *p)
{
    const quint32 bits = qFromLittleEndian<quint32>(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Writes the float's bit pattern as four little-endian bytes, the inverse of readFloat.
void appendFloat(QByteArray &out, float v)
{
    quint32 bits;
    std::memcpy(&bits, &v, sizeof bits);
    char b[4];
    qToLittleEndian(bits, b);
    out.append(b, 4);
}

// Rounds half away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
int roundToInt(float v)
{
    return int(std::round(v)); // callers checked isSaneCoordinate
}
} // namespace

QByteArray buildCommand(quint8 command, const QByteArray &payload)
{
    // No length or padding byte is added, so the output is five bytes plus the payload; e.g.
    // command 0x6D with no payload gives aa bb cc 20 6d.
    QByteArray out = QByteArray::fromHex("aabbcc");
    out.append(char(kGroup));
    out.append(char(command));
    out.append(payload);
    return out;
}

QByteArray vertexPositionPayload(quint8 index, float x, float y)
{
    // Index byte first, then x at bytes 1..4 and y at bytes 5..8.
    QByteArray p(1, char(index));
    appendFloat(p, x);
    appendFloat(p, y);
    return p;
}

bool isSaneCoordinate(float v)
{
    // NaN and infinities fail, and the bound itself is inclusive, so exactly ±100000 passes.
    return std::isfinite(v) && std::fabs(v) <= kMaxCoordinateCm;
}

QList<QPointF> verticesFromDimensions(const Dimensions &d)
{
    // The left width becomes a negative x; the default Dimensions give (-300,1), (300,1),
    // (300,600), (-300,600).
    const auto f = [](int v) { return double(float(v)); };
    return {QPointF(-f(d.leftWidth), f(d.distanceMin)), QPointF(f(d.rightWidth), f(d.distanceMin)),
            QPointF(f(d.rightWidth), f(d.distanceMax)), QPointF(-f(d.leftWidth), f(d.distanceMax))};
}

std::optional<Dimensions> dimensionsFromVertices(const QList<QPointF> &vertices)
{
    // Any count other than four is refused, including an empty list.
    if (vertices.size() != 4)
        return std::nullopt;
    // Starting at the float extremes lets the first vertex set every bound.
    float minX = std::numeric_limits<float>::max(), minY = std::numeric_limits<float>::max();
    float maxX = std::numeric_limits<float>::lowest(), maxY = std::numeric_limits<float>::lowest();
    for (const QPointF &v : vertices) {
        const float x = float(v.x());
        const float y = float(v.y());
        // One insane vertex rejects the whole list, so no huge or NaN value reaches roundToInt.
        if (!isSaneCoordinate(x) || !isSaneCoordinate(y))
            return std::nullopt;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    // leftWidth is the magnitude of minX: vertices spanning x -150.4..299.6 and y 0.6..600.5 give
    // {1, 601, 150, 300}.
    return Dimensions{roundToInt(minY), roundToInt(maxY), roundToInt(std::fabs(minX)), roundToInt(maxX)};
}

QList<VertexRecord> parseVertexRecords(const QByteArray &answer, int maxCount, int *refused)
{
    QList<VertexRecord> out;
    if (refused)
        *refused = 0;
    // Trailing bytes short of a whole record are ignored, and a negative maxCount reads nothing;
    // e.g. 20 bytes with maxCount 32 give two records.
    const qsizetype n = std::min<qsizetype>(answer.size() / kVertexRecordSize, std::max(0, maxCount));
    for (qsizetype i = 0; i < n; ++i) {
        const char *p = answer.constData() + i * kVertexRecordSize;
        const VertexRecord r{quint8(p[0]), readFloat(p + 1), readFloat(p + 5)};
        // A refused record is skipped without ending the loop, so the records after it are still
        // read.
        if (!isSaneCoordinate(r.x) || !isSaneCoordinate(r.y)) {
            if (refused)
                ++*refused;
            continue;
        }
        out.append(r);
    }
    return out;
}

std::optional<FaceRecord> parseFaceRecord(const QByteArray &answer, int offset)
{
    // The 18 bytes must fit inside the answer; e.g. a 40-byte answer accepts offsets 0 through 22.
    if (offset < 0 || answer.size() - offset < kFaceRecordSize)
        return std::nullopt;
    const char *p = answer.constData() + offset;
    FaceRecord f;
    f.rawIndex = quint8(p[0]);
    // Only the byte value 1 means inside; every other value reads as outside.
    f.inside = quint8(p[1]) == 1;
    f.x = qFromLittleEndian<quint16>(p + 2);
    f.y = qFromLittleEndian<quint16>(p + 4);
    f.width = qFromLittleEndian<quint16>(p + 6);
    f.height = qFromLittleEndian<quint16>(p + 8);
    f.overheadX = readFloat(p + 10);
    f.overheadY = readFloat(p + 14);
    if (!isSaneCoordinate(f.overheadX) || !isSaneCoordinate(f.overheadY))
        return std::nullopt;
    return f;
}

int facesInBatch(qsizetype answerSize, int startIndex, int totalExpectedFaces)
{
    // Whole records present in the answer, capped at three per batch.
    const int fromData = int(std::min<qsizetype>(answerSize / kFaceRecordSize, kFacesPerBatch));
    // A total of 0 or below means the count is unknown, so only the data limits the batch; e.g.
    // total 7 at start 6 allows 1, and a 54-byte answer then yields 1.
    const int expected = totalExpectedFaces > 0 ? std::min(totalExpectedFaces - startIndex, kFacesPerBatch)
                                                : kFacesPerBatch;
    return std::min(fromData, expected);
}

QVariantMap faceToVariant(const FaceRecord &face, int index)
{
    // Pixel values become fractions of the picture, e.g. x 1920 gives 0.5; the index keeps only
    // its low byte.
    return QVariantMap{
        {QStringLiteral("index"), index & 0xFF},
        {QStringLiteral("insideFence"), face.inside},
        {QStringLiteral("bbox"), QVariantMap{{QStringLiteral("x"), face.x / kPictureWidth},
                                             {QStringLiteral("y"), face.y / kPictureHeight},
                                             {QStringLiteral("width"), face.width / kPictureWidth},
                                             {QStringLiteral("height"), face.height / kPictureHeight}}},
        {QStringLiteral("overhead"), QVariantMap{{QStringLiteral("x"), face.overheadX},
                                                 {QStringLiteral("y"), face.overheadY}}},
    };
}

int parseFaceCount(const QByteArray &answer)
{
    if (answer.isEmpty())
        return -1;
    // An answer that still begins with the acknowledgement's five-byte header holds the count at
    // byte 5; any other answer is taken as a bare payload.
    if (answer.size() >= 6 && answer.startsWith(buildCommand(GetFaceCount + 1)))
        return quint8(answer.at(5));
    return quint8(answer.at(0));
}

} // namespace fencewire

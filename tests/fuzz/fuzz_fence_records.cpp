// Vertex and face answers from a camera: whatever the bytes, parsing stays inside the answer,
// every record kept has sane coordinates, and the conversions to integers are defined
// (float-cast-overflow is checked).

#include "wire/fencewire.h"
#include "fuzzcommon.h"

#include <cmath>

using namespace fencewire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int claimed = data[0]; // the vertex count the camera would report
    const QByteArray answer(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    int refused = 0;
    const QList<VertexRecord> vertices = parseVertexRecords(answer, claimed, &refused);
    FUZZ_CHECK(vertices.size() + refused <= answer.size() / kVertexRecordSize);
    FUZZ_CHECK(vertices.size() + refused <= claimed);
    QList<QPointF> points;
    for (const VertexRecord &v : vertices) {
        FUZZ_CHECK(isSaneCoordinate(v.x) && isSaneCoordinate(v.y));
        points.append(QPointF(v.x, v.y));
    }
    if (points.size() >= 4) {
        const auto d = dimensionsFromVertices(points.mid(0, 4));
        FUZZ_CHECK(d.has_value());
        FUZZ_CHECK(std::abs(d->distanceMin) <= int(kMaxCoordinateCm) + 1);
        FUZZ_CHECK(std::abs(d->leftWidth) <= int(kMaxCoordinateCm) + 1);
    }

    const int start = claimed % 8;
    const int parse = facesInBatch(answer.size(), start, claimed / 8);
    FUZZ_CHECK(parse <= kFacesPerBatch);
    for (int i = 0; i < parse; ++i) {
        const auto face = parseFaceRecord(answer, i * kFaceRecordSize);
        if (!face)
            continue;
        FUZZ_CHECK(isSaneCoordinate(face->overheadX) && isSaneCoordinate(face->overheadY));
        const QVariantMap m = faceToVariant(*face, start + i);
        FUZZ_CHECK(m.value(QStringLiteral("index")).toInt() == ((start + i) & 0xFF));
        const double x = m.value(QStringLiteral("bbox")).toMap().value(QStringLiteral("x")).toDouble();
        FUZZ_CHECK(x >= 0 && x <= 65535 / kPictureWidth);
        // What the overlay shows: the distance in whole cm.
        FUZZ_CHECK(std::lround(std::hypot(face->overheadX, face->overheadY)) >= 0);
    }
    const int count = parseFaceCount(answer);
    FUZZ_CHECK(count >= -1 && count <= 255);
    return 0;
}

#pragma once
// Byte layouts of the camera's people-fence and face commands (group 0x20 of the camera
// command frame), declared once and checked on parse. Pure codecs: no I/O, no Qt objects.

#include <QByteArray>
#include <QList>
#include <QPointF>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace fencewire {

inline constexpr quint8 kGroup = 0x20;

// Requests; a query's acknowledgement is request + 1.
enum Command : quint8 {
    SetMeasurementMode = 0x58, // m (1 byte), no answer
    SetFenceEnabled = 0x5C,    // 1 or 0, no answer
    GetFenceEnable = 0x5E,     // -> payload[0] == 1: on
    SetVertexPosition = 0x60,  // index, x, y (floats, little-endian), no answer
    GetVertexPositions = 0x62, // -> 9-byte vertex records
    GetMeasurementMode = 0x30, // -> payload[0], signed
    GetFenceState = 0x35,      // -> not interpreted
    GetFaceCount = 0x6C,       // -> payload[0]
    GetFacePositions = 0x6E,   // start index -> up to three 18-byte face records
    SetVertexCount = 0x76,     // n (1 byte), no answer
    GetVertexCount = 0x78,     // -> payload[0], unsigned
};

inline constexpr int kVertexRecordSize = 9;
inline constexpr int kFaceRecordSize = 18;
inline constexpr int kFacesPerBatch = 3;
inline constexpr int kMaxVertices = 32;
inline constexpr double kPictureWidth = 3840.0;
inline constexpr double kPictureHeight = 2160.0;
// Coordinates beyond this (cm) are no room the camera can see: such a record is refused
// rather than turned into an integer.
inline constexpr float kMaxCoordinateCm = 100000.0f;

// The fence rectangle, in cm.
struct Dimensions {
    int distanceMin = 1;
    int distanceMax = 600;
    int leftWidth = 300;
    int rightWidth = 300;

    bool operator==(const Dimensions &) const = default;
};

// 0xAA 0xBB 0xCC 0x20 cmd + payload: the five-byte template and payload of one command.
QByteArray buildCommand(quint8 command, const QByteArray &payload = {});
// The 9-byte payload of SetVertexPosition.
QByteArray vertexPositionPayload(quint8 index, float x, float y);

// A finite coordinate within kMaxCoordinateCm.
bool isSaneCoordinate(float v);

// Near Left, Near Right, Far Right, Far Left.
QList<QPointF> verticesFromDimensions(const Dimensions &d);
// Exactly four sane vertices -> the bounding rectangle, rounded half away from zero; no
// limits applied. nullopt otherwise.
std::optional<Dimensions> dimensionsFromVertices(const QList<QPointF> &vertices);

struct VertexRecord {
    quint8 index = 0;
    float x = 0;
    float y = 0;
};
// min(size / 9, maxCount) records from the 0x62 answer; a record whose floats are not sane
// is dropped (*refused counts them).
QList<VertexRecord> parseVertexRecords(const QByteArray &answer, int maxCount, int *refused = nullptr);

struct FaceRecord {
    quint8 rawIndex = 0;
    bool inside = false;
    quint16 x = 0, y = 0, width = 0, height = 0; // pixels of a 3840x2160 picture
    float overheadX = 0, overheadY = 0;           // cm
};
// The record at byte offset; nullopt when it runs past the answer or its floats are not sane.
std::optional<FaceRecord> parseFaceRecord(const QByteArray &answer, int offset);
// Faces to parse from one 0x6E answer: min(size / 18, 3, expected in this batch).
int facesInBatch(qsizetype answerSize, int startIndex, int totalExpectedFaces);
// The face map handed to the user interface: "index", "insideFence", "bbox", "overhead".
QVariantMap faceToVariant(const FaceRecord &face, int index);
// The face count from a 0x6C answer: byte 5 of a whole frame, else byte 0; -1 when empty.
int parseFaceCount(const QByteArray &answer);

} // namespace fencewire

#pragma once
// Byte layouts of the camera's preset snapshot transfer, declared once and checked on parse:
// the answer to the file-name command (26 02 -> 26 03 [status, size big-endian], the command
// itself is in the camera command table) and the data reports (0xBB 0x02 + file bytes). Pure
// codecs: no I/O, no Qt objects.

#include <QByteArray>

namespace thumbnailwire {

inline constexpr quint8 kDataReport0 = 0xBB;
inline constexpr quint8 kDataReport1 = 0x02;
inline constexpr int kDataHeaderSize = 2;

struct FileNameAnswer {
    enum Status {
        Ok,       // size is the file's size
        Missing,  // status 1: no such file
        Busy,     // status 2: a transfer is still going
        Unknown,  // another status: code holds it
        Empty,    // no payload at all
        NoSize,   // status 0 without the four size bytes
    };
    Status status = Empty;
    int code = -1;
    qint64 size = -1;
};

FileNameAnswer parseFileNameAnswer(const QByteArray &payload);

// Appends the file bytes of one input report to file, never growing it past size. False (file
// unchanged) when the report is not a data report.
bool appendDataReport(QByteArray &file, const QByteArray &report, qint64 size);

// A whole JPEG starts with SOI and ends with EOI; anything shorter than ten bytes is not one.
inline constexpr int kMinJpegSize = 10;
bool hasJpegMarkers(const QByteArray &file);

} // namespace thumbnailwire

/*
 * Decodes the file-name answer into a status and a size, appends data-report bytes to a file
 * buffer without passing that size, and checks that the finished bytes look like a JPEG.
 */
#include "wire/thumbnailwire.h"

#include <QtEndian>

#include <algorithm>

namespace thumbnailwire {

FileNameAnswer parseFileNameAnswer(const QByteArray &payload)
{
    FileNameAnswer a;
    if (payload.isEmpty())
        return a;
    a.code = quint8(payload.at(0));
    switch (a.code) {
    case 0:
        break;
    case 1:
        a.status = FileNameAnswer::Missing;
        return a;
    case 2:
        a.status = FileNameAnswer::Busy;
        return a;
    default:
        a.status = FileNameAnswer::Unknown;
        return a;
    }
    // Status 0 must be followed by four big-endian size bytes; e.g. 00 00 00 10 00 gives 4096.
    if (payload.size() < 5) {
        a.status = FileNameAnswer::NoSize;
        return a;
    }
    a.status = FileNameAnswer::Ok;
    a.size = qFromBigEndian<quint32>(payload.constData() + 1);
    return a;
}

bool appendDataReport(QByteArray &file, const QByteArray &report, qint64 size)
{
    if (report.size() < kDataHeaderSize || quint8(report.at(0)) != kDataReport0 || quint8(report.at(1)) != kDataReport1)
        return false;
    // Only the missing bytes are taken: with size 100, 90 bytes held and a 64-byte report, 10
    // bytes are appended.
    const qint64 take = std::clamp<qint64>(size - file.size(), 0, report.size() - kDataHeaderSize);
    file.append(report.constData() + kDataHeaderSize, take);
    return true;
}

bool hasJpegMarkers(const QByteArray &file)
{
    return file.size() >= kMinJpegSize && file.startsWith("\xFF\xD8") && file.endsWith("\xFF\xD9");
}

} // namespace thumbnailwire

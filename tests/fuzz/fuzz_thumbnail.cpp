// A preset snapshot from a camera: the file-name answer, then the data reports in 64-byte
// HID reports, then the decoding of what was assembled. Whatever the bytes, the file never
// outgrows the size the camera announced, non-data reports change nothing, and the image
// decoder is only fed files with both JPEG markers.

#include "wire/thumbnailwire.h"
#include "fuzzcommon.h"

#include <QImage>

using namespace thumbnailwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t answerSize = std::min<size_t>(data[0] % 9, size - 1);
    const QByteArray answer(reinterpret_cast<const char *>(data + 1), qsizetype(answerSize));
    const FileNameAnswer a = parseFileNameAnswer(answer);
    FUZZ_CHECK((a.status == FileNameAnswer::Ok) == (a.size >= 0));
    FUZZ_CHECK(a.status == FileNameAnswer::Empty || (a.code >= 0 && a.code <= 255));
    if (a.status != FileNameAnswer::Ok)
        return 0;
    // The reader refuses more than 4 MiB before reading; a fuzz input is far shorter anyway.
    const qint64 announced = std::min<qint64>(a.size, 1 << 20);

    QByteArray file;
    for (size_t at = 1 + answerSize; at < size; at += 64) {
        const QByteArray report(reinterpret_cast<const char *>(data + at), qsizetype(std::min<size_t>(64, size - at)));
        const qsizetype before = file.size();
        const bool taken = appendDataReport(file, report, announced);
        FUZZ_CHECK(taken || file.size() == before);
        FUZZ_CHECK(file.size() <= announced);
        if (file.size() >= announced)
            break;
    }
    if (file.size() == announced && hasJpegMarkers(file)) {
        QImage image;
        if (image.loadFromData(file, "JPG"))
            FUZZ_CHECK(!image.isNull());
    }
    return 0;
}

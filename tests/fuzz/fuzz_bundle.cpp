// Arbitrary bytes read as a firmware image (archive header, DFU suffix) and as a firmware bundle: whatever the archive holds, nothing is written
// outside the bundle's own folder, only plain top-level files are there, and a bundle that
// validates hands out only images that the manifest vouches for.

#include "firmware/pfafile.h"
#include "fuzzcommon.h"

#include <QDir>
#include <QFileInfo>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The same bytes as a camera or audio image: what their header and DFU suffix say.
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString kind = zmd::fw::archiveKind(bytes.left(zmd::fw::kHeadBytes));
    FUZZ_CHECK(kind.isEmpty() || size >= 2); // the shortest magic, gzip's, is two bytes
    const zmd::fw::DfuSuffix suffix = zmd::fw::dfuSuffix(bytes.right(zmd::fw::kTailBytes));
    FUZZ_CHECK(!suffix.present || (size >= 16 && bytes.at(qsizetype(size) - 5) == 16));

    const QString input = inputFile(QStringLiteral("input.pfa"), data, size);
    if (input.isEmpty())
        return 0;
    zmd::fw::TarFile::Limits limits;
    limits.maxFileBytes = 1 << 20;
    limits.maxTotalBytes = 2 << 20;
    limits.maxEntries = 32;
    QString folder;
    {
        zmd::fw::PfaFile pfa(input, limits);
        folder = pfa.directoryPath();
        const QStringList names = pfa.fileNames();
        // Everything in the folder is a plain regular file; a refused archive leaves nothing.
        const QStringList all = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                       QDir::Name);
        FUZZ_CHECK(all == names);
        FUZZ_CHECK(pfa.errorString().isEmpty() || names.isEmpty());
        for (const QString &n : names) {
            FUZZ_CHECK(zmd::fw::TarFile::isPlainName(n));
            FUZZ_CHECK(!QFileInfo(pfa.filePath(n)).isSymLink());
        }
        if (pfa.isValid()) {
            const QString image = pfa.verifiedFilePath(pfa.image());
            FUZZ_CHECK(!image.isEmpty());
            FUZZ_CHECK(QFileInfo(image).absolutePath() == QFileInfo(folder).absoluteFilePath());
            FUZZ_CHECK(pfa.files().values().contains(QVariant(pfa.image())));
        }
        FUZZ_CHECK(pfa.verifiedFilePath(QStringLiteral("../input.pfa")).isEmpty());
    }
    // The folder goes with the object; nothing else appeared beside the input.
    FUZZ_CHECK(!QFileInfo::exists(folder));
    FUZZ_CHECK(QDir(QFileInfo(input).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden) == QStringList{QStringLiteral("input.pfa")});
    return 0;
}

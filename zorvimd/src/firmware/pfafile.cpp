/*
 * Unpacks a firmware bundle (tar, plain or compressed) into a per-process temporary folder and
 * checks it against its manifests. TarFile accepts only regular files with plain top-level names,
 * and refuses links, nested folders, duplicates and contents beyond entry and size limits. PfaFile
 * then reads the metadata and checksum manifests from that folder; isValid hashes every listed
 * file and picks the bar image. verifiedFilePath and verifiedFileForKey answer only for files the
 * last successful isValid verified, so isValid must run first. The free functions at the end look
 * at a single image's head and tail bytes to tell the user why a file is of the wrong kind.
 */
#include "firmware/pfafile.h"

#include "zorvimd/logging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace zmd::fw {

namespace {

struct ArchiveDeleter {
    // archive_read_free runs on every return path, including early failures in extract and
    // readMetadataOnly.
    void operator()(archive *a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

constexpr qsizetype kChunk = 64 * 1024;
// A manifest larger than this is read as empty.
constexpr qsizetype kMaxManifestBytes = 1024 * 1024;
// A bundle expands to at most this many times its own size (firmware images barely compress),
// never below the floor; and to at most half the free space of the temporary folder.
constexpr std::int64_t kMaxExpansionRatio = 8;
// 64 MiB.
constexpr std::int64_t kMinExpansionBytes = std::int64_t(64) << 20;

const QString kExtractPrefix = QStringLiteral("zvx-bundle-");

// Extractions of processes that died (killed, forced to quit) are removed once per process:
// their folder names carry the owner's pid.
void removeStaleExtractions()
{
    static std::once_flag once;
    // call_once limits the sweep to the first TarFile constructed in this process.
    std::call_once(once, [] {
        const QDir temp(QDir::tempPath());
        static const QRegularExpression re(QStringLiteral("^zvx-bundle-(\\d+)-"));
        for (const QFileInfo &info : temp.entryInfoList({kExtractPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoSymLinks)) {
            const auto m = re.match(info.fileName());
            // Only folders owned by this user, with the pid pattern in their name, are considered.
            if (!m.hasMatch() || info.ownerId() != ::getuid())
                continue;
            const qint64 pid = m.captured(1).toLongLong();
            // Signal 0 only probes for the process. A folder is removed only when the probe fails
            // with ESRCH (no such process); folders of live processes, of processes that can't be
            // probed and of this process are kept.
            if (pid <= 0 || pid == qint64(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
                continue;
            qCInfo(lcFw) << "removing the extraction of a process that ended:" << info.absoluteFilePath();
            QDir(info.absoluteFilePath()).removeRecursively();
        }
    });
}

// Tar in any of its dialects, plain or with an in-process decompressor. No filter that runs
// an outside program.
ArchivePtr openArchive(const QString &path)
{
    ArchivePtr a(archive_read_new());
    if (!a)
        return a;
    // Only these formats and in-process filters are enabled; any other input fails at open or at
    // the first header.
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_zstd(a.get());
    const QByteArray native = QFile::encodeName(path);
    // A failed open returns a null pointer, which callers treat as "cannot open".
    if (archive_read_open_filename(a.get(), native.constData(), 64 * 1024) != ARCHIVE_OK)
        a.reset();
    return a;
}

QString archiveError(archive *a)
{
    const char *text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unreadable archive");
}

// The entry's name with leading "./" removed; a directory keeps no trailing "/".
QString entryName(archive_entry *entry)
{
    const char *raw = archive_entry_pathname(entry);
    QString name = raw ? QFile::decodeName(raw) : QString();
    // Repeated prefixes are all stripped, so "././a.bin" becomes "a.bin".
    while (name.startsWith(QLatin1String("./")))
        name.remove(0, 2);
    return name;
}

bool isTopLevelDirectoryName(QString name)
{
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    // "", "." and "./" (and the same with more trailing slashes) count as the archive's top
    // folder.
    return name.isEmpty() || name == QLatin1String(".");
}

QString sha256Hex(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The whole file is hashed; a read or open failure gives an empty string, which never equals a
    // manifest key.
    if (!hash.addData(&f))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

// ---------------------------------------------------------------------------------------------

TarFile::TarFile(const QString &archivePath) : TarFile(archivePath, Limits{}) {}

// The folder name carries this process's pid, which removeStaleExtractions reads to decide whether
// the owner is still running.
TarFile::TarFile(const QString &archivePath, const Limits &limits)
    : m_dir(QDir::tempPath() + QLatin1Char('/') + kExtractPrefix + QString::number(::getpid()) + QStringLiteral("-XXXXXX"))
{
    removeStaleExtractions();
    if (!m_dir.isValid()) {
        qCWarning(lcFw) << "Can't get a valid temporary directory.";
        m_error = QStringLiteral("no temporary directory");
        return;
    }
    // Refused while streaming, before a bomb fills the disk.
    Limits effective = limits;
    const std::int64_t archiveBytes = QFileInfo(archivePath).size();
    // Total cap, e.g. a 10 MiB archive allows 80 MiB; a 2 MiB archive would allow 16 MiB but is
    // raised to the 64 MiB floor. The caller's own smaller limit still wins.
    effective.maxTotalBytes = qMin(effective.maxTotalBytes, qMax(kMinExpansionBytes, archiveBytes * kMaxExpansionRatio));
    const QStorageInfo storage(m_dir.path());
    // The cap is also limited to half the free space, when the storage reports any.
    if (storage.isValid() && storage.bytesAvailable() > 0)
        effective.maxTotalBytes = qMin<std::int64_t>(effective.maxTotalBytes, storage.bytesAvailable() / 2);
    // A single file cannot exceed the total cap.
    effective.maxFileBytes = qMin(effective.maxFileBytes, effective.maxTotalBytes);
    if (!extract(archivePath, effective)) {
        qCWarning(lcFw) << "Couldn't extract files." << archivePath << m_error;
        // A failed extraction leaves the folder empty, so isValid reports false.
        removeExtracted();
        return;
    }
    qCInfo(lcFw) << "extracted" << fileNames() << "to" << m_dir.path();
}

TarFile::~TarFile() = default;

bool TarFile::isValid() const
{
    // Valid means at least one file was extracted.
    return !fileNames().isEmpty();
}

QString TarFile::directoryPath() const
{
    return m_dir.isValid() ? m_dir.path() : QString();
}

QString TarFile::filePath(const QString &name) const
{
    // No check on name here; the callers in this file pass plain names.
    return m_dir.path() + QLatin1Char('/') + name;
}

QStringList TarFile::fileNames() const
{
    if (!m_dir.isValid())
        return {};
    // Regular files only, hidden ones included, sorted by name.
    return QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
}

bool TarFile::isPlainName(const QString &name)
{
    // A plain name has no folder part, is not "." or "..", and has no NUL character.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool TarFile::extract(const QString &archivePath, const Limits &limits)
{
    ArchivePtr a = openArchive(archivePath);
    if (!a) {
        m_error = QStringLiteral("cannot open %1").arg(archivePath);
        return false;
    }
    // Names written so far, so a repeated entry is refused instead of overwriting the first.
    QSet<QString> written;
    std::int64_t total = 0;
    int entries = 0;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    for (;;) {
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK) {
            m_error = archiveError(a.get());
            return false;
        }
        // Every header counts toward the entry limit, including the skipped top folder.
        if (++entries > limits.maxEntries) {
            m_error = QStringLiteral("more than %1 entries").arg(limits.maxEntries);
            return false;
        }
        const QString name = entryName(entry);
        const mode_t type = archive_entry_filetype(entry);
        // Hard and symbolic links are refused outright, so no entry can point outside the folder.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || type == AE_IFLNK) {
            m_error = QStringLiteral("link entry \"%1\"").arg(name);
            return false;
        }
        if (type == AE_IFDIR) {
            // Only the archive's own top folder ("./"); its contents would be nested anyway.
            if (!isTopLevelDirectoryName(name)) {
                m_error = QStringLiteral("folder entry \"%1\"").arg(name);
                return false;
            }
            continue;
        }
        if (type != AE_IFREG) {
            m_error = QStringLiteral("special file \"%1\"").arg(name);
            return false;
        }
        if (!isPlainName(name)) {
            m_error = QStringLiteral("entry \"%1\" is not a plain top-level name").arg(name);
            return false;
        }
        if (written.contains(name)) {
            m_error = QStringLiteral("entry \"%1\" appears twice").arg(name);
            return false;
        }
        // Sizes are counted from the data read, not from the header, which may lie.
        QFile out(filePath(name));
        // NewOnly also refuses a file that already exists; the file is readable and writable by
        // its owner only.
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            m_error = QStringLiteral("cannot create \"%1\": %2").arg(name, out.errorString());
            return false;
        }
        written.insert(name);
        std::int64_t fileBytes = 0;
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buffer.data(), size_t(buffer.size()));
            if (n == 0)
                break;
            if (n < 0) {
                m_error = archiveError(a.get());
                return false;
            }
            fileBytes += n;
            total += n;
            // Both limits are checked before the chunk is written, so data past a limit never
            // reaches the disk.
            if (fileBytes > limits.maxFileBytes) {
                m_error = QStringLiteral("entry \"%1\" is larger than %2 bytes").arg(name).arg(limits.maxFileBytes);
                return false;
            }
            if (total > limits.maxTotalBytes) {
                m_error = QStringLiteral("contents larger than %1 bytes").arg(limits.maxTotalBytes);
                return false;
            }
            if (out.write(buffer.constData(), n) != n) {
                m_error = QStringLiteral("cannot write \"%1\": %2").arg(name, out.errorString());
                return false;
            }
        }
        // A failed flush counts as a write error for this entry.
        if (!out.flush()) {
            m_error = QStringLiteral("cannot write \"%1\": %2").arg(name, out.errorString());
            return false;
        }
    }
    return true;
}

void TarFile::removeExtracted()
{
    if (!m_dir.isValid())
        return;
    QDir dir(m_dir.path());
    // Removes the folder's contents but not the folder; anything QFile can't remove is removed as
    // a folder.
    for (const QString &name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = dir.filePath(name);
        if (!QFile::remove(path))
            QDir(path).removeRecursively();
    }
}

// ---------------------------------------------------------------------------------------------

PfaFile::PfaFile(const QString &bundlePath) : PfaFile(bundlePath, Limits{}) {}

PfaFile::PfaFile(const QString &bundlePath, const Limits &limits) : TarFile(bundlePath, limits)
{
    readManifests();
}

void PfaFile::readManifests()
{
    // Metadata lines are "KEY=value". Manifest lines are "checksum name", so the key is the
    // checksum and the value is the file name, which is how isValid reads them.
    m_metadata = readManifest(filePath(QLatin1String(kMetadataFile)), QLatin1Char('='));
    m_files = readManifest(filePath(QLatin1String(kManifestFile)), QLatin1Char(' '));
}

// One pair per line. The line is simplified and split at the first separator: the key before
// it, the value after it with every double quote removed. A line without a separator carries
// no pair; a later key replaces an earlier one.
QMap<QString, QVariant> PfaFile::parseManifest(const QByteArray &text, QChar separator)
{
    QMap<QString, QVariant> map;
    for (const QByteArray &raw : text.split('\n')) {
        // simplified() trims the line and collapses runs of whitespace, so "<sha256>   bar.img"
        // splits into "<sha256>" and "bar.img", and IMAGE="bar.img" into IMAGE and bar.img.
        const QString line = QString::fromUtf8(raw).simplified();
        const qsizetype at = line.indexOf(separator);
        if (at < 0)
            continue;
        QString value = line.mid(at + 1);
        value.remove(QLatin1Char('"'));
        map.insert(line.left(at), value);
    }
    return map;
}

QMap<QString, QVariant> PfaFile::readManifest(const QString &path, QChar separator)
{
    QFile f(path);
    // A file that can't be opened or is larger than the manifest cap gives an empty map.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxManifestBytes)
        return {};
    return parseManifest(f.readAll(), separator);
}

// Reads the metadata straight from the archive without extracting anything; the first regular
// entry with the metadata name decides the result.
QMap<QString, QVariant> PfaFile::readMetadataOnly(const QString &bundlePath)
{
    ArchivePtr a = openArchive(bundlePath);
    if (!a)
        return {};
    archive_entry *entry = nullptr;
    int entries = 0;
    // Entries are counted before the limit check, with the same default entry limit as an
    // extraction.
    while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK && ++entries <= Limits{}.maxEntries) {
        if (archive_entry_filetype(entry) != AE_IFREG || entryName(entry) != QLatin1String(kMetadataFile))
            continue;
        QByteArray text;
        char buffer[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) {
            text.append(buffer, n);
            if (text.size() > kMaxManifestBytes)
                return {};
        }
        // A read error gives an empty map rather than a partly parsed one.
        return n < 0 ? QMap<QString, QVariant>{} : parseManifest(text, QLatin1Char('='));
    }
    return {};
}

bool PfaFile::isValid() const
{
    // Earlier results are cleared first, so a failing run leaves nothing verified.
    m_image.clear();
    m_verified.clear();
    const QStringList names = fileNames();
    if (names.isEmpty()) {
        qCWarning(lcFw) << "Empty firmware bundle";
        return false;
    }
    // The folder must hold exactly one more file than the manifest has entries. Since entries are
    // keyed by checksum, two listed files with the same checksum count as one entry.
    if (m_files.size() != names.size() - 1) {
        qCWarning(lcFw) << "Firmware bundle contents do not match the manifest.";
        return false;
    }
    // The metadata's IMAGE name is preferred when the manifest lists it.
    const QString imageKey = m_metadata.value(QStringLiteral("IMAGE")).toString();
    QSet<QString> verified;
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        const QString name = it.value().toString();
        // A manifest name with a folder part could point outside the bundle.
        if (!isPlainName(name)) {
            qCWarning(lcFw) << "Firmware bundle contents do not match the manifest." << "Not a plain file name:" << name;
            return false;
        }
        if (name == imageKey)
            m_image = name;
        qCDebug(lcFw) << QStringLiteral("Verifying checksum for %1...").arg(name);
        const QString computed = sha256Hex(filePath(name));
        // The computed digest is lowercase hex, so it matches a manifest key only if the key is
        // written in lowercase as well.
        if (computed != it.key()) {
            qCWarning(lcFw) << "Checksum failure for" << name << "expected" << it.key() << "computed" << computed;
            m_image.clear();
            return false;
        }
        verified.insert(name);
    }
    qCInfo(lcFw) << "All checksums are valid.";
    if (m_image.isEmpty()) {
        // The build name decides only when it names a file the manifest vouches for.
        const QString buildId = m_metadata.value(QStringLiteral("BUILD_ID")).toString();
        // BUILD_ID is used only when it names a file that just passed its checksum.
        if (verified.contains(buildId))
            m_image = buildId;
        else if (!buildId.isEmpty())
            qCWarning(lcFw) << "BUILD_ID names no verified file of the bundle:" << buildId;
    }
    if (m_image.isEmpty()) {
        qCWarning(lcFw) << "No bar firmware image found";
        return false;
    }
    // Set only after every check passed, which makes verifiedFilePath answer.
    m_verified = verified;
    qCInfo(lcFw) << "Bar firmware image found:" << m_image;
    return true;
}

QString PfaFile::verifiedFilePath(const QString &name) const
{
    // The name must be plain and among the files this object's isValid verified.
    if (!isPlainName(name) || !m_verified.contains(name))
        return {};
    return filePath(name);
}

QString PfaFile::verifiedFileForKey(const QString &key) const
{
    // An empty or absent key value gives an empty path.
    const QString name = m_metadata.value(key).toString();
    return name.isEmpty() ? QString() : verifiedFilePath(name);
}

// ---------------------------------------------------------------------------------------------

QString archiveKind(const QByteArray &head)
{
    // An explicit length is needed because some signatures contain NUL bytes.
    auto starts = [&head](const char *magic, int n) { return head.size() >= n && head.startsWith(QByteArray(magic, n)); };
    if (starts("\x1f\x8b", 2))
        return QStringLiteral("gzip");
    if (starts("\xfd" "7zXZ\x00", 6))
        return QStringLiteral("xz");
    if (starts("BZh", 3))
        return QStringLiteral("bzip2");
    if (starts("\x28\xb5\x2f\xfd", 4))
        return QStringLiteral("zstd");
    // POSIX and GNU tar: "ustar" at offset 257.
    if (head.size() >= 262 && head.mid(257, 5) == "ustar")
        return QStringLiteral("tar");
    // Anything else, including a file shorter than a signature, is not recognized as an archive.
    return {};
}

DfuSuffix dfuSuffix(const QByteArray &tail)
{
    // bcdDevice, idProduct, idVendor, bcdDFU (little-endian), "UFD", bLength (16), dwCRC.
    DfuSuffix s;
    // The suffix is the last kTailBytes bytes, and its bLength byte must equal kTailBytes.
    if (tail.size() < kTailBytes)
        return s;
    const auto *b = reinterpret_cast<const quint8 *>(tail.constData() + tail.size() - kTailBytes);
    // Little-endian: the bytes 0x5b 0x3f read as 0x3f5b.
    auto word = [b](int at) { return quint16(b[at] | b[at + 1] << 8); };
    if (b[8] != 'U' || b[9] != 'F' || b[10] != 'D' || b[11] != kTailBytes)
        return s;
    const quint16 bcd = word(6);
    // Only bcdDFU 0x0100 and 0x011a are accepted as a suffix.
    if (bcd != 0x0100 && bcd != 0x011a)
        return s;
    s.present = true;
    s.pid = word(2);
    s.vid = word(4);
    s.bcdDfu = bcd;
    return s;
}

bool readHeadAndTail(const QString &path, QByteArray *head, QByteArray *tail)
{
    head->clear();
    tail->clear();
    // Never a FIFO or a device node: opening one could wait for good.
    if (!QFileInfo(path).isFile())
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    *head = f.read(kHeadBytes);
    // The tail is read only when the file has at least kTailBytes bytes; otherwise it stays empty
    // and no suffix is found.
    if (f.size() >= kTailBytes && f.seek(f.size() - kTailBytes))
        *tail = f.read(kTailBytes);
    return true;
}

QString foreignCameraImageReason(const QString &path)
{
    QByteArray head, tail;
    if (!readHeadAndTail(path, &head, &tail))
        return {};
    // The archive check comes first, so a bundle is named as a bundle even if its last bytes
    // happen to look like a suffix.
    const QString kind = archiveKind(head);
    if (!kind.isEmpty())
        return QStringLiteral("The file is a firmware bundle (%1 archive), not a camera image; a bundle holds a bar's "
                              "firmware. Use the camera's .bin firmware file")
            .arg(kind);
    const DfuSuffix s = dfuSuffix(tail);
    if (s.present)
        return QStringLiteral("The file is a DFU image for USB device %1:%2, not a camera image. Use the camera's .bin "
                              "firmware file")
            .arg(s.vid, 4, 16, QLatin1Char('0'))
            .arg(s.pid, 4, 16, QLatin1Char('0'));
    return {};
}

QString foreignAudioImageReason(const QString &imagePath, quint16 vid, quint16 pid, quint16 bootloaderPid)
{
    QByteArray head, tail;
    if (!readHeadAndTail(imagePath, &head, &tail))
        return {};
    const DfuSuffix s = dfuSuffix(tail);
    if (!s.present)
        return {};
    // 0xffff in the suffix acts as a wildcard; a pid of 0 accepts any suffix pid. A suffix for
    // 3f5b:4061 fits a bar 3f5b:4060 whose bootloader pid is 4061.
    const bool vidFits = s.vid == 0xffff || s.vid == vid;
    const bool pidFits = s.pid == 0xffff || pid == 0 || s.pid == pid || s.pid == bootloaderPid;
    if (vidFits && pidFits)
        return {};
    // When the bar's pid is 0, the bootloader pid is shown in its place.
    return QStringLiteral("The bundle's audio image is for USB device %1:%2, not for this bar (%3:%4)")
        .arg(s.vid, 4, 16, QLatin1Char('0'))
        .arg(s.pid, 4, 16, QLatin1Char('0'))
        .arg(vid, 4, 16, QLatin1Char('0'))
        .arg(pid ? pid : bootloaderPid, 4, 16, QLatin1Char('0'));
}

} // namespace zmd::fw

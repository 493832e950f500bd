#pragma once
// Firmware bundles (".pfa"): a tar archive with the images, a manifest of SHA-256 digests
// ("FILES") and a metadata file ("firmware_metadata").
//
// TarFile unpacks in process with libarchive into a private temporary directory that goes
// away with the object. Only regular files at the top level are written; an archive with an
// absolute or climbing path, a link, a device, a FIFO, a nested file, a repeated name, too
// many entries or too many bytes is refused as a whole and leaves the directory empty.
// PfaFile reads the two manifest files and validates the bundle.
//
// Both are used by one thread at a time; construction blocks while the archive is read.

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdint>

namespace zmd::fw {

class TarFile {
public:
    struct Limits {
        std::int64_t maxFileBytes = std::int64_t(1) << 30;
        std::int64_t maxTotalBytes = std::int64_t(1) << 30;
        int maxEntries = 256;
    };

    explicit TarFile(const QString &archivePath);
    TarFile(const QString &archivePath, const Limits &limits);
    virtual ~TarFile();
    TarFile(const TarFile &) = delete;
    TarFile &operator=(const TarFile &) = delete;

    // True when the extraction left at least one file.
    virtual bool isValid() const;

    // Directory path, separator, name. Says nothing about whether the file exists.
    QString filePath(const QString &name) const;
    QString directoryPath() const;
    // Names of the extracted top-level files, sorted.
    QStringList fileNames() const;
    // Why the extraction failed; empty after a success.
    QString errorString() const { return m_error; }

    // A plain file name: non-empty, no directory part, not "." or "..".
    static bool isPlainName(const QString &name);

protected:
    QTemporaryDir m_dir;

private:
    bool extract(const QString &archivePath, const Limits &limits);
    void removeExtracted();

    QString m_error;
};

class PfaFile : public TarFile {
public:
    static constexpr auto kMetadataFile = "firmware_metadata";
    static constexpr auto kManifestFile = "FILES";

    explicit PfaFile(const QString &bundlePath);
    PfaFile(const QString &bundlePath, const Limits &limits);

    // Checks the manifest against the extracted files and every digest, then picks the bar
    // image. Fills image() and the verified set.
    bool isValid() const override;

    const QMap<QString, QVariant> &metadata() const { return m_metadata; }
    // "FILES": digest -> file name.
    const QMap<QString, QVariant> &files() const { return m_files; }
    QString image() const { return m_image; }

    // Path of a file that the manifest lists and whose digest matched in isValid(); empty
    // for any other name (unlisted, unverified, not a plain name, or isValid() not run or
    // failed). Images are handed to the transfer code only through this.
    QString verifiedFilePath(const QString &name) const;
    // verifiedFilePath of the file named by a metadata key; empty when the key is absent.
    QString verifiedFileForKey(const QString &key) const;

    // "key<sep>value" lines; see the .cpp for the rules. A missing file gives an empty map.
    static QMap<QString, QVariant> readManifest(const QString &path, QChar separator);
    static QMap<QString, QVariant> parseManifest(const QByteArray &text, QChar separator);
    // The metadata of a bundle without extracting its images (for version checks);
    // empty when the archive cannot be read or has no metadata file.
    static QMap<QString, QVariant> readMetadataOnly(const QString &bundlePath);

private:
    void readManifests();

    QMap<QString, QVariant> m_metadata;
    QMap<QString, QVariant> m_files;
    mutable QString m_image;
    mutable QSet<QString> m_verified;
};

// What a file's own bytes say about the product it is for. A camera image carries no header;
// bundles (compressed or plain tar) and DFU images (with the 16-byte DFU suffix naming a USB
// vendor and product) do, so they can be told apart before anything is sent.
struct DfuSuffix {
    bool present = false;
    quint16 vid = 0xffff; // 0xffff: any
    quint16 pid = 0xffff;
    quint16 bcdDfu = 0;
};
// head: the file's first bytes (at least 512 for tar); empty when it is not an archive, else its kind.
QString archiveKind(const QByteArray &head);
// tail: the file's last bytes (at least 16).
DfuSuffix dfuSuffix(const QByteArray &tail);
// The first kHeadBytes and the last kTailBytes of a regular file (head empty when unreadable).
inline constexpr int kHeadBytes = 512;
inline constexpr int kTailBytes = 16;
bool readHeadAndTail(const QString &path, QByteArray *head, QByteArray *tail);
// Why the file cannot be a camera image ("" when nothing in it says so). Reads the file.
QString foreignCameraImageReason(const QString &path);
// Why a bar's audio image cannot be for the bar (vid:pid its runtime, bootloaderPid its DFU
// mode; pid 0 = not known, then only the vendor is checked). "" when its suffix fits or it has none.
QString foreignAudioImageReason(const QString &imagePath, quint16 vid, quint16 pid, quint16 bootloaderPid);

} // namespace zmd::fw

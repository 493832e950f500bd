/*
 * Collects tar entries through chained calls (file, bigFile, special, gzip), then write turns them
 * into one pax-restricted archive, gzip-filtered when asked. Entries are written in the order they
 * were added, each with mode 0644 except folders at 0755. Regular files take their bytes from
 * data, or, for bigFile, from a repeating 1 MiB pattern block, so the size can far exceed memory.
 * standard builds a bundle whose FILES entry lists the SHA-256 hex digest and name of
 * firmware_metadata and of every image. write stops at the first failing step but still closes and
 * frees the archive.
 */
#pragma once
// Writes tar archives for bundle tests, benchmarks and fuzz seeds: regular files with any
// name, and the entries a bundle must never carry (links, devices, FIFOs, folders).

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <QString>

#include <archive.h>
#include <archive_entry.h>

#include <functional>

class BundleBuilder {
public:
    enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
    struct Entry {
        QByteArray name;
        QByteArray data;
        Kind kind = Kind::File;
        QByteArray target; // links
        // A negative value means data is written; zero or more writes that many pattern bytes and
        // ignores data.
        qint64 streamedSize = -1; // File: write this many bytes from `fill` instead of data
    };

    BundleBuilder &file(const QByteArray &name, const QByteArray &data)
    {
        Entry e;
        e.name = name;
        e.data = data;
        m_entries.append(e);
        return *this;
    }
    BundleBuilder &bigFile(const QByteArray &name, qint64 size)
    {
        Entry e;
        e.name = name;
        e.streamedSize = size;
        m_entries.append(e);
        return *this;
    }
    BundleBuilder &special(const QByteArray &name, Kind kind, const QByteArray &target = {})
    {
        Entry e;
        e.name = name;
        e.kind = kind;
        e.target = target;
        m_entries.append(e);
        return *this;
    }

    // Compressed: a small file that expands a lot (a bundle bomb).
    BundleBuilder &gzip()
    {
        m_gzip = true;
        return *this;
    }

    static QByteArray sha256(const QByteArray &data)
    {
        return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    }

    // A valid bundle: the images, firmware_metadata and a FILES listing both.
    static BundleBuilder standard(const QList<QPair<QByteArray, QByteArray>> &images, const QByteArray &metadata)
    {
        BundleBuilder b;
        // The metadata line comes first in FILES even though the metadata entry is written after
        // the images; each line is the hex digest, one space, then the name.
        QByteArray files = sha256(metadata) + " firmware_metadata\n";
        for (const auto &[name, data] : images) {
            b.file(name, data);
            files += sha256(data) + ' ' + name + '\n';
        }
        b.file("firmware_metadata", metadata);
        // FILES is added last, so it is the final entry of the archive.
        b.file("FILES", files);
        return b;
    }

    // Streams big files in 1 MiB blocks of a repeating pattern, so nothing large is held.
    static QByteArray patternBlock()
    {
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((i * 131 + 7) & 0xff);
        return block;
    }

    bool write(const QString &path) const
    {
        archive *a = archive_write_new();
        archive_write_set_format_pax_restricted(a);
        if (m_gzip)
            archive_write_add_filter_gzip(a);
        bool ok = archive_write_open_filename(a, QFile::encodeName(path).constData()) == ARCHIVE_OK;
        const QByteArray block = patternBlock();
        for (const Entry &e : m_entries) {
            if (!ok)
                break;
            archive_entry *entry = archive_entry_new();
            archive_entry_set_pathname(entry, e.name.constData());
            archive_entry_set_perm(entry, 0644);
            switch (e.kind) {
            case Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, e.streamedSize >= 0 ? e.streamedSize : e.data.size());
                break;
            case Kind::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.target.constData());
                break;
            case Kind::Hardlink:
                // A hard link entry gets the regular-file type but no size or data; the link
                // target carries its meaning.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.target.constData());
                break;
            case Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            case Kind::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdev(entry, 0x0103);
                break;
            }
            // Non-file kinds write only this header.
            ok = archive_write_header(a, entry) == ARCHIVE_OK;
            if (ok && e.kind == Kind::File) {
                if (e.streamedSize >= 0) {
                    // A 2.5 MiB file goes out as blocks of 1 MiB, 1 MiB and 0.5 MiB; a short write
                    // ends this loop and, through ok, the whole write.
                    for (qint64 left = e.streamedSize; ok && left > 0;) {
                        const qint64 n = qMin<qint64>(left, block.size());
                        ok = archive_write_data(a, block.constData(), size_t(n)) == n;
                        left -= n;
                    }
                } else if (!e.data.isEmpty()) {
                    ok = archive_write_data(a, e.data.constData(), size_t(e.data.size())) == e.data.size();
                }
            }
            archive_entry_free(entry);
        }
        // Close is called before ok is tested, so the archive is finished even after an earlier
        // failure, and either failure makes the result false.
        ok = archive_write_close(a) == ARCHIVE_OK && ok;
        archive_write_free(a);
        return ok;
    }

private:
    QList<Entry> m_entries;
    bool m_gzip = false;
};

/*
 * Validates, reads and describes certificate files given as URLs. Every entry point first turns
 * the URL into a local path with localPath, and an empty result counts as a missing file. The size
 * limit is a Qt property whose change signal fires only on a real change. readAndEncodeCertificate
 * runs checkCertificateSize, opens only regular files, and checks the bytes it actually read
 * before returning Base64. getCertificateInfo tries to parse PEM and falls back to file metadata.
 */
#include "shell/certificatehelper.h"

#include "zorvimd/logging.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QStringList>

namespace {
// Descriptions read no more than this; a certificate is a few kilobytes.
constexpr qint64 kInfoReadLimit = 1024 * 1024;

QString localPath(const QUrl &url)
{
    if (url.isLocalFile())
        return url.toLocalFile();
    return url.scheme().isEmpty() ? url.path() : QString();
}

// Devices and pipes would block or never end; only regular files are read.
bool openRegularFile(QFile &file)
{
    return QFileInfo(file.fileName()).isFile() && file.open(QIODevice::ReadOnly);
}
} // namespace

CertificateHelper::CertificateHelper(QObject *parent) : QObject(parent) {}

void CertificateHelper::setMaxCertificateSize(int size)
{
    // An unchanged value emits nothing, so bindings are not re-evaluated for no change.
    if (size == m_maxCertificateSize)
        return;
    m_maxCertificateSize = size;
    emit maxCertificateSizeChanged();
}

bool CertificateHelper::checkCertificateSize(const QUrl &fileUrl) const
{
    const QString path = localPath(fileUrl);
    const QFileInfo info(path);
    // Non-local URLs arrive here with an empty path and are reported as missing.
    if (path.isEmpty() || !info.exists()) {
        qCWarning(lcApp) << "Certificate file does not exist:" << path;
        return false;
    }
    qCDebug(lcApp) << "Certificate file size:" << info.size() << "bytes, max allowed:" << m_maxCertificateSize
                   << "bytes";
    // A size equal to the limit passes: with the default, 10240 bytes is accepted and 10241 is
    // not.
    return info.size() <= m_maxCertificateSize;
}

QString CertificateHelper::readAndEncodeCertificate(const QUrl &fileUrl) const
{
    const QString path = localPath(fileUrl);
    if (!checkCertificateSize(fileUrl)) {
        // A missing file was already warned about in checkCertificateSize; only the too-large case
        // is logged here.
        if (QFileInfo::exists(path))
            qCWarning(lcApp) << "Certificate file too large:" << path << "Size:" << QFileInfo(path).size()
                             << "bytes, max allowed:" << m_maxCertificateSize << "bytes";
        return {};
    }
    QFile file(path);
    if (!openRegularFile(file)) {
        qCWarning(lcApp) << "Failed to open certificate file:" << path;
        return {};
    }
    // The file may have grown since the size check: never send more than the limit.
    const QByteArray data = file.read(qint64(m_maxCertificateSize) + 1);
    // Up to limit + 1 bytes are read, so 10241 bytes with the default limit proves the file
    // outgrew the check.
    if (data.size() > m_maxCertificateSize) {
        qCWarning(lcApp) << "Certificate file too large:" << path << "Size:" << file.size()
                         << "bytes, max allowed:" << m_maxCertificateSize << "bytes";
        return {};
    }
    // Base64 output is pure ASCII, so the Latin-1 conversion loses nothing.
    return QString::fromLatin1(data.toBase64());
}

QString CertificateHelper::getCertificateInfo(const QUrl &fileUrl) const
{
    QFile file(localPath(fileUrl));
    if (!openRegularFile(file))
        return QStringLiteral("Error: Could not open file");
    const QByteArray data = file.read(kInfoReadLimit);

    // DER or other non-PEM content yields a null certificate and takes the metadata path below.
    const QSslCertificate cert(data, QSsl::Pem);
    if (!cert.isNull()) {
        // Several common names are joined with ", ".
        return QStringLiteral("Subject: ") + cert.subjectInfo(QSslCertificate::CommonName).join(QStringLiteral(", "))
            + QStringLiteral("\nIssuer: ") + cert.issuerInfo(QSslCertificate::CommonName).join(QStringLiteral(", "))
            + QStringLiteral("\nValid from: ") + cert.effectiveDate().toString(Qt::TextDate)
            + QStringLiteral("\nValid until: ") + cert.expiryDate().toString(Qt::TextDate);
    }
    const QFileInfo info(file.fileName());
    return QStringLiteral("File: %1\nSize: %2 bytes\nLast Modified: %3")
        .arg(info.fileName())
        .arg(info.size())
        .arg(info.lastModified().toString(Qt::TextDate));
}

// Certificate files picked for 802.1X: the helper checks, encodes and describes the file.

#include "fuzzcommon.h"
#include "shell/certificatehelper.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Being static, the path is built once per process. The process id in the name keeps parallel
    // fuzz processes from sharing a file.
    static const QString path = QDir::tempPath() + QStringLiteral("/fuzz_certificate.%1.pem").arg(::getpid());
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    CertificateHelper helper;
    const QUrl url = QUrl::fromLocalFile(path);
    const bool fits = helper.checkCertificateSize(url);
    // The size verdict must agree with maxCertificateSize exactly, including a file whose size
    // equals the maximum.
    FUZZ_CHECK(fits == (qint64(size) <= helper.maxCertificateSize()));
    const QString encoded = helper.readAndEncodeCertificate(url);
    // An accepted file must round-trip through base64 to the exact input bytes, and a refused one
    // gives an empty string.
    if (fits)
        FUZZ_CHECK(QByteArray::fromBase64(encoded.toLatin1()) == bytesOf(data, size));
    else
        FUZZ_CHECK(encoded.isEmpty());
    const QString info = helper.getCertificateInfo(url);
    FUZZ_CHECK(info.startsWith(QLatin1String("Subject: ")) || info.startsWith(QLatin1String("File: ")));
    return 0;
}

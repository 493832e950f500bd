#pragma once
// Checks, reads and describes the certificate files the user picks for 802.1X.

#include <QObject>
#include <QString>
#include <QUrl>

class CertificateHelper : public QObject {
    Q_OBJECT
    Q_PROPERTY(int maxCertificateSize READ maxCertificateSize WRITE setMaxCertificateSize NOTIFY
                   maxCertificateSizeChanged)

public:
    explicit CertificateHelper(QObject *parent = nullptr);

    int maxCertificateSize() const { return m_maxCertificateSize; }
    void setMaxCertificateSize(int size);

    Q_INVOKABLE bool checkCertificateSize(const QUrl &fileUrl) const;
    // Base64 of the whole file, or empty on any failure.
    Q_INVOKABLE QString readAndEncodeCertificate(const QUrl &fileUrl) const;
    Q_INVOKABLE QString getCertificateInfo(const QUrl &fileUrl) const;

signals:
    void maxCertificateSizeChanged();

private:
    int m_maxCertificateSize = 10240;
};

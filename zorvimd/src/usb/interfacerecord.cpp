/*
 * Builds the derived fields of interface records from raw platform values: a location id from a
 * host-controller path and port chain, a speed class from Mbit/s, a hardware id from vendor,
 * product and revision, and port-chain facts. Malformed input gives an empty string, kSpeedUnknown
 * or no change to the facts, rather than an error.
 */
#include "usb/interfacerecord.h"

#include "zorvimd/common.h"

#include <QCryptographicHash>
#include <QStringList>

namespace usb {

// For example, host path "pci0000:00/0000:00:14.0/usb2" and chain "2.1" give eight hex digits of
// the digest, then "_2.1".
QString makeLocationId(const QString &hostPath, const QString &portChain)
{
    if (hostPath.isEmpty() || portChain.isEmpty())
        return {};
    const QByteArray digest = QCryptographicHash::hash(hostPath.toUtf8(), QCryptographicHash::Md5).toHex();
    return QString::fromLatin1(digest.left(8)) + QLatin1Char('_') + portChain;
}

// The input may be a JSON number or text. Text is trimmed first, so "480\n" reads as 480, while
// text that does not parse returns kSpeedUnknown.
int usbSpeedFromMbps(const QJsonValue &speed)
{
    double mbps = 0;
    if (speed.isDouble()) {
        mbps = speed.toDouble();
    } else if (speed.isString()) {
        bool ok = false;
        mbps = speed.toString().trimmed().toDouble(&ok);
        if (!ok)
            return kSpeedUnknown;
    } else {
        return kSpeedUnknown;
    }
    // Anything from 5000 upward is SuperSpeed. Below that, only the exact values 1.5, 12 and 480
    // count, so for example 2500 is unknown.
    if (mbps >= 5000)
        return kSpeedSuper;
    if (mbps == 1.5 || mbps == 12 || mbps == 480)
        return kSpeedHigh;
    return kSpeedUnknown;
}

QString makeHardwareId(const QString &vid, const QString &pid, const QString &rev)
{
    // sysfs attributes end with a line feed; a missing revision reads as 01.00.
    const QString r = rev.trimmed().isEmpty() ? QStringLiteral("0100") : rev.trimmed();
    // For example, vid "abcd", pid "12ef" and an empty rev give "USB\VID_ABCD&PID_12EF&REV_0100".
    return QStringLiteral("USB\\VID_%1&PID_%2&REV_%3").arg(vid.trimmed().toUpper(), pid.trimmed().toUpper(), r.toUpper());
}

namespace {
// The port numbers of a chain ("2.1"), or nothing when it is not a list of ports 1 to 255.
QList<int> portsOf(const QString &portChain)
{
    QList<int> ports;
    // An empty chain splits into one empty part, which fails toInt, so it yields no ports.
    for (const QString &p : portChain.split(QLatin1Char('.'))) {
        bool ok = false;
        const int port = p.toInt(&ok);
        if (!ok || port < 1 || port > 255)
            return {};
        ports.append(port);
    }
    return ports;
}
} // namespace

void insertPortChainFacts(const QString &portChain, QJsonObject &facts)
{
    const QList<int> ports = portsOf(portChain);
    if (ports.isEmpty())
        return;
    facts.insert(QStringLiteral("depth"), int(ports.size()));
    facts.insert(QStringLiteral("port_number"), ports.last());
}

// Bus " 3" and chain "1.4" give "3-1.4". Bus 0, text that is not a number, or a chain with port 0
// such as "1.0" gives an empty string.
QString makeDfuPortPath(const QString &busNumber, const QString &portChain)
{
    bool ok = false;
    const int bus = busNumber.trimmed().toInt(&ok);
    const QString chain = portChain.trimmed();
    if (!ok || bus < 1 || portsOf(chain).isEmpty())
        return {};
    return QString::number(bus) + QLatin1Char('-') + chain;
}

} // namespace usb

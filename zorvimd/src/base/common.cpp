/*
 * Small shared helpers: parsing a device id, a test-only time factor that scales waits, a natural
 * string order and interface type names.
 */
#include "zorvimd/common.h"
#include "zorvimd/logging.h"

#include <QtGlobal>

#include <atomic>
#include <cmath>

DeviceId::DeviceId(const QString &text)
{
    // Example: "3f5b:4074-12" gives vid "3f5b", pid "4074", location "12"; "3f5b:4074" leaves
    // location empty; text without ':' leaves all three empty.
    const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (parts.size() < 2) {
        qCWarning(lcCtrl) << "Malformed device Id";
        return;
    }
    vid = parts.at(0);
    const QStringList rest = parts.at(1).split(QLatin1Char('-'), Qt::KeepEmptyParts);
    pid = rest.at(0);
    if (rest.size() >= 2)
        location = rest.at(1);
}

namespace zmd {

namespace {
std::atomic<bool> g_timeFactorAllowed{false};
} // namespace

void allowTimeFactor()
{
    g_timeFactorAllowed = true;
}

double timeFactor()
{
    // Read once per process; an unparsable, non-positive or infinite value falls back to 1.0.
    static const double factor = [] {
        bool ok = false;
        const double f = qEnvironmentVariable("ZVX_TIME_FACTOR").toDouble(&ok);
        return (ok && f > 0.0 && std::isfinite(f)) ? f : 1.0;
    }();
    // A stray variable must not shorten the watchdogs and deadlines of real devices.
    return g_timeFactorAllowed.load() ? factor : 1.0;
}

int scaledMs(int ms)
{
    // Zero and negative values pass unchanged. 100 ms at factor 0.5 gives 50; at 0.004 it rounds
    // to 0 and becomes 1, so a positive wait never turns into none.
    if (ms <= 0)
        return ms;
    const double scaled = std::round(ms * timeFactor());
    return scaled < 1.0 ? 1 : static_cast<int>(qMin(scaled, double(INT_MAX)));
}

bool naturalLess(QStringView a, QStringView b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        // Example: "dev2" < "dev10", since the digit run "2" is shorter than "10"; "007" and "7"
        // compare equal and the scan goes on.
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i;
            qsizetype ej = j;
            while (ei < a.size() && a[ei].isDigit())
                ++ei;
            while (ej < b.size() && b[ej].isDigit())
                ++ej;
            // By value without converting: leading zeros dropped, then the longer run is larger.
            QStringView na = a.mid(i, ei - i);
            QStringView nb = b.mid(j, ej - j);
            while (na.size() > 1 && na.front() == u'0')
                na = na.mid(1);
            while (nb.size() > 1 && nb.front() == u'0')
                nb = nb.mid(1);
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // All compared so far is equal: the one with less left is smaller, so "ab" < "abc", and equal
    // remainders give false.
    return a.size() - i < b.size() - j;
}

} // namespace zmd

namespace usb {
QString interfaceTypeName(InterfaceType type)
{
    switch (type) {
    case InterfaceType::HID: return QStringLiteral("HID");
    case InterfaceType::UVC: return QStringLiteral("UVC");
    case InterfaceType::UAC: return QStringLiteral("UAC");
    case InterfaceType::Unsupported: break;
    }
    return QStringLiteral("Unsupported");
}
} // namespace usb

#include "zorvimd/firmwarebundleinfo.h"

#include "firmware/pfafile.h"

namespace zmd::fw {
QString bundleFirmwareVersion(const QString &bundlePath)
{
    return PfaFile::readMetadataOnly(bundlePath).value(QStringLiteral("FW_VERSION")).toString().trimmed();
}
} // namespace zmd::fw

// Settings files given to --set-settings: the document is read and checked as the command
// reads it, and what would be applied is encoded into the bar's SET message and frame.

#include "cli/settingsfile.h"
#include "fuzzcommon.h"
#include "wire/barframing.h"
#include "wire/barsettingsmessages.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString error;
    const auto doc = cli::parseSettingsDocument(bytesOf(data, size), &error);
    if (!doc) {
        FUZZ_CHECK(error.startsWith(QLatin1String("Settings file")));
        return 0;
    }
    // Nothing still reading the marker is sent.
    FUZZ_CHECK(!QJsonDocument(doc->settings).toJson(QJsonDocument::Compact).contains("\"[REDACTED]\""));
    const QJsonObject message = zmd::bar::buildSetMessage(QStringLiteral("1.1.0"), doc->settings);
    (void)zmd::bar::redactedJson(message);
    (void)zmd::bar::flattenSettings(doc->settings);
    const std::vector<unsigned char> frame = zmd::bar::encodeFrame(message);
    FUZZ_CHECK(frame.empty() || frame.size() == std::size_t(zmd::bar::kFrameSize));
    return 0;
}

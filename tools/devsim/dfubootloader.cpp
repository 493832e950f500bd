/*
 * Emulates a device sitting in its DFU bootloader. The constructor turns a scene entry into a bus
 * description with one DFU interface. dfuDownload appends in-order chunks to a single image,
 * enforcing the size limit and any armed transfer-error fault. dfuReset hands the collected image
 * to the bus through a queued dfuLeft signal. The image and its complete and failed flags are
 * shared by download, reset and state(), and state() adds download and reset counters for the
 * control role.
 */
#include "dfubootloader.h"

#include "devsimlog.h"

#include <QJsonArray>

namespace {
// Wraps a Latin-1 literal as a QString; it is used for both JSON keys and JSON values.
QString key(const char *s) { return QString::fromLatin1(s); }
} // namespace

DfuBootloaderModel::DfuBootloaderModel(const QJsonObject &entry, QObject *parent) : DeviceModel(parent)
{
    m_device = entry;
    // Scene-only options are stripped so describe() returns nothing but the bus description.
    m_device.remove(key("model"));
    m_device.remove(key("max_image_bytes"));
    m_device.remove(key("plugged"));
    // Defaults fill only missing fields, so a scene can plug a bootloader under another vid or
    // pid.
    if (!m_device.contains(key("vid")))
        m_device.insert(key("vid"), key("3f5b"));
    if (!m_device.contains(key("pid")))
        m_device.insert(key("pid"), key("4061"));
    if (!m_device.contains(key("product")))
        m_device.insert(key("product"), key("USB download gadget"));
    // The alt is read from the untouched entry, defaulting to "mender". Any interfaces the entry
    // listed are replaced by the single node "dfu0" of kind "dfu".
    const QString alt = entry.value(key("alt")).toString(key("mender"));
    m_device.remove(key("alt"));
    m_device.insert(key("interfaces"),
                    QJsonArray{QJsonObject{{key("node"), key("dfu0")}, {key("kind"), key("dfu")}, {key("alt"), alt}}});
    // Read from the entry because m_device no longer has the key. The default 64 << 20 is
    // 67,108,864 bytes.
    m_maxImage = entry.value(key("max_image_bytes")).toInteger(qint64(64) << 20);
}

QJsonObject DfuBootloaderModel::describe() const
{
    return m_device;
}

bool DfuBootloaderModel::hidWrite(const QString &, const QByteArray &, QString *error)
{
    *error = key("no HID interface");
    return false;
}

bool DfuBootloaderModel::armFault(const QString &kind, const QJsonObject &options, QString *error)
{
    if (kind == QLatin1String("transfer_error")) {
        // A negative or missing "at" becomes 0, so the fault trips on the first non-empty chunk.
        m_errorAt = qMax<qint64>(0, options.value(key("at")).toInteger(0));
        // Without "count", -1 makes the failure sticky. With it, at least 1. Example with count 2:
        // the first download fails and leaves 1. The next offset-0 download clears m_failed, fails
        // again, reaches 0 and disarms via m_errorAt = -1. The third download succeeds.
        m_errorsLeft = options.contains(key("count")) ? qMax(1, options.value(key("count")).toInt(1)) : -1;
        return true;
    }
    if (kind == QLatin1String("stall")) {
        // Only records the threshold. dfuDownload never reads it; stallsAt() exposes it.
        m_stallAt = qMax<qint64>(0, options.value(key("at")).toInteger(0));
        return true;
    }
    *error = key("unknown fault");
    return false;
}

bool DfuBootloaderModel::dfuDownload(qint64 offset, const QByteArray &chunk, bool last, qint64 *received,
                                     QString *error)
{
    // With an unlimited fault (-1), m_failed is never cleared, so every later request fails, fresh
    // downloads included.
    if (m_failed && offset == 0 && m_errorsLeft >= 0)
        m_failed = false; // a counted fault is used up: a new download starts clean
    if (m_failed) {
        *error = key("transfer error");
        return false;
    }
    if (offset == 0 && !m_image.isEmpty()) {
        // A new download starts over.
        m_image.clear();
        m_complete = false;
    }
    // Chunks must arrive strictly in order. With 2048 bytes held, a resend at offset 1024 is
    // refused and the image is left unchanged.
    if (offset != m_image.size()) {
        *error = QStringLiteral("unexpected offset %1 (have %2 bytes)").arg(offset).arg(m_image.size());
        return false;
    }
    // The limit is checked before appending, so an oversized chunk is refused whole.
    if (m_image.size() + chunk.size() > m_maxImage) {
        *error = key("image too large");
        return false;
    }
    // The fault trips on the chunk that would carry the image past "at". For example, with at=3000
    // and 1024-byte chunks, the chunks at 0 and 1024 pass, the one at 2048 would reach 3072 and
    // fails, and 2048 bytes are kept.
    if (m_errorAt >= 0 && m_image.size() + chunk.size() > m_errorAt) {
        m_failed = true;
        if (m_errorsLeft > 0 && --m_errorsLeft == 0)
            m_errorAt = -1;
        qCInfo(lcDevsim) << "bootloader" << m_device.value(key("id")).toString() << "fails the download at"
                         << m_image.size();
        *error = key("transfer error");
        return false;
    }
    // A download is counted only once its first chunk is accepted.
    if (offset == 0)
        ++m_downloads;
    m_image.append(chunk);
    // Completion follows the last accepted chunk's flag.
    m_complete = last;
    *received = m_image.size();
    return true;
}

bool DfuBootloaderModel::dfuReset(QString *)
{
    ++m_resets;
    // Copies are captured now, so the queued emit carries the state as it was at reset time. A
    // complete image whose later download failed is reported incomplete.
    const QByteArray image = m_image;
    const bool complete = m_complete && !m_failed;
    // After the reply: the bus detaches the bootloader in answer.
    QMetaObject::invokeMethod(this, [this, image, complete] { emit dfuLeft(image, complete); }, Qt::QueuedConnection);
    return true;
}

QJsonObject DfuBootloaderModel::state() const
{
    // Reports the raw m_complete, whereas dfuReset also requires that no failure is pending.
    return QJsonObject{{key("received"), m_image.size()},
                       {key("complete"), m_complete},
                       {key("failed"), m_failed},
                       {key("downloads"), m_downloads},
                       {key("resets"), m_resets}};
}

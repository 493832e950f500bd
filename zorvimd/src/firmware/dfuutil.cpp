/*
 * Implements the dfu-util helpers. They choose the program to run, build its environment, parse
 * the "dfu-util -l" listing and the progress output, and turn a pin into command-line options. The
 * virtual bus and the program override are file-wide statics set through the setters and read on
 * every call, so a change affects later calls only.
 */
#include "firmware/dfuutil.h"

#include "zorvimd/helperprogram.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace zmd::fw {

namespace {
QString g_virtualBus;
QString g_programOverride;

// Gives the absolute path only for a regular executable file; anything else gives an empty string.
QString executable(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable() ? info.absoluteFilePath() : QString();
}
} // namespace

QStringList DfuPin::arguments() const
{
    // The serial takes precedence over the path. With both empty no option is added, and dfu-util
    // chooses the device by -d alone.
    if (!serial.isEmpty())
        return {QStringLiteral("-S"), serial};
    if (!path.isEmpty())
        return {QStringLiteral("-p"), path};
    return {};
}

QString DfuPin::describe() const
{
    if (!serial.isEmpty())
        return QStringLiteral("serial %1").arg(serial);
    if (!path.isEmpty())
        return QStringLiteral("port path %1").arg(path);
    return QStringLiteral("no serial or port path");
}

void DfuUtil::setVirtualBus(const QString &socketPath)
{
    g_virtualBus = socketPath;
}

QString DfuUtil::virtualBus()
{
    // An explicitly set bus takes precedence over the ZVX_VBUS variable.
    return !g_virtualBus.isEmpty() ? g_virtualBus : qEnvironmentVariable("ZVX_VBUS");
}

void DfuUtil::setProgramOverride(const QString &path)
{
    g_programOverride = path;
}

QString DfuUtil::program()
{
    // An override that is not an executable file gives an empty result, with no fallback to the
    // search.
    if (!g_programOverride.isEmpty())
        return executable(g_programOverride);
    const QString appDir = QCoreApplication::applicationDirPath();
    // On a virtual bus only the helper program is used, never a bundled or system dfu-util.
    if (!virtualBus().isEmpty()) {
        // Beside the program, then in libexec/zvx of its tree (an installed or extracted package).
        return zmd::findHelperProgram(QStringLiteral("zvx-dfu-util"));
    }
    const QString bundled = executable(appDir + QStringLiteral("/3rdparty/dfu-util/dfu-util"));
    if (!bundled.isEmpty())
        return bundled;
    return QStandardPaths::findExecutable(QStringLiteral("dfu-util"));
}

QProcessEnvironment DfuUtil::environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString bus = virtualBus();
    // The bus is passed on so the helper program reaches the same bus as this process.
    if (!bus.isEmpty())
        env.insert(QStringLiteral("ZVX_VBUS"), bus);
    // Fixed wording: the output is parsed.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return env;
}

QList<DfuListEntry> DfuUtil::parseListing(const QString &text)
{
    // Found DFU: [3f5b:4061] ver=0100, devnum=5, cfg=1, intf=0, path="2-3.2", alt=0, name="mender", serial="X"
    static const QRegularExpression head(QStringLiteral("^Found (?:DFU|Runtime): \\[([0-9a-fA-F]{4}):([0-9a-fA-F]{4})\\]"));
    static const QRegularExpression field(QStringLiteral("(\\w+)=\"([^\"]*)\""));
    QList<DfuListEntry> out;
    // Lines may end in "\r" or "\n"; empty lines are skipped.
    for (const QString &raw : text.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts)) {
        const QString line = raw.trimmed();
        const auto m = head.match(line);
        if (!m.hasMatch())
            continue;
        DfuListEntry e;
        // Lowercased so comparisons with the lowercase bootloader constants do not depend on how
        // dfu-util prints hex.
        e.vid = m.captured(1).toLower();
        e.pid = m.captured(2).toLower();
        for (auto it = field.globalMatch(line); it.hasNext();) {
            const auto f = it.next();
            const QString key = f.captured(1);
            if (key == QLatin1String("path"))
                e.path = f.captured(2);
            else if (key == QLatin1String("name"))
                e.alt = f.captured(2);
            else if (key == QLatin1String("serial"))
                e.serial = f.captured(2) == QLatin1String("UNKNOWN") ? QString() : f.captured(2);
        }
        out.append(e);
    }
    return out;
}

QList<DfuListEntry> DfuUtil::bootloaders(const QList<DfuListEntry> &entries)
{
    QList<DfuListEntry> out;
    for (const DfuListEntry &e : entries)
        if (e.vid == QLatin1String(kDfuBootloaderVid) && e.pid == QLatin1String(kDfuBootloaderPid))
            out.append(e);
    return out;
}

QStringList DfuUtil::takeLines(QByteArray &buffer)
{
    QStringList lines;
    qsizetype start = 0;
    // For example, the buffer "10%\r20%\r2" yields "10%" and "20%" and keeps "2" for the next
    // call.
    for (qsizetype i = 0; i < buffer.size(); ++i) {
        const char c = buffer.at(i);
        if (c != '\r' && c != '\n')
            continue;
        const QString line = QString::fromUtf8(buffer.constData() + start, i - start).trimmed();
        if (!line.isEmpty())
            lines.append(line);
        start = i + 1;
    }
    // Only the consumed bytes are removed; an unterminated tail stays at the front of the buffer.
    buffer.remove(0, start);
    return lines;
}

int DfuUtil::progressPercent(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("(\\d+)(?:\\.\\d+)?%"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return -1;
    bool ok = false;
    // At most six digits are parsed, so a long digit run can't overflow. "Download 57.3%" gives
    // 57, "105%" gives 100, and an unparsable number gives 100.
    const qlonglong value = m.captured(1).left(6).toLongLong(&ok);
    return ok ? int(qBound(qlonglong(0), value, qlonglong(100))) : 100;
}

} // namespace zmd::fw

/*
 * Routes a headless command's output and keeps process-wide output state in plain globals: answers
 * go to standard output, errors and hints to standard error, and each text is also logged while a
 * logsetup::RecordOnly guard is alive. setJsonOutput switches the mode that print, printError and
 * printHint consult. With --json, print writes nothing, and only the first printError writes a
 * JSON object to standard output. g_errorPrinted and g_firstCode record that first error for
 * errorPrinted and firstErrorCode.
 */
#include "cli/cliout.h"

#include "shell/logsetup.h"
#include "zorvimd/logging.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace cli {
namespace {
bool g_json = false;
bool g_errorPrinted = false;
// Starts as Io, so firstErrorCode returns Io before any error has been printed; resetForTest
// leaves it alone, but the next printError overwrites it because that error counts as first again.
ErrorCode g_firstCode = ErrorCode::Io;

// Flushes after every write so lines on standard output and standard error keep their call order
// even when standard output is a fully buffered pipe.
void write(FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

void writeStdout(const QByteArray &bytes)
{
    write(stdout, bytes);
}
} // namespace

void setJsonOutput(bool on)
{
    g_json = on;
}

bool jsonOutput()
{
    return g_json;
}

void print(const QString &text)
{
    // With --json people text is dropped entirely, not even logged, so standard output stays one
    // JSON document.
    if (g_json)
        return;
    writeStdout((text + QLatin1Char('\n')).toUtf8());
    logsetup::RecordOnly recordOnly;
    qCInfo(lcApp).noquote() << text;
}

// Only arrays and objects can become a QJsonDocument; a string, number, bool or null value writes
// nothing.
void printJson(const QJsonValue &value)
{
    QByteArray bytes;
    if (value.isArray())
        bytes = QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented);
    else if (value.isObject())
        bytes = QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented);
    else
        return;
    writeStdout(bytes);
}

// Bytes go out unchanged; no newline is added.
void printRaw(const QByteArray &json)
{
    writeStdout(json);
}

QString errorCodeName(ErrorCode code)
{
    switch (code) {
    case ErrorCode::Usage: return QStringLiteral("usage");
    case ErrorCode::NotFound: return QStringLiteral("not_found");
    case ErrorCode::Ambiguous: return QStringLiteral("ambiguous");
    case ErrorCode::Unsupported: return QStringLiteral("unsupported");
    case ErrorCode::Refused: return QStringLiteral("refused");
    case ErrorCode::Timeout: return QStringLiteral("timeout");
    case ErrorCode::Busy: return QStringLiteral("busy");
    case ErrorCode::Io: return QStringLiteral("io");
    case ErrorCode::Interrupted: return QStringLiteral("interrupted");
    }
    // Reached only for a value outside the enumerators, such as one cast from an int.
    return QStringLiteral("io");
}

// Example: message "Device busy", hint "Try --wait." gives "Error: Device busy. Try --wait."; a
// message ending in '.' or ':' gets no extra period; an empty hint leaves "Error: Device busy".
QString errorLine(const QString &message, const QString &hint)
{
    QString line = QStringLiteral("Error: ") + message;
    if (!hint.isEmpty()) {
        if (!line.endsWith(QLatin1Char('.')) && !line.endsWith(QLatin1Char(':')))
            line += QLatin1Char('.');
        line += QLatin1Char(' ') + hint;
    }
    return line;
}

QJsonObject errorJson(ErrorCode code, const QString &message, const QString &hint)
{
    QJsonObject o{{QStringLiteral("error"), message}, {QStringLiteral("code"), errorCodeName(code)}};
    if (!hint.isEmpty())
        o.insert(QStringLiteral("hint"), hint);
    return o;
}

void printError(ErrorCode code, const QString &message, const QString &hint)
{
    const bool first = !g_errorPrinted;
    if (first)
        g_firstCode = code;
    g_errorPrinted = true;
    const QString line = errorLine(message, hint);
    // In JSON mode only the first error reaches standard output; the plain line below goes to
    // standard error in both modes.
    if (g_json && first)
        writeStdout(QJsonDocument(errorJson(code, message, hint)).toJson(QJsonDocument::Compact) + '\n');
    // For people the error goes to standard error, plain: standard output keeps only what was
    // asked for (a redirected --get-settings must not end up holding an error text).
    write(stderr, (line + QLatin1Char('\n')).toUtf8());
    logsetup::RecordOnly recordOnly;
    qCCritical(lcApp).noquote() << line;
}

ErrorCode firstErrorCode()
{
    return g_firstCode;
}

void printHint(const QString &text)
{
    // With --json the hint only reaches the log, here without the RecordOnly guard, and nothing is
    // written to standard error.
    if (g_json) {
        qCInfo(lcApp).noquote() << "Hint:" << text;
        return;
    }
    write(stderr, (QStringLiteral("Hint: ") + text + QLatin1Char('\n')).toUtf8());
    logsetup::RecordOnly recordOnly;
    qCInfo(lcApp).noquote() << "Hint:" << text;
}

bool errorPrinted()
{
    return g_errorPrinted;
}

void resetForTest()
{
    // Clears only the printed flag; g_json and g_firstCode keep their values.
    g_errorPrinted = false;
}

} // namespace cli

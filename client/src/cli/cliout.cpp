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
    if (g_json)
        return;
    writeStdout((text + QLatin1Char('\n')).toUtf8());
    logsetup::RecordOnly recordOnly;
    qCInfo(lcApp).noquote() << text;
}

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

void printRaw(const QByteArray &json)
{
    writeStdout(json);
}

void printError(const QString &message)
{
    const bool first = !g_errorPrinted;
    g_errorPrinted = true;
    if (g_json) {
        if (first) {
            writeStdout(QJsonDocument(QJsonObject{{QStringLiteral("error"), message}}).toJson(QJsonDocument::Compact)
                        + '\n');
            logsetup::RecordOnly recordOnly;
            qCCritical(lcApp).noquote() << "Error:" << message;
        } else {
            qCCritical(lcApp).noquote() << "Error:" << message;
        }
        return;
    }
    // For people the error goes to standard error, plain: standard output keeps only what was
    // asked for (a redirected --get-settings must not end up holding an error text).
    write(stderr, (QStringLiteral("Error: ") + message + QLatin1Char('\n')).toUtf8());
    logsetup::RecordOnly recordOnly;
    qCCritical(lcApp).noquote() << "Error:" << message;
}

void printHint(const QString &text)
{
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
    g_errorPrinted = false;
}

} // namespace cli

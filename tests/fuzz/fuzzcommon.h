#pragma once
// Shared set-up of the fuzz targets: logging is on (its formatting is fuzzed too) but goes
// nowhere, and a failed property aborts so that libFuzzer keeps the input.

#include <QByteArray>
#include <QFile>
#include <QLoggingCategory>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

Q_LOGGING_CATEGORY(lcFuzz, "fuzz")

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);      \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

inline void discardMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discardMessages);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    return 0;
}

inline QByteArray bytesOf(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Writes the input to NAME in a folder kept for the whole run, for targets that read files;
// empty when it cannot be written.
inline QString inputFile(const QString &name, const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || f.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        return {};
    return path;
}

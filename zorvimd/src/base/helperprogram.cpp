/*
 * Builds an ordered list of folders to search for helper executables, then returns the first
 * executable regular file of the given name found there, or an empty string. The list is the
 * application's folder and its ../libexec/zvx sibling (only when an application object exists),
 * then /usr/libexec/zvx.
 */
#include "zorvimd/helperprogram.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace zmd {

QStringList helperProgramFolders()
{
    QStringList folders;
    if (QCoreApplication::instance()) {
        const QString dir = QCoreApplication::applicationDirPath();
        folders << dir << QDir::cleanPath(dir + QStringLiteral("/../libexec/zvx"));
    }
    const QString system = QStringLiteral("/usr/libexec/zvx");
    // Added only when an earlier entry is not already this folder, so no folder is searched twice.
    if (!folders.contains(system))
        folders << system;
    return folders;
}

QString findHelperProgram(const QString &name)
{
    for (const QString &folder : helperProgramFolders()) {
        const QFileInfo candidate(folder + QLatin1Char('/') + name);
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.absoluteFilePath();
    }
    return {};
}

} // namespace zmd

#pragma once
// Points the user folders (settings, cache, data, runtime, home) into a temporary directory, so
// that a test started as the application never reads or changes the user's own store. Call it
// before the application object exists.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

inline bool useThrowAwayProfile(const QTemporaryDir &profile)
{
    if (!profile.isValid())
        return false;
    for (const char *dir : {"config", "cache", "data", "runtime", "home"})
        QDir(profile.path()).mkpath(QLatin1String(dir));
    QFile::setPermissions(profile.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(profile.filePath("config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(profile.filePath("cache")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(profile.filePath("data")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(profile.filePath("runtime")));
    qputenv("HOME", QFile::encodeName(profile.filePath("home")));
    return true;
}

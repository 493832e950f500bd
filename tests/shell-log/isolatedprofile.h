/*
 * Defines a main() that points XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and HOME at
 * subfolders of a temporary directory, builds the QApplication, sets the application name, domain
 * and version that QSettings and the logging code derive paths and text from, and then runs the
 * given test class. The variables are set before the QApplication exists and before any settings
 * lookup. As a result, every store and standard path the tests touch resolves inside the temporary
 * tree, and that tree is removed when main returns.
 */
#pragma once
// Runs a QtTest class inside a throw-away profile: settings, cache and runtime folders live in
// a temporary directory, so tests never read or change the user's own store.

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

// Returns 1 before any test runs if the temporary directory cannot be made. The runtime folder is
// narrowed to owner-only access because a runtime folder open to others is not taken as the
// user's. The profile object outlives qExec, so the folders exist for every test function.
#define ZVX_ISOLATED_TEST_MAIN(TestClass)                                                      \
    int main(int argc, char **argv)                                                            \
    {                                                                                          \
        QTemporaryDir profile;                                                                 \
        if (!profile.isValid())                                                                \
            return 1;                                                                          \
        for (const char *dir : {"config", "cache", "runtime", "home"})                         \
            QDir(profile.path()).mkpath(QLatin1String(dir));                                   \
        QFile::setPermissions(profile.filePath("runtime"),                                     \
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);          \
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(profile.filePath("config")));             \
        qputenv("XDG_CACHE_HOME", QFile::encodeName(profile.filePath("cache")));               \
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(profile.filePath("runtime")));            \
        qputenv("HOME", QFile::encodeName(profile.filePath("home")));                          \
        QApplication app(argc, argv);                                                          \
        QCoreApplication::setApplicationName(QStringLiteral("Zorvi Camera Controller"));       \
        QCoreApplication::setOrganizationDomain(QStringLiteral("zorvi"));                      \
        QCoreApplication::setApplicationVersion(QStringLiteral("v1.11.1"));                    \
        TestClass test;                                                                        \
        return QTest::qExec(&test, argc, argv);                                                \
    }

// The folders are layers and includes may only point down: base -> usb, wire -> firmware ->
// devices -> services, update, diagnostics in the library; shell -> cli, viewmodels -> the
// application object in the client, which sees the library through <zorvimd/...> only; the
// emulator includes nothing of the program. This reads every #include line and names each
// edge that runs the wrong way.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Marks a file or header that lies outside every ranked folder; an edge touching one is reported
// instead of compared.
constexpr int kUnranked = -1;

// Private library folders (first component below zorvimd/src).
const QHash<QString, int> kLibraryLayers = {
    {QStringLiteral("base"), 0},     {QStringLiteral("usb"), 1},      {QStringLiteral("wire"), 1},
    {QStringLiteral("firmware"), 2}, {QStringLiteral("devices"), 3},  {QStringLiteral("services"), 4},
    {QStringLiteral("update"), 4},   {QStringLiteral("diagnostics"), 4},
};

// Public headers belong to the layer that implements them; one not listed counts as devices.
const QHash<QString, int> kPublicLayers = {
    {QStringLiteral("common.h"), 0},     {QStringLiteral("logging.h"), 0},
    {QStringLiteral("thumbnailcache.h"), 0}, {QStringLiteral("platform.h"), 1},
    {QStringLiteral("barsettings.h"), 1},    {QStringLiteral("helperprogram.h"), 0},
    {QStringLiteral("devicelock.h"), 0},
    {QStringLiteral("userfiles.h"), 0},
    {QStringLiteral("usbdebugservice.h"), 4}, {QStringLiteral("usbtreemodel.h"), 4},
};
// A file may include headers of its own layer or lower. A public header with no entry ranks with
// devices, so base (0) including devicecontroller.h meets layer 3 and points up.
constexpr int kPublicDefaultLayer = 3;

// Client folders (first component below client/src); files directly in client/src sit on top.
const QHash<QString, int> kClientLayers = {
    {QStringLiteral("shell"), 0},
    {QStringLiteral("cli"), 1},
    {QStringLiteral("viewmodels"), 1},
};
// Files directly in client/src rank above both client folders. So shell (0) may not include
// mainapplication.h, while that file may include cli (1).
constexpr int kClientTop = 2;

// The platform seam and the pure codecs know nothing of each other.
bool siblingsApart(const QString &a, const QString &b)
{
    // True only for usb with wire, in either order. Both sit at layer 1, so this pair is the one
    // same-layer edge that is refused.
    const QStringList pair{QStringLiteral("usb"), QStringLiteral("wire")};
    return a != b && pair.contains(a) && pair.contains(b);
}

// Walks the tree from a given root, resolves each #include against the files that exist under that
// root, and collects one message per wrong edge. Any root works, which lets the test feed it a
// small tree it builds itself.
class Checker {
public:
    explicit Checker(const QString &root) : m_root(QDir(root).absolutePath()) {}

    QStringList run()
    {
        // Only zorvimd, client and tools are read; files elsewhere, such as the tests, are not
        // checked.
        for (const QString &top : {QStringLiteral("zorvimd"), QStringLiteral("client"), QStringLiteral("tools")}) {
            QDirIterator it(m_root + QLatin1Char('/') + top, {QStringLiteral("*.h"), QStringLiteral("*.cpp")},
                            QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                checkFile(rel(it.next()));
        }
        // Sorted so the list comes out the same whatever order the directory walk yields.
        m_violations.sort();
        return m_violations;
    }

private:
    // Paths are kept relative to the root: messages start with them, and the per-folder checks
    // test their prefix.
    QString rel(const QString &path) const { return QDir(m_root).relativeFilePath(path); }
    bool exists(const QString &relPath) const { return QFileInfo(m_root + QLatin1Char('/') + relPath).isFile(); }
    static QString dirOf(const QString &relPath) { return QFileInfo(relPath).path(); }

    void checkFile(const QString &file)
    {
        QFile f(m_root + QLatin1Char('/') + file);
        if (!f.open(QIODevice::ReadOnly))
            return;
        // Captures the opening delimiter and the path. Whitespace is allowed before and after the
        // #, and the path stops at the first > or quote.
        static const QRegularExpression re(QStringLiteral(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])"));
        int lineNo = 0;
        while (!f.atEnd()) {
            const QString line = QString::fromUtf8(f.readLine());
            ++lineNo;
            const auto m = re.match(line);
            if (!m.hasMatch())
                continue;
            // Only a quoted include can resolve beside the including file, so the delimiter is
            // kept for the checks.
            const bool quoted = m.captured(1) == QLatin1String("\"");
            // The message prefix, e.g. zorvimd/src/usb/x.cpp:2: "devices/compositedevice.h".
            const QString where = QStringLiteral("%1:%2: \"%3\"").arg(file).arg(lineNo).arg(m.captured(2));
            // The including file's top folder picks the rule set. Everything outside zorvimd and
            // client, which here means tools, gets the emulator's rule.
            if (file.startsWith(QLatin1String("zorvimd/")))
                checkLibrary(file, m.captured(2), quoted, where);
            else if (file.startsWith(QLatin1String("client/")))
                checkClient(file, m.captured(2), quoted, where);
            else
                checkTool(file, m.captured(2), quoted, where);
        }
    }

    // Layer of a library header given as a path from the repository root.
    static int libraryLayer(const QString &target, QString *folder)
    {
        // A public header is in folder public and ranked by its file name alone. So
        // zorvimd/include/zorvimd/common.h is 0, and devicecontroller.h, which has no entry, is 3.
        if (target.startsWith(QLatin1String("zorvimd/include/zorvimd/"))) {
            *folder = QStringLiteral("public");
            return kPublicLayers.value(QFileInfo(target).fileName(), kPublicDefaultLayer);
        }
        // Cuts the zorvimd/src/ prefix and takes the first component as the folder:
        // devices/bar/x.cpp gives devices, layer 3. A file directly in zorvimd/src has no slash
        // left and is unranked.
        const QString inner = target.mid(QStringLiteral("zorvimd/src/").size());
        *folder = inner.section(QLatin1Char('/'), 0, 0);
        return inner.contains(QLatin1Char('/')) ? kLibraryLayers.value(*folder, kUnranked) : kUnranked;
    }

    void checkLibrary(const QString &file, const QString &include, bool quoted, const QString &where)
    {
        QString target;
        // Resolution order: below zorvimd/src, then below zorvimd/include, then beside the file
        // for a quoted include, which is a violation of its own. Anything else is taken as a
        // system or Qt header and ignored.
        if (exists(QStringLiteral("zorvimd/src/") + include))
            target = QStringLiteral("zorvimd/src/") + include;
        else if (exists(QStringLiteral("zorvimd/include/") + include))
            target = QStringLiteral("zorvimd/include/") + include;
        else if (quoted && exists(dirOf(file) + QLatin1Char('/') + include)) {
            m_violations << where + QStringLiteral(" is not written from the zorvimd/src root");
            return;
        } else {
            return; // a system or Qt header
        }
        QString fromFolder;
        QString toFolder;
        const int from = libraryLayer(file, &fromFolder);
        const int to = libraryLayer(target, &toFolder);
        // Unranked files under zorvimd/include are exempt; an unranked source file is reported
        // before the target is looked at.
        if (from == kUnranked && !file.startsWith(QLatin1String("zorvimd/include/")))
            m_violations << where + QStringLiteral(" from a file outside the layer folders");
        else if (to == kUnranked)
            m_violations << where + QStringLiteral(" names a header outside the layer folders");
        else if (to > from || siblingsApart(fromFolder, toFolder))
            m_violations << where + QStringLiteral(" points up from %1 to %2").arg(fromFolder, toFolder);
    }

    static int clientLayer(const QString &file, QString *folder)
    {
        // Cuts client/src/ and ranks by the first component; a path with no slash left gets the
        // application object's layer.
        const QString inner = file.mid(QStringLiteral("client/src/").size());
        if (!inner.contains(QLatin1Char('/'))) {
            *folder = QStringLiteral("application");
            return kClientTop;
        }
        *folder = inner.section(QLatin1Char('/'), 0, 0);
        return kClientLayers.value(*folder, kUnranked);
    }

    void checkClient(const QString &file, const QString &include, bool quoted, const QString &where)
    {
        // Public library headers pass from any client file, and a private library header fails
        // from any client file, whatever its folder.
        if (exists(QStringLiteral("zorvimd/include/") + include))
            return; // the library's public face
        if (exists(QStringLiteral("zorvimd/src/") + include)) {
            m_violations << where + QStringLiteral(" is a private header of the device library");
            return;
        }
        // A header outside client/src is ignored, unless a quoted include resolves beside the
        // file; that case is reported as not written from the root.
        if (!exists(QStringLiteral("client/src/") + include)) {
            if (quoted && exists(dirOf(file) + QLatin1Char('/') + include))
                m_violations << where + QStringLiteral(" is not written from the client/src root");
            return;
        }
        QString fromFolder;
        QString toFolder;
        const int from = clientLayer(file, &fromFolder);
        // The target is ranked through its client/src path, so mainapplication.h becomes
        // application, at layer 2.
        const int to = clientLayer(QStringLiteral("client/src/") + include, &toFolder);
        if (from == kUnranked || to == kUnranked)
            m_violations << where + QStringLiteral(" involves a folder outside the client's layers");
        else if (to > from)
            m_violations << where + QStringLiteral(" points up from %1 to %2").arg(fromFolder, toFolder);
    }

    // Allows a quoted include that resolves beside the file, so tools/devsim/bar/x.cpp may include
    // ../devicemodel.h. Any include spelled zorvimd/, or one that resolves in the library's or the
    // client's sources, is refused.
    void checkTool(const QString &file, const QString &include, bool quoted, const QString &where)
    {
        // Resolved next to the file first, as the compiler does.
        if (quoted && exists(dirOf(file) + QLatin1Char('/') + include))
            return;
        if (include.startsWith(QLatin1String("zorvimd/")) || exists(QStringLiteral("zorvimd/src/") + include)
            || exists(QStringLiteral("client/src/") + include))
            m_violations << where + QStringLiteral(" reaches into the program; the emulator shares no code with it");
    }

    QString m_root;
    QStringList m_violations;
};

} // namespace

class TestLayering : public QObject {
    Q_OBJECT
private slots:
    void sourceTreeKeepsLayers();
    void detectsWrongEdges_data();
    void detectsWrongEdges();
};

void TestLayering::sourceTreeKeepsLayers()
{
    // The root comes from ZVX_SOURCE_DIR. The zorvimd/src check stops a wrong or empty root from
    // passing because it finds nothing to report.
    const QString root = qEnvironmentVariable("ZVX_SOURCE_DIR");
    QVERIFY(QFileInfo(root + QStringLiteral("/zorvimd/src")).isDir());
    const QStringList violations = Checker(root).run();
    // Each violation is printed in full before the compare, so every one of them shows in the log.
    for (const QString &v : violations)
        qWarning().noquote() << v;
    QCOMPARE(violations, QStringList());
}

// Each row gives an including file, the include text with its delimiters, and a fragment of the
// single message expected.
void TestLayering::detectsWrongEdges_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("include");
    QTest::addColumn<QString>("expected"); // part of the message, empty when the edge is fine

    QTest::newRow("devices uses wire") << "zorvimd/src/devices/x.cpp" << "\"wire/barframing.h\"" << "";
    QTest::newRow("usb uses a public base header") << "zorvimd/src/usb/x.cpp" << "\"zorvimd/common.h\"" << "";
    QTest::newRow("usb reaches devices") << "zorvimd/src/usb/x.cpp" << "\"devices/compositedevice.h\""
                                         << "points up from usb to devices";
    QTest::newRow("wire reaches usb") << "zorvimd/src/wire/x.cpp" << "\"usb/backend.h\"" << "points up from wire to usb";
    QTest::newRow("base reaches a devices public header")
        << "zorvimd/src/base/x.cpp" << "<zorvimd/devicecontroller.h>" << "points up from base to public";
    QTest::newRow("library include beside the file")
        << "zorvimd/src/devices/bar/x.cpp" << "\"bardevice.h\"" << "not written from the zorvimd/src root";
    QTest::newRow("client uses a public header") << "client/src/cli/x.cpp" << "\"zorvimd/devicecontroller.h\"" << "";
    QTest::newRow("client reaches a private header")
        << "client/src/mainapplication.cpp" << "\"usb/backend.h\"" << "private header of the device library";
    QTest::newRow("shell reaches the application")
        << "client/src/shell/x.cpp" << "\"mainapplication.h\"" << "points up from shell to application";
    QTest::newRow("application uses cli") << "client/src/mainapplication.cpp" << "\"cli/targeting.h\"" << "";
    QTest::newRow("emulator reaches the library")
        << "tools/devsim/x.cpp" << "\"zorvimd/common.h\"" << "reaches into the program";
    QTest::newRow("emulator uses its own header") << "tools/devsim/bar/x.cpp" << "\"../devicemodel.h\"" << "";
}

void TestLayering::detectsWrongEdges()
{
    QFETCH(QString, file);
    QFETCH(QString, include);
    QFETCH(QString, expected);

    // A small tree holding every header the rows name, plus the one including file.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList headers{
        "zorvimd/src/wire/barframing.h", "zorvimd/src/usb/backend.h", "zorvimd/src/devices/compositedevice.h",
        "zorvimd/src/devices/bar/bardevice.h", "zorvimd/include/zorvimd/common.h",
        "zorvimd/include/zorvimd/devicecontroller.h", "client/src/mainapplication.h", "client/src/cli/targeting.h",
        "tools/devsim/devicemodel.h",
    };
    auto write = [&](const QString &path, const QByteArray &text) {
        const QString full = dir.filePath(path);
        QVERIFY(QDir().mkpath(QFileInfo(full).path()));
        QFile f(full);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    for (const QString &h : headers)
        write(h, "#pragma once\n");
    // The include goes on the file's second line, after a comment line, so its message starts with
    // the path and :2:.
    write(file, "// x\n#include " + include.toUtf8() + "\n");

    const QStringList violations = Checker(dir.path()).run();
    if (expected.isEmpty()) {
        QCOMPARE(violations, QStringList());
    } else {
        QCOMPARE(violations.size(), 1);
        // QVERIFY2 prints the actual message when a check fails.
        QVERIFY2(violations.first().startsWith(file + QStringLiteral(":2: ")), qPrintable(violations.first()));
        QVERIFY2(violations.first().contains(expected), qPrintable(violations.first()));
    }
}

QTEST_GUILESS_MAIN(TestLayering)
#include "test_layering.moc"

// Writes the description of the "ZORVI" QML module (qmldir and qmltypes) from the meta-objects
// of the classes the program exposes, so that qmllint checks every name the QML uses against
// the real C++ interfaces instead of guessing.
//
// Usage: zvx-qmltypes <output dir> <Theme.qml>

#include "qmlexposed.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QTextStream>

namespace {

QString quoted(const QString &s)
{
    return QLatin1Char('"') + s + QLatin1Char('"');
}

// QML's view of a C++ type name; unknown types become "var" so that they never hide a name error.
void describeType(QByteArray name, QString *type, bool *isPointer, bool *isList)
{
    *isPointer = false;
    *isList = false;
    if (name.endsWith('*')) {
        *isPointer = true;
        name.chop(1);
        const QByteArray bare = name.mid(name.lastIndexOf(':') + 1);
        *type = qmlexposed::isDescribed(bare) ? QString::fromLatin1(bare) : QStringLiteral("QObject");
        return;
    }
    static const QHash<QByteArray, QString> simple = {
        {"void", {}}, {"bool", "bool"}, {"int", "int"}, {"uint", "uint"}, {"double", "double"},
        {"float", "float"}, {"qlonglong", "qlonglong"}, {"qint64", "qlonglong"}, {"uchar", "uchar"},
        {"QString", "QString"}, {"QStringList", "QStringList"}, {"QUrl", "QUrl"},
        {"QVariant", "QVariant"}, {"QVariantMap", "QVariantMap"}, {"QVariantList", "QVariantList"},
        {"QJsonObject", "QJsonObject"}, {"QByteArray", "QByteArray"}, {"QPointF", "QPointF"},
        {"QList<QPointF>", "QPointF"},
    };
    if (name == "QList<QPointF>")
        *isList = true;
    if (simple.contains(name)) {
        *type = simple.value(name);
        return;
    }
    // Enumerations travel as integers.
    if (name.contains("::"))
        *type = QStringLiteral("int");
    else
        *type = QStringLiteral("QVariant");
}

void writeTypeFields(QTextStream &out, const QString &indent, const QByteArray &cppType)
{
    QString type;
    bool ptr = false, list = false;
    describeType(cppType, &type, &ptr, &list);
    if (!type.isEmpty())
        out << indent << "type: " << quoted(type) << "\n";
    if (ptr)
        out << indent << "isPointer: true\n";
    if (list)
        out << indent << "isList: true\n";
}

void writeEnums(QTextStream &out, const QMetaObject *mo, int from)
{
    for (int i = from; i < mo->enumeratorCount(); ++i) {
        const QMetaEnum e = mo->enumerator(i);
        out << "        Enum {\n            name: " << quoted(QString::fromLatin1(e.name())) << "\n";
        out << "            values: [";
        for (int k = 0; k < e.keyCount(); ++k)
            out << (k ? ", " : "") << quoted(QString::fromLatin1(e.key(k)));
        out << "]\n        }\n";
    }
}

void writeComponent(QTextStream &out, const qmlexposed::Entry &entry)
{
    const QMetaObject *mo = entry.metaObject;
    // Own members only, down to the first Qt class, so the QML sees exactly the program's API.
    const QMetaObject *base = mo;
    while (base->superClass() && !QByteArray(base->superClass()->className()).startsWith('Q'))
        base = base->superClass();
    const QMetaObject *qtBase = base->superClass();
    const bool isNamespace = !qtBase;
    const int propFrom = qtBase ? qtBase->propertyCount() : 0;
    const int methodFrom = qtBase ? qtBase->methodCount() : 0;
    const int enumFrom = qtBase ? qtBase->enumeratorCount() : 0;
    const QString name = QString::fromLatin1(mo->className()).section(QStringLiteral("::"), -1);

    out << "    Component {\n";
    out << "        name: " << quoted(entry.cppName.isEmpty() ? name : entry.cppName) << "\n";
    out << "        accessSemantics: " << quoted(isNamespace ? "none" : "reference") << "\n";
    if (!isNamespace)
        out << "        prototype: " << quoted(entry.prototype) << "\n";
    if (!entry.qmlName.isEmpty()) {
        out << "        exports: [" << quoted("ZORVI/" + entry.qmlName + " 1.0") << "]\n";
        out << "        isCreatable: " << (entry.creatable ? "true" : "false") << "\n";
        if (entry.singleton)
            out << "        isSingleton: true\n";
        out << "        exportMetaObjectRevisions: [256]\n";
    }
    writeEnums(out, mo, enumFrom);
    for (int i = propFrom; i < mo->propertyCount(); ++i) {
        const QMetaProperty p = mo->property(i);
        out << "        Property {\n            name: " << quoted(QString::fromLatin1(p.name())) << "\n";
        writeTypeFields(out, QStringLiteral("            "), p.typeName());
        out << "            read: " << quoted(QString::fromLatin1(p.name())) << "\n";
        if (p.hasNotifySignal())
            out << "            notify: " << quoted(QString::fromLatin1(p.notifySignal().name())) << "\n";
        if (!p.isWritable())
            out << "            isReadonly: true\n";
        out << "            index: " << (i - propFrom) << "\n        }\n";
    }
    for (int i = methodFrom; i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.access() == QMetaMethod::Private || m.access() == QMetaMethod::Protected)
            continue;
        const char *kind = m.methodType() == QMetaMethod::Signal ? "Signal" : "Method";
        out << "        " << kind << " {\n            name: " << quoted(QString::fromLatin1(m.name())) << "\n";
        if (m.methodType() != QMetaMethod::Signal)
            writeTypeFields(out, QStringLiteral("            "), m.typeName());
        const QList<QByteArray> names = m.parameterNames();
        const QList<QByteArray> types = m.parameterTypes();
        for (int k = 0; k < types.size(); ++k) {
            QString type;
            bool ptr = false, list = false;
            describeType(types.at(k), &type, &ptr, &list);
            out << "            Parameter { name: "
                << quoted(names.value(k).isEmpty() ? QStringLiteral("arg%1").arg(k) : QString::fromLatin1(names.at(k)))
                << "; type: " << quoted(type) << (ptr ? "; isPointer: true" : "") << (list ? "; isList: true" : "")
                << " }\n";
        }
        out << "        }\n";
    }
    out << "    }\n";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        QTextStream(stderr) << "usage: zvx-qmltypes <output dir> <Theme.qml>\n";
        return 2;
    }
    const QDir dir(args.at(1));
    if (!dir.mkpath(QStringLiteral("ZORVI"))) {
        QTextStream(stderr) << "cannot create " << dir.filePath(QStringLiteral("ZORVI")) << "\n";
        return 1;
    }
    QFile types(dir.filePath(QStringLiteral("ZORVI/zorvi.qmltypes")));
    QFile qmldir(dir.filePath(QStringLiteral("ZORVI/qmldir")));
    const QString theme = dir.filePath(QStringLiteral("ZORVI/Theme.qml"));
    QFile::remove(theme);
    if (!types.open(QIODevice::WriteOnly | QIODevice::Truncate) || !qmldir.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || !QFile::copy(args.at(2), theme)) {
        QTextStream(stderr) << "cannot write the module description in " << dir.path() << "\n";
        return 1;
    }
    QTextStream out(&types);
    out << "import QtQuick.tooling 1.2\n\n// Generated by zvx-qmltypes; do not edit.\nModule {\n";
    for (const qmlexposed::Entry &entry : qmlexposed::entries())
        writeComponent(out, entry);
    out << "}\n";
    QTextStream(&qmldir) << "module ZORVI\ntypeinfo zorvi.qmltypes\nsingleton Theme 1.0 Theme.qml\n"
                         << "depends QtQuick\n";
    return 0;
}

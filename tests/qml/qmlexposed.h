#pragma once
// The C++ objects and types the QML sees under "ZORVI 1.0", as the program registers them.

#include <QList>
#include <QMetaObject>
#include <QString>

namespace qmlexposed {

struct Entry {
    const QMetaObject *metaObject = nullptr;
    QString qmlName;                       // empty: described for property types only
    bool singleton = false;
    bool creatable = false;
    QString prototype = QStringLiteral("QObject");
    QString cppName;                       // defaults to the class name without namespaces
};

QList<Entry> entries();
// Whether a class (name without namespaces) has a description of its own.
bool isDescribed(const QByteArray &bareName);

} // namespace qmlexposed

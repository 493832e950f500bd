#pragma once
// Helper programs shipped with zvx (the device emulator, the dfu-util stand-in): beside the
// executable in a build tree, in libexec/zvx when installed.

#include <QString>
#include <QStringList>

namespace zmd {

// Folders searched for a helper, in order: the executable's folder, ../libexec/zvx relative
// to it (an installed or extracted tree), then /usr/libexec/zvx.
QStringList helperProgramFolders();

// Absolute path of the first executable file called name in those folders; empty when none.
QString findHelperProgram(const QString &name);

} // namespace zmd

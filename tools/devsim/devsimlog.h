#pragma once
// The emulator's own logging category: it links nothing of the device library.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDevsim) // "devsim"

/*
 * Defines the emulator's "devsim" logging category, with info messages and above enabled by
 * default.
 */
#include "devsimlog.h"

Q_LOGGING_CATEGORY(lcDevsim, "devsim", QtInfoMsg)

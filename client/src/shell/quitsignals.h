#pragma once
// Ends the event loop in order when one of the given signals arrives, so that destructors run
// (the emulator stops and its folder goes). The handler only writes to a socket; the event loop
// does the rest. The exit code is 128 + the signal number.

#include <initializer_list>

namespace shell {
void quitOnSignals(std::initializer_list<int> signalNumbers);
} // namespace shell

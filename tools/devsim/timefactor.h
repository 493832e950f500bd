#pragma once
// Long device waits (restarts, timeline steps) scale with ZVX_TIME_FACTOR exactly as the
// program's own waits do, so a test can speed up both sides at once.

namespace devsim {
double timeFactor();
int scaledMs(int ms);
} // namespace devsim

// A lower CPU priority for one background thread (the index's pass over the store), so that
// request threads go first when both want a core.
#pragma once

namespace velto::base {

// The nice value background threads run at. At 10 the scheduler weighs a busy request
// thread about nine times as much as the background thread on the same core; on idle cores
// the background work runs at full speed, so it still ends.
constexpr int kBackgroundNice = 10;

// Gives the calling thread, and only it, the nice value kBackgroundNice (unless it runs at
// that or lower already); threads it starts afterwards inherit it. False when the system
// refused: the thread then runs as before.
bool lowerThreadPriority();

// The calling thread's nice value.
int threadNice();

}  // namespace velto::base

// Work of the signing facade and the verifier off the GUI thread: they keep
// process-wide state, so one piece of work runs at a time, whichever window
// starts it, while the caller's event loop goes on.
#pragma once

#include <functional>

// Runs `work` on a thread of its own and returns when it is done; events
// are processed meanwhile.
void runOffGuiThread(const std::function<void()>& work);

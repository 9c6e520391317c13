// Work of the signing facade and the verifier off the GUI thread: they keep
// process-wide state, so one piece of work runs at a time, whichever window
// starts it, while the caller's event loop goes on. (A revocation check
// runs in a process of its own, RevocationCheck: it holds none of them.)
#pragma once

#include <QString>

#include <functional>

// Runs `work` on a thread of its own and returns when it is done; events
// are processed meanwhile. `what` names it for work waiting behind it
// ("la verifica di a.p7m"; empty: "un'altra operazione").
void runOffGuiThread(const std::function<void()>& work, const QString& what = {});

// How many runs of runOffGuiThread are under way on the GUI thread. Taken
// just before a run starts, it is that run's place while it lasts (runs on
// the GUI thread end in the reverse order of their starts).
int guiRunsUnderWay();
// What the run at `place` waits for: what holds the verifier, as a text
// for the user ("" when that run holds it itself, the verifier is free or
// its holder says nothing). A place where no run is yet (its run is about
// to start) waits for whatever holds it.
QString verifierBusyWith(int place);

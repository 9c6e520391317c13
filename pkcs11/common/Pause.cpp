/*
 * Routes waits to a replaceable pause held in one atomic pointer, or to usleep when none is set.
 */
#include "Pause.h"

#include <unistd.h>

#include <atomic>

namespace oqp11 {
namespace {

std::atomic<IPause*> g_pause{nullptr};

}  // namespace

void PauseMicros(unsigned micros) {
  if (IPause* p = g_pause.load())
    p->Wait(micros);
  else
    ::usleep(micros);
}

IPause* SetPause(IPause* pause) { return g_pause.exchange(pause); }

}  // namespace oqp11

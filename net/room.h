// Which connection gives up its descriptor when the process has none left for a new one: a connection
// that has not delivered a request head holds a descriptor for nothing yet, and an idle keep-alive one
// can come back on a new connection; one whose request is being served is never chosen.
#pragma once

#include <chrono>

namespace dirgate::net {

enum class phase {
  head,     // waiting for a complete request head: just accepted, or a kept-alive client's next request
  busy,     // a request is being served
  idle,     // kept alive between requests
  closing,  // answered for the last time, waiting briefly for the client to close
};

struct connectionPhase {
  phase ph = phase::head;
  std::chrono::steady_clock::time_point since;  // when the connection entered ph
};

// Returns the connection to close to make room, or last when every one is busy: first the one closing
// for the longest time, then the one waiting longest for its request head, then the one idle longest.
// stateOf maps an element to its connectionPhase.
template <class It, class StateOf>
It pickToClose(It first, It last, StateOf stateOf) {
  constexpr phase order[] = {phase::closing, phase::head, phase::idle};
  for (phase want : order) {
    It best = last;
    for (It it = first; it != last; ++it) {
      const connectionPhase& p = stateOf(*it);
      if (p.ph == want && (best == last || p.since < stateOf(*best).since)) best = it;
    }
    if (best != last) return best;
  }
  return last;
}

}  // namespace dirgate::net

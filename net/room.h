// What each connection is doing, said in one place, and which one gives up its descriptor when the
// process has none left for a new one. A request is in progress from its complete head to its answer,
// and only then is the server working for it; every other phase waits for the client, which is the
// client's business: such a connection may be closed to make room, and the shutdown closes it at once.
#pragma once

#include <chrono>

namespace dirgate::net {

enum class phase {
  head,      // waiting for a request head: just accepted, or a kept-alive client's next request
  body,      // reading a body that a handler will read: in progress
  handler,   // the endpoint runs: in progress
  answer,    // the answer is being written: in progress for a client with the token
  drain,     // answered; reading and discarding the rest of the body, under a short deadline
  idle,      // kept alive between requests
  closing,   // answered for the last time, waiting briefly for the client to close
};

struct connectionPhase {
  phase ph = phase::head;
  std::chrono::steady_clock::time_point since;  // when the connection entered ph
  std::chrono::steady_clock::time_point born;   // when the connection was accepted
  // Some request of this connection carried the right token (or none was needed): the server works for
  // it. A connection without one has at most been answered at its head (403, OPTIONS *).
  bool trusted = false;
  bool answered = false;  // some request of it has been answered
  bool begun = false;     // bytes of its next head have arrived (filled in when connections are ranked)
};

// Whether the server is working for the connection: it must not be closed before its answer is out.
inline bool inProgress(const connectionPhase& p) {
  return p.ph == phase::body || p.ph == phase::handler || (p.ph == phase::answer && p.trusted);
}

// The order in which connections give up their descriptors; lower goes first, and -1 never.
//   0: never carried the token and already answered (403, OPTIONS *);
//   1: never carried the token and has sent nothing yet;
//   2: never carried the token, its first head on the way. Within 0 to 2 the oldest accepted goes
//      first, so that a just-accepted connection gets its first head read before an older one
//      without the token is spared;
//   3: with the token, closing or draining after its answer;
//   4: with the token, waiting for its next head;
//   5: with the token, idle between requests.
inline int evictionRank(const connectionPhase& p) {
  if (inProgress(p)) return -1;
  if (!p.trusted) return p.answered ? 0 : p.begun ? 2 : 1;
  switch (p.ph) {
    case phase::closing: case phase::drain: return 3;
    case phase::head: return 4;
    default: return 5;
  }
}

// Returns the connection to close to make room, or last when every one is in progress: the lowest rank,
// and within it the one that has waited longest (accepted first without the token, in its phase longest
// with it). stateOf maps an element to its connectionPhase.
template <class It, class StateOf>
It pickToClose(It first, It last, StateOf stateOf) {
  It best = last;
  int bestRank = 0;
  std::chrono::steady_clock::time_point bestWhen;
  for (It it = first; it != last; ++it) {
    const connectionPhase& p = stateOf(*it);
    const int rank = evictionRank(p);
    if (rank < 0) continue;
    const auto when = rank <= 2 ? p.born : p.since;
    if (best == last || rank < bestRank || (rank == bestRank && when < bestWhen)) {
      best = it;
      bestRank = rank;
      bestWhen = when;
    }
  }
  return best;
}

}  // namespace dirgate::net

// What every connection of one server shares: the handler, the limits, the worker threads, the table of
// connections that eviction and the shutdown walk, and the memory budget for request heads. Touched on
// the io thread only, but for the worker pool, which is safe from any thread.
#pragma once

#include <malloc.h>

#include <chrono>
#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>

#include "net/room.h"
#include "net/server.h"
#include "net/wire.h"
#include "net/workers.h"

namespace dirgate::net::detail {

// One connection as the table sees it; the session behind it is a template over its stream.
class slot {
 public:
  connectionPhase state;
  std::list<slot*>::iterator entry;  // in the table while registered
  bool registered = false;

  // Closes the connection now; its session ends on its own when it next runs. Unregisters it first.
  virtual void drop() = 0;
  // Whether bytes of a request head have arrived: the parser took some, or they wait in a buffer.
  virtual bool headBegun() = 0;

 protected:
  ~slot() = default;
};

class hub {
 public:
  hub(serverOptions o, std::shared_ptr<const handler> handler)
      : opts(o), h(std::move(handler)), pool(o.workerIdleExit) {}

  const serverOptions opts;
  const std::shared_ptr<const handler> h;
  workers pool;
  dateText date;
  bool closing = false;        // the shutdown has begun
  std::function<void()> ended;  // called after a session has left the table

  void add(slot& s) {
    s.entry = conns_.insert(conns_.end(), &s);
    s.registered = true;
  }
  void remove(slot& s) {
    if (!s.registered) return;
    conns_.erase(s.entry);
    s.registered = false;
  }
  const std::list<slot*>& connections() const { return conns_; }

  // Closes the connection that can best give up its descriptor (net/room.h); false when every one is
  // in progress.
  bool makeRoom() {
    auto ranked = [](slot* s) {
      connectionPhase p = s->state;
      p.begun = !p.trusted && !p.answered && s->headBegun();
      return p;
    };
    auto victim = pickToClose(conns_.begin(), conns_.end(), ranked);
    if (victim == conns_.end()) return false;
    (*victim)->drop();
    return true;
  }

  // Takes bytes of the head budget for a connection's buffer; false, taking nothing, when they would
  // pass it.
  bool takeHeadBytes(std::size_t n) {
    if (n > opts.headBudget - std::min(opts.headBudget, headBytes_)) return false;
    headBytes_ += n;
    peak_ = std::max(peak_, headBytes_);
    return true;
  }
  // Charges bytes that a buffer has already grown by outside a head read (small, never refused).
  void addHeadBytes(std::size_t n) {
    headBytes_ += n;
    peak_ = std::max(peak_, headBytes_);
  }
  // Gives bytes back. Once no head holds any, memory of a large burst goes back to the system: the
  // allocator would otherwise keep it for the life of the process.
  void giveHeadBytes(std::size_t n) {
    headBytes_ -= std::min(n, headBytes_);
    if (headBytes_ == 0 && peak_ >= trimAfter) {
      peak_ = 0;
      trimMemory();
    }
  }
  std::size_t headBytes() const { return headBytes_; }

 private:
  static constexpr std::size_t trimAfter = 4 << 20;
  static void trimMemory() { ::malloc_trim(0); }

  std::list<slot*> conns_;  // in the order they were accepted
  std::size_t headBytes_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace dirgate::net::detail

// How many of the event loops take new connections: as few as keep up with the load, so that
// each finds more work per wake-up and the clients' systems wake fewer sleeping threads, and
// more as the load grows, up to all of them.
#pragma once

#include <chrono>
#include <cstddef>

namespace tessera {

class TListenPlan {
 public:
  // Between two checks a listening loop may be busy for this share of the time on average;
  // more, and further loops join.
  static constexpr double DefaultBusyShare = 0.7;
  // A loop that blocks on a slow disk must not hold up new connections alone.
  static constexpr std::size_t MinListening = 2;
  // Checks in a row that find fewer loops enough before one leaves: the load of a burst's
  // lulls should not make loops come and go.
  static constexpr int CalmChecks = 20;
  static constexpr std::chrono::milliseconds CheckEvery{100};
  // How often the loops are looked at while they idle.
  static constexpr std::chrono::milliseconds IdleCheckEvery{1000};

  // `loops` in all; the first MinListening (or all, if fewer) listen at first.
  explicit TListenPlan(std::size_t loops, double busyShare = DefaultBusyShare);

  // After a check that found the listening loops busy for `busy` of the time since the last
  // together (1.0: one loop's whole time) and `queued` connections waiting to be accepted: how
  // many loops listen from now on. Grows at once to what the load needs; after CalmChecks checks
  // in a row that needed fewer, shrinks to the most of them. More connections waiting than
  // loops listening, at this check and the one before, need more loops, however idle those
  // look: a loop that is not on a core (its thread preempted on a loaded machine, or blocked on
  // the disk) uses no CPU time while its connections wait; the listening loops then double.
  std::size_t Update(double busy, std::size_t queued = 0);

  std::size_t Listening() const { return listening_; }

 private:
  std::size_t loops_;
  double busyShare_;
  std::size_t listening_;
  int calm_ = 0;
  std::size_t calmMost_ = 0;  // the most loops a check of the calm streak needed
  std::size_t queuedBefore_ = 0;  // connections waiting at the check before
};

}  // namespace tessera

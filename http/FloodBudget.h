// A budget of events that a client may cause: a burst, regained at a steady rate. Used against
// floods of frames that cost the server work but carry no request.
#pragma once

#include <algorithm>
#include <chrono>

namespace tessera {

class TFloodBudget {
 public:
  using TClock = std::chrono::steady_clock;

  // `burst` events at once, regained at `perSecond` a second up to the burst again.
  TFloodBudget(double burst, double perSecond, TClock::time_point now)
      : burst_(burst), perSecond_(perSecond), left_(burst), at_(now) {}

  // Spends one event at `now`; false when none was left (the budget stays empty).
  bool Spend(TClock::time_point now) {
    Regain(now);
    if (left_ < 1) return false;
    left_ -= 1;
    return true;
  }
  // Gives `events` back (capped at the burst): work the client's events answered for.
  void Refund(double events) { left_ = std::min(burst_, left_ + events); }

 private:
  void Regain(TClock::time_point now) {
    if (now <= at_) return;
    left_ = std::min(burst_, left_ + std::chrono::duration<double>(now - at_).count() * perSecond_);
    at_ = now;
  }
  double burst_, perSecond_, left_;
  TClock::time_point at_;
};

}  // namespace tessera

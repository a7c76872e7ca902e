// The number of listening event loops, from their measured load.
#include "http/ListenPlan.h"

#include <algorithm>
#include <cmath>

namespace tessera {

TListenPlan::TListenPlan(std::size_t loops, double busyShare)
    : loops_(std::max<std::size_t>(loops, 1)),
      busyShare_(busyShare > 0 ? busyShare : DefaultBusyShare),
      listening_(std::min(loops_, MinListening)) {}

std::size_t TListenPlan::Update(double busy, std::size_t queued) {
  const double needed = std::ceil(std::max(busy, 0.0) / busyShare_);
  std::size_t wanted =
      std::clamp(static_cast<std::size_t>(std::min(needed, static_cast<double>(loops_))), std::min(loops_, MinListening), loops_);
  // A queue seen at two checks in a row, not one a burst leaves for a moment.
  const bool waiting = queued > listening_ && queuedBefore_ > listening_;
  queuedBefore_ = queued;
  if (waiting) wanted = std::max(wanted, std::min(loops_, 2 * listening_));
  if (wanted > listening_) {
    listening_ = wanted;
    calm_ = 0;
  } else if (wanted < listening_) {
    calmMost_ = calm_ == 0 ? wanted : std::max(calmMost_, wanted);
    if (++calm_ >= CalmChecks) {
      listening_ = calmMost_;
      calm_ = 0;
    }
  } else {
    calm_ = 0;
  }
  return listening_;
}

}  // namespace tessera

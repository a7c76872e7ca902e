// The one way a result is kept per thread: the value made for the last key a thread asked
// with, made again when the key changes.
#pragma once

#include <utility>

namespace tessera {

// Declared `thread_local` where the result is wanted, so that threads never share one. TKey is
// the owned form of the key (a std::string, a std::tuple of them); Get takes any form that
// compares equal with it (a string_view, a tuple of views), so that a hit copies nothing.
template <typename TKey, typename TValue>
class TThreadMemo {
 public:
  // The value for `key`: the kept one when the key is the last one asked with, otherwise
  // make() (which may throw; nothing is kept then). Valid until the thread's next Get.
  template <typename TKeyForm, typename TMake>
  const TValue& Get(TKeyForm&& key, TMake&& make) {
    if (known_ && key_ == key) return value_;
    return Remake(std::forward<TKeyForm>(key), std::forward<TMake>(make));
  }

 private:
  // The miss, out of line: a memo's use then costs its caller no more than the comparison.
  template <typename TKeyForm, typename TMake>
  [[gnu::noinline]] const TValue& Remake(TKeyForm&& key, TMake&& make) {
    known_ = false;
    value_ = make();
    key_ = TKey(std::forward<TKeyForm>(key));
    known_ = true;
    return value_;
  }

  TKey key_{};
  TValue value_{};
  bool known_ = false;
};

}  // namespace tessera

// The C boundary in one template: every exported function runs its body
// through Guarded, which lets nothing escape into the host. An exception (an
// allocation failure anywhere below) becomes the out-of-memory status of the
// handle, when there is one, and the function's failure answer.
#pragma once

#include <cstdint>
#include <type_traits>

#include "archive/arc_codes.h"
#include "kvarc.h"

namespace kvarc {

template <class F>
auto Guarded(ArcHandle* h, uint32_t on_failure, F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    if (h) {
      SetStatus(*h, ArcStatus::kNoMemory);
      SetActivity(*h, ArcActivity::kIdle);
    }
    if constexpr (!std::is_void_v<decltype(body())>) {
      return on_failure;
    } else {
      (void)on_failure;
    }
  }
}

}  // namespace kvarc

#include "service/buffer_budget.h"

#include <malloc.h>

#include <limits>

namespace printrelay {

std::size_t BufferBudgetFromMiB(std::int64_t mib) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  if (mib < 1) mib = kDefaultBufferBudgetMiB;
  if (mib > std::numeric_limits<std::int64_t>::max() / kMiB) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(mib * kMiB);
}

bool BufferBudget::TryTake(std::size_t bytes) {
  const std::size_t limit = limit_;
  std::size_t used = used_;
  do {
    if (bytes > limit || used > limit - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(other.budget_), held_(other.held_), peak_(other.peak_) {
  other.budget_ = nullptr;
  other.held_ = 0;
  other.peak_ = 0;
}

bool BudgetShare::Grow(std::size_t more) {
  if (!budget_->TryTake(more)) return false;
  held_ += more;
  if (held_ > peak_) peak_ = held_;
  return true;
}

BudgetShare::~BudgetShare() {
  if (budget_ == nullptr) return;  // moved on with its request
  Settle(0);
  --budget_->holders_;
}

void BudgetShare::Settle(std::size_t held) {
  if (held >= held_) return;
  budget_->Give(held_ - held);
  held_ = held;
}

void ReturnFreedMemory() { ::malloc_trim(0); }

void KeepLargeBuffersInOwnPages() {
  // glibc's own starting threshold; setting it at all turns off its dynamic raising.
  constexpr int kOwnPagesFrom = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
}

}  // namespace printrelay

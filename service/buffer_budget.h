#pragma once
// One limit on the request bytes that all connections hold together, so that many clients each
// sending a large body cannot make the process grow without bound.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace printrelay {

inline constexpr std::int32_t kDefaultBufferBudgetMiB = 256;

// Bytes for a budget of `mib` MiB; no positive number gives the default (a budget of nothing
// would refuse every request).
std::size_t BufferBudgetFromMiB(std::int64_t mib);

class BufferBudget {
 public:
  explicit BufferBudget(std::size_t limit = BufferBudgetFromMiB(kDefaultBufferBudgetMiB))
      : limit_(limit) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // A new limit applies to the next bytes taken; what is held stays held.
  void SetLimit(std::size_t bytes) { limit_ = bytes; }
  std::size_t Used() const { return used_; }

  // Takes `bytes` when they fit under the limit together with everything already taken.
  bool TryTake(std::size_t bytes);
  void Give(std::size_t bytes) { used_ -= bytes; }
  // Connections holding a share of the budget now (each open client holds one).
  std::int64_t Holders() const { return holders_; }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::int64_t> holders_{0};
  friend class BudgetShare;
};

// What one request holds of a budget; given back when the share ends. Moves with the request
// from the thread that read it to the one that answers it.
class BudgetShare {
 public:
  explicit BudgetShare(BufferBudget& budget) : budget_(&budget) { ++budget.holders_; }
  ~BudgetShare();
  BudgetShare(BudgetShare&& other) noexcept;
  BudgetShare& operator=(BudgetShare&&) = delete;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Room for `more` bytes on top of the share; false, and nothing taken, when it does not fit.
  bool Grow(std::size_t more);
  // The request holds `held` bytes now, no more than the share: the rest goes back.
  void Settle(std::size_t held);
  // The most this share ever held.
  std::size_t Peak() const { return peak_; }

 private:
  BufferBudget* budget_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
};

// A request that held at least this much leaves freed pages behind worth giving back.
inline constexpr std::size_t kReturnMemoryAfter = 1024 * 1024;

// Gives the pages of freed request buffers back to the system, so the process shrinks to near
// its idle size once large requests have ended.
void ReturnFreedMemory();

// From here on every large allocation of the process gets pages of its own, which go back to the
// system when it is freed. Without it the allocator raises its threshold after the first large
// buffer is freed, later request bodies land in the heap, and the heap stays fragmented and large
// after they end. Safe to call more than once.
void KeepLargeBuffersInOwnPages();

}  // namespace printrelay

/*
 * Pairs a value with its mutex and a flag that records whether an exception ever unwound through a
 * locked section. Locking returns a guard together with the flag as it stood once the lock was
 * held, and the guard's destructor sets the flag if it is destroyed by unwinding. The flag never
 * blocks access and stays set until clear_poison(), so each later caller sees it. Guards point
 * back to their owner, which must outlive them.
 */
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace taloma::rt {

// A mutex-guarded value that is marked poisoned when an exception unwinds through a locked
// section, as a panic would. lock() always hands out the guard and says whether it was poisoned;
// the caller decides whether to use the value.
template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    // Nulls the source's owner, so the moved-from guard neither marks poison nor may be
    // dereferenced; the entry count travels with the lock.
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), entry_(other.entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      // Compares counts rather than testing for any exception: a guard taken in a destructor
      // during unwinding starts at 1 and poisons only if the count reaches 2. `lock_` is released
      // after this body, so the next holder sees the mark.
      if (owner_ && std::uncaught_exceptions() > entry_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner)
        : owner_(owner), lock_(owner->mutex_), entry_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int entry_;
  };

  struct Locked {
    Guard guard;
    bool poisoned;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}

  // Blocking.
  Locked lock() {
    Guard g(this);
    // Read only after the mutex is held, so a mark left by the previous holder is not missed.
    bool p = poisoned_.load();
    return Locked{std::move(g), p};
  }
  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mutex_;
  // Atomic because is_poisoned() and clear_poison() use it without taking the mutex.
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// Read-write form: only a writer that unwinds poisons it.
template <class T>
class PoisonableShared {
 public:
  // Has no destructor of its own: a reader sees the value as const, so unwinding through it leaves
  // the flag alone.
  class ReadGuard {
   public:
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableShared;
    explicit ReadGuard(PoisonableShared* owner) : owner_(owner), lock_(owner->mutex_) {}
    PoisonableShared* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), entry_(other.entry_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard() {
      // Same rule as the exclusive guard: only an exception begun after this lock was taken
      // counts.
      if (owner_ && std::uncaught_exceptions() > entry_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableShared;
    explicit WriteGuard(PoisonableShared* owner)
        : owner_(owner), lock_(owner->mutex_), entry_(std::uncaught_exceptions()) {}
    PoisonableShared* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int entry_;
  };

  struct ReadLocked {
    ReadGuard guard;
    bool poisoned;
  };
  struct WriteLocked {
    WriteGuard guard;
    bool poisoned;
  };

  PoisonableShared() = default;
  explicit PoisonableShared(T value) : value_(std::move(value)) {}

  ReadLocked read() {
    ReadGuard g(this);
    return ReadLocked{std::move(g), poisoned_.load()};
  }
  WriteLocked write() {
    WriteGuard g(this);
    bool p = poisoned_.load();
    return WriteLocked{std::move(g), p};
  }
  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace taloma::rt

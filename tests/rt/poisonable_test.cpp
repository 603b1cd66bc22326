/*
 * Pins down what marks a guarded value as poisoned: an exception that unwinds through a held
 * exclusive guard does, while a normal release or a reader's exception does not. Poison does not
 * shut anyone out: a later lock still hands over the value as it was left, together with a flag,
 * until the poison is cleared.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rt/poisonable.hpp"
#include "rt/task.hpp"

using namespace taloma;

TEST(Poisonable, ExceptionInsideTheLockedSectionPoisons) {
  rt::Poisonable<int> value(1);
  {
    auto locked = value.lock();
    EXPECT_FALSE(locked.poisoned);
    *locked.guard = 2;
  }
  EXPECT_FALSE(value.is_poisoned());

  EXPECT_THROW(
      {
        auto locked = value.lock();
        *locked.guard = 3;
        throw std::runtime_error("panic");
      },
      std::runtime_error);
  EXPECT_TRUE(value.is_poisoned());
  {
    auto locked = value.lock();
    EXPECT_TRUE(locked.poisoned);
    EXPECT_EQ(*locked.guard, 3);  // the value as the panic left it
  }
  value.clear_poison();
  EXPECT_FALSE(value.lock().poisoned);
}

TEST(Poisonable, PanicInATaskPoisonsForOthers) {
  rt::Poisonable<std::string> value("ok");
  // The task borrows value by reference, so the test has to see it end before value goes out of
  // scope.
  auto handle = rt::spawn([&value] {
    auto locked = value.lock();
    throw std::runtime_error("task panic");
  });
  ASSERT_TRUE(handle.wait_for_ms(10000));
  EXPECT_EQ(handle.outcome(), rt::TaskOutcome::Panicked);
  EXPECT_TRUE(value.lock().poisoned);
}

// A lock taken and released normally by a destructor that runs during unwinding is not poisoned:
// only unwinding through the section itself counts.
TEST(Poisonable, LockTakenDuringUnrelatedUnwindingStaysHealthy) {
  rt::Poisonable<int> value(0);
  struct Cleanup {
    rt::Poisonable<int>& v;
    // The exception is already in flight when this lock is taken and still is when it is released.
    // Testing merely whether an exception is active would poison the value; what counts is whether
    // unwinding began while the guard was held.
    ~Cleanup() { *v.lock().guard += 1; }
  };
  try {
    Cleanup c{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(*value.lock().guard, 1);
}

TEST(PoisonableShared, OnlyAnUnwindingWriterPoisons) {
  rt::PoisonableShared<int> value(7);
  EXPECT_THROW(
      {
        auto r = value.read();
        EXPECT_EQ(*r.guard, 7);
        throw std::runtime_error("reader panic");
      },
      std::runtime_error);
  EXPECT_FALSE(value.is_poisoned());
  {
    // Two readers at once.
    auto a = value.read();
    auto b = value.read();
    EXPECT_EQ(*a.guard + *b.guard, 14);
  }
  EXPECT_THROW(
      {
        auto w = value.write();
        *w.guard = 8;
        throw std::runtime_error("writer panic");
      },
      std::runtime_error);
  EXPECT_TRUE(value.is_poisoned());
  auto r = value.read();
  EXPECT_TRUE(r.poisoned);
  EXPECT_EQ(*r.guard, 8);
}

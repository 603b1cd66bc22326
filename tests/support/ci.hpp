#pragma once

// Under CI=true (set by the CI runner) a test whose tool, data or display is missing fails: a run
// that passes by skipping proves nothing. Elsewhere it is skipped with the same reason.

#include <cstdlib>
#include <string_view>

namespace taloma::testing {

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace taloma::testing

// `why` may be a stream chain: TALOMA_SKIP_OR_FAIL("no file at " << path).
#define TALOMA_SKIP_OR_FAIL(why)                                        \
  do {                                                                  \
    if (::taloma::testing::running_in_ci()) {                           \
      GTEST_FAIL() << why << " (missing under CI=true)";                \
    } else {                                                            \
      GTEST_SKIP() << why;                                              \
    }                                                                   \
  } while (0)

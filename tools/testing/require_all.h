// Whether a test may skip when a component it needs is missing, for the server's and the client's
// test support alike: ./test.sh (MIRELO_REQUIRE_ALL=1) starts every database, service and program
// the tests use, so there a missing one is a failure; elsewhere the test skips.
#pragma once

#include <cstdlib>
#include <string_view>

namespace mirelo::testing {

inline bool requireAll() {
  const char* v = std::getenv("MIRELO_REQUIRE_ALL");
  return v && std::string_view(v) == "1";
}

}  // namespace mirelo::testing

// A component a test needs is not there: a skip, but a failure under ./test.sh. `what` is
// anything a gtest message takes.
#define MIRELO_MISSING(what)                                                                        \
  do {                                                                                              \
    if (::mirelo::testing::requireAll()) FAIL() << what << " (./test.sh starts every component)"; \
    GTEST_SKIP() << what;                                                                           \
  } while (false)

// The guard at every entry point the toolkit calls: nothing thrown gets past
// it, the toolkit gets the entry's failure answer, and the failure is told.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "shell/c_entry.hpp"

namespace vdm {
namespace {

using shell::c_entry;

struct NotAStandardException {};

// What the guarded entry gave back and what it wrote on stderr.
struct Outcome {
  int answer;
  std::string report;
};

template <class Body, class Failure>
Outcome run_entry(Body body, Failure failure) {
  testing::internal::CaptureStderr();
  int answer = c_entry("the test's entry", body, failure);
  return {answer, testing::internal::GetCapturedStderr()};
}

TEST(CEntry, StopsEveryExceptionAndAnswersForTheEntry) {
  static_assert(noexcept(c_entry("e", [] { return 1; }, 0)));
  struct Case {
    const char* what;
    std::function<int()> body;
    int answer;
    const char* report;  // empty: nothing reported
  };
  const Case cases[] = {
      {"a body that returns", [] { return 7; }, 7, ""},
      {"a standard exception", []() -> int { throw std::runtime_error("disk gone"); }, -1,
       "veldmoor-launcher: the test's entry stopped by an exception: disk gone\n"},
      {"anything else thrown", []() -> int { throw NotAStandardException{}; }, -1,
       "veldmoor-launcher: the test's entry stopped by an exception: an exception of no "
       "standard type\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome plain = run_entry(c.body, -1);
    EXPECT_EQ(plain.answer, c.answer);
    EXPECT_EQ(plain.report, c.report);
  }
}

// A scheme request is finished by the failure action, which is handed the
// exception's text; a body that returns never calls it.
TEST(CEntry, FailureActionGetsTheTextAndGivesTheAnswer) {
  std::string finished_with;
  auto finish = [&](const char* what) noexcept {
    finished_with = what;
    return 2;
  };
  EXPECT_EQ(run_entry([] { return 1; }, finish).answer, 1);
  EXPECT_EQ(finished_with, "");
  EXPECT_EQ(run_entry([]() -> int { throw std::length_error("too long"); }, finish).answer, 2);
  EXPECT_EQ(finished_with, "too long");

  // A body without a result needs no answer.
  bool ran = false;
  testing::internal::CaptureStderr();
  c_entry("the test's entry", [&] {
    ran = true;
    throw std::bad_alloc();
  });
  EXPECT_TRUE(ran);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the test's entry"), std::string::npos);
}

}  // namespace
}  // namespace vdm

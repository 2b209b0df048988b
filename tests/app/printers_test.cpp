// The values a failing assertion shows: each by its name, never as raw bytes.
#include <gtest/gtest.h>

#include <string>

#include "net/http_client.hpp"

namespace vdm {
namespace {

using testing::PrintToString;

// PrintToString and kind_name must give the same text for each listed kind, so a failing assertion
// shows the same name the code uses.
TEST(Printers, HttpErrorKindsPrintTheirNames) {
  const std::pair<HttpErrorKind, std::string> kinds[] = {
      {HttpErrorKind::transport, "transport"}, {HttpErrorKind::timed_out, "timed_out"},
      {HttpErrorKind::stopped, "stopped"},     {HttpErrorKind::too_large, "too_large"},
      {HttpErrorKind::refused, "refused"},
  };
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ(PrintToString(kind), name);
    EXPECT_EQ(kind_name(kind), name);
  }
  // A value outside the listed kinds, here 99, must come out as "unknown" and not as a number.
  EXPECT_EQ(kind_name(static_cast<HttpErrorKind>(99)), "unknown");
  // An HttpError prints its kind's name and its message, quoted, in braces: timed_out with "after
  // 5 s" gives {timed_out, "after 5 s"}.
  EXPECT_EQ(PrintToString(HttpError{HttpErrorKind::timed_out, "after 5 s"}),
            R"({timed_out, "after 5 s"})");
}

// What the suites compare with EXPECT_EQ: kinds, codes, records and results.
TEST(Printers, ErrorsStatusesAndResultsPrintReadably) {
  // Each pair holds the printed text and the expected text. Wire names keep their hyphens, an
  // optional shows its value in parentheses, and quotes inside a message are escaped. A result
  // shows "ok" or "failed" before its value, and an FsError with no trust fault leaves out the
  // trust part.
  const std::pair<std::string, std::string> cases[] = {
      {PrintToString(LookupFailure::pool_full), "pool_full"},
      {PrintToString(ErrorCode::bad_manifest), "bad-manifest"},
      {PrintToString(game_error(ErrorCode::hash, "a \"b\"")), R"({hash, "a \"b\""})"},
      {PrintToString(GameStatus::needs_update), "needs-update"},
      {PrintToString(std::optional<GameStatus>(GameStatus::ready)), "(ready)"},
      {PrintToString(InstallerLaunch::Kind::msi), "msi"},
      {PrintToString(SingleInstance::Role::HandedOver), "HandedOver"},
      {PrintToString(FileEntry{"d/a", 3, "ab", "br", 2, true}),
       R"({p "d/a", s 3, h "ab", z "br", c 2, keep true})"},
      {PrintToString(IdxEntry{3, 1.5, "ab"}), R"({s 3, m 1.5, h "ab"})"},
      {PrintToString(GameResult<int>(7)), "ok 7"},
      {PrintToString(GameResult<int>(fail(game_error(ErrorCode::io, "x")))), R"(failed {io, "x"})"},
      {PrintToString(Status<LookupFailure>(fail(LookupFailure::timed_out))), "failed timed_out"},
      {PrintToString(ok_status<LookupFailure>()), "ok Unit"},
      {PrintToString(TrustFault::foreign), "foreign"},
      {PrintToString(Untrusted{TrustFault::writable, "/srv/x"}), R"({writable, "/srv/x"})"},
      {PrintToString(FsError{13, "denied", TrustFault::foreign}),
       R"({errno 13, "denied", trust foreign})"},
      {PrintToString(FsResult<Unit>(fail(FsError{2, "gone", std::nullopt}))),
       R"(failed {errno 2, "gone"})"},
  };
  // EXPECT_EQ lets every case run, so one mismatch shows both strings without hiding the others.
  for (const auto& [printed, want] : cases) EXPECT_EQ(printed, want);
}

}  // namespace
}  // namespace vdm

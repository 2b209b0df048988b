// How GoogleTest prints the launcher's values in a failing assertion: by
// name, not as "4-byte object <00-00 00-00>". Every test program includes
// this header before its own code (vdm_test_suite in tests/CMakeLists.txt
// passes it with -include), so every file of a program instantiates the
// same printer for a type. Each PrintTo sits in its type's namespace, where
// GoogleTest finds it.
#pragma once

#include <ostream>

#include <gtest/gtest-printers.h>

#include "base/beneath.hpp"
#include "base/folder_trust.hpp"
#include "base/result.hpp"
#include "base/single_instance.hpp"
#include "engine/context.hpp"
#include "formats/formats.hpp"
#include "formats/game_error.hpp"
#include "formats/semver.hpp"
#include "formats/settings.hpp"
#include "net/http_client.hpp"
#include "net/name_lookup.hpp"
#include "services/self_update.hpp"

namespace vdm {
inline namespace base {

// "ok <value>" or "failed <error>", each printed by its own printer.
template <class T, class E>
void PrintTo(const Result<T, E>& r, std::ostream* os) {
  if (r)
    *os << "ok " << ::testing::PrintToString(r.value());
  else
    *os << "failed " << ::testing::PrintToString(r.error());
}
void PrintTo(const Unit&, std::ostream* os);
void PrintTo(SingleInstance::Role r, std::ostream* os);
void PrintTo(TrustFault f, std::ostream* os);
void PrintTo(const Untrusted& u, std::ostream* os);
void PrintTo(const FsError& e, std::ostream* os);

}  // namespace base
}  // namespace vdm

namespace vdm {
inline namespace formats {

void PrintTo(ErrorCode c, std::ostream* os);
void PrintTo(const GameError& e, std::ostream* os);
void PrintTo(const FileEntry& f, std::ostream* os);
void PrintTo(const IdxEntry& e, std::ostream* os);
void PrintTo(const Installed& idx, std::ostream* os);
void PrintTo(const SemVer& v, std::ostream* os);
void PrintTo(const Settings& s, std::ostream* os);

}  // namespace formats
}  // namespace vdm

namespace vdm {
inline namespace net {

void PrintTo(HttpErrorKind k, std::ostream* os);
void PrintTo(const HttpError& e, std::ostream* os);
void PrintTo(LookupFailure f, std::ostream* os);

}  // namespace net
}  // namespace vdm

namespace vdm {
inline namespace engine {

void PrintTo(GameStatus s, std::ostream* os);

}  // namespace engine
}  // namespace vdm

namespace vdm {
inline namespace services {

void PrintTo(InstallerLaunch::Kind k, std::ostream* os);

}  // namespace services
}  // namespace vdm

// The shell sits above the support library: its printer is here, inline,
// for the programs that see the shell's headers.
#if __has_include("shell/backend.hpp")
#include "shell/backend.hpp"

namespace vdm {
inline namespace shell {

inline void PrintTo(WindowOp op, std::ostream* os) {
  switch (op) {
    case WindowOp::Unminimize: *os << "Unminimize"; return;
    case WindowOp::Show: *os << "Show"; return;
    case WindowOp::Focus: *os << "Focus"; return;
    case WindowOp::Minimize: *os << "Minimize"; return;
    case WindowOp::Hide: *os << "Hide"; return;
    case WindowOp::Close: *os << "Close"; return;
    case WindowOp::ToggleMaximize: *os << "ToggleMaximize"; return;
    case WindowOp::StartDragging: *os << "StartDragging"; return;
  }
  *os << "WindowOp " << static_cast<int>(op);
}

}  // namespace shell
}  // namespace vdm
#endif

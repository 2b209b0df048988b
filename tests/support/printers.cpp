// The printers of printers.hpp. No GoogleTest here: the support library is
// linked by the benchmarks and tools too. Texts are quoted as JSON strings.
#include "support/printers.hpp"

#include <nlohmann/json.hpp>

namespace vdm {
namespace {

// Dumping a JSON string gives the text in double quotes with quotes, backslashes and control
// characters escaped, so an empty text still shows as "" and stray whitespace stays visible.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// An absent text prints as bare null, which keeps it apart from a present empty text, printed as
// "".
std::string quoted(const std::optional<std::string>& s) { return s ? quoted(*s) : "null"; }

}  // namespace

inline namespace base {

void PrintTo(const Unit&, std::ostream* os) { *os << "Unit"; }

void PrintTo(SingleInstance::Role r, std::ostream* os) {
  // Each named value returns from its case; any other number falls out of the switch and prints
  // with its number, e.g. a role of 7 prints "Role 7".
  switch (r) {
    case SingleInstance::Role::Primary: *os << "Primary"; return;
    case SingleInstance::Role::HandedOver: *os << "HandedOver"; return;
  }
  *os << "Role " << static_cast<int>(r);
}

void PrintTo(TrustFault f, std::ostream* os) {
  // Same pattern as the role printer: names for the known values, "TrustFault <n>" for any other
  // number.
  switch (f) {
    case TrustFault::foreign: *os << "foreign"; return;
    case TrustFault::writable: *os << "writable"; return;
  }
  *os << "TrustFault " << static_cast<int>(f);
}

// A fault and its text print as {foreign, "some text"}.
void PrintTo(const Untrusted& u, std::ostream* os) {
  *os << '{';
  PrintTo(u.fault, os);
  *os << ", " << quoted(u.text) << '}';
}

// The errno and its text, and the verdict when the folder was refused as not ours.
void PrintTo(const FsError& e, std::ostream* os) {
  *os << "{errno " << e.err << ", " << quoted(e.text);
  // The trust part is written only when the error carries a verdict; without one the output stops
  // after the quoted text, e.g. {errno 2, "text"}.
  if (e.trust) {
    *os << ", trust ";
    PrintTo(*e.trust, os);
  }
  *os << '}';
}

}  // namespace base

inline namespace formats {

void PrintTo(ErrorCode c, std::ostream* os) { *os << wire_name(c); }

void PrintTo(const GameError& e, std::ostream* os) {
  *os << '{' << wire_name(e.code) << ", " << quoted(e.message) << '}';
}

// Fields print under their short names; an unset z prints null, so an entry stored as is shows z
// null and keep always prints as true or false.
void PrintTo(const FileEntry& f, std::ostream* os) {
  *os << "{p " << quoted(f.p) << ", s " << f.s << ", h " << quoted(f.h) << ", z " << quoted(f.z)
      << ", c " << f.c << ", keep " << (f.keep ? "true" : "false") << '}';
}

// m goes through a JSON dump whatever it holds, so it prints as JSON rather than through quoted.
void PrintTo(const IdxEntry& e, std::ostream* os) {
  *os << "{s " << e.s << ", m " << nlohmann::json(e.m).dump() << ", h " << quoted(e.h) << '}';
}

// The index, version and settings print as the text their own serializers produce, so a mismatch
// reads like the stored form.
void PrintTo(const Installed& idx, std::ostream* os) { *os << installed_to_text(idx); }

void PrintTo(const SemVer& v, std::ostream* os) { *os << v.to_string(); }

void PrintTo(const Settings& s, std::ostream* os) { *os << settings_to_json(s).dump(); }

}  // namespace formats

inline namespace net {

void PrintTo(HttpErrorKind k, std::ostream* os) { *os << kind_name(k); }

void PrintTo(const HttpError& e, std::ostream* os) {
  *os << '{' << kind_name(e.kind) << ", " << quoted(e.text) << '}';
}

void PrintTo(LookupFailure f, std::ostream* os) {
  // Unnamed values print as "LookupFailure <n>", as in the other enum printers.
  switch (f) {
    case LookupFailure::no_address: *os << "no_address"; return;
    case LookupFailure::timed_out: *os << "timed_out"; return;
    case LookupFailure::pool_full: *os << "pool_full"; return;
    case LookupFailure::name_stuck: *os << "name_stuck"; return;
  }
  *os << "LookupFailure " << static_cast<int>(f);
}

}  // namespace net

inline namespace engine {

void PrintTo(GameStatus s, std::ostream* os) { *os << wire_name(s); }

}  // namespace engine

inline namespace services {

void PrintTo(InstallerLaunch::Kind k, std::ostream* os) {
  // Unnamed values print as "Kind <n>".
  switch (k) {
    case InstallerLaunch::Kind::nsis: *os << "nsis"; return;
    case InstallerLaunch::Kind::msi: *os << "msi"; return;
  }
  *os << "Kind " << static_cast<int>(k);
}

}  // namespace services

}  // namespace vdm

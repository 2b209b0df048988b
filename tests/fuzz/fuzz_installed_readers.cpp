// The installed index's two readers held to one verdict: the event reader
// every load uses and the tree reader its refusal messages come from. A
// document one accepts the other accepts, with the same record; a document
// the event reader refuses for anything but a repeated key the tree reader
// refuses too, with the message parse_installed gives, or the player would
// read "invalid JSON" for a reason that has a name.
//
// Repeats are where the two differ by design: the tree reader lets every
// repeat through, so a repeat refused as one must lie where a record's own
// object can: the top value, or an entry of `files` (an object two levels
// down). A path of `files` given twice is no such repeat: the later wins.
#include <string>

#include "formats/formats.hpp"
#include "readers_agree.hpp"

namespace {

// A record's own object: the index (the top value) or an entry of its
// `files` (an object in the map, two levels down).
bool may_be_record(const fuzz::RepeatAt& at) { return at.depth == 1 || at.depth == 3; }

std::string describe(const vdm::Installed& idx) {
  std::string out = idx.version.value_or("(none)") + " | " + idx.exe.value_or("(none)") + " |";
  for (const auto& a : idx.args) out += " " + a;
  out += " | " + std::to_string(idx.files.size()) + " files";
  return out;
}

bool same_record(const vdm::Installed& a, const vdm::Installed& b) { return a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  fuzz::check_readers_agree(text, vdm::read_installed_events(text), vdm::read_installed_tree(text),
                            same_record, describe, vdm::parse_installed, may_be_record);
  return 0;
}

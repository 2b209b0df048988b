// The manifest's two readers held to one verdict: the event reader the check
// uses and the tree reader its refusal messages come from. A document one
// accepts the other accepts, with the same record; a document the event
// reader refuses for anything but a repeated key the tree reader refuses
// too, or the player would read "invalid JSON" for a reason that has a name.
//
// Repeats are where the two differ by design: the tree reader lets every
// repeat through (the event reader alone knows which object is a record's),
// so a repeat refused as one must lie where a record's own object can: the
// top value, or an element of an array in the top value (a file entry).
#include <string>

#include "formats/formats.hpp"
#include "readers_agree.hpp"

namespace {

// A record's own object: the manifest (the top value) or a file entry (an
// object in an array in the top value, under no key of its own).
bool may_be_record(const fuzz::RepeatAt& at) {
  return at.depth == 1 || (at.depth == 3 && at.parent.empty());
}

std::string describe(const vdm::Manifest& m) {
  std::string out = m.version + " | " + m.exe + " |";
  for (const auto& a : m.args) out += " " + a;
  out += " | " + std::to_string(m.files.size()) + " files";
  return out;
}

bool same_record(const vdm::Manifest& a, const vdm::Manifest& b) {
  return a.version == b.version && a.exe == b.exe && a.args == b.args && a.files == b.files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  fuzz::check_readers_agree(text, vdm::read_manifest_events(text), vdm::read_manifest_tree(text),
                            same_record, describe, vdm::parse_manifest, may_be_record);
  return 0;
}

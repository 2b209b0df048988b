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
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "check.hpp"
#include "formats/formats.hpp"
#include "formats/record_events.hpp"

namespace {

// Where each repeat of the last tree read lay: its object's depth and the
// key the object sits under.
thread_local std::vector<std::pair<std::size_t, std::string>> g_repeats;

bool note_repeat(std::size_t depth, std::string_view parent, std::string_view) {
  g_repeats.emplace_back(depth, parent);
  return true;
}

// A record's own object: the manifest (the top value) or a file entry (an
// object in an array in the top value, under no key of its own).
bool may_be_record(const std::pair<std::size_t, std::string>& at) {
  return at.first == 1 || (at.first == 3 && at.second.empty());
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
  auto fast = vdm::read_manifest_events(text);
  auto tree = vdm::read_manifest_tree(text);
  // Every repeat up to where the text stops being JSON, if it does.
  g_repeats.clear();
  (void)vdm::parse_strict(text, note_repeat);
  bool record_repeat = false;
  for (const auto& at : g_repeats) record_repeat = record_repeat || may_be_record(at);

  if (fast) {
    FUZZ_CHECK(tree, "the event reader accepted what the tree reader refuses: " + tree.error());
    FUZZ_CHECK(same_record(fast.value(), tree.value()),
               "the readers disagree on the record: " + describe(fast.value()) + " / " +
                   describe(tree.value()));
    for (const auto& at : g_repeats)
      FUZZ_CHECK(at.first != 1, "the event reader let the manifest's own key repeat");
    return 0;
  }
  const std::string& repeat = fast.error().repeat;
  if (!repeat.empty()) {
    FUZZ_CHECK(record_repeat,
               "the event reader refused a repeat no record's object holds: " + repeat);
    return 0;
  }
  FUZZ_CHECK(!tree, "the tree reader accepted what the event reader refuses: " +
                        describe(tree.value()));
  auto message = vdm::parse_manifest(text);
  FUZZ_CHECK(!message && message.error() == tree.error(),
             "the refusal's message is not the tree reader's");
  return 0;
}

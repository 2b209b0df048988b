// One verdict from a record's two readers: the event reader the launcher
// uses and the tree reader its refusal messages come from (record_events.hpp).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "check.hpp"
#include "formats/record_events.hpp"

namespace fuzz {

// Where a repeat of a key lay: its object's depth and the key the object
// sits under.
struct RepeatAt {
  std::size_t depth;
  std::string parent;
};

inline thread_local std::vector<RepeatAt> g_repeats;

inline bool note_repeat(std::size_t depth, std::string_view parent, std::string_view) {
  g_repeats.push_back({depth, std::string(parent)});
  return true;
}

// Every repeat of `text` up to where it stops being JSON, if it does.
inline const std::vector<RepeatAt>& repeats_of(std::string_view text) {
  g_repeats.clear();
  (void)vdm::parse_strict(text, note_repeat);
  return g_repeats;
}

// What one accepts the other accepts, with the same record (`same`), and
// with no repeat of the top value's own keys; a refusal other than a repeated
// key is the tree reader's too, with the message `parse` gives; a refused
// repeat lies where `may_be_record` says a record's own object can.
template <class Record, class Same, class Describe, class Parse, class MayBeRecord>
void check_readers_agree(std::string_view text, const vdm::Result<Record, vdm::EventFailure>& fast,
                         const vdm::Result<Record, std::string>& tree, Same same,
                         Describe describe, Parse parse, MayBeRecord may_be_record) {
  const auto& repeats = repeats_of(text);
  if (fast) {
    FUZZ_CHECK(tree, "the event reader accepted what the tree reader refuses: " + tree.error());
    FUZZ_CHECK(same(fast.value(), tree.value()),
               "the readers disagree on the record: " + describe(fast.value()) + " / " +
                   describe(tree.value()));
    for (const auto& at : repeats)
      FUZZ_CHECK(at.depth != 1, "the event reader let the top record's own key repeat");
    return;
  }
  const std::string& repeat = fast.error().repeat;
  if (!repeat.empty()) {
    bool record_repeat = false;
    for (const auto& at : repeats) record_repeat = record_repeat || may_be_record(at);
    FUZZ_CHECK(record_repeat,
               "the event reader refused a repeat no record's object holds: " + repeat);
    return;
  }
  FUZZ_CHECK(!tree, "the tree reader accepted what the event reader refuses: " +
                        describe(tree.value()));
  auto message = parse(text);
  FUZZ_CHECK(!message && message.error() == tree.error(),
             "the refusal's message is not the tree reader's");
}

}  // namespace fuzz

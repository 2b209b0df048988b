// The manifest and the installed index read straight from the reader's
// events into their records, with no generic tree in between: the check reads
// both on every run, and a release lists tens of thousands of files.
//
// The rules are those of the record readers in formats.cpp (object or array
// form, unknown keys skipped whatever their value, a missing required field
// fails) plus where a key may repeat: never in a record's own object, freely
// inside an unknown value, and in the index's `files` map, where the later
// entry wins. On a failure other than a repeated key these readers give no
// text of their own; the caller reads the document again the slow way for the
// record reader's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "formats/formats.hpp"

namespace vdm {
inline namespace formats {

struct EventFailure {
  std::string repeat;  // "duplicate key `k`" when that is why; empty otherwise
};

Result<Manifest, EventFailure> read_manifest_events(std::string_view text);
// The manifest read the slow way: the whole text as a generic value, then
// the record reader. parse_manifest takes its message from it when the event
// reader refuses; the fuzz target manifest_readers holds the two readers to
// one verdict and one record.
Result<Manifest, std::string> read_manifest_tree(std::string_view text);
Result<Installed, EventFailure> read_installed_events(std::string_view text);
// The index read the slow way, for parse_installed's messages; the fuzz
// target installed_readers holds the two readers to one verdict.
Result<Installed, std::string> read_installed_tree(std::string_view text);

}  // namespace formats
}  // namespace vdm

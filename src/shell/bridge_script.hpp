// The script the shell injects at the start of every page load: the global
// object window.__VDM_NATIVE__ (command call and event subscription) and the
// drag regions. A call is one GET request for kCallPath of the page's own
// origin, the call's JSON text in the query, naming the launcher's token in
// the header kCallHeader; the answer is the response: 200 with the reply's
// JSON text, any other status with the error's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vdm {
inline namespace shell {

inline constexpr std::string_view kCallPath = "/__call";
inline constexpr std::string_view kCallHeader = "X-Vdm-Call";
// The attribute that marks an element whose own surface drags the window.
inline constexpr const char* kDragRegionAttribute = "data-drag-region";

// The script, holding `token` (letters and digits only) as the one value the
// launcher hears a call with.
std::string bridge_script(std::string_view token);

// The call's JSON text from the address of a call request: the query of
// page_origin() + kCallPath, percent-decoded. None for any other address, a
// broken escape, or an escaped NUL.
std::optional<std::string> call_text_of(std::string_view url);

}  // namespace shell
}  // namespace vdm

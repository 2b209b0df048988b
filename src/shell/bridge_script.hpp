// The script the shell injects at the start of every page load: the global
// object window.__VDM_NATIVE__ (command call and event subscription over the
// script message handler "vdm") and the drag regions.
#pragma once

namespace vdm::inline shell {

inline constexpr const char* kMessageHandler = "vdm";
// The attribute that marks an element whose own surface drags the window.
inline constexpr const char* kDragRegionAttribute = "data-drag-region";

const char* bridge_script();

}  // namespace vdm::inline shell

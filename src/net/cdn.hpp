// The CDN base addresses. The environment is read at every call.
#pragma once

#include <string>

namespace vdm::inline net {
std::string cdn_base();
std::string client_base();
std::string launcher_base();
}  // namespace vdm::inline net

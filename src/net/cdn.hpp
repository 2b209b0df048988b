// The CDN base addresses. The environment is read at every call.
#pragma once

#include <string>

namespace vdm {
inline namespace net {
std::string cdn_base();
std::string client_base();
std::string launcher_base();
}  // namespace net
}  // namespace vdm

#include "net/cdn.hpp"

#include "base/fs.hpp"
#include "vdm/config.hpp"

namespace vdm {
inline namespace net {

std::string cdn_base() {
  // Read at every call: tests and the demo point the launcher elsewhere by
  // setting VDM_CDN, and a value that is not valid UTF-8 counts as unset.
  std::string base = env_text("VDM_CDN").value_or(config::kBuiltinCdnBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string client_base() { return cdn_base() + "/client"; }

std::string launcher_base() { return cdn_base() + "/launcher"; }

}  // namespace net
}  // namespace vdm

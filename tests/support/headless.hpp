// What the headless engine tools share: a GameContext over a folder and a CDN
// base, whose "game:state" records go to standard output as JSON lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "engine/context.hpp"

namespace vdm::tooling {

// Points the engine at `cdn` (it derives every address from VDM_CDN) and builds
// a context installing into `dir` with `concurrency` downloads.
Result<std::shared_ptr<GameContext>, std::string> headless_context(const std::string& cdn,
                                                                   const std::string& dir,
                                                                   std::uint32_t concurrency);

}  // namespace vdm::tooling

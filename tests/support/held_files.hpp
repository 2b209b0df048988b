// Whether some other process has a file under way, as the tests wait for a
// program they started to reach it (an interpreter that has opened its
// script, a viewer holding a manual).
#pragma once

#include <filesystem>

namespace vdm::test {

// True when a process other than this one has `file` as its executable or
// holds it open; false when the file does not exist.
bool held_by_another_process(const std::filesystem::path& file);

}  // namespace vdm::test

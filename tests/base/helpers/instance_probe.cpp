// A second launcher start in miniature, for the single-instance tests:
//   instance_probe NAME [ARG...]
// exits 0 when it handed its arguments and working folder over, 3 when it
// became the first instance itself, 101 on an error.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  vdm::SecondStart self{std::vector<std::string>(argv + 1, argv + argc),
                        std::filesystem::current_path().string()};
  vdm::SingleInstance::Role role{};
  vdm::SingleInstanceOptions opts;
  opts.name = argv[1];
  auto g = vdm::SingleInstance::acquire(opts, self, nullptr, &role);
  if (!g) {
    std::fprintf(stderr, "%s\n", g.error().c_str());
    return 101;
  }
  return role == vdm::SingleInstance::Role::HandedOver ? 0 : 3;
}

// vdm-publish: turns a folder holding a game client into a release on a CDN
// tree (version file, manifest, content-addressed objects). Objects of earlier
// releases in the same tree stay, so clients mid-update keep finding theirs.
//
//   vdm-publish <folder> <out-root> --version V --exe PATH [--args a,b]
//               [--brotli-min-size N] [--brotli-quality Q]
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/release_builder.hpp"

namespace {

// Exit code 2 marks a bad command line; failures after parsing return 1.
int usage() {
  std::fprintf(stderr,
               "usage: vdm-publish <folder> <out-root> --version V --exe PATH [--args a,b]\n"
               "                   [--brotli-min-size N] [--brotli-quality Q]\n");
  return 2;
}

// Splits on every comma and keeps empty pieces: "a,,b" gives {"a", "", "b"}, while "a," gives only
// {"a"} because the loop ends on the empty rest, and "" gives no arguments.
std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Rejects empty text, trailing characters and out-of-range values (errno set), and also rejects a
// leading '-', which strtoull would otherwise accept and wrap to a huge value.
bool parse_u64(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || !end || *end || *text == '-' || !*text) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  vdm::tooling::ReleaseOptions opt;
  bool have_version = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i past the value it takes, so the loop does not see that value again; gives null when
    // the option is the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--version" || a == "--exe" || a == "--args" || a == "--brotli-min-size" ||
        a == "--brotli-quality") {
      const char* v = value();
      if (!v) return usage();
      if (a == "--version") {
        opt.version = v;
        have_version = true;
      } else if (a == "--exe") {
        opt.exe = v;
      } else if (a == "--args") {
        opt.args = split_commas(v);
      } else {
        std::uint64_t n = 0;
        if (!parse_u64(v, n)) {
          // argv[i - 1] is the option name, because value() has already moved i onto its value.
          std::fprintf(stderr, "vdm-publish: %s needs a number, got \"%s\"\n", argv[i - 1], v);
          return 2;
        }
        if (a == "--brotli-min-size")
          opt.brotli_min_size = n;
        else
          opt.brotli_quality = static_cast<int>(n > 11 ? 11 : n);
      }
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "vdm-publish: unknown option %s\n", argv[i]);
      return usage();
    } else {
      // Any argument not starting with "--" counts as positional, even a single-dash one.
      positional.emplace_back(a);
    }
  }
  // Exactly two positionals, the source folder and the output root, plus a non-empty --version and
  // --exe.
  if (positional.size() != 2 || !have_version || opt.version.empty() || opt.exe.empty())
    return usage();

  auto files = vdm::tooling::read_release_folder(positional[0]);
  if (!files) {
    std::fprintf(stderr, "vdm-publish: %s\n", files.error().c_str());
    return 1;
  }
  if (files->empty()) {
    std::fprintf(stderr, "vdm-publish: %s holds no files\n", positional[0].c_str());
    return 1;
  }
  bool exe_listed = false;
  // The executable must exactly match the path of one of the files read from the folder.
  for (const auto& f : *files) exe_listed = exe_listed || f.path == opt.exe;
  if (!exe_listed) {
    std::fprintf(stderr, "vdm-publish: the executable %s is not in %s\n", opt.exe.c_str(),
                 positional[0].c_str());
    return 1;
  }
  auto release = vdm::tooling::build_release(*files, opt);
  if (!release) {
    std::fprintf(stderr, "vdm-publish: %s\n", release.error().c_str());
    return 1;
  }
  if (auto s = vdm::tooling::write_cdn_tree(*release, positional[1]); !s) {
    std::fprintf(stderr, "vdm-publish: %s\n", s.error().c_str());
    return 1;
  }
  // Totals reported on the summary line below.
  std::uint64_t size = 0, stored = 0;
  for (const auto& f : release->files) {
    size += f.s;
    stored += f.c;
  }
  std::printf("published %s: %zu files, %llu bytes (%llu stored), manifest client/%s\n",
              release->version.c_str(), release->files.size(),
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(stored),
              release->manifest_name.c_str());
  return 0;
}

#include "formats/command_args.hpp"

#include "base/json.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace vdm {
inline namespace formats {

const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string missing_argument_text(std::string_view cmd, std::string_view key) {
  return "command " + std::string(cmd) + " missing required argument `" + std::string(key) + "`";
}

std::string invalid_argument_text(std::string_view cmd, std::string_view key,
                                  std::string_view why) {
  return "invalid argument `" + std::string(key) + "` for command " + std::string(cmd) + ": " +
         std::string(why);
}

Result<std::vector<std::string>, std::string> read_play_args(const nlohmann::json& args) {
  const nlohmann::json* v = find_arg(args, "args");
  if (!v || v->is_null()) return std::vector<std::string>{};
  return read_text_list(*v);
}

Result<std::optional<std::string>, std::string> read_picker_title(const nlohmann::json& args) {
  const nlohmann::json* v = find_arg(args, "title");
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(std::string("expected a string"));
  const std::string& title = v->get_ref<const std::string&>();
  if (title.empty() || title.size() > kMaxPickerTitle)
    return fail("expected 1 to " + std::to_string(kMaxPickerTitle) + " bytes");
  if (utf8_lossy(title) != title) return fail(std::string("not UTF-8"));
  // A title is one line: a line break or another control byte would reach
  // the dialog's title bar as it is.
  for (unsigned char ch : title)
    if (ch < 0x20 || ch == 0x7f) return fail(std::string("a control character"));
  return std::optional<std::string>(title);
}

namespace {

const Regex* extra_arg_pattern() {
  static const auto compiled = Regex::compile(R"(^--vdm-[a-z]+(=[A-Za-z0-9+%#_.\-]{0,64})?$)");
  return compiled.ok() ? &compiled.value() : nullptr;
}

}  // namespace

bool valid_extra_arg(const std::string& arg) {
  const Regex* re = extra_arg_pattern();
  return re && re->full_match(arg);
}

bool is_web_address(std::string_view url) {
  // An address with a line break or a space in it would reach the opener as
  // more than one address, or as an option ("https://x/\n--new-window").
  if (has_control_or_space(url)) return false;
  // The test reads a lower-cased copy; the address itself goes on as given.
  const std::string lower = utf8_lower(url);
  return lower.starts_with("https://") || lower.starts_with("http://");
}

}  // namespace formats
}  // namespace vdm

// The page's command channel, from the message text to what each command
// reads from its arguments: decoding never crashes; a decoded message has a
// text name and the message's own arguments, its numbers as strtod reads
// them; settings_set's merge always ends
// in an accepted record with concurrency in 1..8 and the install folder
// unchanged; game_play's extra arguments follow the argument rule;
// open_external passes only http(s) addresses on; content_set's value reads
// as a feed.
#include <array>
#include <optional>

#include "base/json.hpp"
#include "check.hpp"
#include "numbers.hpp"
#include "formats/command_args.hpp"
#include "formats/feed_servers.hpp"
#include "formats/page_message.hpp"
#include "formats/settings.hpp"

namespace {

using json = nlohmann::json;

constexpr std::array<const char*, 7> kPatchable = {
    "language",    "onPlay",           "closeToTray",   "autoUpdate",
    "concurrency", "startWithWindows", "lastSeenUpdate"};

bool ascii_prefix_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void check_settings_set(const json& args) {
  const json* patch = vdm::find_arg(args, "patch");
  if (!patch) {
    FUZZ_CHECK(vdm::missing_argument_text("settings_set", "patch") ==
                   "command settings_set missing required argument `patch`",
               "missing-argument text");
    return;
  }
  vdm::Settings in_range;
  in_range.installDir = "/games/veldmoor";
  in_range.language = "pt";
  vdm::Settings out_of_range = in_range;  // a hand-edited file may hold any count
  out_of_range.concurrency = 0;
  for (const vdm::Settings& current : {in_range, out_of_range}) {
    vdm::Settings next = vdm::apply_settings_patch(current, *patch);
    FUZZ_CHECK(next.concurrency >= 1 && next.concurrency <= 8,
               "concurrency " + std::to_string(next.concurrency));
    FUZZ_CHECK(next.installDir == current.installDir, "patch moved the install folder");
    // What is saved and answered reads back as the same record.
    auto again = vdm::parse_settings(std::string_view(vdm::settings_compact_text(next)));
    FUZZ_CHECK(again.ok() && again.value() == next, "merged record does not read back");
    json before = vdm::settings_to_json(current), after = vdm::settings_to_json(next);
    for (const auto& [key, value] : after.items()) {
      if (key == "concurrency") continue;
      bool patchable = false;
      for (const char* k : kPatchable) patchable = patchable || key == k;
      bool given = patchable && patch->is_object() && patch->contains(key);
      if (!given)
        FUZZ_CHECK(value == before[key], "key not in the patch changed: " + key);
      else if (value != before[key])
        FUZZ_CHECK(value == (*patch)[key], "key changed to another value: " + key);
    }
  }
}

// The extra-argument rule written out by hand: "--vdm-", a lower-case name,
// then nothing or "=" and up to 64 characters of the value set.
bool extra_arg_by_hand(std::string_view s) {
  if (!s.starts_with("--vdm-")) return false;
  std::size_t i = 6, name = 0;
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i, ++name;
  if (name == 0) return false;
  if (i == s.size()) return true;
  if (s[i++] != '=') return false;
  std::size_t value = 0;
  for (; i < s.size(); ++i, ++value) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("+%#_.-").find(c) == std::string_view::npos) return false;
  }
  return value <= 64;
}

void check_game_play(const json& args) {
  auto extra = vdm::read_play_args(args);
  const json* v = vdm::find_arg(args, "args");
  if (!extra) {
    FUZZ_CHECK(v && !v->is_null(), "absent or null args refused");
    FUZZ_CHECK(!extra.error().empty(), "refusal without a reason");
    return;
  }
  if (!v || v->is_null()) {
    FUZZ_CHECK(extra->empty(), "arguments from nothing");
    return;
  }
  FUZZ_CHECK(v->is_array() && v->size() == extra->size(), "argument count");
  for (std::size_t i = 0; i < extra->size(); ++i) {
    const std::string& arg = (*extra)[i];
    FUZZ_CHECK((*v)[i].is_string() && (*v)[i].get<std::string>() == arg, "argument text");
    FUZZ_CHECK(vdm::valid_extra_arg(arg) == extra_arg_by_hand(arg),
               "extra-argument check: [" + arg + "]");
  }
}

void check_open_external(const json& args) {
  const json* url = vdm::find_arg(args, "url");
  if (!url) return;
  auto text = vdm::read_text(*url);
  if (!text) {
    FUZZ_CHECK(!url->is_string(), "a text address refused");
    return;
  }
  bool web = vdm::is_web_address(*text);
  bool by_bytes = ascii_prefix_nocase(*text, "http://") || ascii_prefix_nocase(*text, "https://");
  bool ascii_only = true, plain = true;  // plain: no ASCII control or space
  for (unsigned char c : *text) {
    if (c >= 0x80) ascii_only = false;
    if (c <= 0x20 || c == 0x7F) plain = false;
  }
  if (web) FUZZ_CHECK(by_bytes && plain, "web address with a bad scheme or character: " + *text);
  if (ascii_only)
    FUZZ_CHECK(web == (by_bytes && plain), "web address test disagrees with the bytes: " + *text);
}

// content_set: the page's value becomes the feed that world status reads.
void check_content_set(const json& args) {
  const json* content = vdm::find_arg(args, "content");
  if (!content) return;
  vdm::FeedServers servers = vdm::read_feed_servers(*content, "https://status.example.invalid/");
  for (const auto& w : servers.worlds)
    (void)vdm::to_text(json{{"id", w.id}, {"name", w.name}, {"tag", w.tag}});
}

void check_subscription(const std::string& cmd, const json& args) {
  auto sub = vdm::read_event_subscription(cmd, args);
  if (!sub) {
    FUZZ_CHECK(sub.error() ==
                   "invalid args for command " + cmd + ": expected event (text) and id (integer)",
               "subscription refusal text");
    return;
  }
  FUZZ_CHECK(args.is_object() && args.at("event") == sub->event, "event name");
  FUZZ_CHECK(args.at("id").is_number_integer(), "id kind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto msg = vdm::decode_page_message(text);
  if (!msg) {
    FUZZ_CHECK(msg.error() == "malformed command message", "refusal text: " + msg.error());
    return 0;
  }
  // nlohmann's own parser reads the message for comparison. It refuses a
  // number past a double's range ("number overflow", 406), which the decoder
  // keeps as an infinity: only then is there nothing to compare.
  std::optional<json> whole;
  try {
    whole = json::parse(text);
  } catch (const json::out_of_range& e) {
    FUZZ_CHECK(e.id == 406, std::string("the reference parser refuses: ") + e.what());
  } catch (const json::exception& e) {
    FUZZ_CHECK(false, std::string("the reference parser refuses: ") + e.what());
  }
  if (whole) {
    FUZZ_CHECK(whole->is_object() && whole->at("cmd").is_string() && whole->at("cmd") == msg->cmd,
               "decoded name is the message's text cmd");
    FUZZ_CHECK(msg->args == (whole->contains("args") ? whole->at("args") : json::object()),
               "decoded arguments are the message's own");
  }
  // The reference parser stops at a number past the range; strtod does not.
  fuzz::check_numbers_read_as_strtod(text);
  (void)vdm::to_text(msg->args);  // the arguments may be echoed back

  const std::string& cmd = msg->cmd;
  const json& args = msg->args;
  if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten")
    check_subscription(cmd, args);
  else if (cmd == "settings_set")
    check_settings_set(args);
  else if (cmd == "game_play")
    check_game_play(args);
  else if (cmd == "open_external")
    check_open_external(args);
  else if (cmd == "content_set")
    check_content_set(args);
  // The other commands read no arguments.
  return 0;
}

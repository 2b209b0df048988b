// Numbers held to strtod, the reference reading: past a double's range too,
// where a reader must give the zero or the infinity strtod gives, whatever
// the text looks like.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "check.hpp"

namespace fuzz {

// Every number of a JSON text as its own text, with where it lies: the keys
// and positions from the top value down.
struct NumberTexts : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NumberTexts> {
  struct Step {
    bool array;
    std::size_t next = 0;  // the position of the next value (array)
    std::string key;       // the key of the value being read (object)
  };
  struct Number {
    std::vector<Step> at;
    std::string text;
  };
  std::vector<Step> open;
  std::vector<Number> numbers;
  std::string error;

  void advance() {
    if (!open.empty() && open.back().array) ++open.back().next;
  }
  bool Default() {
    advance();
    return true;
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    advance();
    numbers.push_back({open, std::string(s, n)});
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    open.back().key.assign(s, n);
    return true;
  }
  bool start(bool array) {
    advance();
    open.push_back(Step{array, 0, {}});
    return true;
  }
  bool StartObject() { return start(false); }
  bool StartArray() { return start(true); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }
  bool end() {
    open.pop_back();
    return true;
  }
};

// A value's bits, so that -0.0 and 0.0 differ.
inline std::uint64_t bits_of(double d) { return std::bit_cast<std::uint64_t>(d); }

inline double strtod_of(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// A number held in a value as a double, however it is held.
inline double as_double(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

// When `text` reads with no key repeated (so every number of the text is in
// the value, where the text has it), each of the value's numbers is its
// text's as strtod reads it.
inline void check_numbers_read_as_strtod(std::string_view text) {
  auto doc = vdm::parse_strict(text);
  if (!doc) return;
  NumberTexts pass;
  FUZZ_CHECK(vdm::read_strict(text, pass), "the number pass refuses what parse_strict read");
  for (const auto& n : pass.numbers) {
    const nlohmann::json* v = &doc.value();
    // A step's position has moved past the value it leads to.
    for (const auto& step : n.at) v = step.array ? &(*v)[step.next - 1] : &(*v)[step.key];
    FUZZ_CHECK(v->is_number(), "no number where the text has " + n.text.substr(0, 60));
    FUZZ_CHECK(bits_of(as_double(*v)) == bits_of(strtod_of(n.text)),
               "a number read other than strtod reads it: " + n.text.substr(0, 60));
  }
}

}  // namespace fuzz

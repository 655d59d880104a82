// A small JSON reader for checking the shape of nfcradio's --json output: a document that does
// not parse throws, so a test fails with the offending text.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qeltest::tools {

struct json_member;

struct json_value {
  enum class kind { null, boolean, number, string, array, object };
  kind type = kind::null;
  bool boolean = false;
  double number = 0;
  std::string text;  // string, UTF-8
  std::vector<json_value> items;                             // array
  std::vector<json_member> members;  // object, in order

  // The member called name; throws when this is not an object or has no such member.
  const json_value& operator[](std::string_view name) const;
  bool has(std::string_view name) const;
  // The member names, in order.
  std::vector<std::string> keys() const;
};

// One member of an object. Not a std::pair: a pair of json_value inside json_value's own
// definition asks whether json_value can be default-constructed before it is complete (clang
// refuses that).
struct json_member {
  std::string first;
  json_value second;
};

// Parses one whole document (surrounding white space allowed); throws std::runtime_error.
json_value parse_json(std::string_view text);

// How nfcradio doctor's text names one of its --json checks: its id ("class"), or for a radio's
// line the id's first word and the radio ("store\\Radio1" for store.radio of Radio1).
std::string doctor_label(const json_value& check);

}  // namespace qeltest::tools

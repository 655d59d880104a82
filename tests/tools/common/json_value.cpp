/*
 * Turns JSON text into a tree of json_value by recursive descent, and looks members up in that
 * tree. One cursor, m_at, is shared by all the parsing methods: each consumes what it recognises
 * and leaves the cursor just behind it. A mismatch ends the parse with an exception that carries
 * the offset and the whole text, so no partial tree reaches the caller.
 */
#include "tests/tools/common/json_value.h"

#include <cstdlib>
#include <stdexcept>

namespace qeltest::tools {
namespace {

class parser {
 public:
  explicit parser(std::string_view text) : m_text(text) {}

  json_value document() {
    json_value v = value();
    skip_space();
    if (m_at != m_text.size()) fail("text after the document");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error("bad JSON (" + why + ") at offset " + std::to_string(m_at) + " of: " +
                             std::string(m_text));
  }
  void skip_space() {
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' ||
                                    m_text[m_at] == '\n' || m_text[m_at] == '\r')) {
      ++m_at;
    }
  }
  // Skips white space even when it returns false, so a failed take can still move the cursor,
  // though only to the next significant character.
  bool take(char ch) {
    skip_space();
    if (m_at < m_text.size() && m_text[m_at] == ch) {
      ++m_at;
      return true;
    }
    return false;
  }
  void expect(char ch) {
    if (!take(ch)) fail(std::string("expected '") + ch + "'");
  }
  // Compares a prefix only: in "truex" the word is taken and the x is left for the caller's next
  // expectation to reject.
  bool take_word(std::string_view word) {
    if (m_text.substr(m_at, word.size()) != word) return false;
    m_at += word.size();
    return true;
  }

  json_value value() {
    skip_space();
    if (m_at >= m_text.size()) fail("end of text");
    json_value v;
    const char ch = m_text[m_at];
    if (ch == '{') {
      v.type = json_value::kind::object;
      ++m_at;
      // The empty object needs its own exit because the loop below demands a member first. That
      // also rejects a trailing comma: after {"a":1, a closing brace fails as "expected a string".
      if (take('}')) return v;
      do {
        skip_space();
        std::string name = string();
        expect(':');
        // Repeated names are all kept, in order; lookup by name then finds the first.
        v.members.push_back({std::move(name), value()});
      } while (take(','));
      expect('}');
    } else if (ch == '[') {
      v.type = json_value::kind::array;
      ++m_at;
      if (take(']')) return v;
      do {
        v.items.push_back(value());
      } while (take(','));
      expect(']');
    } else if (ch == '"') {
      v.type = json_value::kind::string;
      v.text = string();
    } else if (take_word("true")) {
      v.type = json_value::kind::boolean;
      v.boolean = true;
    } else if (take_word("false")) {
      v.type = json_value::kind::boolean;
    } else if (take_word("null")) {
      v.type = json_value::kind::null;
    } else {
      // strtod needs a null-terminated string, which a string_view does not promise, hence the
      // copy. The distance to end is what was consumed: for "12,3" it is 2, leaving the cursor on
      // the comma.
      const std::string rest(m_text.substr(m_at, 40));
      char* end = nullptr;
      v.number = std::strtod(rest.c_str(), &end);
      if (end == rest.c_str()) fail("not a value");
      v.type = json_value::kind::number;
      m_at += static_cast<size_t>(end - rest.c_str());
    }
    return v;
  }

  std::string string() {
    if (m_at >= m_text.size() || m_text[m_at] != '"') fail("expected a string");
    ++m_at;
    std::string out;
    for (;;) {
      if (m_at >= m_text.size()) fail("unterminated string");
      const char ch = m_text[m_at++];
      if (ch == '"') return out;
      // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
      // refused as control characters.
      if (static_cast<unsigned char>(ch) < 0x20) fail("control character in a string");
      if (ch != '\\') {
        out += ch;
        continue;
      }
      if (m_at >= m_text.size()) fail("unterminated escape");
      const char e = m_text[m_at++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (m_at + 4 > m_text.size()) fail("short \\u escape");
          const unsigned long code = std::strtoul(std::string(m_text.substr(m_at, 4)).c_str(), nullptr, 16);
          m_at += 4;
          if (code >= 0x80) fail("\\u escape above ASCII (nfcradio writes UTF-8 as is)");
          out += static_cast<char>(code);
          break;
        }
        default: fail("unknown escape");
      }
    }
  }

  std::string_view m_text;
  size_t m_at = 0;
};

}  // namespace

// The reference points into this value's members, so it must not outlive the tree.
const json_value& json_value::operator[](std::string_view name) const {
  if (type != kind::object) throw std::runtime_error("not a JSON object");
  for (const auto& [key, v] : members) {
    if (key == name) return v;
  }
  throw std::runtime_error("no member \"" + std::string(name) + "\"");
}

bool json_value::has(std::string_view name) const {
  if (type != kind::object) return false;
  for (const auto& member : members) {
    if (member.first == name) return true;
  }
  return false;
}

std::vector<std::string> json_value::keys() const {
  std::vector<std::string> out;
  for (const auto& member : members) out.push_back(member.first);
  return out;
}

json_value parse_json(std::string_view text) { return parser(text).document(); }

std::string doctor_label(const json_value& check) {
  const std::string& id = check["name"].text;
  if (!check.has("radio") || check["radio"].type == json_value::kind::null) return id;
  // An id without a dot is kept whole, since find then gives npos and substr runs to the end.
  return id.substr(0, id.find('.')) + "\\" + check["radio"].text;
}

}  // namespace qeltest::tools

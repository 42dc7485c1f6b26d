/*
 * Converts between the text of a defaults file, a Poco JSON object and typed defaults values. Text
 * is parsed into an object, and its top-level integers too wide for 64 bits are then overwritten
 * from a second scan of the same text. The object can be changed key by key and encoded again, or
 * turned into a dictionary of the values that fit. Changes are made on the object rather than the
 * dictionary, since the dictionary lacks nested objects, arrays and nulls. Nothing here touches
 * files or shared state.
 */
#include "platform/DefaultsJson.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

namespace Tarnwick {

namespace {

// Line and column (from 1) of the byte at `offset`.
std::string positionText(const std::string& text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') ++line, lineStart = i + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// Whether the digits of a JSON integer (with its sign) lie outside int64 and
// uint64 alike.
bool beyond64Bits(const std::string& token) {
  const bool negative = token[0] == '-';
  const std::string digits = token.substr(negative ? 1 : 0);
  const std::string limit = negative ? "9223372036854775808" : "18446744073709551615";
  // JSON integers have no leading zeros, so a longer one is larger, and at equal length text order
  // is number order: 18446744073709551616 differs from the limit in its last digit only and is
  // beyond it.
  return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

// The text of a JSON string's inside, escapes resolved.
std::string jsonText(const std::string& inside) {
  if (inside.find('\\') == std::string::npos) return inside;
  try {
    Poco::Dynamic::Var parsed = Poco::JSON::Parser().parse("{\"" + inside + "\":0}");
    const auto names = parsed.extract<Poco::JSON::Object::Ptr>()->getNames();
    if (names.size() == 1) return names.front();
  } catch (const Poco::Exception&) {
  }
  return inside;
}

Poco::Dynamic::Var toJson(const DefaultsValue& value) {
  return std::visit([](const auto& v) { return Poco::Dynamic::Var(v); }, value);
}

}  // namespace

std::optional<DefaultsValue> defaultsValueOfJson(const Poco::Dynamic::Var& value) {
  std::optional<DefaultsValue> result;
  try {
    // Booleans are tested before integers because Poco counts bool as an integer type, and
    // integers before other numbers because they are numeric too.
    if (value.isBoolean()) {
      result.emplace(std::in_place_type<bool>, value.extract<bool>());
    } else if (value.isString()) {
      result.emplace(std::in_place_type<std::string>, value.extract<std::string>());
    } else if (value.isInteger()) {
      // An unsigned value is stored as int64 while it fits; 9223372036854775808 is the first that
      // does not and becomes a double.
      if (value.isSigned() || value.convert<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        result.emplace(std::in_place_type<int64_t>, value.convert<int64_t>());
      else
        result.emplace(std::in_place_type<double>, static_cast<double>(value.convert<uint64_t>()));
    } else if (value.isNumeric()) {
      result.emplace(std::in_place_type<double>, value.convert<double>());
    }
  } catch (const Poco::Exception&) {
    result.reset();
  }
  return result;
}

std::map<std::string, double> wideIntegers(const std::string& text) {
  std::map<std::string, double> found;
  int depth = 0;
  std::string key;  // the last text at the top level
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Strings are skipped whole so that braces and digits inside them are not counted; a
      // backslash steps over two bytes, so an escaped quote does not end the string.
      const size_t start = ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      // A string value lands here too, but the next key replaces it before another top-level
      // number can follow.
      if (depth == 1) key = jsonText(text.substr(start, std::min(i, text.size()) - start));
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      size_t end = i;
      while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) && text[end] != '\0') ++end;
      const std::string token = text.substr(i, end - i);
      // A token with a fraction or exponent is a floating-point number to the parser and does not
      // wrap, so it is left alone.
      if (depth == 1 && token.find_first_of(".eE") == std::string::npos && beyond64Bits(token))
        found.insert_or_assign(key, std::strtod(token.c_str(), nullptr));
      // The loop's own increment then moves to the first byte after the number.
      i = end - 1;
    }
  }
  return found;
}

Poco::JSON::Object::Ptr parseDefaultsObject(const std::string& text, std::string* problem) {
  bool blank = true;
  for (unsigned char c : text) blank = blank && std::isspace(c);
  if (blank) return new Poco::JSON::Object;
  std::string why;
  // The parser reads the stream byte by byte, so where it stopped is where
  // the text went wrong.
  std::istringstream in(text);
  try {
    Poco::JSON::Parser parser;
    Poco::Dynamic::Var parsed = parser.parse(in);
    if (parsed.type() == typeid(Poco::JSON::Object::Ptr)) {
      auto object = parsed.extract<Poco::JSON::Object::Ptr>();
      for (const auto& [key, value] : wideIntegers(text)) object->set(key, value);
      return object;
    }
    why = "is not a JSON object";
  } catch (const std::exception& e) {
    const Poco::Exception* poco = dynamic_cast<const Poco::Exception*>(&e);
    // tellg answers -1 on a stream in a failed state, so the state is cleared first. The position
    // is one past the last byte read: 5 bytes consumed point at offset 4, column 5 of the first
    // line.
    in.clear();
    const std::streamoff consumed = in.tellg();
    const size_t at = consumed > 0 ? static_cast<size_t>(consumed) - 1 : 0;
    why = "is not valid JSON (" + (poco ? poco->message() : std::string(e.what())) + " at " + positionText(text, at) +
          ")";
  }
  if (problem) *problem = why;
  return nullptr;
}

DefaultsDictionary defaultsOfObject(const Poco::JSON::Object& object) {
  DefaultsDictionary values;
  for (const auto& [key, value] : object)
    if (std::optional<DefaultsValue> converted = defaultsValueOfJson(value)) values.emplace(key, std::move(*converted));
  return values;
}

void applyDefaultsChanges(Poco::JSON::Object& object, const DefaultsChanges& changes) {
  for (const auto& [key, value] : changes) {
    if (value)
      object.set(key, toJson(*value));
    else
      object.remove(key);
  }
}

std::string encodeDefaultsObject(const Poco::JSON::Object& object) {
  std::ostringstream out;
  object.stringify(out);
  return out.str();
}

}  // namespace Tarnwick

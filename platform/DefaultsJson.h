// The defaults file's form: one JSON object, key -> number, boolean or
// string. Other JSON values that a person put there are kept through a write
// but are no defaults values.
#pragma once

#include <map>
#include <string>

#include <Poco/JSON/Object.h>

#include "platform/DefaultsValue.h"

namespace Tarnwick {

// The object of `text`, or null when the text is not a JSON object; then
// `problem` says why, with the parser's line and column. A blank text is
// the empty object. A whole number beyond 64 bits becomes the nearest double.
Poco::JSON::Object::Ptr parseDefaultsObject(const std::string& text, std::string* problem = nullptr);

// The parser wraps a whole number beyond 64 bits (2^64 + 1 reads as 1):
// the top-level keys of `text` whose value is such a number, each with the
// nearest double. Meant for a text that parses as an object.
std::map<std::string, double> wideIntegers(const std::string& text);

// A JSON value as a defaults value: a number, boolean or string; nothing
// for any other. An integer above the int64 range becomes a double.
std::optional<DefaultsValue> defaultsValueOfJson(const Poco::Dynamic::Var& value);

// The object's defaults values; other JSON values are left out.
DefaultsDictionary defaultsOfObject(const Poco::JSON::Object& object);

// Sets or (without a value) removes the keys of `changes` in `object`.
void applyDefaultsChanges(Poco::JSON::Object& object, const DefaultsChanges& changes);

std::string encodeDefaultsObject(const Poco::JSON::Object& object);

}  // namespace Tarnwick

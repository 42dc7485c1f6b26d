// A keyed digest (HMAC-SHA-256) of secrets, for code that must know
// credentials again later without keeping a copy of them. The key is random,
// made once per process and never leaves it: a digest that reaches a dump or
// a core file tells nothing about the password, and cannot be matched
// against guesses anywhere else.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace Tarnwick {

// The digest of `parts`, in hex. Each part's length goes in before it, so
// that no two different lists give the same text.
std::string keyedDigest(std::initializer_list<std::string_view> parts);

}  // namespace Tarnwick

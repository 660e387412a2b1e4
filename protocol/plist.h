// Property-list helpers over libplist: an owning pointer, reading XML or
// binary lists with a size bound, typed dictionary look-ups, building
// dictionaries, and a compact XML writer of our own (no indentation, stable
// bytes) for what we send and store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <plist/plist.h>

#include "frame/error.h"

namespace lumen {

struct plistFree {
  void operator()(void* p) const {
    if (p) plist_free(static_cast<plist_t>(p));
  }
};
// Owns a property-list node (and its children).
using plistPtr = std::unique_ptr<void, plistFree>;

// The default size bound for a property list read from outside.
inline constexpr size_t kPlistMaxBytes = 8u << 20;

// Parses XML or binary bytes of at most `limit` bytes.
Result<plistPtr> parsePlist(std::string_view data, size_t limit = kPlistMaxBytes);
// The same, and the top level must be a dictionary.
Result<plistPtr> parsePlistDict(std::string_view data, size_t limit = kPlistMaxBytes);

// Compact XML ("<?xml ...?><!DOCTYPE ...><plist version="1.0">...</plist>"
// without indentation); dictionary keys in their stored order.
std::string plistToXML(plist_t node);

// Dictionary look-ups; nullopt when the key is missing or of another type.
plist_t dictItem(plist_t dict, const char* key);
std::optional<std::string> dictString(plist_t dict, const char* key);
std::optional<uint64_t> dictUint(plist_t dict, const char* key);
std::optional<bool> dictBool(plist_t dict, const char* key);
std::optional<std::string> dictData(plist_t dict, const char* key);
// Data, or a string's bytes.
std::optional<std::string> dictBytes(plist_t dict, const char* key);

// Calls `fn` with each key and value of a dictionary, in stored order;
// nothing for a node of another type.
void forEachDictItem(plist_t dict, const std::function<void(const std::string&, plist_t)>& fn);

// Node values (nullopt for other types).
std::optional<std::string> plistString(plist_t node);
std::optional<uint64_t> plistUint(plist_t node);
std::optional<std::string> plistData(plist_t node);

// Building.
plistPtr newDict();
void dictSetString(plist_t dict, const char* key, std::string_view v);
void dictSetUint(plist_t dict, const char* key, uint64_t v);
void dictSetBool(plist_t dict, const char* key, bool v);
void dictSetData(plist_t dict, const char* key, std::string_view v);
// Takes ownership of `v`.
void dictSetItem(plist_t dict, const char* key, plistPtr v);

// The kind of a node for messages and logs: "string", "data", "integer",
// "bool", "real", "date", "array", "dict", "uid", "nil".
std::string plistKindName(plist_t node);
// "key=value" text of a scalar for logs (data shown as "<data>").
std::string plistScalarText(plist_t node);

}  // namespace lumen

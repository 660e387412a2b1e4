// Property-list reading (bounded), look-ups, building, and the compact XML
// writer used for every request and record the program writes.
#include "protocol/plist.h"

#include "protocol/bplist_check.h"

#include <openssl/evp.h>

#include <cinttypes>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace lumen {

// Wraps libplist for the rest of the program: bytes are parsed into a tree owned by a plistPtr,
// read through typed look-ups, or built up with setters and written out as compact XML. Look-ups
// accept a null or mismatched node and answer with nothing, so calls can be chained without checks
// between them. dictItem lends a node that its dictionary still owns, while the typed getters
// return copies. writeNode and forEachDictItem call each other to walk nested dictionaries.
Result<plistPtr> parsePlist(std::string_view data, size_t limit) {
  if (data.empty()) return fail(newError("empty property list"));
  // The second test protects the cast below: libplist takes a 32-bit length, so a caller with a
  // larger limit could otherwise have its input cut short silently.
  if (data.size() > limit || data.size() > std::numeric_limits<uint32_t>::max()) {
    return fail(errorf("property list of {} bytes is over the limit of {} bytes", data.size(), limit));
  }
  // Must run before libplist is given the bytes, so that input failing this check is never parsed.
  TRY(checkBinaryPlistStrings(data));
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  // The parser's return code is not used; a root still null is the sign of failure.
  if (!root) return fail(newError("not a valid property list"));
  return plistPtr(root);
}

Result<plistPtr> parsePlistDict(std::string_view data, size_t limit) {
  plistPtr p = TRY(parsePlist(data, limit));
  if (plist_get_node_type(p.get()) != PLIST_DICT) {
    return fail(errorf("the property list is a {}, not a dictionary", plistKindName(p.get())));
  }
  return p;
}

namespace {

// Escapes the three characters that matter in element text. Quotes can stay, because the callers
// place this text between tags and not in attributes.
void escapeXML(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
}

std::string base64(std::string_view b) {
  if (b.empty()) return {};
  // Four characters for every started group of three bytes, plus one for the zero that
  // EVP_EncodeBlock appends. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the extra zero.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Appends the node to out and recurses into containers. No spaces or line breaks are added between
// elements, so the same tree gives the same bytes.
void writeNode(std::string& out, plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      if (plist_dict_get_size(node) == 0) {
        out += "<dict/>";
        break;
      }
      out += "<dict>";
      forEachDictItem(node, [&](const std::string& key, plist_t val) {
        out += "<key>";
        escapeXML(out, key);
        out += "</key>";
        writeNode(out, val);
      });
      out += "</dict>";
      break;
    }
    case PLIST_ARRAY: {
      uint32_t n = plist_array_get_size(node);
      if (n == 0) {
        out += "<array/>";
        break;
      }
      out += "<array>";
      for (uint32_t i = 0; i < n; i++) writeNode(out, plist_array_get_item(node, i));
      out += "</array>";
      break;
    }
    case PLIST_STRING: {
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      out += "<string>";
      // The pointer belongs to the node and is only borrowed here; a null one is written as an
      // empty text.
      escapeXML(out, std::string_view(p ? p : "", p ? len : 0));
      out += "</string>";
      break;
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      out += "<data>" + base64(std::string_view(p ? p : "", p ? len : 0)) + "</data>";
      break;
    }
    case PLIST_BOOLEAN:
      out += plist_bool_val_is_true(node) ? "<true/>" : "<false/>";
      break;
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      out += "<integer>" + std::to_string(v) + "</integer>";
      break;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      // Without a precision, fmt writes the shortest decimal that reads back as the same double,
      // so 0.1 stays 0.1.
      out += fmt::format("<real>{}</real>", v);
      break;
    }
    case PLIST_DATE: {
      // The fraction in usec is dropped, as the text form has whole seconds. A sec of 86400 is one
      // day after the epoch and gives 2001-01-02T00:00:00Z.
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Property-list dates count from 2001-01-01 UTC.
      time_t t = static_cast<time_t>(sec) + 978307200;
      std::tm tm{};
      // Converts in UTC, which the literal Z in the format promises; local time would shift the
      // stored date.
      gmtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
      out += std::string("<date>") + buf + "</date>";
      break;
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      // XML property lists have no element for a UID, so it is written in the customary form, a
      // dictionary with the single key CF$UID.
      out += "<dict><key>CF$UID</key><integer>" + std::to_string(v) + "</integer></dict>";
      break;
    }
    default:
      // Other kinds become an empty string, so that a key in a dictionary is still followed by a
      // value and the XML keeps its pairs.
      out += "<string></string>";
  }
}

}  // namespace

// The iterator is live while fn runs, so fn must not add or remove keys of this dictionary. The
// values passed are borrowed, not owned.
void forEachDictItem(plist_t dict, const std::function<void(const std::string&, plist_t)>& fn) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  for (;;) {
    char* key = nullptr;
    plist_t val = nullptr;
    plist_dict_next_item(dict, it, &key, &val);
    // A null value marks the end of the dictionary. libplist allocates each key for the caller, so
    // it is freed on this path as well as after the copy below.
    if (!val) {
      free(key);
      break;
    }
    const std::string k = key ? key : "";
    free(key);
    fn(k, val);
  }
  free(it);
}

// A null node gives the header and an empty plist element, which lets the pairing log print a
// missing request or reply.
std::string plistToXML(plist_t node) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">";
  if (node) writeNode(out, node);
  out += "</plist>\n";
  return out;
}

// The result is borrowed: it must not be freed and is valid only while the dictionary lives and
// the key is not replaced.
plist_t dictItem(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

std::optional<std::string> plistString(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  return std::string(p ? p : "", p ? len : 0);
}

std::optional<uint64_t> plistUint(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

std::optional<std::string> plistData(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  uint64_t len = 0;
  const char* p = plist_get_data_ptr(node, &len);
  // Built from pointer and length because data may hold zero bytes, which a C string copy would
  // stop at.
  return std::string(p ? p : "", p ? len : 0);
}

std::optional<std::string> dictString(plist_t dict, const char* key) { return plistString(dictItem(dict, key)); }
std::optional<uint64_t> dictUint(plist_t dict, const char* key) { return plistUint(dictItem(dict, key)); }
std::optional<std::string> dictData(plist_t dict, const char* key) { return plistData(dictItem(dict, key)); }

std::optional<bool> dictBool(plist_t dict, const char* key) {
  plist_t n = dictItem(dict, key);
  // A missing key or another type gives nullopt, which callers can tell apart from a stored false.
  if (!n || plist_get_node_type(n) != PLIST_BOOLEAN) return std::nullopt;
  return plist_bool_val_is_true(n) != 0;
}

std::optional<std::string> dictBytes(plist_t dict, const char* key) {
  plist_t n = dictItem(dict, key);
  if (auto d = plistData(n)) return d;
  return plistString(n);
}

plistPtr newDict() { return plistPtr(plist_new_dict()); }

void dictSetString(plist_t dict, const char* key, std::string_view v) {
  // The view may lack a closing zero, so it is copied into a string first. libplist reads up to
  // the first zero byte, so binary values belong in dictSetData. Setting an existing key replaces
  // its value, which dumpRedacted relies on.
  plist_dict_set_item(dict, key, plist_new_string(std::string(v).c_str()));
}
void dictSetUint(plist_t dict, const char* key, uint64_t v) { plist_dict_set_item(dict, key, plist_new_uint(v)); }
void dictSetBool(plist_t dict, const char* key, bool v) { plist_dict_set_item(dict, key, plist_new_bool(v ? 1 : 0)); }
void dictSetData(plist_t dict, const char* key, std::string_view v) {
  plist_dict_set_item(dict, key, plist_new_data(v.data(), v.size()));
}
void dictSetItem(plist_t dict, const char* key, plistPtr v) {
  // release() hands the node to the dictionary, which frees it with itself; keeping it in the
  // plistPtr too would free it twice.
  plist_dict_set_item(dict, key, static_cast<plist_t>(v.release()));
}

std::string plistKindName(plist_t node) {
  if (!node) return "nil";
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: return "bool";
    case PLIST_UINT: return "integer";
    case PLIST_REAL: return "real";
    case PLIST_STRING: return "string";
    case PLIST_ARRAY: return "array";
    case PLIST_DICT: return "dict";
    case PLIST_DATE: return "date";
    case PLIST_DATA: return "data";
    case PLIST_KEY: return "key";
    case PLIST_UID: return "uid";
    default: return "nil";
  }
}

// Data and containers are shown by kind only, so their contents stay out of messages. For an Error
// entry holding the integer 5, pairOverConn gets "5" here and "integer" from plistKindName.
std::string plistScalarText(plist_t node) {
  if (!node) return "<nil>";
  switch (plist_get_node_type(node)) {
    // The dereference cannot meet an empty optional, since the switch has already established the
    // type that plistString tests for.
    case PLIST_STRING: return *plistString(node);
    case PLIST_UINT: return std::to_string(*plistUint(node));
    case PLIST_BOOLEAN: return plist_bool_val_is_true(node) ? "true" : "false";
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return fmt::format("{}", v);
    }
    case PLIST_DATA: return "<data>";
    default: return "<" + plistKindName(node) + ">";
  }
}

}  // namespace lumen

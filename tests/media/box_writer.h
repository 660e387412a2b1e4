// A tiny ISO box writer for the hand-made structures no tool writes (odd
// sample tables, track matrices, broken sizes).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "frame/bytes.h"

namespace lumen::testing {

inline std::string be32(uint32_t v) {
  std::string s;
  putU32be(s, v);
  return s;
}
inline std::string be16(uint16_t v) {
  std::string s;
  putU16be(s, v);
  return s;
}
inline std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }

inline std::string box(const std::string& typ, const std::string& payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + typ + payload;
}
// A full box: version and flags before the payload.
inline std::string fullBox(const std::string& typ, uint8_t version, const std::string& payload) {
  return box(typ, std::string(1, static_cast<char>(version)) + std::string(3, '\0') + payload);
}
inline std::string table32(std::initializer_list<uint32_t> values) {
  std::string s;
  for (auto v : values) s += be32(v);
  return s;
}

inline std::span<const uint8_t> view(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// An "hvcC" payload: 8-bit 4:2:0 unless told otherwise, 4-byte lengths, and
// arrays of (NAL type, units).
struct nalArray {
  int type;
  std::vector<std::string> units;
};
inline std::string hvcC(const std::vector<nalArray>& arrays, int chromaFormat = 1, int lumaBits = 0,
                        int chromaBits = 0, int lengthSizeMinusOne = 3) {
  std::string s(23, '\0');
  s[0] = 1;
  s[16] = static_cast<char>(0xFC | chromaFormat);
  s[17] = static_cast<char>(0xF8 | lumaBits);
  s[18] = static_cast<char>(0xF8 | chromaBits);
  s[21] = static_cast<char>(0x0C | lengthSizeMinusOne);
  s[22] = static_cast<char>(arrays.size());
  for (const auto& a : arrays) {
    s += static_cast<char>(0x80 | a.type);
    s += be16(static_cast<uint16_t>(a.units.size()));
    for (const auto& u : a.units) s += be16(static_cast<uint16_t>(u.size())) + u;
  }
  return s;
}

// A visual sample entry of `typ` with the given child boxes.
inline std::string visualEntry(const std::string& typ, int w, int h, const std::string& children) {
  std::string p(78, '\0');
  p[7] = 1;  // data reference index
  p[24] = static_cast<char>(w >> 8);
  p[25] = static_cast<char>(w);
  p[26] = static_cast<char>(h >> 8);
  p[27] = static_cast<char>(h);
  return box(typ, p + children);
}

inline std::string stsd(const std::vector<std::string>& entries) {
  std::string p = be32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) p += e;
  return fullBox("stsd", 0, p);
}

// A minimal video track around an "stbl" payload.
inline std::string videoTrak(const std::string& stblPayload, const std::string& tkhd = "",
                             const std::string& handler = "vide") {
  std::string hdlr = fullBox("hdlr", 0, std::string(4, '\0') + handler + std::string(12, '\0') + "\0");
  std::string mdhd = fullBox("mdhd", 0, table32({0, 0, 600, 1200}) + std::string(4, '\0'));
  std::string minf = box("minf", box("stbl", stblPayload));
  return box("trak", tkhd + box("mdia", mdhd + hdlr + minf));
}

}  // namespace lumen::testing

// A small HEIF box writer for the tests: containers that no tool here
// writes (grids, rotation, aperture, mirror, hand-made references), built
// from coded HEVC items that heif-enc made. Every file it writes is first
// checked with heif-info by the tests that use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/heif_boxes.h"
#include "media/image.h"

namespace lumen::testing {

inline void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
inline void putText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes box(const std::string& type, const Bytes& payload) {
  Bytes b;
  put32(b, static_cast<uint32_t>(8 + payload.size()));
  putText(b, type);
  append(b, payload);
  return b;
}

inline Bytes fullBox(const std::string& type, uint8_t version, uint32_t flags, const Bytes& payload) {
  Bytes p{version, static_cast<uint8_t>(flags >> 16), static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
  append(p, payload);
  return box(type, p);
}

inline Bytes ispeBox(uint32_t w, uint32_t h) {
  Bytes p;
  put32(p, w);
  put32(p, h);
  return fullBox("ispe", 0, 0, p);
}
inline Bytes irotBox(int angle) { return box("irot", Bytes{static_cast<uint8_t>(angle & 3)}); }
inline Bytes imirBox() { return box("imir", Bytes{0}); }
inline Bytes clapBox(uint32_t wn, uint32_t wd, uint32_t hn, uint32_t hd, int32_t hon, int32_t hod, int32_t von,
                     int32_t vod) {
  Bytes p;
  for (uint32_t v : {wn, wd, hn, hd, uint32_t(hon), uint32_t(hod), uint32_t(von), uint32_t(vod)}) put32(p, v);
  return box("clap", p);
}
inline Bytes gridData(int rows, int cols, uint32_t w, uint32_t h) {
  Bytes d{0, 0, static_cast<uint8_t>(rows - 1), static_cast<uint8_t>(cols - 1)};
  put16(d, w);
  put16(d, h);
  return d;
}

struct wItem {
  uint32_t id = 0;
  std::string type;
  Bytes data;
  std::vector<int> props;  // 1-based indices into the property list
  bool hidden = false;     // tiles are hidden, so tools show only the primary
};

struct wRef {
  std::string type;
  uint32_t from = 0;
  std::vector<uint32_t> tos;
};

// ftyp, meta (hdlr, pitm, iinf, iref, iprp, iloc) and mdat holding the
// items' data in item order.
inline Bytes writeHEIF(const std::vector<Bytes>& props, const std::vector<wItem>& items, uint32_t primary,
                       const std::vector<wRef>& refs) {
  Bytes ftyp;
  putText(ftyp, "heic");
  put32(ftyp, 0);
  putText(ftyp, "mif1heic");
  Bytes out = box("ftyp", ftyp);

  Bytes hdlr(4, 0);
  putText(hdlr, "pict");
  hdlr.resize(hdlr.size() + 13, 0);
  Bytes pitm;
  put16(pitm, primary);
  Bytes iinf;
  put16(iinf, static_cast<uint32_t>(items.size()));
  for (auto& it : items) {
    Bytes infe;
    put16(infe, it.id);
    put16(infe, 0);
    putText(infe, it.type);
    infe.push_back(0);
    append(iinf, fullBox("infe", 2, it.hidden ? 1 : 0, infe));
  }
  Bytes iref;
  for (auto& r : refs) {
    Bytes p;
    put16(p, r.from);
    put16(p, static_cast<uint32_t>(r.tos.size()));
    for (uint32_t t : r.tos) put16(p, t);
    append(iref, box(r.type, p));
  }
  Bytes ipco;
  for (auto& p : props) append(ipco, p);
  Bytes ipma;
  put32(ipma, static_cast<uint32_t>(items.size()));
  for (auto& it : items) {
    put16(ipma, it.id);
    ipma.push_back(static_cast<uint8_t>(it.props.size()));
    for (int i : it.props) ipma.push_back(static_cast<uint8_t>(i));
  }
  Bytes iprp = box("ipco", ipco);
  append(iprp, fullBox("ipma", 0, 0, ipma));

  // iloc v0: offset and length 4 bytes, no base offset; its size does not
  // depend on the offsets, so the meta box's size is known first.
  auto ilocWith = [&](uint32_t firstData) {
    Bytes p{0x44, 0x00};
    put16(p, static_cast<uint32_t>(items.size()));
    uint32_t off = firstData;
    for (auto& it : items) {
      put16(p, it.id);
      put16(p, 0);
      put16(p, 1);
      put32(p, off);
      put32(p, static_cast<uint32_t>(it.data.size()));
      off += static_cast<uint32_t>(it.data.size());
    }
    return fullBox("iloc", 0, 0, p);
  };
  auto metaWith = [&](uint32_t firstData) {
    Bytes m = fullBox("hdlr", 0, 0, hdlr);
    append(m, fullBox("pitm", 0, 0, pitm));
    append(m, fullBox("iinf", 0, 0, iinf));
    if (!refs.empty()) append(m, fullBox("iref", 0, 0, iref));
    append(m, box("iprp", iprp));
    append(m, ilocWith(firstData));
    return fullBox("meta", 0, 0, m);
  };
  uint32_t firstData = static_cast<uint32_t>(out.size() + metaWith(0).size() + 8);
  append(out, metaWith(firstData));
  Bytes mdat;
  for (auto& it : items) append(mdat, it.data);
  append(out, box("mdat", mdat));
  return out;
}

// The primary coded item of a single-image HEIF (heif-enc's output): its
// "hvcC" property box and its bytes.
struct codedItem {
  Bytes hvcC;  // the whole property box
  Bytes data;
  bool ok = false;
};

inline codedItem primaryCodedItem(const Bytes& file) {
  codedItem c;
  auto meta = heifMetaChildren(file);
  if (!meta) return c;
  auto props = parseHeifProps(file, meta->children);
  auto item = heifPrimaryItemBytes(file);
  if (!props || !item) return c;
  const heifBox* pitm = heifFind(meta->children, "pitm");
  auto id = heifPrimaryID(file, *pitm);
  for (auto& p : heifPropertiesOf(*props, *id)) {
    if (p.typ == "hvcC") {
      c.hvcC = box("hvcC", Bytes(p.data.begin(), p.data.end()));
      break;
    }
  }
  c.data.assign(item->begin(), item->end());
  c.ok = !c.hvcC.empty();
  return c;
}

}  // namespace lumen::testing

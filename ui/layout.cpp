// The layout pass. Rows and columns share one flow routine along their main
// axis: every child gets its base size (fixed, percentage or measured), the
// space left over goes to growing children (or is taken back from them when
// short), and the cross axis stretches or aligns. Absolutely placed children
// take no space and sit at offsets inside their parent. Virtualised tables
// and grids build only their visible rows and tiles.
#include "ui/layout.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace lumen::ui {

namespace {

// Turns an element tree into a flat list of boxes and answers pointer queries on that list.
// layoutFrame starts a layoutPass at the root; place appends an element's box, then recurses into
// its children, asking measure for sizes on the way. Parents therefore precede their children in
// the list, which lets hitTest search backwards for the topmost box and keyChain climb by parent
// index. Scroll offsets live in the caller's scrollMap and survive from frame to frame. Boxes
// point at elements, so the tree must outlive the laid frame.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The lower bound is applied last and wins a conflict: 50 with bounds 40 and 30 becomes 30, then
// 40. Unset bounds are skipped.
float clampTo(float v, float lo, float hi) {
  if (isSet(hi)) v = std::min(v, hi);
  if (isSet(lo)) v = std::max(v, lo);
  return v;
}

// These kinds are sized from their children in measureContent. Tables, grids and modals are left
// out because they arrange their contents themselves and report no natural size.
bool isFlow(elementKind k) { return k == elementKind::row || k == elementKind::column || k == elementKind::box || k == elementKind::scroll || k == elementKind::layer; }
bool isRow(elementKind k) { return k == elementKind::row; }
// Kinds that take the whole width offered to them unless told otherwise.
bool fillsWidth(elementKind k) {
  return k == elementKind::divider || k == elementKind::progress || k == elementKind::input || k == elementKind::table || k == elementKind::grid ||
         k == elementKind::native ||
         k == elementKind::scroll || k == elementKind::layer || k == elementKind::modal;
}

// Serves a single frame. The memo is keyed by element address, so an element must not move or
// change once it has been measured.
class layoutPass {
 public:
  layoutPass(const textMeasurer& m, scrollMap& s, laidFrame& f) : m_(m), scrolls_(s), f_(f) {}

  // The border-box size of `e` when offered `availW` × `availH`. Nested
  // rows and columns ask for the same sizes again and again, so each answer
  // is kept for the frame.
  uiSize measure(const elementNode& e, float availW, float availH) const {
    memoKey k{&e, availW, availH};
    auto it = memo_.find(k);
    if (it != memo_.end()) return it->second;
    uiSize out = measureUncached(e, availW, availH);
    // Measuring recurses and may rehash the map, so the answer goes in through a fresh emplace and
    // the earlier iterator is not reused.
    memo_.emplace(k, out);
    return out;
  }

  uiSize measureUncached(const elementNode& e, float availW, float availH) const {
    float w = ownWidth(e, availW);
    // Content is measured inside the padding, which is added back below: an unset width with
    // content 50 and horizontal padding 16 gives 66.
    float contentW = (isSet(w) ? w : availW) - e.padding.horizontal();
    uiSize c = measureContent(e, std::max(0.f, contentW), availH - e.padding.vertical());
    uiSize out{isSet(w) ? w : c.w + e.padding.horizontal(), isSet(e.height) ? e.height : c.h + e.padding.vertical()};
    // An infinite offer cannot be filled. A row measures its children that way first, so an input
    // there reports its natural 160 plus padding.
    if (!isSet(w) && fillsWidth(e.kind) && std::isfinite(availW)) out.w = availW;
    out.w = clampTo(out.w, e.minWidth, e.maxWidth);
    out.h = clampTo(out.h, e.minHeight, e.maxHeight);
    return out;
  }

  void place(const elementNode& e, uiRect r, uiRect clip, int parent, const std::string& key = {}) {
    // Boxes are addressed by index because placing the children grows the list and could
    // invalidate a reference.
    int idx = static_cast<int>(f_.boxes.size());
    laidBox b;
    b.el = &e;
    b.rect = r;
    b.clip = clip;
    b.parent = parent;
    // Tables and grids pass a key of their own for generated cells; otherwise the element's key is
    // used.
    b.key = key.empty() ? e.key : key;
    f_.boxes.push_back(std::move(b));
    uiRect inner = clip;
    // The box itself keeps the clip it was given; the narrowed one applies to its descendants.
    if (e.clip || e.kind == elementKind::scroll || e.kind == elementKind::table || e.kind == elementKind::grid) inner = clip.intersect(r);
    uiRect content{r.x + e.padding.left, r.y + e.padding.top, std::max(0.f, r.w - e.padding.horizontal()),
                 std::max(0.f, r.h - e.padding.vertical())};
    switch (e.kind) {
      case elementKind::row: flow(e, content, inner, idx, true, 0); break;
      case elementKind::column:
      case elementKind::box:
      case elementKind::layer: flow(e, content, inner, idx, false, 0); break;
      case elementKind::scroll: placeScroll(e, content, inner, idx); break;
      case elementKind::modal: placeModal(e, content, inner, idx); break;
      case elementKind::table: placeTable(e, content, inner, idx); break;
      case elementKind::grid: placeGrid(e, content, inner, idx); break;
      default: break;
    }
    // Absolute children come after the flowing ones, so hitTest finds them first where they
    // overlap. Their offsets count from the outer rectangle, not from inside the padding.
    placeAbsolute(e, r, inner, idx);
  }

 private:
  float ownWidth(const elementNode& e, float parentW) const {
    if (isSet(e.width)) return e.width;
    // A percentage of an infinite width has no meaning, so such an element is treated as unsized
    // and measured by its content.
    if (isSet(e.pctWidth) && std::isfinite(parentW)) return e.pctWidth / 100.f * parentW;
    return kAuto;
  }

  uiSize measureContent(const elementNode& e, float w, float h) const {
    switch (e.kind) {
      case elementKind::text: return m_.measure(e.text, e.font, w);
      case elementKind::button: {
        textStyle st = e.font;
        st.singleLine = true;
        uiSize t = m_.measure(e.text, st, kInf);
        // The extra 24 and 10 points leave room around the label. A label 16 high gives 26, which
        // the minimum raises to 28.
        return {t.w + 24, std::max(t.h + 10, 28.f)};
      }
      case elementKind::select: {
        textStyle st = e.font;
        st.singleLine = true;
        float widest = 0;
        // Sizing by the widest option keeps the width the same whichever option is chosen.
        for (const auto& o : e.options) widest = std::max(widest, m_.measure(o, st, kInf).w);
        return {widest + 34, 28};
      }
      case elementKind::input: return {160, 28};
      case elementKind::icon:
      case elementKind::spinner: return {0, 0};  // sized by width/height
      case elementKind::divider: return {1, 1};
      case elementKind::progress: return {100, 4};
      case elementKind::image: return {0, 0};
      case elementKind::spacer: return {0, 0};
      case elementKind::table:
      case elementKind::grid:
      case elementKind::native:
      case elementKind::modal: return {0, 0};
      default: break;
    }
    if (!isFlow(e.kind)) return {0, 0};
    const bool horiz = isRow(e.kind);
    float main = 0, cross = 0;
    int n = 0;
    bool grows = false;
    for (const auto& c : e.children) {
      if (c.absolute) continue;
      // The main axis is offered without limit, so children report their natural length; the cross
      // axis gets the real space, so a column's text can wrap.
      uiSize s = measure(c, horiz ? kInf : w, horiz ? h : kInf);
      float cw = s.w + c.margin.horizontal(), ch = s.h + c.margin.vertical();
      if (horiz) {
        main += cw;
        cross = std::max(cross, ch);
      } else {
        main += ch;
        cross = std::max(cross, cw);
      }
      grows = grows || c.grow > 0;
      ++n;
    }
    // Gaps lie between children: three children with a gap of 8 add 16.
    if (n > 1) main += e.gap * static_cast<float>(n - 1);
    if (horiz) {
      // A row with something that grows takes the whole width offered, and
      // its children are as high as they are at the widths they get there.
      if (std::isfinite(w)) {
        float free = 0;
        float tallest = 0;
        // Runs the same distribution that flow will use, so wrapped text is measured at its final
        // width. The leftover space is not needed here.
        for (const auto& sl : distribute(e, w, h, true, free)) {
          const elementNode& c = *sl.el;
          float ch = isSet(c.height) ? c.height : measure(c, sl.size, h - c.margin.vertical()).h;
          tallest = std::max(tallest, clampTo(ch, c.minHeight, c.maxHeight) + c.margin.vertical());
        }
        cross = tallest;
        if (grows) main = std::max(main, w);
      }
      return {main, cross};
    }
    // A column with a growing child claims the whole offered height, as a row does with its width.
    // An infinite offer leaves it at its content height.
    if (grows && std::isfinite(h)) main = std::max(main, h);
    if (e.kind == elementKind::scroll && std::isfinite(w)) cross = w;
    return {cross, main};
  }

  // The main-axis size of each flowing child of `e` in `mainAvail` points,
  // and the space left over (negative when short).
  struct slot {
    // Points into the parent's children, so a slot must not outlive that element.
    const elementNode* el;
    float size;
  };
  std::vector<slot> distribute(const elementNode& e, float mainAvail, float crossAvail, bool horiz, float& free) const {
    std::vector<slot> slots;
    float used = 0, growSum = 0;
    for (const auto& ch : e.children) {
      if (ch.absolute) continue;
      float base;
      if (horiz) {
        float ow = ownWidth(ch, mainAvail);
        base = isSet(ow) ? clampTo(ow, ch.minWidth, ch.maxWidth) : measure(ch, kInf, crossAvail - ch.margin.vertical()).w;
        // In a row, a growing child without its own width starts at its minimum or 0, whatever its
        // content. Two children of grow 1 in 300 points with a gap of 10 share 290 and get 145
        // each.
        if (ch.grow > 0 && !isSet(ow)) base = clampTo(0, ch.minWidth, ch.maxWidth);
      } else {
        float cw = crossSize(e, ch, crossAvail, false);
        base = isSet(ch.height) ? clampTo(ch.height, ch.minHeight, ch.maxHeight) : measure(ch, cw + ch.margin.horizontal(), kInf).h;
        if (ch.grow > 0 && !isSet(ch.height)) base = clampTo(0, ch.minHeight, ch.maxHeight);
        // A growing child never ends below what its content needs, unless it says so.
        if (ch.grow > 0 && !isSet(ch.height) && !isSet(ch.minHeight)) base = measure(ch, cw + ch.margin.horizontal(), kInf).h;
      }
      used += base + (horiz ? ch.margin.horizontal() : ch.margin.vertical());
      growSum += ch.grow;
      slots.push_back({&ch, base});
    }
    if (slots.size() > 1) used += e.gap * static_cast<float>(slots.size() - 1);
    free = mainAvail - used;
    // With no limit there is nothing to share out or take back, so the base sizes stand.
    if (!std::isfinite(mainAvail)) {
      free = 0;
      return slots;
    }
    if (free > 0 && growSum > 0) {
      for (auto& sl : slots) {
        if (sl.el->grow <= 0) continue;
        // Space is shared in proportion to grow: 90 free points over grows of 1 and 2 add 30 and
        // 60.
        float want = sl.size + free * sl.el->grow / growSum;
        sl.size = clampTo(want, horiz ? sl.el->minWidth : sl.el->minHeight, horiz ? sl.el->maxWidth : sl.el->maxHeight);
      }
      // Whatever a maximum cut off is not handed to the other children, and a free of 0 keeps
      // justify from using it.
      free = 0;
    } else if (free < 0) {
      // Too little room: growing children give back down to their minimum.
      float shrinkable = 0;
      for (auto& sl : slots) {
        if (sl.el->grow > 0) shrinkable += sl.size - minOf(*sl.el, horiz);
      }
      if (shrinkable > 0) {
        float take = std::min(-free, shrinkable);
        for (auto& sl : slots) {
          if (sl.el->grow <= 0) continue;
          float room = sl.size - minOf(*sl.el, horiz);
          // Children give in proportion to their room above the minimum. When 30 points short with
          // rooms of 40 and 20, they give 20 and 10.
          sl.size = sl.size - take * room / shrinkable;
        }
        // What is still negative is overflow that the growing children could not absorb.
        free += take;
      }
    }
    return slots;
  }

  // Places the children one after another. The shift moves them all along the main axis;
  // placeScroll passes the negated scroll offset.
  void flow(const elementNode& e, uiRect c, uiRect clip, int parent, bool horiz, float shift) {
    float free = 0;
    std::vector<slot> slots = distribute(e, horiz ? c.w : c.h, horiz ? c.h : c.w, horiz, free);
    float pos = (horiz ? c.x : c.y) + shift;
    // Justify applies to spare room; when space is short, children start at the leading edge and
    // run over the far end.
    if (free > 0 && e.justify == uiAlign::center) pos += free / 2;
    if (free > 0 && e.justify == uiAlign::end) pos += free;
    for (auto& s : slots) {
      const elementNode& ch = *s.el;
      uiRect r;
      if (horiz) {
        float hgt = crossSize(e, ch, c.h, true);
        // crossSize measured this child at unlimited width. Measuring again at the width it really
        // got gives wrapped text its true height.
        if (!isSet(ch.height) && !stretches(e, ch)) hgt = measure(ch, s.size, c.h - ch.margin.vertical()).h;
        hgt = clampTo(hgt, ch.minHeight, ch.maxHeight);
        r = {pos + ch.margin.left, crossPos(e, ch, c.y, c.h, hgt, true), s.size, hgt};
        pos += s.size + ch.margin.horizontal() + e.gap;
      } else {
        float wdt = crossSize(e, ch, c.w, false);
        // distribute used the same crossSize call for the child's height, so height and width
        // belong together.
        r = {crossPos(e, ch, c.x, c.w, wdt, false), pos + ch.margin.top, wdt, s.size};
        pos += s.size + ch.margin.vertical() + e.gap;
      }
      place(ch, r, clip, parent);
    }
  }

  float minOf(const elementNode& e, bool horiz) const {
    float v = horiz ? e.minWidth : e.minHeight;
    return isSet(v) ? v : 0;
  }

  bool stretches(const elementNode& parent, const elementNode& ch) const {
    // A start value in alignSelf counts as no choice of its own, so the parent's stretch applies;
    // stretchSelf stretches whatever the parent says.
    return ch.stretchSelf || (parent.alignItems == uiAlign::stretch && ch.alignSelf == uiAlign::start);
  }

  // The child's size across the flow: fixed, percentage, stretched or measured.
  float crossSize(const elementNode& parent, const elementNode& ch, float avail, bool horizFlow) const {
    float inner = avail - (horizFlow ? ch.margin.vertical() : ch.margin.horizontal());
    if (horizFlow) {
      if (isSet(ch.height)) return ch.height;
      if (stretches(parent, ch)) return clampTo(inner, ch.minHeight, ch.maxHeight);
      return measure(ch, kInf, inner).h;
    }
    // The percentage is taken from the full space, margins included: 50% of 200 is 100 even with
    // margins.
    float ow = ownWidth(ch, avail);
    if (isSet(ow)) return clampTo(ow, ch.minWidth, ch.maxWidth);
    if (stretches(parent, ch)) return clampTo(inner, ch.minWidth, ch.maxWidth);
    // The measured width is capped at the space inside the margins, unless the minimum is larger.
    // With 100 available and 130 measured, the result is 100; a minimum of 120 makes it 120.
    return std::min(measure(ch, inner, kInf).w, std::max(inner, clampTo(0, ch.minWidth, kAuto)));
  }

  float crossPos(const elementNode& parent, const elementNode& ch, float start, float avail, float size, bool horizFlow) const {
    uiAlign a = ch.alignSelf != uiAlign::start ? ch.alignSelf : parent.alignItems;
    float before = horizFlow ? ch.margin.top : ch.margin.left;
    float after = horizFlow ? ch.margin.bottom : ch.margin.right;
    // Negative when the child is too big, in which case centring lets it stick out equally on both
    // sides and end alignment lets it stick out at the start.
    float room = avail - before - after - size;
    if (a == uiAlign::center) return start + before + room / 2;
    if (a == uiAlign::end) return start + before + room;
    return start + before;
  }

  void placeAbsolute(const elementNode& e, uiRect r, uiRect clip, int parent) {
    for (const auto& ch : e.children) {
      if (!ch.absolute) continue;
      uiSize s = measure(ch, r.w, r.h);
      float w = s.w, h = s.h;
      // Two opposite offsets without a fixed width stretch the child, even over a percentage
      // width: a parent of 200 with left 10 and right 20 gives 170.
      if (isSet(ch.left) && isSet(ch.right) && !isSet(ch.width)) w = std::max(0.f, r.w - ch.left - ch.right);
      if (isSet(ch.top) && isSet(ch.bottom) && !isSet(ch.height)) h = std::max(0.f, r.h - ch.top - ch.bottom);
      // Left wins over right, and top over bottom, when both are set. With neither, the child sits
      // at the parent's near edge.
      float x = isSet(ch.left) ? r.x + ch.left : isSet(ch.right) ? r.right() - ch.right - w : r.x;
      float y = isSet(ch.top) ? r.y + ch.top : isSet(ch.bottom) ? r.bottom() - ch.bottom - h : r.y;
      place(ch, {x + ch.margin.left, y + ch.margin.top, w, h}, clip, parent);
    }
  }

  scrollInfo& scrollOf(const elementNode& e, float view, float content) {
    // The state is found by the element's key and created on first use, so two scrolling elements
    // with one key would share an offset.
    scrollInfo& s = scrolls_[e.key];
    s.view = view;
    s.content = content;
    // Pulls the offset back when content shrinks or the view grows: content 500 in a view of 200
    // allows at most 300, and content that fits forces 0.
    s.offset = std::clamp(s.offset, 0.f, std::max(0.f, content - view));
    return s;
  }

  void placeScroll(const elementNode& e, uiRect c, uiRect clip, int parent) {
    // measureContent is called directly because measure would add padding and apply the element's
    // own height and limits, hiding the real content length.
    float content = measureContent(e, c.w, kInf).h;
    scrollInfo& s = scrollOf(e, c.h, content);
    elementNode col = e;  // the children flow as a column inside the content height
    // The flow area is at least as high as the view, so growing children can fill it when the
    // content is short.
    uiRect inner{c.x, c.y, c.w, std::max(content, c.h)};
    flow(e, inner, clip, parent, false, -s.offset);
    (void)col;
  }

  // Centres each flowing child on its own, with at most 90% of the area each way. A child wanting
  // 1200 of 1000 gets 900 and starts 50 in.
  void placeModal(const elementNode& e, uiRect c, uiRect clip, int parent) {
    for (const auto& ch : e.children) {
      if (ch.absolute) continue;
      uiSize s = measure(ch, c.w * 0.9f, c.h * 0.9f);
      s.w = std::min(s.w, c.w * 0.9f);
      s.h = std::min(s.h, c.h * 0.9f);
      place(ch, {c.x + (c.w - s.w) / 2, c.y + (c.h - s.h) / 2, s.w, s.h}, clip, parent);
    }
  }

  void placeTable(const elementNode& e, uiRect c, uiRect clip, int parent) {
    std::vector<float> widths = columnWidths(e.columns, c.w);
    // Header cells, keyed "<table>/col/<column key>".
    float x = c.x;
    for (std::size_t i = 0; i < e.columns.size(); ++i) {
      // Generated elements are kept in the frame because boxes store their addresses. The
      // container must not move them while more are added, nested tables and grids included.
      elementNode& h = f_.generated.emplace_back(text(e.columns[i].title, 12));
      h.font.bold = true;
      h.font.singleLine = h.font.ellipsis = true;
      h.font.align = e.columns[i].align;
      h.padding = uiEdges::vh(6, 8);
      h.cursor = uiCursor::pointer;
      uiRect r{x, c.y, widths[i], kTableHeader};
      // Taken before place, which may append boxes for descendants as well; the marks below belong
      // on the cell's outer box.
      int idx = static_cast<int>(f_.boxes.size());
      place(h, r, clip, parent, e.key + "/col/" + e.columns[i].key);
      f_.boxes[idx].owner = e.key;
      f_.boxes[idx].cell = static_cast<int>(i);
      f_.boxes[idx].header = true;
      x += widths[i];
    }
    uiRect body{c.x, c.y + kTableHeader, c.w, std::max(0.f, c.h - kTableHeader)};
    float rowH = std::max(1.f, e.rowHeight);
    // The header lies outside the scrolled area, so the view is the body height alone.
    scrollInfo& s = scrollOf(e, body.h, rowH * static_cast<float>(e.count));
    s.step = rowH * 3;
    int first = static_cast<int>(std::floor(s.offset / rowH));
    // Floor and ceil take in partly visible rows. With rows of 30, offset 45 and a body of 100,
    // first is 1 and last is 5, so rows 1 to 4 are built.
    int last = std::min(e.count, static_cast<int>(std::ceil((s.offset + body.h) / rowH)));
    first = std::clamp(first, 0, std::max(0, e.count));
    f_.visible[e.key] = {first, std::max(first, last)};
    // Keeps a half-scrolled row from showing over the header.
    uiRect bodyClip = clip.intersect(body);
    for (int i = first; i < last && e.cell; ++i) {
      elementNode& rowEl = f_.generated.emplace_back(e.cell(i));
      rowEl.kind = elementKind::row;
      // Each child of a row is one column's cell.
      for (std::size_t j = 0; j < rowEl.children.size() && j < widths.size(); ++j) {
        // Fixed widths without growth line the cells up with the header. They must be set before
        // place, since the first measurement is remembered.
        rowEl.children[j].width = widths[j];
        rowEl.children[j].grow = 0;
      }
      uiRect r{body.x, body.y + static_cast<float>(i) * rowH - s.offset, body.w, rowH};
      int idx = static_cast<int>(f_.boxes.size());
      place(rowEl, r, bodyClip, parent, rowEl.key.empty() ? e.key + "/row/" + std::to_string(i) : rowEl.key);
      f_.boxes[idx].owner = e.key;
      f_.boxes[idx].cell = i;
    }
  }

  void placeGrid(const elementNode& e, uiRect c, uiRect clip, int parent) {
    float tw = std::max(1.f, e.tileWidth), th = std::max(1.f, e.rowHeight), g = std::max(0.f, e.tileGap);
    // Four tiles need three gaps, so one gap is added to the width before dividing: 430 points
    // with tiles of 100 and gaps of 10 give 440 / 110 = 4. A narrower area still gets one column.
    int cols = std::max(1, static_cast<int>(std::floor((c.w + g) / (tw + g))));
    // Rounds up, so 10 tiles in 4 columns make 3 rows.
    int rows = (e.count + cols - 1) / cols;
    f_.gridColumns[e.key] = cols;
    // No gap follows the last row: 3 rows of 100 with gaps of 10 are 320 high.
    scrollInfo& s = scrollOf(e, c.h, rows > 0 ? static_cast<float>(rows) * (th + g) - g : 0);
    s.step = th + g;
    int firstRow = static_cast<int>(std::floor(s.offset / (th + g)));
    int lastRow = std::min(rows, static_cast<int>(std::ceil((s.offset + c.h) / (th + g))));
    // Rows become tile indexes, with last exclusive; the clamp to count handles a last row that is
    // not full.
    int first = std::clamp(firstRow * cols, 0, e.count), last = std::clamp(lastRow * cols, first, e.count);
    f_.visible[e.key] = {first, last};
    for (int i = first; i < last && e.cell; ++i) {
      elementNode& tile = f_.generated.emplace_back(e.cell(i));
      int r = i / cols, col = i % cols;
      uiRect rect{c.x + static_cast<float>(col) * (tw + g), c.y + static_cast<float>(r) * (th + g) - s.offset, tw, th};
      int idx = static_cast<int>(f_.boxes.size());
      place(tile, rect, clip, parent, tile.key.empty() ? e.key + "/tile/" + std::to_string(i) : tile.key);
      f_.boxes[idx].owner = e.key;
      f_.boxes[idx].cell = i;
    }
  }

  struct memoKey {
    const elementNode* e;
    float w, h;
    bool operator==(const memoKey& o) const {
      // Infinite sizes compare equal to each other; NaN is never asked for.
      return e == o.e && w == o.w && h == o.h;
    }
  };
  // Different keys may share a hash at the cost of some speed, because equality compares all three
  // fields.
  struct memoHash {
    std::size_t operator()(const memoKey& k) const {
      return std::hash<const void*>()(k.e) ^ (std::hash<float>()(k.w) * 31) ^ (std::hash<float>()(k.h) * 131);
    }
  };

  const textMeasurer& m_;
  scrollMap& scrolls_;
  laidFrame& f_;
  mutable std::unordered_map<memoKey, uiSize, memoHash> memo_;
};

}  // namespace

// Rectangles that do not meet give size 0 instead of a negative one: spans 0 to 10 and 20 to 30
// yield width 0 at 20.
uiRect uiRect::intersect(const uiRect& o) const {
  float l = std::max(x, o.x), t = std::max(y, o.y);
  float r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
  return {l, t, std::max(0.f, r - l), std::max(0.f, b - t)};
}

uiSize fixedMeasurer::measure(const std::string& s, const textStyle& st, float maxWidth) const {
  // Count code points, not bytes, so CJK text measures like Latin text.
  float glyphs = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a three-byte character
    // counts once.
    if ((c & 0xC0) != 0x80) glyphs += 1;
  }
  const float adv = st.size * advance_, lineH = st.size * 1.3f;
  float full = glyphs * adv;
  // Empty text still takes one line of height, so a label does not collapse when its text is
  // cleared.
  if (s.empty()) return {0, lineH};
  if (st.singleLine || !std::isfinite(maxWidth) || full <= maxWidth) return {std::min(full, maxWidth), lineH};
  // At least one glyph per line keeps the division below valid. At size 10 with advance 0.5, 30
  // glyphs in 62 points fit 12 per line and make 3 lines, 60 wide and 39 high.
  float perLine = std::max(1.f, std::floor(maxWidth / adv));
  int lines = static_cast<int>(std::ceil(glyphs / perLine));
  if (st.maxLines > 0) lines = std::min(lines, st.maxLines);
  return {std::min(full, perLine * adv), static_cast<float>(lines) * lineH};
}

// Returns the first match in placement order, so of several boxes with one key the earliest placed
// is found, or -1 if there is none.
int laidFrame::find(const std::string& k) const {
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (boxes[i].key == k) return static_cast<int>(i);
  }
  return -1;
}

std::vector<float> columnWidths(const std::vector<uiColumn>& cols, float width) {
  std::vector<float> out(cols.size(), 0);
  float fixed = 0;
  int autos = 0;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (isSet(cols[i].width)) {
      out[i] = cols[i].width;
      fixed += cols[i].width;
    } else {
      ++autos;
    }
  }
  // Unsized columns split what the fixed ones leave: 500 points with one column fixed at 100 and
  // two unsized give 200 each.
  float share = autos > 0 ? std::max(0.f, width - fixed) / static_cast<float>(autos) : 0;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // A minimum above the share wins, so the columns together can be wider than the table.
    if (!isSet(cols[i].width)) out[i] = std::max(cols[i].minWidth, share);
  }
  return out;
}

laidFrame layoutFrame(const elementNode& root, uiRect window, const textMeasurer& m, scrollMap& scrolls) {
  laidFrame f;
  f.window = window;
  layoutPass l(m, scrolls, f);
  // The root fills the window unless it gives its own size.
  uiRect r = window;
  if (isSet(root.width)) r.w = root.width;
  if (isSet(root.height)) r.h = root.height;
  r.w = clampTo(r.w, root.minWidth, root.maxWidth);
  r.h = clampTo(r.h, root.minHeight, root.maxHeight);
  // The parent index -1 marks the root and ends the climb in keyChain.
  l.place(root, r, window, -1);
  return f;
}

int hitTest(const laidFrame& f, float x, float y) {
  for (int i = static_cast<int>(f.boxes.size()) - 1; i >= 0; --i) {
    const laidBox& b = f.boxes[static_cast<std::size_t>(i)];
    // Layers and pass-through boxes are skipped, so the pointer reaches what lies beneath; their
    // children are still tested as boxes of their own.
    if (b.el->passThrough || b.el->kind == elementKind::layer) continue;
    // The clip test excludes parts scrolled or cut out of view, although the rectangle still
    // covers them.
    if (b.rect.contains(x, y) && b.clip.contains(x, y)) return i;
  }
  return -1;
}

// Keys come innermost first, and boxes without one are left out. A miss from hitTest, -1, can be
// passed straight in and gives an empty chain.
std::vector<std::string> keyChain(const laidFrame& f, int box) {
  std::vector<std::string> out;
  for (int i = box; i >= 0; i = f.boxes[static_cast<std::size_t>(i)].parent) {
    const auto& k = f.boxes[static_cast<std::size_t>(i)].key;
    if (!k.empty()) out.push_back(k);
  }
  return out;
}

}  // namespace lumen::ui

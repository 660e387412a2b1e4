// The canvas's accessible tree. The items are rebuilt from the last frame on
// every query; each item keeps its registered interface per key, so a tool
// that holds an item sees it move and change with the frames.
#include "ui/canvas_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <map>

#include "ui/canvas.h"

namespace lumen::ui {

namespace {

// Turns the boxes of the canvas's last frame into children that assistive tools can query through
// Qt. A query on the canvas's interface walks the laid boxes into a fresh list of items and
// answers from it. For a painted child it hands out an object that holds only a key and its
// parent, and that looks its item up again whenever name, role, place or state is asked for. The
// factory at the end ties this to Qt, so it has to be installed before Qt first needs the canvas's
// interface.
struct itemInfo {
  std::string key;
  QString name;
  QString description;
  QAccessible::Role role = QAccessible::StaticText;
  QRect rect;
  bool disabled = false;
};

// Kinds without a case, such as row, box and scroll, become groupings, which itemsOf may still
// raise to buttons.
QAccessible::Role roleOf(elementKind k) {
  switch (k) {
    case elementKind::button: return QAccessible::Button;
    case elementKind::select: return QAccessible::ComboBox;
    case elementKind::text: return QAccessible::StaticText;
    case elementKind::icon: return QAccessible::Graphic;
    case elementKind::image: return QAccessible::Graphic;
    case elementKind::progress: return QAccessible::ProgressBar;
    case elementKind::table: return QAccessible::Table;
    case elementKind::grid: return QAccessible::List;
    case elementKind::modal: return QAccessible::Dialog;
    default: return QAccessible::Grouping;
  }
}

// The items of the last frame, in paint order: labelled boxes, and buttons,
// selects and texts (a text inside a labelled box is that box's name).
std::vector<itemInfo> itemsOf(const paintCanvas& c) {
  const laidFrame& f = c.lastFrame();
  std::vector<itemInfo> out;
  // A flag means that the box or one of its ancestors carries a label. The single pass relies on a
  // parent standing before its children in `boxes`; otherwise its flag would still read false.
  std::vector<bool> labelled(f.boxes.size(), false);
  for (std::size_t i = 0; i < f.boxes.size(); ++i) {
    const laidBox& b = f.boxes[i];
    const elementNode& e = *b.el;
    bool parentLabelled = b.parent >= 0 && labelled[static_cast<std::size_t>(b.parent)];
    labelled[i] = parentLabelled || !e.accessibleLabel.empty();
    // The flag is stored before this skip so that it reaches deeper descendants too. Inputs are
    // left out because their native line edits already come as child widgets through
    // QAccessibleWidget.
    if (parentLabelled || e.kind == elementKind::input) continue;
    bool offer = !e.accessibleLabel.empty() || e.kind == elementKind::button || e.kind == elementKind::select ||
                 (e.kind == elementKind::text && !e.text.empty());
    if (!offer || b.clip.intersect(b.rect).w <= 0) continue;
    itemInfo it;
    // A box without a key is known by its index, such as "#12", so that name can pass to another
    // box when the number of boxes before it changes.
    it.key = b.key.empty() ? "#" + std::to_string(i) : b.key;
    it.name = QString::fromStdString(!e.accessibleLabel.empty() ? e.accessibleLabel : e.text);
    it.description = QString::fromStdString(e.tooltip);
    it.role = roleOf(e.kind);
    // Only a labelled box can still be a grouping here. With a key and the pointer cursor it takes
    // clicks, so it is announced as a button.
    if (it.role == QAccessible::Grouping && !b.key.empty() && e.cursor == uiCursor::pointer) it.role = QAccessible::Button;
    // Only the visible part is reported, in canvas coordinates, with fractions cut off: x 10.7 and
    // width 20.9 become 10 and 20.
    uiRect r = b.rect.intersect(b.clip);
    it.rect = QRect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.w), static_cast<int>(r.h));
    it.disabled = e.disabled;
    out.push_back(std::move(it));
  }
  return out;
}

class canvasAccessible;

// A leaf for one painted item. It keeps the key rather than an index or box pointer, because both
// go stale when the next frame replaces the layout. Once the key is gone, isValid turns false and
// the other answers become empty.
class itemAccessible final : public QAccessibleInterface {
 public:
  itemAccessible(canvasAccessible* parent, std::string key) : parent_(parent), key_(std::move(key)) {}
  bool isValid() const override;
  QObject* object() const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override;
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override;
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override;
  QAccessible::Role role() const override;
  QAccessible::State state() const override;
  const std::string& key() const { return key_; }

 private:
  std::optional<itemInfo> info() const;
  // Not owned: the parent deletes its items in its destructor and so outlives them.
  canvasAccessible* parent_;
  std::string key_;
};

// Children form two runs: the painted items first, then the real child widgets. childCount, child
// and indexOfChild must agree on that order.
class canvasAccessible final : public QAccessibleWidget {
 public:
  explicit canvasAccessible(paintCanvas* c) : QAccessibleWidget(c, QAccessible::Client, QStringLiteral("LumenBox")) {}
  ~canvasAccessible() override {
    // Deleting by id also destroys the item object, which would otherwise keep a dangling parent
    // pointer.
    for (auto& [k, id] : ids_) QAccessible::deleteAccessibleInterface(id);
  }
  paintCanvas* canvas() const { return static_cast<paintCanvas*>(widget()); }

  int childCount() const override { return static_cast<int>(itemsOf(*canvas()).size()) + QAccessibleWidget::childCount(); }
  QAccessibleInterface* child(int index) const override {
    auto items = itemsOf(*canvas());
    if (index < 0) return nullptr;
    if (static_cast<std::size_t>(index) < items.size()) return itemFor(items[static_cast<std::size_t>(index)].key);
    // With 5 painted items, index 7 is child 2 of the base class.
    return QAccessibleWidget::child(index - static_cast<int>(items.size()));
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (auto* it = dynamic_cast<const itemAccessible*>(child)) {
      auto items = itemsOf(*canvas());
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].key == it->key()) return static_cast<int>(i);
      }
      return -1;
    }
    int n = QAccessibleWidget::indexOfChild(child);
    return n < 0 ? -1 : n + static_cast<int>(itemsOf(*canvas()).size());
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    QPoint local = canvas()->mapFromGlobal(QPoint(x, y));
    auto items = itemsOf(*canvas());
    // Searched backwards, so that where items overlap the one painted last, on top, wins.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (it->rect.contains(local)) return itemFor(it->key);
    }
    return QAccessibleWidget::childAt(x, y);
  }

  std::optional<itemInfo> find(const std::string& key) const {
    // This rebuilds the whole list, so each property read of an item costs a pass over the frame.
    // If two items share a key, the first in paint order answers.
    for (auto& it : itemsOf(*canvas())) {
      if (it.key == key) return it;
    }
    return std::nullopt;
  }

 private:
  QAccessibleInterface* itemFor(const std::string& key) const {
    auto it = ids_.find(key);
    // A known key gets its registered object back, so a tool sees one identity across frames.
    // Entries stay when a key leaves the frame, and a returning key finds its old object.
    if (it != ids_.end()) return QAccessible::accessibleInterface(it->second);
    auto* iface = new itemAccessible(const_cast<canvasAccessible*>(this), key);
    ids_[key] = QAccessible::registerAccessibleInterface(iface);
    return iface;
  }
  mutable std::map<std::string, QAccessible::Id> ids_;
};

std::optional<itemInfo> itemAccessible::info() const { return parent_->find(key_); }
bool itemAccessible::isValid() const { return info().has_value(); }
QAccessibleInterface* itemAccessible::parent() const { return parent_; }
QString itemAccessible::text(QAccessible::Text t) const {
  auto i = info();
  if (!i) return {};
  if (t == QAccessible::Name) return i->name;
  if (t == QAccessible::Description) return i->description;
  return {};
}
QRect itemAccessible::rect() const {
  auto i = info();
  if (!i) return {};
  return QRect(parent_->canvas()->mapToGlobal(i->rect.topLeft()), i->rect.size());
}
QAccessible::Role itemAccessible::role() const {
  auto i = info();
  return i ? i->role : QAccessible::NoRole;
}
QAccessible::State itemAccessible::state() const {
  QAccessible::State s;
  auto i = info();
  if (!i) {
    s.invisible = true;
    return s;
  }
  s.disabled = i->disabled;
  return s;
}

// Qt tries this for class names along the object's meta-object chain; returning null lets it go on
// to other factories or the base class.
QAccessibleInterface* factory(const QString& className, QObject* object) {
  if (className == QLatin1String("lumen::ui::paintCanvas")) {
    if (auto* c = qobject_cast<paintCanvas*>(object)) return new canvasAccessible(c);
  }
  return nullptr;
}

}  // namespace

void installCanvasAccessibility() {
  static bool done = false;
  if (done) return;
  done = true;
  QAccessible::installFactory(factory);
}

}  // namespace lumen::ui

// The flat listing of a session: every media file of every roll folder under
// the browse root as one stream. Roll names are read one roll per lane;
// sizes and capture times come from the Photos library index where it knows
// the file and from pipelined stats over the lanes otherwise; edited
// versions are marked roll by roll, a chunk at a time as the sorted roll
// goes out. A roll the phone refuses to list is left out (and logged) while
// the others are listed. Also stores the DCIM key set and the flat stamp
// that validate cached listings.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <span>

#include "frame/debuglog.h"
#include "frame/format.h"
#include "frame/task.h"
#include "library/afc_listings.h"

namespace lumen {
namespace {

// Entries per chunk when a sorted roll is marked and handed on: the first
// chunk small, so the first entries leave early; each next one twice as big.
constexpr size_t kFirstEditChunk = 16;
constexpr size_t kMaxEditChunk = 1024;

// The plan of the rolls that could be read, with the estimate over them;
// `perRoll` keeps the entries of those rolls, in the same order.
rollPlan withoutRefusedRolls(const std::string& root, const std::vector<afcEntry>& top, const rollPlan& plan,
                             const std::vector<char>& refused, std::vector<std::vector<DirEntry>>& perRoll) {
  std::set<std::string> gone;
  std::vector<std::vector<DirEntry>> kept;
  for (size_t i = 0; i < plan.rolls.size(); ++i) {
    if (refused[i]) {
      gone.insert(plan.rolls[i]);
    } else {
      kept.push_back(std::move(perRoll[i]));
    }
  }
  std::vector<afcEntry> readable;
  for (const auto& a : top) {
    if (!gone.contains(joinDevPath(root, a.Name))) readable.push_back(a);
  }
  perRoll = std::move(kept);
  // The same rule on fewer folders keeps the remaining rolls in their order.
  return afcFlatPlan(root, readable);
}

}  // namespace

rollPlan afcFlatPlan(const std::string& root, const std::vector<afcEntry>& top) {
  std::vector<DirEntry> rolls;
  for (const auto& a : top) {
    if (!a.IsDir || a.IsLink || a.Name.starts_with(".")) continue;
    DirEntry e;
    e.Path = joinDevPath(root, a.Name);
    e.ID = e.Path;
    e.Name = a.Name;
    e.IsDir = true;
    e.Nlink = a.Nlink;
    e.ModTime = wallTimeOf(a.ModTime);
    e.BirthTime = wallTimeOf(a.BirthTime);
    e.Kind = kindOther;
    rolls.push_back(std::move(e));
  }
  sortEntries(rolls);
  rollPlan plan;
  int64_t estimate = 0;
  for (const auto& r : rolls) {
    plan.rolls.push_back(r.Path);
    if (r.Nlink < 2) {
      estimate = -1;  // one roll of unknown size makes the whole estimate unknown
    } else if (estimate >= 0) {
      estimate += r.Nlink - 2;
    }
  }
  plan.estimate = static_cast<int>(std::clamp<int64_t>(estimate, 0, INT32_MAX));
  return plan;
}

Result<> afcListings::forEachRollOnLanes(const Context& ctx, const std::vector<std::string>& rolls,
                                       const std::function<Result<>(afcClient& lane, size_t roll)>& fn) {
  if (rolls.empty()) return ok();
  auto lanes = s_->statLanes();
  if (lanes.size() < 2) {
    for (size_t i = 0; i < rolls.size(); ++i) {
      if (ctx.done()) return fail(ctx.err());
      TRY(fn(*s_->mainConn(), i));
    }
    return ok();
  }

  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;  // guards failure and redo
  Error failure;
  std::vector<size_t> redo;
  {
    std::vector<std::jthread> tasks;
    for (size_t li = 0; li < lanes.size(); ++li) {
      tasks.push_back(spawnTask("afc roll lane", [&, li, lane = lanes[li]] {
        while (!failed.load() && !ctx.done()) {
          size_t i = next.fetch_add(1);
          if (i >= rolls.size()) return;
          auto r = fn(*lane, i);
          if (r) continue;
          std::lock_guard lk(mu);
          if (li == 0) {
            Debugf("AFC listdir: main connection is out of sync while reading {} ({}); dropping the layer and "
                   "retrying",
                   rolls[i], r.error());
            if (!failure) failure = r.error();
            failed.store(true);
          } else {
            Debugf("AFC listdir: an extra lane failed on {} ({}); re-reading it on the main connection", rolls[i],
                   r.error());
            redo.push_back(i);
          }
          return;
        }
      }));
    }
  }  // every lane task has ended here
  s_->dropDeadLanes();
  if (failure) return fail(failure);
  if (ctx.done()) return fail(ctx.err());
  for (size_t i : redo) TRY(fn(*s_->mainConn(), i));
  return ok();
}

Result<> afcListings::statNames(const Context& ctx, const std::string& folder, const std::vector<std::string>& names,
                              std::vector<afcEntry>& out) {
  out.assign(names.size(), afcEntry{});
  auto lanes = s_->statLanes();
  const size_t n = names.size();
  const size_t flight = static_cast<size_t>(std::max(1, afcPipelineSize()));
  if (lanes.size() < 2) {
    // Pipelined blocks on the main connection: one request per name, each
    // waiting for the last, would cost a round trip per file.
    std::vector<afcEntry> block;
    for (size_t start = 0; start < n; start += flight) {
      // An ended context is noticed by the caller before its next roll.
      if (ctx.done()) return ok();
      size_t end = std::min(n, start + flight);
      TRY(s_->mainConn()->statBlock(folder, std::span<const std::string>(names).subspan(start, end - start), block));
      std::move(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
    }
    return ok();
  }

  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;  // guards failure and redo
  Error failure;
  std::vector<std::pair<size_t, size_t>> redo;
  {
    std::vector<std::jthread> tasks;
    for (size_t li = 0; li < lanes.size(); ++li) {
      tasks.push_back(spawnTask("afc stat names lane", [&, li, lane = lanes[li]] {
        std::vector<afcEntry> block;
        while (!failed.load() && !ctx.done()) {
          size_t start = next.fetch_add(flight);
          if (start >= n) return;
          size_t end = std::min(n, start + flight);
          auto r = lane->statBlock(folder, std::span<const std::string>(names).subspan(start, end - start), block);
          if (!r) {
            std::lock_guard lk(mu);
            if (li == 0) {
              if (!failure) failure = r.error();
              failed.store(true);
            } else {
              redo.emplace_back(start, end);
            }
            return;
          }
          std::move(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
        }
      }));
    }
  }  // every lane task has ended here
  if (failure) return fail(failure);
  // A block an extra lane failed on is read again on the main connection,
  // so one broken lane does not leave a whole roll without sizes.
  for (auto [start, end] : redo) {
    Debugf("AFC listdir: an extra lane failed on {} names of {}; stating them on the main connection",
           end - start, folder);
    for (size_t k = start; k < end; ++k) {
      if (ctx.done()) return ok();
      out[k] = TRY(s_->mainConn()->statEntry(folder, names[k]));
    }
  }
  return ok();
}

afcListings::fillCounts afcListings::fillAttrs(const Context& ctx, const std::string& roll, std::vector<DirEntry>& entries,
                                           const photoMetaIndex* index) {
  fillCounts counts;
  std::vector<size_t> missing;
  for (size_t i = 0; i < entries.size(); ++i) {
    DirEntry& e = entries[i];
    if (index) {
      auto it = index->find(libraryKey(e.Path));
      if (it != index->end()) {
        const photoDBMeta& m = it->second;
        e.dbEditedSize = m.EditedSize;
        if (m.Size > 0) {
          e.Size = m.Size;
          if (m.TakenMs > 0) e.ModTime = WallTime{std::chrono::milliseconds(m.TakenMs)};
          ++counts.fromLibrary;
          continue;
        }
      }
    }
    missing.push_back(i);
  }
  if (missing.empty()) return counts;

  std::vector<std::string> names;
  names.reserve(missing.size());
  for (size_t i : missing) names.push_back(entries[i].Name);
  std::vector<afcEntry> stats;
  if (auto r = statNames(ctx, roll, names, stats); !r) {
    Debugf("AFC listdir: {} has {} entries without a library row and the fallback stat failed ({})", roll,
           missing.size(), r.error());
    return counts;
  }
  for (size_t k = 0; k < missing.size(); ++k) {
    DirEntry& e = entries[missing[k]];
    e.Size = stats[k].Size;
    e.ModTime = wallTimeOf(stats[k].ModTime);
    e.BirthTime = wallTimeOf(stats[k].BirthTime);
  }
  counts.fromStat = static_cast<int>(missing.size());
  return counts;
}

Result<int> afcListings::ListAllStream(const Context& ctx, const entrySink& sink) {
  std::string root = s_->normPath("");
  auto top = TRY(listLayer(ctx, root));
  WallTime stamp = newestEntryTime(top);
  flatStampNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time_since_epoch()).count());

  rollPlan plan = afcFlatPlan(root, top);

  // Every roll's media names on the lane that took it; each roll's slot is
  // written only by that task.
  std::vector<std::vector<DirEntry>> perRoll(plan.rolls.size());
  std::vector<std::vector<std::string>> keysPerRoll(plan.rolls.size());
  std::vector<char> refused(plan.rolls.size(), 0);
  Error firstRefusal;  // guarded by refusalMu
  std::mutex refusalMu;
  TRY(forEachRollOnLanes(ctx, plan.rolls, [&](afcClient& lane, size_t i) -> Result<> {
    const std::string& roll = plan.rolls[i];
    auto read = lane.readDirNames(roll);
    if (!read) {
      // A roll the phone refuses to list (it answered, so the lane is in
      // step) costs only that roll: the other rolls are still listed.
      if (!as<afcStatusError>(read.error())) return fail(read.error());
      Debugf("AFC listdir: skipping a roll the device will not list: {}", read.error());
      refused[i] = 1;
      {
        std::lock_guard lk(refusalMu);
        if (!firstRefusal) firstRefusal = read.error();
      }
      perRoll[i].clear();
      keysPerRoll[i].clear();
      return ok();
    }
    refused[i] = 0;
    auto& names = *read;
    std::vector<DirEntry> files;
    std::vector<std::string> keys;
    for (auto& name : names) {
      auto k = classifyName(name);
      if (!k.media) continue;
      DirEntry e;
      e.Path = joinDevPath(roll, name);
      e.ID = e.Path;
      e.Name = std::move(name);
      e.Kind = k.kind;
      keys.push_back(libraryKey(e.Path));
      files.push_back(std::move(e));
    }
    // A roll read again after a lane failed replaces what it left.
    perRoll[i] = std::move(files);
    keysPerRoll[i] = std::move(keys);
    return ok();
  }));

  if (std::find(refused.begin(), refused.end(), 1) == refused.end()) {
    dcimKeys all;
    for (auto& keys : keysPerRoll) {
      for (auto& k : keys) all.insert(std::move(k));
    }
    storeDCIMSet(std::move(all));
  } else if (std::find(refused.begin(), refused.end(), 0) == refused.end()) {
    // Not one roll could be read: an empty camera roll would hide that.
    return fail(firstRefusal);
  } else {
    // A key set without a refused roll's files would make that roll's
    // library items look as if they were only in the cloud; the estimate
    // counts the rolls that are listed.
    Debugf("AFC listdir: the DCIM key set is not stored: some rolls could not be read");
    plan = withoutRefusedRolls(root, top, plan, refused, perRoll);
  }

  prefetchEditIndexes(ctx, plan.rolls);

  std::shared_ptr<const photoMetaIndex> index;
  if (auto idx = photoDBIndex(ctx)) {
    index = *idx;
  } else {
    Debugf("photosdb: no index for the listing ({}); falling back to per-entry stat", idx.error());
  }

  int sent = 0, fromLibrary = 0, fromStat = 0;
  for (size_t i = 0; i < plan.rolls.size(); ++i) {
    if (ctx.done()) return fail(ctx.err());
    std::vector<DirEntry>& files = perRoll[i];
    fillCounts c = fillAttrs(ctx, plan.rolls[i], files, index.get());
    fromLibrary += c.fromLibrary;
    fromStat += c.fromStat;
    sortEntries(files);
    rememberSizes(files);
    // The edited versions are read a chunk at a time, each just before its
    // chunk goes to the sink: the first entries of a big roll with many
    // edited photos then leave without waiting for the roll's last flags.
    // The chunks grow so that later ones still give every lane work.
    size_t chunk = kFirstEditChunk;
    for (size_t at = 0; at < files.size(); at += chunk, chunk = std::min(chunk * 2, kMaxEditChunk)) {
      std::span<DirEntry> part(files.data() + at, std::min(chunk, files.size() - at));
      markRollEdited(ctx, plan.rolls[i], part);
      for (const auto& e : part) {
        TRY(sink(e, sent, plan.estimate));
        ++sent;
      }
    }
    callYield();
  }
  Debugf("AFC listdir: attrs from library {}, from stat {}", fromLibrary, fromStat);
  return sent;
}

}  // namespace lumen

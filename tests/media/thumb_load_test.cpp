// The thumbnail loading paths and video posters through a real device worker
// over fake devices whose capabilities a test sets: the order of sources,
// what is remembered, the slots, the batch, and the mends (no raw video
// stored as a thumbnail, empty decodes are misses, a device without a
// decoder says so, decoders are not fetched through the front lane).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../worker/worker_testutil.h"
#include "frame/errcode.h"
#include "media/image.h"
#include "media/image_codecs.h"
#include "media/thumb.h"
#include "tests/frame/scoped_env.h"
#include "worker/worker.h"

namespace lumen {
namespace {

using namespace lumen::testing;

// Encodes a real grey JPEG, because the loaders keep only bytes they recognise as an image. Tests
// give each source its own size, so that comparing the bytes tells which source answered. The
// result is dereferenced unchecked, so the size must be one that can be encoded.
Bytes jpegOf(int w, int h) {
  auto img = rgbaImage::make(w, h);
  std::fill(img.pix->begin(), img.pix->end(), 0x80);
  return *encodeJPEG(img, 82);
}

// A device offering every capability the loaders ask for; each answers
// through a function the test sets (unset: "no thumbnail").
class capDevice : public fakeDevice,
                  public thumbDecoder,
                  public assembledThumbDecoder,
                  public posterDecoder,
                  public typedFastThumbSource,
                  public deviceThumbSource,
                  public batchThumbSource,
                  public bigThumbSource,
                  public videoPreviewSource,
                  public bulkViewer,
                  public std::enable_shared_from_this<capDevice> {
 public:
  // The bulk plane reads over the same object, as a session's second
  // connection would.
  std::shared_ptr<Device> bulkView() override { return shared_from_this(); }
  // The functions are looked up at each call, so a test can also set or replace them after the
  // device is connected.
  std::function<Result<Bytes>(const Bytes&, int)> decode, decodeAssembled, decodePoster;
  std::function<Result<typedThumb>(const std::string&)> fast;
  std::function<Result<cachedThumb>(const std::string&)> cached;
  std::function<cachedThumbBatch(const std::vector<std::string>&)> batch;
  std::function<Result<Bytes>(const std::string&)> big, still;
  // Atomic, because the device is called from other threads than the one that runs the test.
  std::atomic<int> decodes{0}, cachedCalls{0}, batchCalls{0}, bigCalls{0}, stillCalls{0}, thumbCalls{0};

  // The plain thumbnail read is a function of the base class, so its counter lives in this
  // default. A test that sets its own thumbnail function replaces the counting too, and thumbCalls
  // then stays at zero.
  capDevice() {
    thumbnail = [this](const Context&, const std::string&) -> Result<Bytes> {
      thumbCalls++;
      return fail(errNoThumbnail());
    };
  }
  // Counts the attempt before looking for a function, so a decode that fails is counted as well.
  // The name is ignored; tests see the bytes and the height.
  Result<Bytes> DecodeThumb(const Bytes& d, const std::string&, int h) override {
    decodes++;
    return decode ? decode(d, h) : Result<Bytes>(fail(errNoThumbnail()));
  }
  // Has no counter of its own; a test that needs one counts inside its function.
  Result<Bytes> DecodeAssembledThumb(const Bytes& d, const std::string&, int h) override {
    return decodeAssembled ? decodeAssembled(d, h) : Result<Bytes>(fail(errNoThumbnail()));
  }
  Result<Bytes> DecodePoster(const Bytes& d, const std::string&, int h) override {
    return decodePoster ? decodePoster(d, h) : Result<Bytes>(fail(errNoThumbnail()));
  }
  Result<typedThumb> FastThumbnailTyped(const Context&, const std::string& p) override {
    return fast ? fast(p) : Result<typedThumb>(fail(errNoThumbnail()));
  }
  Result<cachedThumb> DeviceCachedThumb(const Context&, const std::string& p) override {
    cachedCalls++;
    return cached ? cached(p) : Result<cachedThumb>(fail(errNoThumbnail()));
  }
  // Without a function the batch is empty, which says that the phone has none of the ids. It is
  // not an error, so the loaders go on to their other sources.
  cachedThumbBatch DeviceCachedThumbs(const Context&, const std::vector<std::string>& p, int) override {
    batchCalls++;
    return batch ? batch(p) : cachedThumbBatch{};
  }
  Result<Bytes> BigThumb(const Context&, const std::string& p) override {
    bigCalls++;
    return big ? big(p) : Result<Bytes>(fail(errNoThumbnail()));
  }
  Result<Bytes> VideoPreviewImage(const Context&, const std::string& p) override {
    stillCalls++;
    return still ? still(p) : Result<Bytes>(fail(errNoThumbnail()));
  }
};

// A device with a thumbnail source and nothing else.
class bareDevice : public fakeDevice {};

class ThumbLoad : public ::testing::Test {
 protected:
  // Each test gets its own worker, so no device or queued job carries over, and the shared disk
  // budget is put back.
  void SetUp() override {
    thumbDiskBudget().store(kThumbDiskBudgetInitial);
    w = startWorker();
  }
  // The cache holds the worker as well, so it goes first and nothing can ask a worker that has
  // stopped.
  void TearDown() override {
    cache.reset();
    w->stop();
    w.reset();
  }
  // Connects a device and puts a new cache on it. It may be called again within a test: the memory
  // layer then starts empty, but the folder is the same, so files stored before are still found.
  // The device id must be set before keys are built, since it is part of them.
  void use(std::shared_ptr<Device> d) {
    connect(*w, d);
    cache = std::make_unique<thumbCache>(w, dir / "thumbs");
    cache->setDevice("PHONE");
  }
  // Reads the disk layer directly, so the check neither loads anything nor touches the device.
  bool onDisk(const std::string& key) { return cache->readDisk(key).has_value(); }

  tempDir dir;
  std::shared_ptr<deviceWorker> w;
  std::unique_ptr<thumbCache> cache;
  Context ctx = Context::background();
};

TEST_F(ThumbLoad, DiskFileAnswersWithoutSlotOrDevice) {
  auto d = std::make_shared<capDevice>();
  use(d);
  const std::string id = "/DCIM/100APPLE/IMG_0001.JPG";
  Bytes j = jpegOf(40, 30);
  cache->storeThumb(cache->thumbKey(id, 324), j);
  std::vector<slotHold> held;
  // Takes all eight slots. If the disk path needed one, the call below would wait without end,
  // because its context is never cancelled.
  for (int i = 0; i < 8; ++i) held.push_back(*takeSlot(thumbSlots(), ctx));
  auto r = cache->Get(ctx, id, 324);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data, j);
  EXPECT_EQ(r->ctype, "image/jpeg");
  // Neither the phone's stored thumbnails nor its files were asked for.
  EXPECT_EQ(d->cachedCalls + d->thumbCalls, 0);
}

TEST_F(ThumbLoad, PhoneCachedThumbnailBelowTheHeightIsSkippedUnlessDeviceOnly) {
  auto d = std::make_shared<capDevice>();
  Bytes small = jpegOf(90, 120), decoded = jpegOf(180, 240);
  // 120 pixels high, below the 240 asked for. Get therefore passes over it, reads the file and has
  // it decoded.
  d->cached = [&](const std::string&) -> Result<cachedThumb> { return cachedThumb{small, 90, 120}; };
  d->thumbnail = [&](const Context&, const std::string&) -> Result<Bytes> { return Bytes{'r', 'a', 'w'}; };
  // Checks that the decoder gets the bytes that were read, together with the requested height.
  d->decode = [&](const Bytes& in, int h) -> Result<Bytes> {
    EXPECT_EQ(in, (Bytes{'r', 'a', 'w'}));
    EXPECT_EQ(h, 240);
    return decoded;
  };
  use(d);
  const std::string a = "/DCIM/100APPLE/IMG_0001.HEIC", b = "/DCIM/100APPLE/IMG_0002.HEIC";
  auto full = cache->Get(ctx, a, 240);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->data, decoded);
  EXPECT_EQ(d->decodes, 1);
  // The small thumbnail must not be stored here: under the device key it would answer later gets
  // of any height.
  EXPECT_FALSE(onDisk(cache->deviceThumbKey(a)));

  // The device-only call takes the same kind of 120-pixel picture although 240 was asked for, and
  // stores it under the device key.
  auto own = cache->GetDeviceOnly(ctx, b, 240);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->data, small);  // never enlarged
  EXPECT_TRUE(onDisk(cache->deviceThumbKey(b)));
  // From now on the phone's thumbnail serves every height of b, without asking the phone.
  int asked = d->cachedCalls;
  // Asks for 600 and gets the 120-pixel picture from the device key, with no new question to the
  // phone and no decode.
  auto other = cache->Get(ctx, b, 600);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->data, small);
  EXPECT_EQ(d->cachedCalls, asked);
  EXPECT_EQ(d->decodes, 1);
}

TEST_F(ThumbLoad, VideoWithoutPhoneThumbnailTakesThePreviewStill) {
  auto d = std::make_shared<capDevice>();
  Bytes still = jpegOf(64, 48);
  // The phone's stored thumbnail is left unset and so fails, which makes the still the next
  // source.
  d->still = [&](const std::string&) -> Result<Bytes> { return still; };
  use(d);
  const std::string id = "/DCIM/100APPLE/IMG_0005.MOV";
  auto r = cache->Get(ctx, id, 324);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data, still);
  // The still is stored under the key with the height, not under the device key.
  EXPECT_EQ(*cache->readDisk(cache->thumbKey(id, 324)), still);
  // The still ended the search before the plain thumbnail read.
  EXPECT_EQ(d->thumbCalls, 0);
}

// What the device's read and decode give, and what the cache keeps.
TEST_F(ThumbLoad, OnlyImagesAreStoredAndEmptyDecodesAreMisses) {
  // A movie header: "ftyp" stands where an image would have its signature.
  const Bytes movie = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'q', 't', ' ', ' ', 0, 0, 0, 0};
  struct {
    const char* name;
    bool withDecoder;
    Bytes decoded;
  } cases[] = {{"raw video, no decoder", false, {}}, {"empty decode", true, {}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<fakeDevice> d;
    if (c.withDecoder) {
      auto cd = std::make_shared<capDevice>();
      // The decode succeeds but gives no bytes. Handing that on would store an empty thumbnail, so
      // it has to count as a miss.
      cd->decode = [&](const Bytes&, int) -> Result<Bytes> { return c.decoded; };
      cd->thumbnail = [&](const Context&, const std::string&) -> Result<Bytes> { return movie; };
      d = cd;
    } else {
      d = std::make_shared<bareDevice>();
      // With no decoder the bytes that were read are all there is, and they are not an image, so
      // they must be turned down as well.
      d->thumbnail = [&](const Context&, const std::string&) -> Result<Bytes> { return movie; };
    }
    use(d);
    const std::string id = "/DCIM/100APPLE/IMG_0009.MOV";
    auto r = cache->Get(ctx, id, 324);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errNoThumbnail())) << r.error().text();
    EXPECT_FALSE(onDisk(cache->thumbKey(id, 324)));
    // Checks every key, not just the one above. Both cases share the folder, so a file left by the
    // first would also show up in the second.
    EXPECT_EQ(cache->diskCount(), 0u);
  }
}

TEST_F(ThumbLoad, FastPathNeedsTheCapabilityAndDecodesAssembledBytes) {
  // This device has no fast source at all. That gives an error of its own, errNoFastThumb, rather
  // than the one for a file without a thumbnail.
  use(std::make_shared<bareDevice>());
  auto none = cache->GetFast(ctx, "/DCIM/100APPLE/IMG_0001.HEIC", 324);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), errNoFastThumb()));
  // Fast results have their own key, ending in "@lo", apart from the full thumbnail's. A missing
  // capability leaves no remembered miss there, so another device can still answer.
  EXPECT_FALSE(cache->memHas(cache->thumbKey("/DCIM/100APPLE/IMG_0001.HEIC", 324) + "@lo"));

  auto d = std::make_shared<capDevice>();
  Bytes out = jpegOf(40, 40);
  std::atomic<int> assembled{0};
  // The kind picks the decoder: assembled bytes go to DecodeAssembledThumb, and ready bytes that
  // are not an image, as here, go to DecodeThumb.
  d->fast = [](const std::string& p) -> Result<typedThumb> {
    return typedThumb{Bytes{1, 2, 3}, p.ends_with("2.HEIC") ? fastThumbKind::ready : fastThumbKind::assembledHEVC};
  };
  d->decodeAssembled = [&](const Bytes&, int) -> Result<Bytes> {
    assembled++;
    return out;
  };
  d->decode = [](const Bytes&, int) -> Result<Bytes> { return fail(newError("cannot decode")); };
  use(d);
  auto ok1 = cache->GetFast(ctx, "/DCIM/100APPLE/IMG_0001.HEIC", 324);
  ASSERT_TRUE(ok1) << ok1.error().text();
  EXPECT_EQ(ok1->data, out);
  EXPECT_EQ(assembled, 1);
  // A failed decode is a remembered miss for that key.
  const std::string bad = "/DCIM/100APPLE/IMG_0002.HEIC";
  // The decoder's own error reaches the caller as a plain miss. The second round is answered from
  // memory, so one decode is counted for two calls.
  for (int i = 0; i < 2; ++i) {
    auto r = cache->GetFast(ctx, bad, 324);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errNoThumbnail()));
  }
  EXPECT_EQ(d->decodes, 1);
}

TEST_F(ThumbLoad, BatchAsksThePhoneOnceAndSkipsWhatIsHeld) {
  auto d = std::make_shared<capDevice>();
  Bytes t1 = jpegOf(30, 40), t3 = jpegOf(31, 40);
  // The phone knows the first and third picture but not the second, which has to take the path of
  // a single load. The widths 30 and 31 make the two answers differ.
  d->batch = [&](const std::vector<std::string>& ids) {
    cachedThumbBatch b;
    for (auto& id : ids) {
      if (id.ends_with("1.JPG")) b.thumbs[id] = t1;
      if (id.ends_with("3.JPG")) b.thumbs[id] = t3;
    }
    return b;
  };
  Bytes decoded = jpegOf(50, 50);
  d->thumbnail = [&](const Context&, const std::string&) -> Result<Bytes> { return Bytes{9}; };
  d->decode = [&](const Bytes&, int) -> Result<Bytes> { return decoded; };
  use(d);
  // An empty list ends before the phone is asked.
  EXPECT_TRUE(cache->GetMany(ctx, {}, 324, false).empty());
  EXPECT_EQ(d->batchCalls, 0);

  // The empty id is dropped: four ids go in and three results come out.
  std::vector<std::string> ids = {"/D/IMG_1.JPG", "/D/IMG_2.JPG", "/D/IMG_3.JPG", ""};
  auto got = cache->GetMany(ctx, ids, 324, false);
  EXPECT_EQ(d->batchCalls, 1);
  ASSERT_EQ(got.size(), 3u);
  // The batch's picture is 40 pixels high and is still accepted for a height of 324.
  EXPECT_EQ(got["/D/IMG_1.JPG"].data, t1);
  // Missing from the batch, so its file was read and decoded by itself.
  EXPECT_EQ(got["/D/IMG_2.JPG"].data, decoded);
  EXPECT_EQ(got["/D/IMG_3.JPG"].data, t3);
  EXPECT_TRUE(onDisk(cache->deviceThumbKey("/D/IMG_1.JPG")));

  // Held in memory (IMG_2) or as the phone's stored thumbnail (1, 3): asked
  // again, the phone is asked only with no ids.
  auto again = cache->GetMany(ctx, {"/D/IMG_2.JPG"}, 324, false);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(d->batchCalls, 1);
}

TEST_F(ThumbLoad, ALongFrontLaneJobDoesNotStallADecode) {
  auto d = std::make_shared<capDevice>();
  Bytes decoded = jpegOf(20, 20);
  d->thumbnail = [&](const Context&, const std::string&) -> Result<Bytes> { return Bytes{7}; };
  d->decode = [&](const Bytes&, int) -> Result<Bytes> { return decoded; };
  use(d);
  gate release;
  std::promise<void> started;
  // Occupies the worker's front lane with a job that lasts until the gate opens.
  auto blocker = std::async(std::launch::async, [&] {
    return callVoid(*w, [&](deviceHolder&) -> Result<> {
      started.set_value();
      release.wait();
      return ok();
    });
  });
  // The job must be running before the thumbnail is asked for, or the thumbnail could slip in
  // ahead of it.
  started.get_future().wait();
  // The thumbnail's read goes to the bulk plane; the decoder is not fetched
  // through the busy front lane.
  auto r = std::async(std::launch::async, [&] { return cache->Get(ctx, "/DCIM/100APPLE/IMG_0001.JPG", 324); });
  // A check that lets the test go on: the gate below has to open even after a timeout, or the
  // blocked job would never end. The ten seconds are used up only on failure.
  EXPECT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.open();
  auto res = r.get();
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->data, decoded);
  EXPECT_TRUE(blocker.get());
}

TEST_F(ThumbLoad, PostersTryEverySourceAndRememberNothingOnAMissingDecoder) {
  // No source at all: a miss, and the next call tries again.
  auto d = std::make_shared<capDevice>();
  use(d);
  const std::string id = "/DCIM/100APPLE/IMG_0007.MOV";
  // BigThumb is the source that counts here. Its calls go up with each round, so the miss was not
  // kept.
  for (int i = 1; i <= 2; ++i) {
    auto r = cache->GetPoster(ctx, id, 324);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errNoThumbnail()));
    EXPECT_EQ(d->bigCalls, i);
  }
  // The whole file decoded: stored under the thumbnail key, and a plain get
  // answers it from memory.
  Bytes poster = jpegOf(60, 40);
  d->big = [](const std::string&) -> Result<Bytes> { return Bytes(1000, 1); };
  // Set on the connected device, so the same cache that failed twice now succeeds.
  d->decodePoster = [&](const Bytes&, int) -> Result<Bytes> { return poster; };
  auto p = cache->GetPoster(ctx, id, 324);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->data, poster);
  // No other source of this device would give these bytes, so the poster was found under the key
  // that Get uses for the same height.
  auto plain = cache->Get(ctx, id, 324);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->data, poster);

  // A device that can read the file but decode nothing says so.
  class readerOnly : public fakeDevice, public bigThumbSource {
   public:
    // The read succeeds, so the failure below can only come from the missing decoder.
    Result<Bytes> BigThumb(const Context&, const std::string&) override { return Bytes(100, 2); }
  };
  use(std::make_shared<readerOnly>());
  auto none = cache->GetPoster(ctx, "/DCIM/100APPLE/IMG_0008.MOV", 324);
  ASSERT_FALSE(none);
  // Not errNoThumbnail: the file may well have a picture, but this device cannot make it. Nor is
  // it a lost session, since the device is connected.
  EXPECT_TRUE(is(none.error(), errNoDecoder())) << none.error().text();
  EXPECT_FALSE(is(none.error(), errSessionDown()));
}

TEST_F(ThumbLoad, AtMostTwoPosterDecodesAtOnce) {
  auto d = std::make_shared<capDevice>();
  std::mutex mu;
  std::condition_variable changed;
  int running = 0, peak = 0;  // guarded by mu
  gate go;
  d->big = [](const std::string&) -> Result<Bytes> { return Bytes(10, 3); };
  // Each decode counts itself in, records the highest count and then blocks. The lock is dropped
  // before the wait, because otherwise a second decode could not enter and the count would stay at
  // one.
  d->decodePoster = [&](const Bytes&, int) -> Result<Bytes> {
    {
      std::lock_guard lk(mu);
      peak = std::max(peak, ++running);
      changed.notify_all();
    }
    go.wait();
    std::lock_guard lk(mu);
    running--;
    return jpegOf(16, 16);
  };
  use(d);
  std::vector<std::future<Result<thumbEntry>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      // Each call asks for another file. With the same id they would share one load and no limit
      // would be tested.
      return cache->GetPoster(ctx, "/DCIM/100APPLE/IMG_100" + std::to_string(i) + ".MOV", 324);
    }));
  bool two;
  {
    std::unique_lock lk(mu);
    // Waits until two decodes are inside at once; both are then held by the gate, so the count
    // cannot fall again before the checks.
    two = changed.wait_for(lk, std::chrono::seconds(20), [&] { return running == 2; });
  }
  if (!two) go.open();  // the calls still end before the test does
  ASSERT_TRUE(two);
  // Both slots are in use, so the third call has to wait for one.
  EXPECT_EQ(posterSlots().available(), 0);
  // The gate stays open, so the third decode passes straight through once it gets a slot.
  go.open();
  for (auto& c : calls) EXPECT_TRUE(c.get());
  std::lock_guard lk(mu);
  // The third decode ran as well, yet there were never more than two at a time.
  EXPECT_EQ(peak, 2);
}

}  // namespace
}  // namespace lumen

// The libavcodec H.265 decoder behind hevcBackend. Each access unit goes in
// as one Annex B packet whose timestamp is the caller's tag; the frames come
// back in output order with the tag as their timestamp. Cropping is left to
// the program (the frame keeps its coded size and reports the conformance
// window), so the scalers can honour the window themselves.
#include <algorithm>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "media/hevc_decoder.h"
#include "media/picture_ops.h"

namespace lumen {

namespace {

std::string avErrText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

hevcPicturePtr pictureFromFrame(AVFrame* f) {
  auto* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (!desc) return nullptr;
  AVFrame* keep = av_frame_clone(f);
  if (!keep) return nullptr;
  auto pic = std::make_shared<hevcPicture>();
  pic->owner = std::shared_ptr<AVFrame>(keep, [](AVFrame* p) { av_frame_free(&p); });
  pic->codedWidth = keep->width;
  pic->codedHeight = keep->height;
  // The decoder has checked the window against the coded size.
  pic->cropX = static_cast<int>(keep->crop_left);
  pic->cropY = static_cast<int>(keep->crop_top);
  pic->cropW = keep->width - static_cast<int>(keep->crop_left + keep->crop_right);
  pic->cropH = keep->height - static_cast<int>(keep->crop_top + keep->crop_bottom);
  if (desc->nb_components < 3) {
    pic->chromaFormat = 0;
  } else if (desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1) {
    pic->chromaFormat = 1;
  } else if (desc->log2_chroma_w == 1) {
    pic->chromaFormat = 2;
  } else {
    pic->chromaFormat = 3;
  }
  pic->lumaBits = desc->comp[0].depth;
  pic->chromaBits = desc->nb_components >= 3 ? desc->comp[1].depth : desc->comp[0].depth;
  for (int i = 0; i < 3; i++) pic->planes[i] = keep->data[i];
  pic->lumaStride = keep->linesize[0];
  pic->chromaStride = keep->linesize[1];
  pic->irap = keep->key_frame != 0;
  pic->tag = keep->pts == AV_NOPTS_VALUE ? 0 : static_cast<uint64_t>(keep->pts);
  if (keep->color_range == AVCOL_RANGE_JPEG || keep->format == AV_PIX_FMT_YUVJ420P) {
    pic->range = colorRange::full;
  } else if (keep->color_range == AVCOL_RANGE_MPEG) {
    pic->range = colorRange::limited;
  }
  return pic;
}

class avHevcBackend : public hevcBackend {
 public:
  explicit avHevcBackend(int threads) {
    // Damaged input is an ordinary event here; the library's own console
    // messages would only repeat the errors the program already reports.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) return;
    ctx_ = avcodec_alloc_context3(codec);
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!ctx_ || !pkt_ || !frame_) return;
    ctx_->thread_count = threads < 1 ? (threads == 0 ? 0 : 1) : threads;
    ctx_->apply_cropping = 0;
    // A few bytes of parameter sets can declare a picture of gigabytes;
    // nothing larger than the largest picture the program converts is ever
    // allocated.
    ctx_->max_pixels = kMaxPicturePixels;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return;
    open_ = true;
  }
  ~avHevcBackend() override {
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
  }

  Result<std::vector<hevcPicturePtr>> decode(const std::vector<hevcNal>& units, uint64_t tag) override {
    if (!open_) return fail(newError("hevc: the decoder could not be opened"));
    size_t total = 0;
    for (auto& u : units) total += 4 + u.unit.size();
    if (total == 0 || total > static_cast<size_t>(INT32_MAX)) return fail(newError("hevc: bad access unit"));
    if (av_new_packet(pkt_, static_cast<int>(total)) < 0) return fail(newError("hevc: out of memory"));
    uint8_t* p = pkt_->data;
    for (auto& u : units) {
      static constexpr uint8_t startCode[4] = {0, 0, 0, 1};
      std::memcpy(p, startCode, 4);
      std::memcpy(p + 4, u.unit.data(), u.unit.size());
      p += 4 + u.unit.size();
    }
    pkt_->pts = static_cast<int64_t>(tag);
    std::vector<hevcPicturePtr> out;
    int err = avcodec_send_packet(ctx_, pkt_);
    while (err == AVERROR(EAGAIN)) {
      // The decoder holds finished pictures: take them, then resend.
      drain(out);
      err = avcodec_send_packet(ctx_, pkt_);
    }
    av_packet_unref(pkt_);
    drain(out);
    if (err < 0) return fail(newError("hevc: " + avErrText(err)));
    return out;
  }

  std::vector<hevcPicturePtr> flush() override {
    std::vector<hevcPicturePtr> out;
    if (!open_) return out;
    if (!flushed_) {
      avcodec_send_packet(ctx_, nullptr);
      flushed_ = true;
    }
    drain(out);
    return out;
  }

 private:
  void drain(std::vector<hevcPicturePtr>& out) {
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      if (auto pic = pictureFromFrame(frame_)) out.push_back(std::move(pic));
      av_frame_unref(frame_);
    }
  }

  AVCodecContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool open_ = false;
  bool flushed_ = false;
};

}  // namespace

std::unique_ptr<hevcBackend> newAVCodecHevcBackend(int threads) { return std::make_unique<avHevcBackend>(threads); }

}  // namespace lumen

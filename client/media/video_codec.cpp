/*
 * Turns pictures into compressed frames and frames into numbered chunks, and reverses both steps
 * on the receiving side. A sender passes each picture through VideoCompressor::compress and the
 * bytes through chunkFrame; a receiver feeds chunks to FrameAssembler::add and hands each whole
 * frame to VideoDecompressor::decompress, with RateMeter counting the pictures shown. The
 * compressor's settings block and output format are what the other side's decompressor is opened
 * with, so they exist only after a successful open. Both codec classes keep state from frame to
 * frame, and frames must therefore go through them in order.
 */
#include "client/media/video_codec.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace mirelo::client {

namespace {

// The byte helpers write the low byte first whatever the machine's own order: 0x1234 becomes 34
// 12.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v));
  put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
// Each byte is widened to unsigned before its shift, because a plain int shifted by 24 could run
// into the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

constexpr std::uint32_t kDiv3 = fourcc('D', 'I', 'V', '3');

// A damaged frame from the network is normal here; the codec's complaints about it are not news.
void quietCodecLog() {
  // The initialiser of a local static runs once, even if two threads open codecs together. The log
  // level is process-wide, so it applies to every other use of libavcodec in the program too.
  static const bool once = [] {
    av_log_set_level(AV_LOG_FATAL);
    return true;
  }();
  (void)once;
}
// The largest picture a peer's format may ask for: a camera frame is 160 × 120; anything far
// beyond is a broken record and must not make us allocate for it.
constexpr int kMaxPeerSide = 1024;

// Lowers the letters byte by byte and leaves digits alone: "DIV3" has 'D' (0x44) turned into 'd'
// (0x64), keeps '3', and so matches "div3".
bool knownHandler(std::uint32_t h) {
  // Case-insensitive "div3" / "div4".
  std::uint32_t lower = 0;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((h >> (8 * i)) & 0xFF);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    lower |= std::uint32_t(std::uint8_t(c)) << (8 * i);
  }
  return lower == fourcc('d', 'i', 'v', '3') || lower == fourcc('d', 'i', 'v', '4');
}

}  // namespace

std::array<std::uint8_t, 44> bitmapInfo(int width, int height, int bitCount, std::uint32_t compression,
                                        std::uint32_t sizeImage) {
  // The array starts zeroed, so the header fields not written below and the colour entry after
  // byte 40 stay zero.
  std::array<std::uint8_t, 44> b{};
  put32(&b[0], 40);
  put32(&b[4], static_cast<std::uint32_t>(width));
  put32(&b[8], static_cast<std::uint32_t>(height));
  put16(&b[12], 1);
  put16(&b[14], static_cast<std::uint16_t>(bitCount));
  put32(&b[16], compression);
  put32(&b[20], sizeImage);
  return b;
}

// Reads just the fields the decompressor needs and checks none of them. Width and height come back
// signed and may be negative, so the caller has to test their range.
BitmapInfo readBitmapInfo(std::span<const std::uint8_t, 44> b) {
  BitmapInfo i;
  i.width = static_cast<std::int32_t>(get32(&b[4]));
  i.height = static_cast<std::int32_t>(get32(&b[8]));
  i.bitCount = b[14] | b[15] << 8;
  i.compression = get32(&b[16]);
  return i;
}

// Looks the codecs up without opening them, so an open() can still fail after this returned true.
bool videoCodecAvailable() {
  return avcodec_find_encoder(AV_CODEC_ID_MSMPEG4V3) && avcodec_find_decoder(AV_CODEC_ID_MSMPEG4V3);
}

// ---- compressor ----

struct VideoCompressor::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  std::int64_t pts = 0;
  // Also runs for a half-built Impl when open() gives up early. The libav free functions accept
  // members that are still null.
  ~Impl() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

// The constructor and destructor are defined here rather than in the header because unique_ptr
// needs the complete Impl to delete it.
VideoCompressor::VideoCompressor() = default;
VideoCompressor::~VideoCompressor() = default;
bool VideoCompressor::isOpen() const { return d_ != nullptr; }
void VideoCompressor::close() { d_.reset(); }

// Starts a new sequence: the old codec context goes first, timestamps begin at 0 again and the
// first frame has no predecessor to build on. When it fails, the settings block holds no more than
// its size and valid fields.
bool VideoCompressor::open() {
  close();
  quietCodecLog();
  settings_.fill(0);
  put32(&settings_[0], 64);
  put32(&settings_[4], 1);  // valid
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MSMPEG4V3);
  if (!codec) return false;
  // Everything is built in a local object and moved to d_ as the last step. An early return frees
  // what was made so far and leaves isOpen() false.
  auto d = std::make_unique<Impl>();
  d->ctx = avcodec_alloc_context3(codec);
  d->frame = av_frame_alloc();
  d->packet = av_packet_alloc();
  if (!d->ctx || !d->frame || !d->packet) return false;
  d->ctx->width = kFrameWidth;
  d->ctx->height = kFrameHeight;
  d->ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  d->ctx->time_base = AVRational{1, 8};
  d->ctx->framerate = AVRational{8, 1};
  d->ctx->gop_size = 15;  // a key frame every 15 frames
  // B-frames would make the encoder hold pictures back until later ones arrive. Without them a
  // frame's packet can be fetched right after the frame is sent.
  d->ctx->max_b_frames = 0;
  // Selects a fixed quantiser instead of a target bit rate. libavcodec wants it in lambda units,
  // so quantiser 5 becomes 5 × FF_QP2LAMBDA. It is read here, and a later setQuantiser takes
  // effect at the next open().
  d->ctx->flags |= AV_CODEC_FLAG_QSCALE;
  d->ctx->global_quality = FF_QP2LAMBDA * quantiser_;
  d->ctx->thread_count = 1;
  if (avcodec_open2(d->ctx, codec, nullptr) < 0) return false;
  d->frame->format = AV_PIX_FMT_YUV420P;
  d->frame->width = kFrameWidth;
  d->frame->height = kFrameHeight;
  if (av_frame_get_buffer(d->frame, 0) < 0) return false;
  d->sws = sws_getContext(kFrameWidth, kFrameHeight, AV_PIX_FMT_RGB24, kFrameWidth, kFrameHeight, AV_PIX_FMT_YUV420P,
                          SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!d->sws) return false;
  std::memcpy(&settings_[8], "\x01\0\0\0", 4);  // the compressor's handle: non-zero while open
  put32(&settings_[12], fourcc('v', 'i', 'd', 'c'));
  put32(&settings_[16], fourcc('d', 'i', 'v', '3'));
  put32(&settings_[40], 15);     // key frame every
  put32(&settings_[44], 780);    // data rate
  put32(&settings_[48], 10000);  // quality
  // Three bytes for each pixel, 160 × 120 × 3 = 57600, the size of the uncompressed picture.
  const std::uint32_t maxSize = kFrameWidth * kFrameHeight * 3;
  format_ = bitmapInfo(kFrameWidth, kFrameHeight, 24, kDiv3, maxSize);
  d_ = std::move(d);
  return true;
}

std::vector<std::uint8_t> VideoCompressor::compress(const QImage& input, bool& key) {
  key = false;
  if (!d_ || input.isNull()) return {};
  QImage rgb = input.convertToFormat(QImage::Format_RGB888);
  if (rgb.width() != kFrameWidth || rgb.height() != kFrameHeight)
    rgb = rgb.scaled(kFrameWidth, kFrameHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // The encoder may still hold a reference to the previous picture's buffer. This gives the frame
  // a buffer of its own in that case, so that writing the new picture does not alter the old one.
  if (av_frame_make_writable(d_->frame) < 0) return {};
  const std::uint8_t* src[1] = {rgb.constBits()};
  const int srcStride[1] = {static_cast<int>(rgb.bytesPerLine())};
  sws_scale(d_->sws, src, srcStride, 0, kFrameHeight, d_->frame->data, d_->frame->linesize);
  // Timestamps count frames in units of the 1/8 second time base, so frame 16 stands at two
  // seconds. They must keep rising for the encoder.
  d_->frame->pts = d_->pts++;
  d_->frame->quality = d_->ctx->global_quality;
  // No forced type, which leaves the choice of key frames to the encoder and its gop_size.
  d_->frame->pict_type = AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(d_->ctx, d_->frame) < 0) return {};
  std::vector<std::uint8_t> out;
  // Drains the encoder until it has nothing more to give; the negative result that ends the loop
  // is the normal way out.
  while (true) {
    const int r = avcodec_receive_packet(d_->ctx, d_->packet);
    if (r < 0) break;
    out.assign(d_->packet->data, d_->packet->data + d_->packet->size);
    key = (d_->packet->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(d_->packet);
  }
  return out;
}

// ---- decompressor ----

struct VideoDecompressor::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  int swsW = 0, swsH = 0, swsFmt = -1;
  ~Impl() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }
};

VideoDecompressor::VideoDecompressor() = default;
VideoDecompressor::~VideoDecompressor() = default;
bool VideoDecompressor::isOpen() const { return d_ != nullptr; }
void VideoDecompressor::close() { d_.reset(); }

bool VideoDecompressor::open(std::span<const std::uint8_t, 64> settings, std::span<const std::uint8_t, 44> peerFormat) {
  close();
  quietCodecLog();
  if (get32(&settings[12]) != fourcc('v', 'i', 'd', 'c') || !knownHandler(get32(&settings[16]))) return false;
  const BitmapInfo f = readBitmapInfo(peerFormat);
  // A bitmap header may carry a negative height to say that its rows run from the top, so -120
  // counts as 120 here. A negative width fails the lower bound below.
  const int w = f.width, h = std::abs(f.height);
  if (w < 16 || h < 16 || w > kMaxPeerSide || h > kMaxPeerSide) return false;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MSMPEG4V3);
  if (!codec) return false;
  auto d = std::make_unique<Impl>();
  d->ctx = avcodec_alloc_context3(codec);
  d->frame = av_frame_alloc();
  d->packet = av_packet_alloc();
  if (!d->ctx || !d->frame || !d->packet) return false;
  d->ctx->width = w;
  d->ctx->height = h;
  d->ctx->thread_count = 1;
  if (avcodec_open2(d->ctx, codec, nullptr) < 0) return false;
  d_ = std::move(d);
  return true;
}

QImage VideoDecompressor::decompress(std::span<const std::uint8_t> bytes) {
  if (!d_ || bytes.empty()) return {};
  // The bytes are copied into a packet of libavcodec's own because decoders may read a little past
  // the end, and av_new_packet allocates the zeroed padding for that.
  if (av_new_packet(d_->packet, static_cast<int>(bytes.size())) < 0) return {};
  std::memcpy(d_->packet->data, bytes.data(), bytes.size());
  const int sent = avcodec_send_packet(d_->ctx, d_->packet);
  av_packet_unref(d_->packet);
  if (sent < 0) return {};
  QImage picture;
  while (avcodec_receive_frame(d_->ctx, d_->frame) >= 0) {
    const int w = d_->frame->width, h = d_->frame->height;
    // The size is checked again on the decoded frame, since this is the size the picture is
    // allocated with.
    if (w <= 0 || h <= 0 || w > kMaxPeerSide || h > kMaxPeerSide) continue;
    // The converter fits one size and pixel format. It is kept between frames and rebuilt when
    // either changes.
    if (!d_->sws || d_->swsW != w || d_->swsH != h || d_->swsFmt != d_->frame->format) {
      sws_freeContext(d_->sws);
      d_->sws = sws_getContext(w, h, static_cast<AVPixelFormat>(d_->frame->format), w, h, AV_PIX_FMT_RGB24,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
      d_->swsW = w;
      d_->swsH = h;
      d_->swsFmt = d_->frame->format;
      if (!d_->sws) continue;
    }
    QImage img(w, h, QImage::Format_RGB888);
    std::uint8_t* dst[1] = {img.bits()};
    const int dstStride[1] = {static_cast<int>(img.bytesPerLine())};
    sws_scale(d_->sws, d_->frame->data, d_->frame->linesize, 0, h, dst, dstStride);
    // If one packet yields several pictures, the last one wins.
    picture = std::move(img);
    av_frame_unref(d_->frame);
  }
  return picture;
}

// ---- chunks ----

std::vector<TVideoData> chunkFrame(std::span<const std::uint8_t> frame, std::int32_t targetId, std::int32_t senderId,
                                   std::int32_t frameNumber, bool key) {
  std::vector<TVideoData> chunks;
  if (frame.empty() || frame.size() >= kAssemblyBuffer) return chunks;
  // Rounds up: 1000 bytes give 1000 / 460 = 2 and a remainder of 80, hence 3 chunks of 460, 460
  // and 80 bytes.
  const std::size_t n = frame.size() / TVideoData::kChunk + (frame.size() % TVideoData::kChunk ? 1 : 0);
  chunks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    TVideoData c;
    c.TargetID = targetId;
    c.SenderID = senderId;
    c.ChunkCount = static_cast<std::int32_t>(n);
    // Chunk numbers start at 1. The assembler takes number 1 as the start of a frame and works out
    // every other chunk's offset from its number.
    c.ChunkIndex = static_cast<std::int32_t>(i + 1);
    const std::size_t off = i * TVideoData::kChunk;
    const std::size_t len = std::min(TVideoData::kChunk, frame.size() - off);
    c.ChunkSize = static_cast<std::int32_t>(len);
    std::memcpy(c.Data.data(), frame.data() + off, len);
    c.KeyFrame = key;
    c.FrameNumber = frameNumber;
    c.FrameSize = static_cast<std::int32_t>(frame.size());
    chunks.push_back(c);
  }
  return chunks;
}

// The frame number -1 matches no frame of a sender that counts from 0, so late chunks are refused
// until a first chunk arrives. The dropped count is kept.
void FrameAssembler::clear() {
  keyFrame_ = false;
  frameNumber_ = -1;
  size_ = 0;
  collected_ = 0;
}

std::optional<std::vector<std::uint8_t>> FrameAssembler::add(const TVideoData& c) {
  // A first chunk abandons whatever was being assembled, so a frame with a lost chunk ends here
  // without any timeout.
  if (c.ChunkIndex == 1) {
    keyFrame_ = c.KeyFrame;
    frameNumber_ = c.FrameNumber;
    size_ = c.FrameSize;
    collected_ = 0;
  }
  // The chunk length comes from the peer: it must lie within the chunk, and the whole must fit
  // the buffer.
  const bool sane = c.ChunkSize >= 1 && c.ChunkSize <= static_cast<std::int32_t>(TVideoData::kChunk);
  // A chunk must start exactly where the collected bytes end. Chunk 2 needs 460 bytes collected
  // and chunk 3 needs 920; if chunk 2 is lost, chunk 3 finds 460 and is dropped. A repeated chunk
  // 2 finds 920 and is dropped without harming the frame.
  if (!sane || c.FrameNumber != frameNumber_ || std::int64_t(c.ChunkIndex - 1) * 460 != collected_ ||
      std::int64_t(collected_) + c.ChunkSize > static_cast<std::int64_t>(kAssemblyBuffer)) {
    ++dropped_;
    return std::nullopt;
  }
  std::memcpy(data_.data() + collected_, c.Data.data(), static_cast<std::size_t>(c.ChunkSize));
  collected_ += c.ChunkSize;
  if (c.ChunkIndex != c.ChunkCount) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> whole;
  // The frame is complete only when every byte the header announced arrived.
  if (size_ >= 1 && size_ < static_cast<std::int32_t>(kAssemblyBuffer) && collected_ == size_)
    whole.emplace(data_.begin(), data_.begin() + collected_);
  // Runs after the bytes were copied out, and also when the sizes disagreed, in which case the
  // frame is discarded and the result is empty.
  clear();
  return whole;
}

// Must come before the first frameShown. The start time is initially 0, and the first interval
// would otherwise span the clock's whole value.
void RateMeter::restart(std::int64_t nowMs) {
  bytes_ = frames_ = 0;
  start_ = nowMs;
}

// The elapsed time must not be zero. With 8 frames, 3680 bytes and 1100 ms, 8000 / 1100 gives 7
// and 3680000 / 1100 gives 3345, which is 3 when divided by 1024: "7FPS，3K/S".
QString RateMeter::label(std::int64_t frames, std::int64_t bytes, std::int64_t elapsedMs) {
  const std::int64_t fps = frames * 1000 / elapsedMs;
  const std::int64_t rate = bytes * 1000 / elapsedMs;
  // Rates up to 1024 show as 1K, since the whole-number division would give 0 for the small ones.
  const QString rateText = rate <= 1024 ? QStringLiteral("1K/S") : QString::number(rate / 1024) + QStringLiteral("K/S");
  return QString::number(fps) + QStringLiteral("FPS，") + rateText;
}

std::optional<QString> RateMeter::frameShown(std::int64_t nowMs) {
  bytes_ += 460;
  frames_ += 1;
  const std::int64_t elapsed = nowMs - start_;
  // An interval of exactly 1000 ms continues. It can end only when a frame is shown, so no new
  // label comes while the picture stands still.
  if (elapsed <= 1000) return std::nullopt;
  QString text = label(frames_, bytes_, elapsed);
  restart(nowMs);
  return text;
}

}  // namespace mirelo::client

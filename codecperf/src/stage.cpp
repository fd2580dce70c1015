/*
 * Counts pipeline events and turns each count into a per-second rate over a steady-clock window
 * (st_numb). WriteFiles owns one output file and keeps the first open or write error so that Fault
 * can report it. OwedPicturesOf, MakePassEnd, IsPassEnd and Decoder_b::CountPacket together track
 * how many pictures a decoder owes for the packets it has been handed. A pass end is an empty
 * AVPacket whose opaque field points at a tag local to this file. That lets CountPacket restart
 * the owed count between passes without treating the marker as real input.
 */
#include "codecperf/stage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
}

// ---- st_numb ----

int64_t st_numb::NowNs() {
  // The steady clock's epoch is arbitrary, so only differences between two NowNs calls mean
  // anything; wall-clock changes do not move them.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Starting the window at construction gives a rate measured from creation if it is read before any
// Add.
st_numb::st_numb() : start(NowNs()) {}

void st_numb::Add() {
  // The first Add restarts the window, so the rate runs from the first event, not from
  // construction or Reset.
  if (count.load() == 0) start.store(NowNs(), std::memory_order_relaxed);
  count.fetch_add(1);
}

void st_numb::Stop() {
  // The stop time is stored before the sequentially consistent flag is raised, so a reader that
  // sees stopped set also sees this time.
  stop.store(NowNs(), std::memory_order_relaxed);
  stopped.store(1);
}

void st_numb::Reset() {
  // Count is cleared first so the next Add restarts the window; clearing stopped makes presecondnb
  // measure against now again.
  count.store(0);
  start.store(NowNs(), std::memory_order_relaxed);
  stopped.store(0);
  stop.store(0, std::memory_order_relaxed);
}

int64_t st_numb::presecondnb() const {
  // Once Stop has run, the rate is frozen at the stop time instead of falling as time passes.
  int64_t end = stopped.load() ? stop.load(std::memory_order_relaxed) : NowNs();
  double elapsed_ms = static_cast<double>(end - start.load(std::memory_order_relaxed)) / 1000000.0;
  // A zero or negative span returns 0 rather than dividing by it.
  if (elapsed_ms <= 0) return 0;
  // Events per second, rounded: 300 events over 10000 ms give 300 * 1000 / 10000 = 30.
  return static_cast<int64_t>(std::llround(static_cast<double>(count.load()) * 1000.0 / elapsed_ms));
}

// ---- images and packets ----

QVImage::QVImage()
    : index(0),
      is_runtime(0),
      addr(nullptr),
      len(0),
      format(0),
      width(0),
      height(0),
      data{},
      line_size{},
      stride{},
      mem_type(0) {}

// Unlike the default constructor, this one leaves addr out of its initializer list.
QVImage::QVImage(KeepAddr)
    : index(0), is_runtime(0), len(0), format(0), width(0), height(0), data{}, line_size{}, stride{}, mem_type(0) {}

QVImage::~QVImage() = default;
uint8_t* QVImage::Addr() { return nullptr; }
uint32_t QVImage::Len() { return 0; }

// Returns an image with a null address, zero length and zero sizes.
std::shared_ptr<QVImage> MakeEndImage() { return std::shared_ptr<QVImage>(new QVImage()); }

QvPacket::QvPacket() : tag(0) {}
QvPacket::~QvPacket() = default;

// ---- encoder base ----

int Encoder_b::InitFilters(int, int, int, float, int) { return 0; }
void Encoder_b::SetHwCtx(AVBufferRef*) {}

// ---- output files ----

WriteFiles::WriteFiles(std::string file_name) : name(std::move(file_name)) {
  // "w+b" creates the file or truncates it to empty, opened for binary reading and writing.
  fp = std::fopen(name.c_str(), "w+b");
  // EIO is kept when errno is zero, so a failed open always leaves a nonzero open_error_.
  if (!fp) open_error_ = errno ? errno : EIO;
}

WriteFiles::~WriteFiles() {
  if (fp) std::fclose(fp);
}

bool WriteFiles::Write(const void* bytes, size_t n) {
  if (!fp) return false;
  // Zero bytes succeed before the null check, so Write(nullptr, 0) returns true.
  if (n == 0) return true;
  if (!bytes) return false;
  // A short fwrite keeps the error and reports false.
  if (std::fwrite(bytes, 1, n, fp) == n) return true;
  KeepWriteError();
  return false;
}

void WriteFiles::KeepWriteError() {
  int none = 0;
  // Exchanging from 0 keeps only the first error; later failures never overwrite it.
  write_error_.compare_exchange_strong(none, errno ? errno : EIO);
}

// An open error takes precedence; an empty string means the file has no fault.
std::string WriteFiles::Fault() {
  if (open_error_) return std::string("could not be opened (") + std::strerror(open_error_) + ")";
  // Flushing first surfaces errors in data still buffered, which an earlier fwrite could not
  // report.
  if (fp && std::fflush(fp) != 0) KeepWriteError();
  if (const int e = write_error_.load())
    return std::string("could not be written to its end (") + std::strerror(e) + ")";
  return "";
}

void WriteFiles::Discard() {
  if (!fp) return;
  std::fclose(fp);
  // Nulling fp keeps the destructor from closing the file a second time.
  fp = nullptr;
  // The file is removed only if it was open; after a failed open, nothing is deleted.
  std::remove(name.c_str());
}

// ---- runtime-path helpers ----

std::shared_ptr<QVImage> ConvertScaling(std::shared_ptr<QVImage>, ImgHWCF) { return {}; }
std::shared_ptr<QVImage> TransData(const uint8_t*, int, int, int, uint32_t) { return {}; }
std::shared_ptr<QVImage> TransDataH2D(const uint8_t*, int, int, int, uint32_t) { return {}; }

namespace ODUNA_AI_CODEC {
devs g_r40dev;
}

// ---- pictures due from the packets handed in ----

avshared::OwedPictures OwedPicturesOf(const std::string& name, const AVCodecParameters* par) {
  const AVCodecID id = par ? par->codec_id : AV_CODEC_ID_NONE;
  // Matches on the parameters' codec id or on the name's prefix: a null par with name "hevc_qvvid"
  // gives kHevc. H264 is tested first.
  auto is = [&](AVCodecID want, const char* prefix) { return id == want || name.rfind(prefix, 0) == 0; };
  const avshared::StreamCodec codec = is(AV_CODEC_ID_H264, "h264")   ? avshared::StreamCodec::kH264
                                      : is(AV_CODEC_ID_HEVC, "hevc") ? avshared::StreamCodec::kHevc
                                      : is(AV_CODEC_ID_AV1, "av1")   ? avshared::StreamCodec::kAv1
                                                                     : avshared::StreamCodec::kOther;
  // Extradata is passed only when it is present and non-empty; otherwise a null pointer and length
  // 0.
  const bool record = par && par->extradata && par->extradata_size > 0;
  return avshared::OwedPictures(codec, record ? par->extradata : nullptr,
                                record ? static_cast<size_t>(par->extradata_size) : 0);
}

namespace {
// What the end of a pass carries, to tell it from the end of the input.
const char kPassEndTag[] = "end of a pass";
}  // namespace

std::shared_ptr<AVPacket> MakePassEnd() {
  // The packet carries no data, which IsPassEnd requires; allocation failure throws instead of
  // returning null.
  AVPacket* p = av_packet_alloc();
  if (!p) throw std::bad_alloc();
  p->opaque = const_cast<char*>(kPassEndTag);
  // The deleter frees the packet with av_packet_free.
  return std::shared_ptr<AVPacket>(p, [](AVPacket* q) { av_packet_free(&q); });
}

// The tag is compared by address, not by content, so only packets made by MakePassEnd match, and
// never one that carries data.
bool IsPassEnd(const AVPacket* packet) { return packet && !packet->data && packet->opaque == kPassEndTag; }

void Decoder_b::CountPacket(const AVPacket& packet) {
  if (IsPassEnd(&packet)) {
    // A pass end restarts the owed-picture state and counts neither a packet nor pictures.
    owed.restart();
    return;
  }
  // Empty or zero-size packets change no counters.
  if (!packet.data || packet.size <= 0) return;
  packets_in.fetch_add(1);
  // The discard flag lets owed() count the packet's bytes without necessarily owing a picture for
  // them.
  pictures_due.fetch_add(
      owed.owed(packet.data, static_cast<size_t>(std::max(packet.size, 0)), (packet.flags & AV_PKT_FLAG_DISCARD) != 0));
}

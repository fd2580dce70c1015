// PacketCheck: reads the syntax of the packets an AV1 or HEVC encoder gives.
//
// SVT-AV1 whose own allocation failed on one of its threads can write a frame
// whose tile data is missing, and libx265 one whose parameter sets or whose
// slice are missing, and neither says anything: the packet comes out, the
// stream cannot be decoded from there on. An HEVC packet (one picture of
// libx265) must hold a slice, after a VPS, an SPS and a PPS. Each packet of an AV1 or HEVC encoder is read
// through FFmpeg's syntax reader of its codec (the av1_metadata and
// hevc_metadata bitstream filters, which change nothing here): their headers
// and the parameter sets they refer to. One it cannot read is damaged.
// Packets of other codecs are not looked at.
#ifndef AVSHARED_PACKET_CHECK_H
#define AVSHARED_PACKET_CHECK_H

#ifndef AVSHARED_API
#define AVSHARED_API __attribute__((visibility("default")))
#endif

struct AVBSFContext;
struct AVCodecContext;
struct AVPacket;

namespace avshared {

class AVSHARED_API PacketCheck {
 public:
  PacketCheck() noexcept = default;
  PacketCheck(const PacketCheck&) = delete;
  PacketCheck& operator=(const PacketCheck&) = delete;
  ~PacketCheck();

  // For the packets of the opened encoder `ctx`: 0, or AVERROR(ENOMEM).
  int open(const AVCodecContext* ctx) noexcept;
  // 0: the packet reads whole (or is not checked); AVERROR_INVALIDDATA: it is
  // damaged, and so are the packets after it (the check stops); AVERROR(ENOMEM):
  // it could not be read for want of memory.
  int check(const AVPacket* pkt) noexcept;

 private:
  AVBSFContext* bsf_ = nullptr;
  AVPacket* out_ = nullptr;
  bool hevc_ = false;  // each packet holds a picture: a slice (a VCL NAL unit)
  unsigned sets_ = 0;  // the HEVC parameter sets seen (bits 0 to 2: VPS, SPS, PPS)
  bool damaged_ = false;
};

}  // namespace avshared

#endif  // AVSHARED_PACKET_CHECK_H

#include "testkit/streams.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <set>

#include "testkit/media.h"
#include "testkit/tables.h"

namespace testkit {

namespace {

const Expect kNo{};
const Expect kValid{Ends::kValid};
const Expect kUnseen{Ends::kUnseen};
Expect valid_saying(std::vector<std::string> lines) { return {Ends::kValid, std::move(lines)}; }
Expect damaged(std::vector<std::string> lines = {}, bool all_written = false) {
  return {Ends::kDamaged, std::move(lines), all_written};
}
// vidrig's line for a decode error the engine reported.
const char kEngineError[] = "vpu decode report error! err_code:";
const char kEngine10005[] = "vpu decode report error! err_code:10005";

// Rows on both of codecmill's back ends alike (and vidrig's column).
StreamCase both(const char* clip, const char* what, int loops, const Expect& e, const Expect& vidrig = kNo) {
  return {clip, what, loops, e, e, vidrig};
}
StreamCase both_lines(const char* clip, const char* what, int loops, const char* line, const Expect& vidrig = kNo) {
  return both(clip, what, loops, damaged({line}), vidrig);
}
StreamCase named(StreamCase c, int fewer, EngineCount count) {
  c.named = true;
  c.fewer = fewer;
  c.engine_count = count;
  return c;
}

std::vector<StreamCase> make_table() {
  const Expect vd_damaged = damaged();
  const char kCorrupt[] = "flagged corrupt by its reader";
  const char kPremature[] = "File ended prematurely";
  const char kDamagedPicture[] = "came out damaged";
  return {
      // The shapes (sh_*): starts, containers and depths.
      both("sh_idr.mp4", "IDR, MP4", 1, kValid),
      both("sh_idr.mov", "IDR, MOV", 1, kValid),
      both("sh_idr_frag.mp4", "IDR, fragmented MP4", 1, kValid),
      both("sh_idr.mkv", "IDR, MKV", 1, kValid),
      both("sh_vfr.mkv", "variable rate (a gap in the times), MKV", 1, kValid),
      both("sh_idr.ts", "IDR, MPEG-TS", 1, kValid),
      both("sh_idr.h264", "IDR, raw H.264", 1, kValid, kValid),
      both("sh_idr_trim.mp4", "edit list past an IDR picture", 1, kValid),
      both("sh_og.h264", "open-GOP I picture, raw", 1, kValid, kValid),
      both("sh_og.mkv", "open-GOP I picture, MKV", 1, kValid),
      both("sh_og.ts", "open-GOP I picture, MPEG-TS", 1, kValid),
      both("sh_og_trim.mp4", "open-GOP trim, MP4 edit list", 1, kValid),
      both("sh_ogx.mkv", "open-GOP I picture, parameter sets in the record alone, MKV", 1, kValid),
      both("sh_ogx_trim.mov", "open-GOP trim, parameter sets in the record alone, MOV", 1, kValid),
      both("sh_ir.h264", "recovery point, raw", 1, kValid, kValid),
      both("sh_ir.mkv", "recovery point, MKV", 1, kValid),
      both("sh_ir_trim.mp4", "recovery point trim, MP4 edit list", 1, kValid),
      both("sh_cra.hevc", "CRA with picture hashes, raw", 1, kValid, kValid),
      both("sh_cra.mkv", "CRA, MKV", 1, kValid),
      both("sh_cra.ts", "CRA, MPEG-TS", 1, kValid),
      both("sh_cra_trim.mp4", "CRA trim, MP4 edit list", 1, kValid),
      both("sh_hevc.hevc", "HEVC IDR, raw", 1, kValid, kValid),
      both("sh_av1.ivf", "AV1, IVF", 1, kValid, kValid),
      both("sh_av1.webm", "AV1, WebM", 1, kValid),
      both("sh_av1.mkv", "AV1, MKV", 1, kValid),
      both("sh_av1.mp4", "AV1, MP4", 1, kValid),
      both("sh_cra10.mkv", "10-bit CRA, MKV", 1, kValid),
      both("sh_idr10.mp4", "10-bit H.264, MP4", 1, kValid),
      both("sh_av1_10.webm", "10-bit AV1, WebM", 1, kValid),
      // Each start looped: every pass a stream of its own.
      both("sh_idr.mp4", "IDR, two passes", 2, kValid),
      both("sh_idr.h264", "IDR raw, two passes", 2, kValid),
      both("sh_idr.ts", "IDR MPEG-TS, two passes", 2, kValid),
      both("sh_idr_frag.mp4", "IDR fragmented MP4, two passes", 2, kValid),
      both("sh_idr_trim.mp4", "edit list, two passes", 2, kValid),
      both("sh_og.h264", "open-GOP raw, two passes", 2, kValid),
      both("sh_og.mkv", "open-GOP MKV, two passes", 2, kValid),
      both("sh_og_trim.mp4", "open-GOP trim, two passes", 2, kValid),
      both("sh_ogx.mkv", "open-GOP, record alone, two passes", 2, kValid),
      both("sh_ir.h264", "recovery point raw, two passes", 2, kValid),
      both("sh_ir_trim.mp4", "recovery point trim, two passes", 2, kValid),
      both("sh_cra.hevc", "CRA raw, two passes", 2, kValid),
      both("sh_cra.mkv", "CRA MKV, two passes", 2, kValid),
      both("sh_cra_trim.mp4", "CRA trim, two passes", 2, kValid),
      both("sh_cra10.mkv", "10-bit CRA, two passes", 2, kValid),
      both("sh_av1.webm", "AV1 WebM, two passes", 2, kValid),
      both("sh_idr10.mp4", "10-bit H.264, two passes", 2, kValid),
      both("sh_idr.mov", "IDR MOV, two passes", 2, kValid),
      both("sh_idr.mkv", "IDR MKV, two passes", 2, kValid),
      both("sh_vfr.mkv", "variable rate MKV, two passes", 2, kValid),
      both("sh_og.ts", "open-GOP MPEG-TS (its I picture without a decoding time), two passes", 2, kValid),
      both("sh_cra.ts", "CRA MPEG-TS, two passes", 2, kValid),
      both("sh_ir.mkv", "recovery point MKV, two passes", 2, kValid),
      both("sh_ogx_trim.mov", "open-GOP trim MOV, record alone, two passes", 2, kValid),
      both("sh_hevc.hevc", "HEVC IDR raw, two passes", 2, kValid),
      both("sh_av1.ivf", "AV1 IVF, two passes", 2, kValid),
      both("sh_av1.mp4", "AV1 MP4, two passes", 2, kValid),
      both("sh_av1_10.webm", "10-bit AV1 WebM, two passes", 2, kValid),
      // The shapes' damage.
      both_lines("sh_idr_fast_cut.mp4", "MP4 cut short", 1, kCorrupt),
      both_lines("sh_idr_fast_cut.mov", "MOV cut short", 1, kCorrupt),
      both_lines("sh_idr_frag_cut.mp4", "fragmented MP4 cut short", 1, kCorrupt),
      both_lines("sh_idr_cut.mkv", "MKV cut short", 1, kPremature),
      both_lines("sh_av1_cut.webm", "WebM cut short", 1, kPremature),
      both_lines("sh_idr_cut.ts", "MPEG-TS cut short", 1, kDamagedPicture),
      both_lines("sh_idr_cut.h264", "raw H.264 cut short", 1, kDamagedPicture, vd_damaged),
      both_lines("sh_av1_cut.ivf", "IVF cut short", 1, kCorrupt, vd_damaged),
      both_lines("sh_idr_lost.ts", "MPEG-TS packets lost", 1, kCorrupt),
      both_lines("sh_idr_cut.mkv", "MKV cut short, two passes", 2, "2 pass(es) over the input ended"),
      both("sh_drop_ref.mp4", "reference picture dropped, MP4", 1, vd_damaged),
      both("sh_drop_ref.h264", "reference picture dropped, raw", 1, vd_damaged, vd_damaged),
      both_lines("sh_bytes.h264", "bytes overwritten, H.264", 1, kDamagedPicture, vd_damaged),
      both("sh_bytes_hash.hevc", "bytes overwritten, HEVC with picture hashes", 1, vd_damaged, vd_damaged),
      both_lines("sh_idr_lost.ts", "MPEG-TS packets lost, two passes", 2, kCorrupt),
      both("sh_drop_ref.mp4", "reference picture dropped, two passes", 2, vd_damaged),
      both("sh_bytes_hash.hevc", "bytes overwritten, HEVC with picture hashes, two passes", 2, vd_damaged),
      // Damage no signal shows (the README's limits).
      both("sh_drop_nonref.mp4", "non-reference picture dropped, MP4", 1, kUnseen),
      both("sh_drop_nonref.h264", "non-reference picture dropped, raw", 1, kUnseen, kUnseen),
      both("sh_bytes.hevc", "bytes overwritten, HEVC without picture hashes", 1, kUnseen, kUnseen),
      both("sh_cra_cut.hevc", "raw HEVC cut short", 1, kUnseen, kUnseen),

      // Valid streams whose packets do not all give a picture (discarded by
      // an edit list, RASL pictures of a CRA that begins the stream, end
      // units, hidden AV1 frames, B-frames at the end). The runtime engine
      // knows no edit list: it also gives the pictures of the packets the
      // container discards.
      named(both("vd_bf3.mp4", "B-frames, the last pictures B-frames", 1, kValid), 0, EngineCount::kWithDiscarded),
      named(both("vd_bf3.h264", "B-frames, raw", 1, kValid, kValid), 0, EngineCount::kWithDiscarded),
      named(both("vd_trim.mp4", "an edit list that starts after a key picture", 1, kValid), 1,
            EngineCount::kWithDiscarded),
      named(both("vd_late_edit.mp4", "an edit list that starts past the second key picture", 1, kValid), 1,
            EngineCount::kWithDiscarded),
      named(both("vd_og.hevc", "open GOPs", 1, kValid, kValid), 0, EngineCount::kWithDiscarded),
      named(both("vd_og.mp4", "open GOPs in MP4 by stream copy (an edit list)", 1, kValid), 1,
            EngineCount::kWithDiscarded),
      named(both("vd_cra_start.hevc", "begins at a CRA: its RASL pictures are not output", 1, kValid, kValid), 1,
            EngineCount::kWithDiscarded),
      named(both("vd_eos.hevc", "ends in end of sequence and end of stream units", 1, kValid, kValid), 1,
            EngineCount::kWithDiscarded),
      named(both("vd_hidden.ivf", "AV1 units that show no picture", 1, kValid, kValid), 1, EngineCount::kWithDiscarded),
      // Damaged streams still fail with their line.
      named({"cm_cut.h264", "the first IDR picture cut out: 29 pictures cannot be decoded", 1,
             damaged({"29 picture(s) of the packets handed in never came out"}),
             damaged({"29 picture(s) were not decoded"}), damaged({kEngine10005})},
            -1, EngineCount::kWithDiscarded),
      named({"vd_cut_pic.h264", "cut inside its last picture", 1, damaged({"came out damaged"}),
             damaged({"came out damaged (the engine reported decode error 10005)"}), damaged({kEngine10005})},
            -1, EngineCount::kWithDiscarded),
      named(
          {"vd_cut.ivf", "an AV1 frame cut short at the end of the file", 1, damaged({"1 picture(s) were not decoded"}),
           damaged({"1 packet(s) of the input were lost"}), damaged({kEngine10005})},
          -1, EngineCount::kWithDiscarded),
      // A NAL unit length past its packet's end: FFmpeg's decoder refuses the
      // packet; the filter that turns it into start codes for the engine
      // cannot pass it on, and the packet is said lost.
      named({"dm_bad_nal.mkv", "a NAL unit length past its packet's end", 1,
             damaged({"1 packet(s) refused by the decoder"}),
             damaged({"ERROR:av_bsf_receive_packet of ", "Error: 1 packet(s) of the input were lost"}), kNo},
            -1, EngineCount::kWithDiscarded),

      // Streams joined mid-way and the damage a stream's own syntax shows:
      // H.264 that begins at a recovery point (an intra refresh, raw and
      // trimmed from an MP4; an open GOP's I picture trimmed into MKV, MP4
      // and MOV) passes; a reference picture dropped, or a picture whose MD5
      // hash does not match, fails with its line beside its valid twin.
      named(both("st_ir.h264", "an intra refresh from its start", 1, kValid, kValid), 0, EngineCount::kWithoutEditList),
      named(both("st_ir_cut.h264", "cut to begin at its second recovery point", 1, kValid, kValid), 1,
            EngineCount::kWithoutEditList),
      named(both("st_ir.mp4", "an intra refresh, MP4", 1, kValid), 0, EngineCount::kWithoutEditList),
      named(both("st_ir_trim.mp4", "an intra refresh trimmed by stream copy (an edit list)", 1, kValid), 1,
            EngineCount::kWithoutEditList),
      named(both("st_og_trim.mkv", "an open GOP's I picture first, its leading B pictures after", 1, kValid), 1,
            EngineCount::kWithoutEditList),
      named(both("st_og_trim.mp4", "an open GOP's I picture first, an edit list", 1, kValid), 1,
            EngineCount::kWithoutEditList),
      named(both("st_og_trim.mov", "an open GOP's I picture first, MOV", 1, kValid), 1, EngineCount::kWithoutEditList),
      named(both("st_h264.mp4", "closed GOPs: the twin of st_drop.mp4", 1, kValid), 0, EngineCount::kWithoutEditList),
      named(both("st_h264.h264", "closed GOPs, raw: the twin of st_drop.h264", 1, kNo, kValid), -1,
            EngineCount::kWithoutEditList),
      named(both("st_hash.hevc", "MD5 picture hashes, all matching: the twin of st_hash_bad.hevc", 1, kValid, kValid),
            0, EngineCount::kWithoutEditList),
      named(both("st_crc.hevc", "CRC picture hashes", 1,
                 valid_saying({"the stream's CRC picture hashes are not checked (only MD5 ones are)"}),
                 valid_saying({"the stream's CRC picture hashes are not checked (only MD5 ones are)"})),
            0, EngineCount::kWithoutEditList),
      // A P picture dropped where the SPS allows no frame_num gaps.
      named({"st_drop.mp4", "a reference picture dropped", 1,
             damaged({"a reference picture is missing (a frame_num gap", "came out damaged (marked corrupt"}, true),
             damaged({"a reference picture is missing (a frame_num gap",
                      "picture(s) came out damaged (the engine reported decode error 10005)"},
                     true),
             kNo},
            -1, EngineCount::kWithoutEditList),
      named({"st_drop.h264", "a reference picture dropped, raw", 1, kNo, kNo,
             damaged({"a reference picture is missing (a frame_num gap", kEngine10005})},
            -1, EngineCount::kWithoutEditList),
      // 16 bytes of a slice overwritten: its MD5 picture hash does not match.
      named({"st_hash_bad.hevc", "a picture whose MD5 hash does not match", 1,
             damaged({"mismatching checksum", "came out damaged (marked corrupt"}, true),
             damaged({"mismatching checksum", "picture(s) came out damaged (the engine reported decode error 10005)"},
                     true),
             damaged({"mismatching checksum", kEngine10005})},
            -1, EngineCount::kWithoutEditList),
  };
}

// The axes' values, as the media table names them (ax/ clips).
struct AxisSize {
  const char* name;
  int width, height;
};
const AxisSize kAxisSizes[] = {{"small", 64, 64}, {"w32", 72, 64}, {"odd", 33, 17}};
const char* const kAxisLayouts[] = {"yuv420p",     "yuv422p",     "yuv444p",     "gray",
                                    "yuv420p10le", "yuv422p10le", "yuv444p10le", "gray10le"};
// The containers that hold each codec, its elementary stream first.
struct AxisCodec {
  const char* codec;
  std::vector<const char*> containers;
  bool all_layouts;  // else 4:2:0 alone (SVT-AV1)
};
const AxisCodec kAxisCodecs[] = {
    {"h264", {"h264", "mp4", "mkv", "ts", "m2ts", "avi", "flv", "nut", "3gp"}, true},
    {"hevc", {"hevc", "mp4", "mkv", "ts", "m2ts", "nut"}, true},
    {"av1", {"ivf", "obu", "mp4", "mkv", "webm", "nut"}, false},
};

bool is_420(const std::string& layout) { return layout == "yuv420p" || layout == "yuv420p10le"; }

// What a decode of a cut stream gives, by its container (the codecmill
// README's table of the cuts each reader shows): every reader here shows a
// cut inside a sample, packet, chunk, tag, frame or unit, which is where a
// cut at 7/10 of these files falls; raw HEVC cut inside its last picture
// shows nothing. An MPEG-TS file declares no size: only the decoder's mark
// on the last picture can show its cut, and whether it marks it depends on
// where the cut lands, so those cells are judged by ffmpeg's decode of the
// very clip (AxisCell::judged).
Expect decode_cut(const std::string& container) {
  if (container == "hevc") return kUnseen;
  if (container == "h264") return damaged({"came out damaged"});
  return damaged();
}

// A cell of the axes, its clip named by its values (the media table's
// "ax/" family), with no expectation yet.
AxisCell axis_cell(const std::string& codec, const char* layout, const char* container, const AxisSize& size, bool mid,
                   bool cut, int loops) {
  AxisCell cell;
  cell.codec = codec;
  cell.layout = layout;
  cell.container = container;
  cell.size = size.name;
  cell.width = size.width;
  cell.height = size.height;
  cell.mid = mid;
  cell.cut = cut;
  cell.loops = loops;
  cell.clip = "ax/" + cell.codec + "_" + cell.layout + "_" + cell.size + (mid ? "_mid" : "") + (cut ? "_cut." : ".") +
              cell.container;
  return cell;
}
void add_decode_cells(std::vector<AxisCell>& cells) {
  for (const AxisCodec& c : kAxisCodecs)
    for (const char* layout : kAxisLayouts) {
      if (!c.all_layouts && !is_420(layout)) continue;
      for (const AxisSize& size : kAxisSizes) {
        if (std::string(size.name) == "odd") continue;  // no encoder of the codec makes one
        for (const bool mid : {false, true})
          for (const char* container : c.containers)
            for (const bool cut : {false, true})
              for (const int loops : {0, 1, 2}) {
                AxisCell cell = axis_cell(c.codec, layout, container, size, mid, cut, loops);
                cell.judged = cut && (cell.container == "ts" || cell.container == "m2ts" || cell.container == "flv");
                cell.ffmpeg = cell.qvs = !cut ? kValid : cell.judged ? kUnseen : decode_cut(container);
                // vidrig decodes elementary streams, in one pass.
                const bool elementary = container == c.containers.front() && std::string(container) != "obu";
                if (elementary && loops == 0)
                  cell.vidrig = !cut ? kValid : container == std::string("hevc") ? kUnseen : damaged();
                cells.push_back(std::move(cell));
              }
      }
    }
}

// Raw input, encoded: an odd size is refused by every encoder of 4:2:0
// pictures (named with its size), a Y4M file cut inside a picture is said
// (its size is not a whole number of pictures), and raw pictures cut short
// too (their last picture is not whole).
void add_encode_cells(std::vector<AxisCell>& cells) {
  for (const char* layout : kAxisLayouts)
    for (const AxisSize& size : kAxisSizes)
      for (const bool mid : {false, true})
        for (const char* container : {"y4m", "yuv"}) {
          // Raw pictures are read in the layouts -f names: I420, I010.
          if (std::string(container) == "yuv" && !is_420(layout)) continue;
          for (const bool cut : {false, true})
            for (const int loops : {0, 1, 2}) {
              AxisCell cell = axis_cell("raw", layout, container, size, mid, cut, loops);
              const std::string wxh = std::to_string(size.width) + "x" + std::to_string(size.height);
              if (std::string(size.name) == "odd") {
                cell.ffmpeg = cell.qvs = damaged({"refuses " + wxh + " pictures"});
              } else if (cut) {
                cell.ffmpeg = cell.qvs = damaged(
                    {cell.container == "y4m" ? "pass(es) over the input ended before the end of the file" : "picture"});
              } else {
                cell.ffmpeg = cell.qvs = kValid;
              }
              // vidrig encodes raw pictures (named by its raw-name rule), in one pass.
              // A cut file is refused as it is loaded, before the encoder
              // opens.
              if (cell.container == "yuv" && loops == 0) {
                if (std::string(size.name) == "odd" && !cut)
                  cell.vidrig = damaged({"the encoder refuses " + wxh + " pictures"});
                else
                  cell.vidrig = cut ? damaged({"ends inside a picture"}) : kValid;
              }
              cells.push_back(std::move(cell));
            }
        }
  // Past a float's precision: made by the test (two pictures of 33 MB), in
  // the whole product alone.
  for (const char* container : {"y4m", "yuv"}) {
    AxisCell cell;
    cell.codec = "raw";
    cell.layout = "yuv420p";
    cell.container = container;
    cell.size = "float";
    cell.width = cell.height = 4730;
    cell.ffmpeg = cell.qvs = kValid;
    if (cell.container == "yuv") cell.vidrig = kValid;
    cells.push_back(std::move(cell));
  }
}

std::vector<AxisCell> make_axis_cells() {
  std::vector<AxisCell> cells;
  add_decode_cells(cells);
  add_encode_cells(cells);
  return cells;
}

const char* ends_name(Ends e) {
  switch (e) {
    case Ends::kValid:
      return "valid";
    case Ends::kDamaged:
      return "damaged";
    case Ends::kUnseen:
      return "unseen";
    case Ends::kNotAsked:
      break;
  }
  return "-";
}

}  // namespace

std::vector<std::string> axis_values(const AxisCell& c) {
  return {c.encodes() && c.ffmpeg.ends == Ends::kValid ? "encodes " + c.layout : "decodes",
          "codec " + c.codec,
          "layout " + c.layout,
          "container " + c.container,
          "size " + c.size,
          c.mid ? "mid" : "start",
          c.cut ? "cut" : "whole",
          "loops " + std::to_string(c.loops),
          std::string("ffmpeg ") + (c.judged ? "judged" : ends_name(c.ffmpeg.ends)),
          std::string("qvs ") + (c.judged ? "judged" : ends_name(c.qvs.ends)),
          std::string("vidrig ") + (c.encodes() ? "encodes " : "decodes ") + ends_name(c.vidrig.ends)};
}

Expect judged_decode(const std::string& path) {
  // Kept per clip: each back end and pass count asks of the same clip.
  static std::mutex mu;
  static std::map<std::string, Expect> judged;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = judged.find(path); it != judged.end()) return it->second;
  }
  // ffmpeg says "corrupt decoded frame" of each picture its decoder marked
  // (decode error flags or the corrupt flag), the marks both of codecmill's
  // back ends read.
  const std::string said =
      tool_output("ffmpeg -nostdin -hide_banner -v warning -i '" + path + "' -f null - 2>&1; echo ended $?");
  Expect e = kUnseen;
  if (said.find("\nended 0") == std::string::npos && said.rfind("ended 0", 0) != 0)
    e = damaged({"ffmpeg could not decode " + path + ": " + said});
  else if (said.find("corrupt decoded frame") != std::string::npos)
    e = damaged({"came out damaged"});
  else if (said.find("corrupt input packet") != std::string::npos)
    e = damaged();
  std::lock_guard<std::mutex> lock(mu);
  judged.emplace(path, e);
  return e;
}

std::string engine_grey_differs(const std::string& path, const std::vector<unsigned char>& got, int width, int height,
                                int passes) {
  const std::string luma = tool_output("ffmpeg -v error -nostdin -i '" + path + "' -pix_fmt gray -f rawvideo -");
  const Probed said = probe_video(path);
  const int tolerance = said.pix_fmt == "gray" ? 0 : 1;
  const size_t y = size_t(width) * height, c = size_t((width + 1) / 2) * ((height + 1) / 2) * 2;
  if (luma.empty() || luma.size() % y) return "ffmpeg wrote " + std::to_string(luma.size()) + " bytes of grey";
  const size_t pictures = luma.size() / y;
  if (got.size() != passes * pictures * (y + c))
    return std::to_string(got.size() / (y + c)) + " picture(s) of " + std::to_string(passes * pictures);
  for (size_t k = 0; k < passes * pictures; ++k) {
    const unsigned char* g = got.data() + k * (y + c);
    const unsigned char* w = reinterpret_cast<const unsigned char*>(luma.data()) + (k % pictures) * y;
    for (size_t i = 0; i < y; ++i)
      if (std::abs(int(g[i]) - int(w[i])) > tolerance)
        return "picture " + std::to_string(k) + ", luma sample " + std::to_string(i) + ": " + std::to_string(g[i]) +
               ", ffmpeg's " + std::to_string(w[i]);
    for (size_t i = 0; i < c; ++i)
      if (std::abs(int(g[y + i]) - 128) > tolerance)
        return "picture " + std::to_string(k) + ", chroma byte " + std::to_string(i) + ": " + std::to_string(g[y + i]) +
               ", not 128";
  }
  return "";
}

std::string AxisCell::what() const {
  return codec + " " + layout + " " + size + " " + std::to_string(width) + "x" + std::to_string(height) +
         (mid ? ", joined mid-way" : ", from the start") + ", " + container + (cut ? ", cut at 7/10" : "") +
         ", -stream_loop " + std::to_string(loops) + " (" + (clip.empty() ? "made by the test" : clip) + ")";
}

const std::vector<AxisCell>& axis_cells() {
  static const std::vector<AxisCell> cells = make_axis_cells();
  return cells;
}

std::vector<const AxisCell*> axis_walk(size_t size) {
  const auto& cells = axis_cells();
  std::vector<const AxisCell*> taken;
  if (streams_whole()) {
    for (const auto& c : cells) taken.push_back(&c);
    return taken;
  }
  // A fixed order that strides over the table (a step prime to its size),
  // so that neighbours, which differ in one axis alone, are far apart. Each
  // cell taken is the first in that order of those that show the most
  // values no cell taken shows, while any does; then evenly spread ones up
  // to `size`. A smaller walk is the start of a larger one.
  const size_t n = cells.size();
  size_t step = n / 7 + 1;
  while (std::gcd(step, n) != 1) ++step;
  std::vector<size_t> order;
  for (size_t k = 0, i = 0; k < n; ++k, i = (i + step) % n)
    if (cells[i].size != "float") order.push_back(i);
  std::vector<bool> in(n, false);
  std::vector<std::vector<std::string>> values(n);
  for (const size_t i : order) values[i] = axis_values(cells[i]);
  std::set<std::string> shown;
  while (taken.size() < size) {
    size_t best = n, gain = 0;
    for (const size_t i : order) {
      if (in[i]) continue;
      size_t g = 0;
      for (const std::string& v : values[i]) g += !shown.count(v);
      if (g > gain) {
        gain = g;
        best = i;
      }
    }
    if (best == n) break;
    for (const std::string& v : values[best]) shown.insert(v);
    in[best] = true;
    taken.push_back(&cells[best]);
  }
  for (size_t k = 0; k < order.size() && taken.size() < size; ++k) {
    const size_t i = order[(k * 3) % order.size()];
    if (!in[i]) {
      in[i] = true;
      taken.push_back(&cells[i]);
    }
  }
  return taken;
}

std::vector<const AxisCell*> axis_sample() { return axis_walk(walk_whole() ? kAxisSample : kAxisSampleSanitized); }

const std::vector<StreamCase>& stream_cases() {
  static const std::vector<StreamCase> table = make_table();
  return table;
}

bool streams_whole() {
  const char* v = std::getenv("SUITE_STREAMS_WHOLE");
  return v != nullptr && std::string(v) == "1";
}

bool streams_take(size_t k, size_t size, size_t sample) {
  if (streams_whole() || sample >= size) return true;
  return k == 0 ? sample > 0 : k * sample / size != (k - 1) * sample / size;
}

std::string plain_text(const std::string& text) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j < text.size() && (text[j] == 'A' || text[j] == 'K')) {
        i = j;
        continue;
      }
    }
    s += text[i];
  }
  return s;
}

}  // namespace testkit

// hx_jpeg.h - the card's JPEG engine: decoder (hxJpegDec*) and encoder
// (hxJpegEnc*) instances (CPU stand-in). Library: libhxvideo.so (target `hxvideo`).
//
// Configuration takes the video engine's control codes (hx_video.h):
//   decoder: hxSetDecAll (hxVPUDecParameterType, code_type hxVpuJpeg,
//            pp_planar_flag the output format), hxSetPaddingWidth,
//            hxSetActionCallBack (hxJpegGetInfoCb, hxVPUSpsCb; the engine keeps
//            its own copy of each registration);
//   encoder: hxSetEncAll (hxVPUEncParamterType; fills planar_size),
//            hxGetFrameCounter (0x100: frames done by the device's encoders).
//
// Decoding and encoding run as tasks of the given stream, in its order: the
// call checks its arguments and queues the work; hxStreamSynchronize returns
// the first failure of the queued work.
//
// Decode of one picture (hxJpegDec, or each record of hxJpegDecBatched): the
// stream-info callback (hxVPUSpsCb) sees the picture's properties, the engine
// fills Width, Height and output_len, the get-info callback (hxJpegGetInfoCb)
// runs with `info` pointing at the record and may set output_add; the picture
// is then written to output_add (at most output_len bytes). A record without
// data, or without an output buffer after the callback, fails the task
// (hxErrorInvalidValue). Callbacks run on the stream's worker thread. The
// stream-info record's `format` holds the picture's colour space
// (hxJpegColorSpace). A picture wider or taller than 16384, or a
// Huffman-coded file with less than one byte per 8192 pixels, is refused
// before the callbacks (hxErrorVpuCodecUnsupported, hxErrorVpuStreamError),
// as is a kind the engine does not decode (a sampling other than 4:4:4,
// 4:2:2, 4:2:0, 4:4:0, 4:1:1 and grey, lossless or hierarchical coding, a
// precision other than 8 bits: hxErrorVpuCodecUnsupported). A colour space
// the format cannot hold (RGB-coded pictures in a YUV format, CMYK and YCCK
// in any, whatever their sampling: a 4:2:0 CMYK picture whose fourth
// component is 1x1 is told as 4:2:0) is refused after the stream-info
// callback, before the get-info one (hxErrorVpuCodecUnsupported). YUV planes are the picture's own size,
// unpadded: luma Width x Height, chroma rounded up.
// Any error or warning of the decoding library (corrupt or missing data, a
// bad table, a misplaced marker) fails the task with hxErrorVpuStreamError.
//
// Encode: hxJpegEncPutFrame queues the picture at info.addr (pic_size bytes of
// planar 4:2:0, Width x Height); hxJpegEncGetOutput queues the delivery of the
// encoded image into info.output_add (room: info.output_len bytes on entry),
// and sets info.output_len to the image's length when it runs.
#ifndef HX_JPEG_H
#define HX_JPEG_H

#include <stddef.h>
#include <stdint.h>

#include "hx/hx_runtime.h"
#include "hx/hx_video.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hxJpegInfo {
  void* addr;      // the JPEG (decode) or the raw picture (encode)
  uint32_t len;    // bytes at addr
  uint32_t Width;  // decode: filled; encode: given
  uint32_t Height;
  uint32_t output_len;  // decode: bytes of the picture; encode: room in, image length out
  void* output_add;     // the decoded picture or the encoded image
  uint32_t format;      // decode: hxVPUDecOutFlag the picture was written in
  uint32_t reserved[7];
} hxJpegInfo;

// Colour space of a JPEG picture, given to the stream-info callback.
typedef enum hxJpegColorSpace {
  hxJpegColorYCbCr = 0,
  hxJpegColorGray = 1,
  hxJpegColorRgb = 2,
  hxJpegColorCmyk = 3,
  hxJpegColorYcck = 4
} hxJpegColorSpace;

typedef struct hxJpegGetInfoParameter {
  void* context;     // the caller's
  hxJpegInfo* info;  // the record being decoded
} hxJpegGetInfoParameter;

// ---- decoder -----------------------------------------------------------------
HX_API hxError_t hxJpegDecOpen(hxVPUInst* inst, unsigned int flags);  // flags: 0
HX_API hxError_t hxJpegDecConfig(hxVPUInst inst, hxVPUControlType code, void* value);
HX_API hxError_t hxJpegDec(hxVPUInst inst, hxJpegInfo* info, hxStream_t stream);
HX_API hxError_t hxJpegDecBatched(hxVPUInst inst, hxJpegInfo* infos, int count, hxStream_t stream);
// Waits for the instance's queued work first.
HX_API hxError_t hxJpegDecClose(hxVPUInst inst);

// ---- encoder -----------------------------------------------------------------
HX_API hxError_t hxJpegEncOpen(hxVPUInst* inst);
HX_API hxError_t hxJpegEncConfig(hxVPUInst inst, hxVPUControlType code, void* value);
HX_API hxError_t hxJpegEncPutFrame(hxVPUInst inst, hxJpegInfo* info, hxStream_t stream);
HX_API hxError_t hxJpegEncGetOutput(hxVPUInst inst, hxJpegInfo* info, hxStream_t stream);
HX_API hxError_t hxJpegEncClose(hxVPUInst inst);

// ---- picture parameters of a baseline JPEG (the stream parser's record) --------

typedef struct hxVPUDJpegPictureParameter {
  uint16_t picture_width;
  uint16_t picture_height;
  struct {
    uint8_t component_id;
    uint8_t h_sampling_factor;
    uint8_t v_sampling_factor;
    uint8_t quantiser_table_selector;
  } components[255];
  uint8_t num_components;
  uint8_t color_space;
  uint32_t rotation;
  uint32_t reserved[7];
} hxVPUDJpegPictureParameter;

typedef struct hxVPUDJpegQuantizationMatrix {
  uint8_t load_quantiser_table[4];
  uint8_t quantiser_table[4][64];
} hxVPUDJpegQuantizationMatrix;

typedef struct hxVPUDJpegHuffmanTable {
  uint8_t load_huffman_table[2];
  struct {
    uint8_t num_dc_codes[16];
    uint8_t dc_values[12];
    uint8_t num_ac_codes[16];
    uint8_t ac_values[162];
    uint8_t pad[2];
  } huffman_table[2];
} hxVPUDJpegHuffmanTable;

typedef struct hxVPUDJpegSliceParameter {
  uint32_t slice_data_size;
  uint32_t slice_data_offset;
  uint32_t slice_data_flag;
  uint32_t slice_horizontal_position;
  uint32_t slice_vertical_position;
  struct {
    uint8_t component_selector;
    uint8_t dc_table_selector;
    uint8_t ac_table_selector;
  } components[4];
  uint8_t num_components;
  uint16_t restart_interval;
  uint32_t num_mcus;
} hxVPUDJpegSliceParameter;

typedef struct hxVPUDJpegPicParam {
  hxVPUDJpegPictureParameter picture_parameter_buffer;
  hxVPUDJpegQuantizationMatrix quantization_matrix_buffer;
  hxVPUDJpegHuffmanTable huffman_table_buffer;
  hxVPUDJpegSliceParameter slice_parameter_buffer;
  const uint8_t* slice_data_buffer;  // first byte of entropy-coded data, inside the caller's image
} hxVPUDJpegPicParam;

#ifdef __cplusplus
}  // extern "C"

static_assert(offsetof(hxVPUDJpegPictureParameter, components) == 4, "picture parameter layout");
static_assert(offsetof(hxVPUDJpegPictureParameter, num_components) == 1024, "picture parameter layout");
static_assert(offsetof(hxVPUDJpegPictureParameter, rotation) == 1028, "picture parameter layout");
static_assert(sizeof(hxVPUDJpegPictureParameter) == 1060, "picture parameter layout");
static_assert(sizeof(hxVPUDJpegQuantizationMatrix) == 260, "quantisation matrix layout");
static_assert(sizeof(hxVPUDJpegHuffmanTable) == 418, "Huffman table layout");
static_assert(offsetof(hxVPUDJpegSliceParameter, components) == 20, "slice parameter layout");
static_assert(offsetof(hxVPUDJpegSliceParameter, num_components) == 32, "slice parameter layout");
static_assert(offsetof(hxVPUDJpegSliceParameter, restart_interval) == 34, "slice parameter layout");
static_assert(sizeof(hxVPUDJpegSliceParameter) == 40, "slice parameter layout");
static_assert(offsetof(hxVPUDJpegPicParam, huffman_table_buffer) == 1320, "picture parameter record layout");
static_assert(offsetof(hxVPUDJpegPicParam, slice_parameter_buffer) == 1740, "picture parameter record layout");
static_assert(offsetof(hxVPUDJpegPicParam, slice_data_buffer) == 1784, "picture parameter record layout");
static_assert(sizeof(hxVPUDJpegPicParam) == 1792, "picture parameter record layout");
#endif

#endif  // HX_JPEG_H

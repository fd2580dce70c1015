// hx_video.h - the card's video engine: decoder (hxVpud*) and encoder (hxVpue*)
// instances, their records, control codes and callbacks (CPU stand-in).
//
// Library: libhxvideo.so (CMake target `hxvideo`). Only the video tools link
// it; the runtime's other users stay free of its codec dependencies.
//
// Every call returns hxError_t (hx_runtime.h): hxSuccess (0) or an error code,
// also stored as the calling thread's last error. Instances belong to the
// device current on the calling thread when they are opened.
//
// Decoder:
//   hxVpudOpen, hxVpudCtrl(hxSetDecAll, ...) and the other controls, then
//   hxVpudPutFrame(inst, packet, NULL) submits compressed data and
//   hxVpudPutFrame(inst, NULL, &user) hands the decoder one output buffer.
//   hxVpudGetFrame(inst, &frame, NULL) fills `frame` with the next picture
//   (len 0: none yet); it returns hxErrorNoHbmMemory while a decoded picture
//   waits for an output buffer of frame.buff_len bytes. The output callback
//   announces every picture (len > 0) and every status event (len 0,
//   task_status): hxVpuTaskPendingForBuffer, hxVpuTaskStartStopImmediately,
//   hxVpuTaskEnd (after the last picture; it stays). Pictures go back with
//   hxVpudCtrl(inst, hxFreeOutputFrame, &frame).
// Encoder:
//   hxVpueOpen, controls (hxSetEncAll last), hxVpuePutFrame(inst, &frame, NULL)
//   per raw picture (len 0: end of input), hxVpueGetFrame for each packet
//   (len 0 with hxSuccess after the last one), hxVpueCtrl(hxFreeOutputFrame).
//   The input callback tells when a submitted picture's memory is free again.
//
// Callbacks run on the instance's own worker thread, never on the caller's
// and never while the engine holds a lock: they may call the engine, allocate
// and end the process.
#ifndef HX_VIDEO_H
#define HX_VIDEO_H

#include <stddef.h>
#include <stdint.h>

#include "hx/hx_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* hxVPUInst;  // decoder, encoder or JPEG instance

// ---- enumerations -----------------------------------------------------------

typedef enum hxVPUCodecType {
  hxVpuH264 = 0,
  hxVpuHevc = 1,
  hxVpuAv1 = 2,
  hxVpuAvs2 = 3,  // not on this card: an AVS2 decoder fails to configure
  hxVpuJpeg = 4
} hxVPUCodecType;

typedef enum hxVPUControlType {
  hxFreeOutputFrame = 0,        // value: the hxVpuFrameInfo from GetFrame
  hxSetDecAll = 14,             // value: hxVPUDecParameterType
  hxSetEncAll = 15,             // value: hxVPUEncParamterType
  hxSetPaddingWidth = 18,       // value: int32 hxPaddingAlign code
  hxSetNoneBlockMode = 19,      // value: unused
  hxStopCodecWhenFinish = 20,   // value: unused; finish the queued input, then end
  hxPowerTestEnable = 23,       // value: uint64 1 on, 0 off
  hxSetEncAdvancedConfig = 24,  // value: hxVpuEncAdvancedConfiguration
  hxSetFrameCallback = 26,      // value: hxVPUFrameCallback
  hxStopImmediately = 27,       // value: unused; drop the queued input and end
  hxSetActionCallBack = 29,     // value: hxVPUSpecialCallback
  hxSetSignalPolling = 31,      // value: int32
  hxSetVuiParam = 32,           // value: hxVpuEncVuiParam
  hxGetPerformanceInfo = 33,    // value: out hxVPUFpsPerfInfo
  hxCodecSync = 35,             // value: int32 0 asynchronous, 1 synchronous
  hxSetEncBitRateWindow = 38,   // value: int32 window in frames, -1 default
  hxGetFrameCounter = 0x100     // value: uint64, 1 on entry; out: frames done on the device
} hxVPUControlType;

// Decoder output layout (pp_planar_flag; the JPEG decoder's output format).
typedef enum hxVPUDecOutFlag {
  hxDecPpPlanarYuv420 = 0,     // I420
  hxDecPpPlanarNv12 = 1,       // NV12
  hxDecPpPlanarOff = 2,        // tiled: not offered
  hxDecPpRgbOn = 3,            // not offered
  hxDecPpPlanarUnchanged = 4,  // planar, the source's own sampling
  hxDecPpPlanarYuv444 = 5,
  hxDecPpPlanarYuv400 = 6,  // luma only
  hxDecPpRgb888Planer = 7,
  hxDecPpBgr888Planer = 8,
  hxDecPpRgb888 = 9,  // packed
  hxDecPpBgr888 = 10  // packed
} hxVPUDecOutFlag;

// Picture types of the encoder's input (hxVPUEncParamterType.pixfmt) and of
// decoded frames (hxVpuFrameInfo.PixelFormat).
typedef enum hxEncPictureType {
  hxEncYuv420Planar = 0,
  hxEncYuv420SemiPlanar = 1,
  hxEncYuv420SemiPlanarVU = 2,
  hxEncYuv422InterleavedYUYV = 3,
  hxEncYuv422InterleavedUYVY = 4,
  hxEncRgb565 = 5,
  hxEncBgr565 = 6,
  hxEncRgb555 = 7,
  hxEncBgr555 = 8,
  hxEncRgb444 = 9,
  hxEncBgr444 = 10,
  hxEncRgb888 = 11,
  hxEncBgr888 = 12,
  hxEncRgb101010 = 13,
  hxEncBgr101010 = 14,
  hxEncYuv420PlanarI010 = 15,
  hxEncYuv420P010 = 16
} hxEncPictureType;

// Surface formats (padding_pixfmt: the layout pictures are padded into).
typedef enum hxFormat {
  hxFormatNone = -1,
  hxFormatB10G10R10A2 = 6,
  hxFormatI420 = 21,
  hxFormatNV12 = 22,
  hxFormatP010 = 26,  // 10 bits in the high bits of 16
  hxFormatI010 = 28
} hxFormat;

// Line alignment of padded pictures (hxSetPaddingWidth).
typedef enum hxPaddingAlign {
  hxPaddingAlign1B = 0,
  hxPaddingAlign2B = 1,
  hxPaddingAlign4B = 2,
  hxPaddingAlign8B = 3,
  hxPaddingAlign16B = 4,
  hxPaddingAlign32B = 5,
  hxPaddingAlign64B = 6,
  hxPaddingAlign128B = 7,
  hxPaddingAlign256B = 8,
  hxPaddingAlign512B = 9,
  hxPaddingAlign1024B = 10,
  hxPaddingAlign2048B = 11
} hxPaddingAlign;

// hxVpuFrameInfo.mem_type: where a frame's bytes are.
typedef enum hxVpuMemType {
  hxMemHost = 0,       // plain host memory
  hxMemDevice = 1,     // device or managed memory
  hxMemMappedHost = 4  // pinned host memory (hxMallocHost)
} hxVpuMemType;

// hxVpuUserData.memtype: the kind of an output buffer given to the decoder.
typedef enum hxVpuUserMemType {
  hxVpuHostMemory = 0,   // host memory (hxMallocHost)
  hxVpuDeviceMemory = 1  // device or managed memory
} hxVpuUserMemType;

// hxVpuFrameInfo.type of a submitted packet.
typedef enum hxVpuPacketType {
  hxPacketType = 0,   // a packet (a key frame, or data of unknown kind)
  hxPacketNonKey = 1  // a packet without a key frame
} hxVpuPacketType;

// hxVpuFrameInfo.task_status of a status event.
enum {
  hxVpuTaskPendingForBuffer = 128,      // bit: a decoded picture waits for an output buffer
  hxVpuTaskStartStopImmediately = 256,  // bit: the instance was stopped
  hxVpuTaskEnd = 65535                  // the task has ended (after the last output)
};

// hxVPUSpecialCallback.action_id.
typedef enum hxVPUActionId {
  hxVPUSpsCb = 1,          // param: hxVPUSpsParameter
  hxVPUDecodeErrorCb = 3,  // param: hxVPUDecodeErrorParameter
  hxJpegGetInfoCb = 4      // param: hxJpegGetInfoParameter
} hxVPUActionId;

typedef enum hxChromaFormat {
  hxChromaFormatMono = 0,
  hxChromaFormat420 = 1,
  hxChromaFormat422 = 2,
  hxChromaFormat444 = 3
} hxChromaFormat;

// Encoder presets (hxVPUEncParamterType.preset): faster to slower.
enum { hxEncFaster = 3, hxEncFast = 4, hxEncMedium = 5, hxEncSlow = 6, hxEncSlower = 7 };

// Rate control (hxVPUEncParamterType.rc_mode).
enum {
  hxEncRcDefault = 0,  // average bit rate at bps
  hxEncRcCbr = 1,      // constant bit rate at bps
  hxEncRcVbr = 2,      // variable bit rate, bps the average
  hxEncRcCrf = 3,      // constant quality, rc_val the factor
  hxEncRcCqp = 4       // constant quantiser, rc_val the QP (-127: the engine's default)
};

// Profiles (hxVPUEncParamterType.profile), by codec.
enum { hxH264Baseline = 9, hxH264Main = 10, hxH264High = 11, hxH264High10 = 12 };
enum { hxHevcMain = 0, hxHevcMainStillPicture = 1, hxHevcMain10 = 2, hxHevcMainRext = 3 };
enum { hxAv1Main = 0, hxAv1High = 1, hxAv1Professional = 2 };

// ---- records -----------------------------------------------------------------

// One packet, picture or status event.
typedef struct hxVpuFrameInfo {
  void* addr;               // the bytes (null: none)
  uint32_t len;             // bytes at addr; 0: no data (a status event, the end)
  uint32_t type;            // hxVpuPacketType of a submitted packet
  uint32_t mem_type;        // hxVpuMemType of addr
  uint32_t ffmpeg_flags;    // submitted packets: 1 when the data is a plain byte stream
  uint32_t Width;           // picture width in pixels
  uint32_t Height;          // picture height in pixels
  int32_t PixelFormat;      // hxEncPictureType of a picture
  uint32_t task_status;     // status event: hxVpuTask* bits or hxVpuTaskEnd
  uint8_t* data[3];         // planes of a picture (data[0] == addr)
  uint32_t line_size[3];    // bytes of one line of each plane
  uint32_t stride[3];       // bytes from one line to the next in each plane
  uint32_t buff_len;        // decoder: bytes of the output buffer it waits for
  uint32_t pic_num;         // decoder: pictures delivered so far, this one included
  int64_t pts;              // encoder packets: picture order number
  uint32_t encodePicFlags;  // encoder packets: 1 for a key frame
  uint32_t roi_changed;     // encoder input: unused (0)
  uint32_t reserved[8];
} hxVpuFrameInfo;

// An output buffer handed to the decoder.
typedef struct hxVpuUserData {
  void* userbuff;    // at least the requested buff_len bytes
  uint32_t bufflen;  // bytes at userbuff
  uint32_t memtype;  // hxVpuUserMemType
} hxVpuUserData;

typedef struct hxVPUDecParameterType {
  int32_t code_type;         // hxVPUCodecType
  int32_t pp_planar_flag;    // hxVPUDecOutFlag of the output
  uint32_t output_dma_copy;  // accepted, no effect
  uint32_t pic_num;          // end after this many pictures (0: at the end of the stream)
  uint32_t dpb_inc;          // accepted, no effect
  int32_t padding_pixfmt;    // hxFormat the pictures are padded into; hxFormatNone: not padded
  void* priv;                // the caller's (e.g. the input's name); not read
  uint32_t reserved[8];
} hxVPUDecParameterType;

// Sizes the JPEG encoder reports when its configuration is set.
typedef struct hxJpegPlanarSize {
  uint32_t is_planar_separated;  // in: 0, one buffer per picture
  uint32_t pic_size;             // out: bytes of one input picture
  uint32_t luma_size;            // out: bytes of the luma plane
  uint32_t chroma_size;          // out: bytes of one chroma plane
  uint32_t luma_stride;          // out
  uint32_t chroma_stride;        // out
  uint32_t stream_buf_size;      // out: bytes one encoded image may need
  uint32_t input_alignment;      // in: line alignment of the input (0: none)
} hxJpegPlanarSize;

typedef struct hxVPUEncParamterType {
  int32_t code_type;  // hxVPUCodecType
  uint32_t width;
  uint32_t height;
  uint32_t pixfmt;     // hxEncPictureType of the input
  uint32_t profile;    // by codec (hxH264*, hxHevc*, hxAv1*); 0 the default of H.264 too
  uint32_t level;      // accepted, no effect
  uint32_t gopsize;    // key-frame interval (0: the codec's default)
  uint32_t preset;     // hxEnc* preset (0: medium)
  uint32_t tune;       // accepted, no effect
  uint32_t fps_numer;  // frame rate (0: 25)
  uint32_t fps_denom;  // (0: 1)
  uint32_t bps;        // target bit rate (0: the codec's default)
  uint32_t qpmin;
  uint32_t qpmax;             // 0xffffff81 (-127): the codec's default
  int32_t rc_mode;            // hxEncRc*
  int32_t rc_val;             // factor or QP of rc_mode 3 and 4 (-127: default)
  uint32_t frame_order_type;  // accepted (1: display order)
  uint32_t lookaheadDepth;    // frames of look-ahead (0: the codec's default)
  int32_t padding_pixfmt;     // hxFormat, accepted
  uint32_t disable_sei : 1;   // 1: no supplemental information in the stream
  uint32_t reserved_bits : 31;
  hxJpegPlanarSize planar_size;  // JPEG: filled by the encoder on hxSetEncAll
  uint32_t reserved[8];
} hxVPUEncParamterType;

// The picture sizes hxSetEncAll takes (any other answers hxErrorInvalidValue):
// an even width and height, each from the codec's smallest side (AV1's is
// larger) up to hxVpueMaxSide.
enum { hxVpueMinSide = 16, hxVpueMinSideAv1 = 64, hxVpueMaxSide = 8192 };

// Advanced encoder settings; -127 and -1 mean "the engine's default".
typedef struct hxVpuEncAdvancedConfiguration {
  int32_t intraQpDelta;
  int32_t outputRateNumer;
  int32_t inputRateNumer;
  int32_t qpHdr;
  int32_t ctbRc;
  int32_t picRc;
  int32_t rdoLevel;
  int32_t enableRdoQuant;
  int32_t dynamicRdoEnable;
  int32_t smoothPsnrInGOP;
  int32_t blockRCSize;
  int32_t reserved[5];
} hxVpuEncAdvancedConfiguration;

// Video usability information written into the stream.
typedef struct hxVpuEncVuiParam {
  uint32_t vuiVideoSignalTypePresentFlag;
  uint32_t vuiVideoFormat;
  uint32_t vuiVideoFullRange;
  uint32_t vuiColorDescripPresentFlag;
  uint32_t vuiColorPrimaries;
  uint32_t vuiTransferCharacteristics;
  uint32_t vuiMatrixCoefficients;
} hxVpuEncVuiParam;

// Frame callback: param is the registered parameter; returns 0.
typedef int (*hxFrameCb)(void* param, hxVpuFrameInfo* frame);

typedef struct hxVPUFrameCallback {
  hxFrameCb input_cb;  // a submitted picture's memory is free again (may be null)
  void* input_param;
  hxFrameCb output_cb;  // an output or a status event is ready (may be null)
  void* output_param;
} hxVPUFrameCallback;

// Action callback: param is the registered record; returns 0.
typedef int (*hxVPUActionCb)(void* param);

typedef struct hxVPUSpecialCallback {
  int32_t action_id;  // hxVPUActionId
  hxVPUActionCb callback_fn;
  void* param;  // the record handed to the callback
} hxVPUSpecialCallback;

typedef struct hxVPUDecodeErrorParameter {
  void* inst;        // the caller's
  int32_t err_code;  // set by the engine before the call
} hxVPUDecodeErrorParameter;

typedef struct hxVPUSpsInfo {
  uint32_t width;
  uint32_t height;
  uint32_t bit_depth;
  uint32_t fps_numer;
  uint32_t fps_denom;
  uint32_t is_full_range;
  uint32_t dpb_size;
  uint32_t format;         // hxEncPictureType of the decoded pictures
  uint32_t chroma_format;  // hxChromaFormat
} hxVPUSpsInfo;

typedef struct hxVPUSpsParameter {
  void* context;
  hxVPUSpsInfo info;  // filled by the engine before the call
} hxVPUSpsParameter;

// Frames per second of an instance over its life, whole-second windows.
typedef struct hxVPUFpsPerfInfo {
  int32_t out_fps_max;
  int32_t out_fps_min;
  int32_t out_fps_avg;
  int32_t in_fps_max;
  int32_t in_fps_min;
  int32_t in_fps_avg;
} hxVPUFpsPerfInfo;

// ---- calls -----------------------------------------------------------------------

HX_API hxError_t hxVpudOpen(hxVPUInst* inst);
HX_API hxError_t hxVpudClose(hxVPUInst inst);
HX_API hxError_t hxVpudCtrl(hxVPUInst inst, hxVPUControlType code, void* value);
HX_API hxError_t hxVpudPutFrame(hxVPUInst inst, hxVpuFrameInfo* frame, hxVpuUserData* user);
HX_API hxError_t hxVpudGetFrame(hxVPUInst inst, hxVpuFrameInfo* frame, void* reserved);

HX_API hxError_t hxVpueOpen(hxVPUInst* inst);
HX_API hxError_t hxVpueClose(hxVPUInst inst);
HX_API hxError_t hxVpueCtrl(hxVPUInst inst, hxVPUControlType code, void* value);
HX_API hxError_t hxVpuePutFrame(hxVPUInst inst, hxVpuFrameInfo* frame, hxVpuUserData* reserved);
HX_API hxError_t hxVpueGetFrame(hxVPUInst inst, hxVpuFrameInfo* frame, void* reserved);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // HX_VIDEO_H

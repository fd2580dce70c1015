// Stand-in copy of the runtime's JPEG picture-parameter record, used until
// the runtime's video header is available. Delete once hx/hx_video.h lands.
#pragma once
#include <stdint.h>

// Header of one JPEG frame: num_components tells how many components entries are in use, and being
// a uint8_t it can never exceed the 255 slots.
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
  uint32_t reserved[4];
} hxVPUDJpegPictureParameter;

// Up to four tables of 64 values, one per coefficient of an 8x8 block; only a table whose
// load_quantiser_table flag is set carries data.
typedef struct hxVPUDJpegQuantizationMatrix {
  uint8_t load_quantiser_table[4];
  uint8_t quantiser_table[4][64];
} hxVPUDJpegQuantizationMatrix;

typedef struct hxVPUDJpegHuffmanTable {
  uint8_t load_huffman_table[2];
  struct {
    // Number of codes of each length from 1 to 16 bits, as in a JPEG DHT segment; the value arrays
    // list the symbols in code order.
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
  // For each scan component: which picture component it is, and which of the two Huffman table
  // sets decode its DC and AC coefficients.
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
  const uint8_t* slice_data_buffer;
} hxVPUDJpegPicParam;

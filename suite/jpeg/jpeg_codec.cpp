/*
 * Wraps libjpeg so that its fatal errors come back as ordinary results. Each libjpeg-based public
 * call puts a job struct on the heap and passes it to a run_ function, which calls setjmp; the
 * error callbacks then write into the job's ErrorState and longjmp back to that point. The decode,
 * coefficient and transcode paths share one order: create, read the header, check the pixel limit,
 * and only then let libjpeg allocate for the picture. Coefficient arrays belong to the
 * decompressor, so they are used before it is finished or destroyed. PNG output goes through
 * libvips instead, while conversion, canvases and pasting work directly on Image buffers. The
 * process-wide pixel limit is the one piece of state the calls share.
 */
#include "suite/jpeg/jpeg_codec.h"
#include "suite/image_library.h"

#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

// jpeglib.h needs size_t and FILE declared first, and jerror.h needs jpeglib.h.
#include <jpeglib.h>
// jerror.h after jpeglib.h
#include <jerror.h>

namespace tess {
namespace {

// Atomic because a thread may change the limit while others decode; a check uses whatever value is
// current when it runs.
std::atomic<std::uint64_t> g_max_pixels{DEFAULT_MAX_DECODE_PIXELS};

std::string pixel_limit_error(std::uint64_t w, std::uint64_t h) {
  return "image of " + std::to_string(w) + "\u00d7" + std::to_string(h) +
         " pixels exceeds the limit of " + std::to_string(max_decode_pixels()) + " pixels";
}

// The product is taken in 64 bits, and callers pass dimensions of at most 32 bits, so it cannot
// wrap. A size equal to the limit passes: with the default, 20000 by 10000 is accepted and 20001
// by 10000 is not.
bool over_limit(std::uint64_t w, std::uint64_t h) { return w * h > max_decode_pixels(); }

// libjpeg warnings that mean image data was lost or never arrived. Bytes
// skipped before a restart marker or the end of the image lay in entropy-coded
// data the decoder could not use (a scan out of step); bytes skipped between
// header segments lose nothing.
bool loses_data(j_common_ptr cinfo) {
  const int msg_code = cinfo->err->msg_code;
  if (msg_code == JWRN_EXTRANEOUS_DATA) {
    // For this warning libjpeg puts the number of skipped bytes in parameter 0 and the marker
    // found after them in parameter 1. D0 to D7 are the restart markers and D9 is EOI.
    const int marker = cinfo->err->msg_parm.i[1];
    return (marker >= 0xD0 && marker <= 0xD7) || marker == 0xD9;
  }
  switch (msg_code) {
    case JWRN_JPEG_EOF:       // data ended before the decoder was done
    case JWRN_HIT_MARKER:     // premature end of a data segment
    case JWRN_HUFF_BAD_CODE:  // bad Huffman code
#if JPEG_LIB_VERSION >= 70 || defined(D_ARITH_CODING_SUPPORTED)
    case JWRN_ARITH_BAD_CODE:  // bad arithmetic code
#endif
    case JWRN_MUST_RESYNC:        // restart marker out of place
    case JWRN_BOGUS_PROGRESSION:  // progressive scans missing or out of order
      return true;
    default:
      return false;
  }
}

// Error manager shared by decode, header reads and encode. Fatal errors and
// (in strict mode) data-losing warnings jump back to the caller's setjmp.
struct ErrorState {
  // The libjpeg struct's `err` points at this member, so an ErrorState must stay at one address
  // for as long as that struct is in use.
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  bool strict = false;
  bool full_pass = false;  // strict, but fail only after the whole picture
  // Set in both modes and never cleared within a job, so a tolerant run can succeed and still
  // report the loss.
  bool data_lost = false;
  std::string error;
  std::vector<std::string> warnings;
};

// Works only if `client_data` was pointed at the ErrorState before the first libjpeg call. The
// create functions keep `err` and `client_data` while clearing the rest of the struct.
ErrorState* state_of(j_common_ptr cinfo) { return static_cast<ErrorState*>(cinfo->client_data); }

std::string format(j_common_ptr cinfo) {
  // JMSG_LENGTH_MAX is the size libjpeg requires of the buffer its format_message writes into.
  char buf[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, buf);
  return buf;
}

// libjpeg requires that error_exit does not return, as its state is unusable afterwards. The
// message is stored first, and its temporary string is gone by the end of that statement, so the
// jump skips no destructor in this function.
[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  ErrorState* st = state_of(cinfo);
  st->error = format(cinfo);
  std::longjmp(st->jump, 1);
}

// Replaces libjpeg's own handler, so it has to keep the warning count itself. Tolerant jobs only
// record what happened; a strict job jumps out at the first loss, or with `full_pass` notes it and
// leaves run_decode to fail at the end.
void on_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  ErrorState* st = state_of(cinfo);
  cinfo->err->num_warnings++;
  const bool lost = loses_data(cinfo);
  // A damaged scan can warn over and over, so the list stops at 50 entries. Loss is still recorded
  // for warnings that come after that.
  if (st->warnings.size() < 50) st->warnings.push_back(format(cinfo));
  if (lost) {
    const bool first = !st->data_lost;
    st->data_lost = true;
    if (st->strict && st->full_pass) {
      // Later losses are often consequences of the first one, so on a full pass the first message
      // is the one that is kept.
      if (first) st->error = st->warnings.empty() ? format(cinfo) : st->warnings.back();
    } else if (st->strict) {
      st->error = st->warnings.empty() ? format(cinfo) : st->warnings.back();
      std::longjmp(st->jump, 1);
    }
  }
}

// The library's default prints to stderr; the text is collected in ErrorState instead.
void on_output_message(j_common_ptr) {}

// jpeg_std_error fills in the whole table of handlers, so the three replacements must be installed
// after it or they would be overwritten.
void init_errors(ErrorState& st) {
  jpeg_std_error(&st.mgr);
  st.mgr.error_exit = on_error_exit;
  st.mgr.emit_message = on_emit_message;
  st.mgr.output_message = on_output_message;
}

struct ScanGuard {
  jpeg_progress_mgr mgr{};
};

// libjpeg calls this repeatedly while it works, which makes it a place to stop a file made of
// endless tiny scans. With the limit at 1000, the jump happens once scan 1001 has begun.
void on_progress(j_common_ptr cinfo) {
  // The cast below is valid only for a decompressor; compressors share the same common header but
  // have no `input_scan_number`.
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > MAX_DECODE_SCANS) {
    ErrorState* st = state_of(cinfo);
    st->error = "more than " + std::to_string(MAX_DECODE_SCANS) + " scans";
    std::longjmp(st->jump, 1);
  }
}

// The pixel mode decode_jpeg returns for this frame and libjpeg's output space
// for it; nullopt, with `error` set, for a colour space it does not decode.
std::optional<PixelMode> output_mode(const jpeg_decompress_struct& cinfo, J_COLOR_SPACE* out_space,
                                     std::string* error) {
  // `jpeg_color_space` is libjpeg's reading of the file's components and is known only after
  // jpeg_read_header. A two-component frame, for example, is left as unknown and ends in the error
  // branch.
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      *out_space = JCS_GRAYSCALE;
      return PixelMode::Grey;
    case JCS_YCbCr:
    case JCS_RGB:
      *out_space = JCS_RGB;
      return PixelMode::Rgb;
    // libjpeg can turn YCCK into CMYK but neither of them into RGB, so four-component files stay
    // CMYK here and convert() does the rest when a caller wants RGB.
    case JCS_CMYK:
    case JCS_YCCK:
      *out_space = JCS_CMYK;
      return PixelMode::Cmyk;
    default:
      *error =
          "unsupported colour space with " + std::to_string(cinfo.num_components) + " components";
      return std::nullopt;
  }
}

// Starts a decompressor over `data` and reads its header; called after the
// caller's setjmp, which libjpeg's errors jump back to.
void start_reading(jpeg_decompress_struct& cinfo, bool& created, ByteView data,
                   jpeg_progress_mgr* progress) {
  jpeg_create_decompress(&cinfo);
  // Set only once creation has returned, so close() never destroys a struct that was not set up,
  // and does destroy one whose header read fails.
  created = true;
  // Must follow creation, which clears this field.
  cinfo.progress = progress;
  // libjpeg reads straight from the caller's bytes without copying them, so `data` has to outlive
  // the decompressor.
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  // TRUE makes a stream that holds only tables, with no image, a fatal error.
  jpeg_read_header(&cinfo, TRUE);
}

// start_reading, then every block's coefficients; nullptr (with `err.error`)
// over the pixel limit. Called after the caller's setjmp.
jvirt_barray_ptr* read_coefficients(jpeg_decompress_struct& cinfo, bool& created, ByteView data,
                                    jpeg_progress_mgr* progress, ErrorState& err) {
  start_reading(cinfo, created, data, progress);
  // Checked before jpeg_read_coefficients, which allocates room for each block of the whole
  // picture.
  if (over_limit(cinfo.image_width, cinfo.image_height)) {
    err.error = pixel_limit_error(cinfo.image_width, cinfo.image_height);
    return nullptr;
  }
  // The arrays live in the decompressor's image memory. jpeg_finish_decompress and
  // jpeg_destroy_decompress release them, so callers must be done with them by then.
  return jpeg_read_coefficients(&cinfo);
}

// Everything a read touches after its setjmp lives in a job, made on the
// heap and reached through a pointer, so nothing depends on locals surviving
// the longjmp (and the decompressor's pointers into it stay valid).
struct ReadJob {
  ByteView data;
  ErrorState err;
  ScanGuard scans;
  jpeg_decompress_struct cinfo{};
  bool created = false;

  // Wires up pointers from `cinfo` to this object's own members before any libjpeg call. That is
  // why a job cannot be copied: the copy's `cinfo` would still report to the original's
  // ErrorState.
  ReadJob(ByteView d, bool strict) : data(d) {
    init_errors(err);
    err.strict = strict;
    scans.mgr.progress_monitor = on_progress;
    cinfo.err = &err.mgr;
    cinfo.client_data = &err;
  }
  ReadJob(const ReadJob&) = delete;
  ReadJob& operator=(const ReadJob&) = delete;
  ~ReadJob() { close(); }
  // Frees libjpeg's buffers now, not with the job.
  void close() {
    // Clearing the flag makes a second call harmless, which matters because decode_once closes the
    // job early and the destructor closes it again.
    if (created) jpeg_destroy_decompress(&cinfo);
    created = false;
  }
};

struct DecodeJob : ReadJob {
  using ReadJob::ReadJob;
  DecodeOptions options;
  Image image;
  // run_decode sets this once the pixel buffer exists; decode_once then narrows it to mean that
  // the image may be returned.
  bool allocated = false;
  bool header_read = false;
  bool adobe_cmyk = false;
  // Updated after each row, so after a jump it still tells how many rows at the top of the image
  // are real.
  int rows = 0;
  std::size_t consumed = 0;  // input bytes libjpeg had taken when it stopped
};

// Returns true when the whole image was read; false after a jump (err.error set).
bool run_decode(DecodeJob& job) {
  // A jump from a libjpeg callback lands here with a nonzero value. The function returns at once
  // and reads none of its locals; everything the caller needs is in the job.
  if (setjmp(job.err.jump)) return false;
  start_reading(job.cinfo, job.created, job.data, &job.scans.mgr);
  job.header_read = true;

  J_COLOR_SPACE out_space = JCS_UNKNOWN;
  auto mode = output_mode(job.cinfo, &out_space, &job.err.error);
  if (!mode) return false;
  // Uses the full frame size, not the scaled output, and runs before jpeg_start_decompress can
  // allocate for the picture.
  if (over_limit(job.cinfo.image_width, job.cinfo.image_height)) {
    job.err.error = pixel_limit_error(job.cinfo.image_width, job.cinfo.image_height);
    return false;
  }
  job.cinfo.out_color_space = out_space;
  // libjpeg rounds the scaled size up: a width of 1001 at 1/8 gives 126. The image therefore takes
  // its size from `output_width` and `output_height`, which are read after the start call.
  job.cinfo.scale_num = 1;
  job.cinfo.scale_denom = static_cast<unsigned>(job.options.scale_denom);
  if (job.options.fast) {
    job.cinfo.dct_method = JDCT_IFAST;
    job.cinfo.do_fancy_upsampling = FALSE;
    job.cinfo.do_block_smoothing = FALSE;
  }
  // Files with an Adobe marker store CMYK inverted. Only the flag is set here; decode_jpeg inverts
  // the rows once decoding is over.
  job.adobe_cmyk = *mode == PixelMode::Cmyk && job.cinfo.saw_Adobe_marker;

  // For a multi-scan file this call reads all the scans before it returns. A fatal error in one of
  // them leaves `allocated` false and `rows` at 0, the state in which decode_jpeg retries.
  jpeg_start_decompress(&job.cinfo);
  job.image.width = static_cast<int>(job.cinfo.output_width);
  job.image.height = static_cast<int>(job.cinfo.output_height);
  job.image.mode = *mode;
  // Filled with zeros so that rows never reached have a defined value when a tolerant decode stops
  // partway.
  job.image.pixels.assign(job.image.stride() * job.image.height, 0);
  job.allocated = true;
  while (job.cinfo.output_scanline < job.cinfo.output_height) {
    JSAMPROW row = job.image.row(static_cast<int>(job.cinfo.output_scanline));
    // Without a row `output_scanline` would not advance, so the loop leaves instead of spinning.
    if (jpeg_read_scanlines(&job.cinfo, &row, 1) != 1) break;
    job.rows = static_cast<int>(job.cinfo.output_scanline);
  }
  // jpeg_finish_decompress raises a fatal error if rows are still unread. Strict mode may let that
  // fail the decode; the tolerant branch calls it only after the last row.
  if (job.err.strict) {
    // A progressive component whose DC scan never came is a missing picture
    // that libjpeg only shows as gray; all input is read by now.
    if (job.cinfo.progressive_mode && job.cinfo.coef_bits) {
      for (int c = 0; c < job.cinfo.num_components; ++c) {
        // libjpeg starts these entries at -1 and replaces each with the low bit position of the
        // latest scan that coded the coefficient. Index 0 is the DC, so a negative value means no
        // scan ever carried it.
        if (job.cinfo.coef_bits[c][0] < 0) {
          job.err.data_lost = true;
          job.err.error = "no DC scan for component " + std::to_string(c);
          return false;
        }
      }
    }
    // Strict mode reads on to EOI, so a stream that stops short of it fails.
    jpeg_finish_decompress(&job.cinfo);
    if (job.err.data_lost) return false;  // noted on a full pass
  } else if (job.cinfo.output_scanline >= job.cinfo.output_height) {
    // Tolerantly too, read on to EOI: a scan knocked out of step shows only
    // there, as bytes skipped before the end, and its picture is not whole.
    jpeg_finish_decompress(&job.cinfo);
  }
  return true;
}

struct HeaderJob : ReadJob {
  using ReadJob::ReadJob;
  JpegHeader header;
};

// Stops after the header, so no scan guard is needed and the pixel limit is not checked: a frame
// too large to decode still reports its size. Using output_mode keeps the reported mode equal to
// the one decode_jpeg returns.
bool run_header(HeaderJob& job) {
  if (setjmp(job.err.jump)) return false;
  start_reading(job.cinfo, job.created, job.data, nullptr);
  J_COLOR_SPACE out_space = JCS_UNKNOWN;
  auto mode = output_mode(job.cinfo, &out_space, &job.err.error);
  if (!mode) return false;
  job.header.width = static_cast<int>(job.cinfo.image_width);
  job.header.height = static_cast<int>(job.cinfo.image_height);
  job.header.components = job.cinfo.num_components;
  job.header.progressive = job.cinfo.progressive_mode != 0;
  job.header.mode = *mode;
  return true;
}

struct DcJob : ReadJob {
  using ReadJob::ReadJob;
  DcLevels levels;
};

bool run_dc(DcJob& job) {
  if (setjmp(job.err.jump)) return false;
  jvirt_barray_ptr* arrays =
      read_coefficients(job.cinfo, job.created, job.data, &job.scans.mgr, job.err);
  if (!arrays) return false;
  const auto& ci = job.cinfo;
  // The scan of a one-component file has one block per MCU whatever its sampling factors say, so
  // they count as 1 here and below. At width 100, grey gives (100 + 7) / 8 = 13 MCUs, and colour
  // with a maximum factor of 2 gives (100 + 15) / 16 = 7.
  const int mcu_px = 8 * (ci.num_components == 1 ? 1 : ci.max_h_samp_factor);
  job.levels.mcus_wide = static_cast<int>((ci.image_width + mcu_px - 1) / mcu_px);
  for (int c = 0; c < ci.num_components; ++c) {
    const jpeg_component_info& comp = ci.comp_info[c];
    DcPlane plane;
    plane.h_samp = ci.num_components == 1 ? 1 : comp.h_samp_factor;
    plane.v_samp = ci.num_components == 1 ? 1 : comp.v_samp_factor;
    // These counts leave out the blocks that pad the last MCU: at width 100 with factor 2, luma
    // has 13 blocks across although 7 MCUs hold 14.
    plane.blocks_wide = static_cast<int>(comp.width_in_blocks);
    plane.blocks_high = static_cast<int>(comp.height_in_blocks);
    // Kept at 1 or more, so a missing table or a zero entry cannot make the levels scale to
    // nothing.
    plane.quant0 = comp.quant_table ? std::max<int>(1, comp.quant_table->quantval[0]) : 1;
    plane.dc.resize(static_cast<std::size_t>(plane.blocks_wide) * plane.blocks_high);
    for (int y = 0; y < plane.blocks_high; ++y) {
      // Asks libjpeg for one row of blocks, read-only. The pointer is good only until the next
      // access to the same array, so it is fetched again for each y.
      JBLOCKARRAY row =
          (*job.cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&job.cinfo),
                                               arrays[c], static_cast<JDIMENSION>(y), 1, FALSE);
      for (int x = 0; x < plane.blocks_wide; ++x)
        plane.dc[static_cast<std::size_t>(y) * plane.blocks_wide + x] = row[0][x][0];
    }
    job.levels.components.push_back(std::move(plane));
  }
  // Comes after the last array access, since finishing releases the coefficients.
  jpeg_finish_decompress(&job.cinfo);
  return !job.err.data_lost;
}

// The visitor runs in the middle of the read and gets references to two arrays that are reused:
// `coef` changes with each block and `quant` with each component. A visitor that wants to keep
// values has to copy them.
bool run_visit(ReadJob& job, const CoefficientVisitor& visit) {
  if (setjmp(job.err.jump)) return false;
  jvirt_barray_ptr* arrays =
      read_coefficients(job.cinfo, job.created, job.data, &job.scans.mgr, job.err);
  if (!arrays || job.err.data_lost) return false;
  std::array<std::int16_t, 64> coef{};
  std::array<std::uint16_t, 64> quant{};
  for (int c = 0; c < job.cinfo.num_components; ++c) {
    const jpeg_component_info& comp = job.cinfo.comp_info[c];
    // Earlier components may already have been visited by now, so a false result does not mean
    // that the visitor saw nothing.
    if (!comp.quant_table) return false;
    // libjpeg holds tables and blocks in row-by-row order, while the visitor is promised zigzag.
    // Zigzag position 2, for instance, is row 1, column 0, which is index 8 in libjpeg's order.
    for (std::size_t k = 0; k < 64; ++k)
      quant[k] = comp.quant_table->quantval[ZIGZAG_TO_NATURAL[k]];
    for (JDIMENSION y = 0; y < comp.height_in_blocks; ++y) {
      JBLOCKARRAY row = (*job.cinfo.mem->access_virt_barray)(
          reinterpret_cast<j_common_ptr>(&job.cinfo), arrays[c], y, 1, FALSE);
      for (JDIMENSION x = 0; x < comp.width_in_blocks; ++x) {
        for (std::size_t k = 0; k < 64; ++k)
          coef[k] = static_cast<std::int16_t>(row[0][x][ZIGZAG_TO_NATURAL[k]]);
        visit(c, static_cast<int>(y), static_cast<int>(x), coef, quant);
      }
    }
  }
  jpeg_finish_decompress(&job.cinfo);
  return !job.err.data_lost;
}

// Whether every coefficient is within what a baseline scan codes from any
// predictor: AC values and DC levels of at most 10 bits (so every DC
// difference fits in 11). Damaged data can decode to more.
bool within_baseline(jpeg_decompress_struct& cinfo, jvirt_barray_ptr* arrays) {
  // With levels between -1023 and 1023 the largest DC difference is 1023 - (-1023) = 2046, which
  // fits in 11 bits (up to 2047). The test treats DC and AC alike, so it needs no knowledge of the
  // scan order.
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    for (JDIMENSION y = 0; y < comp.height_in_blocks; ++y) {
      JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo),
                                                         arrays[c], y, 1, FALSE);
      for (JDIMENSION x = 0; x < comp.width_in_blocks; ++x)
        for (int k = 0; k < DCTSIZE2; ++k)
          if (row[0][x][k] < -1023 || row[0][x][k] > 1023) return false;
    }
  }
  return true;
}

// Whether `job.data` holds exactly the coefficients of `arrays` (read from `src`).
bool run_read_back(ReadJob& job, jpeg_decompress_struct& src, jvirt_barray_ptr* arrays) {
  if (setjmp(job.err.jump)) return false;
  start_reading(job.cinfo, job.created, job.data, nullptr);
  jvirt_barray_ptr* back = jpeg_read_coefficients(&job.cinfo);
  // Block counts are taken from `src` for both streams below. That holds because the transcode
  // copied the frame's size and sampling; the component count is checked before indexing.
  if (job.cinfo.num_components != src.num_components) return false;
  for (int c = 0; c < src.num_components; ++c) {
    const jpeg_component_info& comp = src.comp_info[c];
    for (JDIMENSION y = 0; y < comp.height_in_blocks; ++y) {
      JBLOCKARRAY a = (*src.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&src),
                                                     arrays[c], y, 1, FALSE);
      JBLOCKARRAY b = (*job.cinfo.mem->access_virt_barray)(
          reinterpret_cast<j_common_ptr>(&job.cinfo), back[c], y, 1, FALSE);
      if (std::memcmp(a[0], b[0], sizeof(JBLOCK) * comp.width_in_blocks) != 0) return false;
    }
  }
  return true;
}

bool reads_back(ByteView data, jpeg_decompress_struct& src, jvirt_barray_ptr* arrays) {
  // A separate job gives the check its own jump point and messages, so a failure here returns
  // false instead of jumping into the transcode that called it. Strict mode makes any loss in the
  // new stream count as a mismatch.
  auto job = std::make_unique<ReadJob>(data, true);
  return run_read_back(*job, src, arrays);
}

struct TranscodeJob : ReadJob {
  using ReadJob::ReadJob;
  TranscodeJob(const TranscodeJob&) = delete;
  TranscodeJob& operator=(const TranscodeJob&) = delete;
  // Runs before the base destructor closes the source. The output buffer was allocated by
  // jpeg_mem_dest and is not freed by destroying the compressor, so it is released separately.
  ~TranscodeJob() {
    if (dst_created) jpeg_destroy_compress(&dst);
    if (out) std::free(out);
  }
  jpeg_compress_struct dst{};
  bool dst_created = false;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
};

bool run_transcode(TranscodeJob& job) {
  if (setjmp(job.err.jump)) return false;
  jvirt_barray_ptr* coefficients =
      read_coefficients(job.cinfo, job.created, job.data, &job.scans.mgr, job.err);
  if (!coefficients) return false;
  jpeg_create_compress(&job.dst);
  job.dst_created = true;
  jpeg_copy_critical_parameters(&job.cinfo, &job.dst);
  // jpeg_copy_critical_parameters carries over size, sampling and quantisation tables but not the
  // restart interval.
  job.dst.restart_interval = job.cinfo.restart_interval;
  jpeg_mem_dest(&job.dst, &job.out, &job.out_size);
  // This only registers the arrays; the coding happens in jpeg_finish_compress. The source
  // decompressor must therefore stay unfinished until then, and here until the read-back has
  // compared them too.
  jpeg_write_coefficients(&job.dst, coefficients);
  jpeg_finish_compress(&job.dst);
  // Beyond that range the encoder can write codes that read back as others.
  if (!within_baseline(job.cinfo, coefficients) &&
      !reads_back(ByteView(job.out, job.out_size), job.cinfo, coefficients)) {
    job.err.error = "coefficients beyond what a baseline scan can code";
    return false;
  }
  jpeg_finish_decompress(&job.cinfo);
  // In tolerant mode loss is no failure; transcode_jpeg passes it on through `data_lost`.
  return !job.err.strict || !job.err.data_lost;
}

struct EncodeJob {
  const Image* image = nullptr;
  int quality = 75;
  ErrorState err;
  jpeg_compress_struct cinfo{};
  bool created = false;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // Holds one inverted CMYK row, so the caller's image is never modified.
  std::vector<std::uint8_t> row_buf;
};

bool run_encode(EncodeJob& job) {
  if (setjmp(job.err.jump)) return false;
  const Image& img = *job.image;
  jpeg_create_compress(&job.cinfo);
  job.created = true;
  jpeg_mem_dest(&job.cinfo, &job.out, &job.out_size);
  job.cinfo.image_width = static_cast<JDIMENSION>(img.width);
  job.cinfo.image_height = static_cast<JDIMENSION>(img.height);
  // The component count and input colour space must be set before jpeg_set_defaults, which chooses
  // the file's colour space and sampling from them.
  job.cinfo.input_components = img.channels();
  job.cinfo.in_color_space = img.mode == PixelMode::Grey  ? JCS_GRAYSCALE
                             : img.mode == PixelMode::Rgb ? JCS_RGB
                                                          : JCS_CMYK;
  jpeg_set_defaults(&job.cinfo);
  // Has to follow jpeg_set_defaults, which installs its own quality. TRUE caps table entries at
  // 255, as baseline files need.
  jpeg_set_quality(&job.cinfo, job.quality, TRUE);
  jpeg_start_compress(&job.cinfo, TRUE);
  const bool invert = img.mode == PixelMode::Cmyk;  // Adobe CMYK stores inverted ink
  if (invert) job.row_buf.resize(img.stride());
  while (job.cinfo.next_scanline < job.cinfo.image_height) {
    const int y = static_cast<int>(job.cinfo.next_scanline);
    // libjpeg's row type is not const, but the compressor only reads from it.
    JSAMPROW row = const_cast<JSAMPROW>(img.row(y));
    if (invert) {
      const std::uint8_t* src = img.row(y);
      for (std::size_t i = 0; i < job.row_buf.size(); ++i) job.row_buf[i] = 255 - src[i];
      row = job.row_buf.data();
    }
    jpeg_write_scanlines(&job.cinfo, &row, 1);
  }
  jpeg_finish_compress(&job.cinfo);
  return true;
}

// Rounded a * b / 255 without a division, for factors up to 255. For 128 and 128: t = 16512, t >>
// 8 = 64, and 16576 >> 8 = 64, where the exact quotient is 64.25. 255 times 255 gives exactly 255.
inline std::uint8_t muldiv255(unsigned a, unsigned b) {
  const unsigned t = a * b + 128;
  return static_cast<std::uint8_t>(((t >> 8) + t) >> 8);
}

// Fixed-point weights that add up to 65536, so white stays 255; 0x8000 rounds to nearest. Pure
// green gives (255 * 38470 + 32768) >> 16 = 150.
inline std::uint8_t luma(const std::uint8_t* rgb) {
  return static_cast<std::uint8_t>((rgb[0] * 19595u + rgb[1] * 38470u + rgb[2] * 7471u + 0x8000u) >>
                                   16);
}

}  // namespace

int channels(PixelMode mode) {
  switch (mode) {
    case PixelMode::Grey:
      return 1;
    case PixelMode::Rgb:
      return 3;
    case PixelMode::Cmyk:
      return 4;
  }
  // Reached only by a value outside the enumerators, which is then treated as RGB, as in
  // mode_name.
  return 3;
}

const char* mode_name(PixelMode mode) {
  switch (mode) {
    case PixelMode::Grey:
      return "L";
    case PixelMode::Rgb:
      return "RGB";
    case PixelMode::Cmyk:
      return "CMYK";
  }
  return "RGB";
}

void set_max_decode_pixels(std::uint64_t pixels) {
  g_max_pixels.store(pixels ? pixels : DEFAULT_MAX_DECODE_PIXELS);
}

std::uint64_t max_decode_pixels() { return g_max_pixels.load(); }

namespace {

std::unique_ptr<DecodeJob> decode_once(ByteView data, DecodeMode mode,
                                       const DecodeOptions& options) {
  auto job = std::make_unique<DecodeJob>(data, mode == DecodeMode::Strict);
  job->options = options;
  job->err.full_pass = options.full_pass;
  const bool complete = run_decode(*job);
  // Must be read before close(), which frees the source manager. The source is null if the
  // decompressor failed before its input was attached.
  if (job->created && job->cinfo.src) job->consumed = data.size() - job->cinfo.src->bytes_in_buffer;
  job->close();
  // A failed decode keeps its image only in tolerant mode and with at least one finished row. A
  // strict decode that breaks at row 500 is dropped; a tolerant one is returned with those 500
  // rows.
  if (!complete) job->allocated = job->allocated && mode == DecodeMode::Tolerant && job->rows > 0;
  return job;
}

// Start of the last marker (FF followed by neither 00, FF nor RSTn) that begins
// before `end` and after `floor`; 0 when there is none.
std::size_t last_marker_before(ByteView d, std::size_t end, std::size_t floor) {
  end = std::min(end, d.size());
  // Walks backwards from `end - 1` down to `floor + 1`: with `end` 10 and `floor` 2 it tests
  // positions 9 to 3.
  for (std::size_t p = end; p-- > floor + 1;) {
    if (p + 1 >= d.size() || d[p] != 0xFF) continue;
    const std::uint8_t b = d[p + 1];
    // FF 00 is a data byte, FF FF is fill and a restart marker lies inside a scan, so none of them
    // starts a segment at which the stream can be cut.
    if (b != 0x00 && b != 0xFF && !(b >= 0xD0 && b <= 0xD7)) return p;
  }
  return 0;
}

}  // namespace

DecodeResult decode_jpeg(ByteView data, DecodeMode mode, int scale_denom) {
  DecodeOptions options;
  options.scale_denom = scale_denom;
  return decode_jpeg(data, mode, options);
}

DecodeResult decode_jpeg(ByteView data, DecodeMode mode, const DecodeOptions& options) {
  const int scale_denom = options.scale_denom;
  DecodeResult result;
  if (data.empty()) {
    result.error = "empty data";
    return result;
  }
  if (scale_denom != 1 && scale_denom != 2 && scale_denom != 4 && scale_denom != 8) {
    result.error = "scale must be 1, 2, 4 or 8";
    return result;
  }
  auto job = decode_once(data, mode, options);
  result.warnings = job->err.warnings;
  result.data_lost = job->err.data_lost;

  // A progressive image is output only after all its scans are read, so a fatal
  // error in a later scan would lose every row. Tolerantly, cut the data before
  // the marker that failed and decode what came before it.
  Bytes shortened;
  // Makes at most two more attempts, each cut at an earlier marker, and only when the header was
  // readable but no row came out. Once rows exist, they are kept as they are.
  for (int retry = 0; retry < 2 && mode == DecodeMode::Tolerant && !job->allocated &&
                      job->header_read && job->rows == 0;
       ++retry) {
    const ByteView src = retry == 0 ? data : ByteView(shortened);
    // `consumed` belongs to the attempt that just failed, so it is a position in `src`, not always
    // in the original data. If the decoder stopped at 5000 and the last marker began at 4200, the
    // next attempt gets those 4200 bytes plus an EOI.
    const std::size_t cut = last_marker_before(src, job->consumed, 2);
    if (cut < 4) break;
    // Built separately because on the second retry `src` is a view of `shortened`, which is
    // replaced only after the copy. The old job also viewed those bytes, but it is closed and
    // reads no more.
    Bytes next(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(cut));
    next.push_back(0xFF);
    next.push_back(0xD9);
    shortened = std::move(next);
    auto again = decode_once(shortened, mode, options);
    again->err.error = job->err.error;  // report the original failure
    job = std::move(again);
    for (auto& w : job->err.warnings) result.warnings.push_back(std::move(w));
    // Set even if the retry raises no warning, because the scans after the cut were dropped.
    result.data_lost = true;
  }

  result.rows_decoded = job->rows;
  if (!job->allocated) {
    result.error = job->err.error.empty() ? "decode failed" : job->err.error;
    return result;
  }
  // Inverts only decoded rows, turning stored values into ink amounts. Rows never reached stay 0,
  // which already means no ink.
  if (job->adobe_cmyk) {
    auto& px = job->image.pixels;
    const std::size_t decoded = job->image.stride() * static_cast<std::size_t>(job->rows);
    for (std::size_t i = 0; i < decoded; ++i) px[i] = 255 - px[i];
  }
  result.image = std::move(job->image);
  return result;
}

std::optional<JpegHeader> read_jpeg_header(ByteView data, std::string* error) {
  if (data.empty()) {
    if (error) *error = "empty data";
    return std::nullopt;
  }
  // Tolerant, so a warning among the header segments does not fail the read; only a fatal error or
  // an unsupported colour space does.
  auto job = std::make_unique<HeaderJob>(data, false);
  if (!run_header(*job)) {
    if (error) *error = job->err.error;
    return std::nullopt;
  }
  return job->header;
}

std::optional<DcLevels> read_dc_levels(ByteView data) {
  if (data.empty()) return std::nullopt;
  auto job = std::make_unique<DcJob>(data, true);
  if (!run_dc(*job)) return std::nullopt;
  return std::move(job->levels);
}

bool visit_coefficients(ByteView data, const CoefficientVisitor& visit) {
  if (data.empty()) return false;
  auto job = std::make_unique<ReadJob>(data, true);
  return run_visit(*job, visit);
}

TranscodeResult transcode_jpeg(ByteView data, DecodeMode mode) {
  TranscodeResult result;
  if (data.empty()) {
    result.error = "empty data";
    return result;
  }
  auto job = std::make_unique<TranscodeJob>(data, mode == DecodeMode::Strict);
  // The compressor reports to the same ErrorState as the decompressor, so an error from either
  // side jumps to the one setjmp in run_transcode.
  job->dst.err = &job->err.mgr;
  job->dst.client_data = &job->err;
  const bool ok = run_transcode(*job);
  result.data_lost = job->err.data_lost;
  if (ok && job->out) result.data.assign(job->out, job->out + job->out_size);
  if (!ok || result.data.empty())
    result.error = job->err.error.empty() ? "transcode failed" : job->err.error;
  return result;
}

EncodeResult encode_jpeg(const Image& img, int quality) {
  EncodeResult result;
  // Rows are passed to libjpeg as bare pointers, so a pixel buffer shorter than the dimensions
  // claim is refused before it could be read past its end.
  if (img.empty() || img.pixels.size() < img.stride() * static_cast<std::size_t>(img.height)) {
    result.error = "cannot encode an empty image";
    return result;
  }
  auto job = std::make_unique<EncodeJob>();
  job->image = &img;
  job->quality = std::clamp(quality, 1, 100);
  init_errors(job->err);
  job->cinfo.err = &job->err.mgr;
  job->cinfo.client_data = &job->err;
  const bool ok = run_encode(*job);
  // EncodeJob has no destructor of its own, so the compressor and the output buffer are released
  // here, after a jump as well. The bytes are copied out before the buffer is freed.
  if (job->created) jpeg_destroy_compress(&job->cinfo);
  if (ok && job->out) result.data.assign(job->out, job->out + job->out_size);
  if (job->out) std::free(job->out);
  if (!ok) result.error = job->err.error.empty() ? "encode failed" : job->err.error;
  return result;
}

EncodeResult encode_png(const Image& img) {
  EncodeResult result;
  if (img.mode == PixelMode::Cmyk) {
    result.error = "cannot write mode CMYK as PNG";
    return result;
  }
  if (img.empty() || img.pixels.size() < img.stride() * static_cast<std::size_t>(img.height)) {
    result.error = "cannot encode an empty image";
    return result;
  }
  try {
    start_image_library();
  } catch (const std::exception& e) {
    result.error = e.what();
    return result;
  }
  // libvips does not copy the pixels; `img` must stay alive until `in` is released at the end.
  VipsImage* in = vips_image_new_from_memory(img.pixels.data(), img.pixels.size(), img.width,
                                             img.height, img.channels(), VIPS_FORMAT_UCHAR);
  if (!in) {
    result.error = vips_error_buffer();
    vips_error_clear();
    return result;
  }
  void* buf = nullptr;
  size_t len = 0;
  if (vips_pngsave_buffer(in, &buf, &len, nullptr) != 0) {
    result.error = vips_error_buffer();
    // libvips appends to one error buffer, so it is emptied to keep this text out of a later
    // failure's message.
    vips_error_clear();
  } else {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    result.data.assign(p, p + len);
  }
  // Also right after a failed save, when `buf` is still null and g_free does nothing.
  g_free(buf);
  g_object_unref(in);
  return result;
}

Image convert(const Image& img, PixelMode mode) {
  if (img.mode == mode) return img;
  if (img.mode == PixelMode::Cmyk && mode == PixelMode::Grey)
    return convert(convert(img, PixelMode::Rgb), PixelMode::Grey);
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.mode = mode;
  // Negative dimensions count as 0, so they give an empty buffer and not a huge size after the
  // cast.
  const std::size_t n = static_cast<std::size_t>(std::max(0, img.width)) *
                        static_cast<std::size_t>(std::max(0, img.height));
  out.pixels.resize(n * channels(mode));
  const std::uint8_t* s = img.pixels.data();
  std::uint8_t* d = out.pixels.data();
  const int sc = img.channels();
  const int dc = out.channels();
  if (img.pixels.size() < n * sc) return out;  // malformed input: leave zeros
  for (std::size_t i = 0; i < n; ++i, s += sc, d += dc) {
    switch (img.mode) {
      case PixelMode::Grey:
        if (mode == PixelMode::Rgb) {
          d[0] = d[1] = d[2] = s[0];
        } else {  // cmyk: black ink only
          // Grey 200 becomes black ink 55 with no colour ink.
          d[0] = d[1] = d[2] = 0;
          d[3] = static_cast<std::uint8_t>(255 - s[0]);
        }
        break;
      case PixelMode::Rgb:
        if (mode == PixelMode::Grey) {
          d[0] = luma(s);
        } else {
          // Plain complement without moving any shared grey into black: pure red (255, 0, 0)
          // becomes (0, 255, 255, 0).
          d[0] = static_cast<std::uint8_t>(255 - s[0]);
          d[1] = static_cast<std::uint8_t>(255 - s[1]);
          d[2] = static_cast<std::uint8_t>(255 - s[2]);
          d[3] = 0;
        }
        break;
      case PixelMode::Cmyk: {  // to rgb
        // The light that the black ink lets through, which scales each channel. Magenta 128 with
        // black 128 gives green 127 * 127 / 255, rounded to 63.
        const unsigned nk = 255u - s[3];
        d[0] = muldiv255(255u - s[0], nk);
        d[1] = muldiv255(255u - s[1], nk);
        d[2] = muldiv255(255u - s[2], nk);
        break;
      }
    }
  }
  return out;
}

std::optional<Image> make_canvas(int width, int height, PixelMode mode,
                                 std::array<std::uint8_t, 4> fill, std::string* error) {
  // Comes before the limit check, whose unsigned casts would turn a negative size into an enormous
  // one.
  if (width <= 0 || height <= 0) {
    if (error) *error = "canvas size must be positive";
    return std::nullopt;
  }
  if (over_limit(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
    if (error) *error = pixel_limit_error(width, height);
    return std::nullopt;
  }
  Image img;
  img.width = width;
  img.height = height;
  img.mode = mode;
  const int c = channels(mode);
  img.pixels.resize(img.stride() * static_cast<std::size_t>(height));
  bool uniform = true;
  // Compares only the channels the mode uses, so grey always takes the memset path and the unused
  // entries of `fill` have no effect.
  for (int i = 1; i < c; ++i) uniform = uniform && fill[i] == fill[0];
  if (uniform) {
    std::memset(img.pixels.data(), fill[0], img.pixels.size());
  } else {
    for (std::size_t i = 0; i < img.pixels.size(); i += c)
      std::memcpy(img.pixels.data() + i, fill.data(), c);
  }
  return img;
}

void paste(Image& dst, const Image& src, int x, int y) {
  if (dst.empty() || src.empty()) return;
  const Image* from = &src;
  Image converted;
  if (src.mode != dst.mode) {
    converted = convert(src, dst.mode);
    from = &converted;
  }
  // Checked after conversion, on the buffers actually copied, since the row pointers below have no
  // bounds of their own.
  if (from->pixels.size() < from->stride() * static_cast<std::size_t>(from->height) ||
      dst.pixels.size() < dst.stride() * static_cast<std::size_t>(dst.height))
    return;
  // The overlap in dst coordinates, with x1 and y1 exclusive. A source 40 wide pasted at x = -10
  // into a dst 100 wide gives x0 = 0 and x1 = 30, so 30 columns are copied, starting at source
  // column 10.
  const long x0 = std::max<long>(0, x);
  const long y0 = std::max<long>(0, y);
  const long x1 = std::min<long>(dst.width, static_cast<long>(x) + from->width);
  const long y1 = std::min<long>(dst.height, static_cast<long>(y) + from->height);
  if (x0 >= x1 || y0 >= y1) return;
  const int c = dst.channels();
  const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * c;
  for (long yy = y0; yy < y1; ++yy) {
    const std::uint8_t* s = from->row(static_cast<int>(yy - y)) + (x0 - x) * c;
    std::memcpy(dst.row(static_cast<int>(yy)) + x0 * c, s, bytes);
  }
}

}  // namespace tess

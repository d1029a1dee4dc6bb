/*
 * Digs the EXIF block out of a HEIF-style file by following its box structure. The top-level boxes
 * are stepped over by header until the meta box turns up, and that box is loaded whole into
 * memory. Its item list then gives the id of the Exif item, and its location table says which byte
 * ranges hold that item, either in the file or in the idat box inside meta. The ranges are joined
 * in order and the bytes ahead of the TIFF header are cut off. Every size read from the file is
 * checked against what is really there before it is used, and a failed check ends in nullopt.
 */
#include "geotagger/heif_exif.h"

#include <cstdint>
#include <fstream>
#include <vector>

namespace tess::geotagger {

namespace {

constexpr std::uint64_t MAX_META_BOX = 64ull << 20;  // a sane upper bound for the item tables
// Limits the sum of all extents; it is tested before each one is copied, so a length in the file
// can't force a huge allocation.
constexpr std::uint64_t MAX_EXIF = 16ull << 20;

// A bounds-checked big-endian reader over one box's payload.
class Reader {
 public:
  // Keeps a reference to the data, so the string must outlive the reader. `begin` may not exceed
  // `end`: the remaining length is an unsigned subtraction.
  Reader(const std::string& data, std::size_t begin, std::size_t end)
      : d_(data), pos_(begin), end_(end) {}
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  std::size_t end() const { return end_; }
  // Failure is sticky: after one short read every later non-empty read gives 0, so callers can
  // read a run of fields and test ok() once. A width of 0 gives 0 without failing, which is how
  // the location table marks a field that is left out.
  std::uint64_t uint(int bytes) {
    if (bytes == 0) return 0;
    if (!ok_ || bytes < 0 || bytes > 8 || end_ - pos_ < static_cast<std::size_t>(bytes)) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d_[pos_++]);
    return v;
  }
  std::string fourcc() {
    if (!ok_ || end_ - pos_ < 4) {
      ok_ = false;
      return {};
    }
    std::string s = d_.substr(pos_, 4);
    pos_ += 4;
    return s;
  }
  void skip(std::size_t n) {
    if (!ok_ || end_ - pos_ < n) {
      ok_ = false;
      return;
    }
    pos_ += n;
  }

 private:
  const std::string& d_;
  std::size_t pos_;
  std::size_t end_;
  bool ok_ = true;
};

struct Box {
  std::string type;
  std::size_t payload_begin = 0;
  std::size_t end = 0;
};

// The next child box inside [r.pos, r.end); false at the end or on a malformed header.
bool next_box(Reader& r, Box& box) {
  if (r.pos() >= r.end()) return false;
  const std::size_t start = r.pos();
  std::uint64_t size = r.uint(4);
  box.type = r.fourcc();
  // A size of 1 means that a 64-bit size follows the type; 0 means that the box runs to the end of
  // its parent.
  if (size == 1)
    size = r.uint(8);
  else if (size == 0)
    size = r.end() - start;
  // The size counts from the start of the header, so it must cover the 8 or 16 bytes already read.
  // A box at 100 with size 24 has its payload at 108 and ends at 124.
  if (!r.ok() || size < r.pos() - start || size > r.end() - start) return false;
  box.payload_begin = r.pos();
  box.end = start + static_cast<std::size_t>(size);
  // Leaves the reader on the next sibling whatever the caller does with this box; the payload is
  // read through a Reader of its own.
  r.skip(box.end - r.pos());
  return r.ok();
}

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Extent offsets are relative to base_offset. Method 0 counts from the start of the file, method 1
// from the start of the idat payload.
struct ItemLocation {
  int construction_method = 0;
  std::uint64_t base_offset = 0;
  std::vector<Extent> extents;
};

std::optional<std::uint32_t> find_exif_item(const std::string& data, const Box& iinf) {
  Reader r(data, iinf.payload_begin, iinf.end);
  const auto version = r.uint(1);
  r.skip(3);
  r.uint(version == 0 ? 2 : 4);  // entry count; the boxes themselves say how many there are
  Box infe;
  while (r.ok() && next_box(r, infe)) {
    if (infe.type != "infe") continue;
    Reader e(data, infe.payload_begin, infe.end);
    const auto v = e.uint(1);
    e.skip(3);
    if (v < 2) continue;  // older entries carry no item type
    // Version 2 entries have a 16-bit item id, later ones 32 bits.
    const auto id = static_cast<std::uint32_t>(e.uint(v == 2 ? 2 : 4));
    e.uint(2);  // protection index
    if (e.fourcc() == "Exif" && e.ok()) return id;
  }
  return std::nullopt;
}

std::optional<ItemLocation> find_location(const std::string& data, const Box& iloc,
                                          std::uint32_t item) {
  Reader r(data, iloc.payload_begin, iloc.end);
  const auto version = r.uint(1);
  r.skip(3);
  const auto sizes = r.uint(2);
  // Four 4-bit widths, in bytes, share these 16 bits: 0x4440 means 4-byte offsets, lengths and
  // base offsets, and no extent index.
  const int offset_size = static_cast<int>(sizes >> 12);
  const int length_size = static_cast<int>((sizes >> 8) & 15);
  const int base_offset_size = static_cast<int>((sizes >> 4) & 15);
  const int index_size = (version == 1 || version == 2) ? static_cast<int>(sizes & 15) : 0;
  const auto count = r.uint(version < 2 ? 2 : 4);
  // Testing ok() here stops a large count in a truncated table from looping on after the data has
  // run out.
  for (std::uint64_t i = 0; i < count && r.ok(); ++i) {
    ItemLocation loc;
    const auto id = r.uint(version < 2 ? 2 : 4);
    if (version == 1 || version == 2) loc.construction_method = static_cast<int>(r.uint(2) & 15);
    r.uint(2);  // data reference index
    loc.base_offset = r.uint(base_offset_size);
    const auto extents = r.uint(2);
    for (std::uint64_t k = 0; k < extents && r.ok(); ++k) {
      r.uint(index_size);
      Extent ext;
      ext.offset = r.uint(offset_size);
      ext.length = r.uint(length_size);
      loc.extents.push_back(ext);
    }
    // Entries vary in length, so each is read to its end before the id is compared; otherwise the
    // next one would start at the wrong place. An entry cut short is not returned.
    if (r.ok() && id == item) return loc;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_heif_exif(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto file_size = static_cast<std::uint64_t>(in.tellg());
    // Find the top-level meta box by reading box headers only.
    std::uint64_t pos = 0;
    std::string meta;
    while (pos + 8 <= file_size) {
      unsigned char h[16];
      in.seekg(static_cast<std::streamoff>(pos));
      if (!in.read(reinterpret_cast<char*>(h), 8)) return std::nullopt;
      std::uint64_t size = (std::uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
      const std::string type(reinterpret_cast<char*>(h + 4), 4);
      std::uint64_t header = 8;
      if (size == 1) {
        if (!in.read(reinterpret_cast<char*>(h + 8), 8)) return std::nullopt;
        size = 0;
        for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
        header = 16;
      } else if (size == 0) {
        size = file_size - pos;
      }
      // A size of at least the header length also guarantees that `pos` moves forward, so the loop
      // ends.
      if (size < header || size > file_size - pos) return std::nullopt;
      if (type == "meta") {
        if (size > MAX_META_BOX) return std::nullopt;
        meta.resize(static_cast<std::size_t>(size - header));
        in.seekg(static_cast<std::streamoff>(pos + header));
        if (!in.read(meta.data(), static_cast<std::streamsize>(meta.size()))) return std::nullopt;
        break;
      }
      pos += size;
    }
    // Also the exit for a file without a meta box, since `meta` is then still empty.
    if (meta.size() < 4) return std::nullopt;

    Reader r(meta, 4, meta.size());  // meta is a full box: skip version and flags
    Box box, iinf, iloc, idat;
    while (next_box(r, box)) {
      if (box.type == "iinf")
        iinf = box;
      else if (box.type == "iloc")
        iloc = box;
      else if (box.type == "idat")
        idat = box;
    }
    // An empty type means that the box was never met.
    if (iinf.type.empty() || iloc.type.empty()) return std::nullopt;
    const auto item = find_exif_item(meta, iinf);
    if (!item) return std::nullopt;
    const auto loc = find_location(meta, iloc, *item);
    if (!loc || loc->extents.empty()) return std::nullopt;

    std::string payload;
    for (const Extent& ext : loc->extents) {
      const std::uint64_t start = loc->base_offset + ext.offset;
      if (loc->construction_method == 0) {
        // Length 0 stands for everything up to the end of the file. The min keeps the subtraction
        // from wrapping when `start` lies past the end; the next test then rejects that extent.
        const std::uint64_t length =
            ext.length != 0 ? ext.length : file_size - std::min(start, file_size);
        if (start > file_size || length > file_size - start || payload.size() + length > MAX_EXIF)
          return std::nullopt;
        const std::size_t at = payload.size();
        payload.resize(at + static_cast<std::size_t>(length));
        in.clear();
        in.seekg(static_cast<std::streamoff>(start));
        if (!in.read(payload.data() + at, static_cast<std::streamsize>(length)))
          return std::nullopt;
      } else if (loc->construction_method == 1 && !idat.type.empty()) {
        // The idat box is part of the loaded meta box, so its bytes are copied from memory, under
        // the same length rules as above.
        const std::uint64_t avail = idat.end - idat.payload_begin;
        const std::uint64_t length = ext.length != 0 ? ext.length : avail - std::min(start, avail);
        if (start > avail || length > avail - start || payload.size() + length > MAX_EXIF)
          return std::nullopt;
        payload.append(meta, idat.payload_begin + static_cast<std::size_t>(start),
                       static_cast<std::size_t>(length));
      } else {
        // Other construction methods, or method 1 without an idat box, give up rather than return
        // part of the block.
        return std::nullopt;
      }
    }
    // The item starts with the offset of the TIFF header, counted after these four bytes.
    if (payload.size() < 4) return std::nullopt;
    // With the bytes 00 00 00 06 followed by "Exif" and two NULs, skip is 6 and the TIFF data
    // starts at byte 10.
    const std::uint64_t skip = (std::uint64_t(static_cast<unsigned char>(payload[0])) << 24) |
                               (static_cast<unsigned char>(payload[1]) << 16) |
                               (static_cast<unsigned char>(payload[2]) << 8) |
                               static_cast<unsigned char>(payload[3]);
    if (skip > payload.size() - 4) return std::nullopt;
    std::string tiff = payload.substr(4 + static_cast<std::size_t>(skip));
    // When the offset is 0 but the "Exif" prefix is present all the same, it is removed here so
    // the result starts at the byte-order mark. The explicit length 6 is needed because the
    // literal contains NULs.
    if (tiff.compare(0, 6, std::string("Exif\0\0", 6)) == 0) tiff.erase(0, 6);
    // A TIFF header alone takes 8 bytes.
    if (tiff.size() < 8) return std::nullopt;
    return tiff;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tess::geotagger

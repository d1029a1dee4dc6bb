// IPTC text beyond Latin, and IPTC's byte limits. An IPTC block without a
// character set holds Latin text only, and ExifTool writes every other letter
// there as "?" while reporting success; switching the block to UTF-8 re-encodes
// the values already in it, and ExifTool would then cut those that grow past
// their tag's limit, some in the middle of a character. The plan here keeps
// every value already in the photo whole and cuts a new value only where IPTC
// cannot hold it, at a character boundary, telling the caller which.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "suite/exiftool_json.h"
#include "suite/exiftool_run.h"

namespace tess {

// True when every character of the UTF-8 text lies in U+0000..U+00FF.
bool iptc_latin_text(std::string_view text);

// ExifTool reads the text of an IPTC block without the CodedCharacterSet
// marker as Latin (Windows-1252, its five unassigned bytes as U+0081, U+008D,
// U+008F, U+0090 and U+009D). The bytes as stored, from such a reading;
// nullopt when a character cannot have come from it.
std::optional<std::string> iptc_stored_bytes(std::string_view latin_read);

// Phone apps often store UTF-8 there without the marker. The values of one
// such block as UTF-8, in the given order, when the stored bytes of every
// value are valid UTF-8 and at least one value holds a multi-byte sequence;
// nullopt otherwise (the block is Latin and its readings stand).
std::optional<std::vector<std::string>> iptc_unmarked_utf8(
    const std::vector<std::string>& latin_reads);

// How the photo's IPTC block holds text beyond ASCII: Latin or marked UTF-8
// (ExifTool reads both right), or UTF-8 without the marker, which writes must
// keep (ExifTool is told with "-charset iptc=UTF8").
enum class IptcBlockText { Standard, UnmarkedUtf8 };

// One IPTC value being written: the tag ("IPTC:City") and its text.
using IptcWrite = std::pair<std::string, std::string>;

// A write must know the photo's block only for text beyond ASCII, which the
// two encodings store differently.
bool iptc_writes_need_block(const std::vector<IptcWrite>& writes);

// One ExifTool read ("-json", "-IPTC:all"; the files follow) whose entries
// iptc_block_text judges.
const std::vector<std::string>& iptc_block_read_args();

// Runs one ExifTool command (the caller's runner) and gives its standard
// output; nullopt when it did not run.
using IptcReadFn = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;

// The block read through a runner of the suite's ExifTool calls (a session,
// the runner with its time-out, a test's fake).
template <class Run>
IptcReadFn iptc_read_through(Run run) {
  return
      [run = std::move(run)](const std::vector<std::string>& args) -> std::optional<std::string> {
        const EtRunResult r = run(args);
        return r.ok() ? std::optional(r.out) : std::nullopt;
      };
}

// How the IPTC block of each photo (keyed by its file argument) holds text,
// for a write of `writes`: one block read through `read` over all the files
// when the writes hold text beyond ASCII, none otherwise. A photo the read
// does not answer counts as Standard. Writers run it under the write lock, so
// no block changes before their write.
std::map<std::string, IptcBlockText> iptc_block_texts(const std::vector<std::string>& file_args,
                                                      const std::vector<IptcWrite>& writes,
                                                      const IptcReadFn& read);

// How one photo's block holds its text, from its entry of an ExifTool JSON
// read (that one, or a "-G1" read of IPTC tags with "-IPTC:CodedCharacterSet"):
// UnmarkedUtf8 when it has no marker and iptc_unmarked_utf8 takes its IPTC
// values as UTF-8. Values under another group ("XMP-dc:Subject") do not count.
IptcBlockText iptc_block_text(const Json& entry);

// Such an entry with its IPTC values as UTF-8 when the block is UnmarkedUtf8;
// true when they changed.
bool iptc_entry_as_utf8(Json& entry);

// The most bytes IPTC holds in one value of the tag ("IPTC:City": 32); 0 when
// the tag has no limit known here.
std::size_t iptc_byte_limit(std::string_view tag);

// What IPTC keeps of `text` under the tag's limit: all of it when it fits,
// else its longest start that fits, never ending inside a character. A UTF-8
// block counts UTF-8 bytes, a Latin block one byte per character.
std::string iptc_kept_text(std::string_view tag, std::string_view text, bool utf8_block);

// True when the IPTC value `held` is what IPTC kept of the longer XMP copy
// `whole` under the tag's limit (in a UTF-8 or a Latin block): the pair holds
// one value, the whole text, and no write may put the cut into XMP.
bool iptc_cut_of(std::string_view tag, std::string_view held, std::string_view whole);

// The text of a field kept in both copies, as every reader takes it: the XMP
// text where IPTC holds none (a HEIC holds no IPTC) or a cut of it, else the
// IPTC text.
std::string iptc_whole_text(std::string_view tag, std::string_view iptc, std::string_view xmp);

// A list field (keywords) the same way: each IPTC item that is a cut of an XMP
// item reads as that XMP item.
std::vector<std::string> iptc_whole_items(std::string_view tag, std::vector<std::string> iptc,
                                          const std::vector<std::string>& xmp);

// A new value too long for IPTC: IPTC gets `kept`, XMP the whole text.
struct IptcCut {
  std::string tag;
  std::string whole;
  std::string kept;
  bool operator==(const IptcCut&) const = default;
};

struct IptcWritePlan {
  // Write options to stand before the caller's assignments: with text beyond
  // Latin, the block is stored as UTF-8 with its other values carried over
  // ("@" names each target file, so one set serves a write over many files).
  // ExifTool is told not to cut values itself whenever a value could outgrow
  // its limit, so values already in the photo are never shortened.
  std::vector<std::string> options;
  // The values as IPTC gets them, in the given order.
  std::vector<IptcWrite> writes;
  // The values cut for IPTC, in the given order.
  std::vector<IptcCut> cuts;
};

// An UnmarkedUtf8 block stays so: its new values are stored as UTF-8 beside
// the others, counted in UTF-8 bytes, and the block gets no marker.
IptcWritePlan plan_iptc_writes(const std::vector<IptcWrite>& writes,
                               IptcBlockText block = IptcBlockText::Standard);

// The "-IPTC:<tag>=<value>" assignments of an ExifTool argument list.
std::vector<IptcWrite> iptc_assignments(const std::vector<std::string>& args);

// An ExifTool argument list (`leading` options, then assignments and options)
// with its IPTC assignments as plan_iptc_writes plans them for the block: the
// plan's options after the leading ones, each IPTC value as IPTC holds it.
std::vector<std::string> iptc_planned_args(const std::vector<std::string>& args,
                                           std::size_t leading, IptcBlockText block,
                                           std::vector<IptcCut>* cuts = nullptr);

// The words for the log and the caller's result: one clause per cut, e.g.
// "IPTC:City holds 32 bytes: kept "…", the whole text is in XMP"; empty when
// nothing was cut.
std::string iptc_cut_note(const std::vector<IptcCut>& cuts);

}  // namespace tess

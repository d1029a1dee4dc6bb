/*
 * Gathers what a resident ExifTool session needs: an executable, a configuration file and the
 * program identity. session_options() joins the pieces, asking find_exiftool() only when the
 * caller names no executable. Both lookups can come back with nothing: without a configuration
 * file the -config arguments are left out, while a missing executable is left for the session to
 * report.
 */
#include "sync/exiftool_setup.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "suite/exiftool.h"
#include "suite/file_read.h"
#include "suite/file_write.h"
#include "suite/log.h"
#include "suite/platform/folders.h"

namespace fs = std::filesystem;

namespace tess::sync {

std::optional<std::string> find_exiftool() {
  // The shared locator serves only when it was set up for Concordell. In a process running as
  // another program, the static locator below searches on Concordell's behalf and lives on between
  // calls.
  if (exiftool_locator().program() == ProgramId::Concordell) return exiftool_command();
  static ExiftoolLocator locator(ProgramId::Concordell,
                                 ExiftoolPlaces{platform::executable_dir(), {}});
  return locator.command();
}

// ExifTool knows the ACDSee region namespace only for reading; this makes its
// Regions structure writable with the same field names it reads.
static const char* const REGIONS_CONFIG =
    R"PERL(# Written by Concordell: the ACDSee face region structure, writable.
%Image::ExifTool::UserDefined = (
    'Image::ExifTool::XMP::Main' => {
        'acdsee-rs' => {
            SubDirectory => { TagTable => 'Image::ExifTool::UserDefined::acdseeRS' },
        },
    },
);
my %acdseeArea = (
    STRUCT_NAME => 'ACDSeeArea',
    NAMESPACE   => { 'acdsee-stArea' => 'http://ns.acdsee.com/sType/Area#' },
    x => { Writable => 'real' },
    y => { Writable => 'real' },
    w => { Writable => 'real' },
    h => { Writable => 'real' },
);
my %acdseeDim = (
    STRUCT_NAME => 'ACDSeeDimensions',
    NAMESPACE   => { 'acdsee-stDim' => 'http://ns.acdsee.com/sType/Dimensions#' },
    w    => { Writable => 'real' },
    h    => { Writable => 'real' },
    unit => { },
);
my %acdseeRegion = (
    STRUCT_NAME => 'ACDSeeRegion',
    NAMESPACE   => 'acdsee-rs',
    Name           => { },
    NameAssignType => { },
    Type           => { },
    DLYArea        => { Struct => \%acdseeArea },
    ALYArea        => { Struct => \%acdseeArea },
);
%Image::ExifTool::UserDefined::acdseeRS = (
    GROUPS    => { 0 => 'XMP', 1 => 'XMP-acdsee-rs', 2 => 'Image' },
    NAMESPACE => { 'acdsee-rs' => 'http://ns.acdsee.com/regions/' },
    WRITABLE  => 'string',
    Regions => {
        Struct => {
            STRUCT_NAME => 'ACDSeeRegions',
            NAMESPACE   => 'acdsee-rs',
            AppliedToDimensions => { Struct => \%acdseeDim },
            RegionList => { Struct => \%acdseeRegion, List => 'Bag' },
        },
    },
);
1;
)PERL";

std::string regions_config_path() {
  static std::mutex m;
  std::lock_guard lock(m);
  // ExifTool runs this file as code: it lives only in the checked private
  // folder, and is written again whenever it went missing (temp cleaners).
  auto dir = platform::private_temp_dir("tessavane");
  // An empty path is not fatal to the caller: session_options() then builds a session without the
  // writable regions structure.
  if (!dir) return std::string();
  fs::path target = *dir / "concordell_regions.config";
  std::error_code ec;
  // Comparing the whole content, not mere existence, also replaces a file that differs from
  // REGIONS_CONFIG, and a matching file costs no write.
  if (read_whole_file(target) == REGIONS_CONFIG) return target.string();
  FileWriteOptions fo;
  fo.mode = 0600;
  // The mutex orders only the threads of this process, so other processes can still meet here;
  // writing in place could show them half a configuration.
  if (auto ec = write_file_atomic(target, REGIONS_CONFIG, fo)) {
    log::warning("cannot write " + target.string() + ": " + ec.message());
    return std::string();
  }
  return target.string();
}

EtSessionOptions session_options(std::optional<std::string> executable) {
  EtSessionOptions opts;
  opts.executable = executable ? executable : find_exiftool();
  // No executable: the session throws ExiftoolNotFound.
  if (!opts.executable) opts.executable = std::string();
  // ExifTool wants -config ahead of its other arguments, and the path must directly follow it.
  if (std::string cfg = regions_config_path(); !cfg.empty()) opts.config_args = {"-config", cfg};
  opts.program = ProgramId::Concordell;
  return opts;
}

}  // namespace tess::sync

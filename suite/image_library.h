// Starting the image library (libvips) once per process, for every program,
// and reading its error text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tess {

// Starts the library on the first call; later calls return at once. Throws
// std::runtime_error("cannot start the image library") when it cannot start
// (a later call tries again). Starting sets environment variables, which a
// getenv on another thread at that moment can crash on: every main starts it
// first, through start_process (suite/process_start.h), and later calls only
// find it started.
void start_image_library();

// The library keeps one error buffer for the whole process, appended to by
// every failing call on any thread and by some calls that still succeed (a
// damaged HEIF reads with "bad seek"). Takes the buffer's text and empties it
// in one step, so the next failure names only its own cause; lines that name
// a file other than `file` (when given) came from another decode and are left
// out. The lines are joined with "; ". `thrown` is the text the failing call
// threw, used when another thread emptied the buffer first. Any thread.
std::string take_image_library_error(const std::filesystem::path& file = {},
                                     std::string_view thrown = {});

// Empties the error buffer after a call that succeeded (its warnings are not
// anyone's failure). Any thread.
void discard_image_library_errors();

}  // namespace tess

// Starting the image library (libvips) once per process, for every program.
#pragma once

namespace tess {

// Starts the library on the first call; later calls return at once. Throws
// std::runtime_error("cannot start the image library") when it cannot start
// (a later call tries again). Safe from any thread.
void start_image_library();

}  // namespace tess

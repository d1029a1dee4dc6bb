# What the libFuzzer projects (suite/, repair/, browser/ fuzz) share, included
# right after their project(): C++20 with clang, the tree's root as `root`,
# the sanitizer flags of a fuzz target (`flags`) and of a library linked into
# one (`lib_flags`), and
#
#   tess_fuzz_target(fuzz_name fuzz_name.cpp more.cpp ...)
#
# which makes a fuzz target with the root on its include path.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "The fuzz targets need clang: -DCMAKE_CXX_COMPILER=clang++")
endif()

get_filename_component(root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(flags -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
set(lib_flags -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)

function(tess_fuzz_target name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${root})
  target_compile_options(${name} PRIVATE ${flags})
  target_link_options(${name} PRIVATE ${flags})
endfunction()

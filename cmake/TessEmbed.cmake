# Page files (.html, .css, .js, or any file such as a system package's
# script) compiled into a static library as byte arrays, so a program never
# reads them from disk at run time.
#
#   tess_embed_files(browser_pages NAMESPACE tess::browser::pages
#                    FILES pages/gallery.html pages/gallery.js
#                          /usr/share/javascript/leaflet/leaflet.js)
#
# makes the library `browser_pages` with the header "browser_pages.h":
#   std::span<const EmbeddedFile> files();       // in the order given
#   std::string_view file(std::string_view name); // by file name; empty when absent
# A file is named by its own name without folders; two files of one name are
# an error. Relative paths are taken from the calling folder. The sources are
# regenerated whenever a file changes.
set(TESS_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/tess_embed_generate.cmake)

function(tess_embed_files target)
  cmake_parse_arguments(E "" "NAMESPACE" "FILES" ${ARGN})
  if(NOT E_NAMESPACE OR NOT E_FILES)
    message(FATAL_ERROR "tess_embed_files(${target}): NAMESPACE and FILES are required")
  endif()
  set(out_dir ${CMAKE_BINARY_DIR}/embedded)
  set(abs_files "")
  set(names "")
  foreach(f ${E_FILES})
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${abs})
      message(FATAL_ERROR "tess_embed_files(${target}): no file ${abs}")
    endif()
    get_filename_component(name ${abs} NAME)
    if(name IN_LIST names)
      message(FATAL_ERROR "tess_embed_files(${target}): two files named ${name}")
    endif()
    list(APPEND names ${name})
    list(APPEND abs_files ${abs})
  endforeach()
  set(out_h ${out_dir}/${target}.h)
  set(out_cpp ${out_dir}/${target}.cpp)
  string(REPLACE ";" "|" files_arg "${abs_files}")
  add_custom_command(
    OUTPUT ${out_h} ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT_H=${out_h} -DOUT_CPP=${out_cpp} -DTARGET=${target}
            -DNAMESPACE=${E_NAMESPACE} "-DFILES=${files_arg}" -P ${TESS_EMBED_SCRIPT}
    DEPENDS ${abs_files} ${TESS_EMBED_SCRIPT}
    COMMENT "Embedding page files into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out_cpp} ${out_h})
  target_include_directories(${target} PUBLIC ${out_dir})
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

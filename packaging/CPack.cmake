# The Debian packages: scripts/package.sh runs CPack on the release build.
#   pemmet         the programs (packaging/CMakeLists.txt, component "programs")
#   libpemmet-dev  the library for other programs (component "development")

# The codec libraries are loaded at run time, so no linker records them and
# dpkg-shlibdeps cannot find them: each one's package and lowest version are asked of
# dpkg, the way dpkg-shlibdeps would from the library's shlibs entry.
function(pemmet_codec_dependency module out_runtime out_dev)
  string(REGEX REPLACE "^lib" "" name ${module})
  string(REGEX MATCH "^[0-9]+" major "${AVHEADERS_${module}_VERSION}")
  set(runtime "lib${name}${major}")
  find_program(DPKG_QUERY dpkg-query)
  find_library(PEMMET_${module}_FILE NAMES ${module}.so.${major} NO_CACHE)
  if(DPKG_QUERY AND PEMMET_${module}_FILE)
    execute_process(COMMAND ${DPKG_QUERY} -S ${PEMMET_${module}_FILE}
      OUTPUT_VARIABLE owner ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    if(owner)
      execute_process(COMMAND ${DPKG_QUERY} --control-show ${owner} shlibs
        OUTPUT_VARIABLE shlibs ERROR_QUIET)
      if(shlibs MATCHES "${module} ${major} ([^\n]+)")
        set(runtime "${CMAKE_MATCH_1}")
      endif()
    endif()
  endif()
  set(${out_runtime} "${runtime}" PARENT_SCOPE)
  set(${out_dev} "lib${name}-dev" PARENT_SCOPE)
endfunction()

set(PEMMET_CODEC_DEPENDS)
set(PEMMET_CODEC_DEV_DEPENDS)
foreach(module libavcodec libavformat libavutil libswscale libswresample libavfilter)
  pemmet_codec_dependency(${module} runtime dev)
  list(APPEND PEMMET_CODEC_DEPENDS "${runtime}")
  list(APPEND PEMMET_CODEC_DEV_DEPENDS "${dev}")
endforeach()
list(JOIN PEMMET_CODEC_DEPENDS ", " PEMMET_CODEC_DEPENDS)
list(JOIN PEMMET_CODEC_DEV_DEPENDS ", " PEMMET_CODEC_DEV_DEPENDS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pemmet)
set(CPACK_PACKAGE_VENDOR "Pemmet developers")
set(CPACK_PACKAGE_CONTACT "Pemmet developers <maintainers@pemmet.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs development)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pemmet.org/")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME pemmet)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION sound)
# Qt and the C++ runtime come from the programs' own links.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
# The window needs Qt's platform plugins, which Qt loads at run time.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "${PEMMET_CODEC_DEPENDS}, qt6-qpa-plugins")
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
  "media converter to MP3, with a window and command-line programs
Pemmet converts audio and video files to MP3: list files or folders in its
window, pick an output folder and press Convert!, or run pemmet-convert
from a terminal. Tags and cover pictures are carried over, several files
convert at once and no file is overwritten. pemmet-transcode runs the
conversion engine on its whole option vocabulary.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpemmet-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${PEMMET_CODEC_DEV_DEPENDS}, ${PEMMET_CODEC_DEPENDS}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Pemmet's conversion engine and converter component for C++ programs
The engine runs one conversion from options to finished file; the
converter component keeps a task list, runs conversions on worker threads
and reports progress, log lines and their end as events. The codec
libraries are loaded at run time, never linked. This package holds the
static libraries, their headers, a CMake package (find_package(Pemmet))
and a pkg-config file (pemmet).")

include(CPack)

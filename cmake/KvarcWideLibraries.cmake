# The compression libraries behind the ZIP methods that wide reading decodes
# (include/kvarc_ext.h): libbz2 (method 12), liblzma (14 and 95) and libzstd
# (93). Each is linked when it is found and a program using it links for the
# target; without one, its methods are refused as unknown methods are. The
# Windows library (kvarc.dll, which has no wide reading) links none.
#
# Sets KVARC_WIDE_LIBRARIES (what the library links), KVARC_WIDE_DEFINITIONS
# (KVARC_HAVE_BZIP2=0/1, ...) and KVARC_HAVE_BZIP2, KVARC_HAVE_LZMA,
# KVARC_HAVE_ZSTD.
option(KVARC_WIDE_LIBRARIES_ENABLED "Link libbz2, liblzma and libzstd where found" ON)
include(CheckCSourceCompiles)
include(CMakePushCheckState)

set(KVARC_WIDE_LIBRARIES "")
set(KVARC_WIDE_DEFINITIONS "")

# kvarc_wide_library(NAME LIBRARY INCLUDE_DIR SOURCE): NAME built in when a
# program of SOURCE compiles and links against LIBRARY.
function(kvarc_wide_library name library include_dir source)
  set(have 0)
  if(KVARC_WIDE_LIBRARIES_ENABLED AND NOT WIN32 AND library)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_LIBRARIES ${library})
    if(include_dir)
      set(CMAKE_REQUIRED_INCLUDES ${include_dir})
    endif()
    set(CMAKE_REQUIRED_QUIET ON)
    check_c_source_compiles("${source}" KVARC_LINKS_${name})
    cmake_pop_check_state()
    if(KVARC_LINKS_${name})
      set(have 1)
      set(KVARC_WIDE_LIBRARIES ${KVARC_WIDE_LIBRARIES} ${library} PARENT_SCOPE)
      if(include_dir)
        set(KVARC_WIDE_INCLUDE_DIRS ${KVARC_WIDE_INCLUDE_DIRS} ${include_dir} PARENT_SCOPE)
      endif()
    endif()
  endif()
  set(KVARC_HAVE_${name} ${have} PARENT_SCOPE)
  set(KVARC_WIDE_DEFINITIONS ${KVARC_WIDE_DEFINITIONS} KVARC_HAVE_${name}=${have} PARENT_SCOPE)
  if(have)
    message(STATUS "wide reading: ${name} through ${library}")
  else()
    message(STATUS "wide reading: ${name} not built in")
  endif()
endfunction()

set(KVARC_WIDE_INCLUDE_DIRS "")
if(NOT WIN32 AND KVARC_WIDE_LIBRARIES_ENABLED)
  find_package(BZip2 QUIET)
  find_package(LibLZMA QUIET)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(KVARC_ZSTD_PC QUIET libzstd)
  endif()
  find_path(KVARC_ZSTD_INCLUDE_DIR zstd.h HINTS ${KVARC_ZSTD_PC_INCLUDE_DIRS})
  find_library(KVARC_ZSTD_LIBRARY NAMES zstd HINTS ${KVARC_ZSTD_PC_LIBRARY_DIRS})
endif()
kvarc_wide_library(BZIP2 "${BZIP2_LIBRARIES}" "${BZIP2_INCLUDE_DIR}"
  "#include <bzlib.h>\nint main(void) { bz_stream s = {0}; return BZ2_bzDecompressInit(&s, 0, 0); }")
kvarc_wide_library(LZMA "${LIBLZMA_LIBRARIES}" "${LIBLZMA_INCLUDE_DIRS}"
  "#include <lzma.h>\nint main(void) { lzma_stream s = LZMA_STREAM_INIT; return (int)lzma_alone_decoder(&s, 1); }")
if(KVARC_ZSTD_INCLUDE_DIR AND KVARC_ZSTD_LIBRARY)
  kvarc_wide_library(ZSTD "${KVARC_ZSTD_LIBRARY}" "${KVARC_ZSTD_INCLUDE_DIR}"
    "#include <zstd.h>\nint main(void) { return ZSTD_createDCtx() == 0; }")
else()
  kvarc_wide_library(ZSTD "" "" "")
endif()

# What a program linking the static library through pkg-config adds.
set(KVARC_WIDE_PC_LIBS "")
if(KVARC_HAVE_BZIP2)
  list(APPEND KVARC_WIDE_PC_LIBS -lbz2)
endif()
if(KVARC_HAVE_LZMA)
  list(APPEND KVARC_WIDE_PC_LIBS -llzma)
endif()
if(KVARC_HAVE_ZSTD)
  list(APPEND KVARC_WIDE_PC_LIBS -lzstd)
endif()

# The installed package: the shared and static libraries, the public headers,
# a CMake package (find_package(kvarc) gives kvarc::kvarc and
# kvarc::kvarc_static), a pkg-config file, the kvarc command, its man page and
# the Python package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(kvarc PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(kvarc_static PROPERTIES EXPORT_NAME kvarc_static)
if(NOT WIN32)
  # libkvarc.so and libkvarc.a side by side; on Windows the import library of
  # the DLL takes the name kvarc.lib.
  set_target_properties(kvarc_static PROPERTIES OUTPUT_NAME kvarc)
endif()

# A C program that links the static library needs the C++ runtime the library
# was built with: what the C++ compiler links beyond what the C compiler does.
set(kvarc_cxx_runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
if(CMAKE_C_IMPLICIT_LINK_LIBRARIES)
  list(REMOVE_ITEM kvarc_cxx_runtime ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
endif()
list(REMOVE_DUPLICATES kvarc_cxx_runtime)
if(WIN32)
  # The Windows build links every program -static: the run-time comes with
  # it, and naming its import libraries here would make programs need its DLLs.
  set(kvarc_cxx_runtime "")
endif()
target_link_libraries(kvarc_static INTERFACE ${kvarc_cxx_runtime})
list(TRANSFORM kvarc_cxx_runtime PREPEND "-l" OUTPUT_VARIABLE kvarc_pc_private)
list(PREPEND kvarc_pc_private ${KVARC_WIDE_PC_LIBS})
list(JOIN kvarc_pc_private " " KVARC_PC_LIBS_PRIVATE)

# The command finds the library it was installed with.
file(RELATIVE_PATH kvarc_bin_to_lib
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(kvarc_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${kvarc_bin_to_lib}")

install(TARGETS kvarc kvarc_static EXPORT kvarcTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kvarc_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Every header in include/ is public.
file(GLOB kvarc_public_headers ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${kvarc_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/tools/kvarc/kvarc.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(kvarc_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kvarc)
install(EXPORT kvarcTargets NAMESPACE kvarc:: DESTINATION ${kvarc_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvarcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvarcConfig.cmake INSTALL_DESTINATION ${kvarc_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvarcConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvarcConfig.cmake ${PROJECT_BINARY_DIR}/kvarcConfigVersion.cmake
  DESTINATION ${kvarc_cmake_dir})

# pkg-config: the prefix is found from where the file lies, so the installed
# tree can be moved.
set(kvarc_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KVARC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH kvarc_pc_up ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" kvarc_pc_up "${kvarc_pc_up}")
  set(KVARC_PC_PREFIX "\${pcfiledir}/${kvarc_pc_up}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvarc.pc.in ${PROJECT_BINARY_DIR}/kvarc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvarc.pc DESTINATION ${kvarc_pc_dir})

# The Python package (ctypes over the shared library), in the site directory
# that the Python interpreter CMake found (Python3_EXECUTABLE) searches in the
# prefix the package is installed to (cmake/python_site_dir.py), with the
# library's place recorded in it (kvarc/_installed.py). KVARC_PYTHON_SITE_DIR
# chooses another directory; KVARC_INSTALL_PYTHON=OFF leaves the package to
# pip (bindings/python/README.md).
option(KVARC_INSTALL_PYTHON "Install the Python package with the library" ON)
set(KVARC_PYTHON_SITE_DIR "" CACHE STRING
  "Where the Python package is installed, absolute or relative to the prefix (empty: the interpreter's site directory in the prefix)")
if(KVARC_INSTALL_PYTHON AND NOT WIN32)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND AND NOT KVARC_PYTHON_SITE_DIR)
    message(STATUS "python3 not found: the Python package is not installed (pip installs it from bindings/python)")
  else()
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
      set(kvarc_installed_libdir "${CMAKE_INSTALL_LIBDIR}")
    else()
      set(kvarc_installed_libdir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
    endif()
    install(CODE "
      set(kvarc_site \"${KVARC_PYTHON_SITE_DIR}\")
      if(NOT kvarc_site)
        execute_process(COMMAND \"${Python3_EXECUTABLE}\" \"${PROJECT_SOURCE_DIR}/cmake/python_site_dir.py\"
          \"\${CMAKE_INSTALL_PREFIX}\" OUTPUT_VARIABLE kvarc_site RESULT_VARIABLE kvarc_failed
          OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(kvarc_failed)
          message(FATAL_ERROR \"${Python3_EXECUTABLE} could not tell where the Python package goes\")
        endif()
      endif()
      if(NOT IS_ABSOLUTE \"\${kvarc_site}\")
        set(kvarc_site \"\${CMAKE_INSTALL_PREFIX}/\${kvarc_site}\")
      endif()
      file(RELATIVE_PATH kvarc_library \"\${kvarc_site}/kvarc\"
        \"${kvarc_installed_libdir}/$<TARGET_SONAME_FILE_NAME:kvarc>\")
      file(WRITE \"${PROJECT_BINARY_DIR}/python/_installed.py\"
        \"# Written by cmake --install: the library, relative to this directory.\\nLIBRARY = \\\"\${kvarc_library}\\\"\\n\")
      file(INSTALL DESTINATION \"\${kvarc_site}\" TYPE DIRECTORY
        FILES \"${PROJECT_SOURCE_DIR}/bindings/python/kvarc\" PATTERN __pycache__ EXCLUDE)
      file(INSTALL DESTINATION \"\${kvarc_site}/kvarc\" TYPE FILE
        FILES \"${PROJECT_BINARY_DIR}/python/_installed.py\")
    ")
  endif()
endif()

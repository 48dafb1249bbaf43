# Install rules: the engine library and its public headers, the shared C
# library, the bridge and media libraries, the programs, a CMake package
# (find_package(Quenvo) gives Quenvo::quenvo, the static engine with the C++
# front, and Quenvo::quenvo_c, the shared C library) and two pkg-config
# files (quenvo for C++, quenvo-c for C).
#
# Everything installed finds what it loads from the prefix itself, with no
# environment: the programs and libraries carry a run path relative to
# their own place, and the pkg-config files give consumers one to lib/.
include(CMakePackageConfigHelpers)

set(QUENVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quenvo)

# The engine's public interface is its headers, in their subsystem folders,
# the platform headers they include and the C headers of the two libraries
# that the binding units include.
foreach(header ${QUENVO_ENGINE_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/engine/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenvo/${dir})
endforeach()
foreach(header ${QUENVO_PLATFORM_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/platform/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenvo/platform/${dir})
endforeach()
# The front's headers sit straight under include/quenvo/: <quenvo/quenvo.hpp>.
foreach(header ${QUENVO_FRONT_HEADERS})
  install(FILES ${PROJECT_SOURCE_DIR}/engine/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenvo)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/mirovex/mirovex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenvo/mirovex)
install(FILES ${PROJECT_SOURCE_DIR}/velsink/velsink.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenvo/velsink)

set(QUENVO_EXPORTED quenvo quenvo_c quenvo_platform mirovex)
if(NOT QUENVO_FUZZ)
  list(APPEND QUENVO_EXPORTED velsink)
endif()
install(TARGETS ${QUENVO_EXPORTED} EXPORT QuenvoTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The programs install themselves from their own folders.
install(EXPORT QuenvoTargets NAMESPACE Quenvo:: DESTINATION ${QUENVO_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuenvoConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuenvoConfig.cmake
  INSTALL_DESTINATION ${QUENVO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuenvoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuenvoConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/QuenvoConfigVersion.cmake
        DESTINATION ${QUENVO_INSTALL_CMAKEDIR})

# The pkg-config files find the prefix from their own place, so that the
# tree may be installed anywhere (--prefix at install time, DESTDIR) and
# moved: up from <libdir>/pkgconfig as many folders as it has, whatever the
# libdir (lib, lib64, lib/x86_64-linux-gnu). A libdir or includedir given
# as an absolute path cannot be reached that way and is written as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUENVO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QUENVO_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QUENVO_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  cmake_path(SET pc_dir NORMALIZE "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  file(RELATIVE_PATH pc_up "${pc_dir}" "/prefix")
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(QUENVO_PC_PREFIX "\${pcfiledir}/${pc_up}")
  set(QUENVO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QUENVO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()

# The C++ package links the static engine by its file name, since
# libquenvo.so (the C library) lies beside it under the same name. The
# language standard is the program's to choose; the headers say what they
# need.
set(QUENVO_PC_REQUIRES "sdl2")
set(QUENVO_PC_LIBS "-l:libquenvo.a -lquenvo_platform -lmirovex -lmysofa")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quenvo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quenvo.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quenvo-c.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quenvo-c.pc @ONLY)
# A component of their own, so that the install test can lay them out for
# another prefix and libdir without building again.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quenvo.pc ${CMAKE_CURRENT_BINARY_DIR}/quenvo-c.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT pkgconfig)

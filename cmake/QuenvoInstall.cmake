# Install rules: the engine library and its public headers, the bridge and
# media libraries, the programs, a CMake package (find_package(Quenvo) gives
# Quenvo::quenvo) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(QUENVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quenvo)

# The engine's public interface is its headers and the platform headers
# they include.
file(GLOB QUENVO_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/engine/*.h)
install(FILES ${QUENVO_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenvo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenvo/platform
        FILES_MATCHING PATTERN "*.h")
# The media library's C interface, which the engine's binding unit includes.
if(EXISTS ${PROJECT_SOURCE_DIR}/mirovex/mirovex.h)
  install(FILES ${PROJECT_SOURCE_DIR}/mirovex/mirovex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenvo/mirovex)
endif()

set(QUENVO_EXPORTED quenvo quenvo_platform)
foreach(lib mirovex velsink)
  if(TARGET ${lib})
    list(APPEND QUENVO_EXPORTED ${lib})
  endif()
endforeach()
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

set(QUENVO_PC_REQUIRES "sdl2")
set(QUENVO_PC_LIBS "-lquenvo -lquenvo_platform")
if(TARGET mirovex)
  string(APPEND QUENVO_PC_LIBS " -lmirovex")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quenvo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quenvo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quenvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

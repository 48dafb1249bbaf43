# Install rules: the engine library and its public headers, the bridge and
# media libraries, the programs, a CMake package (find_package(Quenvo) gives
# Quenvo::quenvo) and a pkg-config file.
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
install(FILES ${PROJECT_SOURCE_DIR}/mirovex/mirovex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenvo/mirovex)
install(FILES ${PROJECT_SOURCE_DIR}/velsink/velsink.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenvo/velsink)

set(QUENVO_EXPORTED quenvo quenvo_platform mirovex)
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

set(QUENVO_PC_REQUIRES "sdl2")
set(QUENVO_PC_LIBS "-lquenvo -lquenvo_platform -lmirovex")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quenvo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quenvo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quenvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

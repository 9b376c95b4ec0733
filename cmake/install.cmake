# Installation of the libraries, their headers and the files other projects
# build against: a pkg-config file (kelquery.pc) and a CMake package
# (find_package(kelquery) with the imported targets kelquery::kelquery,
# kelquery::kelplatform and kelquery::kel_platform_headers). Every header goes
# to include/kelquery/, which both describe as the include directory.
include(CMakePackageConfigHelpers)

set(KEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kelquery)
set(_kel_targets kelquery kel_platform_headers)
if(TARGET kelplatform)
  list(APPEND _kel_targets kelplatform)
endif()

install(TARGETS ${_kel_targets}
  EXPORT kelqueryTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelquery)

file(GLOB _kel_platform_headers ${PROJECT_SOURCE_DIR}/platform/*.h)
set(_kel_headers ${PROJECT_SOURCE_DIR}/include/kelquery.h ${_kel_platform_headers})
if(TARGET kelplatform)
  list(APPEND _kel_headers ${PROJECT_SOURCE_DIR}/host/include/kelhost.h)
endif()
install(FILES ${_kel_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelquery
        COMPONENT Development)

install(EXPORT kelqueryTargets
  NAMESPACE kelquery::
  DESTINATION ${KEL_INSTALL_CMAKEDIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kelqueryConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kelqueryConfig.cmake
  INSTALL_DESTINATION ${KEL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kelqueryConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelqueryConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kelqueryConfigVersion.cmake
        DESTINATION ${KEL_INSTALL_CMAKEDIR}
        COMPONENT Development)

# The .pc file finds its prefix from where it lies, so that an install with
# "cmake --install --prefix DIR" works in any DIR (absolute directories given
# at configure time stay as they are).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KEL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  set(_kel_pcdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  file(RELATIVE_PATH _kel_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" _kel_up "${_kel_up}")
  set(KEL_PC_PREFIX "\${pcfiledir}/${_kel_up}")
  set(KEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(_kel_pcdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KEL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(TARGET kelplatform)
  set(KEL_PC_PLATFORM_LIB " -lkelplatform")
else()
  set(KEL_PC_PLATFORM_LIB "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelquery.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kelquery.pc
               @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelquery.pc
        DESTINATION ${_kel_pcdir}
        COMPONENT Development)

# The examples: the table kelquery --watch shows and the minimal C client.
install(FILES ${PROJECT_SOURCE_DIR}/examples/sysinfo.table ${PROJECT_SOURCE_DIR}/examples/client.c
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# What `cmake --install` puts where (GNUInstallDirs paths; DESTDIR works):
# the shared library with its SONAME and development link, the header, the
# tools, the SQLite module, pkg-config and CMake package files, man pages.
include(CMakePackageConfigHelpers)

# Programs installed outside the system's library directories still find the
# library.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" talvoro_system_libdir)
if(talvoro_system_libdir EQUAL -1)
  list(FIND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" talvoro_system_libdir)
endif()
if(talvoro_system_libdir EQUAL -1)
  set(CMAKE_INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
endif()

install(TARGETS talvoro EXPORT talvoroTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS talvoro-db2host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set_target_properties(talvoro-db2host PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_RPATH}")
if(TARGET talvoro-cli)
  install(TARGETS talvoro-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_target_properties(talvoro-cli PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_RPATH}")
endif()
if(TARGET talvoro_sqlite)
  # A loadable module, not a library to link: in a directory of its own.
  install(TARGETS talvoro_sqlite LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/talvoro)
  set_target_properties(talvoro_sqlite PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_RPATH}")
endif()

install(EXPORT talvoroTargets NAMESPACE talvoro:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/talvoro)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/talvoroConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/talvoroConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/talvoro)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/talvoroConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/talvoroConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/talvoroConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/talvoro)

# The .pc file finds the prefix from its own place, so an installed tree
# (or a package's staging copy) can move.
file(RELATIVE_PATH TALVORO_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" TALVORO_PC_TO_PREFIX "${TALVORO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/talvoro.pc.in ${CMAKE_CURRENT_BINARY_DIR}/talvoro.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/talvoro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${CMAKE_SOURCE_DIR}/man/talvoro.1 ${CMAKE_SOURCE_DIR}/man/talvoro-db2host.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/man/talvoro.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${CMAKE_SOURCE_DIR}/man/talvoro-dbf.5 ${CMAKE_SOURCE_DIR}/man/talvoro-profile.5
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
# The wrapper's page goes with the rest: it also says how to install the
# wrapper into the server's directories.
install(FILES ${CMAKE_SOURCE_DIR}/man/talvoro-sqlite.7 ${CMAKE_SOURCE_DIR}/man/talvoro_fdw.7
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)

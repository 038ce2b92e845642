# Installation (`cmake --install build --prefix P`), the Debian package
# (`cpack -G DEB` in the build folder) and the station's service.
#
# The layout is fixed relative to the prefix because the station finds its
# worker beside itself (bin/) and its libraries in bin/../lib: lib/, not the
# multiarch folder GNUInstallDirs would pick on Debian.
set(HS_BIN_DIR bin)
set(HS_LIB_DIR lib)
set(HS_INCLUDE_DIR include/hollowstave)
set(HS_PKGCONFIG_DIR lib/pkgconfig)
set(HS_MAN1_DIR share/man/man1)
set(HS_UDEV_DIR lib/udev/rules.d)
set(HS_SYSTEMD_DIR lib/systemd/system)
set(HS_DOC_DIR share/doc/hollowstave)
set(HS_COMPLETION_DIR share/bash-completion/completions)
set(HS_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# The shared libraries carry the project's version: libX.so.MAJOR is the
# SONAME, libX.so the link beside it that the station and outside callers
# open by name.
set(hs_libraries "")
foreach(lib hollowstave_2_shared Ledgerkin Crateling)
  if(TARGET ${lib})
    set_target_properties(${lib} PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
    list(APPEND hs_libraries ${lib})
  endif()
endforeach()

set(hs_programs "")
foreach(program Hollowstave_2 hollowstave hs-devsim hs-station hs-packages)
  if(TARGET ${program})
    list(APPEND hs_programs ${program})
  endif()
endforeach()

# Installed programs look for libraries of the project beside them first;
# the link-time path to the system's private libsparse folder stays.
set_target_properties(${hs_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")

install(TARGETS ${hs_programs} RUNTIME DESTINATION ${HS_BIN_DIR})
install(TARGETS ${hs_libraries} LIBRARY DESTINATION ${HS_LIB_DIR})

# The C headers of the libraries' exports.
set(hs_headers "")
foreach(pair "paramconv/ledgerkin.h:Ledgerkin" "archive/crateling.h:Crateling"
             "fastboot/device_functions.h:hollowstave_2_shared")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 header)
  list(GET pair 1 lib)
  if(TARGET ${lib})
    list(APPEND hs_headers ${CMAKE_SOURCE_DIR}/${header})
  endif()
endforeach()
install(FILES ${hs_headers} DESTINATION ${HS_INCLUDE_DIR})

# pkg-config files find the prefix from their own place (${pcfiledir}), so
# they hold for any prefix and inside the package alike.
foreach(pc "hollowstave-2:Hollowstave_2:hollowstave_2_shared:the fastboot device functions (WinFB_)"
           "ledgerkin:Ledgerkin:Ledgerkin:the parameter converter"
           "crateling:Crateling:Crateling:gzip files and tar archives")
  string(REPLACE ":" ";" pc "${pc}")
  list(GET pc 0 PC_NAME)
  list(GET pc 1 PC_LIBRARY)
  list(GET pc 2 target)
  list(GET pc 3 PC_DESCRIPTION)
  if(TARGET ${target})
    configure_file(${HS_PACKAGING_DIR}/library.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${PC_NAME}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${PC_NAME}.pc DESTINATION ${HS_PKGCONFIG_DIR})
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/udev/51-hollowstave-fastboot.rules DESTINATION ${HS_UDEV_DIR})
install(FILES ${HS_PACKAGING_DIR}/bash-completion/hollowstave DESTINATION ${HS_COMPLETION_DIR})

# The guides. The dashboard's page is not installed: the station carries it.
file(GLOB hs_guides CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${hs_guides} DESTINATION ${HS_DOC_DIR})

# The service runs the installed station: its path is only known when
# installing (cpack installs under its own prefix), so the unit is written
# then.
install(CODE "
  set(hs_bindir \"\${CMAKE_INSTALL_PREFIX}/${HS_BIN_DIR}\")
  configure_file(\"${HS_PACKAGING_DIR}/hollowstave@.service.in\"
                 \"${CMAKE_BINARY_DIR}/systemd/hollowstave@.service\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/systemd/hollowstave@.service DESTINATION ${HS_SYSTEMD_DIR})

# Man pages: from each program's --help (help2man), the worker's written by
# hand (its command line comes from the station).
find_program(HELP2MAN help2man)
configure_file(${HS_PACKAGING_DIR}/man/Hollowstave_2.1.in ${CMAKE_BINARY_DIR}/man/Hollowstave_2.1 @ONLY)
set(hs_man_pages ${CMAKE_BINARY_DIR}/man/Hollowstave_2.1)
if(HELP2MAN)
  set(hs_man_summary_hollowstave "the flashing station: detects terminals, runs a worker per port, records every unit")
  set(hs_man_summary_hs-devsim "a simulated fastboot terminal for tests and demonstrations")
  set(hs_man_summary_hs-station "receives a worker's notifications as JSON lines")
  set(hs_man_summary_hs-packages "shows what a worker loads from a station directory")
  foreach(program hollowstave hs-devsim hs-station hs-packages)
    if(TARGET ${program})
      set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
      # The station's page also holds each subcommand's own --help.
      set(write_include "")
      set(include_option "")
      if(program STREQUAL "hollowstave")
        set(include_file ${CMAKE_BINARY_DIR}/man/${program}.h2m)
        set(write_include COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}>
            -DSECTIONS=${HS_PACKAGING_DIR}/man/hollowstave.h2m
            -DOUTPUT=${include_file} -P ${HS_PACKAGING_DIR}/man_subcommands.cmake)
        set(include_option --include=${include_file})
      endif()
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        ${write_include}
        COMMAND ${HELP2MAN} --no-info --no-discard-stderr ${include_option}
                --version-string=${PROJECT_VERSION} --name=${hs_man_summary_${program}}
                --output=${page} $<TARGET_FILE:${program}>
        DEPENDS ${program} ${HS_PACKAGING_DIR}/man_subcommands.cmake
                ${HS_PACKAGING_DIR}/man/hollowstave.h2m
        COMMENT "Writing the man page of ${program}"
        VERBATIM)
      list(APPEND hs_man_pages ${page})
    endif()
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${hs_man_pages})
else()
  message(STATUS "help2man not found: only the worker's man page is installed")
endif()
install(FILES ${hs_man_pages} DESTINATION ${HS_MAN1_DIR})

# The Debian package: one package holding all of the above, its
# dependencies computed from the binaries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hollowstave)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Hollowstave maintainers <hollowstave@localhost>"
    CACHE STRING "The Debian package's maintainer")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware flashing station for fastboot payment terminals")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The flashing station (hollowstave), its worker (Hollowstave_2), the device\n"
    "simulator and station tool, and the libraries Ledgerkin, Crateling and\n"
    "libHollowstave_2 with their headers. Adds a udev rule that gives the\n"
    "plugdev group access to terminals in fastboot mode, a system user\n"
    "'hollowstave' and the service hollowstave@LINE.service.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd and usermod for the service's account.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${HS_PACKAGING_DIR}/debian/postinst
    ${HS_PACKAGING_DIR}/debian/prerm
    ${HS_PACKAGING_DIR}/debian/postrm
    ${HS_PACKAGING_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package builds, and what it installs works from a scratch root.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME package
  COMMAND ${Python3_EXECUTABLE} ${HS_PACKAGING_DIR}/package_check.py ${CMAKE_BINARY_DIR}
          ${CMAKE_CPACK_COMMAND})
set_tests_properties(package PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" LABELS package TIMEOUT 600)

# Debian packages with CPack, one per install component: libcli-kiv1 (runtime),
# libcli-kiv-dev (dev) and, where kivsh is built, kivsh (shell). scripts/package.sh
# configures a workstation and a device build with CMAKE_INSTALL_PREFIX=/usr and runs
# cpack in both.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libcli-kiv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libcli-kiv maintainers <libcli-kiv@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each package's description starts with its own synopsis line (no shared summary).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENTS_ALL runtime dev)
if(KIV_BUILD_HOST)
  list(APPEND CPACK_COMPONENTS_ALL shell)
endif()
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_SHELL_DEPENDS runtime)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libcli-kiv1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "CLI command handlers of the KIV message transport service
The plug-in library that a device's command shell loads for the KIV service:
commands that inspect, tune, trace, fault-inject, ping and dump the service.
It needs the platform's client library libkiv.so.1.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcli-kiv-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "CLI command handlers of the KIV service - development files
Headers, the CMake package libcli-kiv (target kiv::cli-kiv) and the pkg-config
file libcli-kiv.pc for hosts that call the library.")

set(CPACK_DEBIAN_SHELL_PACKAGE_NAME kivsh)
set(CPACK_DEBIAN_SHELL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SHELL_DESCRIPTION "interactive CLI host for libcli-kiv, with a simulated device
kivsh runs the library's commands as a device shell would, on a simulated
device: its own client library and programs, kept in private folders.")
set(CPACK_DEBIAN_SHELL_PACKAGE_SHLIBDEPS ON)

# dpkg-shlibdeps finds the simulated client library in the build (the runtime package's
# libkiv.so.1 is the platform's, which no Debian package provides) and kivsh's own copy
# in its private folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})

# The device build: no dpkg database of the target to ask, so the C library that the
# built library needs is read from it at packaging time (see debian-depends.cmake).
if(CMAKE_CROSSCOMPILING)
  set(KIV_DEBIAN_ARCH ${CMAKE_SYSTEM_PROCESSOR} CACHE STRING "Debian architecture of the device")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KIV_DEBIAN_ARCH})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
  set(KIV_PACKAGED_LIBRARY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libcli-kiv.so.${PROJECT_VERSION})
  find_program(KIV_READELF NAMES readelf REQUIRED)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-depends.cmake.in
                 ${PROJECT_BINARY_DIR}/debian-depends.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/debian-depends.cmake)
endif()

# Each package's copyright and changelog; the library's shlibs, symbols and ldconfig
# trigger (written here: CPack's own shlibs would also name kivsh's private libkiv).
set(KIV_DEB_DOCS ${PROJECT_BINARY_DIR}/debian-docs)
string(TIMESTAMP KIV_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
                 ${KIV_DEB_DOCS}/${package}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${KIV_DEB_DOCS}/${package}/changelog.Debian.gz
                     COMMAND gzip -9nkf ${KIV_DEB_DOCS}/${package}/changelog.Debian
                     DEPENDS ${KIV_DEB_DOCS}/${package}/changelog.Debian)
  list(APPEND KIV_DEB_DOC_FILES ${KIV_DEB_DOCS}/${package}/changelog.Debian.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
                ${KIV_DEB_DOCS}/${package}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
          EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(kiv_deb_docs ALL DEPENDS ${KIV_DEB_DOC_FILES})

kiv_export_names(KIV_EXPORT_NAMES)
set(KIV_SYMBOLS "libcli-kiv.so.${PROJECT_VERSION_MAJOR} libcli-kiv1 #MINVER#\n")
foreach(symbol IN LISTS KIV_EXPORT_NAMES)
  string(APPEND KIV_SYMBOLS " ${symbol}@Base ${PROJECT_VERSION}\n")
endforeach()
set(KIV_DEB_CONTROL ${PROJECT_BINARY_DIR}/debian-control)
file(WRITE ${KIV_DEB_CONTROL}/symbols "${KIV_SYMBOLS}")
file(WRITE ${KIV_DEB_CONTROL}/shlibs
     "libcli-kiv ${PROJECT_VERSION_MAJOR} libcli-kiv1 (>= ${PROJECT_VERSION})\n")
file(WRITE ${KIV_DEB_CONTROL}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${KIV_DEB_CONTROL}/shlibs ${KIV_DEB_CONTROL}/symbols
    ${KIV_DEB_CONTROL}/triggers)

include(CPack)

# SPDX-License-Identifier: Apache-2.0
# What a host project finds after `cmake --install`: the CMake package libcli-kiv
# (imported target kiv::cli-kiv) and the pkg-config file libcli-kiv.pc, both in the dev
# component: the CMake package relative to the installed tree, so that it may move.
include(CMakePackageConfigHelpers)

set(KIV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libcli-kiv)
install(EXPORT libcli-kiv-targets NAMESPACE kiv:: FILE libcli-kiv-targets.cmake
        DESTINATION ${KIV_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/libcli-kiv-config.cmake.in
                              ${PROJECT_BINARY_DIR}/libcli-kiv-config.cmake
                              INSTALL_DESTINATION ${KIV_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/libcli-kiv-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/libcli-kiv-config.cmake
              ${PROJECT_BINARY_DIR}/libcli-kiv-config-version.cmake
        DESTINATION ${KIV_CMAKE_PACKAGE_DIR} COMPONENT dev)

# pkg-config: plain paths under the prefix that the tree is installed to (written at
# install time, so that `cmake --install --prefix` counts), so that pkg-config recognises
# the system folders and leaves them out of its flags.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(libdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
  set(includedir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/libcli-kiv.pc.in ${PROJECT_BINARY_DIR}/libcli-kiv.pc @ONLY)
  " COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/libcli-kiv.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# What a host project finds after `cmake --install`: the CMake package libcli-kiv
# (imported target kiv::cli-kiv) and the pkg-config file libcli-kiv.pc, both in the dev
# component and both relative to the installed tree, so that it may move.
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

# pkg-config: the prefix from the file's own place.
file(RELATIVE_PATH KIV_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KIV_PC_TO_PREFIX "${KIV_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/libcli-kiv.pc.in ${PROJECT_BINARY_DIR}/libcli-kiv.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/libcli-kiv.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

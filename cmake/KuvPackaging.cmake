# Debian packages (CPack, DEB generator), Linux only:
#   kuv         the station: kuv in /usr/bin, the udev rules that give the logged-in user the boards, the
#               window's desktop entry and icon, the README
#   kuv-devsim  the device simulator, for developers and line engineers who dry-run a configuration
# tools/package.sh builds them from a release build.

include(GNUInstallDirs)

# The address that the packages and their changelogs name; a line's own build sets its own.
set(KUV_PACKAGE_MAINTAINER "KUV developers <kuv-developers@kuv-station.org>"
    CACHE STRING "Maintainer of the Debian packages")

install(TARGETS kuv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT station)
install(FILES ${CMAKE_BINARY_DIR}/70-kuv.rules DESTINATION lib/udev/rules.d COMPONENT station)
install(TARGETS kuv-devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT devsim)

# Each package carries its own documentation folder with the copyright file and a compressed changelog.
foreach(package kuv kuv-devsim)
  if(package STREQUAL "kuv")
    set(component station)
  else()
    set(component devsim)
  endif()
  set(doc_dir ${CMAKE_BINARY_DIR}/package-doc/${package})
  file(MAKE_DIRECTORY ${doc_dir})
  set(KUV_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${doc_dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${doc_dir}/changelog.gz
                     COMMAND gzip -9nf -k ${doc_dir}/changelog
                     DEPENDS ${doc_dir}/changelog
                     COMMENT "Compressing the ${package} changelog")
  add_custom_target(${package}_changelog ALL DEPENDS ${doc_dir}/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${doc_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kuv COMPONENT station)
# The window in the desktop's menu: `kuv --window`, with the program's icon.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kuv.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications
        COMPONENT station)
install(FILES ${PROJECT_SOURCE_DIR}/src/station/gui/icon.svg DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
        RENAME kuv.svg COMPONENT station)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kuv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KUV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL station devsim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_STATION_PACKAGE_NAME kuv)
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS fastboot)
# The window's Chinese texts need a font that has them.
set(CPACK_DEBIAN_STATION_PACKAGE_RECOMMENDS fonts-wqy-microhei)
# The first line of a description is the package's synopsis.
string(JOIN "\n" CPACK_DEBIAN_STATION_DESCRIPTION
       "firmware download station for force-load boards"
       "KUV brings blank or bricked boards of one system-on-chip family to life: it"
       "feeds a board in its boot ROM's force-load state its boot images over USB,"
       "follows it into its bootloader and flashes the rest with the fastboot tool."
       "The udev rules let the logged-in user reach the boards without root.")
set(CPACK_DEBIAN_STATION_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_STATION_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVSIM_PACKAGE_NAME kuv-devsim)
# The simulator restarts itself under umockdev's preload library, which Debian ships in the umockdev package.
set(CPACK_DEBIAN_DEVSIM_PACKAGE_DEPENDS umockdev)
string(JOIN "\n" CPACK_DEBIAN_DEVSIM_DESCRIPTION
       "device simulator for the KUV download station"
       "kuv-devsim plays force-load boards on pseudo-terminals or on emulated USB,"
       "and the fastboot devices they become, so that a download configuration can"
       "be tried without a board.")

include(CPack)

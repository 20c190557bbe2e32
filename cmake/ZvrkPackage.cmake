# Installation and the Debian package (cpack -G DEB, see scripts/package).
#
#   /usr/bin/                     the programs
#   /usr/share/<package>/         the data tree, a read-only template: each user's
#                                 station folder ($XDG_DATA_HOME/<package>) is
#                                 filled from it at the first start
#   /usr/lib/<package>/sim/       private files: the simulated J-Link library,
#                                 its Commander and the simulated OpenOCD server
#   /usr/share/man/man1/          a page per program, made from its --help
#   /usr/share/applications/, /usr/share/icons/hicolor/scalable/apps/
#                                 the station window's menu entry and icon
#   /usr/lib/udev/rules.d/        USB-serial adapters for the dialout group
#   /usr/share/doc/<package>/     copyright, changelog
include(GNUInstallDirs)

set(ZVRK_PACKAGE_MAINTAINER "Zelvor station maintainers <maintainers@zelvor.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(ZVRK_PROGRAMS zelvor_mass_production_tool zvrk_eflash_loader zvrk_img_loader zvrk_img_create zvrk_console
                  zvrk_board_sim zvrk_records zvrk_line_report)
set(ZVRK_PRIVATE_PROGRAMS zvrk_openocd_sim zvrk_sim_jlink_commander)
set(ZVRK_CHIP_DIRS zv320 zv220 zv31x zv21x)
set(ZVRK_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/${ZVRK_PACKAGE})
set(ZVRK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${ZVRK_PACKAGE})
# The simulator's pieces one level down: a library right in a folder under
# /usr/lib would make CPack add ldconfig calls, which a private one does not need.
set(ZVRK_PRIVATE_DIR lib/${ZVRK_PACKAGE}/sim)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS ${ZVRK_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${ZVRK_PRIVATE_PROGRAMS} RUNTIME DESTINATION ${ZVRK_PRIVATE_DIR})
install(TARGETS zvrk_sim_jlinkarm LIBRARY DESTINATION ${ZVRK_PRIVATE_DIR} NAMELINK_SKIP)

# The template: the source data tree and the eflash loader files the build makes
# (not the build's bin/, where runs leave working copies and generated files).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/ DESTINATION ${ZVRK_SHARE_DIR}
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(chip ${ZVRK_CHIP_DIRS})
  install(FILES ${ZVRK_BIN_DIR}/${chip}/eflash_loader/eflash_loader_${chip}.bin
          DESTINATION ${ZVRK_SHARE_DIR}/${chip}/eflash_loader)
endforeach()

# Man pages from each program's --help, so they never drift from the program.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
# Not in sanitizer builds: the package is made from the normal build.
if(HELP2MAN AND GZIP AND NOT ZVRK_SANITIZE)
  set(ZVRK_MAN_PAGES "")
  # The pages' date: this release's (packaging/changelog), not the build's.
  set(ZVRK_RELEASE_EPOCH 1748865600)
  set(summary_zelvor_mass_production_tool "production station: programs boards in parallel and builds their images")
  set(summary_zvrk_eflash_loader "runs the eflash loader on one board: flash and efuse")
  set(summary_zvrk_img_loader "loads an image into a chip's RAM through its boot ROM")
  set(summary_zvrk_img_create "builds firmware images of both chip families")
  set(summary_zvrk_console "shows a board's serial console and sends typed lines")
  set(summary_zvrk_board_sim "simulated boards on pseudo-terminals")
  set(summary_zvrk_records "delivers a station's board records into the line's PostgreSQL database")
  set(summary_zvrk_line_report "the line report: boards, yield and failures over the board records")
  foreach(p ${ZVRK_PROGRAMS})
    set(page ${CMAKE_BINARY_DIR}/man/${p}.1)
    # help2man reads the program's --help; gzip -n keeps the page reproducible.
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ZVRK_RELEASE_EPOCH}
              ${HELP2MAN} --locale=C.UTF-8 --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
              --name=${summary_${p}} --output=${page} $<TARGET_FILE:${p}>
      COMMAND ${GZIP} -9nf ${page}
      DEPENDS ${p}
      COMMENT "Man page of ${p}"
      VERBATIM)
    list(APPEND ZVRK_MAN_PAGES ${page}.gz)
  endforeach()
  add_custom_target(zvrk_man ALL DEPENDS ${ZVRK_MAN_PAGES})
  install(FILES ${ZVRK_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "No man pages (a sanitizer build, or no help2man: scripts/setup installs it)")
endif()

set(ZVRK_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
install(FILES ${ZVRK_PACKAGING_DIR}/${ZVRK_PACKAGE}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ZVRK_PACKAGING_DIR}/${ZVRK_PACKAGE}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${ZVRK_PACKAGING_DIR}/60-${ZVRK_PACKAGE}.rules DESTINATION lib/udev/rules.d)
install(FILES ${ZVRK_PACKAGING_DIR}/copyright DESTINATION ${ZVRK_DOC_DIR})
# Debian wants the changelog compressed and reproducible.
set(ZVRK_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${ZVRK_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9nc < \"$1\" > \"$2\"" sh ${ZVRK_PACKAGING_DIR}/changelog ${ZVRK_CHANGELOG_GZ}
  DEPENDS ${ZVRK_PACKAGING_DIR}/changelog
  VERBATIM)
add_custom_target(zvrk_changelog ALL DEPENDS ${ZVRK_CHANGELOG_GZ})
install(FILES ${ZVRK_CHANGELOG_GZ} DESTINATION ${ZVRK_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZVRK_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${ZVRK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZVRK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "production-line station that programs zv320 and zv31x boards")
# The synopsis is the summary above; CPack indents these lines and turns the
# empty one into the paragraph mark.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Programs microcontroller boards of the single-CPU zv320 and the dual-CPU
zv31x families in parallel over UART, J-Link or OpenOCD, and builds their
boot headers, efuse records and signed or encrypted firmware images.

The station has a window for the operator, a mode without a window, and
command-line tools for single boards and images. A board simulator lets it
run without hardware. A udev rule gives the dialout group access to the
USB-serial adapters it uses.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The window's labels are Chinese.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openocd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)

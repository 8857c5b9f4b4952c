# The installed application and its Debian package (`make package`).
#
# Installed, the executable is <prefix>/bin/quorvina and everything it reads at run time sits
# in <prefix>/share/quorvina in the same layout as the source tree (backend/schema.sql,
# backend/data/, frontend/, seed/), so the executable finds its files the same way in both.
include(GNUInstallDirs)

set(QUORVINA_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/quorvina)

install(TARGETS quorvina RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quorvina_window)
  install(TARGETS quorvina_window LIBRARY DESTINATION ${QUORVINA_WINDOW_MODULE_INSTALL_DIR})
endif()
install(FILES backend/schema.sql DESTINATION ${QUORVINA_SHARE_DIR}/backend)
# The curation manifest and correction batches are written by the catalog build, as is the
# seed database, so they are taken from the tree as it stands at install time.
install(DIRECTORY backend/data/ DESTINATION ${QUORVINA_SHARE_DIR}/backend/data)
install(DIRECTORY frontend/templates frontend/static DESTINATION ${QUORVINA_SHARE_DIR}/frontend)
install(FILES seed/diet-base-production.db DESTINATION ${QUORVINA_SHARE_DIR}/seed)

# The applications menu: a desktop entry and the product mark in the icon theme.
install(FILES packaging/quorvina.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 32 48)
  install(FILES frontend/static/favicon-${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME quorvina.png)
endforeach()
install(FILES frontend/static/quorvina_icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME quorvina.png)
install(FILES tools/images/quorvina.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The manual page, with the build's version, compressed as Debian expects.
set(QUORVINA_VERSION ${PROJECT_VERSION})
configure_file(packaging/quorvina.1 ${PROJECT_BINARY_DIR}/packaging/quorvina.1 @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/quorvina.1.gz
  COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/packaging/quorvina.1
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/quorvina.1
  COMMENT "Compressing the manual page")
add_custom_target(manpage ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/quorvina.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/quorvina.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(QUORVINA_PACKAGE_MAINTAINER "Quorvina <support@quorvina.invalid>" CACHE STRING
    "Maintainer named in the Debian package")

# The copyright notice names the third-party files the package carries and includes the
# licence texts that must travel with them, read from the npm packages they come from.
function(quorvina_licence_text out file)
  if(EXISTS ${file})
    file(READ ${file} text)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  else()
    set(text "See the licence file of the package, which was not present at build time.")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
quorvina_licence_text(LICENSE_OFL ${PROJECT_SOURCE_DIR}/node_modules/@fontsource/inter/LICENSE)
quorvina_licence_text(LICENSE_MIT ${PROJECT_SOURCE_DIR}/node_modules/chart.js/LICENSE.md)
configure_file(packaging/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvina)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvina)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "practice software for a dietitian")
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvina keeps a dietitian's clients with their measurements and health
history, computes energy and macronutrient targets, looks up foods from the
IFCT, INDB and USDA tables and a recipe library, builds multi-day diet plans
in servings or household measures (katori, roti), exports them as PDF and
keeps appointments in a calendar. It runs on the dietitian's own computer in
its own window; all data stays in one database in the user's data folder.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVINA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library packages come from the executable's own links (dpkg-shlibdeps); the fonts the PDF
# documents are set in are loaded at run time, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-urw-base35, fonts-noto-core")
# Opens the default browser when there is no display for the window.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

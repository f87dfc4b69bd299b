# Installed layout (cmake --install, and the Debian package made by CPack):
#   bin/vestrel, bin/vestrel-preview
#   share/vestrel/                          working directory of the services; web mode serves
#     src/static/fontawesome/webfonts/      the icon fonts from this path below it
#   share/vestrel/vestrel.env.example       the settings template postinst copies to /etc
#   lib/systemd/system/vestrel.service      runs `vestrel --web` as the unprivileged user vestrel
#   lib/systemd/system/vestrel-generate.service, .timer
#                                           `vestrel --once` as the same user, and its daily timer
#   share/doc/vestrel/                      README, .env.example, the icon fonts' licence
# The services read their settings from /etc/vestrel/vestrel.env (created from the example by the
# package's postinst when missing, readable by root and the vestrel user only: it holds NAS_PASS).
# The units name /usr paths: they belong to the package, whose prefix is /usr.
include(GNUInstallDirs)

install(TARGETS vestrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vestrel-preview)
  install(TARGETS vestrel-preview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# scripts/setup copies the fonts there from npm; installing without them would give a dashboard
# without icons, so say so at install time rather than ship that.
set(VESTREL_FONT_SOURCE ${PROJECT_SOURCE_DIR}/src/static/fontawesome/webfonts)
install(CODE "
  file(GLOB fonts \"${VESTREL_FONT_SOURCE}/*.woff2\")
  if(NOT fonts)
    message(FATAL_ERROR \"No icon fonts in ${VESTREL_FONT_SOURCE}: run scripts/setup first\")
  endif()")
install(DIRECTORY ${VESTREL_FONT_SOURCE}/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vestrel/src/static/fontawesome/webfonts
  FILES_MATCHING PATTERN "*.woff2" PATTERN "*.ttf")

# The example lives outside share/doc, which minimal systems drop at unpack time
# (dpkg path-exclude), because postinst needs it.
install(FILES ${PROJECT_SOURCE_DIR}/.env.example
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vestrel RENAME vestrel.env.example)

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)

# The systemd units. The two services share their user, settings file, working directory and
# hardening: packaging/service-common.in holds those lines once, and each unit takes it in at
# @VESTREL_SERVICE_COMMON@.
set(units vestrel.service vestrel-generate.service vestrel-generate.timer)
file(READ ${packaging}/service-common.in VESTREL_SERVICE_COMMON)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging}/service-common.in)
foreach(unit IN LISTS units)
  configure_file(${packaging}/${unit}.in ${packaging_out}/${unit} @ONLY)
  install(FILES ${packaging_out}/${unit} DESTINATION lib/systemd/system)
endforeach()

# The maintainer scripts handle every unit as dh_installsystemd does (none enabled or started).
# An upgrade restarts the web service and the timer if they were active, but not a one-time run
# in progress: begun again, it would post the jobs it had already posted a second time.
list(JOIN units " " VESTREL_UNITS)
set(VESTREL_RESTART_UNITS "vestrel.service vestrel-generate.timer")
foreach(script postinst prerm postrm)
  configure_file(${packaging}/${script}.in ${packaging_out}/${script} @ONLY)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/.env.example
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(VESTREL_FONT_LICENSE ${PROJECT_SOURCE_DIR}/node_modules/@fortawesome/fontawesome-free/LICENSE.txt)
install(FILES ${VESTREL_FONT_LICENSE} DESTINATION ${CMAKE_INSTALL_DOCDIR}
  RENAME fontawesome-LICENSE.txt OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vestrel maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Render jobs for nexrender from a Synology Office broadcast schedule")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst creates the service user with adduser; the shared libraries are added to this.
# deb-systemd-helper and deb-systemd-invoke come with init-system-helpers, which is essential.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${packaging_out}/postinst ${packaging_out}/prerm ${packaging_out}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Installed layout (cmake --install, and the Debian package made by CPack):
#   bin/vestrel, bin/vestrel-preview
#   share/vestrel/                          working directory of the services; web mode serves
#     src/static/fontawesome/webfonts/      the icon fonts from this path below it
#   share/vestrel/vestrel.env.example       the settings template postinst copies to /etc
#   lib/systemd/system/vestrel.service      runs `vestrel --web` as the unprivileged user vestrel
#   lib/systemd/system/vestrel-generate.service, .timer
#                                           `vestrel --once` as the same user, and its daily timer
#   share/man/man1/                         the programs' manual pages (cmake/ManPages.cmake)
#   share/doc/vestrel/                      README, .env.example, copyright, changelog.gz, the
#                                           icon fonts' licence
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

# The maintainer of the package, as its control file, changelog and copyright name it.
set(VESTREL_MAINTAINER "Vestrel maintainers <maintainers@vestrel.invalid>")

# The release date of the changelog entry and of the manual pages: SOURCE_DATE_EPOCH when set
# (string(TIMESTAMP) honours it), else the time of the checked-out commit, so that one source
# makes one package; outside a git checkout, the time of configuring.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    endif()
  endif()
endif()
string(TIMESTAMP VESTREL_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP VESTREL_RELEASE_EPOCH "%s" UTC)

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

include(cmake/ManPages.cmake)

# Debian wants a copyright file (machine-readable: packaging/copyright.in) and, for a native
# package such as this one (no Debian revision in its version), the changelog as changelog.gz,
# compressed with -9n (no name or time stamp in it). Its one entry is the project's version,
# made and compressed at configure time, so that packing needs no extra build step.
configure_file(${packaging}/copyright.in ${packaging_out}/copyright @ONLY)
configure_file(${packaging}/changelog.in ${packaging_out}/changelog @ONLY)
execute_process(COMMAND gzip -9nkf ${packaging_out}/changelog RESULT_VARIABLE gzip_failed)
if(gzip_failed)
  message(FATAL_ERROR "Could not compress ${packaging_out}/changelog with gzip")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/.env.example
  ${packaging_out}/copyright ${packaging_out}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(VESTREL_FONT_LICENSE ${PROJECT_SOURCE_DIR}/node_modules/@fortawesome/fontawesome-free/LICENSE.txt)
install(FILES ${VESTREL_FONT_LICENSE} DESTINATION ${CMAKE_INSTALL_DOCDIR}
  RENAME fontawesome-LICENSE.txt OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VESTREL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Render jobs for nexrender from a Synology Office broadcast schedule")
# The control file's extended description, after the summary that CPack puts first (no double
# quotes: CPack's list handling mangles them).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vestrel turns a broadcast schedule into After Effects render jobs. The
schedule is a Synology Office spreadsheet on a Synology NAS: Vestrel logs in
over the DSM Web API, exports the sheet as an .xlsx workbook, makes three
render jobs from every open row (the base job and its today and tomorrow
variants) and posts them to a nexrender render server.

The package has two systemd services, both disabled until the settings in
/etc/vestrel/vestrel.env are filled in: vestrel.service serves a dashboard
where operators start runs, watch the render queue, stop jobs and clean up;
vestrel-generate.service makes one run, and vestrel-generate.timer starts it
daily. vestrel-preview shows what a run would read from a workbook and post,
without a NAS or a render server.")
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

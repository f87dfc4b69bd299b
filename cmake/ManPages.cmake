# Manual pages of the installed programs, made by help2man from each program's own --help and
# --version, so that they always describe the options of the binary they are shipped with. A
# small include file per program (packaging/<program>.h2m) adds what --help does not say: a longer
# description, the environment, files, exit statuses and related pages.
#
# The pages are built with the programs (target vestrel-man, part of the default target) and
# installed gzipped as Debian wants them: share/man/man1/<program>.1.gz. Sanitizer builds make no
# package and skip them: running those binaries at build time would only add their reports.
find_program(VESTREL_HELP2MAN help2man)

set(VESTREL_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(VESTREL_MAN_PAGES)

# vestrel_man_page(<program target> <one-line description for the NAME section>)
function(vestrel_man_page program summary)
  set(page ${VESTREL_MAN_DIR}/${program}.1)
  set(include ${PROJECT_SOURCE_DIR}/packaging/${program}.h2m)
  # help2man dates the page from SOURCE_DATE_EPOCH: the release date of the changelog entry.
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VESTREL_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${VESTREL_RELEASE_EPOCH} LC_ALL=C.UTF-8
            ${VESTREL_HELP2MAN} --no-info --section=1 --name=${summary} --include=${include}
            --output=${page} $<TARGET_FILE:${program}>
    COMMAND gzip -9nf ${page}
    DEPENDS ${program} ${include}
    COMMENT "Manual page of ${program}"
    VERBATIM)
  set(VESTREL_MAN_PAGES ${VESTREL_MAN_PAGES} ${page}.gz PARENT_SCOPE)
endfunction()

if(VESTREL_HELP2MAN AND NOT VESTREL_SANITIZE)
  vestrel_man_page(vestrel "render jobs for nexrender from a Synology Office broadcast schedule")
  if(TARGET vestrel-preview)
    vestrel_man_page(vestrel-preview "show what Vestrel reads from a schedule workbook and would post")
  endif()
  add_custom_target(vestrel-man ALL DEPENDS ${VESTREL_MAN_PAGES})
  install(FILES ${VESTREL_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  # The target exists in every build, for what depends on it. Installing without the pages would
  # make a package without manual pages: refuse, as for the icon fonts.
  add_custom_target(vestrel-man)
  install(CODE "message(FATAL_ERROR \"No manual pages in this build (help2man: ${VESTREL_HELP2MAN}, \
sanitizers: '${VESTREL_SANITIZE}'): run scripts/setup, then configure a build without sanitizers\")")
endif()

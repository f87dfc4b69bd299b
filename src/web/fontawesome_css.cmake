# cmake -DINPUT=<all.min.css of the npm package> -DOUTPUT=<file> -P fontawesome_css.cmake
# Writes the Font Awesome stylesheet with every font URL pointing where the dashboard server
# serves the fonts: "../webfonts/x" becomes "/static/fontawesome/webfonts/x".
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "Font Awesome stylesheet not found at ${INPUT}: the npm packages are missing, run scripts/setup")
endif()
file(READ "${INPUT}" css)
string(REPLACE "url(../webfonts/" "url(/static/fontawesome/webfonts/" css "${css}")
string(FIND "${css}" "../webfonts/" left)
if(NOT left EQUAL -1)
  message(FATAL_ERROR "Font Awesome stylesheet ${INPUT} has a font URL that was not rewritten")
endif()
file(WRITE "${OUTPUT}.tmp" "${css}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

# Writes the message template from the sources, or with CHECK set compares
# it with the committed one and fails when they differ.
#   cmake -DXGETTEXT=... -DSOURCE_DIR=... -DOUTPUT=po/quorbin.pot [-DCHECK=ON] -P make_pot.cmake
#
# File references carry no line numbers and the creation date is dropped,
# so the template changes only when the marked texts do.

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/include/*.h)
list(SORT sources)

execute_process(
  COMMAND ${XGETTEXT} --keyword=_ --language=C++ --from-code=UTF-8
          --add-comments=TRANSLATORS: --add-location=file --package-name=quorbin
          "--copyright-holder=quorbin developers"
          --output=- ${sources}
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE template
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xgettext failed")
endif()
string(REGEX REPLACE "\"POT-Creation-Date: [^\"]*\"\n" "" template "${template}")

if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} committed)
else()
  set(committed "")
endif()
if(CHECK)
  if(NOT template STREQUAL committed)
    message(FATAL_ERROR "${OUTPUT} is out of date with the sources; "
                        "regenerate it with: cmake --build <build-dir> --target pot")
  endif()
elseif(NOT template STREQUAL committed)
  file(WRITE ${OUTPUT} "${template}")
endif()

# Writes a C++ source that defines the text of a file as a character array:
#   cmake -DIN=<file> -DOUT=<source> -DNAME=<qualified name, namespace::name> -P embed_text.cmake
# The text goes into a raw string literal, so it must not hold the literal's closing delimiter.
file(READ "${IN}" text)
set(delimiter "qxdk_embedded")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string delimiter ${delimiter}")
endif()
string(REGEX REPLACE "::[^:]*$" "" namespace "${NAME}")
string(REGEX REPLACE "^.*::" "" symbol "${NAME}")
set(source "// Generated from ${IN} by cmake/embed_text.cmake; edit that file instead.\n")
string(APPEND source "namespace ${namespace} {\nextern const char ${symbol}[];\n")
string(APPEND source "const char ${symbol}[] = R\"${delimiter}(${text})${delimiter}\";\n}\n")
# Rewritten only when the text changed, so an unchanged page compiles nothing again.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL source)
  file(WRITE "${OUT}" "${source}")
endif()

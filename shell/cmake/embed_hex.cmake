# cmake -DINPUT=<document> -DOUTPUT=<file.cpp> -DNAME=<symbol> -P embed_hex.cmake
# Writes the document's bytes as one lower-case hexadecimal string constant.
if(NOT INPUT OR NOT OUTPUT OR NOT NAME)
  message(FATAL_ERROR "embed_hex.cmake needs INPUT, OUTPUT and NAME")
endif()
file(READ "${INPUT}" digits HEX)
string(TOLOWER "${digits}" digits)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "extern const char ${NAME}[];\n"
  "const char ${NAME}[] = \"${digits}\";\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

# Turns a data file into a C++ source that defines the catalogue bytes.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from the translation catalogue; do not edit.\n#include <cstddef>\n\nnamespace tarnvale::embedded {\nextern const unsigned char LanguagesData[] = {\n${bytes}0x00};\nextern const std::size_t LanguagesSize = ${byte_count};\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

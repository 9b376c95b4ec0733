# Writes OUTPUT, a C++ source holding every file of FILES as a byte array, so
# that the page's HTML, CSS and JavaScript are part of the binary. Run at build
# time by tools/CMakeLists.txt whenever an asset changes.
#   cmake -DOUTPUT=assets.cpp -DFILES="a.html;b.js" -P embed.cmake
set(_out "// Generated from tools/kel-web/assets by embed.cmake; do not edit.\n")
string(APPEND _out "#include \"assets.h\"\n\nnamespace kel::web {\nnamespace {\n")
set(_table "")
set(_index 0)
foreach(_file IN LISTS FILES)
  get_filename_component(_name ${_file} NAME)
  file(READ ${_file} _hex HEX)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _size "${_hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # Lines of 16 bytes keep the generated file readable.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " _bytes "${_bytes}")
  string(APPEND _out "const unsigned char kAsset${_index}[] = {\n    ${_bytes}0x00};\n")
  string(APPEND _table "    {\"${_name}\", kAsset${_index}, ${_size}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
string(APPEND _out "}  // namespace\n\nconst Asset kAssets[] = {\n${_table}};\n")
string(APPEND _out "const std::size_t kAssetCount = ${_index};\n\n}  // namespace kel::web\n")
file(WRITE ${OUTPUT}.tmp "${_out}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)

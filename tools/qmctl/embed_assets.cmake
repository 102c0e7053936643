# Writes OUTPUT, a C++ file holding the console's files as byte arrays and
# FindAsset over them.  Run with -DINPUT_DIR=... -DOUTPUT=... at build time.
set(files index.html:text/html console.js:text/javascript console.css:text/css
          favicon.svg:image/svg+xml)
set(arrays "")
set(table "")
set(index 0)
foreach(entry ${files})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 type)
  file(READ "${INPUT_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char kAsset${index}[] = {${bytes}};\n")
  if(name STREQUAL "index.html")
    string(APPEND table "    {\"/\", \"${type}; charset=utf-8\", {kAsset${index}, ${size}}},\n")
  endif()
  string(APPEND table "    {\"/${name}\", \"${type}; charset=utf-8\", {kAsset${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from tools/qmctl/serve_assets by embed_assets.cmake.\n"
  "#include \"serve_assets.h\"\n\nnamespace qmctl {\nnamespace {\n${arrays}\n"
  "const Asset kAssets[] = {\n${table}};\n}  // namespace\n\n"
  "const Asset* FindAsset(std::string_view path) {\n"
  "  for (const Asset& asset : kAssets)\n"
  "    if (asset.path == path) return &asset;\n"
  "  return nullptr;\n}\n\n}  // namespace qmctl\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

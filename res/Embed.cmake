# Turns the files of resources.list into a C++ source with one byte array per resource and the
# table the kit's resource provider searches. Run at build time:
#   cmake -DRES_DIR=<res> -DOUTPUT=<file.cpp> -P Embed.cmake
file(STRINGS "${RES_DIR}/resources.list" lines)
set(arrays "")
set(table "")
set(index 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  separate_arguments(parts UNIX_COMMAND "${line}")
  list(GET parts 0 type)
  list(GET parts 1 name)
  list(GET parts 2 size)
  list(GET parts 3 path)
  file(READ "${RES_DIR}/${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR length "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char kRes${index}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${type}\", \"${name}\", ${size}, kRes${index}, ${length}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from res/resources.list at build time; do not edit.
#include \"ui/Resources.h\"

namespace velquin {

namespace {
${arrays}
const kit::ResEntry kEntries[] = {
${table}};
}  // namespace

const kit::ResEntry* GetEmbeddedResources(size_t* count) {
  *count = sizeof kEntries / sizeof kEntries[0];
  return kEntries;
}

}  // namespace velquin
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

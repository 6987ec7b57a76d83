# velquin_library(<target> <folder>)
# Makes the headers of src/<folder> (or tools/<folder>) reachable as "<folder>/Name.h" for the
# target and whoever links it, and nothing else: every library gets an include directory of its
# own holding one link to its folder. Including a header of a library that the target does not
# link then fails to build instead of failing, or silently working, at link time.
function(velquin_library target folder)
  set(source ${PROJECT_SOURCE_DIR}/src/${folder})
  if(NOT EXISTS ${source})
    set(source ${PROJECT_SOURCE_DIR}/tools/${folder})
  endif()
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${source} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

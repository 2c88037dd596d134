# The layers of src/, low to high; a folder uses only the layers below its own:
#
#   common < platform < {api, config, desktop, e2ee} < {login, upload} < sendto < main
#
# Each folder is one static library, qel_<folder>, declared in src/<folder>/CMakeLists.txt
# with its explicit source list and the libraries it links: PUBLIC where its headers include
# the other library's, PRIVATE otherwise.
#
# Headers are included as "<folder>/<name>.h", yet no include directory holds all of src/.
# Each library has an include root of its own, <build>/layers/<folder>, holding one symbolic
# link, <folder>, to src/<folder>; it is that library's PUBLIC include directory. A folder
# therefore sees its own headers and those of the libraries it links (PUBLIC ones of those
# too); a header of a library it does not link is not found, and the build fails there.
# qel_check_layers fails the configure step when a library links one of its own layer or
# above, so a wrong-way include cannot be made to build by linking its way round.
set(QEL_LAYERS common platform "api config desktop e2ee" "login upload" sendto main)

# Declares `target` the library of src/`folder`: its include root and its layer.
function(qel_layer target folder)
  set(root "${CMAKE_BINARY_DIR}/layers/${folder}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${folder}" "${root}/${folder}" SYMBOLIC)
  target_include_directories(${target} PUBLIC "${root}")
  set_property(GLOBAL APPEND PROPERTY QEL_LAYER_LIBRARIES ${target})
  set_property(TARGET ${target} PROPERTY QEL_LAYER_FOLDER ${folder})
endfunction()

# The rank of `folder` in QEL_LAYERS (0 for common), in `result`.
function(qel_layer_rank result folder)
  set(rank 0)
  foreach(layer IN LISTS QEL_LAYERS)
    string(REPLACE " " ";" members "${layer}")
    if(folder IN_LIST members)
      set(${result} ${rank} PARENT_SCOPE)
      return()
    endif()
    math(EXPR rank "${rank} + 1")
  endforeach()
  message(FATAL_ERROR "src/${folder} is in no layer: add it to QEL_LAYERS (cmake/layers.cmake)")
endfunction()

# Every library of a layer links only libraries of the layers below it.
function(qel_check_layers)
  get_property(libraries GLOBAL PROPERTY QEL_LAYER_LIBRARIES)
  foreach(library IN LISTS libraries)
    get_target_property(folder ${library} QEL_LAYER_FOLDER)
    qel_layer_rank(rank ${folder})
    get_target_property(links ${library} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(NOT link IN_LIST libraries)
        continue()
      endif()
      get_target_property(link_folder ${link} QEL_LAYER_FOLDER)
      qel_layer_rank(link_rank ${link_folder})
      if(NOT link_rank LESS rank)
        message(FATAL_ERROR "${library} (src/${folder}) links ${link} (src/${link_folder}), "
                            "which is not in a layer below it (cmake/layers.cmake)")
      endif()
    endforeach()
  endforeach()
endfunction()

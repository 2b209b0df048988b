# The source tree is layered: each folder of src/ is one layer, one static
# library (vdm_<folder>, "/" as "_") and one namespace. A layer may include its
# own headers and those of the layers below it that it names, nothing else.
#
# The build enforces that: no library sees src/ as a whole. Each layer's
# headers are reachable only through a folder of links made here, exported to
# the libraries that link the layer. The layer table is also written out for
# the layer_rules check (tests/layers), which reads every #include.

set(VDM_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)
file(REMOVE_RECURSE ${VDM_LAYER_ROOT})
set(VDM_LAYER_TABLE ${CMAKE_BINARY_DIR}/layers.txt)
file(WRITE ${VDM_LAYER_TABLE} "")

# vdm_layer(DIR SOURCES <files of src/DIR> LAYERS <lower layers> LIBS <libraries>)
function(vdm_layer dir)
  cmake_parse_arguments(A "" "" "SOURCES;LAYERS;LIBS" ${ARGN})
  string(REPLACE "/" "_" name ${dir})
  set(root ${VDM_LAYER_ROOT}/${name})
  file(MAKE_DIRECTORY ${root}/${dir})
  set(srcs)
  foreach(f ${A_SOURCES})
    set(abs ${CMAKE_SOURCE_DIR}/src/${dir}/${f})
    if(NOT EXISTS ${abs})
      message(FATAL_ERROR "layer ${dir}: no such file ${f}")
    endif()
    list(APPEND srcs ${abs})
    if(f MATCHES "\\.hpp$")
      file(CREATE_LINK ${abs} ${root}/${dir}/${f} SYMBOLIC)
    endif()
  endforeach()
  set(deps)
  foreach(l ${A_LAYERS})
    string(REPLACE "/" "_" ln ${l})
    list(APPEND deps vdm_${ln})
  endforeach()
  add_library(vdm_${name} STATIC ${srcs})
  target_include_directories(vdm_${name} PUBLIC ${root})
  target_link_libraries(vdm_${name} PUBLIC ${deps} ${A_LIBS})
  file(APPEND ${VDM_LAYER_TABLE} "${dir}:${A_LAYERS}\n")
endfunction()

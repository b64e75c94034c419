# kuv_layers(VARIANT DEFINES)
# Builds the program's libraries for one variant (std or small): one static
# library per source folder, kuv_<folder>_<variant>, each linked only to the
# folders it may use.  A call the wrong way then has no library to come from
# and fails to link (scripts/check-layers checks the includes the same way):
#
#   driver   -> select, archive, compress, fs, platform, common
#   select   -> archive, fs, platform, common
#   archive  -> fs, common
#   fs       -> platform, common
#   compress -> common
#   platform -> common
#   common   -> (nothing)
set(KUV_LAYERS common platform compress fs archive select driver)
set(KUV_LAYER_DEPS_common "")
set(KUV_LAYER_DEPS_platform common)
set(KUV_LAYER_DEPS_compress common)
set(KUV_LAYER_DEPS_fs platform common)
set(KUV_LAYER_DEPS_archive fs common)
set(KUV_LAYER_DEPS_select archive fs platform common)
set(KUV_LAYER_DEPS_driver select archive compress fs platform common)

function(kuv_layers variant defines)
  set(src ${PROJECT_SOURCE_DIR}/src)
  foreach(layer ${KUV_LAYERS})
    file(GLOB sources CONFIGURE_DEPENDS ${src}/${layer}/*.cpp)
    list(REMOVE_ITEM sources ${src}/driver/main.cpp)
    set(lib kuv_${layer}_${variant})
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${src})
    if(defines)
      target_compile_definitions(${lib} PUBLIC ${defines})
    endif()
    foreach(dep ${KUV_LAYER_DEPS_${layer}})
      target_link_libraries(${lib} PUBLIC kuv_${dep}_${variant})
    endforeach()
  endforeach()
endfunction()

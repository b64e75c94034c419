# kuv_core(VARIANT DEFINES)
# Builds the program's libraries for one variant (std or small).  Each source
# folder is one library; archive, fs and driver call each other (an entry copy
# needs the byte copier, the file scan needs the entry lookup), so they form
# one link group, while the deflate engine, the host layer and the error leaf
# stay separate.
function(kuv_core variant defines)
  set(src ${PROJECT_SOURCE_DIR}/src)
  file(GLOB platform_sources CONFIGURE_DEPENDS ${src}/platform/*.cpp)
  file(GLOB compress_sources CONFIGURE_DEPENDS ${src}/compress/*.cpp)
  file(GLOB fs_sources CONFIGURE_DEPENDS ${src}/fs/*.cpp)
  file(GLOB archive_sources CONFIGURE_DEPENDS ${src}/archive/*.cpp)
  file(GLOB driver_sources CONFIGURE_DEPENDS ${src}/driver/*.cpp)
  list(REMOVE_ITEM driver_sources ${src}/driver/main.cpp ${src}/driver/errors.cpp
       ${src}/driver/settings.cpp)

  add_library(kuv_errors_${variant} STATIC ${src}/driver/errors.cpp ${src}/driver/settings.cpp)
  add_library(kuv_platform_${variant} STATIC ${platform_sources})
  add_library(kuv_compress_${variant} STATIC ${compress_sources})
  add_library(kuv_core_${variant} STATIC ${fs_sources} ${archive_sources} ${driver_sources})

  foreach(lib errors platform compress core)
    target_include_directories(kuv_${lib}_${variant} PUBLIC ${src})
    if(defines)
      target_compile_definitions(kuv_${lib}_${variant} PUBLIC ${defines})
    endif()
  endforeach()
  target_link_libraries(kuv_platform_${variant} PUBLIC kuv_errors_${variant})
  target_link_libraries(kuv_compress_${variant} PUBLIC kuv_errors_${variant})
  target_link_libraries(kuv_core_${variant} PUBLIC kuv_platform_${variant} kuv_compress_${variant}
                        kuv_errors_${variant})
  # The error routine calls back into the run's clean-up, registered at run time,
  # so the leaf has no link dependency on the core.
endfunction()

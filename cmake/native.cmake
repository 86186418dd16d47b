# Helper programs that tests start from a shell or around an emulated
# program run on this machine itself: in a cross build they are built with
# the host's compiler, since a shell started by an emulated program is a
# native one and cannot run the target's code.
#   tw_native_program(NAME SOURCE)
# defines the target NAME (to depend on) and NAME_PATH, the program's path.
if(CMAKE_CROSSCOMPILING)
  find_program(TAGWATCH_HOST_CXX NAMES c++ g++ NO_CMAKE_FIND_ROOT_PATH REQUIRED
               DOC "The host's C++ compiler, for native test helpers")
endif()

function(tw_native_program name source)
  if(NOT CMAKE_CROSSCOMPILING)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE tw_warnings)
    set(${name}_PATH $<TARGET_FILE:${name}> PARENT_SCOPE)
    return()
  endif()
  set(program ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${program}
                     COMMAND ${TAGWATCH_HOST_CXX} -std=c++20 -O2 $<TARGET_PROPERTY:tw_warnings,INTERFACE_COMPILE_OPTIONS>
                             -o ${program} ${CMAKE_CURRENT_SOURCE_DIR}/${source}
                     DEPENDS ${source} COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${program})
  set(${name}_PATH ${program} PARENT_SCOPE)
endfunction()

# Run by CPack once the packages are made (CPACK_POST_BUILD_SCRIPTS), to add
# the field Built-Using, for which CPack has no variable, to the package
# tagwatch: /usr/sbin/tagwatch includes Debian's static libbcm2835 (GPL-3),
# whose source must then be named.  The field names the source version of
# the libbcm2835-dev of the package's own architecture, which is the one the
# build linked, also in a cross build.
function(deb_field deb field output)
  execute_process(COMMAND dpkg-deb -f ${deb} ${field} OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${output} ${value} PARENT_SCOPE)
endfunction()

foreach(deb ${CPACK_PACKAGE_FILES})
  deb_field(${deb} Package package)
  if(NOT package STREQUAL tagwatch)
    continue()
  endif()
  deb_field(${deb} Architecture arch)
  execute_process(COMMAND dpkg-query -W [[-f=${source:Package} (= ${source:Version})]] libbcm2835-dev:${arch}
                  OUTPUT_VARIABLE built_using RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed OR NOT built_using MATCHES "^bcm2835 \\(= [^)]+\\)$")
    message(FATAL_ERROR "Built-Using of ${deb}: no libbcm2835-dev:${arch} installed to name (${why})")
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  # CPack ends the control file with an empty line, which would end the
  # package's paragraph before the field.
  file(READ ${tree}/DEBIAN/control control)
  string(STRIP "${control}" control)
  file(WRITE ${tree}/DEBIAN/control "${control}\nBuilt-Using: ${built_using}\n")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()

# SPDX-License-Identifier: Apache-2.0
# What the one table of the exports, docs/exports.table, writes at configure time (with
# docs/exports.awk; the prototypes come from include/kiv/handlers.h):
#   - kivsh's handler rows, generated/kivsh/handler_rows.inc (KIV_GENERATED_INCLUDE_DIR);
#   - the manual pages of section 3, compressed, with a link per export, in man3/,
#     installed by the dev component.
# The status list in docs/kivsh.1 comes from the same table: scripts/manual-statuses.sh
# writes it there, and a test fails when the manual's copy differs.
set(KIV_EXPORTS_TABLE ${PROJECT_SOURCE_DIR}/docs/exports.table)
set(KIV_EXPORTS_AWK ${PROJECT_SOURCE_DIR}/docs/exports.awk)
set(KIV_HANDLERS_HEADER ${PROJECT_SOURCE_DIR}/include/kiv/handlers.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KIV_EXPORTS_TABLE}
                                                               ${KIV_EXPORTS_AWK} ${KIV_HANDLERS_HEADER})
find_program(KIV_AWK NAMES awk REQUIRED)

# kiv_exports_table(<mode> <output variable> [awk arguments...]): what the table gives.
function(kiv_exports_table mode out_var)
  execute_process(COMMAND ${KIV_AWK} -v mode=${mode} -v version=${PROJECT_VERSION} ${ARGN}
                          -f ${KIV_EXPORTS_AWK} ${KIV_HANDLERS_HEADER} ${KIV_EXPORTS_TABLE}
                  OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "docs/exports.table: ${error}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

set(KIV_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
kiv_exports_table(rows KIV_HANDLER_ROWS)
# Rewritten only when it changes, so that a configure rebuilds nothing needlessly.
file(CONFIGURE OUTPUT ${KIV_GENERATED_INCLUDE_DIR}/kivsh/handler_rows.inc
     CONTENT "${KIV_HANDLER_ROWS}" @ONLY)

set(KIV_MAN3_SOURCE ${PROJECT_BINARY_DIR}/man3-source)
set(KIV_MAN3_DIR ${PROJECT_BINARY_DIR}/man3)
file(REMOVE_RECURSE ${KIV_MAN3_SOURCE} ${KIV_MAN3_DIR})
file(MAKE_DIRECTORY ${KIV_MAN3_SOURCE} ${KIV_MAN3_DIR})
kiv_exports_table(man KIV_MAN3_LINKS -v out=${KIV_MAN3_SOURCE})
file(GLOB KIV_MAN3_PAGES ${KIV_MAN3_SOURCE}/*.3)
foreach(page IN LISTS KIV_MAN3_PAGES)
  get_filename_component(name ${page} NAME)
  execute_process(COMMAND gzip -9nc ${page} OUTPUT_FILE ${KIV_MAN3_DIR}/${name}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
string(REPLACE "\n" ";" KIV_MAN3_LINKS "${KIV_MAN3_LINKS}")
foreach(link IN LISTS KIV_MAN3_LINKS)
  if(link MATCHES "^([A-Za-z0-9_]+) (.+)$")
    file(CREATE_LINK ${CMAKE_MATCH_2}.3.gz ${KIV_MAN3_DIR}/${CMAKE_MATCH_1}.3.gz SYMBOLIC)
  endif()
endforeach()
install(DIRECTORY ${KIV_MAN3_DIR}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

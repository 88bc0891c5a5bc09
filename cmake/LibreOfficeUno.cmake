# The C++ UNO SDK of Debian's libreoffice-dev. When it is found, HEATBENCH_WITH_CALC is ON and
# the target heatbench::uno carries the generated type headers, the SDK headers and the UNO
# runtime libraries. The headers are made by cppumaker into the build tree, for the listed
# types only (cppumaker adds what they depend on).
set(HEATBENCH_LO_PROGRAM_DIR /usr/lib/libreoffice/program CACHE PATH
  "LibreOffice's program folder (URE libraries, types.rdb, fundamentalrc)")
set(HEATBENCH_LO_SDK_DIR /usr/lib/libreoffice/sdk CACHE PATH "LibreOffice SDK folder")

find_program(HEATBENCH_CPPUMAKER cppumaker PATHS ${HEATBENCH_LO_SDK_DIR}/bin NO_DEFAULT_PATH)
find_path(HEATBENCH_UNO_INCLUDE cppuhelper/bootstrap.hxx
  PATHS ${HEATBENCH_LO_SDK_DIR}/include /usr/include/libreoffice NO_DEFAULT_PATH)
set(uno_types_rdb ${HEATBENCH_LO_PROGRAM_DIR}/types.rdb)
set(uno_offapi_rdb ${HEATBENCH_LO_PROGRAM_DIR}/types/offapi.rdb)
set(uno_libs uno_cppuhelpergcc3 uno_cppu uno_sal)

set(HEATBENCH_WITH_CALC OFF)
if(HEATBENCH_CPPUMAKER AND HEATBENCH_UNO_INCLUDE AND EXISTS ${uno_types_rdb} AND EXISTS ${uno_offapi_rdb})
  set(HEATBENCH_WITH_CALC ON)
  foreach(lib IN LISTS uno_libs)
    if(NOT EXISTS ${HEATBENCH_LO_PROGRAM_DIR}/lib${lib}.so.3)
      set(HEATBENCH_WITH_CALC OFF)
    endif()
  endforeach()
endif()
if(NOT HEATBENCH_WITH_CALC)
  message(STATUS "LibreOffice UNO SDK not found (libreoffice-dev): the live Calc backend is not built")
  return()
endif()
message(STATUS "LibreOffice UNO SDK: ${HEATBENCH_LO_SDK_DIR}")

set(uno_types
  com.sun.star.awt.XTopWindow
  com.sun.star.awt.XWindow
  com.sun.star.beans.PropertyValue
  com.sun.star.bridge.UnoUrlResolver
  com.sun.star.container.XEnumerationAccess
  com.sun.star.container.XNamed
  com.sun.star.frame.Desktop
  com.sun.star.frame.XFrame
  com.sun.star.frame.XModel
  com.sun.star.frame.XStorable
  com.sun.star.frame.XTitle
  com.sun.star.lang.DisposedException
  com.sun.star.lang.IndexOutOfBoundsException
  com.sun.star.sheet.XCellRangeAddressable
  com.sun.star.sheet.XCellRangeData
  com.sun.star.sheet.CellFlags
  com.sun.star.sheet.XCellRangesQuery
  com.sun.star.sheet.XSheetAnnotationAnchor
  com.sun.star.sheet.XSheetAnnotations
  com.sun.star.sheet.XSheetAnnotationsSupplier
  com.sun.star.sheet.XSheetCellRanges
  com.sun.star.sheet.XSpreadsheets
  com.sun.star.sheet.XSpreadsheet
  com.sun.star.sheet.XSpreadsheetDocument
  com.sun.star.sheet.XSpreadsheetView
  com.sun.star.table.XCell
  com.sun.star.table.XColumnRowRange
  com.sun.star.table.XTableRows
  com.sun.star.text.XText
  com.sun.star.uno.DeploymentException
  com.sun.star.uno.XComponentContext
  com.sun.star.util.XCloseable
  com.sun.star.util.XModifiable
  com.sun.star.util.XProtectable
  com.sun.star.util.CellProtection
  com.sun.star.beans.XPropertySet
)
list(JOIN uno_types ";" uno_type_list)
set(uno_gen ${CMAKE_BINARY_DIR}/uno-headers)
add_custom_command(
  OUTPUT ${uno_gen}/stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${uno_gen}
  # cppumaker needs an absolute output folder (it writes temporary files there).
  COMMAND ${HEATBENCH_CPPUMAKER} -Gc -O${uno_gen} "-T${uno_type_list}" ${uno_types_rdb} ${uno_offapi_rdb}
  COMMAND ${CMAKE_COMMAND} -E touch ${uno_gen}/stamp
  DEPENDS ${uno_types_rdb} ${uno_offapi_rdb} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Generating C++ UNO headers with cppumaker"
  VERBATIM)
add_custom_target(heatbench_uno_headers DEPENDS ${uno_gen}/stamp)

add_library(heatbench_uno INTERFACE)
add_library(heatbench::uno ALIAS heatbench_uno)
add_dependencies(heatbench_uno heatbench_uno_headers)
# SYSTEM: the SDK's and cppumaker's headers are not held to the project's warning flags.
target_include_directories(heatbench_uno SYSTEM INTERFACE ${uno_gen} ${HEATBENCH_UNO_INCLUDE})
target_compile_definitions(heatbench_uno INTERFACE LINUX UNX CPPU_ENV=gcc3
  HEATBENCH_LO_PROGRAM_DIR="${HEATBENCH_LO_PROGRAM_DIR}")
foreach(lib IN LISTS uno_libs)
  target_link_libraries(heatbench_uno INTERFACE ${HEATBENCH_LO_PROGRAM_DIR}/lib${lib}.so.3)
endforeach()
# The URE libraries live in the office's program folder, outside the loader's search path.
target_link_options(heatbench_uno INTERFACE "LINKER:-rpath,${HEATBENCH_LO_PROGRAM_DIR}")
# A program that links heatbench-calc keeps every URE library: with the toolchain's --as-needed,
# lld and gold (cmake/Heatbench.cmake), unlike ld.bfd, drop one that only heatbench-calc uses.
target_link_options(heatbench_uno INTERFACE "LINKER:--no-as-needed")
# UBSan's vptr check cannot follow UNO objects: the C++ bridge makes the vtables of its proxies
# at run time, without the type information the check compares against, so every call through
# a Reference<> to an office object reads as "invalid vptr". The code that includes the UNO
# headers keeps every other check.
if(HEATBENCH_SANITIZE)
  target_compile_options(heatbench_uno INTERFACE -fno-sanitize=vptr)
endif()

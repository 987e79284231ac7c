# cmpcpy_address(VARIABLE NAME) sets VARIABLE to the value of NAME
# (homepage, download, maintainer) in packaging/addresses, the one place
# that holds the project's addresses.
function(cmpcpy_address variable name)
  set(file ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../packaging/addresses)
  file(STRINGS ${file} lines REGEX "^${name} ")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "packaging/addresses holds ${count} lines \"${name} ...\", not one")
  endif()
  string(REGEX REPLACE "^${name} " "" value "${lines}")
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

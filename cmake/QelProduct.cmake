# The product: reads a product file (product.cmake at the root, or QEL_PRODUCT_FILE), checks
# every value and gives the build its forms (C initialisers, string literals, the stamp of the
# test prefixes). Included by the root CMakeLists.txt before project(), so a wrong value stops
# the configure before anything else is looked at.
#
#   qel_product_load(<file>)
#     Sets QEL_CLASS_ID ... QEL_PRODUCT_NAME (GUIDs and the control code in upper case) and
#     their derived forms (see _qel_product_derive) in the caller's scope, or stops with one
#     message naming each wrong variable, the file and what it must be. Warns when a product
#     that changes anything keeps the sample's class id or trace provider.
#   qel_guid_initializer(<guid> <out-var>), qel_c_escaped(<text> <out-var>)
#     A GUID initialiser's inside; a text with its backslashes doubled for a C string.
# QEL_SAMPLE_CLASS_ID ... QEL_SAMPLE_PRODUCT_NAME hold the sample's values.
#
# As a script it checks a file without configuring anything (scripts/new-product.sh uses it):
#   cmake -DQEL_PRODUCT_FILE=<file> [-DQEL_PRODUCT_PRINT=ON] -P cmake/QelProduct.cmake
# QEL_PRODUCT_PRINT prints the values, one NAME=value line each.
include_guard(GLOBAL)
cmake_policy(VERSION 3.25)

set(QEL_PRODUCT_VARIABLES QEL_CLASS_ID QEL_CLASS_NAME QEL_DLL_NAME QEL_STORE_KEY
  QEL_DEVICE_INTERFACE QEL_DRIVER_ENDPOINT QEL_DRIVER_CONTROL_CODE QEL_TRACE_PROVIDER
  QEL_COMPANY QEL_PRODUCT_NAME)
set(QEL_PRODUCT_GUIDS QEL_CLASS_ID QEL_DEVICE_INTERFACE QEL_TRACE_PROVIDER)

# The sample's values as it ships them: a copy of product.cmake's, and one that must stay. A
# vendor edits product.cmake in place, so after that nothing else in the tree knows the sample's
# values, yet the warning below must still catch a product that kept the sample's class id or
# provider, and the tests of a product's DLL check that it answers to none of the sample's values
# (tests/product, which takes them from here through qel_sample_product.h). Everything else takes
# the product's values, never these. Change them only with a new release of the sample itself.
set(QEL_SAMPLE_CLASS_ID "{BA0CCA99-A7A1-415C-9E5B-25C0A99DDBC3}")
set(QEL_SAMPLE_CLASS_NAME "QelNfcRM NFC radio manager")
set(QEL_SAMPLE_DLL_NAME "QelNfcRM")
set(QEL_SAMPLE_STORE_KEY "SYSTEM\\CurrentControlSet\\Control\\RadioManagement\\Misc\\NfcRadioManager")
set(QEL_SAMPLE_DEVICE_INTERFACE "{FB3842CD-9E2A-4F83-8FCC-4B0761139AE9}")
set(QEL_SAMPLE_DRIVER_ENDPOINT "\\Subs\\Windows.Simple")
set(QEL_SAMPLE_DRIVER_CONTROL_CODE "0x00510404")
set(QEL_SAMPLE_TRACE_PROVIDER "{809B1261-C34A-4613-A0A3-150578567E0F}")
set(QEL_SAMPLE_COMPANY "QelNfcRM")
set(QEL_SAMPLE_PRODUCT_NAME "QelNfcRM")

# CMake's regular expressions have no {n}: the GUID's groups spelled out.
string(REPEAT "[0-9A-Fa-f]" 4 _qel_hex4)
string(REPEAT "[0-9A-Fa-f]" 8 _qel_hex8)
string(REPEAT "[0-9A-Fa-f]" 12 _qel_hex12)
set(_qel_guid_regex "^{${_qel_hex8}-${_qel_hex4}-${_qel_hex4}-${_qel_hex4}-${_qel_hex12}}$")
set(_qel_code_regex "^0[xX]${_qel_hex8}$")
# Texts that go into C strings, .rc and .reg files as they are: printable ASCII without the
# quote and the backslash.
set(_qel_text_regex "^[] !#-[^-~]+$")

# "{01234567-89AB-CDEF-...}" -> "0x01234567, 0x89AB, 0xCDEF, {0x..., ...}" (a GUID initialiser's
# inside).
function(qel_guid_initializer guid out)
  string(SUBSTRING "${guid}" 1 8 d1)
  string(SUBSTRING "${guid}" 10 4 d2)
  string(SUBSTRING "${guid}" 15 4 d3)
  string(SUBSTRING "${guid}" 20 4 g1)
  string(SUBSTRING "${guid}" 25 12 g2)
  set(bytes "")
  foreach(hex IN ITEMS "${g1}" "${g2}")
    string(LENGTH "${hex}" n)
    set(i 0)
    while(i LESS n)
      string(SUBSTRING "${hex}" ${i} 2 byte)
      list(APPEND bytes "0x${byte}")
      math(EXPR i "${i} + 2")
    endwhile()
  endforeach()
  list(JOIN bytes ", " bytes)
  set(${out} "0x${d1}, 0x${d2}, 0x${d3}, {${bytes}}" PARENT_SCOPE)
endfunction()

# Each backslash doubled: the text inside a C string literal or a .reg file's quoted value.
function(qel_c_escaped text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# What is wrong with one value, or nothing.
function(_qel_product_fault name value out)
  set(fault "")
  if(name IN_LIST QEL_PRODUCT_GUIDS)
    if(NOT value MATCHES "${_qel_guid_regex}")
      set(fault "a GUID in braces, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} with hex digits")
    endif()
  elseif(name STREQUAL "QEL_DRIVER_CONTROL_CODE")
    if(NOT value MATCHES "${_qel_code_regex}")
      set(fault "a 32-bit I/O control code, 0x and 8 hex digits (such as 0x00220004)")
    endif()
  elseif(name STREQUAL "QEL_DRIVER_ENDPOINT")
    # A name below the device path: "\" and one or more names joined by "\".
    if(NOT value MATCHES "^\\\\")
      set(fault "the endpoint below the device path with its leading backslash, such as \\Subs\\Radio")
    elseif(value MATCHES "\\\\$" OR value MATCHES "\\\\\\\\" OR NOT value MATCHES "^[ !#-)+-.0-9;=@-{}~]+$")
      set(fault "a backslash and names joined by backslashes, none empty, without / : * ? \" < > | (such as \\Subs\\Radio)")
    endif()
  elseif(name STREQUAL "QEL_STORE_KEY")
    string(TOUPPER "${value}" upper)
    if(value STREQUAL "")
      set(fault "a registry path below HKEY_LOCAL_MACHINE, such as SOFTWARE\\Vendor\\NfcRadios")
    elseif(value MATCHES "^\\\\")
      set(fault "a path below HKEY_LOCAL_MACHINE without a leading backslash")
    elseif(upper MATCHES "^(HKEY_[A-Z_]*|HKLM|HKCU|HKCR|HKU|HKCC)(\\\\|$)")
      set(fault "a path below HKEY_LOCAL_MACHINE that names no hive (leave out HKEY_LOCAL_MACHINE\\ and HKLM\\)")
    elseif(value MATCHES "\\\\$" OR value MATCHES "\\\\\\\\" OR NOT value MATCHES "^[ !#-~]+$")
      set(fault "key names joined by single backslashes, none empty, printable ASCII without \"")
    else()
      string(REPLACE "\\" ";" parts "${value}")
      foreach(part IN LISTS parts)
        string(LENGTH "${part}" n)
        if(n GREATER 255)
          set(fault "key names of at most 255 characters each")
        endif()
      endforeach()
    endif()
  elseif(name STREQUAL "QEL_DLL_NAME")
    string(TOLOWER "${value}" lower)
    if(value MATCHES "[/\\\\: ]")
      set(fault "a file name without a path character (/ \\ :) or a space")
    elseif(lower MATCHES "\\.dll$")
      set(fault "the DLL's file name without .dll")
    elseif(NOT value MATCHES "^[A-Za-z0-9_][A-Za-z0-9_.-]*$")
      set(fault "a file name of letters, digits, _, - and . (not first)")
    endif()
  else()
    string(LENGTH "${value}" n)
    if(NOT value MATCHES "${_qel_text_regex}" OR n GREATER 100)
      set(fault "a text of 1 to 100 printable ASCII characters without \" and \\")
    endif()
  endif()
  set(${out} "${fault}" PARENT_SCOPE)
endfunction()

# Reads the file in a scope of its own, so that it sees none of the build's variables and
# leaves none behind but the product's.
function(_qel_product_read file)
  foreach(name IN LISTS QEL_PRODUCT_VARIABLES)
    unset(${name})
  endforeach()
  get_cmake_property(before VARIABLES)
  include("${file}")
  get_cmake_property(after VARIABLES)
  set(unknown "")
  foreach(name IN LISTS after)
    if(name MATCHES "^QEL_" AND NOT name IN_LIST before AND NOT name IN_LIST QEL_PRODUCT_VARIABLES)
      list(APPEND unknown ${name})
    endif()
  endforeach()
  foreach(name IN LISTS QEL_PRODUCT_VARIABLES)
    if(DEFINED ${name})
      set(_qel_read_${name} "${${name}}" PARENT_SCOPE)
      set(_qel_set_${name} TRUE PARENT_SCOPE)
    else()
      set(_qel_set_${name} FALSE PARENT_SCOPE)
    endif()
  endforeach()
  set(_qel_read_unknown "${unknown}" PARENT_SCOPE)
endfunction()

macro(qel_product_load file)
  get_filename_component(_qel_file "${file}" ABSOLUTE)
  if(NOT EXISTS "${_qel_file}" OR IS_DIRECTORY "${_qel_file}")
    message(FATAL_ERROR "QEL_PRODUCT_FILE: ${_qel_file} is not a file; expected a product file "
      "like product.cmake at the root (scripts/new-product.sh writes one)")
  endif()
  _qel_product_read("${_qel_file}")
  list(JOIN QEL_PRODUCT_VARIABLES ", " _qel_all)
  set(_qel_faults "")
  foreach(_qel_name IN LISTS QEL_PRODUCT_VARIABLES)
    if(NOT _qel_set_${_qel_name})
      string(APPEND _qel_faults "\n  ${_qel_name} is not set; every product file sets all of ${_qel_all}")
      continue()
    endif()
    _qel_product_fault(${_qel_name} "${_qel_read_${_qel_name}}" _qel_fault)
    if(_qel_fault)
      string(APPEND _qel_faults "\n  ${_qel_name} is \"${_qel_read_${_qel_name}}\"; expected ${_qel_fault}")
    endif()
  endforeach()
  foreach(_qel_name IN LISTS _qel_read_unknown)
    string(APPEND _qel_faults "\n  ${_qel_name} is no product value (a misspelt name?); the values are ${_qel_all}")
  endforeach()
  if(_qel_faults)
    message(FATAL_ERROR "the product file ${_qel_file} has wrong values:${_qel_faults}\n"
      "In a CMake string a backslash is written \\\\ (or the value in [[...]]).")
  endif()
  foreach(_qel_name IN LISTS QEL_PRODUCT_VARIABLES)
    set(${_qel_name} "${_qel_read_${_qel_name}}")
  endforeach()
  foreach(_qel_name IN LISTS QEL_PRODUCT_GUIDS ITEMS QEL_DRIVER_CONTROL_CODE)
    string(TOUPPER "${${_qel_name}}" ${_qel_name})
  endforeach()
  string(REGEX REPLACE "^0X" "0x" QEL_DRIVER_CONTROL_CODE "${QEL_DRIVER_CONTROL_CODE}")
  set(QEL_PRODUCT_FILE_LOADED "${_qel_file}")
  _qel_product_warn()
  _qel_product_derive()
endmacro()

# A radio manager with the sample's class id replaces the sample's registration (or another
# vendor's that kept it) on a machine; a provider GUID names one provider on a machine.
macro(_qel_product_warn)
  set(_qel_changed FALSE)
  foreach(_qel_name IN LISTS QEL_PRODUCT_VARIABLES)
    string(REGEX REPLACE "^QEL_" "QEL_SAMPLE_" _qel_sample ${_qel_name})
    if(NOT "${${_qel_name}}" STREQUAL "${${_qel_sample}}")
      set(_qel_changed TRUE)
    endif()
  endforeach()
  if(_qel_changed)
    foreach(_qel_name IN ITEMS QEL_CLASS_ID QEL_TRACE_PROVIDER)
      string(REGEX REPLACE "^QEL_" "QEL_SAMPLE_" _qel_sample ${_qel_name})
      if("${${_qel_name}}" STREQUAL "${${_qel_sample}}")
        message(WARNING "the product file ${_qel_file} changes the sample's values but keeps its "
          "${_qel_name} ${${_qel_name}}. A shipped product must not: two radio managers with "
          "one class id cannot be installed on one machine (the second registration replaces "
          "the first), and one provider GUID names one event-tracing provider on a machine. "
          "scripts/new-product.sh writes a product file with fresh GUIDs.")
      endif()
    endforeach()
  endif()
endmacro()

# The forms the generated files use: *_INIT a GUID initialiser's inside, *_C a text inside a C
# string literal, *_SH inside single quotes in a shell script, QEL_DEVICE_INTERFACE_LOWER as
# device interface paths spell it, QEL_STORE_KEY_NAME the store key's last name; and
# QEL_PRODUCT_STAMP, which changes with any value.
macro(_qel_product_derive)
  qel_guid_initializer("${QEL_CLASS_ID}" QEL_CLASS_ID_INIT)
  qel_guid_initializer("${QEL_DEVICE_INTERFACE}" QEL_DEVICE_INTERFACE_INIT)
  qel_guid_initializer("${QEL_TRACE_PROVIDER}" QEL_TRACE_PROVIDER_INIT)
  qel_c_escaped("${QEL_STORE_KEY}" QEL_STORE_KEY_C)
  qel_c_escaped("${QEL_DRIVER_ENDPOINT}" QEL_DRIVER_ENDPOINT_C)
  string(TOLOWER "${QEL_DEVICE_INTERFACE}" QEL_DEVICE_INTERFACE_LOWER)
  string(REGEX REPLACE ".*\\\\" "" QEL_STORE_KEY_NAME "${QEL_STORE_KEY}")
  set(_qel_stamp "")
  foreach(_qel_name IN LISTS QEL_PRODUCT_VARIABLES)
    string(REPLACE "'" "'\\''" ${_qel_name}_SH "${${_qel_name}}")
    string(APPEND _qel_stamp "${_qel_name}=${${_qel_name}}\n")
  endforeach()
  string(SHA1 QEL_PRODUCT_STAMP "${_qel_stamp}")
endmacro()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED QEL_PRODUCT_FILE)
    message(FATAL_ERROR "usage: cmake -DQEL_PRODUCT_FILE=<file> [-DQEL_PRODUCT_PRINT=ON] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  qel_product_load("${QEL_PRODUCT_FILE}")
  if(QEL_PRODUCT_PRINT)
    foreach(_qel_name IN LISTS QEL_PRODUCT_VARIABLES)
      message("${_qel_name}=${${_qel_name}}")
    endforeach()
  endif()
endif()

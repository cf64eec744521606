# The linker. Some sixty test programs each link the static libraries with their debug
# information, in every build folder; lld (Debian package lld) or gold links them several
# times faster than the default ld.bfd. CORVANE_LINKER names one for -fuse-ld=; left
# empty, the first of lld and gold that links a test program is taken, else the default.

set(CORVANE_LINKER "" CACHE STRING "Linker for -fuse-ld= (lld, gold, bfd); empty: lld, else gold, else the default")

set(_corvane_linker ${CORVANE_LINKER})
if(NOT _corvane_linker)
  include(CheckLinkerFlag)
  foreach(candidate lld gold)
    check_linker_flag(CXX -fuse-ld=${candidate} CORVANE_LINKER_${candidate})
    if(CORVANE_LINKER_${candidate})
      set(_corvane_linker ${candidate})
      break()
    endif()
  endforeach()
endif()
if(_corvane_linker)
  add_link_options(-fuse-ld=${_corvane_linker})
  message(STATUS "Linking with ${_corvane_linker}")
endif()

# Configures the probe project with one dependency hidden and checks that the
# configuration stops naming its Debian package and scripts/install-deps.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P check_deps_message.cmake
function(expect_missing name package)
  cmake_parse_arguments(M "" "" "ENV;ARGS" ${ARGN})
  set(build ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${build})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${M_ENV} ${CMAKE_COMMAND} ${M_ARGS}
    -S ${SOURCE_DIR}/tests/services/deps_probe -B ${build}
    -DCORVANE_CMAKE_DIR=${SOURCE_DIR}/cmake -DCORVANE_BUILD_APP=ON
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE ${build})
  if(status EQUAL 0)
    message(FATAL_ERROR "${name}: the configuration went on without it")
  endif()
  string(REGEX REPLACE "[ \n]+" " " text "${err}")
  if(NOT text MATCHES "Debian package ${package}" OR NOT text MATCHES "scripts/install-deps")
    message(FATAL_ERROR "${name}: the message names neither ${package} nor scripts/install-deps:\n${err}")
  endif()
endfunction()

# A pkg-config module: hidden by an empty search path (the first one looked for).
expect_missing(glib libglib2.0-dev ENV PKG_CONFIG_LIBDIR=${WORK_DIR}/none PKG_CONFIG_PATH=)
# A CMake package.
expect_missing(openssl libssl-dev ARGS -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON)
expect_missing(zlib zlib1g-dev ARGS -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON)
expect_missing(qt qt6-base-dev ARGS -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON)

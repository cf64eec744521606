# Every external library the project links, found once for all targets. A
# missing one stops the configuration with the Debian package that provides
# it; scripts/install-deps installs them all.

function(corvane_missing what package)
  message(FATAL_ERROR "${what} was not found: install the Debian package ${package} "
    "(scripts/install-deps installs every package the project needs).")
endfunction()

# corvane_pkg(PREFIX PACKAGE module...): pkg_check_modules with an imported target.
macro(corvane_pkg prefix package)
  pkg_check_modules(${prefix} IMPORTED_TARGET ${ARGN})
  if(NOT ${prefix}_FOUND)
    string(REPLACE ";" ", " _corvane_modules "${ARGN}")
    corvane_missing("The pkg-config modules ${_corvane_modules}" "${package}")
  endif()
endmacro()

find_package(PkgConfig)
if(NOT PKG_CONFIG_FOUND)
  corvane_missing(pkg-config pkg-config)
endif()
find_package(Threads REQUIRED)
find_package(OpenSSL 3)
if(NOT OPENSSL_FOUND)
  corvane_missing("OpenSSL 3" libssl-dev)
endif()
corvane_pkg(GLIB libglib2.0-dev glib-2.0 gobject-2.0 gio-2.0 gio-unix-2.0)
corvane_pkg(EXPAT libexpat1-dev expat)
corvane_pkg(NICE libnice-dev nice)
corvane_pkg(PLIST libplist-dev libplist-2.0)
corvane_pkg(AVAHI "libavahi-client-dev and libavahi-glib-dev" avahi-client avahi-glib)
corvane_pkg(X11 libx11-dev x11)
find_package(ZLIB)
if(NOT ZLIB_FOUND)
  corvane_missing(zlib zlib1g-dev)
endif()

# libdnet ships as "dumbnet" on Debian.
find_path(DUMBNET_INCLUDE_DIR dumbnet.h)
find_library(DUMBNET_LIBRARY dumbnet)
if(NOT DUMBNET_INCLUDE_DIR OR NOT DUMBNET_LIBRARY)
  corvane_missing("libdnet (dumbnet.h, libdumbnet)" libdumbnet-dev)
endif()
add_library(dumbnet::dumbnet UNKNOWN IMPORTED)
set_target_properties(dumbnet::dumbnet PROPERTIES
  IMPORTED_LOCATION ${DUMBNET_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${DUMBNET_INCLUDE_DIR})

if(CORVANE_BUILD_APP)
  find_package(Qt6 COMPONENTS Core Network Widgets DBus Test)
  if(NOT Qt6_FOUND)
    corvane_missing("Qt 6 (Core, Network, Widgets, DBus, Test)" qt6-base-dev)
  endif()
endif()

# Every external library the project links, found once for all targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client avahi-glib)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
find_package(ZLIB REQUIRED)

# libdnet ships as "dumbnet" on Debian.
find_path(DUMBNET_INCLUDE_DIR dumbnet.h REQUIRED)
find_library(DUMBNET_LIBRARY dumbnet REQUIRED)
add_library(dumbnet::dumbnet UNKNOWN IMPORTED)
set_target_properties(dumbnet::dumbnet PROPERTIES
  IMPORTED_LOCATION ${DUMBNET_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${DUMBNET_INCLUDE_DIR})

if(CORVANE_BUILD_APP)
  find_package(Qt6 REQUIRED COMPONENTS Core Network Widgets DBus Test)
endif()

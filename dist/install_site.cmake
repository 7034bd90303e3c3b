# Runs at install time (cmake --install, make install, cpack): the files
# that name installed paths are made for the prefix installed to, so that
# one build serves make install's prefix and the package's /usr.
# Set by the caller: RYV_DIST_SOURCE_DIR, RYV_DIST_BINARY_DIR,
# RYV_INSTALL_BINDIR, RYV_INSTALL_PLUGINDIR, RYV_INSTALL_DOCDIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
# As GNUInstallDirs has it: /etc for the system's own prefixes.
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
  set(RYV_SYSCONFDIR "/etc")
else()
  set(RYV_SYSCONFDIR "${prefix}/etc")
endif()
set(RYV_BINDIR "${prefix}/${RYV_INSTALL_BINDIR}")
set(RYV_PLUGINDIR "${prefix}/${RYV_INSTALL_PLUGINDIR}")

# One folder per prefix: installs to two prefixes may run at once.
string(MAKE_C_IDENTIFIER "${prefix}" prefix_id)
set(made "${RYV_DIST_BINARY_DIR}/for${prefix_id}")
configure_file("${RYV_DIST_SOURCE_DIR}/systemd/ryvhost.service.in" "${made}/ryvhost.service" @ONLY)
configure_file("${RYV_DIST_SOURCE_DIR}/ryvhost.json.in" "${made}/ryvhost.json" @ONLY)

file(INSTALL "${made}/ryvhost.service" DESTINATION "${prefix}/lib/systemd/system")
file(INSTALL "${made}/ryvhost.json" DESTINATION "${prefix}/${RYV_INSTALL_DOCDIR}/examples")
# The site's own configuration is never overwritten by a later install.
set(site_config "${RYV_SYSCONFDIR}/ryvhost/ryvhost.json")
if(EXISTS "$ENV{DESTDIR}${site_config}")
  message(STATUS "Keeping: $ENV{DESTDIR}${site_config}")
else()
  file(INSTALL "${made}/ryvhost.json" DESTINATION "${RYV_SYSCONFDIR}/ryvhost")
endif()

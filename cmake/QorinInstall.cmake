# What `make install` puts beside the program and its libraries (their rules
# are in src/main): a working configuration, the systemd unit, the manual
# pages, the configuration guide and the examples. Paths under the install
# prefix follow GNUInstallDirs; the configuration goes to QORIN_CONFIG_DIR,
# under DESTDIR when one is given.
include(GNUInstallDirs)

set(QORIN_CONFIG_DIR "/etc/qorin" CACHE PATH "Where `make install` puts the configuration")

# ---- Documentation -----------------------------------------------------------
# The whole examples/ folder and scripts/mint-token, as they are in the source
# tree (the unit is installed below, with its paths set).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PATTERN "demo-private.pem" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        PATTERN "qorin.service" EXCLUDE)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/mint-token DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The guide and the manual pages are installed once they are written.
install(FILES ${CMAKE_SOURCE_DIR}/docs/configuration.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/docs/qorin.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/docs/qorin.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5
        OPTIONAL)

# ---- systemd unit ------------------------------------------------------------
# examples/qorin.service names the default paths; the installed copy names the
# program under the prefix given at install time (cmake --install --prefix)
# and QORIN_CONFIG_DIR. PREFIX/lib/systemd/system is where systemd looks for
# local (/usr/local) and packaged (/usr) units.
install(CODE "
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(READ \"${CMAKE_SOURCE_DIR}/examples/qorin.service\" unit)
  set(from \"ExecStart=/usr/local/bin/qorin --config /etc/qorin/qorin.conf\")
  string(FIND \"\${unit}\" \"\${from}\" at)
  if(at EQUAL -1)
    message(FATAL_ERROR \"examples/qorin.service: no line '\${from}' to set the installed paths in\")
  endif()
  string(REPLACE \"\${from}\"
    \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qorin --config ${QORIN_CONFIG_DIR}/qorin.conf\"
    unit \"\${unit}\")
  message(STATUS \"Installing: \${unit_dir}/qorin.service\")
  file(WRITE \"\${unit_dir}/qorin.service\" \"\${unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/qorin.service\")
")

# ---- Configuration -----------------------------------------------------------
# A working configuration under QORIN_CONFIG_DIR. Files already there are
# kept: an administrator's edits are never overwritten. The example users'
# credentials are public (they are in the source tree), so the installed
# configuration gets neither of them: its one user has an API key drawn at
# install time, readable by root only. Only the process aliases are
# installed: a service that finds itself in a container refuses to start
# with a container alias while no engine is reachable, so the container
# example stays under the documentation's examples (alias.d/containers.yaml).
install(CODE "
  set(conf \"\$ENV{DESTDIR}${QORIN_CONFIG_DIR}\")
  file(MAKE_DIRECTORY \"\${conf}/alias.d\" \"\${conf}/auth.d\")
  if(NOT EXISTS \"\${conf}/qorin.conf\")
    message(STATUS \"Installing: \${conf}/qorin.conf\")
    file(COPY \"${CMAKE_SOURCE_DIR}/examples/qorin.conf\" DESTINATION \"\${conf}\")
  endif()
  if(NOT EXISTS \"\${conf}/alias.d/examples.yaml\")
    message(STATUS \"Installing: \${conf}/alias.d/examples.yaml\")
    file(COPY \"${CMAKE_SOURCE_DIR}/examples/alias.d/examples.yaml\" DESTINATION \"\${conf}/alias.d\")
  endif()
  set(users \"\${conf}/auth.d/example-users.yaml\")
  if(NOT EXISTS \"\${users}\")
    execute_process(COMMAND openssl rand -hex 24 OUTPUT_VARIABLE key
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR key STREQUAL \"\")
      message(FATAL_ERROR \"openssl rand failed: cannot draw the example user's API key\")
    endif()
    message(STATUS \"Installing: \${users} (API key drawn now)\")
    file(WRITE \"\${users}\" \"# The example user; its API key was drawn when Qorin was installed.
# box-date is the container example (not installed in alias.d).
- username: demo
  api_keys:
    - \${key}
  aliases:
    - greet
    - fortune
    - box-date
\")
    file(CHMOD \"\${users}\" PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
")
